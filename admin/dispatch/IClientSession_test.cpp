/*
 * Checks the dispatcher without running a handler: the adaptor is not started, so its pools refuse
 * the jobs and the effects left to see are the result of processCommand, the adaptor's pending
 * count, the messages sent and the log. One test compares the command table with lists written out
 * here, one sends every command at three administrator levels, and one walks through the cases
 * that dispatch nothing. A fake session collects the replies, which are decoded again to check
 * their members.
 */
#include "admin/dispatch/IClientSession.h"
#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/dispatch/MavDispatchTestSupport_test.h"
#include "admin/root/MavTestSupport_test.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// A session that keeps what it is given to send.
class FakeSession : public IClientSession {
public:
    explicit FakeSession(MavAdminAdaptor* adaptor) : IClientSession(adaptor) {}
    bool send(const zym::SingleMessagePtr& message) override {
        std::lock_guard<std::mutex> g(lock);
        sent.push_back(message);
        return true;
    }
    // Moving the vector out leaves the member empty, so each call yields just the messages sent
    // since the previous one. The checks for exactly one reply rely on this.
    std::vector<zym::SingleMessagePtr> takeSent() {
        std::lock_guard<std::mutex> g(lock);
        return std::move(sent);
    }

private:
    std::mutex lock;
    std::vector<zym::SingleMessagePtr> sent;
};

// Level 0 stays unauthenticated, 1 is authenticated without a host scope, and 2 is authenticated
// and bound to the host "v". The level is not set directly but follows from these two settings.
XoAdminInfoPtr adminOfLevel(int level) {
    XoAdminInfoPtr admin(new XoAdminInfo(XoString(u"u"), XoString(u"p"), XoString(), XoString(),
                                         XoString(u"_defaultRoot_"), XoString(u"v")));
    if (level > 0) admin->setAuthenticated(true);
    if (level == 2) admin->setVHostScope(XoString(u"v"));
    return admin;
}

// The null command object carries no members, so the dispatcher forwards its stamps alone. The
// default transaction id 5 is what the error replies must repeat.
XoMessagePtr request(const char* name, double transaction = 5) {
    XoCommand c;
    c.setName(name);
    c.setTransactionId(XoAmfValue(transaction));
    XoAmfValue null;
    null.setNull();
    c.setCommandObject(null);
    return c.toMessage();
}

// Kept apart from the table on purpose of comparison: a changed flag on any row makes the two
// differ.
const std::vector<std::string> kServerLevel = {
    "getServerStats",  "gc",         "getMsgCacheStats", "getFileCacheStats", "getAdaptors",
    "getVHosts",       "startVHost", "addAdmin",         "removeAdmin",       "getIOStats",
    "clearProxyCache", "stopServer", "logLiveStream",    "logNetStream"};

TEST(Dispatcher, TableHoldsTheServedCommandsWithTheirPoolsAndGate) {
    size_t count = 0;
    const IClientSession::CommandRow* rows = IClientSession::getCommandRows(count);
    ASSERT_EQ(count, 53u);
    std::vector<std::string> config, server;
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].configPool) config.push_back(rows[i].name);
        if (rows[i].serverLevel) server.push_back(rows[i].name);
        EXPECT_TRUE(MavAdminAdaptor::isAcceptedCommand(XoUtf8String(rows[i].name))) << rows[i].name;
    }
    // Compared unsorted, so the table order of these seven rows counts as well; the server-level
    // names are sorted first and may stand in any order.
    EXPECT_EQ(config,
              (std::vector<std::string>{"addAdmin", "removeAdmin", "changePswd", "getConfig",
                                        "setConfig", "getConfig2", "setConfig2"}));
    std::sort(server.begin(), server.end());
    std::vector<std::string> expected = kServerLevel;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(server, expected);
    // Equal pointers mean that both spellings reach the same row.
    EXPECT_EQ(IClientSession::findCommand(XoUtf8String("GETSERVERSTATS")),
              IClientSession::findCommand(XoUtf8String("getServerStats")));
    // The adaptor accepts more names than the table has rows: "startServer" has no row here but is
    // accepted below.
    EXPECT_EQ(IClientSession::findCommand(XoUtf8String("startServer")), nullptr);
    for (const char* local :
         {"startServer", "@getClientID", "getAdminContext", "getAdmins", "@GETCLIENTID"})
        EXPECT_TRUE(MavAdminAdaptor::isAcceptedCommand(XoUtf8String(local))) << local;
    EXPECT_FALSE(MavAdminAdaptor::isAcceptedCommand(XoUtf8String("play")));
    // One letter short of a real command, this shows that a prefix is not enough.
    EXPECT_FALSE(MavAdminAdaptor::isAcceptedCommand(XoUtf8String("getServerStat")));
}

TEST(Dispatcher, GateOfEveryCommandForEveryLevel) {
    fronttest::RecordingTable table;
    mavtest::ReportCapture capture;
    MavAdminAdaptor adaptor; // not started: the pools refuse the jobs
    size_t count = 0;
    const IClientSession::CommandRow* rows = IClientSession::getCommandRows(count);
    // 53 rows at three levels make 159 cases. The 14 server-level rows are refused at levels 0 and
    // 2, so 28 are refused and 131 dispatched.
    for (int level : {0, 1, 2}) {
        XoPtr<FakeSession> session(new FakeSession(&adaptor));
        session->setAdminInfo(adminOfLevel(level));
        for (size_t i = 0; i < count; ++i) {
            bool allowed = !rows[i].serverLevel || level == 1;
            capture.clear();
            // Handlers whose job was refused stay registered, so the count grows through the loop
            // and is compared with its value just before the command.
            size_t before = adaptor.getPendingCount();
            bool dispatched = session->processCommand(request(rows[i].name));
            std::vector<zym::SingleMessagePtr> sent = session->takeSent();
            // True is expected although no pool takes the job, since the result tells that a
            // handler was made.
            EXPECT_EQ(dispatched, allowed) << rows[i].name << " level " << level;
            EXPECT_EQ(adaptor.getPendingCount(), before + (allowed ? 1 : 0)) << rows[i].name;
            if (allowed) {
                EXPECT_TRUE(sent.empty()) << rows[i].name;
                continue;
            }
            // Asserted rather than expected, because the next line reads the first element.
            ASSERT_EQ(sent.size(), 1u) << rows[i].name;
            XoCommand reply(sent[0], false);
            EXPECT_EQ(fronttest::nameOf(reply), "_result");
            EXPECT_EQ(reply.getTransactionId().toInt(), 5);
            EXPECT_EQ(reply.getArgCount(), 1);
            EXPECT_EQ(fronttest::member(reply, "level"), "error");
            EXPECT_EQ(fronttest::member(reply, "code"), "NetConnection.Call.Failed");
            EXPECT_EQ(fronttest::member(reply, "description"),
                      std::string(rows[i].name) + " needs a server administrator.");
            const XoDataArray* status = reply.getArg(0).getDataArray();
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(status->getValue("timestamp").getType(), XoAmfValue::kDate);
            std::vector<mavtest::ReportCapture::Record> records = capture.records();
            ASSERT_FALSE(records.empty());
            // The capture is cleared before each command, so the last record stems from this
            // refusal.
            EXPECT_EQ(records.back().id, zym::msg::kNeedsServerAdmin);
            EXPECT_EQ(records.back().args.at(0), rows[i].name);
        }
    }
}

TEST(Dispatcher, WithoutRowHandlerOrAdministratorNothingIsDispatched) {
    fronttest::RecordingTable table;
    MavAdminAdaptor adaptor;
    XoPtr<FakeSession> session(new FakeSession(&adaptor));
    // Nobody logged in: nothing happens.
    EXPECT_FALSE(session->processCommand(request("ping")));
    EXPECT_TRUE(session->takeSent().empty());
    // A server administrator passes the gate for every row, so the refusals that follow have other
    // causes.
    session->setAdminInfo(adminOfLevel(1));
    // A name without a row.
    EXPECT_FALSE(session->processCommand(request("noSuchCommand")));
    // The gate lets an unknown name through and the row lookup then ends the dispatch, hence no
    // message.
    EXPECT_TRUE(session->takeSent().empty());
    EXPECT_EQ(adaptor.getPendingCount(), 0u);
    // A row whose handler is not installed is answered with an error.
    IClientSession::setHandlerFactory("ping", nullptr);
    // The row is found but its slot is null, so the error goes out before a handler is made and
    // the pending count stays at 0.
    EXPECT_FALSE(session->processCommand(request("ping")));
    std::vector<zym::SingleMessagePtr> sent = session->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    XoCommand reply(sent[0], false);
    EXPECT_EQ(fronttest::member(reply, "description"), "The command ping is not accepted.");
    EXPECT_EQ(adaptor.getPendingCount(), 0u);
    EXPECT_FALSE(
        IClientSession::setHandlerFactory("noSuchCommand", &fronttest::RecordingHandler::make));
}

} // namespace
