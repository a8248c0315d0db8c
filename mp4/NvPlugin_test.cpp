// The module as a host sees it: loaded with dlopen from its shared object, driven only
// through INvCreateAdaptor and the stream adaptor's slots. The shared object's path comes
// from ZYM_MP4_MODULE (set by CTest); without it the tests are skipped.

#include "mp4/Mp4Data.h"
#include "mp4/NvPluginInterface.h"
#include "mp4/ShellCommand_test.h"
#include "mp4/SimpleZymSyncFileIo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace zym::mp4;

namespace {

using zymtest::Result;
using zymtest::shell;

// A host's server context: configuration from a map, log lines kept, a plain file service.
class FakeServer : public INvServerContext {
public:
    void unused1() override { ++unusedCalls; }
    int getConfig(const char* key, char* buffer, uint32_t size) override {
        asked.emplace_back(key, size);
        const auto it = config.find(key);
        if (it == config.end()) return -1;
        const uint32_t needed = static_cast<uint32_t>(it->second.size() + 1);
        if (needed > size) return static_cast<int>(needed);
        std::memcpy(buffer, it->second.c_str(), needed);
        return 0;
    }
    void log(const char* text, int level, int category) override {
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

struct Message {
    uint16_t type;
    uint32_t timestamp;
    std::vector<uint8_t> bytes;
    bool operator==(const Message&) const = default;
};

class Recorder : public ISegmentHolder {
public:
    bool addMessage(uint16_t type, const uint8_t* data, uint32_t size,
                    uint32_t timestamp) override {
        messages.push_back({type, timestamp, {data, data + size}});
        return true;
    }
    void setSegmentInfo(uint32_t page, uint64_t tableBytes) override {
        infos.emplace_back(page, tableBytes);
    }
    std::vector<Message> messages;
    std::vector<std::pair<uint32_t, uint64_t>> infos;
};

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
        bytes.assign(data, data + size);
        return true;
    }
    std::vector<uint8_t> bytes;
};

// The shared object, loaded once per test.
class LoadedModule {
public:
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

#define LOAD_MODULE(module)                                                                        \
    LoadedModule module;                                                                           \
    if (module.path.empty()) GTEST_SKIP() << "ZYM_MP4_MODULE not set";                             \
    ASSERT_NE(module.handle, nullptr) << ::dlerror();                                              \
    ASSERT_NE(module.create, nullptr)

// Every segment of a file, in order, through find and read.
template <typename Find, typename Read>
std::vector<Message> playAll(Find find, Read read, Recorder& recorder) {
    uint64_t index = 0;
    SegmentRange range;
    while (find(index, range)) {
        EXPECT_TRUE(read(range)) << "segment at " << index;
        index = range.lastIndex + 1;
    }
    return recorder.messages;
}

} // namespace

TEST(NvPluginModule, ExportsOnlyTheEntryPoint) {
    LOAD_MODULE(module);
    if (shell("command -v nm").status != 0) GTEST_SKIP() << "nm is not installed";
    const Result r = shell("nm -D --defined-only '" + module.path + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.find_last_of(' ');
        names.push_back(line.substr(space + 1));
    }
    EXPECT_EQ(names, std::vector<std::string>{"INvCreateAdaptor"}) << r.out;
}

TEST(NvPluginModule, CreationAndStreamlessSlots) {
    LOAD_MODULE(module);
    INvStreamAdaptor* adaptor = reinterpret_cast<INvStreamAdaptor*>(1);
    EXPECT_FALSE(module.create(nullptr, &adaptor)) << "a null server context is refused";
    EXPECT_EQ(adaptor, nullptr);

    FakeServer server;
    ASSERT_TRUE(module.create(&server, &adaptor));
    ASSERT_NE(adaptor, nullptr);
    EXPECT_EQ(server.fileIoCalls, 1);
    EXPECT_EQ(server.unusedCalls, 0);
    EXPECT_TRUE(server.logs.empty());
    EXPECT_EQ(adaptor->getVersion(), 256u);
    EXPECT_EQ(adaptor->getAggregateMessageType(), 22u);

    // Null contexts and holders: 0 or false, out arguments untouched.
    SegmentRange range{1, 2, 3, 4};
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
    adaptor->closeStream(nullptr);
    adaptor->reserved(1, 2);
    EXPECT_EQ(range, before);
    EXPECT_EQ(length, sizeof buffer);
    EXPECT_TRUE(recorder.messages.empty());

    // Open failures are result codes; the out argument is left alone.
    NvStreamHandle ctx = nullptr;
    EXPECT_EQ(adaptor->openStream("/nonexistent/dir/file.mp4", 0, 0, &ctx), 2);
    EXPECT_EQ(adaptor->openStream(nullptr, 0, 0, &ctx), 2);
    EXPECT_EQ(ctx, nullptr);
    delete adaptor;
}

TEST(NvPluginModule, ReadsTheHostConfiguration) {
    LOAD_MODULE(module);
    FakeServer server;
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
    EXPECT_EQ(sizes, (std::vector<uint32_t>{64, 102}));
    for (const auto& [key, size] : server.asked)
        EXPECT_NE(key, "Mp4/Playback/VideoAutoBufferReadSize") << "ignored after the notice";
    delete adaptor;
}

class NvPluginInterop : public testing::Test {
protected:
    void SetUp() override {
        if (shell("command -v ffmpeg").status != 0)
            GTEST_SKIP() << "ffmpeg is not installed: interop test skipped";
        dir = fs::temp_directory_path() / ("nv_plugin_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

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

    fs::path dir;
};

TEST_F(NvPluginInterop, PlaysAFileLikeTheEngineInProcess) {
    LOAD_MODULE(module);
    const std::string path = make("clip.mp4");
    for (const bool aggregate : {true, false}) {
        SCOPED_TRACE(aggregate ? "aggregated" : "one message per call");
        FakeServer server;
        if (!aggregate) server.config["Mp4/Playback/EnableAggMsgs"] = "false";
        INvStreamAdaptor* adaptor = nullptr;
        ASSERT_TRUE(module.create(&server, &adaptor));
        NvStreamHandle ctx = nullptr;
        ASSERT_EQ(adaptor->openStream(path.c_str(), 0, 0, &ctx), 0);
        ASSERT_NE(ctx, nullptr);

        Mp4Settings settings;
        settings.aggregationEnabled = aggregate;
        SimpleZymSyncFileIo io;
        Mp4Data local(path, nullptr, 0, &io, settings);
        ASSERT_EQ(local.open(), 0);

        EXPECT_EQ(adaptor->getDuration(ctx), local.getDuration());
        EXPECT_GT(adaptor->getDuration(ctx), 5000u);
        EXPECT_EQ(adaptor->getFileSize(ctx), fs::file_size(path));
        EXPECT_EQ(adaptor->getMessageCount(ctx), local.getMessageCount());
        EXPECT_EQ(adaptor->getContentFlags(ctx), local.getContentFlags());
        EXPECT_EQ(adaptor->getContentFlags(ctx) & 5, 5);
        EXPECT_EQ(adaptor->getMemoryUsage(ctx), local.getMemoryUsage());

        Recorder remote, near;
        const auto remoteMessages = playAll(
            [&](uint64_t i, SegmentRange& r) { return adaptor->findSegmentByIndex(ctx, i, &r); },
            [&](const SegmentRange& r) { return adaptor->readSegment(ctx, &r, &remote); }, remote);
        const auto localMessages =
            playAll([&](uint64_t i, SegmentRange& r) { return local.findSegmentByIndex(i, r); },
                    [&](const SegmentRange& r) { return local.readSegment(r, near); }, near);
        EXPECT_GT(remote.infos.size(), 1u) << "more than one segment";
        EXPECT_EQ(remote.infos, near.infos);
        ASSERT_FALSE(remoteMessages.empty());
        ASSERT_EQ(remoteMessages.size(), localMessages.size());
        EXPECT_TRUE(remoteMessages == localMessages);
        size_t aggregates = 0;
        for (const Message& m : remoteMessages)
            aggregates += m.type == 22;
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
        EXPECT_TRUE(refused.messages.empty());
        adaptor->releaseTablePage(ctx, 0);
        Recorder again;
        EXPECT_TRUE(adaptor->readSegment(ctx, &byIndex, &again));
        EXPECT_FALSE(again.messages.empty());

        // Contexts at the start of every segment, and the whole store.
        for (uint64_t index = 0; adaptor->findSegmentByIndex(ctx, index, &byIndex);
             index = byIndex.lastIndex + 1) {
            ContextRecorder a, b;
            EXPECT_TRUE(adaptor->getContexts(ctx, 1, static_cast<int64_t>(index), &a));
            EXPECT_TRUE(local.getContexts(1, static_cast<int64_t>(index), b));
            EXPECT_TRUE(a.contexts == b.contexts);
        }
        EXPECT_FALSE(adaptor->getContexts(ctx, 1, 0, nullptr));
        AllRecorder allRemote, allLocal;
        EXPECT_TRUE(adaptor->getAllContexts(ctx, &allRemote));
        EXPECT_TRUE(local.getAllContexts(allLocal));
        EXPECT_EQ(allRemote.bytes, allLocal.bytes);

        // Attributes: sizes asked for when the buffer is short, then the values.
        uint8_t buffer[4096];
        uint32_t length = 4;
        EXPECT_FALSE(adaptor->getAttribute(ctx, 3, buffer, &length));
        EXPECT_EQ(length, 8u);
        uint64_t size = 0;
        EXPECT_TRUE(adaptor->getAttribute(ctx, 3, &size, &length));
        EXPECT_EQ(size, fs::file_size(path));
        uint32_t duration = 0;
        length = 4;
        EXPECT_TRUE(adaptor->getAttribute(ctx, 2, &duration, &length));
        EXPECT_EQ(duration, local.getDuration());
        uint32_t modified = 0;
        EXPECT_TRUE(adaptor->getAttribute(ctx, 1, &modified, &length));
        EXPECT_NEAR(static_cast<double>(modified), static_cast<double>(::time(nullptr)), 600.0);
        const zym::ContextMessage* meta = local.getMetaDataMessage();
        ASSERT_NE(meta, nullptr);
        length = 2;
        EXPECT_FALSE(adaptor->getAttribute(ctx, 4, buffer, &length));
        EXPECT_EQ(length, 0u);
        length = sizeof buffer;
        ASSERT_TRUE(adaptor->getAttribute(ctx, 4, buffer, &length));
        ASSERT_EQ(length, meta->length);
        EXPECT_EQ(std::memcmp(buffer, meta->payload->getData(), length), 0);
        length = sizeof buffer;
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
        EXPECT_FALSE(adaptor->getRecordedRange(recording, &recorded));
        const uint8_t aacHeader[] = {0xAF, 0, 0x12, 0x10};
        const uint8_t aacFrame[] = {0xAF, 1, 0x21, 0x10, 0x04, 0x60};
        EXPECT_TRUE(adaptor->writeMessage(recording, 8, aacHeader, sizeof aacHeader, 0));
        for (uint32_t i = 0; i < 10; ++i)
            EXPECT_TRUE(adaptor->writeMessage(recording, 8, aacFrame, sizeof aacFrame, i * 23));
        EXPECT_FALSE(adaptor->writeMessage(recording, 7, aacFrame, sizeof aacFrame, 300));
        ASSERT_TRUE(adaptor->getRecordedRange(recording, &recorded));
        EXPECT_GT(recorded.lastIndex, 0u);
        adaptor->closeStream(recording);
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
    EXPECT_TRUE(adaptor->deleteFile(ctx));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(adaptor->deleteFile(ctx)) << "already removed";
    adaptor->closeStream(ctx);
    delete adaptor;
}
