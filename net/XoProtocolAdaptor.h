#pragma once
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "net/XoAsyncIO.h"
#include "net/XoSocketAddress.h"
#include "runtime/XoConditionSignal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class DNSCache;
class XoCommBridge;
class XoConnection;

// One address an adaptor listens on, made by the host: its own stream bridge (whose
// listening socket the host creates before handing the record over), the host text, the
// port, the bound address, and the flag that the listener's thread sets while it accepts.
// Shared between the adaptor and the listener's thread, so that a record dropped while its
// thread still runs stays alive until the thread lets go of it.
class XoListenerInfo {
public:
    XoListenerInfo(const XoString& host, int32_t port, const XoSocketAddress& address, bool secure);
    XoListenerInfo(const XoListenerInfo&) = delete;
    XoListenerInfo& operator=(const XoListenerInfo&) = delete;
    virtual ~XoListenerInfo();

    XoCommBridge* getBridge() const { return bridge.get(); }
    const XoString& getHost() const { return host; }
    int32_t getPort() const { return port; }
    const XoSocketAddress& getAddress() const { return address; }
    bool isListening() const { return listening.load(std::memory_order_acquire) != 0; }
    void setListening(bool on) { listening.store(on ? 1 : 0, std::memory_order_release); }
    bool isSecure() const { return secure != 0; }
    const XoString& getFamilySuffix() const;
    void closeListenerSocket();
    // "host:port" or the port alone when there is no host text.
    XoString getDisplayName() const;

private:
    std::unique_ptr<XoCommBridge> bridge;
    XoString host;
    int32_t port;
    XoSocketAddress address;
    std::atomic<uint8_t> listening{0};
    uint8_t secure;
};

using XoListenerInfoPtr = std::shared_ptr<XoListenerInfo>;

// Limits the accepts of one listener thread to one per gap milliseconds, measured from
// accept start to accept start; a sleep that ran long shortens the next one.
class XoAcceptLimiter {
public:
    explicit XoAcceptLimiter(int32_t gapMs) : gap(gapMs) {}

    void mark();
    void throttle();
    int32_t getCarry() const { return carry; }

private:
    int32_t gap;
    uint32_t last = 0;
    int32_t carry = 0;
    XoThreadOnlyMutex lock{false};
    XoConditionSignal sleeper;
};

// Base of every listening service: an engine that also owns listeners, runs one accept
// thread per listener under the adaptor's Allow/Deny/Order and accept-rate limit, and
// stops its listeners before its engine.
//
// Calling order: construct; the host adds listeners; the host calls start (which sets the
// address rules and calls startIO); connections arrive; the host calls stop; destroy.
class XoProtocolAdaptor : public XoAsyncIO {
public:
    static constexpr int32_t kListenerWaitMs = 60 * 1000;

    XoProtocolAdaptor(const XoString& protocol, int32_t engineArgument);
    XoProtocolAdaptor(const XoString& name, const XoString& protocol, int32_t engineArgument);
    ~XoProtocolAdaptor() override;

    bool importConnection(XoBuffer& handoff, int socket, XoBuffer& initialData, XoObjectPtr& holder,
                          XoMessagePtr& initialMessage) override;
    // MaxConnectionRate (accepts per second, decimal) and MaxListenQueueSize.
    void applyConfig(const XoConfigNodePtr& node) override;

    virtual bool start() = 0;
    // Listeners first, then onStop, then the engine; false when a step failed.
    virtual bool stop();
    virtual bool onStop() = 0;
    virtual void getConfig(XoConfigNodePtr& out) = 0;
    virtual void onListenerFailed() = 0;
    virtual DNSCache* getNameCache() = 0;

    // Takes the record.
    void addListener(XoListenerInfo* listener);
    bool setAllow(const XoString& text);
    bool setDeny(const XoString& text);
    bool setOrder(const XoString& text);

    // Starts the engine (init) and one thread per listener; false (reported) when no
    // listener is listening afterwards, the engine then being stopped again.
    bool startIO(uint32_t ioThreads, uint32_t maxIoThreads, uint32_t crThreads,
                 int32_t socketTableSize, int32_t bucketCount, int32_t spare);

    // The accept loop of one listener thread.
    void listen(const XoListenerInfoPtr& listener);
    // Waits for the next admitted connection; null once the listener is closed.
    XoConnection* acceptNext(XoCommBridge& bridge, bool secure, XoAcceptLimiter& limiter);

    const XoString& getName() const { return name; }
    const XoString& getServiceName() const { return serviceName; }
    const XoString& getProtocol() const { return protocol; }
    const XoString& getOrder() const { return order; }
    const std::vector<XoString>& getAllow() const { return allow; }
    const std::vector<XoString>& getDeny() const { return deny; }
    double getCreatedAt() const { return createdAt; }
    int32_t getAcceptGap() const { return acceptGap; }
    size_t getListenerCount() const { return listeners.size(); }
    const XoListenerInfoPtr& getListener(size_t i) const { return listeners[i]; }

protected:
    struct ListenerThreadArgument {
        XoProtocolAdaptor* adaptor;
        XoListenerInfoPtr listener;
    };

    // Takes the argument (freed by the thread, or here when no thread starts).
    bool startListenerThread(ListenerThreadArgument* argument);
    bool startListeners();
    bool stopListeners();
    // How long start and stop wait for the listener threads (60 s).
    void setListenerWaitLimit(int32_t ms) { listenerWaitMs = ms; }

private:
    static uint32_t listenerThread(void* argument);
    XoString addressText(const XoListenerInfo& listener) const;
    static XoString listText(const std::vector<XoListenerInfoPtr>& list);

    std::vector<XoListenerInfoPtr> listeners;
    std::vector<XoString> allow;
    std::vector<XoString> deny;
    XoString order;
    double createdAt;
    XoString name;
    XoString serviceName;
    XoString protocol;
    std::unique_ptr<XoCommBridge> bridge;
    int32_t acceptGap = 0;
    int32_t listenerWaitMs = kListenerWaitMs;
};
