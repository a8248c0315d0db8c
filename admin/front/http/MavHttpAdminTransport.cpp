/*
 * Carries HTTP administration requests over one connection: it feeds received bytes to the reader,
 * queues the requests it yields and writes their answers in order. The adaptor's callbacks, login
 * threads and the idle sweep all meet in the state behind the transport's lock. Reading pauses
 * while a login is checked or the queue is full, and is taken up by endLogin or onWriteReady.
 * Every write goes through sendNextLocked, which allows one at a time, so onWriteReady has to
 * follow each write before the next can start. A connection id of 0 means detached, and then
 * nothing is sent.
 */
#include "admin/front/http/MavHttpAdminTransport.h"

#include "admin/channel/MavAdminClient.h"
#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/front/http/XoAdminXml.h"
#include "admin/front/http/XoCrossDomainPolicy.h"
#include "admin/root/MavRoot.h"
#include "config/XoConfigNode.h"
#include "core/XoMutexGuard.h"
#include "net/XoSocketAddress.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

namespace {

constexpr const char* kContinueResponse = "HTTP/1.1 100 Continue\r\n"
                                          "Connection: Keep-Alive\r\n"
                                          "Cache-Control: no-cache\r\n"
                                          "Server: Corvex/3.5.2\r\n"
                                          "\r\n";

// Shared by all transports and read afresh by each sweep, so a change also applies to connections
// already open.
std::atomic<uint32_t> idleTimeoutMs{MavHttpAdminTransport::kDefaultIdleTimeoutMs};

// The live transports, for the idle sweep. A transport leaves it first thing in its
// destructor, so the sweep never sees one being destroyed.
std::mutex& registryLock() {
    // Built on first use, like the set below, so neither depends on the order in which static
    // objects of different sources are set up.
    static std::mutex m;
    return m;
}
std::set<MavHttpAdminTransport*>& registry() {
    static std::set<MavHttpAdminTransport*> s;
    return s;
}

// Empty when the root is not a MavRoot. The constructor reads its settings from this node once per
// transport, while the cross-domain policy looks it up again for each request.
XoConfigNodePtr adminServerNode() {
    MavRoot* root = dynamic_cast<MavRoot*>(getRoot());
    if (!root) return XoConfigNodePtr();
    return getConfigChild(getConfigChild(root->getRoot(0), XoString(u"Server")),
                          XoString(u"AdminServer"));
}

} // namespace

MavHttpAdminTransport::MavHttpAdminTransport(MavAdminAdaptor* adaptor_)
    : adaptor(adaptor_), reader(*this) {
    XoConfigNodePtr node = adminServerNode();
    XoString elem;
    readConfigString(getConfigChild(node, XoString(u"AdminElem")), elem);
    adminElem = elem.equalsIgnoreCase(u"true");
    int32_t size = 1;
    readConfigInt(getConfigChild(node, XoString(u"MaxResponseSize")), size);
    // Keeps the limit at 1 or more: a configured 0 or -5 becomes 1.
    maxResponseSize = size < 1 ? 1 : size;
    lastActivityMs = xoTickCount64();
    std::lock_guard<std::mutex> g(registryLock());
    // Registered last, because the sweep may look at the transport at once and needs
    // lastActivityMs to be set.
    registry().insert(this);
}

MavHttpAdminTransport::~MavHttpAdminTransport() {
    std::lock_guard<std::mutex> g(registryLock());
    registry().erase(this);
}

// ---- ITransport ----

bool MavHttpAdminTransport::isLargeBufferConnection() {
    int32_t id = getConnectionId();
    return adaptor && id && adaptor->isLargeConnection(id);
}

// After detach the id is 0, so a late call closes nothing.
bool MavHttpAdminTransport::disconnect() {
    int32_t id = getConnectionId();
    if (id && adaptor) adaptor->close(id, false);
    return true;
}

void MavHttpAdminTransport::attach(int32_t id) {
    // Copies: the requests may be handled on a login thread, after the connection is gone.
    if (XoSocketAddress* peer = adaptor && id ? adaptor->getPeerAddress(id) : nullptr) {
        peerAddress = *peer;
        hasPeerAddress = true;
        adaptor->getPeerText(peerText, id);
    }
    // Stored last and with release order, so that a thread which loads the id with acquire order
    // also sees the peer fields written above.
    connectionId.store(id, std::memory_order_release);
}

bool MavHttpAdminTransport::onClose() {
    return detach();
}

bool MavHttpAdminTransport::detach() {
    // The id goes first: a login that finishes from now on sees 0 and sends nothing while the
    // queue is emptied.
    connectionId.store(0, std::memory_order_release);
    dropRequests();
    return true;
}

void MavHttpAdminTransport::dropRequests() {
    // The records hold this transport (their field never changes, other threads read it);
    // the transport lets go of them here, so that the two do not keep each other alive
    // once the connection is gone.
    std::deque<XoAdminReqRespPtr> dropped;
    XoAdminReqRespPtr owed;
    {
        XoMutexGuard g(lock);
        // Moved into locals that outlive the guard, so the requests are freed with the lock
        // released. One of them may hold the last reference to this transport, whose lock must not
        // be destroyed while it is held.
        dropped.swap(pending);
        owed = std::move(continueOwed);
        continueOwed = nullptr;
        immediate.clear();
    }
}

bool MavHttpAdminTransport::onReadReady() {
    bool paused;
    {
        XoMutexGuard g(lock);
        paused = readerPaused;
    }
    // The first call comes before any data: start reading.
    return readOn(paused ? MavHttpRequestReader::Status::kPaused
                         : MavHttpRequestReader::Status::kWaiting);
}

void MavHttpAdminTransport::onData(XoBuffer& buffer, int32_t) {
    if (getConnectionId() == 0) return;
    {
        XoMutexGuard g(lock);
        lastActivityMs = xoTickCount64();
    }
    // Fed without holding the lock, since the reader calls back into canTakeRequest, onRequest and
    // onExpectContinue, which take it themselves.
    MavHttpRequestReader::Status status = reader.feed(buffer);
    XoMutexGuard g(lock);
    readerPaused = status == MavHttpRequestReader::Status::kPaused;
    if (status == MavHttpRequestReader::Status::kError && !onReaderErrorLocked()) disconnect();
}

// True keeps the connection open until the refusal has been written; false tells the caller to
// close it now.
bool MavHttpAdminTransport::onReaderErrorLocked() {
    if (const int32_t code = reader.getOversizeStatus()) {
        // A request line or headers past the limits: answered after the responses owed
        // before it, then closed; nothing further is read.
        if (!refused) {
            refused = true;
            refusal = refusalResponse(code);
            sendNextLocked();
        }
        return true;
    }
    // Malformed: closed without a response; what was queued is not sent.
    pending.clear();
    immediate.clear();
    closeAfterWrite = true;
    return false;
}

void MavHttpAdminTransport::failConnection() {
    XoMutexGuard g(lock);
    pending.clear();
    immediate.clear();
    closeAfterWrite = true;
    disconnect();
}

void MavHttpAdminTransport::endLogin() {
    bool readAgain = false;
    {
        XoMutexGuard g(lock);
        loginBusy = false;
        // The pause is tested and cleared in one locked step, here and in onWriteReady, so only
        // one of the two reads on. The reading itself starts after the lock is released, because
        // it may handle further requests.
        if (readPaused && takesRequestsLocked()) {
            readPaused = false;
            readAgain = true;
        }
    }
    if (readAgain && !readOn(MavHttpRequestReader::Status::kPaused)) disconnect();
}

// A full queue and a running login pass, and the reading then goes on; closeAfterWrite and refused
// are final and end it for this connection.
bool MavHttpAdminTransport::takesRequestsLocked() const {
    return pending.size() < kMaxPending && !closeAfterWrite && !loginBusy && !refused;
}

std::string MavHttpAdminTransport::refusalResponse(int32_t code) {
    std::string out = "HTTP/1.1 ";
    out += code == 414 ? "414 URI Too Long" : "431 Request Header Fields Too Large";
    out += "\r\nConnection: close\r\nContent-Length: 0\r\nCache-Control: no-cache\r\nServer: ";
    out += kServerName;
    out += "\r\n\r\n";
    return out;
}

// Works through what the reader still holds before it asks the connection for more bytes. False
// tells the caller to close; true also covers a pause and a connection that only waits for its
// last answers.
bool MavHttpAdminTransport::readOn(MavHttpRequestReader::Status status) {
    for (;;) {
        {
            XoMutexGuard g(lock);
            // A refused request is the last one read: the connection ends after the
            // refusal's response.
            if (refused) return getConnectionId() != 0;
        }
        if (status == MavHttpRequestReader::Status::kError) return false;
        if (status == MavHttpRequestReader::Status::kClosed) {
            // No further request is read; the connection ends after the last response.
            return getConnectionId() != 0;
        }
        if (status != MavHttpRequestReader::Status::kPaused) break;
        {
            XoMutexGuard g(lock);
            if (getConnectionId() == 0) return false;
            if (!takesRequestsLocked()) {
                // onWriteReady reads on once responses have left, endLogin once the login
                // of a request was checked.
                readPaused = true;
                return true;
            }
        }
        status = reader.resume();
        XoMutexGuard g(lock);
        readerPaused = status == MavHttpRequestReader::Status::kPaused;
        if (status == MavHttpRequestReader::Status::kError) return onReaderErrorLocked();
    }
    int32_t id = getConnectionId();
    return adaptor && id && adaptor->startRead(id);
}

// Frees the single write slot, then sends what has piled up meanwhile. Sending first may shorten
// the queue below its limit, which is why the pause is looked at only afterwards.
bool MavHttpAdminTransport::onWriteReady() {
    bool readAgain = false;
    {
        XoMutexGuard g(lock);
        writeInFlight = false;
        lastActivityMs = xoTickCount64();
        if (getConnectionId() == 0) return false;
        if (closeAfterWrite) return false;
        sendNextLocked();
        if (readPaused && takesRequestsLocked()) {
            readPaused = false;
            readAgain = true;
        }
    }
    if (readAgain && !readOn(MavHttpRequestReader::Status::kPaused)) {
        disconnect();
        return true; // the close ends the connection
    }
    return true;
}

// The passed bytes are not used, here and in writeBuffer: what goes out is built from the
// completed requests in the queue, so the call only prompts a send.
bool MavHttpAdminTransport::writeGather(XoGatherBuffer&) {
    scheduleSend();
    return true;
}

bool MavHttpAdminTransport::writeBuffer(XoBuffer&) {
    scheduleSend();
    return true;
}

// ---- Reader sink ----

bool MavHttpAdminTransport::canTakeRequest() {
    XoMutexGuard g(lock);
    return takesRequestsLocked();
}

void MavHttpAdminTransport::onRequest(const XoAdminReqRespPtr& request) {
    // Thrown so that the reader stops instead of going on to requests whose answers could not be
    // sent.
    if (getConnectionId() == 0) throw WebAdminReadError();
    {
        XoMutexGuard g(lock);
        // The whole request has arrived, so the client no longer needs to be told to continue.
        if (continueOwed == request) continueOwed = nullptr;
    }
    // Keeps the transport alive while a login or command still works on the request; dropRequests
    // breaks the resulting cycle.
    request->transport = XoObjectPtr(this);
    handleRequest(request);
}

void MavHttpAdminTransport::onExpectContinue(const XoAdminReqRespPtr& request) {
    XoMutexGuard g(lock);
    continueOwed = request;
    sendNextLocked();
}

// ---- Sending ----

size_t MavHttpAdminTransport::getPendingCount() {
    XoMutexGuard g(lock);
    return pending.size();
}

const char* MavHttpAdminTransport::getContinueResponse() {
    return kContinueResponse;
}

// A 1.0 response that is not kept alive gets no Connection header, since closing is the default of
// that version; for 1.1 it has to be said. Content-Length counts the bytes of the body and must
// match it, or the client misreads the next response.
void MavHttpAdminTransport::appendResponse(std::string& out, const XoAdminReqResp& request,
                                           std::string_view body) {
    out += request.httpVersion == 0 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    if (request.keepAlive)
        out += "Connection: Keep-Alive\r\n";
    else if (request.httpVersion == 1)
        out += "Connection: close\r\n";
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\nContent-Type: application/xml\r\n";
    if (request.httpVersion == 0) out += "Pragma: no-cache\r\n";
    out += "Cache-Control: no-cache\r\nServer: ";
    out += kServerName;
    out += "\r\n\r\n";
    out += body;
}

void MavHttpAdminTransport::scheduleSend() {
    XoMutexGuard g(lock);
    sendNextLocked();
}

void MavHttpAdminTransport::sendText(const XoAdminReqRespPtr& request, std::string_view text) {
    XoMutexGuard g(lock);
    if (getConnectionId() == 0) return;
    appendResponse(immediate, *request, text);
    if (!request->keepAlive) closeAfterWrite = true;
    sendNextLocked();
}

void MavHttpAdminTransport::sendCrossDomainPolicy(const XoAdminReqRespPtr& request) {
    std::vector<char> policy;
    readCrossDomainPolicy(adminServerNode(), policy);
    // The text ends at the first zero byte, or at the end of the buffer when there is none: a, b,
    // 0, x gives a length of 2.
    size_t n = std::find(policy.begin(), policy.end(), '\0') - policy.begin();
    sendText(request, std::string_view(policy.data(), n));
}

// Needs the lock held. It does nothing while a write is under way, so callers may prompt it
// freely: onWriteReady calls it again and picks up what they left.
bool MavHttpAdminTransport::sendNextLocked() {
    int32_t id = getConnectionId();
    if (id == 0 || writeInFlight || !adaptor) return false;
    std::string out;
    out.swap(immediate);
    bool last = closeAfterWrite && pending.empty();
    // Joins finished answers into one write. The size is tested before each answer is added, so
    // the last one may take the buffer past kJoinBytes.
    while (!last && !pending.empty() && out.size() < kJoinBytes) {
        XoAdminReqRespPtr front = pending.front();
        // Answers leave in request order: with the first and third completed and the second still
        // waiting, only the first is sent.
        if (!front->isCompleted()) break;
        pending.pop_front();
        front->expectContinue = false;
        appendResponse(out, *front, buildResultDocument(*front, adminElem, maxResponseSize));
        if (!front->keepAlive) {
            closeAfterWrite = true;
            last = true;
        }
    }
    // Waits until the queue is empty, so that requests read before the refused one still get their
    // answers.
    if (!last && pending.empty() && !refusal.empty()) {
        out += refusal;
        refusal.clear();
        closeAfterWrite = true;
        last = true;
    }
    // Sent only when no earlier answer is owed, as the client would otherwise take it out of turn.
    // The pointer is cleared so that it goes out once.
    if (out.empty() && pending.empty() && continueOwed && !refused) {
        out = kContinueResponse;
        continueOwed->expectContinue = false;
        continueOwed = nullptr;
    }
    if (out.empty()) return false;
    XoBuffer buffer(static_cast<uint32_t>(out.size()), nullptr);
    buffer.append(out.data(), static_cast<uint32_t>(out.size()));
    writeInFlight = true;
    // Lets closeIdle recognise a write that the client does not take.
    writeStartedMs = xoTickCount64();
    if (!adaptor->writeBufferAsync(id, buffer)) {
        writeInFlight = false;
        adaptor->close(id, false);
        return false;
    }
    return true;
}

// The sweep is registered along with the factory; it goes through one set for the whole process
// and so covers the transports of all adaptors.
void MavHttpAdminTransport::installFrontEnd() {
    MavAdminAdaptor::installFrontEnd({u"HTTPTransport",
                                      [](MavAdminAdaptor* adaptor, const XoObjectPtr&) {
                                          return XoTransportPtr(new MavHttpAdminTransport(adaptor));
                                      },
                                      &closeIdle});
}

// ---- Idle sweep ----

int MavHttpAdminTransport::closeIdle() {
    // Collects ids under the locks and closes after they are released: a close may destroy a
    // transport, whose destructor takes the registry lock again. Ids rather than transport
    // pointers are kept, because a transport may be gone by then.
    std::vector<std::pair<MavAdminAdaptor*, int32_t>> idle;
    {
        std::lock_guard<std::mutex> g(registryLock());
        uint64_t idleLimit = idleTimeoutMs.load(std::memory_order_relaxed);
        uint64_t sendLimit = MavAdminClient::getSendTimeoutMs();
        // Time since a mark; 0 for a mark set after now was read.
        auto since = [](uint64_t now, uint64_t mark) { return now > mark ? now - mark : 0; };
        for (MavHttpAdminTransport* t : registry()) {
            // The registry lock is taken before a transport's lock; code that already holds a
            // transport's lock must not wait for the registry.
            XoMutexGuard tg(t->lock);
            int32_t id = t->getConnectionId();
            if (id == 0 || !t->adaptor) continue;
            uint64_t now = xoTickCount64();
            bool stalled = t->writeInFlight && since(now, t->writeStartedMs) > sendLimit;
            // A connection with a queued request is not quiet, so a slow command is not cut off.
            // With a limit of 60000 and the last activity at 1000, it stays at 61000 and is closed
            // at 61001.
            bool quiet = !t->writeInFlight && t->pending.empty() &&
                         since(now, t->lastActivityMs) > idleLimit;
            if (stalled || quiet) idle.emplace_back(t->adaptor, id);
        }
    }
    for (const auto& [adaptor, id] : idle)
        adaptor->close(id, false);
    return static_cast<int>(idle.size());
}

// Zero does not turn the sweep off: every quiet connection whose last activity is at least a
// millisecond old is then closed.
void MavHttpAdminTransport::setIdleTimeoutMs(uint32_t ms) {
    idleTimeoutMs.store(ms);
}

uint32_t MavHttpAdminTransport::getIdleTimeoutMs() {
    return idleTimeoutMs.load();
}
