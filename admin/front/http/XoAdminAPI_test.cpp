/*
 * Checks how query arguments become an admin command, how a reply becomes an XML document and how
 * the cross-domain policy bytes are read. The admin API tests go through build, which runs
 * buildCommand on the built-in table and copies the outcome into a plain struct, so lookup,
 * argument check and value conversion are tested together. The XML tests wrap a value in a reply
 * message with replyWith or call appendXmlValue directly. The policy test reads files from a
 * temporary directory that it removes at its end. Each test builds its own input, so none relies
 * on another having run.
 */
#include "admin/front/http/XoAdminAPI.h"
#include "admin/front/http/XoAdminXml.h"
#include "admin/front/http/XoCrossDomainPolicy.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Outcome of one buildCommand call, kept after the command itself is gone. The code and
// description stay empty unless the first argument carries a data array, as the status object of
// an "_error" does.
struct Built {
    bool result;
    std::string name;
    std::string code;
    std::string description;
    std::vector<XoAmfValue> args;
};

// Uses a new command for each call, so no name or argument can remain from an earlier one. The
// argument names must already be lower-case, since buildCommand expects them that way and nothing
// here converts them.
Built build(const char* method, std::map<std::string, std::string> args) {
    XoCommand command;
    bool r = XoAdminAPI::instance().buildCommand(XoUtf8String(method), args, command);
    Built b{r, std::string(command.getName().getText()), "", "", {}};
    for (int i = 0; i < command.getArgCount(); ++i)
        b.args.push_back(command.getArg(i));
    // The test is on the argument and not on the returned flag, because "reflect" also returns
    // false but holds plain arguments instead of a status.
    if (const XoDataArray* status = command.getArg(0).getDataArray()) {
        b.code = std::string(status->getValue("code").getText());
        b.description = std::string(status->getValue("description").getText());
    }
    return b;
}

std::string text(const XoAmfValue& v) {
    return std::string(v.getText());
}

} // namespace

TEST(XoAdminAPI, TheBuiltInTableHoldsEveryMethod) {
    const XoAdminAPI& api = XoAdminAPI::instance();
    EXPECT_EQ(api.size(), 57u);
    // The name is all upper case on purpose: the table compares without case, so it must still
    // find getFileCacheStats.
    const XoAdminAPI::Method* m = api.find("GETFILECACHESTATS");
    ASSERT_NE(m, nullptr);
    // Counts the parameters that have at least one name, because the lists may also hold nameless
    // entries; the plain size of the vector could be larger than the expected number.
    auto named = [](const std::vector<XoAdminAPI::Parameter>& list) {
        size_t n = 0;
        for (const XoAdminAPI::Parameter& p : list)
            n += !p.names.empty();
        return n;
    };
    EXPECT_EQ(named(m->optional), 3u); // verbose, segment, file (blank pieces take no part)
    const XoAdminAPI::Method* b = api.find("broadcastMsg");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->freeArguments);
    EXPECT_EQ(named(b->required), 2u);
    const XoAdminAPI::Method* a = api.find("addAdmin");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->required[0].namesText, "user|username");
    EXPECT_EQ(*a->required[0].names.begin(), "user");
    // The table keeps the spelling with the capital K, although request arguments arrive in lower
    // case. The lookup of a value therefore has to bridge the two, which the "configkey" argument
    // in the next test exercises.
    EXPECT_EQ(*api.find("getConfig")->required[0].names.begin(), "configKey");
}

TEST(XoAdminAPI, ArgumentsAreCheckedAndConvertedBySignature) {
    // The additional "auser" neither fails the call nor becomes a third argument. The command
    // holds just the user name and the password, in signature order.
    Built b = build("addAdmin", {{"username", "u"}, {"password", "p"}, {"auser", "x"}});
    EXPECT_TRUE(b.result);
    ASSERT_EQ(b.args.size(), 2u);
    EXPECT_EQ(text(b.args[0]), "u");

    // When two alternatives of one parameter are both given, the first in ascending byte order
    // wins: "user" sorts before "username", so "first" is taken and "second" is ignored.
    b = build("addAdmin", {{"user", "first"}, {"username", "second"}, {"pass", "p"}});
    EXPECT_EQ(text(b.args[0]), "first");
    // The same rule with a mixed-case name: "configKey" sorts before "key", so "ck" wins over "k".
    b = build("getConfig", {{"key", "k"}, {"configkey", "ck"}});
    EXPECT_EQ(text(b.args[0]), "ck");
    // "file" is the last of three optional parameters. The two absent ones leave no placeholder,
    // so its value moves up to index 0 and the position alone does not tell which parameter it
    // came from.
    b = build("getFileCacheStats", {{"file", "f"}});
    ASSERT_EQ(b.args.size(), 1u);
    EXPECT_EQ(text(b.args[0]), "f");
    b = build("getActiveInstances", {{"pid", "12"}});
    EXPECT_EQ(b.args[0].getType(), XoAmfValue::kNumber);
    EXPECT_EQ(b.args[0].toInt(), 12);
    // Text that does not scan as a number is no error; it stays a string, so the receiver must
    // check the type of the argument.
    b = build("getActiveInstances", {{"pid", "abc"}});
    EXPECT_EQ(text(b.args[0]), "abc");
    // Free arguments are taken from "arg0" upwards until the first gap. With "arg2" missing,
    // "arg3" is dropped, which leaves scope, method, "a" and "b": four arguments.
    b = build("broadcastMsg",
              {{"scope", "s"}, {"method", "m"}, {"arg0", "a"}, {"arg1", "b"}, {"arg3", "d"}});
    EXPECT_EQ(b.args.size(), 4u);
    // A free argument name is accepted even for a method that takes none, but its value does not
    // reach the command.
    b = build("ping", {{"arg5", "x"}});
    EXPECT_TRUE(b.result);
    EXPECT_TRUE(b.args.empty());
    // Brackets make a list: the blank before "b" is trimmed and the empty piece between the two
    // commas is dropped, so three items remain and "b" is at index 1.
    b = build("disconnectUsers", {{"appinst", "i"}, {"clients", "[a, b,,c]"}});
    ASSERT_EQ(b.args.size(), 2u);
    ASSERT_EQ(b.args[1].getType(), XoAmfValue::kStrictArray);
    const XoDataArray* list = b.args[1].getDataArray();
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(text(list->getValue(1)), "b");
    // Without brackets the comma has no meaning and the whole text stays one string.
    b = build("disconnectUsers", {{"appinst", "i"}, {"clients", "a,b"}});
    EXPECT_EQ(text(b.args[1]), "a,b");
    // For "reflect" false does not mean failure: the command is already the answer, with its own
    // name and the converted free arguments.
    b = build("reflect", {{"arg0", "1"}, {"arg1", "x"}});
    EXPECT_FALSE(b.result);
    EXPECT_EQ(b.name, "reflect");
    ASSERT_EQ(b.args.size(), 2u);
    EXPECT_EQ(b.args[0].toInt(), 1);
    EXPECT_EQ(text(b.args[1]), "x");
    // The command keeps the name as requested, not the spelling in the table, so whoever handles
    // it next must also cope with another case.
    b = build("GETSERVERSTATS", {});
    EXPECT_TRUE(b.result);
    EXPECT_EQ(b.name, "GETSERVERSTATS");
}

// Goes through "reflect" because it returns the converted value without a parameter check in
// between. An octal escape counts in base 8, so \101 is 65 or "A" and \10 is 8 or backspace; an
// unknown escape such as \q gives the bare character. A quoted text without its closing quote is
// still accepted, and whatever follows a number is ignored, so "-3.5e1 rest" gives -35.
TEST(XoAdminAPI, ValueForms) {
    struct Case {
        const char* value;
        uint8_t type;
        std::string expected; // text, or the number/boolean written out
    } cases[] = {
        {"'it\\'s'", XoAmfValue::kString, "it's"},
        {"\"\\101\"", XoAmfValue::kString, "A"},
        {"\"\\n\\t\\q\"", XoAmfValue::kString, "\n\tq"},
        {"'open", XoAmfValue::kString, "open"},
        {"'end\\", XoAmfValue::kString, "end"},
        {"\"\\10", XoAmfValue::kString, "\b"},
        {"  -3.5e1 rest", XoAmfValue::kNumber, "-35"},
        {"TRUE", XoAmfValue::kBoolean, "true"},
        {" False ", XoAmfValue::kBoolean, "false"},
        {" word ", XoAmfValue::kString, "word"},
        {"[]", XoAmfValue::kStrictArray, ""},
    };
    // Only the type is checked for the array case, since it has no text, number or boolean to
    // compare.
    for (const Case& c : cases) {
        Built b = build("reflect", {{"arg0", c.value}});
        ASSERT_EQ(b.args.size(), 1u) << c.value;
        EXPECT_EQ(b.args[0].getType(), c.type) << c.value;
        if (c.type == XoAmfValue::kString) {
            EXPECT_EQ(text(b.args[0]), c.expected) << c.value;
        } else if (c.type == XoAmfValue::kNumber) {
            EXPECT_EQ(b.args[0].toInt(), std::stoi(c.expected));
        } else if (c.type == XoAmfValue::kBoolean) {
            EXPECT_EQ(b.args[0].getBool(), c.expected == "true") << c.value;
        }
    }
}

// The description of a parse error starts with the text left where the scan stopped, not with the
// whole value. For "{a}" the brace is already consumed and "a}" remains, for "[a" only "a", and
// for an empty or blank value nothing. One octal digit at the end of the text is an error, while
// the two digits in the previous test are enough.
TEST(XoAdminAPI, ErrorsAreErrorStatuses) {
    struct Case {
        const char* method;
        std::map<std::string, std::string> args;
        const char* code;
        const char* description;
    } cases[] = {
        {"nosuch", {}, "Admin.API.InvalidMethod", "nosuch - No such method found!"},
        {"ping", {{"foo", "1"}}, "Admin.API.InvalidArgument", "foo - Invalid parameter!"},
        {"addAdmin",
         {{"user", "u"}},
         "Admin.API.MissingArgument",
         "Expecting pass|password - Parameter not found!"},
        {"getAppStats", {{"app", ""}}, "Admin.API.MisformattedData", " - Unable to parse!"},
        {"getAppStats", {{"app", "   "}}, "Admin.API.MisformattedData", " - Unable to parse!"},
        {"getAppStats", {{"app", "{a}"}}, "Admin.API.MisformattedData", "a} - Unable to parse!"},
        {"getAppStats", {{"app", "[a"}}, "Admin.API.MisformattedData", "a - Unable to parse!"},
        {"getAppStats", {{"app", "\"\\1"}}, "Admin.API.MisformattedData", "\\1 - Unable to parse!"},
    };
    for (const Case& c : cases) {
        Built b = build(c.method, c.args);
        EXPECT_FALSE(b.result) << c.method;
        // On an error the method name is replaced and the status is the sole argument, so nothing
        // that was converted before the failure may remain.
        EXPECT_EQ(b.name, "_error");
        EXPECT_EQ(b.args.size(), 1u);
        EXPECT_EQ(b.code, c.code) << c.method;
        EXPECT_EQ(b.description, c.description) << c.method;
    }
}

TEST(XoAdminAPI, SplitString) {
    std::vector<XoUtf8String> out;
    EXPECT_EQ(splitString("a,,b", out, ',', false), 2);
    // The same vector is passed each time, so the counts are right only because splitString clears
    // it first.
    EXPECT_EQ(splitString("a,,b", out, ',', true), 3);
    EXPECT_TRUE(out[1].isEmpty());
    // Even with keepEmpty the empty pieces before the first and after the last delimiter are
    // dropped, which leaves only "a".
    EXPECT_EQ(splitString(",a,", out, ',', true), 1);
    EXPECT_EQ(splitString("", out, ',', true), 0);
    // A writable array is needed, because trimBlanks puts terminators over the trailing blanks and
    // returns a pointer into the same buffer. The blank between "x" and "y" stays.
    char blanks[] = " \t x y \r\n";
    EXPECT_STREQ(trimBlanks(blanks), "x y");
    EXPECT_EQ(trimBlanks(nullptr), nullptr);
}

// ---- XML results ----

namespace {

// Builds a reply whose first argument is the given value. The null goes into the command object's
// own slot, so the value becomes argument 0, the one that buildResultDocument prints.
zym::SingleMessagePtr replyWith(const XoAmfValue& argument) {
    XoCommand reply;
    reply.setTransactionId(XoAmfValue(1.0));
    XoAmfValue null;
    null.setNull();
    reply.setCommandObject(null);
    reply.addArg(argument);
    return zym::SingleMessagePtr(reply.toMessage());
}

} // namespace

TEST(XoAdminXml, TheWorkedExampleByteForByte) {
    double when = 1700000000;
    auto* status = new XoDataArray(4);
    // The value wraps the array before it is filled. The fields appended later through status and
    // data still show up in the document, because the values refer to those same arrays.
    XoAmfValue top(status, XoAmfValue::kObject);
    status->append("level", XoAmfValue("status"));
    status->append("code", XoAmfValue("NetConnection.Call.Success"));
    status->append("timestamp", XoAmfValue(when, 0));
    auto* data = new XoDataArray(5);
    status->append("data", XoAmfValue(data, XoAmfValue::kObject));
    data->append("total", XoAmfValue(2));
    data->append("load", XoAmfValue(0.25));
    auto* names = new XoDataArray(2);
    names->append("0", XoAmfValue("a"));
    names->append("1", XoAmfValue("b"));
    data->append("names", XoAmfValue(names, XoAmfValue::kStrictArray));
    data->append("_x", XoAmfValue(7));
    data->append("5min", XoAmfValue(1));
    // The "%c" text depends on the time zone and locale of the machine, so the expected text is
    // computed here and not written out.
    std::string date = localTimeText(when);
    std::string expected = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<result>\n"
                           "\t<level>status</level>\n"
                           "\t<code>NetConnection.Call.Success</code>\n"
                           "\t<timestamp>" +
                           date +
                           "</timestamp>\n"
                           "\t<data>\n"
                           "\t\t<total>2</total>\n"
                           "\t\t<load>0.250000</load>\n"
                           "\t\t<names>\n"
                           "\t\t\t<_0>a</_0>\n"
                           "\t\t\t<_1>b</_1>\n"
                           "\t\t</names>\n"
                           "\t\t<_x>7</_x>\n"
                           "\t\t<_5min>1</_5min>\n"
                           "\t</data>\n"
                           "</result>\n";
    EXPECT_EQ(buildResultDocument(replyWith(top), false, 1), expected);
    std::string elem = expected;
    // Replaces the first occurrence only. The from text must be present, since replace throws
    // out_of_range when find returns npos.
    auto swap = [&](const std::string& from, const std::string& to) {
        elem.replace(elem.find(from), from.size(), to);
    };
    swap("<_0>a</_0>", "<elem name=\"0\">a</elem>");
    swap("<_1>b</_1>", "<elem name=\"1\">b</elem>");
    swap("<_5min>1</_5min>", "<elem name=\"5min\">1</elem>");
    EXPECT_EQ(buildResultDocument(replyWith(top), true, 1), elem);
}

// Markup goes through unchanged only when it parses as one element: the unclosed Alias and the
// text with an XML declaration are both escaped. Numbers print without decimals only when they are
// whole and fit 32 signed bits, so 4294967296 gets six decimals.
TEST(XoAdminXml, TextIsEscapedAndConfigurationMarkupKept) {
    struct Case {
        XoAmfValue value;
        std::string written;
    } cases[] = {
        {XoAmfValue("a<b & c>d"), "a&lt;b &amp; c&gt;d"},
        {XoAmfValue("<Vhost><Alias>x</Alias></Vhost>"), "<Vhost><Alias>x</Alias></Vhost>"},
        {XoAmfValue("<Vhost><Alias>x</Vhost>"), "&lt;Vhost&gt;&lt;Alias&gt;x&lt;/Vhost&gt;"},
        {XoAmfValue("<?xml version=\"1.0\"?><a/>"),
         "&lt;?xml version=&quot;1.0&quot;?&gt;&lt;a/&gt;"},
        {XoAmfValue("bell\x07"), "bell"},
        {XoAmfValue(3), "3"},
        {XoAmfValue(3.5), "3.500000"},
        {XoAmfValue(4294967296.0), "4294967296.000000"},
        {XoAmfValue(true), "true"},
    };
    for (const Case& c : cases) {
        std::string out;
        appendXmlValue(out, c.value, "", false);
        EXPECT_EQ(out, c.written);
    }
    auto* object = new XoDataArray(2);
    XoAmfValue v(object, XoAmfValue::kObject);
    // This name begins with a letter, so its blank and "<" become "_" even with adminElem. The
    // next one begins with a digit and goes into an attribute, where it is escaped and loses
    // nothing.
    object->append("a b<c", XoAmfValue(1));
    object->append("9\"x", XoAmfValue(2));
    std::string out;
    appendXmlValue(out, v, "", true);
    EXPECT_EQ(out, "\n\t<a_b_c>1</a_b_c>\n\t<elem name=\"9&quot;x\">2</elem>\n");
}

TEST(XoAdminXml, FixedDocuments) {
    std::string unimplemented = buildResultDocument(zym::SingleMessagePtr(), false, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The check stops at the timestamp, which changes from run to run.
    EXPECT_EQ(unimplemented.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<result>\n"
                                  "   <level>error</level>\n"
                                  "   <code>NetConnection.Call.Failed</code>\n   <timestamp>",
                                  0),
              0u);
    EXPECT_NE(unimplemented.find("   <description>Unimplemented MAV Web Admin API.</description>\n"
                                 "</result>\n"),
              std::string::npos);
    XoCommand none;
    // Compares lengths and not texts, because the clock may move on between the two calls.
    EXPECT_EQ(buildResultDocument(zym::SingleMessagePtr(none.toMessage()), false, 1).size(),
              unimplemented.size());
    // One byte more than 1 << 20, so the text alone is over a limit of 1 megabyte, while a limit
    // of 2 lets the same reply through.
    XoAmfValue big(std::string(1048577, 'x').c_str());
    std::string large = buildResultDocument(replyWith(big), false, 1);
    EXPECT_NE(large.find("XML Response is too large."), std::string::npos);
    EXPECT_GT(buildResultDocument(replyWith(big), false, 2).size(), 1048577u);
}

TEST(XoCrossDomainPolicy, BuiltInOrConfiguredFile) {
    std::vector<char> bytes;
    readCrossDomainPolicy(XoConfigNodePtr(), bytes);
    ASSERT_EQ(bytes.size(), 188u);
    // The 188 bytes include the terminator, which callers that want only the text must leave out.
    EXPECT_EQ(bytes.back(), '\0');

    // The process id in the name keeps test runs at the same time from sharing a directory.
    std::string dir =
        std::filesystem::temp_directory_path() / ("zympolicy" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string file = dir + "/policy.xml";
    std::string big;
    for (int i = 0; i < 200; ++i)
        big += "<line number=\"" + std::to_string(i) + "\"/>\r\n";
    // The temporary stream closes at the end of the statement, so the content is on disk before it
    // is read.
    std::ofstream(file, std::ios::binary) << big;
    std::ofstream(dir + "/empty.xml", std::ios::binary);
    struct Case {
        std::string config;
        size_t size;
    } cases[] = {
        {"<AdminServer/>", 188},
        {"<AdminServer><CrossDomainPath></CrossDomainPath></AdminServer>", 188},
        {"<AdminServer><CrossDomainPath>" + dir + "/missing.xml</CrossDomainPath></AdminServer>",
         188},
        {"<AdminServer><CrossDomainPath>" + dir + "/empty.xml</CrossDomainPath></AdminServer>",
         188},
        {"<AdminServer><CrossDomainPath>" + file + "</CrossDomainPath></AdminServer>",
         big.size() - 200 + 1},
    };
    // An absent element, an empty path, a missing file and an empty file all give the built-in
    // policy. The real file has 4290 bytes; without its 200 carriage returns and with the
    // terminator, 4091 are expected.
    for (const Case& c : cases) {
        std::vector<char> out;
        readCrossDomainPolicy(XoConfigNode::parse(XoString(c.config.c_str())), out);
        EXPECT_EQ(out.size(), c.size) << c.config;
        EXPECT_EQ(out.back(), '\0');
    }
    std::vector<char> out;
    // The root element has another name here, so the path is found as its child whatever the root
    // is called.
    readCrossDomainPolicy(XoConfigNode::parse(XoString(
                              ("<A><CrossDomainPath>" + file + "</CrossDomainPath></A>").c_str())),
                          out);
    std::string expected = big;
    // Erases one character per match, the carriage return, and keeps the line feed.
    for (size_t at; (at = expected.find("\r\n")) != std::string::npos;)
        expected.erase(at, 1);
    EXPECT_EQ(std::string(out.data()), expected);
    std::filesystem::remove_all(dir);
}
