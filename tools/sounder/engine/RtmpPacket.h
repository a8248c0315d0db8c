#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sounder {

// One RTMP message: an 11-byte header laid out as an FLV tag header (type, 24-bit length,
// 24-bit timestamp then its high byte, 24-bit stream id, all big-endian) and the payload.
// The payload block is 4 bytes longer than its capacity, and those bytes are zero.
class RtmpPacket {
public:
    enum Type : uint8_t {
        SetChunkSize = 1,
        Abort = 2,
        Acknowledgement = 3,
        UserControl = 4,
        WindowSize = 5,
        PeerBandwidth = 6,
        Audio = 8,
        Video = 9,
        Data = 18,
        SharedObject = 19,
        Command = 20,
    };
    static constexpr uint32_t kDefaultCapacity = 1024;
    static constexpr uint32_t kMaxLength = 0xFFFFFF;

    // Null when the payload cannot be allocated.
    static std::unique_ptr<RtmpPacket> make(uint32_t capacity = kDefaultCapacity);
    // A packet of that type holding a copy of bytes.
    static std::unique_ptr<RtmpPacket> make(uint8_t type, const void* bytes, uint32_t length,
                                            uint32_t timestamp = 0, uint32_t streamId = 0);

    uint8_t type() const { return head[0]; }
    void setType(uint8_t type) { head[0] = type; }
    uint32_t length() const { return get24(head + 1); }
    // Grows the payload to exactly length when it is larger than the capacity (the bytes
    // are kept); false when that fails or length exceeds 24 bits.
    bool setLength(uint32_t length);
    // Sets the length field only: a message being reassembled has room for the bytes
    // received so far, not for its declared length.
    void setDeclaredLength(uint32_t length) { put24(head + 1, length & kMaxLength); }
    // Appends bytes behind the length, growing the payload to exactly the new length.
    bool append(const void* bytes, uint32_t n);
    // Makes the capacity at least n (keeping the bytes); false when that fails.
    bool reserve(uint32_t n);
    uint32_t timestamp() const { return get24(head + 4) | uint32_t{head[7]} << 24; }
    void setTimestamp(uint32_t ms);
    uint32_t streamId() const { return get24(head + 8); }
    void setStreamId(uint32_t id) { put24(head + 8, id); }
    const uint8_t* header() const { return head; }
    uint8_t* payload() { return bytes.get(); }
    const uint8_t* payload() const { return bytes.get(); }
    uint32_t capacity() const { return cap; }
    // 0 audio, 1 video, 2 anything else.
    int mediaKind() const { return type() == Audio ? 0 : type() == Video ? 1 : 2; }

    // Queue link; a PacketList owns the packets it links.
    RtmpPacket* next = nullptr;

    static uint32_t get24(const uint8_t* p) {
        return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
    static void put24(uint8_t* p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v >> 16);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v);
    }
    static uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | get24(p + 1); }
    static void put32(uint8_t* p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v >> 24);
        put24(p + 1, v);
    }

private:
    RtmpPacket() = default;
    bool resize(uint32_t capacity);

    uint8_t head[11] = {};
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t cap = 0;
};

// A first-in first-out list of packets that owns them.
class PacketList {
public:
    PacketList() = default;
    PacketList(const PacketList&) = delete;
    PacketList& operator=(const PacketList&) = delete;
    ~PacketList() { clear(); }

    bool empty() const { return !head; }
    size_t size() const { return count; }
    void pushBack(std::unique_ptr<RtmpPacket> packet);
    std::unique_ptr<RtmpPacket> popFront();
    // Takes out the first packet for which keep answers true.
    template <class Predicate> std::unique_ptr<RtmpPacket> takeFirst(Predicate keep) {
        RtmpPacket* previous = nullptr;
        for (RtmpPacket* p = head; p; previous = p, p = p->next) {
            if (!keep(*p)) continue;
            (previous ? previous->next : head) = p->next;
            if (tail == p) tail = previous;
            p->next = nullptr;
            --count;
            return std::unique_ptr<RtmpPacket>(p);
        }
        return nullptr;
    }
    void clear();

private:
    RtmpPacket* head = nullptr;
    RtmpPacket* tail = nullptr;
    size_t count = 0;
};

} // namespace sounder
