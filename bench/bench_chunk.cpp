// RTMP chunk input and output in bytes per second, for large media messages (64 KB video
// at chunk size 4096, as a publisher sends them) and for small command messages (150
// bytes at the default chunk size 128), and for encrypted output.

#include "core/XoMessage.h"
#include "core/XoReportSeam.h"
#include "net/XoChunkInStream.h"
#include "net/XoChunkOutStream.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One workload: count messages of messageSize bytes form a batch, and one benchmark iteration
// handles one batch.
struct Shape {
    uint32_t messageSize;
    uint32_t chunkSize;
    uint8_t type;
    int count;
};

// A media message splits into 65536 / 4096 = 16 full chunks.
constexpr Shape kMedia{65536, 4096, 9, 64};     // 4 MB per batch
// A command message needs two chunks, 128 and 22 bytes, so header handling weighs far more here
// than in the media case.
constexpr Shape kCommands{150, 128, 20, 20000}; // 3 MB per batch

// Chunk bytes of count messages on chunk stream 3 (version byte 4 first: no handshake).
Bytes chunkBytes(const Shape& s) {
    Bytes out{4};
    auto u24 = [&](uint32_t v) {
        out.push_back(uint8_t(v >> 16));
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    };
    // A reader starts out with chunk size 128, so another size must be announced first or it would
    // look for chunk headers in the wrong places. This is a Set Chunk Size message on chunk stream
    // 2 with a 4-byte big-endian body; 4096 becomes 00 00 10 00.
    if (s.chunkSize != 128) {
        Bytes set{0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0};
        out.insert(out.end(), set.begin(), set.end());
        for (int i = 3; i >= 0; --i)
            out.push_back(uint8_t(s.chunkSize >> (8 * i)));
    }
    Bytes payload(s.messageSize);
    for (uint32_t i = 0; i < s.messageSize; ++i)
        payload[i] = uint8_t(i * 31);
    for (int m = 0; m < s.count; ++m) {
        // fmt 0 for the first message, fmt 3 (same length, type and delta) afterwards.
        if (m == 0) {
            out.push_back(0x03);
            u24(40);
            u24(s.messageSize);
            out.push_back(s.type);
            // The message stream id 1 goes low byte first, unlike the big-endian timestamp and
            // length before it.
            for (int i = 0; i < 4; ++i)
                out.push_back(i == 0 ? 1 : 0);
        } else {
            out.push_back(0xC3);
        }
        // Continuation chunks start with 0xC3, the first one with the header written above. A
        // later 150-byte command thus becomes C3, 128 bytes, C3, 22 bytes: 152 bytes in all.
        for (uint32_t done = 0; done < s.messageSize;) {
            if (done) out.push_back(0xC3);
            uint32_t n = std::min(s.chunkSize, s.messageSize - done);
            out.insert(out.end(), payload.begin() + done, payload.begin() + done + n);
            done += n;
        }
    }
    return out;
}

// The static initializer makes repeated calls install the sink just once.
void quiet() {
    static bool done = (xoSetReportSink([](const XoReportRecord&) {}), true);
    (void)done;
}

void input(benchmark::State& state, const Shape& shape) {
    quiet();
    Bytes bytes = chunkBytes(shape);
    const uint32_t readSize = 65536; // one socket read
    size_t messages = 0;
    for (auto _ : state) {
        // Each iteration needs a new stream because the bytes begin with the version byte, which
        // is expected once per connection.
        XoInputStream in;
        for (size_t at = 0; at < bytes.size(); at += readSize) {
            uint32_t n = uint32_t(std::min<size_t>(readSize, bytes.size() - at));
            in.setBuffer(bytes.data() + at, n);
            bool more = false, broken = false;
            // One read can hold many messages or only part of one. The loop drains the complete
            // ones, and the stream carries a partial message over to the next buffer.
            while (in.readMessage(more, broken)) {
                XoMessagePtr m = in.takeMessage();
                ++messages;
            }
            in.getChunkInput().sendAckIfDue(1);
        }
    }
    // Every batch must yield exactly count messages; otherwise the rate would describe work that
    // was not done.
    if (messages != size_t(shape.count) * state.iterations()) state.SkipWithError("lost messages");
    state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
    state.SetItemsProcessed(int64_t(shape.count) * state.iterations());
}

// Output into a reused buffer, as the connection's writer copies into its send buffer.
struct Output {
    XoChunkOutStream out{0};
    Bytes buffer;
    size_t used = 0;
    uint64_t total = 0;
    std::deque<zym::MessagePtr> queue;
    XoChunkChannel* channel;

    Output() {
        // The stream and the channel keep this pointer for their callbacks, so an Output must stay
        // at its address while they are in use.
        out.setWriter(&Output::write, this);
        out.setVersion(4);
        channel = new XoChunkChannel;
        channel->setSource(&Output::next, this);
        out.addChannel(channel, 10, 2);
        buffer.resize(1 << 23);
    }
    ~Output() { out.closeChannel(channel); }

    // Starts again at the front when the data would run past the 8 MB buffer, overwriting old
    // output that nobody reads. This relies on a single write being no longer than the buffer.
    // Returning length reports everything as taken, so the socket side never holds the output
    // back.
    static uint32_t write(void* user, const uint8_t* data, uint32_t length, XoObject*, uint32_t) {
        auto* self = static_cast<Output*>(user);
        if (self->used + length > self->buffer.size()) self->used = 0;
        std::memcpy(self->buffer.data() + self->used, data, length);
        self->used += length;
        self->total += length;
        return length;
    }
    static void next(zym::MessagePtr& message, void* user, int32_t, uint32_t& streamId,
                     uint32_t& timestamp) {
        auto* self = static_cast<Output*>(user);
        // Leaving message untouched tells the caller that there is nothing to send.
        if (self->queue.empty()) return;
        message = std::move(self->queue.front());
        self->queue.pop_front();
        streamId = 1;
        timestamp = 40;
    }
    // Acknowledges everything written so far, so that the window never stalls.
    void acknowledge() {
        XoMessagePtr ack(new XoMessage(4, nullptr));
        ack->appendU32(out.getBytesSent());
        // The event carries a bare pointer, so ack has to stay alive until the call returns.
        out.onInputEvent(kChunkEventAck, reinterpret_cast<intptr_t>(ack.get()), 0);
    }
};

// Measures repeated batches over one stream, so chunk size and encryption are set up once, outside
// the timing.
void output(benchmark::State& state, const Shape& shape, bool encrypted) {
    quiet();
    Output o;
    o.out.sendChunkSize(shape.chunkSize);
    if (encrypted) {
        uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        o.out.startEncryption(key, 1536);
    }
    Bytes payload(shape.messageSize, 0x5A);
    // The messages are built once and queued again in each iteration, which keeps payload copying
    // into them out of the measurement.
    std::vector<XoMessagePtr> messages;
    for (int i = 0; i < shape.count; ++i) {
        XoMessagePtr m(new XoMessage(shape.messageSize, nullptr));
        m->append(payload.data(), shape.messageSize);
        m->setType(shape.type);
        messages.push_back(m);
    }
    // Subtracted at the end so that bytes written during setup do not count.
    uint64_t before = o.total;
    for (auto _ : state) {
        for (const XoMessagePtr& m : messages)
            o.queue.push_back(zym::MessagePtr(m));
        bool progress = true;
        // Keeps writing until a call reports no progress, normally because the queue is empty. The
        // acknowledgement then opens the window for the next batch.
        while (progress)
            o.out.writeNext(progress);
        o.acknowledge();
    }
    // Messages left in the queue mean that output stopped before the batch was through, so the
    // figures would be too good.
    if (!o.queue.empty()) state.SkipWithError("stalled");
    state.SetBytesProcessed(int64_t(o.total - before));
    state.SetItemsProcessed(int64_t(shape.count) * state.iterations());
}

void BM_ChunkInputMedia(benchmark::State& state) {
    input(state, kMedia);
}
void BM_ChunkInputCommands(benchmark::State& state) {
    input(state, kCommands);
}
void BM_ChunkOutputMedia(benchmark::State& state) {
    output(state, kMedia, false);
}
void BM_ChunkOutputCommands(benchmark::State& state) {
    output(state, kCommands, false);
}
// Uses the same shape as the plain media run, so the difference between the two is the cost of
// encryption.
void BM_ChunkOutputMediaEncrypted(benchmark::State& state) {
    output(state, kMedia, true);
}

BENCHMARK(BM_ChunkInputMedia);
BENCHMARK(BM_ChunkInputCommands);
BENCHMARK(BM_ChunkOutputMedia);
BENCHMARK(BM_ChunkOutputCommands);
BENCHMARK(BM_ChunkOutputMediaEncrypted);

} // namespace

BENCHMARK_MAIN();
