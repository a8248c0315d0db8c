// Decode and encode of three typical command bodies: a connect with its command object and
// two string arguments, a _result with a status object, and a 64 KB onMetaData whose
// keyframe index holds two large arrays of numbers. The same bytes are also decoded with
// librtmp's C AMF0 decoder for comparison.

#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessage.h"
#include "core/XoReportSeam.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef ZYM_BENCH_LIBRTMP
#include <librtmp/amf.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// An encoded body together with the message type it was produced under. The decoder benchmark has
// to set that type on its message again, because the body bytes alone do not carry it.
struct Sample {
    int type;
    Bytes body;
};

// Each call makes its own array, so two values from here never share members. The type alone
// decides whether the array is encoded as an object, an ECMA array or a strict array.
XoAmfValue newObject(uint8_t type = XoAmfValue::kObject) {
    return XoAmfValue(new XoDataArray(10), type);
}

// Mixes strings, numbers and a boolean in the command object, so that one decode passes through
// several AMF value types. The two trailing strings are separate arguments after the object.
void fillConnect(XoCommand& c) {
    c.setName("connect");
    c.setTransactionId(XoAmfValue(1));
    c.addObjectProperty("app", XoAmfValue("admin"));
    c.addObjectProperty("flashVer", XoAmfValue("WIN 32,0,0,114"));
    c.addObjectProperty("swfUrl", XoAmfValue("http://example.test/admin/console.swf"));
    c.addObjectProperty("tcUrl", XoAmfValue("rtmp://example.test:1111/admin"));
    c.addObjectProperty("fpad", XoAmfValue(false));
    c.addObjectProperty("capabilities", XoAmfValue(239));
    c.addObjectProperty("audioCodecs", XoAmfValue(3575));
    c.addObjectProperty("videoCodecs", XoAmfValue(252));
    c.addObjectProperty("videoFunction", XoAmfValue(1));
    c.addObjectProperty("pageUrl", XoAmfValue("http://example.test/admin/index.html"));
    c.addObjectProperty("objectEncoding", XoAmfValue(0));
    c.addArg(XoAmfValue("administrator"));
    c.addArg(XoAmfValue("correct horse battery staple"));
}

// Puts properties both in the command object and in the status argument, so the body holds two
// objects to decode. The argument property follows addStatus, which supplies the argument it
// belongs to.
void fillResult(XoCommand& c) {
    c.setResult();
    c.setTransactionId(XoAmfValue(1));
    c.addObjectProperty("capabilities", XoAmfValue(31));
    c.addObjectProperty("mode", XoAmfValue(1));
    c.addStatus(XoUtf8String("status"), XoUtf8String("NetConnection.Connect.Success"),
                XoUtf8String("Connection succeeded."), nullptr);
    c.addArgProperty("objectEncoding", XoAmfValue(0));
}

// An AMF0 number takes 9 bytes, a marker and an 8-byte double, so the arrays hold 2 * 3600 * 9 =
// 64800 bytes and dwarf the other properties.
constexpr int kKeyframes = 3600; // two arrays of 3600 numbers: about 64 KB

void fillMetaData(XoCommand& c) {
    c.setName("onMetaData");
    XoAmfValue meta = newObject(XoAmfValue::kEcmaArray);
    XoDataArray* m = meta.getDataArray();
    m->append("duration", XoAmfValue(3600.04));
    m->append("width", XoAmfValue(1280));
    m->append("height", XoAmfValue(720));
    m->append("videodatarate", XoAmfValue(2500));
    m->append("framerate", XoAmfValue(25));
    m->append("videocodecid", XoAmfValue(7));
    m->append("audiodatarate", XoAmfValue(128));
    m->append("audiosamplerate", XoAmfValue(44100));
    m->append("audiosamplesize", XoAmfValue(16));
    m->append("stereo", XoAmfValue(true));
    m->append("audiocodecid", XoAmfValue(10));
    m->append("encoder", XoAmfValue("Lavf58.76.100"));
    m->append("filesize", XoAmfValue(1183740000.0));
    // Both arrays are filled completely before they are appended to keyframes, and keyframes
    // before it goes into meta, so the result does not depend on whether append copies or shares a
    // value.
    XoAmfValue times = newObject(XoAmfValue::kStrictArray);
    XoAmfValue positions = newObject(XoAmfValue::kStrictArray);
    // Strict array elements have no keys, hence the empty names. The last position is 13 + 3599 *
    // 328810 = 1183387203, which stays below the filesize given above.
    for (int i = 0; i < kKeyframes; ++i) {
        times.getDataArray()->append("", XoAmfValue(i * 1.0000001));
        positions.getDataArray()->append("", XoAmfValue(13.0 + i * 328810.0));
    }
    XoAmfValue keyframes = newObject();
    keyframes.getDataArray()->append("times", times);
    keyframes.getDataArray()->append("filepositions", positions);
    m->append("keyframes", keyframes);
    c.addArg(meta);
}

using Fill = void (*)(XoCommand&);

// The data flag picks between a data message and a command message, and with it the type stored in
// the sample. The payload is copied out because p points into m, which is released on return.
Sample encodeSample(Fill fill, bool data) {
    XoCommand c;
    fill(c);
    XoMessagePtr m = data ? c.toDataMessage() : c.toMessage();
    const uint8_t* p = m->getPayloadData();
    return {m->getType(), Bytes(p, p + m->getSize())};
}

// The static is encoded at the first call and lives until the program ends, so the benchmarks may
// keep a reference to it. The two functions below work the same way.
const Sample& connectSample() {
    static Sample s = encodeSample(fillConnect, false);
    return s;
}
const Sample& resultSample() {
    static Sample s = encodeSample(fillResult, false);
    return s;
}
const Sample& metaDataSample() {
    static Sample s = encodeSample(fillMetaData, true);
    return s;
}

// Decoding as the service does it: a message and a non-throwing reader.
void decodeOurs(benchmark::State& state, const Sample& sample) {
    // The message is filled once before the loop, so copying the body is not part of the measured
    // time.
    XoMessagePtr m;
    m->setType(static_cast<uint8_t>(sample.type));
    m->append(sample.body.data(), static_cast<uint32_t>(sample.body.size()));
    zym::SingleMessagePtr message(m.get());
    for (auto _ : state) {
        // With the non-throwing reader a failure shows only through hasError. The samples each
        // carry at least one argument, so a count of zero also means that decoding went wrong.
        XoCommand c(message, false);
        if (c.hasError() || c.getArgCount() == 0) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(c.getArg(0).getType());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample.body.size()));
}

// Filling the prototype happens outside the timed loop, which leaves the copy of the command and
// the encoding itself. The sample is used just for its size, so that encode and decode rates refer
// to the same number of bytes.
void encodeOurs(benchmark::State& state, Fill fill, bool data, const Sample& sample) {
    XoCommand prototype;
    fill(prototype);
    for (auto _ : state) {
        XoCommand c(prototype); // a fresh writer over the same (shared) values
        XoMessagePtr m = data ? c.toDataMessage() : c.toMessage();
        benchmark::DoNotOptimize(m->getSize());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample.body.size()));
}

#ifdef ZYM_BENCH_LIBRTMP
// The last argument 0 tells AMF_Decode that the values have no property names in front, as in a
// command body. It returns the bytes consumed, so a result other than size means an error or an
// early stop.
void decodeLibrtmp(benchmark::State& state, const Sample& sample) {
    const char* bytes = reinterpret_cast<const char*>(sample.body.data());
    int size = static_cast<int>(sample.body.size());
    for (auto _ : state) {
        AMFObject obj;
        int n = AMF_Decode(&obj, bytes, size, 0);
        if (n != size) state.SkipWithError("librtmp decoding failed");
        benchmark::DoNotOptimize(obj.o_num);
        // Releases the properties that AMF_Decode allocated; without it every iteration would leak
        // them. Its cost is therefore part of the measurement.
        AMF_Reset(&obj);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
#endif

// Swallows reports so that printing them does not disturb the timings or the output.
void quietReports(const XoReportRecord&) {}

// Installs the quiet sink first, because the samples are already encoded while registering, then
// registers a decode and an encode benchmark for each entry.
void registerAll() {
    xoSetReportSink(&quietReports);
    struct Entry {
        const char* name;
        Fill fill;
        bool data;
        const Sample& (*sample)();
    };
    const Entry entries[] = {
        {"connect", fillConnect, false, connectSample},
        {"result", fillResult, false, resultSample},
        {"metadata64k", fillMetaData, true, metaDataSample},
    };
    for (const Entry& e : entries) {
        // Encodes the sample now, outside the timed runs. The lambdas can hold s by reference
        // because it names a static object.
        const Sample& s = e.sample();
        std::string name = e.name;
        benchmark::RegisterBenchmark(("decode/ours/" + name).c_str(),
                                     [&s](benchmark::State& st) { decodeOurs(st, s); });
#ifdef ZYM_BENCH_LIBRTMP
        benchmark::RegisterBenchmark(("decode/librtmp/" + name).c_str(),
                                     [&s](benchmark::State& st) { decodeLibrtmp(st, s); });
#endif
        // Copied into locals for the lambda to capture by value: entries is gone once this
        // function returns, but the benchmarks run later.
        Fill fill = e.fill;
        bool data = e.data;
        benchmark::RegisterBenchmark(
            ("encode/ours/" + name).c_str(),
            [fill, data, &s](benchmark::State& st) { encodeOurs(st, fill, data, s); });
    }
    // Goes to stderr to stay out of benchmark results written to stdout.
    std::fprintf(stderr, "body sizes: connect %zu, result %zu, metadata %zu bytes\n",
                 connectSample().body.size(), resultSample().body.size(),
                 metaDataSample().body.size());
}

} // namespace

// Registration has to come before the run, or there would be nothing to execute. Initialize takes
// out the flags it knows; what is left over ends the program with 1.
int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
