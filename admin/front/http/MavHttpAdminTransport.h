#pragma once
#include "admin/front/http/MavHttpRequestReader.h"
#include "admin/front/http/XoAdminReqResp.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoTransport.h"
#include "net/XoSocketAddress.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

class MavAdminAdaptor;
class MavHttpAdminConnection;
class XoCommand;

// The transport of an HTTP administration connection: reads pipelined requests, hands
// each to handleRequest and writes one "200 OK" response per request, strictly in arrival
// order, each as soon as its result is present (the cross-domain policy goes ahead at
// once). One write is in flight at a time; ready responses that follow each other leave
// in one write. A connection holds at most kMaxPending requests awaiting their responses:
// beyond that reading pauses until responses have left, and while the login of a request
// is checked on a login thread. A request without keep-alive is the connection's last: the
// connection closes once its response has been written. A request line or headers past
// the reader's limits get a 414 or 431 response, after the responses owed before it, and
// the connection closes. Idle connections and peers that leave a response unread are
// closed by closeIdle.
class MavHttpAdminTransport : public XoTransport, private MavHttpRequestReader::Sink {
public:
    using WebAdminReadError = ::WebAdminReadError;
    using WebAdminDisabled = ::WebAdminDisabled;

    static constexpr size_t kMaxPending = 64;
    // Ready responses joined into one write up to about this many bytes.
    static constexpr size_t kJoinBytes = 65536;
    static constexpr uint32_t kDefaultIdleTimeoutMs = 60000;
    static constexpr const char* kServerName = "Corvex/3.5.2";

    explicit MavHttpAdminTransport(MavAdminAdaptor* adaptor);
    ~MavHttpAdminTransport() override;

    // Makes this the "HTTPTransport" of the administration adaptors, closeIdle their
    // watch (MavAdminAdaptor::installFrontEnd).
    static void installFrontEnd();

    // ---- ITransport ----
    bool isLargeBufferConnection() override;
    bool disconnect() override;
    void attach(int32_t connectionId) override;
    bool onClose() override;
    bool detach() override;
    bool onReadReady() override;
    void onData(XoBuffer& buffer, int32_t length) override;
    bool onWriteReady() override;
    void onWritten(int32_t) override {}
    bool writeGather(XoGatherBuffer&) override;
    bool writeBuffer(XoBuffer&) override;
    bool handleOption(int32_t) override { return false; }

    // ---- Requests and responses (MavHttpAdminConnection.cpp handles the requests) ----
    // One parsed request: login, checks, command and its dispatch or local answer.
    bool handleRequest(const XoAdminReqRespPtr& request);
    // The request's result becomes an "_error" command with a status object (level,
    // code, description when not empty, timestamp); completes it. Always false.
    static bool completeWithStatus(const XoAdminReqRespPtr& request, const char* level,
                                   const XoUtf8String& code, const XoUtf8String& description);
    bool answerGetAdminContext(MavHttpAdminConnection& session, const XoAdminReqRespPtr& request,
                               const XoCommand& command);
    bool answerGetAdmins(MavHttpAdminConnection& session, const XoAdminReqRespPtr& request,
                         const XoCommand& command);
    // The login of a request, on a login thread: checked, then the request goes on as
    // handleRequest's would; the next requests are read again afterwards.
    void checkLogin(const XoAdminReqRespPtr& request, const XoString& loginText,
                    const XoString& password, const XoString& vhost);
    // A login turned away without a check: answered as a failed one.
    void refuseLogin(const XoAdminReqRespPtr& request, bool logIt);
    // A result was set and its request completed: sends what is ready.
    void scheduleSend();
    // The cross-domain policy, ahead of the requests waiting.
    void sendCrossDomainPolicy(const XoAdminReqRespPtr& request);
    // Text as the body of a "200 OK" response to request, ahead of the requests waiting.
    void sendText(const XoAdminReqRespPtr& request, std::string_view text);

    bool getAdminElem() const { return adminElem; }
    int32_t getMaxResponseSize() const { return maxResponseSize; }
    int32_t getConnectionId() const { return connectionId.load(std::memory_order_acquire); }
    MavAdminAdaptor* getAdaptor() const { return adaptor; }
    size_t getPendingCount();

    // One framed response (headers and body) appended to out.
    static void appendResponse(std::string& out, const XoAdminReqResp& request,
                               std::string_view body);
    static const char* getContinueResponse();

    // Closes the connections idle longer than the idle time-out and those whose write
    // waited longer than the administrators' send time limit; answers how many. The
    // adaptor runs it periodically.
    static int closeIdle();
    static void setIdleTimeoutMs(uint32_t ms);
    static uint32_t getIdleTimeoutMs();

private:
    // ---- Sink of the reader ----
    bool canTakeRequest() override;
    void onRequest(const XoAdminReqRespPtr& request) override;
    void onExpectContinue(const XoAdminReqRespPtr& request) override;

    // A request of a cached session of its login, virtual host and password (whose
    // account files are unchanged): answered, refused by the account's address rules or
    // dispatched, true; false when a login is to be made.
    bool serveCached(const XoAdminReqRespPtr& request, const XoString& loginText,
                     const XoString& password, const XoString& vhost, XoSocketAddress* peer);
    // The password's part of the session cache's key (a keyed digest).
    std::array<uint8_t, 32> sessionCredential(const XoString& password) const;
    // The login steps after the session cache, then the command (dispatchRequest).
    bool loginAndDispatch(const XoAdminReqRespPtr& request, const XoString& loginText,
                          const XoString& password, const XoString& vhost, XoSocketAddress* peer);
    // A logged-in request: its method, permission and command, answered here or dispatched.
    bool dispatchRequest(const XoAdminReqRespPtr& request,
                         const XoPtr<MavHttpAdminConnection>& session);
    // A failed login: the address's failures count it and the log has it.
    void noteLoginFailure();
    const XoString& getPeerText() const { return peerText; }
    // The login is over: the next requests are read.
    void endLogin();
    // Closes without a response (as for malformed input); what was queued is not sent.
    void failConnection();
    // Under lock, after the reader failed: a request past the limits is refused with its
    // status (true: the connection stays until that response has left); any other error
    // drops what was queued (false: the connection closes without a response).
    bool onReaderErrorLocked();
    // Under lock: whether the next request may be read.
    bool takesRequestsLocked() const;
    static std::string refusalResponse(int32_t code);
    // Under lock: starts the next write when none is in flight and something is ready.
    bool sendNextLocked();
    // After the reader stopped: reads on from the buffer while the connection takes
    // requests, then starts the next socket read. False ends the connection.
    bool readOn(MavHttpRequestReader::Status status);
    void dropRequests();

    std::atomic<int32_t> connectionId{0};
    MavAdminAdaptor* adaptor;
    // The peer, as the connection had it when attached.
    XoSocketAddress peerAddress;
    bool hasPeerAddress = false;
    XoString peerText;
    MavHttpRequestReader reader;
    bool adminElem = false;
    int32_t maxResponseSize = 1;

    // Guards everything below; recursive.
    XoThreadOnlyMutex lock{true};
    std::deque<XoAdminReqRespPtr> pending;
    std::string immediate;          // responses that go ahead of pending
    XoAdminReqRespPtr continueOwed; // the request being read wants "100 Continue"
    bool writeInFlight = false;
    bool closeAfterWrite = false; // the last response is on its way
    bool readPaused = false;      // no read pending: waiting for responses to leave
    bool readerPaused = false;    // the reader stopped with bytes left
    bool loginBusy = false;       // a request's login is being checked: no further request
    bool refused = false;         // a request past the reader's limits: the last one read
    std::string refusal;          // its response, sent once the responses before it left
    uint64_t lastActivityMs = 0;
    uint64_t writeStartedMs = 0;
};

using MavHttpAdminTransportPtr = XoPtr<MavHttpAdminTransport>;
