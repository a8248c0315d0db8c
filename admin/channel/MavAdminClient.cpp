#include "admin/channel/MavAdminClient.h"

#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "net/XoAsyncIO.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace {

std::atomic<uint32_t> sendTimeoutMs{MavAdminClient::kDefaultSendTimeoutMs};
std::atomic<uint32_t> connectTimeoutMs{MavAdminClient::kDefaultConnectTimeoutMs};
std::atomic<uint32_t> messageTimeoutMs{MavAdminClient::kDefaultMessageTimeoutMs};
std::atomic<uint64_t> backlogLimit{MavAdminClient::kDefaultBacklogLimit};

// The live endpoints with a connection, for the stall sweep. An endpoint leaves it first
// thing in its destructor, so the sweep never sees one being destroyed.
std::mutex& registryLock() {
    static std::mutex m;
    return m;
}
std::set<MavAdminClient*>& registry() {
    static std::set<MavAdminClient*> s;
    return s;
}

XoAmfValue nullValue() {
    XoAmfValue v;
    v.setNull();
    return v;
}

} // namespace

// ---- MavAdminMsgQueue ----

MavAdminMsgQueue::MavAdminMsgQueue(XoChunkOutStream& chunk_)
    : chunk(chunk_), channel(new XoChunkChannel) {
    channel->setSource(&MavAdminMsgQueue::pullNext, this);
    chunk.addChannel(channel, 10, 2);
}

MavAdminMsgQueue::~MavAdminMsgQueue() {
    // The stream destroys the closed channel.
    chunk.closeChannel(channel);
}

uint64_t MavAdminMsgQueue::push(const zym::MessagePtr& message) {
    XoMutexGuard g(lock);
    if (message) {
        messages.push_back(message);
        queuedBytes += message->getLength();
    }
    return queuedBytes;
}

void MavAdminMsgQueue::pullNext(zym::MessagePtr& message, void* user, int32_t, uint32_t& streamId,
                                uint32_t& timestamp) {
    auto* self = static_cast<MavAdminMsgQueue*>(user);
    XoMutexGuard g(self->lock);
    if (self->messages.empty()) {
        message = nullptr;
        return;
    }
    message = std::move(self->messages.front());
    self->messages.pop_front();
    // Counted until its last chunk is written: the stream holds it until then.
    self->sendingBytes = std::min<uint64_t>(self->queuedBytes, message->getLength());
    self->queuedBytes -= self->sendingBytes;
    streamId = message->getStreamId();
    timestamp = message->getTimestamp();
}

uint64_t MavAdminMsgQueue::getQueuedBytes() {
    XoMutexGuard g(lock);
    return queuedBytes + sendingBytes;
}

void MavAdminMsgQueue::onMessageSent() {
    XoMutexGuard g(lock);
    sendingBytes = 0;
}

size_t MavAdminMsgQueue::size() {
    XoMutexGuard g(lock);
    return messages.size();
}

// ---- MavAdminClient ----

MavAdminClient::MavAdminClient(XoAsyncIO* adaptor_, int32_t id, uint8_t handshakeModes,
                               bool disableReflection)
    : connectionId(id), chunk(handshakeModes), router(input.getChunkInput(), chunk, this),
      outputBuffer(kOutputBlock, nullptr), open(id != 0), adaptor(adaptor_) {
    chunk.setStrictHandshake(disableReflection);
    createdMs = xoTickCount64();
    if (id != 0) {
        input.getChunkInput().setEventCallback(&MavAdminClient::onChunkEvent, this);
        chunk.setEventCallback(&MavAdminClient::onChunkEvent, this);
    } else {
        input.getChunkInput().setEventCallback(nullptr, nullptr);
        chunk.setEventCallback(nullptr, nullptr);
    }
    chunk.setWriter(&MavAdminClient::writeBytes, this);
    queue = std::make_unique<MavAdminMsgQueue>(chunk);
    if (id != 0) {
        std::lock_guard<std::mutex> g(registryLock());
        registry().insert(this);
    }
}

MavAdminClient::~MavAdminClient() {
    {
        std::lock_guard<std::mutex> g(registryLock());
        registry().erase(this);
    }
    queue.reset();
}

bool MavAdminClient::onChunkEvent(void* user, int event, intptr_t a, intptr_t b) {
    return static_cast<MavAdminClient*>(user)->router.onEvent(event, a, b);
}

uint32_t MavAdminClient::writeBytes(void* user, const uint8_t* data, uint32_t length, XoObject*,
                                    uint32_t flags) {
    auto* self = static_cast<MavAdminClient*>(user);
    XoBuffer& out = self->outputBuffer;
    if (!out.getData()) return 0;
    if ((flags & XoChunkOutStream::kWriteAll) && out.space() < length) {
        uint64_t need = uint64_t(out.size()) + length + 1024;
        if (need > 0x7FFFFFFF) return 0;
        XoBuffer grown(static_cast<uint32_t>(need), nullptr);
        grown.append(out.readPtr(), out.size());
        out = std::move(grown);
    }
    uint32_t n = std::min(length, out.space());
    if (n) out.append(data, n);
    return n;
}

void MavAdminClient::markClosedLocked() {
    open = false;
    state = kClosed;
}

// A write left unfinished too long (or output held back by the peer's window), a peer
// that has not connected in time (a handshake
// cut short, a connect that never comes or was refused), or one that trickles a message.
bool MavAdminClient::isStalledLocked(uint64_t nowMs) {
    // Each time is checked against the clock read after it was set (under the lock), so
    // none of these subtractions can wrap.
    if (writing && nowMs > writeStartedMs &&
        nowMs - writeStartedMs > sendTimeoutMs.load(std::memory_order_relaxed))
        return true;
    if (!writing && windowStalledMs != 0 && nowMs > windowStalledMs &&
        nowMs - windowStalledMs > sendTimeoutMs.load(std::memory_order_relaxed))
        return true;
    if (partialSinceMs != 0 && nowMs > partialSinceMs &&
        nowMs - partialSinceMs > messageTimeoutMs.load(std::memory_order_relaxed))
        return true;
    // A refused peer that stays after the refusal is closed at the same time.
    return state != kConnected && nowMs > createdMs &&
           nowMs - createdMs > connectTimeoutMs.load(std::memory_order_relaxed);
}

bool MavAdminClient::startWriteLocked() {
    int32_t id = getConnectionId();
    if (!adaptor || id == 0) {
        markClosedLocked();
        return false;
    }
    inFlight = outputBuffer;
    writing = true;
    writeStartedMs = xoTickCount64();
    outputBuffer = XoBuffer(kOutputBlock, nullptr);
    if (!adaptor->writeBufferAsync(id, inFlight)) {
        writing = false;
        inFlight.clear();
        markClosedLocked();
        return false;
    }
    return true;
}

bool MavAdminClient::flushLocked() {
    // At most two blocks are staged: the one in flight and the one being filled.
    for (int round = 0; round < 2 && open; ++round) {
        while (outputBuffer.space() > 0) {
            bool progress = false;
            // Only the queue's channel hands back a message.
            if (chunk.writeNext(progress)) queue->onMessageSent();
            if (!progress) break;
        }
        if (writing || outputBuffer.size() == 0) break;
        if (!startWriteLocked()) return false;
    }
    // Output held back by the peer's flow-control window counts as an unfinished send.
    if (!chunk.isStalled())
        windowStalledMs = 0;
    else if (windowStalledMs == 0)
        windowStalledMs = std::max<uint64_t>(xoTickCount64(), 1);
    return open;
}

void MavAdminClient::flush() {
    int32_t toClose = 0;
    {
        XoMutexGuard g(lock);
        if (!open) return;
        if (!flushLocked()) toClose = getConnectionId();
    }
    if (toClose && adaptor) adaptor->close(toClose, false);
}

void MavAdminClient::onWritten(int32_t) {
    // The next write starts in onWriteReady: the engine calls it only while the
    // connection is open.
    XoMutexGuard g(lock);
    writing = false;
    inFlight.clear();
}

bool MavAdminClient::onWriteReady() {
    XoMutexGuard g(lock);
    if (open) flushLocked();
    // A write still in flight (started by another thread) keeps the connection; a close
    // goes through the engine, which completes that write first.
    return open || writing;
}

uint64_t MavAdminClient::getBacklog() {
    XoMutexGuard g(lock);
    return backlogLocked();
}

uint64_t MavAdminClient::backlogLocked() {
    return queue->getQueuedBytes() + outputBuffer.size() + inFlight.size();
}

void MavAdminClient::noteInput(bool completed, bool partial) {
    XoMutexGuard g(lock);
    if (!partial)
        partialSinceMs = 0;
    else if (completed || partialSinceMs == 0)
        partialSinceMs = std::max<uint64_t>(xoTickCount64(), 1);
}

bool MavAdminClient::send(const zym::MessagePtr& message) {
    return offer(message, false) == RecordOutcome::kTaken;
}

MavAdminClient::RecordOutcome MavAdminClient::sendRecord(const zym::MessagePtr& message) {
    return offer(message, true);
}

// The bound: what is unsent stays within the limit, except that a reply is always taken by
// a connection with nothing unsent. A reply beyond it closes the connection; a record
// beyond it is skipped.
MavAdminClient::RecordOutcome MavAdminClient::offer(const zym::MessagePtr& message, bool isRecord) {
    int32_t toClose = 0;
    RecordOutcome outcome = RecordOutcome::kRefused;
    bool full = false;
    uint64_t limit = 0;
    {
        XoMutexGuard g(lock);
        if (state != kConnected && state != kRejecting) return outcome;
        if (!open) return outcome;
        const uint64_t backlog = backlogLocked();
        const uint64_t length = message ? message->getLength() : 0;
        limit = backlogLimit.load(std::memory_order_relaxed);
        const bool over = backlog + length > limit && (isRecord || backlog > 0);
        if (isStalledLocked(xoTickCount64())) {
            markClosedLocked();
            toClose = getConnectionId();
        } else if (over && isRecord) {
            return RecordOutcome::kSkipped;
        } else if (over) {
            full = true;
            markClosedLocked();
            toClose = getConnectionId();
        } else {
            // Queued: a write that fails now closes the connection.
            queue->push(message);
            if (!flushLocked()) toClose = getConnectionId();
            outcome = RecordOutcome::kTaken;
        }
    }
    if (full) {
        // Named while the connection is still there.
        XoString peer;
        if (adaptor && toClose) adaptor->getPeerText(peer, toClose);
        DiagnosticLogger::getLogger()->report(WarningMessage(zym::msgcat::kNetworkIo,
                                                             zym::msg::kOutputBacklogFull, peer,
                                                             XoString::fromUInt64(limit)));
    }
    if (toClose && adaptor) adaptor->close(toClose, false);
    return outcome;
}

void MavAdminClient::close() {
    int32_t id;
    {
        XoMutexGuard g(lock);
        markClosedLocked();
        id = getConnectionId();
    }
    if (id && adaptor) adaptor->close(id, false);
}

bool MavAdminClient::isOpen() {
    int32_t id;
    bool isOpenNow;
    {
        XoMutexGuard g(lock);
        isOpenNow = open;
        id = getConnectionId();
    }
    if (!isOpenNow) {
        close();
        return false;
    }
    bool started = adaptor && id != 0 && adaptor->startRead(id);
    XoMutexGuard g(lock);
    if (!started) open = false;
    // A started read keeps the connection until it completes, even when a close came in
    // meanwhile (that close was requested from the engine): answering false now would let
    // the engine free the connection under the queued read.
    return started;
}

bool MavAdminClient::canWrite() {
    XoMutexGuard g(lock);
    return open;
}

bool MavAdminClient::detach() {
    connectionId.store(0, std::memory_order_release);
    XoMutexGuard g(lock);
    open = false;
    if (state != kRejected) state = kClosed;
    return true;
}

void MavAdminClient::closeConnection() {
    int32_t id = getConnectionId();
    if (id && adaptor) adaptor->close(id, false);
}

void MavAdminClient::setState(int16_t s) {
    XoMutexGuard g(lock);
    state = s;
}

int16_t MavAdminClient::getState() {
    XoMutexGuard g(lock);
    return state;
}

void MavAdminClient::setOpen(bool on) {
    XoMutexGuard g(lock);
    open = on;
}

XoSocketAddress* MavAdminClient::getPeerAddress() {
    int32_t id = getConnectionId();
    return adaptor && id ? adaptor->getPeerAddress(id) : nullptr;
}

XoString MavAdminClient::getPeerAddressText() {
    XoString text;
    int32_t id = getConnectionId();
    bool isOpenNow;
    {
        XoMutexGuard g(lock);
        isOpenNow = open;
    }
    if (adaptor && id && isOpenNow) adaptor->getPeerText(text, id);
    return text;
}

void MavAdminClient::reject(const XoMessagePtr& request, const XoString& description) {
    setState(kRejecting);
    if (description.isEmpty()) {
        send(zym::MessagePtr(request));
    } else {
        XoCommand decoded(zym::SingleMessagePtr(request), false);
        XoCommand reply;
        reply.setError();
        reply.setTransactionId(decoded.getTransactionId());
        reply.setCommandObject(nullValue());
        reply.setObjectEncoding(objectEncoding);
        reply.addStatus(XoUtf8String("error"), XoUtf8String("NetConnection.Connect.Rejected"),
                        XoUtf8String(description), nullptr);
        send(zym::MessagePtr(reply.toMessage()));
    }
    XoCommand closing;
    closing.setName("close");
    closing.setTransactionId(XoAmfValue(0));
    closing.setCommandObject(nullValue());
    closing.setObjectEncoding(objectEncoding);
    send(zym::MessagePtr(closing.toMessage()));
    setState(kRejected);
}

// ---- Limits and the stall sweep ----

int MavAdminClient::closeStalled() {
    std::vector<std::pair<XoAsyncIO*, int32_t>> stalled;
    {
        std::lock_guard<std::mutex> g(registryLock());
        for (MavAdminClient* endpoint : registry()) {
            XoMutexGuard eg(endpoint->lock);
            // The clock is read under the endpoint's lock: a write started just before
            // must not look older than the time it started.
            if (!endpoint->open || !endpoint->isStalledLocked(xoTickCount64())) continue;
            endpoint->markClosedLocked();
            int32_t id = endpoint->getConnectionId();
            if (id && endpoint->adaptor) stalled.emplace_back(endpoint->adaptor, id);
        }
    }
    for (const auto& [adaptor, id] : stalled)
        adaptor->close(id, false);
    return static_cast<int>(stalled.size());
}

void MavAdminClient::setConnectTimeoutMs(uint32_t ms) {
    connectTimeoutMs.store(ms);
}

uint32_t MavAdminClient::getConnectTimeoutMs() {
    return connectTimeoutMs.load();
}

void MavAdminClient::setMessageTimeoutMs(uint32_t ms) {
    messageTimeoutMs.store(ms);
}

uint32_t MavAdminClient::getMessageTimeoutMs() {
    return messageTimeoutMs.load();
}

void MavAdminClient::setSendTimeoutMs(uint32_t ms) {
    sendTimeoutMs.store(ms);
}

uint32_t MavAdminClient::getSendTimeoutMs() {
    return sendTimeoutMs.load();
}

void MavAdminClient::setBacklogLimit(uint64_t bytes) {
    backlogLimit.store(bytes);
}

uint64_t MavAdminClient::getBacklogLimit() {
    return backlogLimit.load();
}
