#pragma once
// Helpers of the command tests: the administration and IPC adaptors on loopback ports with
// the command table installed, fake server processes whose replies are scripted per
// command name, an RTMP administrator and an HTTP request to the administration port.
//
//     class MyTest : public cmdtest::CommandFixture {};
//     TEST_F(MyTest, Merges) {
//         startService();
//         startProcesses(2, {cmdtest::ok("getUsers", R"({"u":1})")});
//         auto reply = call("getUsers", {XoAmfValue("live")});
//         ASSERT_TRUE(reply);
//         EXPECT_EQ(cmdtest::level(*reply), "status");
//         EXPECT_EQ(cmdtest::dataText(*reply, "u"), "1");
//     }
//
// Rules are those of fake_server_process (--on): ok, fail, echo, ignore, disconnect, reply,
// each optionally with --delay=MS. A process without a rule for a command gives a bare
// reply (no status object).

#include "admin/commands/MavCommandTable.h"
#include "admin/front/http/MavHttpAdminTransport.h"
#include "admin/front/rtmp/MavIpcTestSupport_test.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cmdtest {

inline constexpr const char* kDefaultScope = "_defaultRoot_:_defaultVHost_";

// ---- Reply rules of the fake server processes ----
// Success status; "data" the JSON text (an empty object when empty).
inline std::string ok(const std::string& command, const std::string& dataJson = "") {
    return command + " ok" + (dataJson.empty() ? "" : " --data=" + dataJson);
}
// Error status with the code (NetConnection.Call.Failed when empty) and description.
inline std::string fail(const std::string& command, const std::string& code = "",
                        const std::string& description = "") {
    std::string rule = command + " fail";
    if (!code.empty()) rule += " --code=" + code;
    if (!description.empty()) rule += " --description=" + description;
    return rule;
}
// Success status whose "data" is {"cmd":name,"pid":pid,"args":[the request's arguments]}.
inline std::string echo(const std::string& command = "*") {
    return command + " echo";
}
// No answer at all.
inline std::string silent(const std::string& command) {
    return command + " ignore";
}
// The process closes its connection on this command.
inline std::string drop(const std::string& command) {
    return command + " disconnect";
}
// A rule answered after ms milliseconds.
inline std::string delayed(const std::string& rule, int ms) {
    return rule + " --delay=" + std::to_string(ms);
}

// ---- Reading replies ----
inline std::string text(const XoAmfValue& v) {
    if (v.getType() == XoAmfValue::kString) return std::string(v.getText());
    if (v.getType() == XoAmfValue::kNumber) {
        double d = v.toDouble();
        if (d == static_cast<double>(static_cast<int64_t>(d)))
            return std::to_string(static_cast<int64_t>(d));
        return std::to_string(d);
    }
    if (v.getType() == XoAmfValue::kBoolean) return v.getBool() ? "true" : "false";
    if (v.getType() == XoAmfValue::kUndefined) return "<none>";
    return "<other>";
}
// The status object (argument 0) of a reply, or null.
inline const XoDataArray* status(const XoCommand& reply) {
    return reply.getArg(0).getDataArray();
}
inline std::string statusText(const XoCommand& reply, const char* name) {
    const XoDataArray* s = status(reply);
    return s ? text(s->getValue(name)) : "<none>";
}
inline std::string level(const XoCommand& reply) {
    return statusText(reply, "level");
}
inline std::string code(const XoCommand& reply) {
    return statusText(reply, "code");
}
inline std::string description(const XoCommand& reply) {
    return statusText(reply, "description");
}
// The status object's "data" container, or null.
inline const XoDataArray* data(const XoCommand& reply) {
    const XoDataArray* s = status(reply);
    return s ? s->getValue("data").getDataArray() : nullptr;
}
inline std::string dataText(const XoCommand& reply, const char* name) {
    const XoDataArray* d = data(reply);
    return d ? text(d->getValue(name)) : "<none>";
}

// The "reqid" of a request line that a fake server process printed (0 when none).
inline uint32_t reqidOf(const std::string& line) {
    const size_t at = line.find("\"reqid\":");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::atol(line.c_str() + at + 8));
}

// A GET of target on the port; the whole answer (headers and body), empty on failure.
inline std::string httpGet(int port, const std::string& target, int timeoutMs = 10000) {
    int fd = enginetest::connectLoopback(port);
    if (fd < 0) return {};
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return {};
    }
    std::string answer;
    const auto deadline = ipctest::Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ipctest::Clock::now())
                .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The adaptors with the command table installed (mavRegisterCommands), the IPC adaptor
// linked to the administration adaptor both ways, and fake server processes on the
// default virtual host. Tests may install their own handlers over the table's.
class CommandFixture : public ipctest::IpcFixture {
protected:
    // idleSeconds: CmdIdleTime (-1: no sweep); gcSeconds: GCInterval.
    void startService(int idleSeconds = -1, int gcSeconds = 30) {
        MavHttpAdminTransport::installFrontEnd();
        startAdaptors(idleSeconds, gcSeconds);
        adaptor->setIpcAdaptor(ipc.get());
        mavRegisterCommands();
    }
    void TearDown() override {
        clients.clear();
        processes.clear();
        mavUnregisterCommands();
        ipctest::IpcFixture::TearDown();
    }

    // A fake server process of the scope that answers by the rules, connected and
    // registered; its pid (0 on failure, the test has failed then).
    int32_t startProcess(const std::vector<std::string>& rules,
                         const std::string& scope = kDefaultScope,
                         const std::vector<std::string>& more = {}) {
        std::vector<std::string> args;
        for (const std::string& r : rules) {
            args.push_back("--on");
            args.push_back(r);
        }
        args.insert(args.end(), more.begin(), more.end());
        auto child = process(scope, args);
        if (child->lineWith({"\"ready\":true", "\"connected\":true"}).empty()) {
            ADD_FAILURE() << "fake server process did not connect";
            return 0;
        }
        const int32_t pid = child->getPid();
        if (!waitRegistered(pid, true)) {
            ADD_FAILURE() << "fake server process " << pid << " not registered";
            return 0;
        }
        processes[pid] = std::move(child);
        return pid;
    }
    std::vector<int32_t> startProcesses(int count, const std::vector<std::string>& rules,
                                        const std::string& scope = kDefaultScope) {
        std::vector<int32_t> pids;
        for (int i = 0; i < count; ++i)
            pids.push_back(startProcess(rules, scope));
        return pids;
    }
    // The process's output and stdin (lineWith, write "disconnect", kill).
    ipctest::Child& processOf(int32_t pid) { return *processes.at(pid); }

    // An administrator logged in over RTMP (admin/secret: server administrator; vadmin/vpw
    // administers _defaultVHost_); null on failure.
    fronttest::AdminClient* admin(const char* user = "admin", const char* password = "secret") {
        auto client = std::make_unique<fronttest::AdminClient>(adminPort);
        std::unique_ptr<XoCommand> reply;
        if (!client->handshake() || !client->connect(user, password) ||
            !client->nextCommand(reply) ||
            fronttest::member(*reply, "code") != "NetConnection.Connect.Success") {
            ADD_FAILURE() << "login of " << user << " failed";
            return nullptr;
        }
        clients.push_back(std::move(client));
        return clients.back().get();
    }
    // Calls the command as the default administrator and waits for its reply; null when
    // none came within timeoutMs.
    std::unique_ptr<XoCommand> call(const char* name, const std::vector<XoAmfValue>& args = {},
                                    int timeoutMs = 10000, double transaction = 2) {
        fronttest::AdminClient* client = clients.empty() ? admin() : clients.front().get();
        return client ? call(*client, name, args, timeoutMs, transaction) : nullptr;
    }
    static std::unique_ptr<XoCommand> call(fronttest::AdminClient& client, const char* name,
                                           const std::vector<XoAmfValue>& args, int timeoutMs,
                                           double transaction) {
        std::unique_ptr<XoCommand> reply;
        if (!client.call(name, transaction, args) || !client.nextCommand(reply, timeoutMs))
            return nullptr;
        return reply;
    }
    // True once the handler of the request id holds count replies.
    bool waitReplies(uint32_t reqid, size_t count) {
        IAdminCmdHandlerPtr handler = adaptor->findHandler(reqid);
        return handler && xotest::eventually([&] { return handler->getReplyCount() == count; });
    }
    // True once no handler is registered any more.
    bool registryEmpty() {
        return xotest::eventually([&] { return adaptor->getPendingCount() == 0; });
    }
    // An HTTP administration request (path "/admin/" + command + query).
    std::string http(const std::string& commandAndQuery) {
        return httpGet(adminPort, "/admin/" + commandAndQuery);
    }

    std::map<int32_t, std::unique_ptr<ipctest::Child>> processes;
    std::vector<std::unique_ptr<fronttest::AdminClient>> clients;
};

} // namespace cmdtest
