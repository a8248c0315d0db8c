/*
 * Thin wrappers over POSIX calls that turn the C run-time's flag and origin numbers into the
 * system's own and reduce each result to 0, a count, a descriptor or -1. The functions share no
 * state but errno, which plLastError hands back, so it has to be read before another call changes
 * it. Reads, writes, flushes and lock waits are repeated when a signal interrupts them.
 */
#include "platform/PlFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

void fill(const struct stat& s, PlFileStatus& out) {
    out.size = static_cast<int64_t>(s.st_size);
    out.modified = static_cast<int64_t>(s.st_mtim.tv_sec);
    out.modifiedNs = static_cast<int32_t>(s.st_mtim.tv_nsec);
    out.accessed = static_cast<int64_t>(s.st_atim.tv_sec);
    out.changed = static_cast<int64_t>(s.st_ctim.tv_sec);
    out.mode = static_cast<uint32_t>(s.st_mode);
    out.links = static_cast<uint32_t>(s.st_nlink);
    out.device = static_cast<uint64_t>(s.st_dev);
    out.inode = static_cast<uint64_t>(s.st_ino);
}

// The -1 for an unknown origin lets plSeek and plStreamSeek refuse it before they touch the file
// position.
int toWhence(int origin) {
    switch (origin) {
    case 0:
        return SEEK_SET;
    case 1:
        return SEEK_CUR;
    case 2:
        return SEEK_END;
    default:
        return -1;
    }
}

} // namespace

int plStat(const char* path, PlFileStatus& out) {
    struct stat s {};
    if (!path || ::stat(path, &s) != 0) return -1;
    fill(s, out);
    return 0;
}

int plFileStatus(int fd, PlFileStatus& out) {
    struct stat s {};
    if (::fstat(fd, &s) != 0) return -1;
    fill(s, out);
    return 0;
}

// F_OK is 0, so mode 0 tests existence alone, while 6 sets both W_OK and R_OK. Other bits are
// ignored.
int plAccess(const char* path, int mode) {
    int m = F_OK;
    if (mode & 2) m |= W_OK;
    if (mode & 4) m |= R_OK;
    return path && ::access(path, m) == 0 ? 0 : -1;
}

int plOpen(const char* path, int flags, uint32_t permission) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // Set on every open, so kPlOpenNoInherit needs no translation of its own.
    int f = O_CLOEXEC;
    // The low two bits hold the access kind: 0x0102 (create, read and write) gives 2 and so
    // O_RDWR. The value 3 falls to read-only.
    switch (flags & 3) {
    case kPlOpenWriteOnly:
        f |= O_WRONLY;
        break;
    case kPlOpenReadWrite:
        f |= O_RDWR;
        break;
    default:
        f |= O_RDONLY;
        break;
    }
    if (flags & kPlOpenAppend) f |= O_APPEND;
    if (flags & kPlOpenCreate) f |= O_CREAT;
    if (flags & kPlOpenTruncate) f |= O_TRUNC;
    if (flags & kPlOpenExclusive) f |= O_EXCL;
    // The permission argument is read only when a file may be created. The mask keeps the
    // permission bits, from which the process's umask still takes its share.
    int fd =
        (f & O_CREAT) ? ::open(path, f, static_cast<mode_t>(permission & 07777)) : ::open(path, f);
    if (fd >= 0 && (flags & kPlOpenTemporary)) ::unlink(path);
    return fd;
}

// Not repeated after EINTR, unlike the calls below: Linux has already released the descriptor by
// then, and a second close could hit one that another thread has just opened.
int plClose(int fd) {
    return ::close(fd) == 0 ? 0 : -1;
}

int plFlushToDisk(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

namespace {

int lockWhole(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

} // namespace

int plLockFile(int fd, PlFileLock kind) {
    return lockWhole(fd, kind == PlFileLock::exclusive ? LOCK_EX : LOCK_SH);
}

int plTryLockFile(int fd, PlFileLock kind) {
    // With LOCK_NB a conflicting lock makes flock fail at once with EWOULDBLOCK, so the loop in
    // lockWhole does not wait.
    return lockWhole(fd, (kind == PlFileLock::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
}

int64_t plSeek(int fd, int64_t offset, int origin) {
    int whence = toWhence(origin);
    if (whence < 0) {
        errno = EINVAL;
        return -1;
    }
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t plRead(int fd, void* buffer, size_t length) {
    for (;;) {
        ssize_t r = ::read(fd, buffer, length);
        if (r >= 0) return static_cast<int64_t>(r);
        if (errno != EINTR) return -1;
    }
}

// Only an interrupted call is repeated. A short count goes back to the caller, who has to write
// the rest.
int64_t plWrite(int fd, const void* data, size_t length) {
    for (;;) {
        ssize_t r = ::write(fd, data, length);
        if (r >= 0) return static_cast<int64_t>(r);
        if (errno != EINTR) return -1;
    }
}

int plUnlink(const char* path) {
    return path && ::unlink(path) == 0 ? 0 : -1;
}
int plRemoveDirectory(const char* path) {
    return path && ::rmdir(path) == 0 ? 0 : -1;
}
int plMakeDirectory(const char* path) {
    return path && ::mkdir(path, 0777) == 0 ? 0 : -1;
}

std::string plTempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && dir[0] == '/') return dir;
    return "/tmp";
}

int plCreateTempFile(const char* prefix) {
    std::string name = plTempDirectory();
    if (name.empty() || name.back() != '/') name += '/';
    name += prefix ? prefix : "";
    name += "XXXXXX";
    // mkostemp replaces the six X characters in place, so it needs a writable, terminated copy of
    // the name.
    std::vector<char> path(name.begin(), name.end());
    path.push_back(0);
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::unlink(path.data());
    return fd;
}

bool plExecutablePath(std::string& out, int& error) {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            error = errno;
            return false;
        }
        // readlink cuts a long path without reporting it, so a result that fills the buffer may be
        // incomplete. Only a shorter one is accepted; otherwise the buffer doubles from 4096
        // bytes, up to 1 MiB.
        if (static_cast<size_t>(n) < buf.size()) {
            out.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        if (buf.size() >= (1u << 20)) {
            error = ENAMETOOLONG;
            return false;
        }
        buf.resize(buf.size() * 2);
    }
}

int plSetFileTimes(const char* path, const int64_t* accessedModified) {
    if (!path) return -1;
    if (!accessedModified) return ::utimensat(AT_FDCWD, path, nullptr, 0) == 0 ? 0 : -1;
    // Entry 0 is the access time and entry 1 the modification time, the order utimensat expects.
    // The nanoseconds stay 0.
    timespec t[2] = {};
    t[0].tv_sec = static_cast<time_t>(accessedModified[0]);
    t[1].tv_sec = static_cast<time_t>(accessedModified[1]);
    return ::utimensat(AT_FDCWD, path, t, 0) == 0 ? 0 : -1;
}

int plTouchFile(int fd) {
    return ::futimens(fd, nullptr) == 0 ? 0 : -1;
}

int64_t plStreamTell(FILE* stream) {
    off_t r = ::ftello(stream);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int plStreamSeek(FILE* stream, int64_t offset, int origin) {
    int whence = toWhence(origin);
    if (whence < 0) return -1;
    return ::fseeko(stream, static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int plLastError() {
    return errno;
}
