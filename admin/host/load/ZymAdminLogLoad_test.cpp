// Log records under load: a server process pushes 10,000 records while one of two
// subscribed administrators stops reading; the other still gets every record in time, and
// the stalled one is closed within the service's limits.

#include "admin/root/MavSocketTestSupport_test.h"
#include "platform/PlProcess.h"
#include "platform/PlSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

constexpr int kRecords = 10000;
// Large enough records that the stalled administrator's share passes the service's
// output bound well before the burst ends.
constexpr int kRecordBytes = 3000;
constexpr auto kDeliveryLimit = std::chrono::seconds(120);
// The send time limit of the service plus its sweep and a margin.
constexpr auto kCloseLimit = std::chrono::seconds(45);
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

// Whether the service's end of the process's connection to port has left the
// established state (or is gone).
bool serviceClosed(int32_t pid, int port) {
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    const std::vector<TcpEntry> entries = tcpEntries();
    int clientPort = 0;
    for (const TcpEntry& e : entries)
        for (const std::string& inode : inodes)
            if (e.inode == inode && e.remote == port) clientPort = e.local;
    if (clientPort == 0) return true;
    for (const TcpEntry& e : entries)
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

} // namespace

TEST(ZymAdminLogLoad, StalledAdministratorDoesNotSlowTheOther) {
    const fs::path dir =
        fs::temp_directory_path() / ("zymadminlogload_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(ZYM_CONF_SOURCE_DIR, dir / "conf", fs::copy_options::recursive);
    const int adminPort = mavtest::freeLoopbackPort(), ipcPort = mavtest::freeLoopbackPort();
    writeAll(dir / "conf" / "zym.ini", "ADMIN_PORT=" + std::to_string(adminPort) +
                                           "\nIPC_PORT=" + std::to_string(ipcPort) + "\n");
    std::string users = readAll(dir / "conf" / "Users.xml");
    const std::string empty = "<Password encrypt=\"true\"></Password>";
    ASSERT_NE(users.find(empty), std::string::npos);
    users.replace(users.find(empty), empty.size(), "<Password encrypt=\"true\">cHc=</Password>");
    writeAll(dir / "conf" / "Users.xml", users);
    // The burst outruns a reading administrator by far more than the default output bound:
    // this test is about the send time limit, so the bound is the old 16 MiB.
    std::string server = readAll(dir / "conf" / "Server.xml");
    const std::string bound = "<MaxOutputBacklog>1024</MaxOutputBacklog>";
    ASSERT_NE(server.find(bound), std::string::npos);
    server.replace(server.find(bound), bound.size(), "<MaxOutputBacklog>16384</MaxOutputBacklog>");
    writeAll(dir / "conf" / "Server.xml", server);
    const std::string ns = "logload" + std::to_string(::getpid());
    std::vector<int32_t> children;
    auto spawn = [&](const std::string& program, std::vector<std::string> args,
                     const std::string& name, const std::string& input = "/dev/null") {
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\" <\"$IN\"", program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{"OUT=" + (dir / (name + ".out")).string(),
                                     "ERR=" + (dir / (name + ".err")).string(),
                                     "IN=" + input,
                                     "ZYM_SHM_NAMESPACE=" + ns,
                                     "ZYM_UNIT_DIR=" + (dir / "units").string(),
                                     "ZYM_SERVICE_CONTROL=/bin/false",
                                     "ZYM_STATE_DIR=" + (dir / "state").string()};
        int error = 0;
        const int32_t pid = plSpawn("/bin/sh", argv, env, false, error);
        EXPECT_NE(pid, 0) << error;
        children.push_back(pid);
        return pid;
    };
    const std::vector<std::string> adminSteps{"--port",     std::to_string(adminPort),
                                              "--user",     "admin",
                                              "--password", "pw",
                                              "--step",     "createStream",
                                              "--step",     "play /logs/system",
                                              "--step",     "wait 180000"};

    const int32_t service =
        spawn(ZYM_ADMIN_PROGRAM, {"-console", "-conf", (dir / "conf" / "Server.xml").string()},
              "service");
    ASSERT_TRUE(
        waitFor(dir / "service.err", "is running with the configuration", std::chrono::seconds(30)))
        << readAll(dir / "service.err");
    const fs::path fifo = dir / "fake.in";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    spawn(ZYM_FAKE_SERVER_PROCESS,
          {"--port", std::to_string(ipcPort), "--scope",
           "_defaultRoot_:_defaultVHost_:live::", "--timeout", "300"},
          "fake", fifo.string());
    const int input = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    ASSERT_TRUE(waitFor(dir / "fake.out", "\"connected\":true", std::chrono::seconds(20)));

    const int32_t stalled = spawn(ZYM_ADMIN_CLIENT, adminSteps, "stalled");
    spawn(ZYM_ADMIN_CLIENT, adminSteps, "reader");
    for (const char* name : {"stalled", "reader"})
        ASSERT_TRUE(
            waitFor(dir / (std::string(name) + ".out"), "\"txn\":2", std::chrono::seconds(20)))
            << readAll(dir / (std::string(name) + ".out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Follower reader(dir / "reader.out");
    // One burst of records; the time until the reader has them all (in order).
    auto burst = [&](const char* what) {
        const auto begin = Clock::now();
        const std::string line =
            "logburst " + std::to_string(kRecords) + " size=" + std::to_string(kRecordBytes) + "\n";
        EXPECT_EQ(::write(input, line.data(), line.size()), ssize_t(line.size()));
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
    const auto begin = Clock::now();
    const auto alone = burst("while the other stalled");
    EXPECT_LT(alone, std::max<Clock::duration>(kSlowdown * both, both + kSlowdownMargin));

    // The service ends the stalled administrator's connection within its limits (seen
    // from the service's side of the connection, while the administrator still sleeps).
    bool closed = false;
    while (!(closed = serviceClosed(stalled, adminPort)) && Clock::now() - begin < kCloseLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(closed);
    std::cout << "[ figures  ] stalled administrator closed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count()
              << " ms\n";
    ::kill(stalled, SIGCONT);

    ::close(input);
    for (int32_t pid : children) {
        if (pid == service) continue;
        plSignalProcess(pid, kPlSigTerm);
        int code = -1;
        if (!plWaitProcess(pid, 5000, code)) {
            plKillProcess(pid);
            plWaitProcess(pid, 5000, code);
        }
    }
    plSignalProcess(service, kPlSigTerm);
    int code = -1;
    EXPECT_TRUE(plWaitProcess(service, 20000, code));
    EXPECT_EQ(code, 0) << readAll(dir / "service.err");
    fs::remove_all(dir);
}
