/*
 * Checks the output stream from three sides: the bytes that reach the file, the offset and size of
 * each file write, and the result codes. In-memory files keep the writes, closes and log lines for
 * inspection after the calls, while a scratch folder serves the cases that need a real file
 * system. The expected sizes are worked out from the 4096-byte buffer, so another kBufferSize
 * would need new numbers here.
 */
#include "mp4/CWriteStream.h"
#include "mp4/RecordingTestSupport_test.h"
#include "mp4/SimpleZymSyncFileIo.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using zym::mp4::test::CapturedLog;
using zym::mp4::test::MemoryStream;
using zym::mp4::test::MemoryWriteIo;
using Bytes = std::vector<uint8_t>;

namespace {

int64_t positionOf(CWriteStream& s) {
    int64_t p = -1;
    EXPECT_EQ(s.getPosition(&p), Quillet::kVOk);
    return p;
}

Bytes pattern(size_t n, uint8_t seed = 0) {
    // 7 and 256 share no factor, so the values repeat only every 256 bytes (byte 37 is 259, stored
    // as 3). A run shifted by a few bytes therefore fails a comparison, and the seed tells two
    // blocks apart.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// A scratch folder removed at the end.
struct TempDir {
    TempDir() {
        // mkdtemp replaces the X characters in place, so the name has to be a writable array and
        // not a string literal.
        char name[] = "/tmp/wstreamXXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char* name) const { return path + "/" + name; }
    std::string path;
};

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator, so a file that cannot be opened reads as
    // no bytes.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(CWriteStream, NumbersAreBigEndianWhateverTheOperation) {
    MemoryStream m;
    m.stream.writeUInt32(0x01020304);
    m.stream.writeUInt32Block(0x01020304);
    m.stream.writeUInt32Alias(0x0A0B0C0D);
    m.stream.writeInt32(-2);
    m.stream.writeUInt16(0xA1B2);
    m.stream.writeUInt64(0x1122334455667788ull);
    m.stream.writeInt8(-1);
    m.stream.writeZeros(3);
    const Bytes expected = {1,    2,    3,    4,    1,    2,    3,    4,    0x0A, 0x0B,
                            0x0C, 0x0D, 0xFF, 0xFF, 0xFF, 0xFE, 0xA1, 0xB2, 0x11, 0x22,
                            0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xFF, 0,    0,    0};
    EXPECT_EQ(m.flushed(), expected);

    MemoryStream host;
    host.stream.setByteOrder(1);
    host.stream.writeUInt32(0x01020304);
    host.stream.writeUInt16(0x0102);
    // These bytes are host order on a little-endian machine; a big-endian host would give 1, 2, 3,
    // 4.
    EXPECT_EQ(host.flushed(), (Bytes{4, 3, 2, 1, 2, 1}));
}

TEST(CWriteStream, BuffersSmallWritesAndWritesLargeRemaindersDirectly) {
    MemoryStream m;
    const Bytes a = pattern(5000);
    m.stream.writeBytes(5000, a.data());
    // The first 4096 bytes fill the buffer and go out in one write; the other 904 stay buffered,
    // yet count in the position.
    ASSERT_EQ(m.io.writes.size(), 1u);
    EXPECT_EQ(m.io.writes[0].offset, 0);
    EXPECT_EQ(m.io.writes[0].count, 4096u);
    EXPECT_EQ(positionOf(m.stream), 5000);

    const Bytes b = pattern(10000, 3);
    m.stream.writeBytes(10000, b.data());
    // The buffer (904 + 3192 bytes) is flushed; the other 6808 go straight to the file.
    ASSERT_EQ(m.io.writes.size(), 3u);
    // This write mixes the 904 old bytes with the first 3192 new ones, which keeps the file
    // sequential before the direct write at 8192.
    EXPECT_EQ(m.io.writes[1].offset, 4096);
    EXPECT_EQ(m.io.writes[1].count, 4096u);
    EXPECT_EQ(m.io.writes[2].offset, 8192);
    EXPECT_EQ(m.io.writes[2].count, 6808u);
    EXPECT_EQ(positionOf(m.stream), 15000);
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(m.flushed(), all);

    // An empty buffer is not bypassed: the first 4096 bytes still form a write of their own, and
    // the remaining 5904 follow directly.
    MemoryStream big;
    const Bytes c = pattern(10000);
    big.stream.writeBytes(10000, c.data());
    ASSERT_EQ(big.io.writes.size(), 2u);
    EXPECT_EQ(big.io.writes[0].count, 4096u);
    EXPECT_EQ(big.io.writes[1].count, 5904u);
    EXPECT_EQ(big.flushed(), c);
}

TEST(CWriteStream, RewritesInPlaceAndComesBack) {
    MemoryStream m;
    m.stream.writeUInt32(0);
    m.stream.writeBytes(4, "abcd");
    const size_t before = m.io.writes.size();
    EXPECT_EQ(m.stream.setPosition(positionOf(m.stream)), Quillet::kVOk);
    EXPECT_EQ(m.io.writes.size(), before) << "setting the current position does not flush";
    // The end position, 8, has to be taken before the jump back, since afterwards the stream only
    // knows the place of the rewrite.
    const int64_t back = positionOf(m.stream);
    m.stream.setPosition(0);
    m.stream.writeUInt32(0xCAFEBABE);
    m.stream.setPosition(back);
    m.stream.writeUInt8(1);
    EXPECT_EQ(m.flushed(), (Bytes{0xCA, 0xFE, 0xBA, 0xBE, 'a', 'b', 'c', 'd', 1}));
}

TEST(CWriteStream, ResultCodes) {
    MemoryWriteIo io;
    CWriteStream s(&io, "x");
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.writeUInt8(1), Quillet::kVNotOpen);
    EXPECT_EQ(s.flush(), Quillet::kVNotOpen);
    EXPECT_EQ(s.getPosition(nullptr), Quillet::kVNullOutput);
    EXPECT_EQ(s.queryInterface(1, nullptr), Quillet::kVNoInterface);
    // open() reports failure as true, so false here means that the file is open.
    EXPECT_FALSE(s.open());
    EXPECT_TRUE(s.isOpen());
    EXPECT_FALSE(s.open()) << "already open";
    EXPECT_EQ(s.close(), Quillet::kVOk);
    EXPECT_EQ(io.closes, 1);

    CWriteStream none(nullptr, "x");
    EXPECT_EQ(none.close(), Quillet::kVNoFileService);

    TempDir dir;
    SimpleZymSyncFileIo files;
    // The folder is new and empty, so the name refers to no file, and opening does not create one.
    CWriteStream missing(&files, dir.file("absent.f4v").c_str());
    EXPECT_TRUE(missing.open()) << "the file must exist";
    EXPECT_TRUE(missing.openFailed());
    EXPECT_FALSE(missing.isOpen());
}

TEST(CWriteStream, ReleaseDestroysAtZeroAndDestructionFlushes) {
    MemoryWriteIo io;
    auto* s = new CWriteStream(&io, "x");
    s->open();
    // The count starts at 0, so the creator holds no reference until it calls addRef.
    EXPECT_EQ(s->addRef(), 1);
    EXPECT_EQ(s->addRef(), 2);
    s->writeBytes(3, "abc");
    EXPECT_EQ(s->release(), 1);
    EXPECT_EQ(s->release(), 0); // destroyed here, flushing first
    // The stream is gone by now; only io, which outlives it, may still be read.
    EXPECT_EQ(io.bytes, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(io.closes, 0) << "the descriptor is closed only when asked to";
}

// A failing write: the error sticks, is logged once, flush and close return it, and the
// position goes on as if the bytes had been written.
TEST(CWriteStream, FirstWriteFailureSticks) {
    MemoryStream m;
    // 4000 bytes fit under this limit, so the first flush succeeds. The next full buffer would end
    // at 8096, and only its first 1000 bytes are kept.
    m.io.limit = 5000;
    const Bytes a = pattern(12000);
    m.stream.writeBytes(4000, a.data());
    EXPECT_EQ(m.stream.flush(), Quillet::kVOk);
    EXPECT_EQ(m.stream.writeBytes(8000, a.data() + 4000), Quillet::kVWriteFailed);
    // 4000 + 8000: the bytes that were lost count as well.
    EXPECT_EQ(positionOf(m.stream), 12000);
    EXPECT_EQ(m.stream.lastError(), Quillet::kVWriteFailed);
    m.stream.writeBytes(10, a.data());
    EXPECT_EQ(m.stream.flush(), Quillet::kVWriteFailed);
    EXPECT_EQ(m.stream.close(), Quillet::kVWriteFailed);
    // The later write, flush and close return the error without logging it again.
    ASSERT_EQ(m.log.lines.size(), 1u);
    EXPECT_EQ(m.log.lines[0].level, 3);
    ASSERT_EQ(m.io.bytes.size(), 5000u);
    EXPECT_TRUE(std::equal(m.io.bytes.begin(), m.io.bytes.end(), a.begin()));
}

// A real file system that fills up: the file-size limit of a child process.
TEST(CWriteStream, FullFileSystemReportsTheErrorAndKeepsEarlierBytes) {
    TempDir dir;
    const std::string path = dir.file("rec.f4v");
    { std::ofstream create(path); }
    constexpr rlim_t kLimit = 10000;
    const Bytes data = pattern(30000, 11);
    // Pending stdio output goes out before the fork, so the child does not start with a copy of
    // it.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ ends the process; ignored, it lets the write return an error that the
        // stream can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{kLimit, kLimit};
        // The limit holds for the whole process, hence the child. _exit skips destructors, so the
        // child's copy of dir does not remove the folder that the parent still reads, and each
        // code from 10 to 15 names the step that failed.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        SimpleZymSyncFileIo files;
        CapturedLog log;
        CWriteStream s(&files, path.c_str(), &log);
        if (s.open()) _exit(11);
        // Two buffers end at 8192; the third would end at 12288, so only 1808 of its bytes fit
        // below 10000. The loop goes on regardless, to show that the position still reaches 30000.
        for (size_t i = 0; i < data.size(); i += 1000)
            s.writeBytes(1000, data.data() + i);
        int64_t position = 0;
        s.getPosition(&position);
        if (position != 30000) _exit(12);
        if (s.flush() != Quillet::kVWriteFailed) _exit(13);
        if (s.close() != Quillet::kVWriteFailed) _exit(14);
        if (log.lines.size() != 1) _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False when a signal killed the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const Bytes written = readFile(path);
    ASSERT_EQ(written.size(), kLimit);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), data.begin()));
}
