#pragma once
#include "tools/sounder/engine/RtmpPacket.h"

#include <cstdint>
#include <memory>

namespace sounder {

// What the chunk reader reports to its link (and the link passes on to the writer).
enum class ChunkEvent {
    AcknowledgementDue,      // data: the 4-byte acknowledgement payload
    AcknowledgementReceived, // value: the peer's sequence number
    Version,                 // value: the S0 byte
    LegacyVersion,           // no data
    S1Received,              // data: S1 (1536 bytes); value: milliseconds taken to read it
    S2Received,              // data: S2 (1536 bytes)
    PeerBandwidth,           // data: the 4-byte size and the limit-type byte
    WindowSize,              // value: the peer's window acknowledgement size
    UserControl,             // data: the user-control message
};

// One chunk stream, on the reading or the writing side.
struct ChunkChannelState {
    // Writer side: the next message of this channel (with its stream id and timestamp), or
    // null when there is none.
    using Pull = std::unique_ptr<RtmpPacket> (*)(void* user, void* tag, uint32_t& streamId,
                                                 uint32_t& timestamp);
    Pull pull = nullptr;
    void* pullUser = nullptr;
    void* tag = nullptr;
    int weight = 1;
    int recent = 0; // of the last 100 chunks written, how many were this channel's
    bool closing = false;
    bool ruledOut = false; // writer: its pull gave nothing in this choice

    std::unique_ptr<RtmpPacket> current; // being written or reassembled
    uint32_t streamId = 0;               // writer: of the current message
    uint32_t timestamp = 0;              // writer: of the current message
    uint32_t done = 0;                   // payload bytes written or received
    uint32_t id = 0;                     // chunk stream id
    uint32_t lastTimestamp = 0;          // writer: previous message's; reader: running

    // The stored message header of the last chunk: timestamp field (3 bytes big-endian),
    // length (3 bytes big-endian), type, message stream id (4 bytes little-endian).
    uint8_t stored[11] = {};
    uint32_t extended = 0; // in use when the timestamp field is 0xFFFFFF

    uint32_t timestampField() const { return RtmpPacket::get24(stored); }
    bool hasExtended() const { return timestampField() == 0xFFFFFF; }
    void setStoredTimestamp(uint32_t v) {
        if (v >= 0xFFFFFF) {
            RtmpPacket::put24(stored, 0xFFFFFF);
            extended = v;
        } else {
            RtmpPacket::put24(stored, v);
            extended = 0;
        }
    }
    uint32_t effectiveTimestamp() const { return hasExtended() ? extended : timestampField(); }
    uint32_t storedLength() const { return RtmpPacket::get24(stored + 3); }
    void setStoredLength(uint32_t n) { RtmpPacket::put24(stored + 3, n); }
    uint8_t storedType() const { return stored[6]; }
    uint32_t storedStreamId() const {
        return uint32_t{stored[7]} | uint32_t{stored[8]} << 8 | uint32_t{stored[9]} << 16 |
               uint32_t{stored[10]} << 24;
    }
    void setStoredStreamId(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            stored[7 + i] = static_cast<uint8_t>(v >> (8 * i));
    }
};

// Message header bytes by chunk format.
constexpr uint32_t kChunkHeaderSize[4] = {11, 7, 3, 0};

} // namespace sounder
