/*
 * Checks SimpleZymSyncFileIo against the real file system, one test per group of operations. The
 * fixture gives each test its own temporary folder and removes it afterwards, and path() builds
 * names inside it. Failures are expected as negative results, successes as 0, a byte count or a
 * descriptor. Steps within a test build on each other, so files made early are read, reopened or
 * removed later.
 */
#include "mp4/SimpleZymSyncFileIo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class SimpleZymSyncFileIoTest : public testing::Test {
protected:
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string;
    // dir takes the finished name only after the call has succeeded.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zym-fileio-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const char* name) const { return (fs::path(dir) / name).string(); }

    SimpleZymSyncFileIo io;
    std::string dir;
};

TEST_F(SimpleZymSyncFileIoTest, CreateWriteReadStatRemove) {
    const std::string file = path("a.f4v");
    // The umask belongs to the whole process, so it is restored before an assertion can leave the
    // test. Read and write for everybody is 0666, and 0666 without 022 leaves 0644.
    const mode_t old = ::umask(022);
    ZymFileStatus status;
    // An impossible size, so that a 0 afterwards proves open filled the status in.
    status.size = -1;
    int fd = io.open(file.c_str(), kZymOpenReadWrite | kZymOpenCreate | kZymOpenBinary,
                     kZymPermissionRead | kZymPermissionWrite, &status);
    ::umask(old);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(status.size, 0);
    EXPECT_EQ(status.mode & 0777, 0644u); // everybody's bits, narrowed by the umask

    // The later bytes go in first: each call states its own offset, and the file ends up 8 bytes
    // long.
    EXPECT_EQ(io.write(fd, 4, "data", 4), 4);
    EXPECT_EQ(io.write(fd, 0, "\0\0\0\x08", 4), 4);
    char buffer[16] = {};
    // Sixteen bytes are wanted but only 8 - 4 = 4 remain, and a short read reports what it got.
    EXPECT_EQ(io.read(fd, 4, buffer, 16), 4);
    EXPECT_EQ(std::string(buffer, 4), "data");
    EXPECT_EQ(io.read(fd, 8, buffer, 16), 0);    // at the end
    EXPECT_EQ(io.read(fd, 5000, buffer, 16), 0); // beyond it
    EXPECT_EQ(io.read(fd, 0, nullptr, 16), -1);
    // A negative descriptor comes back unchanged as the result, not folded into -1.
    EXPECT_EQ(io.read(-9, 0, buffer, 16), -9);
    EXPECT_EQ(io.write(-9, 0, buffer, 16), -9);
    EXPECT_EQ(io.fstat(fd, &status, 0), 0);
    EXPECT_EQ(status.size, 8);
    EXPECT_EQ(io.fstat(-2, &status, 0), -2);
    EXPECT_EQ(io.close(fd, 0), 0);

    EXPECT_EQ(io.stat(file.c_str(), &status, 0), 0);
    EXPECT_EQ(status.size, 8);
    EXPECT_GT(status.modified, 0);
    EXPECT_EQ(io.stat(nullptr, &status, 0), -1);
    EXPECT_EQ(io.stat(file.c_str(), nullptr, 0), -1);
    EXPECT_EQ(io.remove(file.c_str(), 0), 0);
    EXPECT_EQ(io.remove(file.c_str(), 0), -1);
    EXPECT_EQ(io.stat(file.c_str(), &status, 0), -1);
    EXPECT_EQ(io.remove(nullptr, 0), -1);
    EXPECT_EQ(io.open(nullptr, 0, 0, nullptr), -1);
}

TEST_F(SimpleZymSyncFileIoTest, OpenFlagsKeepTheirRunTimeMeaning) {
    const std::string file = path("b.mp4");
    // Without the create flag nothing is created.
    EXPECT_EQ(io.open(file.c_str(), kZymOpenReadOnly | kZymOpenBinary, kZymPermissionRead, nullptr),
              -1);
    int fd = io.open(file.c_str(), kZymOpenWriteOnly | kZymOpenCreate | kZymOpenExclusive,
                     kZymPermissionRead | kZymPermissionWrite, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(io.write(fd, 0, "12345678", 8), 8);
    io.close(fd, 0);
    // The file exists from the step above, so the exclusive flag makes this call fail.
    EXPECT_EQ(io.open(file.c_str(), kZymOpenWriteOnly | kZymOpenCreate | kZymOpenExclusive,
                      kZymPermissionWrite, nullptr),
              -1);
    fd = io.open(file.c_str(), kZymOpenReadWrite | kZymOpenTruncate, 0, nullptr);
    ASSERT_GE(fd, 0);
    ZymFileStatus status;
    EXPECT_EQ(io.fstat(fd, &status, 0), 0);
    EXPECT_EQ(status.size, 0);
    io.close(fd, 0);
}

TEST_F(SimpleZymSyncFileIoTest, MakeDirectories) {
    // The doubled slash has to count as a single separator.
    const std::string deep = path("one//two/three");
    EXPECT_EQ(io.makeDirectories(deep.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("one/two/three")));
    // The last folder exists now.
    EXPECT_EQ(io.makeDirectories(deep.c_str()), -1);
    // A new last folder under existing ones.
    EXPECT_EQ(io.makeDirectories((deep + "/four/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("one/two/three/four")));
    // A path that names no folder at all is a failure, not an empty success.
    EXPECT_EQ(io.makeDirectories(""), -1);
    EXPECT_EQ(io.makeDirectories(nullptr), -1);
    EXPECT_EQ(io.makeDirectories("/"), -1);
    EXPECT_EQ(io.makeDirectories("///"), -1);
}

TEST_F(SimpleZymSyncFileIoTest, RelativePathsStartAtTheWorkingFolder) {
    const fs::path back = fs::current_path();
    fs::current_path(dir);
    EXPECT_EQ(io.makeDirectories("rel/sub"), 0);
    // Goes back before the check, so the process does not stay in a folder that TearDown deletes.
    fs::current_path(back);
    EXPECT_TRUE(fs::is_directory(path("rel/sub")));
}

TEST_F(SimpleZymSyncFileIoTest, ListDirectory) {
    fs::create_directory(path("sub"));
    for (const char* name : {"x.mp4", "y.f4v"})
        ASSERT_GE(io.open(path(name).c_str(), kZymOpenCreate | kZymOpenWriteOnly,
                          kZymPermissionWrite | kZymPermissionRead, nullptr),
                  0);
    // An entry already in the list shows that listing appends and does not clear.
    std::vector<XoString> names{XoString("kept")};
    EXPECT_EQ(io.listDirectory(XoString((dir + "/").c_str()), names), 0);
    std::vector<std::string> narrow;
    for (const auto& n : names)
        narrow.push_back(n.toUtf8().c_str());
    // Folder order is up to the file system, so the found names are sorted; the first entry is
    // left out because it must still be in front.
    std::sort(narrow.begin() + 1, narrow.end());
    EXPECT_EQ(narrow, (std::vector<std::string>{"kept", "sub", "x.mp4", "y.f4v"}));
    EXPECT_EQ(io.listDirectory(XoString(path("missing/").c_str()), names), -1);
}

} // namespace
