/*
 * Exercises the catalogue at three levels: patterns and catalogue bytes built in memory, files
 * written to the temporary folder, and a copy of the test program run as a process of its own. The
 * separate runs are needed because a process builds its shared catalogue once, so each choice of
 * catalogue file takes a fresh one. For them the parent starts the copy with a filter for the
 * helper test, which logs a failed check and writes the line to a file that the parent then reads.
 */
#include "runtime/XoMessageCatalogue.h"

#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "platform/PlFile.h"
#include "platform/PlProcess.h"
#include "platform/PlThread.h"
#include "runtime/DiagnosticCapture_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string utf8(const XoString& s) {
    return s.toUtf8().c_str();
}

std::vector<XoString> wide(const std::vector<std::string>& in) {
    std::vector<XoString> out;
    for (const std::string& s : in)
        out.emplace_back(s.c_str());
    return out;
}

std::string tempPath(const std::string& name) {
    return testing::TempDir() + name;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(Format, ExpandsInsertsAndEscapes) {
    struct Case {
        const char* pattern;
        std::vector<std::string> args;
        const char* expected;
    };
    // An empty argument list leaves inserts in place but still expands the escapes, so 100%% sure
    // gives 100% sure. In %10|%100 ten arguments are given: the second insert takes number 10 too
    // and its last 0 is plain text.
    const Case cases[] = {
        {"a %1 b", {}, "a %1 b"},
        {"a %1 b", {"X"}, "a X b"},
        {"%2-%1", {"a", "b"}, "b-a"},
        {"%1 and %3", {"a"}, "a and %3"}, // an insert without an argument stays
        {"%1%1", {"ab"}, "abab"},
        {"%1", {"%2"}, "%2"}, // inserted text is not expanded again
        {"%1", {"%2", "no"}, "%2"},
        {"%10|%100", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten|ten0"},
        {"100%% sure", {}, "100% sure"},
        {"100%% %1", {"x"}, "100% x"},
        {"one%ntwo%tthree%rfour", {}, "one\ntwo\tthree\rfour"},
        {"%.%!% end", {}, ".! end"},
        {"cut%0 rest %1", {"x"}, "cut"},
        {"%x and %", {"x"}, "%x and %"},
        {"[%1!5s!]", {"ab"}, "[   ab]"},
        {"[%1!-5s!]", {"ab"}, "[ab   ]"},
        {"[%1!.2s!]", {"abcdef"}, "[ab]"},
        {"[%1!6.3S!]", {"abcdef"}, "[   abc]"},
        {"[%1!s]", {"a"}, "[a!s]"},   // no closing '!': not a spec
        {"[%1!*s!]", {"a"}, "[a]"},   // '*' takes no argument here
        {"[%1!5s!]", {}, "[%1!5s!]"}, // left whole without arguments
        {"", {"a"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(utf8(Format(XoString(c.pattern)).format(wide(c.args))), c.expected);
    }
}

TEST(Format, BoundsArgumentsAndOutput) {
    // 1500 units are cut to 1023, and the angle brackets add 2.
    const std::string longArg(1500, 'x');
    EXPECT_EQ(Format(XoString(u"<%1>")).format(wide({longArg})).length(), 1023 + 2);
    // A spec cannot widen an insert without bound.
    EXPECT_EQ(Format(XoString(u"%1!99999s!")).format(wide({"a"})).length(), 1023);

    std::string pattern;
    // Seventy inserts reach both sides of the output limit: at 1023 units each the 65th brings the
    // output to 66495, over 65535, while at 900 the whole is 63000 and fits.
    for (int i = 0; i < 70; ++i)
        pattern += "%1";
    EXPECT_TRUE(Format(XoString(pattern.c_str())).format(wide({std::string(1023, 'y')})).isEmpty());
    EXPECT_EQ(Format(XoString(pattern.c_str())).format(wide({std::string(900, 'y')})).length(),
              63000);
}

TEST(XoCatalogue, ParsesEntriesAndSkipsMalformedLines) {
    // The key is well formed, so only the length of the line, 5005 bytes, can get it refused.
    const std::string longLine = "0x30\t" + std::string(5000, 'z');
    const std::string text = "\xEF\xBB\xBF# comment\n"         // 1
                             "\n"                              // 2
                             "   \t\n"                         // 3
                             "0xc00004ff\tChecked %1 at %2.\n" // 4
                             "category 258  \t Runtime  \n"    // 5
                             "0x\tno digits\n"                 // 6
                             "0x123456789\ttoo long\n"         // 7
                             "category 70000\ttoo big\n"       // 8
                             "category\tno number\n"           // 9
                             "0x10\n"                          // 10
                             "0x11\t   \n"                     // 11
                             "hello world\n"                   // 12
                             "0x12\tbad \xff utf8\n"           // 13
                             "0x13\tcontrol \x01 char\n"       // 14
                             + longLine +
                             "\n"                                   // 15
                             "0xc00004ff\tsecond\n"                 // 16
                             "0x14\tcrlf\r\n"                       // 17
                             "0x15x\tglued\n"                       // 18
                             "categoryx 5\tglued\n"                 // 19
                             "  0X0000ABCD\tupper\n"                // 20
                             + std::string("0x16\tnul\0byte\n", 14) // 21
                             + "0x17\tlast";                        // 22
    XoCatalogueData data = xoParseCatalogue(text.data(), text.size());
    EXPECT_TRUE(data.loaded);

    std::set<uint32_t> ids;
    for (const auto& entry : data.texts)
        ids.insert(entry.first);
    EXPECT_EQ(ids, (std::set<uint32_t>{0xc00004ff, 258, 0x14, 0xabcd, 0x17}));
    EXPECT_EQ(utf8(data.texts[0xc00004ff]), "Checked %1 at %2.");
    EXPECT_EQ(utf8(data.texts[258]), "Runtime");
    EXPECT_EQ(utf8(data.texts[0x14]), "crlf");
    EXPECT_EQ(utf8(data.texts[0x17]), "last");

    std::vector<std::string> lines;
    // Keeps what stands before the colon, so the test depends on which lines were refused and not
    // on the wording of the reasons.
    for (const std::string& p : data.problems)
        lines.push_back(p.substr(0, p.find(':')));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"line 6", "line 7", "line 8", "line 9", "line 10",
                                        "line 11", "line 12", "line 13", "line 14", "line 15",
                                        "line 16", "line 18", "line 19", "line 21"}));
    EXPECT_EQ(data.problemCount, data.problems.size());
}

TEST(XoCatalogue, KeepsOnlyTheFirstProblemsButCountsAll) {
    std::string text;
    for (int i = 0; i < 150; ++i)
        text += "junk\n";
    XoCatalogueData data = xoParseCatalogue(text.data(), text.size());
    EXPECT_EQ(data.problems.size(), XoCatalogueData::kMaxProblems);
    EXPECT_EQ(data.problemCount, 150u);
    EXPECT_TRUE(data.texts.empty());
}

TEST(NTResourceMap, ReadsTextsFromItsFile) {
    const std::string path = tempPath("catalogue_reads.txt");
    // In the file %n is two ordinary characters; it becomes a line feed only when a text is
    // formatted.
    writeFile(path, "0x100\tHello %1 and %2%n\n0x101\t%n\n0x102\tplain %1\n");
    NTResourceMap map(XoString(path.c_str()));
    ASSERT_TRUE(map.isLoaded());
    EXPECT_EQ(map.size(), 3u);
    EXPECT_TRUE(map.getProblems().empty());

    EXPECT_EQ(utf8(map.text(0x100)), "Hello %1 and %2%n"); // raw: nothing expanded
    // A trailing line break goes, unless it is the whole text.
    EXPECT_EQ(utf8(map.text(0x100, u"a", u"b")), "Hello a and b");
    EXPECT_EQ(utf8(map.text(0x101, std::vector<XoString>{u"a"})), "\n");
    EXPECT_EQ(utf8(map.text(0x102, u"a")), "plain a");
    EXPECT_EQ(utf8(map.text(0x102, u"a", u"b", u"c")), "plain a");
    EXPECT_EQ(utf8(map.text(0x102, std::vector<XoString>{})), "plain %1");
    EXPECT_TRUE(map.text(0x103).isEmpty());
    EXPECT_TRUE(map.text(0x103, u"a").isEmpty());

    // A copy reads the file again.
    writeFile(path, "0x100\tchanged\n");
    // The file changed after map was loaded, so the new text shows that the copy read the disk,
    // while map keeps what it holds in memory.
    NTResourceMap copy(map);
    EXPECT_EQ(utf8(copy.text(0x100)), "changed");
    EXPECT_EQ(utf8(map.text(0x100)), "Hello %1 and %2%n");
    std::remove(path.c_str());
}

TEST(NTResourceMap, MissingOrOversizedFileGivesNoTexts) {
    NTResourceMap missing(XoString(tempPath("no_such_catalogue.txt").c_str()));
    EXPECT_FALSE(missing.isLoaded());
    EXPECT_TRUE(missing.text(zym::msg::kInternalCheckFailed).isEmpty());
    EXPECT_EQ(missing.getProblems().size(), 1u);

    const std::string path = tempPath("catalogue_big.txt");
    // A valid entry stands first and the '#' bytes then carry the file 10 bytes over the limit. An
    // empty text for id 1 shows that no part of an oversized file is used.
    std::string big = "0x1\tfirst\n";
    big += std::string(XoCatalogueData::kMaxFileBytes, '#');
    writeFile(path, big);
    NTResourceMap oversized(XoString(path.c_str()));
    EXPECT_FALSE(oversized.isLoaded());
    EXPECT_TRUE(oversized.text(1).isEmpty());
    std::remove(path.c_str());
}

TEST(ResourceMap, CatalogueBesideTheProgramIsTheSourceAndParsesCleanly) {
    NTResourceMap shipped(xoSrvMsgPath());
    ASSERT_TRUE(shipped.isLoaded()) << utf8(xoSrvMsgPath());
    EXPECT_TRUE(shipped.getProblems().empty())
        << (shipped.getProblems().empty() ? "" : shipped.getProblems()[0]);
    EXPECT_EQ(readFile(utf8(xoSrvMsgPath())), readFile(ZYM_MESSAGE_SOURCE));
}

TEST(ResourceMap, VariableNamesAnotherCatalogue) {
    const char* before = plGetEnv(kXoMessageFileVariable);
    // Copied before the variable changes, since the pointer may not stay valid once it is set.
    const std::string saved = before ? before : "";
    ASSERT_TRUE(plSetEnv(kXoMessageFileVariable, "/elsewhere/texts.txt"));
    EXPECT_EQ(utf8(xoMessageFilePath()), "/elsewhere/texts.txt");
    ASSERT_TRUE(plSetEnv(kXoMessageFileVariable, ""));
    EXPECT_EQ(utf8(xoMessageFilePath()), utf8(xoSrvMsgPath()));
    ASSERT_TRUE(plUnsetEnv(kXoMessageFileVariable));
    EXPECT_EQ(utf8(xoMessageFilePath()), utf8(xoSrvMsgPath()));
    // When the variable was unset at the start, the call above has already restored that state.
    if (before) plSetEnv(kXoMessageFileVariable, saved.c_str());
}

// Adding an id or a category without its text fails here.
TEST(MessageIds, EveryNamedIdAndCategoryHasATextInTheCatalogue) {
    NTResourceMap source{XoString(ZYM_MESSAGE_SOURCE)};
    ASSERT_TRUE(source.isLoaded()) << ZYM_MESSAGE_SOURCE;
    std::set<uint32_t> ids;
    for (const zym::XoMessageName& id : zym::msg::kAll) {
        EXPECT_FALSE(source.text(id.value).isEmpty()) << id.name;
        // Ids and categories live in one map, so an id of 0x102 would meet category 258 and share
        // its text.
        EXPECT_GT(id.value, 0xFFFFu) << id.name << " lies among the category numbers";
        EXPECT_TRUE(ids.insert(id.value).second) << id.name << " repeats an id";
    }
    std::set<uint32_t> categories;
    for (const zym::XoMessageName& category : zym::msgcat::kAll) {
        EXPECT_FALSE(source.text(category.value).isEmpty()) << category.name;
        EXPECT_TRUE(category.value >= 1 && category.value <= 0xFFFF) << category.name;
        EXPECT_TRUE(categories.insert(category.value).second) << category.name << " repeats";
    }
}

// Run only as the helper of CopiedProgram: logs a failed check and writes the logged line
// to the file that ZYM_CATALOGUE_CHILD_OUT names.
TEST(CatalogueChild, LogsACataloguedText) {
    const char* out = plGetEnv("ZYM_CATALOGUE_CHILD_OUT");
    // In an ordinary run the variable is absent and the test is skipped; loggedText sets it for
    // the child.
    if (!out) GTEST_SKIP() << "runs only as a helper process";
    XoPtr<diagtest::CapturingSink> sink(new diagtest::CapturingSink);
    DiagnosticLogger::getLogger()->addSink(sink);
    xoReportAssert("a.cpp", 7);
    const std::vector<diagtest::Line> lines = sink->lines();
    writeFile(out, lines.empty() ? "" : lines[0].text);
}

// A copy of this program in a folder of its own, outside the build and source trees.
class CopiedProgram : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps runs that go on at the same time out of each other's folder;
        // remove_all then clears what an earlier process with the same id left.
        dir = fs::path(testing::TempDir()) /
              ("zym_copied_program_" + std::to_string(plCurrentProcessId()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string self;
        int error = 0;
        ASSERT_TRUE(plExecutablePath(self, error)) << error;
        program = (dir / "program").string();
        fs::copy_file(self, program);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // What the copy logs for a failed check, with ZYM_MESSAGES set to messagesVariable.
    std::string loggedText(const std::string& messagesVariable) {
        const std::string out = (dir / "logged.txt").string();
        // One test calls this several times, so an earlier result must not pass for a new one.
        std::remove(out.c_str());
        int error = 0;
        // The filter limits the child to the helper test. ZYM_MESSAGES is passed even when empty,
        // and xoMessageFilePath treats empty like unset.
        const int32_t pid = plSpawn(
            program,
            {program, "--gtest_filter=CatalogueChild.LogsACataloguedText", "--gtest_brief=1"},
            {"ZYM_CATALOGUE_CHILD_OUT=" + out, "ZYM_MESSAGES=" + messagesVariable}, false, error);
        EXPECT_NE(pid, 0) << error;
        // Stays -1 when the child never started, so the exit check fails then too.
        int code = -1;
        if (pid != 0 && !plWaitProcess(pid, 60000, code)) {
            plKillProcess(pid);
            plWaitProcess(pid, 10000, code);
        }
        EXPECT_EQ(code, 0);
        return readFile(out);
    }

    fs::path dir;
    std::string program;
};

TEST_F(CopiedProgram, FindsTheCatalogueBesideItOrWhereTheVariableSays) {
    const std::string expected = utf8(NTResourceMap(XoString(ZYM_MESSAGE_SOURCE))
                                          .text(zym::msg::kInternalCheckFailed, u"a.cpp", u"7"));
    // An empty expected text would match a child that logged nothing, and the first comparison
    // below would prove nothing.
    ASSERT_FALSE(expected.empty());

    fs::copy_file(ZYM_MESSAGE_SOURCE, dir / "messages.txt");
    EXPECT_EQ(loggedText(""), expected);

    fs::remove(dir / "messages.txt");
    EXPECT_EQ(loggedText(""), "") << "no catalogue beside the copy: no text";

    const std::string other = (dir / "other.txt").string();
    // The inserts stand in reverse order, which shows that the arguments go in by number: 7 is %2
    // and a.cpp is %1.
    writeFile(other, "0xc00004ff\tcheck %2 of %1\n");
    EXPECT_EQ(loggedText(other), "check 7 of a.cpp");
}

TEST(ResourceMap, ProcessCatalogueIsBuiltOnce) {
    IResourceMap* seen[8] = {};
    std::vector<std::thread> threads;
    // Each thread writes its own element and is joined before the array is read, so no lock is
    // needed. i is captured by value because the loop goes on changing it.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&seen, i] { seen[i] = ResourceMap::getResourceMap(ResourceMap::Messages); });
    for (std::thread& t : threads)
        t.join();
    for (IResourceMap* p : seen)
        EXPECT_EQ(p, seen[0]);
    // Eight null pointers would also compare equal; this use of the pointer shows a real catalogue
    // behind it.
    EXPECT_FALSE(seen[0]->text(zym::msg::kInternalCheckFailed).isEmpty());
}
