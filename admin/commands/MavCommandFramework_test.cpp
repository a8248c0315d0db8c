// The command-handler framework end to end: handlers made by the dispatcher's table,
// answered locally or from fake server processes, and every way a handler ends.

#include "admin/commands/MavCommandTestSupport_test.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavServerSession.h"
#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "runtime/DiagnosticMessage.h"
#include "runtime/XoTimeValue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

using cmdtest::CommandFixture;

namespace {

// Raised and lowered by Counted and polled by allFreed; atomic, so a handler may be destroyed on
// another thread than the one that reads the count.
std::atomic<int> liveHandlers{0};

// Counts its instances, so that a test sees every handler freed.
class Counted : public IAdminCmdHandler {
public:
    Counted(const XoMessagePtr& request, const IClientSessionPtr& session)
        : IAdminCmdHandler(request, session) {
        ++liveHandlers;
    }
    ~Counted() override { --liveHandlers; }
};

// Answers from local data: "data" {"vhost": the handler's virtual host}.
class LocalCommand : public Counted {
public:
    LocalCommand(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : Counted(r, s), vhost(v) {}
    // Each path sends its own answer before it returns; false goes with the failure answer, true
    // with the success.
    bool processRequest(const XoMessagePtr&) override {
        // Without this test a null virtual host would be dereferenced below for its name.
        if (!vhost) {
            sendFailure("no virtual host");
            return false;
        }
        auto* data = new XoDataArray(2);
        data->append("vhost", XoAmfValue(vhost->getVHostName()));
        sendSuccess(data);
        return true;
    }

private:
    MavAdminVHostPtr vhost;
};

// Forwards to the processes of its virtual host and sums the replies' "data" "n"
// members; an error reply goes to the administrator unchanged.
class MergeCommand : public Counted {
public:
    MergeCommand(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : Counted(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override {
        // Held over both steps, so that a reply handled under the same lock cannot come between
        // the forwarding and the test of pendingPids. processReplies takes the lock again on the
        // direct call below, so the lock has to be recursive.
        XoMutexGuard g(lock);
        forwardToVHost(vhost, message);
        // With no process addressed no reply will come to set off processReplies, so it is called
        // here and answers with "n" 0 and "replies" 0.
        if (pendingPids.empty()) processReplies();
        return true;
    }
    // Adds up "n" over the collected replies: 3 and 4 give "n" 7 with "replies" 2. The first error
    // reply ends the loop, and the sum so far is thrown away.
    void processReplies() override {
        XoMutexGuard g(lock);
        int32_t sum = 0;
        for (const zym::SingleMessagePtr& reply : replies) {
            XoCommand c(reply, false);
            if (!isSuccessReply(c)) {
                sendReply(reply);
                return;
            }
            // A reply without a "data" container adds nothing to the sum but still counts in
            // "replies".
            if (const XoDataArray* d = replyData(c).getDataArray()) sum += d->getValue("n").toInt();
        }
        auto* data = new XoDataArray(2);
        data->append("n", XoAmfValue(sum));
        data->append("replies", XoAmfValue(static_cast<int32_t>(replies.size())));
        sendSuccess(data);
    }

private:
    MavAdminVHostPtr vhost;
};

// How EndingHandler starts.
enum class Mode { kLocal, kForward, kFail, kThrowInRequest, kThrowInReplies, kDenied };
// Global because the table's factory passes a handler only the request, session and virtual host.
// A test sets it before its call; the handler reads it again in processReplies, so it must stay
// unchanged until the answer is in.
std::atomic<Mode> mode{Mode::kForward};

// Ends the way the test's row asks; forwarded to every process of every virtual host,
// answered with "replies" (the count) or, for an error reply, that reply unchanged.
class EndingHandler : public Counted {
public:
    EndingHandler(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr&)
        : Counted(r, s) {}
    bool processRequest(const XoMessagePtr& message) override {
        switch (mode.load()) {
        case Mode::kLocal:
            sendSuccess();
            return true;
        case Mode::kFail:
            sendFailure("refused by the test");
            return false;
        case Mode::kThrowInRequest:
            // Leaves without having sent anything, so the answer the test expects must come from
            // whoever called processRequest.
            throw std::runtime_error("thrown by the test");
        case Mode::kDenied:
            sendAccessDenied();
            return false;
        // kForward and kThrowInReplies both go on to the broadcast; the latter needs
        // processReplies to be reached before it can throw.
        default:
            break;
        }
        XoMutexGuard g(lock);
        broadcast(message);
        if (pendingPids.empty()) processReplies();
        return true;
    }
    void processReplies() override {
        // An XoException here and a std::runtime_error in processRequest, so that the two
        // exception rows cover both types with the same expected outcome.
        if (mode.load() == Mode::kThrowInReplies) throw XoException(XoString(u"thrown"));
        XoMutexGuard g(lock);
        // The first error reply in list order is the answer; returning at once keeps a second
        // error or the success below from being sent as well.
        for (const zym::SingleMessagePtr& reply : replies)
            if (!isSuccessReply(XoCommand(reply, false))) {
                sendReply(reply);
                return;
            }
        auto* data = new XoDataArray(1);
        data->append("replies", XoAmfValue(static_cast<int32_t>(replies.size())));
        sendSuccess(data);
    }
};

// The expected text comes from the same message class and id the service uses, so the tests do not
// repeat the wording. Without an argument an empty string is passed.
std::string catalogue(uint32_t id, const char* argument = nullptr) {
    return mavtest::utf8(
        DiagnosticMessage(1, 0, id, argument ? XoString(argument) : XoString()).getText());
}

// A clock for the sweep that runs 1000 ahead, so that a handler made a moment ago looks overdue
// against the limit of 30 and the test need not wait.
double farFuture() {
    return xoNow() + 1000.0;
}

// Puts the three handler classes above in place of the real ones for "getApps", "getUsers" and
// "getLiveStreams", so each test drives the framework with handlers whose behaviour it knows.
class FrameworkTest : public CommandFixture {
protected:
    void SetUp() override { begin(); }
    // The order matters: startService installs the table's own handlers, so the registrations
    // after it replace them. Done the other way round, the real handlers would win.
    void begin(int idleSeconds = -1, int gcSeconds = 30) {
        liveHandlers = 0;
        mode = Mode::kForward;
        startService(idleSeconds, gcSeconds);
        ASSERT_TRUE(mavRegisterCommand<LocalCommand>("getApps"));
        ASSERT_TRUE(mavRegisterCommand<MergeCommand>("getUsers"));
        ASSERT_TRUE(mavRegisterCommand<EndingHandler>("getLiveStreams"));
    }
    // The sweep times are given only when the adaptors start, so changing them means a full stop
    // and start. Clients and processes go first, while the adaptors they are connected to still
    // exist; the fixture's own TearDown later repeats these steps for the new service.
    void restart(int idleSeconds, int gcSeconds) {
        clients.clear();
        processes.clear();
        mavUnregisterCommands();
        ipctest::IpcFixture::TearDown();
        begin(idleSeconds, gcSeconds);
    }
    // Two waits, since a handler can leave the registry while someone still holds a reference to
    // it; only the instance count shows that the last one is gone.
    bool allFreed() {
        return registryEmpty() && xotest::eventually([] { return liveHandlers == 0; });
    }
};

TEST_F(FrameworkTest, LocalAndForwardedCommandsAnswerThroughTheTable) {
    // The dispatcher's rows are fixed, so a name outside them is refused instead of being added.
    EXPECT_FALSE(mavRegisterCommand<LocalCommand>("noSuchCommand"));

    auto reply = call("getApps");
    ASSERT_TRUE(reply);
    EXPECT_EQ(fronttest::nameOf(*reply), "_result");
    // 2 is the transaction id that call() uses by default.
    EXPECT_EQ(reply->getTransactionId().toInt(), 2);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(cmdtest::dataText(*reply, "vhost"), "_defaultVHost_");

    // Nobody to ask: answered at once from an empty reply list.
    reply = call("getUsers");
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::dataText(*reply, "replies"), "0");

    startProcess({cmdtest::ok("getUsers", R"({"n":3})")});
    // The delay makes the replies arrive apart, so the handler must hold the first until the
    // second is in: 3 + 4 = 7 from 2 replies.
    startProcess({cmdtest::delayed(cmdtest::ok("getUsers", R"({"n":4})"), 50)});
    reply = call("getUsers");
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(cmdtest::dataText(*reply, "n"), "7");
    EXPECT_EQ(cmdtest::dataText(*reply, "replies"), "2");
    EXPECT_TRUE(allFreed());

    // The same handler through the HTTP administration API.
    const std::string answer = http("getApps?auser=admin&apswd=secret");
    // The answer holds headers and body together, so the test looks for the name anywhere in it.
    EXPECT_NE(answer.find("_defaultVHost_"), std::string::npos) << answer;
    EXPECT_TRUE(allFreed());
}

// Every way a handler ends: one answer (none for a transaction id of 0), the registry
// empty and the handler freed.
TEST_F(FrameworkTest, EveryWayAHandlerEnds) {
    enum class Then { kNothing, kSweep };
    struct Row {
        const char* what;
        Mode mode;
        std::vector<std::vector<std::string>> processes; // rules of each process
        Then then;
        double transaction;
        const char* level; // nullptr: no answer at all
        std::string code;
        std::string description;
        const char* replies; // the "data" "replies" of a success
        // Message ids that must be among the reports captured during the row; further reports do
        // not fail it.
        std::vector<uint32_t> logged;
    };
    const std::string failed = catalogue(zym::msg::kCommandFailed);
    const std::string succeeded = catalogue(zym::msg::kCommandSucceeded);
    const std::string ok = cmdtest::ok("getLiveStreams");
    // "replies" counts answers received, not processes asked: two processes of which one
    // disconnects or stays silent give "1". Transaction id 0 silences a success only; the failure
    // row with id 0 still expects its error.
    const Row rows[] = {
        {"answered at once",
         Mode::kLocal,
         {},
         Then::kNothing,
         2,
         "status",
         succeeded,
         "<none>",
         "<none>",
         {}},
        {"nobody addressed",
         Mode::kForward,
         {},
         Then::kNothing,
         2,
         "status",
         succeeded,
         "<none>",
         "0",
         {}},
        {"last reply",
         Mode::kForward,
         {{ok}, {cmdtest::delayed(ok, 100)}},
         Then::kNothing,
         2,
         "status",
         succeeded,
         "<none>",
         "2",
         {}},
        {"one answers, one disconnects",
         Mode::kForward,
         {{ok}, {cmdtest::drop("getLiveStreams")}},
         Then::kNothing,
         2,
         "status",
         succeeded,
         "<none>",
         "1",
         {}},
        {"sweep answers for a silent process",
         Mode::kForward,
         {{ok}, {cmdtest::silent("getLiveStreams")}},
         Then::kSweep,
         2,
         "status",
         succeeded,
         "<none>",
         "1",
         {zym::msg::kCommandTimedOut}},
        {"error reply forwarded unchanged",
         Mode::kForward,
         {{ok}, {cmdtest::fail("getLiveStreams", "Test.Refused", "nope")}},
         Then::kNothing,
         2,
         "error",
         "Test.Refused",
         "nope",
         "<none>",
         {}},
        {"failure",
         Mode::kFail,
         {},
         Then::kNothing,
         2,
         "error",
         failed,
         "refused by the test",
         "<none>",
         {}},
        {"refusal",
         Mode::kDenied,
         {},
         Then::kNothing,
         2,
         "error",
         failed,
         catalogue(zym::msg::kNeedsServerAdmin, "getLiveStreams"),
         "<none>",
         {zym::msg::kNeedsServerAdmin}},
        {"exception in processRequest",
         Mode::kThrowInRequest,
         {},
         Then::kNothing,
         2,
         "error",
         failed,
         "<none>",
         "<none>",
         {zym::msg::kLocalCommandFailed}},
        {"exception in processReplies",
         Mode::kThrowInReplies,
         {{ok}},
         Then::kNothing,
         2,
         "error",
         failed,
         "<none>",
         "<none>",
         {zym::msg::kLocalCommandFailed}},
        {"transaction id 0, replied",
         Mode::kForward,
         {{ok}},
         Then::kNothing,
         0,
         nullptr,
         "",
         "",
         "",
         {}},
        {"transaction id 0, failure",
         Mode::kFail,
         {},
         Then::kNothing,
         0,
         "error",
         failed,
         "refused by the test",
         "<none>",
         {}},
    };
    // One connection serves every row, so an answer that came too late for its own row would turn
    // up in the next one.
    fronttest::AdminClient* client = admin();
    ASSERT_TRUE(client);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        processes.clear();
        // The service notices the closed connections only after a while. Without this wait the
        // broadcast could still address processes of the previous row and change the reply count.
        ASSERT_TRUE(xotest::eventually([&] { return ipc->getSessionCount() == 0; }));
        for (const std::vector<std::string>& rules : row.processes)
            ASSERT_NE(startProcess(rules), 0);
        mode = row.mode;
        // Starts before the call and ends with the row, so the ids found below belong to this
        // command.
        mavtest::ReportCapture capture;
        ASSERT_TRUE(client->call("getLiveStreams", row.transaction, {XoAmfValue("live")}));
        if (row.then == Then::kSweep) {
            // Once the answering process's reply is in, the sweep finds the handler overdue.
            const std::string line =
                processes.begin()->second->lineWith({"\"cmd\":\"getLiveStreams\""});
            // The map is ordered by pid, so the line may come from either process; both carry the
            // same request id. Sweeping before the reply is in would give "replies" 0 instead of
            // 1.
            ASSERT_TRUE(waitReplies(cmdtest::reqidOf(line), 1)) << line;
            adaptor->setSweepClock(&farFuture);
            adaptor->checkTimeouts(30);
            // Back to the normal clock, or the handlers of later rows would look overdue too.
            adaptor->setSweepClock(nullptr);
        }
        std::unique_ptr<XoCommand> reply;
        if (!row.level) {
            EXPECT_FALSE(client->nextCommand(reply, 700));
        } else {
            ASSERT_TRUE(client->nextCommand(reply, 10000));
            // Errors also come back as "_result"; only the status object's level tells them from a
            // success.
            EXPECT_EQ(fronttest::nameOf(*reply), "_result");
            EXPECT_EQ(reply->getTransactionId().toInt(), static_cast<int>(row.transaction));
            EXPECT_EQ(cmdtest::level(*reply), row.level);
            EXPECT_EQ(cmdtest::code(*reply), row.code);
            EXPECT_EQ(cmdtest::description(*reply), row.description);
            EXPECT_EQ(cmdtest::dataText(*reply, "replies"), row.replies);
            // Exactly one answer.
            EXPECT_FALSE(client->nextCommand(reply, 300));
        }
        EXPECT_TRUE(allFreed());
        std::vector<uint32_t> ids = capture.ids();
        for (uint32_t id : row.logged)
            EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << std::hex << id;
    }
}

// The forwarded request carries the administrator's "auser", "apswd", "level" and "reqid"
// to every process; no log record holds the password, also when the command times out.
TEST_F(FrameworkTest, ForwardedRequestCarriesThePasswordWhichNoLogHolds) {
    // One process answers and one never does, so the handler stays open until the sweep and the
    // log check covers both the forwarding and the timeout.
    startProcess({cmdtest::echo()});
    startProcess({cmdtest::silent("getLiveStreams")});
    mavtest::ReportCapture capture;
    fronttest::AdminClient* client = admin();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->call("getLiveStreams", 4, {XoAmfValue("live")}));
    uint32_t reqid = 0;
    for (auto& [pid, child] : processes) {
        const std::string line =
            child->lineWith({"\"cmd\":\"getLiveStreams\"", "\"auser\":\"admin\"",
                             "\"apswd\":\"secret\"", "\"level\":\"server\"", "\"reqid\":"});
        EXPECT_NE(line, "") << pid;
        // Every process gets the same request id, so it does not matter that the last one read is
        // kept.
        reqid = cmdtest::reqidOf(line);
    }
    ASSERT_TRUE(waitReplies(reqid, 1));
    adaptor->setSweepClock(&farFuture);
    adaptor->checkTimeouts(30);
    adaptor->setSweepClock(nullptr);
    std::unique_ptr<XoCommand> reply;
    ASSERT_TRUE(client->nextCommand(reply, 10000));
    EXPECT_EQ(cmdtest::dataText(*reply, "replies"), "1");
    // Shows that the timeout was really reported during the capture; otherwise the password check
    // could pass without having seen that record.
    bool timedOut = false;
    for (const mavtest::ReportCapture::Record& r : capture.records()) {
        timedOut = timedOut || r.id == zym::msg::kCommandTimedOut;
        for (const std::string& a : r.args)
            EXPECT_EQ(a.find("secret"), std::string::npos) << std::hex << r.id << ": " << a;
    }
    EXPECT_TRUE(timedOut);
}

// With CmdIdleTime 1 the periodic sweep answers for a process that replies too late; its
// reply is then dropped without a second answer.
TEST_F(FrameworkTest, PeriodicSweepAnswersAndALateReplyIsDropped) {
    // SetUp starts the service with no sweep (-1), so this test needs a new one with an idle time
    // and a sweep interval of 1 second.
    restart(1, 1);
    const int32_t late = startProcess({cmdtest::delayed(cmdtest::ok("getLiveStreams"), 6000)});
    ASSERT_NE(late, 0);
    fronttest::AdminClient* client = admin();
    ASSERT_TRUE(client);
    const auto sent = ipctest::Clock::now();
    ASSERT_TRUE(client->call("getLiveStreams", 3, {}));
    std::unique_ptr<XoCommand> reply;
    // Waits longer than the process's delay of 6000, so that without a sweep the late reply would
    // arrive here and fail the upper bound below.
    ASSERT_TRUE(client->nextCommand(reply, 8000));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(ipctest::Clock::now() - sent).count();
    // Not before the idle time of 1 second has run out, and before the process itself answers at 6
    // seconds.
    EXPECT_GE(waited, 1000);
    EXPECT_LT(waited, 6000);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(cmdtest::dataText(*reply, "replies"), "0");
    EXPECT_TRUE(allFreed());
    // The late reply reaches the service and is dropped.
    EXPECT_NE(processOf(late).lineWith({"\"sent\":\"_result\""}, 8000), "");
    EXPECT_FALSE(client->nextCommand(reply, 500));
    // Checked again because the late reply must not bring a handler back or keep one alive.
    EXPECT_TRUE(allFreed());
    // A dropped reply does not cost the process its session.
    MavServerSessionPtr session;
    EXPECT_TRUE(ipc->getSession(late, session));
}

// The registry queries the commands use: loaded applications of a process, the
// application names of a virtual host.
TEST_F(FrameworkTest, LoadedApplicationAndApplicationListQueries) {
    const int32_t pid = startProcess({});
    ASSERT_NE(pid, 0);
    processOf(pid).write("onAppLoad live/room1");
    processOf(pid).write("onAppLoad Vod/_definst_");
    MavServerSessionPtr session;
    ASSERT_TRUE(ipc->getSession(pid, session));
    const XoString vhost(u"_defaultVHost_");
    // The process reports its loads over its connection, so they show up in the session only some
    // time after the writes above.
    ASSERT_TRUE(xotest::eventually([&] { return session->getInstances(vhost).size() == 2; }));
    // Instance names are compared without regard to case, unlike the application names below.
    EXPECT_TRUE(session->hasInstance(vhost, XoString(u"LIVE/ROOM1")));
    EXPECT_TRUE(session->hasApplication(vhost, XoString(u"live")));
    // A trailing slash on the application name is accepted.
    EXPECT_TRUE(session->hasApplication(vhost, XoString(u"live/")));
    // An exact prefix: case counts, and a longer name is another application.
    EXPECT_FALSE(session->hasApplication(vhost, XoString(u"vod")));
    EXPECT_TRUE(session->hasApplication(vhost, XoString(u"Vod")));
    EXPECT_FALSE(session->hasApplication(vhost, XoString(u"liv")));
    EXPECT_FALSE(session->hasApplication(XoString(u"other"), XoString(u"live")));

    MavAdminVHostPtr host =
        ipc->getVHostMgr()->getVHost(XoString(u"_defaultRoot_"), XoString(u"_defaultVHost_"));
    ASSERT_TRUE(host);
    // Only "live" is listed although "Vod" is loaded as well, so this list does not follow what
    // the processes have loaded.
    EXPECT_EQ(host->getAppCount(), 1);
    XoDataArrayPtr list(host->getAppList());
    // The total comes first, then each application under its decimal index as name: "total_apps"
    // 1, "0" "live".
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(cmdtest::text(list->getValue("total_apps")), "1");
    EXPECT_EQ(std::string(list->getName(1).c_str()), "0");
    EXPECT_EQ(cmdtest::text(list->getValue(1u)), "live");
}

// Requests queued to a process while a write to it is in flight still go out: with 8
// commands in flight over 4 processes every command is answered.
TEST_F(FrameworkTest, CommandsInFlightOverSeveralProcessesAllComplete) {
    const std::vector<int32_t> pids = startProcesses(4, {cmdtest::ok("getUsers", R"({"n":1})")});
    fronttest::AdminClient* client = admin();
    ASSERT_TRUE(client);
    constexpr int kCommands = 400;
    constexpr int kInFlight = 8;
    int sent = 0;
    int answered = 0;
    while (answered < kCommands) {
        // Fills the window: eight calls at the start, then a new one for each answer. Transaction
        // ids run from 10 to 409.
        while (sent < kCommands && sent - answered < kInFlight)
            ASSERT_TRUE(client->call("getUsers", 10 + sent++, {}));
        std::unique_ptr<XoCommand> reply;
        // No sweep runs in this test, so a request lost on its way to a process shows up here as a
        // missing answer.
        ASSERT_TRUE(client->nextCommand(reply, 10000)) << answered << " answered";
        // 1 from each of the 4 processes; less would mean a command was answered before all had
        // replied.
        EXPECT_EQ(cmdtest::dataText(*reply, "n"), "4");
        ++answered;
    }
    EXPECT_TRUE(allFreed());
}

} // namespace
