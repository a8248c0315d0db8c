#pragma once
#include "admin/service/IClientSession.h"
#include "core/SingleMessage.h"
#include "core/XoCommand.h"
#include "core/XoMessage.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"

#include <cstdint>
#include <set>
#include <vector>

// Base of every command handler: one request of one administrator, the server processes
// that still have to answer it and the replies that came. The request id is a
// process-wide non-zero counter given at construction. The handler lock (re-entrant)
// guards the session pointer, the pending set and the replies; a handler answers at most
// once, since answering moves the session pointer out.
class IAdminCmdHandler : public XoObject {
public:
    IAdminCmdHandler(const XoMessagePtr& request, const IClientSessionPtr& session);
    ~IAdminCmdHandler() override;

    // Starts the command: answers it or sends it on to the server processes.
    virtual bool processRequest(const XoMessagePtr& message) = 0;
    // Builds and sends the final reply from the replies that arrived.
    virtual void processReplies() {}
    // Sends the final reply (a command message carrying the request's transaction id) and
    // leaves the adaptor's registry.
    void sendReply(const zym::SingleMessagePtr& reply);
    // Answers with a failure status object ("description" when not null) and leaves the
    // registry.
    virtual void sendFailure(const char* description);

    // One server process's reply; completes the handler when nobody else is pending.
    void addReply(const zym::SingleMessagePtr& reply);
    // Adds a process that has to answer (under the handler lock).
    void addPendingPid(int32_t pid);
    // Removes the process; true when nobody is pending afterwards.
    bool removePendingPid(int32_t pid);
    std::vector<int32_t> getPendingPids();

    uint32_t getRequestId() const { return requestId; }
    double getStartTime() const { return startTime; }
    const XoString& getCommandName() const { return commandName; }
    const XoCommand& getRequest() const { return decoded; }
    XoThreadOnlyMutex& getLock() { return lock; }
    size_t getReplyCount();

protected:
    // The session, moved out of the handler; empty once the handler has answered.
    IClientSessionPtr takeSession();
    void unregister(MavAdminAdaptor* adaptor);

    XoMessagePtr requestMessage;
    XoCommand decoded;
    IClientSessionPtr session;
    XoThreadOnlyMutex lock{true};
    double startTime;
    XoString commandName;
    std::set<int32_t> pendingPids;
    std::vector<zym::SingleMessagePtr> replies;
    bool hasTransaction;
    uint32_t requestId;
};

using IAdminCmdHandlerPtr = XoPtr<IAdminCmdHandler>;

// The next request id: never 0, unique among the live handlers.
uint32_t xoNextRequestId();
