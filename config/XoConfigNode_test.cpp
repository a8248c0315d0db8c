/*
 * Checks the configuration tree through its public calls: look-ups, editing, copying, merging,
 * typed reading and change callbacks. The tests build a tree from XML text with tree() or by hand,
 * act on it, and compare its serialized form or text with a literal. Many use a table of Case rows
 * and stream the input into the failure message. Symbols live in one process-wide table, so the
 * fixture empties it around each test.
 */
#include "config/XoConfigNode.h"
#include "config/XoConfigSymbols.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

std::string utf8(const XoString& s) {
    return s.toUtf8().c_str();
}

// A parse failure is recorded but does not stop the test, and the caller then gets null. compact()
// and text() accept that null; a direct root-> call does not.
XoConfigNodePtr tree(const char16_t* xml) {
    XoString error;
    XoConfigNodePtr t = XoConfigNode::parse(xml, &error);
    EXPECT_TRUE(t) << utf8(error);
    return t;
}

// A missing node becomes the word null, so a table row can expect absence.
std::string compact(const XoConfigNodePtr& n) {
    return n ? utf8(n->toXml()) : "null";
}

std::string text(const XoConfigNodePtr& n) {
    return n ? utf8(n->getValue()) : "null";
}

// Clears the symbols before a test, so that leftovers cannot resolve a reference, and after it, so
// that entries such as DOTS do not leak out.
class ConfigNodeTest : public ::testing::Test {
protected:
    void SetUp() override { XoConfigSymbols::clear(); }
    void TearDown() override { XoConfigSymbols::clear(); }
};

// ---- Look-ups ----

TEST_F(ConfigNodeTest, ChildByElementAndNameAttribute) {
    // The order of the children matters: an empty nameValue asks for the first child of that
    // element, here a, and not for the nameless one, b.
    XoConfigNodePtr root = tree(u"<Root><VirtualHost name=\"_defaultVHost_\">a</VirtualHost>"
                                u"<VirtualHost>b</VirtualHost><VirtualHost name=\"other\">c"
                                u"</VirtualHost><Other>d</Other></Root>");
    struct Case {
        const char16_t* element;
        const char16_t* nameValue;
        const char* expected;
    } cases[] = {
        {u"VirtualHost", u"", "a"},
        {u"VirtualHost", u"_defaultVHost_", "a"},
        {u"VirtualHost", u"_DefaultVHost_", "null"}, // exact comparison
        {u"VirtualHost", u"other", "c"},
        {u"virtualhost", u"", "null"}, // element names are case-sensitive
        {u"Other", u"", "d"},
        {u"Missing", u"", "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(root->getChildByName(c.element, c.nameValue)), c.expected)
            << utf8(c.element) << ":" << utf8(c.nameValue);
    EXPECT_EQ(root->getChildren(u"VirtualHost").size(), 3u);
    EXPECT_EQ(text(root->getChild(u"VirtualHost")), "a");
}

// A path starts below the root, so Root itself is not written in it. Each step is an element with
// an optional :name part; without that part the first match is followed, so Server/VHost/Dir gives
// one and Server/VHost:b/Dir gives two.
TEST_F(ConfigNodeTest, PathLookups) {
    XoConfigNodePtr root =
        tree(u"<Root><Server><AdminServer><HostPort>:1111</HostPort></AdminServer>"
             u"<VHost name=\"a\"><Dir>one</Dir></VHost><VHost name=\"b\"><Dir>two</Dir></VHost>"
             u"</Server></Root>");
    struct Case {
        const char16_t* path;
        const char* expected;
    } cases[] = {
        {u"Server/AdminServer/HostPort", ":1111"},
        {u"/Server//AdminServer/HostPort/", ":1111"}, // empty elements are skipped
        {u"Server/VHost/Dir", "one"},
        {u"Server/VHost:b/Dir", "two"},
        {u"Server/VHost:c/Dir", "null"},
        {u"Server/Missing/HostPort", "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(findConfigNode(root, c.path)), c.expected) << utf8(c.path);
    EXPECT_EQ(findConfigNode(root, u"").get(), root.get());
    EXPECT_FALSE(findConfigNode(XoConfigNodePtr(), u"Server"));

    // These helpers take a null parent, so calls can be nested without testing each level: a
    // missing node ends in the default, null or an empty list.
    XoConfigNodePtr server = getConfigChild(root, u"Server");
    EXPECT_EQ(utf8(getConfigValue(getConfigChild(server, u"AdminServer"), u"HostPort")), ":1111");
    EXPECT_EQ(utf8(getConfigValue(server, u"Nothing", u"dflt")), "dflt");
    EXPECT_FALSE(getConfigChild(XoConfigNodePtr(), u"Server"));
    EXPECT_TRUE(getConfigChildren(XoConfigNodePtr(), u"x").empty());
    EXPECT_EQ(getConfigChildren(server, u"VHost").size(), 2u);

    XoString element, nameValue;
    // The first colon separates, so a name value may itself contain colons. A key without one must
    // empty nameValue, which still holds a:b by the second call.
    splitConfigKey(u"VHost:a:b", element, nameValue);
    EXPECT_EQ(utf8(element), "VHost");
    EXPECT_EQ(utf8(nameValue), "a:b");
    splitConfigKey(u"VHost", element, nameValue);
    EXPECT_EQ(utf8(element), "VHost");
    EXPECT_TRUE(nameValue.isEmpty());
}

TEST_F(ConfigNodeTest, CreatingChildren) {
    XoConfigNodePtr root(new XoConfigNode(u"Root"));
    // The true argument creates the child when there is none; asking twice returns the same node
    // and adds no duplicate.
    XoConfigNodePtr a = root->getChild(u"A", true);
    ASSERT_TRUE(a);
    EXPECT_EQ(root->getChild(u"A", true).get(), a.get());
    XoConfigNodePtr v = root->getChildByName(u"V", u"x", true);
    EXPECT_EQ(utf8(v->getAttribute(u"name")), "x");
    EXPECT_EQ(v->getDepth(), 1);
    EXPECT_EQ(v->getParent(), root.get());
    EXPECT_EQ(compact(root), "<Root><A></A><V name=\"x\"></V></Root>");
}

// ---- Text, children and attributes ----

TEST_F(ConfigNodeTest, TextAndChildrenExcludeEachOther) {
    XoConfigNodePtr n(new XoConfigNode(u"N"));
    n->setValue(u"5");
    // A node holds either text or children: adding C drops the 5, and setting the text again drops
    // C.
    n->addChild(new XoConfigNode(u"C"));
    EXPECT_TRUE(n->getValue().isEmpty());
    n->setValue(u"5");
    EXPECT_FALSE(n->hasChildren());
    EXPECT_EQ(utf8(n->getValue()), "5");
}

TEST_F(ConfigNodeTest, SetValueRules) {
    XoConfigSymbols::set(u"DOTS", u"..");
    // A refused value must change nothing, so the rows with ok false expect old in both forms.
    // Blanks are trimmed before the CDATA markers are looked for, and text after the closing
    // marker, or a missing one, is refused. With DOTS set, ${DOTS}/x reads as ../x while the raw
    // form keeps the reference.
    struct Case {
        const char16_t* text;
        bool cdata;
        bool allowDotDot;
        bool ok;
        const char* value;
        const char* raw;
        bool cdataAfter;
    } cases[] = {
        {u"  a b  ", false, true, true, "a b", "a b", false},
        {u"  <![CDATA[a<b]]>  ", false, true, true, "a<b", "a<b", true},
        {u"<![CDATA[a]]>x", false, true, false, "old", "old", false},
        {u"<![CDATA[a", false, true, false, "old", "old", false},
        {u" x ", true, true, true, "x", "x", true},
        {u"..\\x", false, false, false, "old", "old", false},
        {u"${DOTS}/x", false, false, false, "old", "old", false}, // checked after substitution
        {u"a..b", false, true, true, "a..b", "a..b", false},
        {u"${DOTS}/x", false, true, true, "../x", "${DOTS}/x", false},
    };
    for (const Case& c : cases) {
        XoConfigNodePtr n(new XoConfigNode(u"N"));
        n->setValue(u"old");
        EXPECT_EQ(n->setValue(c.text, c.cdata, c.allowDotDot), c.ok) << utf8(c.text);
        EXPECT_EQ(utf8(n->getValue()), c.value) << utf8(c.text);
        EXPECT_EQ(utf8(n->getRawValue()), c.raw) << utf8(c.text);
        EXPECT_EQ(n->isCData(), c.cdataAfter) << utf8(c.text);
    }
    XoConfigNodePtr n(new XoConfigNode(u"N"));
    EXPECT_TRUE(n->setAttribute(u"a", u"..")); // attributes are never refused
    XoString out = u"kept";
    EXPECT_FALSE(n->findAttribute(u"b", out));
    EXPECT_EQ(utf8(out), "kept");
    EXPECT_TRUE(n->findAttribute(u"a", out));
    EXPECT_EQ(utf8(out), "..");
}

TEST_F(ConfigNodeTest, ValueInXmlForm) {
    XoConfigNodePtr n(new XoConfigNode(u"N"));
    n->setValue(u"a<b & \"c\" 'd'");
    EXPECT_EQ(utf8(n->getValue(true)), "a&lt;b &amp; &quot;c&quot; &apos;d&apos;");
    // A CDATA section cannot contain its own end marker, so the text is split: the first section
    // ends after x]] and a second one starts with >y.
    n->setValue(u"x]]>y", true);
    EXPECT_EQ(utf8(n->getValue(true)), "<![CDATA[x]]]]><![CDATA[>y]]>");
}

TEST_F(ConfigNodeTest, RemovingAndAddingChildren) {
    XoConfigNodePtr root = tree(u"<R><A>1</A><B>2</B></R>");
    XoConfigNodePtr a = root->getChild(u"A");
    // Same element name but a different object: removal goes by identity, not by name.
    XoConfigNode stranger(u"A");
    EXPECT_FALSE(root->removeChild(&stranger));
    EXPECT_TRUE(root->removeChild(a.get()));
    EXPECT_EQ(a->getParent(), nullptr); // still alive through a, no longer attached
    EXPECT_EQ(compact(root), "<R><B>2</B></R>");

    EXPECT_TRUE(root->addChild(a.get(), 0));
    EXPECT_TRUE(root->addChild(new XoConfigNode(u"Z"), 99));
    EXPECT_EQ(compact(root), "<R><A>1</A><B>2</B><Z></Z></R>");
    EXPECT_FALSE(root->addChild(nullptr));
    EXPECT_FALSE(root->addChild(root.get()));
    EXPECT_FALSE(a->addChild(root.get())); // an ancestor would make a cycle
}

TEST_F(ConfigNodeTest, OverrideProtectsTheSubtree) {
    // Protection passes downwards, so C under G/P is locked without an attribute of its own, but
    // not upwards, so the root stays overridable. NO counts like no, while yes and an empty value
    // leave a node open.
    XoConfigNodePtr root =
        tree(u"<R><G override=\"NO\"><P><C>x</C></P></G><H override=\"yes\"><C>y</C></H>"
             u"<I override=\"\"><C>z</C></I></R>");
    EXPECT_FALSE(findConfigNode(root, u"G/P/C")->isOverridable());
    EXPECT_FALSE(findConfigNode(root, u"G")->isOverridable());
    EXPECT_TRUE(findConfigNode(root, u"H/C")->isOverridable());
    EXPECT_TRUE(findConfigNode(root, u"I/C")->isOverridable());
    EXPECT_TRUE(root->isOverridable());
}

TEST_F(ConfigNodeTest, DeepCopyAndAssignment) {
    XoConfigSymbols::set(u"S", u"sub");
    XoConfigNodePtr root = tree(u"<!--c--><R a=\"${S}\"><A>1</A><B><C>2</C></B></R>");
    XoConfigNodePtr copy(root->copy());
    EXPECT_EQ(compact(copy), compact(root));
    EXPECT_EQ(copy->getParent(), nullptr);
    EXPECT_EQ(copy->getCommentsBefore().size(), 1u);
    // Serialized XML shows the substituted value sub, so the raw form is compared separately to
    // prove that the reference itself was copied.
    EXPECT_EQ(utf8(copy->getAttributes().at(u"a").raw), "${S}");
    findConfigNode(copy, u"B/C")->setValue(u"changed");
    EXPECT_EQ(text(findConfigNode(root, u"B/C")), "2");

    // Assigning from a node's own child keeps the node in its parent.
    XoConfigNodePtr b = root->getChild(u"B");
    *b = *b->getChild(u"C");
    // The source C belongs to b and goes away with b's old children, so the assignment has to
    // secure its content first. b also takes over C's element name, which is why B turns into C in
    // the parent.
    EXPECT_EQ(b->getParent(), root.get());
    EXPECT_EQ(compact(root), "<R a=\"sub\"><A>1</A><C>2</C></R>");
    *b = *b;
    EXPECT_EQ(compact(root), "<R a=\"sub\"><A>1</A><C>2</C></R>");
}

// ---- Merging ----

TEST_F(ConfigNodeTest, MergeModes) {
    // Leaves with the same element and name attribute are replaced as a group: with A=1, A=2 and B
    // in the base and A=3 in the overlay, both old A nodes go and the new one is appended after B.
    // With addOnly the base's own leaves win and missing ones are added. Subtrees are paired the
    // same way and merged inside, and overlay attributes are copied even in add-only mode.
    struct Case {
        const char* what;
        const char16_t* base;
        const char16_t* overlay;
        bool addOnly;
        const char* expected;
    } cases[] = {
        {"leaves replace all same-named leaves", u"<R><A>1</A><A>2</A><B>x</B></R>",
         u"<R><A>3</A></R>", false, "<R><B>x</B><A>3</A></R>"},
        {"add-only keeps what the base has", u"<R><A>1</A><A>2</A><B>x</B></R>", u"<R><A>3</A></R>",
         true, "<R><A>1</A><A>2</A><B>x</B></R>"},
        {"protected leaves stay, new ones are appended", u"<R><A override=\"no\">1</A></R>",
         u"<R><A>3</A><C>4</C></R>", false, "<R><A override=\"no\">1</A><C>4</C></R>"},
        {"subtrees merge by name attribute",
         u"<R><S><V name=\"a\"><X>1</X></V><V name=\"b\"><X>2</X></V></S></R>",
         u"<R><S><V name=\"b\" extra=\"y\"><X>9</X><Y>new</Y></V></S></R>", false,
         "<R><S><V name=\"a\"><X>1</X></V><V extra=\"y\" name=\"b\"><X>9</X><Y>new</Y></V></S>"
         "</R>"},
        {"add-only adds missing leaves and copies attributes",
         u"<R><S><V name=\"a\"><X>1</X></V><V name=\"b\"><X>2</X></V></S></R>",
         u"<R><S><V name=\"b\" extra=\"y\"><X>9</X><Y>new</Y></V></S></R>", true,
         "<R><S><V name=\"a\"><X>1</X></V><V extra=\"y\" name=\"b\"><X>2</X><Y>new</Y></V></S>"
         "</R>"},
        {"a missing subtree is copied", u"<R><A>1</A></R>", u"<R><T><U>2</U></T></R>", false,
         "<R><A>1</A><T><U>2</U></T></R>"},
        {"a missing subtree is copied in add-only mode too", u"<R><A>1</A></R>",
         u"<R><T><U>2</U></T></R>", true, "<R><A>1</A><T><U>2</U></T></R>"},
        {"a protected subtree is left alone", u"<R><S override=\"no\"><X>1</X></S></R>",
         u"<R><S><X>2</X><Z>3</Z></S></R>", false, "<R><S override=\"no\"><X>1</X></S></R>"},
        {"replaced leaves match the name attribute ignoring case",
         u"<R><P name=\"Live\">1</P><P name=\"vod\">2</P></R>", u"<R><P name=\"live\">3</P></R>",
         false, "<R><P name=\"vod\">2</P><P name=\"live\">3</P></R>"},
        {"root names compare ignoring case", u"<Root><A>1</A></Root>", u"<ROOT><A>2</A></ROOT>",
         false, "<Root><A>2</A></Root>"},
        {"other root names give nothing", u"<Root><A>1</A></Root>", u"<Server><A>2</A></Server>",
         false, "null"},
    };
    for (const Case& c : cases) {
        XoConfigNodePtr base = tree(c.base);
        XoConfigNodePtr overlay = tree(c.overlay);
        // Both inputs are serialized first, because the result must be a new tree: base and
        // overlay have to read the same after the merge.
        std::string baseBefore = compact(base), overlayBefore = compact(overlay);
        EXPECT_EQ(compact(XoConfigNode::merge(base, overlay, c.addOnly)), c.expected) << c.what;
        EXPECT_EQ(compact(base), baseBefore) << c.what;
        EXPECT_EQ(compact(overlay), overlayBefore) << c.what;
    }
    XoConfigNodePtr base = tree(u"<R><A>1</A></R>");
    EXPECT_EQ(compact(XoConfigNode::merge(base, XoConfigNodePtr(), false)), "<R><A>1</A></R>");
    EXPECT_FALSE(XoConfigNode::merge(XoConfigNodePtr(), base, false));
}

TEST_F(ConfigNodeTest, MergeIntoInPlace) {
    XoConfigNodePtr root = tree(u"<R><S><A>1</A></S></R>");
    XoConfigNodePtr other = tree(u"<S><A><X>2</X></A><B>3</B></S>");
    XoConfigNodePtr s = root->getChild(u"S");
    EXPECT_TRUE(s->mergeInto(*other));
    EXPECT_EQ(compact(root), "<R><S><A><X>2</X></A><B>3</B></S></R>");
    EXPECT_FALSE(s->mergeInto(*tree(u"<T></T>")));

    // A protected source replaces the node in its parent.
    XoConfigNodePtr locked = tree(u"<S override=\"no\"><Z>9</Z></S>");
    // The result is checked through root, which now holds the replacement in the place of s.
    EXPECT_TRUE(s->mergeInto(*locked));
    EXPECT_EQ(compact(root), "<R><S override=\"no\"><Z>9</Z></S></R>");
    EXPECT_FALSE(tree(u"<S></S>")->mergeInto(*locked)); // a root cannot be replaced
}

// ---- Typed readers ----

TEST_F(ConfigNodeTest, GetConfigIntClamps) {
    // The calls use default 7 and the range 1 to 10, both ends allowed. Clamping turns 20 into 10
    // and -3 into 1; without it an outside number gives 7. Text that is no number counts as 0, so
    // x gives 1 when clamped and 7 otherwise, while empty text gives the default.
    struct Case {
        const char16_t* value; // null: no such child
        bool clamp;
        int32_t expected;
    } cases[] = {
        {u"5", false, 5},    {u"20", true, 10},  {u"20", false, 7}, {u"", true, 7},
        {nullptr, true, 7},  {u"x", true, 1},    {u"x", false, 7},  {u"-3", true, 1},
        {u" 8abc", true, 8}, {u"10", false, 10}, {u"1", false, 1},
    };
    for (const Case& c : cases) {
        XoConfigNodePtr parent(new XoConfigNode(u"P"));
        if (c.value) parent->getChild(u"K", true)->setValue(c.value);
        EXPECT_EQ(getConfigInt(parent, u"K", 7, 1, 10, c.clamp), c.expected)
            << (c.value ? utf8(c.value) : "absent") << " clamp " << c.clamp;
    }
    EXPECT_EQ(getConfigInt(XoConfigNodePtr(), u"K", 7, 1, 10, true), 7);
}

TEST_F(ConfigNodeTest, TypedReadersKeepTheDefaultWithoutText) {
    // Integer readers stop at the first character that does not fit, so 2.5e3x is 2, while the
    // double is 2500. Signed 32-bit values saturate. The unsigned 32-bit reader keeps 4000000000
    // but gives 0x80000000 for -9000000000, which is the bit pattern of INT32_MIN and not the
    // number's low 32 bits.
    struct Case {
        const char16_t* value;
        int32_t asInt;
        uint32_t asUInt;
        int64_t asInt64;
        uint64_t asUInt64;
        double asDouble;
        bool asBool;
    } cases[] = {
        {u"42", 42, 42, 42, 42, 42.0, false},
        {u" -1", -1, UINT32_MAX, -1, UINT64_MAX, -1.0, false},
        {u"4000000000", INT32_MAX, 4000000000u, 4000000000, 4000000000u, 4e9, false},
        {u"-9000000000", INT32_MIN, 0x80000000u, -9000000000, static_cast<uint64_t>(-9000000000),
         -9e9, false},
        {u"2.5e3x", 2, 2, 2, 2, 2500.0, false},
        {u"abc", 0, 0, 0, 0, 0.0, false},
        {u"TRUE", 0, 0, 0, 0, 0.0, true},
        {u"yes", 0, 0, 0, 0, 0.0, false},
    };
    for (const Case& c : cases) {
        XoConfigNodePtr n(new XoConfigNode(u"N"));
        n->setValue(c.value);
        // No row expects 9, and b starts as the opposite of its expected value, so a reader that
        // does not write its target is caught.
        int32_t i = 9, l = 9;
        uint32_t u = 9, ul = 9;
        int64_t i64 = 9;
        uint64_t u64 = 9;
        double d = 9;
        float f = 9;
        bool b = !c.asBool;
        XoString s;
        // The result tells that the node has text, not that the text is a number: it is true for
        // abc as well.
        EXPECT_TRUE(readConfigInt(n, i));
        readConfigLong(n, l);
        readConfigUInt(n, u);
        readConfigULong(n, ul);
        readConfigInt64(n, i64);
        readConfigUInt64(n, u64);
        readConfigDouble(n, d);
        readConfigFloat(n, f);
        readConfigBool(n, b);
        readConfigString(n, s);
        std::string v = utf8(c.value);
        EXPECT_EQ(i, c.asInt) << v;
        EXPECT_EQ(l, c.asInt) << v;
        EXPECT_EQ(u, c.asUInt) << v;
        EXPECT_EQ(ul, c.asUInt) << v;
        EXPECT_EQ(i64, c.asInt64) << v;
        EXPECT_EQ(u64, c.asUInt64) << v;
        EXPECT_DOUBLE_EQ(d, c.asDouble) << v;
        EXPECT_FLOAT_EQ(f, static_cast<float>(c.asDouble)) << v;
        EXPECT_EQ(b, c.asBool) << v;
        EXPECT_EQ(utf8(s), utf8(n->getValue())) << v;
        EXPECT_TRUE(hasConfigValue(n));
    }

    // No node, or no text: every target keeps its default.
    for (XoConfigNodePtr n : {XoConfigNodePtr(), XoConfigNodePtr(new XoConfigNode(u"Empty"))}) {
        int32_t i = 9;
        uint64_t u64 = 9;
        bool b = true;
        XoString s = u"default";
        EXPECT_FALSE(readConfigInt(n, i));
        EXPECT_FALSE(readConfigUInt64(n, u64));
        EXPECT_FALSE(readConfigBool(n, b));
        EXPECT_FALSE(readConfigString(n, s));
        EXPECT_FALSE(readNodeString(n.get(), s));
        EXPECT_FALSE(hasConfigValue(n));
        EXPECT_EQ(i, 9);
        EXPECT_EQ(u64, 9u);
        EXPECT_TRUE(b);
        EXPECT_EQ(utf8(s), "default");
    }

    XoConfigNodePtr p = tree(u"<P><On>True</On><Off>no</Off><Blank></Blank></P>");
    EXPECT_TRUE(getConfigBool(p, u"On", false));
    EXPECT_FALSE(getConfigBool(p, u"Off", true));
    EXPECT_TRUE(getConfigBool(p, u"Blank", true));
    EXPECT_FALSE(getConfigBool(p, u"Missing", false));
}

// ---- Editing by path ----

struct CallbackLog {
    int calls = 0;
    bool sawChanged = false;
    // Not owned, and read inside the callback, so it must be null or point to a live node.
    XoConfigNode* target = nullptr;
};

// The context must be the CallbackLog given to setChangeCallback, and must outlive the edits that
// can trigger the callback.
void noteChange(void* context) {
    auto* log = static_cast<CallbackLog*>(context);
    ++log->calls;
    if (log->target) log->sawChanged = log->target->isChanged();
}

TEST_F(ConfigNodeTest, SetConfigValueByPath) {
    XoConfigNodePtr root = tree(u"<Root><Server><Locked override=\"no\"><X>1</X></Locked>"
                                u"</Server></Root>");
    CallbackLog rootLog, serverLog;
    root->setChangeCallback(noteChange, &rootLog);
    XoConfigNodePtr server = root->getChild(u"Server");
    server->setChangeCallback(noteChange, &serverLog);

    // Missing steps are created on the way, and :a becomes a name attribute, so the same path
    // finds the node afterwards.
    EXPECT_TRUE(setConfigValue(root, u"Server/VHost:a/AppsDir", u"/srv/apps"));
    EXPECT_EQ(text(findConfigNode(root, u"Server/VHost:a/AppsDir")), "/srv/apps");
    EXPECT_EQ(serverLog.calls, 1); // the nearest callback above the target only
    EXPECT_EQ(rootLog.calls, 0);
    serverLog.target = findConfigNode(root, u"Server/VHost:a/AppsDir").get();
    EXPECT_TRUE(setConfigValue(root, u"Server/VHost:a/AppsDir", u"/other"));
    EXPECT_EQ(serverLog.calls, 2);
    // The changed flag is up while the callback runs and down again once the call returns, so a
    // callback can tell which node was edited.
    EXPECT_TRUE(serverLog.sawChanged);
    EXPECT_FALSE(serverLog.target->isChanged());
    EXPECT_EQ(text(findConfigNode(root, u"Server/VHost:a/AppsDir")), "/other");
    // Dropped before the later edits, because the one with an empty value removes this node and
    // the callback would then read a dead pointer.
    serverLog.target = nullptr;

    // This text is XML and is stored as a subtree: T becomes a child of Tree, hence the longer
    // path below.
    EXPECT_TRUE(setConfigValue(root, u"Server/Tree", u"<T><U>2</U></T>"));
    EXPECT_EQ(text(findConfigNode(root, u"Server/Tree/T/U")), "2");

    EXPECT_FALSE(setConfigValue(root, u"Server/Locked/X", u"2"));
    EXPECT_EQ(text(findConfigNode(root, u"Server/Locked/X")), "1");

    EXPECT_TRUE(setConfigValue(root, u"Server/VHost:a/AppsDir", u""));
    EXPECT_FALSE(findConfigNode(root, u"Server/VHost:a/AppsDir"));
    EXPECT_FALSE(setConfigValue(XoConfigNodePtr(), u"A", u"1"));
}

} // namespace
