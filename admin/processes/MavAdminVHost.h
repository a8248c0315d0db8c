#pragma once
#include "admin/processes/MavAdminStreamMgr.h"
#include "admin/processes/MavScopeTree.h"
#include "core/XoMessage.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoAppStats.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

class MavAdminIpcProtocol;
class XoDataArray;
class MavAdminVHost;
class MavServerSession;
using MavAdminVHostPtr = XoPtr<MavAdminVHost>;
using MavServerSessionPtr = XoPtr<MavServerSession>;

// Called once per server-process session of a virtual host.
class ICoreIterCallback {
public:
    virtual ~ICoreIterCallback() = default;
    virtual void nextCore(const MavServerSessionPtr& session) = 0;
};

// Called once per virtual host.
class IVHostIterCallback {
public:
    virtual ~IVHostIterCallback() = default;
    virtual void nextVHost(const MavAdminVHostPtr& vhost) = 0;
};

// One virtual host of one adaptor: its folder, its application folders (AppsDir of
// Vhost.xml, else the host's folder) and the names of its applications; the server
// processes that serve it are found through the IPC adaptor's registry.
class MavAdminVHost : public XoObject {
public:
    // Reads the host's file and scans its application folders; the folder is
    // <conf>/<adaptor>/<vhost>.
    MavAdminVHost(MavAdminIpcProtocol* registry, const XoString& adaptorName,
                  const XoString& vhostName, const XoString& confFolder);
    ~MavAdminVHost() override;

    // Rebuilds the application names from the application folders.
    void scanApplications();
    void getPids(const XoString& application, const XoString& instance, const XoString& suffix,
                 std::vector<MavServerSessionPtr>& out);
    void getAllPids(std::vector<MavServerSessionPtr>& out);
    void forEachCore(ICoreIterCallback* callback);
    // Sends the message to every server process of the host; always true.
    bool broadcast(const XoMessagePtr& message);

    const XoString& getAdaptorName() const { return adaptorName; }
    const XoString& getVHostName() const { return vhostName; }
    const XoString& getFolder() const { return folder; }
    const std::vector<XoString>& getAppFolders() const { return appFolders; }
    std::set<XoString> getAppNames();
    // The number of application names (under the host's lock).
    int32_t getAppCount();
    // A new data array: "total_apps", then the names under "0", "1", ... in order.
    XoDataArray* getAppList();
    bool hasApplication(const XoString& name);
    // Whether the folder of an application lies in one of the host's application folders
    // (path compared after separators are made uniform; no ".." component).
    bool isInsideAppFolders(const XoString& path) const;
    // The host's log streams; lives as long as the host.
    MavAdminStreamMgr* getStreamMgr() { return streamMgr.get(); }
    // Adds a record that the host's server processes pushed to the host's statistics.
    void addStats(const XoAppStats& record);
    XoAppStats getStats();

private:
    MavAdminIpcProtocol* registry;
    XoString adaptorName;
    XoString vhostName;
    XoThreadOnlyMutex lock{true};
    XoString folder;
    std::vector<XoString> appFolders;
    std::set<XoString> appNames;
    XoAppStats stats;
    std::unique_ptr<MavAdminStreamMgr> streamMgr{std::make_unique<MavAdminStreamMgr>()};
};

// The virtual hosts asked for so far, by adaptor and vhost name (both ignoring case). A
// host is made only for a folder of the configuration that holds Vhost.xml or
// Vhost.xml.disabled; hosts live as long as the manager.
class MavAdminVHostMgr {
public:
    MavAdminVHostMgr(MavAdminIpcProtocol* registry, const XoString& confFolder);
    virtual ~MavAdminVHostMgr();
    MavAdminVHostMgr(const MavAdminVHostMgr&) = delete;
    MavAdminVHostMgr& operator=(const MavAdminVHostMgr&) = delete;

    // Finds or makes; empty when the names are not plain names or name no configured host.
    MavAdminVHostPtr getVHost(const XoString& adaptorName, const XoString& vhostName);
    void forEachVHost(IVHostIterCallback* callback);
    // An empty adaptor name means every adaptor.
    void forEachAdaptorVHost(IVHostIterCallback* callback, const XoString& adaptorName);
    void setConfFolder(const XoString& folder);
    XoString getConfFolder();

private:
    std::vector<MavAdminVHostPtr> snapshot(const XoString* adaptorName);

    using VHostMap = std::map<XoString, MavAdminVHostPtr, XoStringLessNoCase>;
    MavAdminIpcProtocol* registry;
    XoString confFolder;
    std::map<XoString, VHostMap, XoStringLessNoCase> vhosts;
    XoThreadOnlyMutex lock{true};
};
