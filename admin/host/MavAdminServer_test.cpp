/*
 * Tests the administration server without a real media server process. Status objects and the
 * service name are checked through static methods, and bandwidth by publishing totals and moving a
 * fake clock by hand. The lifecycle tests run init and shutdown, one of them with start in
 * between, on free loopback ports. Several tests change state shared by the whole process, such as
 * the registry's directory and the backlog limit, and put it back at their end.
 */
#include "admin/host/MavAdminServer.h"

#include "admin/channel/MavAdminClient.h"
#include "admin/root/MavSocketTestSupport_test.h"

#include "core/XoAmfValue.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "platform/PlRegistry.h"
#include "runtime/DiagnosticMessage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Copies by the stored length. A value without a string gives empty text, so a wrong member shows
// up as a failed comparison.
std::string text(const XoAmfValue& v) {
    return v.getString() ? std::string(v.getString(), v.getStringLength()) : std::string();
}

// Builds the expected text from the message id through DiagnosticMessage, so the tests do not
// repeat the wording and survive a change of it.
std::string catalogue(uint32_t id, const XoString& argument = XoString()) {
    return DiagnosticMessage(1, 0, id, argument).getText().toUtf8().c_str();
}

// The sampler takes a plain function pointer, which cannot capture anything, so the time lives at
// file level. It moves only when a test adds seconds to it.
double fakeNow = 1000;
double fakeClock() {
    return fakeNow;
}

} // namespace

TEST(MavAdminServerStatus, StatusAndErrorObjects) {
    XoAmfValue out;
    // With a null array the method makes a new one. The pointer it answers is the same array that
    // out holds, so members appended through it appear in out.
    XoDataArray* array =
        MavAdminServer::buildStatusObject(out, true, zym::msg::kCommandSucceeded, nullptr);
    ASSERT_EQ(XoAmfValue::kObject, out.getType());
    ASSERT_EQ(array, out.getDataArray());
    ASSERT_EQ(3, array->count());
    EXPECT_EQ("level", std::string(array->getName(0).c_str()));
    EXPECT_EQ("status", text(array->getValue(0u)));
    EXPECT_EQ(catalogue(zym::msg::kCommandSucceeded), text(array->getValue("code")));
    EXPECT_EQ(XoAmfValue::kDate, array->getValue("timestamp").getType());

    // Answers the new child and not the parent: "n" goes into the child, while the parent grows by
    // one member, "data".
    XoDataArray* data = MavAdminServer::addDataMember(array, XoAmfValue::kObject, nullptr);
    data->append("n", XoAmfValue(5));
    EXPECT_EQ(4, array->count());
    EXPECT_EQ(data, array->getValue("data").getDataArray());

    // The error form rewrites members 0 and 1 and appends the description.
    const XoString argument(u"getServerStats");
    // Works on the same array, so "level" and "code" change in place. The argument goes into the
    // description only.
    MavAdminServer::buildErrorObject(&argument, zym::msg::kCommandFailed,
                                     zym::msg::kNeedsServerAdmin, array);
    EXPECT_EQ("error", text(array->getValue("level")));
    EXPECT_EQ(catalogue(zym::msg::kCommandFailed), text(array->getValue("code")));
    EXPECT_EQ(catalogue(zym::msg::kNeedsServerAdmin, argument),
              text(array->getValue("description")));
    // The comparison above would also hold if the catalogue text ignored its argument; this shows
    // that the command name is really in it.
    EXPECT_NE(std::string::npos, text(array->getValue("description")).find("getServerStats"));
}

// Bandwidth figures follow the totals of the server processes over a monotonic clock:
// an empty interval gives no figure, a total that went down changes nothing, and after
// a reset the figures start from zero.
TEST(MavAdminServerBandwidth, SamplesTotalsOverTheInterval) {
    // Neither init nor start is needed, as sampling depends only on the published records and the
    // clock.
    MavAdminServer server;
    server.setSampleClock(&fakeClock);
    // Stands for one server process. Its published record reaches the sampler without being passed
    // to it, and kLive is set before the first publish.
    XoServerStats process(XoServerStats::kKindCounted);
    XoServerStatsRecord record;
    record.set32(XoServerStatsRecord::kLive, 1);
    // The values are running totals, not increments; the sampler forms the differences itself.
    auto publish = [&](uint64_t in, uint64_t out) {
        record.set64(XoServerStatsRecord::kBytesIn, in);
        record.set64(XoServerStatsRecord::kBytesOut, out);
        process.publish(record);
    };
    // The first interval runs from totals of 0: 6000 / 60 = 100 in and 12000 / 60 = 200 out.
    publish(6000, 12000);
    fakeNow += 60;
    server.sampleBandwidth();
    EXPECT_EQ(100, server.getBandwidthIn());
    EXPECT_EQ(200, server.getBandwidthOut());

    publish(12000, 12000);
    server.sampleBandwidth(); // no time has passed: nothing changes
    EXPECT_EQ(100, server.getBandwidthIn());
    // The empty sample did not move the starting point, so the 6000 bytes published before it
    // count here: 6000 / 30 = 200. The outgoing total stood still, which gives 0.
    fakeNow += 30;
    server.sampleBandwidth(); // 6000 bytes in 30 s, counted from the last figure
    EXPECT_EQ(200, server.getBandwidthIn());
    EXPECT_EQ(0, server.getBandwidthOut());

    publish(100, 100); // a total went down
    fakeNow += 10;
    server.sampleBandwidth();
    EXPECT_EQ(200, server.getBandwidthIn());

    // The statistics reset message of the queue.
    server.onIpcMessage(1234, MavAdminServer::kStatsResetMessage, 0, nullptr, 0);
    EXPECT_EQ(0, server.getBandwidthIn());
    // After the reset the count starts from totals of 0, not from the 100 published last: 1100 /
    // 10 = 110 and 600 / 10 = 60. A start from 100 would give 100 and 50.
    publish(1100, 600);
    fakeNow += 10;
    server.sampleBandwidth();
    EXPECT_EQ(110, server.getBandwidthIn());
    EXPECT_EQ(60, server.getBandwidthOut());
}

TEST(MavAdminServerRegistry, MediaServerServiceName) {
    // The process id in the name keeps parallel runs apart, and the removal clears what an earlier
    // run with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("zym_svcname_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    plSetStateDirectory(dir.string());
    const std::string product = "SOFTWARE\\Oradel\\Vantor Media Server\\1";
    EXPECT_EQ("", std::string(MavAdminServer::findMediaServerServiceName().toUtf8().c_str()));
    ASSERT_TRUE(plRegistryWrite(product + "\\Other", "Conf", kPlRegSz, "x"));
    EXPECT_EQ("Other", std::string(MavAdminServer::findMediaServerServiceName().toUtf8().c_str()));
    // With both keys present "zym" wins over "Other", and the name is answered in upper case.
    ASSERT_TRUE(plRegistryWrite(product + "\\zym", "Conf", kPlRegSz, "y"));
    EXPECT_EQ("ZYM", std::string(MavAdminServer::findMediaServerServiceName().toUtf8().c_str()));
    // The directory setting holds for the whole process, so it is changed back before the folder
    // goes away.
    plSetStateDirectory("");
    fs::remove_all(dir);
}

namespace {

// Uses the non-throwing calls: a folder that cannot be opened counts as 0, and an error on the way
// ends the count. For /proc/self/fd the iterator's own descriptor is included each time, so it
// cancels out in comparisons.
size_t countEntries(const char* folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

} // namespace

// A whole start and stop in the process: both listeners accept, and shutdown leaves no
// thread, descriptor or shared-memory object of the server behind.
TEST(MavAdminServerLifecycle, StartAndShutdownLeaveNothingBehind) {
    const int adminPort = mavtest::freeLoopbackPort(), ipcPort = mavtest::freeLoopbackPort();
    const std::string xml =
        "<Root><Server><Logging><Diagnostic><Enable>false</Enable></Diagnostic></Logging>"
        "<AdminServer><HostPort>127.0.0.1:" +
        std::to_string(adminPort) + "</HostPort><IpcHostPort>127.0.0.1:" + std::to_string(ipcPort) +
        "</IpcHostPort></AdminServer></Server></Root>";
    // The process-wide pieces that stay once made (file logger, message pools) are made
    // by a first run; the second is measured.
    for (int round = 0; round < 2; ++round) {
        // Threads of an earlier run may still be on their way out.
        size_t threads = countEntries("/proc/self/task");
        // Takes the thread count as settled once two readings 100 ms apart agree, and gives up
        // after 50 readings, about 5 seconds.
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const size_t now = countEntries("/proc/self/task");
            if (now == threads) break;
            threads = now;
        }
        const size_t descriptors = countEntries("/proc/self/fd");
        {
            // The inner block destroys the server before anything is counted again.
            MavAdminServer server;
            server.setConfigRoots(XoConfigNode::parse(XoString(xml.c_str())));
            char name[] = "ZymAdmin";
            char* argv[] = {name, nullptr};
            ASSERT_TRUE(server.init(1, argv));
            ASSERT_TRUE(server.start());
            for (int port : {adminPort, ipcPort}) {
                const int s = mavtest::connectLoopbackPort(port);
                EXPECT_GE(s, 0) << port;
                // An open client socket would itself count as a descriptor left behind.
                if (s >= 0) ::close(s);
            }
            EXPECT_EQ(0, server.shutdown());
        }
        if (round == 0) continue;
        // Ended threads can stay listed for a moment, so the count gets up to 100 x 50 ms = 5
        // seconds to fall back.
        for (int i = 0; i < 100 && countEntries("/proc/self/task") > threads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(threads, countEntries("/proc/self/task"));
        EXPECT_EQ(descriptors, countEntries("/proc/self/fd"));
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("/dev/shm"))
        if (e.path().filename().string().find("__MAV") != std::string::npos &&
            e.path().filename().string().rfind("zym.adminsvc.", 0) == 0)
            left.push_back(e.path().filename().string());
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(left.empty()) << left.front();
}

// MaxOutputBacklog (kilobytes) bounds the unsent output of every connection; a value out
// of its range keeps the default of 1 MiB.
TEST(MavAdminServerLifecycle, OutputBacklogSetting) {
    // The limit is static and shared by all connections of the process, hence saved here and
    // restored at the end.
    const uint64_t saved = MavAdminClient::getBacklogLimit();
    // Accepted values are kilobytes turned into bytes: 4096 gives 4 MiB, and 64, the smallest
    // accepted, gives 65536. A missing element, 63, 2000000 and the non-number "1M" all give 1
    // MiB.
    struct Case {
        const char* element;
        uint64_t bytes;
    } cases[] = {
        {"", 1u << 20},
        {"<MaxOutputBacklog>4096</MaxOutputBacklog>", 4u << 20},
        {"<MaxOutputBacklog>64</MaxOutputBacklog>", 64u << 10},
        {"<MaxOutputBacklog>63</MaxOutputBacklog>", 1u << 20},
        {"<MaxOutputBacklog>2000000</MaxOutputBacklog>", 1u << 20},
        {"<MaxOutputBacklog>1M</MaxOutputBacklog>", 1u << 20},
    };
    for (const Case& c : cases) {
        // A value that no case expects, so init must set the limit itself, even when it falls back
        // to the default.
        MavAdminClient::setBacklogLimit(12345);
        const int adminPort = mavtest::freeLoopbackPort(), ipcPort = mavtest::freeLoopbackPort();
        const std::string xml =
            "<Root><Server><Logging><Diagnostic><Enable>false</Enable></Diagnostic></Logging>"
            "<AdminServer><HostPort>127.0.0.1:" +
            std::to_string(adminPort) +
            "</HostPort><IpcHostPort>127.0.0.1:" + std::to_string(ipcPort) + "</IpcHostPort>" +
            c.element + "</AdminServer></Server></Root>";
        MavAdminServer server;
        server.setConfigRoots(XoConfigNode::parse(XoString(xml.c_str())));
        char name[] = "ZymAdmin";
        char* argv[] = {name, nullptr};
        ASSERT_TRUE(server.init(1, argv));
        // The limit is already in force after init. The server is then shut down without having
        // been started, which must also answer 0.
        EXPECT_EQ(MavAdminClient::getBacklogLimit(), c.bytes) << c.element;
        EXPECT_EQ(0, server.shutdown());
    }
    MavAdminClient::setBacklogLimit(saved);
}
