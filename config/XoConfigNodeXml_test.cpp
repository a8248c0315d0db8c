/*
 * Checks how configuration trees are read from text and files, saved in the indented layout and
 * turned into compact text. Most tests take a document around the loop: parse or load it, compare
 * the tree through compact, save it, compare the file byte for byte and load it again. Files live
 * in the fixture's folder dir, and several tests count its entries to show that a save leaves no
 * temporary file. The failure tests look at the error text and at the old file's content as well
 * as at the result.
 */
#include "config/XoAtomicFile.h"
#include "config/XoConfigBuffer.h"
#include "config/XoConfigNode.h"
#include "config/XoConfigSymbols.h"
#include "config/XoConfigTestSupport_test.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using namespace configtest;

// A refused document becomes "null", so a table of cases can expect a failure in the same column
// as a tree.
std::string compact(const XoConfigNodePtr& n) {
    return n ? utf8(n->toXml()) : "null";
}

class ConfigXmlTest : public FolderTest {
protected:
    ConfigXmlTest() : FolderTest("config-xml") {}
};

// ---- Reading ----

TEST_F(ConfigXmlTest, ParsesValuesAttributesAndText) {
    struct Case {
        const char16_t* xml;
        const char* expected; // compact form, or "null"
    } cases[] = {
        {u"<a>  x  y  </a>", "<a>x  y</a>"},
        {u"<a>line1\n   line2\r\n</a>", "<a>line1   line2</a>"}, // line breaks dropped
        {u"<a>\n  <![CDATA[ a<b ]]>\n</a>", "<a><![CDATA[a<b]]></a>"},
        {u"<a>&lt;x&gt; &amp; &quot;y&quot;</a>", "<a>&lt;x&gt; &amp; &quot;y&quot;</a>"},
        {u"<a b='1' a=\"2\"/>", "<a a=\"2\" b=\"1\"></a>"}, // attributes in name order
        {u"<r>\n  <c>1</c>\n  tail\n</r>", "<r>tail</r>"},  // text after the last child wins
        {u"<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<?pi x?><r><c></c></r>", "<r><c></c></r>"},
        {u"<r>\U0001F600</r>", "<r>\xF0\x9F\x98\x80</r>"},
        {u"<r>text<c>1</c></r>", "null"}, // text before a child element
        {u"<!-- only a comment -->", "null"},
        {u"", "null"},
        {u"<a>", "null"},
        {u"<a><b>x</b>", "null"},
        {u"<a></b>", "null"},
        {u"<a>1</a><b>2</b>", "null"},
        {u"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", "null"},
    };
    for (const Case& c : cases) {
        XoString error;
        XoConfigNodePtr t = XoConfigNode::parse(c.xml, &error);
        EXPECT_EQ(compact(t), c.expected) << utf8(c.xml);
        // Checks both directions: a tree comes with an empty error, and a missing tree comes with
        // a reason.
        EXPECT_EQ(error.isEmpty(), t.get() != nullptr) << utf8(c.xml) << ": " << utf8(error);
    }
}

TEST_F(ConfigXmlTest, CommentsAttachToTheirElements) {
    // A comment belongs to the next tag after it. Both a1 and a2 stand before the start tag of a,
    // "in a" stands before its end tag, and the last comment follows the root's end tag, so no
    // element receives it.
    XoConfigNodePtr t = XoConfigNode::parse(u"<!--head--><r><!--a1--><!--a2--><a>x<!--in a--></a>"
                                            u"<!--b--><b><c></c><!--end b--></b><!--end r--></r>"
                                            u"<!--dropped-->");
    ASSERT_TRUE(t);
    // Brackets around each comment make "[a1][a2]" differ from a single comment with the joined
    // text.
    auto list = [](const std::vector<XoString>& v) {
        std::string s;
        for (const XoString& c : v) {
            s += '[';
            s += utf8(c);
            s += ']';
        }
        return s;
    };
    EXPECT_EQ(list(t->getCommentsBefore()), "[head]");
    EXPECT_EQ(list(t->getCommentsAfter()), "[end r]");
    EXPECT_EQ(list(t->getChild(u"a")->getCommentsBefore()), "[a1][a2]");
    EXPECT_EQ(list(t->getChild(u"a")->getCommentsAfter()), "[in a]");
    EXPECT_EQ(list(t->getChild(u"b")->getCommentsBefore()), "[b]");
    EXPECT_EQ(list(t->getChild(u"b")->getCommentsAfter()), "[end b]");
}

TEST_F(ConfigXmlTest, DotDotRefusalDropsTheElement) {
    fs::path f = dir / "app.xml";
    // The ".." directly inside r stands in front of the child a, so onStart abandons the parse
    // before the text is ever offered to setValue.
    writeFile(f, "<r>..<a>..\\x<!--lost--><z>1</z></a><b>ok</b><c>a/../b</c></r>");
    // The root's text comes after a child: the whole parse fails.
    EXPECT_FALSE(XoConfigNode::load(path(f), false));
    // Here each ".." is the text of an element without children. Both z and c are refused and
    // removed from their parents, while y and b, their siblings, stay.
    writeFile(f, "<r><a><z>..</z><y>1</y></a><b>ok</b><c>a/../b</c></r>");
    XoConfigNodePtr t = XoConfigNode::load(path(f), false);
    EXPECT_EQ(compact(t), "<r><a><y>1</y></a><b>ok</b></r>");
    // A refused root has no parent to be removed from, so the load succeeds with an empty element.
    // The same file keeps its text once ".." is allowed.
    writeFile(f, "<r>../x</r>");
    EXPECT_EQ(compact(XoConfigNode::load(path(f), false)), "<r></r>"); // a root stays
    EXPECT_EQ(compact(XoConfigNode::load(path(f), true)), "<r>../x</r>");
}

TEST_F(ConfigXmlTest, TruncatedOrMalformedFilesFailWithAReason) {
    // Starts with the three bytes of a UTF-8 byte order mark, so the cuts below also go through
    // the middle of the mark.
    const std::string doc = "\xEF\xBB\xBF<Root>\n    <Server a=\"1\">\n        <X>1</X>\n"
                            "        <Y><![CDATA[y]]></Y>\n    </Server>\n</Root>\n";
    fs::path f = dir / "Server.xml";
    writeFile(f, doc);
    XoString error;
    ASSERT_TRUE(XoConfigNode::load(path(f), true, &error)) << utf8(error);

    // Every cut before the root's end tag is complete must fail.
    const size_t complete = doc.find("</Root>") + 7;
    // The limit is the position just behind the root's end tag, whose text is 7 characters long.
    // Cut 0 is an empty file; later cuts fall inside tags, text and the CDATA section, and the
    // final feed has to reject them.
    for (size_t cut = 0; cut < complete; ++cut) {
        writeFile(f, doc.substr(0, cut));
        error.clear();
        EXPECT_FALSE(XoConfigNode::load(path(f), true, &error)) << "cut at " << cut;
        EXPECT_FALSE(error.isEmpty()) << "cut at " << cut;
    }
    // The line break after the root's end tag is not needed for a complete document.
    writeFile(f, doc.substr(0, complete));
    EXPECT_TRUE(XoConfigNode::load(path(f)));

    // The mismatched end tag is on the second line. The search from position 0 is a test for a
    // prefix, so the column and Expat's own wording stay open.
    writeFile(f, "<Root>\n  <A>1</B>\n</Root>\n");
    EXPECT_FALSE(XoConfigNode::load(path(f), true, &error));
    EXPECT_EQ(utf8(error).rfind("line 2, column ", 0), 0u) << utf8(error);

    // One start tag more than the limit and no end tags. The last tag abandons the parse before
    // the end of input can complain about unclosed elements, so the reason must be the depth.
    std::string deep;
    for (int i = 0; i < kXoConfigMaxDepth + 1; ++i)
        deep += "<e>";
    writeFile(f, deep);
    EXPECT_FALSE(XoConfigNode::load(path(f), true, &error));
    EXPECT_NE(utf8(error).find("nested too deeply"), std::string::npos) << utf8(error);

    EXPECT_FALSE(XoConfigNode::load(path(dir / "missing.xml"), true, &error));
    EXPECT_EQ(utf8(error), "no such file");
    // Leaves out the error pointer, which load has to accept on its failure paths.
    EXPECT_FALSE(XoConfigNode::load(u""));
    EXPECT_FALSE(XoConfigNode::load(path(dir))); // a folder is no document
}

TEST_F(ConfigXmlTest, NestingWithinTheLimitLoads) {
    std::string doc;
    for (int i = 0; i < kXoConfigMaxDepth; ++i)
        doc += "<e>";
    // The innermost text makes the deepest permitted element carry a value. With exactly
    // kXoConfigMaxDepth elements, the size test in onStart passes for the last one, as one fewer
    // is open at that moment.
    doc += "x";
    for (int i = 0; i < kXoConfigMaxDepth; ++i)
        doc += "</e>";
    fs::path f = dir / "deep.xml";
    writeFile(f, doc);
    EXPECT_TRUE(XoConfigNode::load(path(f)));
}

// ---- Writing ----

// A file in the writer's own layout reads and saves back byte for byte.
const char kServerXml[] =
    "<!-- Server settings -->\n"
    "<Root>\n"
    "    <Server>\n"
    "        <!-- where the applications live -->\n"
    "        <AppsDir>${ROOT}/applications</AppsDir>\n"
    "        <Banner><![CDATA[<b>Welcome</b>]]></Banner>\n"
    "        <Empty></Empty>\n"
    "        <HostPort secure=\"false\" zone=\"${ROOT}\">:1111<!-- admin port "
    "--></HostPort>\n"
    "        <Quote>a &lt; b &amp; &quot;c&quot; &apos;d&apos;</Quote>\n"
    "        <List>\n"
    "            <Item name=\"a\">1</Item>\n"
    "            <Item name=\"b&lt;\">\xC3\xA9\xF0\x9F\x98\x80</Item>\n"
    "\n"
    "            <!-- more items go here -->\n"
    "        </List>\n"
    "    </Server>\n"
    "</Root>\n";

TEST_F(ConfigXmlTest, RoundTripKeepsLayoutCommentsAndReferences) {
    // The symbol gives the reference a value that differs from its stored form, so the comparisons
    // below show which of the two each writer uses.
    XoConfigSymbols::set(u"ROOT", u"/srv/zym");
    fs::path in = dir / "in.xml";
    fs::path out = dir / "out.xml";
    writeFile(in, kServerXml);
    XoString error;
    XoConfigNodePtr t = XoConfigNode::load(path(in), true, &error);
    ASSERT_TRUE(t) << utf8(error);
    ASSERT_TRUE(t->save(path(out), &error)) << utf8(error);
    // The equality covers the indents, the attribute order, the comment kept on the value's line
    // and the blank line before the comment that ends the list.
    EXPECT_EQ(readFile(out), kServerXml);

    // The compact form resolves ${ROOT} in text and attributes and leaves the comments out.
    EXPECT_EQ(compact(t), "<Root><Server><AppsDir>/srv/zym/applications</AppsDir>"
                          "<Banner><![CDATA[<b>Welcome</b>]]></Banner><Empty></Empty>"
                          "<HostPort secure=\"false\" zone=\"/srv/zym\">:1111</HostPort>"
                          "<Quote>a &lt; b &amp; &quot;c&quot; &apos;d&apos;</Quote>"
                          "<List><Item name=\"a\">1</Item><Item name=\"b&lt;\">"
                          "\xC3\xA9\xF0\x9F\x98\x80</Item></List></Server></Root>");

    // The compact form with the texts as stored keeps the references.
    EXPECT_EQ(utf8(t->toStoredXml()), "<Root><Server><AppsDir>${ROOT}/applications</AppsDir>"
                                      "<Banner><![CDATA[<b>Welcome</b>]]></Banner><Empty></Empty>"
                                      "<HostPort secure=\"false\" zone=\"${ROOT}\">:1111</HostPort>"
                                      "<Quote>a &lt; b &amp; &quot;c&quot; &apos;d&apos;</Quote>"
                                      "<List><Item name=\"a\">1</Item><Item name=\"b&lt;\">"
                                      "\xC3\xA9\xF0\x9F\x98\x80</Item></List></Server></Root>");

    // Saving the loaded copy again changes nothing.
    XoConfigNodePtr again = XoConfigNode::load(path(out));
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->save(path(out)));
    EXPECT_EQ(readFile(out), kServerXml);
}

TEST_F(ConfigXmlTest, WriterEscapesWhatItWrites) {
    XoConfigNodePtr root(new XoConfigNode(u"R"));
    root->setAttribute(u"a", u"<\"&'>");
    // The mark that ends a CDATA section cannot stand inside one, so the writer splits it: the
    // first section holds "x]]" and the second ">y".
    root->getChild(u"C", true)->setValue(u"x]]>y", true);
    // XML 1.0 has no way to hold this control character, so it is missing from the file while the
    // blank after it stays.
    root->getChild(u"Bad", true)->setValue(u"ctl\x01 char");
    fs::path out = dir / "w.xml";
    ASSERT_TRUE(root->save(path(out)));
    EXPECT_EQ(readFile(out), "<R a=\"&lt;&quot;&amp;&apos;&gt;\">\n"
                             "    <C><![CDATA[x]]]]><![CDATA[>y]]></C>\n"
                             "    <Bad>ctl char</Bad>\n"
                             "</R>\n");
    XoConfigNodePtr back = XoConfigNode::load(path(out));
    ASSERT_TRUE(back);
    EXPECT_EQ(utf8(back->getAttribute(u"a")), "<\"&'>");
    // The two sections arrive as separate chunks, which onText joins into one value again.
    EXPECT_EQ(utf8(back->getChild(u"C")->getValue()), "x]]>y");
}

TEST_F(ConfigXmlTest, EmptyCDataKeepsItsFormOverSaves) {
    const char* saved = "<R>\n"
                        "    <Empty><![CDATA[]]></Empty>\n"
                        "    <Blank><![CDATA[]]></Blank>\n"
                        "    <Plain></Plain>\n"
                        "    <Parent>\n"
                        "        <C>1</C>\n"
                        "    </Parent>\n"
                        "</R>\n";
    // The two blanks in Blank are dropped by onText, but the section still sets the CDATA flag, so
    // Blank is saved like Empty. Plain has no section and keeps its ordinary form. The section in
    // Parent comes after a child and is ignored.
    XoConfigNodePtr t = XoConfigNode::parse(u"<R><Empty><![CDATA[]]></Empty>"
                                            u"<Blank><![CDATA[  ]]></Blank><Plain/>"
                                            u"<Parent><C>1</C><![CDATA[]]></Parent></R>");
    ASSERT_TRUE(t);
    fs::path out = dir / "cdata.xml";
    // The first round looks at the parsed tree, the second at the one loaded from the file that
    // the first round saved.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(t->getChild(u"Empty") && t->getChild(u"Blank") && t->getChild(u"Plain"));
        EXPECT_TRUE(t->getChild(u"Empty")->isCData());
        EXPECT_TRUE(t->getChild(u"Blank")->isCData());
        EXPECT_FALSE(t->getChild(u"Plain")->isCData());
        EXPECT_TRUE(t->getChild(u"Empty")->getValue().isEmpty());
        // With true the value comes back in its XML form, so an empty CDATA value can be told from
        // an empty plain one.
        EXPECT_EQ(utf8(t->getChild(u"Empty")->getValue(true)), "<![CDATA[]]>");
        // An empty section after the children adds no text and keeps them.
        ASSERT_TRUE(t->getChild(u"Parent"));
        EXPECT_TRUE(t->getChild(u"Parent")->hasChildren());
        ASSERT_TRUE(t->save(path(out)));
        EXPECT_EQ(readFile(out), saved);
        t = XoConfigNode::load(path(out));
        ASSERT_TRUE(t);
    }
}

TEST_F(ConfigXmlTest, AttributeBlanksSurviveASave) {
    // A reader turns tab, line feed and carriage return in an attribute into blanks;
    // written as references they come back as they were.
    XoConfigNodePtr t = XoConfigNode::parse(u"<R a=\"1&#9;2&#10;3&#13;4 5\"/>");
    ASSERT_TRUE(t);
    // Character references are resolved after the blanks are normalised, so the control characters
    // reach the tree as they are.
    EXPECT_EQ(utf8(t->getAttribute(u"a")), "1\t2\n3\r4 5");
    fs::path out = dir / "attribute.xml";
    ASSERT_TRUE(t->save(path(out)));
    // The blank before the 5 is an ordinary one and needs no reference.
    EXPECT_EQ(readFile(out), "<R a=\"1&#9;2&#10;3&#13;4 5\"></R>\n");
    XoConfigNodePtr back = XoConfigNode::load(path(out));
    ASSERT_TRUE(back);
    EXPECT_EQ(utf8(back->getAttribute(u"a")), "1\t2\n3\r4 5");
    // The compact writer must escape attributes the same way, or its text would parse back with
    // blanks in place of the three characters.
    XoConfigNodePtr compact = XoConfigNode::parse(t->toXml());
    ASSERT_TRUE(compact);
    EXPECT_EQ(utf8(compact->getAttribute(u"a")), "1\t2\n3\r4 5");
}

TEST_F(ConfigXmlTest, SaveReplacesTheFileThroughATemporaryOne) {
    fs::path f = dir / "Server.xml";
    writeFile(f, "old content");
    ::chmod(f.c_str(), 0640);
    XoConfigNodePtr t = XoConfigNode::parse(u"<Root><A>1</A></Root>");
    XoString error;
    ASSERT_TRUE(t->save(path(f), &error)) << utf8(error);
    EXPECT_EQ(readFile(f), "<Root>\n    <A>1</A>\n</Root>\n");
    // 0640 was taken over from the old file; a new file would have received 0644.
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++files;
    EXPECT_EQ(files, 1); // no temporary file is left behind

    // Account files are private whatever the file they replace.
    fs::path users = dir / "Users.xml";
    writeFile(users, "x");
    ::chmod(users.c_str(), 0644);
    ASSERT_TRUE(t->save(path(users)));
    // The old file had 0644, so this shows that the name overrides the inherited permission.
    EXPECT_EQ(fs::status(users).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    fs::path fresh = dir / "sub.xml";
    // The overload with an explicit permission looks at neither the old file nor the name.
    ASSERT_TRUE(t->save(path(fresh), 0600u));
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigXmlTest, FailedSavesAreReportedAndLeaveTheOldFile) {
    XoConfigNodePtr t = XoConfigNode::parse(u"<Root><A>1</A></Root>");
    XoString error;

    // The folder is a plain file.
    fs::path plain = dir / "plain";
    writeFile(plain, "x");
    // The parent of the target is a plain file, so no file can be created below it, not even a
    // temporary one.
    EXPECT_FALSE(t->save(path(plain / "Server.xml"), &error));
    EXPECT_FALSE(error.isEmpty());

    // The target is a folder: the rename fails and the temporary file goes.
    fs::path folder = dir / "Server.xml";
    fs::create_directories(folder);
    error.clear();
    EXPECT_FALSE(t->save(path(folder), &error));
    EXPECT_NE(utf8(error).find("rename"), std::string::npos) << utf8(error);
    EXPECT_TRUE(fs::is_directory(folder));
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++files;
    // The two entries are the plain file and the folder named Server.xml; a temporary file left
    // behind would be a third.
    EXPECT_EQ(files, 2);

    // A read-only file stays, also for the superuser.
    {
        fs::path locked = dir / "locked.xml";
        writeFile(locked, "old");
        ::chmod(locked.c_str(), 0444);
        // A rename needs write permission on the folder, not on the file it replaces, so the
        // system would not refuse this save because of mode 0444.
        EXPECT_FALSE(t->save(path(locked), &error));
        EXPECT_EQ(readFile(locked), "old");
        fs::remove(locked);
    }

    // A tree that is no XML is not written.
    fs::path f = dir / "bad.xml";
    writeFile(f, "old");
    // Each case breaks one rule: a blank in an element name, a digit at its start, markup
    // characters in an attribute name, two hyphens in a comment and a hyphen at its end. A null
    // leaves that part out.
    struct Case {
        const char16_t* element;
        const char16_t* attribute;
        const char16_t* comment;
    } cases[] = {{u"a b", nullptr, nullptr},
                 {u"9x", nullptr, nullptr},
                 {u"ok", u"x=\"", nullptr},
                 {u"ok", nullptr, u"a--b"},
                 {u"ok", nullptr, u"ends-"}};
    // The root is valid and the offending part sits in its child, so the check has to descend to
    // find it. Each case starts from a new tree, so one cannot cause the refusal of the next.
    for (const Case& c : cases) {
        XoConfigNodePtr bad = XoConfigNode::parse(u"<Root></Root>");
        XoConfigNodePtr child = bad->getChild(c.element, true);
        if (c.attribute) child->setAttribute(c.attribute, u"v");
        if (c.comment) child->addCommentBefore(c.comment);
        error.clear();
        EXPECT_FALSE(bad->save(path(f), &error)) << utf8(c.element);
        EXPECT_FALSE(error.isEmpty());
        // The check comes before the file is replaced, so the old content survives every case.
        EXPECT_EQ(readFile(f), "old");
    }
}

TEST_F(ConfigXmlTest, EmptyPathWritesToStandardError) {
    XoConfigNodePtr t = XoConfigNode::parse(u"<Root><A>1</A></Root>");
    ::testing::internal::CaptureStderr();
    // An empty path picks standard error instead of a file, with the same indented layout.
    bool ok = t->save(u"");
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, "<Root>\n    <A>1</A>\n</Root>\n");
}

TEST_F(ConfigXmlTest, EscapingHelpers) {
    // Without the attribute flag a tab stays as it is; the control character is dropped here too.
    EXPECT_EQ(utf8(escapeXml(u"\"&'<>x\t\x01")), "&quot;&amp;&apos;&lt;&gt;x\t");
    struct Case {
        const char16_t* in;
        const char* out;
    } cases[] = {
        {u"&quot;&amp;&apos;&lt;&gt;", "\"&'<>"},
        {u"&amp;lt;", "&lt;"},
        {u"& &am &amp", "& &am &amp"},
        {u"a&#38;b", "a&#38;b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(unescapeXml(c.in)), c.out) << utf8(c.in);

    // Two levels of indent need 8 characters and the buffer has room for 4, so it grows to 8 +
    // 4096 = 4104. The ten digits bring the length to 18, which fits without growing again.
    XoConfigBuffer b(4);
    b.writeIndent(2);
    b.append("0123456789");
    EXPECT_EQ(std::string(b.data(), static_cast<size_t>(b.length())), "        0123456789");
    EXPECT_EQ(b.capacity(), 8 + 4096); // grown once, to the need plus 4096
}

} // namespace
