#pragma once
#include "admin/root/MavMonitor.h"
#include "config/XoServerConfig.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "net/INetRoot.h"
#include "runtime/IRoot.h"
#include "runtime/XoIpcQueue.h"
#include "runtime/XoTimerResolution.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

class XoCommBridge;
class XoEventScheduler;
class XoScheduleEvent;
class XoThreadPool;
class ZymFiber;
class ZymFiberPool;

// A callback queued through the root: called with the address of the held object
// reference and the user value.
using MavCallback = void (*)(XoObjectPtr* object, uint32_t userValue);

// An event handed to the root's scheduler operations; the scheduler owns it from then on.
class XoScheduleEvent {
public:
    virtual ~XoScheduleEvent() = default;
    virtual void fire() = 0;
};

// The process root: configuration, resource limits, pools, scheduler, monitor, the
// process IPC queue and the start/stop machinery. One root exists per process; the
// administration server derives from it.
class MavRoot : public IRoot, public INetRoot, public IServerConfig, public IMonitor {
public:
    // The process queue: hands every message to the root.
    class IpcQ : public XoIpcQueue {
    public:
        IpcQ(MavRoot* root, const XoString& baseName, uint32_t segmentSize, int32_t queueLimit,
             int32_t role, const XoString& name, int32_t conditionPoolSize, const void* data,
             uint32_t dataLength, int32_t value);
        ~IpcQ() override;
        void onMessage(int32_t senderPid, int32_t type, int32_t value, const void* data,
                       uint32_t length) override;

    private:
        MavRoot* root;
    };

    // IPC queue messages every root handles: a ping answered in kind, and garbage collection.
    static constexpr int32_t kIpcPing = 0;
    static constexpr int32_t kIpcCollectGarbage = 107;

    MavRoot();
    MavRoot(const MavRoot&) = delete;
    MavRoot& operator=(const MavRoot&) = delete;
    virtual ~MavRoot();

    int32_t getProcessKind() const { return processKind; }
    int32_t isRegistryMode() const { return registryMode; }
    const XoString& getProcessName() const { return processName; }
    const XoString& getServiceName() const { return serviceName; }

    // The whole run: signals, locale, options, configuration, init, start, wait, shutdown.
    // Answers the exit code: 0 after an orderly stop, else 100.
    virtual int32_t run(int argc, char** argv);
    virtual bool init(int argc, char** argv);
    virtual bool start();
    // Asks the run to end (any thread).
    virtual bool stop();
    // Ends the process at once with exit code 100.
    [[noreturn]] virtual void abort();
    virtual int32_t waitForShutdown();
    IpcQ* getIpcQueue() { return ipcQueue.get(); }
    virtual void onIpcMessage(int32_t fromPid, int32_t type, int32_t value, const void* data,
                              uint32_t length);
    const XoString& getExeDir() const { return exeDir; }
    virtual bool reportsLifecycle() = 0;
    // The loaded Server.xml and Admin.xml.
    XoServerConfig& getConfig() { return serverConfig; }

    // ---- Resource limits: node/processName/key, else node/key; no node means
    // Server/ResourceLimits of Server.xml ----
    bool getResourceLimit(const XoConfigNodePtr& node, const XoString& key, XoString& out);
    bool getResourceLimitBool(const XoConfigNodePtr& node, const XoString& key, bool defaultValue);
    int32_t getResourceLimitInRange(const XoConfigNodePtr& node, const XoString& key,
                                    int32_t defaultValue, int32_t minimum, int32_t maximum);
    int32_t getResourceLimitAtLeast(const XoConfigNodePtr& node, const XoString& key,
                                    int32_t defaultValue, int32_t minimum);
    int32_t getResourceLimitInt(const XoConfigNodePtr& node, const XoString& key,
                                int32_t defaultValue);

    MavMonitor* getMonitor() { return monitor.get(); }

    // ---- Callbacks and events. Callbacks answer -1 when refused; queueCallback answers
    // -2 when queued at once, else the event id ----
    int32_t queueCallbackAt(MavCallback callback, const XoObjectPtr& object, uint32_t userValue,
                            int64_t time100ns);
    int32_t queueCallbackAtTime(MavCallback callback, const XoObjectPtr& object, uint32_t userValue,
                                double time);
    int32_t queueCallbackAfter(MavCallback callback, const XoObjectPtr& object, uint32_t userValue,
                               int64_t delay100ns);
    int32_t queueCallback(MavCallback callback, const XoObjectPtr& object, uint32_t userValue,
                          uint32_t delayMs);
    bool cancelCallback(int32_t id) { return removeEvent(id); }
    // The scheduler takes the event (deleted when it is over); -1 when refused.
    int32_t addTimedEvent100ns(int64_t time, XoScheduleEvent* event, int32_t queueHint);
    int32_t addTimedEvent(double time, XoScheduleEvent* event, int32_t queueHint);
    int32_t addPeriodicEvent100ns(int64_t interval, bool repeat, XoScheduleEvent* event,
                                  int32_t queueHint);
    int32_t addPeriodicEvent(uint32_t intervalMs, bool repeat, XoScheduleEvent* event,
                             int32_t queueHint);
    int32_t addCronEvent(const XoString& cron, XoScheduleEvent* event, int32_t queueHint);
    bool removeEvent(int32_t id);

    int32_t getCPUCount() const { return cpuCount; }
    int32_t getCPUUsage(bool ofAllProcessors) const;
    int32_t getProcessMemoryPercent() const { return processMemoryPercent; }
    int32_t getMemoryLoad() const { return memoryLoad; }
    bool isMemoryPressure() const { return memoryPressure; }
    void setMemoryPressure(bool on) { memoryPressure = on; }

    // A pool sized from the resource limits minKey and maxKey (negative: per processor);
    // null when the minimum comes to 0.
    XoThreadPool* createThreadPool(int32_t minDefault, int32_t maxDefault, const XoString& minKey,
                                   const XoString& maxKey, int32_t idleSeconds, bool flag);
    // Character handling in UTF-8 for the whole process (the service entry sets it first).
    static void setLocale();
    ZymFiberPool* getFiberPool() { return fiberPool.get(); }
    XoEventScheduler* getScheduler() { return scheduler.get(); }
    int32_t queueFiber(ZymFiber* fiber) override;
    int32_t getMemoryLoadThreshold() const { return memoryLoadThreshold; }
    void setMemoryLoadThreshold(int32_t percent) { memoryLoadThreshold = percent; }
    bool isConsoleMode() const { return consoleFlag; }
    // Whether fibers are used (the Fibers setting).
    static bool areFibersEnabled();

    // "-name words..." into "MAV_NAME" -> "words"; applies MAV_CONF and MAV_CONSOLE.
    void buildOptionMap(int argc, char** argv);
    const std::map<XoString, XoString>& getOptions() const { return options; }
    // The option's value; empty when absent.
    XoString getOption(const XoString& key) const;

    virtual int32_t shutdown();
    virtual void onIpcQueueCreated() {}

    // ---- Maintenance ----
    virtual void checkMemoryLoad();
    virtual void threadPoolGC() {}
    virtual void socketGC() {}
    virtual void stringPoolGC();
    virtual void trimPools();
    virtual void checkProcessVMSize();
    virtual void collectGarbage();
    void onMonitorEvent(int32_t type, uint32_t lastMs, uint32_t periodMs) override;

    virtual void installSignalHandlers();
    virtual void reportIpcFailure(const XoIpcQException& exception);
    virtual void configureFibers(const XoConfigNodePtr& node);

    // ---- INetRoot and IServerConfig ----
    IServerConfig* getServerConfig() override { return this; }
    XoConfigNodePtr getRoot(int which) override;
    bool readResourceSetting(const XoConfigNodePtr& node, const XoString& key,
                             XoString& out) override;
    void readSocketSettings(const XoConfigNodePtr& node, int32_t& sendBufferSize,
                            int32_t& receiveBufferSize, uint8_t& diffServ,
                            uint8_t& diffServMask) override;

    // ---- The process-wide stop state ----
    // A stop request from a signal or a service control: counts it and wakes the wait.
    static void requestStop();
    static int32_t getStopCount();
    static int32_t getRunningCount();
    // Tests: forgets earlier stop requests so that another root can run in the process.
    static void resetStopState();
    // Called once start-up succeeded, right before the wait (the service reports running).
    using StartedHook = void (*)();
    static void setStartedHook(StartedHook hook);

    // Figures sampled by the monitor (type 0); tests set them directly.
    struct Figures {
        int32_t cpuUsage;
        int32_t processMemoryPercent;
        int32_t memoryLoad;
    };
    void setFigures(const Figures& f);
    bool isLowMemoryWarned() const { return lowMemoryWarned; }
    bool isVmSizeWarned() const { return vmSizeWarned; }
    int32_t getVmSizeWarnBytes() const { return vmSizeWarnBytes; }
    int32_t getVmSizeNominalBytes() const { return vmSizeNominalBytes; }
    // Tests: the source of the page-file usage (bytes) that checkProcessVMSize compares.
    using UsageSource = uint64_t (*)();
    void setPagefileUsageSource(UsageSource source) { pagefileUsage = source; }
    // Tests: the configuration, given instead of loading it.
    void setConfigRoots(const XoConfigNodePtr& serverRoot);

protected:
    // Creates the monitor with the events of the resource limits.
    void createMonitor();
    // The server-level settings of Server.xml (read sizes, fibers, local host, public IP).
    void readServerSettings();
    // The settings of a queue below Server/ResourceLimits/IPCQueues.
    struct QueueSettings {
        uint32_t segment = 100 * 1024;
        int32_t maxQueue = 100;
        int32_t conditions = -1;
    };
    QueueSettings readQueueSettings(const char16_t* element);
    void createIpcQueue();
    void createScheduler();
    void reportNetwork();

    XoCommBridge* commBridge = nullptr;
    std::map<XoString, XoString> options;
    bool consoleFlag = false;
    int32_t processKind = 0;
    int32_t registryMode = 0;
    XoString processName;
    XoString serviceName;
    XoString exeDir;
    XoServerConfig serverConfig;
    XoConfigNodePtr serverRootOverride;
    std::atomic<bool> memoryPressure{false};
    int32_t cpuCount = 1;
    std::atomic<int32_t> cpuUsage{0};
    std::atomic<int32_t> processMemoryPercent{0};
    std::atomic<int32_t> memoryLoad{0};
    int32_t memoryLoadThreshold = 90;
    bool lowMemoryWarned = false;
    bool vmSizeWarned = false;
    int32_t vmSizeWarnBytes = 0;
    int32_t vmSizeNominalBytes = 0;
    std::unique_ptr<IpcQ> ipcQueue;
    std::unique_ptr<ZymFiberPool> fiberPool;
    XoThreadPool* workerPool = nullptr;
    XoThreadPool* fiberThreadPool = nullptr;
    std::unique_ptr<XoEventScheduler> scheduler;
    std::unique_ptr<MavMonitor> monitor;
    int32_t exitCode = 0;
    XoTimeResolution timerResolution;
    UsageSource pagefileUsage;
    bool ipv6Setting = false;
};
