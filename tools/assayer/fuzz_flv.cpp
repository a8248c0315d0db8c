// Checks arbitrary bytes as an FLV file and writes the corrected copy. The last four
// input bytes choose the options, the read window, the read sizes of the fake source and
// the faults of the source and the sink. Properties checked:
// - the verdict, the warnings and the corrected copy do not depend on the read window or
//   on how many bytes each source read returns;
// - a failing source or sink gives error 5 or 6 (or the verdict of the plain run);
// - a corrected copy passes the same check again and needs no further edits.

#include "core/XoReportSeam.h"
#include "mp4/StreamParseError.h"
#include "tools/assayer/FlvChecker.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using zym::streams::StreamParseError;

namespace {

void quiet(const XoReportRecord&) {}

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_flv: %s\n", what);
    std::abort();
}

struct Events : IFlvCheckEvents {
    bool asErrors = false;
    std::vector<int> warnings;
    size_t textBytes = 0;
    void printVerbose(const std::string& text) override { textBytes += text.size(); }
    void warn(int32_t code) override {
        warnings.push_back(code);
        if (asErrors) throw StreamParseError(code);
    }
};

// Returns at most `step` bytes per read; fails for reads that reach `failFrom`.
struct FakeSource : IFlvSource {
    FakeSource(const uint8_t* data, size_t count, size_t step, int64_t failFrom)
        : data(data), count(count), step(step), failFrom(failFrom) {}
    int64_t size() const override { return static_cast<int64_t>(count); }
    int64_t readAt(int64_t offset, void* buffer, size_t wanted) override {
        if (offset < 0) return -1;
        if (static_cast<uint64_t>(offset) >= count) return 0;
        size_t n = std::min({wanted, step, count - static_cast<size_t>(offset)});
        if (offset + static_cast<int64_t>(n) > failFrom) return -1;
        std::memcpy(buffer, data + offset, n);
        return static_cast<int64_t>(n);
    }
    const uint8_t* data;
    size_t count;
    size_t step;
    int64_t failFrom;
};

struct Sink : IFlvSink {
    std::vector<uint8_t> out;
    size_t failAfter = std::numeric_limits<size_t>::max();
    bool write(const void* bytes, size_t n) override {
        if (out.size() + n > failAfter) return false;
        const auto* p = static_cast<const uint8_t*>(bytes);
        out.insert(out.end(), p, p + n);
        return true;
    }
};

struct Outcome {
    int error = 0;
    std::vector<int> warnings;
    bool patched = false;
    std::vector<uint8_t> corrected;
};

Outcome run(IFlvSource& source, const FlvCheckSettings& settings, bool asErrors,
            size_t sinkFailAfter = std::numeric_limits<size_t>::max()) {
    Outcome o;
    Events events;
    events.asErrors = asErrors;
    FlvChecker checker(source, settings, events);
    try {
        checker.check();
        o.patched = checker.hasPatches();
        if (o.patched) {
            Sink sink;
            sink.failAfter = sinkFailAfter;
            checker.writeCorrected(sink);
            o.corrected = std::move(sink.out);
        }
    } catch (const StreamParseError& e) {
        o.error = e.code;
    }
    o.warnings = events.warnings;
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (xoSetReportSink(&quiet), true);
    (void)installed;
    if (size < 4) return 0;
    size -= 4;
    const uint8_t* control = data + size;

    FlvCheckSettings settings;
    settings.fixmeta = control[0] & 1;
    settings.fixvideostall = control[0] & 2;
    settings.verbose = control[0] & 4;
    const bool asErrors = control[0] & 8;
    settings.durationMargin = (control[0] >> 4) & 3;

    FakeSource plain(data, size, std::numeric_limits<size_t>::max(),
                     std::numeric_limits<int64_t>::max());
    const Outcome reference = run(plain, settings, asErrors);

    static const size_t kWindows[] = {16, 61, 512, 4096};
    FlvCheckSettings small = settings;
    small.readWindow = kWindows[control[1] & 3];
    FakeSource choppy(data, size, 1 + control[2] % 97, std::numeric_limits<int64_t>::max());
    const Outcome chunked = run(choppy, small, asErrors);
    if (chunked.error != reference.error || chunked.warnings != reference.warnings ||
        chunked.patched != reference.patched || chunked.corrected != reference.corrected)
        fault("the verdict depends on the read sizes");

    if (control[1] & 0x80) {
        const int64_t failFrom = static_cast<int64_t>(size * (control[3] & 0x1F) / 32);
        FakeSource failing(data, size, std::numeric_limits<size_t>::max(), failFrom);
        const Outcome broken = run(failing, small, asErrors, (control[3] >> 5) * 61u);
        if (broken.error != 5 && broken.error != 6 && broken.error != reference.error)
            fault("a failing source or sink gave an unexpected verdict");
    }

    if (reference.error == 0 && reference.patched) {
        FakeSource copy(reference.corrected.data(), reference.corrected.size(),
                        std::numeric_limits<size_t>::max(), std::numeric_limits<int64_t>::max());
        const Outcome again = run(copy, settings, asErrors);
        if (again.error != 0) fault("the corrected copy fails the check");
        if (again.patched) fault("the corrected copy needs further edits");
    }
    return 0;
}
