#pragma once
#include "core/XoThreadOnlyMutex.h"
#include "core/XoUtf8String.h"
#include "net/XoAsyncIO.h"
#include "runtime/XoConditionSignal.h"

#include <atomic>
#include <cstdint>
#include <list>

struct XoIOContext;

// A completion handed to another thread.
struct XoCompletionRecord {
    int32_t error;
    uint32_t bytes;
    XoIOContext* context;
    XoAsyncIO* engine;
};

// Runs the record's completion on its engine, then lowers the engine's deferred count.
void xoRunCompletionRecord(const XoCompletionRecord& record);

// An engine with completion-routine threads and the upkeep helpers.
//
// The completion-routine threads take requests that cannot be performed at once on the
// calling thread (datagram receives and sends, which the completion queue does not carry):
// a thread waits until the request's socket is ready, issues the request again through the
// connection's handle and the connection posts the completion into the engine's queue, so
// that completions still run on the engine's workers. A request whose socket has been
// closed completes with kPlErrorCancelled.
class XoCompletionRoutineIO : public XoAsyncIO {
public:
    // A thread waiting on a single request waits this long on its socket at a time.
    static constexpr int kReadySliceMs = 100;
    // A thread with several requests, none of them ready, waits this long for new ones.
    static constexpr uint32_t kIdleWaitMs = 5;

    XoCompletionRoutineIO();
    ~XoCompletionRoutineIO() override;

    // Starts count completion-routine threads (after init); answers the number started.
    int32_t startCompletionRoutines(uint32_t count);
    // Ends every completion-routine thread (up to 60 s); requests still waiting are dropped.
    // Call after term: the threads complete the requests of connections that term closes.
    void stopCompletionRoutines();

    // Appends the request and wakes a completion-routine thread. False when none runs.
    bool queueRequest(XoIOContext* context);
    // Body of a completion-routine thread (argument: the engine).
    static uint32_t run_CR(void* engine);
    // Runs a completion on the calling thread (busy counted).
    static void completionRoutine(int32_t error, uint32_t bytes, XoIOContext* context);

    // Closes connections idle for 5 x timeout seconds; when more than limit were examined,
    // those idle for timeout seconds. A no-op while another thread sweeps.
    void idleSweep(int32_t timeoutSeconds, int32_t limit);
    // Ends half of the workers above ioThreads (completion-routine threads are counted
    // apart from the workers). A no-op while another thread trims.
    void trimWorkers();
    using XoAsyncIO::getStats;
    // Copies the figures into out.
    void getStats(XoAsyncIOStats& out);
    bool attachConnectionToPort(int32_t id);
    // Empty when the id is not registered.
    void getLocalAddressText(XoUtf8String& out, int32_t id);

    int32_t getRunningCompletionRoutines() const { return crRunning.load(); }

protected:
    void crLoop();
    // Performs ready requests of local; answers whether one was issued or finished.
    bool serve(std::list<XoIOContext*>& local);
    void postCrQuits(int32_t count);

    XoThreadOnlyMutex requestLock{true};
    XoConditionSignal requestEvent;
    int32_t crQuitCount = 0;             // guarded by requestLock
    std::list<XoIOContext*> requestList; // guarded by requestLock
    std::atomic<int32_t> crRunning{0};
};
