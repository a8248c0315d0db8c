/*
 * Drives a chunk output stream through a recording writer and checks the written bytes. A test
 * pushes messages into a Source, attaches it to the stream as a channel and steps the stream with
 * writeAll or writeNext. The bytes are then decoded into chunks to check headers and order or, in
 * several tests, fed to an input stream to see that the same messages come back. Many expected
 * numbers rest on a starting chunk size of 128 bytes, on channel 2 carrying control messages and
 * on attached channels counting from 3.
 */
#include "net/XoChunkOutStream.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "net/XoCrypto.h"
#include "net/XoNetGlobals.h"
#include "net/XoRtmpTestSupport_test.h"

#include <gtest/gtest.h>

using namespace rtmptest;

namespace {

// An output stream in the data phase (version 4: no handshake) with a recording writer.
struct OutputHarness {
    // Declared before the stream, which holds a pointer to it: members are destroyed in reverse
    // order, so the writer outlives the stream.
    RecordingWriter writer;
    XoChunkOutStream out;

    // Channels opened by attach and not yet closed; the destructor closes whatever is left.
    std::vector<XoChunkChannel*> attached;

    explicit OutputHarness(uint8_t flags = 0) : out(flags) {
        out.setWriter(&RecordingWriter::write, &writer);
        out.setVersion(4);
    }
    ~OutputHarness() {
        // This body runs before the members are destroyed, so the stream is still there to take
        // its channels back.
        for (XoChunkChannel* c : attached)
            out.closeChannel(c);
    }
    // Attaches a channel over source with the given weight; returns it.
    XoChunkChannel* attach(Source& source, int32_t weight = 10) {
        auto* c = new XoChunkChannel;
        c->setSource(&Source::next, &source);
        EXPECT_TRUE(out.addChannel(c, weight, 2));
        attached.push_back(c);
        return c;
    }
    // Closes a channel attached here; the stream destroys it.
    void detach(XoChunkChannel* c) {
        // The entry goes first, so that the destructor does not close the same channel again. The
        // channel must be in the list: erasing end() is undefined.
        attached.erase(std::find(attached.begin(), attached.end(), c));
        out.closeChannel(c);
    }
    // Writes until the stream makes no progress (or max steps); returns the steps.
    int writeAll(int max = 1000000) {
        // The last call, the one that finds nothing to do, is not counted. A source with repeat
        // set never runs dry, so with one of those the loop ends only at max or when the stream
        // itself stops.
        int steps = 0;
        bool progress = true;
        while (progress && steps < max) {
            out.writeNext(progress);
            if (progress) ++steps;
        }
        return steps;
    }
    std::vector<Chunk> chunks() { return decodeChunks(writer.bytes); }
    // The written bytes read back by an input stream.
    std::vector<XoMessagePtr> readBack() {
        InputHarness h;
        // The input stream expects a version byte ahead of the chunks. In version 4 the output
        // stream records chunks alone, so the byte is put in front here.
        Bytes all{4};
        all.insert(all.end(), writer.bytes.begin(), writer.bytes.end());
        auto got = h.feed(all);
        EXPECT_FALSE(h.broken());
        return got;
    }
};

XoMessagePtr ackMessage(uint32_t value) {
    return makeMessage(3, be32(value));
}

// The channel id decides the size of the basic header: one byte up to 63, two for 64 to 319, three
// from 320. The test takes the ids on both sides of each border.
TEST(XoChunkOutStream, BasicHeadersByChannelId) {
    OutputHarness h;
    // Sized once and never grown, because the channels keep pointers to the elements. Id n uses
    // element n - 1, so the first two stay idle.
    std::vector<Source> sources(320);
    for (uint32_t id = 3; id <= 320; ++id)
        ASSERT_EQ(h.attach(sources[id - 1])->getId(), id);
    for (uint32_t id : {63u, 64u, 319u, 320u})
        sources[id - 1].push(makeMessage(8, Bytes{1}), 1, 0);
    h.writeAll();
    auto chunks = h.chunks();
    ASSERT_EQ(chunks.size(), 4u);
    struct Expect {
        uint32_t id;
        uint32_t length;
    } expect[] = {{63, 1}, {64, 2}, {319, 2}, {320, 3}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chunks[i].id, expect[i].id);
        EXPECT_EQ(chunks[i].basicLength, expect[i].length);
    }
    // 320: 0x01 0x00 0x01 behind the fmt bits.
    const Bytes& b = h.writer.bytes;
    // The last chunk is the one of channel 320: 3 bytes of basic header, 11 of fmt 0 message
    // header and 1 of payload. In the three-byte form the id is stored less 64, low byte first:
    // 320 - 64 = 256 gives 0x00 0x01.
    size_t at = b.size() - (3 + 11 + 1);
    EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 3), (Bytes{0x01, 0x00, 0x01}));
}

// Messages of equal length, type and stream differ only in time. For 10, 50, 90 the first header
// is full, the second carries just the delta 40 (fmt 2) and the third repeats that delta without a
// header (fmt 3). After a timestamp of 0 the second header is full again with the absolute 40, and
// the fmt 3 chunk behind it reuses that 40 as its delta: 40 + 40 = 80.
TEST(XoChunkOutStream, HeaderCompressionByTimestamp) {
    struct Case {
        uint32_t timestamps[3];
        int fmts[3];
        uint32_t fields[3];
    } cases[] = {
        {{10, 50, 90}, {0, 2, 3}, {10, 40, 40}},
        {{0, 40, 80}, {0, 0, 3}, {0, 40, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamps[0]);
        OutputHarness h;
        Source s;
        h.attach(s);
        for (uint32_t ts : c.timestamps)
            s.push(makeMessage(9, pattern(20), ts), 1, ts);
        h.writeAll();
        auto chunks = h.chunks();
        ASSERT_EQ(chunks.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(chunks[i].fmt, c.fmts[i]);
            EXPECT_EQ(chunks[i].timestampField, c.fields[i]);
        }
        // The compressed headers must still add up to the absolute times at the receiver.
        auto back = h.readBack();
        ASSERT_EQ(back.size(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(back[i]->getTimestamp(), c.timestamps[i]);
    }
}

// Each message changes one thing that fmt 2 cannot express: the length from 20 to 30, then the
// type from 9 to 8, then the message stream. The first two fit into fmt 1; a stream id is carried
// by fmt 0 alone.
TEST(XoChunkOutStream, NewLengthOrTypeUsesFmtOne) {
    OutputHarness h;
    Source s;
    h.attach(s);
    s.push(makeMessage(9, pattern(20), 100), 1, 100);
    s.push(makeMessage(9, pattern(30), 120), 1, 120);
    s.push(makeMessage(8, pattern(30), 130), 1, 130);
    s.push(makeMessage(8, pattern(30), 140), 2, 140); // other message stream: fmt 0
    h.writeAll();
    auto chunks = h.chunks();
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].fmt, 0);
    EXPECT_EQ(chunks[1].fmt, 1);
    EXPECT_EQ(chunks[2].fmt, 1);
    EXPECT_EQ(chunks[3].fmt, 0);
    EXPECT_EQ(chunks[3].streamId, 2u);
    auto back = h.readBack();
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[2]->getType(), 8);
    EXPECT_EQ(back[2]->getTimestamp(), 130u);
    EXPECT_EQ(back[3]->getStreamId(), 2u);
}

// 0x01000000 does not fit into the 24-bit field, so the field holds 0xFFFFFF and the real value
// follows in four extra bytes. The 300 bytes make chunks of 128, 128 and 44, and the fmt 3
// continuations must repeat the extra bytes too, or the two sides would disagree on where the
// payload starts.
TEST(XoChunkOutStream, ExtendedTimestampOnEveryChunk) {
    OutputHarness h;
    Source s;
    h.attach(s);
    s.push(makeMessage(9, pattern(300), 0x01000000), 1, 0x01000000);
    h.writeAll();
    auto chunks = h.chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].fmt, 0);
    for (const Chunk& c : chunks) {
        EXPECT_EQ(c.timestampField, 0xFFFFFFu);
        EXPECT_EQ(c.extended, 0x01000000u);
    }
    EXPECT_EQ(chunks[1].fmt, 3);
    auto back = h.readBack();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->getTimestamp(), 0x01000000u);
    EXPECT_EQ(payloadOf(back[0]), pattern(300));
}

TEST(XoChunkOutStream, SchedulerWeights) {
    OutputHarness h;
    // The control channel always has a long user control message in progress; the
    // weight-10 channel always has a message.
    ASSERT_TRUE(h.out.sendUserControl(pattern(128 * 400).data(), 128 * 400));
    Source s;
    s.repeat = true;
    s.push(makeMessage(9, pattern(128 * 10)), 1, 0);
    h.attach(s, 10);
    h.writeAll(310);
    auto chunks = h.chunks();
    ASSERT_EQ(chunks.size(), 310u);
    // Positions count from 1. The media channel gets its first turn right after the first control
    // chunk; from then on 100 control chunks go between two media chunks, which gives the distance
    // of 101: 2, 103, 204, 305.
    std::vector<size_t> media;
    for (size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].id != 2) media.push_back(i + 1);
    EXPECT_EQ(chunks[0].id, 2u);
    EXPECT_EQ(media, (std::vector<size_t>{2, 103, 204, 305}));
}

// A new channel takes the lowest free id from 3 up: once 4 is free it is handed out again, and the
// next channel gets 6 because 5 is still in use.
TEST(XoChunkOutStream, ChannelIdsFillGaps) {
    OutputHarness h;
    Source a, b, c, d, e;
    XoChunkChannel* ca = h.attach(a);
    XoChunkChannel* cb = h.attach(b);
    XoChunkChannel* cc = h.attach(c);
    EXPECT_EQ(ca->getId(), 3u);
    EXPECT_EQ(cb->getId(), 4u);
    EXPECT_EQ(cc->getId(), 5u);
    h.detach(cb);
    h.writeAll(); // the scheduler removes the closed channel
    EXPECT_EQ(h.attach(d)->getId(), 4u);
    EXPECT_EQ(h.attach(e)->getId(), 6u);
}

// Only the choice of the id is checked, so no writer is set and nothing is written. The harness is
// not used because it fixes the version at 4.
TEST(XoChunkOutStream, EncryptedVersionsStartAtTheIdBase) {
    XoChunkOutStream out(0);
    out.setVersion(6);
    Source s;
    auto* c = new XoChunkChannel;
    c->setSource(&Source::next, &s);
    ASSERT_TRUE(out.addChannel(c, 10, 0));
    EXPECT_EQ(c->getId(), uint32_t(xoChunkChannelIdBase()));
    // No harness tracks this channel, so it is closed by hand.
    out.closeChannel(c);
}

TEST(XoChunkOutStream, StallsWithoutAcknowledgement) {
    OutputHarness h;
    Source s;
    s.repeat = true;
    s.push(makeMessage(9, pattern(60000)), 1, 0);
    // With chunks as large as the messages, each message goes out as one chunk, so the stream can
    // pass the limit by one chunk at most.
    h.out.sendChunkSize(60000);
    h.attach(s);
    // The source repeats forever, so this returns only because the stream stalls.
    h.writeAll();
    uint32_t sent = h.out.getBytesSent();
    EXPECT_GT(sent, 7500000u);
    // 60100 is one payload of 60000 bytes with some room for headers.
    EXPECT_LT(sent, 7500000u + 60100u);
    EXPECT_TRUE(h.out.isStalled());
    EXPECT_EQ(sent, h.writer.bytes.size());

    // The acknowledgement carries the running total of bytes received, here everything sent so
    // far. That frees the whole window, and writing goes on for over 2000000 bytes more.
    XoMessagePtr ack = ackMessage(sent);
    EXPECT_TRUE(h.out.onInputEvent(kChunkEventAck, reinterpret_cast<intptr_t>(ack.get()), 0));
    EXPECT_FALSE(h.out.isStalled());
    EXPECT_GT(h.out.getSendLimit(), sent);
    h.writeAll();
    EXPECT_GT(h.out.getBytesSent(), sent + 2000000);
}

// A long audio message makes the stream announce a larger chunk size in the middle of that
// message. 4000 bytes are split as 128 + 3 * 1024 + 800: the first chunk has the old size, then
// channel 2 announces 1024, and the rest follows in the new size.
TEST(XoChunkOutStream, AudioRaisesTheChunkSize) {
    OutputHarness h;
    Source s;
    h.attach(s);
    s.push(makeMessage(8, pattern(4000)), 1, 0);
    h.writeAll();
    auto chunks = h.chunks();
    ASSERT_EQ(chunks.size(), 6u);
    EXPECT_EQ(chunks[0].id, 3u);
    EXPECT_EQ(chunks[0].payload.size(), 128u);
    EXPECT_EQ(chunks[1].id, 2u);
    EXPECT_EQ(chunks[1].type, 1);
    EXPECT_EQ(chunks[1].payload, be32(1024));
    for (int i = 2; i < 5; ++i)
        EXPECT_EQ(chunks[i].payload.size(), 1024u);
    EXPECT_EQ(chunks[5].payload.size(), 800u);
    EXPECT_EQ(h.out.getChunkSize(), 1024u);
    // The reader has to switch sizes at the same point, with the message only partly read.
    auto back = h.readBack();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(payloadOf(back[0]), pattern(4000));
}

// Limit type 0 (hard) sets the window to the given bandwidth, but not below 1000: 500 becomes
// 1000. Type 1 (soft) takes the lower of the bandwidth and the current window; 5000000 leaves
// 2500000, the window a new stream starts with. Type 2 (dynamic) acts like a hard limit if the
// last limit was hard.
TEST(XoChunkOutStream, PeerBandwidthSetsTheWindow) {
    struct Case {
        uint32_t windowBefore; // set by a first hard limit, 0 for none
        uint32_t bandwidth;
        uint8_t limitType;
        uint32_t window;
    } cases[] = {
        {0, 500, 0, 1000},
        {0, 5000000, 0, 5000000},
        {0, 5000000, 1, 2500000}, // soft: only lowers
        {0, 100000, 1, 100000},
        {0, 100000, 2, 100000}, // dynamic after a hard limit (the initial state)
        {100000, 200000, 2, 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bandwidth);
        OutputHarness h;
        if (c.windowBefore) {
            // The fifth byte stays 0, which makes this a hard limit; the copy below overwrites
            // only the four bytes in front of it.
            XoMessagePtr first = makeMessage(6, {0, 0, 0, 0, 0});
            std::memcpy(first->getPayloadData(), be32(c.windowBefore).data(), 4);
            h.out.onInputEvent(kChunkEventPeerBandwidth, reinterpret_cast<intptr_t>(first.get()),
                               0);
        }
        Bytes body = be32(c.bandwidth);
        body.push_back(c.limitType);
        XoMessagePtr m = makeMessage(6, body);
        EXPECT_TRUE(
            h.out.onInputEvent(kChunkEventPeerBandwidth, reinterpret_cast<intptr_t>(m.get()), 0));
        EXPECT_EQ(h.out.getPeerWindow(), c.window);
        h.writeAll();
        auto chunks = h.chunks();
        ASSERT_FALSE(chunks.empty());
        // The new window is announced to the peer. Only the last chunk is looked at, because the
        // first limit may have led to an announcement of its own.
        EXPECT_EQ(chunks.back().type, 5);
        EXPECT_EQ(chunks.back().payload, be32(c.window));
    }
}

// Once part of a message is out, closing its channel has to tell the peer to drop that part. Here
// 128 of 1000 bytes are sent, then an abort (type 2) on channel 2 names channel 3, and the other
// channel goes on as usual.
TEST(XoChunkOutStream, ClosingAChannelMidMessageSendsAbort) {
    OutputHarness h;
    Source s, other;
    XoChunkChannel* c = h.attach(s);
    h.attach(other);
    s.push(makeMessage(9, pattern(1000)), 1, 0);
    bool progress = false;
    h.out.writeNext(progress);
    ASSERT_TRUE(progress);
    h.detach(c);
    other.push(makeMessage(9, pattern(10)), 1, 0);
    h.writeAll();
    auto chunks = h.chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].id, 2u);
    EXPECT_EQ(chunks[1].type, 2);
    EXPECT_EQ(chunks[1].payload, be32(3));
    EXPECT_EQ(chunks[2].id, 4u);
}

// The owner closes its channel and drops the stream while a chunk is half written (its
// connection closed): the stream goes without an internal check failure.
TEST(XoChunkOutStream, ClosedChannelMidChunkGoesWithTheStream) {
    // Placed outside the inner block, so that it still records while the harness and the stream
    // are being destroyed.
    xotest::ReportCapture capture;
    {
        OutputHarness h;
        Source s;
        h.attach(s);
        s.push(makeMessage(9, pattern(1000)), 1, 0);
        h.writer.limit = 50;
        h.writeAll(2);
        // The whole first chunk would be 12 header bytes and 128 of payload. Fewer bytes than that
        // show that the chunk is still in progress when the block ends.
        ASSERT_LT(h.writer.bytes.size(), 12u + 128u);
    }
    EXPECT_EQ(capture.count(zym::msg::kInternalCheckFailed), 0);
}

// The sender gives up a message without closing its channel. The abort again names channel 3, but
// here the same channel lives on and sends its next message.
TEST(XoChunkOutStream, AbortMarkedMessageIsAbandoned) {
    OutputHarness h;
    Source s;
    h.attach(s);
    XoMessagePtr m = makeMessage(9, pattern(1000));
    s.push(m, 1, 0);
    s.push(makeMessage(9, pattern(5)), 1, 0);
    bool progress = false;
    h.out.writeNext(progress);
    // Set after the first chunk, so 872 bytes are left that must never be written.
    m->getPayload()->setAbortMark(1);
    h.writeAll();
    auto chunks = h.chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].id, 2u);
    EXPECT_EQ(chunks[1].type, 2);
    EXPECT_EQ(chunks[1].payload, be32(3));
    EXPECT_EQ(chunks[2].id, 3u);
    EXPECT_EQ(chunks[2].payload.size(), 5u);
}

// A message can be sent while its payload is still arriving, but only in full chunks until the end
// is there.
TEST(XoChunkOutStream, IncompleteMessageWaitsForAFullChunk) {
    OutputHarness h;
    Source s;
    h.attach(s);
    // The announced size is 1000 from the start, while the payload length tells how much has
    // arrived. All bytes are copied in at once; only the length grows from step to step.
    XoMessagePtr m(new XoMessage(1000, nullptr));
    m->setType(9);
    m->setSize(1000, false);
    std::memcpy(m->getPayloadData(), pattern(1000).data(), 1000);
    m->getPayload()->setLength(100);
    s.push(m, 1, 0);
    // 100 bytes are less than a chunk of 128, so nothing is written at all, not even the header.
    EXPECT_EQ(h.writeAll(), 0);
    m->getPayload()->setLength(300);
    h.writeAll();
    EXPECT_EQ(h.chunks().size(), 2u); // 256 bytes sent, 44 wait
    m->getPayload()->setLength(1000);
    h.writeAll();
    auto back = h.readBack();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(payloadOf(back[0]), pattern(1000));
}

// An acknowledgement is a running total, so the later one covers the earlier and only 200 is sent.
// The messages are made with type 0; the type 3 of the chunk is set by the stream.
TEST(XoChunkOutStream, AcknowledgementsWaitingAreMerged) {
    OutputHarness h;
    XoMessagePtr a = makeMessage(0, be32(100));
    XoMessagePtr b = makeMessage(0, be32(200));
    h.out.onInputEvent(kChunkEventSendAck, reinterpret_cast<intptr_t>(a.get()), 0);
    h.out.onInputEvent(kChunkEventSendAck, reinterpret_cast<intptr_t>(b.get()), 0);
    h.writeAll();
    auto chunks = h.chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].type, 3);
    EXPECT_EQ(chunks[0].payload, be32(200));
}

// Nothing is written in between, so the queue only fills up. Once it is full, sendUserControl
// returns false and the message is not queued.
TEST(XoChunkOutStream, LowPriorityQueueIsBounded) {
    OutputHarness h;
    uint8_t pong[6] = {0, 7, 0, 0, 0, 1};
    size_t accepted = 0;
    for (int i = 0; i < 1000; ++i)
        accepted += h.out.sendUserControl(pong, 6) ? 1 : 0;
    EXPECT_EQ(accepted, XoChunkOutStream::kMaxLowQueue);
}

// The order of sending is the reverse of the order of queuing: the window size overtakes the user
// control message, and both overtake the channel's data, which was there first.
TEST(XoChunkOutStream, ControlMessagesGoFirst) {
    OutputHarness h;
    Source s;
    h.attach(s);
    s.push(makeMessage(20, pattern(10)), 0, 0);
    uint8_t pong[6] = {0, 7, 1, 2, 3, 4};
    h.out.sendUserControl(pong, 6);
    h.out.sendWindowAckSize(5000);
    h.writeAll();
    auto chunks = h.chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, 5); // high priority
    EXPECT_EQ(chunks[1].type, 4);
    EXPECT_EQ(chunks[1].payload, Bytes(pong, pong + 6));
    EXPECT_EQ(chunks[2].type, 20);
}

// A writer that takes few bytes per call changes only the number of calls. Since the full output
// is compared, the turns of the two channels must not depend on partial writes either.
TEST(XoChunkOutStream, WriterTakingOneByteAtATimeGivesTheSameBytes) {
    auto run = [](uint32_t limit) {
        OutputHarness h;
        h.writer.limit = limit;
        Source a, b;
        h.attach(a);
        h.attach(b);
        for (uint32_t i = 0; i < 5; ++i) {
            a.push(makeMessage(9, pattern(700 + i, uint8_t(i))), 1, 40 * i);
            // These timestamps need the extended field, so the small limits also split headers in
            // that field.
            b.push(makeMessage(8, pattern(90, uint8_t(i + 50))), 1, 0x1000000 + 23 * i);
        }
        h.out.sendChunkSize(256);
        int steps = h.writeAll();
        EXPECT_GT(steps, 0);
        return h.writer.bytes;
    };
    Bytes whole = run(UINT32_MAX);
    EXPECT_EQ(run(1), whole);
    EXPECT_EQ(run(5), whole);
}

// Two streams get equal messages and only one encrypts. RC4 keeps the length, so the sizes must
// agree while the bytes differ.
TEST(XoChunkOutStream, EncryptedOutputDecryptsToTheSameChunks) {
    Bytes key = pattern(16, 77);
    OutputHarness plain, encrypted;
    Source a, b;
    plain.attach(a);
    encrypted.attach(b);
    for (uint32_t i = 0; i < 3; ++i) {
        a.push(makeMessage(9, pattern(500, uint8_t(i))), 1, 10 * i);
        b.push(makeMessage(9, pattern(500, uint8_t(i))), 1, 10 * i);
    }
    // Started before the first write, so that every recorded byte is encrypted. 1536 is the number
    // of keystream bytes to discard first.
    encrypted.out.startEncryption(key.data(), 1536);
    EXPECT_TRUE(encrypted.out.isEncrypting());
    plain.writeAll();
    encrypted.writeAll();
    ASSERT_EQ(plain.writer.bytes.size(), encrypted.writer.bytes.size());
    EXPECT_NE(plain.writer.bytes, encrypted.writer.bytes);
    RC4 rc4(key.data(), 16, false);
    // The decrypting side must discard the same 1536 bytes before it is in step with the stream;
    // the result of that first call is of no interest.
    Bytes skip(1536), clear(encrypted.writer.bytes.size());
    uint32_t n = 1536;
    rc4.decrypt(skip.data(), 1536, skip.data(), n);
    n = uint32_t(clear.size());
    ASSERT_TRUE(rc4.decrypt(encrypted.writer.bytes.data(), n, clear.data(), n));
    EXPECT_EQ(clear, plain.writer.bytes);
    for (uint32_t f : encrypted.writer.flags)
        EXPECT_TRUE(f & XoChunkOutStream::kWriteAll);
}

// Two channels of different weight are mixed chunk by chunk and must come back whole. One sends 1
// to 1844 bytes per message, the other 3000 down to 2753 with alternating types.
TEST(XoChunkOutStream, RoundTripThroughTheInput) {
    OutputHarness h;
    Source a, b;
    h.attach(a, 10);
    h.attach(b, 30);
    std::vector<std::pair<Bytes, uint32_t>> sentA, sentB;
    for (uint32_t i = 0; i < 20; ++i) {
        Bytes pa = pattern(1 + i * 97, uint8_t(i)), pb = pattern(3000 - i * 13, uint8_t(i * 3));
        a.push(makeMessage(20, pa, 0), 0, 0);
        b.push(makeMessage(i % 2 ? 8 : 9, pb, 5 * i), 1, 5 * i);
        sentA.push_back({pa, 0});
        sentB.push_back({pb, 5 * i});
    }
    h.out.sendChunkSize(500);
    h.writeAll();
    auto back = h.readBack();
    ASSERT_EQ(back.size(), 40u);
    // Order is kept within a channel but not between the two, so each has its own index; type 20
    // marks the messages of the first.
    size_t ia = 0, ib = 0;
    for (const XoMessagePtr& m : back) {
        if (m->getType() == 20) {
            EXPECT_EQ(payloadOf(m), sentA[ia].first);
            EXPECT_EQ(m->getStreamId(), 0u);
            ++ia;
        } else {
            EXPECT_EQ(payloadOf(m), sentB[ib].first);
            EXPECT_EQ(m->getTimestamp(), sentB[ib].second);
            EXPECT_EQ(m->getStreamId(), 1u);
            ++ib;
        }
    }
    EXPECT_EQ(ia, 20u);
    EXPECT_EQ(ib, 20u);
}

// 200 bytes take two chunks, 128 and 72. The first call makes progress but returns null, and the
// second returns the very message that was pushed. A null result alone therefore does not mean
// that the stream is idle; progress tells that.
TEST(XoChunkOutStream, WriteNextReturnsTheCompletedMessage) {
    OutputHarness h;
    Source s;
    h.attach(s);
    XoMessagePtr m = makeMessage(9, pattern(200));
    s.push(m, 1, 0);
    bool progress = false;
    EXPECT_FALSE(h.out.writeNext(progress));
    EXPECT_TRUE(progress);
    zym::MessagePtr done = h.out.writeNext(progress);
    EXPECT_TRUE(progress);
    EXPECT_EQ(done.get(), static_cast<zym::Message*>(m.get()));
    EXPECT_FALSE(h.out.writeNext(progress));
    EXPECT_FALSE(progress);
    EXPECT_TRUE(s.queue.empty());
}

// A paused stream makes no progress even with a message waiting, and the message is kept until
// resume.
TEST(XoChunkOutStream, PauseStopsWriting) {
    OutputHarness h;
    Source s;
    h.attach(s);
    s.push(makeMessage(9, pattern(10)), 1, 0);
    h.out.pause();
    EXPECT_EQ(h.writeAll(), 0);
    h.out.resume();
    EXPECT_EQ(h.writeAll(), 1);
}

} // namespace
