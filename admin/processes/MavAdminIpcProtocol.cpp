/*
 * Runs the IPC port that the server processes connect to and keeps track of the connected ones.
 * Before it opens the port, start reads the address rules, the accepted peer and the limits. The
 * first byte of a new connection is checked in onData, and the base class carries on from there.
 * Sessions enter the registry through addSession and leave through removeSession, which keep two
 * indexes in step: one by process id, one by scope in a tree per adaptor name. One lock guards
 * both indexes and the peer settings.
 */
#include "admin/processes/MavAdminIpcProtocol.h"

#include "admin/processes/MavServerSession.h"
#include "admin/root/MavRoot.h"
#include "admin/root/MavSettings.h"
#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "net/XoChannel.h"
#include "runtime/DiagnosticLogger.h"

#include <cstdint>

namespace {

// The cast is unchecked: the contexts that reach the callbacks below must be XoChannel objects.
XoChannel* channelOf(XoObjectPtr& context) {
    return static_cast<XoChannel*>(context.get());
}

// Empty when there is no root or it is of another type; the folder then stays empty until
// setConfFolder is called.
XoString rootConfFolder() {
    MavRoot* root = dynamic_cast<MavRoot*>(getRoot());
    return root ? root->getConfig().getConfDir() : XoString();
}

// The fallback is put in before the read, so it is the answer whenever the read leaves the text
// alone.
XoString textAt(const XoConfigNodePtr& root, const char16_t* path, const char16_t* fallback) {
    XoString text(fallback);
    readConfigString(findConfigNode(root, XoString(path)), text);
    return text;
}

// Appends the sessions of a record's process map in ascending pid.
void appendSessions(const XoObjectPtr& processMap, std::vector<MavServerSessionPtr>& out) {
    auto* map = static_cast<ZymPIDMap*>(processMap.get());
    // A record that no session has joined can come without a map; it adds nothing.
    if (!map) return;
    for (const auto& [pid, session] : map->sessions)
        out.push_back(session);
}

} // namespace

MavAdminIpcProtocol::MavAdminIpcProtocol()
    : MavChannelAdaptor(XoString(u"MavAdminIpcProtocol"), XoString(u"ACCP"), XoListenerKind::kIpc),
      confFolder(rootConfFolder()), allowedUid(plEffectiveUserId()) {
    // Made in the body because vhostMgr is declared before confFolder: an initializer would read
    // the folder before it is constructed.
    vhostMgr = std::make_unique<MavAdminVHostMgr>(this, confFolder);
}

MavAdminIpcProtocol::~MavAdminIpcProtocol() {
    // The administration adaptor was given a plain pointer to the manager, so it is taken back
    // before the manager is destroyed. An adaptor that has since been given another manager keeps
    // that one.
    if (IPendingCommands* admin = adminAdaptor.load())
        if (admin->getVHostMgr() == vhostMgr.get()) admin->setVHostMgr(nullptr);
    vhostMgr.reset();
    XoMutexGuard g(lock);
    sessionsByPid.clear();
    trees.clear();
}

void MavAdminIpcProtocol::setConfFolder(const XoString& folder) {
    {
        // Held for the assignment alone: the manager is called after the release, so none of its
        // code runs under this lock.
        XoMutexGuard g(lock);
        confFolder = folder;
    }
    vhostMgr->setConfFolder(folder);
}

XoString MavAdminIpcProtocol::getConfFolder() {
    XoMutexGuard g(lock);
    return confFolder;
}

void MavAdminIpcProtocol::setAdminAdaptor(IPendingCommands* adaptor) {
    adminAdaptor.store(adaptor);
    // Null only drops the link. Otherwise the adaptor gets a pointer to the manager, which this
    // object goes on owning.
    if (adaptor) adaptor->setVHostMgr(vhostMgr.get());
}

IPendingCommands* MavAdminIpcProtocol::getAdminAdaptor() {
    return adminAdaptor.load();
}

// ---- Connections ----

// The session's endpoint writes asynchronously: its completions come through here. The
// endpoint may already have started its next write in onWritten, which a false answer
// would leave pending on a connection the engine then frees; a closed endpoint has asked
// for the close itself.
bool MavAdminIpcProtocol::onWriteReady(XoObjectPtr& context) {
    channelOf(context)->getTransport()->onWriteReady();
    return true;
}

void MavAdminIpcProtocol::onData(XoObjectPtr& context, XoBuffer& buffer, int32_t length) {
    XoChannel* channel = channelOf(context);
    XoTransportPtr current = channel->getTransport();
    // Checked only while no transport has been chosen; afterwards a first byte is ordinary data.
    // The length test comes before the read, so an empty buffer is not indexed.
    if (current->isPlaceholder() && length > 0 &&
        !xoTransportForFirstByte(buffer.at(0), XoListenerKind::kIpc)) {
        // Not an RTMP version: nothing on this port speaks anything else.
        XO_CHECK(false);
        // The connection id is a member of the concrete placeholder class, hence the cast; with an
        // id of 0 there is nothing to close.
        auto* placeholder = dynamic_cast<XoNullTransport*>(current.get());
        if (placeholder && placeholder->getConnectionId())
            close(placeholder->getConnectionId(), false);
        // The rejected bytes must not reach the base class, which is given only data that passed
        // the check.
        return;
    }
    MavChannelAdaptor::onData(context, buffer, length);
}

XoTransportPtr MavAdminIpcProtocol::createTransport(const XoString&, const XoObjectPtr&) {
    return XoTransportPtr(new MavServerTransport(this));
}

bool MavAdminIpcProtocol::start() {
    MavRoot* root = dynamic_cast<MavRoot*>(getRoot());
    XoConfigNodePtr tree = root ? root->getRoot(0) : XoConfigNodePtr();
    // All rules and limits are set before startIO at the end, so that the first connection already
    // meets them.
    XoConfigNodePtr node = findConfigNode(tree, XoString(u"Server/ResourceLimits/Protocol/ACCP"));
    // The administration listeners' address rules hold for this port too.
    setAllow(textAt(tree, u"Server/AdminServer/Allow", u""));
    setDeny(textAt(tree, u"Server/AdminServer/Deny", u""));
    setOrder(textAt(tree, u"Server/AdminServer/Order", u"Deny,Allow"));
    readPeerSettings(tree);
    setMaxInstances(
        readIntSetting(node, XoString(u"MaxAppInstances"), kDefaultMaxInstances, 1, INT32_MAX));
    int32_t minIo = -2, maxIo = 16, crThreads = 0, minConn = 0, maxConn = 0, connQueue = 0;
    int32_t gcPeriod = 10, tableSize = 1000, buckets = 64;
    readIOThreadSettings(node, minIo, maxIo, crThreads, minConn, maxConn, connQueue, gcPeriod,
                         tableSize, buckets);
    return startIO(static_cast<uint32_t>(minIo), static_cast<uint32_t>(maxIo), 0, tableSize,
                   buckets, -1);
}

// IpcUser (a user name or id; empty: the service's own user) and IpcGroup (a group name or
// id; empty: none). A name that is not known is ignored with a warning: the service's own
// user stays the only one accepted.
void MavAdminIpcProtocol::readPeerSettings(const XoConfigNodePtr& tree) {
    // The defaults accept the service's own user and no group, so empty settings need no branch of
    // their own.
    uint32_t uid = plEffectiveUserId(), gid = 0;
    bool withGroup = false;
    XoString user = textAt(tree, u"Server/AdminServer/IpcUser", u"");
    XoString group = textAt(tree, u"Server/AdminServer/IpcGroup", u"");
    user.trim();
    group.trim();
    auto unknown = [](const char16_t* setting, const XoString& value) {
        DiagnosticLogger::getLogger()->report(WarningMessage(
            zym::msgcat::kRuntime, zym::msg::kIpcPeerSettingUnknown, XoString(setting), value));
    };
    if (!user.isEmpty() && !plLookupUserId(user.toUtf8().c_str(), uid)) {
        unknown(u"IpcUser", user);
        // Set again because the failed lookup was handed uid to write to, and may have changed it.
        uid = plEffectiveUserId();
    }
    if (!group.isEmpty()) {
        // After a failed lookup withGroup is false, and isAllowedPeer then ignores whatever gid
        // holds.
        withGroup = plLookupGroupId(group.toUtf8().c_str(), gid);
        if (!withGroup) unknown(u"IpcGroup", group);
    }
    setAllowedPeer(uid, withGroup, gid);
}

void MavAdminIpcProtocol::setAllowedPeer(uint32_t uid, bool withGroup, uint32_t gid) {
    // The three values change under one lock, so a check running meanwhile cannot pair the new
    // user with the old group.
    XoMutexGuard g(lock);
    allowedUid = uid;
    allowedWithGroup = withGroup;
    allowedGid = gid;
}

bool MavAdminIpcProtocol::isAllowedPeer(const PlProcessCredentials& credentials) {
    XoMutexGuard g(lock);
    // One differing id is enough to fail the user test. With 1000 allowed, ids 1000, 1000, 1000,
    // 1000 pass; 1000, 0, 1000, 1000 do not and are left to the group test. User id 0 has no
    // exemption.
    bool user = true;
    for (uint32_t id : credentials.uids)
        user = user && id == allowedUid;
    if (user) return true;
    if (!allowedWithGroup) return false;
    if (credentials.gids[1] == allowedGid) return true;
    for (uint32_t id : credentials.groups)
        if (id == allowedGid) return true;
    return false;
}

// ---- Registry ----

MavScopeTree* MavAdminIpcProtocol::getVHostNode(const XoString& adaptorName) {
    // Lookups make a missing tree too, not just registrations. No tree is erased before the
    // destructor, so the pointer stays valid after the lock is released.
    auto it = trees.find(adaptorName);
    if (it != trees.end()) return it->second.get();
    auto made = std::make_unique<MavScopeTree>(adaptorName, true, confFolder);
    MavScopeTree* tree = made.get();
    trees.emplace(adaptorName, std::move(made));
    return tree;
}

bool MavAdminIpcProtocol::getSession(int32_t pid, MavServerSessionPtr& out) {
    XoMutexGuard g(lock);
    auto it = sessionsByPid.find(pid);
    if (it == sessionsByPid.end()) return false;
    // On a miss the caller's pointer is left as it was.
    out = it->second;
    return true;
}

size_t MavAdminIpcProtocol::getSessionCount() {
    XoMutexGuard g(lock);
    return sessionsByPid.size();
}

void MavAdminIpcProtocol::getSessions(const XoString& adaptor, const XoString& vhost,
                                      const XoString& application, const XoString& instance,
                                      const XoString& suffix,
                                      std::vector<MavServerSessionPtr>& out) {
    XoMutexGuard g(lock);
    MavScopeTree* tree = getVHostNode(adaptor);
    if (suffix.isEmpty()) {
        std::vector<MavCoreInfo> records;
        tree->collect(vhost, application, instance, records);
        for (const MavCoreInfo& r : records)
            appendSessions(r.processMap, out);
        return;
    }
    // A suffix names one record, so the tree is asked for that one instead of collecting all that
    // serve the scope.
    MavCoreInfo record = tree->find(vhost, application, instance, suffix);
    appendSessions(record.processMap, out);
}

bool MavAdminIpcProtocol::addSession(const MavServerSessionPtr& session) {
    if (!session) return false;
    XoMutexGuard g(lock);
    MavScopeTree* tree = getVHostNode(session->getAdaptorName());
    MavCoreInfo record = tree->find(session->getVHostName(), session->getAppName(),
                                    session->getInstanceName(), session->getProcessSuffix());
    // Refused before anything is stored, so neither index knows the session.
    if (record.state == MavCoreInfo::kUnknownVHost) return false;
    // Records without distribution settings share the one stored under their (empty) key.
    MavCoreInfo stored;
    // The map already stored must be taken over: storing a fresh one under the same key would lose
    // the sessions registered there before.
    if (record.state < 0 && tree->findStored(record.key, stored))
        record.processMap = stored.processMap;
    if (!record.processMap) record.processMap = XoObjectPtr(new ZymPIDMap());
    static_cast<ZymPIDMap*>(record.processMap.get())->sessions[session->getPid()] = session;
    tree->store(record);
    // A reused pid overwrites the older session here. That session's own removal comes later and
    // must not undo this entry; removeSession compares the session as well as the pid.
    sessionsByPid[session->getPid()] = session;
    XoString key = record.key;
    key.trimTrailingSlashes();
    // Kept in the session because removeSession finds the record by this key and does not work out
    // the scope again.
    session->setRegistryKey(key);
    return true;
}

bool MavAdminIpcProtocol::removeSession(const MavServerSessionPtr& session) {
    if (!session) return false;
    XoMutexGuard g(lock);
    int32_t pid = session->getPid();
    // The scope index is cleaned first, and even when a newer session has taken the pid: the two
    // indexes are checked separately.
    if (session->isRegistered()) {
        MavScopeTree* tree = getVHostNode(session->getAdaptorName());
        MavCoreInfo record;
        if (tree->findStored(session->getRegistryKey(), record)) {
            auto* map = static_cast<ZymPIDMap*>(record.processMap.get());
            if (map) {
                auto it = map->sessions.find(pid);
                if (it != map->sessions.end() && it->second == session) map->sessions.erase(it);
            }
            // The record goes with its last session, so the tree does not keep records that no
            // process serves.
            if (!map || map->sessions.empty()) tree->remove(record);
        }
        session->clearRegistration();
    }
    auto it = sessionsByPid.find(pid);
    // If session A of pid 42 was replaced by session B of pid 42, removing A stops here with
    // false, and B stays registered.
    if (it == sessionsByPid.end() || it->second != session) return false;
    sessionsByPid.erase(it);
    return true;
}

XoString& MavAdminIpcProtocol::getProcessKey(XoString& out, const XoString& adaptor,
                                             const XoString& vhost, const XoString& application,
                                             const XoString& instance) {
    // Taken here because getVHostNode may insert a tree and expects its caller to hold the lock.
    XoMutexGuard g(lock);
    return getVHostNode(adaptor)->getProcessKey(out, vhost, application, instance);
}
