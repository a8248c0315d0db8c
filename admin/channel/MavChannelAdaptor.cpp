/*
 * Bridges connection callbacks to a per-connection object: createContext puts a new XoChannel into
 * the context, and the later callbacks cast that same context back to reach it. Except for
 * incoming data, they ask the channel for its transport on each call and keep no pointer, so a
 * transport chosen in between is used from the next event on.
 */
#include "admin/channel/MavChannelAdaptor.h"

namespace {

XoChannel* channelOf(XoObjectPtr& context) {
    // The cast is unchecked: the context must be the one createContext filled.
    return static_cast<XoChannel*>(context.get());
}

} // namespace

MavChannelAdaptor::MavChannelAdaptor(const XoString& name, const XoString& protocol,
                                     XoListenerKind kind)
    : XoProtocolAdaptor(name, protocol, 0), kind(kind) {}

MavChannelAdaptor::~MavChannelAdaptor() = default;

void MavChannelAdaptor::createContext(XoObjectPtr& context, int32_t id, XoObjectPtr&,
                                      bool largeConnection, XoMessagePtr&) {
    context = XoObjectPtr(new XoChannel(id, this, largeConnection ? 1 : 0));
}

bool MavChannelAdaptor::onConnect(XoObjectPtr&) {
    return true;
}

void MavChannelAdaptor::onClose(XoObjectPtr& context) {
    channelOf(context)->getTransport()->onClose();
}

bool MavChannelAdaptor::onReadReady(XoObjectPtr& context) {
    return channelOf(context)->getTransport()->onReadReady();
}

bool MavChannelAdaptor::onWriteReady(XoObjectPtr& context) {
    return channelOf(context)->getTransport()->onWriteReady();
}

void MavChannelAdaptor::onData(XoObjectPtr& context, XoBuffer& buffer, int32_t length) {
    // Goes through the channel, not straight to a transport, because the listener kind is needed
    // while the transport is still to be chosen.
    channelOf(context)->deliver(*this, buffer, length, kind);
}

void MavChannelAdaptor::onWritten(XoObjectPtr& context, int32_t bytes) {
    channelOf(context)->getTransport()->onWritten(bytes);
}

bool MavChannelAdaptor::allowIdleClose(XoObjectPtr& context) {
    return channelOf(context)->getTransport()->allowIdleClose();
}
