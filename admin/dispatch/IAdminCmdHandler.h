#pragma once
// Writing a command handler
// -------------------------
// One handler object serves one request. The dispatcher (IClientSession::processCommand)
// makes it through the factory registered for the command's name, registers it under its
// request id, adds "auser", "apswd", "level" and "reqid" to a copy of the request and
// runs processRequest(copy) on a command pool. A handler ends by answering exactly once:
// sendReply, sendSuccess, sendFailure, sendAccessDenied or forwardFirstReply. Each of
// these unregisters it; a second answer sends nothing. An exception thrown out of
// processRequest or processReplies is logged and answered as a failure.
//
// A command answered from local data:
//
//     class GetThing : public IAdminCmdHandler {
//     public:
//         GetThing(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
//             : IAdminCmdHandler(r, s), vhost(v) {}
//         bool processRequest(const XoMessagePtr&) override {
//             if (!vhost) { sendFailure("no such virtual host"); return false; }
//             auto* data = new XoDataArray(10);
//             data->append("name", XoAmfValue(vhost->getVHostName()));
//             sendSuccess(data);                  // status "data" = object over data
//             return true;
//         }
//     private:
//         MavAdminVHostPtr vhost;
//     };
//
// A command forwarded to server processes, replies merged:
//
//     bool processRequest(const XoMessagePtr& message) override {
//         XoMutexGuard g(lock);                   // a reply waits until the fan-out ends
//         forwardToVHost(vhost, message);         // or broadcast(message): every vhost
//         if (pendingPids.empty()) processReplies();   // nobody was addressed
//         return true;
//     }
//     void processReplies() override {            // last reply, disconnect or sweep
//         XoMutexGuard g(lock);
//         auto* merged = new XoDataArray(10);
//         for (const zym::SingleMessagePtr& reply : replies) {
//             XoCommand c(reply, false);
//             if (!isSuccessReply(c)) { sendReply(reply); return; }  // an error goes as is
//             if (const XoDataArray* d = replyData(c).getDataArray()) ...merge d...
//         }
//         sendSuccess(merged);
//     }
//
// Or, to answer with the first process's reply unchanged, forwardFirstReply() in
// processReplies. The server processes' replies carry "reqid" and "pid" in the command
// object and a status object as argument 0 ("code" "NetConnection.Call.Success" on
// success, "data" an object or array).
//
// Registration (admin/commands/MavCommandTable.h): in the group's register function,
// mavRegisterCommand<GetThing>("getThing"). The name must be a row of the dispatcher's
// table (IClientSession::getCommandRows), which also fixes the pool and the gate.
//
// Tests: admin/commands/MavCommandTestSupport_test.h starts the adaptors with N fake
// server processes whose replies are scripted per command name.

#include "admin/dispatch/IClientSession.h"
#include "admin/processes/MavAdminVHost.h"
#include "core/SingleMessage.h"
#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoMessage.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoTimeValue.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

class MavAdminAdaptor;
class MavAdminIpcProtocol;
class XoDataArray;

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
    // Logs the refusal (warning with the command name) and answers with the
    // needs-server-administrator error.
    void sendAccessDenied();
    // A refusal: logs warning id with the argument, answers an error whose description is
    // the text of id with the argument, and leaves the registry.
    void sendRefusal(uint32_t id, const XoString& argument);

    // processReplies with its exceptions logged and answered as a failure: what the
    // adaptor, the reply intake and the timeout sweep call.
    void completeReplies();

    // The session that counts this handler as outstanding (the dispatcher sets it before
    // registering the handler); releaseDispatcher tells it once that the handler left the
    // registry.
    void setDispatcher(const IClientSessionPtr& dispatching);
    void releaseDispatcher();
    // The session closed before the command started: the handler leaves the registry
    // without running or answering.
    bool isAbandoned();
    void abandon();

    // One server process's reply; completes the handler when nobody else is pending.
    void addReply(const zym::SingleMessagePtr& reply);
    // Whether a reply of this process is taken (the server session drops others). By
    // default only from a pending process; a command that sends without registering
    // pids and finishes on the first reply answers true while it has not answered.
    virtual bool isAwaiting(int32_t pid);
    // Adds a process that has to answer (under the handler lock).
    void addPendingPid(int32_t pid);
    // Removes the process; true when nobody is pending afterwards.
    bool removePendingPid(int32_t pid);
    std::vector<int32_t> getPendingPids();

    uint32_t getRequestId() const { return requestId; }
    double getStartTime() const { return startTime.load(std::memory_order_acquire); }
    // While the handler waits on its own (for a process to take an instance) the timeout
    // sweep leaves it alone; its idle time then counts from the end of that wait.
    class OwnWait {
    public:
        explicit OwnWait(IAdminCmdHandler& handler) : handler(handler) {
            handler.ownWait.store(true, std::memory_order_release);
        }
        ~OwnWait() {
            handler.startTime.store(xoNow(), std::memory_order_release);
            handler.ownWait.store(false, std::memory_order_release);
        }
        OwnWait(const OwnWait&) = delete;
        OwnWait& operator=(const OwnWait&) = delete;

    private:
        IAdminCmdHandler& handler;
    };
    bool isInOwnWait() const { return ownWait.load(std::memory_order_acquire); }
    const XoString& getCommandName() const { return commandName; }
    const XoCommand& getRequest() const { return decoded; }
    XoThreadOnlyMutex& getLock() { return lock; }
    size_t getReplyCount();
    // True until the handler has answered.
    bool hasSession();

    // ---- The reply contract of the server processes ----
    // The "code" of a successful reply.
    static constexpr const char* kSuccessCode = "NetConnection.Call.Success";
    // The status object of a reply (argument 0), or null.
    static const XoDataArray* replyStatus(const XoCommand& reply);
    // "code" is "NetConnection.Call.Success", ignoring case.
    static bool isSuccessReply(const XoCommand& reply);
    // The status object's "data" (undefined when absent).
    static const XoAmfValue& replyData(const XoCommand& reply);
    // The "pid" of the reply's command object (0 when absent).
    static int32_t replyPid(const XoCommand& reply);

    // ---- Status objects of replies (the administration server's builders are these) ----
    // "level", "code" (catalogue text of id) and "timestamp" as members 0 to 2 of array (a
    // new one when null); out becomes an object over it. Answers the array.
    static XoDataArray* buildStatusObject(XoAmfValue& out, bool ok, uint32_t id,
                                          XoDataArray* array);
    // Appends name = a container of type over child (a new array when null); answers it.
    static XoDataArray* addObjectMember(XoDataArray* array, uint8_t type, const char* name,
                                        XoDataArray* child);
    static XoDataArray* addDataMember(XoDataArray* array, uint8_t type, XoDataArray* child);
    // Members 0 and 1 become "level" "error" and "code" (catalogue text of codeId), then
    // the description is appended.
    static void buildErrorObject(const XoString* argument, uint32_t codeId, uint32_t descriptionId,
                                 XoDataArray* array);
    // Appends "description": the catalogue text of id with the argument inserted.
    static void addDescription(XoDataArray* array, const XoString* argument, uint32_t id);

protected:
    // ---- Fan-out (each under the handler lock; a failed send leaves nobody pending) ----
    // Every server process of every virtual host, one copy per process; true when at
    // least one process is now pending.
    bool broadcast(const XoMessagePtr& message);
    // Every server process of one virtual host.
    bool forwardToVHost(const MavAdminVHostPtr& vhost, const XoMessagePtr& message);
    // One process: pending before the send, dropped again when the send fails; nothing
    // when the process is already pending. True when it is pending afterwards.
    bool forwardToSession(const MavServerSessionPtr& process, const XoMessagePtr& message);

    // ---- Answers ----
    // "_result" under the request's transaction id (and object encoding) with status as
    // its only argument.
    zym::SingleMessagePtr buildReply(const XoAmfValue& status) const;
    // A success status object; with data (taken over), "data" of the kind (an object, or
    // XoAmfValue::kEcmaArray).
    void sendSuccess(XoDataArray* data = nullptr, uint8_t kind = XoAmfValue::kObject);
    // A success status object whose "data" is value.
    void sendSuccessValue(const XoAmfValue& value);
    // The first reply unchanged, or a failure when none came.
    void forwardFirstReply();

    // ---- Context ----
    // The logged-in administrator (empty once answered).
    XoAdminInfoPtr getAdminInfo();
    // The folder of the server configuration, where the server-level Users.xml lies: that
    // of the adaptor's Server.xml, else the administrator's configuration folder.
    XoString getServerFolder();
    MavAdminAdaptor* getAdaptor() const { return adaptor; }
    // The IPC adaptor with the virtual hosts and server-process sessions (may be null).
    MavAdminIpcProtocol* getIpcAdaptor() const;
    // An active registration of role 1 on the root's IPC queue.
    bool isServerRunning() const;

    // The session, moved out of the handler; empty once the handler has answered.
    IClientSessionPtr takeSession();
    void unregister(MavAdminAdaptor* adaptor);

    XoMessagePtr requestMessage;
    XoCommand decoded;
    IClientSessionPtr session;
    XoThreadOnlyMutex lock{true};
    std::atomic<double> startTime;
    std::mutex dispatcherLock;
    IClientSessionPtr dispatcher;
    std::atomic<bool> ownWait{false};
    XoString commandName;
    std::set<int32_t> pendingPids;
    std::vector<zym::SingleMessagePtr> replies;
    bool hasTransaction;
    uint32_t requestId;
    MavAdminAdaptor* adaptor;
};

using IAdminCmdHandlerPtr = XoPtr<IAdminCmdHandler>;

// The next request id: never 0, unique among the live handlers.
uint32_t xoNextRequestId();
