#pragma once
#include "config/XoConfigNode.h"
#include "core/XoMessage.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoTransport.h"
#include "net/XoIOHandle.h"

#include <atomic>
#include <cstdint>
#include <memory>

class PlCompletionQueue;
class XoBuffer;
class XoConnection;
class XoConnectionPool;
class XoGatherBuffer;
class XoSocketAddress;
struct XoIOContext;

// The engine interface: the callbacks that every adaptor implements and the id-based
// operations that every transport calls. A connection is named by its id; `context` is
// the adaptor's per-connection object (an XoChannel in the service).
class IAsyncIO {
public:
    virtual void createContext(XoObjectPtr& context, int32_t id, XoObjectPtr& holder,
                               bool largeConnection, XoMessagePtr& initialMessage) = 0;
    virtual bool onConnect(XoObjectPtr& context) = 0;
    virtual void onClose(XoObjectPtr& context) = 0;
    // True when the adaptor has started the next read and the connection goes on.
    virtual bool onReadReady(XoObjectPtr& context) = 0;
    // True when the connection goes on.
    virtual bool onWriteReady(XoObjectPtr& context) = 0;
    virtual void onData(XoObjectPtr& context, XoBuffer& buffer, int32_t length) = 0;
    virtual void onWritten(XoObjectPtr& context, int32_t bytes) = 0;
    virtual bool startRead(int32_t id) = 0;
    // Blocking read into the buffer's free space: bytes read, 0 when the id is not
    // registered or the peer closed, -1 when the connection is not open or the read failed.
    virtual int32_t readAvailable(int32_t id, XoBuffer& buffer) = 0;
    virtual bool writeGatherToAsync(int32_t id, XoGatherBuffer& gather,
                                    const XoSocketAddress& to) = 0;
    virtual bool writeGatherAsync(int32_t id, XoGatherBuffer& gather) = 0;
    virtual bool writeBufferToAsync(int32_t id, XoBuffer& buffer, const XoSocketAddress& to) = 0;
    virtual bool writeBufferAsync(int32_t id, XoBuffer& buffer) = 0;
    virtual int32_t writeGatherSyncTo(int32_t id, XoGatherBuffer& gather,
                                      const XoSocketAddress& to) = 0;
    virtual int32_t writeGatherSync(int32_t id, XoGatherBuffer& gather) = 0;
    virtual int32_t writeBufferSyncTo(int32_t id, XoBuffer& buffer, const XoSocketAddress& to) = 0;
    virtual int32_t writeBufferSync(int32_t id, XoBuffer& buffer, int32_t flag) = 0;
    virtual int32_t sendTo(int32_t id, const void* bytes, int32_t length,
                           const XoSocketAddress& to) = 0;
    virtual int32_t send(int32_t id, const void* bytes, int32_t length, int32_t flag) = 0;
    virtual bool close(int32_t id, bool shutdownFirst) = 0;
    virtual bool isLargeConnection(int32_t id) = 0;
    virtual void getPeerText(XoString& out, int32_t id) = 0;
    // Valid while the connection is registered.
    virtual XoSocketAddress* getPeerAddress(int32_t id) = 0;
    virtual uint16_t getListenerPort(int32_t id) = 0;
    virtual int64_t getCreationTime(int32_t id) = 0;
    virtual int64_t getLastReadTime(int32_t id) = 0;
    virtual int64_t getLastWriteTime(int32_t id) = 0;
    virtual int64_t getLastActivityTime(int32_t id) = 0;
    // A transport by name ("RTMPTransport", "HTTPTransport") for the connection of context.
    virtual XoTransportPtr createTransport(const XoString& name, const XoObjectPtr& context) = 0;
    virtual bool allowIdleClose(XoObjectPtr& context) = 0;
    virtual bool exportSocket(int32_t id, uint32_t targetProcessId, XoBuffer& out) = 0;
    // Registers a connection handed over by another process: the hand-off record at the
    // buffer's read position and the descriptor that came with it (taken).
    virtual bool importConnection(XoBuffer& handoff, int socket, XoBuffer& initialData,
                                  XoObjectPtr& holder, XoMessagePtr& initialMessage) = 0;
    virtual bool canAttach(XoConnection* connection) = 0;
    virtual bool onClosePending(const XoIOHandlePtr& handle) = 0;

protected:
    ~IAsyncIO() = default;
};

struct XoAsyncIOStats {
    std::atomic<int32_t> busy{0};     // workers handling a completion
    std::atomic<int32_t> threads{0};  // running workers
    std::atomic<int32_t> deferred{0}; // completions handed to other threads
    // Counted without the lock (every completion adds to them); a copy takes the lock.
    std::atomic<uint64_t> bytesRead{0};
    std::atomic<uint64_t> bytesWritten{0};
    std::atomic<int32_t> reads{0};
    std::atomic<int32_t> writes{0};
    std::atomic<int32_t> opened{0};
    std::atomic<int32_t> closed{0};
    std::atomic<int32_t> largeOpened{0};
    std::atomic<int32_t> largeClosed{0};
    XoThreadOnlyMutex lock{true};
};

// Process-wide read sizing: the read size of a connection starts at 4096 bytes and doubles
// while one read fills at least ReadBufferThreshold percent of it, until it has reached
// ReadBufferSize. The setters clamp to 128..65536 and 0..100.
uint32_t xoReadBufferSize();
void xoSetReadBufferSize(uint32_t bytes);
uint32_t xoReadBufferThreshold();
void xoSetReadBufferThreshold(uint32_t percent);
// The read size after a read of bytes into a read of size readSize.
uint32_t xoNextReadSize(uint32_t readSize, uint32_t bytes);

// The engine under every adaptor: one completion queue, its worker threads and the
// connection pool. Every event of a connection becomes a call of an IAsyncIO callback on a
// worker, except createContext, onConnect and the first onReadReady, which run on the
// thread that registers the connection. At most one read and one asynchronous write are
// outstanding per connection; a connection ends exactly once with one onClose.
class XoAsyncIO : public IAsyncIO {
public:
    static constexpr uint64_t kKeyIo = 1;
    static constexpr uint64_t kKeyQuit = 2;
    static constexpr uint64_t kKeyClose = 3;
    static constexpr uint32_t kLargeReadSize = 17408;
    static constexpr uint32_t kDefaultIoThreads = 10;
    static constexpr int kSweepRetries = 10;
    static constexpr int kSweepWaitMs = 200;
    static constexpr int kWorkerWaits = 1200;
    static constexpr int kWorkerWaitMs = 100;

    XoAsyncIO();
    XoAsyncIO(const XoAsyncIO&) = delete;
    XoAsyncIO& operator=(const XoAsyncIO&) = delete;
    virtual ~XoAsyncIO();

    // ---- Engine operations of IAsyncIO ----
    bool startRead(int32_t id) override;
    int32_t readAvailable(int32_t id, XoBuffer& buffer) override;
    bool writeGatherToAsync(int32_t id, XoGatherBuffer& gather, const XoSocketAddress& to) override;
    bool writeGatherAsync(int32_t id, XoGatherBuffer& gather) override;
    bool writeBufferToAsync(int32_t id, XoBuffer& buffer, const XoSocketAddress& to) override;
    bool writeBufferAsync(int32_t id, XoBuffer& buffer) override;
    int32_t writeGatherSyncTo(int32_t id, XoGatherBuffer& gather,
                              const XoSocketAddress& to) override;
    int32_t writeGatherSync(int32_t id, XoGatherBuffer& gather) override;
    int32_t writeBufferSyncTo(int32_t id, XoBuffer& buffer, const XoSocketAddress& to) override;
    int32_t writeBufferSync(int32_t id, XoBuffer& buffer, int32_t flag) override;
    int32_t sendTo(int32_t id, const void* bytes, int32_t length,
                   const XoSocketAddress& to) override;
    int32_t send(int32_t id, const void* bytes, int32_t length, int32_t flag) override;
    bool close(int32_t id, bool shutdownFirst) override;
    bool isLargeConnection(int32_t id) override;
    void getPeerText(XoString& out, int32_t id) override;
    XoSocketAddress* getPeerAddress(int32_t id) override;
    uint16_t getListenerPort(int32_t id) override;
    int64_t getCreationTime(int32_t id) override;
    int64_t getLastReadTime(int32_t id) override;
    int64_t getLastWriteTime(int32_t id) override;
    int64_t getLastActivityTime(int32_t id) override;
    bool exportSocket(int32_t id, uint32_t targetProcessId, XoBuffer& out) override;
    bool canAttach(XoConnection* connection) override;
    bool onClosePending(const XoIOHandlePtr& handle) override;
    // Report an assertion: adaptors that receive these events override them.
    void onData(XoObjectPtr& context, XoBuffer& buffer, int32_t length) override;
    void onWritten(XoObjectPtr& context, int32_t bytes) override;

    // ---- Own operations ----
    // Adaptors read their settings here; the engine reads nothing.
    virtual void applyConfig(const XoConfigNodePtr& node);
    virtual void onReadComplete(XoObjectPtr& context, int32_t bytes);
    virtual void onDatagram(XoObjectPtr& context, XoBuffer& buffer, int32_t bytes,
                            const XoSocketAddress& sender, int32_t addressLength);

    // Creates the pool and the queue and starts the workers: ioThreads (0: 10), growing
    // under load up to maxIoThreads (raised to ioThreads). Completion-routine threads are
    // never started: answers 0.
    int32_t init(uint32_t ioThreads, uint32_t maxIoThreads, uint32_t crThreads,
                 int32_t socketTableSize, int32_t bucketCount, int32_t spare);
    // Closes every connection (up to 11 sweeps, 2 s), ends the workers (up to about two
    // minutes) and closes the queue.
    void term();

    // Registers a connection (taken) on the calling thread.
    void addConnection(XoConnection* connection, XoObjectPtr& holder, XoBuffer& initialData,
                       XoMessagePtr& initialMessage);
    void newConnection(XoConnection* connection, XoObjectPtr& holder);
    void removeConnection(int32_t id);
    XoConnection* getConnection(int32_t id);
    // Reads the socket settings below Server/ResourceLimits/kind/name of Server.xml and
    // calls applyConfig with that node (possibly empty).
    void configure(const XoString& kind, const XoString& name);

    // Dispatches one completion; false ends the calling worker.
    bool run(int error, uint32_t bytes, XoIOContext* context);
    // Worker thread body (argument: the engine).
    static uint32_t run_GCQS(void* engine);

    XoAsyncIOStats& getStats() { return stats; }
    XoConnectionPool* getPool() const { return pool.get(); }
    PlCompletionQueue* getPort() const { return port.get(); }
    uint32_t getIoThreads() const { return ioThreads; }
    uint32_t getMaxIoThreads() const { return maxIoThreads; }
    uint32_t getCrThreads() const { return crThreads; }

    int32_t getSendBufferSize() const { return sendBufferSize; }
    int32_t getReceiveBufferSize() const { return receiveBufferSize; }
    uint8_t getDiffServ() const { return diffServ; }
    uint8_t getDiffServMask() const { return diffServMask; }
    int32_t getListenBacklog() const { return listenBacklog; }
    void setListenBacklog(int32_t backlog) { listenBacklog = backlog; }

protected:
    // Null when the id is not registered or the engine was never started.
    XoIOHandlePtr findHandle(int32_t id) { return pool ? pool->find(id) : XoIOHandlePtr(); }
    // As findHandle, without the pool's lock for the connection whose completion the
    // calling thread delivers.
    XoIOHandlePtr findRequestHandle(int32_t id);
    void completeRead(XoIOContext* context, uint32_t bytes);
    void completeWrite(XoIOContext* context, uint32_t bytes);
    // A completion that failed (or read the end): clears its mark, then finishIo.
    bool endIo(const XoIOHandlePtr& handle, bool isWrite);
    // After the callbacks of a completion answered that the connection ends: closes it,
    // and releases and removes it unless a request issued by the callbacks is pending.
    void finishIo(const XoIOHandlePtr& handle);
    void postQuit(int32_t crQuits, int32_t portQuits);
    void addBytesRead(uint64_t n);
    void addBytesWritten(uint64_t n);
    bool startWorker();
    void workerLoop();

    uint32_t ioThreads = kDefaultIoThreads;
    uint32_t maxIoThreads = 100;
    uint32_t crThreads = 0;
    std::unique_ptr<XoConnectionPool> pool;
    XoAsyncIOStats stats;
    std::atomic<int32_t> trimGuard{0};
    std::atomic<int32_t> sweepGuard{0};
    std::unique_ptr<PlCompletionQueue> port;
    bool usePort = true;
    int32_t sendBufferSize = -1;
    int32_t receiveBufferSize = -1;
    uint8_t diffServ = 0;
    uint8_t diffServMask = 0;
    int32_t listenBacklog = 20;
};
