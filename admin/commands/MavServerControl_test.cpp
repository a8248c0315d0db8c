/*
 * Tests the control commands against real child processes that register on an IPC queue or connect
 * as server processes and print a line for what they receive. A test runs a command through run,
 * checks the one answer it gives, and then searches the children's lines for the message. The
 * scope parser is tested alone from a table, ControlIpc covers the queue messages, and
 * ControlProcesses adds three connected server processes for the requests that travel through
 * virtual hosts. Where a message must not arrive, the wait is cut to 300 ms, since such a check
 * has to sit out its whole time.
 */
#include "admin/commands/MavControlTestSupport_test.h"
#include "admin/commands/MavServerControl.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <list>

#include <string>
#include <vector>

namespace {

using ctltest::Answer;
using ctltest::QueueFixture;
using ctltest::run;

// Each row is parsed for an administrator of _defaultRoot_/alpha. That host appears in the results
// of the bare VHost and the leading App forms, which take it from own; the Adaptor forms name
// theirs in the text.
TEST(BroadcastScope, Forms) {
    const mavctl::Target own{XoString(u"_defaultRoot_"), XoString(u"alpha")};
    struct Row {
        const char16_t* text;
        bool valid;
        bool serverWide;
        const char* fields; // adaptor|vhost|application|instance
    };
    const Row rows[] = {
        {u"Server", true, true, "|||"},
        {u"server", true, true, "|||"},
        {u"VHost", true, false, "_defaultRoot_|alpha||"},
        {u"Adaptor:a", true, true, "a|||"},
        {u"adaptor:a/vhost:v", true, false, "a|v||"},
        {u"Adaptor:a/VHost:v/App:p", true, false, "a|v|p|"},
        {u"Adaptor:a/VHost:v/App:p/i", true, false, "a|v|p|i"},
        {u"Adaptor:a/VHost:v/App:p/i/x/y", true, false, "a|v|p|i/x/y"},
        {u"App:chat", true, false, "_defaultRoot_|alpha|chat|"},
        {u"App:chat/room1", true, false, "_defaultRoot_|alpha|chat|room1"},
        {u"App:chat/room1/more", true, false, "_defaultRoot_|alpha|chat|room1/more"},
        // Invalid: elements after Server or VHost, no key, unknown keys, Adaptor without
        // VHost, VHost without App.
        {u"Server/x", false, false, ""},
        {u"VHost/x", false, false, ""},
        {u"chat", false, false, ""},
        {u"Instance:i", false, false, ""},
        {u"VHost:v", false, false, ""},
        {u"Adaptor:a/App:p", false, false, ""},
        {u"Adaptor:a/v", false, false, ""},
        {u"Adaptor:a/VHost:v/p", false, false, ""},
        {u"Adaptor:a/VHost:v/Inst:p", false, false, ""},
        {u"", false, false, ""},
    };
    for (const Row& row : rows) {
        const std::string text = mavtest::utf8(XoString(row.text));
        const mavctl::BroadcastScope s = mavctl::parseBroadcastScope(XoString(row.text), own);
        EXPECT_EQ(s.valid, row.valid) << text;
        // A rejected text can leave fields half filled, as "Adaptor:a/v" does with the adaptor, so
        // nothing but valid is compared.
        if (!row.valid) continue;
        EXPECT_EQ(s.serverWide, row.serverWide) << text;
        // Joined by bars, the four fields compare as one string in which an empty field still
        // shows its place: "a|||" is an adaptor and three empty fields.
        EXPECT_EQ(mavtest::utf8(s.adaptor) + "|" + mavtest::utf8(s.vhost) + "|" +
                      mavtest::utf8(s.application) + "|" + mavtest::utf8(s.instance),
                  row.fields)
            << text;
    }
}

// Adds to the queue fixture a disabled host named closed and the two kinds of administrator the
// tests act as. Children started through registrant stay in registrants, so the plain pointers
// used in the tests do not own them.
class ControlIpc : public QueueFixture {
protected:
    void SetUp() override {
        QueueFixture::SetUp();
        // A virtual host that is switched off still exists.
        fronttest::writeFile(conf.dir / "_defaultRoot_" / "closed" / "Vhost.xml.disabled",
                             "<VirtualHost/>");
    }
    // Level 1 may act on the whole server; level 2 is bound to the virtual host
    // _defaultRoot_/alpha, the default target when a command names none.
    XoAdminInfoPtr server() { return ctltest::admin(1, conf.folder()); }
    XoAdminInfoPtr vhostAdmin() { return ctltest::admin(2, conf.folder()); }
    // The pids of the control role in registry order.
    std::vector<int32_t> controlPids() {
        std::vector<int32_t> pids;
        queue->getPidsByRole(mavctl::kControlRole, pids);
        return pids;
    }
    // Null when the pid belongs to no child of this fixture, so callers assert the result before
    // they use it.
    ipctest::Child* byPid(int32_t pid) {
        for (auto& r : registrants)
            if (r->getPid() == pid) return r.get();
        return nullptr;
    }
};

// Restart, stop and start: the first control registration, then (restart and stop) every
// process of the vhost role; the aliases: every process of both roles.
TEST_F(ControlIpc, VirtualHostMessagesReachTheirAddressees) {
    // Two control registrations are needed to tell a message for the first one from a message for
    // the whole role.
    ASSERT_TRUE(registrant(mavctl::kControlRole));
    ASSERT_TRUE(registrant(mavctl::kControlRole));
    ipctest::Child* edge = registrant(mavctl::kVHostRole);
    ipctest::Child* other = registrant(4);
    ASSERT_TRUE(edge && other);
    const std::vector<int32_t> pids = controlPids();
    ASSERT_EQ(pids.size(), 2u);
    // Registry order differs from the order of creation, so first and second are looked up by pid
    // instead of being taken from the two calls above.
    ipctest::Child* first = byPid(pids[0]);
    ipctest::Child* second = byPid(pids[1]);
    ASSERT_TRUE(first && second);

    const XoString a(u"_defaultRoot_"), alpha(u"alpha"), beta(u"beta"), adp2(u"adp2");
    // The adaptor and host as they appear in the printed line; the rows put their further
    // arguments behind it.
    const std::string own = ",\"_defaultRoot_\",\"alpha\"";
    // One expected message in two forms: body holds its bytes and amf the decoded values as the
    // child prints them. The two flags name the addressees beyond the first control process, which
    // gets a message in each row.
    struct Row {
        const char* command;
        std::vector<XoAmfValue> args;
        int type;
        std::vector<uint8_t> body;
        std::string amf;
        bool toSecondControl, toVHostRole;
    };
    // Rows without arguments show the defaults: the administrator's own host, true for the flag of
    // stopVHost, and an empty alias with false for addVHostAlias. "adp2/beta" names another
    // adaptor, while a bare "closed" stays on the administrator's own.
    const Row rows[] = {
        {"restartVHost", {}, 100, mavctl::ipcBody({a, alpha}), own, false, true},
        {"restartVHost",
         {XoAmfValue("adp2/beta")},
         100,
         mavctl::ipcBody({adp2, beta}),
         ",\"adp2\",\"beta\"",
         false,
         true},
        {"stopVHost", {}, 101, mavctl::ipcBody({a, alpha, true}), own + ",true", false, true},
        {"stopVHost",
         {XoAmfValue(false)},
         101,
         mavctl::ipcBody({a, alpha, false}),
         own + ",false",
         false,
         true},
        {"stopVHost",
         {XoAmfValue("adp2/beta"), XoAmfValue(false)},
         101,
         mavctl::ipcBody({adp2, beta, false}),
         ",\"adp2\",\"beta\",false",
         false,
         true},
        {"startVHost",
         {XoAmfValue("closed")},
         102,
         mavctl::ipcBody({a, XoString(u"closed")}),
         ",\"_defaultRoot_\",\"closed\"",
         false,
         false},
        {"addVHostAlias",
         {XoAmfValue("alpha"), XoAmfValue("www.a.org"), XoAmfValue(true)},
         108,
         mavctl::ipcBody({a, alpha, XoString(u"www.a.org"), true}),
         own + ",\"www.a.org\",true",
         true,
         true},
        {"addVHostAlias",
         {},
         108,
         mavctl::ipcBody({a, alpha, XoString(), false}),
         own + ",\"\",false",
         true,
         true},
        {"removeVHostAlias",
         {XoAmfValue("alpha"), XoAmfValue("www.a.org")},
         109,
         mavctl::ipcBody({a, alpha, XoString(u"www.a.org")}),
         own + ",\"www.a.org\"",
         true,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command + row.amf);
        Answer answer;
        // The handler class is a template argument and has to be fixed at compile time, so the
        // row's name is mapped to it by hand.
        if (std::string(row.command) == "restartVHost")
            answer = run<RestartVHost>(server(), row.command, row.args);
        else if (std::string(row.command) == "stopVHost")
            answer = run<StopVHost>(server(), row.command, row.args);
        else if (std::string(row.command) == "startVHost")
            answer = run<StartVHost>(server(), row.command, row.args);
        else if (std::string(row.command) == "addVHostAlias")
            answer = run<AddVHostAlias>(server(), row.command, row.args);
        else
            answer = run<RemoveVHostAlias>(server(), row.command, row.args);
        EXPECT_EQ(answer.count, 1);
        EXPECT_EQ(answer.level, "status");
        EXPECT_EQ(answer.code, "NetConnection.Call.Success");
        const std::string expected = ipcText(row.type, row.body, row.amf);
        EXPECT_EQ(ipcLine(first, row.type), expected);
        // An addressee gets up to 5000 ms to print the line, and the comparison is with the full
        // text; otherwise the expected result is an empty string after 300 ms.
        EXPECT_EQ(ipcLine(edge, row.type, row.toVHostRole ? 5000 : 300),
                  row.toVHostRole ? expected : "");
        EXPECT_EQ(ipcLine(second, row.type, row.toSecondControl ? 5000 : 300),
                  row.toSecondControl ? expected : "");
    }
    // Nothing went to the process of another role.
    EXPECT_EQ(other->lineWith({"\"ipc\""}, 300), "");
}

// The first control registration may be one that is closing: an active one is taken.
TEST_F(ControlIpc, AnActiveControlRegistrationIsPreferred) {
    ipctest::Child* active = registrant(mavctl::kControlRole);
    ipctest::Child* closing = registrant(mavctl::kControlRole, {"--ipc-state", "2"});
    ASSERT_TRUE(active && closing);
    // The newer registration is listed first.
    ASSERT_EQ(controlPids(), (std::vector<int32_t>{closing->getPid(), active->getPid()}));
    // Restart and start are both tried because each has to pick one control process; the closing
    // one is listed first and would be taken if order alone decided.
    EXPECT_EQ(run<RestartVHost>(server(), "restartVHost", {}).level, "status");
    EXPECT_EQ(run<StartVHost>(server(), "startVHost", {}).level, "status");
    EXPECT_NE(ipcLine(active, 100), "");
    EXPECT_NE(ipcLine(active, 102), "");
    EXPECT_EQ(closing->lineWith({"\"ipc\""}, 300), "");
}

// Each row must fail with one answer and leave the control process without a message. The commands
// that are allowed follow afterwards, because they do send and would spoil that check.
TEST_F(ControlIpc, RefusalsAndFailuresSendNothing) {
    ipctest::Child* control = registrant(mavctl::kControlRole);
    ASSERT_TRUE(control);
    struct Row {
        const char* command;
        int level;
        std::vector<XoAmfValue> args;
        bool denied; // else a plain failure
    };
    // A level 2 administrator is denied for a foreign host, and for startVHost even on his own.
    // Wrong argument types, unknown hosts and a stop of _defaultVHost_ are plain failures, and
    // most of those rows use level 1 so that rights cannot be the cause.
    const Row rows[] = {
        {"restartVHost", 2, {XoAmfValue("adp2/beta")}, true},
        {"restartVHost", 2, {XoAmfValue(3)}, false},
        {"restartVHost", 1, {XoAmfValue("nothere")}, false},
        {"restartVHost", 1, {XoAmfValue("_defaultRoot_/../x")}, false},
        {"stopVHost", 1, {XoAmfValue("_defaultVHost_")}, false},
        {"stopVHost", 1, {XoAmfValue(1)}, false},
        {"stopVHost", 1, {XoAmfValue("alpha"), XoAmfValue("alpha")}, false},
        {"stopVHost", 2, {XoAmfValue("adp2/beta"), XoAmfValue(true)}, true},
        {"startVHost", 2, {}, true},
        {"startVHost", 2, {XoAmfValue("alpha")}, true},
        {"addVHostAlias", 2, {XoAmfValue("adp2/beta"), XoAmfValue("x")}, true},
        // A vhost administrator's own host takes no name of another host, nor a loopback
        // name.
        {"addVHostAlias",
         2,
         {XoAmfValue("alpha"), XoAmfValue(" B-Alias "), XoAmfValue(true)},
         true},
        {"addVHostAlias", 2, {XoAmfValue("alpha"), XoAmfValue("beta")}, true},
        {"addVHostAlias",
         2,
         {XoAmfValue("alpha"), XoAmfValue("127.0.0.1"), XoAmfValue(true)},
         true},
        // In any spelling; and only ASCII host names.
        {"addVHostAlias", 2, {XoAmfValue("alpha"), XoAmfValue("localhost:1111")}, true},
        {"addVHostAlias", 2, {XoAmfValue("alpha"), XoAmfValue("127.0.0.2")}, true},
        {"addVHostAlias", 2, {XoAmfValue("alpha"), XoAmfValue("[::ffff:127.0.0.1]")}, true},
        {"addVHostAlias",
         2,
         {XoAmfValue("alpha"), XoAmfValue("l\xd0\xbe\xd1\x81\xd0\xb0lh\xd0\xbest")},
         true},
        {"addVHostAlias", 1, {XoAmfValue("alpha"), XoAmfValue(1)}, false},
        {"addVHostAlias", 1, {XoAmfValue("alpha"), XoAmfValue("x"), XoAmfValue("yes")}, false},
        {"removeVHostAlias", 2, {XoAmfValue("adp2/beta"), XoAmfValue("x")}, true},
        {"removeVHostAlias", 1, {XoAmfValue("alpha"), XoAmfValue(true)}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " level " + std::to_string(row.level));
        const XoAdminInfoPtr who = row.level == 1 ? server() : vhostAdmin();
        const std::string name = row.command;
        Answer answer = name == "restartVHost" ? run<RestartVHost>(who, row.command, row.args)
                        : name == "stopVHost"  ? run<StopVHost>(who, row.command, row.args)
                        : name == "startVHost" ? run<StartVHost>(who, row.command, row.args)
                        : name == "addVHostAlias"
                            ? run<AddVHostAlias>(who, row.command, row.args)
                            : run<RemoveVHostAlias>(who, row.command, row.args);
        EXPECT_EQ(answer.count, 1);
        EXPECT_EQ(answer.level, "error");
        EXPECT_EQ(answer.code, "NetConnection.Call.Failed");
        // Denials and plain failures share level and code, so the description is what tells them
        // apart. Comparing with row.denied also catches a plain failure that is worded as a
        // denial.
        EXPECT_EQ(answer.description.find("needs a server administrator") != std::string::npos,
                  row.denied)
            << answer.description;
    }
    EXPECT_EQ(control->lineWith({"\"ipc\""}, 300), "");
    // A vhost administrator restarts, stops and aliases his own host; a host with only
    // Vhost.xml.disabled exists.
    EXPECT_EQ(run<RestartVHost>(vhostAdmin(), "restartVHost", {}).level, "status");
    // His own host needs no server rights, whether the command names it or leaves it out.
    EXPECT_EQ(run<StopVHost>(vhostAdmin(), "stopVHost", {XoAmfValue(true)}).level, "status");
    EXPECT_EQ(run<AddVHostAlias>(vhostAdmin(), "addVHostAlias", {XoAmfValue("alpha")}).level,
              "status");
    EXPECT_EQ(run<AddVHostAlias>(vhostAdmin(), "addVHostAlias",
                                 {XoAmfValue("alpha"), XoAmfValue("www.alpha.org")})
                  .level,
              "status");
    EXPECT_EQ(run<RestartVHost>(server(), "restartVHost", {XoAmfValue("closed")}).level, "status");
}

// Restart, stop and start depend on a control process to do the work and fail without one. The
// alias commands address both roles, so one vhost process is enough to see their messages arrive.
TEST_F(ControlIpc, WithoutAControlProcessOnlyTheAliasesSucceed) {
    ipctest::Child* edge = registrant(mavctl::kVHostRole);
    ASSERT_TRUE(edge);
    EXPECT_EQ(run<RestartVHost>(server(), "restartVHost", {}).level, "error");
    EXPECT_EQ(run<StopVHost>(server(), "stopVHost", {}).level, "error");
    EXPECT_EQ(run<StartVHost>(server(), "startVHost", {}).level, "error");
    // The vhost role hears nothing of a restart or stop that found no control process.
    EXPECT_EQ(edge->lineWith({"\"ipc\""}, 300), "");
    // These run after the silence check above, since they do send a message to the same child.
    EXPECT_EQ(run<AddVHostAlias>(server(), "addVHostAlias", {}).level, "status");
    EXPECT_EQ(run<RemoveVHostAlias>(server(), "removeVHostAlias", {}).level, "status");
    EXPECT_NE(ipcLine(edge, 108), "");
    EXPECT_NE(ipcLine(edge, 109), "");
    // No queue at all: every command fails.
    services.ipcQueue = nullptr;
    // The changed services are installed again, so that the handlers run from here on find no
    // queue.
    mavctl::setServicesOverride(&services);
    EXPECT_EQ(run<AddVHostAlias>(server(), "addVHostAlias", {}).level, "error");
    EXPECT_EQ(run<StopServer>(server(), "stopServer", {}).level, "error");
    EXPECT_EQ(run<Ping>(server(), "ping", {}).level, "error");
    // gc differs from the others: it skips the queue when there is none and still answers with
    // success.
    EXPECT_EQ(run<GC>(server(), "gc", {}).level, "status");
}

// Covers the three commands in one go: stopServer reaches the control role alone, ping sends
// nothing, and gc reaches both children.
TEST_F(ControlIpc, StopServerPingAndGc) {
    ipctest::Child* control = registrant(mavctl::kControlRole);
    ipctest::Child* edge = registrant(mavctl::kVHostRole);
    ASSERT_TRUE(control && edge);
    struct Row {
        std::vector<XoAmfValue> args;
        bool ok;
        bool abort;
    };
    // The mode ignores case and defaults to a normal stop. An unknown word and a number are both
    // refused, and then abort plays no part in the check.
    const Row rows[] = {
        {{XoAmfValue("abort")}, true, true},   {{XoAmfValue("ABORT")}, true, true},
        {{XoAmfValue("Normal")}, true, false}, {{}, true, false},
        {{XoAmfValue("now")}, false, false},   {{XoAmfValue(1)}, false, false},
    };
    for (const Row& row : rows) {
        const Answer answer = run<StopServer>(server(), "stopServer", row.args);
        EXPECT_EQ(answer.level, row.ok ? "status" : "error");
        const std::string line = ipcLine(control, 105, row.ok ? 5000 : 300);
        // The flag is compared twice, as a byte in the body and as the decoded ",true" or
        // ",false".
        EXPECT_EQ(line, row.ok ? ipcText(105, mavctl::ipcBody({row.abort}),
                                         row.abort ? ",true" : ",false")
                               : "");
    }
    // The successful stops above would have shown up in this child too if the message went beyond
    // the control role.
    EXPECT_EQ(edge->lineWith({"\"ipc\":105"}, 300), "");

    // ping: a live control process.
    EXPECT_EQ(run<Ping>(server(), "ping", {}).level, "status");
    // gc: 107 with an empty body to everybody; success without any server process.
    EXPECT_EQ(run<GC>(server(), "gc", {}).level, "status");
    // The sender is this test process, because the handler runs inside it; size 0 is the empty
    // body.
    const std::string gc =
        "{\"ipc\":107,\"value\":0,\"from\":" + std::to_string(::getpid()) + ",\"size\":0}";
    EXPECT_EQ(ipcLine(control, 107), gc);
    EXPECT_EQ(ipcLine(edge, 107), gc);
}

// Goes through the three states in turn: no registration, a registration whose process is dead,
// and a dead one beside a live one.
TEST_F(ControlIpc, PingNeedsALiveControlProcess) {
    EXPECT_EQ(run<Ping>(server(), "ping", {}).level, "error");
    ipctest::Child* gone = registrant(mavctl::kControlRole);
    ASSERT_TRUE(gone);
    // Killed, its registration stays behind.
    gone->kill();
    EXPECT_EQ(run<Ping>(server(), "ping", {}).level, "error");
    ASSERT_TRUE(registrant(mavctl::kControlRole));
    // The dead registration still counts, so the success below shows that ping looks past it to
    // the live process.
    EXPECT_EQ(controlPids().size(), 2u);
    EXPECT_EQ(run<Ping>(server(), "ping", {}).level, "status");
    // ping asks for no particular level, so a virtual host administrator gets the same answer.
    EXPECT_EQ(run<Ping>(vhostAdmin(), "ping", {}).level, "status");
}

// Runs the command with no, one and two matching registrations. A result other than one is logged
// but still answered with success, so the log is checked next to the data.
TEST_F(ControlIpc, GetServicesReadsTheServicesRegistration) {
    services.registryQueue = queue.get();
    mavctl::setServicesOverride(&services);
    mavtest::ReportCapture reports;
    // None: an empty list, logged.
    Answer answer = run<GetServices>(vhostAdmin(), "getServices", {});
    EXPECT_EQ(answer.level, "status");
    ASSERT_TRUE(answer.data.getDataArray());
    EXPECT_EQ(answer.data.getType(), XoAmfValue::kObject);
    EXPECT_EQ(answer.data.getDataArray()->count(), 0);
    EXPECT_EQ(reports.ids(), std::vector<uint32_t>{zym::msg::kServicesNotUnique});
    reports.clear();
    // A registration of role 2 with another value does not count.
    ASSERT_TRUE(registrant(mavctl::kServicesRole, {"--ipc-value", "0", "--ipc-data", "no;no"}));
    // The empty part between the two semicolons must vanish, which is why three names are expected
    // below and not four.
    ASSERT_TRUE(registrant(mavctl::kServicesRole,
                           {"--ipc-value", "1", "--ipc-data", "Core;Edge;;HttpCache"}));
    answer = run<GetServices>(server(), "getServices", {});
    EXPECT_EQ(answer.level, "status");
    const XoDataArray* data = answer.data.getDataArray();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->count(), 3);
    const char* names[] = {"Core", "Edge", "HttpCache"};
    for (int i = 0; i < 3; ++i) {
        // Each entry is named after its position as text, "0" to "2", in the order of the
        // registered list.
        EXPECT_EQ(std::string(data->getName(static_cast<unsigned>(i)).c_str()), std::to_string(i));
        EXPECT_EQ(ctltest::textOf(data, std::to_string(i).c_str()), names[i]);
    }
    EXPECT_TRUE(reports.ids().empty());
    // Two: the list of the first in registry order, logged.
    ipctest::Child* second =
        registrant(mavctl::kServicesRole, {"--ipc-value", "1", "--ipc-data", "Other"});
    ASSERT_TRUE(second);
    std::list<int32_t> pids;
    queue->getPidsByRoleValue(mavctl::kServicesRole, mavctl::kServicesValue, pids);
    ASSERT_EQ(pids.size(), 2u);
    answer = run<GetServices>(server(), "getServices", {});
    ASSERT_TRUE(answer.data.getDataArray());
    // Which registration comes first is left to the registry, so the expected count follows it: 1
    // for "Other", 3 for the longer list.
    EXPECT_EQ(answer.data.getDataArray()->count(), pids.front() == second->getPid() ? 1 : 3);
    EXPECT_EQ(reports.ids(), std::vector<uint32_t>{zym::msg::kServicesNotUnique});
}

} // namespace

namespace {

// Server processes on the IPC port of three virtual hosts.
class ControlProcesses : public ControlIpc {
protected:
    // The order matters: the adaptors have to be up and in use before a child can connect to them
    // and be seen as registered.
    void SetUp() override {
        ControlIpc::SetUp();
        startAdaptors();
        useAdaptors();
        alpha = connected("_defaultRoot_:alpha:");
        beta = connected("adp2:beta:");
        other = connected("_defaultRoot_:_defaultVHost_:");
    }
    // Returns once the child has reported its connection and the admin side knows its pid, so a
    // later request cannot miss it. EXPECT is used because the ASSERT macros need a function that
    // returns void.
    std::unique_ptr<ipctest::Child> connected(const std::string& scope) {
        auto child = process(scope);
        EXPECT_NE(child->lineWith({"\"ready\":true", "\"connected\":true"}), "") << scope;
        EXPECT_TRUE(waitRegistered(child->getPid(), true)) << scope;
        return child;
    }
    // Both strings are searched as parts of one line, so args may be just the beginning: "["
    // accepts whatever arguments the command had.
    static std::string command(ipctest::Child* child, const char* name, const std::string& args,
                               int ms = 5000) {
        return child->lineWith({std::string("\"cmd\":\"") + name + "\"", "\"args\":" + args}, ms);
    }

    // Owned here and not in registrants, so byPid does not find them.
    std::unique_ptr<ipctest::Child> alpha, beta, other;
};

// Compares three ways of reaching server processes: one host, each host with possible repeats, and
// each process once. The control registration comes first because restartVHost fails without it.
TEST_F(ControlProcesses, RequestsReachTheServerProcessesOfTheirScope) {
    ASSERT_TRUE(registrant(mavctl::kControlRole));
    // A virtual-host command goes to the processes of that host only.
    EXPECT_EQ(run<RestartVHost>(server(), "restartVHost", {XoAmfValue("adp2/beta")}).level,
              "status");
    EXPECT_NE(command(beta.get(), "restartVHost", "[\"adp2/beta\"]"), "");
    // With "[" as the pattern a restart with other arguments would be caught as well.
    EXPECT_EQ(command(alpha.get(), "restartVHost", "[", 300), "");
    EXPECT_EQ(command(other.get(), "restartVHost", "[", 300), "");

    // A broadcast to every process, its scope before the method and its parameters.
    EXPECT_EQ(run<BroadcastMsg>(server(), "broadcastMsg",
                                {XoAmfValue("Server"), XoAmfValue("onNotice"), XoAmfValue("hi")})
                  .level,
              "status");
    // The four empty strings are the fields of the Server scope, which names no adaptor, host,
    // application or instance; the method and its parameter follow.
    for (ipctest::Child* c : {alpha.get(), beta.get(), other.get()})
        EXPECT_NE(command(c, "broadcastMsg", "[\"\",\"\",\"\",\"\",\"onNotice\",\"hi\"]"), "");
    EXPECT_EQ(run<BroadcastMsg>(vhostAdmin(), "broadcastMsg",
                                {XoAmfValue("App:chat/room1"), XoAmfValue("m")})
                  .level,
              "status");
    // The processes of other hosts get this message too: the scope does not narrow the delivery,
    // it travels along as the first four arguments.
    for (ipctest::Child* c : {alpha.get(), beta.get(), other.get()})
        EXPECT_NE(
            command(c, "broadcastMsg", "[\"_defaultRoot_\",\"alpha\",\"chat\",\"room1\",\"m\"]"),
            "");
    // Refused and invalid broadcasts reach nobody.
    const Answer denied =
        run<BroadcastMsg>(vhostAdmin(), "broadcastMsg", {XoAmfValue("Server"), XoAmfValue("m")});
    EXPECT_NE(denied.description.find("needs a server administrator"), std::string::npos);
    // An administrator with full rights is used, so the failure comes from the scope, which lacks
    // a VHost element. The next two fail for a missing method and for one that is not a string.
    EXPECT_EQ(run<BroadcastMsg>(server(), "broadcastMsg",
                                {XoAmfValue("Adaptor:a/App:p"), XoAmfValue("m")})
                  .level,
              "error");
    EXPECT_EQ(run<BroadcastMsg>(server(), "broadcastMsg", {XoAmfValue("Server")}).level, "error");
    EXPECT_EQ(
        run<BroadcastMsg>(server(), "broadcastMsg", {XoAmfValue("Server"), XoAmfValue(1)}).level,
        "error");
    // (alpha's process also serves the adaptor's default host, and has a copy for each.)
    EXPECT_EQ(beta->lineWith({"\"cmd\":\"broadcastMsg\""}, 300), "");

    // gc: every process once, and the answer does not wait for them.
    EXPECT_EQ(run<GC>(server(), "gc", {}).level, "status");
    for (ipctest::Child* c : {alpha.get(), beta.get(), other.get()})
        EXPECT_NE(command(c, "gc", "[]"), "");
    // A line that was found once is not found again, so a second hit would be a second copy. This
    // child is the one to ask, as it serves two hosts and would get one for each without the check
    // for repeated pids.
    EXPECT_EQ(alpha->lineWith({"\"cmd\":\"gc\""}, 300), "");
}

} // namespace
