#pragma once
#include "tools/sounder/ClientEvent.h"
#include "tools/sounder/ClientLock.h"
#include "tools/sounder/engine/ChunkChannelState.h"
#include "tools/sounder/engine/RtmpPacket.h"

#include <cstdint>
#include <memory>

namespace sounder {

class ClientChunkWriter;

// The feed of one writer channel: packets pushed by the connection or one of its streams,
// pulled by the writer under its lock.
class PacketQueue {
public:
    // forStream: the queue belongs to a stream, whose packets wait until they carry the
    // stream's id. wake: set after every push (may be null).
    PacketQueue(bool forStream, ClientEvent* wake);
    // Marks the channel closing in the writer it was added to.
    ~PacketQueue();
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // Adds the queue's channel to writer, which must outlive the queue.
    bool attach(ClientChunkWriter& writer, int weight);
    // The stream id given to packets made from now on (0: none yet).
    void setStreamId(uint32_t id);
    // A limit on queued packets (-1: none) and how many of the oldest go when it is reached.
    void setLimit(int limit, int dropCount);

    // Audio or video with stream id 0 is discarded; anything else is queued.
    void push(std::unique_ptr<RtmpPacket> packet);
    // A packet of that type with the stream's id, the timestamp and a copy of bytes.
    bool makeAndPush(uint8_t type, const void* bytes, uint32_t length, uint32_t timestamp);
    size_t size();
    ChunkChannelState* channel() { return feed.get(); }

private:
    static std::unique_ptr<RtmpPacket> pull(void* user, void* tag, uint32_t& streamId,
                                            uint32_t& timestamp);

    ClientLock lock;
    bool forStream;
    ClientEvent* wake;
    uint32_t streamId = 0;
    int limit = -1;
    int dropCount = 1;
    PacketList packets;
    std::shared_ptr<ChunkChannelState> feed = std::make_shared<ChunkChannelState>();
    ClientChunkWriter* writer = nullptr;
};

} // namespace sounder
