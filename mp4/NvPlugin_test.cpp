// The module as a host sees it: loaded with dlopen from its shared object, driven only
// through INvCreateAdaptor and the stream adaptor's slots. The shared object's path comes
// from ZYM_MP4_MODULE (set by CTest); without it the tests are skipped.

#include "mp4/FlvTags_test.h"
#include "mp4/Mp4Data.h"
#include "mp4/NvPluginInterface.h"
#include "mp4/ShellCommand_test.h"
#include "mp4/SimpleZymSyncFileIo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace zym::mp4;

namespace {

using zymtest::FlvTag;
using zymtest::Result;
using zymtest::shell;

// A host's server context: configuration from a map, log lines kept, a plain file service.
class FakeServer : public INvServerContext {
public:
    // Counted so that a test can show the module leaves this slot alone.
    void unused1() override { ++unusedCalls; }
    int getConfig(const char* key, char* buffer, uint32_t size) override {
        // Noted before the lookup, so keys that are missing and blocks that are too small are on
        // record too.
        asked.emplace_back(key, size);
        const auto it = config.find(key);
        if (it == config.end()) return -1;
        // The terminating NUL counts: a value of 101 characters needs 102 bytes.
        const uint32_t needed = static_cast<uint32_t>(it->second.size() + 1);
        // Nothing is copied into a short block; the caller is expected to ask again with the size
        // named here.
        if (needed > size) return static_cast<int>(needed);
        std::memcpy(buffer, it->second.c_str(), needed);
        return 0;
    }
    void log(const char* text, int level, int category) override {
        // A notice of level 2 in category 1 is kept as "2/1 text", the form the tests compare
        // with.
        logs.push_back(std::to_string(level) + "/" + std::to_string(category) + " " + text);
    }
    IZymFileIo* getFileIo() override {
        ++fileIoCalls;
        return &io;
    }

    std::map<std::string, std::string> config;
    std::vector<std::pair<std::string, uint32_t>> asked;
    std::vector<std::string> logs;
    SimpleZymSyncFileIo io;
    int unusedCalls = 0;
    int fileIoCalls = 0;
};

// The defaulted comparison covers type, time and every byte, so two playbacks can be compared as
// whole vectors.
struct Message {
    uint16_t type;
    uint32_t timestamp;
    std::vector<uint8_t> bytes;
    bool operator==(const Message&) const = default;
};

// Copies what a segment read delivers, so that messages can still be compared after the read is
// over. One recorder can gather many segments, in the order they are read.
class Recorder : public ISegmentHolder {
public:
    bool addMessage(uint16_t type, const uint8_t* data, uint32_t size,
                    uint32_t timestamp) override {
        messages.push_back({type, timestamp, {data, data + size}});
        return true;
    }
    void setSegmentInfo(uint32_t page, uint64_t tableBytes) override {
        // One pair is added per call, which lets a test count the segments that were read.
        infos.emplace_back(page, tableBytes);
    }
    std::vector<Message> messages;
    std::vector<std::pair<uint32_t, uint64_t>> infos;
};

// The fields stand in the order in which ContextRecorder lists them in braces; moving one means
// changing that list as well.
struct ContextRecord {
    uint16_t type;
    std::vector<uint8_t> bytes;
    uint32_t time;
    int64_t position;
    uint32_t trackId;
    uint32_t contextType;
    bool operator==(const ContextRecord&) const = default;
};

class ContextRecorder : public IContextHolder {
public:
    bool addContext(uint16_t type, const uint8_t* data, uint32_t size, uint32_t time,
                    int64_t position, uint32_t trackId, uint32_t contextType) override {
        contexts.push_back({type, {data, data + size}, time, position, trackId, contextType});
        return true;
    }
    std::vector<ContextRecord> contexts;
};

class AllRecorder : public IAllContextHolder {
public:
    bool setAllContexts(const uint8_t* data, uint32_t size) override {
        // assign replaces earlier bytes, so only the last call's store is kept.
        bytes.assign(data, data + size);
        return true;
    }
    std::vector<uint8_t> bytes;
};

// The shared object, loaded once per test.
class LoadedModule {
public:
    // Leaves its outcome in the members instead of failing: an empty path means no module was
    // named, a null handle that loading failed, a null create that the entry point was not found.
    // LOAD_MODULE tells these apart.
    LoadedModule() {
        const char* path = std::getenv("ZYM_MP4_MODULE");
        if (!path) return;
        this->path = path;
        // Kept mapped after dlclose, as a host keeps its plug-ins: the module's one-time
        // allocations stay reachable.
        handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle)
            create = reinterpret_cast<NvCreateAdaptorFunction>(::dlsym(handle, "INvCreateAdaptor"));
    }
    ~LoadedModule() {
        if (handle) ::dlclose(handle);
    }
    std::string path;
    void* handle = nullptr;
    NvCreateAdaptorFunction create = nullptr;
};

// A macro and not a function, because GTEST_SKIP and the ASSERT macros return from the function
// they stand in; inside a helper they would leave the helper and let the test go on. An unset path
// skips the test, while a module that is named but does not load fails it.
#define LOAD_MODULE(module)                                                                        \
    LoadedModule module;                                                                           \
    if (module.path.empty()) GTEST_SKIP() << "ZYM_MP4_MODULE not set";                             \
    ASSERT_NE(module.handle, nullptr) << ::dlerror();                                              \
    ASSERT_NE(module.create, nullptr)

// A folder of its own under the temporary folder, removed with everything in it.
struct ScratchDir {
    // The process id keeps test processes that run at the same time apart, and the prefix keeps
    // tests within one process apart.
    explicit ScratchDir(const std::string& prefix)
        : path(fs::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
        fs::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        // The overload with an error code does not report a failed removal by throwing, which a
        // destructor must not let out.
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Every segment of a file, in order, through find and read.
template <typename Find, typename Read>
std::vector<Message> playAll(Find find, Read read, Recorder& recorder) {
    // Each find starts right after the last range: when a segment covers messages 0 to 11, the
    // next one is looked for at 12. The loop ends when find answers false. The read passed in has
    // to deliver to the same recorder, since that is where the result comes from.
    uint64_t index = 0;
    SegmentRange range;
    while (find(index, range)) {
        // EXPECT and not ASSERT, so a segment that fails is reported with its index and the rest
        // is still played.
        EXPECT_TRUE(read(range)) << "segment at " << index;
        index = range.lastIndex + 1;
    }
    return recorder.messages;
}

// A message as a line: type, time and its kind (C configuration, E end of sequence, K key
// frame).
std::string label(const Message& m) {
    // A video key frame at 40 ms becomes "9:40K".
    std::string text = std::to_string(m.type) + ":" + std::to_string(m.timestamp);
    // The kind sits in the second byte, so shorter messages cannot be classified; an empty one
    // marks the end of a sequence.
    if (m.bytes.size() < 2) return text + (m.bytes.empty() ? "E" : "");
    // In FLV video, byte 1 is 0 for a configuration, 1 for frames and 2 for the end of the
    // sequence. The upper four bits of byte 0 are the frame type, 1 for a key frame, as in 0x17.
    if (m.type == 9) {
        if (m.bytes[1] == 0) return text + "C";
        if (m.bytes[1] == 2) return text + "E";
        if (m.bytes[0] >> 4 == 1) return text + "K";
    }
    // For AAC audio, byte 1 is 0 for the configuration and 1 for a frame.
    if (m.type == 8 && m.bytes[1] == 0) return text + "C";
    return text;
}

// The audio and video tags of an ffmpeg-made FLV moved to start at a time, without the
// video's end of sequence, and the codec configurations they carry.
struct Stretch {
    std::vector<FlvTag> tags;
    uint32_t start = 0;
    uint32_t end = 0;
    std::vector<uint8_t> avcRecord;
    std::vector<uint8_t> audioConfig;
};

Stretch stretchOf(const std::string& flv, uint32_t start) {
    Stretch s;
    s.start = s.end = start;
    for (FlvTag& t : zymtest::readFlvTags(flv)) {
        // Drops tags that are neither audio nor video, and those too short for the payload[1]
        // tests that follow.
        if ((t.type != 8 && t.type != 9) || t.payload.size() < 2) continue;
        // The next stretch continues the same video track, so an end of sequence in between would
        // be out of place.
        if (t.type == 9 && t.payload[1] == 2) continue;
        // The AVC record follows five bytes: frame type and codec, packet type, and a composition
        // time of three bytes.
        if (t.type == 9 && t.payload[1] == 0)
            s.avcRecord.assign(t.payload.begin() + 5, t.payload.end());
        // AAC has only two bytes ahead of its configuration.
        if (t.type == 8 && t.payload[1] == 0)
            s.audioConfig.assign(t.payload.begin() + 2, t.payload.end());
        // A tag at 80 ms in a stretch that starts at 3000 moves to 3080.
        t.timestamp += start;
        // The end lies 40 ms, one frame at 25 frames a second, after the latest tag. The next
        // stretch can start there without overlapping this one.
        s.end = std::max(s.end, t.timestamp + 40);
        // The tag is moved from, so this has to stay the last use of t.
        s.tags.push_back(std::move(t));
    }
    return s;
}

// The sample description of every sample of a fragmented track, by the sample's offset.
std::map<uint64_t, uint32_t> descriptionsByOffset(Mp4Track& track) {
    // Example: with base 1000, a run with data offset 200 and sizes 50 and 60 puts its samples at
    // 1200 and 1250, and a following run without an offset goes on at 1310.
    std::map<uint64_t, uint32_t> out;
    for (TrackFragment& f : track.fragments) {
        // Runs are loaded on demand; a fragment whose runs are not loaded would add no samples
        // here.
        f.loadRuns();
        uint64_t at = f.baseDataOffset;
        for (const TrackRun& r : f.runs) {
            // A run without an offset of its own continues where the previous one ended. The
            // offset is signed: the cast through int32_t makes 0xFFFFFFF0 mean 16 bytes before the
            // base.
            if (r.hasDataOffset)
                at = f.baseDataOffset + static_cast<uint64_t>(static_cast<int32_t>(r.dataOffset));
            for (uint32_t i = 0; i < r.sampleCount; ++i) {
                out[at] = f.descriptionIndex;
                // A run that lists no size for a sample uses the fragment's default size.
                at += i < r.sizes.size() ? r.sizes[i] : f.defaultSize;
            }
        }
    }
    return out;
}

} // namespace

TEST(NvPluginModule, ExportsOnlyTheEntryPoint) {
    LOAD_MODULE(module);
    if (shell("command -v nm").status != 0) GTEST_SKIP() << "nm is not installed";
    // -D lists the dynamic symbols, those a host can look up, and --defined-only leaves out the
    // ones the module imports.
    const Result r = shell("nm -D --defined-only '" + module.path + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // nm prints address, type and name, so the name follows the last space. On a line without
        // spaces npos + 1 wraps to 0 and the whole line is taken.
        const size_t space = line.find_last_of(' ');
        names.push_back(line.substr(space + 1));
    }
    EXPECT_EQ(names, std::vector<std::string>{"INvCreateAdaptor"}) << r.out;
}

TEST(NvPluginModule, CreationAndStreamlessSlots) {
    LOAD_MODULE(module);
    // Starts as a non-null value that is never dereferenced, so finding null afterwards proves
    // that the call wrote it.
    INvStreamAdaptor* adaptor = reinterpret_cast<INvStreamAdaptor*>(1);
    EXPECT_FALSE(module.create(nullptr, &adaptor)) << "a null server context is refused";
    EXPECT_EQ(adaptor, nullptr);

    FakeServer server;
    ASSERT_TRUE(module.create(&server, &adaptor));
    ASSERT_NE(adaptor, nullptr);
    // The file service is fetched once, while the module is constructed.
    EXPECT_EQ(server.fileIoCalls, 1);
    EXPECT_EQ(server.unusedCalls, 0);
    EXPECT_TRUE(server.logs.empty());
    EXPECT_EQ(adaptor->getVersion(), 256u);
    EXPECT_EQ(adaptor->getAggregateMessageType(), 22u);

    // Null contexts and holders: 0 or false, out arguments untouched.
    SegmentRange range{1, 2, 3, 4};
    // Kept for comparison after all the calls, to show that none of them wrote to the range.
    const SegmentRange before = range;
    Recorder recorder;
    ContextRecorder contexts;
    AllRecorder all;
    uint8_t buffer[8] = {};
    uint32_t length = sizeof buffer;
    EXPECT_FALSE(adaptor->deleteFile(nullptr));
    EXPECT_EQ(adaptor->getMemoryUsage(nullptr), 0u);
    EXPECT_EQ(adaptor->getDuration(nullptr), 0u);
    EXPECT_EQ(adaptor->getFileSize(nullptr), 0u);
    EXPECT_EQ(adaptor->getMessageCount(nullptr), 0u);
    EXPECT_EQ(adaptor->getContentFlags(nullptr), 0u);
    EXPECT_FALSE(adaptor->findSegmentByIndex(nullptr, 0, &range));
    EXPECT_FALSE(adaptor->findSegmentByTime(nullptr, 0, &range));
    EXPECT_FALSE(adaptor->readSegment(nullptr, &range, &recorder));
    EXPECT_FALSE(adaptor->writeMessage(nullptr, 9, buffer, 4, 0));
    EXPECT_FALSE(adaptor->getRecordedRange(nullptr, &range));
    EXPECT_FALSE(adaptor->getAttribute(nullptr, 2, buffer, &length));
    EXPECT_FALSE(adaptor->getContexts(nullptr, 1, 0, &contexts));
    EXPECT_FALSE(adaptor->getAllContexts(nullptr, &all));
    adaptor->releaseTablePage(nullptr, 0);
    // Closing a null handle and calling the reserved slot have no result to check; the test only
    // needs them to return.
    adaptor->closeStream(nullptr);
    adaptor->reserved(1, 2);
    EXPECT_EQ(range, before);
    EXPECT_EQ(length, sizeof buffer);
    EXPECT_TRUE(recorder.messages.empty());

    // Open failures are result codes; the out argument is left alone.
    NvStreamHandle ctx = nullptr;
    EXPECT_EQ(adaptor->openStream("/nonexistent/dir/file.mp4", 0, 0, &ctx), 2);
    // A null path gets the same code as a file that cannot be opened.
    EXPECT_EQ(adaptor->openStream(nullptr, 0, 0, &ctx), 2);
    EXPECT_EQ(ctx, nullptr);
    // The host owns the adaptor and destroys it through the interface's virtual destructor.
    delete adaptor;
}

TEST(NvPluginModule, ReadsTheHostConfiguration) {
    LOAD_MODULE(module);
    FakeServer server;
    // Sets the deprecated key and one of the specific keys together, to see which wins. MaxTracks
    // is a valid number that is written too long for the first block.
    server.config = {{"Mp4AutoBufferReadSize", "3000"},
                     {"Mp4/Playback/VideoAutoBufferReadSize", "5000"},
                     {"Mp4/Playback/EnableAggMsgs", "false"},
                     {"Mp4/Playback/MaxTracks", std::string(100, '0') + "7"}};
    INvStreamAdaptor* adaptor = nullptr;
    ASSERT_TRUE(module.create(&server, &adaptor));
    ASSERT_EQ(server.logs.size(), 1u);
    EXPECT_EQ(server.logs[0], "2/1 Using deprecated Mp4AutoBufferReadSize.  Use instead specific "
                              "video/audio/other configs.  Splitting evenly into vid/aud/other "
                              "auto buffers.");
    // The long value is asked a second time with a block of the size the host named.
    std::vector<uint32_t> sizes;
    for (const auto& [key, size] : server.asked)
        if (key == "Mp4/Playback/MaxTracks") sizes.push_back(size);
    // The value has 101 characters and takes 102 bytes with its NUL, so the 64-byte block is
    // refused and a second request of exactly 102 follows.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{64, 102}));
    for (const auto& [key, size] : server.asked)
        EXPECT_NE(key, "Mp4/Playback/VideoAutoBufferReadSize") << "ignored after the notice";
    delete adaptor;
}

// The recording writer's texts reach the host's log at their levels: refusals at 3,
// notices at 2, all in category 1.
TEST(NvPluginModule, RecordingTextsAtTheirLevels) {
    LOAD_MODULE(module);
    const ScratchDir dir("nv_levels_");
    FakeServer server;
    // With room for one audio description, the first codec recorded takes it and a second codec
    // finds none left.
    server.config["Mp4/Recording/MaxAudioSampleDescriptions"] = "1";
    INvStreamAdaptor* adaptor = nullptr;
    ASSERT_TRUE(module.create(&server, &adaptor));
    NvStreamHandle recording = nullptr;
    // Mode 1 sets the record bit alone, without append.
    ASSERT_EQ(adaptor->openStream((dir.path / "levels.f4v").c_str(), 1, 0, &recording), 0);
    // In FLV the upper four bits of the first audio byte name the codec: 2 is MP3 and 6 is
    // Nellymoser.
    const uint8_t mp3[] = {0x2F, 0xFF, 0xFB, 0x90};
    const uint8_t nellymoser[] = {0x6F, 1, 2, 3};
    const uint8_t unknown[] = {0x10, 0};
    EXPECT_TRUE(adaptor->writeMessage(recording, 8, mp3, sizeof mp3, 0));
    EXPECT_TRUE(adaptor->writeMessage(recording, 8, mp3, sizeof mp3, 20));
    // Time 10 comes after 20, so the packet is dropped. That is still answered with true, and only
    // a notice reaches the log.
    EXPECT_TRUE(adaptor->writeMessage(recording, 8, mp3, sizeof mp3, 10));
    EXPECT_FALSE(adaptor->writeMessage(recording, 8, nellymoser, sizeof nellymoser, 40));
    EXPECT_FALSE(adaptor->writeMessage(recording, 8, unknown, sizeof unknown, 60));
    adaptor->closeStream(recording);
    delete adaptor;
    // Compared after the stream is closed and the adaptor deleted, so this also shows that neither
    // step logs anything more.
    EXPECT_EQ(server.logs, (std::vector<std::string>{
                               "2/1 \tBackward timestamp packet has been dropped",
                               "3/1 \tNo Space left in the stsd box",
                               "3/1 \tUnknown Error.",
                               "3/1 \tReceived an audio packet of unknown type.",
                           }));
}

// Recording limits far above their ceilings reserve no more than the ceilings in a
// recording's moov.
TEST(NvPluginModule, RecordingReservesStopAtTheirCeilings) {
    LOAD_MODULE(module);
    const ScratchDir dir("nv_ceilings_");
    FakeServer server;
    server.config["Mp4/Recording/MaxELSTEntries"] = "100000";
    // 5000000000 is above 4294967295, the largest 32-bit value, so this limit also tests a number
    // that does not fit in 32 bits.
    server.config["Mp4/Recording/MaxVideoSampleDescriptions"] = "5000000000";
    INvStreamAdaptor* adaptor = nullptr;
    ASSERT_TRUE(module.create(&server, &adaptor));
    ASSERT_EQ(server.logs.size(), 2u);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the notice is left open.
    EXPECT_EQ(server.logs[0].rfind("2/1 Mp4/Recording/MaxELSTEntries of 100000", 0), 0u)
        << server.logs[0];
    EXPECT_EQ(server.logs[1].rfind("2/1 Mp4/Recording/MaxVideoSampleDescriptions", 0), 0u)
        << server.logs[1];
    NvStreamHandle recording = nullptr;
    const fs::path path = dir.path / "reserves.f4v";
    ASSERT_EQ(adaptor->openStream(path.c_str(), 1, 0, &recording), 0);
    const uint8_t aacHeader[] = {0xAF, 0, 0x12, 0x10};
    const uint8_t aacFrame[] = {0xAF, 1, 0x21, 0x10, 0x04, 0x60};
    EXPECT_TRUE(adaptor->writeMessage(recording, 8, aacHeader, sizeof aacHeader, 0));
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_TRUE(adaptor->writeMessage(recording, 8, aacFrame, sizeof aacFrame, i * 23));
    adaptor->closeStream(recording);
    delete adaptor;
    // The recorded audio comes to a few dozen bytes, so nearly all of the file is structure and
    // reserve. Space for 100000 edit list entries alone would go past this bound, at 12 bytes or
    // more for each.
    EXPECT_LT(fs::file_size(path), 200000u);
}

class NvPluginInterop : public testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. It happens before dir is assigned, and
    // TearDown relies on that.
    void SetUp() override {
        if (shell("command -v ffmpeg").status != 0)
            GTEST_SKIP() << "ffmpeg is not installed: interop test skipped";
        dir = fs::temp_directory_path() / ("nv_plugin_" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        // dir is still empty after a skip, and then there is nothing to remove.
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    // Makes six seconds of video and five and a half of audio. The noise filter makes the frames
    // compress poorly and the file larger, which helps the playback test get the several segments
    // it asks for. Key frames are at most 50 frames, or two seconds, apart.
    std::string make(const std::string& name) {
        const std::string path = (dir / name).string();
        Result r = shell(
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
            "testsrc=size=320x240:rate=25:duration=6 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100:duration=5.5 -c:v libx264 "
            "-vf noise=alls=30:allf=t -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k '" +
            path + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        return path;
    }

    // Three seconds of H.264 video of the size and AAC audio of the rate and channels.
    std::string makeFlv(const std::string& name, const std::string& size, int rate, int channels) {
        const std::string path = (dir / name).string();
        // Size, rate and channel count go into the codec configurations, so calls with different
        // values give streams that cannot share one. -g 25 puts a key frame at least once a
        // second.
        Result r = shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + size +
                         ":rate=25:duration=3 -f lavfi -i sine=frequency=440:sample_rate=" +
                         std::to_string(rate) +
                         ":duration=3 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a "
                         "aac -ac " +
                         std::to_string(channels) + " -b:a 48k -f flv '" + path + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        return path;
    }

    fs::path dir;
};

TEST_F(NvPluginInterop, PlaysAFileLikeTheEngineInProcess) {
    LOAD_MODULE(module);
    const std::string path = make("clip.mp4");
    for (const bool aggregate : {true, false}) {
        SCOPED_TRACE(aggregate ? "aggregated" : "one message per call");
        FakeServer server;
        // Aggregation is on by default, so the key is needed only to switch it off.
        if (!aggregate) server.config["Mp4/Playback/EnableAggMsgs"] = "false";
        INvStreamAdaptor* adaptor = nullptr;
        ASSERT_TRUE(module.create(&server, &adaptor));
        NvStreamHandle ctx = nullptr;
        ASSERT_EQ(adaptor->openStream(path.c_str(), 0, 0, &ctx), 0);
        ASSERT_NE(ctx, nullptr);

        Mp4Settings settings;
        settings.aggregationEnabled = aggregate;
        SimpleZymSyncFileIo io;
        // The same engine linked into the test, opened on the same file with matching settings.
        // Its answers are the expected values, so a difference points at the module's boundary or
        // its configuration.
        Mp4Data local(path, nullptr, 0, &io, settings);
        ASSERT_EQ(local.open(), 0);

        EXPECT_EQ(adaptor->getDuration(ctx), local.getDuration());
        EXPECT_GT(adaptor->getDuration(ctx), 5000u);
        EXPECT_EQ(adaptor->getFileSize(ctx), fs::file_size(path));
        EXPECT_EQ(adaptor->getMessageCount(ctx), local.getMessageCount());
        EXPECT_EQ(adaptor->getContentFlags(ctx), local.getContentFlags());
        EXPECT_EQ(adaptor->getContentFlags(ctx) & 5, 5);
        EXPECT_EQ(adaptor->getMemoryUsage(ctx), local.getMemoryUsage());

        // One recorder for each side, so that both the messages and the segment notes can be
        // compared.
        Recorder remote, near;
        const auto remoteMessages = playAll(
            [&](uint64_t i, SegmentRange& r) { return adaptor->findSegmentByIndex(ctx, i, &r); },
            [&](const SegmentRange& r) { return adaptor->readSegment(ctx, &r, &remote); }, remote);
        const auto localMessages =
            playAll([&](uint64_t i, SegmentRange& r) { return local.findSegmentByIndex(i, r); },
                    [&](const SegmentRange& r) { return local.readSegment(r, near); }, near);
        EXPECT_GT(remote.infos.size(), 1u) << "more than one segment";
        // Page numbers and table sizes have to agree for each segment, and not only the media that
        // was played.
        EXPECT_EQ(remote.infos, near.infos);
        ASSERT_FALSE(remoteMessages.empty());
        ASSERT_EQ(remoteMessages.size(), localMessages.size());
        EXPECT_TRUE(remoteMessages == localMessages);
        size_t aggregates = 0;
        for (const Message& m : remoteMessages)
            aggregates += m.type == 22;
        // Aggregates have to appear when they are enabled and be absent when they are not; one
        // comparison covers both passes.
        EXPECT_EQ(aggregates > 0, aggregate);

        // By time, the segment of 0 is the first; the duration itself lies past the end.
        SegmentRange byTime, byIndex;
        ASSERT_TRUE(adaptor->findSegmentByTime(ctx, 0, &byTime));
        ASSERT_TRUE(adaptor->findSegmentByIndex(ctx, 0, &byIndex));
        EXPECT_EQ(byTime, byIndex);
        EXPECT_FALSE(adaptor->findSegmentByTime(ctx, adaptor->getDuration(ctx), &byTime));
        // A range the module did not fill is refused.
        SegmentRange forged = byIndex;
        ++forged.lastIndex;
        Recorder refused;
        EXPECT_FALSE(adaptor->readSegment(ctx, &forged, &refused));
        // The refusal has to come before anything is delivered, so the holder must still be empty.
        EXPECT_TRUE(refused.messages.empty());
        // Releasing page 0 must not make an earlier range useless: reading it again has to bring
        // back the table data it needs.
        adaptor->releaseTablePage(ctx, 0);
        Recorder again;
        EXPECT_TRUE(adaptor->readSegment(ctx, &byIndex, &again));
        EXPECT_FALSE(again.messages.empty());

        // Contexts at the start of every segment, and the whole store.
        for (uint64_t index = 0; adaptor->findSegmentByIndex(ctx, index, &byIndex);
             index = byIndex.lastIndex + 1) {
            ContextRecorder a, b;
            // The message index serves as the position here, so each segment's first message is
            // asked for.
            EXPECT_TRUE(adaptor->getContexts(ctx, 1, static_cast<int64_t>(index), &a));
            EXPECT_TRUE(local.getContexts(1, static_cast<int64_t>(index), b));
            EXPECT_TRUE(a.contexts == b.contexts);
        }
        // A null holder is refused on a valid stream as well.
        EXPECT_FALSE(adaptor->getContexts(ctx, 1, 0, nullptr));
        AllRecorder allRemote, allLocal;
        EXPECT_TRUE(adaptor->getAllContexts(ctx, &allRemote));
        EXPECT_TRUE(local.getAllContexts(allLocal));
        EXPECT_EQ(allRemote.bytes, allLocal.bytes);

        // Attributes: sizes asked for when the buffer is short, then the values.
        uint8_t buffer[4096];
        // Four bytes are too few for the 64-bit file size, so the call fails and sets length to 8.
        // The second call passes that length on unchanged.
        uint32_t length = 4;
        EXPECT_FALSE(adaptor->getAttribute(ctx, 3, buffer, &length));
        EXPECT_EQ(length, 8u);
        uint64_t size = 0;
        EXPECT_TRUE(adaptor->getAttribute(ctx, 3, &size, &length));
        EXPECT_EQ(size, fs::file_size(path));
        uint32_t duration = 0;
        // Set back to 4 for the two 32-bit attributes that follow.
        length = 4;
        EXPECT_TRUE(adaptor->getAttribute(ctx, 2, &duration, &length));
        EXPECT_EQ(duration, local.getDuration());
        uint32_t modified = 0;
        EXPECT_TRUE(adaptor->getAttribute(ctx, 1, &modified, &length));
        // The clip was written moments ago, so its time must be near the present. Ten minutes
        // leave room for slow runs.
        EXPECT_NEAR(static_cast<double>(modified), static_cast<double>(::time(nullptr)), 600.0);
        const zym::ContextMessage* meta = local.getMetaDataMessage();
        ASSERT_NE(meta, nullptr);
        // For the metadata a short buffer gives length 0 and no needed size, so the test has to
        // set length again before the next try.
        length = 2;
        EXPECT_FALSE(adaptor->getAttribute(ctx, 4, buffer, &length));
        EXPECT_EQ(length, 0u);
        length = sizeof buffer;
        ASSERT_TRUE(adaptor->getAttribute(ctx, 4, buffer, &length));
        ASSERT_EQ(length, meta->length);
        EXPECT_EQ(std::memcmp(buffer, meta->payload->getData(), length), 0);
        length = sizeof buffer;
        // An unknown kind fails without touching length, unlike a known kind with too short a
        // buffer.
        EXPECT_FALSE(adaptor->getAttribute(ctx, 5, buffer, &length));
        EXPECT_EQ(length, sizeof buffer);

        // A context opened for playing records nothing.
        EXPECT_FALSE(adaptor->writeMessage(ctx, 9, buffer, 4, 0));
        EXPECT_FALSE(adaptor->getRecordedRange(ctx, &byIndex));

        // One opened for recording takes audio messages and gives their range.
        NvStreamHandle recording = nullptr;
        ASSERT_EQ(adaptor->openStream((dir / "rec.f4v").c_str(), 1, 0, &recording), 0);
        ASSERT_NE(recording, nullptr);
        SegmentRange recorded;
        // Before the first message there is no recorded range to give.
        EXPECT_FALSE(adaptor->getRecordedRange(recording, &recorded));
        const uint8_t aacHeader[] = {0xAF, 0, 0x12, 0x10};
        const uint8_t aacFrame[] = {0xAF, 1, 0x21, 0x10, 0x04, 0x60};
        EXPECT_TRUE(adaptor->writeMessage(recording, 8, aacHeader, sizeof aacHeader, 0));
        for (uint32_t i = 0; i < 10; ++i)
            EXPECT_TRUE(adaptor->writeMessage(recording, 8, aacFrame, sizeof aacFrame, i * 23));
        // Type 7 is neither audio (8) nor video (9) and is refused; the recording goes on and
        // still gives its range afterwards.
        EXPECT_FALSE(adaptor->writeMessage(recording, 7, aacFrame, sizeof aacFrame, 300));
        ASSERT_TRUE(adaptor->getRecordedRange(recording, &recorded));
        EXPECT_GT(recorded.lastIndex, 0u);
        adaptor->closeStream(recording);
        // The size is read after closing, when the recording has been finished.
        EXPECT_GT(fs::file_size(dir / "rec.f4v"), 0u);
        EXPECT_TRUE(server.logs.empty());

        adaptor->closeStream(ctx);
        delete adaptor;
    }
}

TEST_F(NvPluginInterop, DeletesAParsedFile) {
    LOAD_MODULE(module);
    const std::string path = make("gone.mp4");
    FakeServer server;
    INvStreamAdaptor* adaptor = nullptr;
    ASSERT_TRUE(module.create(&server, &adaptor));
    NvStreamHandle ctx = nullptr;
    ASSERT_EQ(adaptor->openStream(path.c_str(), 0, 0, &ctx), 0);
    // The file goes while its stream is still open. The handle remains valid, which the second
    // call depends on, and has to be closed as usual.
    EXPECT_TRUE(adaptor->deleteFile(ctx));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(adaptor->deleteFile(ctx)) << "already removed";
    adaptor->closeStream(ctx);
    delete adaptor;
}

// A file cut short plays what it holds, up to the cut, also when that lies before the
// first checkpoint of 256 KiB.
TEST_F(NvPluginInterop, TruncatedFilePlaysWhatItHolds) {
    LOAD_MODULE(module);
    const std::string whole = (dir / "whole.mp4").string();
    // faststart puts the index ahead of the media, so cutting the end removes media and leaves the
    // index whole. With the index at the end, the cut would take it away.
    const Result made = shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                              "testsrc=size=320x240:rate=25:duration=10 -f lavfi -i "
                              "sine=frequency=440:sample_rate=44100:duration=9.5 -c:v libx264 "
                              "-preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k "
                              "-movflags +faststart '" +
                              whole + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    std::ifstream in(whole, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // 262144 bytes are the 256 KiB of one checkpoint. In a file under two of them, the bytes lost
    // after the cut are fewer than one checkpoint.
    ASSERT_LT(bytes.size(), 2u * 262144) << "messages of less than one checkpoint's worth cut";
    const auto cutAt = [&](const std::string& name, size_t size) {
        const std::string path = (dir / name).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is opened for playing.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(size));
        return path;
    };
    FakeServer server;
    server.config["Mp4/Playback/EnableAggMsgs"] = "false";
    INvStreamAdaptor* adaptor = nullptr;
    ASSERT_TRUE(module.create(&server, &adaptor));
    NvStreamHandle ctx = nullptr;
    // Keeping 7/10 of a ten-second clip leaves about seven seconds. The bounds of 5000 and 9000 ms
    // allow for media that is not spread evenly.
    ASSERT_EQ(adaptor->openStream(cutAt("cut.mp4", bytes.size() * 7 / 10).c_str(), 0, 0, &ctx), 0);
    EXPECT_GT(adaptor->getDuration(ctx), 5000u);
    EXPECT_LT(adaptor->getDuration(ctx), 9000u);
    Recorder played;
    playAll([&](uint64_t i, SegmentRange& r) { return adaptor->findSegmentByIndex(ctx, i, &r); },
            [&](const SegmentRange& r) { return adaptor->readSegment(ctx, &r, &played); }, played);
    // With aggregation off each message arrives singly, so the number played can be compared with
    // the count the stream reports. Messages beyond the cut must be missing from both.
    EXPECT_EQ(played.messages.size(), adaptor->getMessageCount(ctx));
    EXPECT_GT(played.messages.size(), 200u);
    adaptor->closeStream(ctx);

    delete adaptor;
}

// A recording whose AVC and AAC configurations change twice, the first time right after a
// reader flush: what the recording context plays while the file grows is what the finished
// file plays, and every frame of the finished file is described by the configuration it
// was recorded under.
TEST_F(NvPluginInterop, CodecChangesPlayLiveAsTheFinishedFile) {
    LOAD_MODULE(module);
    std::vector<Stretch> stretches;
    // Each stretch starts where the one before it ends. The third plays the first file again, so
    // the configurations change and then change back.
    stretches.push_back(stretchOf(makeFlv("a.flv", "320x240", 44100, 2), 0));
    stretches.push_back(stretchOf(makeFlv("b.flv", "160x120", 22050, 1), stretches[0].end));
    stretches.push_back(stretchOf((dir / "a.flv").string(), stretches[1].end));
    // The test would prove nothing if both encodings had the same configuration. The checks for
    // empty records below rule out a difference that comes only from a missing one.
    ASSERT_NE(stretches[0].avcRecord, stretches[1].avcRecord);
    ASSERT_NE(stretches[0].audioConfig, stretches[1].audioConfig);
    ASSERT_FALSE(stretches[1].avcRecord.empty());
    ASSERT_FALSE(stretches[1].audioConfig.empty());

    FakeServer server;
    server.config["Mp4/Playback/EnableAggMsgs"] = "false";
    INvStreamAdaptor* adaptor = nullptr;
    ASSERT_TRUE(module.create(&server, &adaptor));
    const std::string path = (dir / "changes.f4v").string();
    NvStreamHandle recording = nullptr;
    ASSERT_EQ(adaptor->openStream(path.c_str(), 1, 0, &recording), 0);

    // Reader flushes every 29 messages and right before the second stretch; none in the
    // first messages of the third.
    Recorder live;
    // The index of the first message not yet read live; it is kept between calls of readGrown.
    uint64_t next = 0;
    // Plays everything recorded since the last call, on the same handle that is recording. A
    // failed ASSERT in here leaves the lambda only and not the test.
    const auto readGrown = [&] {
        SegmentRange range;
        ASSERT_TRUE(adaptor->getRecordedRange(recording, &range));
        SegmentRange s;
        while (next <= range.lastIndex && adaptor->findSegmentByIndex(recording, next, &s)) {
            EXPECT_TRUE(adaptor->readSegment(recording, &s, &live)) << "segment at " << next;
            next = s.lastIndex + 1;
        }
        // The segments must end exactly at the last recorded message, neither short of it nor
        // beyond.
        EXPECT_EQ(next, range.lastIndex + 1);
    };
    // Counts over all stretches, so the rhythm of the flushes does not start again with each one.
    size_t written = 0;
    for (size_t k = 0; k < stretches.size(); ++k) {
        for (size_t i = 0; i < stretches[k].tags.size(); ++i, ++written) {
            // written is 28 before the 29th message and 57 before the 58th, so each regular read
            // comes just before every 29th write. The first condition forces a read right before
            // the second stretch. The last one holds reads back for five messages, so the third
            // stretch's new configurations arrive while earlier messages may still be unread.
            if ((k == 1 && i == 0) || (written % 29 == 28 && !(k == 2 && i < 5))) readGrown();
            const FlvTag& t = stretches[k].tags[i];
            EXPECT_TRUE(adaptor->writeMessage(recording, t.type, t.payload.data(),
                                              static_cast<uint32_t>(t.payload.size()), t.timestamp))
                << "stretch " << k << " tag " << i;
        }
    }
    // Reads the rest while the recording is still open, since its handle is gone after closing.
    readGrown();
    adaptor->closeStream(recording);
    // The streamed text is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(server.logs.empty()) << server.logs.front();

    NvStreamHandle ctx = nullptr;
    ASSERT_EQ(adaptor->openStream(path.c_str(), 0, 0, &ctx), 0);
    Recorder finished;
    playAll([&](uint64_t i, SegmentRange& r) { return adaptor->findSegmentByIndex(ctx, i, &r); },
            [&](const SegmentRange& r) { return adaptor->readSegment(ctx, &r, &finished); },
            finished);
    adaptor->closeStream(ctx);
    delete adaptor;

    // Live, each track's messages as the finished file has them, but for the samples held
    // back at the last flush. Across tracks the live order follows the flushes: a flush
    // writes the audio that arrived while video frames wait for the frames they precede.
    for (const uint16_t type : {uint16_t{8}, uint16_t{9}}) {
        SCOPED_TRACE(type == 8 ? "audio" : "video");
        std::vector<Message> a, b;
        std::copy_if(live.messages.begin(), live.messages.end(), std::back_inserter(a),
                     [type](const Message& m) { return m.type == type; });
        std::copy_if(finished.messages.begin(), finished.messages.end(), std::back_inserter(b),
                     [type](const Message& m) { return m.type == type; });
        // The live side may lack messages at the end but may not have extra ones. The next check
        // allows at most seven to be missing.
        ASSERT_LE(a.size(), b.size());
        EXPECT_GT(a.size() + 8, b.size());
        size_t differing = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] == b[i]) continue;
            // Counts each difference but describes only the first five, because one shifted
            // message would make all the later ones differ too.
            if (++differing <= 5)
                ADD_FAILURE() << "message " << i << ": live " << label(a[i]) << ", finished "
                              << label(b[i]);
        }
        EXPECT_EQ(differing, 0u);
    }
    // With one message per index, any that was skipped or delivered twice would make these two
    // numbers differ.
    EXPECT_EQ(live.messages.size(), next);

    // The configuration in force at each frame is that of the frame's stretch.
    const auto stretchAt = [&](uint32_t time) {
        // Finds the last stretch that has started by then. With starts of 0, 3000 and 6000, time
        // 2999 belongs to stretch 0 and 3000 to stretch 1.
        size_t k = 0;
        while (k + 1 < stretches.size() && stretches[k + 1].start <= time)
            ++k;
        return k;
    };
    // The configurations played last, one for each track. A frame is judged by what came before
    // it, so the messages must be gone through in playing order.
    std::vector<uint8_t> avc, aac;
    std::vector<std::string> misdescribed;
    size_t videoFrames = 0, audioFrames = 0, sourceVideo = 0, sourceAudio = 0;
    for (const Stretch& s : stretches)
        for (const FlvTag& t : s.tags) {
            // Packet type 1 marks frames, so configurations are left out of the counts. Each true
            // comparison adds 1.
            sourceVideo += t.type == 9 && t.payload[1] == 1;
            sourceAudio += t.type == 8 && t.payload[1] == 1;
        }
    for (const Message& m : finished.messages) {
        if (m.bytes.size() < 2) continue;
        const Stretch& s = stretches[stretchAt(m.timestamp)];
        if (m.type == 9 && m.bytes[1] == 0) {
            avc.assign(m.bytes.begin() + 5, m.bytes.end());
        } else if (m.type == 8 && m.bytes[1] == 0) {
            aac.assign(m.bytes.begin() + 2, m.bytes.end());
        } else if (m.type == 9 && m.bytes[1] == 1) {
            ++videoFrames;
            // The AVC record has to match byte for byte, while the audio below may have more bytes
            // after the expected ones.
            if (avc != s.avcRecord) misdescribed.push_back(label(m));
        } else if (m.type == 8 && m.bytes[1] == 1) {
            ++audioFrames;
            // The length is tested first because std::equal reads as many bytes from aac as the
            // expected configuration has.
            if (aac.size() < s.audioConfig.size() ||
                !std::equal(s.audioConfig.begin(), s.audioConfig.end(), aac.begin()))
                misdescribed.push_back(label(m));
        }
    }
    EXPECT_TRUE(misdescribed.empty())
        << misdescribed.size() << " frames under another configuration, from " << misdescribed[0];
    // Frames held back at the last live read must be in the closed file, so here the counts have
    // to match exactly.
    EXPECT_EQ(videoFrames, sourceVideo);
    EXPECT_EQ(audioFrames, sourceAudio);

    // Where ffprobe finds each frame, and the description that covers those bytes as the
    // module's parser reads the fragments.
    SimpleZymSyncFileIo io;
    Mp4Settings settings;
    // The finished file is now read with the engine linked into the test, to get at tables that
    // the adaptor does not expose.
    Mp4File file(path, &io, 0, settings);
    ASSERT_GE(file.open(), 0);
    Mp4BoxParser parser(settings, &file, nullptr);
    ASSERT_NO_THROW(parser.parse(0));
    for (const bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        Mp4Track* track = nullptr;
        for (Mp4Track* t : parser.getPlayableTracks())
            if (video ? t->video : t->audio) track = t;
        ASSERT_NE(track, nullptr);
        // Keyed by file offset, because that is the one value both ffprobe and the parsed
        // fragments give for a frame.
        const std::map<uint64_t, uint32_t> described = descriptionsByOffset(*track);
        // Prints one line per packet, time in seconds and then byte position, such as
        // "3.040000,81234".
        const Result probe =
            shell(std::string("ffprobe -v error -select_streams ") + (video ? "v" : "a") +
                  " -show_entries packet=dts_time,pos -of csv=p=0 '" + path + "'");
        ASSERT_EQ(probe.status, 0) << probe.out;
        std::istringstream lines(probe.out);
        std::string line;
        size_t packets = 0;
        std::vector<std::string> wrong;
        while (std::getline(lines, line)) {
            const size_t comma = line.find(',');
            // Lines without a comma carry no position and are not counted as packets.
            if (comma == std::string::npos) continue;
            ++packets;
            // Rounded and not cut off: a decimal time times 1000 can fall just under the whole
            // number, and a frame on a boundary would then count for the stretch before.
            const auto time = static_cast<uint32_t>(std::lround(std::stod(line) * 1000));
            const size_t k = stretchAt(time);
            const auto found = described.find(std::stoull(line.substr(comma + 1)));
            // Description numbers start at 1, so 0 stands for a position that the fragments do not
            // cover and can never be right.
            const uint32_t index = found == described.end() ? 0 : found->second;
            const std::vector<uint8_t>& expected =
                video ? stretches[k].avcRecord : stretches[k].audioConfig;
            // Stretch 0 must use description 1, stretch 1 description 2 and stretch 2 description
            // 3. The third is a new entry although its configuration equals the first one's.
            bool right = index == k + 1;
            if (right) {
                const SampleEntry& d = track->descriptions.at(index - 1);
                // The size check comes first, since std::equal reads expected.size() bytes from
                // the stored block. A stored configuration may be longer, and only its beginning
                // is compared.
                right = d.configurationSize >= expected.size() &&
                        std::equal(expected.begin(), expected.end(), d.configuration.get());
            }
            if (!right) wrong.push_back(line);
        }
        // Guards against an empty probe: without any packets the list of wrong ones would be empty
        // too.
        EXPECT_EQ(packets, video ? sourceVideo : sourceAudio);
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " packets, from " << wrong[0];
    }
}
