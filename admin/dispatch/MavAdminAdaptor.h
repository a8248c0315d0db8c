#pragma once
#include "admin/channel/MavAdminClient.h"
#include "admin/channel/MavChannelAdaptor.h"
#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/dispatch/MavCredentialMemo.h"
#include "admin/dispatch/MavHttpAdminConnectionCache.h"
#include "admin/dispatch/MavLoginGate.h"
#include "admin/dispatch/XoAdminInfo.h"
#include "admin/processes/IPendingCommands.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoScheduler.h"
#include "runtime/XoTimeValue.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class IClientSession;
class MavAdminIpcProtocol;
class MavAdminVHostMgr;
class XoDataArray;
class XoThreadPool;
class XoThreadPoolHandler;

// The adaptor behind the administration port: a channel per connection whose first byte
// chooses the RTMP or the HTTP transport, the listener's address rules and handshake
// settings, the two command pools, the registry of pending command handlers by request
// id and the periodic sweep that ends handlers that waited too long.
class MavAdminAdaptor : public MavChannelAdaptor, public IPendingCommands {
public:
    static constexpr uint8_t kHandshakePlain = MavAdminClient::kHandshakePlain;
    static constexpr int32_t kDefaultIdleSeconds = 30;
    static constexpr int32_t kDefaultGcSeconds = 30;
    static constexpr uint32_t kPoolIdleMs = 60000;
    static constexpr uint32_t kPoolStopMs = 10000;
    // IPC queue message that asks the master process to stop a server process.
    static constexpr int32_t kStopCoreMessage = 110;

    MavAdminAdaptor();
    ~MavAdminAdaptor() override;

    XoTransportPtr createTransport(const XoString& name, const XoObjectPtr& context) override;

    // Replaces the transport that a first byte's choice of name ("RTMPTransport",
    // "HTTPTransport", compared ignoring case) makes (tests install theirs).
    using TransportMaker = XoTransportPtr (*)(MavAdminAdaptor* adaptor, const XoObjectPtr& context);
    void setTransportMaker(const XoString& name, TransportMaker maker);

    // ---- Front ends ----
    // A front end of the administration port (admin/front/rtmp, admin/front/http): the
    // transport that a first byte's choice of its name makes, and what closes its
    // connections past their time limits on the send watch (may be null; answers how
    // many it closed).
    struct FrontEnd {
        const char16_t* transportName;
        TransportMaker maker;
        int (*closeStalled)();
    };
    // Installs the front end for every adaptor of the process; a front end of the same
    // name is replaced. An adaptor's own transport makers come first.
    static void installFrontEnd(const FrontEnd& frontEnd);

    // ---- Adaptor ----
    bool start() override;
    bool stop() override;
    // Only a connection whose first byte has not come yet: the transports keep their own
    // time limits.
    bool allowIdleClose(XoObjectPtr& context) override;
    // Closes the connections that sent nothing for longer than the connect time (the
    // periodic watch runs it); answers the number of connections examined.
    int32_t closeIdleConnections();

    // ---- Pending handlers ----
    bool registerHandler(uint32_t requestId, const IAdminCmdHandlerPtr& handler);
    IAdminCmdHandlerPtr findHandler(uint32_t requestId);
    bool removeHandler(uint32_t requestId);
    size_t getPendingCount();
    // False when the pool is absent or refuses the job (the caller keeps it then).
    bool queueRequest(XoThreadPoolHandler* job);
    bool queueConfigRequest(XoThreadPoolHandler* job);
    // A server process went away: completes the handlers that wait for nobody else.
    void onCoreDisconnect(int32_t pid) override;
    // A reply goes to the handler of its request id while that handler awaits its process.
    bool takeReply(uint32_t requestId, int32_t pid, const zym::SingleMessagePtr& reply) override;
    // Ends the handlers older than limitSeconds (the sweep).
    void checkTimeouts(int32_t limitSeconds);
    // Tests: the clock of the sweep (seconds since 1970; null: the real one).
    using Clock = double (*)();
    void setSweepClock(Clock clock);
    // Asks the master process to stop a server process, and logs it.
    void stopCore(int32_t pid);
    // The IPC adaptor whose server processes the commands reach (the administration
    // server links its own).
    void setIpcAdaptor(MavAdminIpcProtocol* ipc) { ipcAdaptor.store(ipc); }
    MavAdminIpcProtocol* getIpcAdaptor();

    uint8_t getRtmpHandshakeModes() const { return rtmpHandshakeModes; }
    bool isReflectionDisabled() const { return disableReflection; }
    bool getTerminateUnresponsiveCores() const { return terminateUnresponsiveCores; }
    int32_t getGcEventId() const { return gcEventId; }
    XoThreadPool* getGeneralPool() const { return generalPool.get(); }
    XoThreadPool* getConfigPool() const { return configPool.get(); }

    // The engine and pool sizes that start read (tests look at them).
    struct Settings {
        int32_t idleSeconds = kDefaultIdleSeconds;
        int32_t gcSeconds = kDefaultGcSeconds;
        int32_t minCmdThreads = 1;
        int32_t maxCmdThreads = 10;
        int32_t minIoThreads = 2;
        int32_t maxIoThreads = 8;
        int32_t socketTableSize = 1000;
        int32_t overflowBuckets = 64;
    };
    const Settings& getSettings() const { return settings; }

    // Reads the listener, handshake and command settings of the server configuration;
    // start does this first.
    void readSettings();

    // ---- Administrator login (MavAdminLogin.cpp) ----
    // "[service:]adaptor/user": service (the media server's by default), adaptor
    // ("_defaultRoot_" by default) and user.
    static void parseAdminName(const XoString& text, XoString& service, XoString& adaptor,
                               XoString& user);
    // Server.xml (with Admin.xml added where it lacks elements) and its folder; false with
    // the error text when it cannot be read.
    bool loadServerConfig(XoConfigNodePtr& tree, XoString& folder, XoString& error);
    // The virtual host named name (folder name or alias) under an adaptor folder.
    static bool findVHost(const XoString& folder, const XoString& name, XoString& adaptor,
                          XoString& vhost);
    // The administrator whose password matches, virtual host first; empty when none.
    // Throws VHostDisabled for a disabled virtual host. The passwords are compared through
    // check (null: each by a derivation); a failure always costs one derivation.
    static XoAdminInfoPtr loadAdmin(const XoString& folder, const XoString& service,
                                    const XoString& adaptor, const XoString& vhost,
                                    const XoString& user, const XoString& password, bool http,
                                    MavPasswordCheck* check = nullptr);
    static bool checkUsersFile(XoAdminInfo& admin, const XoString& path, bool http,
                               MavPasswordCheck* check = nullptr);
    // The login steps after the configuration: the login name, the virtual host by name
    // (else "_defaultVHost_"), the account. Empty when nobody matched; throws VHostDisabled.
    static XoAdminInfoPtr loginAdmin(const XoString& folder, const XoString& loginText,
                                     const XoString& password, const XoString& vhostName, bool http,
                                     MavPasswordCheck* check = nullptr);
    // What a login of the front ends found: the account (empty when nobody matched), the
    // stamp of its account files taken before they were read, the user name, and whether
    // the virtual host is disabled.
    struct Login {
        XoAdminInfoPtr admin;
        MavAccountStamp stamp;
        XoString user;
        bool disabled = false;
        uint32_t derivations = 0;
    };
    // The login steps after the configuration (loginAdmin's), with the passwords compared
    // through the memo of credentials: a login made before skips the derivation, a
    // successful one is remembered, a failed one forgotten.
    Login checkLogin(const XoString& folder, const XoString& loginText, const XoString& password,
                     const XoString& vhostName, bool http);
    // The account without a password check (empty vhost: a server administrator).
    static XoAdminInfoPtr findAdminRecord(const XoString& folder, const XoString& vhost,
                                          const XoString& user, const XoString& adaptor);
    static bool listServerAdmins(const XoString& folder, std::vector<XoUtf8String>& names);
    static bool listVHostAdmins(const XoString& folder, const XoString& adaptor, XoDataArray& out);
    // The virtual-host name of an RTMP login: "_mav_vhost" of the query, else the host.
    static XoString vhostFromTcUrl(const XoString& tcUrl);
    // Tests: the Server.xml to read instead of the root's.
    void setServerConfigPath(const XoString& path);
    XoString getServerConfigPath();

    // ---- Commands the RTMP session answers (MavAdminLocalCommands.cpp) ----
    static bool isAcceptedCommand(const XoUtf8String& name);
    // How startServer answers: with the command's own reply (the RTMP session), or with the
    // call status of the HTTP API, where a refusal is answered by the caller on false.
    enum class StartServerAnswer { kCommand, kCallStatus };
    bool startServer(IClientSession& session, const XoCommand& request,
                     StartServerAnswer answer = StartServerAnswer::kCommand);
    bool getClientId(IClientSession& session, const XoCommand& request);
    bool getAdminContext(IClientSession& session, const XoCommand& request);
    bool getAdmins(IClientSession& session, const XoCommand& request);
    // Null when no reply is to be sent; throw XoInvalidAdminPriv.
    static zym::SingleMessagePtr buildAdminsReply(const XoAdminInfoPtr& admin,
                                                  const XoCommand& request);
    static zym::SingleMessagePtr buildAdminContextReply(const XoAdminInfoPtr& admin,
                                                        const XoCommand& request, bool connected);
    // The configured media server's service ("ZYM" when none is configured).
    static XoString getMediaServerUnit();

    // ---- Virtual hosts of the logins ----
    // The IPC adaptor's manager (set by that adaptor when it is linked to this one).
    void setVHostMgr(MavAdminVHostMgr* manager) override { vhostMgr.store(manager); }
    MavAdminVHostMgr* getVHostMgr() override;

    // ---- HTTP administration ----
    MavHttpAdminConnectionCache& getHttpConnectionCache() { return httpConnectionCache; }

    // ---- Logins ----
    // Where the front ends check passwords (started and stopped with the adaptor).
    MavLoginGate& getLoginGate() { return loginGate; }
    // The logins made since the start, whose next logins skip the derivation.
    MavCredentialMemo& getCredentialMemo() { return credentialMemo; }
    // The sessions logged in (RTMP), whose logins are checked again when their account
    // files change (added at the login, removed at the close).
    void addClientSession(IClientSession* session);
    void removeClientSession(IClientSession* session);
    // Has every session whose account files changed checked again
    // (IClientSession::checkAccount; the watch runs it every kAccountCheckMs); answers how
    // many were queued.
    int32_t checkClientAccounts();
    static constexpr uint32_t kAccountCheckMs = 200;

    // Period of the sweep that closes administrators who stopped taking their replies and
    // connections past their connect time.
    static constexpr uint32_t kSendWatchMs = 1000;

private:
    class GCEvent;
    class WatchEvent;
    void watchSends();
    void watchAccounts();

    // The registered handlers, copied under the lock.
    std::vector<IAdminCmdHandlerPtr> snapshot();

    XoThreadOnlyMutex lock{false};
    std::map<uint32_t, IAdminCmdHandlerPtr> pendingHandlers;
    std::unique_ptr<XoThreadPool> generalPool;
    std::unique_ptr<XoThreadPool> configPool;
    int32_t gcEventId = -1;
    bool terminateUnresponsiveCores = false;
    uint8_t rtmpHandshakeModes = kHandshakePlain;
    bool disableReflection = false;
    Settings settings;
    std::map<XoString, TransportMaker> transportMakers;
    Clock sweepClock = &xoNow;
    std::atomic<MavAdminIpcProtocol*> ipcAdaptor{nullptr};
    // Shared with the periodic events, which may still be started by the scheduler after
    // the adaptor is gone: a run holds the lock and does nothing once stop has set stopped.
    struct EventGate {
        std::mutex lock;
        bool stopped = false;
    };
    std::shared_ptr<EventGate> eventGate = std::make_shared<EventGate>();
    // ---- Front ends ----
    int32_t sendWatchEventId = -1;
    int32_t accountWatchEventId = -1;
    MavLoginGate loginGate;
    MavCredentialMemo credentialMemo;
    std::mutex clientSessionLock;
    std::map<IClientSession*, IClientSessionPtr> clientSessions;
    XoString serverConfigPath;
    // ---- HTTP administration ----
    MavHttpAdminConnectionCache httpConnectionCache;
    std::atomic<MavAdminVHostMgr*> vhostMgr{nullptr};
};
