/*
 * Paces password checks by client address, runs them on thread pools and condenses failed logins
 * in the log. submit reserves a start time, admit applies the address's running limit, enqueue
 * ranks the check, runNext runs the best one and finished passes the slot on. The gate begins
 * stopped and refuses attempts until start. Jobs and delayed attempts share ownership of the
 * state, so it can outlive the gate. One mutex guards tables and pools, another the failure
 * window, and the two are not held together.
 */
#include "admin/dispatch/MavLoginGate.h"

#include "core/XoMessageIds.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoScheduler.h"
#include "runtime/XoTimeValue.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace {

// The local time in the "%c" form.
XoString localTimeText(std::time_t t) {
    std::tm parts{};
    localtime_r(&t, &parts);
    char text[128];
    // The length is passed on because the buffer's content is unspecified when strftime returns 0
    // for a text that does not fit.
    const size_t n = std::strftime(text, sizeof text, "%c", &parts);
    return XoString(text, static_cast<int>(n));
}

// The network blocks of an address text: IPv4 /24 and /16, IPv6 /64 and /48; none for a
// text that is no address.
std::vector<std::string> blocksOf(const std::string& address) {
    std::vector<std::string> out;
    uint8_t bytes[16];
    char text[INET6_ADDRSTRLEN];
    const bool v6 = address.find(':') != std::string::npos;
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) return out;
    for (int bits : v6 ? std::vector<int>{64, 48} : std::vector<int>{24, 16}) {
        uint8_t masked[16] = {};
        // Copies the whole bytes of the prefix and leaves the rest zero: /24 keeps 3 of 4 bytes,
        // /48 keeps 6 of 16. Addresses of one block thus give the same text, which serves as the
        // map key.
        std::copy(bytes, bytes + bits / 8, masked);
        if (::inet_ntop(v6 ? AF_INET6 : AF_INET, masked, text, sizeof text))
            out.push_back(std::string(text) + "/" + std::to_string(bits));
    }
    return out;
}

} // namespace

// Shared ownership is needed because enqueue makes pool jobs that hold the state themselves.
struct MavLoginGate::State : std::enable_shared_from_this<State> {
    struct Address {
        uint32_t failures = 0;
        uint64_t lastFailureMs = 0;
        uint64_t nextMs = 0; // the earliest start of the next check
        // 0 means that no refusal has been logged since the failures were last forgotten.
        uint64_t refusalLoggedMs = 0;
        // Counts checks that sit in ready as well as those being run: the slot is taken before
        // enqueue and given back by finished.
        uint32_t running = 0;
        // Owns its attempts through raw pointers; whoever takes one out must pass it on, refuse it
        // or delete it.
        std::deque<MavLoginAttempt*> waiting;
    };

    // Failures of a network block.
    struct Block {
        uint32_t failures = 0;
        uint64_t lastFailureMs = 0;
    };
    // A check whose turn has come, waiting for a login thread.
    struct Ready {
        std::string address;
        MavLoginAttempt* attempt;
    };
    // The failed logins of the current log window.
    struct FailureWindow {
        uint64_t startMs = 0; // 0: no window open
        std::time_t startTime = 0;
        std::map<std::string, uint32_t> counted; // address -> failures not logged
        uint64_t notLogged = 0;
        uint64_t untracked = 0; // failures of addresses past kMaxLoggedAddresses
    };

    std::mutex lock;
    std::map<std::string, Address> addresses;
    std::map<std::string, Block> blocks;
    // By (score, arrival): the first runs next.
    std::map<std::pair<uint64_t, uint64_t>, Ready> ready;
    // Breaks ties between equal scores, so that those run in order of arrival, and keeps the keys
    // of ready unique.
    uint64_t arrivals = 0;
    std::unique_ptr<XoThreadPool> pool;
    std::unique_ptr<XoThreadPool> fastPool;
    std::unique_ptr<XoThreadPool> recheckPool;
    XoEventScheduler* scheduler = nullptr;
    int32_t flushEventId = -1;
    bool stopped = true;
    // Atomic because the failure log reads the time without holding lock.
    std::atomic<Clock> clock{nullptr};
    std::mutex logLock;
    FailureWindow window;

    uint64_t now() const {
        const Clock c = clock.load();
        return c ? c() : xoTickCount64();
    }

    // Under the lock: the entry of the address, made when needed; null when the table is
    // full of addresses with checks under way.
    Address* entryLocked(const std::string& address, uint64_t nowMs) {
        auto it = addresses.find(address);
        if (it == addresses.end()) {
            if (addresses.size() >= kMaxAddresses) {
                // The idle address whose last failure lies furthest back makes room.
                auto oldest = addresses.end();
                for (auto a = addresses.begin(); a != addresses.end(); ++a) {
                    // A busy address must keep its entry: finished looks it up to give back the
                    // slot, and erasing it would lose the attempts in waiting.
                    if (a->second.running != 0 || !a->second.waiting.empty()) continue;
                    if (oldest == addresses.end() ||
                        a->second.lastFailureMs < oldest->second.lastFailureMs)
                        oldest = a;
                }
                if (oldest == addresses.end()) return nullptr;
                addresses.erase(oldest);
            }
            it = addresses.emplace(address, Address()).first;
        }
        Address& entry = it->second;
        // Old failures are forgotten only after the reserved start has passed too, so a long delay
        // is not cut short by the count expiring.
        if (entry.failures > 0 && nowMs >= entry.nextMs &&
            nowMs - entry.lastFailureMs > kForgetMs) {
            entry.failures = 0;
            entry.refusalLoggedMs = 0;
        }
        return &entry;
    }

    // Under the lock: an address with nothing to remember goes.
    void dropIfIdleLocked(const std::string& address, uint64_t nowMs) {
        auto it = addresses.find(address);
        if (it == addresses.end()) return;
        const Address& e = it->second;
        // An address with failures stays, to be cleared or evicted by entryLocked later; dropping
        // it here would reset its delay.
        if (e.failures == 0 && e.running == 0 && e.waiting.empty() && e.nextMs <= nowMs)
            addresses.erase(it);
    }

    // Takes ownership of the attempt. Callers release the lock first, so the attempt's own code
    // does not run under it.
    void refuse(MavLoginAttempt* attempt, bool logIt) {
        attempt->refuse(logIt);
        delete attempt;
    }

    // Hands the attempt (counted as running) to the pool; false when it was refused.
    bool enqueue(const std::string& address, MavLoginAttempt* attempt);
    // Runs the best of the ready checks (a job of the pool).
    void runNext();
    // Writes the summary of the failure log's window once it has ended (at once when
    // the gate has stopped).
    void flushLog();

    // Under the lock: the failures recently seen from the address and its blocks.
    uint64_t scoreLocked(const std::string& address, uint64_t nowMs) {
        // recordFailure counts a failure for the address and for its blocks, so the address's own
        // failures weigh more than once. With 3 of its own, 5 in the narrow block and 9 in the
        // wide one, the score is 17. A text that is no address has no blocks and scores its own
        // failures alone.
        uint64_t score = 0;
        auto it = addresses.find(address);
        if (it != addresses.end() && nowMs - it->second.lastFailureMs <= kForgetMs)
            score += it->second.failures;
        for (const std::string& block : blocksOf(address)) {
            auto b = blocks.find(block);
            if (b != blocks.end() && nowMs - b->second.lastFailureMs <= kForgetMs)
                score += b->second.failures;
        }
        return score;
    }

    // Under the lock: a failure of the block.
    void blockFailureLocked(const std::string& block, uint64_t nowMs) {
        auto it = blocks.find(block);
        if (it == blocks.end()) {
            if (blocks.size() >= kMaxBlocks) {
                // Unlike an address, a block has no checks attached, so the one with the oldest
                // failure can go without further tests.
                auto oldest = std::min_element(
                    blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
                        return a.second.lastFailureMs < b.second.lastFailureMs;
                    });
                blocks.erase(oldest);
            }
            it = blocks.emplace(block, Block()).first;
        }
        Block& b = it->second;
        if (nowMs - b.lastFailureMs > kForgetMs) b.failures = 0;
        // Stops at 65535, which also keeps the sum in scoreLocked small.
        if (b.failures < 0xFFFF) ++b.failures;
        b.lastFailureMs = nowMs;
    }

    // The attempt's slot has come: it runs when its address has room, else waits its turn.
    void admit(const std::string& address, MavLoginAttempt* attempt) {
        bool run = false;
        {
            std::lock_guard<std::mutex> g(lock);
            // A stopped gate and a full table both give null here, and the attempt is then refused
            // below.
            Address* e = stopped ? nullptr : entryLocked(address, now());
            if (e && e->running < kMaxRunning) {
                ++e->running;
                run = true;
            } else if (e && e->waiting.size() < kMaxWaiting) {
                // From here the waiting line owns the attempt, and finished or stop will take it
                // out.
                e->waiting.push_back(attempt);
                return;
            }
        }
        if (!run) {
            refuse(attempt, true);
            return;
        }
        // enqueue locks the same non-recursive mutex, so the block above must have ended. When it
        // fails, the attempt is still owned here and its slot must be returned through finished,
        // or the address would lose that slot for good.
        if (!enqueue(address, attempt)) {
            refuse(attempt, true);
            finished(address);
        }
    }

    // A check of the address ended: the next one waiting runs.
    void finished(const std::string& address) {
        MavLoginAttempt* next = nullptr;
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = addresses.find(address);
            if (it == addresses.end()) return;
            Address& e = it->second;
            if (e.running > 0) --e.running;
            if (!stopped && !e.waiting.empty()) {
                next = e.waiting.front();
                e.waiting.pop_front();
                // The freed slot passes to the next attempt under the same lock, so a newcomer in
                // admit cannot take it in between.
                ++e.running;
            } else {
                dropIfIdleLocked(address, now());
            }
        }
        if (next && !enqueue(address, next)) {
            refuse(next, true);
            // The slot of the refused attempt is returned in turn. Each round takes one attempt
            // off the waiting line and ends when one is queued or none is left.
            finished(address);
        }
    }
};

namespace {

// An attempt on its way, with its address and the gate's state; the attempt is dropped
// unrun when its way ends first (the pool or the scheduler stops).
struct CarriedAttempt {
    CarriedAttempt(std::shared_ptr<MavLoginGate::State> state, std::string address,
                   MavLoginAttempt* attempt)
        : state(std::move(state)), address(std::move(address)), attempt(attempt) {}
    std::shared_ptr<MavLoginGate::State> state;
    std::string address;
    std::mutex lock;
    std::unique_ptr<MavLoginAttempt> attempt;

    // Gives the attempt out once; a second caller gets null. The scheduler's event and submit's
    // fallback can therefore both ask without running or freeing it twice.
    MavLoginAttempt* take() {
        std::lock_guard<std::mutex> g(lock);
        return attempt.release();
    }
};

// A turn of a login thread: runs the best check ready then.
class NextAttempt : public XoThreadPoolHandler {
public:
    explicit NextAttempt(std::shared_ptr<MavLoginGate::State> state) : state(std::move(state)) {}
    void run() override { state->runNext(); }

private:
    std::shared_ptr<MavLoginGate::State> state;
};

// An attempt of the fast lane.
class RememberedAttempt : public XoThreadPoolHandler {
public:
    explicit RememberedAttempt(MavLoginAttempt* attempt) : attempt(attempt) {}
    void run() override { attempt->run(); }
    // Lets submitRemembered take the attempt back, to refuse it, when the pool does not accept the
    // job.
    MavLoginAttempt* release() { return attempt.release(); }

private:
    std::unique_ptr<MavLoginAttempt> attempt;
};

// The failure log's window check, every second; nothing once the gate is gone.
class FailureLogFlush : public IXoScheduleHandler {
public:
    explicit FailureLogFlush(const std::shared_ptr<MavLoginGate::State>& state) : state(state) {}
    int32_t onEvent() override {
        // The weak pointer keeps the periodic event from holding the state alive.
        if (auto s = state.lock()) s->flushLog();
        return 0;
    }

private:
    std::weak_ptr<MavLoginGate::State> state;
};

// A check that waits for its address's slot.
class DelayedAttempt : public IXoScheduleHandler {
public:
    explicit DelayedAttempt(CarriedAttempt* carried) : carried(carried) {}
    int32_t onEvent() override {
        if (MavLoginAttempt* taken = carried->take())
            carried->state->admit(carried->address, taken);
        return 0;
    }
    MavLoginAttempt* take() { return carried->take(); }

private:
    std::unique_ptr<CarriedAttempt> carried;
};

} // namespace

// On true the attempt belongs to ready; on false it stays with the caller, who must refuse it and
// return the slot. Either way the caller must not hold the lock.
bool MavLoginGate::State::enqueue(const std::string& address, MavLoginAttempt* attempt) {
    Ready evicted{std::string(), nullptr};
    {
        std::lock_guard<std::mutex> g(lock);
        if (stopped || !pool) return false;
        // Lower pairs run first: score 0 with arrival 8 goes before score 4 with arrival 3.
        const std::pair<uint64_t, uint64_t> place(scoreLocked(address, now()), ++arrivals);
        if (ready.size() >= static_cast<size_t>(kMaxQueued)) {
            // Full: the last check of the noisiest address makes room for a quieter one.
            auto last = std::prev(ready.end());
            // A tie is refused as well, since the newcomer arrived later. If the last entry scores
            // 12, a newcomer with 12 is turned away and one with 11 takes its place.
            if (last->first.first <= place.first) return false;
            evicted = last->second;
            ready.erase(last);
            // No new job is queued: the evicted check's job is still in the pool and will run
            // whatever is best at its turn. This keeps one job for each ready check.
            ready.emplace(place, Ready{address, attempt});
        } else {
            auto job = std::make_unique<NextAttempt>(shared_from_this());
            // The job enters the pool before the check enters ready, but a worker that starts at
            // once waits in runNext for this lock and so finds the check.
            if (!pool->enqueue(job.get())) return false;
            (void)job.release();
            ready.emplace(place, Ready{address, attempt});
        }
    }
    if (evicted.attempt) {
        refuse(evicted.attempt, true);
        // The evicted check held a running slot of its own address, which may let another attempt
        // of that address in.
        finished(evicted.address);
    }
    return true;
}

void MavLoginGate::State::runNext() {
    Ready next{std::string(), nullptr};
    {
        std::lock_guard<std::mutex> g(lock);
        // Jobs can outlast their checks, because stop empties ready before it shuts the pool down.
        if (ready.empty()) return;
        next = ready.begin()->second;
        ready.erase(ready.begin());
    }
    std::unique_ptr<MavLoginAttempt> attempt(next.attempt);
    attempt->run();
    // The attempt is destroyed before its slot is passed on, so it no longer exists when the
    // address's next check is queued.
    attempt.reset();
    finished(next.address);
}

MavLoginGate::MavLoginGate() : state(std::make_shared<State>()) {}

MavLoginGate::~MavLoginGate() {
    stop();
}

// Repeating the call keeps existing pools and the flush event; after stop, which moved them out,
// it makes new ones. A null scheduler is accepted, but then there is no periodic summary and
// submit refuses attempts that would have to wait.
void MavLoginGate::start(XoEventScheduler* scheduler) {
    std::lock_guard<std::mutex> g(state->lock);
    state->scheduler = scheduler;
    state->stopped = false;
    if (!state->pool)
        state->pool = std::make_unique<XoThreadPool>(kThreads, kThreads, kMaxQueued, 60000, false);
    if (!state->fastPool)
        state->fastPool = std::make_unique<XoThreadPool>(kFastThreads, kFastThreads, kMaxFastQueued,
                                                         60000, false);
    if (!state->recheckPool)
        state->recheckPool = std::make_unique<XoThreadPool>(kRecheckThreads, kRecheckThreads,
                                                            kMaxRecheckQueued, 60000, false);
    if (scheduler && state->flushEventId == -1)
        state->flushEventId = scheduler->addPeriodicEvent(
            1000.0, true, IXoScheduleHandlerPtr(new FailureLogFlush(state)), 0, -1);
}

// Takes pools, event and queued attempts out under the lock and ends them after releasing it:
// workers that finish a check need the lock, so waiting for them while holding it would block both
// sides. Queued attempts are deleted without a refusal. A second call, such as the destructor's,
// finds nothing left to end. Delayed attempts that come due later are refused by admit.
void MavLoginGate::stop() {
    std::unique_ptr<XoThreadPool> pools[3];
    std::vector<MavLoginAttempt*> dropped;
    XoEventScheduler* scheduler = nullptr;
    int32_t flushEventId = -1;
    {
        std::lock_guard<std::mutex> g(state->lock);
        state->stopped = true;
        scheduler = state->scheduler;
        flushEventId = state->flushEventId;
        state->scheduler = nullptr;
        state->flushEventId = -1;
        pools[0] = std::move(state->pool);
        pools[1] = std::move(state->fastPool);
        pools[2] = std::move(state->recheckPool);
        for (auto& [address, entry] : state->addresses) {
            dropped.insert(dropped.end(), entry.waiting.begin(), entry.waiting.end());
            entry.waiting.clear();
        }
        for (auto& [place, r] : state->ready)
            dropped.push_back(r.attempt);
        state->ready.clear();
    }
    if (scheduler && flushEventId != -1) scheduler->removeEvent(flushEventId);
    for (MavLoginAttempt* attempt : dropped)
        delete attempt;
    // A pool whose workers outlive the wait is left to them rather than deleted under
    // them.
    for (auto& pool : pools)
        if (pool && !pool->shutdown(false, 10000)) (void)pool.release();
    // With stopped set, the open window is written at once instead of after its full length.
    flushFailureLog();
}

void MavLoginGate::setClock(Clock c) {
    std::lock_guard<std::mutex> g(state->lock);
    state->clock = c;
}

// The first failure past the free ones costs kFirstDelayMs, the second twice and the third four
// times that, up to kMaxDelayMs. Doublings end at 16 and the shift is done in 64 bits, so a count
// of 65535 cannot overflow it.
uint32_t MavLoginGate::delayFor(uint32_t failures) {
    if (failures <= kFreeFailures) return 0;
    const uint32_t doublings = std::min<uint32_t>(failures - kFreeFailures - 1, 16);
    return std::min<uint64_t>(uint64_t(kFirstDelayMs) << doublings, kMaxDelayMs);
}

// Takes ownership of the attempt, which ends up run, refused or deleted. The start time is
// reserved under the lock, but admission, refusal and scheduling follow after it is released.
void MavLoginGate::submit(const std::string& address, MavLoginAttempt* attempt) {
    if (!attempt) return;
    uint64_t waitMs = 0;
    bool refused = false;
    bool logRefusal = true;
    {
        std::lock_guard<std::mutex> g(state->lock);
        const uint64_t t = state->now();
        State::Address* entry = state->stopped ? nullptr : state->entryLocked(address, t);
        // The start is now or the reserved time, whichever is later. At time 1000 with nextMs 4000
        // and a delay of 2000, the attempt waits 3000 and nextMs becomes 6000.
        const uint64_t start = entry ? std::max(t, entry->nextMs) : t;
        if (!entry) {
            refused = true;
        } else if (start - t > kMaxWaitMs) {
            // A refused attempt leaves nextMs alone, so repeated tries do not push the next start
            // further away.
            refused = true;
            logRefusal = entry->refusalLoggedMs == 0 || t - entry->refusalLoggedMs >= kRefusalLogMs;
            // At least 1, because 0 stands for no logged refusal.
            if (logRefusal) entry->refusalLoggedMs = std::max<uint64_t>(t, 1);
        } else {
            entry->nextMs = start + delayFor(entry->failures);
            waitMs = start - t;
        }
    }
    if (refused) {
        state->refuse(attempt, logRefusal);
        return;
    }
    if (waitMs == 0) {
        state->admit(address, attempt);
        return;
    }
    // The local pointer keeps the handler reachable, so that the attempt can be taken back below
    // when it was not scheduled.
    XoPtr<DelayedAttempt> delayed(new DelayedAttempt(new CarriedAttempt(state, address, attempt)));
    int32_t id = -1;
    {
        std::lock_guard<std::mutex> g(state->lock);
        // Checked again because the gate may have stopped since the first lock was released.
        if (!state->stopped && state->scheduler)
            id = state->scheduler->addPeriodicEvent(static_cast<double>(waitMs), false,
                                                    IXoScheduleHandlerPtr(delayed.get()), 0, -1);
    }
    if (id != -1) return;
    // Not scheduled (no scheduler, or stopping): refused rather than checked early.
    if (MavLoginAttempt* taken = delayed->take()) state->refuse(taken, true);
}

// Has no address, so it is neither delayed nor ranked, and its own pool keeps it from waiting
// behind the checks in ready.
void MavLoginGate::submitRemembered(MavLoginAttempt* attempt) {
    if (!attempt) return;
    auto job = std::make_unique<RememberedAttempt>(attempt);
    {
        std::lock_guard<std::mutex> g(state->lock);
        if (!state->stopped && state->fastPool && state->fastPool->enqueue(job.get())) {
            (void)job.release();
            return;
        }
    }
    state->refuse(job->release(), true);
}

// On false the job has not been taken and remains the caller's.
bool MavLoginGate::queue(XoThreadPoolHandler* job) {
    std::lock_guard<std::mutex> g(state->lock);
    return !state->stopped && state->recheckPool && state->recheckPool->enqueue(job);
}

// Leaves nextMs as it is: the higher count lengthens the delay that the next accepted submit
// reserves.
void MavLoginGate::recordFailure(const std::string& address) {
    std::lock_guard<std::mutex> g(state->lock);
    const uint64_t t = state->now();
    // Blocks are counted first, so the failure still raises their score when the address table has
    // no room.
    for (const std::string& block : blocksOf(address))
        state->blockFailureLocked(block, t);
    State::Address* entry = state->entryLocked(address, t);
    if (!entry) return;
    if (entry->failures < 0xFFFF) ++entry->failures;
    entry->lastFailureMs = t;
}

// Only reads: an unknown address gives 0 and gets no entry.
uint32_t MavLoginGate::nextWaitMs(const std::string& address) {
    std::lock_guard<std::mutex> g(state->lock);
    auto it = state->addresses.find(address);
    if (it == state->addresses.end()) return 0;
    const uint64_t t = state->now();
    return it->second.nextMs > t ? static_cast<uint32_t>(it->second.nextMs - t) : 0;
}

void MavLoginGate::logFailure(const XoString& peer) {
    // Closes a window that has ended, so this failure opens a new one and is logged in full again.
    flushFailureLog();
    const std::string address = peer.toUtf8().c_str();
    bool first = false;
    {
        std::lock_guard<std::mutex> g(state->logLock);
        State::FailureWindow& w = state->window;
        if (w.startMs == 0) {
            // At least 1, because 0 marks a closed window.
            w.startMs = std::max<uint64_t>(state->now(), 1);
            w.startTime = std::time(nullptr);
        }
        auto it = w.counted.find(address);
        // The first failure of an address in a window is logged itself and starts at 0. Five
        // failures of one address give one full line and 4 left for the summary.
        if (it == w.counted.end() && w.counted.size() < kMaxLoggedAddresses) {
            w.counted.emplace(address, 0);
            first = true;
        } else if (it == w.counted.end()) {
            // The table of addresses is full: the failure is counted in the total, but its address
            // is not kept.
            ++w.notLogged;
            ++w.untracked;
        } else {
            ++w.notLogged;
            ++it->second;
        }
    }
    if (!first) return;
    DiagnosticLogger::getLogger()->log(WarningMessage(zym::msgcat::kAdministration,
                                                      zym::msg::kLoginRefused, peer,
                                                      localTimeText(std::time(nullptr))),
                                       1);
}

void MavLoginGate::flushFailureLog() {
    state->flushLog();
}

void MavLoginGate::State::flushLog() {
    FailureWindow ended;
    {
        // Reads the flag and releases lock before logLock is taken, so no order between the two
        // mutexes is needed.
        const bool stopping = [&] {
            std::lock_guard<std::mutex> g(lock);
            return stopped;
        }();
        std::lock_guard<std::mutex> g(logLock);
        if (window.startMs == 0) return;
        if (!stopping && now() - window.startMs < kFailureLogMs) return;
        ended = std::move(window);
        // A move leaves the plain numbers in place, so without the reset startMs would still mark
        // the old window as open.
        window = FailureWindow();
    }
    // Nothing is left to summarise when each failure of the window was logged when it happened.
    if (ended.notLogged == 0) return;
    // Untracked addresses count as one, since their number is not known. Counts of 3, 0 and 1 with
    // 2 untracked failures give 6 failures from 3 addresses; the address with 0 was already logged
    // in full.
    uint64_t addresses = ended.untracked > 0 ? 1 : 0;
    for (const auto& [address, count] : ended.counted)
        addresses += count > 0;
    DiagnosticLogger::getLogger()->log(
        WarningMessage(zym::msgcat::kAdministration, zym::msg::kLoginFailuresSummarised,
                       XoString::fromInt64(static_cast<int64_t>(ended.notLogged)),
                       XoString::fromInt64(static_cast<int64_t>(addresses)),
                       localTimeText(ended.startTime), localTimeText(std::time(nullptr))),
        1);
}
