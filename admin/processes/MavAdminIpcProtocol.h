#pragma once
#include "admin/channel/MavChannelAdaptor.h"
#include "admin/processes/IPendingCommands.h"
#include "admin/processes/MavAdminVHost.h"
#include "admin/processes/MavScopeTree.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "platform/PlProcess.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class MavServerSession;
using MavServerSessionPtr = XoPtr<MavServerSession>;

// The sessions registered under one process key, by process id.
class ZymPIDMap : public XoObject {
public:
    std::map<int32_t, MavServerSessionPtr> sessions;
};

using ZymPIDMapPtr = XoPtr<ZymPIDMap>;

// The adaptor of the IPC port, to which the server processes connect back: a channel per
// connection whose first byte (an RTMP version) chooses the server-process transport, and
// the registry of the connected processes by process id and, per adaptor name, by scope.
// It owns the virtual-host manager. Lock order: this adaptor's lock, then a scope tree's.
class MavAdminIpcProtocol : public MavChannelAdaptor {
public:
    MavAdminIpcProtocol();
    ~MavAdminIpcProtocol() override;

    bool onWriteReady(XoObjectPtr& context) override;
    void onData(XoObjectPtr& context, XoBuffer& buffer, int32_t length) override;
    XoTransportPtr createTransport(const XoString& name, const XoObjectPtr& context) override;

    bool start() override;

    // ---- Registry ----
    virtual bool getSession(int32_t pid, MavServerSessionPtr& out);
    // Appends the sessions that serve the scope (suffix empty: every record that serves
    // it; else the one record of that suffix), each record's in ascending pid.
    virtual void getSessions(const XoString& adaptor, const XoString& vhost,
                             const XoString& application, const XoString& instance,
                             const XoString& suffix, std::vector<MavServerSessionPtr>& out);
    // Registers a session whose connect was accepted; false when its virtual host is not
    // known to the scope tree.
    virtual bool addSession(const MavServerSessionPtr& session);
    // Unregisters the session, never a newer one of the same pid; true when it was the
    // registered session of its pid.
    virtual bool removeSession(const MavServerSessionPtr& session);
    // The adaptor's scope tree, made on first use; the caller holds the lock.
    virtual MavScopeTree* getVHostNode(const XoString& adaptorName);
    MavAdminVHostMgr* getVHostMgr() { return vhostMgr.get(); }
    XoString& getProcessKey(XoString& out, const XoString& adaptor, const XoString& vhost,
                            const XoString& application, const XoString& instance);
    size_t getSessionCount();

    // ---- Who may connect, and what a session may keep ----
    static constexpr int32_t kDefaultMaxInstances = 10000;
    // Longest application URI of an instance a session records, in characters.
    static constexpr int32_t kMaxInstanceUri = 1024;
    // The processes accepted as server processes: those whose user ids (real, effective,
    // saved and file-system) are all the user, or, with a group, those in that group
    // (effective or supplementary). Until set: the service's own effective user.
    void setAllowedPeer(uint32_t uid, bool withGroup, uint32_t gid);
    bool isAllowedPeer(const PlProcessCredentials& credentials);
    // How many application instances one session may have loaded at a time.
    void setMaxInstances(int32_t count) { maxInstances.store(count); }
    int32_t getMaxInstances() const { return maxInstances.load(); }

    // The configuration folder under which adaptors and virtual hosts are found (the
    // root's at construction).
    void setConfFolder(const XoString& folder);
    XoString getConfFolder();
    // The administration adaptor whose pending commands the replies complete (the
    // administration server links its own). It also takes this adaptor's virtual-host
    // manager for its logins.
    void setAdminAdaptor(IPendingCommands* adaptor);
    IPendingCommands* getAdminAdaptor();

private:
    void readPeerSettings(const XoConfigNodePtr& tree);

    XoThreadOnlyMutex lock{true};
    std::map<XoString, std::unique_ptr<MavScopeTree>> trees;
    std::map<int32_t, MavServerSessionPtr> sessionsByPid;
    std::unique_ptr<MavAdminVHostMgr> vhostMgr;
    XoString confFolder;
    std::atomic<IPendingCommands*> adminAdaptor{nullptr};
    uint32_t allowedUid;
    bool allowedWithGroup = false;
    uint32_t allowedGid = 0;
    std::atomic<int32_t> maxInstances{kDefaultMaxInstances};
};
