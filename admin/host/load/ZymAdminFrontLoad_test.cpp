// Load on the front ends of the running service: virtual-host administrators who send
// commands over RTMP as fast as the service takes them, and clients that log in with
// wrong passwords without end. The server administrator is answered in time throughout and
// the service's resident memory stays bounded.

#include "admin/front/rtmp/MavFrontTestSupport_test.h"
#include "admin/host/load/LoadTestSupport_test.h"
#include "admin/root/MavSocketTestSupport_test.h"
#include "platform/PlProcess.h"
#include "platform/PlSignal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The password "pw" stored as the service writes it (100,000 rounds of PBKDF2-HMAC-SHA256),
// computed by python3's hashlib.pbkdf2_hmac("sha256", b"pw", b"sodiumchloride!", 100000).
constexpr const char* kHashedPw =
    "100000$c29kaXVtY2hsb3JpZGUh$75hHBdzC9S/JLqqO5j5clRTyIikk/G4Pf02qF3J7BD0=";

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t).count());
}

// The service on free ports with a copy of the sample configuration: the server
// administrator "admin" (password "pw" as a PBKDF2 hash) and the virtual host "alpha"
// with its administrator "valpha" (password "vpw").
struct Service {
    fs::path dir;
    fs::path err;
    int32_t pid = 0;
    int port = 0;

    void start() {
        dir = fs::temp_directory_path() / ("zymfrontload_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy(ZYM_CONF_SOURCE_DIR, dir / "conf", fs::copy_options::recursive);
        port = mavtest::freeLoopbackPort();
        std::ofstream(dir / "conf" / "zym.ini")
            << "ADMIN_PORT=" << port << "\nIPC_PORT=" << mavtest::freeLoopbackPort() << "\n";
        const fs::path users = dir / "conf" / "Users.xml";
        std::string text = fileText(users);
        const std::string empty = "<Password encrypt=\"true\"></Password>";
        const size_t at = text.find(empty);
        ASSERT_NE(at, std::string::npos) << "the sample configuration changed";
        text.replace(at, empty.size(),
                     std::string("<Password encrypt=\"pbkdf2\">") + kHashedPw + "</Password>");
        std::ofstream(users, std::ios::binary | std::ios::trunc) << text;
        fronttest::writeFile(dir / "conf" / "_defaultRoot_" / "alpha" / "Users.xml",
                             fronttest::users(fronttest::user("valpha", fronttest::clear("vpw"))));
        fronttest::writeFile(dir / "conf" / "_defaultRoot_" / "alpha" / "Vhost.xml",
                             "<VirtualHost><AliasList><Alias>alpha</Alias></AliasList>"
                             "</VirtualHost>");
        err = dir / "err";
        // Sanitized builds keep freed memory back for a while; a small quarantine lets the
        // resident size follow what the service holds.
        std::string asan = "quarantine_size_mb=16";
        if (const char* options = std::getenv("ASAN_OPTIONS")) asan = options + (":" + asan);
        int error = 0;
        pid =
            plSpawn("/bin/sh",
                    {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>\"$ERR\"", ZYM_ADMIN_PROGRAM,
                     "-console", "-conf", (dir / "conf" / "Server.xml").string()},
                    {"ERR=" + err.string(), "ASAN_OPTIONS=" + asan,
                     "ZYM_SHM_NAMESPACE=frontload" + std::to_string(::getpid()),
                     "ZYM_STATE_DIR=" + (dir / "state").string(),
                     "ZYM_UNIT_DIR=" + (dir / "units").string(), "ZYM_SERVICE_CONTROL=/bin/false"},
                    false, error);
        ASSERT_NE(pid, 0) << "spawn failed: " << error;
        for (int i = 0; i < 600; ++i) {
            if (fileText(err).find("is running with the configuration") != std::string::npos)
                return;
            std::this_thread::sleep_for(milliseconds(50));
        }
        FAIL() << "the service did not start: " << fileText(err);
    }

    // SIGINT: the service must end with 0 and without a sanitizer finding.
    void stop() {
        ASSERT_TRUE(plSignalProcess(pid, kPlSigInt));
        int code = -1;
        EXPECT_TRUE(plWaitProcess(pid, 60000, code));
        pid = 0;
        const std::string log = fileText(err);
        EXPECT_EQ(0, code) << log;
        for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:",
                                   "ThreadSanitizer", "UndefinedBehaviorSanitizer"})
            EXPECT_EQ(std::string::npos, log.find(report)) << log;
    }

    ~Service() {
        if (pid != 0) {
            plKillProcess(pid);
            int code = 0;
            plWaitProcess(pid, 10000, code);
        }
        if (!dir.empty()) fs::remove_all(dir);
    }
};

std::unique_ptr<fronttest::AdminClient> login(int port, const char* user, const char* password,
                                              const char* tcUrl = "rtmp://127.0.0.1/admin") {
    auto client = std::make_unique<fronttest::AdminClient>(port);
    std::unique_ptr<XoCommand> reply;
    if (!client->handshake() || !client->connect(user, password, tcUrl) ||
        !client->nextCommand(reply, 15000) ||
        fronttest::member(*reply, "code") != "NetConnection.Connect.Success")
        return nullptr;
    client->setAutoAck(64 * 1024);
    return client;
}

// Milliseconds until the reply to one call, or -1 when none came within the time.
long timedCall(fronttest::AdminClient& client, const char* name, double transaction,
               const std::vector<XoAmfValue>& args = {}, int timeoutMs = 5000) {
    const auto begin = Clock::now();
    if (!client.call(name, transaction, args)) return -1;
    const auto until = begin + milliseconds(timeoutMs);
    for (;;) {
        const long left = static_cast<long>(
            std::chrono::duration_cast<milliseconds>(until - Clock::now()).count());
        std::unique_ptr<XoCommand> reply;
        if (left <= 0 || !client.nextCommand(reply, static_cast<int>(left))) return -1;
        if (reply->getTransactionId().toDouble() == transaction) return msSince(begin);
    }
}

std::string text(const rtmptest::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

struct FloodResult {
    uint64_t commandsSent = 0;
    uint64_t bytesReceived = 0;
    bool closedByService = false;
};

// Sends the command again and again as fast as the connection takes it, reading and
// acknowledging whatever comes back, until the deadline.
FloodResult flood(fronttest::AdminClient& client, const std::string& command,
                  Clock::time_point deadline) {
    FloodResult result;
    const int fd = client.socket();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    size_t commandBytesSent = 0;
    uint32_t acked = 0;
    char buffer[65536];
    while (Clock::now() < deadline) {
        if (out.size() < 4096) out += command;
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                commandBytesSent += static_cast<size_t>(n);
                out.erase(0, static_cast<size_t>(n));
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                result.closedByService = true;
                break;
            }
            if (n > 0) result.bytesReceived += static_cast<uint64_t>(n);
            const auto received = static_cast<uint32_t>(result.bytesReceived);
            if (received - acked >= 256 * 1024) {
                acked = received;
                out += text(fronttest::AdminClient::ackBytes(received));
            }
        }
    }
    result.commandsSent = commandBytesSent / command.size();
    return result;
}

} // namespace

// Twenty virtual-host administrators flood the service with getConfig2 over RTMP for
// eight seconds. Each session has at most 64 commands outstanding and the service reads
// no further meanwhile, so its resident memory grows by less than kGrowthLimitKb; the
// server administrator's getServerStats is answered within a second all along, and once
// the flooders leave, their queued commands are dropped: the one-thread configuration
// pool answers the server administrator's getConfig2 within a second too.
TEST(ZymAdminFrontLoad, RtmpCommandFloodKeepsMemoryBoundedAndTheServerAdministratorAnswered) {
    constexpr int kFlooders = 20;
    constexpr auto kFloodTime = std::chrono::seconds(8);
    // Sanitized builds level off about 50 MB above the start (shadow memory, allocator
    // caches, the small quarantine); commands queued without bound took hundreds of MB in
    // seconds.
    constexpr long kGrowthLimitKb = 96 * 1024;
    constexpr long kAnswerLimitMs = 1000;
    Service service;
    ASSERT_NO_FATAL_FAILURE(service.start());
    auto admin = login(service.port, "admin", "pw");
    ASSERT_TRUE(admin);
    std::vector<std::unique_ptr<fronttest::AdminClient>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        flooders.push_back(login(service.port, "valpha", "vpw", "rtmp://alpha/admin"));
        ASSERT_TRUE(flooders.back()) << "flooder " << i;
    }
    const long rssBefore = loadtest::residentKb(service.pid);
    const std::string command = text(fronttest::AdminClient::callBytes(
        "getConfig2", 2,
        {XoAmfValue("AliasList"), XoAmfValue("adaptor:_defaultRoot_/vhost:alpha")}));
    const auto deadline = Clock::now() + kFloodTime;
    std::vector<FloodResult> results(kFlooders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kFlooders; ++i)
        threads.emplace_back([&, i] { results[i] = flood(*flooders[i], command, deadline); });

    long rssPeak = rssBefore;
    std::vector<long> answers;
    double transaction = 100;
    while (Clock::now() < deadline) {
        answers.push_back(timedCall(*admin, "getServerStats", ++transaction));
        rssPeak = std::max(rssPeak, loadtest::residentKb(service.pid));
        std::this_thread::sleep_for(milliseconds(200));
    }
    for (std::thread& t : threads)
        t.join();
    uint64_t sent = 0, received = 0;
    int closed = 0;
    for (const FloodResult& r : results) {
        sent += r.commandsSent;
        received += r.bytesReceived;
        closed += r.closedByService;
    }
    flooders.clear();
    // What the flooders left queued is dropped with their sessions.
    const long configAfter =
        timedCall(*admin, "getConfig2", ++transaction, {XoAmfValue("Server"), XoAmfValue("/")});

    ASSERT_FALSE(answers.empty());
    const long slowest = *std::max_element(answers.begin(), answers.end());
    std::printf("front load: %d flooders sent %llu commands (%llu bytes answered, %d closed); "
                "resident %ld kB before, %ld kB at the peak; getServerStats %zu times, slowest "
                "%ld ms; getConfig2 after the flood %ld ms\n",
                kFlooders, static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(received), closed, rssBefore, rssPeak,
                answers.size(), slowest, configAfter);
    EXPECT_GT(received, 0u) << "the flooders were not answered";
    for (long ms : answers) {
        EXPECT_GE(ms, 0) << "a getServerStats was not answered";
        EXPECT_LE(ms, kAnswerLimitMs);
    }
    EXPECT_LT(rssPeak - rssBefore, kGrowthLimitKb);
    EXPECT_GE(configAfter, 0);
    EXPECT_LE(configAfter, kAnswerLimitMs);
    admin.reset();
    service.stop();
}

// Sixty-four clients log in with wrong passwords without end for eight seconds, half of
// them over RTMP, half over HTTP, from another loopback address than the administrators.
// The server administrator's getServerStats on his session stays within kAnswerLimitMs, a
// new login of his from his own address succeeds within kLoginLimitMs, and every failed
// HTTP login is logged as RTMP's are.
TEST(ZymAdminFrontLoad, FailingLoginClientsLeaveAnotherAdministratorsLatencyBounded) {
    constexpr int kClients = 64;
    constexpr auto kAttackTime = std::chrono::seconds(8);
    constexpr long kAnswerLimitMs = 250;
    constexpr long kLoginLimitMs = 2000;
    constexpr const char* kAttacker = "127.0.0.2";
    Service service;
    ASSERT_NO_FATAL_FAILURE(service.start());
    auto admin = login(service.port, "admin", "pw");
    ASSERT_TRUE(admin);
    const auto deadline = Clock::now() + kAttackTime;
    std::atomic<uint64_t> attempts{0};
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            const std::string wrong = "wrong" + std::to_string(i);
            while (Clock::now() < deadline) {
                ++attempts;
                if (i % 2 == 0) {
                    // RTMP: the plain handshake, then a connect with a wrong password.
                    fronttest::AdminClient client(service.port, kAttacker);
                    std::unique_ptr<XoCommand> reply;
                    if (client.handshake() && client.connect("admin", wrong.c_str()) &&
                        client.nextCommand(reply, 10000) &&
                        fronttest::member(*reply, "code") == "NetConnection.Connect.Rejected")
                        ++refused;
                    continue;
                }
                const int s = enginetest::connectLoopback(service.port, kAttacker);
                if (s < 0) continue;
                const std::string request =
                    "GET /admin/ping?auser=admin&apswd=" + wrong + " HTTP/1.1\r\nHost: x\r\n\r\n";
                std::string got;
                if (enginetest::writeAll(s, request.data(), request.size())) {
                    char buffer[4096];
                    pollfd p{s, POLLIN, 0};
                    while (got.find("</result>") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
                        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
                        if (n <= 0) break;
                        got.append(buffer, static_cast<size_t>(n));
                    }
                }
                if (got.find("NetConnection.Connect.Rejected") != std::string::npos) ++refused;
                ::close(s);
            }
        });
    }
    std::vector<long> answers;
    long loginMs = -1;
    double transaction = 100;
    while (Clock::now() < deadline) {
        answers.push_back(timedCall(*admin, "getServerStats", ++transaction));
        if (loginMs < 0 && Clock::now() > deadline - kAttackTime / 2) {
            const auto begin = Clock::now();
            if (login(service.port, "admin", "pw")) loginMs = msSince(begin);
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    for (std::thread& t : clients)
        t.join();
    const long slowest = *std::max_element(answers.begin(), answers.end());
    std::printf("failing logins: %llu attempts, %llu refused; getServerStats %zu "
                "times, slowest %ld ms; a new login took %ld ms\n",
                static_cast<unsigned long long>(attempts.load()),
                static_cast<unsigned long long>(refused.load()), answers.size(), slowest, loginMs);
    for (long ms : answers) {
        EXPECT_GE(ms, 0) << "a getServerStats was not answered";
        EXPECT_LE(ms, kAnswerLimitMs);
    }
    EXPECT_GE(loginMs, 0) << "the administrator's new login failed";
    EXPECT_LE(loginMs, kLoginLimitMs);
    EXPECT_GT(refused.load(), 0u);
    const std::string log = fileText(service.err);
    EXPECT_NE(log.find("Administrator login failed from 127.0.0.2"), std::string::npos) << log;
    admin.reset();
    service.stop();
}
