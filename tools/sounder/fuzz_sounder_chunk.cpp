// Drives the client's chunk reader, wired to its writer as the transport wires them, with
// arbitrary server bytes. The last input byte chooses how the bytes are handed over:
//   bit 0: a valid handshake (S0 = 3, S1, S2) comes first, so the rest is chunks;
//   bits 1-3: how many bytes each input call returns at most (1, 2, 3, 7, 64, 1000, 4096, all).
// Properties checked: the messages read and the error do not depend on how the bytes are
// split; decoding the AMF0 values of each message and skipping them end at the same place.

#include "tools/sounder/engine/Amf0Stream.h"
#include "tools/sounder/engine/ClientChunkReader.h"
#include "tools/sounder/engine/ClientChunkWriter.h"
#include "tools/sounder/engine/PacketQueue.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace sounder;

namespace {

uint32_t now = 0;
uint32_t clock() {
    return now += 3;
}

struct Run {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t step = 0;
    size_t written = 0;
    ClientChunkWriter* writer = nullptr;

    static size_t input(void* user, uint8_t* into, size_t count) {
        auto* r = static_cast<Run*>(user);
        size_t n = count;
        if (n > r->size - r->pos) n = r->size - r->pos;
        if (n > r->step) n = r->step;
        if (n == 0) return 0; // an empty input has no data pointer to copy from
        std::memcpy(into, r->data + r->pos, n);
        r->pos += n;
        return n;
    }
    static size_t output(void* user, const uint8_t*, size_t count) {
        auto* r = static_cast<Run*>(user);
        // A sink that takes an odd number of bytes now and then.
        size_t n = (r->written % 5 == 4 && count > 1) ? count / 2 : count;
        r->written += n;
        return n;
    }
    static bool event(void* user, ChunkEvent e, const uint8_t* data, size_t count, uint32_t value) {
        auto* r = static_cast<Run*>(user);
        if (e == ChunkEvent::UserControl) {
            r->writer->answerPing(data, count);
            return true;
        }
        return r->writer->readerEvent(e, data, count, value);
    }
};

struct Outcome {
    std::vector<std::vector<uint8_t>> messages;
    bool error = false;
};

void checkAmf(const RtmpPacket& p) {
    if (p.type() != RtmpPacket::Command && p.type() != RtmpPacket::Data) return;
    Amf0Stream decoder(p.payload(), p.length());
    Amf0Stream skipper(p.payload(), p.length());
    for (int i = 0; i < 16; ++i) {
        Amf0Value v;
        uint8_t a = decoder.serialize(v);
        uint8_t b = skipper.skipValue();
        if (decoder.error() || skipper.error()) break;
        if (a != b || decoder.position() != skipper.position()) {
            std::fprintf(stderr, "decode and skip disagree: %u/%u at %zu/%zu\n", a, b,
                         decoder.position(), skipper.position());
            std::abort();
        }
        if (a == Amf0Stream::kEnd) break;
        // What was decoded encodes without trouble.
        Amf0Stream out;
        out.serializeTop(v, true);
    }
}

Outcome run(const uint8_t* data, size_t size, size_t step) {
    Run r;
    r.data = data;
    r.size = size;
    r.step = step;
    now = 0;
    ClientChunkWriter writer(&Run::output, &r, &clock, 0);
    r.writer = &writer;
    ClientChunkReader reader(&Run::input, &r, &Run::event, &r, &clock);
    PacketQueue queue(false, nullptr);
    queue.attach(writer, 10);
    static const uint8_t body[300] = {};
    queue.makeAndPush(RtmpPacket::Command, body, sizeof body, 0);
    queue.makeAndPush(RtmpPacket::Audio, body, sizeof body, 5); // discarded: no stream
    Outcome o;
    for (int rounds = 0; rounds < 1000000; ++rounds) {
        bool more = true;
        while (more) {
            auto p = reader.read(more);
            if (p) {
                checkAmf(*p);
                o.messages.emplace_back(p->header(), p->header() + 11);
                o.messages.back().insert(o.messages.back().end(), p->payload(),
                                         p->payload() + p->length());
            }
        }
        reader.acknowledgementCheck(1);
        for (int i = 0; i < 64; ++i) {
            bool progress = false;
            auto done = writer.nextOutput(progress);
            if (!progress && !done) break;
        }
        if (reader.error() || r.pos == r.size) break;
    }
    o.error = reader.error();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    uint8_t control = data[size - 1];
    --size;
    std::vector<uint8_t> input;
    if (control & 1) {
        input.assign(1 + 2 * 1536, 0);
        input[0] = 3;
    }
    input.insert(input.end(), data, data + size);
    static const size_t steps[8] = {1, 2, 3, 7, 64, 1000, 4096, SIZE_MAX};
    size_t step = steps[(control >> 1) & 7];
    Outcome whole = run(input.data(), input.size(), SIZE_MAX);
    if (step != SIZE_MAX) {
        Outcome split = run(input.data(), input.size(), step);
        if (split.messages != whole.messages || split.error != whole.error) {
            std::fprintf(stderr, "the split changed the outcome: %zu/%zu messages, error %d/%d\n",
                         split.messages.size(), whole.messages.size(), split.error, whole.error);
            std::abort();
        }
    }
    return 0;
}
