// The track cursor over a one-hour MP4 file (H.264 and AAC, made with ffmpeg): messages
// per second for the walk alone and for the walk with every message built (its sample
// read through the read-ahead windows), and the resident size at the end.
// The file is ZYM_BENCH_MP4 when set, else made once in the temporary folder.

#include "mp4/Mp4BoxParser.h"
#include "mp4/SimpleZymSyncFileIo.h"
#include "mp4/TrackCursor.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace zym::mp4;

// Times full passes of a cursor over one parsed file, with or without building the messages. The
// path comes from fixture, Opened opens and parses the file before the timed loop, and walk then
// starts a new cursor for each pass, so parsing is not part of the measured time.
std::string fixture() {
    if (const char* path = std::getenv("ZYM_BENCH_MP4")) return path;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zym_bench_mp4";
    const std::string big = (dir / "hour.mp4").string();
    if (std::filesystem::exists(big)) return big;
    std::filesystem::create_directories(dir);
    const std::string clip = (dir / "clip.mp4").string();
    // The 10-second clip is played once and looped 359 times, 360 x 10 = 3600 seconds. The result
    // is renamed into place at the end, so an interrupted run leaves no partial hour.mp4 for the
    // check above to accept; -f mp4 is needed because .part names no format.
    const std::string make =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
        "testsrc=size=320x240:rate=25:duration=10 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100:duration=10 -c:v libx264 -preset veryfast -g 50 "
        "-pix_fmt yuv420p -c:a aac -b:a 64k -movflags +faststart '" +
        clip + "' && ffmpeg -hide_banner -loglevel error -y -stream_loop 359 -i '" + clip +
        "' -c copy -movflags +faststart -f mp4 '" + big + ".part' && mv '" + big + ".part' '" +
        big + "'";
    if (std::system(make.c_str()) != 0) return {};
    return big;
}

// Resident and peak resident size in KiB.
void memory(long& rss, long& peak) {
    std::ifstream status("/proc/self/status");
    std::string line;
    rss = peak = 0;
    while (std::getline(status, line)) {
        // rfind with position 0 tests for a prefix. Both labels are 6 characters long, and atol
        // skips the blanks that follow.
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    }
}

// Keeps the file open for as long as its parser is used. Members are built in declaration order,
// so settings and io must stay above file, which takes them. A null parser means that open failed.
struct Opened {
    explicit Opened(const std::string& path) : file(path, &io, 0, settings) {
        if (file.open() < 0) return;
        parser = std::make_unique<Mp4BoxParser>(settings, &file, nullptr);
        parser->parse(0);
    }
    ~Opened() { file.close(); }
    Mp4Settings settings;
    SimpleZymSyncFileIo io;
    Mp4File file;
    std::unique_ptr<Mp4BoxParser> parser;
};

void walk(benchmark::State& state, bool build) {
    const std::string path = fixture();
    if (path.empty()) {
        state.SkipWithError("no fixture (ffmpeg missing?)");
        return;
    }
    Opened o(path);
    if (!o.parser) {
        state.SkipWithError("cannot open the fixture");
        return;
    }
    // Both totals run over all passes, hence the division by the iterations for messages_per_pass.
    uint64_t messages = 0;
    uint64_t bytes = 0;
    SampleMessage m;
    for (auto _ : state) {
        Mp4Cursor cursor;
        cursor.makeInitial(*o.parser);
        while (cursor.hasCurrent()) {
            // When nothing is described, the message is not counted, but the cursor still
            // advances, so the loop moves on.
            if (cursor.describeNext(m, o.file)) {
                if (build) {
                    m.build(o.file);
                    bytes += m.length;
                }
                ++cursor.messageIndex;
                ++messages;
            }
            cursor.advance();
        }
        benchmark::DoNotOptimize(cursor.time);
    }
    // Read while the parser is still alive, so its tables count towards the resident size.
    long rss = 0;
    long peak = 0;
    memory(rss, peak);
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    if (build) state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["messages_per_pass"] =
        static_cast<double>(messages) / static_cast<double>(state.iterations());
    state.counters["rss_kib"] = static_cast<double>(rss);
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void BM_Mp4CursorWalk(benchmark::State& state) {
    walk(state, false);
}
void BM_Mp4CursorBuild(benchmark::State& state) {
    walk(state, true);
}

BENCHMARK(BM_Mp4CursorWalk)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Mp4CursorBuild)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

BENCHMARK_MAIN();
