/*
 * Checks the text side of the test peers without a socket: AMF values and messages written as
 * JSON, and script text read into AMF values. Most tests are tables of an input and its expected
 * text, run through small helpers that return the result as a string. The script table goes
 * through the parser and then the JSON writer, so its expected texts depend on both. The message
 * test goes further and encodes a command before it is printed, so the containers come from the
 * decoder.
 */
#include "tools/testpeers/PeerSupport.h"

#include "core/XoCommand.h"
#include "core/XoDataArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string json(const XoAmfValue& v) {
    std::string out;
    peer::appendJson(out, v);
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out;
    peer::appendJsonString(out, text);
    return out;
}

// Parses the script text and writes each value back as JSON, separated by blanks.
std::string roundTrip(const std::string& text) {
    std::vector<XoAmfValue> values;
    std::string error;
    // A parse failure is returned as text, so malformed inputs can stand in the same table as good
    // ones.
    if (!peer::parseValues(text, values, error)) return "error: " + error;
    std::string out;
    for (const XoAmfValue& v : values) {
        if (!out.empty()) out += ' ';
        peer::appendJson(out, v);
    }
    return out;
}

TEST(PeerJson, StringsAreEscapedAndKeptValidUtf8) {
    // A malformed sequence is expected to give one U+FFFD per byte: ED A0 80 gives three, F4 90 80
    // 80 gives four. The byte 7F stays as it is, since JSON requires escapes only below 20 hex.
    const struct {
        // A std::string rather than a pointer, so the case with a NUL inside keeps all 5 bytes.
        std::string text;
        const char* expected;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        // Stray continuation byte, truncated sequence, overlong form, surrogate, too high.
        {"a\x80z", "\"a\\ufffdz\""},
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonString(c.text), c.expected) << c.expected;
}

TEST(PeerJson, ValuesOfEveryKind) {
    XoAmfValue date;
    date.setDate(1700000000123.0, 0);
    XoAmfValue null;
    null.setNull();
    XoAmfValue int64;
    // This is -(2^53 + 1), which a double cannot hold; a writer that went through double would
    // print a last digit of 2 instead of 3.
    int64.setInt64(-9007199254740993LL);
    const struct {
        XoAmfValue value;
        const char* expected;
    } cases[] = {
        {XoAmfValue(42), "42"},
        {XoAmfValue(-0.5), "-0.5"},
        {XoAmfValue(1e300), "1.0000000000000001e+300"},
        {XoAmfValue(std::numeric_limits<double>::quiet_NaN()), "null"},
        {XoAmfValue(std::numeric_limits<double>::infinity()), "null"},
        {XoAmfValue(true), "true"},
        {null, "null"},
        {XoAmfValue(), "null"},
        {date, "{\"date\":1700000000123}"},
        {int64, "-9007199254740993"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json(c.value), c.expected);
}

// Containers as the codec's reader hands them over: a command is encoded and decoded
// again, so strict arrays come back in the reader's form.
TEST(PeerJson, DecodedMessageKeepsObjectsArraysAndNesting) {
    // The text gives three arguments: the object, the empty array, and one object made of the run
    // k=v n=-2.
    std::vector<XoAmfValue> args;
    std::string error;
    ASSERT_TRUE(
        peer::parseValues(R"({"a":1,"b":[1,"x",{"c":null}],"e":{}} [] k=v n=-2)", args, error))
        << error;
    XoCommand command;
    // The quote in the name shows that command names are escaped too.
    command.setName("test\"name");
    command.setTransactionId(XoAmfValue(7));
    command.addObjectProperty("reqid", XoAmfValue(17));
    for (const XoAmfValue& a : args)
        command.addArg(a);
    // An ECMA array is expected as an object with the key "0", unlike the strict arrays above.
    XoDataArray* ecma = new XoDataArray;
    ecma->append("0", XoAmfValue("zero"));
    command.addArg(XoAmfValue(ecma, XoAmfValue::kEcmaArray));
    XoMessagePtr message = command.toMessage();
    message->setStreamId(3);
    EXPECT_EQ(peer::messageJson(message),
              R"({"cmd":"test\"name","txn":7,"stream":3,"type":20,"object":{"reqid":17},)"
              R"("args":[{"a":1,"b":[1,"x",{"c":null}],"e":{}},[],{"k":"v","n":-2},)"
              R"({"0":"zero"}]})");

    XoCommand data;
    data.setName("onMetaData");
    data.addArg(XoAmfValue(2.5));
    EXPECT_EQ(peer::messageJson(data.toDataMessage()),
              R"({"cmd":"onMetaData","stream":0,"type":18,"args":[2.5]})");
}

TEST(PeerJson, DeepNestingIsCut) {
    XoAmfValue value(1);
    // Wraps the number in 37 objects, 5 more than the writer's limit. The keys are "x", so a digit
    // 1 in the output could come only from the innermost value, which must have been cut to null.
    for (int i = 0; i < peer::kMaxJsonDepth + 5; ++i) {
        XoDataArray* array = new XoDataArray;
        array->append("x", value);
        value = XoAmfValue(array, XoAmfValue::kObject);
    }
    const std::string out = json(value);
    EXPECT_NE(out.find("{\"x\":null}"), std::string::npos);
    EXPECT_EQ(out.find('1'), std::string::npos);
}

TEST(PeerScript, ValuesFromScriptText) {
    // A value that is not KEY=VALUE ends a run, so "a=1 b=2 [1] c=3" gives two objects around the
    // array. "12ab" starts like a number but is read as a bare word.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"5 -1 2.5 1e3", "5 -1 2.5 1000"},
        {"true false null undefined", "true false null null"},
        {"/logs/system bare-word 12ab", "\"/logs/system\" \"bare-word\" \"12ab\""},
        {R"("quoted \"x\" \u00e9\n" 'single')", R"("quoted \"x\" é\n" "single")"},
        {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {R"({a: 1, "b c": [true, {}], d: "x,y"})", R"({"a":1,"b c":[true,{}],"d":"x,y"})"},
        {"code=NetConnection.Call.Success data={\"cpus\":4} 3 x=",
         R"({"code":"NetConnection.Call.Success","data":{"cpus":4}} 3 {"x":""})"},
        {"a=1 b=2 [1] c=3", R"({"a":1,"b":2} [1] {"c":3})"},
        {"{a:1", "error: unterminated container"},
        {"[1 2]", "error: expected ',' or a closing bracket"},
        {"\"open", "error: unterminated string"},
        {"{a 1}", "error: expected ':' after a key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundTrip(c.text), c.expected) << c.text;
}

TEST(PeerScript, WordsSplitOutsideQuotesAndBrackets) {
    // Words keep their quotes and brackets, so they can still be parsed as values afterwards.
    EXPECT_EQ(peer::splitWords("  call  ping {\"a b\": [1, 2]} 'x y' \"q \\\" r\" end "),
              (std::vector<std::string>{"call", "ping", "{\"a b\": [1, 2]}", "'x y'",
                                        "\"q \\\" r\"", "end"}));
    // Nesting deeper than the limit is refused, not recursed into.
    std::string deep(peer::kMaxJsonDepth + 2, '[');
    // 34 opening and 34 closing brackets against a limit of 32: the text is balanced, so depth is
    // the sole reason to refuse it.
    deep.append(peer::kMaxJsonDepth + 2, ']');
    EXPECT_EQ(roundTrip(deep), "error: nested too deeply");
}

} // namespace
