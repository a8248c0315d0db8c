// The messages that the track cursor makes of files written by ffmpeg, against what
// ffprobe reads of the same files and what ffmpeg writes when it remuxes them to FLV.
// CTest label "interop".

#include "core/XoAmfSerializer.h"
#include "core/XoDataArray.h"
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4Data.h"
#include "mp4/Mp4DataMessages.h"
#include "mp4/ShellCommand_test.h"
#include "mp4/SimpleZymSyncFileIo.h"
#include "mp4/TrackCursor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// A copy of one generated message, kept after the cursor has moved on. The configuration and
// endOfSequence flags set apart the two kinds that carry no sample, so the tests can leave them
// out when they match samples with ffprobe's packets.
struct Message {
    size_t track; // index among the cursor's tracks
    uint32_t timestamp;
    // Milliseconds from decode time to presentation time, taken between the two times after each
    // has been rounded.
    int32_t compositionOffset;
    bool configuration;
    bool endOfSequence;
    // 8 for audio and 9 for video, the same numbers that FLV tags use, so the two can be grouped
    // by one key.
    uint8_t type;
    Bytes bytes;
};

// A parsed file and every message of one pass over it.
struct Walked {
    // Runs the whole pass in the constructor: open, parse from offset 0, let the cursor set up its
    // tracks from the parser, then step until no track has anything left. It reports a failed open
    // with an exception, because gtest's fatal assertions cannot be used in a constructor.
    explicit Walked(const std::string& path) : file(path, &io, 0, settings) {
        if (file.open() < 0) throw std::runtime_error("cannot open " + path);
        parser = std::make_unique<Mp4BoxParser>(settings, &file, nullptr);
        parser->parse(0);
        cursor.makeInitial(*parser);
        SampleMessage m;
        while (cursor.hasCurrent()) {
            TrackCursor& c = *cursor.current();
            // The sample counter moves before the message is described, and stays put while a
            // configuration or end message is pending, so those two do not use up a sample.
            if (!c.configurationPending && !c.endPending) ++c.track->sampleCounter;
            // A false result records nothing and leaves messageIndex alone, but advance() below
            // still runs, so the loop goes on to the next position.
            if (cursor.describeNext(m, file)) {
                // build() comes before data() and length are read. The bytes are copied because
                // the same m is used again on the next turn.
                m.build(file);
                messages.push_back({static_cast<size_t>(cursor.currentTrack), m.timestamp,
                                    m.compositionOffset, m.configuration, m.endOfSequence,
                                    m.messageType, Bytes(m.data(), m.data() + m.length)});
                ++cursor.messageIndex;
            }
            cursor.advance();
        }
    }
    ~Walked() { file.close(); }

    // Members are initialised in the order they are declared, and file takes both settings and io
    // in its constructor, so these two must stay above it. They also outlive it on destruction.
    Mp4Settings settings;
    SimpleZymSyncFileIo io;
    Mp4File file;
    std::unique_ptr<Mp4BoxParser> parser;
    Mp4Cursor cursor;
    std::vector<Message> messages;
};

struct Packet {
    int64_t pts;
    int64_t dts;
};

// ffprobe's packets per stream: pts and dts in the stream's time base.
std::map<int, std::vector<Packet>> probePackets(const std::string& path) {
    std::map<int, std::vector<Packet>> out;
    Result r = shell("ffprobe -v error -show_entries packet=stream_index,pts,dts -of csv=p=0 '" +
                     path + "'");
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // With the section name switched off, a line such as "0,1024,512" gives stream 0, pts
        // 1024, dts 512. A line whose pts or dts is N/A does not yield three numbers and is
        // dropped, which would then show up as a size mismatch in the caller.
        int stream = -1;
        long long pts = 0;
        long long dts = 0;
        if (std::sscanf(line.c_str(), "%d,%lld,%lld", &stream, &pts, &dts) == 3)
            out[stream].push_back({pts, dts});
    }
    return out;
}

// Packet counts by stream, one output line per stream in stream order, so the position in the
// result is the stream index. ffprobe reads through the file to count, and so does not rely on a
// count stored in the headers.
std::vector<uint64_t> probeCounts(const std::string& path) {
    std::vector<uint64_t> out;
    Result r = shell("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of "
                     "csv=p=0 '" +
                     path + "'");
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) out.push_back(std::stoull(line));
    return out;
}

// Converts ticks to the nearest millisecond: 1024 ticks at 44100 are 23.22 ms and give 23. In the
// default rounding mode an exact half goes to the even neighbour, so 1 tick at 2000 gives 0 and 3
// ticks give 2.
int64_t ms(int64_t ticks, uint32_t timescale) {
    return std::llrint(static_cast<long double>(ticks) * 1000.0L / timescale);
}

// The audio (8) and video (9) tag bodies of an FLV file, in file order.
std::vector<std::pair<uint8_t, Bytes>> flvTags(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<uint8_t, Bytes>> out;
    // Skips the 9-byte file header and the 4-byte previous-tag size that stands before the first
    // tag.
    size_t at = 9 + 4;
    while (at + 11 <= all.size()) {
        // The tag type is in the low five bits; the mask drops the flag bits above it.
        const uint8_t type = all[at] & 0x1F;
        // The body size is 24 bits, high byte first: 00 01 2C is 300.
        const size_t size = size_t{all[at + 1]} << 16 | size_t{all[at + 2]} << 8 | all[at + 3];
        // A tag cut off by the end of the file ends the scan, and its partial body is not
        // returned.
        if (at + 11 + size > all.size()) break;
        if (type == 8 || type == 9)
            out.emplace_back(type, Bytes(all.begin() + static_cast<long>(at + 11),
                                         all.begin() + static_cast<long>(at + 11 + size)));
        // Steps over the 11-byte tag header, the body and the 4-byte size behind it. A first tag
        // with a body of 300 bytes starts at 13, so the next starts at 328.
        at += 11 + size + 4;
    }
    return out;
}

class Mp4InteropCursor : public testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the test body does not run and dir stays empty.
        // TearDown still runs, which is why it checks for an empty path before removing anything.
        for (const char* program : {"ffmpeg", "ffprobe"})
            if (shell(std::string("command -v ") + program).status != 0)
                GTEST_SKIP() << program << " is not installed: interop test skipped";
        // The process id keeps tests that run in parallel processes out of each other's files.
        // Removing the directory first clears what an earlier process with the same id may have
        // left.
        dir = fs::temp_directory_path() / ("mp4_cursor_interop_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    // Runs a command and returns its output. A non-zero status marks the test as failed but does
    // not stop it, so the caller carries on with whatever output there was.
    std::string run(const std::string& command) {
        Result r = shell(command);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
        return r.out;
    }

    // Encodes a synthetic clip into the test directory: 10 seconds of video at 25 frames per
    // second, so 250 frames, with a keyframe at least every 50, and 9.5 seconds of audio, so the
    // tracks end at different times. The options land after the inputs and therefore apply to the
    // output file.
    std::string source(const std::string& name, const std::string& options) {
        const std::string path = (dir / name).string();
        run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
            "testsrc=size=320x240:rate=25:duration=10 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100:duration=9.5 -c:v libx264 -preset veryfast "
            "-g 50 -pix_fmt yuv420p -c:a aac -b:a 64k " +
            options + " '" + path + "'");
        return path;
    }

    // The fixtures: plain, fragmented, moov last.
    std::vector<std::string> fixtures() {
        const std::string plain = source("test.mp4", "-movflags +faststart");
        const std::string frag = (dir / "test_frag.mp4").string();
        // A stream copy, so the encoded packets are those of the plain file and just the container
        // differs. The opening moov holds no samples; they are described in fragments that start
        // at keyframes.
        run("ffmpeg -hide_banner -loglevel error -y -i '" + plain +
            "' -c copy -movflags +frag_keyframe+empty_moov+default_base_moof '" + frag + "'");
        const std::string f4v = (dir / "test.f4v").string();
        run("ffmpeg -hide_banner -loglevel error -y -i '" + plain + "' -c copy -f f4v '" + f4v +
            "'");
        return {plain, frag, f4v};
    }

    fs::path dir;
};

// Audio and video messages: as many as ffprobe counts, at ffprobe's decode times (counted
// from the first), with pts - dts as composition offsets.
TEST_F(Mp4InteropCursor, MessagesFollowFfprobePackets) {
    for (const std::string& path : fixtures()) {
        SCOPED_TRACE(path);
        Walked w(path);
        const auto counts = probeCounts(path);
        const auto packets = probePackets(path);
        // From here on the cursor's track t is compared with ffprobe's stream t, so both must list
        // the same number in the same order.
        ASSERT_EQ(w.cursor.tracks.size(), counts.size());
        for (size_t t = 0; t < w.cursor.tracks.size(); ++t) {
            SCOPED_TRACE(t);
            const Mp4Track& track = *w.cursor.tracks[t].track;
            const std::vector<Packet>& probed = packets.at(static_cast<int>(t));
            // Pointers into w.messages stay valid because the walk is over and the vector no
            // longer grows.
            std::vector<const Message*> samples;
            size_t configurations = 0;
            size_t ends = 0;
            for (const Message& m : w.messages) {
                if (m.track != t) continue;
                configurations += m.configuration;
                ends += m.endOfSequence;
                if (!m.configuration && !m.endOfSequence) samples.push_back(&m);
            }
            EXPECT_EQ(configurations, 1u);
            EXPECT_EQ(ends, 1u);
            ASSERT_EQ(samples.size(), counts[t]);
            ASSERT_EQ(samples.size(), probed.size());
            // Decode times count from the first, after the leading empty edit.
            int64_t empty = 0;
            // A media time of -1 marks an empty edit, which delays the track. Its length is in
            // movie ticks and is converted to media ticks, multiplying before dividing: 500 at a
            // movie timescale of 1000 becomes 22050 at a media timescale of 44100.
            if (track.editList && track.editList->entries.front().mediaTime == -1)
                empty = static_cast<int64_t>(track.editList->entries.front().segmentDuration) *
                        track.mediaTimescale / w.parser->movieTimescale;
            // The first dts can be negative, for example when frames are reordered. Subtracting it
            // makes the first sample start at 0, or at the end of the empty edit.
            const int64_t first = probed.front().dts;
            for (size_t i = 0; i < samples.size(); ++i) {
                const int64_t dts = probed[i].dts - first + empty;
                ASSERT_EQ(samples[i]->timestamp, ms(dts, track.mediaTimescale)) << i;
                // The offset is the difference of two rounded times, not the rounded difference.
                // At a timescale of 30000, dts 1001 rounds to 33 ms and pts 2002 to 67 ms, so 34
                // is expected, although 1001 ticks alone would round to 33.
                ASSERT_EQ(samples[i]->compositionOffset,
                          ms(dts + probed[i].pts - probed[i].dts, track.mediaTimescale) -
                              ms(dts, track.mediaTimescale))
                    << i;
            }
        }
        // One time-ordered stream.
        for (size_t i = 1; i < w.messages.size(); ++i)
            ASSERT_LE(w.messages[i - 1].timestamp, w.messages[i].timestamp) << i;
    }
}

// Every audio and video tag that ffmpeg writes when it remuxes the file to FLV equals the
// message of the same place in the track: codec headers, configurations, payloads.
TEST_F(Mp4InteropCursor, MessagesEqualTheFlvRemux) {
    for (const std::string& path : fixtures()) {
        SCOPED_TRACE(path);
        const std::string flv = path + ".flv";
        run("ffmpeg -hide_banner -loglevel error -y -i '" + path + "' -c copy '" + flv + "'");
        Walked w(path);
        // Both sides are grouped by type, so order is compared within audio and within video, but
        // not how the two are interleaved.
        std::map<uint8_t, std::vector<Bytes>> theirs;
        for (auto& [type, body] : flvTags(flv))
            theirs[type].push_back(std::move(body));
        std::map<uint8_t, std::vector<Bytes>> ours;
        for (const Message& m : w.messages)
            if (!m.bytes.empty()) ours[m.type].push_back(m.bytes);
        for (uint8_t type : {uint8_t{8}, uint8_t{9}}) {
            // The cast to int makes the trace print a number instead of a control character.
            SCOPED_TRACE(int{type});
            ASSERT_EQ(ours[type].size(), theirs[type].size());
            for (size_t i = 0; i < ours[type].size(); ++i)
                ASSERT_EQ(ours[type][i], theirs[type][i]) << "message " << i;
        }
        // The configurations lead with their sequence-header bytes.
        ASSERT_FALSE(ours[9].empty());
        // 0x17 is a keyframe in AVC, the next 0 marks a sequence header, and the last three bytes
        // are a composition time of 0.
        EXPECT_EQ(Bytes(ours[9][0].begin(), ours[9][0].begin() + 5), (Bytes{0x17, 0, 0, 0, 0}));
        // The last video message is the AVC end of sequence, packet type 2.
        EXPECT_EQ(Bytes(ours[9].back()), (Bytes{0x17, 2, 0, 0, 0}));
        // 0xAF announces AAC, and the 0 behind it marks the AudioSpecificConfig rather than raw
        // audio.
        EXPECT_EQ(Bytes(ours[8][0].begin(), ours[8][0].begin() + 2), (Bytes{0xAF, 0}));
    }
}

// onMetaData of a file tagged by ffmpeg with a chapter list: the keys in order and the
// values that ffprobe shows.
// The numbers of every data message that the engine generates for the fixtures, and for a
// fragmented file (which declares no durations) a frame rate counted from its fragments.
TEST_F(Mp4InteropCursor, DataMessagesHoldFiniteNumbers) {
    std::vector<std::string> files = fixtures();
    files.push_back(source("moov_last.mp4", ""));
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        Mp4Settings settings;
        SimpleZymSyncFileIo io;
        Mp4Data data(path, nullptr, 0, &io, settings);
        ASSERT_EQ(data.open(), 0);
        size_t numbers = 0;
        std::vector<std::string> bad;
        // A std::function, because the lambda has to call itself for nested arrays. The path grows
        // on the way down, so a bad number is reported as, say, "onMetaData/duration".
        const std::function<void(const XoAmfValue&, const std::string&)> walk =
            [&](const XoAmfValue& v, const std::string& where) {
                if (v.getType() == XoAmfValue::kNumber) {
                    ++numbers;
                    if (!std::isfinite(v.toDouble())) bad.push_back(where);
                }
                const XoDataArray* a = v.getDataArray();
                if (!a) return;
                for (int i = 0; i < a->count(); ++i)
                    walk(a->getValue(static_cast<unsigned>(i)),
                         where + "/" + a->getName(static_cast<unsigned>(i)).c_str());
            };
        double frameRate = 0;
        for (const auto& record : data.contexts().records())
            for (const zym::ContextMessage& m : record.messages) {
                // 18 is the RTMP type of an AMF0 data message; other types are passed over.
                if (m.messageType != 18) continue;
                XoCSerializer reader(m.payload->getData(), static_cast<int>(m.length), true);
                XoAmfValue name, value;
                // The payload holds the message name and then its value, and the reader moves
                // forward through them, so the two reads must stay in this order.
                reader.readValue(name, false);
                reader.readValue(value, false);
                walk(value, std::string(name.getText()));
                if (name.getText() == "onMetaData" && value.getDataArray())
                    frameRate = value.getDataArray()->getValue("videoframerate").toDouble();
            }
        // Guards against an empty success: if the walk found no numbers, the finite check below
        // would pass without having tested anything.
        EXPECT_GT(numbers, 10u);
        // The streamed text is evaluated just on failure, so front() is not called on an empty
        // vector.
        EXPECT_TRUE(bad.empty()) << bad.front();
        // frameRate starts at 0, so a file that yields no onMetaData fails here too.
        EXPECT_NEAR(frameRate, 25.0, 0.1);
    }
}

TEST_F(Mp4InteropCursor, OnMetaDataOfATaggedFile) {
    const std::string plain = source("plain.mp4", "");
    const std::string meta = (dir / "meta.txt").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffmpeg reads it. With a time base of 1/1000 the chapters run from 0 to 4 seconds
    // and from 4 to 10.
    std::ofstream(meta) << ";FFMETADATA1\ntitle=Tagged title\nartist=Some Artist\n"
                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=4000\ntitle=First\n"
                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=4000\nEND=10000\ntitle=Second\n";
    const std::string tagged = (dir / "tagged.mp4").string();
    // The streams come from the first input, and the global tags and chapters from the text file;
    // the comment is added on the command line.
    run("ffmpeg -hide_banner -loglevel error -y -i '" + plain + "' -i '" + meta +
        "' -map 0 -map_metadata 1 -map_chapters 1 -c copy -metadata comment=hello '" + tagged +
        "'");
    Walked w(tagged);
    Mp4AmfWriter out;
    buildOnMetaData(*w.parser, w.cursor.time, out);

    XoCSerializer reader(out.data(), static_cast<int>(out.size()), true);
    XoAmfValue name;
    XoAmfValue value;
    reader.readValue(name, false);
    reader.readValue(value, false);
    EXPECT_EQ(name.getText(), "onMetaData");
    ASSERT_EQ(value.getType(), XoAmfValue::kEcmaArray);
    const XoDataArray& a = *value.getDataArray();
    std::vector<std::string> keys;
    for (int i = 0; i < a.count(); ++i)
        keys.emplace_back(a.getName(static_cast<unsigned>(i)).c_str());
    // Compared as an ordered list, so a key that is added, missing or moved fails the test.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "duration", "moovPosition", "width", "height", "videocodecid",
                        "audiocodecid", "avcprofile", "avclevel", "aacaot", "videoframerate",
                        "audiosamplerate", "audiochannels", "tags", "chapters", "trackinfo"}));

    // Returns bare values, one per line, without section names or keys. The argument is pasted
    // into the command, so callers can append -select_streams to it. Trailing line ends are
    // removed for exact text comparison, while those between several values remain.
    const auto probe = [&](const std::string& entries) {
        std::string s = run("ffprobe -v error -show_entries " + entries +
                            " -of default=nw=1:nk=1 '" + tagged + "'");
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    };
    EXPECT_DOUBLE_EQ(a.getValue("duration").toDouble(), std::stod(probe("format=duration")));
    EXPECT_EQ(a.getValue("width").toInt(), std::stoi(probe("stream=width -select_streams v")));
    EXPECT_EQ(a.getValue("height").toInt(), std::stoi(probe("stream=height -select_streams v")));
    EXPECT_EQ(a.getValue("videocodecid").getText(), "avc1");
    EXPECT_EQ(a.getValue("audiocodecid").getText(), "mp4a");
    EXPECT_EQ(a.getValue("avclevel").toInt(), std::stoi(probe("stream=level -select_streams v")));
    // 100 is the profile number that H.264 gives to High, the name that ffprobe prints below.
    EXPECT_EQ(a.getValue("avcprofile").toInt(), 100); // "High"
    EXPECT_EQ(probe("stream=profile -select_streams v"), "High");
    // 2 is the MPEG-4 audio object type of AAC LC.
    EXPECT_EQ(a.getValue("aacaot").toInt(), 2);
    EXPECT_EQ(probe("stream=profile -select_streams a"), "LC");
    EXPECT_DOUBLE_EQ(a.getValue("videoframerate").toDouble(), 25.0);
    EXPECT_EQ(probe("stream=r_frame_rate -select_streams v"), "25/1");
    EXPECT_EQ(a.getValue("audiosamplerate").toInt(),
              std::stoi(probe("stream=sample_rate -select_streams a")));
    EXPECT_EQ(a.getValue("audiochannels").toInt(),
              std::stoi(probe("stream=channels -select_streams a")));

    const XoDataArray* tags = a.getValue("tags").getDataArray();
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(tags->getValue("\xC2\xA9nam").getText(), probe("format_tags=title"));
    // The literal is split because a hex escape takes in every hex digit that follows: the A of
    // ART, and the c of cmt below, would become part of it. The n of nam and the t of too are not
    // hex digits, so those names need no split.
    EXPECT_EQ(tags->getValue("\xC2\xA9"
                             "ART")
                  .getText(),
              probe("format_tags=artist"));
    EXPECT_EQ(tags->getValue("\xC2\xA9"
                             "cmt")
                  .getText(),
              probe("format_tags=comment"));
    EXPECT_EQ(tags->getValue("\xC2\xA9too").getText(), probe("format_tags=encoder"));

    const XoDataArray* chapters = a.getValue("chapters").getDataArray();
    ASSERT_NE(chapters, nullptr);
    ASSERT_EQ(chapters->count(), 2);
    // One value per chapter, read in step with the loop. Extraction stops at white space, so the
    // chapter titles in the metadata text must stay single words.
    std::istringstream starts(probe("chapter=start_time"));
    std::istringstream titles(probe("chapter_tags=title"));
    for (unsigned i = 0; i < 2; ++i) {
        const XoDataArray* c = chapters->getValue(i).getDataArray();
        ASSERT_NE(c, nullptr);
        double start = 0;
        std::string title;
        starts >> start;
        titles >> title;
        EXPECT_DOUBLE_EQ(c->getValue("time").toDouble(), start);
        EXPECT_EQ(c->getValue("title").getText(), title);
    }

    const XoDataArray* trackinfo = a.getValue("trackinfo").getDataArray();
    ASSERT_NE(trackinfo, nullptr);
    std::istringstream languages(probe("stream_tags=language"));
    // Equal counts let index i stand for the same track in the metadata and in the parser.
    ASSERT_EQ(static_cast<uint32_t>(trackinfo->count()), w.parser->trackCount());
    for (unsigned i = 0; i < w.parser->trackCount(); ++i) {
        const XoDataArray* t = trackinfo->getValue(i).getDataArray();
        ASSERT_NE(t, nullptr);
        std::string language;
        // Read before the branch, so that the list stays in step with the tracks even when this
        // track's language is not compared.
        languages >> language;
        // A packed code of 0 (ffprobe reads it as the old code for English) gives no key.
        if (w.parser->track(i)->language == 0)
            EXPECT_EQ(t->getValue("language").getType(), XoAmfValue::kUndefined);
        else
            EXPECT_EQ(t->getValue("language").getText(), language);
        EXPECT_EQ(t->getValue("timescale").toUInt(), w.parser->track(i)->mediaTimescale);
    }
}

} // namespace
