#include "net/XoChunkEventRouter.h"

#include "net/XoChunkOutStream.h"
#include "net/XoRtmpTestSupport_test.h"

#include <gtest/gtest.h>

using namespace rtmptest;

namespace {

struct Listener : XoChunkEventListener {
    std::vector<int> versions;
    int dropped = 0;
    void onPeerVersion(int version) override { versions.push_back(version); }
    void onEncryptionDropped() override { ++dropped; }
};

// Both streams of a connection with the router between them; the output writes to a
// recording writer.
struct Endpoint {
    InputHarness in;
    RecordingWriter writer;
    XoChunkOutStream out{0};
    Listener listener;
    XoChunkEventRouter router{in.input.getChunkInput(), out, &listener};

    Endpoint() { out.setWriter(&RecordingWriter::write, &writer); }
    Bytes written() {
        bool progress = true;
        while (progress)
            out.writeNext(progress);
        return writer.bytes;
    }
};

} // namespace

TEST(XoChunkEventRouter, AnswersPingRequestsOnly) {
    Endpoint e;
    ChunkWriter peer;
    peer.raw(Bytes{4});                              // version 4: no handshake
    peer.control(4, {0, 6, 0x12, 0x34, 0x56, 0x78}); // ping request
    peer.control(4, {0, 0, 0, 0, 0, 1});             // stream begin: no answer
    e.in.feed(peer.bytes);
    XoMessagePtr cut = makeMessage(4, {0, 6, 1}); // too short: no answer
    EXPECT_TRUE(e.router.onEvent(kChunkEventUserControl, reinterpret_cast<intptr_t>(cut.get()), 0));
    EXPECT_FALSE(e.in.broken());
    EXPECT_EQ(e.listener.versions, std::vector<int>{4});
    EXPECT_EQ(e.out.getVersion(), 3); // version 4 runs as 3 without a handshake
    // One User Control message on chunk stream 2 (fmt 0, timestamp 0, length 6, type 4,
    // message stream 0): the ping response with the request's timestamp.
    Bytes expected = {0x02, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0};
    const Bytes response = {0, 7, 0x12, 0x34, 0x56, 0x78};
    expected.insert(expected.end(), response.begin(), response.end());
    EXPECT_EQ(e.written(), expected);
}

TEST(XoChunkEventRouter, DroppedEncryptionMakesTheInputRefuseApplicationMessages) {
    Endpoint e;
    EXPECT_FALSE(e.in.input.getChunkInput().getRejectApplication());
    e.out.dropEncryption();
    EXPECT_TRUE(e.in.input.getChunkInput().getRejectApplication());
    EXPECT_EQ(e.listener.dropped, 1);

    ChunkWriter peer;
    peer.raw(Bytes{3});
    e.in.feed(peer.bytes);
    EXPECT_EQ(e.listener.versions, std::vector<int>{3});
}

TEST(XoChunkEventRouter, OtherEventsGoToTheOutput) {
    Endpoint e;
    EXPECT_TRUE(XoChunkEventRouter::route(&e.router, kChunkEventWindowSize, 5000, 0));
    EXPECT_FALSE(XoChunkEventRouter::route(&e.router, kChunkEventNoAcks, 0, 0));
    XoMessagePtr bandwidth = makeMessage(6, {0, 0, 0x13, 0x88, 2});
    EXPECT_TRUE(
        e.router.onEvent(kChunkEventPeerBandwidth, reinterpret_cast<intptr_t>(bandwidth.get()), 0));
    EXPECT_EQ(e.out.getPeerWindow(), 5000u);
    // No listener: the routing stays the same.
    XoChunkEventRouter quiet(e.in.input.getChunkInput(), e.out);
    quiet.onEvent(kChunkEventEncryptionDropped, 0, 0);
    EXPECT_TRUE(e.in.input.getChunkInput().getRejectApplication());
    EXPECT_EQ(e.listener.dropped, 0);
}
