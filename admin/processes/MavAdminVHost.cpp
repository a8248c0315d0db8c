/*
 * Builds an object for a configured virtual host on first request and answers from memory
 * afterwards. The manager checks the names and the host's file under its own lock, then constructs
 * the host, which reads its application folders and scans them for application names. Name lists
 * and statistics are shared state behind each host's lock, so callers get copies. Sessions are not
 * stored here: the registry is asked for them on each call. Iteration works on a snapshot, so
 * callbacks run after the lock taken for it has been released.
 */
#include "admin/processes/MavAdminVHost.h"

#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavHostFolders.h"
#include "admin/processes/MavServerSession.h"
#include "admin/root/MavSettings.h"
#include "config/XoConfigFileLoad.h"
#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoDataArray.h"
#include "core/XoList.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoTextUtils.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileUtils.h"

#include <vector>

namespace {

// The absolute, normalised form without a trailing separator; empty when the path holds
// a ".." component or cannot be resolved.
XoString comparable(const XoString& path) {
    if (path.isEmpty()) return XoString();
    XoString normal = path;
    xoNormalizeSeparators(normal);
    // The ".." test has to come before the path is resolved, because resolving would fold the
    // component away: "/apps1/../apps2/vod" would turn into "/apps2/vod" and pass for an ordinary
    // path.
    std::vector<XoString> parts;
    xoSplitToVector(normal, parts, u'/', false);
    for (const XoString& part : parts)
        if (part == XoString(u"..")) return XoString();
    XoString full;
    if (!xoFullPath(full, path)) return XoString();
    return xoNormalizeDirectory(full);
}

} // namespace

// ---- MavAdminVHost ----

MavAdminVHost::MavAdminVHost(MavAdminIpcProtocol* registry_, const XoString& adaptor,
                             const XoString& vhost, const XoString& conf)
    : registry(registry_), adaptorName(adaptor), vhostName(vhost) {
    folder = xoJoinedPath(xoJoinedPath(conf, adaptorName), vhostName);
    XoString file = xoJoinedPath(folder, XoString(u"Vhost.xml"));
    if (!xoFileExists(file)) file = xoJoinedPath(folder, XoString(u"Vhost.xml.disabled"));
    if (!xoFileExists(file)) {
        // The host stays usable but empty after this return: appFolders and appNames hold nothing,
        // so isInsideAppFolders answers false. getVHost looks for the file first, so this branch
        // is for a file that vanished in between or for another caller.
        XO_CHECK(false);
        return;
    }
    XoConfigNodePtr tree = xoLoadConfigFile(file, true);
    if (!tree) {
        XO_CHECK(tree);
        return;
    }
    XoString list;
    readConfigString(getConfigChild(tree, XoString(u"AppsDir")), list);
    XoList<XoString> entries;
    xoSplitToList(list, entries, u';', false);
    std::vector<mavhosts::Host> hosts;
    // Listing the hosts walks the configuration tree and loads adaptor files, so it is done once
    // for the loop, and not at all when AppsDir is empty.
    if (!list.isEmpty()) hosts = mavhosts::listHosts(conf);
    // Works on a copy, since trimming and separators change the text. "  /a ;; /b;/missing "
    // yields /a and /b: the blank entry and the folder that does not exist are dropped without a
    // message.
    for (XoString entry : entries) {
        entry.trim();
        xoNormalizeSeparators(entry);
        if (entry.isEmpty() || !xoIsDirectory(entry)) continue;
        // A folder that holds the configuration, the program or another host is no
        // application folder: the application commands would reach into it.
        const XoString held = mavhosts::appsDirConflict(entry, folder, conf, hosts);
        if (!held.isEmpty()) {
            DiagnosticLogger::getLogger()->log(WarningMessage(zym::msgcat::kConfiguration,
                                                              zym::msg::kAppsDirIgnored, entry,
                                                              file, held),
                                               1);
            continue;
        }
        appFolders.push_back(entry);
    }
    // The fallback also applies when AppsDir was set but no entry survived the loop. It must come
    // before the scan, which reads appFolders.
    if (appFolders.empty()) appFolders.push_back(folder);
    scanApplications();
}

MavAdminVHost::~MavAdminVHost() = default;

void MavAdminVHost::scanApplications() {
    XoMutexGuard g(lock);
    // Clearing and refilling happen under one lock, so a reader sees the old names or the new
    // ones, and applications whose folders are gone disappear.
    appNames.clear();
    for (const XoString& appFolder : appFolders) {
        XoList<XoString> names;
        listSubfolders(appFolder, names);
        for (const XoString& name : names) {
            if (name == XoString(u".") || name == XoString(u"..") ||
                name.equalsIgnoreCase(u"admin"))
                continue;
            // The set tells case apart, so "live" and "Live" are two applications, while "admin"
            // was dropped in any case. A failed insert means that an earlier application folder
            // already has the name; it stays listed once, and each scan reports it again.
            if (!appNames.insert(name).second)
                DiagnosticLogger::getLogger()->report(WarningMessage(
                    zym::msgcat::kConfiguration, zym::msg::kDuplicateApplication, name));
        }
    }
}

std::set<XoString> MavAdminVHost::getAppNames() {
    XoMutexGuard g(lock);
    return appNames;
}

bool MavAdminVHost::hasApplication(const XoString& name) {
    XoMutexGuard g(lock);
    return appNames.count(name) != 0;
}

// True only for a path exactly one level below an application folder; the path itself need not
// exist. With /apps1 configured, /apps1/vod passes, while /apps1/vod/deeper has the parent
// /apps1/vod and fails, as does /apps1 itself. No lock is needed because appFolders is not changed
// after construction.
bool MavAdminVHost::isInsideAppFolders(const XoString& path) const {
    XoString full = comparable(path);
    if (full.isEmpty()) return false;
    XoString parent = xoNormalizeDirectory(xoDirName(full));
    if (!mavIsPlainName(xoLeafName(full))) return false;
    for (const XoString& appFolder : appFolders)
        if (comparable(appFolder) == parent) return true;
    return false;
}

void MavAdminVHost::getPids(const XoString& application, const XoString& instance,
                            const XoString& suffix, std::vector<MavServerSessionPtr>& out) {
    // Without a registry, out is left as it was; getAllPids passes three empty names to ask for
    // the whole host.
    if (registry) registry->getSessions(adaptorName, vhostName, application, instance, suffix, out);
}

void MavAdminVHost::getAllPids(std::vector<MavServerSessionPtr>& out) {
    getPids(XoString(), XoString(), XoString(), out);
}

// The sessions are collected first and the host's lock is not held during the callbacks, so a
// callback may call back into the host.
void MavAdminVHost::forEachCore(ICoreIterCallback* callback) {
    std::vector<MavServerSessionPtr> sessions;
    getAllPids(sessions);
    if (!callback) return;
    for (const MavServerSessionPtr& s : sessions)
        callback->nextCore(s);
}

bool MavAdminVHost::broadcast(const XoMessagePtr& message) {
    std::vector<MavServerSessionPtr> sessions;
    // The registry is asked before the lock is taken, so this call does not hold the host's lock
    // while waiting for the registry. The lock then keeps two broadcasts to the same host from
    // mixing their sends.
    getAllPids(sessions);
    XoMutexGuard g(lock);
    for (const MavServerSessionPtr& s : sessions)
        s->send(message);
    return true;
}

// ---- MavAdminVHostMgr ----

MavAdminVHostMgr::MavAdminVHostMgr(MavAdminIpcProtocol* registry_, const XoString& conf)
    : registry(registry_), confFolder(conf) {}

MavAdminVHostMgr::~MavAdminVHostMgr() = default;

// Affects hosts made from now on; those already in the map keep the folder they were built with.
void MavAdminVHostMgr::setConfFolder(const XoString& folder) {
    XoMutexGuard g(lock);
    confFolder = folder;
}

XoString MavAdminVHostMgr::getConfFolder() {
    XoMutexGuard g(lock);
    return confFolder;
}

MavAdminVHostPtr MavAdminVHostMgr::getVHost(const XoString& adaptorName,
                                            const XoString& vhostName) {
    // Held from the lookup to the insertion, so two callers asking for the same new host cannot
    // build two objects. A host found in the map is returned without looking at the disk again,
    // and it keeps the spelling of the first request.
    XoMutexGuard g(lock);
    auto adaptor = vhosts.find(adaptorName);
    if (adaptor != vhosts.end()) {
        auto found = adaptor->second.find(vhostName);
        if (found != adaptor->second.end()) return found->second;
    }
    // Only hosts of the configuration: names from outside never make new objects.
    if (!mavIsPlainName(adaptorName) || !mavIsPlainName(vhostName)) return MavAdminVHostPtr();
    XoString folder = xoJoinedPath(xoJoinedPath(confFolder, adaptorName), vhostName);
    if (!xoIsRegularFile(xoJoinedPath(folder, XoString(u"Vhost.xml"))) &&
        !xoIsRegularFile(xoJoinedPath(folder, XoString(u"Vhost.xml.disabled"))))
        return MavAdminVHostPtr();
    MavAdminVHostPtr made(new MavAdminVHost(registry, adaptorName, vhostName, confFolder));
    // The adaptor's inner map comes into being here, after the checks, so a refused name leaves no
    // empty entry behind.
    vhosts[adaptorName][vhostName] = made;
    return made;
}

// A null or empty adaptor name selects all adaptors. The copied pointers keep the hosts alive for
// the caller once the lock is gone.
std::vector<MavAdminVHostPtr> MavAdminVHostMgr::snapshot(const XoString* adaptorName) {
    std::vector<MavAdminVHostPtr> out;
    XoMutexGuard g(lock);
    for (const auto& [name, hosts] : vhosts) {
        if (adaptorName && !adaptorName->isEmpty() && !name.equalsIgnoreCase(*adaptorName))
            continue;
        for (const auto& [vhost, host] : hosts)
            out.push_back(host);
    }
    return out;
}

void MavAdminVHostMgr::forEachVHost(IVHostIterCallback* callback) {
    forEachAdaptorVHost(callback, XoString());
}

void MavAdminVHostMgr::forEachAdaptorVHost(IVHostIterCallback* callback,
                                           const XoString& adaptorName) {
    if (!callback) return;
    // The manager's lock is already free here, so a callback may call getVHost; a host it makes is
    // not visited in this round.
    for (const MavAdminVHostPtr& host : snapshot(&adaptorName))
        callback->nextVHost(host);
}

void MavAdminVHost::addStats(const XoAppStats& record) {
    XoMutexGuard g(lock);
    stats.add(record);
}

XoAppStats MavAdminVHost::getStats() {
    XoMutexGuard g(lock);
    return stats;
}

int32_t MavAdminVHost::getAppCount() {
    XoMutexGuard g(lock);
    return static_cast<int32_t>(appNames.size());
}

XoDataArray* MavAdminVHost::getAppList() {
    // The host keeps no pointer to this array, so it belongs to the caller. Count and names are
    // read under one lock and therefore agree: for chat and vod the entries are "total_apps" 2,
    // "0" chat and "1" vod.
    auto* list = new XoDataArray(10);
    XoMutexGuard g(lock);
    list->append("total_apps", XoAmfValue(static_cast<int32_t>(appNames.size())));
    uint32_t index = 0;
    for (const XoString& name : appNames)
        list->append(XoUtf8String::fromUInt(index++).c_str(), XoAmfValue(name));
    return list;
}
