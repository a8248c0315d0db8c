#pragma once
// Helpers of the IPC-port tests: an administration adaptor and an IPC adaptor on loopback
// ports over a configuration tree, a command handler that fans a command out to every
// server process of the default virtual host, and a child program with piped stdin and
// stdout (the fake server process).

#include "admin/front/rtmp/MavFrontTestSupport_test.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavServerSession.h"
#include "core/XoMutexGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ipctest {

using Clock = std::chrono::steady_clock;

// Sends the command to every server process of _defaultRoot_/_defaultVHost_ and answers
// with the pids that replied: "_result" with {"replies": count, "pids": "p1,p2"}.
class FanOutHandler : public IAdminCmdHandler {
public:
    FanOutHandler(const XoMessagePtr& request, const IClientSessionPtr& session)
        : IAdminCmdHandler(request, session) {}

    static std::atomic<MavAdminIpcProtocol*>& registry() {
        static std::atomic<MavAdminIpcProtocol*> r{nullptr};
        return r;
    }
    static std::atomic<int>& answers() {
        static std::atomic<int> n{0};
        return n;
    }
    static IAdminCmdHandler* make(const XoMessagePtr& request, const IClientSessionPtr& session,
                                  const MavAdminVHostPtr&) {
        return new FanOutHandler(request, session);
    }

    bool processRequest(const XoMessagePtr& message) override {
        std::vector<MavServerSessionPtr> sessions;
        MavAdminIpcProtocol* ipc = registry().load();
        MavAdminVHostPtr host = ipc ? ipc->getVHostMgr()->getVHost(XoString(u"_defaultRoot_"),
                                                                   XoString(u"_defaultVHost_"))
                                    : MavAdminVHostPtr();
        if (host) host->getAllPids(sessions);
        // Everybody is pending before the first send, so that an early answer does not
        // complete the command.
        for (const MavServerSessionPtr& s : sessions)
            addPendingPid(s->getPid());
        for (const MavServerSessionPtr& s : sessions)
            if (!s->send(message) && removePendingPid(s->getPid())) break;
        if (getPendingPids().empty()) processReplies();
        return true;
    }

    void processReplies() override {
        XoMutexGuard g(lock);
        std::string pids;
        for (const zym::SingleMessagePtr& reply : replies) {
            XoCommand c(reply, false);
            const XoDataArray* object = c.getCommandObject().getDataArray();
            if (!pids.empty()) pids += ",";
            pids += std::to_string(object ? object->getValue("pid").toInt() : 0);
        }
        auto* members = new XoDataArray(2);
        members->append("replies", XoAmfValue(static_cast<int>(replies.size())));
        members->append("pids", XoAmfValue(pids.c_str()));
        XoCommand reply;
        reply.setResult();
        reply.setTransactionId(getRequest().getTransactionId());
        XoAmfValue null;
        null.setNull();
        reply.setCommandObject(null);
        reply.addArg(XoAmfValue(members, XoAmfValue::kObject));
        if (session) ++answers();
        sendReply(zym::SingleMessagePtr(reply.toMessage()));
    }
};

// A program with pipes on stdin and stdout; killed and reaped when still running at the end.
class Child {
public:
    // quiet: the program's output goes to outputFile (/dev/null when empty), so that
    // nothing has to read it.
    explicit Child(const std::vector<std::string>& args, bool quiet = false,
                   const std::string& outputFile = "") {
        std::vector<std::string> arguments = args;
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            if (quiet) {
                int null = ::open(outputFile.empty() ? "/dev/null" : outputFile.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (null >= 0) ::dup2(null, 1);
            }
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
    }
    ~Child() {
        if (input >= 0) ::close(input);
        kill();
        if (output >= 0) ::close(output);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(input, text.data(), text.size()), ssize_t(text.size()));
    }
    // The next line that holds every one of the texts, within ms; empty when none came.
    std::string lineWith(const std::vector<std::string>& texts, int ms = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t newline;
            while ((newline = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                bool all = true;
                for (const std::string& t : texts)
                    all = all && line.find(t) != std::string::npos;
                if (all) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            pollfd p{output, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            char chunk[4096];
            const ssize_t n = ::read(output, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Exit code, 128 + signal for a signal, -1 when it did not end within ms.
    int wait(int ms = 20000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (status < 0 && Clock::now() < deadline) {
            int s = 0;
            if (::waitpid(pid, &s, WNOHANG) == pid)
                status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status;
    }
    void kill() {
        if (pid > 0 && status < 0) {
            ::kill(pid, SIGKILL);
            wait();
        }
    }
    pid_t getPid() const { return pid; }

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int status = -1;
    std::string buffer;
};

// The administration adaptor and the IPC adaptor over a configuration tree whose default
// virtual host has a Vhost.xml (vhost scope, 3 processes by default) and the fan-out
// handler behind getLiveStreams.
class IpcFixture : public ::testing::Test {
protected:
    void startAdaptors(int idleSeconds = -1, int gcSeconds = 30) {
        auto vhost = conf.dir / "_defaultRoot_" / "_defaultVHost_";
        fronttest::writeFile(vhost / "Vhost.xml", "<VirtualHost/>");
        fronttest::writeFile(vhost / "Application.xml", "<Application/>");
        fronttest::writeFile(vhost / "live" / "main.asc", "");
        const std::string serverXml =
            "<Server><ResourceLimits><Protocol><RTMP><Admin><CmdHandler><CmdIdleTime>" +
            std::to_string(idleSeconds) + "</CmdIdleTime><GCInterval>" + std::to_string(gcSeconds) +
            "</GCInterval><MinCmdThreads>2</MinCmdThreads><MaxCmdThreads>4</MaxCmdThreads>"
            "</CmdHandler></Admin></RTMP></Protocol></ResourceLimits></Server>";
        root = std::make_unique<mavtest::TestRoot>(serverXml.c_str());
        root->makeScheduler();
        MavClientTransport::installFrontEnd();
        adaptor = std::make_unique<MavAdminAdaptor>();
        adaptor->setServerConfigPath(conf.serverXml());
        adminPort = listen(*adaptor);
        ASSERT_TRUE(adaptor->start());
        ipc = std::make_unique<MavAdminIpcProtocol>();
        ipc->setConfFolder(conf.folder());
        ipc->setAdminAdaptor(adaptor.get());
        ipcPort = listen(*ipc);
        ASSERT_TRUE(ipc->start());
        FanOutHandler::registry().store(ipc.get());
        FanOutHandler::answers().store(0);
        IClientSession::setHandlerFactory("getLiveStreams", &FanOutHandler::make);
    }
    void TearDown() override {
        IClientSession::setHandlerFactory("getLiveStreams", nullptr);
        if (ipc) ipc->stop();
        if (adaptor) adaptor->stop();
        FanOutHandler::registry().store(nullptr);
        ipc.reset();
        adaptor.reset();
        root.reset();
    }
    static int listen(XoProtocolAdaptor& target) {
        XoSocketAddress address(XoString(u"127.0.0.1"), XoSocketAddress::kNumeric, 0);
        auto* listener = new XoListenerInfo(XoString(u"127.0.0.1"), 0, address, false);
        XoString error;
        EXPECT_TRUE(listener->getBridge()->createListener(address, error, -1, -1, 0, 0, 256));
        int port = listener->getBridge()->getListenAddress().getPort();
        target.addListener(listener);
        return port;
    }

    // A fake server process on the IPC port; more arguments follow the port.
    std::unique_ptr<Child> process(const std::string& scope, std::vector<std::string> more = {},
                                   bool quiet = false, const std::string& outputFile = "") {
        std::vector<std::string> args = {ZYM_FAKE_SERVER_PROCESS, "--port", std::to_string(ipcPort),
                                         "--scope", scope};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<Child>(args, quiet, outputFile);
    }
    // Waits until the registry holds (or no longer holds) pid.
    bool waitRegistered(int32_t pid, bool registered, int ms = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            MavServerSessionPtr s;
            if (ipc->getSession(pid, s) == registered) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    fronttest::ConfTree conf;
    std::unique_ptr<mavtest::TestRoot> root;
    std::unique_ptr<MavAdminAdaptor> adaptor;
    std::unique_ptr<MavAdminIpcProtocol> ipc;
    int adminPort = 0;
    int ipcPort = 0;
};

} // namespace ipctest
