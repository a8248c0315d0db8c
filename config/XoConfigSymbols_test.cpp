/*
 * Checks the substitution symbols from end to end: expanding text, reading key-value files,
 * rebuilding the table for a configuration folder, and reporting undefined names. The tests write
 * real files into the fixture's folder, run a loader, then compare the process-wide table with
 * what was captured. Because that table is shared by the whole process, the fixture empties it
 * around each test and a test sets the symbols it relies on itself. A capture counts from its
 * creation onwards, so the counts within one test are running totals.
 */
#include "config/XoConfigBuffer.h"
#include "config/XoConfigFileWarnings.h"
#include "config/XoConfigNode.h"
#include "config/XoConfigSymbols.h"
#include "config/XoConfigTestSupport_test.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "runtime/DiagnosticCapture_test.h"
#include "runtime/XoFileUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using namespace configtest;

// The symbol's value, or "<unset>".
std::string symbol(const char16_t* name) {
    // The marker tells a missing name from a symbol whose value is empty; KEY3 and KEY4 of the
    // key-value test differ in just this.
    XoString v;
    return XoConfigSymbols::find(name, v) ? utf8(v) : "<unset>";
}

class ConfigSymbolsTest : public FolderTest {
protected:
    // The base class stores this pointer, not a copy of the text, so it must outlive the fixture,
    // as a literal does.
    ConfigSymbolsTest() : FolderTest("config-symbols") {}
    void TearDown() override {
        // The override hides the base clean-up, so it has to be called here to remove the folder
        // and clear the table. The environment belongs to the process, and the variable would
        // otherwise stay set for later tests.
        FolderTest::TearDown();
        ::unsetenv("ZYM_CONFIG_TEST_VAR");
    }
};

TEST_F(ConfigSymbolsTest, SubstitutesSymbolsAndEnvironment) {
    XoConfigSymbols::set(u"ROOT", u"/srv");
    XoConfigSymbols::set(u"A", u"1");
    XoConfigSymbols::set(u"B", u"2");
    // set stores the text as given, with the reference still in it. That is what lets the
    // ${NESTED} row show a replacement that itself looks like a reference.
    XoConfigSymbols::set(u"NESTED", u"${ROOT}");
    ::setenv("ZYM_CONFIG_TEST_VAR", "from env \xC3\xA9", 1);
    ::unsetenv("ZYM_CONFIG_TEST_UNSET");
    // Each row gives a text, its expansion and the exact list of warning arguments, in order. An
    // empty list means that the text must expand without any report.
    struct Case {
        const char16_t* text;
        const char* expected;
        std::vector<std::string> warnings; // arguments of the undefined-symbol warnings
    } cases[] = {
        {u"${ROOT}/conf", "/srv/conf", {}},
        {u"${A}-${B}", "1-2", {}},
        {u"x${ROOT", "x${ROOT", {}},
        {u"}${A}", "}1", {}},
        {u"%ROOT%", "%ROOT%", {}},
        {u"${NESTED}", "${ROOT}", {}}, // replacements are not expanded again
        {u"a${UNDEFINED}b", "ab", {"UNDEFINED"}},
        {u"${U}${U}", "", {"U", "U"}}, // one warning per reference
        {u"${root}", "", {"root"}},    // names are case-sensitive
        {u"${%ZYM_CONFIG_TEST_VAR%}!", "from env \xC3\xA9!", {}},
        {u"${%ZYM_CONFIG_TEST_UNSET%}", "", {"%ZYM_CONFIG_TEST_UNSET%"}},
        {u"${%%}", "", {"%%"}}, // too short for a variable: a symbol named %%
        {u"${}", "", {""}},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps the warnings of one text out of the comparison for the
        // next.
        xotest::ReportCapture capture;
        EXPECT_EQ(utf8(substituteSymbols(c.text)), c.expected) << utf8(c.text);
        std::vector<std::string> seen;
        for (const xotest::Report& r : capture.reports()) {
            EXPECT_EQ(r.id, kXoMsgUndefinedSymbol);
            EXPECT_EQ(r.type, 2);
            EXPECT_EQ(r.category, zym::msgcat::kConfiguration);
            EXPECT_FALSE(r.eventLog);
            // A report without arguments becomes "?", which cannot be mistaken for the empty name
            // that ${} reports, and args[0] is not read from an empty list.
            seen.push_back(r.args.empty() ? "?" : r.args[0]);
        }
        EXPECT_EQ(seen, c.warnings) << utf8(c.text);
    }
}

TEST_F(ConfigSymbolsTest, ResolvesOneWholeReference) {
    XoConfigSymbols::set(u"A", u"1");
    xotest::ReportCapture capture;
    EXPECT_EQ(utf8(resolveSymbol(u"${A}")), "1");
    // The closing brace must be the last character. With text after it the reference is not
    // resolved, although A is defined, where substituteSymbols would give "1x".
    EXPECT_EQ(utf8(resolveSymbol(u"${A}x")), "${A}x");
    // Without a name between the braces the text comes back unchanged and unreported, while
    // substituteSymbols makes it empty and warns.
    EXPECT_EQ(utf8(resolveSymbol(u"${}")), "${}");
    // Counted before ${Z} is tried, so this covers the three calls above; only the undefined name
    // may add a report.
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol), 0);
    EXPECT_EQ(utf8(resolveSymbol(u"${Z}")), "");
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol, "Z"), 1);
}

TEST_F(ConfigSymbolsTest, ReadsKeyValueFiles) {
    XoConfigSymbols::set(u"ROOT", u"/srv");
    const std::string longValue(2000, 'v');
    // The value alone is 10 characters over the limit (65536 + 10 = 65546), so the line is too
    // long whatever its key adds.
    const std::string tooLong(kXoKeyValueMaxLine + 10, 'x');
    // The order matters: KEY6 needs KEY5 before it, the second KEY1 must follow the first, and
    // TOOLONG has to be the 13th line because the warning is checked for that number. AFTER shows
    // that reading resumes at the right place behind the skipped line.
    writeFile(dir / "zym.ini", "\xEF\xBB\xBF# comment\n"
                               "   \n"
                               "no equals here\n"
                               "=value without key\n"
                               " KEY1 = plain value \r\n"
                               "KEY2=\"  quoted  \"\n"
                               "KEY3=\"\"\n"
                               "KEY4=\n"
                               "KEY5=${ROOT}/x\n"
                               "KEY6=${KEY5}/y\n"
                               "KEY1=replaced\n"
                               "LONGVALUE=" +
                                   longValue + "\nTOOLONG=" + tooLong +
                                   "\nAFTER=ok\n"
                                   "LAST=no line end");
    xotest::ReportCapture capture;
    EXPECT_TRUE(readKeyValueFile(path(dir / "zym.ini")));
    EXPECT_EQ(symbol(u"KEY1"), "replaced");
    EXPECT_EQ(symbol(u"KEY2"), "  quoted  ");
    // A quoted empty value leaves no entry, whereas nothing at all after the equals sign gives an
    // entry with an empty value.
    EXPECT_EQ(symbol(u"KEY3"), "<unset>");
    EXPECT_EQ(symbol(u"KEY4"), "");
    EXPECT_EQ(symbol(u"KEY5"), "/srv/x");
    // Each pair enters the table before the next line is substituted, so a key can build on an
    // earlier one: /srv, then /srv/x, then /srv/x/y.
    EXPECT_EQ(symbol(u"KEY6"), "/srv/x/y");
    EXPECT_EQ(symbol(u"LONGVALUE"), longValue); // long lines stay whole
    EXPECT_EQ(symbol(u"TOOLONG"), "<unset>");
    EXPECT_EQ(symbol(u"AFTER"), "ok");
    EXPECT_EQ(symbol(u"LAST"), "no line end");
    EXPECT_EQ(symbol(u"no equals here"), "<unset>");
    { // nothing else: no entry was made of pieces of the long lines
        XoString v;
        int entries = 0;
        for (const char16_t* k : {u"KEY1", u"KEY2", u"KEY4", u"KEY5", u"KEY6", u"LONGVALUE",
                                  u"AFTER", u"LAST", u"ROOT"})
            entries += XoConfigSymbols::find(k, v) ? 1 : 0;
        EXPECT_EQ(entries, 9);
        // Eight keys of the file plus ROOT make 9. The equal size rules out entries under other
        // names, such as a KEY1 that kept its surrounding spaces.
        EXPECT_EQ(XoConfigSymbols::map().size(), 9u);
    }
    // Only the overlong line is noted; comments, blank lines and lines without a key are skipped
    // silently. The check is fatal because the next one reads the first report.
    ASSERT_EQ(capture.count(kXoMsgConfigNote), 1);
    EXPECT_NE(capture.reports()[0].args[0].find("Line 13 "), std::string::npos)
        << capture.reports()[0].args[0];

    EXPECT_FALSE(readKeyValueFile(path(dir / "missing.ini")));
}

TEST_F(ConfigSymbolsTest, LoadsTheSymbolsOfAConfigurationFolder) {
    writeFile(dir / "zym.ini", "INI_KEY=ini\nCONF_COPY=${CONF}\n");
    writeFile(dir / "extra.ini", "EXTRA=${D}+extra\n");
    // The values form a chain across the sources: zym.ini gives INI_KEY=ini, which makes D
    // "ini-d", which makes EXTRA in extra.ini "ini-d+extra". This works only if zym.ini is read
    // before the symbols and the key-value files after them.
    writeFile(dir / "Substitution.xml", "<Substitution>\n"
                                        "  <Symbols>\n"
                                        "    <B>x</B>\n"
                                        "    <A>${B}</A>\n"
                                        "    <C>${CONF}/c</C>\n"
                                        "    <D>${INI_KEY}-d</D>\n"
                                        "    <Group><Skip>1</Skip></Group>\n"
                                        "  </Symbols>\n"
                                        "  <KeyValueFile>extra.ini</KeyValueFile>\n"
                                        "  <KeyValueFile>  </KeyValueFile>\n"
                                        "  <KeyValueFile>${C}/missing.ini</KeyValueFile>\n"
                                        "</Substitution>\n");
    XoConfigSymbols::set(u"STALE", u"gone after the load");
    xotest::ReportCapture capture;
    const XoString conf = path(dir);
    // The missing key-value file named by the last entry is noted but does not make the load fail.
    EXPECT_TRUE(loadSubstitutionSymbols(conf));

    EXPECT_EQ(symbol(u"ROOT"), utf8(xoNormalizeDirectory(xoGetExecutableDir())));
    // ROOT has no trailing slash, so that ${ROOT}/x does not produce a double one.
    EXPECT_NE(symbol(u"ROOT").back(), '/');
    EXPECT_EQ(symbol(u"CONF"), dir.string());
    EXPECT_EQ(symbol(u"CONF_COPY"), dir.string());
    EXPECT_EQ(symbol(u"INI_KEY"), "ini");
    EXPECT_EQ(symbol(u"B"), "x");
    EXPECT_EQ(symbol(u"A"), ""); // a symbol cannot use another one of the same file
    EXPECT_EQ(symbol(u"C"), dir.string() + "/c");
    EXPECT_EQ(symbol(u"D"), "ini-d");
    // An element that holds child elements instead of text does not become a symbol.
    EXPECT_EQ(symbol(u"Group"), "<unset>");
    EXPECT_EQ(symbol(u"EXTRA"), "ini-d+extra");
    EXPECT_EQ(symbol(u"STALE"), "<unset>");

    // B and C are undefined while the file is first read, and only then.
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol, "B"), 1);
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol, "C"), 1);
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol), 2);
    // The path contains the value of C, so this entry was resolved again once the symbols were in
    // the table, in spite of the warning for C above.
    EXPECT_EQ(capture.count(kXoMsgConfigNote, "Failed to process key-value file : " + dir.string() +
                                                  "/c/missing.ini"),
              1);

    // Values loaded afterwards see the table.
    XoConfigNodePtr t = XoConfigNode::parse(u"<R a=\"${C}\">${EXTRA}</R>");
    EXPECT_EQ(utf8(t->getAttribute(u"a")), dir.string() + "/c");
    EXPECT_EQ(utf8(t->getValue()), "ini-d+extra");
}

TEST_F(ConfigSymbolsTest, MalformedOrMissingSubstitutionFile) {
    writeFile(dir / "zym.ini", "INI_KEY=ini\n");
    // The closing Substitution tag is missing. X stands in a complete Symbols element, yet nothing
    // is taken from a file that does not parse, while the keys set before it stay.
    writeFile(dir / "Substitution.xml", "<Substitution><Symbols><X>1</X></Symbols>");
    xotest::ReportCapture capture;
    EXPECT_FALSE(loadSubstitutionSymbols(path(dir)));
    EXPECT_EQ(symbol(u"INI_KEY"), "ini");
    EXPECT_EQ(symbol(u"CONF"), dir.string());
    EXPECT_EQ(symbol(u"X"), "<unset>");
    // The warning carries the text exactly; the parser's reason follows as a second line.
    const std::string file = (dir / "Substitution.xml").string();
    const std::vector<xotest::Report> reports = capture.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].type, 2);
    EXPECT_EQ(reports[0].id, kXoMsgConfigNote);
    EXPECT_EQ(reports[0].args, std::vector<std::string>{"Invalid substitution file : " + file});
    EXPECT_EQ(reports[1].type, 1);
    EXPECT_EQ(reports[1].id, kXoMsgConfigNote);
    ASSERT_EQ(reports[1].args.size(), 1u);
    // rfind from position 0 is a prefix test. The size check after it requires some reason text
    // behind the path and its two-character separator.
    EXPECT_EQ(reports[1].args[0].rfind(file + ": ", 0), 0u);
    EXPECT_GT(reports[1].args[0].size(), file.size() + 2);
    EXPECT_FALSE(reports[0].eventLog || reports[1].eventLog);

    // In the diagnostic log: the warning at level 2, the reason at the debug level.
    {
        diagtest::CapturingFileLogger files;
        XoReportSink captured = xoSetReportSink(nullptr); // past the capture, to the logger
        IFileLogger* previous = DiagnosticLogger::getLogger()->setFileLogger(&files);
        EXPECT_FALSE(loadSubstitutionSymbols(path(dir)));
        // The logger holds a pointer to the local files object, so the earlier one must be put
        // back before this block ends.
        DiagnosticLogger::getLogger()->setFileLogger(previous);
        xoSetReportSink(captured);
        const std::vector<diagtest::Line> lines = files.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "Invalid substitution file : " + file);
        EXPECT_EQ(lines[0].level, 2);
        EXPECT_EQ(lines[1].text, reports[1].args[0]);
        EXPECT_EQ(lines[1].level, 4);
        EXPECT_EQ(lines[1].category, kXoConfigCategory);
    }

    fs::remove(dir / "Substitution.xml");
    fs::remove(dir / "zym.ini");
    // Both files are optional. Since the table is rebuilt and not merged, INI_KEY from the
    // previous load disappears as well.
    EXPECT_TRUE(loadSubstitutionSymbols(path(dir)));
    EXPECT_EQ(symbol(u"INI_KEY"), "<unset>");
    EXPECT_EQ(XoConfigSymbols::map().size(), 2u); // ROOT and CONF
}

TEST_F(ConfigSymbolsTest, ReloadingNeverShowsAHalfBuiltTable) {
    std::string ini;
    for (int i = 1; i <= 50; ++i)
        ini += "K" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
    writeFile(dir / "zym.ini", ini);
    const XoString conf = path(dir);
    // The table must be complete before the reader starts, or its first look-ups would count as
    // torn. A fatal check after that point could also leave the test with the thread still
    // joinable, which ends the process.
    ASSERT_TRUE(loadSubstitutionSymbols(conf));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done)
            if (utf8(substituteSymbols(u"${K1}${K50}")) != "v1v50") ++torn;
    });
    for (int i = 0; i < 200; ++i)
        loadSubstitutionSymbols(conf);
    // The reader loops until this is set; joining first would wait forever.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

// A file loaded again and again (at every login) reports its undefined references once per
// version of the file, not at every load; texts outside a file still report every time.
TEST_F(ConfigSymbolsTest, UndefinedReferencesOfAFileAreReportedOncePerVersion) {
    // The record of references already reported outlasts a single load, so it is emptied to make
    // the counts below start from nothing.
    XoConfigFileWarnings::reset();
    const fs::path a = dir / "a.xml";
    const fs::path b = dir / "b.xml";
    writeFile(a, "<R><X>${UNDEF}</X><Y>${%ZYM_CONFIG_TEST_UNSET%}</Y></R>");
    writeFile(b, "<R><X>${UNDEF}</X></R>");
    ::unsetenv("ZYM_CONFIG_TEST_UNSET");
    xotest::ReportCapture capture;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(XoConfigNode::load(path(a)));
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol, "UNDEF"), 1);
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol, "%ZYM_CONFIG_TEST_UNSET%"), 1);
    ASSERT_TRUE(XoConfigNode::load(path(b))); // another file: its own report
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol, "UNDEF"), 2);
    // A changed file reports again, once.
    writeFile(a, "<R><X>${UNDEF}</X><Z>changed</Z></R>");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(XoConfigNode::load(path(a)));
    // The total so far is one from the first version of a.xml, one from b.xml and one from the
    // changed a.xml.
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol, "UNDEF"), 3);
    // Not from a file: every time.
    substituteSymbols(u"${UNDEF}");
    substituteSymbols(u"${UNDEF}");
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol, "UNDEF"), 5);
    // Many distinct references of one file: a bounded number is reported.
    std::string many = "<R>";
    for (size_t i = 0; i < XoConfigFileWarnings::kMaxPerFile + 50; ++i)
        many += "<X>${U" + std::to_string(i) + "}</X>";
    writeFile(b, many + "</R>");
    ASSERT_TRUE(XoConfigNode::load(path(b)));
    ASSERT_TRUE(XoConfigNode::load(path(b)));
    // The 5 reports of UNDEF, 1 of the environment variable and the limit for the new version of
    // b.xml. The 50 references beyond the limit and the second load add nothing.
    EXPECT_EQ(capture.count(kXoMsgUndefinedSymbol),
              5 + 1 + static_cast<int>(XoConfigFileWarnings::kMaxPerFile));
}

} // namespace
