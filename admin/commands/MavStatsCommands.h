#pragma once
// The statistics commands: server-wide figures answered from the shared statistics, and
// the counters of instances, applications, virtual hosts, message pools and file caches
// that the server processes report and the handlers sum.

#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/processes/MavAdminVHost.h"
#include "runtime/FileCacheStats.h"
#include "runtime/XoAppStats.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The check every summing statistics command applies to a process reply: true with the
// reply's "data" (a container) in data; false once the handler has answered (a malformed
// reply with a failure, a process's error status with that reply unchanged).
bool mavCheckStatsReply(IAdminCmdHandler& handler, const zym::SingleMessagePtr& reply,
                        XoAmfValue& data);

// Launch time, uptime, processor and memory figures and the summed traffic counters.
class GetServerStats : public IAdminCmdHandler {
public:
    GetServerStats(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;
    // Creation time of the first active registration of role 1; 0 when none.
    int64_t getLaunchTime() const;

private:
    MavAdminVHostPtr vhost;
};

// The summed traffic counters of the shared statistics.
class GetIOStats : public IAdminCmdHandler {
public:
    GetIOStats(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;

private:
    MavAdminVHostPtr vhost;
};

// Message-pool statistics of every server process, summed.
class GetMsgCacheStats : public IAdminCmdHandler {
public:
    GetMsgCacheStats(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;

private:
    MavAdminVHostPtr vhost;
    XoMsgCacheStats sum;
};

// One instance's statistics from the processes of the administrator's virtual host.
class GetInstanceStats : public IAdminCmdHandler {
public:
    GetInstanceStats(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v);
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;

private:
    void writeSummary(const XoDataArray& firstData);
    void writeInstances();

    MavAdminVHostPtr vhost;
    XoAppStats sum;
    std::vector<XoAmfValue> datas;
    XoDataArrayPtr result;
};

// One application's statistics from the processes that have one of its instances loaded.
class GetAppStats : public IAdminCmdHandler {
public:
    GetAppStats(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;

private:
    MavAdminVHostPtr vhost;
    XoCoreStats sum;
};

// The file caches of every server process, merged.
class GetFileCacheStats : public IAdminCmdHandler {
public:
    GetFileCacheStats(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;

private:
    MavAdminVHostPtr vhost;
    zym::MultiCoreFileCacheStats merged;
};

// One virtual host's summed counters and its proxy mode.
class GetVHostStats : public IAdminCmdHandler {
public:
    GetVHostStats(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v), mode("local") {}
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;
    // Proxy/Mode of the host's Vhost.xml; false after a failure answer.
    bool readProxyMode(const XoString& adaptorName, const XoString& vhostName);

private:
    MavAdminVHostPtr vhost;
    XoAppStats sum;
    std::string mode;
};

// Per-host counters, with the per-application records, over every virtual host.
class GetActiveVHostStats : public IAdminCmdHandler {
public:
    GetActiveVHostStats(const XoMessagePtr& r, const IClientSessionPtr& s,
                        const MavAdminVHostPtr& v);
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;

private:
    // Application names ordered and compared ignoring case.
    struct LessIgnoringCase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    void collect(const XoDataArray& entry);
    void writeVHosts();
    MavAdminVHostPtr ownVHostOf(const XoAdminInfo& admin);

    MavAdminVHostPtr vhost;
    // A virtual-host administrator's host: the only one answered (empty: every host).
    XoString ownVHost;
    std::map<std::u16string, XoAppStats> sums;
    std::map<std::u16string, std::vector<XoAmfValue>> apps;
    std::set<std::string, LessIgnoringCase> appNames;
    bool perApplication = true;
    XoDataArrayPtr result;
};

// The virtual hosts that the running processes report.
class GetActiveVHosts : public IAdminCmdHandler {
public:
    GetActiveVHosts(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v);
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;
    // Inserts the member texts of a container; true when none of them was new. False
    // for a value that is no container.
    bool addNames(const XoAmfValue& value);

private:
    // What of a reported value names ownVHost: the text itself, or the container with its
    // other members left out; false when nothing does.
    bool keepOwn(const XoAmfValue& value, XoAmfValue& out) const;

    MavAdminVHostPtr vhost;
    // A virtual-host administrator's host: the only one answered (empty: every host).
    XoString ownVHost;
    std::set<std::string> names;
    XoDataArrayPtr result;
};
