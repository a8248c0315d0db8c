#include "admin/dispatch/MavLoginGate.h"

#include "core/XoMessageIds.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoScheduler.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

struct MavLoginGate::State : std::enable_shared_from_this<State> {
    struct Address {
        uint32_t failures = 0;
        uint64_t lastFailureMs = 0;
        uint64_t nextMs = 0; // the earliest start of the next check
        uint64_t refusalLoggedMs = 0;
        uint32_t running = 0;
        std::deque<MavLoginAttempt*> waiting;
    };

    std::mutex lock;
    std::map<std::string, Address> addresses;
    std::unique_ptr<XoThreadPool> pool;
    XoEventScheduler* scheduler = nullptr;
    bool stopped = true;
    Clock clock = nullptr;

    uint64_t now() const { return clock ? clock() : xoTickCount64(); }

    // Under the lock: the entry of the address, made when needed; null when the table is
    // full of addresses with checks under way.
    Address* entryLocked(const std::string& address, uint64_t nowMs) {
        auto it = addresses.find(address);
        if (it == addresses.end()) {
            if (addresses.size() >= kMaxAddresses) {
                // The idle address whose last failure lies furthest back makes room.
                auto oldest = addresses.end();
                for (auto a = addresses.begin(); a != addresses.end(); ++a) {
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
        if (e.failures == 0 && e.running == 0 && e.waiting.empty() && e.nextMs <= nowMs)
            addresses.erase(it);
    }

    void refuse(MavLoginAttempt* attempt, bool logIt) {
        attempt->refuse(logIt);
        delete attempt;
    }

    // Hands the attempt (counted as running) to the pool; false when the pool refuses it.
    bool enqueue(const std::string& address, MavLoginAttempt* attempt);

    // The attempt's slot has come: it runs when its address has room, else waits its turn.
    void admit(const std::string& address, MavLoginAttempt* attempt) {
        bool run = false;
        {
            std::lock_guard<std::mutex> g(lock);
            Address* e = stopped ? nullptr : entryLocked(address, now());
            if (e && e->running < kMaxRunning) {
                ++e->running;
                run = true;
            } else if (e && e->waiting.size() < kMaxWaiting) {
                e->waiting.push_back(attempt);
                return;
            }
        }
        if (!run) {
            refuse(attempt, true);
            return;
        }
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
                ++e.running;
            } else {
                dropIfIdleLocked(address, now());
            }
        }
        if (next && !enqueue(address, next)) {
            refuse(next, true);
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

    MavLoginAttempt* take() {
        std::lock_guard<std::mutex> g(lock);
        return attempt.release();
    }
};

// A check on the pool; its address learns when it has ended.
class RunningAttempt : public XoThreadPoolHandler {
public:
    explicit RunningAttempt(CarriedAttempt* carried) : carried(carried) {}
    void run() override {
        std::unique_ptr<MavLoginAttempt> attempt(carried->take());
        attempt->run();
        attempt.reset();
        carried->state->finished(carried->address);
    }
    MavLoginAttempt* release() { return carried->take(); }

private:
    std::unique_ptr<CarriedAttempt> carried;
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

bool MavLoginGate::State::enqueue(const std::string& address, MavLoginAttempt* attempt) {
    auto* job = new RunningAttempt(new CarriedAttempt(shared_from_this(), address, attempt));
    {
        std::lock_guard<std::mutex> g(lock);
        if (!stopped && pool && pool->enqueue(job)) return true;
    }
    // The caller keeps the attempt.
    (void)job->release();
    delete job;
    return false;
}

MavLoginGate::MavLoginGate() : state(std::make_shared<State>()) {}

MavLoginGate::~MavLoginGate() {
    stop();
}

void MavLoginGate::start(XoEventScheduler* scheduler) {
    std::lock_guard<std::mutex> g(state->lock);
    state->scheduler = scheduler;
    state->stopped = false;
    if (!state->pool)
        state->pool = std::make_unique<XoThreadPool>(kThreads, kThreads, kMaxQueued, 60000, false);
}

void MavLoginGate::stop() {
    std::unique_ptr<XoThreadPool> pool;
    std::vector<MavLoginAttempt*> dropped;
    {
        std::lock_guard<std::mutex> g(state->lock);
        state->stopped = true;
        state->scheduler = nullptr;
        pool = std::move(state->pool);
        for (auto& [address, entry] : state->addresses) {
            dropped.insert(dropped.end(), entry.waiting.begin(), entry.waiting.end());
            entry.waiting.clear();
        }
    }
    for (MavLoginAttempt* attempt : dropped)
        delete attempt;
    // A pool whose workers outlive the wait is left to them rather than deleted under
    // them.
    if (pool && !pool->shutdown(false, 10000)) (void)pool.release();
}

void MavLoginGate::setClock(Clock c) {
    std::lock_guard<std::mutex> g(state->lock);
    state->clock = c;
}

uint32_t MavLoginGate::delayFor(uint32_t failures) {
    if (failures <= kFreeFailures) return 0;
    const uint32_t doublings = std::min<uint32_t>(failures - kFreeFailures - 1, 16);
    return std::min<uint64_t>(uint64_t(kFirstDelayMs) << doublings, kMaxDelayMs);
}

void MavLoginGate::submit(const std::string& address, MavLoginAttempt* attempt) {
    if (!attempt) return;
    uint64_t waitMs = 0;
    bool refused = false;
    bool logRefusal = true;
    {
        std::lock_guard<std::mutex> g(state->lock);
        const uint64_t t = state->now();
        State::Address* entry = state->stopped ? nullptr : state->entryLocked(address, t);
        const uint64_t start = entry ? std::max(t, entry->nextMs) : t;
        if (!entry) {
            refused = true;
        } else if (start - t > kMaxWaitMs) {
            refused = true;
            logRefusal = entry->refusalLoggedMs == 0 || t - entry->refusalLoggedMs >= kRefusalLogMs;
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
    XoPtr<DelayedAttempt> delayed(new DelayedAttempt(new CarriedAttempt(state, address, attempt)));
    int32_t id = -1;
    {
        std::lock_guard<std::mutex> g(state->lock);
        if (!state->stopped && state->scheduler)
            id = state->scheduler->addPeriodicEvent(static_cast<double>(waitMs), false,
                                                    IXoScheduleHandlerPtr(delayed.get()), 0, -1);
    }
    if (id != -1) return;
    // Not scheduled (no scheduler, or stopping): refused rather than checked early.
    if (MavLoginAttempt* taken = delayed->take()) state->refuse(taken, true);
}

bool MavLoginGate::queue(XoThreadPoolHandler* job) {
    std::lock_guard<std::mutex> g(state->lock);
    return !state->stopped && state->pool && state->pool->enqueue(job);
}

void MavLoginGate::recordFailure(const std::string& address) {
    std::lock_guard<std::mutex> g(state->lock);
    const uint64_t t = state->now();
    State::Address* entry = state->entryLocked(address, t);
    if (!entry) return;
    if (entry->failures < 0xFFFF) ++entry->failures;
    entry->lastFailureMs = t;
}

uint32_t MavLoginGate::nextWaitMs(const std::string& address) {
    std::lock_guard<std::mutex> g(state->lock);
    auto it = state->addresses.find(address);
    if (it == state->addresses.end()) return 0;
    const uint64_t t = state->now();
    return it->second.nextMs > t ? static_cast<uint32_t>(it->second.nextMs - t) : 0;
}

void MavLoginGate::logFailure(const XoString& peer) {
    std::time_t t = std::time(nullptr);
    std::tm parts{};
    localtime_r(&t, &parts);
    char text[128];
    const size_t n = std::strftime(text, sizeof text, "%c", &parts);
    DiagnosticLogger::getLogger()->log(WarningMessage(zym::msgcat::kAdministration,
                                                      zym::msg::kLoginRefused, peer,
                                                      XoString(text, static_cast<int>(n))),
                                       1);
}
