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

// Where administrator logins are checked: off the I/O threads, in three lanes of their
// own. Logins with a remembered credential (MavCredentialMemo) take the fast lane, where
// nothing else waits; the checks of established sessions after their account files
// changed take the re-check lane; every other login takes the gate, shared fairly and
// throttled by client address.
//
// An address has at most kMaxRunning check in the gate at a time; its further checks
// wait for their turn (at most kMaxWaiting of them, more are refused), so that no address
// holds up the logins of others. An address with more than kFreeFailures failed logins
// gets its checks spaced: each waits until the previous one's slot plus a delay that
// doubles with every further failure, from kFirstDelayMs up to kMaxDelayMs. A check that
// would wait longer than kMaxWaitMs is refused at once, so the waits of an address and the
// checks it costs stay bounded however many connections it opens. The waits run on the
// scheduler, never on a thread of the service's own. An address's failures are forgotten
// after kForgetMs without one.
//
// The checks whose turn has come run in order of the failures recently seen from their
// address and from its network blocks (IPv4 /24 and /16, IPv6 /64 and /48), the oldest
// first among equals: a client that spreads its failures over many addresses of a block
// does not push the logins of a quiet address back. At most kMaxQueued wait for a login
// thread; when they are that many, a check from a quieter address takes the place of the
// last one from the noisiest, which is refused.
//
// Failed logins are logged (warning kLoginRefused) once per address per kFailureLogMs
// window; the rest are counted, and when the window ends one summary line
// (kLoginFailuresSummarised) gives their count and the number of addresses.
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
    static constexpr size_t kMaxBlocks = 4096;
    static constexpr uint32_t kMaxRunning = 1;
    static constexpr uint32_t kMaxWaiting = 32;
    static constexpr int32_t kThreads = 2;
    static constexpr int32_t kMaxQueued = 512;
    static constexpr int32_t kFastThreads = 2;
    static constexpr int32_t kMaxFastQueued = 256;
    static constexpr int32_t kRecheckThreads = 1;
    static constexpr int32_t kMaxRecheckQueued = 4096;
    static constexpr uint32_t kFailureLogMs = 60000;
    // Addresses whose first failure of a window was logged; the others are only counted.
    static constexpr size_t kMaxLoggedAddresses = 1024;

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
    // The fast lane: an attempt with a remembered credential runs at once on a thread of
    // its own, neither throttled nor queued behind the gate; refused only when that lane
    // is full or stopped.
    void submitRemembered(MavLoginAttempt* attempt);
    // The re-check lane: runs the job (a check of a login already made) apart from the
    // logins; false when refused (the caller keeps the job).
    bool queue(XoThreadPoolHandler* job);
    void recordFailure(const std::string& address);
    // Logs a failed login from the peer (warning with the peer's address and the local
    // time) when it is the address's first in the window, else counts it; the password
    // never reaches the log.
    void logFailure(const XoString& peer);
    // Writes the summary of a window that has ended (the scheduler calls it every
    // second; tests call it with their clock).
    void flushFailureLog();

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
