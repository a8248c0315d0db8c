#pragma once
#include "core/SingleMessage.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"

class MavAdminAdaptor;

// Base of an administrator's session (RTMP or HTTP): what the command handlers reach of
// the session that dispatched them. The session delivers a handler's final reply.
class IClientSession : public XoObject {
public:
    explicit IClientSession(MavAdminAdaptor* adaptor) : adaptor(adaptor) {}
    ~IClientSession() override = default;

    MavAdminAdaptor* getAdaptor() const { return adaptor; }
    // Delivers one command message to the administrator.
    virtual bool send(const zym::SingleMessagePtr& message) = 0;

protected:
    MavAdminAdaptor* adaptor;
};

using IClientSessionPtr = XoPtr<IClientSession>;
