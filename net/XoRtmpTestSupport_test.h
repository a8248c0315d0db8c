#pragma once
// Helpers of the RTMP chunk-stream tests: a builder of chunk bytes, a harness that feeds
// bytes into an input stream and records its events, and a recording writer for the
// output stream.

#include "net/XoChunkInStream.h"
#include "net/XoChunkOutStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace rtmptest {

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(uint32_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

inline Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Chunk bytes as a peer sends them.
struct ChunkWriter {
    Bytes bytes;

    void raw(const Bytes& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    void raw(const uint8_t* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
    void u24(uint32_t v) {
        bytes.push_back(uint8_t(v >> 16));
        bytes.push_back(uint8_t(v >> 8));
        bytes.push_back(uint8_t(v));
    }
    void u32(uint32_t v) { raw(be32(v)); }

    void basic(int fmt, uint32_t id) {
        uint8_t top = static_cast<uint8_t>(fmt << 6);
        if (id < 64) {
            bytes.push_back(static_cast<uint8_t>(top | id));
        } else if (id < 320) {
            bytes.push_back(top);
            bytes.push_back(static_cast<uint8_t>(id - 64));
        } else {
            bytes.push_back(static_cast<uint8_t>(top | 1));
            bytes.push_back(static_cast<uint8_t>((id - 64) & 0xFF));
            bytes.push_back(static_cast<uint8_t>((id - 64) >> 8));
        }
    }
    // Timestamp field (3 bytes, 0xFFFFFF for large values); the extended timestamp follows
    // the rest of the header (see extended).
    void timestampField(uint32_t t) { u24(t >= 0xFFFFFF ? 0xFFFFFF : t); }
    void extended(uint32_t t) {
        if (t >= 0xFFFFFF) u32(t);
    }
    void fmt0(uint32_t id, uint32_t timestamp, uint32_t length, uint8_t type, uint32_t streamId) {
        basic(0, id);
        timestampField(timestamp);
        u24(length);
        bytes.push_back(type);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(streamId >> (8 * i)));
        extended(timestamp);
    }
    void fmt1(uint32_t id, uint32_t delta, uint32_t length, uint8_t type) {
        basic(1, id);
        timestampField(delta);
        u24(length);
        bytes.push_back(type);
        extended(delta);
    }
    void fmt2(uint32_t id, uint32_t delta) {
        basic(2, id);
        timestampField(delta);
        extended(delta);
    }
    // A whole message: an fmt-0 chunk, then fmt-3 chunks (repeating the extended
    // timestamp when there is one).
    void message(uint32_t id, uint32_t timestamp, uint8_t type, uint32_t streamId,
                 const Bytes& payload, uint32_t chunkSize = 128) {
        fmt0(id, timestamp, uint32_t(payload.size()), type, streamId);
        size_t done = 0;
        for (;;) {
            size_t n = std::min<size_t>(chunkSize, payload.size() - done);
            raw(payload.data() + done, n);
            done += n;
            if (done >= payload.size()) break;
            basic(3, id);
            extended(timestamp);
        }
    }
    void control(uint8_t type, const Bytes& body) { message(2, 0, type, 0, body); }
};

struct Event {
    int event;
    intptr_t a;
    intptr_t b;
    Bytes body; // payload of a message argument
};

inline bool eventCarriesMessage(int e) {
    return e == kChunkEventSendAck || e == kChunkEventAck || e == kChunkEventUserControl ||
           e == kChunkEventPeerBandwidth || e == kChunkEventType7;
}

// An input stream fed from byte vectors, recording its events.
struct InputHarness {
    XoInputStream input;
    std::vector<Event> events;
    std::vector<XoMessagePtr> messages;
    // Called for each event before it is recorded; answers the event.
    bool (*forward)(void* user, int event, intptr_t a, intptr_t b) = nullptr;
    void* forwardUser = nullptr;

    InputHarness() { input.getChunkInput().setEventCallback(&InputHarness::onEvent, this); }

    static bool onEvent(void* user, int event, intptr_t a, intptr_t b) {
        auto* self = static_cast<InputHarness*>(user);
        Event e{event, a, b, {}};
        if (eventCarriesMessage(event) && a) {
            auto* m = reinterpret_cast<XoMessage*>(a);
            e.body.assign(m->getPayloadData(), m->getPayloadData() + m->getLength());
        }
        self->events.push_back(std::move(e));
        return self->forward ? self->forward(self->forwardUser, event, a, b) : true;
    }

    // Feeds the bytes in pieces of step bytes; returns the messages that came.
    std::vector<XoMessagePtr> feed(const Bytes& bytes, size_t step = SIZE_MAX) {
        std::vector<XoMessagePtr> got;
        for (size_t at = 0; at < bytes.size() || bytes.empty();) {
            size_t n = std::min(step, bytes.size() - at);
            input.setBuffer(bytes.data() + at, static_cast<uint32_t>(n));
            bool more = false, broken = false;
            while (input.readMessage(more, broken))
                got.push_back(input.takeMessage());
            at += n;
            if (bytes.empty() || broken) break;
        }
        messages.insert(messages.end(), got.begin(), got.end());
        return got;
    }
    bool broken() { return input.getChunkInput().isBroken(); }
    int count(int event) const {
        int n = 0;
        for (const Event& e : events)
            if (e.event == event) ++n;
        return n;
    }
    const Event* last(int event) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->event == event) return &*it;
        return nullptr;
    }
};

inline Bytes payloadOf(const XoMessagePtr& m) {
    return Bytes(m->getPayloadData(), m->getPayloadData() + m->getLength());
}

// Records what the output stream writes; takes at most `limit` bytes per call.
struct RecordingWriter {
    Bytes bytes;
    std::vector<uint32_t> flags;
    uint32_t limit = UINT32_MAX;

    static uint32_t write(void* user, const uint8_t* data, uint32_t length, XoObject*,
                          uint32_t flags) {
        auto* self = static_cast<RecordingWriter*>(user);
        uint32_t n = (flags & XoChunkOutStream::kWriteAll) ? length : std::min(length, self->limit);
        self->bytes.insert(self->bytes.end(), data, data + n);
        self->flags.push_back(flags);
        return n;
    }
};

// A channel source over a queue of (message, stream id, timestamp).
struct Source {
    struct Entry {
        zym::MessagePtr message;
        uint32_t streamId;
        uint32_t timestamp;
    };
    std::deque<Entry> queue;
    bool repeat = false; // hand out the same message forever
    int taken = 0;

    static void next(zym::MessagePtr& message, void* user, int32_t, uint32_t& streamId,
                     uint32_t& timestamp) {
        auto* self = static_cast<Source*>(user);
        if (self->queue.empty()) return;
        message = self->queue.front().message;
        streamId = self->queue.front().streamId;
        timestamp = self->queue.front().timestamp;
        ++self->taken;
        if (!self->repeat) self->queue.pop_front();
    }
    void push(const XoMessagePtr& m, uint32_t streamId, uint32_t timestamp) {
        queue.push_back({zym::MessagePtr(m), streamId, timestamp});
    }
};

inline XoMessagePtr makeMessage(uint8_t type, const Bytes& payload, uint32_t timestamp = 0) {
    XoMessagePtr m(new XoMessage(uint32_t(payload.size()), nullptr));
    if (!payload.empty()) m->append(payload.data(), uint32_t(payload.size()));
    m->setType(type);
    m->setTimestamp(timestamp);
    return m;
}

} // namespace rtmptest

namespace rtmptest {

// One chunk as written on the wire, decoded.
struct Chunk {
    int fmt;
    uint32_t id;
    uint32_t basicLength;
    uint32_t timestampField;
    uint32_t extended; // 0 when absent
    uint32_t length;   // message length of the chunk stream
    uint8_t type;
    uint32_t streamId;
    Bytes payload;
};

// Splits chunk bytes (no version byte) into chunks, following Set Chunk Size messages on
// chunk stream 2. Stops at the first incomplete chunk.
inline std::vector<Chunk> decodeChunks(const Bytes& b, uint32_t chunkSize = 128) {
    struct Stream {
        uint32_t timestampField = 0, length = 0, streamId = 0, done = 0;
        uint8_t type = 0;
        Bytes message;
    };
    std::vector<Chunk> out;
    std::vector<Stream> streams(65600);
    size_t pos = 0;
    auto need = [&](size_t n) { return pos + n <= b.size(); };
    while (need(1)) {
        Chunk c{};
        size_t start = pos;
        c.fmt = b[pos] >> 6;
        uint32_t code = b[pos] & 0x3f;
        ++pos;
        if (code == 0) {
            if (!need(1)) break;
            c.id = 64 + b[pos++];
        } else if (code == 1) {
            if (!need(2)) break;
            c.id = 64 + b[pos] + 256u * b[pos + 1];
            pos += 2;
        } else {
            c.id = code;
        }
        c.basicLength = uint32_t(pos - start);
        Stream& s = streams[c.id];
        bool fresh = s.done >= s.length; // the previous message on this stream is complete
        static const int lengths[4] = {11, 7, 3, 0};
        if (!need(lengths[c.fmt])) break;
        if (c.fmt <= 2) s.timestampField = (b[pos] << 16) | (b[pos + 1] << 8) | b[pos + 2];
        if (c.fmt <= 1) {
            s.length = (b[pos + 3] << 16) | (b[pos + 4] << 8) | b[pos + 5];
            s.type = b[pos + 6];
        }
        if (c.fmt == 0)
            s.streamId =
                b[pos + 7] | (b[pos + 8] << 8) | (b[pos + 9] << 16) | (uint32_t(b[pos + 10]) << 24);
        pos += lengths[c.fmt];
        if (s.timestampField == 0xFFFFFF) {
            if (!need(4)) break;
            c.extended =
                (uint32_t(b[pos]) << 24) | (b[pos + 1] << 16) | (b[pos + 2] << 8) | b[pos + 3];
            pos += 4;
        }
        if (fresh) {
            s.done = 0;
            s.message.clear();
        }
        uint32_t n = std::min(s.length - s.done, chunkSize);
        if (!need(n)) break;
        c.payload.assign(b.begin() + pos, b.begin() + pos + n);
        s.message.insert(s.message.end(), c.payload.begin(), c.payload.end());
        pos += n;
        s.done += n;
        c.timestampField = s.timestampField;
        c.length = s.length;
        c.type = s.type;
        c.streamId = s.streamId;
        if (c.id == 2 && s.done == s.length && s.message.size() >= 4) {
            uint32_t value = (uint32_t(s.message[0]) << 24) | (s.message[1] << 16) |
                             (s.message[2] << 8) | s.message[3];
            if ((s.type & 0x5f) == 1) chunkSize = value;
            if ((s.type & 0x5f) == 2 && value < streams.size()) // abort
                streams[value].done = streams[value].length;
        }
        out.push_back(std::move(c));
    }
    return out;
}

} // namespace rtmptest
