/*
 * Sends the client's handshake and then cuts queued messages into RTMP chunks, sharing the
 * connection among channels by weight. The caller repeats nextOutput(), which writes as much as
 * the output callback takes and resumes a half-written chunk on the next call. Between chunks it
 * picks a channel, pulls a message if that channel has none, and builds a header relative to the
 * channel's previous one. readerEvent() feeds in what the peer sent: C2 cannot go out before S1
 * arrives, and acknowledgements and bandwidth messages move the send limit. The state is shared
 * under one lock.
 */
#include "tools/sounder/engine/ClientChunkWriter.h"

#include <algorithm>
#include <cstring>

namespace sounder {

// The control channel is an ordinary channel whose pull function reads this object's own queues.
// It stays at index 0 for good, and its weight of 1000 lets it win against lighter channels.
ClientChunkWriter::ClientChunkWriter(Output output, void* user, Clock clock, uint32_t baseTime)
    : output(output), outputUser(user), clock(clock), base(baseTime) {
    control = std::make_shared<ChunkChannelState>();
    control->id = kControlChannel;
    control->weight = 1000;
    control->pull = &ClientChunkWriter::pullControl;
    control->pullUser = this;
    channels.push_back(control);
    totalWeight = control->weight;
    lastAckTime = clock();
}

std::unique_ptr<RtmpPacket> ClientChunkWriter::pullControl(void* user, void*, uint32_t& streamId,
                                                           uint32_t& timestamp) {
    auto* self = static_cast<ClientChunkWriter*>(user);
    // Protocol messages go ahead of user control messages, however long the latter have waited.
    std::unique_ptr<RtmpPacket> packet = self->protocolQueue.popFront();
    if (!packet) packet = self->userQueue.popFront();
    if (packet) {
        streamId = packet->streamId();
        timestamp = packet->timestamp();
    }
    return packet;
}

bool ClientChunkWriter::addChannel(std::shared_ptr<ChunkChannelState> channel, int weight,
                                   void* tag) {
    if (!channel) return false;
    ClientLockGuard hold(lock);
    // The list is in id order: the first gap from 3 on is the lowest free id.
    uint32_t id = 3;
    // Index 0 is the control channel and is skipped. With ids 3, 4 and 6 in use, the loop stops at
    // index 3 with id 5, and inserting there keeps the order.
    size_t at = 1;
    for (; at < channels.size() && channels[at]->id == id; ++at)
        ++id;
    // 65599 is 65535 + 64, the largest id a three-byte basic header can hold.
    if (id > 65599) return false;
    channel->id = id;
    channel->weight = std::max(weight, 1);
    channel->tag = tag;
    channel->closing = false;
    channels.insert(channels.begin() + static_cast<std::ptrdiff_t>(at), std::move(channel));
    totalWeight += channels[at]->weight;
    // The shares have changed, so the old counts would skew the choice; all channels start again
    // from zero.
    resetHistory();
    return true;
}

// Only sets a mark. The removal waits for chooseChannel(), which runs between chunks, so a chunk
// being written never loses its channel.
void ClientChunkWriter::markClosing(ChunkChannelState* channel) {
    ClientLockGuard hold(lock);
    if (channel && channel != control.get()) channel->closing = true;
}

// history and the recent counts must be cleared together, since each count is the number of times
// its id stands in history.
void ClientChunkWriter::resetHistory() {
    std::fill(std::begin(history), std::end(history), 0u);
    historyAt = 0;
    for (auto& c : channels)
        c->recent = 0;
}

void ClientChunkWriter::removeClosing() {
    for (size_t i = 1; i < channels.size();) {
        ChunkChannelState& c = *channels[i];
        if (!c.closing) {
            ++i;
            continue;
        }
        // A partly sent message is cancelled at the peer, which would otherwise wait for the rest.
        // nextOutput() already holds the lock here and sendAbort() takes it again, so the lock
        // must allow that to the same thread.
        if (c.current && c.done > 0) sendAbort(c.id);
        c.current.reset();
        totalWeight -= c.weight;
        channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(i));
        resetHistory();
    }
}

// Makes at most one output call and moves `at` by what was taken, so the caller can resume from
// there. The answer is true once everything is out, also for an empty range.
bool ClientChunkWriter::flush(const uint8_t* bytes, size_t count, size_t& at) {
    if (at < count) {
        size_t n = output(outputUser, bytes + at, count - at);
        n = std::min(n, count - at);
        at += n;
        written += n;
    }
    return at == count;
}

ChunkChannelState* ClientChunkWriter::chooseChannel(bool& progress) {
    removeClosing();
    ChunkChannelState* chosen = nullptr;
    for (;;) {
        ChunkChannelState* best = nullptr;
        float bestRatio = 0;
        for (auto& c : channels) {
            if (c->ruledOut) continue;
            // Recent chunks divided by the channel's share of the weight; the lowest wins, and on
            // a tie the earlier channel. With a total of 1030 and 2 recent chunks each, weight 10
            // gives 206 and weight 20 gives 103, so the heavier one is next.
            float ratio = static_cast<float>(c->recent) /
                          (static_cast<float>(c->weight) / static_cast<float>(totalWeight));
            if (!best || ratio < bestRatio) {
                best = c.get();
                bestRatio = ratio;
            }
        }
        if (!best) break;
        if (!best->current) {
            uint32_t streamId = 0, timestamp = 0;
            std::unique_ptr<RtmpPacket> packet =
                best->pull ? best->pull(best->pullUser, best->tag, streamId, timestamp) : nullptr;
            if (!packet) {
                // Out for this round only. Each pass either finds a channel or rules one out, so
                // the loop ends; the marks are cleared below.
                best->ruledOut = true;
                continue;
            }
            best->current = std::move(packet);
            best->streamId = streamId;
            best->timestamp = timestamp - base;
            best->done = 0;
            progress = true;
        }
        chosen = best;
        break;
    }
    for (auto& c : channels)
        c->ruledOut = false;
    if (!chosen) return nullptr;
    ++chosen->recent;
    // history is a ring of the ids last served, with 0 for an unused slot. The id that drops out
    // gives back its count, so recent covers just the last kHistory chunks.
    if (uint32_t old = history[historyAt]) {
        for (auto& c : channels)
            if (c->id == old) {
                --c->recent;
                break;
            }
    }
    history[historyAt] = chosen->id;
    historyAt = (historyAt + 1) % kHistory;
    return chosen;
}

// Picks the shortest header the peer can complete from the previous one. After a full header at
// time 1000, a message of the same length, type and stream at 1023 takes format 2 with delta 23,
// and one at 1046 takes format 3. Another length or type takes format 1. A new stream id, a time
// running backwards or a last timestamp of 0 needs the full format 0.
bool ClientChunkWriter::buildChunkHeader(ChunkChannelState& c, bool first) {
    const RtmpPacket& packet = *c.current;
    uint32_t length = packet.length();
    uint8_t type = packet.type();
    int format = 3;
    if (first) {
        if (c.streamId == c.storedStreamId() && c.lastTimestamp != 0 &&
            c.timestamp >= c.lastTimestamp) {
            uint32_t delta = c.timestamp - c.lastTimestamp;
            if (length == c.storedLength() && type == c.storedType()) {
                format = c.effectiveTimestamp() == delta ? 3 : 2;
                if (format == 2) c.setStoredTimestamp(delta);
            } else {
                format = 1;
                c.setStoredTimestamp(delta);
                c.setStoredLength(length);
                c.stored[6] = type;
            }
        } else {
            format = 0;
            c.setStoredTimestamp(c.timestamp);
            c.setStoredLength(length);
            c.stored[6] = type;
            c.setStoredStreamId(c.streamId);
        }
    }
    size_t n = 0;
    uint8_t marker = static_cast<uint8_t>(format << 6);
    if (c.id < 64) {
        chunkHeader[n++] = static_cast<uint8_t>(marker | c.id);
    } else if (c.id < 320) {
        chunkHeader[n++] = marker;
        chunkHeader[n++] = static_cast<uint8_t>(c.id - 64);
    } else {
        chunkHeader[n++] = static_cast<uint8_t>(marker | 1);
        // Id 400 is sent as 336, low byte first: 80, then 1.
        chunkHeader[n++] = static_cast<uint8_t>((c.id - 64) & 0xFF);
        chunkHeader[n++] = static_cast<uint8_t>((c.id - 64) >> 8);
    }
    // Each shorter header is a prefix of the full one, so stored has to be up to date before this
    // copy.
    std::memcpy(chunkHeader + n, c.stored, kChunkHeaderSize[format]);
    n += kChunkHeaderSize[format];
    // Repeated on continuation chunks too, which is what ClientChunkReader expects when it reads
    // them.
    if (c.hasExtended()) {
        RtmpPacket::put32(chunkHeader + n, c.extended);
        n += 4;
    }
    chunkHeaderSize = n;
    chunkHeaderAt = 0;
    chunkPayload = std::min(chunkSize, length - c.done);
    chunkPayloadAt = 0;
    return true;
}

std::unique_ptr<RtmpPacket> ClientChunkWriter::finishChunk(ChunkChannelState& c) {
    current = nullptr;
    c.done += chunkPayload;
    uint32_t length = c.current->length();
    if (c.done < length) {
        // Audio that did not fit in one chunk asks for a larger chunk size, up to 1024: a 400-byte
        // message at size 128 asks for 400. raisedChunkSize remembers the request so that it is
        // not queued again while it waits.
        uint32_t wanted = std::min<uint32_t>(length, 1024);
        if (c.current->type() == RtmpPacket::Audio && chunkSize < wanted &&
            raisedChunkSize < wanted && sendChunkSize(wanted))
            raisedChunkSize = wanted;
        return nullptr;
    }
    c.lastTimestamp = c.timestamp;
    c.done = 0;
    std::unique_ptr<RtmpPacket> packet = std::move(c.current);
    // Other channels' finished packets go back to the caller, who then owns them; control packets
    // are used up here.
    if (&c != control.get()) return packet;
    if (packet->type() == RtmpPacket::SetChunkSize && packet->length() >= 4) {
        uint32_t size = RtmpPacket::get32(packet->payload());
        // The new size counts only once its message is fully written, because the peer must learn
        // of it before a larger chunk arrives.
        if (size >= 1 && size <= 0x7FFFFFFFu) chunkSize = size;
        if (raisedChunkSize <= chunkSize) raisedChunkSize = 0;
    } else if (packet->type() == RtmpPacket::Acknowledgement) {
        // The acknowledgement is out, so the flow limit in nextOutput() applies again.
        ackPending = false;
    }
    return nullptr;
}

// Writes at most one chunk or handshake part. progress becomes true when bytes went out or a
// message was pulled, even if null is returned, so null alone does not mean that there is nothing
// left to do.
std::unique_ptr<RtmpPacket> ClientChunkWriter::nextOutput(bool& progress) {
    ClientLockGuard hold(lock);
    progress = false;
    uint64_t before = written;
    if (handshake == 1) {
        // The version byte doubles as the mark that C0 and C1 are built, so a partial write does
        // not generate them again with a new time.
        if (c0c1[0] != 3) {
            uint32_t now = clock() & 0x7FFFFFFFu;
            c0c1[0] = 3;
            RtmpPacket::put32(c0c1 + 1, now);
            // Bytes 4-7 stay zero; even offsets from 8 follow the recurrence, odd ones zero.
            uint8_t d = static_cast<uint8_t>(now);
            for (size_t at = 8; at <= 1534; at += 2) {
                // Arithmetic is modulo 256: a time whose low byte is 0 gives 1, 118, 239 and so
                // on.
                d = static_cast<uint8_t>(117 * d + 1);
                c0c1[1 + at] = d;
            }
        }
        if (flush(c0c1, sizeof c0c1, c0c1At)) handshake = 2;
        progress = written != before;
        return nullptr;
    }
    if (handshake == 2) {
        // c2 is filled when readerEvent() gets S1; until then calls return without progress.
        // Chunks may follow C2 without waiting for S2.
        if (c2Ready && flush(c2, sizeof c2, c2At)) handshake = 3;
        progress = written != before;
        return nullptr;
    }
    if (!current) {
        // Checked only between chunks. With limit 300000 and window 250000, sending stops above
        // 2800000 bytes. A pending acknowledgement lifts the stop, as the peer may itself be
        // waiting for it.
        if (flowControl && !ackPending &&
            static_cast<int64_t>(written) > limit + 10 * static_cast<int64_t>(windowSize))
            return nullptr;
        ChunkChannelState* chosen = chooseChannel(progress);
        if (!chosen) return nullptr;
        // The header is built once per chunk; with current set, later calls go on from
        // chunkHeaderAt and chunkPayloadAt.
        buildChunkHeader(*chosen, chosen->done == 0);
        current = chosen;
    }
    ChunkChannelState& c = *current;
    bool whole = flush(chunkHeader, chunkHeaderSize, chunkHeaderAt);
    if (whole && chunkPayload) {
        size_t at = chunkPayloadAt;
        whole = flush(c.current->payload() + c.done, chunkPayload, at);
        chunkPayloadAt = static_cast<uint32_t>(at);
    }
    if (written != before) progress = true;
    if (!whole) return nullptr;
    return finishChunk(c);
}

void ClientChunkWriter::queueProtocolControl(std::unique_ptr<RtmpPacket> packet) {
    ClientLockGuard hold(lock);
    protocolQueue.pushBack(std::move(packet));
}

void ClientChunkWriter::queueUserControl(std::unique_ptr<RtmpPacket> packet) {
    ClientLockGuard hold(lock);
    userQueue.pushBack(std::move(packet));
}

bool ClientChunkWriter::sendChunkSize(uint32_t size) {
    if (size == 0 || size > 0x7FFFFFFFu) return false;
    uint8_t b[4];
    RtmpPacket::put32(b, size);
    auto packet = RtmpPacket::make(RtmpPacket::SetChunkSize, b, 4);
    if (!packet) return false;
    queueProtocolControl(std::move(packet));
    return true;
}

void ClientChunkWriter::sendWindowSize(uint32_t size) {
    uint8_t b[4];
    RtmpPacket::put32(b, size);
    queueProtocolControl(RtmpPacket::make(RtmpPacket::WindowSize, b, 4));
}

void ClientChunkWriter::sendAbort(uint32_t chunkStreamId) {
    uint8_t b[4];
    RtmpPacket::put32(b, chunkStreamId);
    queueProtocolControl(RtmpPacket::make(RtmpPacket::Abort, b, 4));
}

bool ClientChunkWriter::sendUserControl(const uint8_t* bytes, size_t count) {
    // A two-byte event number followed by one or two 32-bit values.
    if (count != 6 && count != 10) return false;
    auto packet = RtmpPacket::make(RtmpPacket::UserControl, bytes, static_cast<uint32_t>(count));
    if (!packet) return false;
    queueUserControl(std::move(packet));
    return true;
}

// Event 6 is a ping request and 7 its response, with the four time bytes echoed: 0 6 0 0 3 232 is
// answered by 0 7 0 0 3 232.
bool ClientChunkWriter::answerPing(const uint8_t* message, size_t count) {
    if (count < 6 || message[0] != 0 || message[1] != 6) return false;
    uint8_t answer[6];
    std::memcpy(answer, message, 6);
    answer[1] = 7;
    return sendUserControl(answer, 6);
}

// Type 0 sets the window, type 1 can only lower it, and other types count only if the last limit
// was of type 0. Sizes under 1000 are raised to 1000; zero and negative ones are ignored. The peer
// is told only when the window really changes.
void ClientChunkWriter::applyPeerBandwidth(int32_t size, uint8_t type) {
    if (size <= 0) return;
    uint32_t v = std::max<uint32_t>(static_cast<uint32_t>(size), 1000);
    uint32_t old = windowSize;
    if (type == 0) {
        windowSize = v;
        lastLimitHard = true;
    } else if (type == 1) {
        windowSize = std::min(windowSize, v);
        lastLimitHard = false;
    } else if (lastLimitHard && v != windowSize) {
        windowSize = v;
    }
    if (windowSize != old) {
        limit += windowSize;
        sendWindowSize(windowSize);
    }
}

void ClientChunkWriter::acknowledgementReceived(uint32_t sequence) {
    int64_t sentSince = static_cast<int64_t>(written) - static_cast<int64_t>(writtenAtAck);
    writtenAtAck = written;
    if (sequence < lastSequence) {
        // The peer's counter restarted: the total counts on from what it had acknowledged,
        // and so does the mark of this acknowledgement.
        const uint64_t restart = std::min<uint64_t>(written, lastSequence);
        written -= restart;
        writtenAtAck -= restart;
    }
    int64_t total = static_cast<int64_t>(written);
    lastSequence = sequence;
    uint32_t now = clock();
    // Unsigned subtraction stays right when the 32-bit clock wraps.
    uint64_t elapsed = (now - lastAckTime) & 0xFFFFFFFFu;
    int64_t allowed = static_cast<int64_t>(uint64_t{windowSize} * elapsed / 1000);
    lastAckTime = now;
    // What was sent beyond the window's rate per second. With 100000 bytes sent in 200 ms and a
    // window of 250000, 50000 were allowed and 50000 are excess.
    int64_t excess = std::max<int64_t>(sentSince - allowed, 0);
    int64_t w = windowSize;
    int64_t room = int64_t{sequence} + w - total;
    if (room < 0)
        limit = total;
    else
        limit = total + std::max(room - w / 2 + 1, w - excess);
}

// Answers the reader's events; false makes the reader fail for good.
bool ClientChunkWriter::readerEvent(ChunkEvent event, const uint8_t* data, size_t count,
                                    uint32_t value) {
    ClientLockGuard hold(lock);
    switch (event) {
    case ChunkEvent::AcknowledgementDue: {
        if (count < 4) return true;
        auto packet = RtmpPacket::make(RtmpPacket::Acknowledgement, data, 4);
        if (!packet) return true;
        protocolQueue.pushBack(std::move(packet));
        ackPending = true;
        return true;
    }
    case ChunkEvent::AcknowledgementReceived:
        acknowledgementReceived(value);
        return true;
    case ChunkEvent::Version:
        // Refuses versions 0 to 2. Those from 128 up pass here and are refused by the
        // LegacyVersion event that follows.
        return value > 2;
    case ChunkEvent::LegacyVersion:
        return false;
    case ChunkEvent::S1Received:
        if (count < sizeof c2) return false;
        // C2 is S1 sent back, with bytes 4 to 7 replaced by the time S1 took to arrive.
        std::memcpy(c2, data, sizeof c2);
        RtmpPacket::put32(c2 + 4, value);
        c2Ready = true;
        return true;
    case ChunkEvent::PeerBandwidth:
        if (count >= 5) applyPeerBandwidth(static_cast<int32_t>(RtmpPacket::get32(data)), data[4]);
        return true;
    case ChunkEvent::S2Received:
    case ChunkEvent::WindowSize:
    case ChunkEvent::UserControl:
        return true;
    }
    return true;
}

// Channels stay registered, and the handshake state and byte counts are kept. current is dropped
// so that no half-written chunk is resumed.
void ClientChunkWriter::clear() {
    ClientLockGuard hold(lock);
    protocolQueue.clear();
    userQueue.clear();
    current = nullptr;
    resetHistory();
}

int ClientChunkWriter::handshakeState() {
    ClientLockGuard hold(lock);
    return handshake;
}

uint32_t ClientChunkWriter::outgoingChunkSize() {
    ClientLockGuard hold(lock);
    return chunkSize;
}

uint32_t ClientChunkWriter::window() {
    ClientLockGuard hold(lock);
    return windowSize;
}

// Not the point where sending stops: nextOutput() lets ten more windows through.
int64_t ClientChunkWriter::sendLimit() {
    ClientLockGuard hold(lock);
    return limit;
}

// Can go down, because a restart of the peer's counter is subtracted from it.
uint64_t ClientChunkWriter::bytesWritten() {
    ClientLockGuard hold(lock);
    return written;
}

} // namespace sounder
