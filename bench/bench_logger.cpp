// Diagnostic records per second through the file logger: 4 threads (and, for comparison,
// 1) call writeDiagnostic and the writer thread writes the lines to a file on tmpfs; each
// iteration ends when stop has written every line. The floor writes the same lines from
// one thread with fwrite. allocs_per_record counts the allocations made on the writing
// threads; stop_s is the time stop took to write what was still queued; cold_burst_s is
// the time of the first burst, before the line buffers have grown.

#include "config/MavLogger.h"
#include "platform/PlThread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

thread_local uint64_t allocations = 0;

namespace fs = std::filesystem;

constexpr int kThreads = 4;
constexpr int kRecordsPerThread = 250000;
constexpr int kWarmUpBursts = 4;

fs::path benchFolder() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("zym-bench-logger-" + std::to_string(plCurrentProcessId()));
}

const char16_t kText[] = u"Connection from 192.0.2.17 accepted on adaptor _defaultRoot_ (42)";

void BM_Logger(benchmark::State& state) {
    const int threadCount = static_cast<int>(state.range(0));
    const int perThread = kThreads * kRecordsPerThread / threadCount;
    const fs::path folder = benchFolder();
    fs::remove_all(folder);
    fs::create_directories(folder / "conf");
    {
        std::ofstream xml(folder / "conf" / "Logger.xml", std::ios::binary);
        xml << "<Logger><Diagnostic><Directory>" << (folder / "logs").string()
            << "</Directory><Rotation><MaxSize>4000000</MaxSize></Rotation></Diagnostic></Logger>";
    }
    const XoString text(kText);
    std::atomic<uint64_t> writerAllocations{0};
    double stopSeconds = 0;
    // One logger for all iterations, as in a running service: its line buffers keep the
    // memory that they have grown to.
    MavLogger logger;
    logger.configureDiagnostic(XoString(u"admin"), XoString((folder / "conf").string().c_str()));
    logger.setUpdateInterval(50);
    auto burst = [&] {
        fs::remove_all(folder / "logs" / "admin.00.log");
        fs::remove_all(folder / "logs" / "admin.rot");
        logger.start();
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back([&] {
                const uint64_t before = allocations;
                for (int i = 0; i < perThread; ++i)
                    logger.writeDiagnostic(text, 1, 258, 1173);
                writerAllocations += allocations - before;
            });
        for (std::thread& thread : threads)
            thread.join();
        auto joined = std::chrono::steady_clock::now();
        logger.stop();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - joined).count();
    };
    // Untimed bursts first: the line buffers grow to the size of a burst once (fresh
    // memory costs page faults), as they do early in a service's life.
    auto coldStart = std::chrono::steady_clock::now();
    burst();
    state.counters["cold_burst_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - coldStart).count();
    for (int i = 0; i < kWarmUpBursts; ++i)
        burst();
    writerAllocations = 0;
    for (auto _ : state)
        stopSeconds += burst();
    const double records = static_cast<double>(state.iterations()) * kThreads * kRecordsPerThread;
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.counters["stop_s"] = stopSeconds / static_cast<double>(state.iterations());
    state.counters["allocs_per_record"] = static_cast<double>(writerAllocations) / records;
    fs::remove_all(folder);
}
BENCHMARK(BM_Logger)->Arg(4)->Arg(1)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same lines from one thread with fwrite to a file on tmpfs.
void BM_FwriteFloor(benchmark::State& state) {
    const fs::path folder = benchFolder();
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string line = "2026-03-10\t09:00:05\t" + std::to_string(plCurrentProcessId()) +
                             "\t(i)2581173\t" + XoString(kText).toUtf8().c_str() + "\t-\r\n";
    const std::string path = (folder / "floor.log").string();
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "wb");
        for (int i = 0; i < kThreads * kRecordsPerThread; ++i)
            std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kThreads *
                            kRecordsPerThread);
    fs::remove_all(folder);
}
BENCHMARK(BM_FwriteFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// Counts the allocations of each thread. (g++ takes the free below for a mismatch with the
// replaced operator new.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

BENCHMARK_MAIN();
