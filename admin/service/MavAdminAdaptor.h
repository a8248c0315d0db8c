#pragma once
#include "admin/service/IAdminCmdHandler.h"
#include "admin/service/MavChannelAdaptor.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoScheduler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class XoThreadPool;
class XoThreadPoolHandler;

// The adaptor behind the administration port: a channel per connection whose first byte
// chooses the RTMP or the HTTP transport, the listener's address rules and handshake
// settings, the two command pools, the registry of pending command handlers by request
// id and the periodic sweep that ends handlers that waited too long.
class MavAdminAdaptor : public MavChannelAdaptor {
public:
    static constexpr uint8_t kHandshakePlain = 1;
    static constexpr int32_t kDefaultIdleSeconds = 30;
    static constexpr int32_t kDefaultGcSeconds = 30;
    static constexpr uint32_t kPoolIdleMs = 60000;
    static constexpr uint32_t kPoolStopMs = 10000;
    // IPC queue message that asks the master process to stop a server process.
    static constexpr int32_t kStopCoreMessage = 110;

    MavAdminAdaptor();
    ~MavAdminAdaptor() override;

    XoTransportPtr createTransport(const XoString& name, const XoObjectPtr& context) override;

    // Makes the transport of a connection whose first byte chose name ("RTMPTransport",
    // "HTTPTransport", compared ignoring case); the front ends install theirs.
    using TransportMaker = XoTransportPtr (*)(MavAdminAdaptor* adaptor, const XoObjectPtr& context);
    void setTransportMaker(const XoString& name, TransportMaker maker);

    // ---- Adaptor ----
    bool start() override;
    bool stop() override;

    // ---- Pending handlers ----
    bool registerHandler(uint32_t requestId, const IAdminCmdHandlerPtr& handler);
    IAdminCmdHandlerPtr findHandler(uint32_t requestId);
    bool removeHandler(uint32_t requestId);
    size_t getPendingCount();
    // False when the pool is absent or refuses the job (the caller keeps it then).
    bool queueRequest(XoThreadPoolHandler* job);
    bool queueConfigRequest(XoThreadPoolHandler* job);
    // A server process went away: completes the handlers that wait for nobody else.
    void onCoreDisconnect(int32_t pid);
    // Ends the handlers older than limitSeconds (the sweep).
    void checkTimeouts(int32_t limitSeconds);
    // Asks the master process to stop a server process, and logs it.
    void stopCore(int32_t pid);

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

private:
    class GCEvent;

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
};
