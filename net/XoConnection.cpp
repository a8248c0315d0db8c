/*
 * Carries a stream socket's traffic in two ways: as requests issued to a completion queue, and as
 * blocking loops that poll in short slices. An asynchronous call fills the read or write context,
 * raises its pending flag and goes through issue to submitAsync, which needs an earlier
 * attachToPort. The blocking calls use the socket directly and wait when it would block. Both look
 * at the atomic socket value, which closing sets to invalid, while the descriptor itself stays
 * open until the destructor.
 */
#include "net/XoConnection.h"

#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "net/XoCommBridge.h"
#include "platform/PlSocket.h"
#include "runtime/DiagnosticLogger.h"

#include <cerrno>

XoIOContext::XoIOContext(uint8_t d) : direction(d) {
    // The back pointer lets XoIOContext::of get from a completed request record to its context.
    overlapped.context = this;
}

bool quietSocketError(int code) {
    switch (code) {
    case EPIPE:
    case EINTR:
    case EINVAL:
    case ENOTSOCK:
    case ECONNABORTED:
    case ECONNRESET:
    case ESHUTDOWN:
    case ECANCELED:
        return true;
    // Codes such as EAGAIN or ETIMEDOUT land here and are therefore reported.
    default:
        return false;
    }
}

XoConnection::XoConnection(int family)
    : readContext(new XoIOContext(XoIOContext::kRead)),
      writeContext(new XoIOContext(XoIOContext::kWrite)) {
    plSetSockAddrFamily(peer.data(), family);
}

XoConnection::XoConnection(XoStreamSocket& from)
    : readContext(new XoIOContext(XoIOContext::kRead)),
      writeContext(new XoIOContext(XoIOContext::kWrite)), peer(from.getPeerAddress()),
      peerText(from.getPeerText()) {
    // The descriptor is released by the source object, so that just one of the two closes it.
    setSocket(from.releaseSocket());
}

// The order matters: requests are cancelled and the registration is detached while the descriptor
// is still open. Closing first would let the system give the number to another socket while the
// queue still refers to it.
XoConnection::~XoConnection() {
    markClosed(false);
    if (port && registration) port->detach(registration);
    plCloseSocket(descriptor);
}

// Replacing a descriptor closes the old one, but setting the same number again must not close it.
// The release store pairs with the acquire load in getSocket.
void XoConnection::setSocket(int s) {
    if (descriptor != kPlInvalidSocket && descriptor != s) plCloseSocket(descriptor);
    descriptor = s;
    socket.store(s, std::memory_order_release);
}

bool XoConnection::isReadPending() {
    return readContext && readContext->readPending.load() != 0;
}

bool XoConnection::isWritePending() {
    return writeContext && writeContext->writePending.load() != 0;
}

// Both contexts take a reference of their own. A null owner is ignored, so references are given up
// through releaseReadOwner and releaseWriteOwner instead.
void XoConnection::setOwner(const XoObjectPtr& owner) {
    if (!owner) return;
    readContext->owner = owner;
    writeContext->owner = owner;
}

void XoConnection::getOwner(XoObjectPtr& out) {
    out = readContext->owner;
}

// The exchange lets one caller obtain the valid number, so shutdown and cancel run once even when
// several threads close together; the others get false.
bool XoConnection::markClosed(bool shutdownFirst) {
    int s = socket.exchange(kPlInvalidSocket, std::memory_order_acq_rel);
    if (s == kPlInvalidSocket) return false;
    if (shutdownFirst) plShutdownSocket(s);
    if (port && registration) port->cancel(registration);
    return true;
}

void XoConnection::shutdownAndClose() {
    markClosed(true);
}

void XoConnection::closeSocket() {
    markClosed(false);
}

// ---- Asynchronous requests ----

bool XoConnection::issue(XoIOContext* context) {
    // Requests run only through a completion queue; before attachment nothing would
    // complete them.
    if (!port) return false;
    return submitAsync(context);
}

bool XoConnection::readAsync(void* bytes, uint32_t length) {
    if (!readContext) return false;
    // Raised before the request is issued, because the completion can arrive on another thread
    // before this call returns. A false result leaves it set.
    readContext->readPending.store(1);
    readContext->wsabuf.base = bytes;
    readContext->wsabuf.length = length;
    return issue(readContext.get());
}

bool XoConnection::readBufferAsync(XoBuffer& buffer) {
    if (!readContext) return false;
    // The context's own buffer is set from the caller's memory and bounds, and the read fills the
    // free room behind its current contents.
    readContext->buffer.assign(buffer.getMemory(), buffer.getStart(), buffer.getEnd());
    XoBuffer& b = readContext->buffer;
    return readAsync(b.writePtr(), b.space());
}

// A stream connection has no use for a destination address, so the addressed variants report a
// failed check and do nothing. A type that supports them has to override them.
bool XoConnection::writeToAsync(const void*, uint32_t, const XoSocketAddress&) {
    xoReportAssert(__FILE__, __LINE__);
    return false;
}

bool XoConnection::writeGatherToAsync(XoGatherBuffer&, const XoSocketAddress&) {
    xoReportAssert(__FILE__, __LINE__);
    return false;
}

bool XoConnection::writeBufferToAsync(XoBuffer&, const XoSocketAddress&) {
    xoReportAssert(__FILE__, __LINE__);
    return false;
}

bool XoConnection::writeAsync(const void* bytes, uint32_t length) {
    if (!writeContext) return false;
    writeContext->writePending.store(1);
    // The range type is shared with reads and so is not const. Only the pointer is stored, so the
    // bytes must stay valid until the write completes.
    writeContext->wsabuf.base = const_cast<void*>(bytes);
    writeContext->wsabuf.length = length;
    return issue(writeContext.get());
}

bool XoConnection::writeBufferAsync(XoBuffer& buffer) {
    if (!writeContext) return false;
    writeContext->buffer.assign(buffer.getMemory(), buffer.getStart(), buffer.getEnd());
    XoBuffer& b = writeContext->buffer;
    // Noted before issuing, as the context's buffer may change once the write is under way. A
    // plain writeAsync leaves the last value as it was.
    lastWriteLength = static_cast<int32_t>(b.size());
    return writeAsync(b.readPtr(), b.size());
}

bool XoConnection::writeGatherAsync(XoGatherBuffer& gather) {
    if (!writeContext) return false;
    // Ranges of an earlier write are dropped, then the caller's are moved in, so that the context
    // holds them while the write is outstanding.
    writeContext->gather.reset();
    writeContext->gather = std::move(gather);
    lastWriteLength = static_cast<int32_t>(writeContext->gather.getTotal());
    writeContext->writePending.store(1);
    return issue(writeContext.get());
}

// Expects a context whose range and pending flag are already set; it changes neither, which allows
// the same context to be submitted again.
bool XoConnection::submitAsync(XoIOContext* context) {
    if (!isSocketOpen() || !port) return false;
    bool ok;
    const char16_t* tag;
    if (context->direction == XoIOContext::kWrite) {
        tag = u"XoConnection::writeAsync";
        if (!context->writePending.load()) xoReportAssert(__FILE__, __LINE__);
        XoGatherBuffer& g = context->gather;
        // Segments take precedence over the single range, so a plain write needs a context whose
        // gather is empty.
        if (g.hasSegments()) {
            if (g.getEnd() < g.getFirst()) xoReportAssert(__FILE__, __LINE__);
            ok = port->startWrite(registration, &context->overlapped, g.firstBuf(), g.rangeCount());
        } else {
            ok = port->startWrite(registration, &context->overlapped, &context->wsabuf, 1);
        }
    } else {
        tag = u"XoConnection::readAsync";
        if (!context->readPending.load()) xoReportAssert(__FILE__, __LINE__);
        ok = port->startRead(registration, &context->overlapped, context->wsabuf.base,
                             static_cast<uint32_t>(context->wsabuf.length));
    }
    if (ok) return true;
    // Read straight after the refusal, before another call can overwrite it.
    int error = plLastSocketError();
    // Refused because the socket was closed meanwhile: quietly.
    if (!isSocketOpen() || error == kPlErrorBadHandle) return false;
    reportError(XoString(tag), error);
    return false;
}

void XoConnection::reportError(const XoString& tag, int code) {
    if (quietSocketError(code)) return;
    NTEventLogger* logger = DiagnosticLogger::getLogger();
    logger->report(WarningMessage(zym::msgcat::kNetworkIo, zym::msg::kIoEngineError, tag,
                                  logger->getSystemErrorText(static_cast<uint32_t>(code))));
}

// ---- Blocking operations ----

bool XoConnection::waitSlice(bool forWrite) {
    int s = getSocket();
    if (s == kPlInvalidSocket) return false;
    int r = forWrite ? plWaitWritable(s, kWaitSliceMs) : plWaitReadable(s, kWaitSliceMs);
    // A timeout gives 0 and counts as true, so true means "try again" and not "ready". A close
    // during the wait is noticed after at most one slice.
    return r >= 0 && isSocketOpen();
}

int32_t XoConnection::recvFrom(void*, int32_t, XoSocketAddress&) {
    xoReportAssert(__FILE__, __LINE__);
    return 0;
}

int32_t XoConnection::recv(void* bytes, int32_t size) {
    int s = getSocket();
    if (s == kPlInvalidSocket) return 0;
    // A negative size would become a huge unsigned length, so it is passed as 0.
    long n = plReceive(s, bytes, size > 0 ? static_cast<size_t>(size) : 0);
    return static_cast<int32_t>(n);
}

int32_t XoConnection::readSync(void* bytes, int32_t size) {
    for (;;) {
        int32_t n = recv(bytes, size);
        if (n >= 0) return n;
        // Only "no data yet" is waited out; any other error ends the read.
        if (!plWouldBlock(plLastSocketError())) return -1;
        // A failed wait has two causes: a socket closed meanwhile reads as the end of the stream
        // (0), a failed poll as an error (-1).
        if (!waitSlice(false)) return isSocketOpen() ? -1 : 0;
    }
}

int32_t XoConnection::readAvailable(XoBuffer& buffer) {
    if (!isSocketOpen()) return 0;
    int32_t n = readSync(buffer.writePtr(), static_cast<int32_t>(buffer.space()));
    if (n > 0) buffer.commit(static_cast<uint32_t>(n));
    return n;
}

int32_t XoConnection::sendTo(const void*, int32_t, const XoSocketAddress&) {
    xoReportAssert(__FILE__, __LINE__);
    return 0;
}

int32_t XoConnection::writeGatherSyncTo(XoGatherBuffer&, const XoSocketAddress&) {
    xoReportAssert(__FILE__, __LINE__);
    return 0;
}

int32_t XoConnection::writeBufferSyncTo(XoBuffer&, const XoSocketAddress&) {
    xoReportAssert(__FILE__, __LINE__);
    return 0;
}

// Repeats partial sends: of 10 bytes, 4 may go first and 6 in the next round, and the answer is
// 10. A failure after the first 4 answers 0, so 0 does not prove that the peer received nothing.
int32_t XoConnection::send(const void* bytes, int32_t length, int32_t) {
    if (length <= 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    int32_t left = length;
    while (left > 0) {
        int s = getSocket();
        if (s == kPlInvalidSocket) return 0; // closed: nothing (more) is sent
        long n = plSend(s, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= static_cast<int32_t>(n);
            continue;
        }
        if (n < 0 && plWouldBlock(plLastSocketError()) && waitSlice(true)) continue;
        return 0;
    }
    return length;
}

int32_t XoConnection::writeBufferSync(XoBuffer& buffer, int32_t) {
    // Kept from the start, because consume shrinks the buffer. If 2 of 5 bytes go out before a
    // failure, the answer is 0 and 3 bytes remain in the buffer.
    uint32_t total = buffer.size();
    if (total == 0) return 0;
    while (buffer.size() > 0) {
        int s = getSocket();
        if (s == kPlInvalidSocket) return 0;
        long n = plSend(s, buffer.readPtr(), buffer.size());
        if (n > 0) {
            buffer.consume(static_cast<uint32_t>(n));
            continue;
        }
        if (n < 0 && plWouldBlock(plLastSocketError()) && waitSlice(true)) continue;
        return 0;
    }
    return static_cast<int32_t>(total);
}

int32_t XoConnection::writeSync(XoGatherBuffer& gather) {
    uint32_t total = gather.getTotal();
    if (total == 0 || !isSocketOpen()) return 0;
    while (gather.getTotal() > 0) {
        int s = getSocket();
        if (s == kPlInvalidSocket) return 0;
        if (gather.getEnd() < gather.getFirst()) xoReportAssert(__FILE__, __LINE__);
        int error = 0;
        // The error comes back through the argument, so the checks below use it and not the last
        // socket error.
        int64_t sent = plSendGather(s, gather.firstBuf(), gather.rangeCount(), &error);
        if (sent > 0) {
            gather.consume(static_cast<uint32_t>(sent));
            continue;
        }
        if (sent < 0 && plWouldBlock(error) && waitSlice(true)) continue;
        if (sent < 0) reportError(XoString(u"XoConnection::writeSync"), error);
        return 0;
    }
    return static_cast<int32_t>(total);
}

bool XoConnection::isLargeConnection() {
    return false;
}

bool XoConnection::exportSocket(uint32_t, XoBuffer& out) {
    // Checked before anything is written, so that a short buffer never receives part of a record.
    if (out.space() < XoSocketHandoff::kSize) {
        xoReportAssert(__FILE__, __LINE__);
        return false;
    }
    int s = getSocket();
    if (s == kPlInvalidSocket) return false;
    return xoWriteSocketHandoff(s, peer, out);
}

bool XoConnection::attachToPort(PlCompletionQueue* queue) {
    if (port || !queue) return false;
    int s = getSocket();
    // A closed socket is not offered to the queue; it yields 0 and is reported like a refusal.
    PlQueueRegistration r = s == kPlInvalidSocket ? 0 : queue->attach(s, 1);
    if (r == 0) {
        NTEventLogger* logger = DiagnosticLogger::getLogger();
        logger->report(WarningMessage(zym::msgcat::kNetworkIo, zym::msg::kIoEngineError,
                                      XoString(u"Failed to attach to completion port"),
                                      logger->getLastErrorText()));
        return false;
    }
    // Set after success only, since issue and submitAsync take a set port to mean that requests
    // can be started with this registration.
    registration = r;
    port = queue;
    return true;
}

// Refuses while a read is pending, as the reference keeps the handle alive for the completion.
// True means that the read side holds no owner any more.
bool XoConnection::releaseReadOwner() {
    if (!readContext) return true;
    if (readContext->readPending.load()) return false;
    readContext->owner = nullptr;
    return true;
}

bool XoConnection::releaseWriteOwner() {
    if (!writeContext) return true;
    if (writeContext->writePending.load()) return false;
    writeContext->owner = nullptr;
    return true;
}

// ---- Queries ----

bool XoConnection::isReadable(int32_t seconds, int32_t microseconds) {
    if ((seconds <= 0 && microseconds <= 0) || !isSocketOpen()) return true;
    // Computed in 64 bits and capped, because the wait takes an int: 2 s and 500000 µs give 2500
    // ms, while 3000000 s would exceed the limit. Less than 1000 µs alone rounds down to 0, a
    // check without waiting.
    int64_t ms = int64_t(seconds) * 1000 + microseconds / 1000;
    if (ms > 0x7FFFFFFF) ms = 0x7FFFFFFF;
    return plWaitReadable(getSocket(), static_cast<int>(ms)) > 0;
}

int XoConnection::waitReadable(int32_t milliseconds) {
    return plWaitReadable(getSocket(), milliseconds < 0 ? -1 : milliseconds);
}

int XoConnection::waitWritable(int32_t milliseconds) {
    return plWaitWritable(getSocket(), milliseconds < 0 ? -1 : milliseconds);
}

// True only when the poll answers 0. A closed socket or a failed poll gives false, so false does
// not promise that bytes are there.
bool XoConnection::hasNoInput() {
    if (!isSocketOpen()) return false;
    return plWaitReadable(getSocket(), 0) == 0;
}

bool XoConnection::updatePeerAddress() {
    XoSocketAddress current(getSocket(), XoSocketAddress::kPeerName, kPlAfInet6);
    if (current.getStatus() != 0) return false;
    // An IPv4 peer seen through the IPv6 query is stored in its unmapped form; other addresses are
    // taken as they are. A failed query leaves the old peer in place.
    if (!peer.fromV4Mapped(current)) peer = current;
    return true;
}

void XoConnection::getLocalAddressText(XoUtf8String& out) {
    // A successful result is kept, so the text can still be had after the socket is closed. A
    // failed query stores nothing and is tried again on the next call.
    if (localAddressText.isEmpty()) {
        XoSocketAddress local(getSocket(), XoSocketAddress::kLocalName, kPlAfInet6);
        if (local.getStatus() == 0) localAddressText = local.getAddressText().toUtf8();
    }
    out = localAddressText;
}
