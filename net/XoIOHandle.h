#pragma once
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoUtf8String.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class XoAsyncIO;
class XoBuffer;
class XoConnection;
class XoGatherBuffer;
class XoSocketAddress;
struct XoIOContext;

// What stands behind a connection id: the owned connection, the adaptor's context object,
// the connection's state and pending marks, and its activity times. Every engine operation
// on a connection passes through here; the state and the marks change under the handle's
// lock (one of the process-wide I/O-handle locks), while requests and callbacks run
// outside it.
//
// States: new (5) during construction, open (1), closing (2: closed while I/O was
// pending), closed (3: nothing pending any more), released (4: claimed by the one caller
// that removes it from the pool).
class XoIOHandle : public XoObject {
public:
    enum State : int16_t { kOpen = 1, kClosing = 2, kClosed = 3, kReleased = 4, kNew = 5 };
    static constexpr uint32_t kFirstReadSize = 4096;

    // No connection; state new.
    XoIOHandle();
    // Takes the connection; both of its contexts then own this handle; state open.
    XoIOHandle(XoConnection* connection, XoAsyncIO* engine);
    ~XoIOHandle() override;

    // From open: the socket is closed (shut down first when asked), then closing while I/O
    // is pending, else closed; from closing: closed once nothing is pending. True when the
    // state is closed (or new) afterwards.
    bool close(bool shutdownFirst);
    // Closed becomes released (true); any other state stays (false).
    bool markReleased();
    // Exactly one call per handle answers true; its caller removes the connection.
    bool closeAndRelease(bool shutdownFirst);
    // Clear the mark of a direction (the context's too); answer the state.
    int16_t clearReadPending();
    int16_t clearWritePending();
    // Drops both contexts' owner references unless a request still needs them; true when
    // both were dropped.
    bool releaseOwners();

    void setContext(const XoObjectPtr& context) { this->context = context; }
    // Set once before the first callback and left alone afterwards.
    XoObjectPtr& getContext() { return context; }

    bool isLargeConnection();
    XoString getPeerText();
    XoSocketAddress* getPeerAddress();
    uint16_t getListenerPort();
    void getLocalAddressText(XoUtf8String& out);
    bool submit(XoIOContext* context);

    // Request forwarding: false, -1 or 0 when the handle is not open.
    bool startRead(XoBuffer& buffer);
    int32_t readAvailable(XoBuffer& buffer);
    bool writeGatherAsync(XoGatherBuffer& gather);
    bool writeBufferAsync(XoBuffer& buffer);
    bool writeGatherToAsync(XoGatherBuffer& gather, const XoSocketAddress& to);
    bool writeBufferToAsync(XoBuffer& buffer, const XoSocketAddress& to);
    int32_t writeGatherSync(XoGatherBuffer& gather);
    int32_t writeBufferSync(XoBuffer& buffer, int32_t flag);
    int32_t send(const void* bytes, int32_t length, int32_t flag);
    int32_t writeGatherSyncTo(XoGatherBuffer& gather, const XoSocketAddress& to);
    int32_t writeBufferSyncTo(XoBuffer& buffer, const XoSocketAddress& to);
    int32_t sendTo(const void* bytes, int32_t length, const XoSocketAddress& to);
    bool exportSocket(uint32_t targetProcessId, XoBuffer& out);

    int32_t getId() const { return id.load(std::memory_order_acquire); }
    void setId(int32_t value) { id.store(value, std::memory_order_release); }
    int16_t getState();
    bool isReadPending();
    bool isWritePending();
    int64_t getCreated() const { return created; }
    int64_t getLastRead() const { return lastRead.load(std::memory_order_relaxed); }
    int64_t getLastWrite() const { return lastWrite.load(std::memory_order_relaxed); }
    void setLastRead(int64_t t) { lastRead.store(t, std::memory_order_relaxed); }
    void setLastWrite(int64_t t) { lastWrite.store(t, std::memory_order_relaxed); }
    uint32_t getReadSize() const { return readSize.load(std::memory_order_relaxed); }
    void setReadSize(uint32_t n) { readSize.store(n, std::memory_order_relaxed); }
    XoConnection* getConnection() const { return connection; }
    XoAsyncIO* getEngine() const { return engine; }

private:
    enum class Claim { kNotOpen, kClaimed, kBusy };
    // Marks a write pending for a blocking or asynchronous write.
    Claim claimWrite();
    // After a failed request or a blocking write that answered 0: close, and when this
    // closed it completely, have the engine release and remove it.
    void closeAfterFailure();
    // One write request under the write mark: an asynchronous request (true when issued),
    // or a blocking one (the bytes sent; with zeroUnlessOpen 0 when closed meanwhile).
    template <class Request> bool forwardAsyncWrite(Request request);
    template <class Request> int32_t forwardSyncWrite(Request request, bool zeroUnlessOpen);

    XoThreadOnlyMutex* lock;
    XoConnection* connection = nullptr;
    XoAsyncIO* engine = nullptr;
    XoObjectPtr context;
    bool readPending = false;
    bool writePending = false;
    int16_t state = kNew;
    std::atomic<int32_t> id{0};
    int64_t created;
    std::atomic<int64_t> lastRead;
    std::atomic<int64_t> lastWrite;
    std::atomic<uint32_t> readSize{kFirstReadSize};
};

using XoIOHandlePtr = XoPtr<XoIOHandle>;

// The handle a request's context belongs to: its owner reference, as a handle.
XoIOHandlePtr xoOwnerOf(XoIOContext* context);

// Reports an exception that the I/O engine caught (around a connection's callback or in one
// of its threads' loops): the library's exceptions drop a connection, never a thread.
void xoReportEngineException(const char16_t* where);

// The ids of one engine's connections. The first tableSize connections get table ids:
// negative, the slot in the low 16 bits and a generation tag with bit 31 set above it, so
// that an id kept after its connection left does not reach the slot's next user. The rest
// get positive ids from hashed overflow buckets: bucket b gives out b, b + M, b + 2M, ...
// (bucket 0 starts at M), so 0 is never an id.
//
// Lock order: a pool lock may be held while a handle lock is taken, never the reverse.
class XoConnectionPool {
public:
    static constexpr int32_t kMaxTableSize = 65536;

    XoConnectionPool(XoAsyncIO* engine, int32_t tableSize, int32_t bucketCount);
    XoConnectionPool(const XoConnectionPool&) = delete;
    XoConnectionPool& operator=(const XoConnectionPool&) = delete;
    virtual ~XoConnectionPool();

    int32_t add(const XoIOHandlePtr& handle);
    XoIOHandlePtr find(int32_t id);
    // Also drops the handle's owner references. Empty when the id is not registered.
    XoIOHandlePtr remove(int32_t id);
    // Closes (through the engine) the connections idle for longer than timeout seconds
    // (strict) or 5 x timeout (not strict) whose adaptor allows it; strict with timeout -1
    // closes all without asking. Answers the number of handles examined.
    int32_t sweep(int32_t timeout, bool strict);
    bool allBucketsEmpty();
    // For tests: the clock of the sweep (seconds since 1970; null: xoNow).
    using Clock = double (*)();
    void setClock(Clock c) { clock = c; }

    XoIOHandlePtr removeHandle(const XoIOHandlePtr& handle);
    int32_t closeAll();
    void clearBuckets();

    int32_t getTableSize() const { return tableSize; }
    int32_t getBucketCount() const { return bucketCount; }
    uint32_t bucketOf(const XoIOHandle* handle) const;

private:
    void checkIdle(const XoIOHandlePtr& handle, int64_t now, int32_t timeout, bool strict);
    XoIOHandlePtr removeFromBucket(int32_t id);

    XoAsyncIO* engine;
    int32_t bucketCount;
    std::vector<std::map<uint32_t, XoIOHandlePtr>> buckets;
    std::vector<int32_t> nextBucketId;
    std::unique_ptr<XoThreadOnlyMutex[]> bucketLocks;
    XoThreadOnlyMutex tableLock{true};
    std::atomic<int32_t> freeHead{-1};
    int32_t freeTail = -1;
    int32_t tableSize = 0;
    std::vector<int32_t> tags;
    std::vector<XoIOHandlePtr> handles;
    std::atomic<int32_t> generation{0};
    std::atomic<Clock> clock{nullptr};
};
