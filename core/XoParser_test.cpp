/*
 * Fixes, byte for byte, the formats that XoParser and XoAmf3Parser read and write, and how they
 * treat bad input. Fixtures are spelled out with hex(), and writer output is compared as text
 * through show(written(w)). A parser made over a buffer takes a flag as its last argument: with
 * true an underrun throws XoBreakConnection, with false it is reported and the read yields an
 * empty value. Reports are counted through a ReportCapture, which has to exist before the call
 * that reports.
 */
#include "core/XoParser.h"

#include "core/XoAmfTestSupport_test.h"
#include "core/XoException.h"
#include "core/XoMessage.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <string>

using namespace amftest;

namespace {
constexpr uint32_t kAssert = zym::msg::kInternalCheckFailed;
}

TEST(XoParser, ReadsBigEndianItems) {
    Bytes b = hex("AB 0102 01020304 3FF8000000000000 0102030405060708 0003 'xyz' 00000002 'hi'");
    XoParser p(b.data(), int(b.size()), true);
    EXPECT_EQ(p.readU8(), 0xAB);
    EXPECT_EQ(p.readU16(), 0x0102);
    EXPECT_EQ(p.readU32(), 0x01020304u);
    EXPECT_EQ(p.readDouble(), 1.5);
    EXPECT_EQ(p.readU64(), 0x0102030405060708ull);
    // readString hands over an array the caller must delete[], while readStringRef gives a pointer
    // plus a length in n. Kind 2 means a 16-bit length prefix, kind 12 a 32-bit one.
    char* s = p.readString(2);
    EXPECT_STREQ(s, "xyz");
    delete[] s;
    int n = 0;
    const char* ref = p.readStringRef(n, 12);
    EXPECT_EQ(std::string(ref, size_t(n)), "hi");
    EXPECT_EQ(p.remaining(), 0);
    EXPECT_FALSE(p.hasError());
}

TEST(XoParser, UnderrunThrowsOrSetsTheErrorFlag) {
    Bytes b = hex("01");
    {
        XoParser p(b.data(), 1, true);
        try {
            p.readU16();
            // Without this line a read that returned normally would skip the catch block and the
            // test would pass.
            FAIL() << "no exception";
        } catch (const XoBreakConnection& e) {
            EXPECT_EQ(e.messageId, zym::msg::kConnectionDropped);
        }
    }
    xotest::ReportCapture capture;
    XoParser p(b.data(), 1, false);
    EXPECT_EQ(p.readU16(), 0); // one byte was there, still an underrun
    EXPECT_TRUE(p.hasError());
    // The failed readU16 also uses up the single byte, so the readU8 below cannot pick it up and
    // underruns too.
    EXPECT_EQ(p.remaining(), 0);
    EXPECT_EQ(p.readU8(), 0);
    EXPECT_EQ(p.readDouble(), 0.0);
    // One report for each of the three failed reads; an error flag that is already set does not
    // silence later ones.
    EXPECT_EQ(capture.count(kAssert, "xoparser", "109"), 3);
}

TEST(XoParser, LengthsAreCheckedAgainstTheBytesLeft) {
    struct Case {
        const char* bytes;
        int kind;
    };
    // Each length exceeds what follows it, such as 4 with three letters present. FFFFFFFF and
    // 80000000 are negative as 32-bit signed values, so a plain signed comparison with the bytes
    // left would let them through.
    const Case cases[] = {
        {"0004 'abc'", 2},      {"FFFF", 2},      {"00000004 'abc'", 12},
        {"FFFFFFFF 'abc'", 12}, {"80000000", 12},
    };
    for (const Case& c : cases) {
        Bytes b = hex(c.bytes);
        XoParser p(b.data(), int(b.size()), true);
        int n = -1;
        EXPECT_THROW(p.readStringRef(n, c.kind), XoBreakConnection) << c.bytes;
    }
    xotest::ReportCapture capture;
    Bytes b = hex("0005 'abc'");
    XoParser p(b.data(), int(b.size()), false);
    // A failed readString still returns an allocated empty string, not null, so callers can use
    // and delete[] it as usual.
    char* s = p.readString(2);
    EXPECT_STREQ(s, "");
    delete[] s;
    XoParser q(b.data(), int(b.size()), false);
    EXPECT_EQ(q.readBytes(-1, false), nullptr);
    // q holds five bytes, two of length and three letters, so 6 is one too many.
    EXPECT_EQ(q.readBytes(6, true), nullptr);
}

TEST(XoParser, WriterGrowth) {
    XoParser w;
    std::string big(300, 'x');
    w.writeBytes(big.data(), 300);
    EXPECT_EQ(w.getCapacity(), 1324); // 256 is not enough: needed + 1024

    XoParser g;
    g.writeU8(1);
    EXPECT_EQ(g.getCapacity(), 256);
    // Capacity doubles up to 0x10000 and from there grows by 0x10000 a step, hence 0x30000 after
    // 0x20000.
    int expected[] = {512, 1024, 2048, 4096, 8192, 16384, 32768, 0x10000, 0x20000, 0x30000};
    for (int cap : expected) {
        // One byte more than the free space forces exactly one growth. At capacity 256 and
        // position 1 the fill is 256 bytes, so 257 are needed and the capacity becomes 512.
        std::string fill(size_t(g.getCapacity() - g.getPosition()) + 1, 'y');
        g.writeBytes(fill.data(), int(fill.size()));
        EXPECT_EQ(g.getCapacity(), cap);
    }
}

TEST(XoParser, WritesBigEndianItems) {
    XoParser w;
    w.writeU8(0xAB);
    w.writeU16(0x0102);
    w.writeU32(0x01020304);
    w.writeDouble(1.5);
    // The low half comes first in the argument list, though the high half is first in the output.
    w.writeU64(0x05060708, 0x01020304);
    w.writeString("xyz", 2);
    w.writeString("hi", 12);
    w.writeBytes(nullptr, 0);
    EXPECT_EQ(show(written(w)),
              show(hex("AB 0102 01020304 3FF8000000000000 0102030405060708 0003 'xyz' "
                       "00000002 'hi'")));
}

TEST(XoParser, WrongModeAndBadKindsAreReported) {
    xotest::ReportCapture capture;
    XoParser w;
    w.writeString("x", 4);
    EXPECT_EQ(w.getPosition(), 0);
    EXPECT_EQ(capture.count(kAssert, "xoparser", "411"), 1);
    std::string longText(0x10000, 'a');
    w.writeString(longText, 2); // reported, written cut to 0xFFFF bytes
    EXPECT_EQ(capture.count(kAssert, "xoparser", "395"), 1);
    // Two length bytes plus the 65535 bytes kept.
    EXPECT_EQ(w.getPosition(), 2 + 0xFFFF);

    Bytes b = hex("0102");
    XoParser r(b.data(), 2, true);
    r.writeU8(9); // refused: the bytes belong to someone else
    EXPECT_EQ(capture.count(kAssert, "xoparser", "210"), 1);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(r.readU8(), 1);
    w.readU8();
    EXPECT_EQ(capture.count(kAssert, "xoparser", "198"), 1);
}

TEST(XoParser, TagHeaders) {
    XoParser w;
    w.beginTag(5, false);
    w.writeBytes("abc", 3);
    w.endTag();
    w.beginTag(2, true);
    w.writeU8(7);
    w.endTag();
    // A short header is 16 bits, the tag number shifted left by 6 with the length in the low six
    // bits: 5 * 64 + 3 = 0x0143. The long form puts 63 there, 2 * 64 + 63 = 0x00BF, and a 32-bit
    // length follows. Passing true selects it even for a one-byte body.
    EXPECT_EQ(show(written(w)), show(hex("0143 'abc' 00BF 00000001 07")));
}

TEST(XoParser, MessageBodiesSkipTheAmf3Byte) {
    struct Case {
        int type;
        const char* body;
        int readable;
    };
    // Types 15 to 17 lose their first body byte, and an empty body must give 0, not -1. Type 0x31
    // counts as 17, because the mask 0x5f clears bit 0x20.
    const Case cases[] = {
        {17, "00", 0},    {17, "", 0},   {15, "00 05", 1},
        {16, "00 05", 1}, {20, "05", 1}, {0x31, "00 05", 1},
    };
    for (const Case& c : cases) {
        XoMessagePtr m;
        m->setType(uint8_t(c.type));
        Bytes body = hex(c.body);
        m->append(body.data(), uint32_t(body.size()));
        XoParser p(*m, true);
        EXPECT_EQ(p.remaining(), c.readable) << c.type << " " << c.body;
        EXPECT_EQ(XoParser::isAmf3Type(*m), (c.type & 0x5f) >= 15 && (c.type & 0x5f) <= 17);
    }
    // A declared size beyond the bytes present is not trusted.
    XoMessagePtr m;
    m->setType(20);
    m->append("ab", 2);
    m->setSize(100, false);
    XoParser p(*m, true);
    EXPECT_EQ(p.remaining(), 2);
}

TEST(XoAmf3Parser, U29Forms) {
    struct Case {
        uint32_t value;
        const char* bytes;
    };
    // The values sit on both sides of each size change. The first three bytes carry seven bits
    // each under a continue bit and a fourth carries eight, 29 in all, which is why 0x200000 ends
    // in a full zero byte.
    const Case cases[] = {
        {0, "00"},
        {0x7F, "7F"},
        {0x80, "81 00"},
        {0x3FFF, "FF 7F"},
        {0x4000, "81 80 00"},
        {0x1FFFFF, "FF FF 7F"},
        {0x200000, "80 C0 80 00"},
        {0x1FFFFFFF, "FF FF FF FF"},
    };
    for (const Case& c : cases) {
        XoAmf3Parser w;
        w.writeU29(c.value);
        EXPECT_EQ(show(written(w)), show(hex(c.bytes))) << c.value;
        Bytes b = hex(c.bytes);
        XoAmf3Parser r(b.data(), int(b.size()), true);
        EXPECT_EQ(r.readU29(), c.value);
        EXPECT_EQ(r.remaining(), 0);
    }
    xotest::ReportCapture capture;
    XoAmf3Parser w;
    w.writeU29(0x20000000); // beyond 29 bits: reported, low bits written
    EXPECT_EQ(show(written(w)), "00");
    // All three bytes have the continue bit set, so a fourth is required.
    Bytes truncated = hex("FF FF FF");
    XoAmf3Parser r(truncated.data(), 3, true);
    EXPECT_THROW(r.readU29(), XoBreakConnection);
}

TEST(XoAmf3Parser, StringTable) {
    XoAmf3Parser w;
    w.writeString("ab");
    w.writeString("");
    w.writeString("cd");
    w.writeString("ab");
    w.writeString("cd");
    w.writeInlineString("ab");
    // A new string has the header length * 2 + 1, so "ab" gives 05. A repeat is only its table
    // index * 2: 00 for "ab", 02 for "cd". The empty string is 01 and takes no index, and
    // writeInlineString spells the text out even though it is in the table.
    EXPECT_EQ(show(written(w)), show(hex("05 'ab' 01 05 'cd' 00 02 05 'ab'")));
    EXPECT_EQ(w.getStringCount(), 2);
    EXPECT_EQ(w.findString("cd"), 1);
    EXPECT_EQ(w.findString("zz"), -1);
    EXPECT_EQ(w.findString(""), -1);

    Bytes b = written(w);
    XoAmf3Parser r(b.data(), int(b.size()), true);
    EXPECT_EQ(r.readString(), "ab");
    EXPECT_EQ(r.readString(), "");
    EXPECT_EQ(r.readString(), "cd");
    EXPECT_EQ(r.readString(), "ab");
    EXPECT_EQ(r.readString(), "cd");
    EXPECT_EQ(r.getStringCount(), 2);
    // readInlineText expects the header to have been read already, here 05.
    EXPECT_EQ(r.readInlineText(r.readU29()), "ab");

    // After one string only index 0 exists, and header 02 asks for index 1.
    Bytes badRef = hex("05 'ab' 02");
    XoAmf3Parser bad(badRef.data(), int(badRef.size()), true);
    bad.readString();
    EXPECT_THROW(bad.readString(), XoBreakConnection);
}

TEST(XoAmf3Parser, ManyStringsStayFindable) {
    XoAmf3Parser w;
    for (int i = 0; i < 1000; ++i)
        w.writeString(std::to_string(i) + "k");
    for (int i = 0; i < 1000; i += 37)
        EXPECT_EQ(w.findString(std::to_string(i) + "k"), i);
    // The cut is given as a buffer position, not a table index: "new" begins here and is
    // forgotten, while the 1000 strings written earlier stay.
    int before = w.getPosition();
    w.writeString("new");
    w.dropStringsFrom(before);
    EXPECT_EQ(w.findString("new"), -1);
    EXPECT_EQ(w.getStringCount(), 1000);
}
