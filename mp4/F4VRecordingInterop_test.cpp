// Recordings of the tags of an ffmpeg-made FLV, checked by ffprobe, decoded by ffmpeg and
// read back by the module's parser. CTest label "interop".

#include "mp4/CWriteStream.h"
#include "mp4/F4VWriter.h"
#include "mp4/FlvTags_test.h"
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4File.h"
#include "mp4/ShellCommand_test.h"
#include "mp4/SimpleZymSyncFileIo.h"
#include "mp4/StreamParseError.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace zym::mp4;
using Bytes = std::vector<uint8_t>;

namespace {

using zymtest::Result;
using zymtest::shell;

using Tag = zymtest::FlvTag;

// The text is parsed with atof, so output that does not begin with a number, including empty
// output, counts as 0 and is not reported as an error.
double probeNumber(const std::string& command) {
    return std::atof(shell(command).out.c_str());
}

// The framework builds a new fixture object for each test, so dir starts out empty every time and
// is filled by SetUp only once both programs have been found.
class F4VInterop : public testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp at once and the test body does not run. That happens before dir
        // is set, so a skipped test creates nothing on disk.
        for (const char* program : {"ffmpeg", "ffprobe"})
            if (shell(std::string("command -v ") + program).status != 0)
                GTEST_SKIP() << program << " is not installed: interop test skipped";
        // The process id keeps test processes running at the same time out of each other's
        // directory. Clearing it first removes what an earlier process with the same id may have
        // left.
        dir = fs::temp_directory_path() / ("f4v_interop_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        // After a skip dir is still empty and there is nothing to remove. The overload taking an
        // error code reports a failed removal through ec instead of throwing out of the teardown.
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    // The picture runs 10 s at 25 frames a second, which gives 250 video frames with a keyframe at
    // least every 50. The sound stops after 9.5 s, about 409 AAC frames of 1024 samples at 44100
    // Hz, so the two tracks differ in length and the tests can expect well over 300 tags.
    std::string makeFlv(const std::string& name) {
        const std::string flv = (dir / name).string();
        Result made = shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                            "testsrc=size=320x240:rate=25:duration=10 -f lavfi -i "
                            "sine=frequency=440:sample_rate=44100:duration=9.5 -c:v libx264 "
                            "-preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv '" +
                            flv + "'");
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // string, so a failure is noted here and the caller goes on with the path.
        EXPECT_EQ(made.status, 0) << made.out;
        return flv;
    }

    // Records the tags into path (continuing it when append is set); every write must be
    // taken. False when the append was refused.
    bool record(const std::vector<Tag>& tags, const std::string& path, bool append = false) {
        // The unnamed use is the point: opening the stream creates the file or empties an old one,
        // and it is closed again at the end of this statement. An append must keep the contents
        // and skips this.
        if (!append) std::ofstream create(path);
        SimpleZymSyncFileIo io;
        Mp4Settings settings;
        CWriteStream stream(&io, path.c_str());
        Mp4File modelFile(path, &io, 0, settings);
        Mp4BoxParser model(settings, &modelFile, nullptr);
        F4VWriter writer;
        if (append) {
            modelFile.open();
            try {
                // An append needs the model filled from the existing file before beginAppend sees
                // it. A new recording hands the writer an unparsed model instead.
                model.parse(0);
            } catch (const zym::streams::StreamParseError&) {
                // Leaving here means the write stream has not been opened yet, so a file that
                // cannot be parsed stays as it was.
                return false;
            }
            stream.open();
            // Writing has to start behind the existing data, so the position is set to the size of
            // the file before the writer takes over the stream.
            stream.setPosition(modelFile.getSize(true));
            if (!writer.beginAppend(&stream, nullptr, &model, settings)) return false;
        } else {
            EXPECT_TRUE(writer.beginNew(&stream, nullptr, &model, settings));
        }
        // Indexed by FLV tag type: 8 is audio, 9 video, 15 AMF3 data and 18 AMF0 data. A listed -1
        // marks a type the tests do not expect.
        const int kinds[32] = {-1,
                               -1,
                               -1,
                               -1,
                               -1,
                               -1,
                               -1,
                               -1,
                               F4VWriter::kAudio,
                               F4VWriter::kVideo,
                               -1,
                               -1,
                               -1,
                               -1,
                               -1,
                               F4VWriter::kAmf3Data,
                               -1,
                               -1,
                               F4VWriter::kAmf0Data};
        for (const Tag& t : tags) {
            // The table has 32 entries, so a larger type must not be used as an index and is
            // treated as unexpected. Such a tag fails the test but is left out of the recording,
            // and the loop carries on with the next one.
            const int kind = t.type < 32 ? kinds[t.type] : -1;
            EXPECT_GE(kind, 0);
            if (kind < 0) continue;
            EXPECT_TRUE(writer.write(t.payload.data(), t.timestamp, kind,
                                     static_cast<uint32_t>(t.payload.size())));
        }
        // Closing is part of the check, because the callers probe and parse the file only after
        // this function has returned.
        EXPECT_EQ(writer.close(), Quillet::kVOk);
        return true;
    }

    fs::path dir;
};

} // namespace

TEST_F(F4VInterop, RecordedFlvIsReadAsTheSource) {
    const std::string flv = makeFlv("test.flv");
    const std::vector<Tag> tags = zymtest::readFlvTags(flv);
    ASSERT_GT(tags.size(), 300u);
    const std::string rec = (dir / "rec.f4v").string();
    // The result is ignored because only an append can return false. Trouble in a new recording
    // shows up as failed expectations inside record.
    record(tags, rec);

    const Result codecs =
        shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + rec + "'");
    EXPECT_EQ(codecs.status, 0) << codecs.out;
    EXPECT_NE(codecs.out.find("h264"), std::string::npos) << codecs.out;
    EXPECT_NE(codecs.out.find("aac"), std::string::npos) << codecs.out;
    const std::string durationOf = "ffprobe -v error -show_entries format=duration -of csv=p=0 '";
    const double source = probeNumber(durationOf + flv + "'");
    const double recorded = probeNumber(durationOf + rec + "'");
    EXPECT_NEAR(recorded, source, 0.1) << "source " << source << " s, recording " << recorded;
    const std::string countOf = "ffprobe -v error -select_streams v -count_packets -show_entries "
                                "stream=nb_read_packets -of csv=p=0 '";
    // Equal packet counts show that no video frame was lost or doubled, which the duration check
    // with its 0.1 s tolerance could miss.
    EXPECT_EQ(probeNumber(countOf + rec + "'"), probeNumber(countOf + flv + "'"));

    // With -xerror ffmpeg stops with a failing status on a decoding error, and the null output
    // means that the file is only decoded, not converted.
    const Result decoded =
        shell("ffmpeg -hide_banner -loglevel error -xerror -i '" + rec + "' -f null -");
    EXPECT_EQ(decoded.status, 0) << decoded.out;

    SimpleZymSyncFileIo io;
    Mp4Settings settings;
    Mp4File file(rec, &io, 0, settings);
    file.open();
    Mp4BoxParser parser(settings, &file, nullptr);
    EXPECT_NO_THROW(parser.parse(0));
    // One video and one audio track are expected. The parse uses file and settings objects of its
    // own, so nothing remembered from the recording can help it.
    EXPECT_EQ(parser.getPlayableTracks().size(), 2u);
    EXPECT_TRUE(parser.isAppendable());
}

TEST_F(F4VInterop, AppendedRecordingLastsAsLongAsBoth) {
    const std::vector<Tag> tags = zymtest::readFlvTags(makeFlv("test.flv"));
    ASSERT_GT(tags.size(), 300u);
    const std::string rec = (dir / "rec.f4v").string();
    record(tags, rec);
    const std::string durationOf = "ffprobe -v error -show_entries format=duration -of csv=p=0 '";
    const double once = probeNumber(durationOf + rec + "'");
    // Both calls feed the same tags with the same timestamps, so the doubled duration below shows
    // that the second pass was placed after the first and not on top of it.
    ASSERT_TRUE(record(tags, rec, true));
    const double twice = probeNumber(durationOf + rec + "'");
    EXPECT_NEAR(twice, 2 * once, 0.15) << "one recording " << once << " s, appended " << twice;
    const std::string countOf = "ffprobe -v error -select_streams v -count_packets -show_entries "
                                "stream=nb_read_packets -of csv=p=0 '";
    // Two passes of 250 frames each, from 10 s at 25 frames a second.
    EXPECT_EQ(probeNumber(countOf + rec + "'"), 500);
    const Result decoded =
        shell("ffmpeg -hide_banner -loglevel error -xerror -i '" + rec + "' -f null -");
    EXPECT_EQ(decoded.status, 0) << decoded.out;
}

TEST_F(F4VInterop, AppendToAnotherWritersFileIsRefusedAndChangesNothing) {
    const std::vector<Tag> tags = zymtest::readFlvTags(makeFlv("test.flv"));
    const std::string other = (dir / "other.mp4").string();
    // The streams are copied, not encoded again, into a fragmented MP4 whose opening moov
    // describes no samples. The content is therefore the same as in the other tests and only the
    // file layout differs.
    Result made =
        shell("ffmpeg -hide_banner -loglevel error -y -i '" + (dir / "test.flv").string() +
              "' -c copy -movflags +frag_keyframe+empty_moov+default_base_moof '" + other + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    // Reading from standard input keeps the file name out of the output, so the two results can be
    // compared as whole strings.
    const Result before = shell("sha256sum < '" + other + "'");
    // The refusal may come from the parser's exception or from beginAppend. The test accepts
    // either, as long as the bytes stay the same.
    EXPECT_FALSE(record(tags, other, true));
    EXPECT_EQ(shell("sha256sum < '" + other + "'").out, before.out);
}
