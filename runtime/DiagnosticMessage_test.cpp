/*
 * Checks that messages keep what they were built from and that their text comes from the
 * catalogue. Expected wordings are mostly read from the shipped catalogue through ResourceMap
 * rather than written out, so rewording a message does not break the tests. They still rely on a
 * few of its properties, such as kText being a single insert and kUncatalogued having no entry.
 */
#include "runtime/DiagnosticMessage.h"

#include "core/XoMessageIds.h"
#include "runtime/XoMessageCatalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zym::msg;
using namespace zym::msgcat;

namespace {

// An id that the catalogue has no text for.
constexpr uint32_t kUncatalogued = 0xc0000fff;

// The returned std::string copies the characters before the temporary from toUtf8 is destroyed.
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
        // Held by value, so the subclass objects below are sliced to the base. Nothing is lost, as
        // the subclasses add no fields.
        DiagnosticMessage message;
        int32_t type;
        std::vector<std::string> args;
    };
    // Types 0 and 7 have no subclass and go through the base constructors, which store the type
    // unchecked.
    const Case cases[] = {
        {ErrorMessage(kRuntime, kInternalCheckFailed, u"A", u"B"), 3, {"A", "B"}},
        {WarningMessage(kRuntime, kNeedsServerAdmin), 2, {}},
        {WarningMessage(kRuntime, kText, u"a", u"b", u"c"), 2, {"a", "b", "c"}},
        {InformationMessage(kRuntime, kText, u"a"), 1, {"a"}},
        {InformationMessage(kRuntime, kText, u"a", u"b", u"c", u"d"), 1, {"a", "b", "c", "d"}},
        {DiagnosticMessage(0, kRuntime, kInternalCheckFailed, std::vector<XoString>{u"x", u"y"}),
         0,
         {"x", "y"}},
        {DiagnosticMessage(7, kRuntime, kInternalCheckFailed, u"1", u"2", u"3", u"4"),
         7,
         {"1", "2", "3", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.message.getType(), c.type);
        EXPECT_EQ(c.message.getCategory(), kRuntime);
        EXPECT_EQ(argsOf(c.message), c.args);
    }
    ErrorMessage e(kRuntime, kInternalCheckFailed, u"A", u"B");
    EXPECT_EQ(e.getId(), kInternalCheckFailed);
    // The event code is the id without its upper 16 bits, so the severity bits do not show.
    EXPECT_EQ(e.getEventCode(), 0x04ffu);
}

TEST(DiagnosticMessage, CopySwapAndAssignmentMoveTheWholeContents) {
    ErrorMessage a(kRuntime, kInternalCheckFailed, u"file", u"1");
    InformationMessage b(kNetworkIo, kAdaptorListening, u"adaptor");
    // a stays an ErrorMessage to the compiler but must report type 1 afterwards, since the type is
    // part of the swapped contents.
    a.swap(b);
    EXPECT_EQ(a.getId(), kAdaptorListening);
    EXPECT_EQ(a.getType(), 1);
    EXPECT_EQ(a.getCategory(), kNetworkIo);
    EXPECT_EQ(argsOf(a), std::vector<std::string>{"adaptor"});
    EXPECT_EQ(b.getId(), kInternalCheckFailed);
    EXPECT_EQ(b.getType(), 3);
    EXPECT_EQ(b.getCategory(), kRuntime);
    EXPECT_EQ(argsOf(b), (std::vector<std::string>{"file", "1"}));

    DiagnosticMessage c(b);
    EXPECT_EQ(argsOf(c), argsOf(b));
    // c held two arguments and must end with the single one of a, so assignment replaces the list
    // rather than adding to it.
    c = a;
    EXPECT_EQ(c.getId(), a.getId());
    EXPECT_EQ(argsOf(c), argsOf(a));
}

TEST(DiagnosticMessage, TextComesFromTheCatalogueWithItsInsertsFilled) {
    const IResourceMap& map = *ResourceMap::getResourceMap(ResourceMap::Messages);
    const XoString raw = map.text(kInternalCheckFailed);
    // If the shipped text had no %1, the search for "a.cpp" below could not succeed, so the test
    // stops here with the reason.
    ASSERT_NE(raw.find(u"%1"), -1) << "the shipped text of kInternalCheckFailed names the file";

    EXPECT_EQ(utf8(ErrorMessage(kRuntime, kInternalCheckFailed, u"a.cpp", u"7").getText()),
              utf8(map.text(kInternalCheckFailed, u"a.cpp", u"7")));
    EXPECT_NE(ErrorMessage(kRuntime, kInternalCheckFailed, u"a.cpp", u"7").getText().find(u"a.cpp"),
              -1);
    // Without arguments the inserts stay as they are.
    EXPECT_EQ(utf8(ErrorMessage(kRuntime, kInternalCheckFailed).getText()), utf8(raw));
    // An id the catalogue lacks has no text, whatever the arguments.
    EXPECT_TRUE(ErrorMessage(kRuntime, kUncatalogued, u"x").getText().isEmpty());
}

TEST(DiagnosticMessage, LongArgumentsAreCutTo1023Units) {
    // kText's text is its one insert.
    const std::u16string longArg(1500, u'x');
    XoString text = InformationMessage(kRuntime, kText, XoString(longArg.c_str())).getText();
    EXPECT_EQ(text.length(), 1023);
    // 1023 units is the longest argument that passes whole; the 1500 above lose their last 477.
    const std::u16string exact(1023, u'y');
    EXPECT_EQ(InformationMessage(kRuntime, kText, XoString(exact.c_str())).getText().length(),
              1023);
}

TEST(DiagnosticMessage, CategoryTextFallsBackToTheDecimalNumber) {
    const IResourceMap& map = *ResourceMap::getResourceMap(ResourceMap::Messages);
    // The id 1 plays no part here, because getCategoryText looks up the category alone.
    EXPECT_FALSE(ErrorMessage(kRuntime, 1).getCategoryText().isEmpty());
    EXPECT_EQ(utf8(ErrorMessage(kRuntime, 1).getCategoryText()), utf8(map.text(kRuntime)));
    EXPECT_EQ(utf8(ErrorMessage(999, 1).getCategoryText()), "999");
    // Only the low 16 bits name the category.
    EXPECT_EQ(utf8(ErrorMessage(0x10000 + kRuntime, 1).getCategoryText()),
              utf8(map.text(kRuntime)));
    // Category 0 has no catalogue text either and gives "0", not an empty string.
    EXPECT_EQ(utf8(ErrorMessage(0, 1).getCategoryText()), "0");
}
