#pragma once
#include "platform/PlUniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Named shared memory: POSIX shared-memory objects that every process opening the same
// name shares, created with mode 0600 and only ever joined when they belong to the
// effective user.
//
// Lifetime follows the users, not the kernel: every user holds a shared flock on its
// descriptor for as long as it has the object open. The user that closes last (its
// shared lock converts to an exclusive one without waiting) removes the name. An opener
// that gets the exclusive lock at once has no live company: it empties the object, sizes
// it and runs its set-up before anybody else can join, so an object left behind by dead
// processes is reset rather than trusted. Joiners wait for that set-up.
//
// A forked child must not close an object its parent opened (it shares the parent's
// lock); close() therefore leaves the lock alone in any process but the opener.

// The shm_open name of a system-wide name: "/zym.", the letters and digits of
// ZYM_SHM_NAMESPACE and a "." when that is set, then the UTF-8 name, every
// byte other than letters, digits, '.', '_' and '-' written as %XX. Long names are cut
// and completed by a hash of the whole name, so that distinct names stay distinct.
std::string plShmObjectName(const std::string& name);

class PlShm {
public:
    // Runs once on a new (or reset) object, zero-filled, before any other process can
    // join it.
    using SetUp = void (*)(void* base, size_t size, void* context);
    // Tells whether a joined object was set up completely; a false answer makes the
    // opener try again (its creator may have died half-way).
    using Ready = bool (*)(const void* base, size_t size, void* context);

    enum class Result { created, joined, openFailed, mapFailed };

    PlShm() = default;
    PlShm(const PlShm&) = delete;
    PlShm& operator=(const PlShm&) = delete;
    ~PlShm() { close(); }

    // Opens the object of the system-wide name, creating it with `size` bytes when no
    // live process has it open. A joined object keeps its creator's size, which must be
    // at least minimumSize. `ready` may be null (always ready).
    Result open(const std::string& name, size_t size, size_t minimumSize, SetUp setUp, Ready ready,
                void* context);
    // Unmaps and closes; removes the name when no other user is left.
    void close();

    bool isOpen() const { return base != nullptr; }
    void* data() const { return base; }
    size_t size() const { return length; }
    // The error number of the last failed open.
    int error() const { return lastError; }

private:
    void* base = nullptr;
    size_t length = 0;
    PlUniqueFd fd;
    int openerPid = 0;
    int lastError = 0;
    std::string objectName;
};
