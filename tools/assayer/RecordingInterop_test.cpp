// Recordings made through the stream context from the tags of an ffmpeg-made FLV: played
// while they grow, then checked by assayer, ffprobe and ffmpeg. CTest label "interop".

#include "mp4/Mp4Data.h"
#include "mp4/ShellCommand_test.h"
#include "mp4/SimpleZymSyncFileIo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace zym::mp4;

namespace {

using Bytes = std::vector<uint8_t>;

using zymtest::Result;
using zymtest::shell;

double number(const std::string& command) {
    return std::atof(shell(command).out.c_str());
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Tag {
    uint8_t type;
    uint32_t timestamp;
    Bytes payload;
};

std::vector<Tag> readFlv(const std::string& path) {
    const Bytes b = readAll(path);
    std::vector<Tag> tags;
    if (b.size() < 13 || b[0] != 'F') return tags;
    size_t pos = (uint32_t{b[5]} << 24 | uint32_t{b[6]} << 16 | uint32_t{b[7]} << 8 | b[8]) + 4;
    while (pos + 11 <= b.size()) {
        const uint32_t size = uint32_t{b[pos + 1]} << 16 | uint32_t{b[pos + 2]} << 8 | b[pos + 3];
        const uint32_t ts = uint32_t{b[pos + 7]} << 24 | uint32_t{b[pos + 4]} << 16 |
                            uint32_t{b[pos + 5]} << 8 | b[pos + 6];
        if (pos + 11 + size > b.size()) break;
        tags.push_back({b[pos], ts,
                        Bytes(b.begin() + static_cast<std::ptrdiff_t>(pos + 11),
                              b.begin() + static_cast<std::ptrdiff_t>(pos + 11 + size))});
        pos += 11 + size + 4;
    }
    return tags;
}

class Notices : public IMp4ConfigSource {
public:
    int getConfig(const char*, char*, uint32_t) override { return -1; }
    void notice(const char* text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

// Counts what a segment delivers.
class Counter : public ISegmentHolder {
public:
    bool addMessage(uint16_t type, const uint8_t*, uint32_t, uint32_t timestamp) override {
        ++messages;
        if (type == 8) ++audio;
        if (type == 9) ++video;
        last = timestamp;
        return true;
    }
    void setSegmentInfo(uint32_t, uint64_t) override {}
    uint64_t messages = 0, audio = 0, video = 0;
    uint32_t last = 0;
};

class InteropRecording : public testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"ffmpeg", "ffprobe"})
            if (shell(std::string("command -v ") + program).status != 0)
                GTEST_SKIP() << program << " is not installed: interop test skipped";
        dir = fs::temp_directory_path() / ("recording_interop_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        settings.aggregationEnabled = false;
        const Result made =
            shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                  "testsrc=size=320x240:rate=25:duration=10 -f lavfi -i "
                  "sine=frequency=440:sample_rate=44100:duration=9.5 -c:v libx264 -preset "
                  "veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv '" +
                  path("test.flv") + "'");
        ASSERT_EQ(made.status, 0) << made.out;
        tags = readFlv(path("test.flv"));
        ASSERT_GT(tags.size(), 300u);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Feeds tags [from, to) to the context; each must be taken.
    static void feed(Mp4Data& data, const std::vector<Tag>& tags, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const Tag& t = tags[i];
            EXPECT_TRUE(data.writeMessage(t.type, t.payload.data(),
                                          static_cast<uint32_t>(t.payload.size()), t.timestamp))
                << "tag " << i;
        }
    }

    // The segments of the range, read one after another.
    static void readRange(Mp4Data& data, const SegmentRange& all, Counter& counter) {
        SegmentRange s;
        uint64_t index = all.firstIndex;
        while (index <= all.lastIndex && data.findSegmentByIndex(index, s)) {
            EXPECT_TRUE(data.readSegment(s, counter)) << "segment at " << index;
            index = s.lastIndex + 1;
        }
        EXPECT_EQ(index, all.lastIndex + 1);
    }

    double duration(const std::string& name) {
        return number("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path(name) +
                      "'");
    }

    void checkPeers(const std::string& name, double expected) {
        const Result checked =
            shell("cd '" + dir.string() + "' && '" ZYM_ASSAYER_PATH "' -n '" + name + "'");
        EXPECT_EQ(checked.status, 0) << checked.out;
        EXPECT_NE(checked.out.find(name + " passed"), std::string::npos) << checked.out;
        const Result codecs = shell(
            "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path(name) + "'");
        EXPECT_EQ(codecs.status, 0) << codecs.out;
        EXPECT_NE(codecs.out.find("h264"), std::string::npos) << codecs.out;
        EXPECT_NE(codecs.out.find("aac"), std::string::npos) << codecs.out;
        EXPECT_NEAR(duration(name), expected, 0.15);
        const Result decoded =
            shell("ffmpeg -hide_banner -loglevel error -xerror -i '" + path(name) + "' -f null -");
        EXPECT_EQ(decoded.status, 0) << decoded.out;
    }

    fs::path dir;
    Mp4Settings settings;
    SimpleZymSyncFileIo io;
    Notices notices;
    std::vector<Tag> tags;
};

} // namespace

TEST_F(InteropRecording, PlayedWhileGrowingThenPassesThePeers) {
    const double source = duration("test.flv");
    {
        Mp4Data data(path("rec/live.f4v"), &notices, Mp4Data::kModeRecord, &io, settings);
        ASSERT_EQ(data.open(), 0);
        SegmentRange range;
        EXPECT_FALSE(data.getRecordedRange(range));

        // Half recorded: everything flushed so far plays, up to about the half's time.
        const size_t half = tags.size() / 2;
        feed(data, tags, 0, half);
        ASSERT_TRUE(data.getRecordedRange(range));
        EXPECT_EQ(range.firstIndex, 0u);
        Counter first;
        readRange(data, range, first);
        EXPECT_EQ(first.messages, range.lastIndex + 1);
        EXPECT_GT(first.video, 100u);
        EXPECT_GT(first.audio, 100u);
        EXPECT_LE(first.last, tags[half - 1].timestamp);
        EXPECT_GT(first.last + 1000, tags[half - 1].timestamp);

        // The rest: the new range goes on where the first ended.
        feed(data, tags, half, tags.size());
        SegmentRange grown;
        ASSERT_TRUE(data.getRecordedRange(grown));
        EXPECT_EQ(grown.firstIndex, 0u);
        EXPECT_GT(grown.lastIndex, range.lastIndex);
        SegmentRange rest;
        ASSERT_TRUE(data.findSegmentByIndex(range.lastIndex + 1, rest));
        Counter second;
        EXPECT_TRUE(data.readSegment(rest, second));
        EXPECT_EQ(second.messages, rest.lastIndex - rest.firstIndex + 1);
        EXPECT_GE(second.last + 1000, tags.back().timestamp);
        // Both halves together hold every audio and video tag.
        size_t sourceAudio = 0, sourceVideo = 0;
        for (const Tag& t : tags) {
            sourceAudio += t.type == 8;
            sourceVideo += t.type == 9;
        }
        EXPECT_NEAR(static_cast<double>(first.audio + second.audio),
                    static_cast<double>(sourceAudio), 2);
        EXPECT_NEAR(static_cast<double>(first.video + second.video),
                    static_cast<double>(sourceVideo), 2);
    }
    checkPeers("rec/live.f4v", source);
}

TEST_F(InteropRecording, AppendedRecordingLastsAsLongAsBoth) {
    const std::string rec = path("rec.f4v");
    {
        Mp4Data data(rec, &notices, Mp4Data::kModeRecord, &io, settings);
        ASSERT_EQ(data.open(), 0);
        feed(data, tags, 0, tags.size());
    }
    const double once = duration("rec.f4v");
    checkPeers("rec.f4v", duration("test.flv"));
    {
        Mp4Data data(rec, &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend, &io, settings);
        ASSERT_EQ(data.open(), 0);
        feed(data, tags, 0, tags.size());
        data.stopRecording();
    }
    checkPeers("rec.f4v", 2 * once);
    EXPECT_TRUE(notices.lines.empty()) << notices.lines.front();

    // The appended file is read whole by the stream context.
    Mp4Data play(rec, &notices, 0, &io, settings);
    ASSERT_EQ(play.open(), 0);
    EXPECT_NEAR(play.getDuration() / 1000.0, 2 * once, 0.15);
}

TEST_F(InteropRecording, AppendToAnotherWritersFileIsRefusedAndChangesNothing) {
    const Result made = shell("ffmpeg -hide_banner -loglevel error -y -i '" + path("test.flv") +
                              "' -c copy '" + path("other.mp4") + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    const Bytes before = readAll(path("other.mp4"));
    {
        Mp4Data data(path("other.mp4"), &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend, &io,
                     settings);
        EXPECT_EQ(data.open(), 1);
        EXPECT_FALSE(data.writeMessage(tags[0].type, tags[0].payload.data(),
                                       static_cast<uint32_t>(tags[0].payload.size()), 0));
    }
    EXPECT_EQ(readAll(path("other.mp4")), before);
    ASSERT_EQ(notices.lines.size(), 1u);
    EXPECT_EQ(notices.lines[0], "File is not appendable : other.mp4");

    // A fragmented file of another writer passes the appendability test and is refused by
    // the writer's own checks, unchanged too.
    const Result fragmented =
        shell("ffmpeg -hide_banner -loglevel error -y -i '" + path("test.flv") +
              "' -c copy -movflags +frag_keyframe+empty_moov+default_base_moof '" +
              path("frag.mp4") + "'");
    ASSERT_EQ(fragmented.status, 0) << fragmented.out;
    const Bytes fragmentedBefore = readAll(path("frag.mp4"));
    {
        Mp4Data data(path("frag.mp4"), &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend, &io,
                     settings);
        EXPECT_EQ(data.open(), 1);
        EXPECT_FALSE(data.writeMessage(tags[0].type, tags[0].payload.data(),
                                       static_cast<uint32_t>(tags[0].payload.size()), 0));
    }
    EXPECT_EQ(readAll(path("frag.mp4")), fragmentedBefore);
}

TEST_F(InteropRecording, AppendToAMissingFileStartsAFreshRecording) {
    {
        Mp4Data data(path("new/fresh.f4v"), &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend,
                     &io, settings);
        ASSERT_EQ(data.open(), 0);
        feed(data, tags, 0, tags.size());
    }
    checkPeers("new/fresh.f4v", duration("test.flv"));
}
