#pragma once
#include "admin/service/MavChannelAdaptor.h"

// The adaptor of the IPC port, to which the server processes connect back: a channel per
// connection whose first byte (an RTMP version) chooses the server-process transport.
class MavAdminIpcProtocol : public MavChannelAdaptor {
public:
    MavAdminIpcProtocol();
    ~MavAdminIpcProtocol() override;

    XoTransportPtr createTransport(const XoString& name, const XoObjectPtr& context) override;
    bool start() override;
};
