// Load on the administration port of the running service: many connections that send
// nothing and many that trickle a byte a second, while a test client keeps connecting and
// must get its handshake answered quickly; the service's resident memory stays bounded.

#include "admin/host/load/LoadTestSupport_test.h"
#include "admin/root/MavSocketTestSupport_test.h"
#include "platform/PlProcess.h"
#include "platform/PlSignal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The test starts the real service as a child process on free ports with a copied configuration,
// fills it with connections, and times one fresh handshake after another against it. Startup and
// accepted load are detected from outside, through the child's error log and its descriptor count.
// A second thread feeds the slow peers while the main thread measures, the two sharing the socket
// list and a stop flag. Memory is read before that thread stops, and the sockets are closed after
// it has been joined.
constexpr int kIdleConnections = 1000;
constexpr int kTrickleConnections = 100;
constexpr auto kAnswerLimit = std::chrono::milliseconds(100);
// Resident memory allowed to the service under this load (sanitized builds included).
constexpr long kRssLimitKb = 256 * 1024;

// Gives an empty string when the file can't be opened, so the startup loop can poll a log that
// doesn't exist yet.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The caller owns the returned descriptor. Without TCP_NODELAY the kernel could hold back a single
// byte while an earlier one is unacknowledged, and the trickle would arrive in clumps.
int connectTo(int port) {
    const int s = mavtest::connectLoopbackPort(port);
    if (s < 0) return -1;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// Sends C0 and C1 of a plain RTMP handshake and waits for S0 and S1; the time it took, or
// a negative duration when no answer came within a second.
std::chrono::microseconds handshakeTime(int port) {
    // The clock starts before connecting, so time spent waiting for the connection counts towards
    // the answer.
    const auto begin = Clock::now();
    int s = connectTo(port);
    if (s < 0) return std::chrono::microseconds(-1);
    // 1537 bytes are C0, the version byte 3, plus the 1536 bytes of C1. Bytes 1 to 8 of the buffer
    // stay zero as C1's time and zero fields; the filler starts at index 9 with 63 and wraps at
    // 256, so index 37 holds 3.
    std::vector<uint8_t> hello(1537, 0);
    hello[0] = 3;
    for (size_t i = 9; i < hello.size(); ++i)
        hello[i] = static_cast<uint8_t>(i * 7);
    bool ok =
        ::send(s, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
    size_t got = 0;
    uint8_t buffer[4096];
    // S0 and S1 are also 1537 bytes together. S2 may arrive in the same read, so the count can
    // pass that number, and the loop doesn't wait for the rest of it. A close by the service
    // before then counts as no answer.
    while (ok && got < 1537) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            ok = false;
            break;
        }
        ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            ok = false;
        else
            got += static_cast<size_t>(n);
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
    ::close(s);
    return ok ? took : std::chrono::microseconds(-1);
}

// Counts the entries of the process's descriptor directory in /proc. An unreadable directory, as
// when the process has gone, gives 0 instead of an exception.
size_t openDescriptors(int32_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

} // namespace

TEST(ZymAdminLoad, IdleAndTricklingConnectionsDoNotStallAnswers) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // With 1100 connections this asks for 4400 descriptors, while the check below accepts 2300.
    // The limit is raised before the service is spawned because a child process inherits it, and
    // the service needs a descriptor for each connection too.
    const rlim_t needed = 4 * (kIdleConnections + kTrickleConnections);
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, needed);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2 * (kIdleConnections + kTrickleConnections) + 100)
        GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " is too low for the load";

    const fs::path dir = fs::temp_directory_path() / ("zymload_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(ZYM_CONF_SOURCE_DIR, dir / "conf", fs::copy_options::recursive);
    const int adminPort = mavtest::freeLoopbackPort(), ipcPort = mavtest::freeLoopbackPort();
    std::ofstream(dir / "conf" / "zym.ini")
        << "ADMIN_PORT=" << adminPort << "\nIPC_PORT=" << ipcPort << "\n";
    // A listen queue that takes the burst of connections, as an operator expecting this
    // load would set it.
    {
        const fs::path server = dir / "conf" / "Server.xml";
        std::string text = readFile(server);
        // The tag serves as an anchor: the queue size goes in just before it. If the
        // configuration's text changes, the assertion stops the test rather than letting it run
        // with another queue size.
        const std::string at = "<SocketTableSize>1000</SocketTableSize>";
        const size_t where = text.find(at);
        ASSERT_NE(where, std::string::npos);
        text.insert(where, "<MaxListenQueueSize>2048</MaxListenQueueSize>");
        std::ofstream(server, std::ios::binary) << text;
    }
    const std::string err = (dir / "err").string();
    int error = 0;
    // The shell takes the program as $0 and its options as $@, then exec replaces the shell. The
    // pid is therefore the service's own, which the memory figures, descriptor counts and stop
    // signal rely on.
    const int32_t pid =
        plSpawn("/bin/sh",
                {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>\"$ERR\"", ZYM_ADMIN_PROGRAM,
                 "-console", "-conf", (dir / "conf" / "Server.xml").string()},
                {"ERR=" + err, "ZYM_SHM_NAMESPACE=load" + std::to_string(::getpid()),
                 "ZYM_STATE_DIR=" + (dir / "state").string()},
                false, error);
    ASSERT_NE(pid, 0) << error;
    bool running = false;
    // Waits up to 30 s, 600 rounds of 50 ms.
    for (int i = 0; i < 600 && !running; ++i) {
        running = readFile(err).find("is running with the configuration") != std::string::npos;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(running) << readFile(err);
    const long rssBefore = loadtest::residentKb(pid);
    // Taken once the service is up, so its own files and listeners are part of the baseline and
    // growth by 1100 means the connections were accepted.
    const size_t descriptorsAtStart = openDescriptors(pid);

    const auto connectStart = Clock::now();
    std::vector<int> idle, trickle;
    for (int i = 0; i < kIdleConnections; ++i) {
        int s = connectTo(adminPort);
        ASSERT_GE(s, 0) << "idle connection " << i;
        idle.push_back(s);
    }
    for (int i = 0; i < kTrickleConnections; ++i) {
        int s = connectTo(adminPort);
        ASSERT_GE(s, 0) << "trickling connection " << i;
        trickle.push_back(s);
    }
    // Connected means queued on the listener: the load stands once the service holds them.
    const size_t held = descriptorsAtStart + idle.size() + trickle.size();
    for (int i = 0; i < 1000 && openDescriptors(pid) < held; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto connectTook =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connectStart);
    // Half of the trickling peers start an RTMP handshake, half an HTTP request, one byte a
    // second.
    std::atomic<bool> done{false};
    // The thread reads the socket list by reference, so the list must not change and the sockets
    // must stay open until the join. Don't put an ASSERT between here and the join: its early
    // return would destroy a joinable thread and terminate the program.
    std::thread trickler([&] {
        // In the 14 s or so that the load lasts, a peer sends about 14 bytes, short of both this
        // 51-character text and a 1537-byte handshake, so these connections stay unfinished.
        const std::string request = "GET /admin/ping?auser=a&apswd=b HTTP/1.1\r\nHost: x\r\n";
        for (size_t step = 0; !done; ++step) {
            for (size_t i = 0; i < trickle.size(); ++i) {
                uint8_t byte = i % 2 == 0 ? (step == 0 ? 3 : static_cast<uint8_t>(step))
                                          : static_cast<uint8_t>(request[step % request.size()]);
                (void)::send(trickle[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            // Sleeping in slices of 100 ms lets the thread notice the stop flag soon instead of
            // after a full second.
            for (int t = 0; t < 10 && !done; ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // The first bytes of the trickling peers choose their transports all at once; the
    // answers are measured in the steady state after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<std::chrono::microseconds> times;
    const auto until = Clock::now() + std::chrono::seconds(12);
    while (Clock::now() < until) {
        times.push_back(handshakeTime(adminPort));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // Read while the connections are still open and trickling, so the figure covers the full load.
    const long rssLoaded = loadtest::residentKb(pid);
    done = true;
    trickler.join();

    // Built before sorting, while an index still tells when a sample was taken. Samples above 25
    // ms are listed, which shows whether slow answers cluster or are spread out.
    std::string order;
    for (size_t i = 0; i < times.size(); ++i)
        if (times[i] > kAnswerLimit / 4) order += " #" + std::to_string(i);
    // Sorting puts a failed handshake, stored as -1, at the front and the slowest answer at the
    // back, where the two checks look.
    std::sort(times.begin(), times.end());
    ASSERT_FALSE(times.empty());
    std::string slowest;
    // The size test keeps the unsigned subtraction from wrapping: 3 samples start at 0, 48 start
    // at 43.
    for (size_t i = times.size() > 5 ? times.size() - 5 : 0; i < times.size(); ++i)
        slowest += " " + std::to_string(times[i].count());
    EXPECT_GE(times.front().count(), 0) << "a test client got no answer";
    EXPECT_LE(times.back(), kAnswerLimit) << "slowest answers (us):" << slowest << " of "
                                          << times.size() << ", slow ones at" << order;
    EXPECT_LT(rssLoaded, kRssLimitKb) << "resident " << rssLoaded << " kB";
    std::printf("load: %lld ms until the service held the connections; %zu answers, median %lld "
                "us, slowest %lld us; "
                "resident %ld kB before, %ld kB under load\n",
                static_cast<long long>(connectTook.count()), times.size(),
                static_cast<long long>(times[times.size() / 2].count()),
                static_cast<long long>(times.back().count()), rssBefore, rssLoaded);

    for (int s : idle)
        ::close(s);
    for (int s : trickle)
        ::close(s);
    const auto stopStart = Clock::now();
    ASSERT_TRUE(plSignalProcess(pid, kPlSigInt));
    int code = -1;
    // The wait allows 30 s. The code starts at -1 so that an exit status that was not filled in
    // can't pass for a normal exit with 0.
    EXPECT_TRUE(plWaitProcess(pid, 30000, code));
    std::printf("load: stop took %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopStart)
                        .count()));
    EXPECT_EQ(0, code) << readFile(err);
    fs::remove_all(dir);
}
