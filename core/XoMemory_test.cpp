/*
 * Checks memory blocks alone and then the pools that recycle them. Units travel from a request
 * through a per-thread cache to the pool's global list and back, and the tests follow them by
 * counts, byte costs and reuse counters. Limits are compared with a unit's cost, which for a
 * memory block is its capacity plus 40, so many expected figures derive from that sum. Pools are
 * declared before the pointers and caches that use them, so they are destroyed last.
 */
#include "core/XoMemory.h"

#include "core/XoMessage.h"
#include "core/XoPool.h"
#include "core/XoSegments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Sets the four values that the tests vary and fixes the rest. The fraction of 0.5 is what the
// test of available memory relies on when it expects half of the total.
XoPoolConfig config(uint32_t slot, uint32_t unitLimit, uint32_t maxUnits, uint32_t byteLimit) {
    XoPoolConfig c;
    c.slot = slot;
    c.unitLimit = unitLimit;
    c.maxUnits = maxUnits;
    c.byteLimit = byteLimit;
    c.threadShare = 256;
    c.mergeThreshold = 1000000;
    c.memoryFraction = 0.5f;
    return c;
}

uint64_t stat(const XoPoolStats& s, int i) {
    return s.counters[i];
}

} // namespace

TEST(XoMemory, OwnsOrWrapsItsBytes) {
    XoMemoryPtr block(16, nullptr);
    EXPECT_EQ(block->getCapacity(), 16u);
    EXPECT_EQ(block->getLength(), 0u);
    EXPECT_EQ(block->getFreeFn(), &XoMemory::freeArray);

    static uint8_t outside[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        // With a null free function the block's destructor leaves the array alone, which matters
        // here because static storage must not be deleted.
        XoMemoryPtr wrapped(new XoMemory(outside, 8, nullptr));
        EXPECT_EQ(wrapped->getData(), outside);
        EXPECT_EQ(wrapped->getCapacity(), 8u);
    }
    EXPECT_EQ(outside[7], 8); // not freed, not touched

    XoMemoryPtr empty(new XoMemory());
    EXPECT_EQ(empty->getData(), nullptr);
    EXPECT_EQ(empty->getCapacity(), 0u);
}

TEST(XoMemory, ReserveKeepsOrDiscardsAndResizeKeepsOnRequest) {
    XoMemoryPtr block(8, nullptr);
    std::memcpy(block->getData(), "abcdefgh", 8);
    block->setLength(8);
    uint8_t* before = block->getData();

    block->reserve(8);
    EXPECT_EQ(block->getData(), before);
    EXPECT_EQ(std::memcmp(block->getData(), "abcdefgh", 8), 0);

    block->reserve(32);
    EXPECT_EQ(block->getCapacity(), 32u);
    EXPECT_EQ(block->getLength(), 8u); // length is the caller's business

    // Growing by reserve dropped the old contents, so known bytes are written again before resize
    // is checked.
    std::memcpy(block->getData(), "0123456789", 10);
    // Keeps min(32, 4) = 4 bytes; the next call keeps min(4, 64) = 4 and leaves the other 60
    // unset.
    EXPECT_TRUE(block->resize(4, true));
    EXPECT_EQ(block->getCapacity(), 4u);
    EXPECT_EQ(std::memcmp(block->getData(), "0123", 4), 0);
    EXPECT_TRUE(block->resize(64, true));
    EXPECT_EQ(std::memcmp(block->getData(), "0123", 4), 0);
    uint8_t* same = block->getData();
    EXPECT_TRUE(block->resize(64, false)); // same size: nothing happens
    EXPECT_EQ(block->getData(), same);
}

TEST(XoPool, UnitCosts) {
    XoMemoryPtr block(4096, nullptr);
    EXPECT_EQ(XoPoolTraits<XoMemory>::cost(block.get()), 4136u);
    XoMessagePtr message(new XoMessage(256, nullptr));
    EXPECT_EQ(XoPoolTraits<XoMessage>::cost(message.get()), 372u);
    XoSegmentsPtr segments(64, nullptr);
    EXPECT_EQ(XoPoolTraits<XoSegments>::cost(segments.get()), 1364u);
    EXPECT_EQ(XoPoolTraits<XoMessage>::requestCost(100), 172u);
}

TEST(XoPool, TrimDerivesQuotasFromLimits) {
    // The byte limit allows 1000000 / 4136 = 241 units, rounded down. The expected maximum of 60
    // is 241 / 4, again rounded down, and the quota of 15 is a quarter of that.
    XoPool<XoMemory> pool(config(0, 4136, 1000, 1000000));
    // Threads are registered without a cache, since just their number matters here; they are
    // removed again at the end to match.
    for (int i = 0; i < 4; ++i)
        pool.addThread(nullptr);
    pool.trim();
    XoPoolFigures f = pool.figures();
    EXPECT_EQ(f.averageUnitBytes, 4136u); // nothing moved to caches yet: the unit limit
    EXPECT_EQ(f.threadQuota, 15u);        // cap 241
    EXPECT_EQ(f.threadMax, 60u);
    for (int i = 0; i < 4; ++i)
        pool.removeThread(nullptr);
}

TEST(XoPool, CacheServesReusesAndDestroysOversizedUnits) {
    XoPool<XoMemory> pool(config(0, 4096, 1000, 1u << 30));
    {
        XoMemoryPtr first(1000, &pool); // first request: one unit made for the cache too
        EXPECT_EQ(first->getRefCount(), 2);
        auto* cache = pool.getThreadCache();
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->getDemand(), 1);
        EXPECT_EQ(cache->getCount(), 1u);
        EXPECT_EQ(stat(cache->getStats(), XoPoolStats::kCacheMadeUnits), 2u);
    }
    auto* cache = pool.getThreadCache();
    EXPECT_EQ(cache->getCount(), 2u); // the released one came back

    XoMemory* reused;
    {
        // The cached unit has capacity 1000, so preparing it for reuse calls reserve. Length and
        // abort mark are then set to non-zero values to show that the next reuse clears them.
        XoMemoryPtr again(2000, &pool); // a cached unit grows to the request
        reused = again.get();
        EXPECT_GE(again->getCapacity(), 2000u);
        EXPECT_EQ(again->getLength(), 0u);
        again->setLength(5);
        again->setAbortMark(1);
    }
    {
        // Two units wait in the cache, so taking both is sure to include the earlier one,
        // whichever comes out first.
        XoMemoryPtr third(10, &pool);
        XoMemoryPtr fourth(10, &pool);
        EXPECT_TRUE(third.get() == reused || fourth.get() == reused);
        XoMemory* r = third.get() == reused ? third.get() : fourth.get();
        EXPECT_EQ(r->getLength(), 0u);
        EXPECT_EQ(r->getAbortMark(), 0);
        EXPECT_GE(r->getReuseCount(), 1u);
    }

    uint32_t before = cache->getCount();
    { XoMemoryPtr huge(4097, &pool); } // oversized: made and destroyed outside the cache
    EXPECT_EQ(stat(cache->getStats(), XoPoolStats::kHugeMadeUnits), 1u);
    EXPECT_EQ(stat(cache->getStats(), XoPoolStats::kHugeDestroyedUnits), 1u);
    { XoMemoryPtr limit(4096, &pool); } // served through the cache, but costs 4136
    // The request for 4096 takes a cached unit and grows it. On return its cost of 4096 + 40 is
    // above the limit of 4096, so it is destroyed and the cache ends up one unit short.
    EXPECT_EQ(stat(cache->getStats(), XoPoolStats::kHugeDestroyedUnits), 2u);
    EXPECT_EQ(cache->getCount(), before - 1);
}

TEST(XoPool, FullCacheDrainsEverythingToTheGlobalList) {
    XoPool<XoMemory> pool(config(0, 4096, 1000, 1u << 30));
    XoPoolThreadCache<XoMemory> cache(&pool);
    pool.addThread(&cache);
    // make leaves a unit with just the pool's reference, the state in which a cache may take it
    // back. The limit of 60 units is what counts here: 60 * 140 = 8400 bytes stay far below the
    // byte limit.
    for (int i = 0; i < 60; ++i)
        cache.free(XoPoolTraits<XoMemory>::make(100, &pool), 0, 60, 1000000);
    EXPECT_EQ(cache.getCount(), 60u);
    cache.free(XoPoolTraits<XoMemory>::make(100, &pool), 0, 60, 1000000); // the 61st
    // Overflow empties the cache completely instead of moving just the surplus unit, so the global
    // list receives 61 units of 100 + 40 bytes each.
    EXPECT_EQ(cache.getCount(), 0u);
    XoPoolFigures f = pool.figures();
    EXPECT_EQ(f.count, 61u);
    EXPECT_EQ(f.freeUnits, 61);
    EXPECT_EQ(f.freeBytes, 61 * 140);
    EXPECT_EQ(f.fromCacheUnits, 61u);
}

TEST(XoPool, AdjustsTheByteLimitToAvailableMemory) {
    XoPool<XoMemory> pool(config(0, 100, 1000, 1000000));
    XoPoolThreadCache<XoMemory> cache(&pool);
    pool.addThread(&cache);
    for (int i = 0; i < 3; ++i) // cost 100 each; the third overflows the cache
        cache.free(XoPoolTraits<XoMemory>::make(60, &pool), 0, 2, 1000000);
    ASSERT_EQ(pool.figures().freeBytes, 300);

    // The argument is the memory still available, and the pooled bytes are added to it: 300 + 100
    // = 400. Half of that is 200, room for two units of cost 100, so one of the three is
    // destroyed.
    pool.adjustToMemory(100); // pooled 300 of 400 is above half: limit 200, cap 2
    XoPoolFigures f = pool.figures();
    EXPECT_EQ(f.effectiveByteLimit, 200u);
    EXPECT_EQ(f.count, 2u);
    EXPECT_EQ(f.destroyedUnits, 1u);

    // Half of 200 + 500 is 350, and the pooled 200 stay below it.
    pool.adjustToMemory(500); // 200 of 700: back to the configured limit
    EXPECT_EQ(pool.figures().effectiveByteLimit, 1000000u);
}

TEST(XoPool, ThreadEndGivesItsCacheBack) {
    XoPool<XoMemory> pool(config(2, 4096, 1000, 1u << 30));
    std::thread worker([&] {
        XoMemoryPtr a(100, &pool);
        XoMemoryPtr b(100, &pool);
    });
    // The figures are read after the join, because the worker's cache is handed over as its thread
    // ends.
    worker.join();
    XoPoolFigures f = pool.figures();
    EXPECT_EQ(f.threadCount, 0u);
    EXPECT_EQ(f.count, 2u); // one used, one made ahead and used next
}

TEST(XoPool, MessagesComeBackStrippedAndAreReinitialised) {
    XoPool<XoMessage> pool(config(1, 1 << 20, 1, 1u << 30)); // one unit per cache
    XoMessage* first;
    {
        XoMessagePtr m(pool.newMessage(100));
        // The raw pointer stays usable after the scope because the pool's own reference keeps the
        // message alive.
        first = m.get();
        EXPECT_EQ(m->getRefCount(), 2);
        m->setFirstAttachment(XoObjectPtr(new XoObject()));
        m->setMark(1);
        ASSERT_TRUE(m->append("abc", 3));
    }
    EXPECT_EQ(first->getPayload(), nullptr); // stripped while it waits
    EXPECT_EQ(first->getFirstAttachment(), nullptr);
    EXPECT_EQ(first->getMark(), 0);
    XoMessagePtr again(pool.newMessage(500));
    // The same message comes back, with its payload sized for the new request of 500 instead of
    // the earlier 100, and with no bytes of "abc" counted.
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again->getReuseCount(), 1u);
    EXPECT_EQ(again->getPayloadCapacity(), 504u);
    EXPECT_EQ(again->getSize(), 0u);
}
