// Load on the front ends of the running service: virtual-host administrators who send
// commands over RTMP as fast as the service takes them, and clients that log in with
// wrong passwords without end. The server administrator is answered in time throughout and
// the service's resident memory stays bounded.

#include "admin/dispatch/XoAdminInfo.h"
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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
        if (dir.empty()) return;
        // A failed test keeps the service's log and configuration for the report.
        if (::testing::Test::HasFailure())
            std::printf("service folder kept: %s\n", dir.c_str());
        else
            fs::remove_all(dir);
    }
};

// A logged-in client, or null; why (when given) then says what the service did.
std::unique_ptr<fronttest::AdminClient> login(int port, const char* user, const char* password,
                                              const char* tcUrl = "rtmp://127.0.0.1/admin",
                                              std::string* why = nullptr) {
    auto failed = [why](std::string reason) {
        if (why) *why = std::move(reason);
        return nullptr;
    };
    auto client = std::make_unique<fronttest::AdminClient>(port);
    if (client->socket() < 0) return failed(std::string("connect: ") + std::strerror(errno));
    std::unique_ptr<XoCommand> reply;
    if (!client->handshake() || !client->connect(user, password, tcUrl))
        return failed("no handshake");
    if (!client->nextCommand(reply)) return failed(client->isClosed() ? "closed" : "no answer");
    if (fronttest::member(*reply, "code") != "NetConnection.Connect.Success")
        return failed(fronttest::member(*reply, "code") + " " +
                      fronttest::member(*reply, "description"));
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

// A request of the HTTP administration API on a new connection from a local address
// (null: 127.0.0.1); the response, or what came of it within the time.
std::string httpRequest(int port, const std::string& query, const char* from = nullptr,
                        int timeoutMs = 15000) {
    const int s = enginetest::connectLoopback(port, from);
    if (s < 0) return std::string();
    const std::string request = "GET /admin/" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string got;
    if (enginetest::writeAll(s, request.data(), request.size())) {
        const auto until = Clock::now() + milliseconds(timeoutMs);
        char buffer[4096];
        while (got.find("</result>") == std::string::npos) {
            const long left = static_cast<long>(
                std::chrono::duration_cast<milliseconds>(until - Clock::now()).count());
            pollfd p{s, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(s);
    return got;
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
    // The clients end each connection with a reset: thousands of TIME_WAIT sockets on
    // ports that bind picked would keep those ports from every other test's connects.
    auto resetOnClose = [](int s) {
        const linger reset{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            const std::string wrong = "wrong" + std::to_string(i);
            while (Clock::now() < deadline) {
                ++attempts;
                if (i % 2 == 0) {
                    // RTMP: the plain handshake, then a connect with a wrong password.
                    fronttest::AdminClient client(service.port, kAttacker);
                    resetOnClose(client.socket());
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
                resetOnClose(s);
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

namespace {

// The median and the 95th percentile of a set of times.
std::pair<long, long> medianAndP95(std::vector<long> ms) {
    if (ms.empty()) return {-1, -1};
    std::sort(ms.begin(), ms.end());
    const size_t p95 = std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1);
    return {ms[ms.size() / 2], ms[p95]};
}

} // namespace

// Two hundred local clients fail logins as fast as they can from 1,100 addresses of
// 127/8 (127.10.0.1 up), over RTMP and HTTP, with wrong passwords for existing accounts
// and with unknown users. The server administrator's first login from 127.0.0.1 over
// each front end succeeds within kFirstLimitMs; once logged in, he logs in again twenty
// times over each, never refused, p95 within kAgainLimitMs; when his password then
// changes, his established session is checked again and closed within kRecheckLimitMs.
// The figures are printed. The bounds are the optimised build's; sanitized builds check
// the same outcome with wider bounds, as their service (a derivation included) runs
// several times slower.
TEST(ZymAdminLoginFlood, AnAdministratorLogsInWhileLocalClientsFailLogins) {
    constexpr int kClients = 200;
    constexpr int kAddresses = 1100;
    constexpr int kRounds = 20;
    // A flooding client gives an attempt up after this long and makes the next.
    constexpr int kGiveUpMs = 5000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr long kFirstLimitMs = 12000;
    constexpr long kAgainLimitMs = 3000;
    constexpr long kRecheckLimitMs = 10000;
#else
    constexpr long kFirstLimitMs = 3000;
    constexpr long kAgainLimitMs = 500;
    constexpr long kRecheckLimitMs = 2000;
#endif
    Service service;
    ASSERT_NO_FATAL_FAILURE(service.start());
    const int port = service.port;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> attempts{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint32_t> nextAddress{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            for (uint32_t n = 0; !stop.load(); ++n) {
                const uint32_t k = nextAddress.fetch_add(1) % kAddresses;
                char from[32];
                std::snprintf(from, sizeof from, "127.10.%u.%u", k / 250, 1 + k % 250);
                // Wrong passwords of both administrators and unknown users, in turn.
                const uint32_t kind = (n + static_cast<uint32_t>(i)) % 3;
                const std::string user = kind == 0   ? "admin"
                                         : kind == 1 ? "valpha"
                                                     : "nobody" + std::to_string(k);
                const std::string password = "wrong" + std::to_string(n);
                ++attempts;
                if (i % 2 == 0) {
                    fronttest::AdminClient client(port, from);
                    std::unique_ptr<XoCommand> reply;
                    if (client.handshake() &&
                        client.connect(user.c_str(), password.c_str(), "rtmp://alpha/admin") &&
                        client.nextCommand(reply, kGiveUpMs) &&
                        fronttest::member(*reply, "code") == "NetConnection.Connect.Rejected")
                        ++rejected;
                } else {
                    const std::string got =
                        httpRequest(port, "getAdminContext?auser=" + user + "&apswd=" + password,
                                    from, kGiveUpMs);
                    if (got.find("NetConnection.Connect.Rejected") != std::string::npos) ++rejected;
                }
            }
        });
    }
    // What the service answered to the first refused logins, for the report.
    std::vector<std::string> refusals;
    auto rtmpLogin = [&]() -> long {
        const auto begin = Clock::now();
        std::string why;
        if (login(port, "admin", "pw", "rtmp://127.0.0.1/admin", &why)) return msSince(begin);
        refusals.push_back("RTMP: " + why);
        return -1;
    };
    auto httpLogin = [&]() -> long {
        const auto begin = Clock::now();
        // A virtual-host name of its own: the RTMP login does not make it a known one.
        const std::string got =
            httpRequest(port, "getAdminContext?auser=admin&apswd=pw&_mav_vhost=_defaultVHost_");
        if (got.find("<admin_type>server</admin_type>") != std::string::npos) return msSince(begin);
        refusals.push_back("HTTP: " + (got.empty() ? std::string("no answer") : got));
        return -1;
    };
    // The flood is under way before the administrator comes.
    while (attempts.load() < 2 * kClients)
        std::this_thread::sleep_for(milliseconds(50));
    std::this_thread::sleep_for(milliseconds(1000));
    const long firstRtmp = rtmpLogin();
    const long firstHttp = httpLogin();
    std::vector<long> rtmp, http;
    for (int round = 0; round < kRounds; ++round) {
        rtmp.push_back(rtmpLogin());
        http.push_back(httpLogin());
        std::this_thread::sleep_for(milliseconds(100));
    }
    // Under the flood still: the password changes, and the session logged in before is
    // checked again and closed without waiting behind the logins.
    auto held = login(port, "admin", "pw");
    ASSERT_TRUE(held);
    const fs::path users = service.dir / "conf" / "Users.xml";
    std::string text = fileText(users);
    const size_t at = text.find(kHashedPw);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(kHashedPw).size(), mavpassword::hash("changed"));
    fronttest::writeFile(users.string() + ".new", text);
    const auto changed = Clock::now();
    fs::rename(users.string() + ".new", users);
    const bool closed = held->waitClosed(static_cast<int>(kRecheckLimitMs) + 5000);
    const long recheckMs = msSince(changed);
    stop = true;
    for (std::thread& t : clients)
        t.join();
    const auto [rtmpMedian, rtmpP95] = medianAndP95(rtmp);
    const auto [httpMedian, httpP95] = medianAndP95(http);
    std::printf("login flood: %d clients, %llu failing attempts (%llu answered rejected); first "
                "login RTMP %ld ms, HTTP %ld ms; again RTMP median %ld ms, p95 %ld ms; HTTP "
                "median %ld ms, p95 %ld ms; a changed password closed the session in %ld ms\n",
                kClients, static_cast<unsigned long long>(attempts.load()),
                static_cast<unsigned long long>(rejected.load()), firstRtmp, firstHttp, rtmpMedian,
                rtmpP95, httpMedian, httpP95, recheckMs);
    EXPECT_GE(firstRtmp, 0) << "the first RTMP login failed";
    EXPECT_LE(firstRtmp, kFirstLimitMs);
    EXPECT_GE(firstHttp, 0) << "the first HTTP login failed";
    EXPECT_LE(firstHttp, kFirstLimitMs);
    for (size_t r = 0; r < rtmp.size(); ++r) {
        EXPECT_GE(rtmp[r], 0) << "RTMP login " << r << " was refused";
        EXPECT_GE(http[r], 0) << "HTTP login " << r << " was refused";
    }
    for (size_t i = 0; i < refusals.size() && i < 4; ++i)
        ADD_FAILURE() << "refused: " << refusals[i];
    EXPECT_LE(rtmpP95, kAgainLimitMs);
    EXPECT_LE(httpP95, kAgainLimitMs);
    EXPECT_TRUE(closed);
    EXPECT_LE(recheckMs, kRecheckLimitMs);
    service.stop();
}

namespace {

// The virtual host alpha's account file: its administrator "valpha" (clear "vpw"), "vb64"
// (Base64 of "b64pw") and, when planted, an account named like the server administrator
// with a password of the host administrator's choosing; HTTP opens getAdminContext.
void writeAlphaUsers(const Service& service, bool plantAdmin) {
    fronttest::writeFile(
        service.dir / "conf" / "_defaultRoot_" / "alpha" / "Users.xml",
        fronttest::users(
            fronttest::user("valpha", fronttest::clear("vpw")) +
                fronttest::user("vb64", "<Password encrypt=\"true\">YjY0cHc=</Password>") +
                (plantAdmin ? fronttest::user("admin", fronttest::clear("mine")) : ""),
            "<AdminServer><HTTPCommands><Enable>true</Enable>"
            "<Allow>getAdminContext</Allow></HTTPCommands></AdminServer>"));
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

constexpr const char* kLoginFailedText =
    "Administrator login failed: unknown user or wrong password.";

} // namespace

// A virtual-host administrator plants an account named like the server administrator,
// with a password of his own, in his host's account file and logs in with it over HTTP.
// The server administrator's requests through that host still log in, each login keeps
// its own session, and a wrong password is answered as a failed login.
TEST(ZymAdminLogin, AHostAccountNamedLikeTheServerAdministratorLocksNobodyOut) {
    Service service;
    ASSERT_NO_FATAL_FAILURE(service.start());
    writeAlphaUsers(service, true);
    auto context = [&](const std::string& password) {
        return httpRequest(service.port,
                           "getAdminContext?auser=admin&apswd=" + password + "&_mav_vhost=alpha");
    };
    for (int round = 0; round < 2; ++round) {
        const std::string host = context("mine");
        EXPECT_NE(host.find("<admin_type>vhost</admin_type>"), std::string::npos) << host;
        const std::string server = context("pw");
        EXPECT_NE(server.find("<admin_type>server</admin_type>"), std::string::npos) << server;
    }
    const std::string wrong = context("guess");
    EXPECT_NE(wrong.find(kLoginFailedText), std::string::npos) << wrong;
    EXPECT_EQ(wrong.find("may not connect from this address"), std::string::npos) << wrong;
    service.stop();
}

// Failed logins take the same time whether the user is unknown or the password wrong, and
// whatever form the account's password is stored in: each costs one derivation.
TEST(ZymAdminLogin, FailedLoginsTakeTheSameTimeForEveryAccount) {
    constexpr int kRounds = 9;
    Service service;
    ASSERT_NO_FATAL_FAILURE(service.start());
    writeAlphaUsers(service, false);
    // A hashed password in the server's file, clear text and Base64 in the host's, and a
    // user in no file.
    const char* users[] = {"admin", "valpha", "vb64", "nobody"};
    std::vector<long> times[4];
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < 4; ++k) {
            // Each from an address of its own: no address's failures space the checks.
            const std::string from =
                "127.31." + std::to_string(round) + "." + std::to_string(k + 1);
            const auto begin = Clock::now();
            fronttest::AdminClient client(service.port, from.c_str());
            std::unique_ptr<XoCommand> reply;
            ASSERT_TRUE(client.handshake() &&
                        client.connect(users[k], "wrong", "rtmp://alpha/admin") &&
                        client.nextCommand(reply, 15000));
            EXPECT_EQ(fronttest::member(*reply, "code"), "NetConnection.Connect.Rejected");
            times[k].push_back(msSince(begin));
        }
    }
    std::vector<long> medians;
    for (auto& t : times)
        medians.push_back(medianAndP95(t).first);
    std::printf("failed login medians: hashed %ld ms, clear %ld ms, Base64 %ld ms, unknown %ld "
                "ms\n",
                medians[0], medians[1], medians[2], medians[3]);
    for (int k = 1; k < 4; ++k) {
        EXPECT_GE(2 * medians[k], medians[0]) << users[k];
        EXPECT_LE(medians[k], 2 * medians[0]) << users[k];
    }
    service.stop();
}

// The first failed login of an address in a window is logged as ever; its further ones
// are counted, and summed up in one line when the window ends, here at the stop.
TEST(ZymAdminLogin, RepeatedFailuresOfAnAddressAreLoggedOnceAndSummedUp) {
    Service service;
    ASSERT_NO_FATAL_FAILURE(service.start());
    auto fail = [&](const char* from) {
        fronttest::AdminClient client(service.port, from);
        std::unique_ptr<XoCommand> reply;
        ASSERT_TRUE(client.handshake() && client.connect("admin", "wrong") &&
                    client.nextCommand(reply, 15000));
        EXPECT_EQ(fronttest::member(*reply, "code"), "NetConnection.Connect.Rejected");
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_NO_FATAL_FAILURE(fail("127.0.0.9"));
    ASSERT_NO_FATAL_FAILURE(fail("127.0.0.10"));
    const std::string log = fileText(service.err);
    EXPECT_EQ(1u, countOf(log, "Administrator login failed from 127.0.0.9 ")) << log;
    EXPECT_EQ(1u, countOf(log, "Administrator login failed from 127.0.0.10 ")) << log;
    service.stop();
    const std::string after = fileText(service.err);
    EXPECT_EQ(1u, countOf(after, "4 further failed administrator logins from 1 addresses"))
        << after;
}

// A login made before skips the derivation only while its account files stay as they
// were: a changed password stops working at once over RTMP and HTTP, the new one logs in.
TEST(ZymAdminLogin, AChangedPasswordStopsWorkingAtOnce) {
    Service service;
    ASSERT_NO_FATAL_FAILURE(service.start());
    auto httpAs = [&](const char* password) {
        return httpRequest(service.port,
                           std::string("getAdminContext?auser=admin&apswd=") + password);
    };
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(login(service.port, "admin", "pw"));
        EXPECT_NE(httpAs("pw").find("<admin_type>server</admin_type>"), std::string::npos);
    }
    const fs::path users = service.dir / "conf" / "Users.xml";
    std::string text = fileText(users);
    const size_t at = text.find(kHashedPw);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(kHashedPw).size(), "");
    const std::string form = "<Password encrypt=\"pbkdf2\"></Password>";
    const size_t element = text.find(form);
    ASSERT_NE(element, std::string::npos);
    text.replace(element, form.size(), "<Password>pw2</Password>");
    fronttest::writeFile(users.string() + ".new", text);
    fs::rename(users.string() + ".new", users);
    EXPECT_FALSE(login(service.port, "admin", "pw"));
    EXPECT_NE(httpAs("pw").find(kLoginFailedText), std::string::npos);
    EXPECT_TRUE(login(service.port, "admin", "pw2"));
    EXPECT_NE(httpAs("pw2").find("<admin_type>server</admin_type>"), std::string::npos);
    service.stop();
}
