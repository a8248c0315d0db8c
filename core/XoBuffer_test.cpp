/*
 * Checks the window arithmetic of a buffer over a 10-byte block whose bytes equal their offsets,
 * so a wrong position shows up as a wrong digit. Valid moves must stay silent, also right at the
 * limits, while each failed check must give one report and leave a clamped window.
 */
#include "core/XoBuffer.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr uint32_t kAssert = zym::msg::kInternalCheckFailed;

// A buffer over a 10-byte block holding "0123456789", window [start, end).
XoBuffer digits(uint32_t start, uint32_t end) {
    XoMemoryPtr block(10, nullptr);
    std::memcpy(block->getData(), "0123456789", 10);
    // The local reference ends on return, so the buffer is the block's only holder, which the
    // reference counts below rely on.
    return XoBuffer(block, start, end);
}

} // namespace

TEST(XoBuffer, WindowAccessFromBothEnds) {
    xotest::ReportCapture reports;
    XoBuffer b = digits(2, 5);
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b.space(), 5u);
    EXPECT_EQ(b.at(0), '2');
    EXPECT_EQ(b.at(2), '4');
    EXPECT_EQ(b.at(-1), '4');
    EXPECT_EQ(b.at(-3), '2');
    EXPECT_EQ(reports.count(kAssert), 0);
    // The block holds '5' here and '1' at the next index, but access is bound by the window, not
    // by the block.
    EXPECT_EQ(b.at(3), 0); // outside: reported, nothing read
    EXPECT_EQ(b.at(-4), 0);
    EXPECT_EQ(reports.count(kAssert), 2);
}

TEST(XoBuffer, AppendAndReadStopAtTheBounds) {
    XoBuffer b = digits(0, 6);
    EXPECT_EQ(b.append("abcdefghij", 10), 4u); // 4 free bytes
    EXPECT_EQ(b.size(), 10u);
    EXPECT_EQ(b.append("x", 1), 0u);
    char out[16] = {};
    EXPECT_EQ(b.read(out, 2, 3), 3u);
    EXPECT_STREQ(out + 2, "012");
    EXPECT_EQ(b.getStart(), 3u);
    // Three bytes were consumed, so 7 of the 10 are left: "345" and the four appended letters.
    EXPECT_EQ(b.read(out, 0, 100), 7u);
    EXPECT_EQ(std::memcmp(out, "345abcd", 7), 0);
}

TEST(XoBuffer, CopiesShareTheBlock) {
    XoBuffer a = digits(1, 4);
    XoBuffer b(a);
    EXPECT_EQ(a.getMemory(), b.getMemory());
    EXPECT_EQ(a.getMemory()->getRefCount(), 2);
    // The block is shared but the offsets are not: only b's window shrinks.
    b.consume(1);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(b.size(), 2u);
    b.clear();
    EXPECT_EQ(a.getMemory()->getRefCount(), 1);
    EXPECT_EQ(b.getData(), nullptr);
    a.reset();
    EXPECT_EQ(a.size(), 0u);
    EXPECT_TRUE(a.getMemory());
}

// Every failed bounds check is reported and the window is clamped into the block.
TEST(XoBuffer, FailedBoundsChecksClampInsteadOfStoring) {
    struct Case {
        const char* name;
        void (*op)(XoBuffer&);
        uint32_t start, end;
    };
    // The wrapping commit adds 0xFFFFFFFF to end 5. In 32 bits that would give 4 and pass the
    // check; the 64-bit sum exceeds the capacity and is clamped to 10.
    const Case cases[] = {
        {"assign start after end", [](XoBuffer& b) { b.assign(b.getMemory(), 5, 3); }, 3, 3},
        {"assign end past capacity", [](XoBuffer& b) { b.assign(b.getMemory(), 2, 50); }, 2, 10},
        {"commit past capacity", [](XoBuffer& b) { b.commit(20); }, 2, 10},
        {"commit wrapping", [](XoBuffer& b) { b.commit(0xFFFFFFFFu); }, 2, 10},
        {"setEnd past capacity", [](XoBuffer& b) { b.setEnd(11); }, 2, 10},
        {"setEnd before start", [](XoBuffer& b) { b.setEnd(1); }, 2, 2},
        {"consume past end", [](XoBuffer& b) { b.consume(4); }, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xotest::ReportCapture reports;
        XoBuffer b = digits(2, 5);
        c.op(b);
        EXPECT_EQ(reports.count(kAssert), 1);
        EXPECT_EQ(b.getStart(), c.start);
        EXPECT_EQ(b.getEnd(), c.end);
        EXPECT_LE(b.getEnd(), b.getCapacity());
    }
}

TEST(XoBuffer, ValidMovesAreNotReported) {
    xotest::ReportCapture reports;
    XoBuffer b(16, nullptr);
    EXPECT_EQ(b.getCapacity(), 16u);
    // Each move lands exactly on its limit: the end at the capacity, then the start at the end,
    // then an empty window at the capacity.
    b.commit(16);
    b.setEnd(8);
    b.consume(8);
    b.assign(b.getMemory(), 16, 16);
    XoBuffer none;
    // Without a block the capacity is 0, so [0, 0) is the one valid window.
    none.assign(XoMemoryPtr(), 0, 0);
    EXPECT_EQ(reports.count(kAssert), 0);
}
