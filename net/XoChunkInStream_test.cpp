/*
 * Feeds hand-built chunk bytes to the input stream and checks the messages, control events and
 * broken state that come out. A ChunkWriter collects the bytes, beginning with the version byte
 * that must precede the first chunk, and an InputHarness passes them on and records the results.
 * Control messages take effect in the order they are read, so a test that changes the chunk size
 * writes the control first and builds later messages with the same size. Limits and modes are set
 * on the harness before feeding, because they act while bytes are read.
 */
#include "net/XoChunkInStream.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "net/XoRtmpTestSupport_test.h"

#include <gtest/gtest.h>

using namespace rtmptest;

namespace {

// Tests count this report id in a ReportCapture to see that a broken stream is reported once and
// not again for the bytes that follow.
constexpr uint32_t kDropped = zym::msg::kConnectionDropped;

// Version 4: no handshake bytes follow, chunks start at once.
ChunkWriter chunks() {
    ChunkWriter w;
    w.bytes.push_back(4);
    return w;
}

TEST(XoChunkInStream, BasicHeaderSizes) {
    // The low six bits of the first byte hold ids up to 63. A value of 0 there means one more byte
    // plus 64, so 00 05 is 69. A value of 1 means two more bytes, low byte first, plus 64, so 01
    // 05 01 is 64 + 5 + 256 = 325.
    struct Case {
        Bytes basic;
        uint32_t id;
    } cases[] = {
        {{0x03}, 3},
        {{0x3F}, 63},
        {{0x00, 0x00}, 64},
        {{0x00, 0x05}, 69},
        {{0x00, 0xFF}, 319},
        {{0x01, 0x00, 0x01}, 320},
        {{0x01, 0x05, 0x01}, 325},
        {{0x01, 0xFF, 0xFF}, 65599},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ChunkWriter w = chunks();
        w.raw(c.basic);
        w.u24(7); // timestamp
        w.u24(3); // length
        w.bytes.push_back(20);
        w.u32(0x01000000); // stream id 1, little-endian
        w.raw(Bytes{1, 2, 3});
        // The same id written by the builder gives the same bytes.
        ChunkWriter expected = chunks();
        expected.message(c.id, 7, 20, 1, Bytes{1, 2, 3});
        EXPECT_EQ(w.bytes, expected.bytes);

        InputHarness h;
        auto got = h.feed(w.bytes);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->getType(), 20);
        EXPECT_EQ(got[0]->getTimestamp(), 7u);
        EXPECT_EQ(got[0]->getStreamId(), 1u);
        EXPECT_EQ(payloadOf(got[0]), (Bytes{1, 2, 3}));
        // One message opens exactly one channel, so a misread id would not leave a stray second
        // one.
        EXPECT_EQ(h.input.getChunkInput().getChannelCount(), 1u);
    }
}

TEST(XoChunkInStream, MessageHeaderFormats) {
    // fmt 0 on stream 3, then fmt 1, fmt 2 and fmt 3 starting new messages.
    ChunkWriter w = chunks();
    // The arguments are id, timestamp, length, type and stream id. Unlike message, fmt0 writes
    // only the header, so the payload has to follow through raw.
    w.fmt0(3, 1000, 2, 9, 5);
    w.raw(Bytes{0x17, 0});
    w.fmt1(3, 40, 3, 8); // keeps stream id 5; timestamp 1040
    w.raw(Bytes{0xAF, 1, 2});
    w.fmt2(3, 25); // length 3, type 8; timestamp 1065
    w.raw(Bytes{0xAF, 3, 4});
    // The first argument of basic is the format and the second the id. With no message under way
    // on the stream, a format 3 header begins a new message and repeats the last length, type and
    // delta.
    w.basic(3, 3); // again + 25: 1090
    w.raw(Bytes{0xAF, 5, 6});

    InputHarness h;
    auto got = h.feed(w.bytes);
    ASSERT_EQ(got.size(), 4u);
    struct Expect {
        uint8_t type;
        uint32_t timestamp;
        Bytes payload;
    } expect[] = {{9, 1000, {0x17, 0}},
                  {8, 1040, {0xAF, 1, 2}},
                  {8, 1065, {0xAF, 3, 4}},
                  {8, 1090, {0xAF, 5, 6}}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i]->getType(), expect[i].type);
        EXPECT_EQ(got[i]->getTimestamp(), expect[i].timestamp);
        EXPECT_EQ(got[i]->getStreamId(), 5u);
        EXPECT_EQ(payloadOf(got[i]), expect[i].payload);
    }
}

TEST(XoChunkInStream, FmtZeroRestartsTheRunningTimestamp) {
    ChunkWriter w = chunks();
    w.message(4, 500, 8, 1, Bytes{1});
    w.fmt2(4, 20);
    w.raw(Bytes{2});
    // The timestamp here is absolute and lower than the running 520. Treating it as a delta would
    // give 620.
    w.message(4, 100, 8, 1, Bytes{3});
    InputHarness h;
    auto got = h.feed(w.bytes);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->getTimestamp(), 500u);
    EXPECT_EQ(got[1]->getTimestamp(), 520u);
    EXPECT_EQ(got[2]->getTimestamp(), 100u);
}

TEST(XoChunkInStream, MessageInChunksOfTheChunkSize) {
    Bytes payload = pattern(300);
    ChunkWriter w = chunks();
    // No chunk size was announced, so both sides use 128, and 300 bytes split as 128 + 128 + 44.
    w.message(3, 0, 9, 1, payload);
    // 12-byte header + 128, then 1 + 128, then 1 + 44.
    EXPECT_EQ(w.bytes.size(), 1u + 12 + 128 + 1 + 128 + 1 + 44);
    // 0xC3 is format 3 in the top two bits and id 3 in the low six.
    EXPECT_EQ(w.bytes[1 + 12 + 128], 0xC3);
    InputHarness h;
    auto got = h.feed(w.bytes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(payloadOf(got[0]), payload);
    EXPECT_EQ(got[0]->getSize(), 300u);
}

TEST(XoChunkInStream, ExtendedTimestampOnEveryChunk) {
    Bytes payload = pattern(200);
    // 0xFFFFFF is the smallest value that no longer fits the three-byte field, since that pattern
    // itself announces the extended form. The 200-byte payload needs two chunks, so timestamp
    // bytes left unread in the second header would show up as payload.
    for (uint32_t ts : {0xFFFFFFu, 0x01000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(ts);
        ChunkWriter w = chunks();
        w.message(3, ts, 9, 1, payload);
        InputHarness h;
        auto got = h.feed(w.bytes);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->getTimestamp(), ts);
        EXPECT_EQ(payloadOf(got[0]), payload);
    }
}

TEST(XoChunkInStream, InterleavedStreamsBothComplete) {
    Bytes a = pattern(200, 1), b = pattern(150, 9);
    ChunkWriter w = chunks();
    // The chunks alternate between streams 3 and 4, so the reader must keep a separate partial
    // message for each id. Stream 3 gets its last 72 bytes before stream 4 gets its last 22, which
    // fixes the order of the results.
    w.fmt0(3, 0, 200, 9, 1);
    w.raw(a.data(), 128);
    w.fmt0(4, 0, 150, 8, 1);
    w.raw(b.data(), 128);
    w.basic(3, 3);
    w.raw(a.data() + 128, 72);
    w.basic(3, 4);
    w.raw(b.data() + 128, 22);
    InputHarness h;
    auto got = h.feed(w.bytes);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(payloadOf(got[0]), a);
    EXPECT_EQ(payloadOf(got[1]), b);
}

TEST(XoChunkInStream, AnySplitOfTheInputGivesTheSameMessages) {
    ChunkWriter w = chunks();
    // The mix covers the places where a split could hurt: a chunk size change between messages, an
    // extended timestamp, a payload over several chunks and an id of 70 with a two-byte basic
    // header.
    w.message(3, 10, 20, 0, pattern(500, 3));
    w.control(1, be32(1000));
    w.message(5, 0xFFFFFF, 9, 1, pattern(2500, 5), 1000);
    w.message(70, 20, 8, 1, pattern(1, 7), 1000);
    InputHarness whole;
    auto expected = whole.feed(w.bytes);
    // Four messages go in and three come out, because the chunk size control is consumed by the
    // stream itself.
    ASSERT_EQ(expected.size(), 3u);
    // A step of 1 cuts every header between all of its bytes, while the larger steps make the cuts
    // drift across headers and payloads.
    for (size_t step : {1, 2, 3, 7, 127, 1000}) {
        SCOPED_TRACE(step);
        InputHarness h;
        auto got = h.feed(w.bytes, step);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(payloadOf(got[i]), payloadOf(expected[i]));
            EXPECT_EQ(got[i]->getTimestamp(), expected[i]->getTimestamp());
        }
        // The count includes the version byte and all headers, not just payload.
        EXPECT_EQ(h.input.getChunkInput().getBytesReceived(), w.bytes.size());
    }
}

TEST(XoChunkInStream, SetChunkSize) {
    Bytes payload = pattern(5000);
    ChunkWriter w = chunks();
    // This has to precede the message: 5000 bytes then travel as 4096 + 904. A reader still at 128
    // would take payload bytes for a chunk header.
    w.control(1, be32(4096));
    w.message(3, 0, 9, 1, payload, 4096);
    InputHarness h;
    auto got = h.feed(w.bytes);
    EXPECT_EQ(h.input.getChunkInput().getChunkSize(), 4096u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(payloadOf(got[0]), payload);
}

TEST(XoChunkInStream, AbortReturnsTheHalfMessageMarked) {
    ChunkWriter w = chunks();
    // Only 128 of the declared 300 bytes arrive before the abort names stream 5.
    w.fmt0(5, 0, 300, 9, 1);
    w.raw(pattern(128));
    w.control(2, be32(5));
    w.message(5, 0, 8, 1, Bytes{7, 8});
    InputHarness h;
    auto got = h.feed(w.bytes);
    ASSERT_EQ(got.size(), 2u);
    // The partial message is handed out rather than discarded, with its length cut to what
    // arrived, so a receiver has to look at the mark before using it.
    EXPECT_EQ(got[0]->getPayload()->getAbortMark(), 1);
    EXPECT_EQ(got[0]->getLength(), 128u);
    EXPECT_EQ(got[1]->getPayload()->getAbortMark(), 0);
    EXPECT_EQ(payloadOf(got[1]), (Bytes{7, 8}));
    // Bytes held for the aborted message must leave the pending count, or repeated aborts would
    // use up the limit.
    EXPECT_EQ(h.input.getChunkInput().getPendingBytes(), 0u);
}

TEST(XoChunkInStream, ControlMessagesRaiseTheirEvents) {
    ChunkWriter w = chunks();
    w.control(3, be32(12345));
    w.control(4, Bytes{0, 6, 1, 2, 3, 4});
    w.control(6, Bytes{0, 0, 0x13, 0x88, 2});
    w.control(7, Bytes{9});
    w.control(5, be32(1000000));
    InputHarness h;
    // Control messages surface only as events, never in the returned list.
    EXPECT_TRUE(h.feed(w.bytes).empty());
    EXPECT_FALSE(h.broken());
    ASSERT_EQ(h.count(kChunkEventAck), 1);
    EXPECT_EQ(h.last(kChunkEventAck)->body, be32(12345));
    EXPECT_EQ(h.last(kChunkEventUserControl)->body, (Bytes{0, 6, 1, 2, 3, 4}));
    EXPECT_EQ(h.last(kChunkEventPeerBandwidth)->body, (Bytes{0, 0, 0x13, 0x88, 2}));
    EXPECT_EQ(h.last(kChunkEventType7)->body, Bytes{9});
    // The window arrives as a number in the event, whereas the acknowledgement, user control,
    // bandwidth and type 7 events carry the raw body.
    EXPECT_EQ(h.last(kChunkEventWindowSize)->a, 1000000);
    EXPECT_EQ(h.input.getChunkInput().getWindow(), 1000000u);
}

TEST(XoChunkInStream, BadControlMessagesBreakTheStream) {
    struct Case {
        const char* name;
        uint8_t type;
        Bytes body;
    } cases[] = {
        {"unknown type 8", 8, {0, 0, 0, 1}},
        {"unknown type 20", 20, {2, 0, 1, 'x'}},
        {"chunk size 0", 1, be32(0)},
        {"chunk size above 0x7FFFFFFF", 1, be32(0x80000000)},
        {"short chunk size", 1, {0, 0, 1}},
        {"short abort", 2, {0, 0}},
        {"short acknowledgement", 3, {1}},
        {"short user control", 4, {0}},
        {"short ping request", 4, {0, 6, 1, 2}},
        {"short ping response", 4, {0, 7}},
        {"short window", 5, {0, 0, 1}},
        {"short peer bandwidth", 6, {0, 0, 0x13, 0x88}},
        {"empty control", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xotest::ReportCapture capture;
        ChunkWriter w = chunks();
        w.control(c.type, c.body);
        // A valid message follows each bad control, to prove that nothing is delivered once the
        // stream has broken.
        w.message(3, 0, 20, 0, Bytes{1});
        InputHarness h;
        EXPECT_TRUE(h.feed(w.bytes).empty());
        EXPECT_TRUE(h.broken());
        EXPECT_EQ(capture.count(kDropped), 1);
        // A short body must be refused before its event is raised, so handlers need not expect
        // truncated bodies.
        EXPECT_EQ(h.count(kChunkEventUserControl) + h.count(kChunkEventAck), 0);
    }
}

TEST(XoChunkInStream, UnknownControlTypeIsLoggedWithItsHeader) {
    xotest::ReportCapture capture;
    ChunkWriter w = chunks();
    w.control(8, be32(1));
    InputHarness h;
    h.feed(w.bytes);
    ASSERT_EQ(capture.count(kDropped), 1);
    std::string text = capture.reports().back().args.at(0);
    EXPECT_NE(text.find("bad protocol message on input stream"), std::string::npos) << text;
    // 08 is the control type and 00 00 04 matches the four-byte body.
    EXPECT_NE(text.find("08 00 00 04"), std::string::npos) << text;
}

TEST(XoChunkInStream, MessageLengthLimit) {
    {
        ChunkWriter w = chunks();
        // One byte above the largest accepted length, 0xA00000. The header alone breaks the
        // stream, before any payload arrives.
        w.fmt0(3, 0, 0xA00001, 9, 1);
        InputHarness h;
        h.feed(w.bytes);
        EXPECT_TRUE(h.broken());
    }
    // The largest length is accepted, and memory grows only as bytes arrive.
    ChunkWriter w = chunks();
    // With the largest chunk size the whole message is a single chunk, so the rest can be fed
    // below without further headers.
    w.control(1, be32(0x7FFFFFFF));
    w.fmt0(3, 0, 0xA00000, 9, 1);
    w.raw(pattern(1000));
    InputHarness h;
    h.feed(w.bytes);
    EXPECT_FALSE(h.broken());
    // Only 1000 of 10485760 bytes have arrived; reserving the declared length up front would fail
    // here.
    EXPECT_LT(h.input.getChunkInput().getPendingBytes(), 8192u);
    Bytes rest = pattern(0xA00000 - 1000);
    h.feed(rest);
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_EQ(h.messages[0]->getLength(), 0xA00000u);
    EXPECT_EQ(h.input.getChunkInput().getPendingBytes(), 0u);
}

TEST(XoChunkInStream, PartlyReceivedMessagesAreCapped) {
    // Many streams each declaring a large message and sending one byte of it.
    ChunkWriter w = chunks();
    // Ids 3 to 199 make 197 streams, each left unfinished after one 128-byte chunk.
    for (uint32_t id = 3; id < 200; ++id) {
        w.fmt0(id, 0, 0xA00000, 9, 1);
        w.raw(pattern(128));
    }
    {
        InputHarness h;
        // The payload sent is only 197 * 128 = 25216 bytes, below this limit. The stream still
        // breaks, so the count covers the memory blocks held and not just the bytes received.
        h.input.getChunkInput().setPendingLimit(100000);
        xotest::ReportCapture capture;
        h.feed(w.bytes);
        EXPECT_TRUE(h.broken());
        EXPECT_EQ(capture.count(kDropped), 1);
        // The total may pass the limit by a little, because it can grow by a block before the
        // stream breaks.
        EXPECT_LE(h.input.getChunkInput().getPendingBytes(), 100000u + 8192u);
    }
    // The default limit holds them: each keeps a small first block only.
    InputHarness h;
    h.feed(w.bytes);
    EXPECT_FALSE(h.broken());
    EXPECT_LE(h.input.getChunkInput().getPendingBytes(), 197u * (4100 + 128));
}

TEST(XoChunkInStream, ChunkStreamsAreCapped) {
    ChunkWriter w = chunks();
    // Each of these 37 messages is complete, yet its channel stays open and counts. The first 20
    // are delivered and the next new id breaks the stream.
    for (uint32_t id = 3; id < 40; ++id)
        w.message(id, 0, 8, 1, Bytes{1});
    InputHarness h;
    h.input.getChunkInput().setChannelLimit(20);
    xotest::ReportCapture capture;
    auto got = h.feed(w.bytes);
    EXPECT_EQ(got.size(), 20u);
    EXPECT_TRUE(h.broken());
}

TEST(XoChunkInStream, NewLengthInTheMiddleOfAMessageBreaks) {
    ChunkWriter w = chunks();
    w.fmt0(3, 0, 300, 9, 1);
    w.raw(pattern(128));
    // The message of 300 still lacks 172 bytes, so a header that announces 400 contradicts the one
    // under way.
    w.fmt1(3, 0, 400, 9);
    w.raw(pattern(128));
    InputHarness h;
    h.feed(w.bytes);
    EXPECT_TRUE(h.broken());
}

TEST(XoChunkInStream, AcknowledgementsFollowTheWindow) {
    ChunkWriter w = chunks();
    w.control(1, be32(0x7FFFFFFF));
    w.message(3, 0, 9, 1, pattern(1250000), 0x7FFFFFFF);
    InputHarness h;
    h.feed(w.bytes);
    XoChunkInStream& in = h.input.getChunkInput();
    uint32_t received = in.getBytesReceived();
    // Headers and controls count too, so the total lies above the payload size.
    ASSERT_GT(received, 1250000u);
    in.sendAckIfDue(1);
    ASSERT_EQ(h.count(kChunkEventSendAck), 1);
    EXPECT_EQ(h.last(kChunkEventSendAck)->body, be32(received));
    // Nothing has arrived since the last acknowledgement, so a second call must stay silent.
    in.sendAckIfDue(1);
    EXPECT_EQ(h.count(kChunkEventSendAck), 1);

    // A smaller window from the peer asks again at once.
    ChunkWriter y;
    y.control(5, be32(10));
    h.feed(y.bytes);
    EXPECT_EQ(h.count(kChunkEventWindowSize), 1);
    // The second acknowledgement comes from inside feed, without a call to sendAckIfDue.
    EXPECT_EQ(h.count(kChunkEventSendAck), 2);
}

TEST(XoChunkInStream, AcknowledgementNotDueBelowHalfTheWindow) {
    ChunkWriter w = chunks();
    w.control(1, be32(0x7FFFFFFF));
    // Just 50000 bytes fewer than in the test above, which places the threshold between the two
    // sizes.
    w.message(3, 0, 9, 1, pattern(1200000), 0x7FFFFFFF);
    InputHarness h;
    h.feed(w.bytes);
    h.input.getChunkInput().sendAckIfDue(1);
    EXPECT_EQ(h.count(kChunkEventSendAck), 0);
}

TEST(XoChunkInStream, VersionsBelowThreeTurnAcknowledgementsOff) {
    // The version is compared as a signed byte: 0x80 is -128 and 0xF0 is -16, so both count as
    // below three.
    for (uint8_t version : {0, 1, 2, 0x80, 0xF0}) {
        SCOPED_TRACE(int(version));
        ChunkWriter w;
        w.bytes.push_back(version);
        w.message(3, 0, 20, 0, Bytes{1, 2});
        InputHarness h;
        auto got = h.feed(w.bytes);
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(h.count(kChunkEventVersion), 1);
        EXPECT_EQ(h.last(kChunkEventVersion)->a, int8_t(version));
        EXPECT_EQ(h.count(kChunkEventNoAcks), 1);
        EXPECT_FALSE(h.input.getChunkInput().getAcknowledgementsOn());
    }
}

TEST(XoChunkInStream, BadVersionBreaks) {
    // 0x7F is the largest positive signed byte, so unlike 0x80 it is taken as too high.
    for (uint8_t version : {9, 0x7F}) {
        xotest::ReportCapture capture;
        InputHarness h;
        h.feed(Bytes{version, 0, 0, 0});
        EXPECT_TRUE(h.broken());
        ASSERT_EQ(capture.count(kDropped), 1);
        EXPECT_NE(capture.reports().back().args.at(0).find(
                      "bad chunk version " + std::to_string(version) + " on input stream"),
                  std::string::npos);
    }
}

TEST(XoChunkInStream, RejectApplicationBreaksAtTheFirstMessage) {
    ChunkWriter w = chunks();
    w.control(1, be32(256));
    w.message(3, 0, 20, 0, Bytes{1});
    InputHarness h;
    h.input.getChunkInput().setRejectApplication(true);
    EXPECT_TRUE(h.feed(w.bytes).empty());
    EXPECT_TRUE(h.broken());
    // Controls ahead of the application message are still obeyed; only the message itself breaks
    // the stream.
    EXPECT_EQ(h.input.getChunkInput().getChunkSize(), 256u);
}

TEST(XoChunkInStream, ZeroLengthMessage) {
    ChunkWriter w = chunks();
    // The header alone completes this message. The one after it on the same stream checks that no
    // state is left over.
    w.message(3, 5, 18, 1, Bytes{});
    w.message(3, 6, 18, 1, Bytes{4});
    InputHarness h;
    auto got = h.feed(w.bytes);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->getSize(), 0u);
    EXPECT_EQ(payloadOf(got[1]), Bytes{4});
}

TEST(XoChunkInStream, FilterBitMovesToTheFilterFlag) {
    ChunkWriter w = chunks();
    // 0x29 is 0x20 + 9: the high bit becomes the flag and 9 remains as the type.
    w.message(3, 0, 0x29, 1, Bytes{0x17});
    InputHarness h;
    auto got = h.feed(w.bytes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->getTypeByte(), 9);
    EXPECT_EQ(got[0]->getFilterFlag(), 1);
}

TEST(XoChunkInStream, NextCompletedMessageWalksStartedMessages) {
    ChunkWriter w = chunks();
    // With a chunk size of 1, each ten-byte message stops after its first byte and stays
    // unfinished.
    w.control(1, be32(1));
    w.fmt0(3, 0, 10, 9, 1);
    w.raw(Bytes{1});
    w.fmt0(4, 0, 10, 9, 1);
    w.raw(Bytes{2});
    InputHarness h;
    h.feed(w.bytes);
    // A null cursor starts the walk and each call moves it on; an empty pointer marks the end.
    XoChunkChannel* cursor = nullptr;
    XoChunkInStream& in = h.input.getChunkInput();
    XoMessagePtr a = in.nextCompletedMessage(cursor);
    XoMessagePtr b = in.nextCompletedMessage(cursor);
    XoMessagePtr c = in.nextCompletedMessage(cursor);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(c);
    // The order of the walk is left open, so the test adds the first bytes: 1 + 2.
    EXPECT_EQ(a->getPayloadData()[0] + b->getPayloadData()[0], 3);
}

} // namespace
