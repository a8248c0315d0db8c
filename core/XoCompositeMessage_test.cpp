/*
 * These tests build FLV tag lists byte by byte, wrap them in a composite, and check what it
 * reports about its tags and how it cuts them into ranges. The input goes from tagBytes, which
 * lays out header, data and trailer, through exact, which copies the bytes into a block of their
 * own size, to composite, which hands block and length to the constructor. Where failed checks
 * matter, a ReportCapture is opened before the composite is made, because reports come from
 * construction itself. Positions given to tagAt and timestamps in the assertions refer to the tag
 * list written in that test or in kMixed.
 */
#include "core/XoCompositeMessage.h"

#include "core/XoMessage.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using zym::CompositeMessage;
using zym::CompositeMessagePtr;

namespace {

// Reports are counted by this id, so a test can tell how many checks failed while its capture was
// open.
constexpr uint32_t kAssert = zym::msg::kInternalCheckFailed;

// The type goes into the header byte unmasked, so a test can set bits above the low five, as 0x28
// does.
struct Tag {
    uint8_t type;
    uint32_t timestamp;
    std::string data;
};

// Each tag takes its data size plus 15 bytes. The header array starts zeroed, so bytes that
// neither setter writes stay 0.
std::vector<uint8_t> tagBytes(const std::vector<Tag>& tags) {
    std::vector<uint8_t> out;
    for (const Tag& t : tags) {
        uint32_t n = static_cast<uint32_t>(t.data.size());
        uint8_t h[11] = {t.type};
        zym::Message::setSize(h, n);
        zym::Message::setTimestamp(h, t.timestamp);
        out.insert(out.end(), h, h + 11);
        out.insert(out.end(), t.data.begin(), t.data.end());
        uint32_t back = n + 11;
        // The trailer counts header and data but not itself, high byte first: 5 data bytes give
        // 16, written as 00 00 00 10.
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(back >> s));
    }
    return out;
}

// A block of exactly the given bytes, so that a read past them is caught.
XoMemoryPtr exact(const std::vector<uint8_t>& bytes) {
    XoMemoryPtr block(static_cast<uint32_t>(bytes.size()), nullptr);
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!bytes.empty()) std::memcpy(block->getData(), bytes.data(), bytes.size());
    return block;
}

CompositeMessagePtr composite(const std::vector<uint8_t>& bytes) {
    return CompositeMessagePtr(
        new CompositeMessage(exact(bytes), static_cast<uint32_t>(bytes.size())));
}

// Timestamps rise in steps of 10, so a time such as 125 falls between tags 2 and 3. Several tests
// depend on these positions and times; a new tag belongs in their expected numbers too.
const std::vector<Tag> kMixed = {
    {8, 100, "\xAF\x01"}, // audio, format 10
    {9, 110, "\x17\x00"}, // video key frame, codec 7
    {8, 120, "\x2F"},     // audio, format 2
    {18, 130, "meta"},    // AMF0 data
    {9, 140, "\x27"},     // video inter frame
};

} // namespace

TEST(CompositeMessage, OneTagGivesOneSubMessage) {
    // The four timestamp bytes all differ, so a swapped or dropped byte would show in the
    // comparisons below.
    CompositeMessagePtr c = composite(tagBytes({{9, 0x01020304, "\x17xyzw"}}));
    EXPECT_EQ(c->getCount(), 1u);
    EXPECT_EQ(c->getType(), 22);
    // 11 header bytes, 5 data bytes and 4 trailer bytes make 20.
    EXPECT_EQ(c->getSize(), 20u);
    EXPECT_EQ(c->getTimestamp(), 0x01020304u);
    zym::SubMessage* tag = c->tagAt(0);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->getTimestamp(), 0x01020304u);
    EXPECT_EQ(tag->getLength(), 5u);
    EXPECT_TRUE(tag->isKeyFrame());
    EXPECT_EQ(tag->getCodec(), 7);
}

TEST(CompositeMessage, MadeFromAnAggregateMessage) {
    std::vector<uint8_t> bytes = tagBytes(kMixed);
    XoMessagePtr m(new XoMessage(0, nullptr));
    m->setType(22);
    ASSERT_TRUE(m->append(bytes.data(), static_cast<uint32_t>(bytes.size())));
    xotest::ReportCapture reports;
    CompositeMessagePtr c = CompositeMessage::create(*m);
    EXPECT_EQ(c->getCount(), 5u);
    EXPECT_EQ(c->getPayload(), m->getPayload()); // shared, not copied
    EXPECT_EQ(reports.count(kAssert), 0);
    // With a type other than 22, create reports one failed check; the result is dropped because
    // only the report matters here.
    m->setType(9);
    CompositeMessage::create(*m);
    EXPECT_EQ(reports.count(kAssert), 1);
}

TEST(CompositeMessage, ScanCollectsFormatsCodecsAndCounters) {
    CompositeMessagePtr c = composite(tagBytes(kMixed));
    // Each format sets the bit of its number: 0xAF has high half 10 and 0x2F has 2.
    EXPECT_EQ(c->getAudioFormats(), (1 << 10) | (1 << 2));
    // Both video tags, 0x17 and 0x27, have low half 7 and so share one bit.
    EXPECT_EQ(c->getVideoCodecs(), 1 << 7);
    EXPECT_EQ(c->getDataFlags(), 1u);
    EXPECT_EQ(c->getTypeCount(8), 2u);
    EXPECT_EQ(c->getTypeCount(9), 2u);
    EXPECT_EQ(c->getTypeCount(18), 1u);
    // 99 lies above the counter array, so the getter answers 0 without reading it.
    EXPECT_EQ(c->getTypeCount(99), 0u);
    EXPECT_FALSE(c->hasNoVideo());
    zym::TypeCounters counters{};
    EXPECT_EQ(c->countByType(counters), 5u);
    EXPECT_EQ(counters[8], 2u);
}

TEST(CompositeMessage, TypesWithoutACounterAreNotCounted) {
    // Masked types up to 0x5f and types 24 to 31 have no counter of their own.
    CompositeMessagePtr c =
        composite(tagBytes({{0x5f, 1, "a"}, {0x18, 2, "b"}, {0x4f, 3, "c"}, {0x28, 4, ""}}));
    // The tag count includes all four, although two of them reach no counter: 0x5f masks to 31 and
    // 0x18 is 24.
    EXPECT_EQ(c->getCount(), 4u);
    EXPECT_EQ(c->getTypeCount(15), 1u); // 0x4f AND 0x1f
    EXPECT_EQ(c->getTypeCount(8), 1u);  // 0x28: audio with the filter bit
    EXPECT_EQ(c->getAudioFormats(), 1); // an empty audio tag is format 0
    EXPECT_EQ(c->tagAt(3)->getFilterFlag(), 1);
    EXPECT_EQ(c->tagAt(3)->getTypeByte(), 8);
    zym::TypeCounters counters{};
    c->countByType(counters);
    uint64_t sum = 0;
    for (uint64_t n : counters)
        sum += n;
    // Only the tags masked to 15 and 8 were added, which also shows that the other two were not
    // credited to a wrong type.
    EXPECT_EQ(sum, 2u);
}

TEST(CompositeMessage, MediaOfTheRange) {
    EXPECT_TRUE(composite(tagBytes({{8, 0, "\xAF"}, {8, 1, "\xAF"}}))->hasNoVideo());
    // Data tags alone do not count as lacking video: the answer needs at least one audio format as
    // well.
    EXPECT_FALSE(composite(tagBytes({{18, 0, "x"}, {15, 1, "y"}}))->hasNoVideo());
    // Type 18 sets bit 0 and type 15 sets bit 1, giving 3.
    EXPECT_EQ(composite(tagBytes({{18, 0, "x"}, {15, 1, "y"}}))->getDataFlags(), 3u);
    CompositeMessagePtr c = composite(tagBytes(kMixed));
    // A composite answers false even though the second tag is a key frame; callers must ask the
    // single tags.
    EXPECT_FALSE(c->isKeyFrame());
    EXPECT_FALSE(c->isDisposableFrame());
}

TEST(CompositeMessage, ASubMessageReferenceKeepsTheCompositeAlive) {
    CompositeMessagePtr c = composite(tagBytes(kMixed));
    EXPECT_EQ(c->getRefCount(), 1);
    // Taking a reference to the tag raises the composite's count, so both objects report the same
    // 2.
    zym::SingleMessagePtr tag(c->tagAt(2));
    EXPECT_EQ(c->getRefCount(), 2);
    EXPECT_EQ(tag->getRefCount(), 2);
    // The tag's reference is now the only one left, and it must hold the composite and its block.
    c = nullptr;
    EXPECT_EQ(tag->getRefCount(), 1);
    EXPECT_EQ(tag->getTimestamp(), 120u); // still readable
    EXPECT_EQ(tag->getPayloadData()[0], 0x2F);
}

TEST(CompositeMessage, SplitAtTimeAndCount) {
    CompositeMessagePtr c = composite(tagBytes(kMixed));
    CompositeMessagePtr a, b;
    // The first tag is already at 100, so nothing precedes the cut: the first part is null and the
    // second is the same object, not a new range.
    c->splitAtTime(100, a, b);
    EXPECT_FALSE(a);
    EXPECT_EQ(b, c);
    // No tag reaches 141, so the cut falls at the end and the parts swap roles.
    c->splitAtTime(141, a, b);
    EXPECT_EQ(a, c);
    EXPECT_FALSE(b);
    c->splitAtCount(5, a, b);
    EXPECT_EQ(a, c);
    EXPECT_FALSE(b);

    c->splitAtTime(125, a, b); // cuts before the data tag
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getCount(), 3u);
    EXPECT_EQ(b->getCount(), 2u);
    EXPECT_EQ(a->getTimestamp(), 100u);
    EXPECT_EQ(b->getTimestamp(), 130u);
    // The parts meet without gap or overlap, trailers included.
    EXPECT_EQ(a->getSize() + b->getSize(), c->getSize());
    EXPECT_EQ(b->getPayloadData(), c->tagAt(3)->getPayloadData() - 11); // same bytes
    EXPECT_EQ(b->getDataFlags(), 1u);
    EXPECT_EQ(a->getParent(), c.get());

    CompositeMessagePtr x, y;
    // The count is relative to the range: b starts at tag 3, so 1 cuts before tag 4 of the owner's
    // list.
    b->splitAtCount(1, x, y); // a range of a range
    EXPECT_EQ(x->getCount(), 1u);
    EXPECT_EQ(y->getTimestamp(), 140u);
    EXPECT_EQ(y->getSize(), 11u + 1 + 4);
}

TEST(CompositeMessage, FollowingAndPreceding) {
    CompositeMessagePtr c = composite(tagBytes(kMixed));
    // A composite made from a payload has no parent, hence nothing to follow.
    EXPECT_FALSE(c->getFollowing());
    CompositeMessagePtr a, b;
    c->splitAtCount(2, a, b);
    CompositeMessagePtr x, y;
    b->splitAtCount(1, x, y); // x: tag 2, y: tags 3-4
    // x is [2, 3) and its parent b is [2, 5), so what follows is [3, 5), the same tags as y.
    CompositeMessagePtr after = x->getFollowing();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->getCount(), 2u);
    EXPECT_EQ(after->getTimestamp(), 130u);
    EXPECT_EQ(after->getSize(), y->getSize());
    EXPECT_FALSE(y->getFollowing()); // ends where b ends, and b's parent has nothing after
    CompositeMessagePtr before = y->getPreceding();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->getCount(), 1u);
    EXPECT_EQ(before->getTimestamp(), 120u);
    CompositeMessagePtr first = x->getPreceding(); // x starts where b starts: b's preceding
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getCount(), 2u);
    EXPECT_EQ(first->getTimestamp(), 100u);
}

TEST(CompositeMessage, EmptyRangeHasNoTimestamp) {
    xotest::ReportCapture reports;
    CompositeMessagePtr c = composite(tagBytes(kMixed));
    // The splits give null for an empty part, so an empty range has to be constructed directly,
    // here as [2, 2) over a view of no bytes.
    CompositeMessagePtr empty(new CompositeMessage(
        c.get(), XoMemoryPtr(new CompositeMessage::PartialMemory(c->getPayload(), 0, 0)), 2, 2));
    EXPECT_EQ(reports.count(kAssert), 1);
    EXPECT_EQ(empty->getTimestamp(), 0xFFFFFFFFu);
    EXPECT_EQ(empty->getCount(), 0u);
}

// Malformed payloads end the tag list before the first tag that does not fit; nothing
// is read outside the block (checked under AddressSanitizer with exact-size blocks).
TEST(CompositeMessage, MalformedPayloadsStopAtTheFirstBadTag) {
    std::vector<uint8_t> good = tagBytes({{8, 1, "\xAF\x01\x02"}});
    std::vector<uint8_t> zeroVideo = tagBytes({{9, 5, ""}});
    // Header and data still fit, so the tag counts; a missing trailer is no reason to end the
    // list.
    zeroVideo.resize(11); // last tag without its trailing size
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t tags;
        int asserts;
    };
    // A list without tags is reported once, and a tag that does not fit is reported too, so a bad
    // first tag gives 2 and a bad later one gives 1. In the third case 0x0003E8 claims 1000 data
    // bytes where one is present.
    std::vector<Case> cases = {
        {"empty", {}, 0, 1}, // no tag: reported
        {"header cut short", {9, 0, 0}, 0, 2},
        {"size past the end", {9, 0, 3, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0x17}, 0, 2},
        {"largest size", {9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}, 0, 2},
        {"zero-size video tag without trailer", zeroVideo, 1, 0},
    };
    std::vector<uint8_t> secondBad = good;
    // The second header claims 50 data bytes but only 2 follow.
    secondBad.insert(secondBad.end(), {8, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 1, 2});
    cases.push_back({"second tag overruns", secondBad, 1, 1});
    std::vector<uint8_t> trailingBytes = good;
    // Three bytes cannot hold an 11-byte header, so they are handled like a cut tag.
    trailingBytes.insert(trailingBytes.end(), {1, 2, 3});
    cases.push_back({"trailing bytes", trailingBytes, 1, 1});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xotest::ReportCapture reports;
        CompositeMessagePtr m = composite(c.bytes);
        EXPECT_EQ(m->getCount(), c.tags);
        EXPECT_EQ(reports.count(kAssert), c.asserts);
        for (uint32_t i = 0; i < m->getCount(); ++i) {
            zym::SubMessage* tag = m->tagAt(i);
            EXPECT_LE(tag->getPayloadData() + tag->getLength(),
                      m->getPayloadData() + c.bytes.size());
            // The results are ignored; the calls are made for the reads they do near the end of
            // the block.
            tag->getCodec();
            tag->isKeyFrame();
        }
        CompositeMessagePtr a, b;
        // Splitting must also cope with a list of no tags and with a last tag lacking its trailer.
        m->splitAtCount(1, a, b);
    }
}

TEST(CompositeMessage, LengthBeyondTheBlockIsClamped) {
    xotest::ReportCapture reports;
    std::vector<uint8_t> bytes = tagBytes({{8, 1, "\xAF"}});
    // The block holds 16 bytes, so the claimed 1000 is cut to 16 and reported once, and the tag is
    // still found.
    CompositeMessagePtr c(new CompositeMessage(exact(bytes), 1000));
    EXPECT_EQ(reports.count(kAssert), 1);
    EXPECT_EQ(c->getCount(), 1u);
    EXPECT_EQ(c->getPayload()->getLength(), bytes.size());
}
