#pragma once
#include "platform/PlGatherSend.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// A completion queue over epoll. Sockets are attached with a key; a read or a write is
// issued against a socket with a request record, the queue performs it when the socket is
// ready and hands the result to one of the threads waiting in `wait` as a completion
// (key, bytes, request, error). Completions can also be posted directly.
//
// Per socket at most one read and one write are outstanding. A read completes with what
// one receive gave (0 bytes: the peer closed); a write completes only once all its bytes
// are sent, or with the error that stopped it. A request that completes at once on a thread
// that waits on the queue is kept for that thread's next `wait` (no hand-over to another
// thread); see `wait` and `leave`. Cancelling a socket (on close) removes it
// from epoll and completes each outstanding request with kPlErrorCancelled; the
// descriptor itself stays open until its owner closes it after `detach`, so that no
// thread ever uses a descriptor number that has been given to another socket.

// Error numbers of completions (the system's values; the source checks them).
constexpr int kPlErrorCancelled = 125;  // ECANCELED: the socket was cancelled
constexpr int kPlErrorWouldBlock = 11;  // EAGAIN
constexpr int kPlErrorTimedOut = 110;   // ETIMEDOUT: wait ran out of time
constexpr int kPlErrorBadHandle = 9;    // EBADF: queue closed or socket not attached
constexpr int kPlErrorInProgress = 114; // EALREADY: a request of that kind is outstanding

// The request record of one outstanding read or write. The issuer sets `context`; the rest
// belongs to the queue from issue to completion.
struct PlOverlapped {
    void* context = nullptr;

    PlIoBuf single{};
    const PlIoBuf* bufs = nullptr;
    uint32_t count = 0;
    uint32_t index = 0;
    size_t offset = 0;
    uint64_t done = 0;
};

struct PlCompletion {
    uint64_t key = 0;
    uint32_t bytes = 0;
    PlOverlapped* overlapped = nullptr;
    int error = 0; // 0, or the system's error number
};

// Names one attached socket; 0 is never a registration.
using PlQueueRegistration = uint64_t;

class PlCompletionQueue {
public:
    PlCompletionQueue();
    PlCompletionQueue(const PlCompletionQueue&) = delete;
    PlCompletionQueue& operator=(const PlCompletionQueue&) = delete;
    // Every registration must have been detached.
    ~PlCompletionQueue();

    // Creates the epoll and wake descriptors; false with the error in plLastSocketError.
    bool open();
    // Refuses further posts and makes every wait answer false (kPlErrorBadHandle), now and
    // later. The descriptors are released by the destructor.
    void close();
    bool isOpen() const { return opened.load(std::memory_order_acquire) && !closed.load(); }

    // Makes fd non-blocking and attaches it. 0 on failure (error in plLastSocketError).
    PlQueueRegistration attach(int fd, uint64_t key);
    // Issues a receive of up to length bytes. False (error in plLastSocketError) when the
    // registration is unknown or cancelled or a read is outstanding; the request is then
    // not taken. A receive that can run at once runs on the calling thread; its completion
    // goes to that thread's next wait when the thread waits on this queue, else it is
    // posted.
    bool startRead(PlQueueRegistration registration, PlOverlapped* request, void* data,
                   uint32_t length);
    // Issues a send of all bytes of count ranges (the array stays the caller's and
    // unchanged until the completion). As startRead otherwise.
    bool startWrite(PlQueueRegistration registration, PlOverlapped* request, const PlIoBuf* bufs,
                    uint32_t count);
    // No further events for the socket; each outstanding request completes with
    // kPlErrorCancelled. Requests issued later are refused.
    void cancel(PlQueueRegistration registration);
    // Cancels (when not done yet) and forgets the registration. No request may still be
    // outstanding. The descriptor is not closed.
    void detach(PlQueueRegistration registration);

    // Queues a completion for a waiting thread; false once closed.
    bool post(uint64_t key, uint32_t bytes, PlOverlapped* request, int error = 0);
    // Waits up to timeoutMs (negative: without limit) for one completion. False with
    // out.error kPlErrorTimedOut on a time-out, kPlErrorBadHandle once closed, or the
    // system's error. Completions kept for the calling thread come first (at most
    // kLocalStreak in a row; then they are posted for every waiter).
    bool wait(PlCompletion& out, int timeoutMs);
    // Takes the completion of request when the calling thread keeps it (so that it can be
    // handled before anything else of its socket); false otherwise.
    bool takeKept(const PlOverlapped* request, PlCompletion& out);
    // The calling thread waits on this queue no more: completions kept for it are posted and
    // socket events it took and did not handle yet are handled. A thread calls it before it
    // ends or waits on another queue.
    void leave();
    // At most n threads (0, the default: any number) are active, waiting for socket events
    // and handling them; the others stand by, taking posted completions, and join in when
    // no active thread waits for events at one of their checks (every kStandbyCheckMs), so
    // that callbacks that block do not stall the queue. Fewer threads waiting for events
    // means fewer wake-ups of idle threads. Set before the first wait.
    void setConcurrency(uint32_t n) { concurrency.store(n, std::memory_order_relaxed); }
    static constexpr int kStandbyCheckMs = 10;
    // Completions a waiting thread takes from its own list before it looks at the others.
    static constexpr uint32_t kLocalStreak = 32;

    // Registrations attached and not yet detached.
    uint32_t registrationCount() const;

private:
    struct Entry;
    static constexpr uint32_t kChunkBits = 10;
    static constexpr uint32_t kChunkSize = 1u << kChunkBits;
    static constexpr uint32_t kMaxChunks = 4096;

    Entry* entryOf(PlQueueRegistration registration) const;
    // The entry locked and in use under that registration, else null (nothing locked).
    Entry* lockEntry(PlQueueRegistration registration) const;
    bool handleEvent(PlQueueRegistration registration, uint32_t events, PlCompletion& out);
    bool performRead(Entry* e, PlCompletion& out);
    bool performWrite(Entry* e, PlCompletion& out);
    bool takePosted(PlCompletion& out, bool& closedNow);
    // A completion of a request performed on the calling thread: kept for the thread's next
    // wait when it waits on this queue, else posted.
    void complete(const PlCompletion& c);
    // Posts what is kept for the calling thread (when it is this queue's).
    void spillLocal();
    // Before a wait for socket events with a concurrency limit: 1 when the calling thread
    // may wait for events (counted as waiting), 0 with a posted completion in out, -1 with
    // out.error set (closed, timed out).
    int admit(int timeoutMs, PlCompletion& out);
    void leaveEventWait();
    void signalWake();
    void drainWake();

    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> opened{false};
    std::atomic<bool> closed{false};
    const uint64_t serial; // names the queue to the threads' lists of kept completions

    mutable std::mutex postLock;
    std::deque<PlCompletion> posted;

    std::atomic<uint32_t> concurrency{0};
    std::mutex gateLock;
    std::condition_variable standby;
    uint32_t activeThreads = 0; // under gateLock
    uint32_t eventWaiters = 0;  // under gateLock: active threads in epoll_wait
    std::atomic<uint32_t> standingBy{0};

    mutable std::mutex tableLock;
    std::unique_ptr<std::atomic<Entry*>[]> chunks;
    uint32_t nextSlot = 0;
    std::vector<uint32_t> freeSlots;
    uint32_t inUse = 0;
};

// ---- Socket helpers of the engine's blocking operations ----

bool plSetNonBlocking(int fd);
// Waits up to timeoutMs (negative: without limit) for the socket to become writable:
// 1 ready, 0 timed out, -1 error.
int plWaitWritable(int socket, int timeoutMs);
// A send or receive found no data or no room yet.
bool plWouldBlock(int error);
