/*
 * Adapts the transport interface to a single session object created in the constructor and held
 * for the transport's whole life. Connection events and state queries pass straight through to it,
 * while the outgoing write calls are refused.
 */
#pragma once
#include "core/XoAssert.h"
#include "core/XoPtr.h"
#include "core/XoTransport.h"

#include <cstdint>

class XoBuffer;
class XoGatherBuffer;

// The transport of an RTMP connection whose events all go to one session (made with the
// adaptor): the session writes through its own endpoint, never through the transport.
template <class Session, class Adaptor> class MavSessionTransport : public XoTransport {
public:
    explicit MavSessionTransport(Adaptor* adaptor) : session(new Session(adaptor)) {}
    ~MavSessionTransport() override = default;

    bool isRtmpTransport() override { return true; }
    bool isConnected() override { return session->isConnected(); }
    bool disconnect() override { return session->disconnect(); }
    void attach(int32_t connectionId) override { session->attach(connectionId); }
    // The session hears of the close before detach runs; detach does nothing here and answers
    // true, so that is also the answer of onClose.
    bool onClose() override {
        session->onClose();
        return detach();
    }
    bool detach() override { return true; }
    bool onReadReady() override { return session->onReadReady(); }
    void onData(XoBuffer& buffer, int32_t length) override { session->onData(buffer, length); }
    bool onWriteReady() override { return session->onWriteReady(); }
    void onWritten(int32_t bytes) override { session->onWritten(bytes); }
    bool writeGather(XoGatherBuffer&) override {
        // Reaching this is a caller's mistake, since output belongs to the session's endpoint;
        // false reports that nothing was written.
        XO_CHECK(false);
        return false;
    }
    bool writeBuffer(XoBuffer&) override {
        XO_CHECK(false);
        return false;
    }
    bool handleOption(int32_t) override { return false; }

    // The reference is to the member itself, so it is valid only while this transport lives.
    const XoPtr<Session>& getSession() const { return session; }

private:
    XoPtr<Session> session;
};
