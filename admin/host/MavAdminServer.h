#pragma once
#include "admin/root/IAdminServer.h"
#include "admin/root/MavRoot.h"
#include "config/XoServerStats.h"
#include "core/XoAmfValue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

class MavAdminAdaptor;
class MavAdminIpcProtocol;
class MavServerSession;
class XoDataArray;
class XoFileChangeMonitor;
class XoProtocolAdaptor;

// The root object of ZymAdmin: a MavRoot that, before the root's own initialisation,
// configures fibers and the file logger, watches the configuration files and makes the
// administration and IPC adaptors with their listeners; afterwards it adds the bandwidth
// sampler and the service registry queue. Start runs the adaptors and calls the server
// processes in; shutdown stops them in order. It is the instance of IAdminServer, through
// which the folders below reach it.
class MavAdminServer : public MavRoot, public IAdminServer {
public:
    // Monitor event of the bandwidth sampler, and its period.
    static constexpr int32_t kStatsEvent = 7;
    static constexpr uint32_t kStatsPeriodMs = 60000;
    static constexpr int32_t kDefaultAdminPort = 1111;
    static constexpr int32_t kDefaultIpcPort = 11110;
    // IPC queue message the server sends (besides kConnectMessage): Server.xml changed.
    static constexpr int32_t kConfigChangedMessage = 111;
    // IPC queue messages the server takes: a virtual host's statistics, the close of a
    // server process's IPC session, statistics reset; ignored ones.
    static constexpr int32_t kVHostStatsMessage = 200;
    static constexpr int32_t kCloseSessionMessage = 410;
    // Largest payload of those messages, and longest name in them (UTF-8 bytes).
    static constexpr uint32_t kMaxIpcPayload = 65536;
    static constexpr int32_t kMaxIpcName = 255;
    // Virtual hosts without a folder whose queue messages are logged (once each).
    static constexpr size_t kMaxUnknownHostsNoted = 256;
    static constexpr int32_t kStatsResetMessage = 401;
    static constexpr int32_t kIgnoredMessage = 402;
    // Role of the server processes that connect back on start-up; role of the registry.
    static constexpr int32_t kConnectRole = 2;
    static constexpr int32_t kRegistryRole = 4;
    // Unsent output one connection may hold, in kilobytes, unless Server.xml says otherwise.
    static constexpr int32_t kDefaultOutputBacklogKb = 1024;
    // Exit code of a service that cannot open its administration listeners (as for a
    // configuration that cannot be loaded).
    static constexpr int kNoListenerExitCode = 100;

    MavAdminServer();
    ~MavAdminServer() override;

    // The registered administration server; null before one is made.
    static MavAdminServer* instance();

    bool init(int argc, char** argv) override;
    bool start() override;
    int32_t shutdown() override;
    bool reportsLifecycle() override { return true; }
    void onMonitorEvent(int32_t type, uint32_t lastMs, uint32_t periodMs) override;
    void onIpcMessage(int32_t fromPid, int32_t type, int32_t value, const void* data,
                      uint32_t length) override;
    bool isStopping() const override { return stoppingCount.load() != 0; }
    MavRoot& getServerRoot() override { return *this; }

    MavAdminAdaptor* getAdminAdaptor() const { return adminAdaptor.get(); }
    MavAdminIpcProtocol* getIpcAdaptor() const { return ipcAdaptor.get(); }
    IpcQ* getRegistryQueue() const override { return registryQueue.get(); }
    XoFileChangeMonitor* getFileMonitor() const { return fileMonitor.get(); }
    // The root's queue as the configuration watches may use it: null before it exists
    // and from the shutdown on.
    IpcQ* getWatchQueue() const { return watchQueue.load(std::memory_order_acquire); }
    const XoString& getMediaServerServiceName() const override { return mediaServerServiceName; }
    // Null once shutdown has ended the registration.
    XoServerStats* getServerStats() override { return serverStats.get(); }

    // Watches an application's Application.xml (replacing an earlier watch of the path);
    // false without a file-change monitor.
    bool addApplicationWatch(const XoString& path, const XoString& adaptor, const XoString& vhost,
                             const XoString& application) override;

    // One listening socket per address that host resolves to, handed to the adaptor;
    // true when at least one listens.
    bool openListener(const XoString& host, int32_t port, bool secure, XoProtocolAdaptor* adaptor);

    // ---- Bandwidth of the server processes (bytes per second, last sample) ----
    void sampleBandwidth();
    int32_t getBandwidthIn() const override { return bwIn.load(); }
    int32_t getBandwidthOut() const override { return bwOut.load(); }
    // Statistics reset: the figures start again from 0.
    void resetBandwidth();
    // Tests: the monotonic seconds clock of the sampler.
    using Clock = double (*)();
    void setSampleClock(Clock clock);

    // ---- Status objects of replies ----
    // "level", "code" (catalogue text of id) and "timestamp" as members 0 to 2 of array (a
    // new one when null); out becomes an object over it. Answers the array.
    static XoDataArray* buildStatusObject(XoAmfValue& out, bool ok, uint32_t id,
                                          XoDataArray* array);
    // Appends name = a container of type over child (a new array when null); answers it.
    static XoDataArray* addObjectMember(XoDataArray* array, uint8_t type, const char* name,
                                        XoDataArray* child);
    static XoDataArray* addDataMember(XoDataArray* array, uint8_t type, XoDataArray* child);
    static void buildErrorObject(const XoString* argument, uint32_t codeId, uint32_t descriptionId,
                                 XoDataArray* array);
    static void addDescription(XoDataArray* array, const XoString* argument, uint32_t id);

    // The media server's service name from the product key of the registry.
    static XoString findMediaServerServiceName();

protected:
    // Ends the process when no administration listener opened (tests replace it).
    virtual void exitNoListener();

private:
    bool initAdmin();
    void onVHostStats(int32_t fromPid, const void* data, uint32_t length);
    void onCloseSession(int32_t fromPid, const void* data, uint32_t length);
    // A queue message for a virtual host that has no folder: dropped, logged once per host.
    void warnUnknownVHost(int32_t type, int32_t fromPid, const XoString& adaptor,
                          const XoString& vhost);
    // The output backlog bound of every RTMP connection.
    void configureConnectionLimits();
    void configureLogger();
    void createFileMonitor();
    void addConfigWatches();
    void createAdaptors();
    bool openAdminListeners();
    bool createRegistryQueue();
    void reapProcess();

    std::unique_ptr<MavAdminAdaptor> adminAdaptor;
    std::unique_ptr<MavAdminIpcProtocol> ipcAdaptor;
    XoString mediaServerServiceName;
    std::unique_ptr<XoFileChangeMonitor> fileMonitor;
    std::unique_ptr<XoServerStats> serverStats;
    std::unique_ptr<IpcQ> registryQueue;
    std::atomic<int32_t> bwIn{0};
    std::atomic<int32_t> bwOut{0};
    std::mutex sampleLock; // the sampler's state: the monitor samples, a reset may come
    int64_t prevBytesIn = 0;
    int64_t prevBytesOut = 0;
    double lastSampleTime;
    Clock sampleClock;
    std::atomic<int32_t> stoppingCount{0};
    std::atomic<IpcQ*> watchQueue{nullptr};
    // Hosts already named by warnUnknownVHost (adaptor "/" vhost, upper case), bounded.
    std::mutex unknownHostsLock;
    std::set<XoString> unknownHosts;
};

// The registered session of a process of the administration server's IPC adaptor; empty
// when there is none.
XoPtr<MavServerSession> getServerSession(int32_t pid);
