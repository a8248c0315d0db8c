#pragma once
#include "core/XoAssert.h"
#include "core/XoMutexGuard.h"
#include "core/XoObject.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoThreadSlots.h"
#include "platform/PlSystem.h"

#include <atomic>
#include <cstdint>
#include <new>

// Recycling allocator for units made and dropped at a high rate (memory blocks, messages,
// segment arrays). Released units are kept in one cache per thread (no lock) and in a
// global free list (under the pool's mutex), within limits on units and bytes. A unit
// whose count falls to 1 (the pool's own reference) comes back through recycleUnit.
//
// XoPoolTraits<T> tells the pool what a unit costs, how one is made and how a reused one
// is prepared for a request of n bytes.

// Statistics of a pool or of one thread cache.
struct XoPoolStats {
    enum : int {
        kCacheServedUnits = 0,
        kCacheServedBytes = 1,
        kCachedUnits = 2, // running total, may go below 0 in a cache's own record
        kCachedBytes = 3,
        kCacheMadeUnits = 4,
        kCacheMadeBytes = 5,
        kCacheDestroyedUnits = 6,
        kCacheDestroyedBytes = 7,
        kHugeMadeUnits = 14,
        kHugeMadeBytes = 15,
        kHugeDestroyedUnits = 16,
        kHugeDestroyedBytes = 17,
        kCount = 18
    };
    uint64_t counters[kCount] = {};
    uint32_t word = 0;

    void clear() noexcept {
        for (uint64_t& c : counters)
            c = 0;
        word = 0;
    }
    void add(const XoPoolStats& other) noexcept {
        for (int i = 0; i < kCount; ++i)
            counters[i] += other.counters[i];
    }
};

// Configuration of a pool; the derived limits are recomputed from it by trim.
struct XoPoolConfig {
    uint32_t slot = 0;         // thread slot (0 to 4) of the per-thread caches
    uint32_t unitLimit = 4096; // larger requests and units are never cached
    uint32_t maxUnits = 1000;  // most units the pool keeps
    uint32_t byteLimit = 1u << 24;
    uint32_t threadShare = 256; // a thread's first fetch, in 1/1024 of the unit cap
    uint32_t mergeThreshold = 1000;
    float memoryFraction = 0.5f; // largest share of the available memory the pool may hold
};

template <class T> class XoPool;

// One thread's cache of a pool, in the pool's thread slot.
template <class T> class XoPoolThreadCache {
public:
    using Traits = XoPoolTraits<T>;

    explicit XoPoolThreadCache(XoPool<T>* owner) : pool(owner) {}
    XoPoolThreadCache(const XoPoolThreadCache&) = delete;
    XoPoolThreadCache& operator=(const XoPoolThreadCache&) = delete;
    // Gives its units to the pool and leaves it.
    ~XoPoolThreadCache() { retire(); }

    T* alloc(uint32_t n, uint32_t quota, uint32_t max, uint32_t mergeThreshold);
    void free(T* unit, uint32_t quota, uint32_t max, uint32_t mergeThreshold);
    // Destroys every unit still in the list.
    void clear() noexcept;

    uint32_t getCount() const noexcept { return count; }
    int32_t getDemand() const noexcept { return demand; }
    const XoPoolStats& getStats() const noexcept { return stats; }

private:
    friend class XoPool<T>;

    void append(T* unit) noexcept;
    T* takeHead(uint32_t n);
    void retire() noexcept;

    T* head = nullptr;
    T* tail = nullptr;
    uint32_t count = 0;
    int32_t demand = 0;
    XoPoolStats stats;
    XoPool<T>* pool;
    bool retired = false;
};

// A consistent copy of a pool's figures, for reports and tests.
struct XoPoolFigures {
    uint32_t count, threadCount, averageUnitBytes, threadQuota, threadMax, effectiveByteLimit;
    int64_t freeUnits, freeBytes;
    uint64_t directUnits, directBytes, destroyedUnits, destroyedBytes, toCacheUnits, toCacheBytes,
        fromCacheUnits, fromCacheBytes, hugeDirectUnits, hugeDirectBytes, hugeReleasedUnits,
        hugeReleasedBytes;
    XoPoolStats stats;
};

template <class T> class XoPool {
public:
    using Traits = XoPoolTraits<T>;
    using Cache = XoPoolThreadCache<T>;

    explicit XoPool(const XoPoolConfig& config);
    XoPool(const XoPool&) = delete;
    XoPool& operator=(const XoPool&) = delete;
    // Clears the calling thread's cache and destroys the global list. Every other thread
    // that used the pool must have ended.
    ~XoPool();

    // A unit of at least n bytes holding the pool's reference only (count 1).
    T* newUnit(uint32_t n);
    // Takes back a unit whose count has just fallen to 1.
    void recycleUnit(T* unit);

    // The names each unit class uses.
    T* newMemory(uint32_t n) { return newUnit(n); }
    void recycleMemory(T* unit) { recycleUnit(unit); }
    T* newMessage(uint32_t n) { return newUnit(n); }
    void recycleMessage(T* unit) { recycleUnit(unit); }
    T* newSegments(uint32_t n) { return newUnit(n); }
    void recycleSegments(T* unit) { recycleUnit(unit); }

    // The calling thread's cache, made on first use; null when none can be had.
    Cache* getThreadCache();
    void addThread(Cache* cache);
    void removeThread(Cache* cache);
    // Moves up to n units of the global list into the cache; returns how many.
    uint32_t refillCache(uint32_t n, Cache* cache, XoPoolStats& cacheStats);
    void mergeStats(XoPoolStats& cacheStats);
    // Moves every unit of the cache to the global list; returns how many.
    uint32_t drainCache(Cache* cache, XoPoolStats& cacheStats);
    // Recomputes the derived limits and cuts the global list (mutex held).
    void trim();
    // Lowers or restores the byte limit from the memory available to the process.
    void adjustToMemory() { adjustToMemory(plAvailableVirtual()); }
    void adjustToMemory(uint64_t available);

    XoPoolFigures figures();
    uint32_t getUnitLimit() const noexcept { return unitLimit; }

private:
    friend class XoPoolThreadCache<T>;

    static void cleanupCache(void* value) noexcept;
    void pushFree(T* unit, uint64_t cost) noexcept;
    T* popFree(uint64_t& cost) noexcept;
    void destroy(T* unit) noexcept { unit->release(); } // count 1 -> 0

    uint32_t slot;
    uint32_t unitLimit;
    uint32_t maxUnits;
    uint32_t byteLimit;
    uint32_t effectiveByteLimit;
    uint32_t threadShare;
    uint32_t mergeThreshold;
    std::atomic<int32_t> adjusting{0};
    XoThreadOnlyMutex mutex;
    T* head = nullptr;
    T* tail = nullptr;
    uint32_t count = 0;
    uint32_t threadCount = 0;
    XoPoolStats stats;
    int64_t freeUnits = 0, freeBytes = 0;
    uint64_t directUnits = 0, directBytes = 0;
    uint64_t destroyedUnits = 0, destroyedBytes = 0;
    uint64_t toCacheUnits = 0, toCacheBytes = 0;
    uint64_t fromCacheUnits = 0, fromCacheBytes = 0;
    uint64_t hugeDirectUnits = 0, hugeDirectBytes = 0;
    uint64_t hugeReleasedUnits = 0, hugeReleasedBytes = 0;
    uint32_t averageUnitBytes = 0;
    uint32_t threadQuota = 0;
    uint32_t threadMax = 0;
    float memoryFraction;
};

// The release of a unit that may belong to a pool: one reference less in *refCount. At 0
// the unit is deleted; at 1 with a pool (only the pool's reference left) strip(unit) lets
// go of what the unit holds, the reuse is counted and the unit goes back to the pool
// through recycle.
template <class T, class Strip>
int32_t xoReleasePooled(T* unit, int32_t* refCount, XoPool<T>* owner, uint32_t& reuseCount,
                        void (XoPool<T>::*recycle)(T*), Strip strip) {
    int32_t n = xoAtomicDecrement(refCount);
    if (n <= 0) {
        delete unit;
        return 0;
    }
    if (n == 1 && owner) {
        strip(unit);
        ++reuseCount;
        (owner->*recycle)(unit);
    }
    return n;
}

template <class T>
int32_t xoReleasePooled(T* unit, int32_t* refCount, XoPool<T>* owner, uint32_t& reuseCount,
                        void (XoPool<T>::*recycle)(T*)) {
    return xoReleasePooled(unit, refCount, owner, reuseCount, recycle, [](T*) {});
}

// ---- thread cache ----

template <class T> void XoPoolThreadCache<T>::append(T* unit) noexcept {
    Traits::next(unit) = nullptr;
    if (tail)
        Traits::next(tail) = unit;
    else
        head = unit;
    tail = unit;
}

template <class T> T* XoPoolThreadCache<T>::takeHead(uint32_t n) {
    T* unit = head;
    head = Traits::next(unit);
    if (!head) tail = nullptr;
    --count;
    stats.counters[XoPoolStats::kCachedUnits] -= 1;
    stats.counters[XoPoolStats::kCachedBytes] -= Traits::cost(unit);
    try {
        Traits::prepare(unit, n);
    } catch (...) {
        pool->destroy(unit);
        throw;
    }
    stats.counters[XoPoolStats::kCacheServedUnits] += 1;
    stats.counters[XoPoolStats::kCacheServedBytes] += Traits::requestCost(n);
    return unit;
}

template <class T>
T* XoPoolThreadCache<T>::alloc(uint32_t n, uint32_t quota, uint32_t max, uint32_t mergeThreshold) {
    if (n > pool->unitLimit) {
        T* unit = Traits::make(n, pool);
        uint64_t c = Traits::cost(unit);
        stats.counters[XoPoolStats::kHugeMadeUnits] += 1;
        stats.counters[XoPoolStats::kCacheMadeUnits] += 1;
        stats.counters[XoPoolStats::kHugeMadeBytes] += c;
        stats.counters[XoPoolStats::kCacheMadeBytes] += c;
        return unit;
    }
    ++demand;
    if (count) {
        T* unit = takeHead(n);
        if (stats.counters[XoPoolStats::kCacheServedUnits] > mergeThreshold)
            pool->mergeStats(stats);
        return unit;
    }
    uint32_t k = demand > 0 ? 2u * static_cast<uint32_t>(demand) : quota;
    if (k > max) k = max;
    count += pool->refillCache(k, this, stats);
    if (count) return takeHead(n);

    uint32_t m = k > 1 ? k - 1 : 0;
    for (uint32_t i = 0; i < m; ++i) {
        T* unit = Traits::make(n, pool);
        append(unit);
        ++count;
        stats.counters[XoPoolStats::kCachedUnits] += 1;
        stats.counters[XoPoolStats::kCachedBytes] += Traits::cost(unit);
    }
    T* unit = Traits::make(n, pool);
    stats.counters[XoPoolStats::kCacheMadeUnits] += m + 1;
    stats.counters[XoPoolStats::kCacheMadeBytes] += uint64_t(m + 1) * Traits::cost(unit);
    return unit;
}

template <class T>
void XoPoolThreadCache<T>::free(T* unit, uint32_t quota, uint32_t max, uint32_t mergeThreshold) {
    uint64_t c = Traits::cost(unit);
    if (c > pool->unitLimit) {
        stats.counters[XoPoolStats::kHugeDestroyedUnits] += 1;
        stats.counters[XoPoolStats::kCacheDestroyedUnits] += 1;
        stats.counters[XoPoolStats::kHugeDestroyedBytes] += c;
        stats.counters[XoPoolStats::kCacheDestroyedBytes] += c;
        pool->destroy(unit);
        return;
    }
    --demand;
    append(unit);
    ++count;
    stats.counters[XoPoolStats::kCachedUnits] += 1;
    stats.counters[XoPoolStats::kCachedBytes] += c;
    if (count > max) {
        count -= pool->drainCache(this, stats);
        return;
    }
    if (stats.counters[XoPoolStats::kCacheServedUnits] > mergeThreshold) pool->mergeStats(stats);
}

template <class T> void XoPoolThreadCache<T>::clear() noexcept {
    while (head) {
        T* unit = head;
        head = Traits::next(unit);
        Traits::next(unit) = nullptr;
        --count;
        pool->destroy(unit);
    }
    tail = nullptr;
}

template <class T> void XoPoolThreadCache<T>::retire() noexcept {
    if (retired) return;
    retired = true;
    pool->removeThread(this);
    count -= pool->drainCache(this, stats);
    clear();
}

// ---- pool ----

template <class T>
XoPool<T>::XoPool(const XoPoolConfig& config)
    : slot(config.slot), unitLimit(config.unitLimit), maxUnits(config.maxUnits),
      byteLimit(config.byteLimit), effectiveByteLimit(config.byteLimit),
      threadShare(config.threadShare), mergeThreshold(config.mergeThreshold),
      memoryFraction(config.memoryFraction) {
    XoMutexGuard guard(mutex);
    trim();
}

template <class T> XoPool<T>::~XoPool() {
    if (auto* cache = static_cast<Cache*>(xoGetThreadSlot(slot)); cache && cache->pool == this)
        xoSetThreadSlot(slot, nullptr, nullptr);
    XoMutexGuard guard(mutex);
    uint64_t c;
    while (T* unit = popFree(c))
        destroy(unit);
}

template <class T> void XoPool<T>::pushFree(T* unit, uint64_t cost) noexcept {
    Traits::next(unit) = nullptr;
    if (tail)
        Traits::next(tail) = unit;
    else
        head = unit;
    tail = unit;
    ++count;
    ++freeUnits;
    freeBytes += static_cast<int64_t>(cost);
}

template <class T> T* XoPool<T>::popFree(uint64_t& cost) noexcept {
    T* unit = head;
    if (!unit) return nullptr;
    head = Traits::next(unit);
    if (!head) tail = nullptr;
    Traits::next(unit) = nullptr;
    cost = Traits::cost(unit);
    --count;
    --freeUnits;
    freeBytes -= static_cast<int64_t>(cost);
    return unit;
}

template <class T> T* XoPool<T>::newUnit(uint32_t n) {
    if (Cache* cache = getThreadCache())
        return cache->alloc(n, threadQuota, threadMax, mergeThreshold);
    T* unit = Traits::make(n, this);
    uint64_t c = Traits::cost(unit);
    XoMutexGuard guard(mutex);
    if (c > unitLimit) {
        ++hugeDirectUnits;
        hugeDirectBytes += c;
    }
    ++directUnits;
    directBytes += c;
    return unit;
}

template <class T> void XoPool<T>::recycleUnit(T* unit) {
    if (Cache* cache = getThreadCache()) {
        cache->free(unit, threadQuota, threadMax, mergeThreshold);
        return;
    }
    uint64_t c = Traits::cost(unit);
    destroy(unit);
    XoMutexGuard guard(mutex);
    if (c > unitLimit) {
        ++hugeReleasedUnits;
        hugeReleasedBytes += c;
    }
    ++destroyedUnits;
    destroyedBytes += c;
}

template <class T> typename XoPool<T>::Cache* XoPool<T>::getThreadCache() {
    if (void* value = xoGetThreadSlot(slot)) {
        Cache* cache = static_cast<Cache*>(value);
        // A slot shared with another pool serves this one without a cache.
        return cache->pool == this ? cache : nullptr;
    }
    Cache* cache = new (std::nothrow) Cache(this);
    if (!cache) return nullptr;
    addThread(cache);
    if (!xoSetThreadSlot(slot, cache, &XoPool::cleanupCache)) {
        delete cache; // leaves the pool, drains and clears
        return nullptr;
    }
    return cache;
}

template <class T> void XoPool<T>::cleanupCache(void* value) noexcept {
    delete static_cast<Cache*>(value);
}

template <class T> void XoPool<T>::addThread(Cache*) {
    XoMutexGuard guard(mutex);
    ++threadCount;
}

template <class T> void XoPool<T>::removeThread(Cache*) {
    XoMutexGuard guard(mutex);
    --threadCount;
}

template <class T>
uint32_t XoPool<T>::refillCache(uint32_t n, Cache* cache, XoPoolStats& cacheStats) {
    XoMutexGuard guard(mutex);
    stats.add(cacheStats);
    cacheStats.clear();
    trim();
    uint32_t moved = 0;
    uint64_t c;
    while (moved < n) {
        T* unit = popFree(c);
        if (!unit) break;
        cache->append(unit);
        stats.counters[XoPoolStats::kCachedUnits] += 1;
        stats.counters[XoPoolStats::kCachedBytes] += c;
        ++toCacheUnits;
        toCacheBytes += c;
        ++moved;
    }
    return moved;
}

template <class T> void XoPool<T>::mergeStats(XoPoolStats& cacheStats) {
    XoMutexGuard guard(mutex);
    stats.add(cacheStats);
    cacheStats.clear();
    trim();
}

template <class T> uint32_t XoPool<T>::drainCache(Cache* cache, XoPoolStats& cacheStats) {
    XoMutexGuard guard(mutex);
    stats.add(cacheStats);
    cacheStats.clear();
    trim();
    uint32_t moved = 0;
    while (T* unit = cache->head) {
        cache->head = Traits::next(unit);
        uint64_t c = Traits::cost(unit);
        stats.counters[XoPoolStats::kCachedUnits] -= 1;
        stats.counters[XoPoolStats::kCachedBytes] -= c;
        ++fromCacheUnits;
        fromCacheBytes += c;
        pushFree(unit, c);
        ++moved;
    }
    cache->tail = nullptr;
    return moved;
}

template <class T> void XoPool<T>::trim() {
    uint32_t average = toCacheUnits > 0 ? static_cast<uint32_t>(toCacheBytes / toCacheUnits) : 0;
    if (average == 0) average = unitLimit;
    averageUnitBytes = average;
    uint32_t byCost = effectiveByteLimit / (average ? average : 1);
    uint32_t cap = maxUnits < byCost ? maxUnits : byCost;
    uint32_t threads = threadCount ? threadCount : 1;
    threadQuota = ((cap * threadShare) >> 10) / threads;
    threadMax = cap / threads;
    uint64_t c;
    while (head && count > cap) {
        T* unit = popFree(c);
        ++destroyedUnits;
        destroyedBytes += c;
        destroy(unit);
    }
}

template <class T> void XoPool<T>::adjustToMemory(uint64_t available) {
    int32_t idle = 0;
    if (!adjusting.compare_exchange_strong(idle, 1)) return;
    struct Clear {
        std::atomic<int32_t>& flag;
        ~Clear() { flag.exchange(0); }
    } clear{adjusting};
    XoMutexGuard guard(mutex);
    uint64_t pooled = static_cast<uint64_t>(freeBytes) + stats.counters[XoPoolStats::kCachedBytes];
    if (pooled == 0 && available == 0) return;
    double total = static_cast<double>(available + pooled);
    if (memoryFraction < static_cast<double>(pooled) / total) {
        effectiveByteLimit = static_cast<uint32_t>(
            static_cast<uint64_t>(static_cast<double>(memoryFraction) * total));
        trim();
    } else {
        effectiveByteLimit = byteLimit;
    }
}

template <class T> XoPoolFigures XoPool<T>::figures() {
    XoMutexGuard guard(mutex);
    return XoPoolFigures{count,
                         threadCount,
                         averageUnitBytes,
                         threadQuota,
                         threadMax,
                         effectiveByteLimit,
                         freeUnits,
                         freeBytes,
                         directUnits,
                         directBytes,
                         destroyedUnits,
                         destroyedBytes,
                         toCacheUnits,
                         toCacheBytes,
                         fromCacheUnits,
                         fromCacheBytes,
                         hugeDirectUnits,
                         hugeDirectBytes,
                         hugeReleasedUnits,
                         hugeReleasedBytes,
                         stats};
}
