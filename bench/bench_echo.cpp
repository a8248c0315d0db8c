// Echo throughput of the I/O engine on 127.0.0.1: an echo adaptor serves `connections`
// clients, each of which sends one message of `size` bytes per iteration and reads the echo
// back (all clients in flight at once, driven by poll from one thread). The same client
// driver also runs against a plain two-thread epoll echo server, the floor; after all runs
// the ratio engine / floor of the throughput is printed for each case.

#include "core/XoReportSeam.h"
#include "net/XoEngineTestSupport_test.h"

#include "PlainEchoServer.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

void quiet(const XoReportRecord&) {}

struct EchoServer {
    // readBufferSize: the engine's ReadBufferSize during the run (0: left as configured).
    explicit EchoServer(uint32_t readBufferSize) : previousReadBufferSize(xoReadBufferSize()) {
        if (readBufferSize) xoSetReadBufferSize(readBufferSize);
        xoSetReportSink(&quiet);
        enginetest::raiseDescriptorLimit();
        adaptor = std::make_unique<enginetest::EchoAdaptor>();
        adaptor->ioThreads = 2;
        adaptor->maxIoThreads = 4;
        adaptor->tableSize = 2048;
        port = adaptor->addLoopbackListener();
        started = port > 0 && adaptor->start();
    }
    ~EchoServer() {
        adaptor->stop();
        adaptor.reset();
        xoSetReportSink(nullptr);
        xoSetReadBufferSize(previousReadBufferSize);
    }

    uint32_t previousReadBufferSize;
    std::unique_ptr<enginetest::EchoAdaptor> adaptor;
    int port = 0;
    bool started = false;
};

// Drives `connections` clients of the echo server on `port` through the benchmark loop.
void runClients(benchmark::State& state, int port) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int connections = static_cast<int>(state.range(1));
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        int fd = enginetest::connectLoopback(port);
        if (fd < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        fds.push_back(fd);
    }
    std::vector<uint8_t> out(size, 0x3c), in(65536);
    std::vector<size_t> sent(fds.size()), received(fds.size());
    std::vector<pollfd> polls(fds.size());

    for (auto _ : state) {
        std::fill(sent.begin(), sent.end(), 0);
        std::fill(received.begin(), received.end(), 0);
        size_t open = fds.size();
        while (open > 0) {
            for (size_t i = 0; i < fds.size(); ++i)
                polls[i] = pollfd{fds[i], static_cast<short>(received[i] < size ? POLLIN : 0), 0};
            for (size_t i = 0; i < fds.size(); ++i)
                if (sent[i] < size) {
                    ssize_t n = ::send(fds[i], out.data() + sent[i], size - sent[i], MSG_NOSIGNAL);
                    if (n > 0) sent[i] += static_cast<size_t>(n);
                    if (sent[i] < size) polls[i].events |= POLLOUT;
                }
            if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(polls[i].revents & POLLIN) || received[i] >= size) continue;
                ssize_t n = ::recv(fds[i], in.data(), in.size(), 0);
                if (n <= 0) continue;
                received[i] += static_cast<size_t>(n);
                if (received[i] >= size) --open;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size) * int64_t(fds.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(fds.size()));
    for (int fd : fds)
        ::close(fd);
}

void BM_EchoEngine(benchmark::State& state) {
    // Large messages: reads up to the largest ReadBufferSize, as a server operator would set
    // it for such traffic.
    EchoServer server(state.range(0) >= 65536 ? 65536 : 0);
    if (!server.started) {
        state.SkipWithError("the echo adaptor did not start");
        return;
    }
    runClients(state, server.port);
}

void BM_EchoFloor(benchmark::State& state) {
    enginetest::raiseDescriptorLimit();
    PlainEchoServer server;
    if (server.port() == 0) {
        state.SkipWithError("the plain epoll server did not start");
        return;
    }
    runClients(state, server.port());
}

// Message size and connection count of each case.
constexpr int64_t kCases[][2] = {{64, 1},     {4096, 1},    {65536, 1}, {64, 100},
                                 {4096, 100}, {65536, 100}, {64, 1000}, {4096, 1000}};

// Engine and floor alternate case by case, so a change in the load of the machine hits both.
void registerCases() {
    for (const auto& c : kCases)
        for (auto [name, fn] :
             {std::pair{"BM_EchoEngine", &BM_EchoEngine}, std::pair{"BM_EchoFloor", &BM_EchoFloor}})
            benchmark::RegisterBenchmark(name, fn)
                ->ArgNames({"size", "connections"})
                ->Args({c[0], c[1]})
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
}

// The console output, keeping the real time per iteration of every completed run by case
// (one run per case, or several with --benchmark_repetitions, or only their median with
// --benchmark_report_aggregates_only).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type != Run::RT_Iteration && !median) continue;
            const std::string& f = r.run_name.function_name;
            Side* side = f == "BM_EchoEngine"  ? &times(r.run_name.args).engine
                         : f == "BM_EchoFloor" ? &times(r.run_name.args).floor
                                               : nullptr;
            if (!side) continue;
            if (median)
                side->median = r.GetAdjustedRealTime();
            else
                side->runs.push_back(r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Same work per iteration on both sides, so throughput engine / floor = time floor / engine
    // (medians over the repetitions).
    void printRatios() const {
        std::printf("\n%-28s %14s %14s %8s\n", "case", "engine us/it", "floor us/it", "ratio");
        for (const auto& [args, t] : cases_) {
            const double engine = t.engine.time(), floor = t.floor.time();
            if (engine <= 0 || floor <= 0) continue;
            std::printf("%-28s %14.2f %14.2f %7.2fx\n", args.c_str(), engine, floor,
                        floor / engine);
        }
    }

private:
    struct Side {
        std::vector<double> runs;
        double median = 0; // as reported by the library, if it was

        double time() const { return median > 0 ? median : medianOf(runs); }
    };
    struct Times {
        Side engine;
        Side floor;
    };

    static double medianOf(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    Times& times(const std::string& args) {
        for (auto& [a, t] : cases_)
            if (a == args) return t;
        return cases_.emplace_back(args, Times{}).second;
    }

    std::vector<std::pair<std::string, Times>> cases_; // in the order the cases first ran
};

} // namespace

int main(int argc, char** argv) {
    registerCases();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.printRatios();
    return 0;
}
