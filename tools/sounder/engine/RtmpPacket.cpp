/*
 * Builds RTMP packets and keeps them in a linked list that owns them. Payload blocks come from
 * resize(), which setLength() and append() reach through reserve(); allocation does not throw, so
 * a failure comes back as null or false and an existing packet keeps its bytes and length.
 * pushBack() takes a packet over from its unique_ptr and popFront() hands it back in one.
 */
#include "tools/sounder/engine/RtmpPacket.h"

#include <cstring>
#include <new>

namespace sounder {

std::unique_ptr<RtmpPacket> RtmpPacket::make(uint32_t capacity) {
    std::unique_ptr<RtmpPacket> packet(new (std::nothrow) RtmpPacket());
    if (!packet || !packet->resize(capacity)) return nullptr;
    return packet;
}

std::unique_ptr<RtmpPacket> RtmpPacket::make(uint8_t type, const void* data, uint32_t length,
                                             uint32_t timestamp, uint32_t streamId) {
    if (length > kMaxLength) return nullptr;
    auto packet = make(length);
    if (!packet) return nullptr;
    packet->setType(type);
    put24(packet->head + 1, length);
    if (length) std::memcpy(packet->bytes.get(), data, length);
    packet->setTimestamp(timestamp);
    packet->setStreamId(streamId);
    return packet;
}

bool RtmpPacket::resize(uint32_t capacity) {
    // Widened to size_t so that the 4 extra bytes cannot wrap a 32-bit capacity.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size_t{capacity} + 4]);
    if (!block) return false;
    size_t keep = bytes ? (cap < capacity ? cap : capacity) : 0;
    if (keep) std::memcpy(block.get(), bytes.get(), keep);
    std::memset(block.get() + keep, 0, size_t{capacity} + 4 - keep);
    bytes = std::move(block);
    cap = capacity;
    return true;
}

bool RtmpPacket::reserve(uint32_t n) {
    return n <= cap || resize(n);
}

bool RtmpPacket::setLength(uint32_t n) {
    if (n > kMaxLength || !reserve(n)) return false;
    put24(head + 1, n);
    return true;
}

bool RtmpPacket::append(const void* data, uint32_t n) {
    uint32_t old = length();
    // Compares against the room left, as old + n could wrap in 32 bits; old is a 24-bit value, so
    // the subtraction cannot go below zero.
    if (n > kMaxLength - old || !setLength(old + n)) return false;
    if (n) std::memcpy(bytes.get() + old, data, n);
    return true;
}

void RtmpPacket::setTimestamp(uint32_t ms) {
    // For 0x01020304 the three bytes here are 02 03 04, and head[7] gets 01.
    put24(head + 4, ms & 0xFFFFFF);
    head[7] = static_cast<uint8_t>(ms >> 24);
}

void PacketList::pushBack(std::unique_ptr<RtmpPacket> packet) {
    if (!packet) return;
    RtmpPacket* p = packet.release();
    p->next = nullptr;
    (tail ? tail->next : head) = p;
    tail = p;
    ++count;
}

std::unique_ptr<RtmpPacket> PacketList::popFront() {
    return takeFirst([](const RtmpPacket&) { return true; });
}

void PacketList::clear() {
    while (head) {
        RtmpPacket* p = head;
        head = p->next;
        delete p;
    }
    tail = nullptr;
    count = 0;
}

} // namespace sounder
