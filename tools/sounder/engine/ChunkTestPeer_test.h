#pragma once
// Test helpers: a client link over memory (writer and reader wired as the transport wires
// them), and the server's side of the wire written independently of the client's code.
#include "tools/sounder/engine/ClientChunkReader.h"
#include "tools/sounder/engine/ClientChunkWriter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sounder::test {

using Bytes = std::vector<uint8_t>;

inline uint32_t fakeNow = 1000;
inline uint32_t fakeClock() {
    return fakeNow;
}

// Takes what the writer offers, at most maxPerCall bytes a call.
struct Wire {
    Bytes bytes;
    size_t maxPerCall = SIZE_MAX;
    static size_t output(void* user, const uint8_t* data, size_t count) {
        auto* self = static_cast<Wire*>(user);
        size_t n = std::min(count, self->maxPerCall);
        self->bytes.insert(self->bytes.end(), data, data + n);
        return n;
    }
};

// Hands the reader bytes[pos, end), at most maxPerCall a call.
struct Source {
    Bytes bytes;
    size_t pos = 0;
    size_t end = 0;
    size_t maxPerCall = SIZE_MAX;
    void add(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        end = bytes.size();
    }
    static size_t input(void* user, uint8_t* into, size_t count) {
        auto* self = static_cast<Source*>(user);
        size_t n = std::min({count, self->end - self->pos, self->maxPerCall});
        std::memcpy(into, self->bytes.data() + self->pos, n);
        self->pos += n;
        return n;
    }
};

struct Message {
    uint32_t chunkStream = 0;
    uint8_t type = 0;
    uint32_t streamId = 0;
    uint32_t timestamp = 0;
    Bytes payload;
    int format = 0; // of the message's first chunk (server parser only)
    bool operator==(const Message& o) const {
        return type == o.type && streamId == o.streamId && timestamp == o.timestamp &&
               payload == o.payload;
    }
};

inline Message messageOf(const RtmpPacket& p) {
    Message m;
    m.type = p.type();
    m.streamId = p.streamId();
    m.timestamp = p.timestamp();
    m.payload.assign(p.payload(), p.payload() + p.length());
    return m;
}

// The client's two halves, wired as its link wires them: every reader event but user
// control goes to the writer; a ping request is answered.
struct ClientLink {
    explicit ClientLink(uint32_t base = 0)
        : writer(&Wire::output, &wire, &fakeClock, base),
          reader(&Source::input, &source, &ClientLink::event, this, &fakeClock) {}

    static bool event(void* user, ChunkEvent e, const uint8_t* data, size_t count, uint32_t value) {
        auto* self = static_cast<ClientLink*>(user);
        self->events.push_back(e);
        if (e == ChunkEvent::UserControl) {
            self->userControls.emplace_back(data, data + count);
            self->writer.answerPing(data, count);
            return true;
        }
        return self->writer.readerEvent(e, data, count, value);
    }
    // Runs the writer until it makes no progress; the messages it hands back.
    std::vector<Message> pump() {
        std::vector<Message> done;
        for (;;) {
            bool progress = false;
            auto p = writer.nextOutput(progress);
            if (p) done.push_back(messageOf(*p));
            if (!progress && !p) break;
        }
        return done;
    }
    // Reads everything available, then checks for a due acknowledgement.
    std::vector<Message> drain() {
        std::vector<Message> got;
        bool more = true;
        while (more) {
            auto p = reader.read(more);
            if (p) got.push_back(messageOf(*p));
        }
        reader.acknowledgementCheck(1);
        return got;
    }

    Wire wire;
    Source source;
    ClientChunkWriter writer;
    ClientChunkReader reader;
    std::vector<ChunkEvent> events;
    std::vector<Bytes> userControls;
};

inline void put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put24(Bytes& b, uint32_t v) {
    for (int i = 2; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void basicHeader(Bytes& b, int format, uint32_t id) {
    uint8_t f = static_cast<uint8_t>(format << 6);
    if (id < 64) {
        b.push_back(static_cast<uint8_t>(f | id));
    } else if (id < 320) {
        b.push_back(f);
        b.push_back(static_cast<uint8_t>(id - 64));
    } else {
        b.push_back(static_cast<uint8_t>(f | 1));
        b.push_back(static_cast<uint8_t>((id - 64) & 0xFF));
        b.push_back(static_cast<uint8_t>((id - 64) >> 8));
    }
}

// One message as the server sends it: a format-0 chunk, then format-3 continuations
// (with the extended timestamp repeated when there is one).
inline Bytes serverMessage(uint32_t id, uint8_t type, uint32_t streamId, uint32_t timestamp,
                           const Bytes& payload, uint32_t chunkSize = 128) {
    Bytes b;
    bool extended = timestamp >= 0xFFFFFF;
    basicHeader(b, 0, id);
    put24(b, extended ? 0xFFFFFF : timestamp);
    put24(b, static_cast<uint32_t>(payload.size()));
    b.push_back(type);
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(streamId >> (8 * i)));
    if (extended) put32(b, timestamp);
    size_t at = 0;
    do {
        if (at) {
            basicHeader(b, 3, id);
            if (extended) put32(b, timestamp);
        }
        size_t n = std::min<size_t>(chunkSize, payload.size() - at);
        b.insert(b.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                 payload.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < payload.size());
    return b;
}

inline Bytes control(uint8_t type, std::initializer_list<uint32_t> words, int extraByte = -1) {
    Bytes payload;
    for (uint32_t w : words)
        put32(payload, w);
    if (extraByte >= 0) payload.push_back(static_cast<uint8_t>(extraByte));
    return serverMessage(2, type, 0, 0, payload);
}

inline Bytes userControl(uint16_t event, uint32_t value) {
    Bytes payload = {static_cast<uint8_t>(event >> 8), static_cast<uint8_t>(event)};
    put32(payload, value);
    return serverMessage(2, 4, 0, 0, payload);
}

inline Bytes handshakeBlock(uint8_t seed) {
    Bytes b(1536);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The server's reading of the client's chunks, independent of the client's reader: it
// follows set-chunk-size messages and records each message's first chunk format.
struct ServerParser {
    struct Stream {
        uint32_t timestamp = 0, delta = 0, length = 0, streamId = 0;
        uint8_t type = 0;
        bool extended = false;
        Bytes partial;
        bool inProgress = false;
        int format = 0;
    };
    uint32_t chunkSize = 128;
    std::map<uint32_t, Stream> streams;
    std::vector<int> chunkFormats;
    std::vector<Bytes> chunkHeaders; // basic + message header + extended timestamp

    // Parses whole chunks from b; throws nothing, stops at a cut chunk (returns where).
    size_t parse(const Bytes& b, std::vector<Message>& out) {
        size_t pos = 0;
        for (;;) {
            size_t start = pos;
            if (pos >= b.size()) return pos;
            int format = b[pos] >> 6;
            uint32_t id = b[pos] & 0x3F;
            ++pos;
            if (id == 0) {
                if (pos + 1 > b.size()) return start;
                id = b[pos++] + 64u;
            } else if (id == 1) {
                if (pos + 2 > b.size()) return start;
                id = b[pos] + b[pos + 1] * 256u + 64u;
                pos += 2;
            }
            static const size_t sizes[4] = {11, 7, 3, 0};
            if (pos + sizes[format] > b.size()) return start;
            Stream& s = streams[id];
            const uint8_t* h = b.data() + pos;
            uint32_t ts = 0;
            if (format <= 2) ts = uint32_t{h[0]} << 16 | uint32_t{h[1]} << 8 | h[2];
            if (format <= 1) {
                s.length = uint32_t{h[3]} << 16 | uint32_t{h[4]} << 8 | h[5];
                s.type = h[6];
            }
            if (format == 0)
                s.streamId = uint32_t{h[7]} | uint32_t{h[8]} << 8 | uint32_t{h[9]} << 16 |
                             uint32_t{h[10]} << 24;
            pos += sizes[format];
            if (format <= 2) s.extended = ts == 0xFFFFFF;
            if (s.extended) {
                if (pos + 4 > b.size()) return start;
                uint32_t ext = uint32_t{b[pos]} << 24 | uint32_t{b[pos + 1]} << 16 |
                               uint32_t{b[pos + 2]} << 8 | b[pos + 3];
                pos += 4;
                if (format <= 2) ts = ext;
            }
            if (!s.inProgress) {
                // The stored timestamp field (absolute after format 0) is what a format-3
                // chunk starting a message adds.
                if (format <= 2) s.delta = ts;
                s.timestamp = format == 0 ? ts : s.timestamp + s.delta;
                s.format = format;
                s.inProgress = true;
                s.partial.clear();
            }
            size_t n = std::min<size_t>(chunkSize, s.length - s.partial.size());
            if (pos + n > b.size()) return start;
            chunkFormats.push_back(format);
            chunkHeaders.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(start),
                                      b.begin() + static_cast<std::ptrdiff_t>(pos));
            s.partial.insert(s.partial.end(), b.begin() + static_cast<std::ptrdiff_t>(pos),
                             b.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
            if (s.partial.size() == s.length) {
                Message m;
                m.chunkStream = id;
                m.type = s.type;
                m.streamId = s.streamId;
                m.timestamp = s.timestamp;
                m.payload = s.partial;
                m.format = s.format;
                s.inProgress = false;
                if (id == 2 && m.type == 1 && m.payload.size() >= 4)
                    chunkSize = uint32_t{m.payload[0]} << 24 | uint32_t{m.payload[1]} << 16 |
                                uint32_t{m.payload[2]} << 8 | m.payload[3];
                out.push_back(std::move(m));
            }
        }
    }
};

} // namespace sounder::test
