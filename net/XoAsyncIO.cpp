/*
 * Turns completions from one shared queue into adaptor callbacks, with connections addressed by id
 * through a pool. Registration puts a handle in the pool, attaches the socket to the queue and
 * makes the first callbacks; after that, workers take completions, pass them through run to the
 * read or write path, and ask the adaptor whether the connection goes on. Endings after I/O go
 * through finishIo, while close posts the removal to a worker; both lead to removeConnection,
 * which calls onClose. The pending marks on the handle decide when a closing connection may be
 * released. init must come before connections are added, and term before destruction.
 */
#include "net/XoAsyncIO.h"

#include "core/XoAssert.h"
#include "core/XoBuffer.h"
#include "core/XoException.h"
#include "core/XoGatherBuffer.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "net/INetRoot.h"
#include "net/XoConnection.h"
#include "net/XoIOHandle.h"
#include "platform/PlCompletionQueue.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoThreadStart.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// Both settings are independent hints read on every completed read, so relaxed atomics are enough:
// a thread that sees an old value only sizes one more read the old way.
std::atomic<uint32_t> readBufferSize{4096};
std::atomic<uint32_t> readBufferThreshold{70};

void reportError(const char16_t* where, const XoString& text) {
    DiagnosticLogger::getLogger()->report(
        ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kIoEngineError, XoString(where), text));
}

// The handle whose completion the calling thread is delivering (the caller holds a
// reference): the requests that the callbacks make on that connection find it without the
// pool's lock.
thread_local XoIOHandle* delivering = nullptr;

// Restores the earlier handle instead of null because deliveries nest: completeRead can run a kept
// write completion, which opens a scope of its own, and the rest of the read still needs its
// handle afterwards.
class DeliveryScope {
public:
    explicit DeliveryScope(XoIOHandle* handle) : previous(delivering) { delivering = handle; }
    ~DeliveryScope() { delivering = previous; }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    XoIOHandle* previous;
};

// Read blocks of the usual sizes (powers of two from 4 KB to 64 KB) come from small caches of
// the thread that last released one: a fresh heap block per read costs more than the read.
// Each block carries its size class in a header before its bytes.
struct ReadBlockCache {
    // Class c holds blocks of 1 << (12 + c) bytes, so class 0 is 4096 and class 4 is 65536.
    static constexpr uint32_t kMinShift = 12;
    static constexpr uint32_t kClasses = 5; // 4096 .. 65536
    // Bounds what an idle thread keeps: four blocks of each class, 4 * (4 + 8 + 16 + 32 + 64) KB =
    // 496 KB at most, headers aside.
    static constexpr uint32_t kPerClass = 4;
    // The class number needs only four bytes; sixteen keep the data behind it on a 16-byte
    // boundary whenever malloc returns one.
    static constexpr size_t kHeader = 16;

    // Each row is a stack: entries 0 to counts[c] - 1 are cached blocks, and the slots above them
    // are stale. The pointers lead to the header, not to the data.
    void* blocks[kClasses][kPerClass];
    uint32_t counts[kClasses];
    bool closed; // the thread is ending: blocks go back to the heap
};

// Trivially destructible, so that it stays usable while the thread's other thread-local
// objects are destroyed; emptied by a guard's destructor.
thread_local ReadBlockCache readBlocks{};

struct ReadBlockCacheGuard {
    ~ReadBlockCacheGuard() {
        // Set before the cache is emptied: thread-local objects destroyed later may still release
        // buffers, and those blocks must go to the heap because nobody empties the cache again.
        readBlocks.closed = true;
        for (uint32_t c = 0; c < ReadBlockCache::kClasses; ++c)
            for (; readBlocks.counts[c] > 0; --readBlocks.counts[c])
                std::free(readBlocks.blocks[c][readBlocks.counts[c] - 1]);
    }
};
thread_local ReadBlockCacheGuard readBlocksGuard;

// Picks the smallest class that holds size bytes. For 17408 the loop passes 4096, 8192 and 16384
// and stops at 32768, giving class 3. Sizes above 65536 give a class of kClasses or more, which
// the caller must check before indexing.
uint32_t readBlockClass(uint32_t size) {
    uint32_t c = 0;
    while ((1u << (ReadBlockCache::kMinShift + c)) < size)
        ++c;
    return c;
}

// Accepts only data pointers made by newReadBuffer, since it steps back over the header to find
// the block and its class. It can run on another thread than the one that allocated the block; the
// block then joins the releasing thread's cache, so no lock is needed.
void releaseReadBlock(void* data) {
    if (!data) return;
    void* block = static_cast<uint8_t*>(data) - ReadBlockCache::kHeader;
    uint32_t c = *static_cast<uint32_t*>(block);
    (void)&readBlocksGuard; // registers the guard of this thread
    ReadBlockCache& cache = readBlocks;
    // A full row, or a thread that is ending, sends the block to the heap instead.
    if (!cache.closed && c < ReadBlockCache::kClasses &&
        cache.counts[c] < ReadBlockCache::kPerClass) {
        cache.blocks[c][cache.counts[c]++] = block;
        return;
    }
    std::free(block);
}

// A buffer over a new block of size bytes.
XoBuffer newReadBuffer(uint32_t size) {
    uint32_t c = readBlockClass(size);
    // Sizes above 65536 bypass the cache and get a buffer without the header, which therefore must
    // not be given releaseReadBlock.
    if (c >= ReadBlockCache::kClasses) return XoBuffer(size, nullptr);
    (void)&readBlocksGuard; // registers the guard of this thread
    ReadBlockCache& cache = readBlocks;
    void* block;
    if (cache.counts[c] > 0) {
        // A cached block keeps the class written into its header when it was allocated, so only
        // new blocks need it stored.
        block = cache.blocks[c][--cache.counts[c]];
    } else {
        block =
            std::malloc(ReadBlockCache::kHeader + (size_t(1) << (ReadBlockCache::kMinShift + c)));
        if (!block) throw std::bad_alloc();
        *static_cast<uint32_t*>(block) = c;
    }
    uint8_t* data = static_cast<uint8_t*>(block) + ReadBlockCache::kHeader;
    // The memory is described with the requested size, not the block's: a 17408-byte read sits in
    // a 32768-byte block but is limited to 17408. Dropping the memory calls releaseReadBlock
    // instead of freeing the data pointer, which is not the start of the heap block.
    XoMemoryPtr memory(XoPtr<XoMemory>(new XoMemory(data, size, &releaseReadBlock)));
    XoBuffer buffer;
    // The buffer starts without data; completeRead commits the received bytes once the read is
    // done.
    buffer.assign(memory, 0, 0);
    return buffer;
}

} // namespace

uint32_t xoReadBufferSize() {
    return readBufferSize.load(std::memory_order_relaxed);
}

void xoSetReadBufferSize(uint32_t bytes) {
    // A value of 4096 or less stops growth for connections reading 4096 bytes, because
    // xoNextReadSize doubles only sizes below this limit.
    readBufferSize.store(std::clamp<uint32_t>(bytes, 128, 65536), std::memory_order_relaxed);
}

uint32_t xoReadBufferThreshold() {
    return readBufferThreshold.load(std::memory_order_relaxed);
}

void xoSetReadBufferThreshold(uint32_t percent) {
    readBufferThreshold.store(std::min<uint32_t>(percent, 100), std::memory_order_relaxed);
}

// With a limit of 65536 and a threshold of 70, a 4096-byte read grows to 8192 once it brings 4096
// * 70 / 100 = 2867 bytes. The limit is tested before doubling, so one that is not a power of two
// can be passed: with 5000, 4096 still becomes 8192. Sizes never shrink.
uint32_t xoNextReadSize(uint32_t readSize, uint32_t bytes) {
    if (readSize < xoReadBufferSize() && bytes >= readSize * xoReadBufferThreshold() / 100)
        return readSize * 2;
    return readSize;
}

// ---- Construction and settings ----

XoAsyncIO::XoAsyncIO() = default;

XoAsyncIO::~XoAsyncIO() {
    // Workers still running would use what is freed here.
    if (stats.threads.load() != 0) xoReportAssert(__FILE__, __LINE__);
    pool.reset();
    port.reset();
}

void XoAsyncIO::applyConfig(const XoConfigNodePtr&) {}

// Walks down one element at a time and may end with an empty node, which is still passed on.
// Without a root the socket fields keep their values, but applyConfig runs all the same so that
// the adaptor can apply its defaults.
void XoAsyncIO::configure(const XoString& kind, const XoString& name) {
    INetRoot* root = xoNetRoot();
    XoConfigNodePtr node;
    if (root) {
        IServerConfig* config = root->getServerConfig();
        if (config) node = config->getRoot(IServerConfig::kServerXml);
    }
    node = getConfigChild(node, XoString(u"Server"));
    node = getConfigChild(node, XoString(u"ResourceLimits"));
    node = getConfigChild(node, kind);
    node = getConfigChild(node, name);
    if (root)
        root->readSocketSettings(node, sendBufferSize, receiveBufferSize, diffServ, diffServMask);
    applyConfig(node);
}

// ---- Start and stop ----

int32_t XoAsyncIO::init(uint32_t io, uint32_t maxIo, uint32_t cr, int32_t socketTableSize,
                        int32_t bucketCount, int32_t) {
    pool = std::make_unique<XoConnectionPool>(this, socketTableSize, bucketCount);
    // Zero selects the default and the maximum is raised to match: io 0 with maxIo 4 gives 10 and
    // 10.
    ioThreads = io ? io : kDefaultIoThreads;
    maxIoThreads = std::max(maxIo, ioThreads);
    crThreads = cr ? cr : 10;

    auto queue = std::make_unique<PlCompletionQueue>();
    // A queue that cannot be opened leaves port null and the pool in place, and the answer is 0 as
    // on success. That is why close, postQuit and term test port before using it.
    if (!queue->open()) {
        reportError(u"XoAsyncIO::init", DiagnosticLogger::getLogger()->getLastErrorText());
        crThreads = 0;
        return 0;
    }
    // As many threads handle events at once as were asked for; workers added under load
    // stand by until those are all busy.
    queue->setConcurrency(ioThreads);
    // Must be set before the first worker starts, since workerLoop uses port without a test.
    port = std::move(queue);

    for (uint32_t i = 0; i < ioThreads; ++i) {
        // A thread that fails to start is reported and the loop goes on, so the engine may run
        // with fewer workers than asked for.
        if (!startWorker())
            DiagnosticLogger::getLogger()->report(
                ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kThreadStartFailed,
                             XoString(u"XoAsyncIO::init (IOCP thread)")));
    }
    // Completion-routine threads are not run: every socket is driven through the queue.
    crThreads = 0;
    return 0;
}

bool XoAsyncIO::startWorker() {
    // Counted before it runs, so that a stop never sees a worker that is not counted yet.
    stats.threads.fetch_add(1);
    // A nonzero result means the thread runs and will lower the count itself at the end of
    // workerLoop; only a failed start takes the count back here.
    if (xoCreateThread(nullptr, &XoAsyncIO::run_GCQS, this, 0) != 0) return true;
    stats.threads.fetch_sub(1);
    return false;
}

// Connections are swept while the workers still run, because their last completions and posted
// removals need a worker. The quits follow, and the queue is closed last, after the wait for the
// workers.
void XoAsyncIO::term() {
    if (!pool) return;
    // The first sweep plus ten retries at 200 ms make the two seconds; the loop ends early once a
    // sweep answers 0.
    int32_t count = pool->sweep(-1, true);
    for (int i = 0; i < kSweepRetries && count != 0; ++i) {
        xoSleep(kSweepWaitMs);
        count = pool->sweep(-1, true);
    }
    int32_t running = stats.threads.load();
    // One quit for each worker: a worker leaves its loop on the first quit it takes, so none
    // consumes two.
    postQuit(running, running);
    bool done = false;
    for (int i = 0; i < kWorkerWaits; ++i) {
        // Both counts must be zero, since deferred completions may still be in other threads'
        // hands after the last worker has ended. 1200 checks with 100 ms between them take about
        // two minutes.
        if (stats.threads.load() == 0 && stats.deferred.load() == 0) {
            done = true;
            break;
        }
        if (i + 1 < kWorkerWaits) xoSleep(kWorkerWaitMs);
    }
    if (!done)
        reportError(u"XoAsyncIO::term",
                    XoString(u"Work shutdown 2 minute timeout elapsed, IO may not have completed"));
    if (port) port->close();
}

void XoAsyncIO::postQuit(int32_t, int32_t portQuits) {
    if (!port) return;
    for (int32_t i = 0; i < portQuits; ++i)
        port->post(kKeyQuit, 0, nullptr);
}

// ---- Workers ----

uint32_t XoAsyncIO::run_GCQS(void* engine) {
    static_cast<XoAsyncIO*>(engine)->workerLoop();
    return 0;
}

// The try block surrounds the whole loop, so an exception that gets this far ends the worker, not
// just one completion. busy is raised after every wait and lowered before the next; the exits by
// break leave it raised for the code below the loop.
void XoAsyncIO::workerLoop() {
    try {
        for (;;) {
            PlCompletion c;
            bool ok = port->wait(c, -1);
            stats.busy.fetch_add(1);
            if (!ok) {
                // Without a completion there is no context, and run answers false for that
                // whatever the error is, so a failed wait ends this worker.
                if (!run(c.error, 0, nullptr)) break;
                stats.busy.fetch_sub(1);
                continue;
            }
            if (c.key == kKeyQuit) break;
            if (c.key == kKeyClose) {
                XoIOContext* context = XoIOContext::of(c.overlapped);
                if (context) {
                    // The handle is taken out before the context is deleted, because the context's
                    // owner reference may be what keeps it alive. These contexts come from close,
                    // are used once and are freed here, unlike those of reads and writes.
                    XoIOHandlePtr h = xoOwnerOf(context);
                    delete context;
                    if (h) removeConnection(h->getId());
                }
                stats.busy.fetch_sub(1);
                continue;
            }
            if (c.key != kKeyIo) xoReportAssert(__FILE__, __LINE__);
            // busy already includes this worker, so equality means nobody is left to wait on the
            // queue. With 10 of 10 busy and a maximum of 100, an eleventh starts before the
            // callbacks run, which may block. Failed and empty completions are short and do not
            // add workers.
            if (c.error == 0 && c.bytes != 0 && stats.busy.load() == stats.threads.load() &&
                static_cast<uint32_t>(stats.threads.load()) < maxIoThreads)
                startWorker();
            if (!run(c.error, c.bytes, XoIOContext::of(c.overlapped))) break;
            stats.busy.fetch_sub(1);
        }
    } catch (const XoThrowable&) {
        xoReportEngineException(u"XoAsyncIO::run_GCQS()");
        if (stats.threads.load() == 0) startWorker();
    }
    // Completions this worker kept for itself go to the others.
    port->leave();
    // Balances the increment made for the completion on which the loop ended.
    stats.busy.fetch_sub(1);
    // Has to be the last access to the engine: once the count is zero, term may close the queue
    // and the owner may destroy the object.
    stats.threads.fetch_sub(1);
}

// Only a missing context answers false. A failed operation ends its connection but not the worker,
// so one broken socket does not cost a thread.
bool XoAsyncIO::run(int error, uint32_t bytes, XoIOContext* context) {
    if (!context) {
        // A timeout ends the worker without a report; other errors are logged first.
        if (error == kPlErrorTimedOut) return false;
        reportError(u"XoAsyncIO::run", DiagnosticLogger::getLogger()->getSystemErrorText(
                                           static_cast<uint32_t>(error)));
        return false;
    }
    bool isWrite = context->direction == XoIOContext::kWrite;
    if (error == 0) {
        if (isWrite)
            completeWrite(context, bytes);
        else if (bytes > 0)
            completeRead(context, bytes);
        else
            endIo(xoOwnerOf(context), false); // the peer closed its side
        return true;
    }
    // The failure itself is not reported; the adaptor learns of it through onClose.
    endIo(xoOwnerOf(context), isWrite);
    return true;
}

// The read mark stays set through the data callback and is cleared only before onReadReady, where
// the adaptor starts the next read. The order matters: deliver, empty the context, adjust the read
// size, deliver a kept write, clear the mark, then ask for more.
void XoAsyncIO::completeRead(XoIOContext* context, uint32_t bytes) {
    addBytesRead(bytes);
    XoIOHandlePtr h = xoOwnerOf(context);
    if (!h) {
        xoReportAssert(__FILE__, __LINE__);
        return;
    }
    DeliveryScope scope(h.get());
    bool broken = false;
    try {
        // A context with its own buffer delivers data, as a datagram when a sender address was
        // recorded and as stream data otherwise. Without one, only the byte count is passed on.
        if (context->buffer.getData()) {
            context->buffer.commit(bytes);
            if (context->peerLength != 0)
                onDatagram(h->getContext(), context->buffer, static_cast<int32_t>(bytes),
                           context->peer, context->peerLength);
            else
                onData(h->getContext(), context->buffer, static_cast<int32_t>(bytes));
        } else {
            onReadComplete(h->getContext(), static_cast<int32_t>(bytes));
        }
    } catch (const XoThrowable&) {
        xoReportEngineException(u"XoAsyncIO::completeRead");
        // After a failed callback the connection ends, but the steps below still run so that the
        // context is emptied and the mark cleared.
        broken = true;
    }
    // Done while the mark is still set, so that a new read cannot have filled this context yet.
    context->buffer.clear();
    // Comes before onReadReady, because startRead takes the size of the next read from the handle.
    h->setReadSize(xoNextReadSize(h->getReadSize(), bytes));
    // A write that the callbacks issued and that completed at once is delivered before the
    // next read is issued: that read's completion cannot overtake it on another worker.
    XoConnection* connection = h->getConnection();
    PlCompletion written;
    if (connection && port && port->takeKept(&connection->getWriteContext()->overlapped, written))
        run(written.error, written.bytes, XoIOContext::of(written.overlapped));
    // The state is taken as the mark is cleared, so a close made during the callbacks, or by the
    // kept write, is seen here and no further read is asked for.
    int16_t state = h->clearReadPending();
    if (!broken && state == XoIOHandle::kOpen) {
        try {
            // True means the adaptor has started another read, whose completion now carries the
            // connection on; touching it further here could race with another worker.
            if (onReadReady(h->getContext())) return;
        } catch (const XoThrowable&) {
            xoReportEngineException(u"XoAsyncIO::completeRead");
        }
    }
    finishIo(h);
}

// Unlike in completeRead, the mark is cleared before the first callback, so onWritten can already
// issue the next write.
void XoAsyncIO::completeWrite(XoIOContext* context, uint32_t bytes) {
    addBytesWritten(bytes);
    XoIOHandlePtr h = xoOwnerOf(context);
    // The sent data is let go before the mark is cleared; afterwards a new write may fill the same
    // context, and clearing it then would drop that write's data.
    context->buffer.clear();
    context->gather.release();
    if (!h) {
        xoReportAssert(__FILE__, __LINE__);
        return;
    }
    DeliveryScope scope(h.get());
    int16_t state = h->clearWritePending();
    try {
        onWritten(h->getContext(), static_cast<int32_t>(bytes));
        // onWritten is called even when the connection is closing, so that the adaptor can account
        // for the bytes; onWriteReady only while it is open.
        if (state == XoIOHandle::kOpen && onWriteReady(h->getContext())) return;
    } catch (const XoThrowable&) {
        xoReportEngineException(u"XoAsyncIO::completeWrite");
    }
    finishIo(h);
}

// Clearing the mark has to come first: closeAndRelease takes a set mark for a request still under
// way and would leave the connection registered.
bool XoAsyncIO::endIo(const XoIOHandlePtr& handle, bool isWrite) {
    if (!handle) return true;
    if (isWrite)
        handle->clearWritePending();
    else
        handle->clearReadPending();
    finishIo(handle);
    return true;
}

void XoAsyncIO::finishIo(const XoIOHandlePtr& handle) {
    // The mark of the completion was cleared before its callbacks; a mark set now belongs
    // to a request that a callback issued. It keeps the handle closing, and the contexts
    // keep their owner reference on it, until that request has completed: only then is
    // the connection released and removed.
    if (handle->closeAndRelease(true)) removeConnection(handle->getId());
}

// Adds one to the number of reads whatever n is. The totals order no other memory, so relaxed
// additions suffice.
void XoAsyncIO::addBytesRead(uint64_t n) {
    stats.bytesRead.fetch_add(n, std::memory_order_relaxed);
    stats.reads.fetch_add(1, std::memory_order_relaxed);
}

void XoAsyncIO::addBytesWritten(uint64_t n) {
    stats.bytesWritten.fetch_add(n, std::memory_order_relaxed);
    stats.writes.fetch_add(1, std::memory_order_relaxed);
}

// ---- Connections ----

void XoAsyncIO::newConnection(XoConnection* connection, XoObjectPtr& holder) {
    canAttach(connection);
    XoBuffer noData;
    XoMessagePtr noMessage;
    addConnection(connection, holder, noData, noMessage);
}

// Failures are logged and not returned. On success holder is replaced by the adaptor's context, so
// the caller must not expect its old object there.
void XoAsyncIO::addConnection(XoConnection* connection, XoObjectPtr& holder, XoBuffer& initialData,
                              XoMessagePtr& initialMessage) {
    if (!connection) return;
    if (!pool) {
        // Not started: nothing could ever complete its I/O.
        xoReportAssert(__FILE__, __LINE__);
        // The connection was handed over, so it is freed here when no pool can take it.
        delete connection;
        return;
    }
    try {
        bool large = connection->isLargeConnection();
        (large ? stats.largeOpened : stats.opened).fetch_add(1);
        XoIOHandlePtr h(new XoIOHandle(connection, this));
        int32_t id = pool->add(h);
        XoObjectPtr context;
        createContext(context, id, holder, large, initialMessage);
        if (!context) return;
        holder = context;
        // Set before the attach, since the first callbacks, and onClose after a failed attach, all
        // get the context from the handle.
        h->setContext(context);
        bool ok = canAttach(connection);
        if (ok) ok = connection->attachToPort(port.get());
        if (ok) {
            onConnect(h->getContext());
            uint32_t n = initialData.size();
            // Bytes that arrived before registration are delivered as if read, ahead of the first
            // onReadReady, so they keep their place before anything the socket brings later.
            if (n > 0) {
                addBytesRead(n);
                onData(h->getContext(), initialData, static_cast<int32_t>(n));
            }
            if (!onReadReady(h->getContext())) finishIo(h);
        } else if (h->closeAndRelease(true)) {
            removeConnection(id);
        }
    } catch (const XoOutOfMemory& e) {
        DiagnosticLogger::getLogger()->report(
            WarningMessage(zym::msgcat::kConnectionRegistration, zym::msg::kText, e.message));
    } catch (const XoThrowable&) {
        DiagnosticLogger::getLogger()->report(
            WarningMessage(zym::msgcat::kConnectionRegistration, zym::msg::kExceptionCaught,
                           XoString(u"XoAsyncIO::addConnection")));
    }
}

// pool->remove decides who finishes the connection: a caller that gets no handle stops, so a
// repeated call makes no second onClose. The local reference keeps the handle alive through the
// callback, and an exception there does not keep the closed count from rising.
void XoAsyncIO::removeConnection(int32_t id) {
    if (!pool) return;
    XoIOHandlePtr h = pool->remove(id);
    if (!h) return;
    try {
        onClose(h->getContext());
    } catch (const XoThrowable&) {
        xoReportEngineException(u"XoAsyncIO::removeConnection");
    }
    (h->isLargeConnection() ? stats.largeClosed : stats.closed).fetch_add(1);
}

XoIOHandlePtr XoAsyncIO::findRequestHandle(int32_t id) {
    // A released handle keeps its id but refuses every request, as an unknown id would.
    XoIOHandle* h = delivering;
    // The engine is compared as well as the id, because each engine has its own pool and two of
    // them may use the same number.
    if (h && h->getEngine() == this && h->getId() == id) return XoIOHandlePtr(h);
    return findHandle(id);
}

// The handle reference ends on return, so the pointer is good only while something else, such as
// the pool, keeps the connection.
XoConnection* XoAsyncIO::getConnection(int32_t id) {
    XoIOHandlePtr h = findHandle(id);
    return h ? h->getConnection() : nullptr;
}

// ---- Id-based operations ----

bool XoAsyncIO::startRead(int32_t id) {
    XoIOHandlePtr h = findRequestHandle(id);
    if (!h) return false;
    // Large connections read a fixed 17408 bytes and ignore the adaptive size that completeRead
    // maintains.
    uint32_t size = h->isLargeConnection() ? kLargeReadSize : h->getReadSize();
    XoBuffer buffer = newReadBuffer(size);
    return h->startRead(buffer);
}

int32_t XoAsyncIO::readAvailable(int32_t id, XoBuffer& buffer) {
    XoIOHandlePtr h = findHandle(id);
    return h ? h->readAvailable(buffer) : 0;
}

bool XoAsyncIO::writeGatherToAsync(int32_t id, XoGatherBuffer& gather, const XoSocketAddress& to) {
    XoIOHandlePtr h = findHandle(id);
    return h && h->writeGatherToAsync(gather, to);
}

bool XoAsyncIO::writeGatherAsync(int32_t id, XoGatherBuffer& gather) {
    XoIOHandlePtr h = findRequestHandle(id);
    return h && h->writeGatherAsync(gather);
}

bool XoAsyncIO::writeBufferToAsync(int32_t id, XoBuffer& buffer, const XoSocketAddress& to) {
    XoIOHandlePtr h = findHandle(id);
    return h && h->writeBufferToAsync(buffer, to);
}

bool XoAsyncIO::writeBufferAsync(int32_t id, XoBuffer& buffer) {
    XoIOHandlePtr h = findRequestHandle(id);
    return h && h->writeBufferAsync(buffer);
}

int32_t XoAsyncIO::writeGatherSyncTo(int32_t id, XoGatherBuffer& gather,
                                     const XoSocketAddress& to) {
    XoIOHandlePtr h = findHandle(id);
    if (!h) return 0;
    uint32_t before = gather.getTotal();
    int32_t r = h->writeGatherSyncTo(gather, to);
    // A negative result gives no count, so the bytes that left before the failure are taken from
    // the drop in the gather's total: 1000 before and 600 after count as 400. The same rule serves
    // the other synchronous gather and buffer writes.
    if (r != 0) addBytesWritten(r > 0 ? uint32_t(r) : before - gather.getTotal());
    return r;
}

int32_t XoAsyncIO::writeGatherSync(int32_t id, XoGatherBuffer& gather) {
    XoIOHandlePtr h = findHandle(id);
    if (!h) return 0;
    uint32_t before = gather.getTotal();
    int32_t r = h->writeGatherSync(gather);
    if (r != 0) addBytesWritten(r > 0 ? uint32_t(r) : before - gather.getTotal());
    return r;
}

int32_t XoAsyncIO::writeBufferSyncTo(int32_t id, XoBuffer& buffer, const XoSocketAddress& to) {
    XoIOHandlePtr h = findHandle(id);
    if (!h) return 0;
    uint32_t before = buffer.size();
    int32_t r = h->writeBufferSyncTo(buffer, to);
    if (r != 0) addBytesWritten(r > 0 ? uint32_t(r) : before - buffer.size());
    return r;
}

int32_t XoAsyncIO::writeBufferSync(int32_t id, XoBuffer& buffer, int32_t flag) {
    XoIOHandlePtr h = findHandle(id);
    if (!h) return 0;
    uint32_t before = buffer.size();
    int32_t r = h->writeBufferSync(buffer, flag);
    if (r != 0) addBytesWritten(r > 0 ? uint32_t(r) : before - buffer.size());
    return r;
}

int32_t XoAsyncIO::sendTo(int32_t id, const void* bytes, int32_t length,
                          const XoSocketAddress& to) {
    XoIOHandlePtr h = findHandle(id);
    if (!h) return 0;
    int32_t r = h->sendTo(bytes, length, to);
    // Raw bytes have no total to compare afterwards, so only a positive result is counted.
    if (r > 0) addBytesWritten(uint32_t(r));
    return r;
}

int32_t XoAsyncIO::send(int32_t id, const void* bytes, int32_t length, int32_t flag) {
    XoIOHandlePtr h = findHandle(id);
    if (!h) return 0;
    int32_t r = h->send(bytes, length, flag);
    if (r > 0) addBytesWritten(uint32_t(r));
    return r;
}

// False means either an unknown id or a handle not released by this call; with I/O still pending,
// its completion does the removal through finishIo. On true the removal is posted, so onClose
// normally runs on a worker and not inside the caller's stack.
bool XoAsyncIO::close(int32_t id, bool shutdownFirst) {
    XoIOHandlePtr h = findHandle(id);
    if (!h || !h->closeAndRelease(shutdownFirst)) return false;
    XoIOContext* context = new XoIOContext(XoIOContext::kWrite);
    // This reference keeps the handle alive until a worker takes the completion. The direction
    // given above plays no part, as the close key is handled before run.
    context->owner = h;
    if (!port || !port->post(kKeyClose, 0, &context->overlapped)) {
        // No worker will take the removal any more: done here.
        delete context;
        removeConnection(id);
    }
    return true;
}

bool XoAsyncIO::isLargeConnection(int32_t id) {
    XoIOHandlePtr h = findHandle(id);
    return h && h->isLargeConnection();
}

void XoAsyncIO::getPeerText(XoString& out, int32_t id) {
    XoIOHandlePtr h = findHandle(id);
    if (h)
        out = h->getPeerText();
    else
        out.clear();
}

XoSocketAddress* XoAsyncIO::getPeerAddress(int32_t id) {
    XoIOHandlePtr h = findHandle(id);
    return h ? h->getPeerAddress() : nullptr;
}

uint16_t XoAsyncIO::getListenerPort(int32_t id) {
    XoIOHandlePtr h = findHandle(id);
    return h ? h->getListenerPort() : 0;
}

int64_t XoAsyncIO::getCreationTime(int32_t id) {
    XoIOHandlePtr h = findHandle(id);
    return h ? h->getCreated() : 0;
}

int64_t XoAsyncIO::getLastReadTime(int32_t id) {
    XoIOHandlePtr h = findHandle(id);
    return h ? h->getLastRead() : 0;
}

int64_t XoAsyncIO::getLastWriteTime(int32_t id) {
    XoIOHandlePtr h = findHandle(id);
    return h ? h->getLastWrite() : 0;
}

// The later of the two times, so traffic in one direction alone is enough to count as activity.
int64_t XoAsyncIO::getLastActivityTime(int32_t id) {
    XoIOHandlePtr h = findHandle(id);
    return h ? std::max(h->getLastRead(), h->getLastWrite()) : 0;
}

bool XoAsyncIO::exportSocket(int32_t id, uint32_t targetProcessId, XoBuffer& out) {
    XoIOHandlePtr h = findHandle(id);
    return h && h->exportSocket(targetProcessId, out);
}

// Accepts every connection; an adaptor overrides it to refuse some, and addConnection then closes
// and removes the handle instead of calling onConnect.
bool XoAsyncIO::canAttach(XoConnection*) {
    return true;
}

bool XoAsyncIO::onClosePending(const XoIOHandlePtr&) {
    return false;
}

// ---- Events that only adaptors handle ----

void XoAsyncIO::onData(XoObjectPtr&, XoBuffer&, int32_t) {
    xoReportAssert(__FILE__, __LINE__);
}

void XoAsyncIO::onWritten(XoObjectPtr&, int32_t) {
    xoReportAssert(__FILE__, __LINE__);
}

// Reached from completeRead when the read context holds no buffer of its own.
void XoAsyncIO::onReadComplete(XoObjectPtr&, int32_t) {
    xoReportAssert(__FILE__, __LINE__);
}

// Reached only for reads that recorded a sender address, so an engine that carries streams alone
// need not override it.
void XoAsyncIO::onDatagram(XoObjectPtr&, XoBuffer&, int32_t, const XoSocketAddress&, int32_t) {
    xoReportAssert(__FILE__, __LINE__);
}
