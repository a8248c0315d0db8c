#pragma once
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "runtime/XoThreadPool.h"

#include <cstdint>
#include <memory>
#include <string>

class XoEventScheduler;

// One login check of an administrator (the password hash is costly): run() checks and
// answers on a login thread; refuse() answers a login turned away without a check.
class MavLoginAttempt : public XoThreadPoolHandler {
public:
    // logIt is false for a refusal of an address that was logged a moment ago.
    virtual void refuse(bool logIt) = 0;
};

// The login of one connect or request of an owner (a session or a transport), which
// checks it with checkLogin(subject, login text, password, virtual-host name) and refuses
// it with refuseLogin(subject, logIt); the attempt keeps the owner alive.
template <class Owner, class Subject> class MavLoginOf : public MavLoginAttempt {
public:
    MavLoginOf(Owner* owner, const Subject& subject, const XoString& loginText,
               const XoString& password, const XoString& vhost)
        : owner(owner), subject(subject), loginText(loginText), password(password), vhost(vhost) {}
    void run() override { owner->checkLogin(subject, loginText, password, vhost); }
    void refuse(bool logIt) override { owner->refuseLogin(subject, logIt); }

private:
    XoPtr<Owner> owner;
    Subject subject;
    XoString loginText;
    XoString password;
    XoString vhost;
};

// Where administrator logins are checked: off the I/O threads, on a small pool of their
// own, shared fairly and throttled by client address.
//
// An address has at most kMaxRunning check on the pool at a time; its further checks
// wait for their turn (at most kMaxWaiting of them, more are refused), so that no address
// holds up the logins of others. An address with more than kFreeFailures failed logins
// gets its checks spaced: each waits until the previous one's slot plus a delay that
// doubles with every further failure, from kFirstDelayMs up to kMaxDelayMs. A check that
// would wait longer than kMaxWaitMs is refused at once, so the waits of an address and the
// checks it costs stay bounded however many connections it opens. The waits run on the
// scheduler, never on a thread of the service's own. An address's failures are forgotten
// after kForgetMs without one.
class MavLoginGate {
public:
    static constexpr uint32_t kFreeFailures = 3;
    static constexpr uint32_t kFirstDelayMs = 250;
    static constexpr uint32_t kMaxDelayMs = 4000;
    static constexpr uint32_t kMaxWaitMs = 8000;
    static constexpr uint32_t kForgetMs = 60000;
    // A refused check of an address is logged at most this often.
    static constexpr uint32_t kRefusalLogMs = 1000;
    static constexpr size_t kMaxAddresses = 4096;
    static constexpr uint32_t kMaxRunning = 1;
    static constexpr uint32_t kMaxWaiting = 32;
    static constexpr int32_t kThreads = 2;
    static constexpr int32_t kMaxQueued = 512;

    MavLoginGate();
    ~MavLoginGate();
    MavLoginGate(const MavLoginGate&) = delete;
    MavLoginGate& operator=(const MavLoginGate&) = delete;

    // Makes the pool; the delayed checks go to the scheduler (none: they are refused).
    void start(XoEventScheduler* scheduler);
    // Refuses further checks; the queued ones are dropped unrun.
    void stop();

    // Takes the attempt: queued at once or after the address's delay, or refused.
    void submit(const std::string& address, MavLoginAttempt* attempt);
    // Runs the job on a login thread (no throttle: a check of a login already made);
    // false when refused (the caller keeps the job).
    bool queue(XoThreadPoolHandler* job);
    void recordFailure(const std::string& address);
    // Logs a failed login from the peer (warning with the peer's address and the local
    // time); the password never reaches the log.
    static void logFailure(const XoString& peer);

    // The wait the next check of the address would get now (milliseconds).
    uint32_t nextWaitMs(const std::string& address);
    // The delay that a number of failures adds between checks.
    static uint32_t delayFor(uint32_t failures);
    // Tests: the clock in milliseconds (null: the real one).
    using Clock = uint64_t (*)();
    void setClock(Clock clock);

    // What the pool, the delayed checks and the running ones share (MavLoginGate.cpp).
    struct State;

private:
    std::shared_ptr<State> state;
};
