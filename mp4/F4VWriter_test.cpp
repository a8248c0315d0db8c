/*
 * Feeds small synthetic audio, video and data messages to the writer and judges the outcome mainly
 * by parsing the finished file with a fresh parser, so that the bytes on disk are tested and not
 * the writer's own state. A test sets up a recording in a temporary directory, writes messages
 * with rising timestamps, closes or flushes, and then compares track, sample, duration and
 * description counts. Appending goes the other way round: an existing file is parsed first, and
 * that parser is handed to the writer. Captured log texts show which messages were dropped or
 * refused.
 */
#include "mp4/CWriteStream.h"
#include "mp4/F4VWriter.h"
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4File.h"
#include "mp4/RecordingTestSupport_test.h"
#include "mp4/SimpleZymSyncFileIo.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace zym::mp4;

using zym::mp4::test::CapturedLog;
using Bytes = std::vector<uint8_t>;

namespace {

struct TempDir {
    TempDir() {
        // mkdtemp replaces the X characters in place, so the name has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/f4vwXXXXXX";
        path = mkdtemp(name);
    }
    // Removes the directory with its contents. The tests declare their TempDir first, so it is
    // destroyed last, after the objects that use files inside it.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char* name) const { return path + "/" + name; }
    std::string path;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A recording into a real file, with its own model parser as the stream context has.
struct Recording {
    // The empty file is created before the stream and the model's Mp4File are made for it. The
    // model parser has parsed nothing at this point; it is filled by the writer, or by a parse
    // that the test makes itself.
    explicit Recording(const std::string& path) : path(path) {
        { std::ofstream create(path); }
        stream = std::make_unique<CWriteStream>(&io, path.c_str());
        modelFile = std::make_unique<Mp4File>(path, &io, 0, settings);
        model = std::make_unique<Mp4BoxParser>(settings, modelFile.get(), nullptr);
        writer.beginNew(stream.get(), &log, model.get(), settings);
    }
    bool write(int kind, uint32_t ts, const Bytes& payload) {
        // An empty payload may yield a null data pointer, which the writer accepts because the
        // length is then 0.
        return writer.write(payload.data(), ts, kind, static_cast<uint32_t>(payload.size()));
    }
    uint32_t close() {
        // The writer has to finish first, since closing still puts held samples into the file
        // through the stream. Only then is the stream released, so that a reader opens a finished
        // file.
        const uint32_t status = writer.close();
        stream.reset();
        return status;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : log.lines)
            out.push_back(l.text);
        return out;
    }
    std::string path;
    Mp4Settings settings;
    SimpleZymSyncFileIo io;
    CapturedLog log;
    std::unique_ptr<CWriteStream> stream;
    std::unique_ptr<Mp4File> modelFile;
    std::unique_ptr<Mp4BoxParser> model;
    // Declared last and therefore destroyed first, while the log, the model and the stream member
    // it was bound to still exist.
    F4VWriter writer;
};

// The file read back by the module's own parser.
struct ReadBack {
    explicit ReadBack(const std::string& path) {
        file = std::make_unique<Mp4File>(path, &io, 0, settings);
        file->open();
        parser = std::make_unique<Mp4BoxParser>(settings, file.get(), nullptr);
        parser->parse(0);
    }
    Mp4Track* track(uint32_t id) {
        // Looks for the id and not the index, because the two differ when a track is absent: a
        // recording of audio alone has one track, and its id is 2. Null means that the file has no
        // such track.
        for (uint32_t i = 0; i < parser->trackCount(); ++i)
            if (parser->track(i)->trackId == id) return parser->track(i);
        return nullptr;
    }
    // Samples and the sum of their durations over every fragment of the track.
    std::pair<uint64_t, uint64_t> samples(Mp4Track& t) {
        uint64_t count = 0, duration = 0;
        for (TrackFragment& f : t.fragments) {
            // The runs are loaded on demand, so they have to be fetched before the loop below can
            // count anything.
            f.loadRuns();
            for (const TrackRun& r : f.runs) {
                count += r.sampleCount;
                for (uint32_t d : r.durations)
                    duration += d;
            }
        }
        return {count, duration};
    }
    Mp4Settings settings;
    SimpleZymSyncFileIo io;
    std::unique_ptr<Mp4File> file;
    std::unique_ptr<Mp4BoxParser> parser;
};

// The first five bytes are the FLV part: key frame with codec 7, packet type 0 for a
// configuration, and a zero composition time. The avcC record follows, with profile 0x42, level
// 0x1E at index 8, one SPS of 4 bytes and one PPS of 2 bytes.
const Bytes kAvcHeader = {0x17, 0, 0,    0,    0,    1,    0x42, 0xC0, 0x1E, 0xFF, 0xE1,
                          0,    4, 0x67, 0x42, 0xC0, 0x1E, 1,    0,    2,    0x68, 0xCE};

// An AVC NAL-unit packet holding one slice of the class.
Bytes avcFrame(char kind) {
    // P and B frames share the FLV byte 0x27 and the NAL byte 0x41, and the composition time is
    // zero for all three classes. The slice header is thus the only place where a B-frame can be
    // told from a P-frame.
    const bool key = kind == 'I';
    const uint8_t nal = key ? 0x65 : 0x41;
    // first_mb_in_slice 0, then slice_type: I 7, P 0, B 1.
    const uint8_t header = kind == 'I' ? 0x88 : kind == 'P' ? 0xC0 : 0xA0;
    // After the first two bytes come three bytes of composition time and the four-byte NAL length.
    // That length is 4: the NAL byte, the slice header and two filler bytes.
    return {
        static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 4, nal, header, 0x11, 0x22};
}

Bytes amf0Name(const std::string& name) {
    // An AMF0 string is the marker 2, a 16-bit big-endian length and the characters, so
    // "onCuePoint" starts with 2, 0, 10. The high length byte is fixed at 0, which limits names to
    // 255 characters.
    Bytes b = {2, 0, static_cast<uint8_t>(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

} // namespace

TEST(F4VWriter, RecordsAvcAacAndDataIntoFragmentsThatReadBack) {
    TempDir dir;
    // The value is an AMF0 ECMA array of two numbers. The doubles starting with 0x4084 and 0x407E
    // are 640 and 480, the width and height expected of the video description below.
    Recording r(dir.file("rec.f4v"));
    // onMetaData: not recorded, its size becomes the video description's.
    const Bytes metadata =
        cat({amf0Name("onMetaData"),
             Bytes{8,    0, 0,    0,    2, 0, 5, 'w', 'i', 'd', 't', 'h', 0,   0x40,
                   0x84, 0, 0,    0,    0, 0, 0, 0,   6,   'h', 'e', 'i', 'g', 'h',
                   't',  0, 0x40, 0x7E, 0, 0, 0, 0,   0,   0,   0,   0,   9}});
    ASSERT_TRUE(r.write(F4VWriter::kAmf0Data, 0, metadata));
    ASSERT_TRUE(r.write(F4VWriter::kVideo, 0, kAvcHeader));
    // The configuration 0x1210 stands for AAC-LC, frequency index 4, which is 44100 Hz, and two
    // channels. The sample rate check further down relies on it.
    ASSERT_TRUE(r.write(F4VWriter::kAudio, 0, {0xAF, 0, 0x12, 0x10}));
    // Decode order of a stream with B-frames: I P B B P B B ..., 25 frames a second.
    const std::string pattern = "IPBB";
    const int frames = 130;
    const int audioFrames = 226; // 1024 samples at 44100 Hz: ~23.2 ms each
    int audioSent = 0;
    for (int i = 0; i < frames; ++i) {
        const uint32_t ts = static_cast<uint32_t>(i * 40);
        // Sends the audio frames that are due up to the time of this video frame, which
        // interleaves the two as a live source would. The last video frame is at 5160 ms, so audio
        // frames 0 to 222 go out, 223 in all. The limit of 226 is not reached, hence the later
        // comparison with audioSent.
        while (audioSent < audioFrames && audioSent * 1024 * 1000 / 44100 <= static_cast<int>(ts)) {
            const uint32_t ats = static_cast<uint32_t>(audioSent * 1024 * 1000 / 44100);
            ASSERT_TRUE(r.write(F4VWriter::kAudio, ats, {0xAF, 1, 0x21, 0x10, 0x04, 0x60}));
            ++audioSent;
        }
        ASSERT_TRUE(r.write(F4VWriter::kVideo, ts, avcFrame(pattern[i % pattern.size()])));
        if (i == 60) {
            ASSERT_TRUE(r.write(F4VWriter::kAmf0Data, ts, amf0Name("onCuePoint")));
        }
    }
    // A backward timestamp is dropped; unknown codecs are refused.
    EXPECT_TRUE(r.write(F4VWriter::kVideo, 100, avcFrame('P')));
    // The low nibble 3 is not a codec the writer takes, and the audio byte 0x10 below lies under
    // the accepted range. The empty video message is accepted without a log line, so exactly three
    // texts are expected. None of these four messages may change the sample counts.
    EXPECT_FALSE(r.write(F4VWriter::kVideo, 6000, {0x23, 0}));
    EXPECT_FALSE(r.write(F4VWriter::kAudio, 6000, {0x10, 0}));
    EXPECT_TRUE(r.write(F4VWriter::kVideo, 6000, {}));
    EXPECT_EQ(r.close(), Quillet::kVOk);
    EXPECT_EQ(r.texts(), (std::vector<std::string>{"\tBackward timestamp packet has been dropped",
                                                   "\tReceived an video packet of unknown type.",
                                                   "\tReceived an audio packet of unknown type."}));
    // The model got the three tracks on their first samples.
    EXPECT_EQ(r.model->trackCount(), 3u);

    ReadBack b(dir.file("rec.f4v"));
    ASSERT_EQ(b.parser->trackCount(), 3u);
    EXPECT_TRUE(b.parser->fragmented);
    EXPECT_TRUE(b.parser->isAppendable());
    EXPECT_GE(b.parser->lastFragmentNumber, 2u) << "cut at the key frame after 20";

    Mp4Track* video = b.track(1);
    ASSERT_NE(video, nullptr);
    ASSERT_EQ(video->descriptions.size(), 1u);
    EXPECT_EQ(video->descriptions[0].format, fourCc("avc1"));
    EXPECT_EQ(video->descriptions[0].width, 640);
    EXPECT_EQ(video->descriptions[0].height, 480);
    const auto [videoSamples, videoDuration] = b.samples(*video);
    EXPECT_EQ(videoSamples, static_cast<uint64_t>(frames));
    // A duration is the distance to the next sample, and the last one has no next. It repeats the
    // 40 ms before it, which makes 130 * 40 = 5200.
    EXPECT_EQ(videoDuration, static_cast<uint64_t>(frames) * 40) << "the last keeps 40 ms";
    EXPECT_EQ(video->mediaDuration, static_cast<uint64_t>(frames) * 40);
    ASSERT_NE(video->editList, nullptr);
    ASSERT_EQ(video->editList->entries.size(), 2u);
    // A media time of -1 marks an empty edit, the gap before the track starts. The second entry is
    // the one that covers the media itself.
    EXPECT_EQ(video->editList->entries[0].mediaTime, -1);
    EXPECT_EQ(video->editList->entries[1].segmentDuration, static_cast<uint64_t>(frames) * 40);

    Mp4Track* audio = b.track(2);
    ASSERT_NE(audio, nullptr);
    ASSERT_EQ(audio->descriptions.size(), 1u);
    EXPECT_EQ(audio->descriptions[0].format, fourCc("mp4a"));
    EXPECT_EQ(audio->descriptions[0].sampleRate, 44100);
    EXPECT_EQ(b.samples(*audio).first, static_cast<uint64_t>(audioSent));

    Mp4Track* data = b.track(3);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->descriptions.size(), 1u);
    EXPECT_EQ(data->descriptions[0].format, fourCc("amf0"));
    EXPECT_EQ(b.samples(*data).first, 1u);
    EXPECT_EQ(b.parser->movieDuration, static_cast<uint64_t>(frames) * 40);
}

TEST(F4VWriter, OneVideoMessageIsWrittenAtCloseWithDurationZero) {
    TempDir dir;
    Recording r(dir.file("one.f4v"));
    ASSERT_TRUE(r.write(F4VWriter::kVideo, 500, {0x12, 0xAA, 0xBB}));
    EXPECT_EQ(r.close(), Quillet::kVOk);
    ReadBack b(dir.file("one.f4v"));
    Mp4Track* video = b.track(1);
    ASSERT_NE(video, nullptr);
    ASSERT_EQ(video->descriptions.size(), 1u);
    EXPECT_EQ(video->descriptions[0].format, fourCc("H263"));
    const auto [count, duration] = b.samples(*video);
    EXPECT_EQ(count, 1u);
    // A sample is held until the next timestamp gives its length. Here close comes first and there
    // is no earlier duration to repeat, so the sample is written with 0.
    EXPECT_EQ(duration, 0u);
    ASSERT_NE(video->editList, nullptr);
    EXPECT_EQ(video->editList->entries[0].segmentDuration, 500u) << "the leading gap";
}

// Audio alone: runs every 20 samples, a new description and a cut when the format changes.
TEST(F4VWriter, AudioOnlyRecordingCutsOnAFormatChange) {
    TempDir dir;
    Recording r(dir.file("mp3.f4v"));
    // The high nibble 2 of 0x2F is MP3 and its rate bits 3 mean 44100 Hz. In 0x2B the rate bits
    // are 2, which is 22050 Hz. The codec stays the same, so the rate alone has to bring about the
    // second description.
    for (uint32_t i = 0; i < 50; ++i)
        ASSERT_TRUE(r.write(F4VWriter::kAudio, i * 26, {0x2F, 0xFF, 0xFB, 0x90}));
    for (uint32_t i = 50; i < 60; ++i)
        ASSERT_TRUE(r.write(F4VWriter::kAudio, i * 26, {0x2B, 0xFF, 0xFB, 0x90})); // 22 kHz
    ASSERT_TRUE(r.write(F4VWriter::kAudio, 60 * 26, {}));                          // an ender
    EXPECT_EQ(r.close(), Quillet::kVOk);
    ReadBack b(dir.file("mp3.f4v"));
    Mp4Track* audio = b.track(2);
    ASSERT_NE(audio, nullptr);
    ASSERT_EQ(audio->descriptions.size(), 2u);
    EXPECT_EQ(audio->descriptions[0].format, fourCc(".mp3"));
    EXPECT_EQ(audio->descriptions[0].sampleRate, 44100);
    EXPECT_EQ(audio->descriptions[1].sampleRate, 22050);
    const auto [count, duration] = b.samples(*audio);
    // The empty message at 1560 adds no sample. It only ends the one at 1534, giving it 26 ms and
    // the track a total of 60 * 26 = 1560.
    EXPECT_EQ(count, 60u);
    EXPECT_EQ(duration, 60u * 26);
    ASSERT_GE(audio->fragments.size(), 2u);
    // Description indexes count from 1, so 2 is the 22050 Hz entry that came last.
    EXPECT_EQ(audio->fragments.back().descriptionIndex, 2u);
    EXPECT_EQ(audio->fragments.front().descriptionIndex, 1u);
}

// A recorder killed in the middle leaves every fragment written before readable.
TEST(F4VWriter, RecordingKilledMidwayKeepsItsCompleteFragments) {
    TempDir dir;
    const std::string path = dir.file("killed.f4v");
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Recording r(path);
        r.write(F4VWriter::kVideo, 0, kAvcHeader);
        r.write(F4VWriter::kAudio, 0, {0xAF, 0, 0x12, 0x10});
        for (int i = 0; i < 1000; ++i) {
            const auto ts = static_cast<uint32_t>(i * 40);
            r.write(F4VWriter::kAudio, ts, {0xAF, 1, 0x21, 0x10, 0x04, 0x60});
            r.write(F4VWriter::kVideo, ts, avcFrame("IPBB"[i % 4]));
            // SIGKILL cannot be caught, so neither close nor a destructor runs, and the temporary
            // directory stays for the parent to read. The signal comes after frame 437 was handed
            // over, which makes 438 video frames at most.
            if (i == 437) ::kill(::getpid(), SIGKILL);
        }
        // Reached only if the signal did not end the child. _exit keeps the child from running the
        // rest of the test program, and the parent then fails on WIFSIGNALED.
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    ReadBack b(path);
    ASSERT_EQ(b.parser->trackCount(), 2u);
    EXPECT_GE(b.parser->lastFragmentNumber, 4u);
    Mp4Track* video = b.track(1);
    ASSERT_NE(video, nullptr);
    const int64_t fileSize = b.file->getSize();
    uint64_t samples = 0;
    for (TrackFragment& f : video->fragments) {
        f.loadRuns();
        for (const TrackRun& run : f.runs) {
            // Samples of a run lie back to back from this offset, so adding up the sizes gives the
            // end of each one. With an offset of 1000 and sizes 100 and 50 the ends are 1100 and
            // 1150, and none may lie beyond the end of the file.
            int64_t at = static_cast<int64_t>(f.baseDataOffset) + run.dataOffset;
            for (uint32_t size : run.sizes) {
                at += size;
                ASSERT_LE(at, fileSize);
            }
            samples += run.sampleCount;
        }
    }
    // Frames that had not yet reached a complete fragment are lost with the process. The lower
    // bound leaves room for them, while the upper one is the number of frames sent.
    EXPECT_GT(samples, 300u);
    EXPECT_LE(samples, 438u);
}

namespace {

// Frames of a stream with B-frames and AAC beside them, from timestamp 0.
void recordAvcAndAac(Recording& r, int frames) {
    // A failed ASSERT leaves only this helper and not the calling test, which goes on to its own
    // checks.
    ASSERT_TRUE(r.write(F4VWriter::kVideo, 0, kAvcHeader));
    ASSERT_TRUE(r.write(F4VWriter::kAudio, 0, {0xAF, 0, 0x12, 0x10}));
    for (int i = 0; i < frames; ++i) {
        // Audio and video both advance by 40 ms per step, so N steps give N samples in each track
        // and a duration of N * 40.
        const auto ts = static_cast<uint32_t>(i * 40);
        ASSERT_TRUE(r.write(F4VWriter::kAudio, ts, {0xAF, 1, 0x21, 0x10, 0x04, 0x60}));
        ASSERT_TRUE(r.write(F4VWriter::kVideo, ts, avcFrame("IPBB"[i % 4])));
    }
}

// An append as the stream context makes it: parse, check, position at the end, resume.
struct Append {
    explicit Append(const std::string& path) : path(path) {
        file = std::make_unique<Mp4File>(path, &io, 0, settings);
        file->open();
        parser = std::make_unique<Mp4BoxParser>(settings, file.get(), nullptr);
        parser->parse(0);
        stream = std::make_unique<CWriteStream>(&io, path.c_str());
        stream->open();
        stream->setPosition(file->getSize(true));
    }
    // Kept out of the constructor so that a test can look at the parsed file first and can check a
    // refusal as a plain result.
    bool begin() { return writer.beginAppend(stream.get(), &log, parser.get(), settings); }
    bool write(int kind, uint32_t ts, const Bytes& payload) {
        return writer.write(payload.data(), ts, kind, static_cast<uint32_t>(payload.size()));
    }
    std::string path;
    Mp4Settings settings;
    SimpleZymSyncFileIo io;
    CapturedLog log;
    std::unique_ptr<Mp4File> file;
    std::unique_ptr<Mp4BoxParser> parser;
    std::unique_ptr<CWriteStream> stream;
    F4VWriter writer;
};

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(F4VWriter, AppendContinuesTheFileAndItsDuration) {
    TempDir dir;
    const std::string path = dir.file("app.f4v");
    {
        // The enclosing block destroys the recording before the file is opened again, so the
        // reader and the append work on a finished file.
        Recording r(path);
        recordAvcAndAac(r, 100);
        ASSERT_EQ(r.close(), Quillet::kVOk);
    }
    uint32_t fragmentsBefore = 0;
    {
        ReadBack b(path);
        fragmentsBefore = b.parser->lastFragmentNumber;
        EXPECT_EQ(b.parser->movieDuration, 4000u);
    }
    {
        Append a(path);
        ASSERT_TRUE(a.parser->isAppendable());
        ASSERT_TRUE(a.begin());
        // The same configurations again: no new description.
        ASSERT_TRUE(a.write(F4VWriter::kVideo, 0, kAvcHeader));
        ASSERT_TRUE(a.write(F4VWriter::kAudio, 0, {0xAF, 0, 0x12, 0x10}));
        // Timestamps start again at 0, although the file already lasts 4000 ms. The new samples
        // have to be placed behind the old ones, which gives 4000 + 50 * 40 = 6000 in the checks
        // below.
        for (int i = 0; i < 50; ++i) {
            const auto ts = static_cast<uint32_t>(i * 40);
            ASSERT_TRUE(a.write(F4VWriter::kAudio, ts, {0xAF, 1, 0x21, 0x10, 0x04, 0x60}));
            ASSERT_TRUE(a.write(F4VWriter::kVideo, ts, avcFrame("IPBB"[i % 4])));
        }
        // A data track the file did not have goes into the moov's reserve.
        ASSERT_TRUE(a.write(F4VWriter::kAmf0Data, 1000, amf0Name("onCuePoint")));
        // The cue point at 1000 follows video at 1960 and is still not dropped, because the order
        // is checked separately for data. The empty log below confirms it.
        EXPECT_EQ(a.writer.close(), Quillet::kVOk);
        // The text after << is evaluated only when the check fails, so lines[0] is not touched
        // while the log is empty.
        EXPECT_TRUE(a.log.lines.empty()) << a.log.lines[0].text;
    }
    ReadBack b(path);
    ASSERT_EQ(b.parser->trackCount(), 3u);
    EXPECT_GT(b.parser->lastFragmentNumber, fragmentsBefore);
    EXPECT_EQ(b.parser->movieDuration, 6000u);
    Mp4Track* video = b.track(1);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->descriptions.size(), 1u);
    EXPECT_EQ(video->mediaDuration, 6000u);
    const auto [videoSamples, videoDuration] = b.samples(*video);
    EXPECT_EQ(videoSamples, 150u);
    EXPECT_EQ(videoDuration, 6000u);
    // The repeated AVC configuration has to be matched with the entry already in the file, so the
    // appended fragments refer to description 1 as the old ones do.
    for (const TrackFragment& f : video->fragments)
        EXPECT_EQ(f.descriptionIndex, 1u);
    ASSERT_NE(video->editList, nullptr);
    ASSERT_EQ(video->editList->entries.size(), 2u);
    EXPECT_EQ(video->editList->entries[1].segmentDuration, 6000u);
    Mp4Track* audio = b.track(2);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->descriptions.size(), 1u);
    EXPECT_EQ(b.samples(*audio).first, 150u);
    Mp4Track* data = b.track(3);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(b.samples(*data).first, 1u);
}

// A file that cannot be continued is refused before a byte of it changes.
TEST(F4VWriter, AppendRefusalLeavesTheFileAlone) {
    TempDir dir;
    const std::string path = dir.file("small.f4v");
    {
        Recording r(path);
        recordAvcAndAac(r, 20);
        ASSERT_EQ(r.close(), Quillet::kVOk);
    }
    // The stsd reserve cut down to less than the rebuilt descriptions need.
    Bytes bytes = fileBytes(path);
    size_t stsd = 0;
    // The type stands four bytes into a box, after its size. The search therefore starts at 4 and
    // steps back by 4 to the start of the box. It stops at the first match, and 0 is left to mean
    // that nothing was found.
    for (size_t i = 4; i + 4 <= bytes.size(); ++i)
        if (std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                       bytes.begin() + static_cast<std::ptrdiff_t>(i + 4), "stsd")) {
            stsd = i - 4;
            break;
        }
    ASSERT_GT(stsd, 0u);
    // Entry count 1, an avc1 entry of 1126 bytes, then the reserve's skip box: shrink the
    // stsd to its entries and turn the freed bytes into a free box of the moov.
    const uint32_t oldSize = uint32_t{bytes[stsd]} << 24 | uint32_t{bytes[stsd + 1]} << 16 |
                             uint32_t{bytes[stsd + 2]} << 8 | bytes[stsd + 3];
    // 16 bytes are the box header, version and flags, and the entry count. The sum 1142 is 0x0476,
    // so the last two size bytes become 0x04 and 0x76.
    const uint32_t newSize = 16 + 1126;
    // Asks for more than 8 bytes behind the shortened box, enough for the header of the box that
    // now follows it.
    ASSERT_GT(oldSize, newSize + 8);
    // Only the size field changes. The file keeps its length and everything behind the field its
    // position, so the offsets to the samples remain valid.
    Bytes patched = bytes;
    patched[stsd] = 0;
    patched[stsd + 1] = 0;
    patched[stsd + 2] = static_cast<uint8_t>(newSize >> 8);
    patched[stsd + 3] = static_cast<uint8_t>(newSize);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(patched.data()),
                  static_cast<std::streamsize>(patched.size()));
    }
    Append a(path);
    EXPECT_FALSE(a.begin());
    ASSERT_EQ(a.log.lines.size(), 1u);
    EXPECT_EQ(a.log.lines[0].text, "\tNo Space left in the stsd box");
    a.stream.reset();
    // The comparison is with the patched bytes, since those were on disk when the append began.
    EXPECT_EQ(fileBytes(path), patched);
}

// A reader flush leaves a complete file; the stream context parses it into the model, and
// from then on a track that starts later carves its trak out of the reserve that the parser
// found, and the next fragment carries the next sequence number.
TEST(F4VWriter, ReaderFlushThenTheModelFollowsTheRecording) {
    TempDir dir;
    const std::string path = dir.file("live.f4v");
    Recording r(path);
    recordAvcAndAac(r, 60);
    EXPECT_EQ(r.writer.flush(), Quillet::kVOk);
    uint32_t flushedFragments = 0;
    {
        ReadBack b(path);
        EXPECT_EQ(b.parser->trackCount(), 2u);
        flushedFragments = b.parser->lastFragmentNumber;
        // The newest frame is held; the P-frame before it and its B-frame wait to be reordered.
        EXPECT_EQ(b.samples(*b.track(1)).first, 57u);
    }
    // The model's file is opened and parsed only now, after the flush, so that the model learns
    // the boxes and the free space of what is really on disk.
    ASSERT_GE(r.modelFile->open(), 0);
    r.model->parse(0);
    // Adds up the free boxes known to the model. A track placed in the reserve has to make this
    // total smaller.
    const auto freeBytes = [&] {
        int64_t total = 0;
        for (const auto& box : r.model->freeSpace)
            total += box.size;
        return total;
    };
    const int64_t freeBefore = freeBytes();
    const uint64_t parsedDuration = r.model->findTrack(1)->mediaDuration;
    // Has to come after the flush and before the next write, and it also makes the writer active
    // again.
    r.writer.startFragment();
    ASSERT_TRUE(r.write(F4VWriter::kAmf0Data, 2400, amf0Name("onCuePoint")));
    EXPECT_LT(freeBytes(), freeBefore) << "the data trak took its reserve";
    Mp4Track* modelData = r.model->findTrack(3);
    ASSERT_NE(modelData, nullptr);
    EXPECT_TRUE(modelData->data);
    // Continues the numbering at 60, so the first timestamp, 2400, follows the 2360 of the last
    // frame before the flush.
    for (int i = 60; i < 80; ++i) {
        const auto ts = static_cast<uint32_t>(i * 40);
        ASSERT_TRUE(r.write(F4VWriter::kAudio, ts, {0xAF, 1, 0x21, 0x10, 0x04, 0x60}));
        ASSERT_TRUE(r.write(F4VWriter::kVideo, ts, avcFrame("IPBB"[i % 4])));
    }
    EXPECT_GT(r.model->findTrack(1)->mediaDuration, parsedDuration) << "durations reach the model";
    // A new AAC configuration: a second description, in the file and in the model.
    ASSERT_TRUE(r.write(F4VWriter::kAudio, 3200, {0xAF, 0, 0x13, 0x88}));
    // Has the same timestamp as the configuration before it, which is allowed because only smaller
    // values are dropped.
    ASSERT_TRUE(r.write(F4VWriter::kAudio, 3200, {0xAF, 1, 0x21, 0x10, 0x04, 0x60}));
    ASSERT_EQ(r.model->findTrack(2)->descriptions.size(), 2u);
    // The configuration 0x1388 carries frequency index 7, which is 22050 Hz, against index 4 in
    // the first one.
    EXPECT_EQ(r.model->findTrack(2)->descriptions[1].sampleRate, 22050);
    EXPECT_EQ(r.close(), Quillet::kVOk);
    EXPECT_TRUE(r.log.lines.empty());

    ReadBack b(path);
    ASSERT_EQ(b.parser->trackCount(), 3u);
    EXPECT_GT(b.parser->lastFragmentNumber, flushedFragments);
    EXPECT_EQ(b.samples(*b.track(1)).first, 80u);
    EXPECT_EQ(b.samples(*b.track(1)).second, 80u * 40);
    EXPECT_EQ(b.samples(*b.track(3)).first, 1u);
    EXPECT_EQ(b.track(2)->descriptions.size(), 2u);
    // The movie is as long as its longest track. Video ends at 80 * 40 = 3200, while the last
    // audio frame only starts there and ends at 3240.
    EXPECT_EQ(b.parser->movieDuration, 81u * 40) << "the audio frame at 3200 lasts 40 ms";
}

// With ten description slots, the eleventh description cannot be made: an H.263 or VP6
// frame that needs it is refused, an AVC sequence header is taken without one.
TEST(F4VWriter, EleventhDescriptionFindsNoSlot) {
    TempDir dir;
    Recording r(dir.file("full.f4v"));
    uint32_t ts = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(r.write(F4VWriter::kVideo, ts += 40, {0x12, 0xAA}));       // H.263
        ASSERT_TRUE(r.write(F4VWriter::kVideo, ts += 40, {0x14, 0x00, 0xBB})); // VP6
        // Going back to a codec used before still takes a new slot, so each round uses two and
        // five rounds fill all ten.
        if (i == 4) break;
    }
    EXPECT_FALSE(r.write(F4VWriter::kVideo, ts += 40, {0x12, 0xAA}));
    Bytes header = kAvcHeader;
    header[8] = 0x1F; // another level: a configuration that differs
    EXPECT_TRUE(r.write(F4VWriter::kVideo, ts += 40, header));
    EXPECT_EQ(r.close(), Quillet::kVOk);
    // The refused H.263 frame leaves two texts, one about the space and the writer's own for the
    // failed sample. The AVC header leaves only the first, since the container reports no failure
    // for it and write returns true.
    EXPECT_EQ(r.texts(),
              (std::vector<std::string>{"\tNo Space left in the stsd box", "\tUnknown Error.",
                                        "\tNo Space left in the stsd box"}));
    ReadBack b(dir.file("full.f4v"));
    Mp4Track* video = b.track(1);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->descriptions.size(), 10u);
    // Neither the refused frame nor the AVC configuration counts as a sample, so the ten frames of
    // the loop remain.
    EXPECT_EQ(b.samples(*video).first, 10u);
    EXPECT_EQ(video->fragments.back().descriptionIndex, 10u);
}

TEST(F4VWriter, EmptyAndEqualTimestampMessages) {
    TempDir dir;
    Recording r(dir.file("edge.f4v"));
    // Empty video and data messages return before they reach the container, so no video track
    // comes from them and the file ends up with the data track alone.
    EXPECT_TRUE(r.write(F4VWriter::kVideo, 0, {}));
    EXPECT_TRUE(r.write(F4VWriter::kAmf0Data, 0, {}));
    EXPECT_TRUE(r.write(F4VWriter::kAmf0Data, 100, amf0Name("onCuePoint")));
    EXPECT_TRUE(r.write(F4VWriter::kAmf3Data, 100, cat({Bytes{0}, amf0Name("onCuePoint")})));
    EXPECT_TRUE(r.write(F4VWriter::kAmf3Data, 50, cat({Bytes{0}, amf0Name("onCuePoint")})))
        << "AMF0 and AMF3 share one last timestamp";
    EXPECT_TRUE(r.write(F4VWriter::kAmf0Data, 200, amf0Name("onCuePoint")));
    EXPECT_EQ(r.close(), Quillet::kVOk);
    EXPECT_EQ(r.texts(),
              (std::vector<std::string>{"\tBackward timestamp packet has been dropped"}));
    ReadBack b(dir.file("edge.f4v"));
    ASSERT_EQ(b.parser->trackCount(), 1u);
    Mp4Track* data = b.track(3);
    ASSERT_NE(data, nullptr);
    // Both data kinds share track 3, and each change of format starts another description, even
    // when it returns to an earlier one. The message at 50 was dropped and adds nothing.
    ASSERT_EQ(data->descriptions.size(), 3u) << "amf0, amf3, amf0";
    EXPECT_EQ(data->descriptions[1].format, Quillet_New::fourCc("amf3"));
    EXPECT_EQ(b.samples(*data).first, 3u) << "the held one goes out with the last fragment";
}
