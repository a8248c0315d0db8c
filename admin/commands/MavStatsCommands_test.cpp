// The statistics commands against fake server processes whose replies are scripted.

#include "admin/commands/MavCommandTestSupport_test.h"
#include "admin/commands/MavStatsCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using cmdtest::CommandFixture;

namespace {

// The helpers accept a null container, so a missing part of a reply shows up as a failed
// expectation instead of a crash, and nested lookups can be chained without checks in between.
class StatsCommands : public CommandFixture {
protected:
    static const XoDataArray* child(const XoDataArray* a, const char* name) {
        return a ? a->getValue(name).getDataArray() : nullptr;
    }
    // Names come back in stored order, so comparing the result with a list also pins the order of
    // the members.
    static std::vector<std::string> namesOf(const XoDataArray* a) {
        std::vector<std::string> out;
        for (int i = 0; a && i < a->count(); ++i)
            out.emplace_back(a->getName(unsigned(i)).c_str());
        return out;
    }
    // A missing container gives -1, which can't pass for a counter that is expected to be 0.
    static double number(const XoDataArray* a, const char* name) {
        return a ? a->getValue(name).toDouble() : -1;
    }
};

// With no process to ask, the command still succeeds and sends the full set of members, all built
// from an untouched sum.
TEST_F(StatsCommands, MsgCacheStatsSumsAndZeroWithoutProcesses) {
    startService();
    auto none = call("getMsgCacheStats");
    ASSERT_TRUE(none);
    EXPECT_EQ(cmdtest::level(*none), "status");
    EXPECT_EQ(namesOf(cmdtest::data(*none)),
              (std::vector<std::string>{"allocated", "reused", "size", "thread_count", "units",
                                        "bytes"}));
    EXPECT_EQ(number(child(cmdtest::data(*none), "units"), "huge_released"), 0);

    // Both processes send this same reply, so allocated becomes 2 + 2 = 4 and units.size 5 + 5 =
    // 10. The text in place of the bytes object adds nothing, and its size stays 0.
    startProcesses(
        2, {cmdtest::ok("getMsgCacheStats", R"({"allocated":2,"units":{"size":5},"bytes":"x"})")});
    auto sum = call("getMsgCacheStats");
    ASSERT_TRUE(sum);
    EXPECT_EQ(number(cmdtest::data(*sum), "allocated"), 4);
    EXPECT_EQ(number(child(cmdtest::data(*sum), "units"), "size"), 10);
    EXPECT_EQ(number(child(cmdtest::data(*sum), "bytes"), "size"), 0);
    EXPECT_TRUE(registryEmpty());
}

// Two good replies don't outweigh one error: the failing process's code and description reach the
// client unchanged, and no partial sum is sent.
TEST_F(StatsCommands, OneFailingProcessDecidesAndMalformedRepliesFail) {
    startService();
    startProcesses(2, {cmdtest::ok("getMsgCacheStats", R"({"allocated":1})")});
    startProcess({cmdtest::fail("getMsgCacheStats", "Own.Failure", "broken_pool")});
    auto reply = call("getMsgCacheStats");
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::code(*reply), "Own.Failure");
    EXPECT_EQ(cmdtest::description(*reply), "broken_pool");

    // "data" that is no object, and a reply without a status object.
    processes.clear();
    // The status says success here, so it is the check for a container in "data" that turns the
    // number 7 into a failure.
    startProcess({cmdtest::ok("getFileCacheStats", "7")});
    auto bad = call("getFileCacheStats");
    ASSERT_TRUE(bad);
    EXPECT_EQ(cmdtest::level(*bad), "error");
    processes.clear();
    startProcess({});
    auto bare = call("getMsgCacheStats");
    ASSERT_TRUE(bare);
    EXPECT_EQ(cmdtest::level(*bare), "error");
    EXPECT_TRUE(registryEmpty());
}

// The outcome depends on how many replies carry data: two are merged, a single one is forwarded as
// it is, and none gives an error.
TEST_F(StatsCommands, InstanceStatsMergeRules) {
    struct Case {
        const char* name;
        std::vector<std::string> rules; // one process per rule
        std::string level;
        std::string code;
        std::vector<std::string> dataNames; // empty: not checked
    };
    // Each process reports 3 connects and 1 disconnect, so it has 2 clients connected.
    const std::string full = R"({"name":"live/one:7","bytes_in":10,"total_connects":3,)"
                             R"("total_disconnects":1,"pid":11,"mode":"m","script":true})";
    const std::vector<Case> cases = {
        {"one error reply is forwarded",
         {cmdtest::fail("getInstanceStats", "P.Err")},
         "error",
         "P.Err",
         {}},
        {"two with data give summary and descriptions",
         {cmdtest::ok("getInstanceStats", full), cmdtest::ok("getInstanceStats", full)},
         "status",
         "",
         {"0", "1", "2"}},
        {"one of two with data is forwarded",
         {cmdtest::ok("getInstanceStats", full), cmdtest::ok("getInstanceStats", "{}")},
         "status",
         "",
         {"name", "bytes_in", "total_connects", "total_disconnects", "pid", "mode", "script"}},
        {"all empty data fail",
         {cmdtest::ok("getInstanceStats", "{}"), cmdtest::ok("getInstanceStats", "{}")},
         "error",
         "",
         {}},
        {"no success forwards the first error",
         {cmdtest::fail("getInstanceStats", "First"), cmdtest::fail("getInstanceStats", "First")},
         "error",
         "First",
         {}},
    };
    startService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Processes of the previous case would otherwise answer too and change the number of
        // replies with data.
        processes.clear();
        for (const std::string& rule : c.rules)
            startProcess({rule});
        auto reply = call("getInstanceStats", {XoAmfValue("live/one")});
        ASSERT_TRUE(reply);
        EXPECT_EQ(cmdtest::level(*reply), c.level);
        if (!c.code.empty()) {
            EXPECT_EQ(cmdtest::code(*reply), c.code);
        }
        if (!c.dataNames.empty()) {
            EXPECT_EQ(namesOf(cmdtest::data(*reply)), c.dataNames);
        }
        // Only the merged case expects three members: the summary under "0" and one description
        // for each of the two processes.
        if (c.dataNames.size() == 3) {
            const XoDataArray* summary = child(cmdtest::data(*reply), "0");
            ASSERT_EQ(namesOf(summary).size(), 24u);
            // The summary carries the name without the ":7" that the processes reported.
            EXPECT_EQ(cmdtest::text(summary->getValue("name")), "live/one");
            EXPECT_EQ(number(summary, "bytes_in"), 20);
            // The figure is derived from the sums: 6 connects less 2 disconnects leave 4.
            EXPECT_EQ(number(summary, "connected"), 4);
            // A description identifies the instance in one process; the traffic counters appear in
            // the summary only.
            EXPECT_EQ(namesOf(child(cmdtest::data(*reply), "1")),
                      (std::vector<std::string>{"name", "launch_time", "pid", "core_id", "up_time",
                                                "mode", "debug", "script"}));
        }
    }
    // A number can't name an instance, so the command fails.
    auto bad = call("getInstanceStats", {XoAmfValue(3.0)});
    ASSERT_TRUE(bad);
    EXPECT_EQ(cmdtest::level(*bad), "error");
    EXPECT_TRUE(registryEmpty());
}

// Both processes are scripted with the same reply, so the sum itself reveals how many of them were
// asked.
TEST_F(StatsCommands, AppStatsAsksOnlyProcessesServingTheApplication) {
    startService();
    const std::string data = R"({"bytes_out":5,"core_pid":77,"core_id":1})";
    const int32_t serving = startProcess({cmdtest::ok("getAppStats", data)});
    const int32_t other = startProcess({cmdtest::ok("getAppStats", data)});
    processOf(serving).write("onAppLoad live/room1");
    processOf(other).write("onAppLoad vod/room1");
    // The load notice arrives asynchronously, and a call made before it is recorded would find no
    // process serving "live". The other process needs no wait, since it doesn't serve "live"
    // whether or not its notice has arrived.
    ASSERT_TRUE(xotest::eventually([&] {
        MavServerSessionPtr s;
        return ipc->getSession(serving, s) && !s->getInstances(XoString(u"_defaultVHost_")).empty();
    }));
    // Only the application part selects the processes: "live/room2" finds the one that loaded
    // "live/room1".
    for (const char* arg : {"live", "live/room2"}) {
        SCOPED_TRACE(arg);
        auto reply = call("getAppStats", {XoAmfValue(arg)});
        ASSERT_TRUE(reply);
        ASSERT_EQ(cmdtest::level(*reply), "status");
        const XoDataArray* d = cmdtest::data(*reply);
        EXPECT_EQ(namesOf(d).size(), 31u);
        // Asking both processes would give 10 here and two entries under "cores".
        EXPECT_EQ(number(d, "bytes_out"), 5);
        EXPECT_EQ(namesOf(child(d, "cores")), (std::vector<std::string>{"0"}));
        EXPECT_EQ(number(child(child(d, "cores"), "0"), "pid"), 77);
    }
    // An application that nobody serves is not an error; its counters are simply 0.
    auto nobody = call("getAppStats", {XoAmfValue("nothere")});
    ASSERT_TRUE(nobody);
    EXPECT_EQ(number(cmdtest::data(*nobody), "up_time"), 0);
    EXPECT_EQ(number(cmdtest::data(*nobody), "bytes_out"), 0);
    // The application name is required and must be a text, so both an empty argument list and a
    // number fail.
    for (auto args : {std::vector<XoAmfValue>{}, std::vector<XoAmfValue>{XoAmfValue(1.0)}}) {
        auto bad = call("getAppStats", args);
        ASSERT_TRUE(bad);
        EXPECT_EQ(cmdtest::level(*bad), "error");
    }
}

TEST_F(StatsCommands, FileCacheStatsKeyedByPidWithPrefixedObjects) {
    startService();
    auto none = call("getFileCacheStats");
    ASSERT_TRUE(none);
    EXPECT_EQ(namesOf(cmdtest::data(*none)).size(), 9u);

    // The first process reports 4294967295 bytes, the largest unsigned 32-bit value, and the
    // second adds 1. The expected 4294967296 shows that the sum doesn't wrap to 0.
    const int32_t a = startProcess({cmdtest::ok(
        "getFileCacheStats", R"({"num_objs":1,"bytes":4294967295,"core_id":0,)"
                             R"("objects":[{"object_name":"a.flv","segments":[{"hits":2}]}]})")});
    const int32_t b = startProcess({cmdtest::ok(
        "getFileCacheStats",
        R"({"num_objs":1,"bytes":1,"core_id":1,"objects":[{"object_name":"a.flv"}]})")});
    auto reply = call("getFileCacheStats");
    ASSERT_TRUE(reply);
    const XoDataArray* d = cmdtest::data(*reply);
    EXPECT_EQ(number(d, "bytes"), 4294967296.0);
    auto cores = namesOf(child(d, "cores"));
    // The order of the replies isn't fixed, so both lists are sorted as texts before they are
    // compared.
    std::sort(cores.begin(), cores.end());
    auto pids = std::vector<std::string>{std::to_string(a), std::to_string(b)};
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(cores, pids);
    // Both processes cache "a.flv". The prefixes "0_" and "1_" keep the two entries apart, where
    // merging by plain name would leave one.
    const XoDataArray* objects = child(d, "objects");
    ASSERT_EQ(namesOf(objects).size(), 2u);
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i)
        names.push_back(
            cmdtest::text(objects->getValue(unsigned(i)).getDataArray()->getValue("object_name")));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0_a.flv", "1_a.flv"}));
}

TEST_F(StatsCommands, VHostStatsReadsTheProxyModeAndForwardsBothNames) {
    startService();
    const auto vhostXml = conf.dir / "_defaultRoot_" / "_defaultVHost_" / "Vhost.xml";
    const int32_t pid = startProcess({cmdtest::ok("getVHostStats", R"({"bytes_in":9})")});

    // No proxy mode has been written to Vhost.xml yet, and the command fails rather than assuming
    // "local".
    auto noMode = call("getVHostStats");
    ASSERT_TRUE(noMode);
    EXPECT_EQ(cmdtest::level(*noMode), "error");

    // An accepted mode keeps the spelling of the file, as "REMOTE" does, while the unknown
    // "local2" is answered as "local", the value the handler starts with.
    for (auto [text, expected] : {std::pair{"REMOTE", "REMOTE"}, std::pair{"local2", "local"}}) {
        fronttest::writeFile(vhostXml, std::string("<VirtualHost><Proxy><Mode>") + text +
                                           "</Mode></Proxy></VirtualHost>");
        auto reply = call("getVHostStats");
        ASSERT_TRUE(reply);
        ASSERT_EQ(cmdtest::level(*reply), "status");
        const XoDataArray* d = cmdtest::data(*reply);
        EXPECT_EQ(namesOf(d).size(), 31u);
        // The mode follows the 30 other members, so it has to be the last name.
        EXPECT_EQ(namesOf(d).back(), "mode");
        EXPECT_EQ(cmdtest::text(d->getValue("mode")), expected);
        EXPECT_EQ(number(d, "bytes_in"), 9);
    }
    // The process got the request with the adaptor and vhost names added.
    EXPECT_FALSE(
        processOf(pid).lineWith({"getVHostStats", "_defaultRoot_", "_defaultVHost_"}).empty());
    // A boolean is not accepted where a name is expected.
    auto bad = call("getVHostStats", {XoAmfValue(true)});
    ASSERT_TRUE(bad);
    EXPECT_EQ(cmdtest::level(*bad), "error");
}

TEST_F(StatsCommands, ActiveVHostStatsMergesHostsAndCountsApplications) {
    startService();
    // Each process reports bytes_in of 1 + 2 = 3 for vh1 and 4 + 8 = 12 for vh2, so the two
    // processes together give 6 and 24. The last record has no app_name on purpose.
    const std::string entries =
        R"([["vh1",{"app_name":"live","bytes_in":1},{"app_name":"LIVE","bytes_in":2}],)"
        R"(["vh2",{"app_name":"vod","bytes_in":4},{"bytes_in":8}]])";
    startProcesses(2, {cmdtest::ok("getActiveVHostStats", entries)});
    auto reply = call("getActiveVHostStats");
    ASSERT_TRUE(reply);
    ASSERT_EQ(cmdtest::level(*reply), "status");
    const XoDataArray* d = cmdtest::data(*reply);
    ASSERT_EQ(namesOf(d), (std::vector<std::string>{"0", "1"}));
    const XoDataArray* vh1 = child(d, "0");
    EXPECT_EQ(cmdtest::text(vh1->getValue("vhost_name")), "vh1");
    EXPECT_EQ(number(child(vh1, "Aggregate"), "bytes_in"), 6);
    // The count covers the applications of all hosts, not just those of vh1, and "live" and "LIVE"
    // count as one because names are compared ignoring case.
    EXPECT_EQ(number(child(vh1, "Aggregate"), "total_apps"), 2); // live and vod
    // Records are listed per process without being merged: two for vh1 from each of two processes
    // make four.
    EXPECT_EQ(namesOf(vh1),
              (std::vector<std::string>{"vhost_name", "Aggregate", "0", "1", "2", "3"}));
    const XoDataArray* vh2 = child(d, "1");
    EXPECT_EQ(number(child(vh2, "Aggregate"), "bytes_in"), 24);
    EXPECT_EQ(namesOf(vh2).size(), 4u); // the record without app_name is summed, not listed

    // Passing false leaves out the per-application records and keeps the aggregate.
    auto flat = call("getActiveVHostStats", {XoAmfValue(false)});
    ASSERT_TRUE(flat);
    EXPECT_EQ(namesOf(child(cmdtest::data(*flat), "0")),
              (std::vector<std::string>{"vhost_name", "Aggregate"}));
    auto bad = call("getActiveVHostStats", {XoAmfValue("yes")});
    ASSERT_TRUE(bad);
    EXPECT_EQ(cmdtest::level(*bad), "error");
}

// The first list brings the new names "a" and "b" and is kept; the same list from the second
// process adds no new name and is dropped. The plain "c" isn't compared, so it appears once per
// process, which gives three entries.
TEST_F(StatsCommands, ActiveVHostsMergesListsButNotPlainTexts) {
    startService();
    startProcesses(2, {cmdtest::ok("getActiveVHosts", R"([["a","b"],"c"])")});
    auto reply = call("getActiveVHosts");
    ASSERT_TRUE(reply);
    const XoDataArray* d = cmdtest::data(*reply);
    ASSERT_EQ(namesOf(d), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(cmdtest::text(d->getValue("1")), "c");
    EXPECT_EQ(cmdtest::text(d->getValue("2")), "c");

    processes.clear();
    // A process that reports no host still leads to a success, but one without a data container.
    startProcess({cmdtest::ok("getActiveVHosts", "[]")});
    auto empty = call("getActiveVHosts");
    ASSERT_TRUE(empty);
    EXPECT_EQ(cmdtest::level(*empty), "status");
    EXPECT_EQ(cmdtest::data(*empty), nullptr);
}

// A virtual-host administrator's statistics commands ask the processes that serve his host
// and answer about his host only; naming another host is refused.
TEST_F(StatsCommands, VirtualHostAdministratorsGetTheirOwnHostOnly) {
    startService();
    fronttest::writeFile(conf.dir / "_defaultRoot_" / "_defaultVHost_" / "Vhost.xml",
                         "<VirtualHost><Proxy><Mode>local</Mode></Proxy></VirtualHost>");
    // The process serving the administrator's host also reports "alpha", so the filter has to work
    // on the content of a reply and not just on the choice of processes.
    const std::string entries = R"([["_defaultVHost_",{"app_name":"live","bytes_in":1}],)"
                                R"(["alpha",{"app_name":"secret","bytes_in":100}]])";
    const int32_t own = startProcess(
        {cmdtest::ok("getActiveVHostStats", entries), cmdtest::ok("getVHostStats", "{}"),
         cmdtest::ok("getActiveVHosts",
                     R"([["_defaultVHost_","alpha"],"alpha","_DEFAULTVHOST_"])")});
    // This process serves only "alpha"; its 10 bytes and the application "other" must not appear
    // in the restricted answers.
    const int32_t other = startProcess(
        {cmdtest::ok("getActiveVHostStats", R"([["alpha",{"app_name":"other","bytes_in":10}]])"),
         cmdtest::ok("getVHostStats", "{}"), cmdtest::ok("getActiveVHosts", R"(["alpha"])")},
        "_defaultRoot_:alpha");
    ASSERT_TRUE(own && other);
    admin(); // the server administrator is the first client
    fronttest::AdminClient* vadmin = admin("vadmin", "vpw");
    ASSERT_TRUE(vadmin);
    double transaction = 10;
    // Each call as the virtual-host administrator uses a transaction number of its own, counted up
    // from 10.
    auto vcall = [&](const char* name, const std::vector<XoAmfValue>& args = {}) {
        return call(*vadmin, name, args, 10000, transaction++);
    };

    // Naming another host or adaptor is refused; nothing reaches that host's process.
    for (auto args : {std::vector<XoAmfValue>{XoAmfValue("_defaultRoot_"), XoAmfValue("alpha")},
                      std::vector<XoAmfValue>{XoAmfValue("adp2")},
                      std::vector<XoAmfValue>{XoAmfValue("adp2"), XoAmfValue("_defaultVHost_")}}) {
        auto refused = vcall("getVHostStats", args);
        ASSERT_TRUE(refused);
        EXPECT_EQ(cmdtest::level(*refused), "error");
    }
    // Spelling out his own adaptor and host is allowed and gives the same kind of answer as
    // leaving them out.
    auto mine = vcall("getVHostStats", {XoAmfValue("_defaultRoot_"), XoAmfValue("_defaultVHost_")});
    ASSERT_TRUE(mine);
    EXPECT_EQ(cmdtest::level(*mine), "status");
    auto refusedHosts = vcall("getActiveVHosts", {XoAmfValue("adp2")});
    ASSERT_TRUE(refusedHosts);
    EXPECT_EQ(cmdtest::level(*refusedHosts), "error");

    auto stats = vcall("getActiveVHostStats");
    ASSERT_TRUE(stats);
    ASSERT_EQ(cmdtest::level(*stats), "status");
    const XoDataArray* d = cmdtest::data(*stats);
    ASSERT_EQ(namesOf(d), (std::vector<std::string>{"0"}));
    EXPECT_EQ(cmdtest::text(child(d, "0")->getValue("vhost_name")), "_defaultVHost_");
    // Only the 1 byte of his own host is summed; the 100 reported for "alpha" by the same process
    // is left out.
    EXPECT_EQ(number(child(child(d, "0"), "Aggregate"), "bytes_in"), 1);
    // The application "secret" belongs to "alpha", so it must not even raise the count.
    EXPECT_EQ(number(child(child(d, "0"), "Aggregate"), "total_apps"), 1);

    auto hosts = vcall("getActiveVHosts");
    ASSERT_TRUE(hosts);
    const XoDataArray* names = cmdtest::data(*hosts);
    // Of the three reported values, the list loses its member "alpha", the plain "alpha"
    // disappears, and "_DEFAULTVHOST_" stays because hosts are matched ignoring case. It keeps the
    // spelling it was reported with.
    ASSERT_EQ(namesOf(names), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(namesOf(child(names, "0")), (std::vector<std::string>{"0"}));
    EXPECT_EQ(cmdtest::text(child(names, "0")->getValue("0")), "_defaultVHost_");
    EXPECT_EQ(cmdtest::text(names->getValue("1")), "_DEFAULTVHOST_");
    // What reached the processes about another host named only the caller's own.
    EXPECT_TRUE(processOf(other).lineWith({"getVHostStats", "\"alpha\""}, 300).empty());

    // The server administrator still sees every host.
    auto all = call("getActiveVHostStats");
    ASSERT_TRUE(all);
    // The two processes name two different hosts between them, and "alpha", reported by both,
    // takes one entry.
    EXPECT_EQ(namesOf(cmdtest::data(*all)), (std::vector<std::string>{"0", "1"}));
}

TEST_F(StatsCommands, ServerStatsNeedAnActiveServerProcess) {
    startService();
    // The queue exists but holds no server process yet, so both commands fail for lack of a
    // registration and not for lack of a queue.
    root->makeIpcQueue();
    for (const char* name : {"getServerStats", "getIOStats"}) {
        auto reply = call(name);
        ASSERT_TRUE(reply);
        EXPECT_EQ(cmdtest::level(*reply), "error") << name;
    }
    // Role 1 is the role that getLaunchTime looks for; the default arguments used in the other
    // tests don't set it here.
    startProcess({}, cmdtest::kDefaultScope, {"--role", "1"});
    auto io = call("getIOStats");
    ASSERT_TRUE(io);
    EXPECT_EQ(cmdtest::level(*io), "status");
    EXPECT_EQ(namesOf(cmdtest::data(*io)).size(), 29u);
    auto server = call("getServerStats");
    ASSERT_TRUE(server);
    ASSERT_EQ(cmdtest::level(*server), "status");
    // The traffic counters are nested under "io", while getIOStats returns its figures at the top
    // level.
    EXPECT_EQ(namesOf(cmdtest::data(*server)),
              (std::vector<std::string>{"launchTime", "uptime", "cpus", "cpu_Usage", "num_cores",
                                        "memory_Usage", "physical_Mem", "io"}));
}

} // namespace
