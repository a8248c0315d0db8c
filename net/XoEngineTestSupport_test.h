/*
 * Lets a test run the socket engine on real descriptors without a full server process. TestRoot
 * installs itself as the process root for its lifetime, so it has to exist before the code under
 * test looks up configuration. ProbeEngine and EchoAdaptor take the engine's callbacks, cast the
 * context back to their own object and record there what the test reads from its own thread.
 * Counters are therefore atomic or guarded, and containers sit behind a mutex. The free functions
 * play the client end: connecting, complete reads and writes, resets and descriptor counts.
 */
#pragma once
// Helpers of the engine tests: a process root with a Server.xml from text, an engine whose
// callbacks the test chooses, an echo adaptor, and descriptor and socket utilities.

#include "config/XoConfigNode.h"
#include "core/XoBuffer.h"
#include "net/INetRoot.h"
#include "net/XoAsyncIO.h"
#include "net/XoCommBridge.h"
#include "net/XoConnection.h"
#include "net/XoProtocolAdaptor.h"
#include "runtime/XoTimeValue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <dirent.h>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace enginetest {

// Copies the characters into a std::string before the temporary UTF-8 object dies. The copy starts
// from a C string, so text with an embedded NUL ends there.
inline std::string utf8(const XoString& text) {
    return text.toUtf8().c_str();
}

// The process root during one test: Server.xml from text; resource settings are looked
// up under the "Admin" child first, then directly.
class TestRoot : public IRoot, public INetRoot, public IServerConfig {
public:
    // Without XML the server node stays null, and getRoot(kServerXml) then answers null instead of
    // an empty tree.
    explicit TestRoot(const char* serverXml = nullptr) {
        if (serverXml) server = XoConfigNode::parse(XoString(serverXml));
        // The leading :: is needed: the member getRoot(int) hides the global function of the same
        // name inside this class.
        previous = ::getRoot();
        setRoot(this);
    }
    // Puts back the root found at construction. Nested roots must therefore be destroyed in
    // reverse order, or a root that is already gone would be installed again.
    ~TestRoot() { setRoot(previous); }

    int32_t queueFiber(ZymFiber*) override { return -1; }
    IServerConfig* getServerConfig() override { return this; }
    XoConfigNodePtr getRoot(int which) override { return which == kServerXml ? server : nullptr; }
    bool readResourceSetting(const XoConfigNodePtr& node, const XoString& key,
                             XoString& out) override {
        // Success is judged by out being non-empty at the end, so a value left over from the
        // caller would otherwise count as found.
        out.clear();
        XoConfigNodePtr n = node;
        // A null node means the server-wide defaults, taken from Server/ResourceLimits in the XML.
        if (!n)
            n = getConfigChild(getConfigChild(server, XoString(u"Server")),
                               XoString(u"ResourceLimits"));
        readConfigString(getConfigChild(getConfigChild(n, XoString(u"Admin")), key), out);
        // The direct child is read only when the Admin lookup left out empty. With both present
        // the Admin value wins, and an empty Admin value counts as missing.
        if (out.isEmpty()) readConfigString(getConfigChild(n, key), out);
        return !out.isEmpty();
    }
    // The incoming buffer sizes are passed into the lookup, while the incoming DiffServ values are
    // ignored and overwritten. The DiffServ bounds 0 to 255 match the uint8_t they are cast to.
    void readSocketSettings(const XoConfigNodePtr& node, int32_t& sendBufferSize,
                            int32_t& receiveBufferSize, uint8_t& diffServ,
                            uint8_t& diffServMask) override {
        sendBufferSize =
            getConfigInt(node, XoString(u"SocketSndBuf"), sendBufferSize, 0, 0x7FFFFFFF, false);
        receiveBufferSize =
            getConfigInt(node, XoString(u"SocketRcvBuf"), receiveBufferSize, 0, 0x7FFFFFFF, false);
        diffServ =
            static_cast<uint8_t>(getConfigInt(node, XoString(u"DiffServ"), 0, 0, 255, false));
        diffServMask =
            static_cast<uint8_t>(getConfigInt(node, XoString(u"DiffServMask"), 0, 0, 255, false));
    }

private:
    XoConfigNodePtr server;
    IRoot* previous;
};

// The context object of the test engines.
struct Probe : XoObject {
    int32_t id = 0;
    std::atomic<int> closes{0};
    std::atomic<uint64_t> bytes{0};
    // Guards data alone. The counters are atomic, so a test can poll them without taking the lock.
    std::mutex lock;
    std::string data;
};
using ProbePtr = XoPtr<Probe>;

// The cast is unchecked, so it holds only for contexts that ProbeEngine::createContext made. A
// null context gives a null pointer, which onClose and addPair test for.
inline Probe* probeOf(const XoObjectPtr& context) {
    return static_cast<Probe*>(context.get());
}

// An engine whose callbacks the test sets; by default it reads continuously and records
// what arrives.
class ProbeEngine : public XoAsyncIO {
public:
    // Replace this to hold reads back or to start them later. It must stay callable, because
    // onReadReady invokes it without the emptiness test the other hooks get.
    std::function<bool(Probe&)> readReady = [this](Probe& p) { return startRead(p.id); };
    std::function<void(Probe&, XoBuffer&, int32_t)> data;
    std::function<void(Probe&)> closed;
    std::function<XoTransportPtr(const XoString&)> transport;

    std::atomic<int> contexts{0};
    std::atomic<int> closes{0};
    std::atomic<int> writtenCalls{0};
    std::atomic<uint64_t> written{0};
    std::mutex lock;
    // Entries are not erased on close, so a test can still inspect a probe afterwards. If an id is
    // used again, the newer probe replaces the older one in the map.
    std::map<int32_t, ProbePtr> probes;

    void createContext(XoObjectPtr& context, int32_t id, XoObjectPtr&, bool,
                       XoMessagePtr&) override {
        ProbePtr p(new Probe);
        p->id = id;
        {
            std::lock_guard<std::mutex> g(lock);
            probes[id] = p;
        }
        context = p;
        // Counted after the probe is in the map, so a test that waits for contexts to rise can
        // look the probe up at once.
        ++contexts;
    }
    bool onConnect(XoObjectPtr&) override { return true; }
    void onClose(XoObjectPtr& context) override {
        // The engine-wide count rises even for a null context; the per-probe count and the closed
        // hook need a probe.
        ++closes;
        if (Probe* p = probeOf(context)) {
            ++p->closes;
            if (closed) closed(*p);
        }
    }
    bool onReadReady(XoObjectPtr& context) override { return readReady(*probeOf(context)); }
    bool onWriteReady(XoObjectPtr&) override { return true; }
    void onData(XoObjectPtr& context, XoBuffer& buffer, int32_t length) override {
        Probe& p = *probeOf(context);
        // Raised before the text is appended, so a test that has just seen the byte count must
        // still take the lock and may find data shorter for a moment.
        p.bytes += static_cast<uint64_t>(length);
        {
            std::lock_guard<std::mutex> g(p.lock);
            p.data.append(reinterpret_cast<const char*>(buffer.readPtr()), length);
        }
        // Called after p.lock is released, so the hook may lock the probe and read data, which
        // already contains this block.
        if (data) data(p, buffer, length);
    }
    void onWritten(XoObjectPtr&, int32_t bytes) override {
        written += static_cast<uint64_t>(bytes);
        ++writtenCalls;
    }
    XoTransportPtr createTransport(const XoString& name, const XoObjectPtr&) override {
        return transport ? transport(name) : XoTransportPtr();
    }
    bool allowIdleClose(XoObjectPtr&) override { return allowIdle; }
    // Takes over the descriptor and closes it before refusing, so a rejected import leaves none
    // open.
    bool importConnection(XoBuffer&, int socket, XoBuffer&, XoObjectPtr&, XoMessagePtr&) override {
        ::close(socket);
        return false;
    }

    // Answers a counted pointer, so the probe outlives the map lock that is released on return.
    ProbePtr probe(int32_t id) {
        std::lock_guard<std::mutex> g(lock);
        auto it = probes.find(id);
        return it == probes.end() ? ProbePtr() : it->second;
    }
    // The probe of connection id. A missing one fails the running test, not the whole
    // program: the failure is recorded (once) and an unused stand-in is answered.
    Probe& expectProbe(int32_t id) {
        if (ProbePtr p = probe(id)) return *p; // the map keeps it alive
        // exchange answers the old value, so when several threads miss at the same time just the
        // first one records a failure.
        if (!missingReported.exchange(true)) ADD_FAILURE() << "no probe for connection " << id;
        return *missing;
    }
    // Registers one end of a new socket pair; answers the id and the other end.
    int32_t addPair(int& peer) {
        int fds[2];
        // On failure peer is left as it was and 0 is answered, so callers must check the id before
        // they use or close peer.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
        peer = fds[1];
        XoConnection* c = new XoConnection(kPlAfInet);
        // The connection gets fds[0]; the other end belongs to the caller, who has to close it.
        c->setSocket(fds[0]);
        XoObjectPtr holder;
        newConnection(c, holder);
        Probe* p = probeOf(holder);
        return p ? p->id : 0;
    }

    // A plain bool read from engine callbacks, so set it before connections exist.
    bool allowIdle = true;

private:
    ProbePtr missing{new Probe};
    std::atomic<bool> missingReported{false};
};

// One session of the echo adaptor: what was received and not yet echoed. Reading pauses
// while more than kPauseBytes wait, so that a peer that does not read cannot make the
// server buffer without end.
struct EchoSession : XoObject {
    static constexpr uint64_t kPauseBytes = 256 * 1024;

    int32_t id = 0;
    std::mutex lock;
    // The front block is the one being written. It stays queued until onWritten removes it, so the
    // next block to send is the new front.
    std::deque<XoBuffer> queue;
    // Sum of the sizes in queue, including the block in flight. onData adds length and onWritten
    // subtracts the block's size(), so the two must agree for the sum to return to 0.
    uint64_t queued = 0;
    // True from the moment a write is started until the queue runs empty. It keeps one write in
    // flight per session, which preserves the byte order.
    bool writing = false;
    // Set when onReadReady declined to read. onWritten then has to start the next read, as nothing
    // else here does.
    bool paused = false;
    std::atomic<int> closes{0};
    std::atomic<uint64_t> in{0};
    std::atomic<uint64_t> out{0};
};
using EchoSessionPtr = XoPtr<EchoSession>;

// Echoes every byte back through the engine's asynchronous writes, sharing the read blocks
// (no copy of the bytes).
class EchoAdaptor : public XoProtocolAdaptor {
public:
    EchoAdaptor() : XoProtocolAdaptor(XoString(u"EchoAdaptor"), XoString(u"ECHO"), 0) {}
    ~EchoAdaptor() override = default;

    // These four values are read once, in start(), so a test must change them before that call.
    uint32_t ioThreads = 4;
    uint32_t maxIoThreads = 8;
    int32_t tableSize = 256;
    int32_t buckets = 16;
    std::function<void()> blockInCreate; // runs on the listener thread in createContext
    std::vector<std::string> events;     // "onStop" and the like, in order
    std::mutex eventLock;
    bool stopAnswer = true;

    std::atomic<int> contexts{0};
    std::atomic<int> closes{0};
    std::mutex sessionLock;
    // Holds a reference to each session, so its totals remain readable after the connection has
    // closed. acceptTicks has the matching time at the same index.
    std::vector<EchoSessionPtr> sessions;
    std::vector<uint64_t> acceptTicks;

    bool start() override { return startIO(ioThreads, maxIoThreads, 0, tableSize, buckets, -1); }
    bool onStop() override {
        // Notes the thread and listener counts at the moment of the call, so a test can check what
        // was still running when the stop was announced.
        note("onStop threads=" + std::to_string(getStats().threads.load()) +
             " listeners=" + std::to_string(getListenerCount()));
        return stopAnswer;
    }
    void getConfig(XoConfigNodePtr& out) override { out = nullptr; }
    void onListenerFailed() override { note("onListenerFailed"); }
    DNSCache* getNameCache() override { return nullptr; }

    void createContext(XoObjectPtr& context, int32_t id, XoObjectPtr&, bool,
                       XoMessagePtr&) override {
        // Runs before any lock is taken, so a test that blocks here can still read sessions.
        if (blockInCreate) blockInCreate();
        EchoSessionPtr s(new EchoSession);
        s->id = id;
        {
            std::lock_guard<std::mutex> g(sessionLock);
            sessions.push_back(s);
            acceptTicks.push_back(xoTickCount64());
        }
        context = s;
        ++contexts;
    }
    bool onConnect(XoObjectPtr&) override { return true; }
    void onClose(XoObjectPtr& context) override {
        ++closes;
        ++session(context).closes;
    }
    bool onReadReady(XoObjectPtr& context) override {
        EchoSession& s = session(context);
        {
            std::lock_guard<std::mutex> g(s.lock);
            // Strictly greater: with exactly 262144 bytes waiting another read is started, with
            // 262145 the session pauses.
            if (s.queued > EchoSession::kPauseBytes) {
                // Set under the same lock that onWritten holds when it tests paused. Otherwise the
                // last write could finish between the check and the flag, and reading would never
                // resume.
                s.paused = true;
                return true;
            }
        }
        return startRead(s.id);
    }
    bool onWriteReady(XoObjectPtr&) override { return true; }
    void onData(XoObjectPtr& context, XoBuffer& buffer, int32_t length) override {
        EchoSession& s = session(context);
        s.in += static_cast<uint64_t>(length);
        XoBuffer next;
        {
            std::lock_guard<std::mutex> g(s.lock);
            s.queue.push_back(buffer);
            s.queued += static_cast<uint64_t>(length);
            // A write is in flight, so onWritten will reach this block when it gets to the front.
            if (s.writing) return;
            s.writing = true;
            next = s.queue.front();
        }
        // Started after the lock is released, so a completion on another thread does not have to
        // wait for this call to return.
        writeBufferAsync(s.id, next);
    }
    void onWritten(XoObjectPtr& context, int32_t bytes) override {
        EchoSession& s = session(context);
        s.out += static_cast<uint64_t>(bytes);
        XoBuffer next;
        bool resume = false;
        {
            std::lock_guard<std::mutex> g(s.lock);
            if (!s.queue.empty()) {
                // Uses the queued block's size, not the bytes argument: one completion stands for
                // one whole block.
                s.queued -= s.queue.front().size();
                s.queue.pop_front();
            }
            if (!s.queue.empty())
                next = s.queue.front();
            else
                s.writing = false;
            // Example: 300000 bytes wait and the session is paused. Finishing a block of 65536
            // leaves 234464, which is at most 262144, so reading resumes.
            if (s.paused && s.queued <= EchoSession::kPauseBytes) {
                s.paused = false;
                resume = true;
            }
        }
        // next keeps its default, empty state when the queue ran dry, and nothing is written then.
        if (next.size() > 0) writeBufferAsync(s.id, next);
        if (resume) startRead(s.id);
    }
    XoTransportPtr createTransport(const XoString&, const XoObjectPtr&) override { return {}; }
    bool allowIdleClose(XoObjectPtr&) override { return true; }

    // A listener on 127.0.0.1 with an ephemeral port; answers the port (0 on failure).
    int addLoopbackListener() {
        XoSocketAddress address(XoString(u"127.0.0.1"), XoSocketAddress::kNumeric, 0);
        auto* listener = new XoListenerInfo(XoString(u"127.0.0.1"), 0, address, false);
        XoString error;
        if (!listener->getBridge()->createListener(address, error, -1, -1, 0, 0, 1024)) {
            // Until addListener the listener belongs to this function, so the failure path deletes
            // it.
            delete listener;
            return 0;
        }
        // Port 0 was requested, so the real number exists only once the socket is bound. It is
        // read before the listener is handed to the adaptor.
        int port = listener->getBridge()->getListenAddress().getPort();
        addListener(listener);
        return port;
    }
    void note(const std::string& e) {
        std::lock_guard<std::mutex> g(eventLock);
        events.push_back(e);
    }
    void limitListenerWait(int32_t ms) { setListenerWaitLimit(ms); }

private:
    static EchoSession& session(XoObjectPtr& context) {
        return *static_cast<EchoSession*>(context.get());
    }
};

// Open descriptors of the process.
inline int openDescriptors() {
    // With descriptors 0, 1 and 2 open, the scan sees 0 to 3 because opendir took one itself,
    // counts 4 and answers 3. Useful as a difference between two calls; -1 means the directory
    // could not be opened.
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1; // the directory's own descriptor
}

// Raises the soft descriptor limit up to the hard one; answers the soft limit.
inline rlim_t raiseDescriptorLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_cur < r.rlim_max) {
        // An unprivileged process may raise its soft limit as far as the hard one. The limit is
        // read again afterwards, so the answer is the value in force even if the change was
        // refused.
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
        ::getrlimit(RLIMIT_NOFILE, &r);
    }
    return r.rlim_cur;
}

// A blocking TCP client socket connected to 127.0.0.1:port (optionally from another local
// address); -1 on failure.
inline int connectLoopback(int port, const char* from = nullptr) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (from) {
        // The zeroed port lets the kernel choose one. Another 127.x.x.x address makes the
        // connection appear to come from a different client.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(s);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Closes with a reset instead of an orderly end.
inline void resetAndClose(int s) {
    // Linger on with a time of 0 makes close() drop unsent data and send RST on a TCP socket, so
    // the peer sees an error rather than end of stream.
    linger l{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(s);
}

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a SIGPIPE that would end the test program. After false, some bytes may already
// have gone out.
inline bool writeAll(int s, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t k = ::send(s, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Blocks until exactly n bytes have arrived. A recv of 0 means the peer closed early, which gives
// false with the front of the buffer possibly filled.
inline bool readAll(int s, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t k = ::recv(s, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

} // namespace enginetest
