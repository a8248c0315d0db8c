#include "net/XoChannel.h"

#include "core/XoAssert.h"
#include "core/XoMutexGuard.h"
#include "net/XoAsyncIO.h"

// ---- XoNullTransport ----

XoNullTransport::XoNullTransport(int32_t id, IAsyncIO* a) : connectionId(id), adaptor(a) {}

XoNullTransport::~XoNullTransport() {
    connectionId.store(0);
    adaptor = nullptr;
}

bool XoNullTransport::detach() {
    connectionId.store(0);
    return true;
}

bool XoNullTransport::onReadReady() {
    return adaptor && adaptor->startRead(getConnectionId());
}

void XoNullTransport::onData(XoBuffer&, int32_t) {
    // A placeholder must not receive data.
    xoReportAssert(__FILE__, __LINE__);
}

bool XoNullTransport::onWriteReady() {
    xoReportAssert(__FILE__, __LINE__);
    return false;
}

bool XoNullTransport::writeGather(XoGatherBuffer& gather) {
    return adaptor && adaptor->writeGatherAsync(getConnectionId(), gather);
}

bool XoNullTransport::writeBuffer(XoBuffer& b) {
    return adaptor && adaptor->writeBufferAsync(getConnectionId(), b);
}

// ---- Transport choice ----

const char16_t* xoTransportForFirstByte(uint8_t first, XoListenerKind kind) {
    bool rtmpVersion = first <= 3;
    if (kind == XoListenerKind::kIpc) return rtmpVersion ? u"RTMPTransport" : nullptr;
    if (rtmpVersion || first == 6 || first == 8 || first >= 128) return u"RTMPTransport";
    return u"HTTPTransport";
}

// ---- XoChannel ----

XoChannel::XoChannel(int32_t connectionId, IAsyncIO* adaptor, int32_t large)
    : transport(new XoNullTransport(connectionId, adaptor)), largeConnection(large) {}

XoChannel::~XoChannel() = default;

XoTransportPtr XoChannel::getTransport() const {
    XoMutexGuard g(lock);
    return transport;
}

void XoChannel::setTransport(XoTransportPtr t) {
    XoTransportPtr old;
    {
        XoMutexGuard g(lock);
        old = transport;
        transport = t;
    }
    // The old transport goes (when this was its last reference) outside the lock.
}

void XoChannel::deliver(IAsyncIO& adaptor, XoBuffer& buffer, int32_t length, XoListenerKind kind) {
    XoTransportPtr t = getTransport();
    if (t->isPlaceholder()) {
        if (length <= 0) {
            t->disconnect();
            return;
        }
        const char16_t* name = xoTransportForFirstByte(buffer.at(0), kind);
        if (name) {
            XoTransportPtr chosen = adaptor.createTransport(XoString(name), XoObjectPtr(this));
            if (chosen) {
                auto* placeholder = dynamic_cast<XoNullTransport*>(t.get());
                int32_t id = placeholder ? placeholder->getConnectionId() : 0;
                setTransport(chosen);
                chosen->attach(id);
                t = chosen;
            }
        }
    }
    t->onData(buffer, length);
}
