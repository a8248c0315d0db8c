/*
 * Drives the client half of an RTMP chunk stream against a scripted server, in memory and on a
 * fake clock. Bytes given to a link's source come back from drain() as messages; what the writer
 * produces through pump() or nextOutput() collects in the link's wire, where a server-side parser
 * or a byte comparison checks it. The usual order is handshake, note the wire's size, act, then
 * parse from that size on, so that the slice holds message chunks only. Links share the one clock,
 * so tests that depend on time set it before they build a link.
 */
#include "tools/sounder/engine/Amf0Stream.h"
#include "tools/sounder/engine/ChunkTestPeer_test.h"
#include "tools/sounder/engine/PacketQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace sounder {
// Sets the writer's count of bytes written, as if that much had gone out.
struct ClientChunkWriterProbe {
    // Both counters move together, so their difference, the bytes sent since the last
    // acknowledgement, is zero afterwards. The send limit stays where it was until an
    // acknowledgement moves it.
    static void setWritten(ClientChunkWriter& w, uint64_t bytes) {
        w.written = bytes;
        w.writtenAtAck = bytes;
    }
};
} // namespace sounder

using namespace sounder;
using namespace sounder::test;

namespace {

// Brings a link through the handshake with an S0 of 3 and the given S1 and S2.
void handshake(ClientLink& link, const Bytes& s1, const Bytes& s2) {
    // One call may write only part of C0 and C1 when the output takes few bytes, so this repeats
    // until the state reaches 2. The progress flag ends the loop if the writer gets stuck.
    for (bool progress = true; progress && link.writer.handshakeState() < 2;)
        link.writer.nextOutput(progress);
    Bytes server = {3};
    server.insert(server.end(), s1.begin(), s1.end());
    server.insert(server.end(), s2.begin(), s2.end());
    link.source.add(server);
    // Reading S1 is what makes C2 available, so the reader has to run before the writer can leave
    // state 2. The loop below then stops exactly at state 3, which lets callers take the wire's
    // size as the start of the message chunks.
    link.drain();
    // C2, and nothing of the queued messages yet.
    for (bool progress = true; progress && link.writer.handshakeState() < 3;)
        link.writer.nextOutput(progress);
    // A fatal assertion returns from this helper only; the calling test carries on after it.
    ASSERT_EQ(link.writer.handshakeState(), 3);
}

// Test payload whose bytes depend on their position. As 13 * 256 is a multiple of 256, the product
// alone would repeat every 256 bytes; adding i >> 8 shifts each block by one, so with seed 3 byte
// 0 is 3 and byte 256 is 4. A chunk put in the wrong place therefore shows up in a comparison.
Bytes sequence(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

TEST(ClientHandshake, C0C1C2) {
    // Four different bytes, so the check on C1's time field below also proves its byte order.
    fakeNow = 0x01234567;
    ClientLink link;
    bool progress = false;
    EXPECT_EQ(link.writer.nextOutput(progress), nullptr);
    EXPECT_TRUE(progress);
    // A reference, not a copy: the size checks further down see the wire grow when C2 is written.
    const Bytes& c = link.wire.bytes;
    ASSERT_EQ(c.size(), 1537u);
    EXPECT_EQ(c[0], 3);
    EXPECT_EQ(Bytes(c.begin() + 1, c.begin() + 5), Bytes({0x01, 0x23, 0x45, 0x67}));
    EXPECT_EQ(Bytes(c.begin() + 5, c.begin() + 9), Bytes(4, 0));
    // c[1 + k] is byte k of C1, since C0 takes index 0. The even bytes from 8 on form a chain x ->
    // 117 * x + 1 modulo 256, started from the low byte of the time: 0x67 gives 12052, hence 0x14,
    // and that gives 2341, hence 0x25 at byte 10. The odd bytes from 9 on are zero.
    EXPECT_EQ(c[1 + 8], static_cast<uint8_t>(117 * c[1 + 3] + 1));
    for (size_t at = 10; at <= 1534; at += 2)
        ASSERT_EQ(c[1 + at], static_cast<uint8_t>(117 * c[1 + at - 2] + 1)) << at;
    for (size_t at = 9; at <= 1535; at += 2)
        ASSERT_EQ(c[1 + at], 0) << at;
    // Nothing more until S1 is in.
    EXPECT_EQ(link.writer.nextOutput(progress), nullptr);
    EXPECT_FALSE(progress);
    EXPECT_EQ(link.writer.handshakeState(), 2);

    // S0 and the first half of S1, then 25 ms later the rest: C2 = S1 with those 25 ms.
    Bytes s1 = handshakeBlock(9), s2 = handshakeBlock(77);
    Bytes first = {3};
    first.insert(first.end(), s1.begin(), s1.begin() + 700);
    link.source.add(first);
    link.drain();
    // The clock moves while S1 is only partly read, so C2 must carry a difference between two
    // clock readings and not a fixed value.
    fakeNow += 25;
    Bytes rest(s1.begin() + 700, s1.end());
    rest.insert(rest.end(), s2.begin(), s2.end());
    link.source.add(rest);
    link.drain();
    EXPECT_TRUE(link.reader.handshakeDone());
    link.pump();
    EXPECT_EQ(link.writer.handshakeState(), 3);
    ASSERT_EQ(c.size(), 1537u + 1536);
    Bytes c2(c.begin() + 1537, c.end());
    Bytes expected = s1;
    // Bytes 4 to 7 of C2 hold the elapsed milliseconds in big-endian order; the other 1532 bytes
    // echo S1 unchanged.
    expected[4] = expected[5] = expected[6] = 0;
    expected[7] = 25;
    EXPECT_EQ(c2, expected);
    // Handshake bytes count in both totals, 3073 each way. The flow-control and acknowledgement
    // tests below start from these totals, not from zero.
    EXPECT_EQ(link.reader.bytesReceived(), 1u + 2 * 1536);
    EXPECT_EQ(link.writer.bytesWritten(), 1537u + 1536);
}

TEST(ClientHandshake, ServerVersions) {
    struct Case {
        uint8_t s0;
        bool accepted;
    } cases[] = {{3, true},  {6, false}, {4, false},   {127, false},
                 {2, false}, {0, false}, {128, false}, {255, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.s0});
        ClientLink link;
        link.pump();
        // Each case gets a new link and a complete S0, S1 and S2, so the version byte alone
        // decides between acceptance and refusal.
        Bytes server = {c.s0};
        Bytes s = handshakeBlock(c.s0);
        server.insert(server.end(), s.begin(), s.end());
        server.insert(server.end(), s.begin(), s.end());
        link.source.add(server);
        link.drain();
        EXPECT_EQ(link.reader.error(), !c.accepted);
        if (!c.accepted) {
            EXPECT_FALSE(link.reader.errorText().empty());
        }
        EXPECT_EQ(link.reader.handshakeDone(), c.accepted);
    }
}

TEST(ClientHandshake, WriterOutputTakenOneByteAtATimeIsTheSame) {
    fakeNow = 4242;
    ClientLink whole, bytewise;
    // The output takes one byte per call, so C0 and C1, C2, each chunk header and each payload
    // must resume from where the last call stopped. Nothing may be skipped, repeated or rebuilt
    // differently on the way.
    bytewise.wire.maxPerCall = 1;
    Bytes s1 = handshakeBlock(1), s2 = handshakeBlock(2);
    PacketQueue q1(false, nullptr), q2(false, nullptr);
    q1.attach(whole.writer, 10);
    q2.attach(bytewise.writer, 10);
    // Queued before the handshake, so the messages also show that nothing leaves early. The 700
    // bytes make six chunks, five of 128 and one of 60; the 50 bytes fit in one.
    for (PacketQueue* q : {&q1, &q2}) {
        q->makeAndPush(20, sequence(700, 1).data(), 700, 0);
        q->makeAndPush(18, sequence(50, 2).data(), 50, 5);
    }
    handshake(whole, s1, s2);
    handshake(bytewise, s1, s2);
    std::vector<Message> a = whole.pump(), b = bytewise.pump();
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(whole.wire.bytes, bytewise.wire.bytes);
}

// Everything the server sends in one run, and what the client must make of it.
struct ServerScript {
    Bytes bytes;
    // The order matters: the set chunk size message splits the script. Messages before it are cut
    // at 128 bytes, and those after it pass 100 to match what the reader has been told by then.
    ServerScript() {
        bytes.push_back(3);
        Bytes s = handshakeBlock(5);
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.insert(bytes.end(), s.begin(), s.end());
        auto add = [&](const Bytes& b) { bytes.insert(bytes.end(), b.begin(), b.end()); };
        add(control(5, {2500000}));                        // window acknowledgement size
        add(control(6, {2500000}, 2));                     // peer bandwidth, dynamic
        add(userControl(0, 0));                            // stream begin
        add(serverMessage(3, 20, 0, 0, sequence(300, 3))); // 3 chunks of 128
        add(control(1, {100}));                            // chunk size 100
        add(serverMessage(4, 8, 1, 40, sequence(250, 4), 100));
        // A format-1 message on the same chunk stream (delta 20, a new length), then
        // format 3 (delta 20 again).
        Bytes audio = sequence(30, 5);
        // The top two bits of the first byte are the format and the low six the chunk stream, so
        // 0x44 is format 1 on stream 4, 0xC4 format 3 and 0x84 format 2. Whatever a header leaves
        // out comes from the previous message on that stream. Starting at 40, the deltas 20, 20
        // and 30 give timestamps 60, 80 and 110.
        add(Bytes{0x44, 0, 0, 20, 0, 0, 30, 8});
        add(audio);
        add(Bytes{0xC4});
        add(audio);
        add(Bytes{0x84, 0, 0, 30}); // format 2: delta 30
        add(audio);
        add(userControl(6, 0x01020304));                               // ping request
        // 0x1000000 is one more than a 24-bit field can hold, which forces the extended form. The
        // 150 bytes also need a second chunk.
        add(serverMessage(5, 9, 1, 0x1000000, sequence(150, 6), 100)); // extended timestamp
        // Ids from 320 on need three bytes: 330 - 64 is 266, sent as 10 and then 1, low byte
        // first.
        add(serverMessage(330, 18, 1, 7, sequence(10, 7), 100));       // 3-byte basic header
        // Has no payload to wait for, so it must be complete as soon as its header is read. Id 70
        // uses the two-byte basic header.
        add(serverMessage(70, 18, 1, 8, Bytes(), 100));                // empty message
    }
    // What drain() should return, in order. The messages on the control channel are missing here
    // on purpose: they reach the client as events and user controls instead.
    static std::vector<Message> expected() {
        std::vector<Message> m(8);
        m[0] = {0, 20, 0, 0, sequence(300, 3)};
        m[1] = {0, 8, 1, 40, sequence(250, 4)};
        m[2] = {0, 8, 1, 60, sequence(30, 5)};
        m[3] = {0, 8, 1, 80, sequence(30, 5)};
        m[4] = {0, 8, 1, 110, sequence(30, 5)};
        m[5] = {0, 9, 1, 0x1000000, sequence(150, 6)};
        m[6] = {0, 18, 1, 7, sequence(10, 7)};
        m[7] = {0, 18, 1, 8, Bytes()};
        return m;
    }
};

// All that can be observed of one run, copied out of the link so that runs can be compared after
// it is gone.
struct RunResult {
    std::vector<Message> messages;
    std::vector<ChunkEvent> events;
    std::vector<Bytes> userControls;
    Bytes written;
    bool error = false;
    std::string why;
};

// Plays a script into a new link in pieces. The cuts are ascending offsets into the script, and
// perCall caps what one input call may deliver. Reader and writer both run after each piece, so
// answers are produced in the middle of the script too. The clock is reset first, which makes C1
// and the times equal from run to run.
RunResult runScript(const Bytes& script, const std::vector<size_t>& cuts, size_t perCall) {
    fakeNow = 500;
    ClientLink link;
    link.source.maxPerCall = perCall;
    link.pump();
    RunResult r;
    size_t from = 0;
    auto feed = [&](size_t to) {
        link.source.add(Bytes(script.begin() + static_cast<std::ptrdiff_t>(from),
                              script.begin() + static_cast<std::ptrdiff_t>(to)));
        from = to;
        for (auto& m : link.drain())
            r.messages.push_back(m);
        link.pump();
    };
    for (size_t cut : cuts)
        feed(cut);
    // Feeds what follows the last cut; without cuts this is the whole script in one piece.
    feed(script.size());
    r.events = link.events;
    r.userControls = link.userControls;
    r.written = link.wire.bytes;
    r.error = link.reader.error();
    r.why = link.reader.errorText();
    return r;
}

TEST(ClientChunkReader, ServerScriptSplitAtEveryByte) {
    ServerScript script;
    // The uncut run is checked against the expected values first and then serves as the reference
    // for the cut ones.
    RunResult whole = runScript(script.bytes, {}, SIZE_MAX);
    ASSERT_FALSE(whole.error) << whole.why;
    EXPECT_EQ(whole.messages, ServerScript::expected());
    ASSERT_EQ(whole.userControls.size(), 2u);
    EXPECT_EQ(whole.userControls[1], Bytes({0, 6, 1, 2, 3, 4}));

    // The client's answers after C2: the window acknowledgement size that the dynamic
    // peer bandwidth set (the first limit counts as hard) and the ping response.
    ServerParser parser;
    std::vector<Message> answers;
    Bytes chunks(whole.written.begin() + 1537 + 1536, whole.written.end());
    EXPECT_EQ(parser.parse(chunks, answers), chunks.size());
    // Just two answers: stream begin needs none, and the script's roughly 4 KB lie far below half
    // of the 2500000-byte window, so no acknowledgement is due.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].type, 5);
    EXPECT_EQ(answers[0].payload, Bytes({0x00, 0x26, 0x25, 0xA0}));
    EXPECT_EQ(answers[1].type, 4);
    EXPECT_EQ(answers[1].payload, Bytes({0, 7, 1, 2, 3, 4}));

    // Cuts run from 1 to size - 1, so both pieces hold at least one byte and each boundary inside
    // a handshake block, header, extended timestamp or payload is tried once.
    for (size_t cut = 1; cut < script.bytes.size(); ++cut) {
        RunResult split = runScript(script.bytes, {cut}, SIZE_MAX);
        ASSERT_EQ(split.messages, whole.messages) << "cut at " << cut;
        ASSERT_EQ(split.events, whole.events) << "cut at " << cut;
        ASSERT_FALSE(split.error);
    }
    // One-byte reads exercise all those boundaries within a single connection, which a single cut
    // can't do.
    RunResult bytewise = runScript(script.bytes, {}, 1);
    EXPECT_EQ(bytewise.messages, whole.messages);
    EXPECT_EQ(bytewise.events, whole.events);
}

TEST(ClientChunkWriter, HeaderCompression) {
    fakeNow = 0;
    ClientLink link;
    PacketQueue queue(false, nullptr);
    ASSERT_TRUE(queue.attach(link.writer, 10));
    EXPECT_EQ(queue.channel()->id, 3u);
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    // Taken after the handshake and before anything is pumped, so the parser starts on a chunk
    // boundary.
    size_t start = link.wire.bytes.size();
    Bytes body = sequence(20, 9);
    // Equal type, length and stream id, equal deltas: formats 0, 2, 3.
    queue.makeAndPush(18, body.data(), 20, 1000);
    queue.makeAndPush(18, body.data(), 20, 1040);
    queue.makeAndPush(18, body.data(), 20, 1080);
    // Another length: format 1; then a timestamp below the previous: format 0.
    queue.makeAndPush(18, body.data(), 10, 1100);
    queue.makeAndPush(18, body.data(), 10, 900);
    // After a message at 0 the next one gets format 0.
    queue.makeAndPush(18, body.data(), 10, 0);
    queue.makeAndPush(18, body.data(), 10, 50);
    EXPECT_EQ(link.pump().size(), 7u);
    Bytes chunks(link.wire.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                 link.wire.bytes.end());
    ServerParser parser;
    std::vector<Message> got;
    ASSERT_EQ(parser.parse(chunks, got), chunks.size());
    // Each message is below 128 bytes and so makes one chunk, which lets the formats line up with
    // the messages. The fifth has 900 after 1100 and the sixth 0 after 900; a delta can't go
    // backwards, so both carry a full header.
    EXPECT_EQ(parser.chunkFormats, std::vector<int>({0, 2, 3, 1, 0, 0, 0}));
    EXPECT_EQ(parser.chunkHeaders[0], Bytes({0x03, 0, 0x03, 0xE8, 0, 0, 20, 18, 0, 0, 0, 0}));
    // 0x83 is format 2 on chunk stream 3, followed by the 24-bit delta 1040 - 1000 = 40. The next
    // message has the same delta and shrinks to the single byte 0xC3.
    EXPECT_EQ(parser.chunkHeaders[1], Bytes({0x83, 0, 0, 40}));
    EXPECT_EQ(parser.chunkHeaders[2], Bytes({0xC3}));
    EXPECT_EQ(parser.chunkHeaders[3], Bytes({0x43, 0, 0, 20, 0, 0, 10, 18}));
    uint32_t stamps[] = {1000, 1040, 1080, 1100, 900, 0, 50};
    // The receiver rebuilds absolute times from the deltas, so equal stamps here show that the
    // shortened headers lose nothing.
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].timestamp, stamps[i]) << i;
}

TEST(ClientChunkWriter, TimestampsGoOutReducedByTheBaseTime) {
    fakeNow = 0;
    ClientLink link(100000);
    PacketQueue queue(false, nullptr);
    queue.attach(link.writer, 10);
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    size_t start = link.wire.bytes.size();
    queue.makeAndPush(20, "x", 1, 100500); // a clock reading 500 ms after the link began
    queue.makeAndPush(20, "x", 1, 0);      // made with 0: far before the base time
    link.pump();
    Bytes chunks(link.wire.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                 link.wire.bytes.end());
    ServerParser parser;
    std::vector<Message> got;
    parser.parse(chunks, got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].timestamp, 500u);
    // The subtraction wraps: 0 - 100000 is 0xFFFE7960 in 32 bits. Unsigned, that is above the
    // previous 500, so the writer sees time moving forward and sends the delta 0xFFFE7960 - 500 =
    // 0xFFFE776C. It exceeds 24 bits, hence the 0xFFFFFF marker with the value in the four bytes
    // after it.
    EXPECT_EQ(got[1].timestamp, 0u - 100000u);
    // Format 2 with the delta in an extended timestamp.
    EXPECT_EQ(parser.chunkHeaders[1], Bytes({0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x77, 0x6C}));
}

TEST(ClientChunkWriter, LongChunkStreamIds) {
    ClientLink link;
    std::vector<std::shared_ptr<ChunkChannelState>> fillers;
    // Adds channels until the next free id is upTo. As ids are given out lowest first, the first
    // call takes 3 to 63; the second continues from 65 to 319, because the queue attached in
    // between holds 64.
    auto fill = [&](uint32_t upTo) {
        while (fillers.empty() || fillers.back()->id + 1 < upTo) {
            fillers.push_back(std::make_shared<ChunkChannelState>());
            ASSERT_TRUE(link.writer.addChannel(fillers.back(), 1, nullptr));
        }
    };
    fill(64);
    PacketQueue at64(false, nullptr);
    at64.attach(link.writer, 10);
    EXPECT_EQ(at64.channel()->id, 64u);
    fill(320);
    PacketQueue at320(false, nullptr);
    at320.attach(link.writer, 10);
    EXPECT_EQ(at320.channel()->id, 320u);
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    size_t start = link.wire.bytes.size();
    at64.makeAndPush(20, "a", 1, 0);
    link.pump();
    // Id 64 is the first that doesn't fit the six low bits. They become 0 to announce one more
    // byte, which holds id - 64 = 0.
    EXPECT_EQ(link.wire.bytes[start], 0x00);
    EXPECT_EQ(link.wire.bytes[start + 1], 0x00);
    start = link.wire.bytes.size();
    at320.makeAndPush(20, "b", 1, 0);
    link.pump();
    // With the low bits at 1, two bytes follow: 320 - 64 is 256, written low byte first as 0x00,
    // 0x01.
    EXPECT_EQ(Bytes(link.wire.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                    link.wire.bytes.begin() + static_cast<std::ptrdiff_t>(start) + 3),
              Bytes({0x01, 0x00, 0x01}));
    // A closed queue frees its id for the next one.
    {
        PacketQueue gone(false, nullptr);
        gone.attach(link.writer, 1);
        EXPECT_EQ(gone.channel()->id, 321u);
    }
    // Destroying the queue only marks its channel as closing; the writer removes it when it next
    // chooses a channel. Without this call id 321 would still be taken and the next queue would
    // get 322.
    link.pump();
    PacketQueue next(false, nullptr);
    next.attach(link.writer, 1);
    EXPECT_EQ(next.channel()->id, 321u);
}

TEST(ClientChunkWriter, AudioRaisesTheChunkSize) {
    struct Case {
        // A raised value of 0 stands for no change. The chunk size follows the audio length up to
        // 1024, so 300 becomes 300 and 5000 becomes 1024, while 100 already fits in a chunk of
        // 128.
        uint32_t length;
        uint32_t raised;
    } cases[] = {{300, 300}, {5000, 1024}, {100, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ClientLink link;
        PacketQueue queue(true, nullptr);
        queue.attach(link.writer, 10);
        queue.setStreamId(1);
        handshake(link, handshakeBlock(1), handshakeBlock(2));
        size_t start = link.wire.bytes.size();
        Bytes audio = sequence(c.length, 3);
        queue.makeAndPush(8, audio.data(), c.length, 10);
        auto done = link.pump();
        // The writer doesn't hand back control-channel messages, so only the audio is counted even
        // when a set chunk size message went out too.
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(link.writer.outgoingChunkSize(), c.raised ? c.raised : 128u);
        Bytes chunks(link.wire.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                     link.wire.bytes.end());
        ServerParser parser;
        std::vector<Message> got;
        ASSERT_EQ(parser.parse(chunks, got), chunks.size());
        ASSERT_EQ(got.size(), c.raised ? 2u : 1u);
        EXPECT_EQ(got.back().payload, audio);
        if (c.raised) {
            // The new size has to be on the wire before the audio, since the receiver would
            // otherwise cut the larger chunks at 128.
            EXPECT_EQ(got[0].type, 1);
            Bytes size;
            put32(size, c.raised);
            EXPECT_EQ(got[0].payload, size);
        }
    }
}

TEST(ClientChunkWriter, FlowControlStopsAtTenWindowsAheadOfTheLimit) {
    fakeNow = 0;
    ClientLink link;
    PacketQueue queue(false, nullptr);
    queue.attach(link.writer, 10);
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    Bytes block = sequence(60000, 1);
    // About 6 MB, more than the two bursts of this test can send together (2750000 and then about
    // 2625001 bytes), so it is the gate and not an empty queue that stops the writer.
    for (int i = 0; i < 100; ++i)
        queue.makeAndPush(18, block.data(), 60000, 0);
    link.pump();
    uint64_t written = link.writer.bytesWritten();
    // The first limit is one window, 250000, and ten more windows may go beyond it: 2750000. The
    // gate is looked at between chunks, so the total passes that mark by less than one chunk of at
    // most 140 bytes with its header.
    EXPECT_GT(written, 2750000u);
    EXPECT_LT(written, 2750000u + 200);
    EXPECT_GT(queue.size(), 0u);
    // The server acknowledges all of it a second later: the limit moves on.
    fakeNow = 1000;
    EXPECT_TRUE(link.writer.readerEvent(ChunkEvent::AcknowledgementReceived, nullptr, 0,
                                        static_cast<uint32_t>(written)));
    EXPECT_GT(link.writer.sendLimit(), static_cast<int64_t>(written));
    link.pump();
    // 2.5 MB were sent beyond what a second of the window allows: the new limit is half a
    // window on, and the writer again stops ten windows beyond it.
    EXPECT_EQ(link.writer.sendLimit(), static_cast<int64_t>(written) + 125001);
    // The half window of 125001 plus ten windows of 250000 makes 2625001 bytes beyond the
    // acknowledged amount.
    EXPECT_GT(link.writer.bytesWritten(), written + 2625001);
    EXPECT_LT(link.writer.bytesWritten(), written + 2625001 + 200);
    EXPECT_GT(queue.size(), 0u);
}

// A peer's acknowledgement counter restarts near 0xF0000000 bytes: the writer's total
// counts on from the last acknowledged amount and the gate opens again.
TEST(ClientChunkWriter, AcknowledgementCounterRestartReopensTheGate) {
    fakeNow = 0;
    ClientLink link;
    PacketQueue queue(false, nullptr);
    queue.attach(link.writer, 10);
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    // Still fits in 32 bits, so the cast to a sequence number below loses nothing.
    const uint64_t start = 0xF0000000u;
    ClientChunkWriterProbe::setWritten(link.writer, start);
    fakeNow = 1000;
    ASSERT_TRUE(link.writer.readerEvent(ChunkEvent::AcknowledgementReceived, nullptr, 0,
                                        static_cast<uint32_t>(start)));
    // Nothing was sent since the previous acknowledgement, so the limit moves on by a full window
    // and not by half of one.
    EXPECT_EQ(link.writer.sendLimit(), static_cast<int64_t>(start) + 250000);
    Bytes block = sequence(60000, 3);
    // About 12 MB, enough for all three bursts: 2.75 MB and twice about 2.63 MB.
    for (int i = 0; i < 200; ++i)
        queue.makeAndPush(18, block.data(), 60000, 0);
    link.pump();
    const uint64_t beforeRestart = link.writer.bytesWritten();
    const uint64_t sent = beforeRestart - start;
    EXPECT_GT(sent, 2750000u); // ten windows past the limit, then the gate closes
    EXPECT_LT(sent, 2750000u + 200);
    // A second attempt writes nothing: a closed gate stays closed until an acknowledgement
    // arrives, however often the writer is asked.
    link.pump();
    EXPECT_EQ(link.writer.bytesWritten(), beforeRestart);

    // The peer restarted its count and acknowledges all it received since: below the
    // previous sequence number.
    fakeNow = 2000;
    ASSERT_TRUE(link.writer.readerEvent(ChunkEvent::AcknowledgementReceived, nullptr, 0,
                                        static_cast<uint32_t>(sent)));
    // A sequence number below the last one counts as a restart, so the total becomes the bytes
    // sent since that last acknowledgement. Left above 0xF0000000, it would lie billions beyond a
    // limit computed from the small new number, and the gate would stay shut.
    EXPECT_EQ(link.writer.bytesWritten(), sent);
    EXPECT_EQ(link.writer.sendLimit(), static_cast<int64_t>(sent) + 125001);
    link.pump();
    const uint64_t afterRestart = link.writer.bytesWritten();
    EXPECT_GT(afterRestart, sent + 2625001);
    EXPECT_LT(afterRestart, sent + 2625001 + 200);
    EXPECT_GT(queue.size(), 0u);

    // Counting goes on from there: the next acknowledgement of everything finds what was
    // sent since the restart beyond a second's window, so the limit is half a window on.
    fakeNow = 3000;
    ASSERT_TRUE(link.writer.readerEvent(ChunkEvent::AcknowledgementReceived, nullptr, 0,
                                        static_cast<uint32_t>(afterRestart)));
    EXPECT_EQ(link.writer.sendLimit(), static_cast<int64_t>(afterRestart) + 125001);
    link.pump();
    EXPECT_GT(link.writer.bytesWritten(), afterRestart + 2625001);
}

TEST(ClientChunkWriter, PeerBandwidth) {
    struct Step {
        int32_t size;
        uint8_t type;
        uint32_t window; // afterwards
        bool announced;  // a window acknowledgement size went out
    };
    // The steps of a run share one link, because the outcome depends on the previous limit. Hard
    // limits (0) are applied, but 500 is raised to 1000; zero and negative sizes are ignored; soft
    // ones (1) can only lower the window. A dynamic one (2) acts as hard after a hard limit and is
    // ignored after a soft one. Setting the window it already has announces nothing.
    std::vector<std::vector<Step>> runs = {
        {{500, 0, 1000, true}},
        {{0, 0, 250000, false}, {-5, 0, 250000, false}},
        {{300000, 1, 250000, false}, {100000, 1, 100000, true}, {200000, 2, 100000, false}},
        {{300000, 0, 300000, true}, {200000, 2, 200000, true}, {200000, 2, 200000, false}},
    };
    for (const auto& run : runs) {
        ClientLink link;
        handshake(link, handshakeBlock(1), handshakeBlock(2));
        for (const Step& s : run) {
            SCOPED_TRACE(s.size);
            // Taken anew for each step, so that what an earlier step announced isn't counted
            // again.
            size_t start = link.wire.bytes.size();
            int64_t limit = link.writer.sendLimit();
            uint8_t data[5];
            RtmpPacket::put32(data, static_cast<uint32_t>(s.size));
            data[4] = s.type;
            link.writer.readerEvent(ChunkEvent::PeerBandwidth, data, 5, 0);
            EXPECT_EQ(link.writer.window(), s.window);
            link.pump();
            Bytes chunks(link.wire.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                         link.wire.bytes.end());
            ServerParser parser;
            std::vector<Message> got;
            parser.parse(chunks, got);
            if (s.announced) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].type, 5);
                Bytes size;
                put32(size, s.window);
                EXPECT_EQ(got[0].payload, size);
                // A changed window also moves the send limit on by the new size, on top of the old
                // limit.
                EXPECT_EQ(link.writer.sendLimit(), limit + s.window);
            } else {
                EXPECT_TRUE(got.empty());
            }
        }
    }
}

TEST(ClientChunkReader, AcknowledgesHalfTheWindow) {
    ClientLink link;
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    size_t start = link.wire.bytes.size();
    link.source.add(control(5, {5000}));
    link.drain();
    // 3073 handshake bytes plus the 16 of the window message: 3089. That is already above 2500, so
    // the acknowledgement must carry this total.
    uint64_t before = link.reader.bytesReceived();
    EXPECT_EQ(link.reader.window(), 5000u);
    // The window message itself found 3089 bytes unacknowledged, above half the window.
    link.pump();
    ServerParser parser;
    std::vector<Message> got;
    Bytes chunks(link.wire.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                 link.wire.bytes.end());
    parser.parse(chunks, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 3);
    Bytes total;
    put32(total, static_cast<uint32_t>(before));
    EXPECT_EQ(got[0].payload, total);
    // 2000 more bytes: not yet more than half.
    link.source.add(serverMessage(3, 18, 0, 0, sequence(1980, 1)));
    // The 1980 bytes take 16 chunks, so with the 12-byte header and 15 one-byte ones 2007 bytes
    // arrive, fewer than 2500.
    link.drain();
    link.pump();
    EXPECT_EQ(link.wire.bytes.size(), start + chunks.size());
    // Another 616 bytes bring the unacknowledged amount to 2623, which is past half the window.
    link.source.add(serverMessage(3, 18, 0, 0, sequence(600, 1)));
    link.drain();
    link.pump();
    EXPECT_GT(link.wire.bytes.size(), start + chunks.size());
}

struct Refusal {
    const char* name;
    Bytes bytes;
    bool refused;
    size_t returned; // messages, counting a 5-byte one sent afterwards on chunk stream 3
};

TEST(ClientChunkReader, BoundsOnWhatTheServerSends) {
    // Only a header: format 0 on chunk stream 3, time 0, then the length. The declared length
    // alone must be enough for a refusal, before any payload has come.
    Bytes big;
    basicHeader(big, 0, 3);
    put24(big, 0);
    put24(big, 0xA00001);
    big.push_back(18);
    put32(big, 0);
    Bytes limit = big;
    // Index 6 is the low byte of the length, after one byte of basic header and three of time.
    limit[6] = 0x00; // 0xA00000
    // In the last case a control type on chunk stream 3 is an ordinary message, which is why it is
    // returned along with the one sent afterwards.
    Refusal cases[] = {
        {"chunk size 0", control(1, {0}), true, 0},
        {"chunk size 2^31", control(1, {0x80000000u}), true, 0},
        {"chunk size 2^32-1", control(1, {0xFFFFFFFFu}), true, 0},
        {"chunk size 2^31-1", control(1, {0x7FFFFFFFu}), false, 1},
        {"message above 0xA00000", big, true, 0},
        // Accepted: the next bytes on its chunk stream are its payload.
        {"message of 0xA00000", limit, false, 0},
        {"unknown control type", serverMessage(2, 7, 0, 0, Bytes(4)), true, 0},
        {"short control message", serverMessage(2, 1, 0, 0, Bytes(3)), true, 0},
        {"control type on another stream", serverMessage(3, 1, 0, 0, Bytes(1)), false, 2},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        ClientLink link;
        handshake(link, handshakeBlock(1), handshakeBlock(2));
        link.source.add(c.bytes);
        size_t returned = link.drain().size();
        EXPECT_EQ(link.reader.error(), c.refused);
        if (c.refused) {
            EXPECT_FALSE(link.reader.errorText().empty());
        }
        // Once failed, the reader returns nothing more, whatever follows.
        link.source.add(serverMessage(3, 18, 0, 0, Bytes(5)));
        returned += link.drain().size();
        EXPECT_EQ(returned, c.returned);
    }
    ClientLink link;
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    link.source.add(control(1, {0}));
    link.drain();
    EXPECT_NE(link.reader.errorText().find("chunk size"), std::string::npos);
}

TEST(ClientChunkReader, PartialMessagesAndAbort) {
    ClientLink link;
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    // A 200-byte message on chunk stream 3 of which only the first chunk comes, then an
    // abort for it; the next message on that stream is whole.
    Bytes first = serverMessage(3, 18, 0, 0, sequence(200, 1));
    // Keeps the 12-byte header and one full chunk; the other 72 bytes never come.
    first.resize(12 + 128);
    link.source.add(first);
    link.source.add(control(2, {3}));
    link.source.add(serverMessage(3, 18, 0, 0, sequence(20, 2)));
    auto got = link.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, sequence(20, 2));
    EXPECT_FALSE(link.reader.error());

    // Messages left partly sent on many chunk streams at once end the connection.
    ClientLink flood;
    handshake(flood, handshakeBlock(1), handshakeBlock(2));
    // One stream more than may be unfinished at a time. The limit is on messages in progress, not
    // on their size, as each holds just 128 bytes here.
    for (uint32_t id = 3; id < 3 + ClientChunkReader::kMaxPartial + 1; ++id) {
        Bytes part = serverMessage(id, 18, 0, 0, Bytes(1000, 1));
        // From id 64 on the basic header takes two bytes, so the first chunk is one byte longer.
        part.resize(id < 64 ? 12 + 128 : 13 + 128);
        flood.source.add(part);
    }
    flood.drain();
    EXPECT_TRUE(flood.reader.error());
}

TEST(ClientChunkReader, DeclaredLengthsReserveNoMemoryUpFront) {
    // As many messages in progress as allowed, each declaring 0xA00000 bytes and sending
    // one chunk: the room taken grows with the bytes received, not with the declared lengths.
    ClientLink link;
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    for (uint32_t id = 3; id < 3 + ClientChunkReader::kMaxPartial; ++id) {
        Bytes part;
        basicHeader(part, 0, id);
        put24(part, 0);
        put24(part, ClientChunkReader::kMaxMessage);
        part.push_back(9);
        // The message stream id is little-endian on the wire while put32 writes big-endian, so
        // this value gives the bytes 1, 0, 0, 0: stream 1.
        put32(part, 0x01000000);
        part.resize(part.size() + 128, 0x17); // one whole chunk
        link.source.add(part);
    }
    link.drain();
    EXPECT_FALSE(link.reader.error());
    // 64 declared messages of 10 MiB would be 640 MiB; 64 KiB each is 4 MiB.
    EXPECT_EQ(link.reader.reservedBytes(), ClientChunkReader::kMaxPartial * 65536u);
}

TEST(ClientChunkReader, AnInputThatOverReportsEndsTheConnection) {
    // The callback claims one byte more than the room it was offered. Taking that count as it
    // stands would move the reader past the end of its buffer, so it has to end with an error
    // instead.
    ClientChunkReader reader([](void*, uint8_t*, size_t count) { return count + 1; }, nullptr,
                             nullptr, nullptr, &fakeClock);
    bool more = true;
    EXPECT_EQ(reader.read(more), nullptr);
    EXPECT_FALSE(more);
    EXPECT_TRUE(reader.error());
}

// The client's writer output read back by its own reader, the bytes cut at every place:
// chunking, header compression, chunk-size changes and extended timestamps agree.
TEST(ClientChunkStream, WriterToReaderRoundTripSplitAtEveryByte) {
    fakeNow = 0;
    ClientLink client;
    PacketQueue commands(false, nullptr), media(true, nullptr);
    commands.attach(client.writer, 10);
    media.attach(client.writer, 10);
    media.setStreamId(1);
    std::vector<Message> sent;
    // Pushes a message and records what should arrive, with stream id 1 for the media queue and 0
    // for the other.
    auto push = [&](PacketQueue& q, uint8_t type, size_t n, uint32_t ts, uint8_t seed) {
        Bytes b = sequence(n, seed);
        q.makeAndPush(type, b.data(), static_cast<uint32_t>(n), ts);
        sent.push_back({0, type, &q == &media ? 1u : 0u, ts, b});
    };
    push(commands, 20, 180, 0, 1);
    push(media, 8, 300, 100, 2); // raises the chunk size to 300
    push(media, 8, 300, 120, 3);
    push(media, 9, 2000, 130, 4);
    push(commands, 20, 40, 0, 5);
    push(media, 9, 20, 0x1000000, 6);
    push(media, 9, 20, 0x1000010, 7);
    handshake(client, handshakeBlock(1), handshakeBlock(2));
    auto done = client.pump();
    ASSERT_EQ(done.size(), sent.size());
    // The client's own C0, C1 and C2 are cut off here and a server's S0, S1 and S2 put in front
    // below, because the reader expects the server side of the handshake.
    Bytes chunks(client.wire.bytes.begin() + 1537 + 1536, client.wire.bytes.end());

    Bytes script = {3};
    Bytes s = handshakeBlock(3);
    script.insert(script.end(), s.begin(), s.end());
    script.insert(script.end(), s.begin(), s.end());
    script.insert(script.end(), chunks.begin(), chunks.end());
    // The two queues take turns by weight, so the order between them differs from the order of the
    // pushes. The stable sort groups by stream and keeps the order within each queue, which is the
    // part that must hold.
    auto sorted = [](std::vector<Message> m) {
        std::stable_sort(m.begin(), m.end(), [](const Message& a, const Message& b) {
            return a.streamId < b.streamId;
        });
        return m;
    };
    RunResult whole = runScript(script, {}, SIZE_MAX);
    ASSERT_FALSE(whole.error);
    EXPECT_EQ(sorted(whole.messages), sorted(sent));
    for (size_t cut = 1; cut < script.size(); cut += 1) {
        RunResult split = runScript(script, {cut}, SIZE_MAX);
        // Unsorted on purpose: the bytes are the same in each run, so even the order between the
        // queues must match.
        ASSERT_EQ(split.messages, whole.messages) << "cut at " << cut;
    }
}

TEST(PacketQueue, StreamQueuesWaitForTheirStreamId) {
    ClientEvent wake;
    PacketQueue queue(true, &wake);
    ClientLink link;
    queue.attach(link.writer, 10);
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    queue.makeAndPush(8, "a", 1, 0); // audio without a stream: discarded
    EXPECT_EQ(queue.size(), 0u);
    // A wait of 0 only polls. A discarded message must not wake the writer, as there would be
    // nothing to send.
    EXPECT_EQ(wake.wait(0), ClientEvent::TimedOut);
    queue.makeAndPush(20, "play", 4, 0); // a command made before the stream id is known
    EXPECT_EQ(wake.wait(0), ClientEvent::Signalled);
    EXPECT_TRUE(link.pump().empty()); // it waits
    queue.setStreamId(1);
    queue.makeAndPush(18, "d", 1, 0);
    auto out = link.pump();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, 18);
    // The message pushed after the id was set goes out; the command made before it is the one
    // still queued.
    EXPECT_EQ(queue.size(), 1u);

    PacketQueue limited(false, nullptr);
    // No writer is attached to take messages away, so the two left of four pushes are the work of
    // the limit alone.
    limited.setLimit(2, 1);
    for (uint8_t i = 0; i < 4; ++i)
        limited.makeAndPush(18, &i, 1, 0);
    EXPECT_EQ(limited.size(), 2u);
}

TEST(PacketQueue, AQueueThatGoesMidMessageAbortsItsChunkStream) {
    ClientLink link;
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    auto queue = std::make_unique<PacketQueue>(false, nullptr);
    queue->attach(link.writer, 10);
    Bytes body = sequence(1000, 1);
    queue->makeAndPush(18, body.data(), 1000, 0);
    size_t start = link.wire.bytes.size();
    bool progress = false;
    // Leaves the receiver with 128 of 1000 bytes. The start was noted before this call, so the
    // parser sees the unfinished message as well as what follows it.
    link.writer.nextOutput(progress); // the first chunk only
    // Read now because the queue is gone by the time the id is compared.
    uint32_t id = queue->channel()->id;
    queue.reset();
    link.pump();
    Bytes chunks(link.wire.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                 link.wire.bytes.end());
    ServerParser parser;
    std::vector<Message> got;
    parser.parse(chunks, got);
    // The unfinished message never completes, so the abort for its chunk stream is the only whole
    // message. It tells the receiver to drop the 128 bytes it holds.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 2);
    Bytes abort;
    put32(abort, id);
    EXPECT_EQ(got[0].payload, abort);
}

} // namespace

namespace {

// Application threads push while the writer thread writes and the reader thread queues
// acknowledgements and window changes: every message arrives whole and in order.
TEST(ClientChunkStream, ThreadsShareTheWriter) {
    ClientLink link;
    ClientEvent wake;
    PacketQueue a(false, &wake), b(true, &wake);
    a.attach(link.writer, 10);
    b.attach(link.writer, 10);
    b.setStreamId(1);
    handshake(link, handshakeBlock(1), handshakeBlock(2));
    size_t start = link.wire.bytes.size();
    // The bodies run from 50 to 650 bytes, about 210 KB in all. That is far below the point where
    // flow control stops the writer, so the test can finish without any acknowledgement from the
    // server.
    constexpr int kCount = 300;
    std::atomic<int> pushed{0};
    std::thread pushers[2];
    for (int t = 0; t < 2; ++t) {
        pushers[t] = std::thread([&, t] {
            // Each queue has a single pushing thread, so the order within a queue is fixed while
            // the order between the two is left open.
            PacketQueue& q = t == 0 ? a : b;
            for (int i = 0; i < kCount; ++i) {
                Bytes body =
                    sequence(50 + static_cast<size_t>(i % 7) * 100, static_cast<uint8_t>(i));
                q.makeAndPush(t == 0 ? 20 : 9, body.data(), static_cast<uint32_t>(body.size()),
                              static_cast<uint32_t>(i * 10));
                ++pushed;
            }
        });
    }
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            uint8_t ack[4] = {0, 0, 1, static_cast<uint8_t>(i)};
            link.writer.readerEvent(ChunkEvent::AcknowledgementDue, ack, 4, 0);
            // Size 0x100000 + i with type 0, a hard limit. It differs on each turn, so each turn
            // changes the window and queues an announcement between the media chunks.
            uint8_t bandwidth[5] = {0, 0x10, 0, static_cast<uint8_t>(i), 0};
            link.writer.readerEvent(ChunkEvent::PeerBandwidth, bandwidth, 5, 0);
        }
    });
    size_t done = 0;
    while (done < 2 * kCount) {
        // The main thread is the writer. The wait has a time limit, so it looks again even when no
        // signal comes.
        wake.wait(5);
        for (;;) {
            bool progress = false;
            auto p = link.writer.nextOutput(progress);
            if (p) ++done;
            // Several pushes may be covered by one wake-up, so the writer runs until a call
            // neither makes progress nor finishes a message, and only then waits again.
            if (!progress && !p) break;
        }
    }
    for (auto& t : pushers)
        t.join();
    reader.join();
    // The loop ends with the last pushed message, but the reader thread may have queued control
    // messages after that. With all threads joined, this call writes them out.
    link.pump();
    Bytes chunks(link.wire.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                 link.wire.bytes.end());
    ServerParser parser;
    std::vector<Message> got;
    ASSERT_EQ(parser.parse(chunks, got), chunks.size());
    int next[2] = {0, 0};
    for (const Message& m : got) {
        // Acknowledgements and window announcements lie between the messages at unpredictable
        // places and are passed over.
        if (m.type != 20 && m.type != 9) continue;
        int t = m.type == 20 ? 0 : 1;
        // The type tells which queue a message came from, and its position within that queue is
        // the index it was made with. A lost, repeated or swapped message therefore fails on
        // payload or time, and the final counts catch any missing at the end.
        int i = next[t]++;
        ASSERT_EQ(m.payload,
                  sequence(50 + static_cast<size_t>(i % 7) * 100, static_cast<uint8_t>(i)));
        ASSERT_EQ(m.timestamp, static_cast<uint32_t>(i * 10));
    }
    EXPECT_EQ(next[0], kCount);
    EXPECT_EQ(next[1], kCount);
}

} // namespace
