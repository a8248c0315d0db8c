/*
 * Turns epoll readiness into completions: a socket is attached, a read or write is started on it,
 * and its result comes out of wait(). A request is tried at once if the socket may be ready,
 * otherwise by the thread that receives the socket's event; both ways run performRead or
 * performWrite. Results go to a thread-local ring when the performing thread waits on this queue,
 * else to the shared posted list, which an eventfd in the same epoll set announces. With a
 * concurrency limit, admit() decides who may enter epoll_wait. A waiting thread calls leave()
 * before it stops.
 */
#include "platform/PlCompletionQueue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Completions carry plain errno values from the system calls and from this code, so the portable
// constants must be equal to them.
static_assert(kPlErrorCancelled == ECANCELED);
static_assert(kPlErrorWouldBlock == EAGAIN);
static_assert(kPlErrorTimedOut == ETIMEDOUT);
static_assert(kPlErrorBadHandle == EBADF);
static_assert(kPlErrorInProgress == EALREADY);
static_assert(sizeof(PlIoBuf) == sizeof(iovec));

// One attached socket. Entries are never freed before the queue, so that a thread holding
// an event of a socket detached meanwhile can still lock the entry and see that the
// generation moved on.
//
// readReady / writeReady: an event arrived (or a request finished without running dry)
// while no request of that direction could use it, so the next request tries at once.
// readBusy / writeBusy: a thread is performing the request outside the lock; the request
// and its record belong to that thread until it completes or runs dry.
struct PlCompletionQueue::Entry {
    // Guards the fields below, but is not held during socket calls; the busy flags cover those.
    std::mutex lock;
    // Raised by attach and by detach, skipping 0, so a registration or queued event from an
    // earlier use of the slot no longer matches.
    uint32_t generation = 0;
    bool active = false;
    // Set by cancel or detach: new requests are refused with EBADF, and a thread performing one
    // sees it when it locks again.
    bool cancelled = false;
    // Borrowed from the caller; nothing here closes it.
    int fd = -1;
    uint64_t key = 0;
    PlOverlapped* readOp = nullptr;
    PlOverlapped* writeOp = nullptr;
    bool readBusy = false;
    bool writeBusy = false;
    bool readReady = false;
    bool writeReady = false;
};

namespace {

// Marks the wake descriptor among the epoll events. No registration equals it, because
// makeRegistration stores slot + 1 in the low half.
constexpr uint64_t kWakeToken = 0;
constexpr uint32_t kLocalRanges = 64;

uint32_t slotOf(PlQueueRegistration r) {
    return static_cast<uint32_t>(r) - 1;
}
uint32_t generationOf(PlQueueRegistration r) {
    return static_cast<uint32_t>(r >> 32);
}
// Generation in the high 32 bits, slot + 1 in the low ones: slot 5 with generation 2 gives
// 0x200000006, from which slotOf returns 5 and generationOf 2.
PlQueueRegistration makeRegistration(uint32_t slot, uint32_t generation) {
    return (uint64_t(generation) << 32) | (uint64_t(slot) + 1);
}

// Saturates instead of wrapping, as a gather write may total more than a 32-bit count can hold.
uint32_t clampBytes(uint64_t n) {
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// Completions of requests that a waiting thread performed itself, kept for its next wait, so
// that a request completing at once is handled without waking another thread.
struct LocalCompletions {
    static constexpr uint32_t kCapacity = 64;
    uint64_t queue = 0; // serial of the queue the thread waits on; 0: none
    // Index of the oldest kept completion; the items form a ring of kCapacity places starting
    // here.
    uint32_t head = 0;
    uint32_t count = 0;
    uint32_t streak = 0; // kept completions taken since the thread last looked at the others
    bool active = false; // counted among the queue's active threads
    PlCompletion items[kCapacity];
    // Socket events of one epoll_wait not handled yet (edge-triggered: they come only once).
    static constexpr int kEventBatch = 8;
    int eventNext = 0;
    int eventCount = 0;
    epoll_event events[kEventBatch];
};

thread_local LocalCompletions kept;
// Starts at 1 so that 0 can mean no queue. A serial is compared rather than an address, since a
// new queue could be placed where a destroyed one was.
std::atomic<uint64_t> nextSerial{1};

} // namespace

PlCompletionQueue::PlCompletionQueue()
    : serial(nextSerial.fetch_add(1)), chunks(new std::atomic<Entry*>[kMaxChunks]) {
    for (uint32_t i = 0; i < kMaxChunks; ++i)
        chunks[i].store(nullptr, std::memory_order_relaxed);
}

// close() wakes the waiting threads but does not wait for them, so they must be out of the queue
// before it is destroyed. Attached sockets stay open.
PlCompletionQueue::~PlCompletionQueue() {
    close();
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    for (uint32_t i = 0; i < kMaxChunks; ++i)
        delete[] chunks[i].load(std::memory_order_acquire);
}

bool PlCompletionQueue::open() {
    if (opened.load()) return true;
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return false;
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        // The cleanup calls may change errno, so the cause of the failure is kept for the caller.
        int saved = errno;
        ::close(epollFd);
        epollFd = -1;
        errno = saved;
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN; // level-triggered: set while completions are posted
    ev.data.u64 = kWakeToken;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
        int saved = errno;
        ::close(wakeFd);
        ::close(epollFd);
        wakeFd = epollFd = -1;
        errno = saved;
        return false;
    }
    // Pairs with the acquire load in wait(), so a thread that sees the queue open also sees both
    // descriptors.
    opened.store(true, std::memory_order_release);
    return true;
}

void PlCompletionQueue::close() {
    {
        std::lock_guard<std::mutex> g(postLock);
        // Done under postLock, where post() tests the same flag: no completion can be added after
        // the list is cleared. Results still posted at this point are dropped.
        if (closed.exchange(true)) return;
        posted.clear();
        // The wake descriptor stays set from now on: every wait sees the queue closed.
        if (wakeFd >= 0) signalWake();
    }
    // Wakes the threads in admit(), which sleep on the condition variable and not on epoll. One
    // that is just about to sleep notices the closing after kStandbyCheckMs at the latest.
    std::lock_guard<std::mutex> g(gateLock);
    standby.notify_all();
}

// Adds 1 to the eventfd counter, which makes the descriptor readable until it is drained.
void PlCompletionQueue::signalWake() {
    uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(wakeFd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

// One read resets the counter to 0 however many writes came before. The descriptor is
// non-blocking, so draining an unset one returns at once.
void PlCompletionQueue::drainWake() {
    uint64_t value;
    ssize_t r;
    do {
        r = ::read(wakeFd, &value, sizeof value);
    } while (r < 0 && errno == EINTR);
}

// The upper bits of the slot choose the chunk and the lower ones the place in it; if kChunkBits
// were 8, slot 300 would be entry 44 of chunk 1. The acquire load pairs with the release store in
// attach, so the entries are seen constructed.
PlCompletionQueue::Entry* PlCompletionQueue::entryOf(PlQueueRegistration registration) const {
    if (registration == 0) return nullptr;
    uint32_t slot = slotOf(registration);
    uint32_t chunk = slot >> kChunkBits;
    if (chunk >= kMaxChunks) return nullptr;
    Entry* c = chunks[chunk].load(std::memory_order_acquire);
    return c ? &c[slot & (kChunkSize - 1)] : nullptr;
}

// On success the entry is returned locked and the caller must unlock it. Null means that the
// registration is 0, out of range or from an earlier use of the slot.
PlCompletionQueue::Entry* PlCompletionQueue::lockEntry(PlQueueRegistration registration) const {
    Entry* e = entryOf(registration);
    if (!e) return nullptr;
    e->lock.lock();
    if (!e->active || e->generation != generationOf(registration)) {
        e->lock.unlock();
        return nullptr;
    }
    return e;
}

PlQueueRegistration PlCompletionQueue::attach(int fd, uint64_t key) {
    if (!isOpen() || fd < 0) {
        errno = EBADF;
        return 0;
    }
    // Needed because requests are performed until the socket would block; a blocking socket would
    // hold up the thread inside recv or send.
    if (!plSetNonBlocking(fd)) return 0;

    uint32_t slot;
    {
        std::lock_guard<std::mutex> g(tableLock);
        if (!freeSlots.empty()) {
            slot = freeSlots.back();
            freeSlots.pop_back();
        } else {
            if ((nextSlot >> kChunkBits) >= kMaxChunks) {
                errno = EMFILE;
                return 0;
            }
            slot = nextSlot++;
            uint32_t chunk = slot >> kChunkBits;
            // A relaxed load is enough here, as chunks are only stored under tableLock; the
            // release store is for entryOf, which takes no lock.
            if (!chunks[chunk].load(std::memory_order_relaxed))
                chunks[chunk].store(new Entry[kChunkSize], std::memory_order_release);
        }
        ++inUse;
    }

    Entry* e = &chunks[slot >> kChunkBits].load(std::memory_order_acquire)[slot & (kChunkSize - 1)];
    PlQueueRegistration registration;
    {
        std::lock_guard<std::mutex> g(e->lock);
        if (++e->generation == 0) e->generation = 1;
        e->active = true;
        e->cancelled = false;
        e->fd = fd;
        e->key = key;
        e->readOp = e->writeOp = nullptr;
        e->readBusy = e->writeBusy = false;
        // Data or room may be there before the first event: the first requests try at once.
        e->readReady = e->writeReady = true;
        registration = makeRegistration(slot, e->generation);
    }

    // The entry is filled in before this point because another thread may receive an event for it
    // as soon as the socket is added. Being edge-triggered, an event reports a change once, which
    // is why the ready flags must remember it.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = registration;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int saved = errno;
        {
            std::lock_guard<std::mutex> g(e->lock);
            e->active = false;
            e->fd = -1;
        }
        std::lock_guard<std::mutex> g(tableLock);
        freeSlots.push_back(slot);
        --inUse;
        errno = saved;
        return 0;
    }
    return registration;
}

// True means accepted: the result, also an immediate one or a socket error, comes as a completion.
// False sets errno and produces none. Request and buffer must stay valid until the completion. One
// read may be pending per socket, and a second gets EALREADY.
bool PlCompletionQueue::startRead(PlQueueRegistration registration, PlOverlapped* request,
                                  void* data, uint32_t length) {
    Entry* e = lockEntry(registration);
    if (!e || e->cancelled) {
        if (e) e->lock.unlock();
        errno = EBADF;
        return false;
    }
    if (e->readOp) {
        e->lock.unlock();
        errno = EALREADY;
        return false;
    }
    request->single.base = data;
    request->single.length = length;
    // The request points into itself, so it must not be moved or copied to another place while
    // pending.
    request->bufs = &request->single;
    request->count = 1;
    request->index = 0;
    request->offset = 0;
    request->done = 0;
    e->readOp = request;
    bool run = e->readReady && !e->readBusy;
    if (run) {
        // Claimed before the lock is released, so that an event arriving now only sets readReady
        // and no second thread performs the same request.
        e->readBusy = true;
        e->readReady = false;
    }
    e->lock.unlock();

    if (run) {
        PlCompletion c;
        if (performRead(e, c)) complete(c);
    }
    return true;
}

// Works like startRead, with its own pending slot and flags, so a read and a write can run at the
// same time. The range array is not copied and must stay valid until the completion.
bool PlCompletionQueue::startWrite(PlQueueRegistration registration, PlOverlapped* request,
                                   const PlIoBuf* bufs, uint32_t count) {
    Entry* e = lockEntry(registration);
    if (!e || e->cancelled) {
        if (e) e->lock.unlock();
        errno = EBADF;
        return false;
    }
    if (e->writeOp) {
        e->lock.unlock();
        errno = EALREADY;
        return false;
    }
    request->bufs = bufs;
    // Null ranges count as none; such a write completes with 0 bytes as soon as it is performed.
    request->count = bufs ? count : 0;
    request->index = 0;
    request->offset = 0;
    request->done = 0;
    e->writeOp = request;
    bool run = e->writeReady && !e->writeBusy;
    if (run) {
        e->writeBusy = true;
        e->writeReady = false;
    }
    e->lock.unlock();

    if (run) {
        PlCompletion c;
        if (performWrite(e, c)) complete(c);
    }
    return true;
}

// Called by the thread that set readBusy, without the lock. True means the request is finished and
// out is filled; false means the socket ran dry and the request stays pending for the next event.
bool PlCompletionQueue::performRead(Entry* e, PlCompletion& out) {
    e->lock.lock();
    int fd = e->fd;
    PlOverlapped* op = e->readOp;
    uint64_t key = e->key;
    e->lock.unlock();

    for (;;) {
        ssize_t n = ::recv(fd, op->single.base, op->single.length, 0);
        // Saved before locking, since later calls may change errno.
        int error = n < 0 ? errno : 0;
        std::lock_guard<std::mutex> g(e->lock);
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && plWouldBlock(error) && !e->cancelled) {
            // An event came between the failed recv and this lock. It will not be repeated, so
            // recv is tried again; otherwise the request could wait for data that is already
            // there.
            if (e->readReady) {
                e->readReady = false;
                continue;
            }
            e->readBusy = false;
            return false;
        }
        e->readOp = nullptr;
        e->readBusy = false;
        out.key = key;
        out.overlapped = op;
        // Cancellation wins over the outcome of recv: even received bytes are reported as 0 with
        // ECANCELED.
        if (e->cancelled) {
            out.bytes = 0;
            out.error = ECANCELED;
        } else if (n >= 0) {
            // End of stream appears as 0 bytes without an error.
            out.bytes = static_cast<uint32_t>(n);
            out.error = 0;
            // A full read may have left bytes behind, which bring no further event.
            if (n > 0 && static_cast<size_t>(n) == op->single.length) e->readReady = true;
        } else {
            out.bytes = 0;
            out.error = error;
        }
        return true;
    }
}

// Sends until all ranges are out, the socket is full or an error occurs. Index, offset and done
// live in the request, so after a false return the next event continues where this call stopped.
bool PlCompletionQueue::performWrite(Entry* e, PlCompletion& out) {
    e->lock.lock();
    int fd = e->fd;
    PlOverlapped* op = e->writeOp;
    uint64_t key = e->key;
    e->lock.unlock();

    for (;;) {
        int error = 0;
        bool finished = false;
        for (;;) {
            // Steps over empty ranges, so that a write of nothing but empty ranges finishes
            // without a send.
            while (op->index < op->count && op->bufs[op->index].length == op->offset) {
                ++op->index;
                op->offset = 0;
            }
            if (op->index >= op->count) {
                finished = true;
                break;
            }
            int64_t sent;
            uint32_t left = op->count - op->index;
            if (op->offset == 0) {
                sent = plSendGather(fd, op->bufs + op->index, left, &error);
            } else {
                // Resumes inside a range. The caller's array is const, so up to 64 ranges are
                // copied and the first one is shortened; ranges beyond that are sent in a later
                // round.
                PlIoBuf local[kLocalRanges];
                uint32_t n = std::min(left, kLocalRanges);
                std::copy(op->bufs + op->index, op->bufs + op->index + n, local);
                local[0].base = static_cast<uint8_t*>(local[0].base) + op->offset;
                local[0].length -= op->offset;
                sent = plSendGather(fd, local, n, &error);
            }
            if (sent < 0) break;
            op->done += static_cast<uint64_t>(sent);
            size_t rest = static_cast<size_t>(sent);
            // Advances by the bytes taken. With ranges of 10, 0 and 20 bytes and 14 sent, it
            // passes the first two and stops in the third at offset 4, leaving 16.
            while (rest > 0 && op->index < op->count) {
                size_t room = op->bufs[op->index].length - op->offset;
                if (rest >= room) {
                    rest -= room;
                    ++op->index;
                    op->offset = 0;
                } else {
                    op->offset += rest;
                    rest = 0;
                }
            }
        }

        std::lock_guard<std::mutex> g(e->lock);
        if (!finished && plWouldBlock(error) && !e->cancelled) {
            // As with reads: room was announced while the send was failing, so it is tried again
            // instead of losing the event.
            if (e->writeReady) {
                e->writeReady = false;
                continue;
            }
            e->writeBusy = false;
            return false;
        }
        e->writeOp = nullptr;
        e->writeBusy = false;
        out.key = key;
        out.overlapped = op;
        // Once everything has been sent, success is reported even if a cancel came in meanwhile.
        if (finished) {
            out.bytes = clampBytes(op->done);
            out.error = 0;
            e->writeReady = true; // the send did not run out of room
        } else {
            // A failed write reports 0 bytes even when part of the data went out.
            out.bytes = 0;
            out.error = e->cancelled ? ECANCELED : error;
        }
        return true;
    }
}

// Stops all further I/O but keeps the slot, which detach returns. Repeated calls do nothing. The
// descriptor must still be open, or its number could already belong to another file when it is
// removed from epoll.
void PlCompletionQueue::cancel(PlQueueRegistration registration) {
    Entry* e = lockEntry(registration);
    if (!e) return;
    if (e->cancelled) {
        e->lock.unlock();
        return;
    }
    e->cancelled = true;
    epoll_event ev{};
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, e->fd, &ev);
    PlCompletion aborted[2];
    int count = 0;
    // A request that a thread is performing completes there, seeing the mark.
    if (e->readOp && !e->readBusy) {
        aborted[count++] = PlCompletion{e->key, 0, e->readOp, ECANCELED};
        e->readOp = nullptr;
    }
    if (e->writeOp && !e->writeBusy) {
        aborted[count++] = PlCompletion{e->key, 0, e->writeOp, ECANCELED};
        e->writeOp = nullptr;
    }
    // Posting takes postLock, so the entry is released first and the two locks are not nested.
    e->lock.unlock();
    for (int i = 0; i < count; ++i)
        post(aborted[i].key, aborted[i].bytes, aborted[i].overlapped, aborted[i].error);
}

// Pending requests are forgotten without a completion; a caller that wants one must cancel first.
void PlCompletionQueue::detach(PlQueueRegistration registration) {
    Entry* e = lockEntry(registration);
    if (!e) return;
    if (!e->cancelled) {
        epoll_event ev{};
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, e->fd, &ev);
    }
    e->active = false;
    e->cancelled = true;
    e->fd = -1;
    e->readOp = e->writeOp = nullptr;
    // Makes events already fetched by other threads fail in lockEntry, before the slot is offered
    // for reuse.
    if (++e->generation == 0) e->generation = 1;
    e->lock.unlock();
    std::lock_guard<std::mutex> g(tableLock);
    freeSlots.push_back(slotOf(registration));
    --inUse;
}

uint32_t PlCompletionQueue::registrationCount() const {
    std::lock_guard<std::mutex> g(tableLock);
    return inUse;
}

// Returns false, without queuing, unless the queue is open and not closed.
bool PlCompletionQueue::post(uint64_t key, uint32_t bytes, PlOverlapped* request, int error) {
    {
        std::lock_guard<std::mutex> g(postLock);
        if (closed.load() || !opened.load()) return false;
        posted.push_back(PlCompletion{key, bytes, request, error});
        // One signal is enough for the whole list: the descriptor stays readable until takePosted
        // empties it, and both happen under postLock.
        if (posted.size() == 1) signalWake();
    }
    // A standby thread checks the posted completions at least every kStandbyCheckMs anyway.
    if (standingBy.load() != 0) standby.notify_one();
    return true;
}

// The ring position wraps: with head 60 and 6 kept, the new item goes to place 66 % 64 = 2. A full
// ring or a thread not waiting on this queue uses the posted list.
void PlCompletionQueue::complete(const PlCompletion& c) {
    LocalCompletions& l = kept;
    if (l.queue == serial && l.count < LocalCompletions::kCapacity) {
        l.items[(l.head + l.count) % LocalCompletions::kCapacity] = c;
        ++l.count;
        return;
    }
    post(c.key, c.bytes, c.overlapped, c.error);
}

// Takes one request's completion out of the calling thread's ring, ahead of its turn. Later ones
// move up a place, so A, B, C without B becomes A, C. Posted completions are not searched.
bool PlCompletionQueue::takeKept(const PlOverlapped* request, PlCompletion& out) {
    LocalCompletions& l = kept;
    if (l.queue != serial) return false;
    const uint32_t cap = LocalCompletions::kCapacity;
    for (uint32_t i = 0; i < l.count; ++i) {
        if (l.items[(l.head + i) % cap].overlapped != request) continue;
        out = l.items[(l.head + i) % cap];
        for (uint32_t j = i; j + 1 < l.count; ++j)
            l.items[(l.head + j) % cap] = l.items[(l.head + j + 1) % cap];
        --l.count;
        return true;
    }
    return false;
}

// Hands the kept completions to all waiters, oldest first.
void PlCompletionQueue::spillLocal() {
    LocalCompletions& l = kept;
    if (l.queue != serial) return;
    for (; l.count > 0; --l.count) {
        const PlCompletion& c = l.items[l.head];
        post(c.key, c.bytes, c.overlapped, c.error);
        l.head = (l.head + 1) % LocalCompletions::kCapacity;
    }
    l.head = 0;
}

// For a thread that stops waiting on this queue; without it, its kept results would be stuck and
// its place among the active threads would stay taken.
void PlCompletionQueue::leave() {
    LocalCompletions& l = kept;
    if (l.queue != serial) return;
    // Events taken from epoll and not handled yet would not come again.
    while (l.eventNext < l.eventCount) {
        const epoll_event& ev = l.events[l.eventNext++];
        PlCompletion c;
        // The wake token can be skipped, as its level-triggered descriptor is reported again to
        // other threads. If an event finishes both directions, the write is kept in the ring,
        // hence the spill afterwards.
        if (ev.data.u64 != kWakeToken && handleEvent(ev.data.u64, ev.events, c))
            post(c.key, c.bytes, c.overlapped, c.error);
    }
    spillLocal();
    if (l.active) {
        std::lock_guard<std::mutex> g(gateLock);
        --activeThreads;
    }
    l = LocalCompletions{};
}

// Returns 1 when the caller may enter epoll_wait and must call leaveEventWait afterwards, 0 when a
// posted completion was taken into out, and -1 with out.error set on timeout or closing.
int PlCompletionQueue::admit(int timeoutMs, PlCompletion& out) {
    using Clock = std::chrono::steady_clock;
    const uint32_t limit = concurrency.load(std::memory_order_relaxed);
    LocalCompletions& l = kept;
    std::unique_lock<std::mutex> g(gateLock);
    if (l.active && activeThreads > limit) {
        --activeThreads; // joined in while the others were busy: back to standing by
        l.active = false;
    }
    if (!l.active && activeThreads < limit) {
        ++activeThreads;
        l.active = true;
    }
    const Clock::time_point deadline = timeoutMs < 0
                                           ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!l.active) {
        Clock::time_point check = Clock::now() + std::chrono::milliseconds(kStandbyCheckMs);
        standingBy.fetch_add(1);
        standby.wait_until(g, std::min(check, deadline));
        standingBy.fetch_sub(1);
        // takePosted needs postLock, so gateLock is released meanwhile and the counts are looked
        // at afresh afterwards.
        g.unlock();
        bool closedNow = false;
        if (takePosted(out, closedNow)) return 0;
        if (closedNow || closed.load()) {
            out.error = EBADF;
            return -1;
        }
        g.lock();
        // With no thread in epoll_wait, the active ones are all busy and socket events would go
        // unseen, so one more joins above the limit. With limit 2 the count becomes 3, and the
        // next active thread to come back steps down at the top.
        if (activeThreads < limit || eventWaiters == 0) {
            ++activeThreads;
            l.active = true;
        } else if (Clock::now() >= deadline) {
            out.error = ETIMEDOUT;
            return -1;
        }
    }
    ++eventWaiters;
    return 1;
}

void PlCompletionQueue::leaveEventWait() {
    std::lock_guard<std::mutex> g(gateLock);
    --eventWaiters;
}

bool PlCompletionQueue::takePosted(PlCompletion& out, bool& closedNow) {
    std::lock_guard<std::mutex> g(postLock);
    // Returns before any draining, so the descriptor stays set and wakes the remaining waiters
    // too.
    if (closed.load()) {
        closedNow = true;
        return false;
    }
    // Several threads may wake for one signal; a late one finds the list empty.
    if (posted.empty()) {
        drainWake();
        return false;
    }
    out = posted.front();
    posted.pop_front();
    if (posted.empty()) drainWake();
    return true;
}

// Returns true when out holds a completion. A direction without a free request only has its ready
// flag set, for the next start call.
bool PlCompletionQueue::handleEvent(PlQueueRegistration registration, uint32_t events,
                                    PlCompletion& out) {
    Entry* e = lockEntry(registration);
    if (!e) return false;
    if (e->cancelled) {
        e->lock.unlock();
        return false;
    }
    bool doRead = false;
    bool doWrite = false;
    // Hang-up and error concern both directions, so pending requests are tried and learn the cause
    // from their own socket call.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        if (e->readOp && !e->readBusy) {
            e->readBusy = true;
            e->readReady = false;
            doRead = true;
        } else {
            e->readReady = true;
        }
    }
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
        if (e->writeOp && !e->writeBusy) {
            e->writeBusy = true;
            e->writeReady = false;
            doWrite = true;
        } else {
            e->writeReady = true;
        }
    }
    e->lock.unlock();

    bool haveRead = doRead && performRead(e, out);
    if (doWrite) {
        PlCompletion w;
        if (performWrite(e, w)) {
            if (!haveRead) {
                out = w;
                return true;
            }
            // out can hold one result, so when both directions finish, the read is returned and
            // the write is kept or posted.
            complete(w);
        }
    }
    return haveRead;
}

// Returns one completion: first the thread's own, then one from its unhandled events, then from a
// new epoll_wait. On false only out.error is set; a negative timeout waits without limit. A
// completion with an error still returns true.
bool PlCompletionQueue::wait(PlCompletion& out, int timeoutMs) {
    if (!opened.load(std::memory_order_acquire) || closed.load()) {
        out.error = EBADF;
        return false;
    }
    LocalCompletions& l = kept;
    if (l.queue != serial) {
        // A thread waits on one queue at a time; what it kept for another one is not ours.
        l = LocalCompletions{};
        l.queue = serial;
    }
    if (l.count > 0) {
        if (l.streak < kLocalStreak) {
            out = l.items[l.head];
            l.head = (l.head + 1) % LocalCompletions::kCapacity;
            --l.count;
            ++l.streak;
            return true;
        }
        // Long enough on its own completions: they go to every waiter, and this thread
        // looks at the sockets and the posted ones.
        spillLocal();
    }
    l.streak = 0;
    for (;;) {
        // The whole batch is used up before epoll is asked again, since that call overwrites the
        // array.
        if (l.eventNext == l.eventCount) {
            l.eventNext = l.eventCount = 0;
            // A concurrency of 0 means no limit. Once admitted, a thread stays counted as active
            // while its caller handles the completion, until admit() or leave() takes it off.
            const bool gated = concurrency.load(std::memory_order_relaxed) != 0;
            if (gated) {
                int admitted = admit(timeoutMs, out);
                if (admitted <= 0) return admitted == 0;
            }
            int n = ::epoll_wait(epollFd, l.events, LocalCompletions::kEventBatch,
                                 timeoutMs < 0 ? -1 : timeoutMs);
            if (gated) leaveEventWait();
            if (n < 0) {
                if (errno == EINTR) continue;
                out.error = errno;
                return false;
            }
            if (n == 0) {
                out.error = ETIMEDOUT;
                return false;
            }
            l.eventCount = n;
        }
        const epoll_event ev = l.events[l.eventNext++];
        if (ev.data.u64 == kWakeToken) {
            bool closedNow = false;
            if (takePosted(out, closedNow)) return true;
            if (closedNow) {
                out.error = EBADF;
                return false;
            }
            // Another thread took the posted completion first.
            continue;
        }
        if (handleEvent(ev.data.u64, ev.events, out)) return true;
    }
}

// Keeps the other status flags, and skips the second call if the flag is already set.
bool plSetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    if (flags & O_NONBLOCK) return true;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Returns 1 when a send may be tried, which includes a socket in error, 0 on timeout or
// interruption, and -1 when poll fails.
int plWaitWritable(int socket, int timeoutMs) {
    pollfd p{socket, POLLOUT, 0};
    int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

// POSIX allows the two codes to differ, so both are tested.
bool plWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}
