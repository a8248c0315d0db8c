/*
 * Checks the value type and the name look-ups through their public calls, from construction and
 * conversion to ownership, comparison, byte ranges and shared names. Ownership is observed by
 * reading reference counts, so those tests depend on which values are alive at each point. They
 * also expect the object() helper to return a container whose array has a single reference.
 * Comparison and text output run over tables of cases.
 */
#include "core/XoAmfValue.h"

#include "core/XoAmfTestSupport_test.h"
#include "core/XoBuffer.h"
#include "core/XoDataArray.h"
#include "core/XoString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace amftest;

TEST(XoAmfValue, DefaultIsUndefined) {
    XoAmfValue v;
    EXPECT_EQ(v.getType(), XoAmfValue::kUndefined);
    // The hint starts as 6, the number of kUndefined, which is also its unset state.
    EXPECT_EQ(v.getAmf3Hint(), 6);
    EXPECT_STREQ(v.getString(), "");
    EXPECT_EQ(v.getDataArray(), nullptr);
    EXPECT_EQ(v.toInt(), 0);
    EXPECT_EQ(v.getStringLength(), -1);
}

TEST(XoAmfValue, Constructors) {
    EXPECT_EQ(XoAmfValue(true).getType(), XoAmfValue::kBoolean);
    EXPECT_EQ(XoAmfValue(short(3)).toDouble(), 3.0);
    EXPECT_EQ(XoAmfValue(7u).getType(), XoAmfValue::kNumber);
    EXPECT_EQ(XoAmfValue(7LL).getType(), XoAmfValue::kInt64);
    EXPECT_EQ(XoAmfValue(-5000000000LL).toInt64(), -5000000000LL);
    EXPECT_STREQ(XoAmfValue(L"w\u00e9").getString(), "w\xc3\xa9");
    EXPECT_STREQ(XoAmfValue(XoString(u"x")).getString(), "x");
    EXPECT_EQ(XoAmfValue("abc").getStringLength(), 3);

    XoAmfValue date(1.5, 60);
    EXPECT_EQ(date.getType(), XoAmfValue::kDate);
    EXPECT_EQ(date.getDate(), 1500.0);
    EXPECT_EQ(date.getTimeZone(), 60);
    EXPECT_EQ(date.toDouble(), 1.5);
}

TEST(XoAmfValue, Conversions) {
    EXPECT_EQ(XoAmfValue(-2.7).toInt(), -2);
    EXPECT_EQ(XoAmfValue(-1.0).toUInt(), 4294967295u);
    EXPECT_EQ(XoAmfValue("42abc").toInt(), 42);
    EXPECT_EQ(XoAmfValue(" 2.5").toDouble(), 2.5);
    EXPECT_EQ(XoAmfValue("7.9").toInt64(), 7);
    EXPECT_EQ(XoAmfValue(true).toInt(), 1);
    EXPECT_EQ(XoAmfValue(true).toDouble(), 1.0);
    EXPECT_EQ(XoAmfValue(false).toUInt(), 0u);
    EXPECT_FLOAT_EQ(XoAmfValue(0.25).toFloat(), 0.25f);
    // Out of range and NaN are defined: the smallest integer, as the hardware gives.
    EXPECT_EQ(XoAmfValue(1e300).toInt(), INT32_MIN);
    EXPECT_EQ(XoAmfValue(std::nan("")).toInt64(), INT64_MIN);
    // The input is 2^32 + 5, so only the 5 is left in 32 bits.
    EXPECT_EQ(XoAmfValue(4294967296.0 + 5).toUInt(), 5u);
}

TEST(XoAmfValue, CopiesShareContainersAndOwnTexts) {
    XoAmfValue a = object({{"x", XoAmfValue(1)}});
    XoAmfValue b(a);
    // The copy shares the array, so a field appended through b must show up in a.
    b.getDataArray()->append("y", XoAmfValue(2));
    EXPECT_EQ(a.getDataArray(), b.getDataArray());
    EXPECT_EQ(a.getDataArray()->count(), 2);
    EXPECT_EQ(a.getDataArray()->getRefCount(), 2);
    b.clear();
    EXPECT_EQ(a.getDataArray()->getRefCount(), 1);

    XoAmfValue s("text");
    XoAmfValue t = s;
    s = XoAmfValue(3);
    EXPECT_STREQ(t.getString(), "text");
}

TEST(XoAmfValue, AssignmentAndSwapKeepCounts) {
    XoAmfValue a = object({});
    // A plain pointer adds no reference, so the counts below are those of the values alone.
    XoDataArray* array = a.getDataArray();
    // The by-value parameter raises the count to 2, and its destructor after the swap brings it
    // back to 1.
    a = a; // self-assignment through the copy
    EXPECT_EQ(array->getRefCount(), 1);
    XoAmfValue b("s");
    a.swap(b);
    EXPECT_STREQ(a.getString(), "s");
    EXPECT_EQ(b.getDataArray(), array);
    XoAmfValue moved(std::move(b));
    // Reading a moved-from value is defined here: the move resets it to undefined, so its
    // destructor leaves the array to the new owner.
    EXPECT_EQ(b.getType(), XoAmfValue::kUndefined);
    EXPECT_EQ(moved.getDataArray()->getRefCount(), 1);
}

TEST(XoAmfValue, AdoptStringFreesTheText) {
    char* text = new char[4];
    std::memcpy(text, "abc", 4);
    XoAmfValue v;
    v.adoptString(text);
    // The buffer is gone by now, so the text read must be the value's own copy.
    EXPECT_STREQ(v.getString(), "abc");
}

TEST(XoAmfValue, Compare) {
    struct Case {
        XoAmfValue a, b;
        int expected;
    };
    XoAmfValue shared = object({});
    // Among the less obvious rows, dates with different zones and two equal 64-bit integers are
    // not comparable and give 2, while NaN gives 1 on whichever side it stands.
    const Case cases[] = {
        {XoAmfValue("a"), XoAmfValue(1), 2},
        {XoAmfValue(1.0, 0), XoAmfValue(1.0, 60), 2},
        {XoAmfValue(1.0, 0), XoAmfValue(2.0, 0), -1},
        {shared, shared, 0},
        {XoAmfValue("ab"), XoAmfValue("ac"), -1},
        {XoAmfValue("b"), XoAmfValue("ab"), 1},
        {XoAmfValue("\xff"), XoAmfValue("a"), 1},
        {XoAmfValue("ab"), XoAmfValue("ab"), 0},
        {XoAmfValue(true), XoAmfValue(false), 1},
        {XoAmfValue(1.0), XoAmfValue(2.0), -1},
        {XoAmfValue(std::nan("")), XoAmfValue(1.0), 1},
        {XoAmfValue(1.0), XoAmfValue(std::nan("")), 1},
        {XoAmfValue(), XoAmfValue(), 0},
        {XoAmfValue(5LL), XoAmfValue(5LL), 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].a.compare(cases[i].b), cases[i].expected) << "case " << i;
    // Two different containers with equal contents are unequal.
    EXPECT_NE(object({}).compare(object({})), 0);
}

TEST(XoAmfValue, ToStringValue) {
    struct Case {
        XoAmfValue v;
        const char* text;
    };
    // The double 0.1 comes out with 17 significant digits, enough to read the same double back.
    // Undefined values and 64-bit integers give an empty string.
    const Case cases[] = {
        {XoAmfValue(true), "true"},
        {XoAmfValue(false), "false"},
        {XoAmfValue(0.1), "0.10000000000000001"},
        {XoAmfValue(1.0), "1"},
        {XoAmfValue("s"), "s"},
        {XoAmfValue(), ""},
        {XoAmfValue(3LL), ""},
    };
    for (const Case& c : cases) {
        XoAmfValue out;
        c.v.toStringValue(out);
        EXPECT_EQ(out.getType(), XoAmfValue::kString);
        EXPECT_STREQ(out.getString(), c.text);
    }
    XoAmfValue o = object({});
    XoAmfValue out;
    o.toStringValue(out);
    // The text is an address and may differ between runs, so only its presence is checked.
    EXPECT_GT(out.getStringLength(), 0);
}

TEST(XoAmfValue, ByteArraysOverBuffers) {
    XoBuffer buffer(8, nullptr);
    const char bytes[] = "abcdef";
    buffer.append(bytes, 6);
    // Six bytes written and two consumed leave the window from 2 to 6, which the value takes over.
    buffer.consume(2);
    XoAmfValue v(buffer);
    EXPECT_EQ(v.getType(), XoAmfValue::kByteArray);
    EXPECT_EQ(v.getBytes(), "cdef");
    EXPECT_EQ(buffer.getMemory()->getRefCount(), 2);
    XoBuffer back = v.toBuffer();
    EXPECT_EQ(back.size(), 4u);
    EXPECT_EQ(back.readPtr()[0], 'c');

    // Braces are needed: with parentheses the line would declare a function.
    XoAmfValue empty{XoBuffer()};
    EXPECT_EQ(empty.getMemory(), nullptr);
    EXPECT_TRUE(empty.getBytes().empty());
}

TEST(XoAmfValue, TypeTests) {
    // All 256 byte values are tried against spelled-out numbers, so renumbering a container or
    // text type fails here.
    for (int t = 0; t < 256; ++t) {
        bool container = t == 3 || t == 8 || t == 10 || t == 16 || t == 17;
        EXPECT_EQ(XoAmfValue::isContainerType(uint8_t(t)), container) << t;
        EXPECT_EQ(XoAmfValue::isStringType(uint8_t(t)), t == 2 || t == 15) << t;
        EXPECT_EQ(XoAmfValue::isByteArrayType(uint8_t(t)), t == 32) << t;
    }
}

// Protocol names come back as shared static texts; texts that differ from one of them in
// a single byte (first, middle, last, or inside a long name) are copied, never confused.
TEST(XoAmfValue, WellKnownNamesAreSharedAndExact) {
    // The lengths reach each way of comparing: up to 3 bytes, 4 to 7, 8 to 16, and above 16, where
    // the middle is compared separately.
    const char* known[] = {"key",
                           "code",
                           "level",
                           "_result",
                           "capabilities",
                           "objectEncoding",
                           "NetConnection.Connect.Success",
                           "lastkeyframetimestamp"};
    for (const char* k : known) {
        SCOPED_TRACE(k);
        const std::string text = k;
        XoUtf8String name = xoAmfName(text);
        EXPECT_EQ(XoStringPool::kind(name.c_str()), XoStringPool::kStatic);
        EXPECT_EQ(std::string(name.c_str()), text);
        XoAmfValue v(text.c_str());
        EXPECT_EQ(XoStringPool::kind(v.getString()), XoStringPool::kStatic);
        // In the two names above 16 bytes, offset 9 and the middle offset lie outside the first
        // and last 8 bytes, so only the comparison of the middle can reject the change.
        for (size_t at : {size_t(0), text.size() / 2, text.size() - 1, size_t(9)}) {
            if (at >= text.size()) continue;
            std::string other = text;
            other[at] = other[at] == 'x' ? 'y' : 'x';
            XoUtf8String copy = xoAmfName(other);
            EXPECT_NE(XoStringPool::kind(copy.c_str()), XoStringPool::kStatic) << other;
            EXPECT_EQ(std::string(copy.c_str()), other);
        }
        EXPECT_NE(XoStringPool::kind(xoAmfName(text.substr(1)).c_str()), XoStringPool::kStatic);
        EXPECT_NE(XoStringPool::kind(xoAmfName(text + "x").c_str()), XoStringPool::kStatic);
    }
    // Both ends of the length check: 0 is refused before the table is read, and 200 lies beyond
    // the limit of 40.
    EXPECT_STREQ(xoAmfName("", 0).c_str(), "");
    EXPECT_STREQ(xoAmfName(std::string(200, 'a')).c_str(), std::string(200, 'a').c_str());
}
