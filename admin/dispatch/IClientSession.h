#pragma once
#include "admin/dispatch/XoAdminInfo.h"
#include "core/SingleMessage.h"
#include "core/XoMessage.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoUtf8String.h"

#include <cstdint>

class IAdminCmdHandler;
class IClientSession;
class MavAdminAdaptor;
class MavAdminVHost;
class XoCommand;

using IClientSessionPtr = XoPtr<IClientSession>;
using MavAdminVHostPtr = XoPtr<MavAdminVHost>;

// Base of an administrator's session (RTMP or HTTP): the adaptor, the logged-in
// administrator, the single command dispatcher with its server-level gate, and the error
// reply that both front ends and the handlers send.
class IClientSession : public XoObject {
public:
    // Makes the handler of one command: (request as received, dispatching session, the
    // virtual host the administrator is logged in to; empty when it is not known).
    using HandlerFactory = IAdminCmdHandler* (*)(const XoMessagePtr& request,
                                                 const IClientSessionPtr& session,
                                                 const MavAdminVHostPtr& vhost);

    // Which pool runs a command and whether it needs a server administrator.
    struct CommandRow {
        const char* name;
        bool configPool;
        bool serverLevel;
    };

    explicit IClientSession(MavAdminAdaptor* adaptor);
    ~IClientSession() override = default;

    // Unique among live sessions; never 0.
    uint32_t getSessionId() const { return sessionId; }

    MavAdminAdaptor* getAdaptor() const { return adaptor; }
    XoAdminInfoPtr getAdminInfo() const { return adminInfo; }
    void setAdminInfo(const XoAdminInfoPtr& info) { adminInfo = info; }

    // Delivers one command message to the administrator.
    virtual bool send(const zym::SingleMessagePtr& message) = 0;

    // Each handler the dispatcher makes counts as outstanding from its dispatch until it
    // leaves the adaptor's registry (answered, timed out or dropped): the session is told
    // both, once each.
    virtual void onCommandDispatched() {}
    virtual void onCommandDone() {}
    // The session's connection has closed: its commands that have not started yet are
    // dropped.
    virtual bool isClosed() { return false; }
    // A session that keeps its login (RTMP): when the account files of the login changed,
    // queues a check of the login; true when it queued one. The adaptor's account watch
    // calls it (MavAdminAdaptor::checkClientAccounts).
    virtual bool checkAccount() { return false; }

    // Dispatches one command: stamps it with the administrator ("auser", "apswd", "level",
    // "reqid"), applies the gate, creates, registers and queues its handler. True when a
    // handler was created and handed to a pool (also when the pool refused the job).
    bool processCommand(const XoMessagePtr& request);
    // False for a server-level command unless the administrator is a server administrator.
    bool isServerCommandAllowed(const XoUtf8String& name) const;
    // The virtual host of the logged-in administrator among the IPC adaptor's hosts.
    MavAdminVHostPtr getVHost() const;
    // A "_result" under the request's transaction id whose only argument is an error
    // status object (code and description from the catalogue); always true.
    bool sendError(const XoCommand& request, const XoUtf8String& text, uint32_t descriptionId,
                   uint32_t codeId);

    // The dispatch table: the row of a command name (ignoring case), or null.
    static const CommandRow* findCommand(const XoUtf8String& name);
    static const CommandRow* getCommandRows(size_t& count);
    // Installs the handler class of a command of the table (tests install theirs); null
    // removes it. False for a name outside the table.
    static bool setHandlerFactory(const char* name, HandlerFactory factory);

protected:
    MavAdminAdaptor* adaptor;
    XoAdminInfoPtr adminInfo;
    uint32_t sessionId;
};
