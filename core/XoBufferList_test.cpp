/*
 * Feeds the list with small windows and checks the lines and byte runs that come out. Besides the
 * text, the tests compare the 0 byte behind a line, the number of failed checks reported and the
 * bytes still counted as unread. How a window is split, how much free room its block has and who
 * else holds that block decide whether the carry grows in place or is joined in a new block, so
 * the cases vary these.
 */
#include "core/XoBufferList.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kAssert = zym::msg::kInternalCheckFailed;

// A window over a new block holding exactly the text (room: extra free bytes behind it).
XoBuffer window(const std::string& text, uint32_t room = 0) {
    // With room 0 the block is full, so a carry that shares it has no space and the next part
    // forces a join into a new block.
    XoBuffer b(static_cast<uint32_t>(text.size()) + room, nullptr);
    b.append(text.data(), static_cast<uint32_t>(text.size()));
    return b;
}

std::string text(const XoBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.readPtr()), b.size());
}

// The bytes behind the window's end: the 0 written over the terminator.
uint8_t after(const XoBuffer& b) {
    // This reads one byte past the window, which is inside the block only because a terminator was
    // cut there.
    return b.getData()[b.getEnd()];
}

} // namespace

TEST(XoBufferList, TakeLineCutsTheTerminator) {
    struct Case {
        const char* input;
        bool crlfRequired;
        const char* line;
        int asserts;
    };
    // Without crlfRequired the cut is 2 after a CR and otherwise 1, and a last byte that is not LF
    // is reported. With it the cut is 2, or the whole line if that is shorter: a lone LF is
    // reported and leaves an empty line.
    const Case cases[] = {
        {"fourteen bytes\r\n", false, "fourteen bytes", 0},
        {"fourteen bytes\r\n", true, "fourteen bytes", 0},
        {"fourteen bytes\n", false, "fourteen bytes", 0},
        {"fourteen bytes\n", true, "fourteen byte", 1}, // cuts 2 after reporting
        {"\n", false, "", 0},
        {"\n", true, "", 1},
        {"no terminator", false, "no terminato", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        xotest::ReportCapture reports;
        XoBufferList list;
        list.append(window(std::string(c.input) + "rest"));
        const uint8_t* start = nullptr;
        XoBuffer out;
        {
            // The line's final byte is the last byte before "rest".
            XoBuffer probe;
            // With max 0 the probe gets an empty window at the first unread byte, so its read
            // pointer is the address from which the line's end is counted. The queued piece keeps
            // the block alive after the probe is gone.
            EXPECT_EQ(list.takeBytes(probe, 0), 0u); // a peek that takes nothing
            start = probe.readPtr();
        }
        list.takeLine(out, start + std::strlen(c.input) - 1, c.crlfRequired);
        EXPECT_EQ(text(out), c.line);
        EXPECT_EQ(after(out), 0);
        EXPECT_EQ(reports.count(kAssert), c.asserts);
        // Only "rest" is left: the count drops by the whole input, whatever was cut from the line.
        EXPECT_EQ(list.getByteCount(), 4);
    }
}

TEST(XoBufferList, TakeLineRefusesAnEndOutsideTheFirstPiece) {
    xotest::ReportCapture reports;
    XoBufferList list;
    XoBuffer piece = window("abc\n");
    list.append(piece);
    XoBuffer out;
    // The byte pointed at is a real LF, so the refusal can only come from its address. The list
    // stays as it was and out is emptied.
    uint8_t elsewhere[4] = {'x', '\n'};
    list.takeLine(out, elsewhere + 1, false);
    EXPECT_EQ(reports.count(kAssert), 1);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(list.getByteCount(), 4);
}

TEST(XoBufferList, ReadsCrLfLinesAcrossPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    // In the second case one readLine call takes "GET / HT" into the carry, joins "TP/1.1" and its
    // CR to it, then meets the LF at index 0 of the third piece and finds the CR at the end of the
    // carry.
    const Case cases[] = {
        {"one piece, pipelined",
         {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
         {"GET / HTTP/1.1", "Host: x", ""}},
        {"split inside the text",
         {"GET / HT", "TP/1.1\r", "\nHost: x\r\n"},
         {"GET / HTTP/1.1", "Host: x"}},
        {"CR ends a piece, LF starts the next", {"abc\r", "\ndef\r\n"}, {"abc", "def"}},
        {"bare LF is an ordinary byte", {"a\nb\r\n"}, {"a\nb"}},
        {"empty pieces are skipped", {"", "ab", "", "\r\n"}, {"ab"}},
        {"many small pieces", {"a", "b", "c", "d", "\r", "\n"}, {"abcd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XoBufferList list;
        int64_t total = 0;
        for (const std::string& p : c.pieces) {
            list.append(window(p));
            total += static_cast<int64_t>(p.size());
        }
        EXPECT_EQ(list.getByteCount(), total);
        for (const std::string& expected : c.lines) {
            XoBuffer line;
            ASSERT_EQ(list.readLine(line), XoBufferList::kLine);
            EXPECT_EQ(text(line), expected);
            EXPECT_EQ(after(line), 0);
            // The 2 stands for CR and LF, which leave the list but are not part of the returned
            // text.
            total -= static_cast<int64_t>(expected.size()) + 2;
            EXPECT_EQ(list.getByteCount(), total);
        }
        XoBuffer none;
        EXPECT_EQ(list.readLine(none), XoBufferList::kNoLine);
    }
}

TEST(XoBufferList, IncompleteLineWaitsForMoreBytes) {
    XoBufferList list;
    list.append(window("partial"));
    XoBuffer line;
    EXPECT_EQ(list.readLine(line), XoBufferList::kNoLine);
    EXPECT_EQ(list.getCarry().size(), 7u);
    // Bytes waiting in the carry still count as unread.
    EXPECT_EQ(list.getByteCount(), 7);
    list.append(window(" line\r\nnext"));
    ASSERT_EQ(list.readLine(line), XoBufferList::kLine);
    EXPECT_EQ(text(line), "partial line");
    EXPECT_EQ(list.getCarry().size(), 0u);
    // The scan stopped at the first line, so "next" is still in its piece and has not moved to the
    // carry.
    EXPECT_EQ(list.getByteCount(), 4);
}

// The carry grows in place only when its block is its own: a window that the reader may
// still fill is never written behind its end.
TEST(XoBufferList, CarryDoesNotWriteIntoASharedBlock) {
    XoMemoryPtr block(64, nullptr);
    std::memcpy(block->getData(), "abcdefgh\r\n", 10);
    XoBufferList list;
    // The block has 61 free bytes behind this window, so room alone would allow writing in place;
    // the second reference is what forbids it.
    list.append(XoBuffer(block, 0, 3)); // "abc"; the reader still holds the block
    XoBuffer line;
    EXPECT_EQ(list.readLine(line), XoBufferList::kNoLine);
    list.append(window("X\r\n"));
    ASSERT_EQ(list.readLine(line), XoBufferList::kLine);
    EXPECT_EQ(text(line), "abcX");
    EXPECT_NE(line.getMemory(), block);
    EXPECT_EQ(std::memcmp(block->getData(), "abcdefgh", 8), 0);
}

TEST(XoBufferList, CarryWithRoomTakesTheNextPartInPlace) {
    XoBufferList list;
    list.append(window("abc", 20));
    XoBuffer line;
    EXPECT_EQ(list.readLine(line), XoBufferList::kNoLine);
    // A plain pointer is kept because another reference to the block would raise its count and
    // force a copy.
    const XoMemory* carried = list.getCarry().getMemory().get();
    list.append(window("de"));
    EXPECT_EQ(list.readLine(line), XoBufferList::kNoLine);
    EXPECT_EQ(list.getCarry().getMemory().get(), carried);
    // The block began with 20 free bytes and "de" left 18, so these 3 fit as well and the finished
    // line lies in the first window's block.
    list.append(window("f\r\n"));
    ASSERT_EQ(list.readLine(line), XoBufferList::kLine);
    EXPECT_EQ(text(line), "abcdef");
    EXPECT_EQ(line.getMemory().get(), carried);
}

TEST(XoBufferList, LineLimitCountsTheBytesBeforeTheLf) {
    struct Case {
        const char* name;
        uint32_t before; // bytes before the final LF, CR included
        std::vector<uint32_t> cuts;
        int answer;
    };
    const Case cases[] = {
        {"exactly the limit", 16, {}, XoBufferList::kLine},
        {"exactly the limit, split", 16, {5, 11}, XoBufferList::kLine},
        {"CR in the carry at the limit", 16, {16}, XoBufferList::kLine},
        {"one over", 17, {}, XoBufferList::kLineTooLong},
        {"one over, split", 17, {3, 9}, XoBufferList::kLineTooLong},
        {"one over, LF alone", 17, {17}, XoBufferList::kLineTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The CR counts towards the limit: 16 means 15 letters and the CR, with the LF as the 17th
        // byte.
        std::string line(c.before - 1, 'x');
        line += "\r\n";
        XoBufferList list(16);
        uint32_t from = 0;
        for (uint32_t cut : c.cuts) {
            list.append(window(line.substr(from, cut - from)));
            from = cut;
        }
        list.append(window(line.substr(from)));
        XoBuffer out;
        int answer = XoBufferList::kNoLine;
        for (size_t i = 0; i <= c.cuts.size() && answer == XoBufferList::kNoLine; ++i)
            answer = list.readLine(out);
        EXPECT_EQ(answer, c.answer);
        if (answer == XoBufferList::kLine) {
            EXPECT_EQ(out.size(), c.before - 1);
        }
    }
}

TEST(XoBufferList, TooLongWithoutLfAnswersOnceEnoughBytesArrive) {
    XoBufferList list(8);
    list.append(window("12345678"));
    XoBuffer out;
    EXPECT_EQ(list.readLine(out), XoBufferList::kNoLine);
    list.append(window("9")); // the 9th byte may still be the CR of a line of 8 + CR
    EXPECT_EQ(list.readLine(out), XoBufferList::kNoLine);
    // Nine bytes are carried, one more than the limit, so no further byte may be examined and any
    // new one makes the line too long.
    list.append(window("0"));
    EXPECT_EQ(list.readLine(out), XoBufferList::kLineTooLong);
}

TEST(XoBufferList, TakeBytesReturnsTheCarryFirst) {
    XoBufferList list;
    list.append(window("head"));
    XoBuffer out;
    EXPECT_EQ(list.readLine(out), XoBufferList::kNoLine); // "head" waits in the carry
    list.append(window("body"));
    EXPECT_EQ(list.takeBytes(out, 3), 3u);
    EXPECT_EQ(text(out), "hea");
    // The carry went back into the queue as a piece of its own, and a take never crosses pieces:
    // asking for 10 gives just the last byte of "head".
    EXPECT_EQ(list.takeBytes(out, 10), 1u);
    EXPECT_EQ(text(out), "d");
    EXPECT_EQ(list.takeBytes(out, 10), 4u);
    EXPECT_EQ(text(out), "body");
    EXPECT_EQ(list.getByteCount(), 0);
    // Unlike takeLine, takeBytes removes a piece as soon as it is empty.
    EXPECT_EQ(list.getPieceCount(), 0u);
    EXPECT_EQ(list.takeBytes(out, 10), 0u);
    EXPECT_EQ(out.size(), 0u);
}
