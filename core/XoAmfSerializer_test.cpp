/*
 * Checks the wire bytes of XoCSerializer in AMF0 and AMF3, in both directions. Two tables pair a
 * value builder with its exact bytes; a loop per table encodes each value and, where the row
 * allows it, decodes the bytes and encodes them again. Other tests cover what golden bytes can't
 * show: the shape of decoded values, sharing through the reference table, and how truncated,
 * self-referring or very deep input ends. A reader runs in a throwing or a non-throwing mode, so
 * failures appear as XoBreakConnection or through hasError(). The one-call helpers use a fresh
 * serializer each time, so their reference numbers start at 0.
 */
#include "core/XoAmfSerializer.h"

#include "core/XoAmfTestSupport_test.h"
#include "core/XoBuffer.h"
#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace amftest;

namespace {

// The hint picks the AMF3 form: 11 gives marker 0B, 7 gives 07 and 6 gives a plain string, 06.
// Under AMF0 with object encoding 0, hint 6 gives marker 0F.
XoAmfValue xml(const char* text, uint8_t hint) {
    XoAmfValue v;
    v.setString(text, -1, XoAmfValue::kXml);
    v.setAmf3Hint(hint);
    return v;
}

// strlen sets the size, so the content ends at the first zero byte and can't contain one.
XoAmfValue bytesValue(const char* text) {
    XoBuffer buffer(uint32_t(std::strlen(text)), nullptr);
    buffer.append(text, uint32_t(std::strlen(text)));
    return XoAmfValue(buffer);
}

// Sets the type number and no payload. The tables use it for null, and for type 4, which the AMF0
// writer turns into marker 0D.
XoAmfValue typed(uint8_t type) {
    XoAmfValue v;
    v.setType(type);
    return v;
}

struct Golden {
    const char* what;
    // A function and not a value, so that nothing is built when the static table is initialised
    // and each use gets containers of its own.
    std::function<XoAmfValue()> make;
    const char* bytes;
    bool roundTrip; // decoding the bytes and encoding again gives the same bytes
};

// A strict array holding the same empty object twice.
XoAmfValue sameObjectTwice() {
    // Both entries share one XoDataArray. The outer array takes entry 0 of the reference table and
    // the object entry 1, so the second copy is written as 07 0001.
    XoAmfValue o = object({});
    return container(XoAmfValue::kStrictArray, {{"", o}, {"", o}});
}

// Numbers are big-endian. The date goes in as seconds and out as milliseconds: 1.5 becomes
// 4097700000000000, the double 1500.0, followed by 003C for 60. Strict arrays don't round-trip
// because the reader returns them as ECMA arrays, which encode with marker 08; marker 0D doesn't
// because it reads as undefined, which encodes as 06.
const Golden kAmf0Golden[] = {
    {"number", [] { return XoAmfValue(1.5); }, "00 3FF8000000000000", true},
    {"true", [] { return XoAmfValue(true); }, "01 01", true},
    {"false", [] { return XoAmfValue(false); }, "01 00", true},
    {"string", [] { return XoAmfValue("ab"); }, "02 0002 'ab'", true},
    {"empty string", [] { return XoAmfValue(""); }, "02 0000", true},
    {"null", [] { return typed(XoAmfValue::kNull); }, "05", true},
    {"undefined", [] { return XoAmfValue(); }, "06", true},
    {"unsupported type", [] { return typed(4); }, "0D", false},
    {"date", [] { return XoAmfValue(1.5, 60); }, "0B 4097700000000000 003C", true},
    {"xml", [] { return xml("<a/>", 6); }, "0F 00000004 '<a/>'", true},
    {"int64", [] { return XoAmfValue(-2LL); }, "22 FFFFFFFFFFFFFFFE", true},
    {"byte array", [] { return bytesValue("abc"); }, "20 00000003 'abc'", true},
    {"object",
     [] {
         return object({{"x", typed(5)}, {"y", XoAmfValue("z")}});
     },
     "03 0001 'x' 05 0001 'y' 02 0001 'z' 0000 09", true},
    {"ecma array",
     [] {
         // The count field stays 0 although there are three entries. The end is marked by the
         // empty name and marker 09, written 0000 09.
         return container(XoAmfValue::kEcmaArray,
                          {{"a", XoAmfValue(1)}, {"b", XoAmfValue(2)}, {"c", XoAmfValue(3)}});
     },
     "08 00000000 0001 'a' 00 3FF0000000000000 0001 'b' 00 4000000000000000 0001 'c' 00 "
     "4008000000000000 0000 09",
     true},
    {"strict array",
     [] {
         // The names aren't written here, just the count and the values in order.
         return container(XoAmfValue::kStrictArray, {{"", XoAmfValue(1)}, {"", XoAmfValue("s")}});
     },
     "0A 00000002 00 3FF0000000000000 02 0001 's'", false},
    {"typed object",
     [] {
         // The entry named constructor supplies the class name and isn't written as a member.
         return container(XoAmfValue::kTypedObject,
                          {{"constructor", XoAmfValue("Point")}, {"x", XoAmfValue(1)}});
     },
     "10 0005 'Point' 0001 'x' 00 3FF0000000000000 0000 09", true},
    {"typed object without class",
     [] {
         // Without a constructor entry the class name becomes 'Object'. Reading turns it into a
         // constructor entry, so the second encoding gives the same bytes.
         return container(XoAmfValue::kTypedObject, {{"x", XoAmfValue(1)}});
     },
     "10 0006 'Object' 0001 'x' 00 3FF0000000000000 0000 09", true},
    {"reference", sameObjectTwice, "0A 00000002 03 0000 09 07 0001", false},
    {"nested object",
     [] {
         return object({{"o", object({})}});
     },
     "03 0001 'o' 03 0000 09 0000 09", true},
    {"amf3 container",
     [] {
         // Type 17 makes the AMF0 writer send marker 11 and go on in AMF3. After the object marker
         // 0A, 0B announces inline dynamic traits without sealed members, 01 is the empty class
         // name, 03 the length of a one-byte name, and the last 01 ends the members.
         return container(17, {{"constructor", XoAmfValue("")}, {"a", XoAmfValue(1)}});
     },
     "11 0A 0B 01 03 'a' 04 01 01", true},
    {"container without array", [] { return XoAmfValue(nullptr, XoAmfValue::kObject); }, "05",
     false},
};

TEST(XoCSerializerAmf0, GoldenBytes) {
    for (const Golden& g : kAmf0Golden) {
        Bytes expected = hex(g.bytes);
        EXPECT_EQ(show(encodeAmf0(g.make())), show(expected)) << g.what;
        if (g.roundTrip) {
            // This shows that a decoded value keeps enough, such as its type and class name, to
            // rebuild the bytes.
            EXPECT_EQ(show(encodeAmf0(decodeAmf0(expected))), show(expected)) << g.what;
        }
    }
}

// Object encoding 3 puts some kinds behind marker 11 as AMF3 values, while plain objects and
// numbers stay in AMF0. AMF3 lengths carry an inline bit at the bottom: 4 characters give 4<<1|1 =
// 09, and 2 bytes give 05.
TEST(XoCSerializerAmf0, ObjectEncoding3SwitchesArraysDatesXmlAndBytes) {
    struct Case {
        XoAmfValue value;
        const char* bytes;
    };
    const Case cases[] = {
        {container(XoAmfValue::kEcmaArray, {{"a", XoAmfValue(1)}}), "11 09 01 03 'a' 04 01 01"},
        {object({{"a", XoAmfValue(1)}}), "03 0001 'a' 00 3FF0000000000000 0000 09"},
        {XoAmfValue(1.5, 0), "11 08 01 4097700000000000"},
        {xml("<a/>", 11), "11 0B 09 '<a/>'"},
        {bytesValue("ab"), "11 0C 05 'ab'"},
        {XoAmfValue(1), "00 3FF0000000000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(show(encodeAmf0(c.value, 3)), show(hex(c.bytes))) << c.bytes;
}

TEST(XoCSerializerAmf0, StringAndLongString) {
    // The sizes lie on either side of the 16-bit length limit. 65535 still fits marker 02 with two
    // length bytes, 65538 bytes in all; 65536 needs marker 0C with four, 65541 in all.
    for (size_t n : {size_t(0xFFFF), size_t(0x10000)}) {
        std::string text(n, 'q');
        Bytes b = encodeAmf0(XoAmfValue(text.c_str()));
        bool isLong = n > 0xFFFF;
        ASSERT_EQ(b.size(), 1 + (isLong ? 4 : 2) + n);
        EXPECT_EQ(b[0], isLong ? 12 : 2);
        Bytes head = isLong ? hex("0C 00010000") : hex("02 FFFF");
        EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
        XoAmfValue back = decodeAmf0(b);
        EXPECT_EQ(back.getType(), XoAmfValue::kString);
        EXPECT_EQ(back.getStringLength(), int(n));
    }
}

TEST(XoCSerializerAmf0, ReadingRules) {
    // Boolean byte 2 is false; marker 4 reads as a string; 13 as undefined.
    EXPECT_FALSE(decodeAmf0(hex("01 02")).getBool());
    EXPECT_STREQ(decodeAmf0(hex("04 0001 'm'")).getString(), "m");
    EXPECT_EQ(decodeAmf0(hex("0D")).getType(), XoAmfValue::kUndefined);
    EXPECT_EQ(decodeAmf0(hex("0F 00000001 'x'")).getType(), XoAmfValue::kXml);

    XoAmfValue strict = decodeAmf0(hex("0A 00000003 00 3FF0000000000000 00 4000000000000000 00 "
                                       "4008000000000000"));
    // Once read, the type no longer tells a strict array from an ECMA array, but the kind of the
    // XoDataArray does: 6 here, 8 for marker 08 below. The elements are named by their index.
    EXPECT_EQ(strict.getType(), XoAmfValue::kEcmaArray);
    EXPECT_EQ(strict.getDataArray()->getKind(), 6);
    ASSERT_EQ(strict.getDataArray()->count(), 3);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(nameAt(strict, i), std::to_string(i));
        EXPECT_EQ(at(strict, i).toInt(), int(i) + 1);
    }
    // The end marker ends a strict array early.
    EXPECT_EQ(decodeAmf0(hex("0A 00000003 00 3FF0000000000000 09")).getDataArray()->count(), 1);

    XoAmfValue point = decodeAmf0(hex("10 0005 'Point' 0001 'x' 05 0000 09"));
    EXPECT_EQ(point.getType(), XoAmfValue::kTypedObject);
    EXPECT_EQ(point.getDataArray()->getKind(), 16);
    // The class name becomes entry 0, ahead of the members read after it.
    EXPECT_EQ(nameAt(point, 0), "constructor");
    EXPECT_STREQ(at(point, 0).getString(), "Point");

    // The ECMA count is not trusted.
    XoAmfValue ecma = decodeAmf0(hex("08 00000005 0001 'a' 05 0000 09"));
    EXPECT_EQ(ecma.getDataArray()->getKind(), 8);
    EXPECT_EQ(ecma.getDataArray()->count(), 1);

    // A reference outside the table leaves the value; one inside shares the container.
    EXPECT_EQ(decodeAmf0(hex("07 0005")).getType(), XoAmfValue::kUndefined);
    XoAmfValue pair = decodeAmf0(hex("0A 00000002 03 0000 09 07 0001"));
    // The strict array is entry 0 and the object entry 1, the one that 0001 names. The referring
    // value shares the array but gets type kEcmaArray, not the kObject that marker 03 gives.
    EXPECT_EQ(at(pair, 1).getType(), XoAmfValue::kEcmaArray);
    EXPECT_EQ(at(pair, 1).getDataArray(), at(pair, 0).getDataArray());
}

// The throwing flag makes no difference here. The length of an unknown marker's data is unknown
// too, so the reader can't step over it, and even a non-throwing one raises the exception. Markers
// 32 and 34 aren't listed because they are in use, for byte arrays and int64.
TEST(XoCSerializerAmf0, UnknownMarkersBreakTheConnectionInBothModes) {
    for (int marker : {14, 18, 19, 33, 35, 255})
        for (bool throwing : {true, false}) {
            Bytes b = {uint8_t(marker)};
            EXPECT_THROW(decodeAmf0(b, throwing), XoBreakConnection) << marker;
        }
}

TEST(XoCSerializerAmf0, ReferencesAndReset) {
    XoAmfValue o = object({{"k", XoAmfValue(1)}});
    XoCSerializer w;
    w.writeValue(o, false);
    // The writer starts at position 0, so this is also the length of the full encoding, which the
    // last length check relies on.
    int first = w.getPosition();
    w.writeValue(o, false);
    EXPECT_EQ(show(Bytes(w.getBuffer() + first, w.getBuffer() + w.getPosition())), "07 00 00");
    w.resetReferences();
    EXPECT_EQ(w.getObjectCount(), 0);
    int second = w.getPosition();
    w.writeValue(o, true);
    // After the reset the object is written in full again and not as a reference. With true as the
    // second argument no table entry still holds o after the call, whereas the first call with
    // false kept it, as the 07 above shows.
    EXPECT_EQ(w.getPosition() - second, first);
    EXPECT_EQ(o.getDataArray()->getRefCount(), 1); // the reset gave the table's reference back
}

TEST(XoCSerializerAmf0, NonThrowingUnderrunReports9) {
    xotest::ReportCapture capture;
    // The number has two of its eight bytes. The object survives, but its unfinished entry 'a'
    // isn't appended, hence the count of 0 below.
    Bytes b = hex("03 0001 'a' 00 3FF0");
    XoCSerializer r(b.data(), int(b.size()), false);
    XoAmfValue v;
    EXPECT_EQ(r.serializeProperty(v, nullptr), 9);
    EXPECT_TRUE(r.hasError());
    EXPECT_EQ(v.getType(), XoAmfValue::kObject);
    EXPECT_EQ(v.getDataArray()->count(), 0);
    EXPECT_GE(capture.count(zym::msg::kInternalCheckFailed, "xoparser", "109"), 1);
}

TEST(XoCSerializerAmf0, PropertiesWithNames) {
    XoCSerializer w;
    XoUtf8String name("key");
    XoAmfValue v(2);
    // The same method writes or reads depending on how the serializer was built: w has no input
    // and writes, r is given data and reads. The name goes first, as two length bytes and the text
    // without a string marker. A result of 0 means success.
    EXPECT_EQ(w.serializeProperty(v, &name), 0);
    Bytes b = written(w);
    EXPECT_EQ(show(b), show(hex("0003 'key' 00 4000000000000000")));
    XoCSerializer r(b.data(), int(b.size()), true);
    XoUtf8String readName;
    XoAmfValue readBack;
    EXPECT_EQ(r.serializeProperty(readBack, &readName), 0);
    EXPECT_STREQ(readName.c_str(), "key");
    EXPECT_EQ(readBack.toInt(), 2);
}

TEST(XoCSerializerAmf0, SkipValue) {
    Bytes b = hex("03 0001 'a' 0A 00000002 00 3FF0000000000000 02 0001 's' 0001 'b' 0B "
                  "4097700000000000 0000 0000 09 10 0001 'T' 0000 09 01 01");
    // The input is three values in a row: an object with a strict array and a date, an empty typed
    // object of class T, and a boolean. Each call returns the marker of the value it passed and
    // stops where the next begins, so a misstep inside the nested data would show in the results
    // that follow.
    XoCSerializer r(b.data(), int(b.size()), true);
    EXPECT_EQ(r.skipAmf0Value(), 3);
    EXPECT_EQ(r.skipAmf0Value(), 16);
    EXPECT_EQ(r.skipAmf0Value(), 1);
    EXPECT_EQ(r.skipAmf0Value(), 9); // end of the data
    // Skipped containers take no entries in the reference table.
    EXPECT_EQ(r.getObjectCount(), 0);
}

// ---- AMF3 ----

XoAmfValue amf3Object(Entries entries) {
    return container(XoAmfValue::kAmf3Container, entries);
}

// The hint becomes the marker, from 13 for 0D to 17 for 11. The callers list the entries in wire
// order: size, then fixed or weak, then closure for an object vector, then the contents.
XoAmfValue vector(uint8_t hint, Entries entries) {
    return container(XoAmfValue::kAmf3Container, entries, hint);
}

XoAmfValue date1500() {
    XoAmfValue d;
    // setDate takes milliseconds, unlike the constructor in the AMF0 table, where 1.5 gives the
    // same 1500.
    d.setDate(1500, 0);
    return d;
}

// Whole numbers from -2^28 to 2^28-1 are sent as 29-bit integers, the others as doubles. Four
// bytes carry 7+7+7+8 bits: BF FF FF FF is 0x0FFFFFFF, or 268435455, while C0 80 80 00 sets just
// the top bit, the sign, and gives -268435456. Hint 5 forces the double form on a number that
// would fit. AMF3 has no int64, so that value goes out as undefined.
const Golden kAmf3Golden[] = {
    {"integer", [] { return XoAmfValue(5.0); }, "04 05", true},
    {"double", [] { return XoAmfValue(5.5); }, "05 4016000000000000", true},
    {"above the integer range", [] { return XoAmfValue(268435456.0); }, "05 41B0000000000000",
     true},
    {"largest integer", [] { return XoAmfValue(268435455.0); }, "04 BF FF FF FF", true},
    {"smallest integer", [] { return XoAmfValue(-268435456.0); }, "04 C0 80 80 00", true},
    {"below the integer range", [] { return XoAmfValue(-268435457.0); }, "05 C1B0000001000000",
     true},
    {"minus one", [] { return XoAmfValue(-1); }, "04 FF FF FF FF", true},
    {"double hint", [] { return withHint(XoAmfValue(1.0), 5); }, "05 3FF0000000000000", false},
    {"int64", [] { return XoAmfValue(5LL); }, "00", false},
    {"undefined", [] { return XoAmfValue(); }, "00", true},
    {"null", [] { return typed(XoAmfValue::kNull); }, "01", true},
    {"false", [] { return XoAmfValue(false); }, "02", true},
    {"true", [] { return XoAmfValue(true); }, "03", true},
    {"string", [] { return XoAmfValue("ab"); }, "06 05 'ab'", true},
    {"empty string", [] { return XoAmfValue(""); }, "06 01", true},
    {"ecma array",
     [] {
         // The dense count is written as 0<<1|1 = 01, so all the entries go out by name. The 01
         // after the last value is the empty name that ends them.
         return container(8, {{"a", XoAmfValue(1)}, {"b", XoAmfValue(2)}});
     },
     "09 01 03 'a' 04 01 03 'b' 04 02 01", true},
    {"strict array",
     [] {
         // A strict array takes the same associative form, with the element's index '0' as its
         // key.
         return container(10, {{"", XoAmfValue(7)}});
     },
     "09 01 03 '0' 04 07 01", true},
    {"anonymous object",
     [] {
         return amf3Object({{"constructor", XoAmfValue("")}, {"x", XoAmfValue(1)}});
     },
     "0A 0B 01 03 'x' 04 01 01", true},
    {"Object class",
     [] {
         // The class name 'Object' is sent as an empty one, so the bytes equal those of the
         // anonymous object above.
         return object({{"constructor", XoAmfValue("Object")}, {"x", XoAmfValue(1)}});
     },
     "0A 0B 01 03 'x' 04 01 01", false},
    {"named class",
     [] {
         return object({{"constructor", XoAmfValue("Pt")}});
     },
     "0A 0B 05 'Pt' 01", false},
    {"date", date1500, "08 01 4097700000000000", true},
    {"xml", [] { return xml("<a/>", 11); }, "0B 09 '<a/>'", true},
    {"xml document", [] { return xml("<a/>", 7); }, "07 09 '<a/>'", true},
    {"xml without hint", [] { return xml("<a/>", 6); }, "06 09 '<a/>'", false},
    {"byte array", [] { return bytesValue("abc"); }, "0C 07 'abc'", true},
    {"int vector",
     [] {
         // 03 is one element, 1<<1|1, and 00 means not fixed. The elements are raw four-byte
         // integers without markers, unlike those of object vectors and dictionaries.
         return vector(
             13,
             {{"size", XoAmfValue(1)}, {"fixed", XoAmfValue(false)}, {"value", XoAmfValue(-1)}});
     },
     "0D 03 00 FFFFFFFF", true},
    {"uint vector",
     [] {
         // 4294967295 doesn't fit a signed 32-bit integer, so it is given as a double. Its element
         // bytes equal those of -1 in the int vector; the marker decides how they are read.
         return vector(14, {{"size", XoAmfValue(1)},
                            {"fixed", XoAmfValue(true)},
                            {"value", XoAmfValue(4294967295.0)}});
     },
     "0E 03 01 FFFFFFFF", true},
    {"double vector",
     [] {
         return vector(
             15,
             {{"size", XoAmfValue(1)}, {"fixed", XoAmfValue(false)}, {"value", XoAmfValue(1.5)}});
     },
     "0F 03 00 3FF8000000000000", true},
    {"object vector",
     [] {
         // closure is the class name of the elements, sent as 03 'T' between the fixed flag and
         // the elements.
         return vector(16, {{"size", XoAmfValue(1)},
                            {"fixed", XoAmfValue(false)},
                            {"closure", XoAmfValue("T")},
                            {"value", typed(5)}});
     },
     "10 03 00 03 'T' 01", true},
    {"dictionary",
     [] {
         // The size counts pairs, and a key is a full value with its own marker: 04 01 is the key
         // 1.
         return vector(17, {{"size", XoAmfValue(1)},
                            {"weak", XoAmfValue(false)},
                            {"key", XoAmfValue(1)},
                            {"value", XoAmfValue("a")}});
     },
     "11 03 00 04 01 06 03 'a'", true},
    {"object reference",
     [] {
         // The outer array is entry 0 and o entry 1, so the second use is 0A followed by 1<<1 =
         // 02.
         XoAmfValue o = amf3Object({{"constructor", XoAmfValue("")}});
         return container(8, {{"a", o}, {"b", o}});
     },
     "09 01 03 'a' 0A 0B 01 01 03 'b' 0A 02 01", true},
    {"dates take table slots",
     [] {
         // The array is entry 0, the dates are 1 and 2, and o is 3, so the last member refers to
         // it with 3<<1 = 06. If dates took no entries this would be 02, and a reader that counts
         // them would resolve it to the first date.
         XoAmfValue o = amf3Object({{"constructor", XoAmfValue("")}});
         return container(8, {{"a", date1500()}, {"b", date1500()}, {"c", o}, {"e", o}});
     },
     "09 01 03 'a' 08 01 4097700000000000 03 'b' 08 01 4097700000000000 03 'c' 0A 0B 01 01 "
     "03 'e' 0A 06 01",
     true},
    {"unnamed entry",
     [] {
         return container(8, {{"", XoAmfValue(1)}});
     },
     "09 01 03 '0' 04 01 01", true},
};

TEST(XoCSerializerAmf3, GoldenBytes) {
    for (const Golden& g : kAmf3Golden) {
        Bytes expected = hex(g.bytes);
        EXPECT_EQ(show(encodeAmf3(g.make())), show(expected)) << g.what;
        if (g.roundTrip) {
            EXPECT_EQ(show(encodeAmf3(decodeAmf3(expected))), show(expected)) << g.what;
        }
    }
}

TEST(XoCSerializerAmf3, ReadingRules) {
    XoAmfValue minusOne = decodeAmf3(hex("04 FF FF FF FF"));
    EXPECT_EQ(minusOne.toDouble(), -1.0);
    EXPECT_EQ(decodeAmf3(hex("04 C0 80 80 00")).toDouble(), -268435456.0);
    EXPECT_EQ(decodeAmf3(hex("0D 03 00 FFFFFFFF")).getDataArray()->getValue("value").toDouble(),
              -1.0);
    EXPECT_EQ(decodeAmf3(hex("0E 03 00 FFFFFFFF")).getDataArray()->getValue("value").toDouble(),
              4294967295.0);

    // Dense elements first, named by index, then the associative ones.
    XoAmfValue mixed = decodeAmf3(hex("09 05 03 'k' 04 07 01 04 01 04 02"));
    // 05 announces two dense elements, 2<<1|1. On the wire the associative 'k' comes before them,
    // up to its closing 01, so the result reverses the order.
    EXPECT_EQ(mixed.getType(), XoAmfValue::kEcmaArray);
    EXPECT_EQ(mixed.getDataArray()->getKind(), 9);
    ASSERT_EQ(mixed.getDataArray()->count(), 3);
    EXPECT_EQ(nameAt(mixed, 0), "0");
    EXPECT_EQ(at(mixed, 0).toInt(), 1);
    EXPECT_EQ(nameAt(mixed, 1), "1");
    EXPECT_EQ(nameAt(mixed, 2), "k");
    EXPECT_EQ(at(mixed, 2).toInt(), 7);

    // Traits by reference give the second object the same class and members.
    XoAmfValue two = decodeAmf3(hex("09 05 01 0A 13 03 'P' 03 'x' 04 01 0A 01 04 02"));
    // 0x13 is binary 1 0011: inline object, inline traits, not dynamic, one sealed member. In the
    // second object, 01 means an inline object with traits entry 0, so just the value 04 02
    // follows, without class or member name.
    for (unsigned i = 0; i < 2; ++i) {
        const XoAmfValue& o = at(two, i);
        EXPECT_EQ(o.getType(), XoAmfValue::kAmf3Container);
        EXPECT_EQ(o.getDataArray()->getKind(), 10);
        EXPECT_STREQ(o.getDataArray()->getValue("constructor").getString(), "P");
        EXPECT_EQ(o.getDataArray()->getValue("x").toInt(), int(i) + 1);
    }

    // Sealed and dynamic members together.
    XoAmfValue both = decodeAmf3(hex("0A 1B 03 'P' 03 'x' 04 01 03 'y' 04 02 01"));
    // 0x1B is 0x13 with the dynamic bit 8 added: 'x' is sealed, and 'y' follows as a name and
    // value before the closing empty name. With constructor at 0, 'y' is entry 2.
    ASSERT_EQ(both.getDataArray()->count(), 3);
    EXPECT_EQ(nameAt(both, 2), "y");

    // An unknown marker is undefined and consumes nothing.
    Bytes unknown = hex("14 04 05");
    XoCSerializer r(unknown.data(), int(unknown.size()), true);
    // Starting from 3 shows that the value is really set to undefined and not just left alone.
    XoAmfValue v(3);
    r.serializeAmf3(v);
    EXPECT_EQ(v.getType(), XoAmfValue::kUndefined);
    EXPECT_EQ(r.getPosition(), 1);
}

TEST(XoCSerializerAmf3, HolderReferences) {
    // Dates, XML, byte arrays and vectors take table entries too. In each input of this test the
    // array is entry 0 and 'a' is entry 1, so 'b' refers to it with 1<<1 = 02.
    XoAmfValue dates = decodeAmf3(hex("09 01 03 'a' 08 01 4097700000000000 03 'b' 08 02 01"));
    EXPECT_EQ(at(dates, 1).getType(), XoAmfValue::kDate);
    EXPECT_EQ(at(dates, 1).getDate(), 1500.0);

    XoAmfValue xmls = decodeAmf3(hex("09 01 03 'a' 0B 09 '<a/>' 03 'b' 0B 02 01"));
    EXPECT_EQ(at(xmls, 1).getType(), XoAmfValue::kXml);
    EXPECT_EQ(at(xmls, 1).getAmf3Hint(), 11);
    EXPECT_STREQ(at(xmls, 1).getString(), "<a/>");

    // An XML-document reference to an XML holder is of the wrong kind: left as it was.
    EXPECT_EQ(at(decodeAmf3(hex("09 01 03 'a' 0B 09 '<a/>' 03 'b' 07 02 01")), 1).getType(),
              XoAmfValue::kUndefined);
    // A date reference to something else leaves the date of 0 ms.
    XoAmfValue wrongDate = at(decodeAmf3(hex("09 01 03 'a' 0B 09 '<a/>' 03 'b' 08 02 01")), 1);
    EXPECT_EQ(wrongDate.getType(), XoAmfValue::kDate);
    EXPECT_EQ(wrongDate.getDate(), 0.0);

    XoAmfValue blobs = decodeAmf3(hex("09 01 03 'a' 0C 07 'abc' 03 'b' 0C 02 01"));
    EXPECT_EQ(at(blobs, 1).getBytes(), "abc");
    EXPECT_EQ(at(blobs, 1).getMemory(), at(blobs, 0).getMemory());
    EXPECT_EQ(at(blobs, 1).getAmf3Hint(), 12);

    XoAmfValue vectors = decodeAmf3(hex("09 01 03 'a' 0D 03 00 FFFFFFFF 03 'b' 0D 02 01"));
    // As with AMF0 references, the array is shared but the referring value gets a type of its own,
    // here kObject.
    EXPECT_EQ(at(vectors, 1).getType(), XoAmfValue::kObject);
    EXPECT_EQ(at(vectors, 1).getDataArray(), at(vectors, 0).getDataArray());
}

TEST(XoCSerializerAmf3, RefusedForms) {
    const char* cases[] = {
        "0A 07 03 'A'", // externalizable traits
        "0A 01",        // traits reference with no traits read
        "06 02",        // string reference outside the table
        "09 04",        // array reference outside the table
        "0A 00",        // object reference outside the table
        "08 00",        // date reference outside the table
        "0D 00",        // vector reference outside the table
        "09 03 01",     // one dense element announced, none present
    };
    // Here the mode decides how the failure ends: a throwing reader raises XoBreakConnection, a
    // non-throwing one just sets its error flag. Unknown AMF0 markers differ, since they throw in
    // both modes.
    for (const char* c : cases) {
        EXPECT_THROW(decodeAmf3(hex(c)), XoBreakConnection) << c;
        xotest::ReportCapture capture;
        Bytes b = hex(c);
        XoCSerializer r(b.data(), int(b.size()), false);
        XoAmfValue v;
        r.serializeAmf3(v);
        EXPECT_TRUE(r.hasError()) << c;
    }
}

// ---- hostile input ----

struct Nest {
    const char* what;
    const char* head;   // before the first level
    const char* prefix; // opens one level (repeated)
    const char* leaf;
    const char* suffix; // closes one level (repeated)
};

// Each prefix opens a container and stops where its child value begins, so repeating it nests.
// Rows whose containers end with an empty name need a suffix; those that announce a count don't.
// The AMF3 rows start with 11 because an AMF0 reader is used on them. The nesting test picks rows
// 0 and 4 by index, so their positions matter.
const Nest kNests[] = {
    {"amf0 object", "", "03 0001 'a'", "05", "0000 09"},
    {"amf0 strict array", "", "0A 00000001", "05", ""},
    {"amf0 ecma array", "", "08 00000000 0001 'a'", "05", "0000 09"},
    {"amf0 typed object", "", "10 0001 'T' 0001 'a'", "05", "0000 09"},
    {"amf3 array", "11", "09 01 03 'a'", "01", "01"},
    {"amf3 object", "11", "0A 0B 01 03 'a'", "01", "01"},
    {"amf3 object vector", "11", "10 03 00 01", "01", ""},
    {"amf3 dictionary", "11", "11 03 00 01", "01", ""},
};

// A non-empty l replaces the row's leaf, which lets one nest be placed inside another.
Bytes nested(const Nest& n, int repeats, Bytes l = {}) {
    Bytes b = hex(n.head), p = hex(n.prefix), s = hex(n.suffix);
    if (l.empty()) l = hex(n.leaf);
    b.reserve(b.size() + size_t(repeats) * (p.size() + s.size()) + l.size());
    for (int i = 0; i < repeats; ++i)
        b.insert(b.end(), p.begin(), p.end());
    b.insert(b.end(), l.begin(), l.end());
    for (int i = 0; i < repeats; ++i)
        b.insert(b.end(), s.begin(), s.end());
    return b;
}

TEST(XoCSerializerHostile, NestingIsBoundedAt64) {
    for (const Nest& n : kNests) {
        // The leaf doesn't count as a level, so kMaxDepth containers around it decode to the last
        // byte. One more is refused in both modes, and so are 200000, where unbounded recursion
        // would exhaust the stack.
        int allowed = XoCSerializer::kMaxDepth;
        for (bool throwing : {true, false}) {
            xotest::ReportCapture capture;
            Bytes ok = nested(n, allowed);
            XoCSerializer r(ok.data(), int(ok.size()), throwing);
            XoAmfValue v;
            EXPECT_NO_THROW(r.readValue(v, false)) << n.what;
            EXPECT_EQ(r.remaining(), 0) << n.what;
            EXPECT_FALSE(r.hasError()) << n.what;
            for (int repeats : {allowed + 1, 200000}) {
                Bytes deep = nested(n, repeats);
                EXPECT_THROW(decodeAmf0(deep, throwing), XoBreakConnection) << n.what << repeats;
            }
        }
    }
    // Both encodings count together: AMF0 objects around AMF3 arrays.
    for (int inner : {32, 33}) {
        // 32 AMF0 objects around 32 AMF3 arrays make 64 levels and pass; 33 arrays make 65 and are
        // refused. The inner bytes bring their own 11, so they form a complete AMF0 member value.
        Bytes amf3 = nested(kNests[4], inner);
        Bytes mixed = nested(kNests[0], 32, amf3);
        if (inner == 32)
            EXPECT_NO_THROW(decodeAmf0(mixed));
        else
            EXPECT_THROW(decodeAmf0(mixed), XoBreakConnection);
    }
}

// A container has its table entry while its contents are still being read, so a reference can name
// one that is open. Accepting it would let reference-counted containers own themselves in a cycle
// that counting can't free. Both encodings share one table: in the row with 0D 00, entry 0 is the
// AMF0 object.
TEST(XoCSerializerHostile, ReferencesToContainersBeingReadAreRefused) {
    const char* cases[] = {
        "03 0001 'a' 07 0000 0000 09",                     // object holds itself
        "03 0001 'a' 03 0001 'b' 07 0000 0000 09 0000 09", // inner holds outer
        "0A 00000001 07 0000",                             // strict array holds itself
        "11 09 01 03 'a' 09 00 01",                        // amf3 array
        "11 0A 0B 01 03 'a' 0A 00 01",                     // amf3 object
        "11 10 03 00 01 10 00",                            // object vector
        "11 11 03 00 01 11 00",                            // dictionary value
        "11 11 03 00 11 00 01",                            // dictionary key
        "03 0001 'a' 11 0D 00 0000 09",                    // amf3 vector ref to amf0 object
        "11 09 01 03 'a' 0A 0B 01 03 'b' 09 00 01 01",     // two levels up
    };
    for (const char* c : cases)
        for (bool throwing : {true, false}) {
            xotest::ReportCapture capture;
            EXPECT_THROW(decodeAmf0(hex(c), throwing), XoBreakConnection) << c;
        }
    // A reference to a container that is complete is fine.
    XoAmfValue ok = decodeAmf0(hex("11 09 01 03 'a' 09 01 01 03 'b' 09 02 01"));
    EXPECT_EQ(at(ok, 1).getDataArray(), at(ok, 0).getDataArray());
}

// Each input ends before the data it calls for. For example, 0F 09 announces 4 doubles, 32 bytes,
// with 8 left; 0A FF FF FF F3 announces 0x1FFFFFF3>>4 = 33554431 sealed members; and 04 FF stops
// in the middle of an integer.
TEST(XoCSerializerHostile, CountsBeyondTheBytesLeftUnderrun) {
    const char* amf0[] = {
        "0A FFFFFFFF 05", "0C FFFFFFFF", "0F 7FFFFFFF 'a'", "20 FFFFFFFF 00",
        "02 FFFF 'a'",    "03 FFFF",     "10 FFFF",         "0A 00000002 05",
    };
    const char* amf3[] = {
        "09 FF FF FF FF 01",   "06 FF FF FF FF",    "0C FF FF FF FF",
        "0B FF FF FF FF",      "0D FF FF FF FF 00", "0F 09 00 01 02 03 04 05 06 07 08",
        "0A FF FF FF F3",      "11 FF FF FF FF 00", "10 FF FF FF FF 00",
        "0A 13 03 'P' 03 'x'", "09 01 03 'k'",      "04 FF",
    };
    for (bool throwing : {true, false}) {
        xotest::ReportCapture capture;
        for (const char* c : amf0) {
            if (throwing) {
                EXPECT_THROW(decodeAmf0(hex(c), true), XoBreakConnection) << c;
                continue;
            }
            Bytes b = hex(c);
            // The decode helpers discard their serializer and with it the error flag, so the
            // non-throwing cases keep a reader of their own.
            XoCSerializer r(b.data(), int(b.size()), false);
            XoAmfValue v;
            EXPECT_EQ(r.serializeProperty(v, nullptr), 9) << c;
            EXPECT_TRUE(r.hasError()) << c;
        }
        for (const char* c : amf3) {
            if (throwing) {
                EXPECT_THROW(decodeAmf3(hex(c), true), XoBreakConnection) << c;
                continue;
            }
            Bytes b = hex(c);
            XoCSerializer r(b.data(), int(b.size()), false);
            XoAmfValue v;
            r.serializeAmf3(v);
            EXPECT_TRUE(r.hasError()) << c;
        }
    }
}

TEST(XoCSerializerHostile, WriterBoundsNestingAndCyclesEncodeAsReferences) {
    // A value nested deeper than the bound is written with undefined in place of the
    // levels beyond it, so that what we send decodes.
    XoAmfValue deep(nullptr, XoAmfValue::kObject);
    deep = object({});
    // Together with the innermost object this makes 71 levels, past the 64 that a reader accepts.
    for (int i = 0; i < 70; ++i)
        deep = object({{"a", deep}});
    for (int encoding : {0, 3}) {
        xotest::ReportCapture capture;
        // A plain object stays in AMF0 even at encoding 3. The ECMA array around it switches to
        // AMF3, so the bound is tested in that writer too.
        XoAmfValue value = encoding == 3 ? container(8, {{"d", deep}}) : deep;
        Bytes b = encodeAmf0(value, encoding);
        EXPECT_GE(capture.count(zym::msg::kInternalCheckFailed, "XoCSerializer"), 1);
        EXPECT_NO_THROW(decodeAmf0(b)) << encoding;
    }

    // A container that holds itself is written as a reference, which readers refuse.
    XoAmfValue self = object({});
    // The appended value shares self's array, which now contains itself. The array already has
    // entry 0 when this member is written, so 07 0000 comes out instead of endless recursion.
    self.getDataArray()->append("self", self);
    Bytes b = encodeAmf0(self);
    EXPECT_EQ(show(b), show(hex("03 0004 'self' 07 0000 0000 09")));
    EXPECT_THROW(decodeAmf0(b), XoBreakConnection);
    self.getDataArray()->valueAt(0).clear(); // break the cycle
}

} // namespace

TEST(XoCSerializerAmf0, PropertyDroppedOnOutOfMemoryTakesItsReferencesAlong) {
    // A block that claims almost 2 GiB: the writer cannot make room for it and drops the
    // property before touching its bytes.
    XoMemoryPtr huge(new XoMemory(reinterpret_cast<void*>(0x1000), 0x7FFFFFF0u, nullptr));
    XoAmfValue blob;
    blob.setByteArray(huge.get(), 0, 0x7FFFFFF0u);
    // AMF3 members are not properties of their own: the whole AMF3 value is dropped.
    XoAmfValue inner = container(XoAmfValue::kAmf3Container, {{"constructor", XoAmfValue("")}});
    // inner stands before blob so that both dropped and inner have been written when blob fails.
    XoAmfValue dropped =
        container(XoAmfValue::kAmf3Container,
                  {{"constructor", XoAmfValue("")}, {"inner", inner}, {"blob", blob}});
    XoAmfValue first = object({{"a", XoAmfValue("kept")}, {"b", dropped}, {"c", XoAmfValue(1)}});
    XoAmfValue later = object({});
    XoAmfValue all = container(XoAmfValue::kStrictArray, {{"", first}, {"", later}, {"", later}});

    Bytes b = encodeAmf0(all);
    // The array is entry 0, first is 1 and later is 2, hence 07 0002. Had dropped and inner kept
    // their entries, later would be at 4 or higher, a number the reader has nothing for. first
    // ends after 'a': the member 'c' behind the failed one isn't written either.
    EXPECT_EQ(show(b),
              show(hex("0A 00000003 03 0001 'a' 02 0004 'kept' 0000 09 03 0000 09 07 0002")));
    XoAmfValue back = decodeAmf0(b);
    EXPECT_EQ(at(back, 0).getDataArray()->count(), 1);
    EXPECT_EQ(at(back, 2).getDataArray(), at(back, 1).getDataArray());
}

TEST(XoCSerializerHostile, LongReferenceChainsAreFreedWithoutRecursion) {
    // Each object of a dense array holds a reference to the one before it: one chain of
    // ownership as long as the array, which must not be destroyed recursively.
    const uint32_t n = 100000;
    // The array announces n dense elements as n<<1|1 = 200001, and the single 1 after it is the
    // empty name that closes its associative part. Each object then has traits 0B, an empty class
    // name, at most one member and a closing 1.
    XoAmf3Parser w;
    w.writeU8(9);
    w.writeU29(n << 1 | 1);
    w.writeU29(1);
    for (uint32_t i = 0; i < n; ++i) {
        w.writeU8(10);
        w.writeU29(0x0B);
        w.writeString("");
        if (i > 0) {
            w.writeString("a");
            w.writeU8(10);
            // Object i is entry i+1. For i = 1 this writes 2, entry 1, which is object 0.
            // References add no nesting, so the depth bound isn't reached.
            w.writeU29(i << 1); // the previous object: the array is entry 0
        }
        w.writeU29(1);
    }
    Bytes b = written(w);
    {
        XoAmfValue chain = decodeAmf3(b);
        ASSERT_EQ(chain.getDataArray()->count(), int(n));
        // Entry 0 of each object is constructor, so the link 'a' is entry 1.
        EXPECT_EQ(at(at(chain, 2), 1).getDataArray(), at(chain, 1).getDataArray());
    }
    // Built by hand, the same holds.
    XoAmfValue head = object({});
    for (int i = 0; i < 100000; ++i)
        head = object({{"next", head}});
    // Each level is the sole owner of the one inside it, so this call releases 100001 objects.
    head.clear();
}
