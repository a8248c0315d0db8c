/*
 * Carries UDP traffic over an asynchronous I/O engine and ties each socket to a session object. An
 * asynchronous request fills the connection's read or write context; with an address in it, the
 * system call is tried at once, and its result is posted to the engine's completion queue. A call
 * that would block is handed to the engine to be retried, if the engine can hold requests. Events
 * come back through the adaptor, which finds the transport in the context object and passes them
 * to the session. In the other direction a session names its connection to the engine by id. The
 * synchronous calls bypass the engine and wait on the socket themselves.
 */
#include "net/XoDatagram.h"

#include "core/XoAssert.h"
#include "core/XoBuffer.h"
#include "core/XoGatherBuffer.h"
#include "core/XoMessageIds.h"
#include "net/XoAsyncIO.h"
#include "net/XoIOHandle.h"
#include "net/XoNetworkEnv.h"
#include "platform/PlCompletionQueue.h"
#include "platform/PlResolver.h"
#include "platform/PlSocket.h"
#include "runtime/DiagnosticLogger.h"

#include <cstring>

namespace {

// An empty address means that the caller names no destination; submitWriteTo then keeps the peer
// already in the context.
bool hasAddress(const XoSocketAddress& to) {
    return to.getLength() > 0;
}

} // namespace

// ---- UDPConnection ----

UDPConnection::UDPConnection(bool wantBroadcast, int family)
    : XoConnection(family), broadcast(wantBroadcast) {
    setSocket(plSocket(family, kPlSockDgram, 0));
    if (broadcast) {
        int32_t one = 1;
        // If the system refuses the option, the flag is cleared, so it tells whether broadcast is
        // really on. The socket stays open for ordinary use.
        if (!plSetSockOpt(getSocket(), kPlSolSocket, xodatagram::kSoBroadcast, &one, sizeof one))
            broadcast = false;
    }
}

UDPConnection::~UDPConnection() {
    shutdownAndClose();
}

bool UDPConnection::readAsync(void* bytes, uint32_t length) {
    XoIOContext* c = getReadContext();
    if (!c) return false;
    int n = c->peer.getLength();
    // submitAsync takes the datagram path only for a nonzero peerLength. A context without a peer
    // therefore gets the size of an IPv4 address; the real length is filled in when a datagram
    // arrives.
    c->peerLength = n != 0 ? n : kPlSockAddrIn4Size;
    return XoConnection::readAsync(bytes, length);
}

bool UDPConnection::writeToAsync(const void* bytes, uint32_t length, const XoSocketAddress& to) {
    XoIOContext* c = getWriteContext();
    if (!c) return false;
    // Only the pointer is stored, so the bytes must stay valid until the write has completed.
    c->wsabuf.base = const_cast<void*>(bytes);
    c->wsabuf.length = length;
    return submitWriteTo(c, to);
}

bool UDPConnection::writeBufferToAsync(XoBuffer& buffer, const XoSocketAddress& to) {
    XoIOContext* c = getWriteContext();
    if (!c) return false;
    // The request is built from the context's own buffer, set to the same memory and range, and
    // not from the caller's object.
    c->buffer.assign(buffer.getMemory(), buffer.getStart(), buffer.getEnd());
    return writeToAsync(c->buffer.readPtr(), c->buffer.size(), to);
}

bool UDPConnection::writeGatherToAsync(XoGatherBuffer& gather, const XoSocketAddress& to) {
    XoIOContext* c = getWriteContext();
    if (!c) return false;
    c->gather.reset();
    // The ranges move into the context before the outcome is known, so the caller must not count
    // on them after a false answer.
    c->gather = std::move(gather);
    return submitWriteTo(c, to);
}

bool UDPConnection::submitWriteTo(XoIOContext* c, const XoSocketAddress& to) {
    // Set before the submit, because fail() clears it and a completion can be posted before
    // submitAsync returns.
    c->writePending.store(1);
    if (hasAddress(to)) {
        c->peer = to;
        c->peerLength = to.getLength();
    }
    c->overlapped = PlOverlapped{};
    // The completion carries the address of overlapped; this pointer leads from there back to the
    // context.
    c->overlapped.context = c;
    return isAttached() && submitAsync(c);
}

// The common end of a failed request: clears the pending flag of its direction and releases that
// direction's owner. It returns false so that callers can end with its result.
bool UDPConnection::fail(XoIOContext* c, int error) {
    bool isWrite = c->direction == XoIOContext::kWrite;
    // Once the socket is closed, the error is not reported, but the clean-up below still runs.
    if (isSocketOpen())
        reportError(XoString(isWrite ? u"UDPConnection::writeAsync" : u"UDPConnection::readAsync"),
                    error);
    if (isWrite) {
        c->writePending.store(0);
        releaseWriteOwner();
    } else {
        c->readPending.store(0);
        releaseReadOwner();
    }
    return false;
}

// Tries the system call right away. There are three outcomes: a result is posted to the completion
// queue, a call that would block is queued with the engine, and everything else ends in fail().
bool UDPConnection::submitAsync(XoIOContext* c) {
    // Without an address this is an ordinary read or write on the connection.
    if (c->peerLength == 0) return XoConnection::submitAsync(c);
    XoIOHandle* h = c->handle;
    XoAsyncIO* engine = h ? h->getEngine() : nullptr;
    PlCompletionQueue* port = engine ? engine->getPort() : nullptr;
    int s = getSocket();
    if (s == kPlInvalidSocket || !port) return fail(c, kPlErrorBadHandle);

    bool isWrite = c->direction == XoIOContext::kWrite;
    int error = 0;
    int64_t n;
    if (isWrite) {
        XoGatherBuffer& g = c->gather;
        // Gathered ranges go before the single buffer when the context holds both.
        if (g.hasSegments())
            n = plSendTo(s, g.firstBuf(), g.rangeCount(), c->peer.data(), c->peerLength, error);
        else
            n = plSendTo(s, &c->wsabuf, 1, c->peer.data(), c->peerLength, error);
    } else {
        // The sender is received into a local buffer, so the context's peer changes only when a
        // datagram has arrived.
        uint8_t sender[kPlSockAddrStorageSize] = {};
        int length = kPlSockAddrStorageSize;
        n = plReceiveFrom(s, c->wsabuf.base, c->wsabuf.length, sender, length, error);
        if (n >= 0) {
            c->peer.assignRaw(sender);
            c->peerLength = length;
        }
    }
    if (n >= 0) {
        // An immediate result takes the way through the queue too, so completions are handled in
        // one place. Zero counts as success, since a datagram may be empty.
        if (port->post(XoAsyncIO::kKeyIo, static_cast<uint32_t>(n), &c->overlapped, 0)) return true;
        return fail(c, kPlErrorBadHandle);
    }
    if (plWouldBlock(error)) {
        // Only a completion-routine engine can keep the request until the socket is ready. For
        // another engine the cast gives null and the would-block error is treated as a failure.
        auto* cr = dynamic_cast<XoCompletionRoutineIO*>(engine);
        if (cr && cr->queueRequest(c)) return true;
    }
    return fail(c, error);
}

int32_t UDPConnection::recvFrom(void* bytes, int32_t size, XoSocketAddress& from) {
    int s = getSocket();
    // 0 is also the answer for an empty datagram; a system error gives a negative value.
    if (s == kPlInvalidSocket) return 0;
    uint8_t storage[kPlSockAddrStorageSize] = {};
    int length = from.getLength() > 0 ? from.getLength() : kPlSockAddrStorageSize;
    int error = 0;
    // A negative size counts as 0; cast directly to size_t it would become a huge number.
    int64_t n =
        plReceiveFrom(s, bytes, size > 0 ? static_cast<size_t>(size) : 0, storage, length, error);
    // Copies the full storage size whatever the address family, and leaves from alone when the
    // call failed.
    if (n >= 0) std::memcpy(from.data(), storage, kPlSockAddrStorageSize);
    return static_cast<int32_t>(n);
}

int32_t UDPConnection::sendTo(const void* bytes, int32_t length, const XoSocketAddress& to) {
    if (length <= 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    int32_t left = length;
    while (left > 0) {
        int s = getSocket();
        if (s == kPlInvalidSocket) break;
        PlIoBuf one{const_cast<uint8_t*>(p), static_cast<size_t>(left)};
        int error = 0;
        int64_t n = plSendTo(s, &one, 1, to.data(), to.getLength(), error);
        // A full send buffer is no error: wait for one slice and send the same bytes again, as p
        // and left have not moved. Another error or a failed wait falls through to the next line
        // and gives 0.
        if (n < 0 && plWouldBlock(error) && plWaitWritable(s, kWaitSliceMs) >= 0) continue;
        if (n <= 0) return 0;
        // If 600 of 1000 bytes were taken, p moves on by 600 and left becomes 400.
        p += n;
        left -= static_cast<int32_t>(n);
    }
    return length;
}

int32_t UDPConnection::writeBufferSyncTo(XoBuffer& buffer, const XoSocketAddress& to) {
    // Taken before the send, because consume() shrinks the buffer.
    int32_t total = static_cast<int32_t>(buffer.size());
    if (total <= 0) return 0;
    int32_t n = sendTo(buffer.readPtr(), total, to);
    if (n > 0) buffer.consume(static_cast<uint32_t>(n));
    return total;
}

int32_t UDPConnection::writeGatherSyncTo(XoGatherBuffer& gather, const XoSocketAddress& to) {
    uint32_t total = gather.getTotal();
    if (total == 0) return 0;
    for (;;) {
        // Read again in each pass, so a socket closed during the wait ends the loop with 0.
        int s = getSocket();
        if (s == kPlInvalidSocket) return 0;
        int error = 0;
        // All ranges go out in one call and so form a single datagram.
        int64_t n =
            plSendTo(s, gather.firstBuf(), gather.rangeCount(), to.data(), to.getLength(), error);
        if (n >= 0) {
            gather.consume(static_cast<uint32_t>(n));
            return static_cast<int32_t>(total);
        }
        if (plWouldBlock(error) && plWaitWritable(s, kWaitSliceMs) >= 0) continue;
        // Quiet errors also end in 0, just without a log entry.
        if (!plIsQuietDatagramError(error)) {
            NTEventLogger* logger = DiagnosticLogger::getLogger();
            logger->report(WarningMessage(zym::msgcat::kNetworkIo, zym::msg::kIoEngineError,
                                          XoString(u"XoConnection::writeSync"),
                                          logger->getSystemErrorText(uint32_t(error))));
        }
        return 0;
    }
}

// ---- Making datagram sockets ----

UDPConnection* xoCreateDatagramListener(const XoString& host, int port, bool reuse) {
    // The socket's family follows the network setting and not the form of host.
    bool v6 = xoNetworkEnv().isIPv6Enabled();
    auto* connection = new UDPConnection(false, v6 ? kPlAfInet6 : kPlAfInet);
    XoSocketAddress& address = connection->getPeerAddress();
    int s = connection->getSocket();
    // host has to be a numeric address; names are not looked up here. The parsed address stays in
    // the connection as its peer address.
    bool ok = s != kPlInvalidSocket && address.parseNumeric(XoUtf8String(host), port) == 0;
    if (ok && reuse) {
        int32_t one = 1; // an int, as the system requires
        // Has to come before plBind, since address reuse is decided when the socket is bound.
        ok = plSetSockOpt(s, kPlSolSocket, kPlSoReuseAddr, &one, sizeof one);
    }
    if (ok) ok = plBind(s, address.data(), address.getLength());
    if (ok && v6) {
        // Join the link-local all-nodes group on the default interface.
        std::vector<PlResolvedAddress> groups;
        // An IPv6 listener counts as made only when one join succeeds, so the result starts again
        // at false.
        ok = false;
        if (plResolver().resolve("ff02::1", kPlResolveNumericHost, kPlAfInet6, groups) == 0) {
            for (const PlResolvedAddress& g : groups) {
                // 16 bytes of group address followed by 4 bytes of interface index, which stay
                // zero.
                uint8_t request[20] = {};
                std::memcpy(request, g.storage + kPlSockAddrIn6AddrOffset, 16);
                if (plSetSockOpt(s, kPlIpProtoIpv6, xodatagram::kIpv6JoinGroup, request,
                                 sizeof request)) {
                    ok = true;
                    break;
                }
            }
        }
    }
    if (ok) return connection;
    // The destructor closes the socket. On success the caller owns the connection.
    delete connection;
    return nullptr;
}

UDPConnection* xoConnectDatagram(const XoString& host, int port, XoString& errorText) {
    auto* connection = new UDPConnection(false, kPlAfInet);
    XoSocketAddress target;
    if (!target.resolve(host, XoSocketAddress::kByName, port)) {
        // errorText is left as the caller passed it when the name cannot be resolved.
        delete connection;
        return nullptr;
    }
    for (int i = 0; i < target.count(); ++i) {
        XoSocketAddress* a = target.at(i);
        int s = connection->getSocket();
        if (!a || s == kPlInvalidSocket) break;
        // The socket is IPv4, so addresses of other families are passed over. Connecting a
        // datagram socket only fixes its peer and sends nothing, so success does not show that
        // anyone is listening.
        if (a->getFamily() == kPlAfInet && plConnect(s, a->data(), a->getLength())) {
            connection->getPeerAddress() = *a;
            connection->setPeerText(a->getAddressText());
            return connection;
        }
        // A later address may still succeed and the text is not cleared then, so callers must go
        // by the returned pointer.
        errorText = XoString(u"Connect failed.");
    }
    delete connection;
    return nullptr;
}

// ---- UDPSession ----

bool UDPSession::close() {
    // The session knows its connection only by id. Without an engine this answers false, and the
    // writes below answer false or 0.
    return engine && engine->close(id, true);
}

void UDPSession::onDatagram(XoBuffer&, int32_t, const XoSocketAddress&, int32_t) {
    // The base version only reports; a session class that is to receive datagrams has to override
    // it.
    xoReportAssert(__FILE__, __LINE__);
}

int32_t UDPSession::writeBufferSync(XoBuffer& buffer, int32_t flag) {
    return engine ? engine->writeBufferSync(id, buffer, flag != 0) : 0;
}

bool UDPSession::writeGatherTo(XoGatherBuffer& gather, const XoSocketAddress& to) {
    return engine && engine->writeGatherToAsync(id, gather, to);
}

bool UDPSession::writeBufferTo(XoBuffer& buffer, const XoSocketAddress& to) {
    return engine && engine->writeBufferToAsync(id, buffer, to);
}

// ---- UDPTransport ----

UDPTransport::UDPTransport(int32_t i, UDPProtocolAdaptor* a, const UDPSessionPtr& s)
    : adaptor(a), id(i), session(s) {
    // Gives the session the id that it later passes to the engine.
    if (session) session->attach(id);
}

bool UDPTransport::close() {
    return adaptor && adaptor->close(id, true);
}

bool UDPTransport::onClose() {
    // The session hears of the close before detach() runs, and its answer is kept for the return.
    // Without a session the answer is true.
    bool answer = session ? session->onClose() : true;
    detach();
    return answer;
}

bool UDPTransport::onReadReady() {
    return session ? session->onReadReady() : true;
}

void UDPTransport::onDatagram(XoBuffer& buffer, int32_t bytes, const XoSocketAddress& from,
                              int32_t addressLength) {
    if (session) session->onDatagram(buffer, bytes, from, addressLength);
}

bool UDPTransport::onWriteReady() {
    return session ? session->onWriteReady() : true;
}

void UDPTransport::onWritten(int32_t bytes) {
    if (session) session->onWritten(bytes);
}

// ---- UDPProtocolAdaptor ----

namespace {
// The unchecked cast relies on createContext, which stores a UDPTransport or null. Callers test
// for null first.
UDPTransport* transportOf(XoObjectPtr& context) {
    return static_cast<UDPTransport*>(context.get());
}
} // namespace

UDPProtocolAdaptor::UDPProtocolAdaptor(const XoString& n) : name(n) {
    configure(XoString(u"Protocol"), XoString(u"UDP"));
}

UDPProtocolAdaptor::~UDPProtocolAdaptor() {
    if (started) stop();
}

bool UDPProtocolAdaptor::start() {
    init(4, 10, 4, 5000, 256, 0);
    startCompletionRoutines(4);
    // Tells the destructor that stop() is still due; stop() clears it, so a stopped adaptor is not
    // stopped twice.
    started = true;
    return true;
}

bool UDPProtocolAdaptor::stop() {
    term();
    stopCompletionRoutines();
    started = false;
    return true;
}

int32_t UDPProtocolAdaptor::addSession(UDPConnection* connection, const UDPSessionPtr& session) {
    // Wraps the session in the general object type that addConnection takes; createContext casts
    // it back.
    XoObjectPtr holder(session.get());
    XoBuffer noData;
    XoMessagePtr noMessage;
    addConnection(connection, holder, noData, noMessage);
    // The id is read from the session after addConnection, because the UDPTransport made in
    // createContext attaches it.
    return session ? session->getId() : 0;
}

void UDPProtocolAdaptor::createContext(XoObjectPtr& context, int32_t id, XoObjectPtr& holder, bool,
                                       XoMessagePtr&) {
    // Id 0 stands for no connection, so no transport is made for it.
    if (id == 0) {
        context = nullptr;
        return;
    }
    // A holder that is empty or of another type gives a null session; the transport then answers
    // the events with its defaults.
    UDPSessionPtr session(dynamic_cast<UDPSession*>(holder.get()));
    context = new UDPTransport(id, this, session);
}

bool UDPProtocolAdaptor::onConnect(XoObjectPtr&) {
    return true;
}

void UDPProtocolAdaptor::onClose(XoObjectPtr& context) {
    if (context) transportOf(context)->onClose();
}

bool UDPProtocolAdaptor::onReadReady(XoObjectPtr& context) {
    // Without a context the answer is false, whereas a transport without a session answers true.
    return context && transportOf(context)->onReadReady();
}

bool UDPProtocolAdaptor::onWriteReady(XoObjectPtr& context) {
    return context && transportOf(context)->onWriteReady();
}

void UDPProtocolAdaptor::onWritten(XoObjectPtr& context, int32_t bytes) {
    if (context) transportOf(context)->onWritten(bytes);
}

void UDPProtocolAdaptor::onDatagram(XoObjectPtr& context, XoBuffer& buffer, int32_t bytes,
                                    const XoSocketAddress& from, int32_t addressLength) {
    if (context) transportOf(context)->onDatagram(buffer, bytes, from, addressLength);
}

XoTransportPtr UDPProtocolAdaptor::createTransport(const XoString&, const XoObjectPtr&) {
    // Gives back an empty pointer; sessions enter through addSession.
    return {};
}

bool UDPProtocolAdaptor::allowIdleClose(XoObjectPtr&) {
    return false;
}

bool UDPProtocolAdaptor::importConnection(XoBuffer&, int socket, XoBuffer&, XoObjectPtr&,
                                          XoMessagePtr&) {
    // The adaptor refuses the connection but still takes over the socket and closes it, so the
    // caller must not use it afterwards.
    plCloseSocket(socket);
    return false;
}
