/*
 * Buffers packets between the code that pushes them and the chunk writer, which fetches them
 * through a callback stored in the channel. The list, stream id and limits are guarded by the
 * queue's lock. The writer already holds its own lock when it pulls, so nothing here calls the
 * writer while holding the queue's lock; doing so could deadlock.
 */
#include "tools/sounder/engine/PacketQueue.h"

#include "tools/sounder/engine/ClientChunkWriter.h"

namespace sounder {

PacketQueue::PacketQueue(bool forStream, ClientEvent* wake) : forStream(forStream), wake(wake) {
    // A plain function pointer carries no object, so this travels beside it and the queue must
    // keep its address.
    feed->pull = &PacketQueue::pull;
    feed->pullUser = this;
}

PacketQueue::~PacketQueue() {
    // After this the writer never pulls from the queue again (it pulls under its lock).
    if (writer) writer->markClosing(feed.get());
}

bool PacketQueue::attach(ClientChunkWriter& target, int weight) {
    if (writer) return false;
    // The writer is remembered only after success, so a failed attach can be retried.
    if (!target.addChannel(feed, weight, this)) return false;
    writer = &target;
    return true;
}

void PacketQueue::setStreamId(uint32_t id) {
    ClientLockGuard hold(lock);
    streamId = id;
}

void PacketQueue::setLimit(int newLimit, int drop) {
    ClientLockGuard hold(lock);
    limit = newLimit;
    dropCount = drop < 1 ? 1 : drop;
}

void PacketQueue::push(std::unique_ptr<RtmpPacket> packet) {
    if (!packet) return;
    if (packet->mediaKind() != 2 && packet->streamId() == 0) return;
    {
        // With limit 10, dropCount 3 and 10 packets queued, three go and the new one makes 8. A
        // limit of 0 still keeps the newest packet.
        ClientLockGuard hold(lock);
        if (limit >= 0 && packets.size() >= static_cast<size_t>(limit))
            for (int i = 0; i < dropCount && !packets.empty(); ++i)
                packets.popFront();
        packets.pushBack(std::move(packet));
    }
    if (wake) wake->set();
}

bool PacketQueue::makeAndPush(uint8_t type, const void* bytes, uint32_t length,
                              uint32_t timestamp) {
    uint32_t id;
    {
        ClientLockGuard hold(lock);
        id = streamId;
    }
    auto packet = RtmpPacket::make(type, bytes, length, timestamp, id);
    if (!packet) return false;
    // The lock was released above because push takes it again.
    push(std::move(packet));
    return true;
}

size_t PacketQueue::size() {
    ClientLockGuard hold(lock);
    return packets.size();
}

std::unique_ptr<RtmpPacket> PacketQueue::pull(void* user, void*, uint32_t& streamId,
                                              uint32_t& timestamp) {
    auto* self = static_cast<PacketQueue*>(user);
    ClientLockGuard hold(self->lock);
    // A stream's packet with id 0 is passed over, so later packets that have an id can overtake
    // it.
    std::unique_ptr<RtmpPacket> packet =
        self->forStream
            ? self->packets.takeFirst([](const RtmpPacket& p) { return p.streamId() != 0; })
            : self->packets.popFront();
    if (packet) {
        streamId = packet->streamId();
        timestamp = packet->timestamp();
    }
    return packet;
}

} // namespace sounder
