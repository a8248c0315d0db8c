// Log records under load: a server process pushes bursts of 10,000 records (30 MB) while
// one of two subscribed administrators stops reading. Under a wide output bound the other
// still gets every record in time; under the default bound it keeps its connection, with
// the records beyond its bound skipped and reported. The stalled one is closed within the
// service's time limits.

#include "admin/host/load/LoadTestSupport_test.h"
#include "admin/root/MavSocketTestSupport_test.h"
#include "platform/PlProcess.h"
#include "platform/PlSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRecords = 10000;
// Large enough records that the stalled administrator's share passes the service's
// output bound well before the burst ends.
constexpr int kRecordBytes = 3000;
constexpr auto kDeliveryLimit = std::chrono::seconds(120);
// The send time limit of the service plus its sweep and a margin.
constexpr auto kCloseLimit = std::chrono::seconds(45);
// Growth of the service's resident memory that a burst may cause at the default output
// bound: two connections at their bound, the burst's records passing through and the
// allocator's slack.
constexpr long kBurstMemoryKb = 16 * 1024;
// How much slower the delivery may be while the other administrator stalls. Sanitized
// builds deliver the burst in tens of seconds with wide swings from run to run, so the
// bound is looser there; optimised builds take a few seconds either way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 3;
constexpr auto kSlowdownMargin = std::chrono::seconds(30);
#else
constexpr int kSlowdown = 2;
constexpr auto kSlowdownMargin = std::chrono::seconds(10);
#endif

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Follows a growing output file line by line.
class Follower {
public:
    explicit Follower(fs::path path) : path(std::move(path)) {}
    // Reads what was added; calls take for every complete line.
    template <class F> void poll(F take) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += chunk.size();
        partial += chunk;
        size_t newline;
        while ((newline = partial.find('\n')) != std::string::npos) {
            take(partial.substr(0, newline));
            partial.erase(0, newline + 1);
        }
    }

private:
    fs::path path;
    size_t offset = 0;
    std::string partial;
};

// The TCP connections of the machine: local port, remote port, state, inode.
struct TcpEntry {
    int local = 0;
    int remote = 0;
    std::string state;
    std::string inode;
};

std::vector<TcpEntry> tcpEntries() {
    std::vector<TcpEntry> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            TcpEntry e;
            f >> slot >> local >> remote >> e.state >> queues >> timer >> retransmits >> uid >>
                timeout >> e.inode;
            const size_t a = local.rfind(':'), b = remote.rfind(':');
            if (a == std::string::npos || b == std::string::npos) continue;
            e.local = std::stoi(local.substr(a + 1), nullptr, 16);
            e.remote = std::stoi(remote.substr(b + 1), nullptr, 16);
            out.push_back(e);
        }
    }
    return out;
}

// The local port of the process's connection to port; 0 when it has none.
int clientPort(int32_t pid, int port) {
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    for (const TcpEntry& e : tcpEntries())
        for (const std::string& inode : inodes)
            if (e.inode == inode && e.remote == port) return e.local;
    return 0;
}

// Whether the service's end of the connection from clientPort to port has left the
// established state (or is gone).
bool serviceClosed(int clientPort, int port) {
    if (clientPort == 0) return true;
    for (const TcpEntry& e : tcpEntries())
        if (e.local == port && e.remote == clientPort) return e.state != "01";
    return true;
}

bool waitFor(const fs::path& path, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (readAll(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The running service with one stand-in server process fed through a fifo, and
// scripted administrators subscribed to /logs/system.
class ZymAdminLogLoad : public ::testing::Test {
protected:
    // boundKb: the output bound (MaxOutputBacklog) of the service.
    void start(int boundKb) {
        dir = fs::temp_directory_path() /
              ("zymadminlogload_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy(ZYM_CONF_SOURCE_DIR, dir / "conf", fs::copy_options::recursive);
        adminPort = mavtest::freeLoopbackPort();
        ipcPort = mavtest::freeLoopbackPort();
        writeAll(dir / "conf" / "zym.ini", "ADMIN_PORT=" + std::to_string(adminPort) +
                                               "\nIPC_PORT=" + std::to_string(ipcPort) + "\n");
        std::string users = readAll(dir / "conf" / "Users.xml");
        const std::string empty = "<Password encrypt=\"true\"></Password>";
        ASSERT_NE(users.find(empty), std::string::npos);
        users.replace(users.find(empty), empty.size(),
                      "<Password encrypt=\"true\">cHc=</Password>");
        writeAll(dir / "conf" / "Users.xml", users);
        std::string server = readAll(dir / "conf" / "Server.xml");
        const std::string bound = "<MaxOutputBacklog>1024</MaxOutputBacklog>";
        ASSERT_NE(server.find(bound), std::string::npos);
        server.replace(server.find(bound), bound.size(),
                       "<MaxOutputBacklog>" + std::to_string(boundKb) + "</MaxOutputBacklog>");
        writeAll(dir / "conf" / "Server.xml", server);
        ns = "logload" + std::to_string(::getpid());

        service = spawn(ZYM_ADMIN_PROGRAM,
                        {"-console", "-conf", (dir / "conf" / "Server.xml").string()}, "service");
        ASSERT_TRUE(waitFor(dir / "service.err", "is running with the configuration",
                            std::chrono::seconds(30)))
            << readAll(dir / "service.err");
        const fs::path fifo = dir / "fake.in";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        spawn(ZYM_FAKE_SERVER_PROCESS,
              {"--port", std::to_string(ipcPort), "--scope",
               "_defaultRoot_:_defaultVHost_:live::", "--timeout", "300"},
              "fake", fifo.string());
        input = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        ASSERT_TRUE(waitFor(dir / "fake.out", "\"connected\":true", std::chrono::seconds(20)));
    }

    void TearDown() override {
        if (input >= 0) ::close(input);
        for (int32_t pid : children) {
            if (pid == service) continue;
            ::kill(pid, SIGCONT);
            plSignalProcess(pid, kPlSigTerm);
            int code = -1;
            if (!plWaitProcess(pid, 5000, code)) {
                plKillProcess(pid);
                plWaitProcess(pid, 5000, code);
            }
        }
        if (service != 0) {
            plSignalProcess(service, kPlSigTerm);
            int code = -1;
            EXPECT_TRUE(plWaitProcess(service, 20000, code));
            EXPECT_EQ(code, 0) << readAll(dir / "service.err");
        }
        if (!HasFailure()) fs::remove_all(dir);
    }

    int32_t spawn(const std::string& program, std::vector<std::string> args,
                  const std::string& name, const std::string& in = "/dev/null") {
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\" <\"$IN\"", program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{"OUT=" + (dir / (name + ".out")).string(),
                                     "ERR=" + (dir / (name + ".err")).string(),
                                     "IN=" + in,
                                     "ZYM_SHM_NAMESPACE=" + ns,
                                     "ZYM_UNIT_DIR=" + (dir / "units").string(),
                                     "ZYM_SERVICE_CONTROL=/bin/false",
                                     "ZYM_STATE_DIR=" + (dir / "state").string()};
        // Sanitized builds would keep released records back in their quarantine; without it
        // the resident size follows what the service holds.
        std::string asan = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        if (const char* options = std::getenv("ASAN_OPTIONS")) asan = options + (":" + asan);
        env.push_back("ASAN_OPTIONS=" + asan);
        int error = 0;
        const int32_t pid = plSpawn("/bin/sh", argv, env, false, error);
        EXPECT_NE(pid, 0) << error;
        children.push_back(pid);
        return pid;
    }

    // Administrators subscribed to /logs/system, by name; their pids.
    std::vector<int32_t> subscribe(const std::vector<std::string>& names) {
        std::vector<int32_t> pids;
        for (const std::string& name : names)
            pids.push_back(spawn(ZYM_ADMIN_CLIENT,
                                 {"--port", std::to_string(adminPort), "--user", "admin",
                                  "--password", "pw", "--step", "createStream", "--step",
                                  "play /logs/system", "--step", "wait 180000"},
                                 name));
        for (const std::string& name : names)
            EXPECT_TRUE(waitFor(dir / (name + ".out"), "\"txn\":2", std::chrono::seconds(20)))
                << readAll(dir / (name + ".out"));
        return pids;
    }

    void feed(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(input, text.data(), text.size()), ssize_t(text.size()));
    }

    // Notes when the service has closed its end of the connection from stalledPort.
    void watchClose(int stalledPort) {
        if (!closedAt && serviceClosed(stalledPort, adminPort)) closedAt = Clock::now();
    }
    // Waits until the service has closed its end of the stalled process's connection, at
    // most kCloseLimit after since: the end of the burst, after which nothing more is sent
    // to it (its send time starts when its socket's buffers are full, not when it stops).
    bool closedWithin(int stalledPort, Clock::time_point since) {
        for (watchClose(stalledPort); !closedAt && Clock::now() - since < kCloseLimit;
             watchClose(stalledPort))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!closedAt) return false;
        std::cout
            << "[ figures  ] stalled administrator closed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*closedAt - since).count()
            << " ms after the end of the burst\n";
        return *closedAt - since < kCloseLimit;
    }

    std::optional<Clock::time_point> closedAt;
    fs::path dir;
    int adminPort = 0, ipcPort = 0;
    std::string ns;
    std::vector<int32_t> children;
    int32_t service = 0;
    int input = -1;
};

// The records that the service's skip warnings report for the administrator connected
// from that port.
long skippedFrom(const std::string& serviceLog, int port) {
    const std::string from = "admin from 127.0.0.1:" + std::to_string(port) + " missed ";
    long n = 0;
    for (size_t at = serviceLog.find(from); at != std::string::npos;
         at = serviceLog.find(from, at + 1))
        n += std::stol(serviceLog.substr(at + from.size()));
    return n;
}

} // namespace

TEST_F(ZymAdminLogLoad, StalledAdministratorDoesNotSlowTheOther) {
    // The burst outruns a reading administrator by far more than the default output bound:
    // this test is about the send time limit, so the bound is 16 MiB.
    start(16384);
    if (HasFatalFailure()) return;
    const int32_t stalled = subscribe({"stalled", "reader"}).front();
    const int stalledPort = clientPort(stalled, adminPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Follower reader(dir / "reader.out");
    // One burst of records; the time until the reader has them all (in order).
    auto burst = [&](const char* what) {
        const auto begin = Clock::now();
        const std::string line =
            "logburst " + std::to_string(kRecords) + " size=" + std::to_string(kRecordBytes);
        feed(line);
        int received = 0;
        bool inOrder = true;
        while (received < kRecords && Clock::now() - begin < kDeliveryLimit) {
            reader.poll([&](const std::string& text) {
                if (text.find("\"cmd\":\"onLog\"") == std::string::npos) return;
                ++received;
                inOrder = inOrder &&
                          text.find("\"n\":" + std::to_string(received) + ",") != std::string::npos;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const auto took = Clock::now() - begin;
        EXPECT_EQ(received, kRecords) << what << readAll(dir / "fake.out");
        EXPECT_TRUE(inOrder) << what;
        std::cout << "[ figures  ] " << received << " records to the reading administrator in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms "
                  << what << "\n";
        return took;
    };
    // Both read: the time the delivery takes on this machine.
    const auto both = burst("while both read");
    ::kill(stalled, SIGSTOP);
    const auto alone = burst("while the other stalled");
    const auto burstEnd = Clock::now();
    EXPECT_LT(alone, std::max<Clock::duration>(kSlowdown * both, both + kSlowdownMargin));

    // The service ends the stalled administrator's connection within its limits (seen
    // from the service's side of the connection, while the administrator still sleeps).
    EXPECT_TRUE(closedWithin(stalledPort, burstEnd));
}

// A 30 MB burst at the default output bound of 1 MiB. The reading administrator, which
// pauses while the burst is sent (less than the send time limit), keeps its connection:
// the records beyond its bound are skipped and reported once it takes records again, the
// others arrive whole and in order. The stalled administrator is closed by the send time
// limit and its skips are reported too. The service's resident memory stays bounded.
TEST_F(ZymAdminLogLoad, ReadingAdministratorKeepsItsConnectionThroughABurst) {
    start(1024);
    if (HasFatalFailure()) return;
    const std::vector<int32_t> pids = subscribe({"stalled", "reader"});
    const int stalledPort = clientPort(pids[0], adminPort);
    const int readerPort = clientPort(pids[1], adminPort);
    ASSERT_NE(stalledPort, 0);
    ASSERT_NE(readerPort, 0);
    // Both subscriptions stand once both have a probe record.
    bool subscribed = false;
    for (int i = 0; i < 200 && !subscribed; ++i) {
        feed("onlog stream=/logs/system info probe");
        subscribed = waitFor(dir / "stalled.out", "probe", std::chrono::milliseconds(100)) &&
                     waitFor(dir / "reader.out", "probe", std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(subscribed);
    const long rssBefore = loadtest::residentKb(service);
    long rssPeak = rssBefore;
    ::kill(pids[0], SIGSTOP);
    ::kill(pids[1], SIGSTOP);
    const auto begin = Clock::now();
    feed("logburst " + std::to_string(kRecords) + " size=" + std::to_string(kRecordBytes));
    // The reader sleeps until the burst is sent, at most 10 s.
    while (readAll(dir / "fake.out").find("\"sent\":\"logburst\"") == std::string::npos &&
           Clock::now() - begin < std::chrono::seconds(10)) {
        rssPeak = std::max(rssPeak, loadtest::residentKb(service));
        watchClose(stalledPort);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pids[1], SIGCONT);
    Follower reader(dir / "reader.out");
    int received = 0, last = 0;
    bool inOrder = true;
    auto lastRecord = Clock::now();
    // Until the reader has had nothing for 2 s after the burst was sent.
    while (Clock::now() - lastRecord < std::chrono::seconds(2) &&
           Clock::now() - begin < kDeliveryLimit) {
        reader.poll([&](const std::string& line) {
            const size_t at = line.find("\"n\":");
            if (line.find("\"cmd\":\"onLog\"") == std::string::npos || at == std::string::npos)
                return;
            const int n = std::stoi(line.substr(at + 4));
            inOrder = inOrder && n > last;
            last = n;
            ++received;
            lastRecord = Clock::now();
        });
        rssPeak = std::max(rssPeak, loadtest::residentKb(service));
        watchClose(stalledPort);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(inOrder);
    // The reader takes records again: its connection stands and its skips are reported.
    feed("onlog stream=/logs/system info after");
    EXPECT_TRUE(waitFor(dir / "reader.out", "after", std::chrono::seconds(20)))
        << "the reading administrator lost its connection";
    EXPECT_EQ(readAll(dir / "reader.out").find("\"event\":\"closed\""), std::string::npos);
    long readerSkipped = 0;
    const auto counted = Clock::now();
    while ((readerSkipped = skippedFrom(readAll(dir / "service.err"), readerPort)) + received <
               kRecords &&
           Clock::now() - counted < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(readerSkipped, 0);
    EXPECT_EQ(received + readerSkipped, kRecords);
    std::cout << "[ figures  ] the reader got " << received << " of " << kRecords << " records, "
              << readerSkipped << " reported skipped; resident memory " << rssBefore
              << " kB before the burst, " << rssPeak << " kB at most\n";
    // Without the bound the stalled administrator alone would hold the 30 MB burst.
    EXPECT_LT(rssPeak - rssBefore, kBurstMemoryKb);

    // The stalled one is closed by the send time limit, and its skips are reported then.
    EXPECT_TRUE(closedWithin(stalledPort, lastRecord));
    EXPECT_TRUE(waitFor(dir / "service.err",
                        "admin from 127.0.0.1:" + std::to_string(stalledPort) + " missed ",
                        std::chrono::seconds(10)));
    EXPECT_GT(skippedFrom(readAll(dir / "service.err"), stalledPort), 0);
    const std::string log = readAll(dir / "service.err");
    EXPECT_EQ(log.find("its unsent output reached the limit"), std::string::npos);
    EXPECT_EQ(log.find("Internal check failed"), std::string::npos);
}
