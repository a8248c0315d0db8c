/*
 * Checks the AMF0 stream against byte sequences written as hex text, then the value and object
 * types it fills. The same serialize call works both ways: a stream built empty appends the
 * value's bytes, while one built over a buffer decodes into the value. The first helpers build
 * values and bytes, so a test can compare encodings instead of comparing values field by field.
 * Later tests feed damaged or oversized input, and check skipping, typed reads, buffer growth and
 * who owns text and containers.
 */
#include "tools/sounder/engine/Amf0Stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace sounder;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so the result outlives the stream; encode() relies on this because its
// stream is local.
Bytes bytesOf(const Amf0Stream& s) {
    return Bytes(s.data(), s.data() + s.length());
}

// Spaces may stand between byte pairs but not inside one: each turn takes two characters, and the
// end of the text is looked for only between pairs.
Bytes hex(const char* text) {
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // Or-ing 0x20 folds upper case to lower, so 'F' and 'f' both give 102 - 97 + 10 = 15.
        auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        out.push_back(static_cast<uint8_t>(digit(p[0]) * 16 + digit(p[1])));
        p += 2;
    }
    return out;
}

// Uses a new stream each time, so no container met in an earlier call can turn into a reference
// here.
Bytes encode(Amf0Value value) {
    Amf0Stream s;
    s.serializeTop(value, true);
    return bytesOf(s);
}

// Keeps order, and keeps empty or repeated names as separate entries, which the strict array cases
// need. Strings are duplicated on append, while nested containers stay shared.
std::shared_ptr<Amf0Object>
objectOf(std::initializer_list<std::pair<const char*, Amf0Value>> entries) {
    auto o = std::make_shared<Amf0Object>();
    for (auto& e : entries)
        o->append(e.first, e.second);
    return o;
}

Amf0Value number(double v) {
    Amf0Value x;
    x.setNumber(v);
    return x;
}
Amf0Value text(const char* v) {
    Amf0Value x;
    x.setString(v);
    return x;
}
Amf0Value boolean(bool v) {
    Amf0Value x;
    x.setBoolean(v);
    return x;
}
Amf0Value container(std::shared_ptr<Amf0Object> o, Amf0Value::Kind kind) {
    Amf0Value x;
    x.setContainer(std::move(o), kind);
    return x;
}

// Decoding the bytes gives a value that encodes to the same bytes again.
void expectRoundTrip(const Bytes& golden) {
    Amf0Stream in(golden.data(), golden.size());
    Amf0Value value;
    in.serializeTop(value, false);
    EXPECT_FALSE(in.error());
    // The position must reach the very end, which shows that closing markers were consumed too.
    EXPECT_EQ(in.position(), golden.size());
    EXPECT_EQ(encode(value), golden);
}

TEST(Amf0Stream, GoldenVectorsEncodeAndRoundTrip) {
    Amf0Value date;
    // The zone follows the double as a signed 16-bit number: -60 is 65536 - 60 = 65476, or ffc4.
    date.setDate(1.5e12, -60);
    Amf0Value null;
    null.setNull();
    // Objects close with an empty name and 09. The ECMA array writes 0 as its count although two
    // entries follow, so its end comes from that closing marker. The strict array writes its real
    // count, 2, and no names. The typed object takes its "constructor" string as the class name
    // after marker 10 and does not repeat it among the properties.
    struct Case {
        const char* name;
        Amf0Value value;
        const char* bytes;
    } cases[] = {
        {"number", number(1), "00 3ff0000000000000"},
        {"negative", number(-2.5), "00 c004000000000000"},
        {"true", boolean(true), "01 01"},
        {"false", boolean(false), "01 00"},
        {"string", text("connect"), "02 0007 636f6e6e656374"},
        {"empty string", text(""), "02 0000"},
        {"null", null, "05"},
        {"undefined", Amf0Value(), "06"},
        {"date", date, "0b 4275d3ef79800000 ffc4"},
        {"object",
         container(objectOf({{"app", text("live")}, {"fpad", boolean(false)}}), Amf0Value::Object),
         "03 0003 617070 02 0004 6c697665 0004 66706164 01 00 0000 09"},
        {"ecma array",
         container(objectOf({{"a", number(0)}, {"b", Amf0Value()}}), Amf0Value::EcmaArray),
         "08 00000000 0001 61 00 0000000000000000 0001 62 06 0000 09"},
        {"strict array",
         container(objectOf({{"", number(1)}, {"", text("x")}}), Amf0Value::StrictArray),
         "0a 00000002 00 3ff0000000000000 02 0001 78"},
        {"typed object",
         container(objectOf({{"constructor", text("Point")}, {"x", number(0)}}),
                   Amf0Value::TypedObject),
         "10 0005 506f696e74 0001 78 00 0000000000000000 0000 09"},
        {"empty object", container(std::make_shared<Amf0Object>(), Amf0Value::Object),
         "03 0000 09"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes golden = hex(c.bytes);
        // Encoding is compared with the fixed bytes first, because the round trip itself depends
        // on the encoder.
        EXPECT_EQ(encode(c.value), golden);
        expectRoundTrip(golden);
    }
}

// The class name bytes 4f626a656374 spell "Object", and the other properties are written as usual.
TEST(Amf0Stream, TypedObjectWithoutConstructorIsAnObjectNamedObject) {
    auto o = objectOf({{"x", number(0)}});
    EXPECT_EQ(encode(container(o, Amf0Value::TypedObject)),
              hex("10 0006 4f626a656374 0001 78 00 0000000000000000 0000 09"));
}

// 65535 is the largest length two bytes can hold, giving a head of 3 bytes (marker and length). At
// 65536 the marker becomes 0c and the length takes four bytes, 00010000, so the head is 5 bytes.
TEST(Amf0Stream, LongStringsSwitchMarkerAt65536Bytes) {
    std::string a(65535, 'a'), b(65536, 'b');
    Bytes shortOne = encode(text(a.c_str()));
    ASSERT_EQ(shortOne.size(), 3u + 65535);
    EXPECT_EQ(shortOne[0], 2);
    EXPECT_EQ(shortOne[1], 0xFF);
    Bytes longOne = encode(text(b.c_str()));
    ASSERT_EQ(longOne.size(), 5u + 65536);
    EXPECT_EQ(Bytes(longOne.begin(), longOne.begin() + 5), hex("0c 00010000"));
    expectRoundTrip(longOne);
    // Decoded strings keep embedded NUL bytes.
    Bytes withNul = hex("02 0003 610062");
    Amf0Stream in(withNul.data(), withNul.size());
    Amf0Value v;
    // When decoding, serialize returns the marker it read, here 2 for a short string.
    EXPECT_EQ(in.serialize(v), 2);
    EXPECT_EQ(v.stringLength(), 3);
    // Compared with memcmp over the known length, since a C string comparison would stop after
    // "a".
    EXPECT_EQ(std::memcmp(v.stringText(), "a\0b", 3), 0);
}

TEST(Amf0Stream, ASharedContainerIsWrittenOnceThenByReference) {
    auto inner = objectOf({{"k", number(1)}});
    Amf0Value a = container(inner, Amf0Value::Object);
    Amf0Stream s;
    s.serialize(a);
    s.serialize(a); // the same object placed twice in one command
    Bytes once = hex("03 0001 6b 00 3ff0000000000000 0000 09");
    Bytes expected = once;
    // A reference is marker 7 and a two-byte index; index 0 is the first container this stream
    // met.
    expected.push_back(7);
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(bytesOf(s), expected);
    // Clearing the table after a top-level value writes it in full again.
    Amf0Stream t;
    t.serializeTop(a, true);
    t.serializeTop(a, true);
    Bytes twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(bytesOf(t), twice);

    // Decoding: a reference shares the first container, as an ECMA array.
    Amf0Stream in(expected.data(), expected.size());
    Amf0Value first, second;
    EXPECT_EQ(in.serialize(first), 3);
    EXPECT_EQ(in.serialize(second), 7);
    EXPECT_EQ(second.kind(), Amf0Value::EcmaArray);
    // Compares addresses, not contents: both values must hold the very same container.
    EXPECT_EQ(first.container(), second.container());
}

TEST(Amf0Stream, DecodingOddInput) {
    struct Case {
        const char* name;
        const char* bytes;
        uint8_t marker;
        Amf0Value::Kind kind;
        bool error;
    } cases[] = {
        {"boolean 2 is false", "01 02", 1, Amf0Value::Boolean, false},
        {"short number", "00 3ff0", 9, Amf0Value::Undefined, true},
        {"string past the end", "02 0005 6162", 9, Amf0Value::String, true},
        {"long string past the end", "0c ffffffff 61", 9, Amf0Value::String, true},
        {"unsupported", "0d", 13, Amf0Value::Undefined, false},
        {"unknown marker", "11 00", 0x11, Amf0Value::Undefined, false},
        {"reference out of the table", "07 0003", 7, Amf0Value::Undefined, false},
        {"xml text", "0f 00000001 78", 15, Amf0Value::String, false},
        {"empty input", "", 9, Amf0Value::Undefined, true},
        {"object cut short", "03 0001 61 00", 3, Amf0Value::Object, true},
    };
    // A result of 9 means no complete value could be read, but the kind may already be set: a
    // string cut short still has kind String. Unknown or unsupported markers are returned as they
    // are, without an error. The cut object returns its own marker 3, although the number inside
    // it failed, so callers must check error() as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = hex(c.bytes);
        Amf0Stream in(b.data(), b.size());
        Amf0Value v;
        EXPECT_EQ(in.serialize(v), c.marker);
        EXPECT_EQ(v.kind(), c.kind);
        EXPECT_EQ(in.error(), c.error);
        if (c.kind == Amf0Value::Boolean) {
            EXPECT_FALSE(v.boolean());
        }
        // After an error every further read ends at once.
        if (c.error) {
            EXPECT_EQ(in.serialize(v), 9);
        }
    }
    // Three bytes are too few for an 8-byte double: the read gives 0.0 and sets the error flag.
    Bytes three = hex("000000");
    Amf0Stream in(three.data(), three.size());
    EXPECT_EQ(in.readDouble(), 0.0);
    EXPECT_TRUE(in.error());
}

TEST(Amf0Stream, HostileNestingCountsAndCyclesAreBounded) {
    // 65 nested objects: one more than allowed.
    Bytes deep;
    for (int i = 0; i < 65; ++i) {
        deep.push_back(3);
        // Each level but the last holds a property "a" (0001 61) whose value is the next object.
        if (i < 64) deep.insert(deep.end(), {0, 1, 'a'});
    }
    {
        Amf0Stream in(deep.data(), deep.size());
        Amf0Value v;
        in.serialize(v);
        EXPECT_TRUE(in.error());
        // Skipping must refuse the same nesting as decoding, although it builds no values.
        Amf0Stream skipper(deep.data(), deep.size());
        EXPECT_EQ(skipper.skipValue(), 9);
        EXPECT_TRUE(skipper.error());
    }
    // A strict array that claims 4 billion values but holds two.
    Bytes huge = hex("0a ffffffff 05 05");
    {
        Amf0Stream in(huge.data(), huge.size());
        Amf0Value v;
        EXPECT_EQ(in.serialize(v), 10);
        // Only the two nulls that were really present are kept, whatever the count field claims.
        EXPECT_EQ(v.container()->count(), 2u);
    }
    // An object that refers to itself: the reference is not followed (no cycle forms).
    Bytes self = hex("03 0001 61 07 0000 0000 09");
    {
        Amf0Stream in(self.data(), self.size());
        Amf0Value v;
        EXPECT_EQ(in.serialize(v), 3);
        EXPECT_FALSE(in.error());
        ASSERT_EQ(v.container()->count(), 1u);
        // The entry "a" stays, with an undefined value. A container holding a shared pointer to
        // itself would never be freed.
        EXPECT_EQ(v.container()->valueAt(0)->kind(), Amf0Value::Undefined);
    }
    // More values than a stream takes.
    Bytes many = hex("0a 7fffffff");
    // Byte 5 is a whole null value, so the buffer holds kMaxValues + 10 of them, more than the
    // limit accepts.
    many.resize(many.size() + Amf0Stream::kMaxValues + 10, 5);
    {
        Amf0Stream in(many.data(), many.size());
        Amf0Value v;
        in.serialize(v);
        EXPECT_TRUE(in.error());
        EXPECT_LE(v.container()->count(), Amf0Stream::kMaxValues);
    }
}

TEST(Amf0Stream, SkipValueMatchesDecoding) {
    // The samples cover nested containers, a typed object with a reference inside, and a long
    // string with a four-byte length.
    const char* samples[] = {
        "00 3ff0000000000000",
        "03 0003 617070 02 0004 6c697665 0000 09",
        "08 00000001 0001 61 0a 00000002 01 01 0b 0000000000000000 0000 0000 09",
        "10 0001 50 0001 78 07 0000 0000 09",
        "0c 00000002 6162",
        "0b 0000000000000000 0000",
    };
    for (const char* sample : samples) {
        SCOPED_TRACE(sample);
        Bytes b = hex(sample);
        // The extra null shows an overrun: both streams must stop at size - 1, just before it.
        b.push_back(5); // the next value
        Amf0Stream skipper(b.data(), b.size());
        Amf0Stream reader(b.data(), b.size());
        Amf0Value v;
        EXPECT_EQ(skipper.skipValue(), reader.serialize(v));
        EXPECT_EQ(skipper.position(), reader.position());
        EXPECT_EQ(skipper.position(), b.size() - 1);
        EXPECT_FALSE(skipper.error());
    }
    // A null buffer of length 0 counts as empty input.
    Amf0Stream empty(nullptr, 0);
    EXPECT_EQ(empty.skipValue(), 9);
}

TEST(Amf0Stream, TypedHelpers) {
    Amf0Stream out;
    out.writeStringValue("_result");
    out.writeNumberValue(3.9);
    out.writeNull();
    out.writeNumberValue(-3.9);
    Bytes b = bytesOf(out);
    Amf0Stream in(b.data(), b.size());
    std::string name;
    int64_t n = 0;
    EXPECT_FALSE(in.readInteger(n)); // a string is next: nothing consumed
    EXPECT_TRUE(in.readString(name));
    EXPECT_EQ(name, "_result");
    EXPECT_FALSE(in.readString(name));
    EXPECT_TRUE(in.readInteger(n));
    // Fractions are cut toward zero: 3.9 gives 3, and -3.9 gives -3 below, where rounding down
    // would give -4.
    EXPECT_EQ(n, 3);
    // Peeking leaves the null marker in place, so the next readU8 returns the same 5.
    EXPECT_EQ(in.peek(), 5);
    EXPECT_EQ(in.readU8(), 5);
    EXPECT_TRUE(in.readInteger(n));
    EXPECT_EQ(n, -3);
    // At the end peek gives -1, which no byte value can equal.
    EXPECT_EQ(in.peek(), -1);
    EXPECT_TRUE(in.error());
}

TEST(Amf0Stream, BufferGrowth) {
    // 256 -> 512 -> ... doubling below 64 KiB, then steps of 64 KiB.
    Amf0Stream s;
    std::vector<size_t> seen;
    // 300000 bytes pass 262144, so the last step seen is 262144 + 65536 = 327680.
    for (int i = 0; i < 300000; ++i) {
        s.writeU8(1);
        if (seen.empty() || seen.back() != s.capacity()) seen.push_back(s.capacity());
    }
    std::vector<size_t> expected = {256,   512,   1024,   2048,   4096,   8192,  16384,
                                    32768, 65536, 131072, 196608, 262144, 327680};
    EXPECT_EQ(seen, expected);
    // One large write past a small buffer: position + n + 1024.
    Amf0Stream big;
    std::vector<uint8_t> block(5000, 7);
    big.writeBytes(block.data(), block.size());
    // Nothing was written before, so the position is 0 and the capacity becomes 0 + 5000 + 1024 =
    // 6024, not a power of two.
    EXPECT_EQ(big.capacity(), 5000u + 1024);
}

TEST(Amf0Value, ViewsCopiesAndContainers) {
    Amf0Value v;
    EXPECT_EQ(v.kind(), Amf0Value::Undefined);
    // -1 sets a value that is no string apart from an empty string, whose length is 0.
    EXPECT_EQ(v.stringLength(), -1);
    EXPECT_STREQ(v.stringText(), "");
    v.setString("");
    // Compares pointers: empty text uses the one shared buffer and allocates nothing.
    EXPECT_EQ(v.stringText(), Amf0Value::emptyText());
    EXPECT_EQ(v.stringLength(), 0);
    v.setString("12.5");
    EXPECT_EQ(v.asNumber(), 12.5);
    Amf0Value copy = v;
    EXPECT_NE(copy.stringText(), v.stringText()); // duplicated
    // The source lies inside the buffer being replaced, so it must be copied before that buffer is
    // freed.
    v.setString(v.stringText() + 1);              // from its own text
    EXPECT_STREQ(v.stringText(), "2.5");
    // Allocated with new[] because setStringTaking releases it with delete[]; the test must not
    // free it again.
    char* heap = new char[3]{'h', 'i', 0};
    v.setStringTaking(heap);
    EXPECT_STREQ(v.stringText(), "hi");
    v.setDate(2500, 0);
    EXPECT_EQ(v.asNumber(), 2.5);
    v.setBoolean(true);
    EXPECT_EQ(v.asNumber(), 1);
    EXPECT_EQ(v.container(), nullptr);

    auto o = std::make_shared<Amf0Object>();
    v.setContainer(o);
    EXPECT_EQ(v.kind(), Amf0Value::EcmaArray);
    Amf0Value shared = v;
    EXPECT_EQ(shared.container(), o.get());
    EXPECT_TRUE(o->setAt(0, "a", number(1)));
    // Index 0 equalled the count in the call before, so that one appended; now it replaces both
    // name and value. Index 5 is past the count of 1 and is refused.
    EXPECT_TRUE(o->setAt(0, "b", number(2)));
    EXPECT_FALSE(o->setAt(5, "c", number(3)));
    EXPECT_EQ(o->count(), 1u);
    EXPECT_STREQ(o->nameAt(0), "b");
    // A value assigned one that lives inside its own container, which it alone holds.
    Amf0Value w;
    w.setContainer(objectOf({{"s", text("inner")}}), Amf0Value::Object);
    // Dropping the old container destroys the source of the assignment, so the text has to be
    // duplicated first.
    w = *w.container()->valueAt(0);
    EXPECT_STREQ(w.stringText(), "inner");
    w.setContainer(objectOf({{"s", text("inner")}}), Amf0Value::Object);
    w.copy(*w.container()->valueAt(0));
    EXPECT_STREQ(w.stringText(), "inner");
    v.clear();
    EXPECT_EQ(v.kind(), Amf0Value::Undefined);
}

} // namespace
