/*
 * Runs Mp4File over a file in memory whose bytes mostly equal their own offset modulo 256, so a
 * read shows by its content whether it came from the right place. The in-memory service also logs
 * the requests that reach it, and the window tests compare that log with what read-ahead should
 * leave to ask for. OpenFile prepares an opened and measured file, and errorCode turns a thrown
 * StreamParseError into a number to compare.
 */
#include "mp4/Mp4File.h"
#include "mp4/Mp4TestSupport_test.h"
#include "mp4/StreamParseError.h"

#include <gtest/gtest.h>

#include <vector>

using zym::mp4::kMp4ReadAudio;
using zym::mp4::kMp4ReadOther;
using zym::mp4::kMp4ReadVideo;
using zym::mp4::Mp4File;
using zym::mp4::Mp4Settings;
using zym::mp4::test::countingBytes;
using zym::mp4::test::MemoryFileIo;
using zym::streams::StreamParseError;

namespace {

// Gives 0 when nothing was thrown. Exceptions of other types pass through and fail the test.
int errorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const StreamParseError& e) {
        return e.code;
    }
    return 0;
}

struct OpenFile {
    explicit OpenFile(size_t size, Mp4Settings settings = {}) : io(countingBytes(size)) {
        file = std::make_unique<Mp4File>("clip.mp4", &io, 0, settings);
        EXPECT_EQ(file->open(), MemoryFileIo::kFd);
        // More than a check: this call measures the size, and without it the reads would treat the
        // file as empty.
        EXPECT_EQ(file->getSize(), static_cast<int64_t>(size));
    }
    // Declared before file, which is given its address, so that it is destroyed after it.
    MemoryFileIo io;
    std::unique_ptr<Mp4File> file;
};

// The capacities are known from construction, before the file is opened or a buffer exists.
TEST(Mp4File, WindowsTakeTheSettingsSizes) {
    MemoryFileIo io;
    Mp4File file("a.mp4", &io, 0, Mp4Settings{});
    EXPECT_EQ(file.videoWindow().capacity(), 153600u);
    EXPECT_EQ(file.audioWindow().capacity(), 51200u);
    EXPECT_EQ(file.otherWindow().capacity(), 1024u);
    Mp4Settings custom;
    custom.videoReadSize = 4096;
    custom.audioReadSize = 2048;
    custom.otherReadSize = 3000;
    Mp4File other("a.mp4", &io, 0, custom);
    EXPECT_EQ(other.videoWindow().capacity(), 4096u);
    EXPECT_EQ(other.audioWindow().capacity(), 2048u);
    EXPECT_EQ(other.otherWindow().capacity(), 3000u);
}

TEST(Mp4File, Seek) {
    // The result and the position afterwards differ only for an unknown origin: seek gives -1 and
    // the position stays at 500. The extreme offsets would overflow if they were added to the base
    // first, as 500 + INT64_MAX would.
    const struct {
        int64_t start;
        int64_t offset;
        int origin;
        int64_t expected;
        int64_t expectedPosition;
    } cases[] = {
        {500, -10, 1, 0, 0},        {500, 10, 2, 1000, 1000},
        {500, -10, 2, 990, 990},    {500, 3, 3, -1, 500},
        {500, -1, 4, -1, 500},      {500, 20, 0, 520, 520},
        {500, -600, 0, 0, 0},       {500, 600, 0, 1000, 1000},
        {500, 1000, 1, 1000, 1000}, {500, INT64_MAX, 0, 1000, 1000},
        {500, INT64_MIN, 0, 0, 0},  {500, INT64_MIN, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
        // A new file for each case, so no position carries over.
        OpenFile f(1000);
        ASSERT_EQ(f.file->seek(c.start, 1), c.start);
        EXPECT_EQ(f.file->seek(c.offset, c.origin), c.expected);
        EXPECT_EQ(f.file->getPosition(), c.expectedPosition);
    }
}

TEST(Mp4File, SeekNeedsAnOpenFileWithASize) {
    MemoryFileIo io(countingBytes(100));
    Mp4File closed("a.mp4", &io, 0, Mp4Settings{});
    // Never opened, so there is no descriptor.
    EXPECT_EQ(closed.seek(10, 1), -1);
    MemoryFileIo empty;
    Mp4File file("a.mp4", &empty, 0, Mp4Settings{});
    file.open();
    // An empty file opens, but with size 0 even a seek to its start is refused.
    EXPECT_EQ(file.seek(0, 1), -1);
}

TEST(Mp4File, SequentialReadsAndTheirErrors) {
    OpenFile f(1000);
    uint8_t out[8] = {};
    // Leaves two bytes, 998 and 999, for the read of four.
    ASSERT_EQ(f.file->seek(998, 1), 998);
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorCode([&] { f.file->read(out, 4); }), zym::streams::kFileReadError);
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind from position 0 matches only at the start of the text, so what follows the prefix may
    // vary.
    EXPECT_EQ(printed.rfind("FLV file read underrun, wanted 4 bytes, got 2 ", 0), 0u) << printed;
    // The two bytes that were there are delivered and passed over although the call threw.
    EXPECT_EQ(f.file->getPosition(), 1000);
    EXPECT_EQ(out[0], static_cast<uint8_t>(998));
    EXPECT_EQ(out[1], static_cast<uint8_t>(999));

    // At the end nothing is read and nothing raised.
    EXPECT_EQ(f.file->read(out, 4), 0);
    // Too long: refused before the file is touched.
    const size_t readsBefore = f.io.reads.size();
    // 3000000000 is above the limit of 2147483648. The length is checked first, so the error comes
    // even at the end of the file, where a shorter read just gives 0.
    EXPECT_EQ(errorCode([&] { f.file->read(out, int64_t{3000000000}); }),
              zym::streams::kBoxTooLarge);
    EXPECT_EQ(f.io.reads.size(), readsBefore);

    ASSERT_EQ(f.file->seek(10, 1), 10);
    // The earlier errors leave the file usable.
    EXPECT_EQ(f.file->read(out, 4), 4);
    EXPECT_EQ(f.file->getPosition(), 14);
    EXPECT_EQ(out[0], 10);
}

TEST(Mp4File, ReadUIntIsBigEndianAndNeverUndefined) {
    MemoryFileIo io({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11});
    Mp4File file("a.mp4", &io, 0, Mp4Settings{});
    file.open();
    ASSERT_EQ(file.getSize(), 9);
    ASSERT_EQ(file.seek(0, 1), 0);
    EXPECT_EQ(file.readUInt(1), 0x12u);
    // Follows on from the byte before it: 0x34 and 0x56 make 0x3456, the first byte being the
    // highest.
    EXPECT_EQ(file.readUInt(2), 0x3456u);
    ASSERT_EQ(file.seek(0, 1), 0);
    EXPECT_EQ(file.readUInt(8), 0x123456789ABCDEF0u);
    EXPECT_EQ(file.readUInt(1), 0x11u);
    // At the end of the file the number does not exist: error 5.
    EXPECT_EQ(errorCode([&] { file.readUInt(4); }), zym::streams::kFileReadError);
    // The count is checked before the position, so this is not reported as a short read although
    // the file is at its end.
    EXPECT_EQ(errorCode([&] { file.readUInt(9); }), zym::streams::kBoxTooLarge);
    file.close();
    // read() gives 0 for a closed file without an error, and readUInt() turns that into one
    // because a number has to be complete.
    EXPECT_EQ(errorCode([&] { file.readUInt(1); }), zym::streams::kFileReadError);
}

// Which window a read goes through: the first window that holds the whole range, else the
// window of the kind.
TEST(Mp4File, WindowChoice) {
    // Three different small sizes, so that the ranges held are easy to follow and to leave.
    Mp4Settings small;
    small.videoReadSize = 400;
    small.audioReadSize = 200;
    small.otherReadSize = 100;
    OpenFile f(10000, small);
    Mp4File& file = *f.file;
    uint8_t out[64];
    ASSERT_EQ(file.readAt(kMp4ReadVideo, out, 10, 1000), 10u); // video [1000, 1400)
    ASSERT_EQ(file.readAt(kMp4ReadAudio, out, 10, 5000), 10u); // audio [5000, 5200)
    ASSERT_EQ(f.io.reads.size(), 2u);
    EXPECT_EQ(file.videoWindow().windowStart(), 1000);
    EXPECT_EQ(file.audioWindow().windowStart(), 5000);

    // An audio read of bytes that the video window holds is served by it.
    ASSERT_EQ(file.readAt(kMp4ReadAudio, out, 50, 1200), 50u);
    // 1200 modulo 256 is 176, the byte at that offset.
    EXPECT_EQ(out[0], static_cast<uint8_t>(1200));
    // So is a sequential read.
    ASSERT_EQ(file.seek(1300, 1), 1300);
    ASSERT_EQ(file.read(out, 20), 20);
    // Still the two reads that filled the windows: both requests were answered from memory.
    EXPECT_EQ(f.io.reads.size(), 2u);
    EXPECT_EQ(file.getPosition(), 1320);

    // Partly held: the kind's own window refills.
    ASSERT_EQ(file.readAt(kMp4ReadAudio, out, 20, 1390), 20u);
    // The range 1390 to 1410 passes the video window's end at 1400, so that window is not used at
    // all, not even for the first ten bytes.
    EXPECT_EQ(file.audioWindow().windowStart(), 1390);
    EXPECT_EQ(file.videoWindow().windowStart(), 1000);
    ASSERT_EQ(file.readAt(kMp4ReadOther, out, 10, 8000), 10u);
    ASSERT_EQ(file.readAt(18, out, 10, 9000), 10u); // data messages use the other window
    EXPECT_EQ(file.otherWindow().windowStart(), 9000);
    // Two reads to fill the windows, one audio refill and two through the other window.
    EXPECT_EQ(f.io.reads.size(), 5u);
}

// Interleaved reads through the default windows (video 153600, audio 51200, other 1024
// bytes): which reads reach the file service, at which offset and for how many bytes.
TEST(Mp4File, DefaultWindowsServeInterleavedReads) {
    // Not a message kind: it marks the steps that go through seek() and read() and not through
    // readAt().
    constexpr int kSequential = -1;
    const struct {
        int kind;
        int64_t offset;
        uint32_t length;
        // The requests that this step sends to the file service; empty when a window answers it
        // alone.
        std::vector<std::pair<int64_t, uint32_t>> expectedReads;
    } steps[] = {
        {kMp4ReadVideo, 1000, 100, {{1000, 153600}}},    // video [1000, 154600)
        {kMp4ReadAudio, 200000, 100, {{200000, 51200}}}, // audio [200000, 251200)
        {kMp4ReadAudio, 1100, 50, {}},                   // held by the video window
        {kMp4ReadVideo, 200050, 50, {}},                 // held by the audio window
        {kSequential, 500000, 8, {{500000, 1024}}},      // other [500000, 501024)
        {kSequential, 500008, 16, {}},
        {kMp4ReadOther, 501000, 20, {}},
        {kMp4ReadAudio, 251190, 20, {{251200, 51200}}}, // 10 held, the rest refilled
        {kMp4ReadVideo, 154590, 20, {{154600, 153600}}},
        {kMp4ReadAudio, 251205, 20, {}},               // now in both windows
        {kSequential, 600000, 2000, {{600000, 2000}}}, // a capacity or more: no window
        {kMp4ReadAudio, 700000, 51200, {{700000, 51200}}},
        {kMp4ReadVideo, 1000, 100, {{1000, 153600}}}, // the video window moved on
    };
    // 1048576 bytes, so no window reaches past the end and the requests are filled in full.
    OpenFile f(1 << 20);
    Mp4File& file = *f.file;
    std::vector<uint8_t> out(60000);
    // The steps share one file and depend on their order. At 251190 the audio window still holds
    // ten bytes, so only what follows is requested, from 251200. At 154590 the same happens to the
    // video window, which then covers 154600 to 308200 and so also holds the audio bytes at
    // 251205. Reads as long as a window's capacity bypass it, as the 2000 bytes at 600000 do.
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "kind " << s.kind << " at " << s.offset);
        // Marks the end of the log, so that only the requests of this step are compared.
        const size_t before = f.io.reads.size();
        if (s.kind == kSequential) {
            ASSERT_EQ(file.seek(s.offset, 1), s.offset);
            ASSERT_EQ(file.read(out.data(), s.length), s.length);
            EXPECT_EQ(file.getPosition(), s.offset + s.length);
        } else {
            ASSERT_EQ(file.readAt(s.kind, out.data(), s.length, s.offset), s.length);
        }
        // The content must be right whichever window or direct read supplied it.
        for (uint32_t i = 0; i < s.length; ++i)
            ASSERT_EQ(out[i], static_cast<uint8_t>(s.offset + i)) << i;
        std::vector<std::pair<int64_t, uint32_t>> reads;
        for (size_t i = before; i < f.io.reads.size(); ++i)
            reads.emplace_back(f.io.reads[i].offset, f.io.reads[i].count);
        EXPECT_EQ(reads, s.expectedReads);
    }
}

TEST(Mp4File, ShortReadsWithoutReportsGiveTheSameResults) {
    OpenFile f(1000);
    f.file->setReadReports(false);
    uint8_t out[16] = {};
    testing::internal::CaptureStdout();
    // Ten bytes are left from 990; readAt returns that count and does not throw.
    EXPECT_EQ(f.file->readAt(kMp4ReadVideo, out, 16, 990), 10u);
    EXPECT_EQ(out[9], static_cast<uint8_t>(999));
    ASSERT_EQ(f.file->seek(998, 1), 998);
    EXPECT_EQ(errorCode([&] { f.file->read(out, 4); }), zym::streams::kFileReadError);
    EXPECT_EQ(f.file->getPosition(), 1000);
    ASSERT_EQ(f.file->seek(997, 1), 997);
    // Only three bytes are left from 997, so no complete number exists.
    EXPECT_EQ(errorCode([&] { f.file->readUInt(4); }), zym::streams::kFileReadError);
    // Covers the three short reads above: their results and errors came without any output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    f.file->setReadReports(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.file->readAt(kMp4ReadAudio, out, 16, 995), 5u);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("underrun"), std::string::npos);
}

TEST(Mp4File, ReadAtEdges) {
    OpenFile f(1000);
    uint8_t out[16];
    // The size itself is the first offset with nothing to read.
    EXPECT_EQ(f.file->readAt(kMp4ReadVideo, out, 10, 1000), 0u);
    EXPECT_EQ(f.file->readAt(kMp4ReadVideo, out, 10, -1), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.file->readAt(kMp4ReadVideo, out, 16, 990), 10u); // short, no error here
    EXPECT_NE(testing::internal::GetCapturedStdout().find("underrun"), std::string::npos);
    // readAt does not move the sequential position.
    EXPECT_EQ(f.file->getPosition(), 0);
    f.file->close();
    EXPECT_EQ(f.io.closes, 1);
    EXPECT_EQ(f.file->readAt(kMp4ReadVideo, out, 10, 0), 0u);
    // A closed file gives 0 here and not an error, unlike readUInt().
    EXPECT_EQ(f.file->read(out, 1), 0);
    f.file->close(); // closing twice closes once
    EXPECT_EQ(f.io.closes, 1);
}

TEST(Mp4File, SizeIsMeasuredOnceUnlessRefreshed) {
    OpenFile f(1000);
    // The one measurement made by OpenFile.
    EXPECT_EQ(f.io.fstats, 1);
    f.io.bytes.resize(1500);
    // The file has grown, but the cached size is still the answer and the service is not asked
    // again.
    EXPECT_EQ(f.file->getSize(), 1000);
    EXPECT_EQ(f.io.fstats, 1);
    EXPECT_EQ(f.file->getSize(true), 1500);
    f.io.failStat = true;
    f.io.bytes.resize(2000);
    EXPECT_EQ(f.file->getSize(true), 1500); // a failed query keeps the size
}

TEST(Mp4File, ReleasedBuffersComeBackOnTheNextRead) {
    OpenFile f(5000);
    uint8_t out[4];
    ASSERT_EQ(f.file->readAt(kMp4ReadAudio, out, 4, 100), 4u);
    f.file->releaseBuffers();
    // Released, the window has no memory until a read needs it.
    EXPECT_FALSE(f.file->audioWindow().hasBuffer());
    EXPECT_FALSE(f.file->videoWindow().hasBuffer());
    // The same offset as before: the buffer is allocated again and refilled, and the caller
    // notices nothing.
    ASSERT_EQ(f.file->readAt(kMp4ReadAudio, out, 4, 100), 4u);
    EXPECT_EQ(out[0], 100);
    EXPECT_TRUE(f.file->audioWindow().hasBuffer());
}

TEST(Mp4File, TakesADescriptorOpenedElsewhere) {
    MemoryFileIo io(countingBytes(100));
    Mp4File file("a.mp4", &io, 3, Mp4Settings{});
    EXPECT_EQ(file.getOpenMode(), 3u);
    EXPECT_EQ(file.getPath(), "a.mp4");
    file.setDescriptor(MemoryFileIo::kFd);
    EXPECT_EQ(io.opens, 0);
    // The first seek measures the size through the given descriptor, which is what lets the next
    // read find its byte.
    EXPECT_EQ(file.seek(50, 1), 50);
    EXPECT_EQ(file.readUInt(1), 50u);
}

} // namespace
