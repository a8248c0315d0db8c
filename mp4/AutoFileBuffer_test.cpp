/*
 * Checks the read-ahead window against an in-memory file whose byte at each offset is the low
 * eight bits of that offset, so a wrong position shows up as a wrong value. The service records
 * the reads it gets, which lets the tests tell bytes served from the window from bytes fetched
 * again. Its switches for failing, over-reporting and short reads drive the error paths. Most
 * tests go through one helper that defaults to forward mode, quiet and without exceptions.
 */
#include "mp4/AutoFileBuffer.h"
#include "mp4/Mp4TestSupport_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zym::mp4::test::countingBytes;
using zym::mp4::test::MemoryFileIo;
using zym::util::FileReadException;

namespace {

constexpr int kFd = MemoryFileIo::kFd;

uint32_t readAt(AutoFileBuffer& w, int64_t position, uint8_t* out, uint32_t count,
                int mode = AutoFileBuffer::kForward, bool noThrow = true, bool quiet = true) {
    return w.readAt(kFd, position, out, count, quiet, 12, "reader.cpp", noThrow, mode);
}

// In centred mode 800 - 500 gives the start 300, while 500 - 500 is the last position that still
// starts at 0. In backward mode 2500 + 10 - 1000 gives 1510.
TEST(AutoFileBuffer, RefillPlacesTheWindowByMode) {
    const struct {
        int mode;
        int64_t position;
        uint32_t count;
        int64_t expectedStart;
    } cases[] = {
        {AutoFileBuffer::kForward, 300, 10, 300},
        {AutoFileBuffer::kCentred, 300, 10, 0}, // at or below half the capacity
        {AutoFileBuffer::kCentred, 500, 10, 0},
        {AutoFileBuffer::kCentred, 800, 10, 300},
        {AutoFileBuffer::kBackward, 800, 10, 0},     // the read ends at or below the capacity
        {AutoFileBuffer::kBackward, 2500, 10, 1510}, // the window ends where the read ends
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " position " << c.position);
        // A new buffer for each case, so that no window left by the previous one can answer the
        // read.
        MemoryFileIo io(countingBytes(5000));
        AutoFileBuffer w(1000, &io);
        std::vector<uint8_t> out(c.count);
        ASSERT_EQ(readAt(w, c.position, out.data(), c.count, c.mode), c.count);
        // One fetch of the full capacity has to be enough, wherever the mode placed the window
        // around the request.
        ASSERT_EQ(io.reads.size(), 1u);
        EXPECT_EQ(io.reads[0].offset, c.expectedStart);
        EXPECT_EQ(io.reads[0].count, 1000u);
        EXPECT_EQ(w.windowStart(), c.expectedStart);
        for (uint32_t i = 0; i < c.count; ++i)
            ASSERT_EQ(out[i], static_cast<uint8_t>(c.position + i));
        EXPECT_EQ(w.position(), c.position + c.count);
    }
}

TEST(AutoFileBuffer, SmallReadsComeFromOneRefill) {
    MemoryFileIo io(countingBytes(5000));
    AutoFileBuffer w(1000, &io);
    uint8_t out[100];
    // Sequential and backward reads inside the window and a read across its end.
    ASSERT_EQ(readAt(w, 100, out, 100), 100u);
    ASSERT_EQ(readAt(w, 200, out, 100), 100u);
    ASSERT_EQ(readAt(w, 150, out, 100), 100u);
    EXPECT_EQ(out[0], 150);
    EXPECT_EQ(io.reads.size(), 1u);
    // Bytes 1000 to 1099 end exactly at the window's end and are still served from it: 100 wanted,
    // and 1000 - 900 = 100 held from there on.
    ASSERT_EQ(readAt(w, 1000, out, 100), 100u); // the window holds [100, 1100)
    EXPECT_EQ(io.reads.size(), 1u);
    ASSERT_EQ(readAt(w, 1080, out, 40), 40u); // 20 from the window, 20 after a refill
    ASSERT_EQ(io.reads.size(), 2u);
    // The refill starts at 1100, not at 1080, because copying the 20 held bytes had already moved
    // the position.
    EXPECT_EQ(io.reads[1].offset, 1100);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(out[i], static_cast<uint8_t>(1080 + i));
}

TEST(AutoFileBuffer, ReadsOfACapacityOrMoreGoStraightToTheCaller) {
    MemoryFileIo io(countingBytes(10000));
    AutoFileBuffer w(1000, &io);
    std::vector<uint8_t> out(3000);
    ASSERT_EQ(readAt(w, 500, out.data(), 10), 10u); // window [500, 1500)
    ASSERT_EQ(readAt(w, 510, out.data(), 3000), 3000u);
    // 990 bytes from the window, then 2010 in one read into the caller's buffer.
    ASSERT_EQ(io.reads.size(), 2u);
    EXPECT_EQ(io.reads[1].offset, 1500);
    EXPECT_EQ(io.reads[1].count, 2010u);
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(out[i], static_cast<uint8_t>(510 + i));
    // The direct read bypassed the window, which is left empty at 3510, so the bytes just
    // delivered would have to be fetched again.
    EXPECT_EQ(w.windowFill(), 0u);
    EXPECT_EQ(w.coverage(3510, 1), 0);
    EXPECT_EQ(w.position(), 3510);
}

// The request of 100 is above the capacity of 64, so at position 60 the first read goes directly
// to the caller and brings the last 40 bytes. The remaining 60 fit the window, and the refill
// tried at 100 finds nothing and ends the read. At position 100 the direct read itself fails,
// which gives the "failed" wording instead of "underrun".
TEST(AutoFileBuffer, ShortReadsReportAndThrowByTheFlags) {
    const struct {
        int64_t position;
        bool quiet;
        bool noThrow;
        uint32_t expectedCount;
        bool expectThrow;
        const char* expectedText;
    } cases[] = {
        {60, false, false, 40, true,
         "FLV file read underrun, wanted 100 bytes, got 40 file descriptor 7 in file reader.cpp "
         "line 12 error-code "},
        {60, false, true, 40, false,
         "FLV file read underrun, wanted 100 bytes, got 40 file descriptor 7 in file reader.cpp "
         "line 12 error-code "},
        {100, false, true, 0, false,
         "FLV file read failed, wanted 100 bytes, got 0 file descriptor 7 in file reader.cpp "
         "line 12 error-code "},
        {60, true, false, 40, false, ""}, // quiet: no report and no exception
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        MemoryFileIo io(countingBytes(100));
        AutoFileBuffer w(64, &io);
        std::vector<uint8_t> out(100);
        testing::internal::CaptureStdout();
        bool thrown = false;
        uint32_t got = 0;
        try {
            got = readAt(w, c.position, out.data(), 100, AutoFileBuffer::kForward, c.noThrow,
                         c.quiet);
        } catch (const FileReadException&) {
            thrown = true;
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(thrown, c.expectThrow);
        // After an exception the count was never assigned and is still 0.
        if (!thrown) {
            EXPECT_EQ(got, c.expectedCount);
        }
        // Only the beginning is compared, since the report goes on with the value of errno, which
        // the test does not control.
        EXPECT_EQ(printed.substr(0, std::string(c.expectedText).size()), c.expectedText);
        if (!*c.expectedText) {
            EXPECT_EQ(printed, "");
        } else {
            // The report is printed without a line end.
            EXPECT_EQ(printed.find('\n'), std::string::npos);
        }
        // The bytes that arrived before the failure are in the caller's buffer even when the call
        // threw.
        for (uint32_t i = 0; i < c.expectedCount; ++i)
            ASSERT_EQ(out[i], static_cast<uint8_t>(c.position + i));
    }
}

// One buffer goes through all the steps, so each also shows that the failure before it left no
// stale window behind.
TEST(AutoFileBuffer, FailingOrLyingServicesEndTheRead) {
    MemoryFileIo io(countingBytes(1000));
    AutoFileBuffer w(100, &io);
    uint8_t out[50];
    io.failReads = true;
    EXPECT_EQ(readAt(w, 10, out, 50), 0u);
    io.failReads = false;
    io.overReport = 1; // more than asked for counts as a failure
    EXPECT_EQ(readAt(w, 10, out, 50), 0u);
    io.overReport = 0;
    io.readLimit = 30; // short deliveries are fine: the loop reads on
    // With 30 bytes per delivery the first refill holds [10, 40). The 20 bytes still missing come
    // from a second refill at 40, and the last of them is byte 10 + 49 = 59.
    EXPECT_EQ(readAt(w, 10, out, 50), 50u);
    EXPECT_EQ(out[49], 59);
}

TEST(AutoFileBuffer, NegativePositionsAndReleasedBuffers) {
    MemoryFileIo io(countingBytes(1000));
    AutoFileBuffer w(100, &io);
    uint8_t out[10];
    EXPECT_EQ(readAt(w, -1, out, 10), 0u);
    // Quiet is still on here: it silences short reads, but a negative position throws unless
    // noThrow is set.
    EXPECT_THROW(readAt(w, -1, out, 10, AutoFileBuffer::kForward, false), FileReadException);
    // A negative position is refused before the file service is asked.
    EXPECT_TRUE(io.reads.empty());

    ASSERT_EQ(readAt(w, 0, out, 10), 10u);
    w.release();
    EXPECT_FALSE(w.hasBuffer());
    EXPECT_EQ(w.read(out, 10), 0u); // no descriptor
    EXPECT_EQ(w.coverage(0, 5), 0); // nothing held
    // A positioned read after a release allocates the buffer again and names the descriptor anew.
    ASSERT_EQ(readAt(w, 20, out, 10), 10u);
    EXPECT_TRUE(w.hasBuffer());
    EXPECT_EQ(out[0], 20);
}

TEST(AutoFileBuffer, SeekKeepsTheWindowOnlyWhenItHoldsThePosition) {
    MemoryFileIo io(countingBytes(1000));
    AutoFileBuffer w(100, &io);
    uint8_t out[10];
    ASSERT_EQ(readAt(w, 200, out, 10), 10u); // window [200, 300)
    // 299 is the last held byte, and 300 is one past it.
    EXPECT_FALSE(w.seek(kFd, 299));
    EXPECT_TRUE(w.seek(kFd, 300));
    // The seek to 300 emptied the window, so it is filled again here. Position 250 then lies
    // inside it, and the descriptor alone decides the next check.
    ASSERT_EQ(readAt(w, 200, out, 10), 10u);
    EXPECT_TRUE(w.seek(kFd + 1, 250)); // another descriptor never sees this window
}

TEST(AutoFileBuffer, Coverage) {
    MemoryFileIo io(countingBytes(1000));
    AutoFileBuffer w(100, &io);
    uint8_t out[1];
    // Reading one byte is enough, as a refill asks for the whole capacity.
    ASSERT_EQ(readAt(w, 200, out, 1), 1u); // window [200, 300)
    // Full coverage needs an end strictly below 300: 250 + 49 = 299 gives 2, but 250 + 50 = 300
    // gives 1. At the other side 100 + 99 = 199 stays below the window and gives 0.
    const struct {
        int64_t position;
        int64_t length;
        int expected;
    } cases[] = {
        {100, 50, 0},  {100, 99, 0}, {100, 100, 1}, // ends exactly at the window start
        {150, 100, 1}, {200, 50, 2}, {250, 49, 2},  {250, 50, 1}, // ends exactly at the window end
        {250, 80, 1},  {299, 0, 2},  {300, 10, 0},  {500, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(w.coverage(c.position, c.length), c.expected) << c.position << " +" << c.length;
}

} // namespace
