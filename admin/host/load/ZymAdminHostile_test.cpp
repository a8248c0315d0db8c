// Hostile connections on the administration port of the running service: each must be
// closed within its time limit, the service must neither end nor report a sanitizer
// finding, and an outside client must log in meanwhile.

#include "admin/root/MavSocketTestSupport_test.h"
#include "platform/PlProcess.h"
#include "platform/PlSignal.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

namespace {

constexpr int kIdleConnections = 2000;
// The service's limits: the connect time (10 s from the accept, closed by a sweep each
// second; the idle sweep counts whole seconds) and the time a partly received message may
// wait (30 s).
constexpr milliseconds kConnectLimit{10000 + 1000 + 1000 + 2500};
constexpr milliseconds kMessageLimit{30000 + 1000 + 2500};
// A refusal of the input itself.
constexpr milliseconds kAtOnce{1500};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int connectTo(int port) {
    const int s = mavtest::connectLoopbackPort(port);
    if (s < 0) return -1;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

bool sendAll(int s, const Bytes& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the bytes received contain text (true), or the time is over.
bool readUntil(int s, const std::string& text, int timeoutMs, std::string* received = nullptr) {
    std::string got;
    const auto until = Clock::now() + milliseconds(timeoutMs);
    char buffer[8192];
    while (got.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    if (received) *received = got;
    return got.find(text) != std::string::npos;
}

// C0 C1 of the plain handshake, S0 S1 S2, then C2 echoing S1.
bool handshake(int s) {
    Bytes hello(1537, 0);
    hello[0] = 3;
    for (size_t i = 9; i < hello.size(); ++i)
        hello[i] = static_cast<uint8_t>(i * 13 + 5);
    if (!sendAll(s, hello)) return false;
    Bytes answer;
    uint8_t buffer[4096];
    while (answer.size() < 3073) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = ::recv(s, buffer, std::min(sizeof buffer, 3073 - answer.size()), 0);
        if (n <= 0) return false;
        answer.insert(answer.end(), buffer, buffer + n);
    }
    return sendAll(s, Bytes(answer.begin() + 1, answer.begin() + 1537));
}

// ---- Chunks and AMF0 ----

void put32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// The fmt-0 header of a message on chunk stream id (below 64).
Bytes header(uint8_t id, uint32_t length, uint8_t type) {
    Bytes out{id, 0, 0, 0};
    out.push_back(static_cast<uint8_t>(length >> 16));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(type);
    out.insert(out.end(), 4, 0);
    return out;
}

// A whole message in chunks of 128 bytes.
Bytes chunked(uint8_t id, uint8_t type, const Bytes& payload) {
    Bytes out = header(id, static_cast<uint32_t>(payload.size()), type);
    for (size_t done = 0; done < payload.size();) {
        if (done > 0) out.push_back(static_cast<uint8_t>(0xC0 | id));
        size_t n = std::min<size_t>(128, payload.size() - done);
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(done),
                   payload.begin() + static_cast<std::ptrdiff_t>(done + n));
        done += n;
    }
    return out;
}

Bytes setChunkSize(uint32_t size) {
    Bytes body;
    put32(body, size);
    return chunked(2, 1, body);
}

void amfName(Bytes& out, const std::string& text) {
    out.push_back(static_cast<uint8_t>(text.size() >> 8));
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void amfString(Bytes& out, const std::string& text) {
    out.push_back(2);
    amfName(out, text);
}

void amfNumber(Bytes& out, double v) {
    out.push_back(0);
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(bits >> shift));
}

Bytes connectCommand(int port, const std::string& user, const std::string& password) {
    Bytes out;
    amfString(out, "connect");
    amfNumber(out, 1);
    out.push_back(3);
    amfName(out, "app");
    amfString(out, "admin");
    amfName(out, "tcUrl");
    amfString(out, "rtmp://127.0.0.1:" + std::to_string(port) + "/admin");
    out.insert(out.end(), {0, 0, 9});
    amfString(out, user);
    amfString(out, password);
    return chunked(3, 20, out);
}

// A random AMF0 value: mostly well-formed values of every kind, nested, with now and
// then a marker, a length or a nesting that is not.
void randomValue(Bytes& out, std::mt19937& rng, int depth) {
    const uint32_t kind = rng() % 14;
    switch (depth > 6 ? kind % 5 : kind) {
    case 0:
        amfNumber(out, static_cast<double>(rng()) / 7.0);
        break;
    case 1:
        out.insert(out.end(), {1, static_cast<uint8_t>(rng() % 3)});
        break;
    case 2: {
        std::string text(rng() % 40, 'a');
        for (char& c : text)
            c = static_cast<char>(rng());
        amfString(out, text);
        break;
    }
    case 3:
        out.push_back(static_cast<uint8_t>(5 + rng() % 2)); // null, undefined
        break;
    case 4: // a marker that is no value, or a string length past the end
        out.push_back(rng() % 2 ? static_cast<uint8_t>(0x11 + rng() % 0xEE) : 2);
        if (out.back() == 2) out.insert(out.end(), {0xFF, 0xFF, 'x'});
        break;
    case 5:
    case 6: { // object, or ECMA array with a count that may lie
        const bool array = kind == 6;
        out.push_back(array ? 8 : 3);
        if (array) put32(out, rng() % 4 == 0 ? rng() : rng() % 8);
        const uint32_t n = rng() % 6;
        for (uint32_t i = 0; i < n; ++i) {
            amfName(out, "k" + std::to_string(i));
            randomValue(out, rng, depth + 1);
        }
        if (rng() % 8) out.insert(out.end(), {0, 0, 9});
        break;
    }
    case 7: { // strict array
        out.push_back(10);
        const uint32_t n = rng() % 5;
        put32(out, rng() % 6 == 0 ? 0x7FFFFFFF : n);
        for (uint32_t i = 0; i < n; ++i)
            randomValue(out, rng, depth + 1);
        break;
    }
    case 8: // date
        out.push_back(11);
        for (int i = 0; i < 10; ++i)
            out.push_back(static_cast<uint8_t>(rng()));
        break;
    case 9: // long string with a length that may lie
        out.push_back(12);
        put32(out, rng() % 4 == 0 ? 0xFFFFFFF0u : 3);
        out.insert(out.end(), {'a', 'b', 'c'});
        break;
    case 10: // reference
        out.push_back(7);
        out.insert(out.end(), {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())});
        break;
    case 11: // deep nesting
        for (int i = 0; i < 100; ++i) {
            out.push_back(10);
            put32(out, 1);
        }
        amfNumber(out, 1);
        break;
    case 12: // switch to AMF3 with random bytes
        out.push_back(0x11);
        for (uint32_t i = rng() % 16; i > 0; --i)
            out.push_back(static_cast<uint8_t>(rng()));
        break;
    default: // typed object
        out.push_back(16);
        amfName(out, "T");
        out.insert(out.end(), {0, 0, 9});
        break;
    }
}

// A command message with a random body: half of them call "connect", the rest a random
// name; type 20, or 17 with its leading byte.
Bytes randomCommand(std::mt19937& rng) {
    Bytes body;
    const bool amf3 = rng() % 4 == 0;
    if (amf3) body.push_back(0);
    if (rng() % 2)
        amfString(body, "connect");
    else
        randomValue(body, rng, 0);
    for (uint32_t n = rng() % 5; n > 0; --n)
        randomValue(body, rng, 0);
    return chunked(3, amf3 ? 17 : 20, body);
}

// ---- The service ----

struct Service {
    fs::path dir;
    std::string err;
    int32_t pid = 0;
    int port = 0;

    // Starts the service on free ports, the password of "admin" being "pw".
    bool start(std::string& failure) {
        dir = fs::temp_directory_path() / ("zymhostile_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy(ZYM_CONF_SOURCE_DIR, dir / "conf", fs::copy_options::recursive);
        port = mavtest::freeLoopbackPort();
        std::ofstream(dir / "conf" / "zym.ini")
            << "ADMIN_PORT=" << port << "\nIPC_PORT=" << mavtest::freeLoopbackPort() << "\n";
        if (!edit("Server.xml", "<SocketTableSize>1000</SocketTableSize>",
                  "<MaxListenQueueSize>4096</MaxListenQueueSize>"
                  "<SocketTableSize>1000</SocketTableSize>") ||
            !edit("Users.xml", "<Password encrypt=\"true\"></Password>",
                  "<Password encrypt=\"true\">cHc=</Password>")) {
            failure = "the sample configuration changed";
            return false;
        }
        err = (dir / "err").string();
        int error = 0;
        pid =
            plSpawn("/bin/sh",
                    {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>\"$ERR\"", ZYM_ADMIN_PROGRAM,
                     "-console", "-conf", (dir / "conf" / "Server.xml").string()},
                    {"ERR=" + err, "ZYM_SHM_NAMESPACE=hostile" + std::to_string(::getpid()),
                     "ZYM_STATE_DIR=" + (dir / "state").string(),
                     "ZYM_UNIT_DIR=" + (dir / "units").string(), "ZYM_SERVICE_CONTROL=/bin/false"},
                    false, error);
        if (pid == 0) {
            failure = "spawn failed: " + std::to_string(error);
            return false;
        }
        for (int i = 0; i < 600; ++i) {
            if (readFile(err).find("is running with the configuration") != std::string::npos)
                return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        failure = "the service did not start: " + readFile(err);
        return false;
    }

    bool edit(const char* file, const std::string& from, const std::string& to) {
        const fs::path path = dir / "conf" / file;
        std::string text = readFile(path);
        const size_t at = text.find(from);
        if (at == std::string::npos) return false;
        text.replace(at, from.size(), to);
        std::ofstream(path, std::ios::binary) << text;
        return true;
    }

    bool alive() const { return ::kill(pid, 0) == 0; }

    ~Service() {
        if (pid != 0 && alive()) {
            ::kill(pid, SIGKILL);
            int code = 0;
            plWaitProcess(pid, 10000, code);
        }
        if (!dir.empty()) fs::remove_all(dir);
    }
};

// rtmpdump logs in as admin/pw and waits for media that never comes: it is stopped after
// five seconds. Its log.
std::string rtmpdumpLogin(int port, const fs::path& log) {
    const std::string command = "timeout 5 rtmpdump -r rtmp://127.0.0.1:" + std::to_string(port) +
                                "/admin -y x -C S:admin -C S:pw -V --stop 1 -o /dev/null >'" +
                                log.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    (void)status;
    return readFile(log);
}

// ---- The hostile peers ----

struct Probe {
    std::string kind;
    int fd = -1;
    Clock::time_point since; // from when the limit counts
    milliseconds limit{0};   // 0: no limit (closed by the test)
    bool trickle = false;    // sends a byte every half second
    milliseconds closedAfter{-1};
};

bool peerClosed(int fd) {
    uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// Waits up to the probe's limit for the close of a refusal that comes at once.
void awaitClose(Probe& p) {
    const auto until = p.since + p.limit;
    while (Clock::now() < until) {
        pollfd poll{p.fd, POLLIN, 0};
        if (::poll(&poll, 1, 10) > 0 && peerClosed(p.fd)) {
            p.closedAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - p.since);
            return;
        }
    }
}

} // namespace

TEST(ZymAdminHostile, HostileConnectionsAreClosedInTimeWhileAnAdministratorLogsIn) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t needed = 3 * kIdleConnections;
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, needed);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < kIdleConnections + 200)
        GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " is too low for the load";

    Service service;
    std::string failure;
    ASSERT_TRUE(service.start(failure)) << failure;
    const int port = service.port;
    std::vector<Probe> probes;
    auto add = [&](const std::string& kind, int fd, milliseconds limitMs, bool trickle = false) {
        Probe p;
        p.kind = kind;
        p.fd = fd;
        p.since = Clock::now();
        p.limit = limitMs;
        p.trickle = trickle;
        probes.push_back(p);
    };
    auto connectPeer = [&](const char* kind) {
        int s = connectTo(port);
        EXPECT_GE(s, 0) << kind;
        return s;
    };
    auto loggedIn = [&](const char* kind) {
        int s = connectPeer(kind);
        std::string received;
        if (s >= 0 && handshake(s) && sendAll(s, connectCommand(port, "admin", "pw")) &&
            readUntil(s, "NetConnection.Connect.Success", 10000, &received))
            return s;
        ADD_FAILURE() << kind << ": the login failed";
        if (s >= 0) ::close(s);
        return -1;
    };

    // Handshakes cut short: C0 and part of C1, then silence.
    for (int i = 0; i < 5; ++i) {
        int s = connectPeer("cut handshake");
        Bytes part(1 + 200 * (i + 1), 7);
        part[0] = 3;
        ASSERT_TRUE(sendAll(s, part));
        add("handshake cut short", s, kConnectLimit);
    }
    // Set chunk size 0 and 2^31, before and after the login.
    for (uint32_t size : {0u, 0x80000000u}) {
        const std::string name = "set-chunk-size " + std::to_string(size);
        int s = connectPeer("chunk size");
        ASSERT_TRUE(handshake(s));
        add(name, s, kAtOnce);
        ASSERT_TRUE(sendAll(s, setChunkSize(size)));
        awaitClose(probes.back());
        s = loggedIn("chunk size");
        ASSERT_GE(s, 0);
        add(name + " after login", s, kAtOnce);
        ASSERT_TRUE(sendAll(s, setChunkSize(size)));
        awaitClose(probes.back());
    }
    // A 16 MB message (the largest length a header holds) announced and trickled: past
    // the message cap, refused at once. The largest accepted one (10 MB): before the login
    // the connect time closes it, after the login the message time.
    for (uint32_t length : {0xFFFFFFu, 0xA00000u}) {
        const std::string name = std::to_string((length + 1) >> 20) + " MB message trickled";
        Bytes announce = setChunkSize(0x7FFFFFFF);
        const Bytes h = header(3, length, 20);
        announce.insert(announce.end(), h.begin(), h.end());
        announce.insert(announce.end(), 100, 2);
        int s = connectPeer("trickle");
        ASSERT_TRUE(handshake(s));
        const bool refused = length > 0xA00000;
        add(name, s, refused ? kAtOnce : kConnectLimit, true);
        ASSERT_TRUE(sendAll(s, announce));
        if (refused) awaitClose(probes.back());
        s = loggedIn("trickle");
        ASSERT_GE(s, 0);
        add(name + " after login", s, refused ? kAtOnce : kMessageLimit, true);
        ASSERT_TRUE(sendAll(s, announce));
        if (refused) awaitClose(probes.back());
    }
    // Random bytes after the handshake.
    std::mt19937 rng(20261217);
    for (int i = 0; i < 12; ++i) {
        int s = connectPeer("random bytes");
        ASSERT_TRUE(handshake(s));
        Bytes noise(64 + rng() % 8192);
        for (uint8_t& b : noise)
            b = static_cast<uint8_t>(rng());
        add("random bytes after the handshake", s, kConnectLimit);
        (void)sendAll(s, noise);
    }
    // Well-formed chunks with random AMF bodies: before the login each ends the
    // connection or leaves it unconnected; after it an undecodable one ends it and the
    // rest are answered.
    for (int i = 0; i < 12; ++i) {
        int s = connectPeer("random AMF");
        ASSERT_TRUE(handshake(s));
        add("random AMF bodies", s, kConnectLimit);
        for (int m = 0; m < 4; ++m)
            (void)sendAll(s, randomCommand(rng));
    }
    for (int i = 0; i < 6; ++i) {
        int s = loggedIn("random AMF");
        ASSERT_GE(s, 0);
        add("random AMF bodies after login", s, milliseconds(0));
        for (int m = 0; m < 20; ++m)
            (void)sendAll(s, randomCommand(rng));
    }
    // A rejected login left silent.
    {
        int s = connectPeer("rejected");
        ASSERT_TRUE(handshake(s));
        ASSERT_TRUE(sendAll(s, connectCommand(port, "admin", "wrong")));
        ASSERT_TRUE(readUntil(s, "NetConnection.Connect.Rejected", 10000));
        add("rejected login left silent", s, kConnectLimit);
    }
    // Idle connections that never send a byte.
    const auto idleStart = Clock::now();
    for (int i = 0; i < kIdleConnections; ++i) {
        int s = connectPeer("idle");
        ASSERT_GE(s, 0) << "idle connection " << i;
        add("idle", s, kConnectLimit);
    }
    const auto idleTook = std::chrono::duration_cast<milliseconds>(Clock::now() - idleStart);

    // rtmpdump logs in at once and again while the idle connections are being closed.
    const int found = std::system("command -v rtmpdump >/dev/null 2>&1");
    const bool haveRtmpdump = found == 0;
    std::vector<std::string> logins;
    std::thread peer([&] {
        if (!haveRtmpdump) return;
        logins.push_back(rtmpdumpLogin(port, service.dir / "rtmpdump1.log"));
        // Just before the idle connections reach the connect time.
        const auto second = idleStart + milliseconds(11000);
        std::this_thread::sleep_until(second);
        logins.push_back(rtmpdumpLogin(port, service.dir / "rtmpdump2.log"));
    });

    const auto testStart = Clock::now();
    auto nextTrickle = testStart;
    size_t waiting = 0;
    for (const Probe& p : probes)
        waiting += p.limit.count() > 0;
    while (waiting > 0 && Clock::now() - testStart < kMessageLimit + milliseconds(3000)) {
        std::vector<pollfd> polls;
        std::vector<size_t> which;
        for (size_t i = 0; i < probes.size(); ++i) {
            if (probes[i].closedAfter.count() >= 0) continue;
            polls.push_back({probes[i].fd, POLLIN, 0});
            which.push_back(i);
        }
        (void)::poll(polls.data(), polls.size(), 20);
        const auto now = Clock::now();
        for (size_t k = 0; k < polls.size(); ++k) {
            Probe& p = probes[which[k]];
            if (polls[k].revents == 0 || !peerClosed(p.fd)) continue;
            p.closedAfter = std::chrono::duration_cast<milliseconds>(now - p.since);
            waiting -= p.limit.count() > 0;
        }
        if (now >= nextTrickle) {
            nextTrickle = now + milliseconds(500);
            const uint8_t byte = 2;
            for (Probe& p : probes)
                if (p.trickle && p.closedAfter.count() < 0)
                    (void)::send(p.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ASSERT_TRUE(service.alive()) << readFile(service.err);
    }
    peer.join();

    // Closing times by kind.
    struct Summary {
        size_t count = 0, late = 0, open = 0;
        milliseconds limit{0}, fastest{milliseconds::max()}, slowest{0};
    };
    std::map<std::string, Summary> kinds;
    for (const Probe& p : probes) {
        Summary& s = kinds[p.kind];
        ++s.count;
        s.limit = p.limit;
        if (p.closedAfter.count() < 0) {
            ++s.open;
            continue;
        }
        s.fastest = std::min(s.fastest, p.closedAfter);
        s.slowest = std::max(s.slowest, p.closedAfter);
        if (p.limit.count() > 0 && p.closedAfter > p.limit) ++s.late;
    }
    std::printf("hostile: %lld ms to open %d idle connections\n",
                static_cast<long long>(idleTook.count()), kIdleConnections);
    for (const auto& [kind, s] : kinds) {
        std::printf("hostile: %-36s %5zu, closed %5zu, closing %lld..%lld ms (limit %lld ms)\n",
                    kind.c_str(), s.count, s.count - s.open,
                    static_cast<long long>(
                        s.open == s.count ? -1LL : static_cast<long long>(s.fastest.count())),
                    static_cast<long long>(s.slowest.count()),
                    static_cast<long long>(s.limit.count()));
        if (s.limit.count() > 0) {
            EXPECT_EQ(0u, s.open) << kind << ": not closed";
            EXPECT_EQ(0u, s.late) << kind << ": closed late, slowest " << s.slowest.count()
                                  << " ms";
        }
    }

    if (haveRtmpdump) {
        ASSERT_EQ(2u, logins.size());
        size_t succeeded = 0;
        for (const std::string& log : logins) {
            const bool success = log.find("NetConnection.Connect.Success") != std::string::npos;
            EXPECT_TRUE(success) << log;
            succeeded += success;
        }
        std::printf("hostile: rtmpdump logged in %zu of %zu times during the load\n", succeeded,
                    logins.size());
    } else {
        std::printf("SKIPPED: rtmpdump is not installed; the login during the load is not "
                    "checked\n");
    }

    for (Probe& p : probes)
        ::close(p.fd);
    ASSERT_TRUE(service.alive()) << readFile(service.err);
    ASSERT_TRUE(plSignalProcess(service.pid, kPlSigInt));
    int code = -1;
    EXPECT_TRUE(plWaitProcess(service.pid, 30000, code));
    service.pid = 0;
    const std::string err = readFile(service.err);
    EXPECT_EQ(0, code) << err;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer",
                               "runtime error:", "ThreadSanitizer", "UndefinedBehaviorSanitizer"})
        EXPECT_EQ(std::string::npos, err.find(report)) << err;
}
