#pragma once
// Ports for the programs under test: loopback numbers outside the kernel's ephemeral range
// (no outgoing connection takes them), each reserved across every test process of the
// machine, of every checkout, while its owner lives.
//
// A reservation is a file named after the port in the shared folder (ZYM_TEST_PORT_DIR,
// default /tmp/zym-test-ports) holding the owner's process id and start time; an flock on
// the folder's "lock" file makes the check and the claim one step. A reservation whose
// owner has ended is taken over. tools/testpeers/test_ports.py keeps the same files for the
// Python and shell tests.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace porttest {

// Numbers below are left to the machine's own services.
constexpr int kFirstPort = 20000;

inline std::string folder() {
    const char* dir = std::getenv("ZYM_TEST_PORT_DIR");
    return dir && *dir ? dir : "/tmp/zym-test-ports";
}

// The kernel's ephemeral range (first and last).
inline std::pair<int, int> ephemeralRange() {
    int first = 32768, last = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int a = 0, b = 0;
    if (in >> a >> b) first = a, last = b;
    return {first, last};
}

// "pid starttime" of a running process, empty when there is none: a reused process id
// does not match.
inline std::string processIdentity(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return "";
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    int read = 0;
    while (read < 20 && fields >> field) // state (3rd field) .. starttime (22nd)
        ++read;
    return read == 20 ? std::to_string(pid) + " " + field : "";
}

inline bool holderAlive(const std::string& holder) {
    const int pid = std::atoi(holder.c_str());
    return pid > 0 && processIdentity(pid) == holder;
}

inline std::string readHolder(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether a socket of the family and type could bind the port on every address now (no
// SO_REUSEADDR: a connection in TIME_WAIT counts as taken).
inline bool canBind(int family, int type, int port) {
    const int s = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (s < 0) return family == AF_INET6; // no IPv6 here: nothing to meet
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    int result;
    if (family == AF_INET) {
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(static_cast<uint16_t>(port));
        result = ::bind(s, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    } else {
        int on = 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        result = ::bind(s, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    const bool ok = result == 0 || (family == AF_INET6 && errno != EADDRINUSE);
    ::close(s);
    return ok;
}

// Whether nothing is bound to the port: TCP on IPv4 and IPv6, UDP on IPv4.
inline bool portIsFree(int port) {
    return canBind(AF_INET, SOCK_STREAM, port) && canBind(AF_INET6, SOCK_STREAM, port) &&
           canBind(AF_INET, SOCK_DGRAM, port);
}

// The folder's lock, held while it lives (threads of one process exclude each other too:
// each holds its own open file).
class FolderLock {
public:
    FolderLock() : dir(folder()) {
        if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
        fd = ::open((dir + "/lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) throw std::runtime_error("test ports: cannot open " + dir + "/lock");
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() { ::close(fd); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Claims port for this process when no live process holds it and nothing is bound to it.
    bool claim(int port) {
        const std::string path = dir + "/" + std::to_string(port);
        const std::string holder = readHolder(path);
        if (!holder.empty() && holderAlive(holder)) return false;
        if (!portIsFree(port)) return false;
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) return false; // another user's stale file
        const std::string text = processIdentity(::getpid()) + "\n";
        const bool written = ::write(out, text.data(), text.size()) == ssize_t(text.size());
        ::close(out);
        return written;
    }
    // Removes this process's reservation of port.
    void release(int port) {
        const std::string path = dir + "/" + std::to_string(port);
        if (readHolder(path) == processIdentity(::getpid())) ::unlink(path.c_str());
    }

private:
    std::string dir;
    int fd = -1;
};

// The ports this process reserved, given up when it exits.
struct Owned {
    std::mutex mutex;
    std::vector<int> ports;
    ~Owned() {
        try {
            FolderLock lock;
            for (int port : ports)
                lock.release(port);
        } catch (...) {
        }
    }
};
inline Owned& owned() {
    static Owned ports;
    return ports;
}

// Reserves port for this process: false when another live process holds it or something
// is bound to it.
inline bool reservePort(int port) {
    if (port <= 0 || port > 65535) return false;
    FolderLock lock;
    if (!lock.claim(port)) return false;
    std::lock_guard<std::mutex> guard(owned().mutex);
    owned().ports.push_back(port);
    return true;
}

// A port outside the ephemeral range that nothing is bound to, reserved for this process
// until it ends or gives it up; throws when none is left.
inline int reservePort() {
    const auto [first, last] = ephemeralRange();
    std::vector<int> candidates;
    for (int port = kFirstPort; port <= 65535; ++port)
        if (port < first || port > last) candidates.push_back(port);
    if (candidates.empty())
        throw std::runtime_error("test ports: no port outside the ephemeral range " +
                                 std::to_string(first) + "-" + std::to_string(last));
    const size_t start = std::random_device{}() % candidates.size();
    FolderLock lock;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const int port = candidates[(start + i) % candidates.size()];
        if (lock.claim(port)) {
            std::lock_guard<std::mutex> guard(owned().mutex);
            owned().ports.push_back(port);
            return port;
        }
    }
    throw std::runtime_error("test ports: every port is taken");
}

// Gives up this process's reservation of port.
inline void releasePort(int port) {
    FolderLock lock;
    lock.release(port);
    std::lock_guard<std::mutex> guard(owned().mutex);
    std::erase(owned().ports, port);
}

} // namespace porttest
