#include "runtime/DiagnosticMessage.h"

#include "runtime/XoMessageCatalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string utf8(const XoString& s) {
    return s.toUtf8().c_str();
}

std::vector<std::string> argsOf(const DiagnosticMessage& m) {
    std::vector<std::string> out;
    for (const XoString& a : m.getArguments())
        out.push_back(utf8(a));
    return out;
}

} // namespace

TEST(DiagnosticMessage, SubclassesFixTheTypeAndKeepEverythingElse) {
    struct Case {
        DiagnosticMessage message;
        int32_t type;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {ErrorMessage(258, 0xc00004ff, u"A", u"B"), 3, {"A", "B"}},
        {WarningMessage(258, 0xc000045e), 2, {}},
        {WarningMessage(258, 0x40000495, u"a", u"b", u"c"), 2, {"a", "b", "c"}},
        {InformationMessage(258, 0x40000495, u"a"), 1, {"a"}},
        {InformationMessage(258, 0x40000495, u"a", u"b", u"c", u"d"), 1, {"a", "b", "c", "d"}},
        {DiagnosticMessage(0, 258, 0xc00004ff, std::vector<XoString>{u"x", u"y"}), 0, {"x", "y"}},
        {DiagnosticMessage(7, 258, 0xc00004ff, u"1", u"2", u"3", u"4"), 7, {"1", "2", "3", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.message.getType(), c.type);
        EXPECT_EQ(c.message.getCategory(), 258u);
        EXPECT_EQ(argsOf(c.message), c.args);
    }
    ErrorMessage e(258, 0xc00004ff, u"A", u"B");
    EXPECT_EQ(e.getId(), 0xc00004ffu);
    EXPECT_EQ(e.getEventCode(), 0x04ffu);
}

TEST(DiagnosticMessage, CopySwapAndAssignmentMoveTheWholeContents) {
    ErrorMessage a(258, 0xc00004ff, u"file", u"1");
    InformationMessage b(263, 0x40000496, u"adaptor");
    a.swap(b);
    EXPECT_EQ(a.getId(), 0x40000496u);
    EXPECT_EQ(a.getType(), 1);
    EXPECT_EQ(a.getCategory(), 263u);
    EXPECT_EQ(argsOf(a), std::vector<std::string>{"adaptor"});
    EXPECT_EQ(b.getId(), 0xc00004ffu);
    EXPECT_EQ(b.getType(), 3);
    EXPECT_EQ(b.getCategory(), 258u);
    EXPECT_EQ(argsOf(b), (std::vector<std::string>{"file", "1"}));

    DiagnosticMessage c(b);
    EXPECT_EQ(argsOf(c), argsOf(b));
    c = a;
    EXPECT_EQ(c.getId(), a.getId());
    EXPECT_EQ(argsOf(c), argsOf(a));
}

TEST(DiagnosticMessage, TextComesFromTheCatalogueWithItsInsertsFilled) {
    const IResourceMap& map = *ResourceMap::getResourceMap(ResourceMap::Messages);
    const XoString raw = map.text(0xc00004ff);
    ASSERT_NE(raw.find(u"%1"), -1) << "the shipped text of 0xc00004ff names the file";

    EXPECT_EQ(utf8(ErrorMessage(258, 0xc00004ff, u"a.cpp", u"7").getText()),
              utf8(map.text(0xc00004ff, u"a.cpp", u"7")));
    EXPECT_NE(ErrorMessage(258, 0xc00004ff, u"a.cpp", u"7").getText().find(u"a.cpp"), -1);
    // Without arguments the inserts stay as they are.
    EXPECT_EQ(utf8(ErrorMessage(258, 0xc00004ff).getText()), utf8(raw));
    // An id the catalogue lacks has no text, whatever the arguments.
    EXPECT_TRUE(ErrorMessage(258, 0xc0000fff, u"x").getText().isEmpty());
}

TEST(DiagnosticMessage, LongArgumentsAreCutTo1023Units) {
    // 0x40000495's text is its one insert.
    const std::u16string longArg(1500, u'x');
    XoString text = InformationMessage(258, 0x40000495, XoString(longArg.c_str())).getText();
    EXPECT_EQ(text.length(), 1023);
    const std::u16string exact(1023, u'y');
    EXPECT_EQ(InformationMessage(258, 0x40000495, XoString(exact.c_str())).getText().length(),
              1023);
}

TEST(DiagnosticMessage, CategoryTextFallsBackToTheDecimalNumber) {
    const IResourceMap& map = *ResourceMap::getResourceMap(ResourceMap::Messages);
    EXPECT_FALSE(ErrorMessage(258, 1).getCategoryText().isEmpty());
    EXPECT_EQ(utf8(ErrorMessage(258, 1).getCategoryText()), utf8(map.text(258)));
    EXPECT_EQ(utf8(ErrorMessage(999, 1).getCategoryText()), "999");
    // Only the low 16 bits name the category.
    EXPECT_EQ(utf8(ErrorMessage(0x10000 + 258, 1).getCategoryText()), utf8(map.text(258)));
    EXPECT_EQ(utf8(ErrorMessage(0, 1).getCategoryText()), "0");
}
