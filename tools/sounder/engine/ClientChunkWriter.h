#pragma once
#include "tools/sounder/ClientLock.h"
#include "tools/sounder/engine/ChunkChannelState.h"
#include "tools/sounder/engine/RtmpPacket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sounder {

// The outgoing half of the client's chunk stream: the client side of the plain version-3
// handshake, chunking with header compression, weighted channel choice, the control
// channel (chunk stream 2) and flow control. Bytes leave through the output callback, which
// answers how many of the offered bytes it took; a short answer is resumed later.
class ClientChunkWriter {
public:
    using Output = size_t (*)(void* user, const uint8_t* bytes, size_t count);
    using Clock = uint32_t (*)();

    static constexpr uint32_t kControlChannel = 2;
    static constexpr uint32_t kInitialWindow = 250000;
    static constexpr int kHistory = 100;

    // baseTime: subtracted from every outgoing timestamp (the clock when the link began).
    ClientChunkWriter(Output output, void* user, Clock clock, uint32_t baseTime);
    ClientChunkWriter(const ClientChunkWriter&) = delete;
    ClientChunkWriter& operator=(const ClientChunkWriter&) = delete;

    // Gives the channel the lowest free chunk stream id from 3 (the control channel keeps
    // 2) and inserts it in id order; false when no id is left.
    bool addChannel(std::shared_ptr<ChunkChannelState> channel, int weight, void* tag);
    // The channel goes at the next choice; its pull is never called again.
    void markClosing(ChunkChannelState* channel);

    // One handshake step or at most one chunk (or the rest of one). progress tells whether
    // any byte was produced or a message taken. Returns a message whose last chunk has just
    // been written (never a control-channel message).
    std::unique_ptr<RtmpPacket> nextOutput(bool& progress);

    void queueProtocolControl(std::unique_ptr<RtmpPacket> packet);
    void queueUserControl(std::unique_ptr<RtmpPacket> packet);
    // Set chunk size: false (nothing queued) for 0 and for 2^31 and above.
    bool sendChunkSize(uint32_t size);
    void sendWindowSize(uint32_t size);
    void sendAbort(uint32_t chunkStreamId);
    // A user-control message of 6 or 10 bytes.
    bool sendUserControl(const uint8_t* bytes, size_t count);
    // Answers a ping request (user-control event 6) with a ping response carrying the same
    // time; false for any other message.
    bool answerPing(const uint8_t* message, size_t count);

    // A reader event other than UserControl; false stops the link.
    bool readerEvent(ChunkEvent event, const uint8_t* data, size_t count, uint32_t value);

    // Empties the control queues, forgets the current channel and resets the history.
    void clear();

    // Observers.
    int handshakeState();
    uint32_t outgoingChunkSize();
    uint32_t window();
    int64_t sendLimit();
    uint64_t bytesWritten();
    uint32_t baseTime() const { return base; }

private:
    friend struct ClientChunkWriterProbe;
    struct ControlFeed;
    static std::unique_ptr<RtmpPacket> pullControl(void* user, void* tag, uint32_t& streamId,
                                                   uint32_t& timestamp);
    bool flush(const uint8_t* bytes, size_t count, size_t& at); // resumes a pending output
    void resetHistory();
    ChunkChannelState* chooseChannel(bool& progress);
    void removeClosing();
    bool buildChunkHeader(ChunkChannelState& channel, bool first);
    std::unique_ptr<RtmpPacket> finishChunk(ChunkChannelState& channel);
    void applyPeerBandwidth(int32_t size, uint8_t type);
    void acknowledgementReceived(uint32_t sequence);

    ClientLock lock;
    Output output;
    void* outputUser;
    Clock clock;
    uint32_t base;

    std::vector<std::shared_ptr<ChunkChannelState>> channels; // by id, control first
    std::shared_ptr<ChunkChannelState> control;
    ChunkChannelState* current = nullptr; // its chunk is being written
    uint8_t chunkHeader[18] = {};
    size_t chunkHeaderSize = 0;
    size_t chunkHeaderAt = 0;
    uint32_t chunkPayload = 0; // payload bytes of the chunk being written
    uint32_t chunkPayloadAt = 0;
    uint32_t history[kHistory] = {};
    int historyAt = 0;
    int totalWeight = 0;
    uint32_t chunkSize = 128;
    uint32_t raisedChunkSize = 0; // a set chunk size queued but not yet written
    PacketList protocolQueue;
    PacketList userQueue;

    // Flow control.
    bool flowControl = true;
    uint32_t windowSize = kInitialWindow;
    uint32_t lastSequence = 0;
    uint64_t written = 0;
    uint64_t writtenAtAck = 0;
    bool ackPending = false;
    int64_t limit = kInitialWindow;
    uint32_t lastAckTime = 0;
    bool lastLimitHard = true;

    // Handshake: 1 C0 and C1 to send, 2 C2 to send once built, 3 running.
    int handshake = 1;
    uint8_t c0c1[1537] = {};
    size_t c0c1At = 0;
    uint8_t c2[1536] = {};
    bool c2Ready = false;
    size_t c2At = 0;
};

} // namespace sounder
