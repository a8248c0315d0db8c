#pragma once
#include "core/XoObject.h"
#include "core/XoPtr.h"

#include <cstdint>

class XoBuffer;
class XoGatherBuffer;

// The protocol object that owns one connection: it receives the connection's events and
// writes on its behalf. The engine names a connection by its id; the transport keeps it.
class ITransport {
public:
    virtual ~ITransport() = default;

    virtual bool isRtmpTransport() { return false; }
    virtual bool queryOption() { return false; }
    // The stand-in transport that a connection has until its first bytes choose one.
    virtual bool isPlaceholder() { return false; }
    virtual bool isLargeBufferConnection() { return false; }
    virtual bool isConnected() { return false; }
    virtual bool disconnect() { return false; }
    virtual void attach(int32_t connectionId) = 0;
    virtual void notify() = 0;
    virtual bool onClose() = 0;
    virtual bool detach() = 0;
    // True when the next read was started.
    virtual bool onReadReady() = 0;
    virtual void onData(XoBuffer& buffer, int32_t length) = 0;
    // True when the connection goes on.
    virtual bool onWriteReady() = 0;
    virtual void onWritten(int32_t bytes) = 0;
    virtual bool writeGather(XoGatherBuffer& gather) = 0;
    virtual bool writeBuffer(XoBuffer& buffer) = 0;
    virtual int32_t queryValue(int32_t which) = 0;
    virtual bool handleOption(int32_t option) = 0;
    virtual bool allowIdleClose() = 0;
};

// Base of every transport: a shared object with the common answers of the interface.
class XoTransport : public XoObject, public ITransport {
public:
    XoTransport() = default;
    ~XoTransport() override = default;

    void notify() override {}
    int32_t queryValue(int32_t) override { return -1; }
    bool allowIdleClose() override { return true; }
};

using XoTransportPtr = XoPtr<XoTransport>;
