#pragma once
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoUtf8String.h"
#include "net/XoAsyncIO.h"
#include "runtime/XoConditionSignal.h"
#include "runtime/XoThreadPool.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

class XoCommBridge;
class XoServerConnector;

// One queued outgoing connect.
struct XoConnectInfo {
    XoUtf8String host;
    int32_t port = 0;
    XoObjectPtr holder; // handed to the engine with the connection
    int32_t large = 0;
    XoUtf8String bindInterface; // empty: none
};

// A pool job that makes one blocking connect.
class XoConnectRequest : public XoThreadPoolHandler {
public:
    XoConnectRequest(XoServerConnector* connector, const XoConnectInfo& info)
        : connector(connector), info(info) {}
    ~XoConnectRequest() override = default;
    void run() override;

    XoServerConnector* connector;
    XoConnectInfo info;
};

// The outgoing counterpart of a protocol adaptor: connect requests are queued from any
// thread, a connector thread hands them to a pool whose threads make the blocking connects,
// and each connected socket joins the engine like an accepted one. A request that yields no
// connection is answered by a failure notice: createContext with id 0 and the request's
// holder (the context made for it is dropped at once).
//
// A subclass supplies the engine callbacks and start(); it must call stop() before it is
// destroyed.
class XoServerConnector : public XoAsyncIO {
public:
    static constexpr int32_t kDefaultQueueLimit = 1000;
    static constexpr int kStopWaits = 60;
    static constexpr uint32_t kStopWaitMs = 1000;
    static constexpr uint32_t kPoolShutdownMs = 30000;

    XoServerConnector(const XoString& name, int32_t engineArgument);
    ~XoServerConnector() override;

    virtual bool start() = 0;
    // Pool, bridge, engine settings ("Connector"/name) and engine, then the connector
    // thread.
    bool start(uint32_t ioThreads, uint32_t maxIoThreads, int32_t minPoolThreads,
               int32_t maxPoolThreads, int32_t queueLimit, uint32_t poolIdleMs,
               int32_t socketTableSize, int32_t bucketCount, int32_t flag);
    // Any thread. False (reported) while more than queueLimit requests wait.
    bool queueConnect(const XoUtf8String& host, int32_t port, const XoObjectPtr& holder,
                      const char* bindInterface, int32_t large);
    // Ends the connector thread (waiting requests get failure notices), drains the pool
    // and ends the engine. A second call returns at once.
    virtual bool stop();

    bool importConnection(XoBuffer& handoff, int socket, XoBuffer& initialData, XoObjectPtr& holder,
                          XoMessagePtr& initialMessage) override;

    bool startConnector();
    void runConnect(const XoConnectInfo& request);
    // Asks the connector thread to end and waits for it; false when it was asked before.
    bool signalStop();

    const XoString& getName() const { return name; }
    int32_t getQueueLimit() const { return queueLimit; }
    double getCreatedAt() const { return createdAt; }
    int32_t getEngineArgument() const { return engineArgument; }

protected:
    void failureNotice(const XoConnectInfo& request);
    // Answers every request still waiting with a failure notice and drops it.
    void failWaitingRequests();
    static uint32_t connectorThread(void* connector);
    void connectorLoop();

    XoConditionSignal workSignal;
    XoConditionSignal stoppedSignal;
    bool stopped = false; // guarded by stopLock
    XoThreadOnlyMutex stopLock{true};
    std::atomic<bool> stopping{true}; // until the connector thread runs
    std::atomic<bool> running{false}; // the connector thread was started and has not ended
    std::unique_ptr<XoCommBridge> bridge;
    std::list<XoConnectInfo> requests; // guarded by queueLock
    XoThreadOnlyMutex queueLock{true};
    std::unique_ptr<XoThreadPool> pool;
    double createdAt;
    int32_t engineArgument;
    int32_t queueLimit = kDefaultQueueLimit;
    XoString name;
};
