#include "platform/PlShm.h"

#include "platform/PlFile.h"
#include "platform/PlThread.h"
#include "platform/PlUniqueFd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

constexpr size_t kMaxObjectName = 200;
constexpr int kOpenAttempts = 100;

// False once the object's name has been removed (its last user closed it meanwhile).
bool isLinked(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// True when the name still leads to the object behind fd.
bool nameLeadsTo(const std::string& name, int fd) {
    struct stat mine, named;
    if (::fstat(fd, &mine) != 0) return false;
    int other = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (other < 0) return false;
    bool same =
        ::fstat(other, &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
    ::close(other);
    return same;
}

} // namespace

std::string plShmObjectName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "/zym.";
    // Test runs set a namespace of their own, so that parallel services share no object.
    static const std::string space = [] {
        const char* v = std::getenv("ZYM_SHM_NAMESPACE");
        std::string text;
        for (const char* p = v ? v : ""; *p && text.size() < 32; ++p)
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
                text += *p;
        if (!text.empty()) text += '.';
        return text;
    }();
    out += space;
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '_' || c == '-';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > kMaxObjectName) {
        uint64_t h = 1469598103934665603ull; // FNV-1a over the whole name
        for (unsigned char c : name)
            h = (h ^ c) * 1099511628211ull;
        char tail[20];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        out.resize(kMaxObjectName - 17);
        out += tail;
    }
    return out;
}

PlShm::Result PlShm::open(const std::string& name, size_t size, size_t minimumSize, SetUp setUp,
                          Ready ready, void* context) {
    close();
    objectName = plShmObjectName(name);
    if (size < minimumSize || size == 0) {
        lastError = EINVAL;
        return Result::openFailed;
    }
    // Ends an attempt with error; the descriptor of the attempt closes with it.
    auto fail = [this](int error, Result result = Result::openFailed) {
        lastError = error;
        return result;
    };
    // Ends a failed creation: the name goes too.
    auto failCreation = [this, &fail](int error, Result result = Result::openFailed) {
        ::shm_unlink(objectName.c_str());
        return fail(error, result);
    };
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        PlUniqueFd f(::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!f.isOpen() && errno == EINTR) continue;
        if (!f.isOpen()) return fail(errno);
        struct stat st;
        if (::fstat(f.get(), &st) != 0) return fail(errno);
        // Another user's object (planted under our name) is never joined.
        if (st.st_uid != ::geteuid()) return fail(EACCES);
        if ((st.st_mode & 0777) != 0600 && ::fchmod(f.get(), 0600) != 0) return fail(errno);

        if (plTryLockFile(f.get(), PlFileLock::exclusive) == 0) {
            // Nobody else has it open: (re)create it.
            if (!isLinked(f.get())) continue;
            if (::ftruncate(f.get(), 0) != 0 || ::ftruncate(f.get(), static_cast<off_t>(size)) != 0)
                return failCreation(errno);
            void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.get(), 0);
            if (p == MAP_FAILED) return failCreation(errno, Result::mapFailed);
            if (setUp) setUp(p, size, context);
            // The conversion is not atomic; a joiner that slips in finds the set-up done.
            if (plLockFile(f.get(), PlFileLock::shared) != 0 || !isLinked(f.get())) {
                ::munmap(p, size);
                continue;
            }
            base = p;
            length = size;
            fd = std::move(f);
            openerPid = ::getpid();
            return Result::created;
        }
        if (errno != EWOULDBLOCK) return fail(errno);

        // In use: wait for a set-up in progress, then join.
        if (plLockFile(f.get(), PlFileLock::shared) != 0) return fail(errno);
        if (!isLinked(f.get())) continue;
        if (::fstat(f.get(), &st) != 0 || st.st_size < 0 ||
            static_cast<uint64_t>(st.st_size) < minimumSize)
            return fail(EINVAL);
        size_t actual = static_cast<size_t>(st.st_size);
        void* p = ::mmap(nullptr, actual, PROT_READ | PROT_WRITE, MAP_SHARED, f.get(), 0);
        if (p == MAP_FAILED) return fail(errno, Result::mapFailed);
        if (ready && !ready(p, actual, context)) {
            ::munmap(p, actual);
            f.reset();
            plSleepMs(1 + attempt % 4);
            continue;
        }
        base = p;
        length = actual;
        fd = std::move(f);
        openerPid = ::getpid();
        return Result::joined;
    }
    lastError = EAGAIN;
    return Result::openFailed;
}

void PlShm::close() {
    if (base) ::munmap(base, length);
    base = nullptr;
    length = 0;
    if (fd.isOpen() && openerPid == ::getpid() &&
        plTryLockFile(fd.get(), PlFileLock::exclusive) == 0 && isLinked(fd.get()) &&
        nameLeadsTo(objectName, fd.get()))
        ::shm_unlink(objectName.c_str());
    fd.reset();
}
