// libFuzzer target: arbitrary bytes into the server side of the RTMP handshake and chunk
// input, their events routed by XoChunkEventRouter. The last two bytes of the input are
// not fed: the last one chooses the scheme flags, the strict flag and how much the writer
// takes per call; the one before it seeds the sizes of the pieces in which the rest
// arrives.

#include "core/XoMessage.h"
#include "core/XoReportSeam.h"
#include "net/XoChunkEventRouter.h"
#include "net/XoChunkInStream.h"
#include "net/XoChunkOutStream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace {

struct Random {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

struct Endpoint {
    XoInputStream input;
    XoChunkOutStream out;
    XoChunkEventRouter router;
    XoChunkChannel* replies;
    std::deque<zym::MessagePtr> queue;
    Random random;
    uint32_t writerLimit; // 0: the writer takes everything
    uint64_t written = 0;

    Endpoint(uint8_t flags, bool strict, uint32_t limit, uint32_t seed)
        : out(flags), router(input.getChunkInput(), out), random{seed | 1}, writerLimit(limit) {
        out.setWriter(&Endpoint::write, this);
        out.setStrictHandshake(strict);
        replies = new XoChunkChannel;
        replies->setSource(&Endpoint::next, this);
        out.addChannel(replies, 10, 2);
    }
    ~Endpoint() { out.closeChannel(replies); }

    static uint32_t write(void* user, const uint8_t*, uint32_t length, XoObject*, uint32_t flags) {
        auto* self = static_cast<Endpoint*>(user);
        uint32_t n = length;
        if (!(flags & XoChunkOutStream::kWriteAll) && self->writerLimit)
            n = std::min(length, 1 + self->random.next() % self->writerLimit);
        self->written += n;
        return n;
    }

    static void next(zym::MessagePtr& message, void* user, int32_t, uint32_t& streamId,
                     uint32_t& timestamp) {
        auto* self = static_cast<Endpoint*>(user);
        if (self->queue.empty()) return;
        message = self->queue.front();
        self->queue.pop_front();
        streamId = message->getStreamId();
        timestamp = message->getTimestamp();
    }

    // Feeds one piece; false once the input is broken.
    bool feed(const uint8_t* data, uint32_t length) {
        input.setBuffer(data, length);
        bool more = false, broken = false;
        while (input.readMessage(more, broken)) {
            XoMessagePtr m = input.takeMessage();
            // Some received messages go back out, so that the output has work too.
            if (queue.size() < 8 && (m->getTimestamp() & 1)) queue.push_back(zym::MessagePtr(m));
        }
        if (broken) return false;
        input.getChunkInput().sendAckIfDue(1);
        bool progress = true;
        for (int steps = 0; progress && steps < 10000; ++steps)
            out.writeNext(progress);
        return true;
    }
};

void ignoreReport(const XoReportRecord&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (xoSetReportSink(&ignoreReport), true);
    (void)quiet;
    if (size < 2) return 0;
    uint8_t config = data[size - 1];
    uint8_t seed = data[size - 2];
    size -= 2;
    uint8_t flags = config & 0x0E;
    bool strict = config & 1;
    static const uint32_t limits[4] = {0, 1, 7, 300};
    Endpoint endpoint(flags, strict, limits[(config >> 4) & 3], 0x9E3779B9u ^ (seed << 8) ^ config);
    // Piece sizes: 1 up to 2^(seed & 15) bytes.
    Random pieces{0x2545F491u ^ seed ^ (uint32_t(size) << 8)};
    uint32_t largest = 1u << (seed & 15);
    size_t at = 0;
    while (at < size) {
        uint32_t n = 1 + pieces.next() % largest;
        if (n > size - at) n = static_cast<uint32_t>(size - at);
        if (!endpoint.feed(data + at, n)) break;
        at += n;
    }
    return 0;
}
