#pragma once
#include "core/XoBuffer.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoTransport.h"

#include <atomic>
#include <cstdint>

class IAsyncIO;

// The transport a connection has until its first bytes choose the real one: it starts
// reads and passes writes through to the engine but takes no data.
class XoNullTransport : public XoTransport {
public:
    XoNullTransport(int32_t connectionId, IAsyncIO* adaptor);
    ~XoNullTransport() override;

    bool isPlaceholder() override { return true; }
    // The placeholder keeps the id it was made with.
    void attach(int32_t) override {}
    bool onClose() override { return detach(); }
    bool detach() override;
    bool onReadReady() override;
    void onData(XoBuffer& buffer, int32_t length) override;
    bool onWriteReady() override;
    void onWritten(int32_t) override {}
    bool writeGather(XoGatherBuffer& gather) override;
    bool writeBuffer(XoBuffer& buffer) override;
    bool handleOption(int32_t) override { return false; }

    int32_t getConnectionId() const { return connectionId.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> connectionId; // cleared by a close on a worker
    IAsyncIO* adaptor;
};

using XoNullTransportPtr = XoPtr<XoNullTransport>;

// Which listener a connection came in on, for the choice of its transport.
enum class XoListenerKind { kAdmin, kIpc };

// The transport that a connection's first byte selects: on the administration listener
// "RTMPTransport" for 0 to 3, 6, 8 and 128 to 255 and "HTTPTransport" for any other; on
// the IPC listener "RTMPTransport" for 0 to 3 only. Null when none fits.
const char16_t* xoTransportForFirstByte(uint8_t first, XoListenerKind kind);

// The context object of one connection: its current transport (a placeholder at first)
// and the large-connection flag the engine passed.
class XoChannel : public XoObject {
public:
    XoChannel(int32_t connectionId, IAsyncIO* adaptor, int32_t largeConnection);
    ~XoChannel() override;

    // A counted copy: it stays alive while the caller uses it, even when replaced.
    XoTransportPtr getTransport() const;
    void setTransport(XoTransportPtr transport);
    int32_t getLargeConnection() const { return largeConnection; }

    // Delivers received bytes. While the placeholder is in place, the first byte chooses
    // the transport (created through the adaptor, installed and attached to the
    // placeholder's connection id) before the bytes are handed on; a delivery without
    // bytes then only disconnects the placeholder.
    void deliver(IAsyncIO& adaptor, XoBuffer& buffer, int32_t length, XoListenerKind kind);

private:
    // Guards only the pointer: a worker may read it while the first delivery replaces it.
    mutable XoThreadOnlyMutex lock{false};
    XoTransportPtr transport;
    int32_t largeConnection;
};

using XoChannelPtr = XoPtr<XoChannel>;
