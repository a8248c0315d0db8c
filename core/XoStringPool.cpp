/*
 * Implements the block operations once for both unit sizes as templates, which the public static
 * methods call with char or char16_t. An edit works out the new length and edits a private block
 * in place if it has room; otherwise it builds a new block before it releases the old one, so a
 * throw leaves the old text usable. Interned texts within the limit go on to the process pool,
 * where the length selects a lock and a map from content to use count. Releasing a pooled text
 * only lowers its count; gc later frees the blocks whose count is zero.
 */
#include "core/XoStringPool.h"

#include "core/XoBlockCache.h"
#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoObject.h"
#include "core/XoReportSeam.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "platform/PlThread.h"
#include "platform/PlTime.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<XoStringPool*> g_pool{nullptr}; // the process pool once made

template <class Unit> size_t unitsUpToZero(const Unit* text) {
    return std::char_traits<Unit>::length(text);
}

template <class Unit> unsigned char* headerOf(Unit* text) {
    return reinterpret_cast<unsigned char*>(text) - 4;
}

// The length goes in high byte first: 300 is stored as 0, 1, 44 and read back as 1 * 256 + 44.
// Bits above the 24th are lost here, so the length must have been checked before.
template <class Unit> void writeHeader(Unit* text, int length, int kind) {
    unsigned char* h = headerOf(text);
    h[0] = static_cast<unsigned char>(length >> 16);
    h[1] = static_cast<unsigned char>(length >> 8);
    h[2] = static_cast<unsigned char>(length);
    h[3] = static_cast<unsigned char>(kind);
}

template <class Unit> Unit* emptyText() {
    if constexpr (sizeof(Unit) == 1)
        return XoStringPool::emptyUtf8();
    else
        return XoStringPool::emptyWide();
}

// Resolves a count argument: -1 (or any negative) means up to the terminating 0.
template <class Unit> int64_t resolveCount(const Unit* text, int count) {
    // A null text counts as empty even with a positive count, so the callers never copy from it.
    if (!text) return 0;
    if (count >= 0) return count;
    // The 64-bit result keeps a length beyond the int range intact, so that checkLength can still
    // reject it.
    return static_cast<int64_t>(unitsUpToZero(text));
}

// The per-thread cache class of a private block of the given capacity, or -1 when such
// blocks are not cached (beyond 128 bytes of units).
constexpr int cacheClass(int64_t unitBytes) noexcept {
    // Sizes between the classes are not cached either: 70 char units get a capacity of 96 units,
    // and 96 bytes match no class, so the block comes from operator new.
    return unitBytes == 32    ? xo_block_cache::kText36
           : unitBytes == 64  ? xo_block_cache::kText68
           : unitBytes == 128 ? xo_block_cache::kText132
                              : -1;
}

// A private block for length units, allocated by the slot rule; header and terminator set.
template <class Unit> [[gnu::always_inline]] inline Unit* allocPrivate(int64_t length) {
    if (length > XoStringPool::kMaxLength) XoStringPool::checkLength(length);
    // For 31 char16_t units the capacity is 64 units, so 128 bytes, and the header makes it 132.
    // The units before the terminator are left unset for the caller to fill.
    const int64_t unitBytes = XoStringPool::capacityFor(length) * int64_t(sizeof(Unit));
    const size_t bytes = 4 + static_cast<size_t>(unitBytes);
    const int c = cacheClass(unitBytes);
    char* block = static_cast<char*>(
        c >= 0 ? xo_block_cache::allocate(static_cast<xo_block_cache::Class>(c), bytes)
               : ::operator new(bytes));
    Unit* text = reinterpret_cast<Unit*>(block + 4);
    writeHeader(text, static_cast<int>(length), XoStringPool::kPrivate);
    text[length] = 0;
    return text;
}

// The bound is one unit stricter than the space needs. A block of length 5 has 32 units, so 31
// units and the terminator would fit, but capacityFor(31) is 64: with 31 in its header the block
// would pass for one of twice its size. 30 is therefore the longest text it takes.
template <class Unit> bool hasRoom(const Unit* text, int64_t newLength) {
    return XoStringPool::kind(text) == XoStringPool::kPrivate &&
           newLength + 1 < XoStringPool::capacityFor(XoStringPool::length(text));
}

// The kind byte decides: a private block goes back to the block cache or the heap, a pooled one
// loses one use in the process pool, and any other kind is left untouched.
template <class Unit> void releaseText(Unit* text) noexcept {
    int kind = XoStringPool::kind(text); // the shared empty text is of the static kind
    if (kind == XoStringPool::kPrivate) {
        // The slot rule on the current length never gives more than the block holds.
        const int64_t unitBytes =
            XoStringPool::capacityFor(XoStringPool::length(text)) * int64_t(sizeof(Unit));
        const int c = cacheClass(unitBytes);
        if (c >= 0)
            xo_block_cache::release(static_cast<xo_block_cache::Class>(c), headerOf(text),
                                    4 + static_cast<size_t>(unitBytes));
        else
            ::operator delete(headerOf(text));
    } else if (kind == XoStringPool::kPooled)
        XoStringPool::instance()->releasePooled(text);
}

template <class Unit> Unit* copyToPrivate(const Unit* text, int64_t n) {
    if (n <= 0) return emptyText<Unit>();
    Unit* copy = allocPrivate<Unit>(n);
    std::memcpy(copy, text, static_cast<size_t>(n) * sizeof(Unit));
    return copy;
}

// Lengths 1 to the pool's limit are pooled; longer texts get a private block.
template <class Unit> Unit* internCounted(const Unit* text, int64_t n) {
    if (n <= 0) return emptyText<Unit>();
    // Once the pool exists, this load spares the call to instance(). With a limit of 0 no text
    // passes the test below, so each one gets a private block.
    XoStringPool* pool = g_pool.load(std::memory_order_acquire);
    if (!pool) pool = XoStringPool::instance();
    if (n <= pool->getLimit()) return pool->internPooled(text, static_cast<int>(n));
    return copyToPrivate(text, n);
}

template <class Unit> Unit* internText(const Unit* text, int length) {
    return internCounted(text, resolveCount(text, length));
}

template <class Unit> Unit* assignText(Unit* old, const Unit* text, int length) {
    int64_t n = resolveCount(text, length);
    XoStringPool::checkLength(n);
    // A private block assigned an empty text stays private and is only cut to length 0; it is not
    // exchanged for the shared empty text.
    if (hasRoom(old, n)) {
        if (n) std::memmove(old, text, static_cast<size_t>(n) * sizeof(Unit));
        XoStringPool::setLength(old, static_cast<int>(n));
        return old;
    }
    // The source may lie inside old or be old itself, so it must be copied or counted as used
    // before old is given up.
    Unit* fresh = internCounted(text, n);
    releaseText(old);
    return fresh;
}

template <class Unit> Unit* appendText(Unit* text, const Unit* more, int count) {
    int64_t add = resolveCount(more, count);
    // This also covers a null source, so the copies below never see one.
    if (add == 0) return text;
    int64_t oldLength = XoStringPool::length(text);
    // The sum is formed in 64 bits because two int lengths could overflow before checkLength sees
    // them.
    int64_t total = oldLength + add;
    XoStringPool::checkLength(total);
    if (hasRoom(text, total)) {
        std::memmove(text + oldLength, more, static_cast<size_t>(add) * sizeof(Unit));
        XoStringPool::setLength(text, static_cast<int>(total));
        return text;
    }
    // The result is private even when it is short enough for the pool, so later appends can use
    // its spare room. Adding 3 units to a private text of 29 gives 32; 33 < 32 fails, and the new
    // block has 64 units. Both parts are copied before the release because the second may lie
    // inside the first.
    Unit* fresh = allocPrivate<Unit>(total);
    std::memcpy(fresh, text, static_cast<size_t>(oldLength) * sizeof(Unit));
    std::memcpy(fresh + oldLength, more, static_cast<size_t>(add) * sizeof(Unit));
    releaseText(text);
    return fresh;
}

// The shared empty text also gets a real block here, of length 0 with 32 units of room, so the
// result can be edited in place whatever came in. A pooled source loses one use after the copy.
template <class Unit> Unit* makePrivateText(Unit* text) {
    if (XoStringPool::kind(text) == XoStringPool::kPrivate) return text;
    int length = XoStringPool::length(text);
    Unit* copy = allocPrivate<Unit>(length);
    std::memcpy(copy, text, static_cast<size_t>(length) * sizeof(Unit));
    releaseText(text);
    return copy;
}

// Blocks of other kinds are skipped silently, since other strings may share them. The room is not
// checked, so the caller must keep the length within the capacity. Capacity is derived from the
// header: cutting 40 units to 5 makes a 64-unit block count as one of 32 from then on.
template <class Unit> void setTextLength(Unit* text, int length) noexcept {
    if (XoStringPool::kind(text) != XoStringPool::kPrivate) return;
    writeHeader(text, length, XoStringPool::kPrivate);
    text[length] = 0;
}

// The scan needs a zero unit within the block. For a text that is not private the count is still
// returned, but its header stays as it was.
template <class Unit> int recomputeTextLength(Unit* text) noexcept {
    int n = static_cast<int>(unitsUpToZero(text));
    setTextLength(text, n);
    return n;
}

template <class Unit> Unit* reserveText(Unit* old, int length) {
    if (length <= 0) {
        releaseText(old);
        return emptyText<Unit>();
    }
    XoStringPool::checkLength(length);
    if (hasRoom(old, length)) {
        setTextLength(old, length);
        return old;
    }
    // Allocating before the release means that a failed allocation leaves old valid.
    Unit* fresh = allocPrivate<Unit>(length);
    releaseText(old);
    return fresh;
}

template <class Unit> Unit* extendText(Unit* text, int count) {
    if (count <= 0) return text;
    int64_t oldLength = XoStringPool::length(text);
    int64_t total = oldLength + count;
    XoStringPool::checkLength(total);
    if (hasRoom(text, total)) {
        setTextLength(text, static_cast<int>(total));
        return text;
    }
    // Only the old content is copied; the units between it and the new terminator are undefined
    // until the caller fills them.
    Unit* fresh = allocPrivate<Unit>(total);
    std::memcpy(fresh, text, static_cast<size_t>(oldLength) * sizeof(Unit));
    releaseText(text);
    return fresh;
}

template <class Unit> int capacityOf(const Unit* text) noexcept {
    if (XoStringPool::kind(text) != XoStringPool::kPrivate) return 0;
    return static_cast<int>(XoStringPool::capacityFor(XoStringPool::length(text)));
}

} // namespace

// The limit is what the 24-bit header length can hold: 16777215 passes and 16777216 throws.
void XoStringPool::checkLength(int64_t length) {
    if (length > kMaxLength)
        throw XoException(XoString(u"text too long: 16777216 units or more cannot be stored"));
}

int XoStringPool::capacity(const char16_t* text) noexcept {
    return capacityOf(text);
}
int XoStringPool::capacity(const char* text) noexcept {
    return capacityOf(text);
}

char16_t* XoStringPool::internWide(const char16_t* text, int length) {
    return internText(text, length);
}
char* XoStringPool::internUtf8(const char* text, int length) {
    return internText(text, length);
}

void XoStringPool::releaseWide(char16_t* text) noexcept {
    releaseText(text);
}
// Reached from the inline releaseUtf8, which has already filtered out static texts without a call.
void XoStringPool::releaseUtf8Slow(char* text) noexcept {
    releaseText(text);
}

char16_t* XoStringPool::assignWide(char16_t* old, const char16_t* text, int length) {
    return assignText(old, text, length);
}
char* XoStringPool::assignUtf8(char* old, const char* text, int length) {
    return assignText(old, text, length);
}

char16_t* XoStringPool::appendWide(char16_t* text, const char16_t* more, int count) {
    return appendText(text, more, count);
}
char* XoStringPool::appendUtf8(char* text, const char* more, int count) {
    return appendText(text, more, count);
}

char16_t* XoStringPool::makePrivateWide(char16_t* text) {
    return makePrivateText(text);
}
char* XoStringPool::makePrivateUtf8(char* text) {
    return makePrivateText(text);
}

void XoStringPool::setLength(char16_t* text, int length) noexcept {
    setTextLength(text, length);
}
void XoStringPool::setLength(char* text, int length) noexcept {
    setTextLength(text, length);
}

int XoStringPool::recomputeLength(char16_t* text) noexcept {
    return recomputeTextLength(text);
}
int XoStringPool::recomputeLength(char* text) noexcept {
    return recomputeTextLength(text);
}

char16_t* XoStringPool::reserveWide(char16_t* old, int length) {
    return reserveText(old, length);
}
char* XoStringPool::reserveUtf8(char* old, int length) {
    return reserveText(old, length);
}

char16_t* XoStringPool::extendWide(char16_t* text, int count) {
    return extendText(text, count);
}
char* XoStringPool::extendUtf8(char* text, int count) {
    return extendText(text, count);
}

// ---- the pool ----

namespace {

// Decides which thread makes the process pool: the one that raises it from 0. It stays above 0
// after success and returns to 0 only when the construction throws.
std::atomic<int32_t> g_poolCreation{0};

// Pooled texts never grow, so the block is exact, without spare slots: 5 char16_t units take 4 + 6
// * 2 = 16 bytes.
template <class Unit> Unit* allocPooled(const Unit* text, int length) {
    char* block = static_cast<char*>(::operator new(4 + (size_t(length) + 1) * sizeof(Unit)));
    Unit* copy = reinterpret_cast<Unit*>(block + 4);
    writeHeader(copy, length, XoStringPool::kPooled);
    std::memcpy(copy, text, size_t(length) * sizeof(Unit));
    copy[length] = 0;
    return copy;
}

template <class Unit> void freePooled(const void* text) noexcept {
    ::operator delete(headerOf(const_cast<Unit*>(static_cast<const Unit*>(text))));
}

// Reports one line of a collection as an information message for the event log.
void reportLine(const std::string& line) {
    XoReportRecord record;
    record.type = 1;
    record.category = zym::msgcat::kRuntime;
    record.id = zym::msg::kText;
    record.args[0] = line.c_str();
    record.argc = 1;
    record.eventLog = true;
    xoReportEvent(record);
}

} // namespace

// One bucket serves one text length of one unit size. Its lock guards the counters and also the
// map at the same index in Table. hits and inserts are running totals that neither gc nor reset
// clears.
struct XoStringPool::Bucket {
    Bucket() : lock(true) { lock.setSpinCount(1000); }
    XoThreadOnlyMutex lock;
    uint32_t totalLength = 0;
    uint32_t hits = 0;
    uint32_t inserts = 0;
};

// The keys point at the units of the pooled blocks themselves, so a block's content must not
// change while it is in a map. The in-place edits keep to this by accepting private blocks only.
struct XoStringPool::Table {
    // Orders pooled blocks of one length by their bytes.
    struct ByteLess {
        // All keys of a map have the same length, so one fixed byte count is enough and zero units
        // inside a text compare like any others. The order serves lookup only and is not
        // alphabetical for wide units.
        size_t bytes;
        bool operator()(const void* a, const void* b) const noexcept {
            return std::memcmp(a, b, bytes) < 0;
        }
    };
    using TextMap = std::map<const void*, uint32_t, ByteLess>;

    // The extra element lets a length be used directly as the index. Maps start out null and are
    // made when the first text of their length is inserted.
    explicit Table(int limit)
        : buckets(new Bucket[size_t(limit) + 1]),
          maps(new std::unique_ptr<TextMap>[size_t(limit) + 1]) {}
    std::unique_ptr<Bucket[]> buckets;
    std::unique_ptr<std::unique_ptr<TextMap>[]> maps;
};

// blockSize must match what allocPooled requests, header and terminator included: 5 units give 10
// bytes here and 16 for char16_t.
template <> struct XoStringPool::Units<char> {
    static constexpr const char* title = "String Pool GC(UTF-8):";
    static uint64_t blockSize(int n) { return uint64_t(n) + 5; }
};
template <> struct XoStringPool::Units<char16_t> {
    static constexpr const char* title = "String Pool GC(UCS-2):";
    static uint64_t blockSize(int n) { return 2 * uint64_t(n) + 6; }
};

// Trailing text is ignored and large values are cut: "70abc" gives 70 and "5000" gives 1024. A
// number too big for long is clamped by strtol and so ends at kMaxLimit too.
int XoStringPool::parseLimit(const char* value) noexcept {
    if (!value) return 0;
    long n = std::strtol(value, nullptr, 10);
    if (n <= 0) return 0;
    return n > kMaxLimit ? kMaxLimit : static_cast<int>(n);
}

XoStringPool::XoStringPool() : poolLimit(parseLimit(std::getenv("ZYM_STRING_POOL"))) {
    build();
}

XoStringPool::XoStringPool(int limit)
    : poolLimit(limit < 0           ? 0
                : limit > kMaxLimit ? kMaxLimit
                                    : limit) {
    build();
}

// Both constructors must have set poolLimit before this, since it fixes the size of the two
// tables.
void XoStringPool::build() {
    tickClock = &plMonotonicMs;
    narrow = std::make_unique<Table>(poolLimit);
    wide = std::make_unique<Table>(poolLimit);
}

XoStringPool::~XoStringPool() {
    reset();
}

XoStringPool* XoStringPool::instance() {
    XoStringPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool) return pool;
    // A caller that read null above but arrives after the pool was published gets a count above 0
    // here, falls through to the loop and finds the pool at once.
    if (g_poolCreation.fetch_add(1, std::memory_order_acq_rel) == 0) {
        try {
            pool = new XoStringPool();
        } catch (...) {
            g_poolCreation.store(0, std::memory_order_release); // let the next caller try
            throw;
        }
        // The release store pairs with the acquire loads, so a thread that sees the pointer also
        // sees the finished pool.
        g_pool.store(pool, std::memory_order_release);
        return pool;
    }
    while (!(pool = g_pool.load(std::memory_order_acquire))) {
        // A zero means that the creating thread failed, so this one starts over and may become the
        // creator itself.
        if (g_poolCreation.load(std::memory_order_acquire) == 0) return instance();
        plSleepMs(0);
    }
    return pool;
}

int XoStringPool::limit() {
    return instance()->getLimit();
}

// Lookup, counting and insertion happen under one hold of the bucket lock, so two threads with the
// same new text cannot both insert it, and a collection cannot free an idle block while it is
// being taken up again. The length must be within 1 to poolLimit, as it is used as an index
// unchecked.
template <class Unit> Unit* XoStringPool::internIn(Table& table, const Unit* text, int length) {
    Bucket& bucket = table.buckets[length];
    XoMutexGuard guard(bucket.lock);
    std::unique_ptr<Table::TextMap>& map = table.maps[length];
    if (map) {
        auto it = map->find(text);
        if (it != map->end()) {
            ++it->second;
            ++bucket.hits;
            return static_cast<Unit*>(const_cast<void*>(it->first));
        }
    }
    Unit* block = allocPooled(text, length);
    try {
        if (!map)
            map = std::make_unique<Table::TextMap>(Table::ByteLess{size_t(length) * sizeof(Unit)});
        // The key is the pool's own copy, not the caller's text, which may go away after the call.
        map->emplace(block, 1u);
    } catch (...) {
        freePooled<Unit>(block);
        throw;
    }
    ++bucket.inserts;
    bucket.totalLength += static_cast<uint32_t>(length);
    return block;
}

// The length comes from the block's header and selects the bucket. The range check matters for
// blocks of a pool with a higher limit, which would otherwise index past the tables.
template <class Unit> void XoStringPool::releaseIn(Table& table, Unit* text) noexcept {
    int length = XoStringPool::length(text);
    if (length < 1 || length > poolLimit) return;
    Bucket& bucket = table.buckets[length];
    XoMutexGuard guard(bucket.lock);
    Table::TextMap* map = table.maps[length].get();
    if (!map) return;
    auto it = map->find(text);
    // Only this very block: a forgotten block may have the content of a newer one.
    if (it != map->end() && it->first == text && it->second > 0) --it->second;
}

// A result of 0 means that the block is idle but still held, while -1 means that the pool does not
// know this address, even if it holds the same content in another block.
template <class Unit> int64_t XoStringPool::useCountIn(Table& table, const Unit* text) {
    int length = XoStringPool::length(text);
    if (length < 1 || length > poolLimit) return -1;
    Bucket& bucket = table.buckets[length];
    XoMutexGuard guard(bucket.lock);
    Table::TextMap* map = table.maps[length].get();
    if (!map) return -1;
    auto it = map->find(text);
    return it != map->end() && it->first == text ? int64_t(it->second) : -1;
}

char16_t* XoStringPool::internPooled(const char16_t* text, int length) {
    return internIn(*wide, text, length);
}
char* XoStringPool::internPooled(const char* text, int length) {
    return internIn(*narrow, text, length);
}
void XoStringPool::releasePooled(char16_t* text) noexcept {
    releaseIn(*wide, text);
}
void XoStringPool::releasePooled(char* text) noexcept {
    releaseIn(*narrow, text);
}
int64_t XoStringPool::useCount(const char16_t* text) {
    return useCountIn(*wide, text);
}
int64_t XoStringPool::useCount(const char* text) {
    return useCountIn(*narrow, text);
}

// A length out of range gives all zeros. entries also counts idle texts, which stay in the map
// until a collection.
XoStringPool::BucketFigures XoStringPool::bucketFigures(bool wideKind, int length) {
    BucketFigures figures;
    if (length < 0 || length > poolLimit) return figures;
    Table& table = wideKind ? *wide : *narrow;
    Bucket& bucket = table.buckets[length];
    XoMutexGuard guard(bucket.lock);
    figures.totalLength = bucket.totalLength;
    figures.hits = bucket.hits;
    figures.inserts = bucket.inserts;
    figures.entries = table.maps[length] ? table.maps[length]->size() : 0;
    return figures;
}

// Walks the buckets by length and locks one at a time, so other threads can go on using the
// remaining lengths. The return value counts units, not block bytes.
template <class Unit> uint64_t XoStringPool::collect(Table& table) {
    const uint64_t t0 = tickClock();
    std::vector<std::string> lines{Units<Unit>::title};
    uint64_t freed = 0, scanned = 0, freedBytes = 0, scannedBytes = 0, freedLength = 0;
    bool anySlow = false;
    char text[160];
    for (int n = 0; n <= poolLimit; ++n) {
        // Read before the lock is taken, so time spent waiting for the bucket counts towards its
        // duration.
        const uint64_t start = tickClock();
        Bucket& bucket = table.buckets[n];
        XoMutexGuard guard(bucket.lock);
        uint64_t bFreed = 0, bScanned = 0, bFreedBytes = 0, bScannedBytes = 0;
        bool slow = false;
        const uint64_t size = Units<Unit>::blockSize(n);
        if (Table::TextMap* map = table.maps[n].get()) {
            for (auto it = map->begin(); it != map->end();) {
                ++bScanned;
                bScannedBytes += size;
                if (it->second == 0) {
                    // The key dangles for a moment, which is harmless because erasing by iterator
                    // compares no keys. Erasing first would invalidate the iterator that leads to
                    // the block.
                    freePooled<Unit>(it->first);
                    it = map->erase(it);
                    ++bFreed;
                    bFreedBytes += size;
                    freedLength += uint64_t(n);
                } else {
                    ++it;
                }
                // The clock is read only after every hundredth entry to keep the scan cheap. A
                // bucket of 250 entries is checked at 100 and 200, and one with fewer than 100 is
                // never marked slow.
                if (bScanned % 100 == 0 && !slow && tickClock() - start >= 100) slow = true;
            }
        }
        if (slow) {
            std::snprintf(text, sizeof text, "  %5d: %llu/%llu (%llu/%llu bytes) in %llums", n,
                          (unsigned long long)bFreed, (unsigned long long)bScanned,
                          (unsigned long long)bFreedBytes, (unsigned long long)bScannedBytes,
                          (unsigned long long)(tickClock() - start));
            lines.emplace_back(text);
            anySlow = true;
        }
        freed += bFreed;
        scanned += bScanned;
        freedBytes += bFreedBytes;
        scannedBytes += bScannedBytes;
    }
    const uint64_t t1 = tickClock();
    // Lines were only gathered during the scan; they are reported here, where no bucket lock is
    // held any more.
    if (anySlow) {
        for (const std::string& line : lines)
            reportLine(line);
        std::snprintf(text, sizeof text, "  Total: %llu/%llu (%llu/%llu bytes) in %llums",
                      (unsigned long long)freed, (unsigned long long)scanned,
                      (unsigned long long)freedBytes, (unsigned long long)scannedBytes,
                      (unsigned long long)(t1 - t0));
        reportLine(text);
    } else if (freed > 0) {
        reportLine(std::string(Units<Unit>::title) + " " + std::to_string(t1 - t0) + "ms");
    }
    return freedLength;
}

uint64_t XoStringPool::gc() {
    // The destructor undoes the increment on each way out: the early return, the normal end and an
    // exception from collect.
    struct Leave {
        int32_t* counter;
        ~Leave() { xoAtomicDecrement(counter); }
    } leave{&collecting};
    if (xoAtomicIncrement(&collecting) != 1) return 0;
    uint64_t freed = collect<char>(*narrow);
    return freed + collect<char16_t>(*wide);
}

// Idle blocks are freed, while blocks in use are only dropped from the map and stay readable for
// their strings. When such a string later releases its text, releaseIn finds no map or another
// address and does nothing.
template <class Unit> void XoStringPool::resetTable(Table& table) noexcept {
    for (int n = 0; n <= poolLimit; ++n) {
        Bucket& bucket = table.buckets[n];
        XoMutexGuard guard(bucket.lock);
        std::unique_ptr<Table::TextMap>& map = table.maps[n];
        if (!map) continue;
        for (auto it = map->begin(); it != map->end(); it = map->erase(it)) {
            bucket.totalLength -= static_cast<uint32_t>(n);
            if (it->second == 0) freePooled<Unit>(it->first);
        }
        map.reset();
    }
}

void XoStringPool::reset() {
    resetTable<char16_t>(*wide);
    resetTable<char>(*narrow);
}

// Makes the process pool if there is none yet, unlike xoStringPoolReset.
uint64_t xoStringPoolGC() {
    return XoStringPool::instance()->gc();
}

void xoStringPoolReset() {
    if (XoStringPool* pool = g_pool.load(std::memory_order_acquire)) pool->reset();
}
