/*
 * Checks how a list of byte ranges grows at both ends, merges neighbours, shrinks from the front
 * and moves between arrays. Two kinds of evidence recur: block reference counts, which show how
 * many ranges hold a block, and the bytes of a flattened copy, which show order and content. The
 * tests keep their own pointer to a block they share with a list, so a count of 1 means that the
 * list has let go. Refused or excessive calls are checked by counting internal check reports.
 */
#include "core/XoGatherBuffer.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr uint32_t kAssert = zym::msg::kInternalCheckFailed;

// Flattening copies the bytes into a separate block, so the list stays as it was and the string
// does not depend on where ranges start or end.
std::string flat(const XoGatherBuffer& g) {
    XoBuffer b = g.flatten();
    return std::string(reinterpret_cast<const char*>(b.readPtr()), b.size());
}

// The returned pointer holds one reference, so a later count of 2 means that one range refers to
// the block. The length is set by hand because a new block has length 0 whatever its capacity.
XoMemoryPtr block(const char* text) {
    uint32_t n = static_cast<uint32_t>(std::strlen(text));
    XoMemoryPtr m(n, nullptr);
    std::memcpy(m->getData(), text, n);
    m->setLength(n);
    return m;
}

// Fills every free entry behind the ranges with the same one-byte range of m (never
// contiguous with its neighbour, so nothing merges).
void fill(XoGatherBuffer& g, const XoMemoryPtr& m) {
    // m needs at least two bytes. Without kMayGrow the append cannot regroup, so the capacity
    // stays fixed and the loop ends when the end index reaches it.
    while (g.getEnd() < g.getCapacity())
        g.append(m->getData() + 1, 1, m.get(), 0);
}

} // namespace

TEST(XoGatherBuffer, ResetStartsASixteenthIn) {
    for (uint32_t capacity : {2048u, 64u}) {
        XoGatherBuffer g(capacity, nullptr);
        EXPECT_EQ(g.getFirst(), capacity / 16);
        EXPECT_EQ(g.getEnd(), capacity / 16);
        EXPECT_EQ(g.rangeCount(), 0u);
    }
    XoGatherBuffer none;
    EXPECT_EQ(none.firstBuf(), nullptr);
    EXPECT_EQ(none.rangeCount(), 0u);
}

TEST(XoGatherBuffer, AdjacentRangesOfOneBlockMerge) {
    XoMemoryPtr m = block("0123456789abcdef");
    XoGatherBuffer g(64, nullptr);
    EXPECT_EQ(g.append(m->getData(), 10, m.get(), 0), 10u);
    EXPECT_EQ(g.append(m->getData() + 10, 5, m.get(), 0), 5u);
    EXPECT_EQ(g.rangeCount(), 1u);
    EXPECT_EQ(g.firstBuf()->length, 15u);
    EXPECT_EQ(g.getTotal(), 15u);
    EXPECT_EQ(m->getRefCount(), 2); // the merged entry gave its reference back

    EXPECT_EQ(g.prepend(m->getData(), 0, m.get(), 0), 0u); // nothing placed, no entry
    EXPECT_EQ(g.rangeCount(), 1u);
    EXPECT_EQ(m->getRefCount(), 2);
    EXPECT_EQ(flat(g), "0123456789abcde");
}

TEST(XoGatherBuffer, PrependMergesWithTheFirstRange) {
    XoMemoryPtr m = block("0123456789");
    XoGatherBuffer g(64, nullptr);
    g.append(m->getData() + 4, 6, m.get(), 0);
    EXPECT_EQ(g.prepend(m->getData(), 4, m.get(), 0), 4u);
    EXPECT_EQ(g.rangeCount(), 1u);
    EXPECT_EQ(g.firstBuf()->base, m->getData());
    // The merge extends the entry at 64 / 16 = 4 downwards in memory instead of taking the entry
    // before it, so the first index does not move.
    EXPECT_EQ(g.getFirst(), 4u);
    EXPECT_EQ(g.prepend("hdr:", 4, nullptr, 0), 4u); // copied into the scratch
    EXPECT_EQ(g.rangeCount(), 2u);
    EXPECT_EQ(flat(g), "hdr:0123456789");
}

TEST(XoGatherBuffer, SmallCopiesShareTheScratchAndOverflowToOwnBlocks) {
    XoGatherBuffer g(64, nullptr);
    EXPECT_EQ(g.append("ab", 2, nullptr, 0), 2u);
    EXPECT_EQ(g.append("cd", 2, nullptr, 0), 2u); // contiguous in the scratch: merged
    EXPECT_EQ(g.rangeCount(), 1u);
    std::string big(2000, 'x');
    // A copy may be placed in part: the scratch has 1024 bytes and "abcd" took 4, so 1020 of the
    // 2000 fit. Callers must look at the returned count.
    EXPECT_EQ(g.append(big.data(), 2000, nullptr, 0), 1020u);            // what the scratch holds
    EXPECT_EQ(g.append("ef", 2, nullptr, 0), 0u);                        // scratch full, no growth
    EXPECT_EQ(g.append("ef", 2, nullptr, XoGatherBuffer::kMayGrow), 2u); // own block
    EXPECT_EQ(g.getTotal(), 1026u);
    EXPECT_EQ(flat(g), "abcd" + std::string(1020, 'x') + "ef");
}

TEST(XoGatherBuffer, BorrowAndAdoptRanges) {
    xotest::ReportCapture reports;
    static const char kept[] = "borrowed";
    XoGatherBuffer g(64, nullptr);
    EXPECT_EQ(g.append(kept, 8, nullptr, XoGatherBuffer::kBorrow), 8u);
    EXPECT_EQ(g.firstBuf()->base, kept);
    uint8_t* owned = new uint8_t[3]{'a', 'b', 'c'};
    // After this call the array belongs to the list's new block, so the test must not delete it.
    EXPECT_EQ(g.append(owned, 3, nullptr, XoGatherBuffer::kAdopt), 3u); // freed by the list
    EXPECT_EQ(flat(g), "borrowedabc");
    EXPECT_EQ(reports.count(kAssert), 0);
    EXPECT_EQ(g.append(nullptr, 5, nullptr, 0), 0u); // bytes missing: refused
    EXPECT_EQ(reports.count(kAssert), 1);
    EXPECT_EQ(g.rangeCount(), 2u);
}

TEST(XoGatherBuffer, ConsumeDropsSentBytes) {
    XoMemoryPtr a = block("0123456789");
    XoMemoryPtr b = block("abcde");
    XoGatherBuffer g(64, nullptr);
    g.append(a->getData(), 10, a.get(), 0);
    g.append(b->getData(), 5, b.get(), 0);
    // 12 bytes cover the 10 of the first range and 2 of the second, which is trimmed in place: its
    // base moves on by 2 and 3 bytes remain.
    g.consume(12);
    EXPECT_EQ(a->getRefCount(), 1); // first range sent: its block released
    EXPECT_EQ(g.rangeCount(), 1u);
    EXPECT_EQ(g.firstBuf()->length, 3u);
    EXPECT_EQ(g.firstBuf()->base, b->getData() + 2);
    EXPECT_EQ(g.getTotal(), 3u);
    g.consume(3); // all of it: reset
    EXPECT_EQ(b->getRefCount(), 1);
    EXPECT_EQ(g.getFirst(), 4u);
    EXPECT_EQ(g.getEnd(), 4u);

    xotest::ReportCapture reports;
    g.append(b->getData(), 5, b.get(), 0);
    g.consume(9); // more than present: reported, everything dropped
    EXPECT_EQ(reports.count(kAssert), 1);
    EXPECT_EQ(g.getTotal(), 0u);
    EXPECT_EQ(b->getRefCount(), 1);
}

TEST(XoGatherBuffer, RegroupMovesRangesToALargerArray) {
    struct Case {
        uint32_t capacity, grown, firstIndex;
    };
    // The new array starts its ranges at a sixteenth again: 2048 / 16 = 128 and 3072 / 16 = 192.
    for (const Case& c : {Case{128, 2048, 128}, Case{2048, 3072, 192}}) {
        SCOPED_TRACE(c.capacity);
        XoMemoryPtr m = block("xy");
        XoGatherBuffer g(c.capacity, nullptr);
        g.append("s", 1, nullptr, 0); // a scratch copy that must survive the move
        fill(g, m);
        uint32_t ranges = g.rangeCount();
        EXPECT_EQ(g.append("z", 1, m.get(), 0), 0u); // full, no growth
        EXPECT_EQ(g.append(m->getData(), 1, m.get(), XoGatherBuffer::kMayGrow), 1u);
        EXPECT_EQ(g.getCapacity(), c.grown);
        EXPECT_EQ(g.getFirst(), c.firstIndex);
        EXPECT_EQ(g.rangeCount(), ranges + 1);
        EXPECT_EQ(flat(g)[0], 's');
        // The scratch range holds no reference to m. With capacity 128 the list starts at 8 and
        // has 120 ranges, 119 of them on m; the appended one and our pointer make 121.
        EXPECT_EQ(m->getRefCount(), static_cast<int32_t>(ranges) + 1); // one per range, ours
    }
}

TEST(XoGatherBuffer, RegroupKeepsRangesInsideTheArrayAtLargeSizes) {
    XoMemoryPtr m = block("xy");
    XoGatherBuffer g(30000, nullptr);
    // Filling the room in front as well makes the list use all 30000 entries, which appending
    // alone cannot do.
    while (g.getFirst() > 0)
        g.prepend(m->getData() + 1, 1, m.get(), 0);
    fill(g, m);
    ASSERT_EQ(g.rangeCount(), 30000u);
    EXPECT_EQ(g.append(m->getData(), 1, m.get(), XoGatherBuffer::kMayGrow), 1u);
    EXPECT_EQ(g.getCapacity(), 31024u);
    // A start at 31024 / 16 = 1939 would put the end of 30000 ranges at 31939, past the array, so
    // here the ranges must start lower than usual.
    EXPECT_LE(g.getEnd(), g.getCapacity());
    EXPECT_EQ(g.getTotal(), 30001u);
    EXPECT_EQ(g.flatten().size(), 30001u);
}

TEST(XoGatherBuffer, TransferMovesTheRanges) {
    XoMemoryPtr m = block("payload");
    XoGatherBuffer caller(64, nullptr);
    caller.append(m->getData(), 7, m.get(), 0);
    caller.append("!", 1, nullptr, 0);
    XoGatherBuffer context;
    context = std::move(caller);
    EXPECT_FALSE(caller.hasSegments());
    EXPECT_EQ(caller.getTotal(), 0u);
    EXPECT_EQ(context.getTotal(), 8u);
    EXPECT_EQ(flat(context), "payload!");
    // The reference moves along with the range: still one for the list and one for m, not a third
    // for the emptied source.
    EXPECT_EQ(m->getRefCount(), 2);
    context.release();
    EXPECT_EQ(m->getRefCount(), 1);
}

TEST(XoGatherBuffer, AppendingAnotherListCopiesItsScratchRanges) {
    XoMemoryPtr m = block("block");
    XoGatherBuffer a(64, nullptr), b(64, nullptr);
    a.append("tmp", 3, nullptr, 0);
    a.append(m->getData(), 5, m.get(), 0);
    EXPECT_EQ(b.append(a), 8u);
    // Dropping the source's ranges first shows that b stands on its own: its block range has its
    // own reference, so the count of m is 2 afterwards.
    a.reset();
    EXPECT_EQ(flat(b), "tmpblock");
    EXPECT_EQ(m->getRefCount(), 2);
}
