/*
 * Runs the path, file, stream and folder functions against literal expected results with
 * GoogleTest. The path-text tests work mainly on strings, while tests that write files use a
 * fixture that gives each one a folder of its own. Expected contents are prepared and read back
 * with the standard library through the narrow paths of at(), and the functions under test get the
 * same paths as XoString from wat(), so their results are checked by independent means. Inside a
 * test the steps build on each other: file positions, contents and names left by one check are the
 * starting point of the next.
 */
#include "runtime/XoFileUtils.h"

#include "core/XoException.h"
#include "platform/PlThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The bytes are copied into the std::string before the return statement ends, so nothing points
// into the converted text afterwards. The copy stops at the first zero byte.
std::string utf8(const XoString& s) {
    return s.toUtf8().c_str();
}
XoString wide(const std::string& s) {
    return XoString(s.c_str());
}

// A file that cannot be opened gives an empty string, so comparing with non-empty contents also
// catches a missing file.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces earlier contents. The stream is a temporary that is flushed and closed at the end of
// the statement, so the bytes can be read back on the next line.
void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh folder below the test's temporary folder, removed afterwards.
class XoFileUtilsTest : public ::testing::Test {
protected:
    // The process id keeps test programs running side by side apart, and the counter, shared by
    // all tests of one process, keeps its tests apart: with id 4711 the folders end in "-4711-0",
    // "-4711-1" and so on.
    void SetUp() override {
        static std::atomic<int> serial{0};
        root =
            fs::path(::testing::TempDir()) /
            ("zym-files-" + std::to_string(plCurrentProcessId()) + "-" + std::to_string(serial++));
        // Process ids are reused, so a folder left by an earlier run may carry the same name; it
        // is emptied out before the test starts.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    // Owner rights are added to the root first, because its entries can only be listed and removed
    // with them. Both calls report through ec, so a failed cleanup does not throw.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
    // The name must be relative: with an absolute one, the "/" operator of std::filesystem::path
    // would discard root and leave the test's folder.
    std::string at(const std::string& name) const { return (root / name).string(); }
    XoString wat(const std::string& name) const { return wide(at(name)); }

    fs::path root;
};

} // namespace

// ---- path text ----

TEST(XoFilePaths, JoinPathGuardsOutsideNames) {
    struct Case {
        const char* base;
        const char* relative;
        bool allowAbsolute;
        bool allowDotDot;
        bool ok;
        const char* out;
    };
    // Refused rows still expect base and its separator in out. The last two rows show that the
    // flags are independent: allowAbsolute takes "/a/../b" whole, ".." included, while allowDotDot
    // alone does not let an absolute path in. "a..b" and "..." pass because only a component of
    // exactly two dots counts.
    const Case cases[] = {
        {"/base", "sub/file.txt", false, false, true, "/base/sub/file.txt"},
        {"/base/", "\\x", false, false, true, "/base/x"},
        {"/base\\", "sub\\file", false, false, true, "/base/sub/file"},
        {"/base", "a..b", false, false, true, "/base/a..b"},
        {"/base", "...", false, false, true, "/base/..."},
        {"/base", "", false, false, true, "/base/"},
        {"", "x/y", false, false, true, "x/y"},
        {"/base", "..", false, false, false, "/base/"},
        {"/base", "../x", false, false, false, "/base/"},
        {"/base", "a/../b", false, false, false, "/base/"},
        {"/base", "a\\..", false, false, false, "/base/"},
        {"/base", "..\\x", false, false, false, "/base/"},
        {"/base", "a\\..\\b", false, false, false, "/base/"},
        {"/base", "a/..", false, false, false, "/base/"},
        {"/base", "..", false, true, true, "/base/.."},
        {"/base", "/etc/passwd", true, false, true, "/etc/passwd"},
        {"/base", "/etc/passwd", false, false, false, "/base/"},
        {"/base", "/a/../b", true, false, true, "/a/../b"},
        {"/base", "/a/../b", false, true, false, "/base/"},
    };
    for (const Case& c : cases) {
        // Starts with old text so that each row also proves out is overwritten, on refusal too.
        XoString out(u"stale");
        EXPECT_EQ(xoJoinPath(wide(c.base), wide(c.relative), out, c.allowAbsolute, c.allowDotDot),
                  c.ok)
            << c.base << " + " << c.relative;
        EXPECT_EQ(utf8(out), c.out) << c.base << " + " << c.relative;
    }
}

// xoJoinedPath is xoJoinPath's guarded form; xoFolderChild puts names together as they are.
TEST(XoFilePaths, JoinedPathAndFolderChild) {
    struct Case {
        const char* base;
        const char* name;
        const char* joined;
        const char* child;
    };
    // The "/conf\" row separates the two functions: xoJoinedPath accepts the "\" as separator and
    // converts it, whereas xoFolderChild looks for "/" only and adds a second one.
    const Case cases[] = {
        {"/conf", "Users.xml", "/conf/Users.xml", "/conf/Users.xml"},
        {"/conf/", "Users.xml", "/conf/Users.xml", "/conf/Users.xml"},
        {"", "x", "x", "/x"},
        {"/conf\\", "x", "/conf/x", "/conf\\/x"},
        {"/conf", "../x", "/conf/", "/conf/../x"},
        {"/conf", "/etc", "/conf/", "/conf//etc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8(xoJoinedPath(wide(c.base), wide(c.name))), c.joined)
            << c.base << " + " << c.name;
        EXPECT_EQ(utf8(xoFolderChild(wide(c.base), wide(c.name))), c.child)
            << c.base << " + " << c.name;
    }
}

TEST(XoFilePaths, PathText) {
    EXPECT_TRUE(xoIsSeparator(u'/') && xoIsSeparator(u'\\') && !xoIsSeparator(u':'));
    EXPECT_TRUE(xoIsAbsolutePath(wide("/dir")));
    EXPECT_FALSE(xoIsAbsolutePath(wide("dir/x")));
    EXPECT_FALSE(xoIsAbsolutePath(XoString()));

    struct Case {
        const char* path;
        const char* leaf;
        const char* dir;
        const char* normalized;
    };
    // In "/a/b/" the last separator is the final character, so the leaf is empty and the folder is
    // "/a/b". "/" stays whole in the normalised column, since dropping its separator would leave
    // an empty path.
    const Case cases[] = {
        {"/a/b/c.txt", "c.txt", "/a/b", "/a/b/c.txt"},
        {"/a/b/", "", "/a/b", "/a/b"},
        {"a\\b", "b", "a", "a\\b"},
        {"/x", "x", "/", "/x"},
        {"/", "", "/", "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8(xoLeafName(wide(c.path))), c.leaf) << c.path;
        EXPECT_EQ(utf8(xoDirName(wide(c.path))), c.dir) << c.path;
        EXPECT_EQ(utf8(xoNormalizeDirectory(wide(c.path))), c.normalized) << c.path;
    }
    EXPECT_EQ(utf8(xoLeafName(wide("name"))), "name");
    // Kept out of the table because the expected folder depends on where the test program lies.
    EXPECT_EQ(xoDirName(wide("name")), xoGetExecutableDir());

    XoString mixed = wide("a\\b/c\\");
    // Each "\" is exchanged for one "/", so the length of the six-unit text does not change.
    EXPECT_EQ(xoNormalizeSeparators(mixed), 6);
    EXPECT_EQ(utf8(mixed), "a/b/c/");
    EXPECT_EQ(utf8(xoToSlashPath(wide("C:\\a\\b"))), "C/a/b");
    EXPECT_EQ(utf8(xoToSlashPath(wide("\\\\srv\\share"))), "srv/share");

    // Nine forbidden characters between ten letters, so each one is seen to become its own "_".
    // The first check reads the returned reference, the second the argument changed in place.
    XoString name = wide("a:b*c\\d/e?f\"g<h>i|j");
    EXPECT_EQ(utf8(xoSanitizeFileName(name)), "a_b_c_d_e_f_g_h_i_j");
    EXPECT_EQ(utf8(name), "a_b_c_d_e_f_g_h_i_j");

    XoString full;
    EXPECT_TRUE(xoFullPath(full, wide("/a/./b/../c")));
    EXPECT_EQ(utf8(full), "/a/c");
    EXPECT_TRUE(xoFullPath(full, wide("rel")));
    EXPECT_TRUE(xoIsAbsolutePath(full));
    // full still holds the absolute path of the call before, so the empty result below shows that
    // a failure clears it.
    EXPECT_FALSE(xoFullPath(full, XoString()));
    EXPECT_TRUE(full.isEmpty());
}

TEST(XoFilePaths, ExecutableDirEndsWithASeparator) {
    const XoString dir = xoGetExecutableDir();
    ASSERT_FALSE(dir.isEmpty());
    EXPECT_EQ(dir.charAt(dir.length() - 1), u'/');
    EXPECT_TRUE(xoIsDirectory(dir));
    // Ties the test to a program file named runtime_tests; the name can be appended directly
    // because the folder ends in "/".
    EXPECT_TRUE(xoFileExists(dir + u"runtime_tests"));
}

// ---- files ----

TEST_F(XoFileUtilsTest, DescriptorWriteReadAndExtend) {
    const XoString path = wat("data.bin");
    int fd = xoOpenFile(path, kXoOpenCreate | kXoOpenTruncate | kXoOpenReadWrite | kXoOpenBinary,
                        kXoPermissionRead | kXoPermissionWrite);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(xoWriteFully(fd, "hello world", 11), 11);
    EXPECT_EQ(xoFileSize(fd), 11);
    // Writing left the position at 11, behind the text. From offset 6 only "world" remains, so the
    // read below asks for 32 bytes and returns 5 at the end of the file.
    EXPECT_EQ(xoSeek64(fd, 6, 0), 6);
    char buf[32] = {};
    EXPECT_EQ(xoReadFully(fd, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    // The zero byte lands at offset 99, which makes the size 100; the offset is returned, not the
    // size.
    EXPECT_EQ(xoExtendFile(fd, 99), 99);
    EXPECT_EQ(xoFileSize(fd), 100);
    EXPECT_TRUE(xoSetSparse(fd));
    EXPECT_TRUE(xoTouchFile(fd));
    EXPECT_NE(xoFileMTime(fd), 0u);
    EXPECT_EQ(xoCloseFile(fd), 0);

    XoFileStat st;
    ASSERT_EQ(xoStat(path, st), 0);
    EXPECT_EQ(st.size, 100);
    // 0x100 and 0x080 are octal 0400 and 0200, together 0600. This holds as long as the process's
    // file mode mask leaves the owner bits alone.
    EXPECT_EQ(st.mode & 0777, 0600u);
    EXPECT_EQ(xoFileSize(path), 100);
    EXPECT_EQ(xoFileMTime(path), static_cast<uint32_t>(st.modified));
    EXPECT_TRUE(xoIsRegularFile(path));
    EXPECT_FALSE(xoIsDirectory(path));
    EXPECT_EQ(xoAccess(path, 6), 0);

    // failures
    EXPECT_EQ(xoExtendFile(-1, 5), -1);
    EXPECT_EQ(xoReadFully(-1, buf, 4), -1);
    EXPECT_EQ(xoWriteFully(-1, buf, 4), -1);
    EXPECT_EQ(xoOpenFile(wat("missing"), kXoOpenReadOnly, 0), -1);
    EXPECT_EQ(xoStat(wat("missing"), st), -1);
    EXPECT_FALSE(xoFileExists(wat("missing")));
    EXPECT_EQ(xoFileSize(wat("missing")), 0);
    EXPECT_EQ(xoAccess(wat("missing"), 0), -1);
}

TEST_F(XoFileUtilsTest, ExclusiveAndTemporaryOpens) {
    const XoString path = wat("once");
    // 0x180 is kXoPermissionRead plus kXoPermissionWrite. The second open with the same flags must
    // fail because the file now exists.
    int fd = xoOpenFile(path, kXoOpenCreate | kXoOpenExclusive | kXoOpenWriteOnly, 0x180);
    ASSERT_GE(fd, 0);
    xoCloseFile(fd);
    EXPECT_EQ(xoOpenFile(path, kXoOpenCreate | kXoOpenExclusive | kXoOpenWriteOnly, 0x180), -1);

    fd = xoOpenFile(wat("scratch"), kXoOpenCreate | kXoOpenReadWrite | kXoOpenTemporary, 0x180);
    ASSERT_GE(fd, 0);
    // The name is already gone while the descriptor is open, yet the write below still works
    // through the descriptor.
    EXPECT_FALSE(xoFileExists(wat("scratch")));
    EXPECT_EQ(xoWriteFully(fd, "abc", 3), 3);
    xoCloseFile(fd);

    fd = xoCreateTempFile();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(xoWriteFully(fd, "temp", 4), 4);
    // The write left the position at 4, so without going back the read would find nothing.
    EXPECT_EQ(xoSeek64(fd, 0, 0), 0);
    char buf[8] = {};
    EXPECT_EQ(xoReadFully(fd, buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "temp");
    xoCloseFile(fd);
}

TEST_F(XoFileUtilsTest, StreamsAndByteOrderMarks) {
    writeAll(at("bom.txt"), "\xEF\xBB\xBFtext");
    writeAll(at("plain.txt"), "text");
    FILE* f = xoFOpen(wat("bom.txt"), u"rb");
    ASSERT_NE(f, nullptr);
    xoSkipUtf8Bom(f);
    EXPECT_EQ(xoFTell(f), 3);
    EXPECT_TRUE(xoFClose(f));
    f = xoFOpen(wat("plain.txt"), u"rb");
    ASSERT_NE(f, nullptr);
    xoSkipUtf8Bom(f);
    EXPECT_EQ(xoFTell(f), 0);
    EXPECT_EQ(xoFGetc(f), 't');
    // One byte before the end is the last 't' of "text". The read after it must hit the end before
    // xoFEof can report true, since seeking clears that state.
    EXPECT_TRUE(xoFSeek(f, -1, 2));
    EXPECT_EQ(xoFGetc(f), 't');
    EXPECT_EQ(xoFGetc(f), -1);
    EXPECT_TRUE(xoFEof(f));
    EXPECT_TRUE(xoFClose(f));

    f = xoFOpen(wat("out.txt"), u"wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(xoFWrite("abc", 1, 3, f), 3u);
    EXPECT_EQ(xoFPutc('d', f), 'd');
    EXPECT_EQ(xoFFlush(f), 0);
    EXPECT_TRUE(xoFClose(f));
    // Read back only after the close, when all buffered bytes have reached the file.
    EXPECT_EQ(readAll(at("out.txt")), "abcd");

    // a null stream is tolerated
    char buf[4];
    EXPECT_FALSE(xoFClose(nullptr));
    EXPECT_EQ(xoFTell(nullptr), -1);
    EXPECT_FALSE(xoFSeek(nullptr, 0, 0));
    EXPECT_EQ(xoFRead(buf, 1, 4, nullptr), 0u);
    EXPECT_EQ(xoFWrite(buf, 1, 4, nullptr), 0u);
    EXPECT_TRUE(xoFEof(nullptr));
    EXPECT_EQ(xoFGetc(nullptr), -1);
    EXPECT_EQ(xoFPutc('x', nullptr), -1);
    EXPECT_EQ(xoFUngetc('x', nullptr), -1);
    EXPECT_EQ(xoFFlush(nullptr), -1);
    // The same value as at the end of a file, so a loop that stops there also stops on a null
    // stream.
    EXPECT_EQ(xoFReadChar(nullptr, true), 0xFFFF);
    xoSkipUtf8Bom(nullptr);
    EXPECT_EQ(xoFOpen(wat("missing"), u"rb"), nullptr);

    const unsigned char withBom[] = {0xEF, 0xBB, 0xBF, 'x'};
    const unsigned char* cursor = withBom;
    size_t length = 4;
    xoSkipUtf8BomInBuffer(cursor, length);
    EXPECT_EQ(cursor, withBom + 3);
    EXPECT_EQ(length, 1u);
    cursor = withBom;
    // Two bytes are too few to hold the three-byte mark, so the cursor must stay although the
    // first two match.
    length = 2;
    xoSkipUtf8BomInBuffer(cursor, length);
    EXPECT_EQ(cursor, withBom);
}

TEST_F(XoFileUtilsTest, ReadCharDecodesUtf8OrFallsBackToTheByte) {
    struct Case {
        std::string bytes;
        bool utf8;
        std::u16string units;
    };
    // C3 A9 decodes to 0x03 * 64 + 0x29 = 0xE9. In "\xC3(" the second byte does not continue the
    // sequence, so C3 comes out sign-extended as 0xFFC3 and "(" is read again as its own unit. A
    // cut-off sequence and the start of a four-byte one fall back in the same way, byte by byte;
    // without utf8 the byte C3 stays 0x00C3.
    const Case cases[] = {
        {"A\xC3\xA9\xE2\x82\xAC", true, u"A\u00E9\u20AC"},
        {"\xC3(", true, u"\uFFC3("},
        {"\xE2\x82", true, u"\uFFE2\uFF82"},
        {"\xF0\x9F", true, u"\uFFF0\uFF9F"},
        {"\xC3\xA9", false, u"\u00C3\u00A9"},
    };
    for (const Case& c : cases) {
        writeAll(at("chars"), c.bytes);
        FILE* f = xoFOpen(wat("chars"), u"rb");
        ASSERT_NE(f, nullptr);
        std::u16string got;
        // Ten exceeds the longest expected result, so a missing end value gives a mismatch instead
        // of an endless loop.
        for (int i = 0; i < 10; ++i) {
            char16_t u = xoFReadChar(f, c.utf8);
            if (u == 0xFFFF) break;
            got.push_back(u);
        }
        xoFClose(f);
        EXPECT_EQ(got, c.units);
    }
}

TEST_F(XoFileUtilsTest, AppendLine) {
    const std::string path = at("lines.log");
    EXPECT_TRUE(xoAppendLine(path.c_str(), "%s %d", "a", 1));
    EXPECT_TRUE(xoAppendLine(path.c_str(), "b"));
    EXPECT_EQ(readAll(path), "a 1\nb\n");
    // With its line end this makes 1023 bytes, the largest line accepted; one more character is
    // refused.
    const std::string fits(1022, 'x');
    const std::string tooLong(1023, 'x');
    EXPECT_TRUE(xoAppendLine(path.c_str(), "%s", fits.c_str()));
    EXPECT_FALSE(xoAppendLine(path.c_str(), "%s", tooLong.c_str()));
    // The first two lines take 4 + 2 = 6 bytes and the long one 1023, so the refused line has left
    // nothing behind.
    EXPECT_EQ(readAll(path).size(), 6u + 1023u);
    EXPECT_FALSE(xoAppendLine(at("no/such/dir/x").c_str(), "x"));
}

TEST_F(XoFileUtilsTest, RenameCopyAndDelete) {
    writeAll(at("a"), "one");
    writeAll(at("b"), "two");
    EXPECT_FALSE(xoCopyFile(wat("a"), wat("b"), true));
    EXPECT_EQ(readAll(at("b")), "two");
    EXPECT_TRUE(xoCopyFile(wat("a"), wat("b"), false));
    EXPECT_EQ(readAll(at("b")), "one");
    EXPECT_TRUE(xoCopyFile(wat("a"), wat("c"), true));

    // Different contents from "a", so the check after the rename can tell which file survived.
    writeAll(at("b"), "new");
    EXPECT_EQ(xoRename(wat("b"), wat("a")), 0); // replaces the target
    EXPECT_EQ(readAll(at("a")), "new");
    // The rename before moved "b" away, so now the source is missing.
    EXPECT_EQ(xoRename(wat("b"), wat("a")), -1);

    EXPECT_TRUE(xoSetFileTime(wat("a")));
    EXPECT_TRUE(xoDeleteFile(wat("a")));
    EXPECT_FALSE(xoDeleteFile(wat("a")));
    EXPECT_FALSE(xoFileExists(wat("a")));

    fs::permissions(at("c"), fs::perms::owner_read, fs::perm_options::replace);
    EXPECT_TRUE(xoIsReadOnly(wat("c")));
    fs::permissions(at("c"), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    EXPECT_FALSE(xoIsReadOnly(wat("c")));
}

TEST_F(XoFileUtilsTest, CreateDirectories) {
    // Without a trailing separator the last part counts as a file name: only "a/b" is created. The
    // path "c\d\" further down ends in a separator and is created whole.
    EXPECT_TRUE(xoCreateDirectories(wat("a/b/file.log")));
    EXPECT_TRUE(xoIsDirectory(wat("a/b")));
    EXPECT_FALSE(xoFileExists(wat("a/b/file.log")));
    EXPECT_TRUE(xoCreateDirectories(wat("c\\d\\")));
    EXPECT_TRUE(xoIsDirectory(wat("c/d/")));
    EXPECT_TRUE(xoCreateDirectories(wat("c/d/")));

    writeAll(at("file"), "x");
    // A regular file stands in the way, first as a parent, then as the folder itself.
    EXPECT_FALSE(xoCreateDirectories(wat("file/sub/")));
    EXPECT_FALSE(xoCreateDirectories(wat("file/")));
    EXPECT_FALSE(xoCreateDirectories(XoString()));

    EXPECT_EQ(xoCreateDirectory(wat("single")), 0);
    // Unlike xoCreateDirectories, an existing folder is a failure here, and so is the missing
    // parent "x" in the next check.
    EXPECT_EQ(xoCreateDirectory(wat("single")), -1);
    EXPECT_EQ(xoCreateDirectory(wat("x/y")), -1);
    EXPECT_TRUE(xoRemoveDirectory(wat("single")));
    // "a" still contains "b", and only empty folders are removed.
    EXPECT_FALSE(xoRemoveDirectory(wat("a")));
}

TEST_F(XoFileUtilsTest, RemoveDirectoryTreeStaysInside) {
    fs::create_directories(at("tree/a/b"));
    writeAll(at("tree/top"), "1");
    writeAll(at("tree/a/b/deep"), "2");
    fs::create_directories(at("outside"));
    writeAll(at("outside/keep"), "3");
    // Both links lead out of the tree. If removal followed either one, "outside/keep" would be
    // lost and the read below would give an empty string.
    fs::create_directory_symlink(at("outside"), at("tree/a/link"));
    fs::create_symlink(at("outside/keep"), at("tree/filelink"));

    EXPECT_TRUE(xoRemoveDirectoryTree(wat("tree")));
    EXPECT_FALSE(fs::exists(at("tree")));
    EXPECT_EQ(readAll(at("outside/keep")), "3");

    // a link in place of the folder is not followed
    fs::create_directory_symlink(at("outside"), at("alias"));
    EXPECT_FALSE(xoRemoveDirectoryTree(wat("alias")));
    EXPECT_EQ(readAll(at("outside/keep")), "3");
    // A missing folder gives false here, while xoRemoveDirectoryTreeOrThrow accepts it, as the
    // last check shows by removing "other" twice.
    EXPECT_FALSE(xoRemoveDirectoryTree(wat("missing")));

    fs::create_directories(at("other/x"));
    writeAll(at("other/x/f"), "4");
    xoRemoveDirectoryTreeOrThrow(wat("other"));
    EXPECT_FALSE(fs::exists(at("other")));
    EXPECT_NO_THROW(xoRemoveDirectoryTreeOrThrow(wat("other")));
}

TEST(XoFilePaths, FilesystemConversions) {
    // Non-ASCII letters make the conversion visible: each U+00E9 must become the two bytes C3 A9
    // in the path and turn back into one unit on the return trip.
    const XoString p(u"/tmp/\u00E9t\u00E9");
    EXPECT_EQ(xoToFsPath(p).string(), "/tmp/\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(xoFromFsPath(xoToFsPath(p)), p);
    EXPECT_STREQ(xoUtf8FromFsPath(xoToFsPath(XoUtf8String("/a/b"))).c_str(), "/a/b");
}
