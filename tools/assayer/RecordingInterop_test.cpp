// Recordings made through the stream context from the tags of an ffmpeg-made FLV: played
// while they grow, then checked by assayer, ffprobe and ffmpeg. CTest label "interop".

#include "mp4/FileBoxes_test.h"
#include "mp4/FlvTags_test.h"
#include "mp4/Mp4Data.h"
#include "mp4/ShellCommand_test.h"
#include "mp4/SimpleZymSyncFileIo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

// Output that does not start with a number gives 0, so a failed ffprobe shows up as a wrong
// duration in the comparison.
double number(const std::string& command) {
    return std::atof(shell(command).out.c_str());
}

// A file that cannot be opened gives an empty vector, not an error.
Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using Tag = zymtest::FlvTag;

// Answers each config lookup with -1 and keeps the notices. One object serves all contexts of a
// test, so the lines add up across them.
class Notices : public IMp4ConfigSource {
public:
    int getConfig(const char*, char*, uint32_t) override { return -1; }
    void notice(const char* text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

// Counts what a segment delivers: messages, and among them the AVC and AAC frames.
class Counter : public ISegmentHolder {
public:
    bool addMessage(uint16_t type, const uint8_t* data, uint32_t size,
                    uint32_t timestamp) override {
        ++messages;
        if (type == 8) ++audio;
        if (type == 9) ++video;
        // In FLV audio and video tags with AAC and AVC, the second byte is 1 for coded frames and
        // 0 for the decoder configuration. Leaving the latter out makes the counts comparable with
        // ffprobe's packets. The size test comes first because a one-byte message has no second
        // byte.
        const bool frame = size > 1 && data[1] == 1;
        if (type == 8 && frame) ++audioFrames;
        if (type == 9 && frame) ++videoFrames;
        last = timestamp;
        return true;
    }
    void setSegmentInfo(uint32_t, uint64_t) override {}
    uint64_t messages = 0, audio = 0, video = 0, audioFrames = 0, videoFrames = 0;
    uint32_t last = 0;
};

// Makes one FLV file with ffmpeg per test and keeps its tags in memory as the input of the
// recordings. The tests feed them to a recording context, let it go out of scope, and then judge
// the file on disk with the helpers below.
class InteropRecording : public testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"ffmpeg", "ffprobe"})
            if (shell(std::string("command -v ") + program).status != 0)
                GTEST_SKIP() << program << " is not installed: interop test skipped";
        // The process id keeps test processes that run at the same time out of each other's files;
        // leftovers under the same name are removed first.
        dir = fs::temp_directory_path() / ("recording_interop_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Counter recognises audio and video by types 8 and 9 and takes each message as one tag,
        // so they have to arrive singly.
        settings.aggregationEnabled = false;
        const Result made =
            shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                  "testsrc=size=320x240:rate=25:duration=10 -f lavfi -i "
                  "sine=frequency=440:sample_rate=44100:duration=9.5 -c:v libx264 -preset "
                  "veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv '" +
                  path("test.flv") + "'");
        ASSERT_EQ(made.status, 0) << made.out;
        tags = zymtest::readFlvTags(path("test.flv"));
        // 10 s at 25 frames per second give about 250 video tags, and 9.5 s of AAC at 1024 samples
        // a frame about 410 audio tags. The tests index into the halves of this list, so it must
        // not be short.
        ASSERT_GT(tags.size(), 300u);
    }
    void TearDown() override {
        std::error_code ec;
        // TearDown also runs after a skipped SetUp, when dir is still empty and there is nothing
        // to remove.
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
        // With segments 0 to 49 and 50 to 99 the index goes 0, 50, 100. A lookup that fails ends
        // the loop early, and the comparison after it reports the gap.
        while (index <= all.lastIndex && data.findSegmentByIndex(index, s)) {
            EXPECT_TRUE(data.readSegment(s, counter)) << "segment at " << index;
            index = s.lastIndex + 1;
        }
        EXPECT_EQ(index, all.lastIndex + 1);
    }

    // Frames of the video and the audio stream as ffprobe reads them.
    std::pair<uint64_t, uint64_t> probeFrames(const std::string& name) {
        const Result r = shell("ffprobe -v error -count_packets -show_entries "
                               "stream=codec_type,nb_read_packets -of csv=p=0 '" +
                               path(name) + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        std::pair<uint64_t, uint64_t> frames{0, 0};
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            // Lines look like "video,250"; both prefixes are six characters long, so the number
            // starts at 6. A stream that is absent keeps its 0.
            if (line.rfind("video,", 0) == 0) frames.first = std::stoull(line.substr(6));
            if (line.rfind("audio,", 0) == 0) frames.second = std::stoull(line.substr(6));
        }
        return frames;
    }

    // Frames of the video and the audio track as the stream context plays the whole file.
    std::pair<uint64_t, uint64_t> playedFrames(const std::string& name) {
        // A new context in play mode for each call, so the result depends on what is on disk and
        // not on a recorder's memory.
        Mp4Data play(path(name), &notices, 0, &io, settings);
        EXPECT_EQ(play.open(), 0);
        Counter counter;
        // A file without messages has no last index, and 0 - 1 would not be one; the counts then
        // stay 0.
        if (play.getMessageCount() > 0)
            readRange(play, {0, play.getMessageCount() - 1, 0, 0}, counter);
        return {counter.videoFrames, counter.audioFrames};
    }

    double duration(const std::string& name) {
        return number("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path(name) +
                      "'");
    }

    // Expected is in seconds. The callers let the recording context go out of scope first, so that
    // what it writes on closing is part of the file judged here.
    void checkPeers(const std::string& name, double expected) {
        const Result checked =
            shell("cd '" + dir.string() + "' && '" ZYM_ASSAYER_PATH "' -n '" + name + "'");
        EXPECT_EQ(checked.status, 0) << checked.out;
        // The tool runs inside dir and gets the relative name, which is how the name appears in
        // its pass line.
        EXPECT_NE(checked.out.find(name + " passed"), std::string::npos) << checked.out;
        const Result codecs = shell(
            "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path(name) + "'");
        EXPECT_EQ(codecs.status, 0) << codecs.out;
        EXPECT_NE(codecs.out.find("h264"), std::string::npos) << codecs.out;
        EXPECT_NE(codecs.out.find("aac"), std::string::npos) << codecs.out;
        EXPECT_NEAR(duration(name), expected, 0.15);
        // With -xerror ffmpeg stops with a failure at an error instead of decoding past it; the
        // null output throws the frames away.
        const Result decoded =
            shell("ffmpeg -hide_banner -loglevel error -xerror -i '" + path(name) + "' -f null -");
        EXPECT_EQ(decoded.status, 0) << decoded.out;
    }

    fs::path dir;
    Mp4Settings settings;
    // Contexts get pointers to io and notices. As members of the fixture both outlive the contexts
    // that a test body creates.
    SimpleZymSyncFileIo io;
    Notices notices;
    std::vector<Tag> tags;
};

} // namespace

TEST_F(InteropRecording, PlayedWhileGrowingThenPassesThePeers) {
    const double source = duration("test.flv");
    {
        // SetUp creates only dir, so the folder "rec" has to come from the recorder.
        Mp4Data data(path("rec/live.f4v"), &notices, Mp4Data::kModeRecord, &io, settings);
        ASSERT_EQ(data.open(), 0);
        SegmentRange range;
        // Nothing is recorded yet, so there is no range to play.
        EXPECT_FALSE(data.getRecordedRange(range));

        // Half recorded: everything flushed so far plays, up to about the half's time.
        const size_t half = tags.size() / 2;
        feed(data, tags, 0, half);
        ASSERT_TRUE(data.getRecordedRange(range));
        EXPECT_EQ(range.firstIndex, 0u);
        Counter first;
        readRange(data, range, first);
        // Indexes start at 0 and each stands for one message: a last index of 299 means 300
        // messages, none lost or delivered twice.
        EXPECT_EQ(first.messages, range.lastIndex + 1);
        // Half of the tags holds about 125 video and 205 audio tags; 100 leaves room for those not
        // yet flushed.
        EXPECT_GT(first.video, 100u);
        EXPECT_GT(first.audio, 100u);
        EXPECT_LE(first.last, tags[half - 1].timestamp);
        // Playback may lag less than one second behind the last tag fed. The second is added on
        // the left because subtracting it from an unsigned timestamp could wrap.
        EXPECT_GT(first.last + 1000, tags[half - 1].timestamp);

        // The rest: the new range goes on where the first ended.
        feed(data, tags, half, tags.size());
        SegmentRange grown;
        ASSERT_TRUE(data.getRecordedRange(grown));
        EXPECT_EQ(grown.firstIndex, 0u);
        EXPECT_GT(grown.lastIndex, range.lastIndex);
        SegmentRange rest;
        // The lookup starts one past the old range. A segment that began earlier would deliver
        // messages twice and push the sums below too high.
        ASSERT_TRUE(data.findSegmentByIndex(range.lastIndex + 1, rest));
        Counter second;
        EXPECT_TRUE(data.readSegment(rest, second));
        EXPECT_EQ(second.messages, rest.lastIndex - rest.firstIndex + 1);
        // One segment has to reach within a second of the last tag, so all that was added since
        // the first read comes in a single read.
        EXPECT_GE(second.last + 1000, tags.back().timestamp);
        // Both halves together hold every audio and video tag.
        size_t sourceAudio = 0, sourceVideo = 0;
        for (const Tag& t : tags) {
            sourceAudio += t.type == 8;
            sourceVideo += t.type == 9;
        }
        // EXPECT_NEAR compares doubles, hence the casts. A difference of up to 2 tags of each type
        // is accepted.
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
    // Taken before the append changes the file; the doubled length is measured against this
    // recording, not against the source.
    const double once = duration("rec.f4v");
    checkPeers("rec.f4v", duration("test.flv"));
    {
        Mp4Data data(rec, &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend, &io, settings);
        ASSERT_EQ(data.open(), 0);
        // The same tags come again with timestamps from the start. Only an append that moves them
        // behind the first recording turns about 10 s into 20 s.
        feed(data, tags, 0, tags.size());
        // Ends the recording explicitly, while the first one was ended by its destructor alone;
        // both ways must leave a complete file.
        data.stopRecording();
    }
    checkPeers("rec.f4v", 2 * once);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(notices.lines.empty()) << notices.lines.front();

    // The appended file is read whole by the stream context.
    Mp4Data play(rec, &notices, 0, &io, settings);
    ASSERT_EQ(play.open(), 0);
    // getDuration() counts in milliseconds, ffprobe in seconds.
    EXPECT_NEAR(play.getDuration() / 1000.0, 2 * once, 0.15);
}

TEST_F(InteropRecording, AppendToAnotherWritersFileIsRefusedAndChangesNothing) {
    const Result made = shell("ffmpeg -hide_banner -loglevel error -y -i '" + path("test.flv") +
                              "' -c copy '" + path("other.mp4") + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    // Taken before the context opens the file, to compare byte for byte afterwards.
    const Bytes before = readAll(path("other.mp4"));
    {
        Mp4Data data(path("other.mp4"), &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend, &io,
                     settings);
        // A refused open returns 1, and the context must then also turn down a write instead of
        // starting a file of its own.
        EXPECT_EQ(data.open(), 1);
        EXPECT_FALSE(data.writeMessage(tags[0].type, tags[0].payload.data(),
                                       static_cast<uint32_t>(tags[0].payload.size()), 0));
    }
    // Read after the block, so that a write made by the context's destructor would be noticed too.
    EXPECT_EQ(readAll(path("other.mp4")), before);
    ASSERT_EQ(notices.lines.size(), 1u);
    // The notice carries the bare file name without its folder.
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
        // Append mode on a path whose file and folder are both missing; the result must pass the
        // same checks as a plain recording.
        Mp4Data data(path("new/fresh.f4v"), &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend,
                     &io, settings);
        ASSERT_EQ(data.open(), 0);
        feed(data, tags, 0, tags.size());
    }
    checkPeers("new/fresh.f4v", duration("test.flv"));
}

// A recording cut by a crash inside its last fragment, in its media data or its moof, or
// inside the header of either: assayer fails it with the one truncation error, every
// complete fragment before the cut plays, as many frames as ffprobe reads, and an append
// goes on after them.
TEST_F(InteropRecording, CrashedRecordingPlaysItsWholeFragmentsAndTakesAnAppend) {
    // Played while recorded, so that each reader flush ends a fragment.
    const std::string rec = path("rec.f4v");
    {
        Mp4Data data(rec, &notices, Mp4Data::kModeRecord, &io, settings);
        ASSERT_EQ(data.open(), 0);
        SegmentRange range;
        // About 660 tags make seven rounds, the last with some 60; std::min keeps that one inside
        // the list. Asking for the range after each round is what forces the flush.
        for (size_t from = 0; from < tags.size(); from += 100) {
            feed(data, tags, from, std::min(from + 100, tags.size()));
            ASSERT_TRUE(data.getRecordedRange(range));
        }
    }
    // Read after the context is gone, so the fragment written on closing is included.
    const Bytes whole = readAll(rec);
    // The fragment before the one that closing wrote: a flush's worth of frames.
    const auto boxes = zymtest::topLevelBoxes(whole);
    ASSERT_GE(boxes.size(), 8u);
    // The mdat stands before the moof that describes it. A cut in either one therefore loses the
    // same fragment, which is why all the cuts below must play the same frames.
    ASSERT_EQ(boxes[boxes.size() - 3].second, "moof");
    ASSERT_EQ(boxes[boxes.size() - 4].second, "mdat");
    const size_t mdat = boxes[boxes.size() - 4].first;
    const size_t moof = boxes[boxes.size() - 3].first;
    // The start of the following box is where the moof ends.
    const size_t end = boxes[boxes.size() - 2].first;
    // Frame counts of the uncut file, against which the losses and the appended files are
    // measured.
    const auto recorded = playedFrames("rec.f4v");
    // ffprobe refuses a file whose last moof is cut inside its runs; the other cuts it reads.
    const struct {
        const char* name;
        // Number of bytes kept. With 5 bytes of the moof, its size field and one letter of its
        // type remain; 12 bytes of the mdat go beyond a plain 8-byte header and end inside the
        // 16-byte form with a 64-bit size.
        size_t at;
        bool probed;
    } cuts[] = {
        {"inside the last mdat", (mdat + moof) / 2, true},
        {"inside the last moof", (moof + end) / 2, false},
        {"inside the last moof's header", moof + 5, true},
        {"inside the last mdat's header", mdat + 12, true},
    };
    std::pair<uint64_t, uint64_t> before{0, 0};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.name);
        {
            // The previous round's append made this file longer, so it is truncated first. The
            // block closes the stream before another process reads the file.
            std::ofstream out(path("cut.f4v"), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(whole.data()),
                      static_cast<std::streamsize>(cut.at));
        }
        const Result checked =
            shell("cd '" + dir.string() + "' && '" ZYM_ASSAYER_PATH "' -n -w cut.f4v");
        EXPECT_EQ(checked.status, 1) << checked.out;
        EXPECT_NE(checked.out.find("Error:\t-117\t"), std::string::npos) << checked.out;
        EXPECT_EQ(checked.out.find("Warning:"), std::string::npos) << checked.out;

        // The fragments before the cut one play, whatever part of it is cut.
        const auto played = playedFrames("cut.f4v");
        // The first cut sets the reference for the others; a video count of 0 means that it is not
        // set yet.
        if (before.first == 0) before = played;
        EXPECT_EQ(played, before);
        // Where ffprobe refuses the file there is no count to compare with.
        if (cut.probed) {
            EXPECT_EQ(probeFrames("cut.f4v"), played);
        }
        EXPECT_LT(played.first, recorded.first);
        // A flush of 100 tags holds about 38 video frames, so a loss of 60 or more would mean that
        // earlier fragments were dropped as well.
        EXPECT_GT(played.first + 60, recorded.first) << "all but the last fragments";

        {
            Mp4Data data(path("cut.f4v"), &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend,
                         &io, settings);
            // Unlike another writer's file, a damaged recording of this writer is accepted for
            // appending, and without a notice, as the check after the loop confirms.
            ASSERT_EQ(data.open(), 0);
            feed(data, tags, 0, tags.size());
        }
        const Result appended =
            shell("cd '" + dir.string() + "' && '" ZYM_ASSAYER_PATH "' -n -w cut.f4v");
        EXPECT_EQ(appended.status, 0) << appended.out;
        const auto both = playedFrames("cut.f4v");
        // Compared for each cut, also the one ffprobe refused before: after the append no broken
        // moof may be in its way.
        EXPECT_EQ(both, probeFrames("cut.f4v"));
        // The cut fragment adds nothing. If 228 of 250 frames played before, the file must now
        // hold 478.
        EXPECT_EQ(both.first, played.first + recorded.first);
        const Result decoded = shell("ffmpeg -hide_banner -loglevel error -xerror -i '" +
                                     path("cut.f4v") + "' -f null -");
        EXPECT_EQ(decoded.status, 0) << decoded.out;
    }
    EXPECT_TRUE(notices.lines.empty()) << notices.lines.front();
}
