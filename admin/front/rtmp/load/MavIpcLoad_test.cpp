// 64 fake server processes on the IPC port, each answering a fanned-out command after a
// random 0 to 50 ms; one never answers and one is killed while commands are in flight.
// 1,000 commands sent in a row must each be answered once, within the command time-out,
// and leave nothing in the pending registry.

#include "admin/front/rtmp/MavIpcTestSupport_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using fronttest::AdminClient;
using fronttest::member;
using ipctest::Child;
using ipctest::Clock;

namespace {

class IpcLoad : public ipctest::IpcFixture {};

TEST_F(IpcLoad, SixtyFourProcessesAndAThousandCommands) {
    constexpr int kProcesses = 64;
    constexpr int kCommands = 1000;
    constexpr int kIdleSeconds = 2;
    constexpr int kGcSeconds = 1;
    constexpr int kKillAt = 300;
    // The sweep runs every GC period and ends commands older than the idle time; the rest
    // is room for a slow (sanitized) build on a busy machine.
    const auto limit = std::chrono::seconds(kIdleSeconds + 2 * kGcSeconds + 6);
    startAdaptors(kIdleSeconds, kGcSeconds);

    // The processes connect one after the other and then all stay connected.
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
        const std::string rule =
            i == 0 ? "getLiveStreams ignore" : "getLiveStreams reply --delay=0-50";
        children.push_back(process(
            "_defaultRoot_:_defaultVHost_:live:room" + std::to_string(i) + ":",
            {"--on", rule, "--no-stdin", "--timeout", "600", "--connect-timeout", "30000"}, true));
        ASSERT_TRUE(waitRegistered(children[i]->getPid(), true, 60000)) << "process " << i;
    }
    ASSERT_EQ(ipc->getSessionCount(), size_t(kProcesses));
    const int32_t silent = children[0]->getPid();
    const int32_t dying = children[1]->getPid();

    // A session has at most 64 commands outstanding: the thousand go out over 16 sessions,
    // so that all of them are in flight together.
    constexpr int kSessions = 16;
    std::vector<std::unique_ptr<AdminClient>> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<AdminClient>(adminPort));
        std::unique_ptr<XoCommand> login;
        ASSERT_TRUE(clients[i]->handshake() && clients[i]->connect("admin", "secret") &&
                    clients[i]->nextCommand(login) &&
                    member(*login, "code") == "NetConnection.Connect.Success");
    }

    std::mutex lock;
    std::vector<Clock::time_point> sentAt(kCommands + 1);
    std::vector<int> answers(kCommands + 1, 0);
    std::vector<double> latencyMs(kCommands + 1, 0);
    std::vector<std::string> problems;
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    auto read = [&](AdminClient* client) {
        while (received.load() < kCommands && !stop.load()) {
            std::unique_ptr<XoCommand> reply;
            if (!client->nextCommand(reply, 200)) continue;
            const int txn = reply->getTransactionId().toInt();
            std::lock_guard<std::mutex> g(lock);
            if (txn < 1 || txn > kCommands) {
                problems.push_back("unexpected transaction " + std::to_string(txn));
                continue;
            }
            ++answers[txn];
            latencyMs[txn] =
                std::chrono::duration<double, std::milli>(Clock::now() - sentAt[txn]).count();
            // No process answers twice, the silent one never.
            std::set<std::string> pids;
            std::stringstream list(member(*reply, "pids"));
            for (std::string pid; std::getline(list, pid, ',');) {
                if (!pids.insert(pid).second)
                    problems.push_back("pid " + pid + " twice in " + std::to_string(txn));
                if (pid == std::to_string(silent))
                    problems.push_back("silent process in " + std::to_string(txn));
            }
            ++received;
        }
    };
    std::vector<std::thread> readers;
    for (const auto& client : clients)
        readers.emplace_back(read, client.get());

    const auto start = Clock::now();
    for (int txn = 1; txn <= kCommands; ++txn) {
        {
            std::lock_guard<std::mutex> g(lock);
            sentAt[txn] = Clock::now();
        }
        ASSERT_TRUE(clients[txn % kSessions]->call("getLiveStreams", txn, {}));
        if (txn == kKillAt) children[1]->kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto sent = Clock::now();
    const auto deadline = sent + limit + std::chrono::seconds(30);
    while (received.load() < kCommands && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (std::thread& reader : readers)
        reader.join();

    std::lock_guard<std::mutex> g(lock);
    for (const std::string& p : problems)
        ADD_FAILURE() << p;
    int missing = 0, twice = 0;
    for (int txn = 1; txn <= kCommands; ++txn) {
        if (answers[txn] == 0) ++missing;
        if (answers[txn] > 1) ++twice;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    const double worst = *std::max_element(latencyMs.begin() + 1, latencyMs.end());
    double sum = 0;
    for (int txn = 1; txn <= kCommands; ++txn)
        sum += latencyMs[txn];
    const double limitMs = std::chrono::duration<double, std::milli>(limit).count();
    EXPECT_LE(worst, limitMs);
    std::printf("ipc load: %d processes, %d commands sent in %.0f ms, all answered after "
                "%.0f ms; latency mean %.0f ms, worst %.0f ms\n",
                kProcesses, kCommands,
                std::chrono::duration<double, std::milli>(sent - start).count(),
                std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                sum / kCommands, worst);

    // Nothing stays pending; the killed process has left the registry.
    const auto settle = Clock::now() + std::chrono::seconds(10);
    while (adaptor->getPendingCount() != 0 && Clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(adaptor->getPendingCount(), 0u);
    EXPECT_TRUE(waitRegistered(dying, false));
    EXPECT_EQ(ipc->getSessionCount(), size_t(kProcesses - 1));
}

} // namespace
