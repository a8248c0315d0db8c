/*
 * Turns bytes from a callback into whole RTMP messages with a state machine that can stop partway
 * through a field and resume there on the next read(). The phase first walks through the three
 * handshake parts; after that the state goes round basic header, message header, optional extended
 * timestamp and payload, once per chunk. Unfinished messages live in their channels, so chunks of
 * different messages may interleave. Messages on chunk stream 2 go to control(), which adjusts the
 * reader's own settings or reports events, and the others are handed to the caller. A failure is
 * final and ends the reading.
 */
#include "tools/sounder/engine/ClientChunkReader.h"

#include <algorithm>
#include <cstring>

namespace sounder {

ClientChunkReader::ClientChunkReader(Input input, void* inputUser, EventFunction events,
                                     void* eventUser, Clock clock)
    : input(input), inputUser(inputUser), events(events), eventUser(eventUser), clock(clock) {}

// Only the first reason is kept, so a failure that follows from an earlier one does not replace
// its text.
void ClientChunkReader::fail(std::string text) {
    if (failed) return;
    failed = true;
    why = std::move(text);
}

bool ClientChunkReader::pull(uint8_t* into, size_t count, size_t& got) {
    got = input(inputUser, into, count);
    // Checked before the count is used, because callers add got to their offsets into fixed
    // buffers.
    if (got > count) {
        fail("the input reported more bytes than were asked for");
        got = 0;
        return false;
    }
    // Handshake bytes count too, so the totals sent in acknowledgements start at S0.
    received += got;
    return got != 0;
}

bool ClientChunkReader::report(ChunkEvent event, const uint8_t* data, size_t count,
                               uint32_t value) {
    // Without an event callback each event counts as accepted.
    if (events && !events(eventUser, event, data, count, value)) {
        fail("the connection was refused at the handshake or by its link");
        return false;
    }
    return true;
}

ChunkChannelState* ClientChunkReader::channelFor(uint32_t id) {
    if (channel && channel->id == id) return channel;
    for (auto& c : channels)
        if (c->id == id) return c.get();
    if (channels.size() >= kMaxChannels) {
        fail("the server used too many chunk streams");
        return nullptr;
    }
    auto fresh = std::make_unique<ChunkChannelState>();
    fresh->id = id;
    // The vector holds pointers, so inserting here leaves the channel objects in place and
    // `channel` stays valid. New ids go to the front, where the search begins.
    channels.insert(channels.begin(), std::move(fresh));
    return channels.front().get();
}

bool ClientChunkReader::startMessage(ChunkChannelState& c) {
    uint32_t length = c.storedLength();
    if (length > kMaxMessage) {
        fail("the server sent a message of " + std::to_string(length) +
             " bytes, above the limit of " + std::to_string(kMaxMessage));
        return false;
    }
    // partial counts messages already begun, so a 64th may start but a 65th fails.
    if (partial >= kMaxPartial) {
        fail("the server left too many messages partly sent");
        return false;
    }
    // Room grows as the bytes arrive, never up front beyond 64 KiB.
    auto packet = RtmpPacket::make(std::min<uint32_t>(length, 65536));
    if (!packet) {
        fail("out of memory for an incoming message");
        return false;
    }
    // read() zeroes lastTimestamp for a format 0 header, which makes this sum an absolute time;
    // for the other formats it is a delta on the previous message. A format 0 time of 1000
    // followed by a delta of 20 gives 1000 and 1020.
    c.lastTimestamp += c.effectiveTimestamp();
    packet->setType(c.storedType());
    packet->setDeclaredLength(length);
    packet->setTimestamp(c.lastTimestamp);
    packet->setStreamId(c.storedStreamId());
    c.current = std::move(packet);
    c.done = 0;
    ++partial;
    return true;
}

// In the chunk states, break leaves the loop because input ran out or something failed, while
// continue goes on with the next step. Progress is kept in members, so a later call picks up at
// the same byte. When a message is returned, more stays true and the caller should call again.
std::unique_ptr<RtmpPacket> ClientChunkReader::read(bool& more) {
    more = true;
    size_t got = 0;
    while (!failed) {
        switch (phase) {
        case Phase::S0: {
            uint8_t s0 = 0;
            if (!pull(&s0, 1, got)) break;
            phase = Phase::S1;
            if (s0 == 3) {
                report(ChunkEvent::Version, nullptr, 0, s0);
            } else if (s0 >= 4 && s0 <= 127) {
                fail("the server answered with RTMP version " + std::to_string(s0));
            } else {
                // Versions 0 to 2 and 128 to 255 come here. Acknowledgements are switched off
                // before the events go out, and the listener decides whether the connection goes
                // on.
                acks = false;
                if (report(ChunkEvent::Version, nullptr, 0, s0))
                    report(ChunkEvent::LegacyVersion, nullptr, 0, 0);
            }
            continue;
        }
        case Phase::S1:
        case Phase::S2: {
            // Timing starts at the first attempt to read S1, even if no byte has come yet, and is
            // not restarted by later attempts.
            if (phase == Phase::S1 && !s1Started) {
                s1Started = true;
                s1Began = clock();
            }
            if (!pull(handshakeBuffer + handshakeAt, sizeof handshakeBuffer - handshakeAt, got))
                break;
            handshakeAt += got;
            if (handshakeAt < sizeof handshakeBuffer) continue;
            handshakeAt = 0;
            if (phase == Phase::S1) {
                phase = Phase::S2;
                // S2 is read into the same buffer, so the listener has to copy S1 during this
                // call.
                report(ChunkEvent::S1Received, handshakeBuffer, sizeof handshakeBuffer,
                       (clock() - s1Began) & 0x7FFFFFFFu);
            } else {
                phase = Phase::Chunks;
                report(ChunkEvent::S2Received, handshakeBuffer, sizeof handshakeBuffer, 0);
            }
            continue;
        }
        case Phase::Chunks:
            break;
        }
        if (failed || phase != Phase::Chunks) break;

        switch (state) {
        case State::Basic: {
            if (!pull(basic, 1, got)) break;
            format = basic[0] >> 6;
            uint32_t low = basic[0] & 0x3F;
            basicAt = 1;
            // The low six bits are the id itself unless they are 0 or 1, which announce one or two
            // more id bytes. 0xC3 gives format 3, id 3 and a size of 1.
            basicSize = low == 0 ? 2 : low == 1 ? 3 : 1;
            state = basicSize > 1 ? State::ExtendedBasic : State::Header;
            continue;
        }
        case State::ExtendedBasic:
            if (!pull(basic + basicAt, basicSize - basicAt, got)) break;
            basicAt += got;
            if (basicAt == basicSize) state = State::Header;
            continue;
        case State::Header: {
            if (fieldAt == 0) { // the chunk stream id is complete: find its channel
                uint32_t id = basic[0] & 0x3F;
                if (basicSize == 2) id = basic[1] + 64u;
                // The low byte comes first: bytes 1, 80, 1 give 80 + 256 + 64 = 400.
                if (basicSize == 3) id = basic[1] + basic[2] * 256u + 64u;
                channel = channelFor(id);
                if (!channel) break;
                if (format == 0) channel->lastTimestamp = 0;
            }
            size_t size = kChunkHeaderSize[format];
            if (fieldAt < size) {
                if (!pull(channel->stored + fieldAt, size - fieldAt, got)) break;
                fieldAt += got;
                if (fieldAt < size) continue;
            }
            fieldAt = 0;
            // The stored header outlives its chunk, so a format 3 chunk on a channel with an
            // extended timestamp is expected to carry those four bytes again. A new message is
            // started only once they are stored.
            state = channel->hasExtended() ? State::Extended : State::Payload;
            if (state == State::Payload && !channel->current && !startMessage(*channel)) break;
            // A 300-byte message with chunk size 128 is read as 128, 128 and 44.
            if (state == State::Payload)
                chunkLeft = std::min(chunkSize, channel->current->length() - channel->done);
            continue;
        }
        case State::Extended:
            if (!pull(extendedBytes + fieldAt, 4 - fieldAt, got)) break;
            fieldAt += got;
            if (fieldAt < 4) continue;
            fieldAt = 0;
            channel->extended = RtmpPacket::get32(extendedBytes);
            if (!channel->current && !startMessage(*channel)) break;
            state = State::Payload;
            chunkLeft = std::min(chunkSize, channel->current->length() - channel->done);
            continue;
        case State::Payload: {
            RtmpPacket& packet = *channel->current;
            uint32_t length = packet.length();
            // A message of length 0 has no bytes to pull and is complete at once.
            if (chunkLeft) {
                uint32_t need = channel->done + chunkLeft;
                if (need > length) { // cannot happen: chunkLeft is cut to the message
                    fail("chunk beyond its message");
                    break;
                }
                if (need > packet.capacity()) {
                    // Room doubles but stops at the declared length: for 200000 bytes it goes from
                    // 65536 to 131072 and then to 200000.
                    uint32_t grown = std::min(std::max(packet.capacity() * 2, need), length);
                    if (!packet.reserve(grown)) {
                        fail("out of memory for an incoming message");
                        break;
                    }
                }
                if (!pull(packet.payload() + channel->done, chunkLeft, got)) break;
                channel->done += static_cast<uint32_t>(got);
                chunkLeft -= static_cast<uint32_t>(got);
                if (chunkLeft) continue;
            }
            // The next chunk may belong to another channel; an unfinished message waits in its own
            // channel until more of it arrives.
            state = State::Basic;
            if (channel->done < length) continue;
            std::unique_ptr<RtmpPacket> whole = std::move(channel->current);
            channel->done = 0;
            --partial;
            if (channel->id == 2) {
                control(*whole);
                continue;
            }
            return whole;
        }
        }
        break;
    }
    more = false;
    return nullptr;
}

void ClientChunkReader::control(const RtmpPacket& packet) {
    const uint8_t* p = packet.payload();
    uint32_t length = packet.length();
    uint8_t type = packet.type();
    // Shortest payload for each type, checked before the fixed-size reads below: a size plus one
    // type byte for PeerBandwidth, an event number for UserControl, one 32-bit value for the rest.
    size_t needed = type == RtmpPacket::PeerBandwidth ? 5 : type == RtmpPacket::UserControl ? 2 : 4;
    if (type >= 1 && type <= 6 && length < needed) {
        fail("the server sent a control message of type " + std::to_string(type) +
             " that is too short");
        return;
    }
    switch (type) {
    case RtmpPacket::SetChunkSize: {
        uint32_t size = RtmpPacket::get32(p);
        if (size == 0 || size > 0x7FFFFFFFu) {
            fail("the server set the chunk size to " + std::to_string(size) +
                 ", outside 1 to 2147483647: refused");
            return;
        }
        // Takes effect from the next chunk header, also for messages already in progress on other
        // channels.
        chunkSize = size;
        break;
    }
    case RtmpPacket::Abort: {
        uint32_t id = RtmpPacket::get32(p);
        // An unknown id or an idle channel is ignored. The stored header stays, so later short
        // headers on that channel still have their base.
        for (auto& c : channels) {
            if (c->id == id && c->current) {
                c->current.reset();
                c->done = 0;
                --partial;
            }
        }
        break;
    }
    case RtmpPacket::Acknowledgement:
        report(ChunkEvent::AcknowledgementReceived, p, 4, RtmpPacket::get32(p));
        break;
    case RtmpPacket::UserControl:
        report(ChunkEvent::UserControl, p, length, 0);
        break;
    case RtmpPacket::WindowSize:
        windowSize = RtmpPacket::get32(p);
        report(ChunkEvent::WindowSize, p, 4, windowSize);
        // A new window is checked at half its size: with 250000, an acknowledgement goes out once
        // more than 125000 bytes are unacknowledged.
        acknowledgementCheck(1);
        break;
    case RtmpPacket::PeerBandwidth:
        report(ChunkEvent::PeerBandwidth, p, 5, RtmpPacket::get32(p));
        break;
    default:
        fail("the server sent an unknown control message of type " + std::to_string(type));
    }
}

void ClientChunkReader::acknowledgementCheck(int shift) {
    if (failed || !acks || received - receivedAtAck <= (windowSize >> shift)) return;
    // Restarts the count before it outgrows the 32-bit field. If 200000 bytes are unacknowledged
    // at that point, the total becomes 200000 and that is the number sent.
    if (received > 0xEFFFFFFFu) {
        uint64_t unacknowledged = received - receivedAtAck;
        received = unacknowledged;
        receivedAtAck = unacknowledged;
    }
    receivedAtAck = received;
    uint8_t ack[4];
    RtmpPacket::put32(ack, static_cast<uint32_t>(received));
    report(ChunkEvent::AcknowledgementDue, ack, 4, static_cast<uint32_t>(received));
}

size_t ClientChunkReader::reservedBytes() const {
    size_t total = 0;
    for (const auto& c : channels)
        if (c->current) total += c->current->capacity();
    return total;
}

void ClientChunkReader::clear() {
    channels.clear();
    channel = nullptr;
    partial = 0;
    state = State::Basic;
    // Must be 0 so that the next header looks up its channel again, as the old pointer is gone.
    // Handshake phase, chunk size, byte counts and the error flag are kept.
    fieldAt = 0;
}

} // namespace sounder
