#pragma once
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "net/XoCompletionRoutine.h"
#include "net/XoConnection.h"

#include <atomic>
#include <cstdint>

class IAsyncIO;

// Socket options of datagram sockets: the system's numbers (the tests check them).
namespace xodatagram {
constexpr int kSoBroadcast = 6;      // SOL_SOCKET
constexpr int kIpAddMembership = 35; // IPPROTO_IP, 8-byte request
constexpr int kIpv6JoinGroup = 20;   // IPPROTO_IPV6, 20-byte request
} // namespace xodatagram

// The datagram form of a connection. A request whose context has a non-zero peerLength is
// a datagram request: a read receives one datagram and the sender's address, a write sends
// one datagram to the context's peer. Such a request runs at once on the calling thread
// when the socket is ready and its completion is posted to the engine's queue; otherwise
// the engine's completion-routine threads take it (XoCompletionRoutineIO).
class UDPConnection : public XoConnection {
public:
    UDPConnection(bool broadcast, int family);
    ~UDPConnection() override;

    bool readAsync(void* bytes, uint32_t length) override;
    // Without an address (length 0) the previous write's peer is used again.
    bool writeToAsync(const void* bytes, uint32_t length, const XoSocketAddress& to) override;
    bool writeGatherToAsync(XoGatherBuffer& gather, const XoSocketAddress& to) override;
    bool writeBufferToAsync(XoBuffer& buffer, const XoSocketAddress& to) override;
    bool submitAsync(XoIOContext* context) override;

    int32_t recvFrom(void* bytes, int32_t size, XoSocketAddress& from) override;
    int32_t sendTo(const void* bytes, int32_t length, const XoSocketAddress& to) override;
    int32_t writeGatherSyncTo(XoGatherBuffer& gather, const XoSocketAddress& to) override;
    int32_t writeBufferSyncTo(XoBuffer& buffer, const XoSocketAddress& to) override;

    bool isBroadcast() const { return broadcast; }

private:
    // Marks the write pending, takes the address when there is one and issues the request.
    bool submitWriteTo(XoIOContext* context, const XoSocketAddress& to);
    bool fail(XoIOContext* context, int error);

    bool broadcast;
};

// A datagram socket bound to host (numeric) and port; SO_REUSEADDR when reuse. In IPv6
// mode the socket also joins the link-local all-nodes group. Null on failure.
UDPConnection* xoCreateDatagramListener(const XoString& host, int port, bool reuse);
// A datagram socket connected to the first address of host that accepts; null with
// "Connect failed." in errorText when none does.
UDPConnection* xoConnectDatagram(const XoString& host, int port, XoString& errorText);

// The application side of one datagram connection; subclasses override onDatagram and, to
// receive, start reads (IAsyncIO::startRead) from onReadReady.
class UDPSession : public XoObject {
public:
    explicit UDPSession(IAsyncIO* engine) : engine(engine) {}

    virtual void attach(int32_t id) { this->id = id; }
    virtual bool close();
    virtual bool onClose() { return detach(); }
    virtual bool detach() {
        id = 0;
        return true;
    }
    virtual bool onReadReady() { return true; }
    virtual void onDatagram(XoBuffer& buffer, int32_t bytes, const XoSocketAddress& from,
                            int32_t addressLength);
    virtual bool onWriteReady() { return true; }
    virtual void onWritten(int32_t) {}
    virtual int32_t writeBufferSync(XoBuffer& buffer, int32_t flag);
    virtual bool writeGatherTo(XoGatherBuffer& gather, const XoSocketAddress& to);
    virtual bool writeBufferTo(XoBuffer& buffer, const XoSocketAddress& to);

    int32_t getId() const { return id.load(std::memory_order_acquire); }
    IAsyncIO* getEngine() const { return engine; }

protected:
    IAsyncIO* engine;
    std::atomic<int32_t> id{0}; // cleared by the I/O worker on close, read by any thread
};

using UDPSessionPtr = XoPtr<UDPSession>;

class UDPProtocolAdaptor;

// The per-connection context of a UDPProtocolAdaptor: forwards events to the session.
class UDPTransport : public XoObject {
public:
    UDPTransport(int32_t id, UDPProtocolAdaptor* adaptor, const UDPSessionPtr& session);

    virtual bool close();
    virtual bool onClose();
    virtual bool detach() {
        id = 0;
        return true;
    }
    virtual bool onReadReady();
    virtual void onDatagram(XoBuffer& buffer, int32_t bytes, const XoSocketAddress& from,
                            int32_t addressLength);
    virtual bool onWriteReady();
    virtual void onWritten(int32_t bytes);

    int32_t getId() const { return id.load(std::memory_order_acquire); }
    const UDPSessionPtr& getSession() const { return session; }

private:
    UDPProtocolAdaptor* adaptor;
    std::atomic<int32_t> id;
    UDPSessionPtr session;
};

// An engine of datagram connections; the context holder of each connection carries its
// UDPSession.
class UDPProtocolAdaptor : public XoCompletionRoutineIO {
public:
    explicit UDPProtocolAdaptor(const XoString& name);
    ~UDPProtocolAdaptor() override;

    // 4 workers (at most 10), 4 completion-routine threads, 5000 table slots, 256 buckets.
    virtual bool start();
    virtual bool stop();

    // Registers the connection (taken) for session; answers its id (0 on failure).
    int32_t addSession(UDPConnection* connection, const UDPSessionPtr& session);

    void createContext(XoObjectPtr& context, int32_t id, XoObjectPtr& holder, bool large,
                       XoMessagePtr& initialMessage) override;
    bool onConnect(XoObjectPtr& context) override;
    void onClose(XoObjectPtr& context) override;
    bool onReadReady(XoObjectPtr& context) override;
    bool onWriteReady(XoObjectPtr& context) override;
    void onWritten(XoObjectPtr& context, int32_t bytes) override;
    void onDatagram(XoObjectPtr& context, XoBuffer& buffer, int32_t bytes,
                    const XoSocketAddress& from, int32_t addressLength) override;
    XoTransportPtr createTransport(const XoString& name, const XoObjectPtr& context) override;
    bool allowIdleClose(XoObjectPtr& context) override;
    bool importConnection(XoBuffer& handoff, int socket, XoBuffer& initialData, XoObjectPtr& holder,
                          XoMessagePtr& initialMessage) override;

    const XoString& getName() const { return name; }

private:
    XoString name;
    bool started = false;
};
