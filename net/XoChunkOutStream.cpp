/*
 * Writes the sending half of an RTMP connection: messages from several channels are cut into
 * chunks and interleaved, with protocol control messages ahead of them. writeNext drives
 * everything by handshakeState: 1 sends S0 and S1, 2 sends S2, 3 sends chunks. For a chunk,
 * schedule picks a channel, chooseHeader fixes its headers, and writeChunk pushes the pieces out
 * through writePiece and writeRaw, keeping its place so that a writer that takes too little is
 * resumed on the next call. onInputEvent feeds in what the receiving side learns, above all the
 * acknowledgements that move the send limit. All of this shares one lock, which is taken again by
 * nested calls on the same thread.
 */
#include "net/XoChunkOutStream.h"

#include "core/XoAssert.h"
#include "core/XoMutexGuard.h"
#include "net/XoChunkOutHandshake.h"
#include "net/XoCrypto.h"
#include "net/XoNetGlobals.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <cstring>

using namespace xochunkout;

namespace {

// The timestamp value of a stored header: the 3-byte field, or the extended timestamp
// when the field is 0xFFFFFF.
uint32_t storedTimestamp(const XoChunkChannel* c) {
    uint32_t field = c->headerTimestampField();
    return field == 0xFFFFFF ? c->headerExtendedTimestamp() : field;
}

// Values from 0xFFFFFF up go to the extended field at offset 11, because 0xFFFFFF in the 3-byte
// field is the marker for it. So 0xFFFFFE is stored directly, while 0xFFFFFF is stored as the
// marker plus an extended value of 0xFFFFFF.
void setTimestampField(XoChunkChannel* c, uint32_t value) {
    if (value > 0xFFFFFE) {
        zym::Message::write24(c->header, 0xFFFFFF);
        zym::Message::write32(c->header + 11, value);
    } else {
        zym::Message::write24(c->header, value);
        std::memset(c->header + 11, 0, 4);
    }
}

} // namespace

XoChunkOutStream::XoChunkOutStream(uint8_t flags)
    : channels(nullptr), current(nullptr), control(nullptr), writer(nullptr),
      writerUser(nullptr), window{}, windowPosition(0), totalWeight(0),
      writeState(kWriteBasicHeader), basicHeader{0, 0, 0}, basicHeaderLength(0), fmt(0),
      pieceWritten(0), pieceLength(0), chunkSize(128), s0s1Written(0), eventCallback(nullptr),
      eventUser(nullptr), flowControl(1), peerWindow(kDefaultWindow), acknowledged(0), sent(0),
      ackPending(0), sentAtLastAck(0), sendLimit(kDefaultWindow), lastAckTick(xoTickCount()),
      handshakeState(0), s2Remaining(kBlock), version(3),
      clientMode(0), defaultBandwidths{kDefaultWindow, kDefaultWindow}, lastLimitHard(1),
      stallMultiplier(2), lock(true), schemeFlags(flags), encryptionDropped(0),
      peerDigestValid(0), keyArea{}, secretReady(0), s1{}, s1DigestPosition(0), paused(0),
      strict(0), s2Hash{}, c2Hash{}, hasS2Hash(0), hasC2Hash(0), stalled(0) {
    control = new XoChunkChannel;
    // The id 2 set above leads addChannel into its control branch, which puts this channel at the
    // head of the list before a producer can attach one.
    control->id = 2;
    control->setSource(&XoChunkOutStream::controlSource, this);
    addChannel(control, kControlWeight, 0);
}

XoChunkOutStream::~XoChunkOutStream() {
    // Nothing is written any more: a closed channel in the middle of a message goes too.
    current = nullptr;
    // Aborts queued by this call are never written; they go away with the queues. After it only
    // the control channel should remain, so the loop below reports a channel that was never
    // closed, and deletes it all the same.
    removeClosedChannels();
    while (channels) {
        XoChunkChannel* c = channels;
        channels = c->next;
        if (c != control) xoReportAssert(__FILE__, __LINE__);
        delete c;
    }
    std::memset(keyArea, 0, sizeof keyArea);
}

void XoChunkOutStream::setWriter(WriterFn callback, void* user) {
    XoMutexGuard guard(lock);
    writer = callback;
    writerUser = user;
}

void XoChunkOutStream::setEventCallback(XoChunkEventFn callback, void* user) {
    XoMutexGuard guard(lock);
    eventCallback = callback;
    eventUser = user;
}

bool XoChunkOutStream::raise(int event, intptr_t a, intptr_t b) {
    return eventCallback ? eventCallback(eventUser, event, a, b) : false;
}

// ---- channels ----

void XoChunkOutStream::resetWindow() {
    // Counts and ring are cleared together, because each nonzero ring entry stands for one unit in
    // the windowCount of the channel with that id. Starting all channels from zero also keeps a
    // newcomer from winning every round until it has caught up with the others.
    for (XoChunkChannel* c = channels; c; c = c->next)
        c->windowCount = 0;
    std::memset(window, 0, sizeof window);
    windowPosition = 0;
}

// On false the channel is not in the list, so the stream will not delete it.
bool XoChunkOutStream::addChannel(XoChunkChannel* channel, int32_t weight, int32_t sourceArgument) {
    if (!channel) return false;
    XoMutexGuard guard(lock);
    if (weight < 1) {
        xoReportAssert(__FILE__, __LINE__);
        weight = 1;
    }
    channel->sourceArgument = sourceArgument;
    channel->weight = weight;
    // The factor is the cost of one chunk in the scheduler's load: weight 1000 gives 10, weight
    // 500 gives 20, so the heavier channel can send twice as many chunks for the same load.
    channel->factor = 10000 / weight;
    if (channel->id == 2) {
        if (channels && channels->id == 2) {
            xoReportAssert(__FILE__, __LINE__);
            return false;
        }
        channel->next = channels;
        channels = channel;
    } else {
        uint32_t base = isEncryptedVersion(version) ? uint32_t(xoChunkChannelIdBase()) : 3;
        // The list is kept sorted by id, so the first gap is found in one walk. With ids 2, 3, 4
        // and 6 and a base of 3, the base moves to 4, then 5, and stops before 6: the new channel
        // gets id 5 and is linked in there, which keeps the order.
        XoChunkChannel** link = &channels;
        while (*link) {
            uint32_t id = (*link)->id;
            if (id > 2) {
                if (base < id) break;
                base = id + 1;
            }
            link = &(*link)->next;
        }
        if (base > kMaxChannelId) {
            xoReportAssert(__FILE__, __LINE__);
            return false;
        }
        channel->id = base;
        channel->next = *link;
        *link = channel;
    }
    resetWindow();
    totalWeight += weight;
    return true;
}

void XoChunkOutStream::closeChannel(XoChunkChannel* channel) {
    if (!channel) return;
    XoMutexGuard guard(lock);
    if (channel == control) {
        xoReportAssert(__FILE__, __LINE__);
        return;
    }
    // Only a mark is set here, since the channel may be in the middle of a chunk;
    // removeClosedChannels unlinks and deletes it when the scheduler next runs.
    channel->closed = 1;
}

void XoChunkOutStream::removeClosedChannels() {
    bool removed = false;
    XoChunkChannel** link = &channels;
    while (*link) {
        XoChunkChannel* c = *link;
        // The current channel stays even when closed, because its chunk must be completed before
        // other bytes may follow. It goes in a later pass, once writeChunk has cleared current.
        if (!c->closed || c == control || c == current) {
            link = &c->next;
            continue;
        }
        // The peer may hold part of this message, and the Abort tells it to discard that part. It
        // lands in the high-priority queue, which is why schedule looks at that queue again after
        // this call.
        if (c->messageOut) sendAbort(c->id);
        totalWeight -= c->weight;
        *link = c->next;
        delete c;
        removed = true;
    }
    if (removed) resetWindow();
}

// ---- control messages ----

bool XoChunkOutStream::queueMessage(const XoMessagePtr& message, uint8_t type, bool high) {
    if (!message) return false;
    message->setType(type);
    std::deque<XoMessagePtr>& queue = high ? highQueue : lowQueue;
    // Types 1, 3 and 5 carry a single value of which only the latest matters. If chunk sizes 1024
    // and 4096 are queued before either is written, one message with 4096 goes out, in the place
    // of the first. Aborts (type 2) are all kept, since each may name another channel.
    if (high && (type == 1 || type == 3 || type == 5) && message->getSize() >= 4) {
        // A newer value supersedes one that is still waiting.
        for (XoMessagePtr& queued : queue) {
            if (queued->getType() == type && queued->getSize() >= 4 && queued->getLength() >= 4) {
                std::memcpy(queued->getPayloadData(), message->getPayloadData(), 4);
                return true;
            }
        }
    }
    if (!high && queue.size() >= kMaxLowQueue) return false;
    queue.push_back(message);
    return true;
}

bool XoChunkOutStream::queueControl(uint8_t type, const uint8_t* body, uint32_t length, bool high) {
    XoMessagePtr message(nullptr);
    try {
        message = new XoMessage(length, nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (length > 0 && !message->append(body, length)) return false;
    // Some callers hold the lock already, such as schedule and writeChunk by way of sendAbort and
    // sendChunkSize, so the lock has to admit its own thread a second time.
    XoMutexGuard guard(lock);
    return queueMessage(message, type, high);
}

// Queues the announcement only. The stream's own chunkSize changes in writeChunk once this message
// has been written, so that chunks ahead of it still have the size the peer expects.
bool XoChunkOutStream::sendChunkSize(uint32_t size) {
    uint8_t body[4];
    zym::Message::write32(body, size);
    return queueControl(1, body, 4, true);
}

bool XoChunkOutStream::sendAbort(uint32_t id) {
    uint8_t body[4];
    zym::Message::write32(body, id);
    return queueControl(2, body, 4, true);
}

bool XoChunkOutStream::sendWindowAckSize(uint32_t size) {
    uint8_t body[4];
    zym::Message::write32(body, size);
    return queueControl(5, body, 4, true);
}

bool XoChunkOutStream::sendUserControl(const uint8_t* data, uint32_t length) {
    if (length == 0) xoReportAssert(__FILE__, __LINE__);
    return queueControl(4, data, length, false);
}

bool XoChunkOutStream::sendType7(const uint8_t* data, uint32_t length) {
    if (length == 0) xoReportAssert(__FILE__, __LINE__);
    return queueControl(7, data, length, false);
}

bool XoChunkOutStream::queueUserControl(const XoMessagePtr& message) {
    XoMutexGuard guard(lock);
    return queueMessage(message, 4, false);
}

bool XoChunkOutStream::queueType7(const XoMessagePtr& message) {
    XoMutexGuard guard(lock);
    return queueMessage(message, 7, false);
}

void XoChunkOutStream::controlSource(zym::MessagePtr& message, void* user, int32_t, uint32_t&,
                                     uint32_t&) {
    auto* self = static_cast<XoChunkOutStream*>(user);
    XoMutexGuard guard(self->lock);
    // High-priority messages go first, and low-priority ones are handed out only when none of
    // those wait. The stream id and timestamp are left at the 0 that takeFromSource sets.
    std::deque<XoMessagePtr>& queue = !self->highQueue.empty() ? self->highQueue : self->lowQueue;
    if (queue.empty()) return;
    message = queue.front();
    queue.pop_front();
}

// ---- flow control ----

void XoChunkOutStream::setBandwidth(uint32_t windowSize, uint32_t bandwidth, int limitType) {
    if (windowSize > 0) {
        uint32_t w = std::max<uint32_t>(windowSize, 1000);
        uint32_t newWindow;
        {
            XoMutexGuard guard(lock);
            uint32_t old = peerWindow;
            // Type 0 is a hard limit and is taken as it is; type 1 is soft and can only lower the
            // window; other types count only if the last limit was hard. From 2500000, a soft
            // 3000000 changes nothing and a soft 1000000 is taken; a following type 2 request is
            // then ignored until a hard limit has come.
            if (limitType == 0 || limitType == 1) {
                lastLimitHard = limitType == 0 ? 1 : 0;
                if (limitType == 0 || w < peerWindow) peerWindow = w;
            } else if (lastLimitHard && w != peerWindow) {
                peerWindow = w;
            }
            if (peerWindow != old) sendLimit += peerWindow;
            newWindow = peerWindow;
        }
        // The resulting window is announced even when it has not changed.
        sendWindowAckSize(newWindow);
    }
    if (bandwidth > 0) {
        uint8_t body[5];
        zym::Message::write32(body, std::max<uint32_t>(bandwidth, 1000));
        body[4] = static_cast<uint8_t>(limitType);
        queueControl(6, body, 5, true);
    }
}

void XoChunkOutStream::setBandwidths(uint32_t windowSize, uint32_t bandwidth) {
    uint32_t a, b;
    {
        XoMutexGuard guard(lock);
        // Values up to 1000 leave the stored default alone, so 0 means "keep the last one". The
        // call below uses limit type 2, so the window part takes effect only while the last limit
        // was hard.
        if (windowSize > 1000) defaultBandwidths[0] = windowSize;
        if (bandwidth > 1000) defaultBandwidths[1] = bandwidth;
        a = defaultBandwidths[0];
        b = defaultBandwidths[1];
    }
    setBandwidth(a, b, 2);
}

// Works out a new send limit from the peer's byte count. The caller holds the lock and has checked
// that body has at least 4 bytes.
void XoChunkOutStream::onAcknowledgement(const uint8_t* body) {
    uint32_t now = xoTickCount();
    uint32_t previous = acknowledged;
    uint32_t sentSince = sent - sentAtLastAck;
    sentAtLastAck = sent;
    stalled = 0;
    acknowledged = zym::Message::read32(body);
    if (acknowledged < previous) {
        sent -= previous;
        sendLimit = 0;
    }
    // The window is read as bytes per second: the grant is what could have been sent at that rate
    // since the last acknowledgement. The product needs 64 bits, as 2500000 times 2000 ms is
    // already beyond 32. What was sent above the grant becomes the excess, which shrinks the next
    // allowance.
    uint64_t grant = uint64_t(peerWindow) * ((now - lastAckTick) & 0x7FFFFFFFu) / 1000;
    lastAckTick = now;
    uint32_t excess = grant < sentSince ? sentSince - static_cast<uint32_t>(grant) : 0;
    // x is the room left in the window after the bytes still unacknowledged. With W 2500000,
    // 1000000 acknowledged, 1500000 sent, all since the last acknowledgement 200 ms ago, x is
    // 2000000, the grant 500000 and the excess 1000000. Then a is 750001 and b is 1500000, so the
    // limit becomes 1500000 + 1500000 = 3000000.
    int32_t x = static_cast<int32_t>(acknowledged - sent + peerWindow);
    int32_t limit;
    if (x < 0) {
        limit = 0;
    } else {
        int32_t a = static_cast<int32_t>(uint32_t(x) - peerWindow / 2 + 1);
        int32_t b = static_cast<int32_t>(peerWindow - excess);
        limit = std::max(a, b);
    }
    sendLimit = static_cast<uint32_t>(limit) + sent;
}

// The meaning of a and b depends on the event: a pointer cast to an integer for some, a plain
// number for others. True means the event belongs to this side, even where nothing came of it.
bool XoChunkOutStream::onInputEvent(int event, intptr_t a, intptr_t b) {
    XoMutexGuard guard(lock);
    switch (event) {
    case kChunkEventSendAck: {
        XoMessagePtr message(reinterpret_cast<XoMessage*>(a));
        queueMessage(message, 3, true);
        // Lifts the stall check in writeNext until writeChunk has written the acknowledgement.
        // Without it, two ends that are both stalled could each wait for an acknowledgement the
        // other is not allowed to send.
        ackPending = 1;
        return true;
    }
    case kChunkEventAck: {
        auto* message = reinterpret_cast<XoMessage*>(a);
        if (message && message->getLength() >= 4) onAcknowledgement(message->getPayloadData());
        return true;
    }
    case kChunkEventVersion:
        return setVersion(static_cast<int>(a));
    case kChunkEventC1:
        onPeerC1(reinterpret_cast<const uint8_t*>(a), static_cast<uint32_t>(b));
        return true;
    case kChunkEventC2:
        onPeerC2(reinterpret_cast<const uint8_t*>(a));
        return true;
    case kChunkEventPeerBandwidth: {
        auto* message = reinterpret_cast<XoMessage*>(a);
        if (message && message->getLength() >= 5) {
            const uint8_t* body = message->getPayloadData();
            // Bandwidth 0 keeps setBandwidth from sending a Set Peer Bandwidth of our own in
            // reply; only the window announcement goes out.
            setBandwidth(zym::Message::read32(body), 0, body[4]);
        }
        return true;
    }
    case kChunkEventWindowSize:
        return true;
    case kChunkEventSetup:
        if (a && b)
            startEncryption(reinterpret_cast<const uint8_t*>(a),
                            *reinterpret_cast<const uint32_t*>(b));
        return true;
    case kChunkEventSetupFlags:
        if (a) schemeFlags = *reinterpret_cast<const uint8_t*>(a);
        if (b) version = *reinterpret_cast<const uint8_t*>(b);
        return true;
    default:
        return false;
    }
}

// ---- scheduling ----

void XoChunkOutStream::takeFromSource(XoChunkChannel* c) {
    zym::MessagePtr message;
    uint32_t streamId = 0;
    uint32_t timestamp = 0;
    // The source runs with the stream's lock held, and a stream id or timestamp it does not set
    // stays 0.
    if (c->source) c->source(message, c->sourceUser, c->sourceArgument, streamId, timestamp);
    if (message) {
        // The filter bit belongs to a single message. chooseHeader sets it again when the new
        // message has the flag and its header carries a type byte.
        c->header[6] &= static_cast<uint8_t>(~zym::Message::kFilterBit);
        c->messageStarted = 1;
        c->outStreamId = streamId;
        c->outTimestamp = timestamp;
        c->bytesDone = 0;
        c->messageOut = std::move(message);
    } else {
        // The channel's lock is taken inside the stream's lock. Code that holds a channel's lock
        // must not wait for the stream's, or the two threads can block each other.
        XoMutexGuard guard(c->lock);
        c->sourceExhausted = 1;
    }
}

XoChunkChannel* XoChunkOutStream::chooseControl() {
    // An unfinished control message is continued before a new one is taken, since a chunk stream
    // carries one message at a time. Chunks chosen this way bypass the window of the last 100;
    // low-priority control messages pass through the weighted choice like other channels.
    if (!control->messageOut) takeFromSource(control);
    if (!control->messageOut) {
        xoReportAssert(__FILE__, __LINE__);
        return nullptr;
    }
    return control;
}

// Picks the channel for the next chunk, or null when nothing can be sent. The caller holds the
// lock, and no chunk may be in progress.
XoChunkChannel* XoChunkOutStream::schedule() {
    if (!highQueue.empty()) return chooseControl();
    if (!channels) return nullptr;
    removeClosedChannels();
    // An Abort for a channel just removed goes out first.
    if (!highQueue.empty()) return chooseControl();
    for (XoChunkChannel* c = channels; c; c = c->next)
        c->notReady = 0;
    // Each pass either returns or marks one more channel as not ready, so the loop ends after at
    // most one pass per channel.
    for (;;) {
        XoChunkChannel* best = nullptr;
        int64_t bestLoad = 0;
        for (XoChunkChannel* c = channels; c; c = c->next) {
            if (c->notReady) continue;
            // The lowest load wins, and a tie goes to the channel earlier in the list. With
            // weights 1000 and 500 the factors are 10 and 20; counts of 40 and 10 give loads of
            // 400 and 200, so the second channel sends.
            int64_t load = int64_t(c->windowCount) * c->factor;
            if (!best || load < bestLoad) {
                best = c;
                bestLoad = load;
            }
        }
        // The queue can have gained an Abort inside this loop, from a message whose payload was
        // marked as aborted.
        if (!best) return highQueue.empty() ? nullptr : chooseControl();
        XoChunkChannel* c = best;
        if (!c->messageOut) takeFromSource(c);
        if (c->messageOut) {
            zym::Message* m = c->messageOut.get();
            const XoMemoryPtr& payload = m->getPayload();
            if (payload && payload->getAbortMark() > 0) {
                sendAbort(c->id);
                c->messageOut = nullptr;
                c->messageStarted = 0;
            } else {
                uint32_t length = m->getLength();
                // A message that is still being filled may send only full chunks, as a chunk once
                // begun must be completed. With size 1000, chunk size 128 and 896 bytes done, a
                // length of 950 has to wait: the last 104 bytes go out when all 1000 are there.
                if (length < m->getSize() &&
                    (length < c->bytesDone || length - c->bytesDone < chunkSize))
                    c->notReady = 1;
            }
        }
        if (c->messageOut && !c->notReady) {
            ++c->windowCount;
            // The slot about to be reused holds the oldest of the last 100 choices, so its channel
            // loses one from its count. An id of 0 marks a slot not filled since the last reset.
            uint32_t old = window[windowPosition];
            if (old != 0) {
                for (XoChunkChannel* o = channels; o; o = o->next) {
                    if (o->id == old) {
                        if (o->windowCount > 0) --o->windowCount;
                        break;
                    }
                }
            }
            if (c->id == 0) xoReportAssert(__FILE__, __LINE__);
            window[windowPosition] = c->id;
            windowPosition = (windowPosition + 1) % 100;
            return c;
        }
        c->notReady = 1;
    }
}

void XoChunkOutStream::chooseHeader(XoChunkChannel* c) {
    zym::Message* m = c->messageOut.get();
    // A later chunk of the same message needs no header fields, hence fmt 3.
    if (!c->messageStarted) {
        fmt = 3;
    } else {
        c->messageStarted = 0;
        c->bytesDone = 0;
        int32_t delta = static_cast<int32_t>(c->outTimestamp - c->timestamp);
        uint8_t type = m->getTypeByte();
        // A shorter header works with a time delta, so it needs the same message stream, a nonzero
        // previous timestamp and a time that does not run backwards. Otherwise the full fmt 0
        // header with the absolute timestamp is written.
        if (c->headerStreamId() == c->outStreamId && c->timestamp != 0 && delta >= 0) {
            if (c->headerLength() == m->getSize() && c->headerType() == type) {
                // The peer applies the last delta again on fmt 3. For equal type and size at times
                // 1000, 1020 and 1040, the first goes as fmt 0, the second as fmt 2 storing 20,
                // and the third as fmt 3 because its delta is 20 again.
                if (storedTimestamp(c) == uint32_t(delta)) {
                    fmt = 3;
                } else {
                    fmt = 2;
                    setTimestampField(c, uint32_t(delta));
                }
            } else {
                fmt = 1;
                c->header[6] = type;
                zym::Message::write24(c->header + 3, m->getSize());
                setTimestampField(c, uint32_t(delta));
            }
        } else {
            fmt = 0;
            c->header[6] = type;
            uint32_t sid = c->outStreamId;
            // The message stream id goes out lowest byte first.
            c->header[7] = uint8_t(sid);
            c->header[8] = uint8_t(sid >> 8);
            c->header[9] = uint8_t(sid >> 16);
            c->header[10] = uint8_t(sid >> 24);
            zym::Message::write24(c->header + 3, m->getSize());
            setTimestampField(c, c->outTimestamp);
        }
        if (fmt <= 1 && m->getFilterFlag()) c->header[6] |= zym::Message::kFilterBit;
    }
    uint32_t id = c->id;
    if (id < 2 || id > kMaxChannelId) xoReportAssert(__FILE__, __LINE__);
    uint8_t top = static_cast<uint8_t>(fmt << 6);
    // The id decides the length of the basic header. With fmt 1, id 5 becomes the single byte
    // 0x45; id 100 becomes 0x40 and 36; id 400 becomes 0x41, 0x50, 0x01, as 400 - 64 is 0x150. The
    // largest id, 65599, just fills the two bytes.
    if (id < 64) {
        basicHeader[0] = static_cast<uint8_t>(top | id);
        basicHeaderLength = 1;
    } else if (id < 320) {
        basicHeader[0] = top;
        basicHeader[1] = static_cast<uint8_t>(id - 64);
        basicHeaderLength = 2;
    } else {
        basicHeader[0] = static_cast<uint8_t>(top | 1);
        basicHeader[1] = static_cast<uint8_t>((id - 64) & 0xFF);
        basicHeader[2] = static_cast<uint8_t>((id - 64) >> 8);
        basicHeaderLength = 3;
    }
}

// ---- writing ----

uint32_t XoChunkOutStream::writeRaw(const uint8_t* data, uint32_t length, XoObject* object,
                                    uint32_t flags) {
    if (!writer || length == 0) return 0;
    uint32_t taken = writer(writerUser, data, length, object, flags);
    if (taken > length) {
        xoReportAssert(__FILE__, __LINE__);
        taken = length;
    }
    // The count that flow control compares with the send limit covers each byte taken here,
    // headers and S2 included, and wraps at 2^32.
    sent += taken;
    return taken;
}

bool XoChunkOutStream::writePiece(const uint8_t* data, uint32_t flags, XoObject* object,
                                  bool& progress) {
    // True means that the piece is complete, at once for an empty one. On false the caller must
    // return and later call again with the same data, as pieceWritten marks where to go on.
    if (pieceWritten >= pieceLength) return true;
    if ((flags & kWriteOwnBlock) && pieceWritten > 0) xoReportAssert(__FILE__, __LINE__);
    uint32_t remaining = pieceLength - pieceWritten;
    const uint8_t* from = data + pieceWritten;
    uint32_t taken;
    // Handshake bytes stay in clear even if the cipher exists already.
    if (rc4Out && handshakeState == 3) {
        uint32_t produced = remaining;
        if (flags & kWriteOwnBlock) {
            uint8_t* own = const_cast<uint8_t*>(from);
            if (!rc4Out->encrypt(own, remaining, own, produced)) {
                xoReportAssert(__FILE__, __LINE__);
                return false;
            }
            taken = writeRaw(own, remaining, object, flags);
        } else {
            // The writer keeps no reference to a scratch block it takes whole; a block it
            // kept is left to it.
            if (!scratch || scratch->getRefCount() > 1 || scratch->getCapacity() < remaining) {
                try {
                    // At least 4096 bytes, so that a block first needed for a header of a few
                    // bytes can serve small payload pieces too.
                    scratch = XoMemoryPtr(std::max<uint32_t>(remaining, 4096), nullptr);
                } catch (const std::bad_alloc&) {
                    xoReportAssert(__FILE__, __LINE__);
                    return false;
                }
            }
            uint8_t* copy = scratch->getData();
            if (!rc4Out->encrypt(from, remaining, copy, produced)) {
                xoReportAssert(__FILE__, __LINE__);
                return false;
            }
            scratch->setLength(remaining);
            // Encrypting has moved the keystream on, so the writer has to take everything. A
            // remainder would be encrypted again with later keystream bytes, and the peer could
            // not decode it.
            taken = writeRaw(copy, remaining, scratch.get(), flags | kWriteAll);
            if (taken != remaining) xoReportAssert(__FILE__, __LINE__);
        }
    } else {
        taken = writeRaw(from, remaining, object, flags);
    }
    if (taken > 0) progress = true;
    pieceWritten += taken;
    return pieceWritten >= pieceLength;
}

// Carries the current chunk through its four steps until it is complete or the writer takes too
// little. Null therefore does not mean failure: it is also the result for a chunk that does not
// end its message, and for control messages.
zym::MessagePtr XoChunkOutStream::writeChunk(bool& progress) {
    XoChunkChannel* c = current;
    zym::Message* m = c->messageOut.get();
    for (;;) {
        switch (writeState) {
        case kWriteBasicHeader:
            if (!writePiece(basicHeader, kWriteHeader, nullptr, progress)) return nullptr;
            writeState = kWriteMessageHeader;
            pieceWritten = 0;
            pieceLength = XoChunkChannel::kMessageHeaderLength[fmt];
            break;
        case kWriteMessageHeader:
            if (!writePiece(c->header, kWriteHeader, nullptr, progress)) return nullptr;
            writeState = kWriteExtended;
            pieceWritten = 0;
            // The test reads the stored header, so fmt 3 chunks, which have no timestamp field of
            // their own, repeat the extended timestamp too.
            pieceLength = c->headerTimestampField() == 0xFFFFFF ? 4 : 0;
            break;
        case kWriteExtended: {
            if (!writePiece(c->header + 11, kWriteHeader, nullptr, progress)) return nullptr;
            writeState = kWritePayload;
            pieceWritten = 0;
            uint32_t present = std::min(m->getLength(), m->getSize());
            // The piece length is fixed here for the whole chunk. A complete message of 300 bytes
            // with chunk size 128 goes out as 128, 128 and 44.
            pieceLength = present > c->bytesDone ? std::min(present - c->bytesDone, chunkSize) : 0;
            break;
        }
        case kWritePayload: {
            const uint8_t* data = m->getPayloadData();
            if (pieceLength > 0 && !data) {
                xoReportAssert(__FILE__, __LINE__);
                return nullptr;
            }
            if (!writePiece(data + c->bytesDone, 0, m, progress)) return nullptr;
            // Added only when the piece is complete; until then the position is bytesDone plus
            // pieceWritten.
            c->bytesDone += pieceLength;
            zym::MessagePtr result;
            if (c->bytesDone >= m->getSize()) {
                // Moved on only at the end of a message, so the next delta counts from the last
                // message that was fully sent.
                c->timestamp = c->outTimestamp;
                if (c == control) {
                    uint8_t type = m->getType();
                    // The new size holds from the next chunk on, as the peer has now been told.
                    // The minimum of 1 keeps payload pieces from being empty for ever.
                    if (type == 1 && m->getLength() >= 4)
                        chunkSize =
                            std::max<uint32_t>(zym::Message::read32(m->getPayloadData()), 1);
                    else if (type == 3)
                        ackPending = 0;
                    else if (type < 1 || type > 7)
                        xoReportAssert(__FILE__, __LINE__);
                } else {
                    result = c->messageOut;
                }
                c->messageOut = nullptr;
            } else if (m->getType() == zym::Message::kAudio) {
                // This audio message did not fit in one chunk, so a larger size is announced for
                // what follows. A 700-byte message at chunk size 128 queues a size of 700;
                // requests from here stop at 1024.
                uint32_t e = std::min<uint32_t>(m->getSize(), 1024);
                if (chunkSize < e) sendChunkSize(e);
            }
            current = nullptr;
            writeState = kWriteBasicHeader;
            return result;
        }
        default:
            xoReportAssert(__FILE__, __LINE__);
            current = nullptr;
            writeState = kWriteBasicHeader;
            return nullptr;
        }
    }
}

void XoChunkOutStream::writeS2(bool& progress) {
    uint32_t done = kBlock - s2Remaining;
    uint32_t taken = writeRaw(s2.get() + done, s2Remaining, nullptr, kWriteAll | kWriteOwnBlock);
    if (taken > 0) progress = true;
    s2Remaining -= taken;
    if (s2Remaining > 0) return;
    // Encryption starts only after the last byte of S2, which itself goes out in clear. The key is
    // an HMAC-SHA256 over the peer's public key and the shared secret, and kBlock is passed as the
    // keystream skip. Without a usable secret encryption is dropped, yet the handshake still
    // completes.
    if (dh) {
        if (secretUsable()) {
            uint8_t key[kDigest];
            xoHmacSha256(keyArea + kPeerKey, kKey, keyArea + kSecret, kKey, key);
            startEncryption(key, kBlock);
        } else {
            dropEncryption();
        }
    }
    s2.reset();
    handshakeState = 3;
}

zym::MessagePtr XoChunkOutStream::writeNext(bool& progress) {
    XoMutexGuard guard(lock);
    progress = false;
    if (handshakeState == 3) {
        if (paused) return nullptr;
        // Stalled when S is more than M x W past L; the distance is taken modulo 2^32 so
        // that the rule holds across the wrap of the counters.
        if (flowControl && !ackPending &&
            int64_t(static_cast<int32_t>(sent - sendLimit)) >
                int64_t(stallMultiplier) * peerWindow) {
            // With a multiplier of 2, a window of 2500000 and a limit of 4000000, sending stops
            // once more than 9000000 bytes have gone out. A chunk in progress is held as well, and
            // the flag stays set until an acknowledgement arrives.
            stalled = 1;
            return nullptr;
        }
        // A chunk begun in an earlier call is finished first, since bytes of two chunks must not
        // mix.
        if (!current) {
            XoChunkChannel* c = schedule();
            if (!c) return nullptr;
            current = c;
            chooseHeader(c);
            writeState = kWriteBasicHeader;
            pieceWritten = 0;
            pieceLength = basicHeaderLength;
        }
        return writeChunk(progress);
    }
    if (handshakeState == 1) {
        progress = writeS0S1(version);
        // Versions 3, 6 and 8 go on to S2, which waits in state 2 until its block exists; other
        // versions start with chunks right away.
        handshakeState = (version == 3 || version == 6 || version == 8) ? 2 : 3;
    } else if (handshakeState == 2 && s2) {
        writeS2(progress);
    }
    return nullptr;
}

void XoChunkOutStream::pause() {
    XoMutexGuard guard(lock);
    // Holds back chunks only; writeNext still performs the handshake steps while paused.
    paused = 1;
}

void XoChunkOutStream::resume() {
    XoMutexGuard guard(lock);
    paused = 0;
}

bool XoChunkOutStream::isStalled() {
    XoMutexGuard guard(lock);
    return stalled != 0;
}

void XoChunkOutStream::setStallMultiplier(uint32_t multiplier) {
    XoMutexGuard guard(lock);
    // With 0 the stream stalls as soon as the bytes sent pass the send limit.
    stallMultiplier = multiplier;
}

// ---- state ----

int XoChunkOutStream::getHandshakeState() {
    XoMutexGuard guard(lock);
    return handshakeState;
}

int XoChunkOutStream::getVersion() {
    XoMutexGuard guard(lock);
    return version;
}

uint32_t XoChunkOutStream::getChunkSize() {
    XoMutexGuard guard(lock);
    return chunkSize;
}

uint32_t XoChunkOutStream::getPeerWindow() {
    XoMutexGuard guard(lock);
    return peerWindow;
}

uint32_t XoChunkOutStream::getSendLimit() {
    XoMutexGuard guard(lock);
    return sendLimit;
}

uint32_t XoChunkOutStream::getBytesSent() {
    XoMutexGuard guard(lock);
    return sent;
}

bool XoChunkOutStream::isEncrypting() {
    XoMutexGuard guard(lock);
    // Tells that a cipher exists; pieces are encrypted only once the handshake state is 3 as well.
    return rc4Out != nullptr;
}

bool XoChunkOutStream::isEncryptionDropped() {
    XoMutexGuard guard(lock);
    return encryptionDropped != 0;
}

bool XoChunkOutStream::isPeerDigestValid() {
    XoMutexGuard guard(lock);
    return peerDigestValid != 0;
}
