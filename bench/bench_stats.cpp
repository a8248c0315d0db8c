// collect over the statistics segment with 16 server processes registered: each a helper
// process (this program started again) that holds its own record mutex open, as the
// server processes do. The monitor samples once a second.

#include "config/XoServerStats.h"
#include "platform/PlFile.h"
#include "platform/PlProcess.h"
#include "platform/PlThread.h"
#include "runtime/XoProcessUtils.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kProcesses = 16;
constexpr const char* kChildVariable = "ZYM_BENCH_STATS_SEGMENT";

std::string segmentName() {
    return "zb" + std::to_string(plCurrentProcessId()) + "_serverstats";
}

// Registers as a server process, publishes a record and waits to be ended.
[[noreturn]] void runChild(const char* segment) {
    XoServerStats stats(XoServerStats::kKindCounted, XoString(segment));
    XoServerStatsRecord record;
    record.set32(XoServerStatsRecord::kMsgIn, 1);
    record.set32(XoServerStatsRecord::kTotalConnects, 1);
    stats.publish(record);
    std::this_thread::sleep_for(std::chrono::minutes(10));
    std::_Exit(0);
}

void BM_CollectSixteenProcesses(benchmark::State& state) {
    const std::string name = segmentName();
    XoServerStats admin(XoServerStats::kKindAdmin, XoString(name.c_str()));
    std::string self;
    int error = 0;
    if (!plExecutablePath(self, error)) {
        state.SkipWithError("program path unknown");
        return;
    }
    std::vector<int32_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const int32_t pid =
            plSpawn(self, {self}, {std::string(kChildVariable) + "=" + name}, false, error);
        if (pid > 0) children.push_back(pid);
    }
    // Wait until every helper has registered.
    int32_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count != kProcesses && std::chrono::steady_clock::now() < deadline) {
        XoServerStatsRecord out;
        count = 0;
        admin.collect(out, count);
        if (count != kProcesses) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (count != kProcesses) {
        state.SkipWithError("helpers did not register");
    } else {
        for (auto _ : state) {
            XoServerStatsRecord out;
            int32_t n = 0;
            admin.collect(out, n);
            benchmark::DoNotOptimize(out);
            benchmark::DoNotOptimize(n);
        }
    }
    for (int32_t pid : children) {
        int code = 0;
        plKillProcess(pid);
        plWaitProcess(pid, 10000, code);
        // Unregisters the ended helper and lets its mutex object go.
        admin.removeProcess(pid);
    }
}
BENCHMARK(BM_CollectSixteenProcesses)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (const char* segment = plGetEnv(kChildVariable)) runChild(segment);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
