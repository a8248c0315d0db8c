#pragma once
#include <mutex>

namespace sounder {

// The re-entrant lock of the client (a critical section).
class ClientLock {
public:
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

private:
    std::recursive_mutex mutex;
};

// Holds a ClientLock for its scope.
class ClientLockGuard {
public:
    explicit ClientLockGuard(ClientLock& lock) : held(lock) { held.lock(); }
    ~ClientLockGuard() { held.unlock(); }
    ClientLockGuard(const ClientLockGuard&) = delete;
    ClientLockGuard& operator=(const ClientLockGuard&) = delete;

private:
    ClientLock& held;
};

} // namespace sounder
