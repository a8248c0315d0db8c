#pragma once
#include "admin/channel/MavAdminClient.h"
#include "admin/channel/MavSessionTransport.h"
#include "admin/processes/MavAdminVHost.h"
#include "admin/processes/MavScopeTree.h"
#include "core/XoMessage.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoTransport.h"
#include "platform/PlProcess.h"

#include <cstdint>
#include <map>
#include <set>

class MavAdminIpcProtocol;
class XoBuffer;
class XoCommand;

// One server process on the IPC port: its connect (scope and process id, which must be a
// live process of this machine holding the other end of the connection and running as the
// user or in the group the port admits), the commands it pushes (onLog, onAppLoad,
// onAppUnload) and its replies to forwarded requests, found by "reqid" among the
// administration adaptor's pending handlers. Only an accepted session has a pid: a refused
// process is never named as disconnected nor called back.
class MavServerSession : public XoObject {
public:
    using InstanceSet = std::set<XoString, XoStringLessNoCase>;

    explicit MavServerSession(MavAdminIpcProtocol* adaptor);
    ~MavServerSession() override;

    // Makes the connection's endpoint: plain RTMP only, the C2 echo accepted.
    void attach(int32_t connectionId);
    bool disconnect();
    bool isConnected();
    bool checkOpen();
    // The connection's events as the transport passes them on.
    bool onReadReady() { return checkOpen(); }
    void onClose() { onDisconnect(); }
    void onData(XoBuffer& buffer, int32_t length);
    bool onCommand(const XoMessagePtr& message);
    // A log record: to the subscribers of the virtual host's log stream it names.
    bool onLog(const XoMessagePtr& message, const XoCommand& decoded);
    bool onAppLoad(const XoCommand& command);
    bool onAppUnload(const XoCommand& command);
    // "rtmp://" or "rtmps://" adaptor "/" vhost "/" application "/" instance.
    static bool parseAppUri(const XoString& uri, XoString& adaptor, XoString& vhost,
                            XoString& application, XoString& instance);
    bool onDisconnect();
    // Queues a request for the process; false when the endpoint does not take it.
    bool send(const XoMessagePtr& message);
    bool onWriteReady();
    void onWritten(int32_t bytes);

    int32_t getPid();
    XoString getScope();
    XoString getAdaptorName();
    XoString getVHostName();
    XoString getAppName();
    XoString getInstanceName();
    XoString getProcessSuffix();
    MavAdminVHostPtr getVHost();
    MavAdminClientPtr getEndpoint();

    // ---- Loaded instances, by virtual-host name ----
    InstanceSet getInstances(const XoString& vhost);
    // The key, or the key with "|secure" (an instance loaded over "rtmps://").
    bool hasInstance(const XoString& vhost, const XoString& key);
    // Some key of the vhost begins with application "/" (exact prefix; the "/" is added
    // when the application text does not end with one).
    bool hasApplication(const XoString& vhost, const XoString& application);
    // Any key of the vhost begins with prefix (e.g. application "/").
    bool hasInstancePrefix(const XoString& vhost, const XoString& prefix);

    // ---- Registry bookkeeping (under the IPC adaptor's lock) ----
    void setRegistryKey(const XoString& key) {
        registryKey = key;
        registered = true;
    }
    bool isRegistered() const { return registered; }
    const XoString& getRegistryKey() const { return registryKey; }
    void clearRegistration() { registered = false; }

private:
    // The first bytes reported of input that cannot be decoded.
    static constexpr uint32_t kReportedBytes = 64;

    bool onConnect(const XoCommand& command);
    bool isClaimedProcess(int32_t pid, PlProcessCredentials& credentials);
    void closeEndpoint();
    void reportUndecodable(MavAdminClient& endpoint, const XoMessagePtr& message);

    MavAdminIpcProtocol* adaptor;
    MavAdminClientPtr endpoint;
    MavAdminVHostPtr vhost;
    std::map<XoString, InstanceSet, XoStringLessNoCase> instances;
    size_t instanceCount = 0;
    bool limitReported = false;
    bool lengthReported = false;
    XoThreadOnlyMutex lock{true};
    // The process id once the connect is accepted; 0 before and for a refused process.
    int32_t pid = 0;
    XoString scope;
    XoString adaptorName;
    XoString vhostName;
    XoString appName;
    XoString instanceName;
    XoString processSuffix;
    bool closed = false;
    // Set by the registry under its lock.
    XoString registryKey;
    bool registered = false;
};

using MavServerSessionPtr = XoPtr<MavServerSession>;

// The transport of a server-process connection: forwards the connection's events to its
// session.
class MavServerTransport : public MavSessionTransport<MavServerSession, MavAdminIpcProtocol> {
public:
    using MavSessionTransport<MavServerSession, MavAdminIpcProtocol>::MavSessionTransport;
};
