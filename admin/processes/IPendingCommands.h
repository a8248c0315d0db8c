#pragma once
#include "core/SingleMessage.h"

#include <cstdint>

class MavAdminVHostMgr;

// The commands that wait for the server processes, as the IPC port reaches them: the
// administration adaptor implements it (admin/dispatch/MavAdminAdaptor.h), and its logins
// take the port's virtual hosts through it.
class IPendingCommands {
public:
    // A server process's reply to the request of that id: handed to the command when it
    // waits for that process; false otherwise (the reply is dropped).
    virtual bool takeReply(uint32_t requestId, int32_t pid, const zym::SingleMessagePtr& reply) = 0;
    // A server process went away: completes the commands that wait for nobody else.
    virtual void onCoreDisconnect(int32_t pid) = 0;
    // The virtual hosts of the logins: the IPC adaptor's.
    virtual void setVHostMgr(MavAdminVHostMgr* manager) = 0;
    virtual MavAdminVHostMgr* getVHostMgr() = 0;

protected:
    ~IPendingCommands() = default;
};
