/*
 * Serves socket requests that have to wait for readiness on threads of their own, next to the
 * engine's completion queue. queueRequest puts a context on requestList under requestLock; a
 * thread in crLoop moves the whole list into a private one, and serve polls those sockets and
 * submits each ready request again through its handle. crRunning and crQuitCount carry starting
 * and stopping between the threads and their owner. The rest is upkeep: sweeping idle connections,
 * trimming workers and copying statistics.
 */
#include "net/XoCompletionRoutine.h"

#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "net/XoConnection.h"
#include "net/XoIOHandle.h"
#include "platform/PlCompletionQueue.h"
#include "platform/PlSocket.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoThreadStart.h"

// The deferred count drops after run returns, so it still covers a record whose completion is
// being run.
void xoRunCompletionRecord(const XoCompletionRecord& record) {
    record.engine->run(record.error, record.bytes, record.context);
    record.engine->getStats().deferred.fetch_sub(1);
}

XoCompletionRoutineIO::XoCompletionRoutineIO() = default;

XoCompletionRoutineIO::~XoCompletionRoutineIO() {
    stopCompletionRoutines();
}

int32_t XoCompletionRoutineIO::startCompletionRoutines(uint32_t count) {
    int32_t started = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Raised before the thread exists, because a thread that ends quickly lowers it itself; a
        // failed start takes the step back below.
        crRunning.fetch_add(1);
        if (xoCreateThread(nullptr, &XoCompletionRoutineIO::run_CR, this, 0) != 0) {
            ++started;
            continue;
        }
        crRunning.fetch_sub(1);
        DiagnosticLogger::getLogger()->report(
            ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kThreadStartFailed,
                         XoString(u"XoAsyncIO::init (IOCR thread)")));
    }
    crThreads += static_cast<uint32_t>(started);
    return started;
}

// One signal is enough for several quits, since crLoop passes it on while quits are left: with 3
// posted, the first thread lowers the count to 2 and signals, the second to 1 and signals, the
// third to 0.
void XoCompletionRoutineIO::postCrQuits(int32_t count) {
    if (count <= 0) return;
    XoMutexGuard g(requestLock);
    crQuitCount += count;
    requestEvent.signal();
}

void XoCompletionRoutineIO::stopCompletionRoutines() {
    postCrQuits(crRunning.load());
    // Sleeps without requestLock, which the leaving threads need to take their quit.
    for (int i = 0; i < 600 && crRunning.load() > 0; ++i)
        xoSleep(100);
    XoMutexGuard g(requestLock);
    requestList.clear();
    crQuitCount = 0;
    crThreads = 0;
}

// Keeps the bare pointer, so the context must be non-null and stay alive until serve has taken it
// off its list. On false nothing was stored.
bool XoCompletionRoutineIO::queueRequest(XoIOContext* context) {
    XoMutexGuard g(requestLock);
    if (crRunning.load() == 0) return false;
    requestList.push_back(context);
    requestEvent.signal();
    return true;
}

uint32_t XoCompletionRoutineIO::run_CR(void* engine) {
    static_cast<XoCompletionRoutineIO*>(engine)->crLoop();
    return 0;
}

void XoCompletionRoutineIO::completionRoutine(int32_t error, uint32_t bytes, XoIOContext* context) {
    XoIOHandle* handle = context ? context->handle : nullptr;
    XoAsyncIO* engine = handle ? handle->getEngine() : nullptr;
    if (!engine) return;
    engine->getStats().busy.fetch_add(1);
    try {
        engine->run(error, bytes, context);
    } catch (const XoThrowable&) {
        // Reported here rather than passed on, so that busy is lowered afterwards.
        xoReportEngineException(u"XoAsyncIO::__CompletionRoutine()");
    }
    engine->getStats().busy.fetch_sub(1);
}

void XoCompletionRoutineIO::crLoop() {
    std::list<XoIOContext*> local;
    try {
        for (;;) {
            {
                XoMutexGuard g(requestLock);
                // With requests in hand the thread must not block here, as their sockets still
                // need polling.
                if (local.empty())
                    while (crQuitCount == 0 && requestList.empty())
                        requestEvent.wait(requestLock);
                // A quit goes before new requests.
                if (crQuitCount > 0) {
                    if (--crQuitCount > 0) requestEvent.signal();
                    // What this thread held goes to the threads that stay.
                    requestList.splice(requestList.begin(), local);
                    if (!requestList.empty()) requestEvent.signal();
                    break;
                }
                local.splice(local.end(), requestList);
            }
            stats.busy.fetch_add(1);
            bool progress = serve(local);
            stats.busy.fetch_sub(1);
            if (!local.empty() && !progress) {
                XoMutexGuard g(requestLock);
                // Checked again under the lock, so that a request or quit that arrived during
                // serve is not slept through.
                if (crQuitCount == 0 && requestList.empty())
                    requestEvent.timedWait(requestLock, kIdleWaitMs);
            }
        }
    } catch (const XoThrowable&) {
        xoReportEngineException(u"XoAsyncIO::run_CR()");
    }
    crRunning.fetch_sub(1);
}

bool XoCompletionRoutineIO::serve(std::list<XoIOContext*>& local) {
    bool progress = false;
    // A single request may block for the whole slice. With three, each is polled with 0, so that
    // an idle socket does not delay a ready one.
    int slice = local.size() == 1 ? kReadySliceMs : 0;
    for (auto it = local.begin(); it != local.end();) {
        XoIOContext* context = *it;
        bool isWrite = context->direction == XoIOContext::kWrite;
        XoIOHandle* h = context->handle;
        XoConnection* connection = h ? h->getConnection() : nullptr;
        int s = connection ? connection->getSocket() : kPlInvalidSocket;
        if (s != kPlInvalidSocket) {
            int ready = isWrite ? plWaitWritable(s, slice) : plWaitReadable(s, slice);
            // Only 0 keeps the request waiting; an error result goes on to submit just as
            // readiness does.
            if (ready == 0) {
                ++it;
                continue;
            }
        }
        // Taken off the list first, because once issued the context may complete on another
        // thread.
        it = local.erase(it);
        progress = true;
        XoIOHandlePtr handle = xoOwnerOf(context);
        // A missing handle or connection also ends here, since s is then invalid; past this block
        // h cannot be null.
        if (s == kPlInvalidSocket) {
            // Closed while waiting: the request ends as a cancelled one.
            if (!port || !port->post(kKeyIo, 0, &context->overlapped, kPlErrorCancelled))
                endIo(handle, isWrite);
            continue;
        }
        if (!h->submit(context)) endIo(handle, isWrite);
    }
    return progress;
}

void XoCompletionRoutineIO::idleSweep(int32_t timeoutSeconds, int32_t limit) {
    int32_t expected = 0;
    if (!sweepGuard.compare_exchange_strong(expected, 1) || !pool) {
        // A failed exchange sets expected to 1. If it is still 0, this call took the guard and
        // only pool is missing, so the guard is given back.
        if (expected == 0) sweepGuard.fetch_sub(1);
        return;
    }
    try {
        int32_t count = pool->sweep(timeoutSeconds, false);
        if (count > limit) pool->sweep(timeoutSeconds, true);
    } catch (...) {
        sweepGuard.fetch_sub(1);
        throw;
    }
    sweepGuard.fetch_sub(1);
}

void XoCompletionRoutineIO::trimWorkers() {
    int32_t expected = 0;
    if (!trimGuard.compare_exchange_strong(expected, 1)) return;
    // Completion-routine threads are not counted among the workers.
    int32_t threads = stats.threads.load();
    int32_t base = static_cast<int32_t>(ioThreads);
    // 16 threads over a base of 10 give 6 / 2 = 3 quits and leave 13; a surplus of 1 gives 0.
    if (threads > base) postQuit(0, (threads - base) / 2);
    trimGuard.fetch_sub(1);
}

void XoCompletionRoutineIO::getStats(XoAsyncIOStats& out) {
    {
        XoMutexGuard g(stats.lock);
        XoMutexGuard o(out.lock);
        out.bytesRead = stats.bytesRead.load();
        out.bytesWritten = stats.bytesWritten.load();
        out.reads = stats.reads.load();
        out.writes = stats.writes.load();
    }
    // These are loaded one by one outside the locks, so they may stem from slightly different
    // moments.
    out.busy = stats.busy.load();
    out.threads = stats.threads.load();
    out.deferred = stats.deferred.load();
    out.opened = stats.opened.load();
    out.closed = stats.closed.load();
    out.largeOpened = stats.largeOpened.load();
    out.largeClosed = stats.largeClosed.load();
}

bool XoCompletionRoutineIO::attachConnectionToPort(int32_t id) {
    XoConnection* connection = getConnection(id);
    return connection && connection->attachToPort(port.get());
}

void XoCompletionRoutineIO::getLocalAddressText(XoUtf8String& out, int32_t id) {
    XoIOHandlePtr h = findHandle(id);
    if (h)
        h->getLocalAddressText(out);
    else
        out = XoUtf8String();
}
