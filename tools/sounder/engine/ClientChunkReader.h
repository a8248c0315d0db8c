#pragma once
#include "tools/sounder/engine/ChunkChannelState.h"
#include "tools/sounder/engine/RtmpPacket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sounder {

// The incoming half of the client's chunk stream: S0, S1 and S2 of the handshake, then
// chunks reassembled into messages. Control messages on chunk stream 2 are handled here
// and reported as events; every other whole message is returned. Bytes come from the input
// callback, which copies up to the asked count and answers how many it copied (0: none
// available now). Every length and count from the peer is bounded; a breach sets the error
// flag for good, with a text saying why.
class ClientChunkReader {
public:
    using Input = size_t (*)(void* user, uint8_t* into, size_t count);
    // A false answer ends the connection (the error flag is set).
    using EventFunction = bool (*)(void* user, ChunkEvent event, const uint8_t* data, size_t count,
                                   uint32_t value);
    using Clock = uint32_t (*)();

    static constexpr uint32_t kMaxMessage = 0xA00000;
    // Distinct chunk stream ids seen, and messages in progress at once.
    static constexpr size_t kMaxChannels = 1024;
    static constexpr size_t kMaxPartial = 64;
    static constexpr uint32_t kInitialWindow = 250000;

    ClientChunkReader(Input input, void* inputUser, EventFunction events, void* eventUser,
                      Clock clock);
    ClientChunkReader(const ClientChunkReader&) = delete;
    ClientChunkReader& operator=(const ClientChunkReader&) = delete;

    // Reads until one non-control message is whole (returned) or the input is exhausted
    // (more is then cleared; also after an error).
    std::unique_ptr<RtmpPacket> read(bool& more);
    // Queues an acknowledgement when more than window >> shift bytes came in since the last.
    void acknowledgementCheck(int shift);
    // Drops every channel and partial message.
    void clear();

    bool error() const { return failed; }
    const std::string& errorText() const { return why; }
    uint32_t incomingChunkSize() const { return chunkSize; }
    uint32_t window() const { return windowSize; }
    uint64_t bytesReceived() const { return received; }
    bool acknowledgementsOn() const { return acks; }
    bool handshakeDone() const { return phase == Phase::Chunks; }
    // Payload room held by the messages in progress.
    size_t reservedBytes() const;

private:
    enum class Phase { S0, S1, S2, Chunks };
    enum class State { Basic, ExtendedBasic, Header, Extended, Payload };

    void fail(std::string text);
    // Up to count bytes into `into`; false when the input had none (or misbehaved).
    bool pull(uint8_t* into, size_t count, size_t& got);
    bool report(ChunkEvent event, const uint8_t* data, size_t count, uint32_t value);
    ChunkChannelState* channelFor(uint32_t id);
    bool startMessage(ChunkChannelState& c);
    void control(const RtmpPacket& packet);

    Input input;
    void* inputUser;
    EventFunction events;
    void* eventUser;
    Clock clock;

    bool failed = false;
    std::string why;
    Phase phase = Phase::S0;
    uint32_t s1Began = 0;
    bool s1Started = false;
    size_t handshakeAt = 0;
    uint8_t handshakeBuffer[1536] = {};

    std::vector<std::unique_ptr<ChunkChannelState>> channels;
    ChunkChannelState* channel = nullptr; // the chunk being read
    size_t partial = 0;                   // channels with a message in progress
    State state = State::Basic;
    uint8_t basic[3] = {};
    size_t basicAt = 0;
    size_t basicSize = 1;
    int format = 0;
    size_t fieldAt = 0;
    uint8_t extendedBytes[4] = {};
    uint32_t chunkLeft = 0;
    uint32_t chunkSize = 128;

    uint32_t windowSize = kInitialWindow;
    uint64_t receivedAtAck = 0;
    uint64_t received = 0;
    bool acks = true;
};

} // namespace sounder
