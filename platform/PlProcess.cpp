/*
 * Starts, waits for, probes and kills processes, and works out from /proc which process holds the
 * other end of a TCP connection. Detached children go into a shared, locked list that spawning,
 * probing and killing each sweep, so they don't remain zombies; other children have to be
 * collected with plWaitProcess. The peer check joins the socket tables, the process's credentials
 * and its open descriptors, and ends with a liveness probe. User and group lookups and environment
 * access complete the set.
 */
#include "platform/PlProcess.h"

#include "platform/PlThread.h"
#include "platform/PlTime.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Detached children are reaped without waiting whenever a process call comes by.
std::mutex detachedLock;
// Guarded by detachedLock; holds pids that plSpawn started as detached and that have not been
// reaped yet.
std::vector<pid_t> detachedChildren;

void reapDetached() {
    std::lock_guard<std::mutex> g(detachedLock);
    for (size_t i = 0; i < detachedChildren.size();) {
        int status;
        pid_t r = ::waitpid(detachedChildren[i], &status, WNOHANG);
        // ECHILD means the child was already collected elsewhere, so its entry is dropped too.
        if (r == detachedChildren[i] || (r < 0 && errno == ECHILD)) {
            // The last entry fills the gap, and i stays put so that the moved entry is checked as
            // well.
            detachedChildren[i] = detachedChildren.back();
            detachedChildren.pop_back();
        } else {
            ++i;
        }
    }
}

// Needed because kill(pid, 0) also succeeds for a process that has ended but was not yet reaped.
// An unreadable stat file counts as no zombie.
bool isZombie(int32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    // "pid (name) S ...": the name may hold blanks and parentheses; the state follows the
    // last ')'.
    const char* close = std::strrchr(text, ')');
    return close && close[1] == ' ' && close[2] == 'Z';
}

} // namespace

// Splits at blanks and tabs outside double quotes: a "b c" \"d gives the three arguments a, b c
// and "d. A quote left open runs to the end of the text.
std::vector<std::string> plSplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> out;
    std::string current;
    bool inArgument = false, quoted = false;
    for (size_t i = 0; i < commandLine.size(); ++i) {
        char c = commandLine[i];
        // Only a backslash before a quote is special; any other stays as it is, so C:\dir keeps
        // its backslash.
        if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
            current += '"';
            inArgument = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            // Quotes alone start an argument, so "" yields an empty one instead of nothing.
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument) out.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) out.push_back(current);
    return out;
}

// args is the whole argument vector, its first entry included, while program is the file to run.
// Either may be empty: args[0] then names the file, or program becomes the only argument. Returns
// the pid, or 0 with error set.
int32_t plSpawn(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnvironment, bool detached, int& error) {
    error = 0;
    reapDetached();
    if (program.empty() && args.empty()) {
        error = EINVAL;
        return 0;
    }
    // The vectors point into the callers' strings without copying; the casts only satisfy the
    // spawn interface, which takes char pointers.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // An inherited entry is left out when an extra one has the same name, so the child sees
        // one value. For PATH=/bin the name length is 4, and an extra PATH=/opt matches because
        // its character 4 is '='; PATHS=/opt does not.
        size_t nameLength = eq ? static_cast<size_t>(eq - *e) : std::strlen(*e);
        bool overridden = false;
        for (const std::string& x : extraEnvironment)
            if (x.size() > nameLength && x[nameLength] == '=' &&
                x.compare(0, nameLength, *e, nameLength) == 0)
                overridden = true;
        if (!overridden) envp.push_back(*e);
    }
    for (const std::string& x : extraEnvironment)
        envp.push_back(const_cast<char*>(x.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (detached) {
        // A session of its own separates the child from the caller's terminal and process group,
        // and /dev/null replaces the three standard streams.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Keeps the caller's other open files and sockets from leaking into the child, including those
    // without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    const std::string& file = program.empty() ? args[0] : program;
    pid_t pid = 0;
    // A name without a slash is searched along PATH; one with a slash is used as a path directly.
    int r = file.find('/') == std::string::npos
                ? ::posix_spawnp(&pid, file.c_str(), &actions, &attr, argv.data(), envp.data())
                : ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (r != 0) {
        // The spawn calls return the error number instead of setting errno.
        error = r;
        return 0;
    }
    if (detached) {
        std::lock_guard<std::mutex> g(detachedLock);
        detachedChildren.push_back(pid);
    }
    return pid;
}

// Polls every 2 ms and reaps the child when it has ended. False means the time ran out or pid is
// no child that can be waited for, and leaves exitCode alone. After a true result the pid must not
// be waited for again.
bool plWaitProcess(int32_t pid, uint32_t timeoutMs, int& exitCode) {
    const uint64_t start = plMonotonicMs();
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Exit code 3 is reported as 3, an end by SIGKILL (9) as 128 + 9 = 137.
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status)
                                         : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        // Tested after waitpid, so a timeout of 0 still checks the child once.
        if (plMonotonicMs() - start >= timeoutMs) return false;
        plSleepMs(2);
    }
}

PlProcessState plProbeProcess(int32_t pid, int& error) {
    error = 0;
    // Sweeping first lets a detached child that has ended be seen as gone.
    reapDetached();
    if (pid <= 0) return PlProcessState::gone;
    if (::kill(pid, 0) == 0) return isZombie(pid) ? PlProcessState::gone : PlProcessState::alive;
    // Lacking permission to signal the process proves that it exists.
    if (errno == EPERM) return PlProcessState::alive;
    if (errno == ESRCH) return PlProcessState::gone;
    error = errno;
    return PlProcessState::unknown;
}

namespace {

// An endpoint as /proc/net/tcp and tcp6 write it: the address in 32-bit words of the
// host's byte order, each printed as 8 hexadecimal digits, a colon and the port in 4.
struct ProcEndpoint {
    uint8_t address[16] = {};
    // In bytes: 4 for IPv4, 16 for IPv6, 0 until filled in.
    size_t length = 0;
    uint16_t port = 0;
};

bool endpointOf(const sockaddr_storage& s, ProcEndpoint& out) {
    if (s.ss_family == AF_INET) {
        // The address bytes are copied in network order; only the port is turned into host order.
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        std::memcpy(out.address, &a.sin_addr, 4);
        out.length = 4;
        out.port = ntohs(a.sin_port);
        return true;
    }
    if (s.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
        std::memcpy(out.address, &a.sin6_addr, 16);
        out.length = 16;
        out.port = ntohs(a.sin6_port);
        return true;
    }
    return false;
}

bool parseEndpoint(const std::string& text, ProcEndpoint& out) {
    // Accepts 8 or 32 address digits, then a colon and exactly four port digits. Two digits make
    // one byte, so the length is 4 or 16.
    size_t colon = text.find(':');
    if (colon == std::string::npos || (colon != 8 && colon != 32) || text.size() - colon != 5)
        return false;
    out.length = colon / 2;
    for (size_t word = 0; word < out.length / 4; ++word) {
        char* end = nullptr;
        std::string digits = text.substr(word * 8, 8);
        uint32_t value = static_cast<uint32_t>(std::strtoul(digits.c_str(), &end, 16));
        if (*end) return false;
        std::memcpy(out.address + word * 4, &value, 4);
    }
    char* end = nullptr;
    out.port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, &end, 16));
    return *end == 0;
}

bool sameEndpoint(const ProcEndpoint& a, const ProcEndpoint& b) {
    // Lengths are compared first, so an IPv4 end never equals an IPv6 one and memcmp stays within
    // the bytes that were filled in.
    return a.length == b.length && a.port == b.port &&
           std::memcmp(a.address, b.address, a.length) == 0;
}

// The inode (and owner) of the socket whose local end is local and remote end remote; 0
// when none.
unsigned long findSocketInode(const char* table, const ProcEndpoint& local,
                              const ProcEndpoint& remote, unsigned& owner) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // header
    for (int lines = 0; lines < 1000000 && std::getline(in, line); ++lines) {
        char slot[32], localText[64], remoteText[64];
        unsigned state, uid;
        unsigned long inode;
        char queues[64], timer[64];
        unsigned long retransmits, timeout;
        // The widths leave room for the terminating zero in each buffer. Lines that do not give
        // all ten fields are skipped.
        if (std::sscanf(line.c_str(), "%31s %63s %63s %x %63s %63s %lx %u %lu %lu", slot, localText,
                        remoteText, &state, queues, timer, &retransmits, &uid, &timeout,
                        &inode) != 10)
            continue;
        ProcEndpoint l, r;
        if (!parseEndpoint(localText, l) || !parseEndpoint(remoteText, r)) continue;
        if (sameEndpoint(l, local) && sameEndpoint(r, remote)) {
            // Sockets in TIME_WAIT are listed with inode 0, which the caller treats as no socket
            // found.
            owner = uid;
            return inode;
        }
    }
    return 0;
}

} // namespace

namespace {

// "Uid:" or "Gid:" followed by four decimal ids.
bool readIds(const std::string& line, const char* key, uint32_t (&ids)[4]) {
    const size_t keyLength = std::strlen(key);
    if (line.compare(0, keyLength, key) != 0) return false;
    const char* p = line.c_str() + keyLength;
    // The kernel writes the real, effective, saved and file system id in this order. When a later
    // one is malformed, the earlier ones have already been stored.
    for (uint32_t& id : ids) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(p, &end, 10);
        if (end == p || errno != 0 || value > 0xFFFFFFFFul) return false;
        id = static_cast<uint32_t>(value);
        p = end;
    }
    return true;
}

bool readGroups(const std::string& line, std::vector<uint32_t>& groups) {
    if (line.compare(0, 7, "Groups:") != 0) return false;
    const char* p = line.c_str() + 7;
    groups.clear();
    // Ends at kMaxGroups or where no further number follows, which is how the end of the line
    // shows. A process without extra groups gives an empty list and still true.
    while (groups.size() < PlProcessCredentials::kMaxGroups) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(p, &end, 10);
        if (end == p || errno != 0 || value > 0xFFFFFFFFul) break;
        groups.push_back(static_cast<uint32_t>(value));
        p = end;
    }
    return true;
}

} // namespace

// True only when both id lines were read. For a process that does not exist the file fails to
// open, the loop never runs and the result is false.
bool plReadProcessCredentials(int32_t pid, PlProcessCredentials& out) {
    if (pid <= 0) return false;
    char statusPath[64];
    std::snprintf(statusPath, sizeof statusPath, "/proc/%d/status", static_cast<int>(pid));
    std::ifstream status(statusPath);
    std::string line;
    bool uids = false, gids = false;
    out.groups.clear();
    // The status file is the kernel's: a few dozen short lines, Groups aside.
    for (int lines = 0; lines < 256 && std::getline(status, line); ++lines) {
        // Once a line was found, || skips further parsing and keeps its values.
        uids = uids || readIds(line, "Uid:", out.uids);
        gids = gids || readIds(line, "Gid:", out.gids);
        readGroups(line, out.groups);
    }
    return uids && gids;
}

// Tells whether the process pid holds the other end of the connected socket, which must be on this
// machine to appear in its tables.
bool plProcessHoldsPeer(int32_t pid, int socket, PlProcessCredentials* credentials) {
    if (pid <= 0 || socket < 0) return false;
    sockaddr_storage own{}, peer{};
    socklen_t ownLength = sizeof own, peerLength = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return false;
    ProcEndpoint ownEnd, peerEnd;
    if (!endpointOf(own, ownEnd) || !endpointOf(peer, peerEnd)) return false;
    // The peer's socket has the peer's address as its local end.
    unsigned owner = 0;
    // The ends are swapped for the search: if this socket is port 8080 and its peer 50000, the
    // wanted entry is local 50000, remote 8080.
    unsigned long inode = findSocketInode(ownEnd.length == 4 ? "/proc/net/tcp" : "/proc/net/tcp6",
                                          peerEnd, ownEnd, owner);
    if (inode == 0) return false;
    // The ids first: a process found holding the socket afterwards is the one they belong
    // to, as long as it is still alive at the end.
    PlProcessCredentials ids;
    if (!plReadProcessCredentials(pid, ids)) return false;
    char wanted[64];
    // Links in /proc/<pid>/fd that lead to sockets read like socket:[12345], with the inode in the
    // brackets.
    std::snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    char folder[64];
    std::snprintf(folder, sizeof folder, "/proc/%d/fd", static_cast<int>(pid));
    bool held = false;
    DIR* dir = ::opendir(folder);
    if (!dir) {
        // The descriptors of another user's process are not readable: then the socket must
        // belong to the user that the process runs as.
        if (errno != EACCES) return false;
        held = ids.uids[0] == owner;
    } else {
        while (!held) {
            dirent* entry = ::readdir(dir);
            if (!entry) break;
            if (entry->d_name[0] == '.') continue;
            char path[384], target[128];
            std::snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
            ssize_t n = ::readlink(path, target, sizeof target - 1);
            // A descriptor may be closed between listing and reading it; it is then passed over.
            if (n <= 0) continue;
            target[n] = 0;
            held = std::strcmp(target, wanted) == 0;
        }
        ::closedir(dir);
    }
    int error = 0;
    if (!held || plProbeProcess(pid, error) != PlProcessState::alive) return false;
    // Written on success alone, so a false result leaves the caller's structure untouched.
    if (credentials) *credentials = std::move(ids);
    return true;
}

uint32_t plEffectiveUserId() {
    return static_cast<uint32_t>(::geteuid());
}

namespace {

bool decimalId(const std::string& text, uint32_t& id) {
    // Ten digits are enough for any 32-bit id and keep strtoull far from overflowing.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // 4294967294 is the largest number accepted.
    if (value > 0xFFFFFFFEull) return false; // (uid_t) -1 is no id
    id = static_cast<uint32_t>(value);
    return true;
}

} // namespace

bool plLookupUserId(const std::string& name, uint32_t& id) {
    // Digits are taken as the id without asking the user database, so 1000 gives 1000 even if no
    // such user exists. Numbers out of range are looked up as names.
    if (decimalId(name, id)) return true;
    if (name.empty()) return false;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown name returns 0 with found left null, so both have to be tested.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    id = static_cast<uint32_t>(found->pw_uid);
    return true;
}

bool plLookupGroupId(const std::string& name, uint32_t& id) {
    if (decimalId(name, id)) return true;
    if (name.empty()) return false;
    group entry{};
    group* found = nullptr;
    // A group entry lists its members: large groups need a larger buffer.
    for (size_t size = 16384; size <= (1u << 22); size *= 4) {
        std::vector<char> buffer(size);
        const int r = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (r == ERANGE) continue;
        if (r != 0 || !found) return false;
        id = static_cast<uint32_t>(found->gr_gid);
        return true;
    }
    return false;
}

int plKillProcess(int32_t pid) {
    // kill() gives 0 and negative numbers a wider meaning, such as the caller's whole process
    // group, so they are refused.
    if (pid <= 0) return EINVAL;
    // A process that no longer exists counts as killed. The result is taken before the sweep
    // below, whose waitpid calls may change errno.
    int r = ::kill(pid, SIGKILL) == 0 || errno == ESRCH ? 0 : errno;
    reapDetached();
    return r;
}

bool plSetEnv(const char* name, const char* value) {
    // The 1 replaces an existing value. Children started later by plSpawn inherit the change.
    return ::setenv(name, value, 1) == 0;
}

bool plUnsetEnv(const char* name) {
    return ::unsetenv(name) == 0;
}

const char* plGetEnv(const char* name) {
    // Null when the variable is unset. The pointer leads into the environment itself, so it may
    // not outlast a later change of that variable.
    return std::getenv(name);
}
