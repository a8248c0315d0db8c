// Commands through the administration service: a command answered from local data, and a
// command fanned out to 1, 4 and 16 fake server processes that answer at once, its
// replies merged. The administration and IPC adaptors run in this process; admin_client
// drives each case over RTMP with 8 requests in flight and reports commands per second
// and the p50/p99 latency.
//
//   bench_fanout [--count N] [--inflight K] [--processes 1,4,16]

#include "admin/commands/MavCommandTable.h"
#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/front/rtmp/MavClientSession.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavServerSession.h"
#include "admin/root/MavTestSupport_test.h"
#include "core/XoDataArray.h"
#include "core/XoMutexGuard.h"
#include "core/XoReportSeam.h"
#include "net/XoCommBridge.h"
#include "net/XoProtocolAdaptor.h"
#include "net/XoSocketAddress.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Runs the administration and IPC adaptors on free loopback ports, registers the two handlers
// below and starts one client process per case. A getUsers request goes from the client to
// FanOutCommand, out to the child processes over IPC, and back as replies that are summed into one
// answer. The ports must be known before the children start, and the children registered before
// the client runs. Children are kept from case to case, and any failed case makes the exit status
// 1.
extern char** environ;

namespace fs = std::filesystem;

namespace {

void quiet(const XoReportRecord&) {}

// Answers with {"n": 1} from local data.
class LocalCommand : public IAdminCmdHandler {
public:
    LocalCommand(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr&)
        : IAdminCmdHandler(r, s) {}
    // Replies before it returns, without forwarding, so its case shows the cost of the client
    // connection and command dispatch alone.
    bool processRequest(const XoMessagePtr&) override {
        auto* data = new XoDataArray(1);
        data->append("n", XoAmfValue(1));
        sendSuccess(data);
        return true;
    }
};

// Forwarded to every process of its virtual host; the replies' "n" summed.
class FanOutCommand : public IAdminCmdHandler {
public:
    FanOutCommand(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override {
        // A processReplies call from another thread waits here until forwarding and the
        // pendingPids test are over. The call below takes the same lock again on this thread, so
        // the mutex has to be recursive.
        XoMutexGuard g(lock);
        forwardToVHost(vhost, message);
        // With no process to wait for, no reply would ever trigger the merge, so the request is
        // answered here, with a sum of 0 when replies is empty.
        if (pendingPids.empty()) processReplies();
        return true;
    }
    // Adds up the replies under the lock: four processes that each answer {"n": 1} give {"n": 4}.
    void processReplies() override {
        XoMutexGuard g(lock);
        int32_t sum = 0;
        for (const zym::SingleMessagePtr& reply : replies) {
            XoCommand c(reply, false);
            // The first failed reply is passed on unchanged and the partial sum dropped, so the
            // client still gets a single answer.
            if (!isSuccessReply(c)) {
                sendReply(reply);
                return;
            }
            // A successful reply without a data object adds nothing to the sum.
            if (const XoDataArray* d = replyData(c).getDataArray()) sum += d->getValue("n").toInt();
        }
        auto* data = new XoDataArray(1);
        data->append("n", XoAmfValue(sum));
        sendSuccess(data);
    }

private:
    MavAdminVHostPtr vhost;
};

// Creates missing parent folders and replaces an existing file. A folder that cannot be created
// throws.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

int listenLoopback(XoProtocolAdaptor& target) {
    XoSocketAddress address(XoString(u"127.0.0.1"), XoSocketAddress::kNumeric, 0);
    auto* listener = new XoListenerInfo(XoString(u"127.0.0.1"), 0, address, false);
    XoString error;
    if (!listener->getBridge()->createListener(address, error, -1, -1, 0, 0, 256)) return 0;
    // Port 0 was requested, so the system picked a free one; the bound address is the place to
    // learn which.
    int port = listener->getBridge()->getListenAddress().getPort();
    target.addListener(listener);
    return port;
}

// Starts a program with stdin from /dev/null and stdout to outFd (or /dev/null).
pid_t spawn(const std::vector<std::string>& args, int outFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 stays open across exec, while the pipe's own descriptors, made
    // with O_CLOEXEC, close in the child.
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // argv needs writable char pointers. They point into these strings, so copy must stay
    // unchanged until posix_spawn returns.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno. It takes argv[0] as a path,
    // without searching PATH, and a failure is reported to the caller as -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    // A failed spawn leaves -1 here, and kill with -1 would signal every process this user may
    // signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// admin_client's summary line of one bench step; empty on failure.
std::string runClient(int port, const std::string& step) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    pid_t pid = spawn({ZYM_ADMIN_CLIENT, "--port", std::to_string(port), "--user", "admin",
                       "--password", "secret", "--timeout", "10000", "--step", step},
                      pipeFds[1]);
    ::close(pipeFds[1]);
    // The parent's write end is closed by now, so read returns 0 once the client has exited; with
    // it open the loop would never end. Output is drained before waitpid because a client blocked
    // on a full pipe could not exit.
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const size_t at = output.find("{\"bench\"");
    if (at == std::string::npos) {
        std::fprintf(stderr, "admin_client: %s\n", output.c_str());
        return {};
    }
    // Cuts the line at its newline: a start of 10 and a newline at 90 give 80 characters. Without
    // a newline the huge count makes substr take the rest.
    return output.substr(at, output.find('\n', at) - at);
}

// Finds the quoted name followed directly by a colon and reads the number after it, so
// "rate":5120.5, gives 5120.5. A missing field gives -1, which report treats as a failure when the
// field is errors.
double field(const std::string& line, const char* name) {
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size());
}

} // namespace

int main(int argc, char** argv) {
    int count = 20000;
    int inflight = 8;
    std::vector<int> processCounts = {1, 4, 16};
    // Options are read in pairs, so a last option without a value is ignored, as is a pair with an
    // unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--count")
            count = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--inflight")
            inflight = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--processes") {
            processCounts.clear();
            // atoi stops at the comma and the inner loop moves up to it, so "1,4,16" gives 1, 4
            // and 16. The counts must ascend, since children are added between cases but not
            // stopped.
            for (const char* p = argv[i + 1]; *p;) {
                processCounts.push_back(std::atoi(p));
                while (*p && *p != ',')
                    ++p;
                if (*p) ++p;
            }
        }
    }
    ::setenv("ZYM_SHM_NAMESPACE", ("benchfanout" + std::to_string(::getpid())).c_str(), 1);
    // Writing to a socket whose peer has gone then fails with EPIPE instead of ending the
    // benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    xoSetReportSink(&quiet);

    const fs::path dir = fs::temp_directory_path() / ("bench_fanout_" + std::to_string(::getpid()));
    writeFile(dir / "Server.xml", "<Root><Server><AdminServer/></Server></Root>");
    // The same name and password that runClient passes to the client.
    writeFile(dir / "Users.xml", "<Root><UserList><User name=\"admin\"><Password>secret"
                                 "</Password></User></UserList></Root>");
    writeFile(dir / "_defaultRoot_" / "Adaptor.xml", "<Root/>");
    writeFile(dir / "_defaultRoot_" / "_defaultVHost_" / "Vhost.xml", "<VirtualHost/>");

    int status = 0;
    {
        // The shipped configuration's command settings.
        mavtest::TestRoot root("<Server><ResourceLimits><Protocol><RTMP><Admin><CmdHandler>"
                               "<CmdIdleTime>30</CmdIdleTime><GCInterval>30</GCInterval>"
                               "<MinCmdThreads>1</MinCmdThreads><MaxCmdThreads>10</MaxCmdThreads>"
                               "</CmdHandler></Admin></RTMP></Protocol></ResourceLimits></Server>");
        root.makeScheduler();
        MavClientTransport::installFrontEnd();
        MavAdminAdaptor adaptor;
        adaptor.setServerConfigPath(XoString((dir / "Server.xml").string().c_str()));
        const int adminPort = listenLoopback(adaptor);
        MavAdminIpcProtocol ipc;
        ipc.setConfFolder(XoString(dir.string().c_str()));
        // The adaptors hold each other's address, so both are linked before start and stopped
        // before the scope ends.
        ipc.setAdminAdaptor(&adaptor);
        adaptor.setIpcAdaptor(&ipc);
        const int ipcPort = listenLoopback(ipc);
        if (!adminPort || !ipcPort || !adaptor.start() || !ipc.start()) {
            std::fprintf(stderr, "bench_fanout: the adaptors did not start\n");
            return 1;
        }
        // The names must match the bench steps below, and getUsers also the command that the fake
        // processes are told to answer.
        mavRegisterCommand<LocalCommand>("getApps");
        mavRegisterCommand<FanOutCommand>("getUsers");

        std::printf("%-22s %8s %12s %10s %10s %10s\n", "case", "count", "commands/s", "p50 ms",
                    "p99 ms", "max ms");
        auto report = [&](const std::string& name, const std::string& line) {
            if (line.empty() || field(line, "errors") != 0) {
                std::printf("%-22s failed %s (%zu commands pending)\n", name.c_str(), line.c_str(),
                            adaptor.getPendingCount());
                status = 1;
                return;
            }
            std::printf("%-22s %8d %12.0f %10.3f %10.3f %10.3f\n", name.c_str(), count,
                        field(line, "rate"), field(line, "p50_ms"), field(line, "p99_ms"),
                        field(line, "max_ms"));
            // Shows each row at once even when stdout is a pipe or a file, where it would be
            // buffered.
            std::fflush(stdout);
        };
        const std::string inflightText = std::to_string(inflight);
        const std::string countText = std::to_string(count);
        report("local", runClient(adminPort, "bench getApps " + countText + " " + inflightText));

        std::vector<pid_t> children;
        for (int wanted : processCounts) {
            // Starts just the missing processes: with 1, 4 and 16 wanted, the rounds add 1, 3 and
            // 12.
            while (static_cast<int>(children.size()) < wanted) {
                pid_t pid = spawn({ZYM_FAKE_SERVER_PROCESS, "--port", std::to_string(ipcPort),
                                   "--scope", "_defaultRoot_:_defaultVHost_", "--no-stdin", "--on",
                                   "getUsers ok --data={\"n\":1}"});
                children.push_back(pid);
            }
            // Every process connected and registered.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The 30 seconds are shared by the whole round. After they run out, each remaining
            // process is still looked up once, without waiting.
            for (pid_t pid : children) {
                MavServerSessionPtr s;
                while (!ipc.getSession(pid, s) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // A case with too few or too many sessions would measure another fan-out than its
            // label says. Leaving the loop still reaches the cleanup below.
            if (ipc.getSessionCount() != children.size()) {
                std::fprintf(stderr, "bench_fanout: %zu of %zu processes registered\n",
                             ipc.getSessionCount(), children.size());
                status = 1;
                break;
            }
            report("fan-out to " + std::to_string(wanted),
                   runClient(adminPort, "bench getUsers " + countText + " " + inflightText));
        }
        for (pid_t pid : children)
            stop(pid);
        mavUnregisterCommands();
        ipc.stop();
        adaptor.stop();
    }
    // With an error code, a failed removal does not throw and the status is still returned.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
