/*
 * Carries one RTMP connection over a plain socket or a tunnel, on two threads. start() launches
 * the connect thread, which tries the attempts in order and, once one succeeds, starts the reader
 * thread and itself becomes the write loop. The chunk writer fills sendBuffer through output() and
 * flushAll() empties it; the read loop fills receiveBuffer, the chunk reader draws on it through
 * input(), and whole packets go to the sink. The loops share stopFlag and wakeEvent, which gets
 * the write loop out of its wait. Call setPortMap() before start(), as the connect thread reads
 * the map without a lock.
 */
#include "tools/sounder/engine/RtmpClientLink.h"

#include "tools/sounder/ClientTime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace sounder {

namespace {

uint64_t currentThread() {
    return static_cast<uint64_t>(::syscall(SYS_gettid));
}

} // namespace

// Only plain Rtmp without a port gains fallbacks: (Rtmp, -1) gives 1935, 443, 80 and then Rtmpt on
// 80, while (Rtmp, 8080) gives 8080 alone. The list is never empty, and connectAndPump() relies on
// that when it reads list[0].
std::vector<RtmpClientLink::Attempt> RtmpClientLink::attempts(int scheme, int port) {
    int first = port;
    if (first < 0) first = scheme == Rtmpt ? 80 : scheme == Rtmps ? 443 : 1935;
    std::vector<Attempt> out{{scheme, first}};
    if (scheme == Rtmp && port < 0) {
        out.push_back({Rtmp, 443});
        out.push_back({Rtmp, 80});
        out.push_back({Rtmpt, 80});
    }
    return out;
}

int64_t RtmpClientLink::budget(uint32_t window, uint32_t elapsed, int64_t& credit) {
    if (elapsed > kPaceStep) credit = window / 20;
    // Widened before the multiplication: a window of 250000 over 20000 ms is 5000000000, too large
    // for 32 bits.
    int64_t byTime = static_cast<int64_t>(window) * elapsed / 1000;
    return std::max(byTime, credit);
}

RtmpClientLink::RtmpClientLink(LinkSink& sink, ITunnel* tunnel)
    : sink(sink), tunnel(tunnel),
      chunkReader(&RtmpClientLink::input, this, &RtmpClientLink::event, this, &clientMilliseconds),
      chunkWriter(&RtmpClientLink::output, this, &clientMilliseconds, clientMilliseconds()) {}

RtmpClientLink::~RtmpClientLink() {
    stop();
    wakeEvent.set();
    // Repeated on each turn, because the connect thread may open its transport only after an
    // earlier abort or shutdown. The destructor must not run on a link thread, which would wait
    // here for itself.
    while (!threadsEnded()) {
        if (tunnel) tunnel->abortRead();
        socket.shutdown();
        wakeEvent.set();
        clientPause();
    }
    if (tunnel) tunnel->close();
    socket.close();
}

void RtmpClientLink::setPortMap(PortMap map, void* user) {
    portMap = map;
    portMapUser = user;
}

int RtmpClientLink::start(const char* to, int toPort, int toScheme) {
    {
        ClientLockGuard hold(lock);
        stopFlag = false;
    }
    // Stored before the thread starts, since attempt() reads these without the lock. A failure to
    // connect shows up later through linkStatus(), not in the return value.
    host = to ? to : "";
    port = toPort;
    scheme = toScheme;
    connectThread.start(&RtmpClientLink::connectRoutine, this);
    wakeEvent.set();
    return 1;
}

bool RtmpClientLink::stop() {
    {
        // Set also while the reader runs: a stop from the reader's own dispatch must not
        // wait for a write loop that waits for the reader.
        ClientLockGuard hold(lock);
        stopFlag = true;
    }
    wakeEvent.set();
    if (tunnelInUse && tunnel) {
        tunnel->abortRead();
        // The reader cannot wait for its own end, so a stop from its dispatch skips the wait;
        // other callers close the tunnel only after the reader has left it.
        if (readerThread.threadId() != currentThread()) {
            while (readerThread.isRunning()) {
                tunnel->abortRead();
                clientPause();
            }
        }
        tunnel->close();
        return true;
    }
    // The descriptor itself is released with the link, once no thread can use it.
    socket.shutdown();
    return true;
}

bool RtmpClientLink::stopped() {
    return stopFlag.load();
}

bool RtmpClientLink::isRunning() {
    return !stopFlag.load() && sink.linkConnected();
}

bool RtmpClientLink::threadsEnded() {
    return !readerThread.isRunning() && !connectThread.isRunning();
}

bool RtmpClientLink::otherThreadsEnded() {
    uint64_t me = currentThread();
    bool reader = !readerThread.isRunning() || readerThread.threadId() == me;
    bool writer = !connectThread.isRunning() || connectThread.threadId() == me;
    return reader && writer;
}

bool RtmpClientLink::onLinkThread() {
    uint64_t me = currentThread();
    return readerThread.threadId() == me || connectThread.threadId() == me;
}

// Leaves the poll to the write loop, so that idle() and send() are called from one thread.
// Requests made before the loop looks at the flag merge into one poll.
void RtmpClientLink::requestIdle() {
    {
        ClientLockGuard hold(lock);
        idleRequested = true;
    }
    wakeEvent.set();
}

void RtmpClientLink::connectRoutine(void* self) {
    static_cast<RtmpClientLink*>(self)->connectAndPump();
}

void RtmpClientLink::readRoutine(void* self) {
    static_cast<RtmpClientLink*>(self)->readLoop();
}

bool RtmpClientLink::attempt(const Attempt& a) {
    if (stopFlag.load()) return false;
    int dial = portMap ? portMap(portMapUser, a.scheme, a.port) : a.port;
    if (a.scheme == Rtmp) {
        tunnelInUse = false;
        sendCapacity = kTcpCapacity;
        // A socket whose connect failed is not used again.
        return socket.create() && socket.connect(host.c_str(), dial, false, &stopFlag);
    }
    // Set before open(), so that a stop() during the opening aborts the tunnel instead of shutting
    // down the unused socket.
    tunnelInUse = true;
    sendCapacity = kSendSize;
    return tunnel && tunnel->open(host.c_str(), dial, a.scheme == Rtmps);
}

void RtmpClientLink::connectAndPump() {
    std::vector<Attempt> list = attempts(scheme, port);
    bool connected = false;
    std::string reason; // why the first attempt, when a tunnel's, failed
    for (size_t i = 0; i < list.size() && !connected; ++i) {
        connected = attempt(list[i]);
        if (!connected && i == 0 && list[i].scheme != Rtmp && tunnel) reason = tunnel->failure();
    }
    if (!connected) {
        char where[300];
        std::snprintf(where, sizeof where, "host:%s port:%d", host.c_str(), list[0].port);
        std::string details = where;
        if (!reason.empty()) details.append(", ").append(reason);
        {
            ClientLockGuard hold(lock);
            // Set before the report, so that the sink already finds the link stopped. The reader
            // never started on this path, so linkClosed() does not follow.
            stopFlag = true;
        }
        sink.linkStatus("NetConnection.Connect.Failed", "error", "Connection failed",
                        details.c_str());
        return;
    }
    lastFlush = clientMilliseconds();
    readerThread.start(&RtmpClientLink::readRoutine, this);
    writeLoop();
}

// Takes only what fits and returns that count, which is 0 once sendFill reaches sendCapacity; the
// rest has to be offered again after a flush.
size_t RtmpClientLink::output(void* user, const uint8_t* bytes, size_t count) {
    auto* self = static_cast<RtmpClientLink*>(user);
    size_t room = self->sendCapacity - self->sendFill;
    size_t n = std::min(room, count);
    std::memcpy(self->sendBuffer + self->sendFill, bytes, n);
    self->sendFill += n;
    return n;
}

size_t RtmpClientLink::input(void* user, uint8_t* into, size_t count) {
    auto* self = static_cast<RtmpClientLink*>(user);
    size_t n = std::min(count, self->receiveFill - self->receiveAt);
    std::memcpy(into, self->receiveBuffer + self->receiveAt, n);
    self->receiveAt += n;
    return n;
}

bool RtmpClientLink::event(void* user, ChunkEvent e, const uint8_t* data, size_t count,
                           uint32_t value) {
    auto* self = static_cast<RtmpClientLink*>(user);
    bool ok = true;
    if (e == ChunkEvent::UserControl)
        self->chunkWriter.answerPing(data, count);
    else
        ok = self->chunkWriter.readerEvent(e, data, count, value);
    self->wakeEvent.set();
    return ok;
}

bool RtmpClientLink::flushAll() {
    size_t at = 0;
    while (at < sendFill) {
        long n = tunnelInUse ? (tunnel ? tunnel->send(sendBuffer + at, sendFill - at) : -1)
                             : socket.send(sendBuffer + at, sendFill - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    sendFill = 0;
    return true;
}

void RtmpClientLink::writeLoop() {
    int64_t credit = 0;
    while (!stopFlag.load()) {
        uint32_t now = clientMilliseconds();
        // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFF0 to
        // 0x10 is 32 ms.
        uint32_t elapsed = now - lastFlush;
        int64_t left = budget(chunkWriter.window(), elapsed, credit);
        if (left > kMinimumBatch) {
            while (sendFill < sendCapacity) {
                bool progress = false;
                std::unique_ptr<RtmpPacket> done = chunkWriter.nextOutput(progress);
                if (!progress && !done) break;
                // Checked after the bytes are in the buffer, so a batch may overshoot the budget.
                if (static_cast<int64_t>(sendFill) > left) break;
            }
        }
        if (tunnelInUse && tunnel) {
            bool idle;
            {
                ClientLockGuard hold(lock);
                idle = idleRequested;
                idleRequested = false;
            }
            if (idle) tunnel->idle();
        }
        if (sendFill > 0) {
            // Spends the floor that budget() granted. With a window of 250000 and 51 ms elapsed,
            // left is 12750 and credit 12500; a batch of 4096 leaves 8654 and 8404, so the next
            // turn follows without a wait.
            credit -= static_cast<int64_t>(sendFill);
            left -= static_cast<int64_t>(sendFill);
            lastFlush = now;
            if (!flushAll()) {
                ClientLockGuard hold(lock);
                stopFlag = true;
                break;
            }
            if (left <= 0) wakeEvent.wait(kPaceStep);
        } else {
            // Too small a budget is retried after one pace step. Otherwise there was nothing to
            // send, and the wait has no end, so whoever queues output must set wakeEvent.
            wakeEvent.wait(left <= kMinimumBatch ? kPaceStep : ClientEvent::kInfinite);
        }
    }
    chunkWriter.clear();
}

long RtmpClientLink::transportRead(uint8_t* into, size_t count) {
    if (tunnelInUse) return tunnel ? tunnel->read(into, count) : -1;
    return socket.receive(into, count);
}

void RtmpClientLink::readLoop() {
    while (!stopFlag.load() && !chunkReader.error()) {
        long n = transportRead(receiveBuffer, kReceiveSize);
        if (n < 0) break;
        receiveFill = static_cast<size_t>(n);
        receiveAt = 0;
        bool more = true;
        // One block can hold several packets or just part of one, so a null packet does not end
        // the loop; only more does.
        while (more) {
            std::unique_ptr<RtmpPacket> p = chunkReader.read(more);
            if (!p) continue;
            // The packet dies at the end of this turn, so a sink must copy what it keeps. On
            // stream 0, types other than shared objects and commands are dropped.
            if (p->streamId() != 0)
                sink.streamMessage(p->streamId(), p->timestamp(), p->type(), p->payload(),
                                   p->length());
            else if (p->type() == RtmpPacket::SharedObject)
                sink.sharedObjectMessage(*p);
            else if (p->type() == RtmpPacket::Command)
                sink.commandMessage(*p);
        }
        chunkReader.acknowledgementCheck(1);
        wakeEvent.set();
    }
    // Reached however the loop ends, a local stop() included. After a failed read, stopped() may
    // still be false during this call.
    sink.linkClosed();
    {
        ClientLockGuard hold(lock);
        stopFlag = true;
    }
    wakeEvent.set();
    chunkReader.clear();
}

} // namespace sounder
