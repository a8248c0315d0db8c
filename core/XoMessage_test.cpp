/*
 * Exercises messages without a pool: header layout, type tests, payload growth, writers, readers
 * and cloning. Most tests make a message with the smallest block, 4 bytes, so that a few appends
 * already force it to grow, then compare the raw header or payload bytes with literal values.
 * Table-driven tests name the current case through SCOPED_TRACE, so a failure shows which row
 * broke. The local helpers copy the bytes out before comparison, so later changes to a message do
 * not affect a copy already taken.
 */
#include "core/XoMessage.h"

#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The id under which the test for setSize expects its assertion report to be counted.
constexpr uint32_t kAssert = zym::msg::kInternalCheckFailed;

std::vector<uint8_t> content(const XoMessage& m) {
    const uint8_t* p = m.getPayloadData();
    // Takes the payload length, not the header size, since the size may claim more bytes than
    // exist.
    return std::vector<uint8_t>(p, p + m.getLength());
}

std::vector<uint8_t> headerBytes(const XoMessage& m) {
    return std::vector<uint8_t>(m.getHeader(), m.getHeader() + zym::Message::kHeaderSize);
}

} // namespace

TEST(XoMessage, PayloadCapacityIsRoundedUpToAMultipleOfFour) {
    // The result is always larger than the request: 3 AND NOT 3 is 0, plus 4 gives 4, while 4
    // itself gives 8.
    const uint32_t cases[][2] = {{0, 4},     {1, 4},     {3, 4},     {4, 8},
                                 {256, 260}, {257, 260}, {259, 260}, {260, 264}};
    for (const auto& c : cases) {
        XoMessagePtr m(new XoMessage(c[0], nullptr));
        EXPECT_EQ(m->getPayloadCapacity(), c[1]) << c[0];
        EXPECT_EQ(m->getLength(), 0u);
        EXPECT_EQ(m->getSize(), 0u);
    }
    XoMessagePtr fresh; // the default pointer makes a message
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->getPayloadCapacity(), 260u);
    EXPECT_EQ(fresh->getRefCount(), 1);
    XoMessagePtr empty(nullptr);
    EXPECT_FALSE(empty);
    // 0xFFFFFFFC is the smallest request whose rounded size no longer fits 32 bits; 0xFFFFFFFB
    // still rounds to 0xFFFFFFFC.
    EXPECT_THROW(XoMessage(0xFFFFFFFCu, nullptr), XoOutOfMemory);
}

TEST(XoMessage, HeaderRoundTripsTheTagLayout) {
    XoMessagePtr m(new XoMessage(0, nullptr));
    m->setType(9);
    m->setSize(0x01ABCDEF, false); // 24 bits kept
    m->setTimestamp(0x12345678);
    m->setStreamId(0x01020304); // top byte lost
    // The timestamp 0x12345678 is stored as its low 24 bits, 34 56 78, followed by its top byte,
    // 12. Size and stream id take three bytes each.
    EXPECT_EQ(headerBytes(*m), (std::vector<uint8_t>{0x09, 0xAB, 0xCD, 0xEF, 0x34, 0x56, 0x78, 0x12,
                                                     0x02, 0x03, 0x04}));
    EXPECT_EQ(m->getType(), 9);
    EXPECT_EQ(m->getSize(), 0xABCDEFu);
    EXPECT_EQ(m->getTimestamp(), 0x12345678u);
    EXPECT_EQ(m->getStreamId(), 0x020304u);
    EXPECT_EQ(m->getLength(), 0u); // the size alone does not claim bytes

    const uint8_t raw[11] = {0x14, 0, 0, 5, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 1};
    EXPECT_EQ(zym::Message::getType(raw), 20);
    EXPECT_TRUE(zym::Message::isCommand(raw));
    EXPECT_EQ(zym::Message::getSize(raw), 5u);
    EXPECT_EQ(zym::Message::getTimestamp(raw), 0xDDAABBCCu);
    EXPECT_EQ(zym::Message::getStreamId(raw), 1u);
}

TEST(XoMessage, TypeTestsUseTheMaskedType) {
    struct Case {
        uint8_t typeByte;
        uint8_t masked;
        bool command, shared, reserved;
        int mediaClass;
    };
    const Case cases[] = {
        {0x08, 8, false, false, false, zym::Message::kAudioClass},
        {0x29, 9, false, false, false, zym::Message::kVideoClass}, // filter bit ignored
        {0x89, 9, false, false, false, zym::Message::kVideoClass}, // bit 7 ignored
        {0x14, 20, true, false, false, zym::Message::kDataClass},
        {0xB1, 17, true, false, false, zym::Message::kDataClass},
        {0x13, 19, false, true, false, zym::Message::kSharedClass},
        {0x30, 16, false, true, false, zym::Message::kSharedClass},
        {0x49, 0x49, false, false, true, zym::Message::kDataClass}, // reserved flag kept
        {0x12, 18, false, false, false, zym::Message::kDataClass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.typeByte));
        XoMessagePtr m(new XoMessage(0, nullptr));
        // The byte is written directly because setType would preserve the old filter bit and bit 7
        // instead of storing the whole value.
        m->getHeader()[0] = c.typeByte;
        EXPECT_EQ(m->getType(), c.masked);
        EXPECT_EQ(m->isCommand(), c.command);
        EXPECT_EQ(m->isSharedObject(), c.shared);
        EXPECT_EQ(m->getReservedFlag(), c.reserved);
        EXPECT_EQ(m->getMediaClass(), c.mediaClass);
    }
}

TEST(XoMessage, SetTypeKeepsTheFilterBitAndBit7) {
    XoMessagePtr m(new XoMessage(0, nullptr));
    m->getHeader()[0] = 0xA8; // bit 7, filter bit, audio
    m->setType(0x14);
    // 0xA8 keeps its upper bits 0xA0 and takes the type 0x14, giving 0xB4. Moving the filter bit
    // then clears 0x20, which leaves 0x94 and sets the separate flag.
    EXPECT_EQ(m->getTypeByte(), 0xB4);
    m->moveFilterBit();
    EXPECT_EQ(m->getTypeByte(), 0x94);
    EXPECT_EQ(m->getFilterFlag(), 1);
}

TEST(XoMessage, MediaQueriesReadTheFirstPayloadByte) {
    struct Case {
        uint8_t type;
        int first; // -1: no payload byte present
        bool key, noVideo, disposable;
    };
    // For type 9 the high half of the first byte decides: 1 is a key frame, 3 is disposable and 5
    // carries no video. Types 8 and 18 have no video whatever the byte, but an empty type 9
    // message answers false to all three questions.
    const Case cases[] = {
        {8, 0xAF, false, true, false},  {9, 0x17, true, false, false},
        {9, 0x27, false, false, false}, {9, 0x37, false, false, true},
        {9, 0x52, false, true, false},  {0x29, 0x12, true, false, false},
        {9, -1, false, false, false},   {18, 0x10, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << " " << c.first);
        XoMessagePtr m(new XoMessage(0, nullptr));
        m->getHeader()[0] = c.type;
        if (c.first >= 0) m->appendU8(static_cast<uint8_t>(c.first));
        EXPECT_EQ(m->isKeyFrame(), c.key);
        EXPECT_EQ(m->hasNoVideo(), c.noVideo);
        EXPECT_EQ(m->isDisposableFrame(), c.disposable);
    }
}

TEST(XoMessage, CountByTypeStaysInsideItsCounters) {
    zym::TypeCounters counters{};
    XoMessagePtr m(new XoMessage(0, nullptr));
    // The low five bits choose the counter: 0x49 AND 0x1F is 9.
    m->getHeader()[0] = 0x49; // index 9
    EXPECT_EQ(m->countByType(counters), 1u);
    EXPECT_EQ(m->countByType(counters), 2u);
    EXPECT_EQ(counters[9], 2u);
    for (uint8_t t : {0x18, 0x1f, 0x5f, 0xff}) { // indexes 24 to 31 have no counter
        m->getHeader()[0] = t;
        EXPECT_EQ(m->countByType(counters), 0u);
    }
    // The total shows that the four refused types did not change some other counter.
    uint64_t sum = 0;
    for (uint64_t c : counters)
        sum += c;
    EXPECT_EQ(sum, 2u);
}

TEST(XoMessage, LocksAreTakenInTurnFromTheSharedArray) {
    XoMessagePtr first(new XoMessage(0, nullptr));
    std::vector<XoMessagePtr> others;
    // With first, these make 250 messages, so the next one comes round to the first lock again. A
    // message created elsewhere in between would shift the turn.
    for (int i = 0; i < 249; ++i)
        others.emplace_back(new XoMessage(0, nullptr));
    XoMessagePtr last(new XoMessage(0, nullptr)); // the 251st
    EXPECT_EQ(last->getLock(), first->getLock());
    EXPECT_NE(others[0]->getLock(), first->getLock());
}

TEST(XoMessage, AppendersWriteBigEndian) {
    XoMessagePtr m(new XoMessage(0, nullptr));
    EXPECT_TRUE(m->append("", 0));
    EXPECT_EQ(m->getSize(), 0u);
    EXPECT_TRUE(m->appendU8(0x01));
    EXPECT_TRUE(m->appendU16(0x0203));
    EXPECT_TRUE(m->appendU32(0x04050607));
    EXPECT_TRUE(m->appendU64(0x08090A0B0C0D0E0Full));
    EXPECT_TRUE(m->append("xy", 2));
    // The integers take 1 + 2 + 4 + 8 = 15 bytes and the text two more. The block grows from 4 to
    // 12 to 28 on the way.
    std::vector<uint8_t> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 'x', 'y'};
    EXPECT_EQ(content(*m), expected);
    EXPECT_EQ(m->getSize(), 17u);
    EXPECT_GE(m->getPayloadCapacity(), 17u);
    EXPECT_EQ(m->getPayloadCapacity() % 4, 0u);

    EXPECT_TRUE(m->appendNul());
    EXPECT_TRUE(m->appendNul()); // already ends with a 0
    EXPECT_EQ(m->getSize(), 18u);
}

TEST(XoMessage, ManySmallAppendsGrowGeometrically) {
    XoMessagePtr m(new XoMessage(0, nullptr));
    int moves = 0;
    const uint8_t* data = m->getPayloadData();
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(m->appendU8(static_cast<uint8_t>(i)));
        if (m->getPayloadData() != data) {
            ++moves;
            data = m->getPayloadData();
        }
    }
    // Doubling plus rounding gives capacities 4, 12, 28, 60 and so on, so 14 growths reach 131068
    // bytes. Growing by a fixed few bytes would exceed the limit by far.
    EXPECT_LT(moves, 40);
    EXPECT_EQ(m->getPayloadData()[99999], static_cast<uint8_t>(99999));
}

TEST(XoMessage, ResizeToTheSameRoundedCapacityKeepsTheBlock) {
    XoMessagePtr m(new XoMessage(256, nullptr));
    m->append("abcd", 4);
    const uint8_t* data = m->getPayloadData();
    // 256 and 257 both round to 260, so resize returns before touching the block.
    EXPECT_TRUE(m->resize(257));
    EXPECT_EQ(m->getPayloadData(), data);
    EXPECT_TRUE(m->resize(1000));
    EXPECT_EQ(m->getPayloadCapacity(), 1004u);
    EXPECT_EQ(std::memcmp(m->getPayloadData(), "abcd", 4), 0);
    EXPECT_TRUE(m->resize(1)); // shrinking below the content cuts the length too
    EXPECT_EQ(m->getPayloadCapacity(), 4u);
    EXPECT_LE(m->getLength(), 4u);
    EXPECT_TRUE(m->reservePayload(100));
    EXPECT_EQ(m->getPayloadCapacity(), 104u);
}

TEST(XoMessage, SetSizeNeverClaimsMoreThanTheBlock) {
    xotest::ReportCapture reports;
    XoMessagePtr m(new XoMessage(0, nullptr));
    m->setSize(3, true);
    EXPECT_EQ(m->getLength(), 3u);
    EXPECT_EQ(reports.count(kAssert), 0);
    m->setSize(100, true);
    EXPECT_EQ(m->getSize(), 100u);
    // The block has 4 bytes, so the length stops there while the header keeps 100.
    EXPECT_EQ(m->getLength(), 4u);
    EXPECT_EQ(reports.count(kAssert), 1);
}

TEST(XoMessage, StringsAndBuffersRoundTrip) {
    XoMessagePtr m(new XoMessage(0, nullptr));
    // The two non-ASCII characters take 2 and 3 bytes in UTF-8, so the text is 9 bytes long and
    // its field 13.
    XoString text(u"caf\u00e9 \u2603");
    ASSERT_TRUE(m->appendString(text));
    XoBuffer buffer(5, nullptr);
    buffer.append("\x00\x01\x02\x03\x04", 5);
    ASSERT_TRUE(m->appendBuffer(buffer));
    ASSERT_TRUE(m->appendBuffer(XoBuffer()));

    const uint8_t* cursor = m->getPayloadData();
    const uint8_t* end = cursor + m->getLength();
    EXPECT_EQ(XoMessage::readString(&cursor, end), text);
    XoBuffer back = XoMessage::readBuffer(&cursor, end);
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(std::memcmp(back.readPtr(), "\x00\x01\x02\x03\x04", 5), 0);
    EXPECT_EQ(XoMessage::readBuffer(&cursor, end).size(), 0u);
    // The fields take 13 + 9 + 4 = 26 bytes; the empty buffer still moves the cursor past its
    // length.
    EXPECT_EQ(cursor, end);
}

// Lengths are bounded by the bytes present: a bad one gives an empty result and leaves
// the cursor where it was.
TEST(XoMessage, ReadersRefuseLengthsBeyondTheData) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"no length", {}},
        {"short length", {0, 0, 1}},
        {"length past the end", {0, 0, 0, 5, 'a', 'b'}},
        {"16 MiB + 1", {0x01, 0x00, 0x00, 0x01, 'a'}},
        {"4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the empty vector this pointer may be null, which the readers also refuse.
        const uint8_t* begin = c.bytes.data();
        const uint8_t* end = begin + c.bytes.size();
        const uint8_t* cursor = begin;
        EXPECT_TRUE(XoMessage::readString(&cursor, end).isEmpty());
        EXPECT_EQ(cursor, begin);
        EXPECT_EQ(XoMessage::readBuffer(&cursor, end).size(), 0u);
        EXPECT_EQ(cursor, begin);
    }
    EXPECT_TRUE(XoMessage::readString(nullptr, nullptr).isEmpty());
    EXPECT_EQ(XoMessage::readBuffer(nullptr, nullptr).size(), 0u);
}

TEST(XoMessage, UrlEncodingKeepsLettersAndDigits) {
    XoMessagePtr m(new XoMessage(0, nullptr));
    ASSERT_TRUE(m->appendUrlEncoded("a Z9/\xC3\xA9~"));
    std::string got(reinterpret_cast<const char*>(m->getPayloadData()), m->getLength());
    EXPECT_EQ(got, "a+Z9%2F%C3%A9%7E");

    XoMessagePtr big(new XoMessage(0, nullptr));
    // Each slash becomes three characters, so the local buffer is flushed at 252. Three such parts
    // and a rest of 144 make 900, which checks that no sequence is lost or split at a flush.
    std::string input(300, '/'); // 900 encoded bytes, flushed in parts
    ASSERT_TRUE(big->appendUrlEncoded(input.c_str()));
    std::string out(reinterpret_cast<const char*>(big->getPayloadData()), big->getLength());
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += "%2F";
    EXPECT_EQ(out, expected);
}

TEST(XoMessage, CloneSharesOrCopiesThePayload) {
    XoMessagePtr m(new XoMessage(16, nullptr));
    m->getHeader()[0] = 0x12;
    m->setTimestamp(77);
    m->setMark(3);
    m->setFilterFlag(1);
    m->append("hello", 5);

    XoMessagePtr shallow = m->clone(false);
    XoMessagePtr deep = m->clone(true);
    for (const XoMessagePtr& c : {shallow, deep}) {
        EXPECT_EQ(headerBytes(*c), headerBytes(*m));
        EXPECT_EQ(c->getMark(), 3);
        EXPECT_EQ(c->getFilterFlag(), 1);
        EXPECT_EQ(content(*c), content(*m));
    }
    // Changing the original after cloning tells the two kinds apart: the shared block shows the J,
    // the copied one still starts with h.
    m->getPayloadData()[0] = 'J';
    EXPECT_EQ(shallow->getPayloadData()[0], 'J');
    EXPECT_EQ(deep->getPayloadData()[0], 'h');
    EXPECT_EQ(shallow->getPayload(), m->getPayload());
}
