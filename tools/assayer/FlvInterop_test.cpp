// Checks against real files and outside programs: ffmpeg makes the files, flvmeta and
// ffprobe judge them. Run under the CTest label "interop".

#include "mp4/ShellCommand_test.h"
#include "tools/assayer/FlvTestBuilder_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

using zymtest::Result;
using zymtest::shell;

// The shell's "command -v" exits with 0 when it can resolve the name, so the program itself is not
// started.
bool installed(const char* program) {
    return shell(std::string("command -v ") + program).status == 0;
}

// A file that cannot be opened gives an empty result, which Tags::split() turns into an object
// without tags; the tests' checks on the tag count then fail.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces an earlier file of the same name. The stream is closed on return, so a program started
// afterwards reads the whole content.
void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file split into its header (up to and with the first back pointer) and its tags
// (header and data, without back pointers).
struct Tags {
    // 13 bytes: the 9-byte FLV header and the 4-byte back pointer that precedes the first tag and
    // is 0 in a valid file.
    Bytes head;
    std::vector<Bytes> tags;

    // Cuts a well-formed file at the data sizes given in its tag headers. A tag with 5 data bytes
    // is stored as 11 + 5 = 16 bytes, and the position moves on by 20 to step over its back
    // pointer. Input shorter than 13 bytes gives an empty object.
    static Tags split(const Bytes& f) {
        Tags t;
        if (f.size() < 13) return t;
        t.head.assign(f.begin(), f.begin() + 13);
        for (size_t p = 13; p + 11 <= f.size();) {
            // The data size is a 24-bit big-endian number in bytes 1 to 3 and leaves out the 11
            // header bytes.
            size_t size = (size_t(f[p + 1]) << 16) | (size_t(f[p + 2]) << 8) | f[p + 3];
            t.tags.emplace_back(f.begin() + p, f.begin() + p + 11 + size);
            p += 11 + size + 4;
        }
        return t;
    }
    // Back pointers are computed afresh from the tag lengths, so a test can change, drop or add
    // tags and still get intact framing. A wrong back pointer therefore has to be made in the
    // joined bytes, at backPointerOffset().
    Bytes join() const {
        Bytes f = head;
        for (const Bytes& tag : tags) {
            f.insert(f.end(), tag.begin(), tag.end());
            uint32_t back = static_cast<uint32_t>(tag.size());
            for (int i = 3; i >= 0; --i)
                f.push_back(static_cast<uint8_t>(back >> (8 * i)));
        }
        return f;
    }
    // FLV keeps the low 24 bits of the millisecond time in bytes 4 to 6 and the high 8 bits in
    // byte 7. The time 0x01000002 is thus stored as 00 00 02 01.
    static uint32_t timestamp(const Bytes& tag) {
        return (uint32_t(tag[7]) << 24) | (uint32_t(tag[4]) << 16) | (uint32_t(tag[5]) << 8) |
               tag[6];
    }
    static void setTimestamp(Bytes& tag, uint32_t t) {
        tag[4] = uint8_t(t >> 16);
        tag[5] = uint8_t(t >> 8);
        tag[6] = uint8_t(t);
        tag[7] = uint8_t(t >> 24);
    }
    // Offset of the back pointer after tag i in the joined file.
    size_t backPointerOffset(size_t i) const {
        // Adds the 4-byte back pointers of the tags before i but not that of i itself. With a
        // 13-byte head and tags of 16 and 20 bytes, i = 0 gives 29 and i = 1 gives 13 + 16 + 4 +
        // 20 = 53.
        size_t p = head.size();
        for (size_t k = 0; k <= i; ++k)
            p += tags[k].size() + (k < i ? 4 : 0);
        return p;
    }
};

// Gives each test an empty directory for its files and the commands that run on them. Tests are
// skipped, not failed, on a machine that lacks one of the outside programs.
class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"ffmpeg", "ffprobe", "flvmeta"})
            if (!installed(program))
                GTEST_SKIP() << program << " is not installed: interop test skipped";
        // The process id keeps test processes that run at the same time apart. The directory is
        // emptied first because an earlier process with the same id may have left files in it.
        dir = fs::temp_directory_path() / ("assayer_interop_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        // After a skip in SetUp() the path is still empty and there is nothing to remove. The
        // error_code overload keeps a failed removal from throwing out of the teardown.
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // 3 s of video and by default 2.5 s of audio (ffmpeg ends an H.264 stream with an end
    // of sequence stamped with the last frame's time).
    void makeFlv(const std::string& name, const std::string& codecs,
                 const std::string& audioSeconds = "2.5") {
        // Both inputs are generated by ffmpeg, so no media files are needed. Only the length of
        // the sine tone varies: shorter than the 3 s picture it leaves a stall at the end, longer
        // it outlasts the video.
        Result r = shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                         "testsrc=size=320x240:rate=25:duration=3 -f lavfi -i "
                         "sine=frequency=440:sample_rate=44100:duration=" +
                         audioSeconds + " " + codecs + " -f flv '" + path(name) + "'");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // At 25 frames per second, -g 50 allows at most 2 s between keyframes, so the 3 s clip has
    // more than one.
    static constexpr const char* kH264 =
        "-c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k";
    void makeH264(const std::string& name) { makeFlv(name, kH264); }
    void makeH263(const std::string& name) { makeFlv(name, "-c:v flv1 -c:a mp3 -ar 44100"); }

    // Runs inside the test directory, so files are passed by bare name and the messages show that
    // same bare name, which the tests search for.
    Result assayer(const std::string& arguments) {
        return shell("cd '" + dir.string() + "' && '" ZYM_ASSAYER_PATH "' -n " + arguments);
    }
    Result flvmeta(const std::string& name) {
        return shell("flvmeta --check '" + path(name) + "'");
    }
    // Gives one line per stream with its codec and packet count. The lines are sorted so that two
    // files compare equal even when ffprobe lists their streams in a different order.
    std::string packets(const std::string& name) {
        return shell("ffprobe -v error -count_packets -show_entries "
                     "stream=codec_name,nb_read_packets "
                     "-of csv=p=0 '" +
                     path(name) + "' | sort")
            .out;
    }

    fs::path dir;
};

// The codes of assayer's error and warning lines, in order ("E-119", "W-101").
std::vector<std::string> assayerCodes(const std::string& out) {
    // The pattern needs the tabs around the code, so other output is passed over. The minus sign
    // is part of the code: "Error:\t-119\t" becomes "E-119".
    std::vector<std::string> codes;
    std::regex line(R"((Warning|Error):\t(-\d+)\t)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it)
        codes.push_back(((*it)[1] == "Error" ? "E" : "W") + (*it)[2].str());
    return codes;
}

// flvmeta's message codes, in order.
std::string flvmetaCodes(const std::string& out) {
    std::string codes;
    // A code is one capital letter and five digits after the severity word. The letter is what
    // flvmetaClass() judges by.
    std::regex code(R"(: (?:error|warning|fatal|info) ([A-Z]\d{5}))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), code); it != std::sregex_iterator();
         ++it)
        codes += (codes.empty() ? "" : " ") + (*it)[1].str();
    return codes;
}

// The class of flvmeta's verdict: 'F' when its worst message is fatal, 'E' an error
// (both exit 9), 'W' a warning, '-' no message (both exit 0).
char flvmetaClass(const std::string& codes) {
    // Tried from worst to mildest, so a list with both W and E codes gives 'E'. The space put in
    // front lets the first code match like the others, and codes of the info kind fall through to
    // '-'.
    for (char worst : {'F', 'E', 'W'})
        if ((" " + codes).find(std::string(" ") + worst) != std::string::npos) return worst;
    return '-';
}

// Takes an H.264 and an H.263 file through the whole path: refused as ffmpeg wrote it, corrected
// with -m, then the copy checked again by assayer, flvmeta and ffprobe.
TEST_F(Interop, FfmpegFilesNeedTheFixAndTheCopyIsAccepted) {
    for (const char* kind : {"h264", "h263"}) {
        SCOPED_TRACE(kind);
        const std::string name = std::string(kind) + ".flv";
        if (std::string(kind) == "h264")
            makeH264(name);
        else
            makeH263(name);
        // flvmeta must accept the source as well, so that its later verdict on the copy shows that
        // the fix broke nothing.
        ASSERT_EQ(flvmeta(name).status, 0);

        // No canSeekToEnd: warning 101, and without a fix no valid metadata.
        Result checked = assayer("-w " + name);
        EXPECT_EQ(checked.status, 1) << checked.out;
        EXPECT_NE(checked.out.find("Warning:\t-101\tcanSeekToEnd is false\t" + name),
                  std::string::npos);
        EXPECT_NE(checked.out.find("\tError:\t-119\tMissing FLV metadata.\t" + name),
                  std::string::npos);

        Result fixed = assayer("-m " + name);
        EXPECT_EQ(fixed.status, 0) << fixed.out;
        // The name in the pass message is the corrected copy's, which reportPass() uses only after
        // fix() has committed one.
        EXPECT_NE(fixed.out.find(" \t" + name + ".new passed\n\n"), std::string::npos);
        const std::string copy = std::string(kind) + "_fixed.flv";
        fs::copy_file(dir / (name + ".new"), dir / copy);

        // -W reports warnings as errors, so the remaining stall shows as E-110 here, while the
        // plain run below still exits with 0.
        Result again = assayer("-W " + copy);
        // The audio ends half a second before the video: only the stall warning remains.
        EXPECT_EQ(assayerCodes(again.out), std::vector<std::string>{"E-110"}) << again.out;
        EXPECT_EQ(assayer(copy).status, 0);

        Result judged = flvmeta(copy);
        EXPECT_EQ(judged.status, 0) << judged.out;
        EXPECT_NE(judged.out.find("0 error(s)"), std::string::npos) << judged.out;
        // Equal codecs and packet counts show that the correction neither lost nor added media
        // packets.
        EXPECT_EQ(packets(copy), packets(name));
    }
}

// Audio that runs past the video: ffmpeg's closing end of sequence lies below the last
// audio tag. It is no backward timestamp and no stall; real backward tags still fail.
TEST_F(Interop, EndOfSequenceBelowTheLastAudioTag) {
    // With a keyframe index ffmpeg also writes canSeekToEnd: the file needs no fix.
    makeFlv("indexed.flv", std::string(kH264) + " -flvflags add_keyframe_index", "3.5");
    makeFlv("plain.flv", kH264, "3.5");
    const Tags plain = Tags::split(readFile(dir / "plain.flv"));
    ASSERT_GT(plain.tags.size(), 10u);
    const Bytes& eos = plain.tags.back();
    // 11 header bytes and 5 data bytes. In the data, 0x17 marks an AVC keyframe tag and 0x02 the
    // end of the sequence, so this tag carries no picture.
    ASSERT_EQ(eos.size(), 16u);
    ASSERT_EQ(eos[0], 9);
    ASSERT_EQ(Bytes(eos.begin() + 11, eos.begin() + 13), (Bytes{0x17, 0x02}));
    const Bytes& lastAudio = plain.tags[plain.tags.size() - 2];
    ASSERT_EQ(lastAudio[0], 8);
    // Makes sure the file really has the case under test: the closing tag lies near 3 s and the
    // last audio near 3.5 s, more than 300 ms apart. Without that distance the checks below would
    // prove nothing.
    ASSERT_LT(Tags::timestamp(eos) + 300, Tags::timestamp(lastAudio));
    for (const char* name : {"indexed.flv", "plain.flv"})
        EXPECT_EQ(flvmeta(name).status, 0) << name;

    // No option set may bring up a code, neither with warnings as errors nor with both fixes asked
    // for.
    for (const char* options : {"-w", "-W", "-w -s", "-W -m -s"}) {
        Result r = assayer(std::string(options) + " indexed.flv");
        EXPECT_EQ(r.status, 0) << options << "\n" << r.out;
        EXPECT_TRUE(assayerCodes(r.out).empty()) << options << "\n" << r.out;
        EXPECT_NE(r.out.find(" \tindexed.flv passed\n"), std::string::npos) << r.out;
    }
    // FlvFile::fix() returns before creating anything when the check collected no patches, so even
    // the run with -m and -s leaves no copy.
    EXPECT_FALSE(fs::exists(dir / "indexed.flv.new"));

    // Without canSeekToEnd only the metadata asks for the fix.
    Result checked = assayer("-w plain.flv");
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(assayerCodes(checked.out), (std::vector<std::string>{"W-101", "E-119"}))
        << checked.out;
    for (const char* options : {"-m", "-m -s"}) {
        SCOPED_TRACE(options);
        // Removes the copy of the previous round, so that the existence check below speaks for
        // this round's options.
        fs::remove(dir / "plain.flv.new");
        Result fixed = assayer(std::string("-w ") + options + " plain.flv");
        EXPECT_EQ(fixed.status, 0) << fixed.out;
        EXPECT_EQ(assayerCodes(fixed.out), std::vector<std::string>{"W-101"}) << fixed.out;
        EXPECT_NE(fixed.out.find(" \tplain.flv.new passed\n"), std::string::npos) << fixed.out;
        ASSERT_TRUE(fs::exists(dir / "plain.flv.new"));
        // Only onMetaData was replaced: no silence tag went in.
        const Tags copied = Tags::split(readFile(dir / "plain.flv.new"));
        // Replacing a tag keeps the count, while each inserted silence tag would raise it.
        EXPECT_EQ(copied.tags.size(), plain.tags.size());
        fs::copy_file(dir / "plain.flv.new", dir / "copy.flv",
                      fs::copy_options::overwrite_existing);
        for (const char* again : {"", "-W", "-W -s"}) {
            Result r = assayer(std::string(again) + " copy.flv");
            EXPECT_EQ(r.status, 0) << again << "\n" << r.out;
            EXPECT_TRUE(assayerCodes(r.out).empty()) << again << "\n" << r.out;
        }
        EXPECT_EQ(flvmeta("copy.flv").status, 0);
        EXPECT_EQ(packets("copy.flv"), packets("plain.flv"));
    }

    // Edited bytes: a real tag that goes back in time still fails.
    const Tags indexed = Tags::split(readFile(dir / "indexed.flv"));
    const size_t last = indexed.tags.size() - 1;
    // Starts from the unchanged file on each call, so every edited file holds a single fault.
    // join() keeps the back pointers right, which leaves the timestamp as the only thing to
    // complain about.
    auto edited = [&](size_t index, uint32_t timestamp) {
        Tags t = indexed;
        Tags::setTimestamp(t.tags.at(index), timestamp);
        return t.join();
    };
    // The last tag is the end of sequence, also of type 9, so the search starts one before it and
    // walks back over the trailing audio to the last real frame.
    size_t lastVideo = last - 1;
    while (indexed.tags[lastVideo][0] != 9)
        --lastVideo;
    const uint32_t eosTime = Tags::timestamp(indexed.tags[last]);
    const uint32_t lastAudioTime = Tags::timestamp(indexed.tags[last - 1]);
    struct Edit {
        const char* name;
        Bytes file;
    };
    // Each edit goes back by a single millisecond, the smallest step there is. The third one is
    // measured against the last video frame, whose time the end of sequence shares: audio running
    // ahead excuses this tag only from the comparison with audio.
    const Edit edits[] = {
        {"last audio tag before the one ahead of it",
         edited(last - 1, Tags::timestamp(indexed.tags[last - 2]) - 1)},
        {"last video frame before the tag ahead of it",
         edited(lastVideo, Tags::timestamp(indexed.tags[lastVideo - 1]) - 1)},
        {"end of sequence before the last video frame", edited(last, eosTime - 1)},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        writeFile(dir / "edited.flv", e.file);
        Result r = assayer("-w edited.flv");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(assayerCodes(r.out), std::vector<std::string>{"E-11"}) << r.out;
    }
    // An audio tag after the end of sequence is ordered against the last audio tag.
    Tags extra = indexed;
    // The copied tag at lastAudioTime - 1 is still far above the end of sequence, so comparing it
    // only with the tag just before it would let it pass. E-11 shows that the last audio tag
    // counts.
    extra.tags.push_back(indexed.tags[last - 1]);
    Tags::setTimestamp(extra.tags.back(), lastAudioTime - 1);
    writeFile(dir / "edited.flv", extra.join());
    EXPECT_EQ(assayerCodes(assayer("-w edited.flv").out), std::vector<std::string>{"E-11"});
    // Equal timestamps are no step back: the same tag at exactly lastAudioTime is accepted.
    Tags::setTimestamp(extra.tags.back(), lastAudioTime);
    writeFile(dir / "edited.flv", extra.join());
    EXPECT_EQ(assayer("-w edited.flv").status, 0);
}

// Cuts a hole into the audio of a real file, checks that it is only reported without -s, and that
// with -s the copy comes out free of stalls.
TEST_F(Interop, StallFixOnARealFile) {
    makeH264("base.flv");
    Tags t = Tags::split(readFile(dir / "base.flv"));
    // Drop the audio between 1.0 s and 2.0 s.
    std::vector<Bytes> kept;
    size_t dropped = 0;
    for (const Bytes& tag : t.tags) {
        uint32_t ts = Tags::timestamp(tag);
        // Type 8 is audio. The window includes 1000 ms and excludes 2000 ms; video and script tags
        // in it are kept.
        if (tag[0] == 8 && ts >= 1000 && ts < 2000)
            ++dropped;
        else
            kept.push_back(tag);
    }
    // An AAC frame of 1024 samples at 44100 Hz lasts about 23 ms, so roughly 43 tags fall into the
    // second. More than 10 is enough to show that there is a real gap.
    ASSERT_GT(dropped, 10u);
    t.tags = kept;
    writeFile(dir / "gap.flv", t.join());

    Result warned = assayer("-w -m gap.flv");
    EXPECT_EQ(warned.status, 0);
    // One W-110 is for the cut second and one for the audio ending half a second before the video,
    // which the uncut file has too.
    EXPECT_EQ(assayerCodes(warned.out), (std::vector<std::string>{"W-101", "W-110", "W-110"}))
        << warned.out;

    Result fixed = assayer("-w -m -s gap.flv");
    EXPECT_EQ(fixed.status, 0);
    // With -s both stalls are filled instead of reported. W-101 stays because it describes the
    // source's metadata, and it is gone when the copy is checked below.
    EXPECT_EQ(assayerCodes(fixed.out), std::vector<std::string>{"W-101"}) << fixed.out;
    fs::copy_file(dir / "gap.flv.new", dir / "gap_fixed.flv");
    Result again = assayer("-w -s gap_fixed.flv");
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(assayerCodes(again.out).empty()) << again.out;
    Result judged = flvmeta("gap_fixed.flv");
    EXPECT_EQ(judged.status, 0) << judged.out;
    // Empty audio tags carry no packet: the packets are those of the source.
    EXPECT_EQ(packets("gap_fixed.flv"), packets("gap.flv"));
}

// Crafted faults in a real file: assayer's verdicts, and flvmeta's beside them for the
// record (printed as a table).
TEST_F(Interop, CraftedFaultsBesideFlvmeta) {
    makeH264("base.flv");
    const Bytes base = readFile(dir / "base.flv");
    const Tags tags = Tags::split(base);
    ASSERT_GT(tags.tags.size(), 40u);

    // The expected codes are compared as a whole list, so their order and number count, not just
    // their presence.
    struct Fault {
        const char* name;
        Bytes file;
        const char* options;
        std::vector<std::string> expected;
    };
    std::vector<Fault> faults;
    // For faults inside tags: works on a copy and joins it again, so the framing stays right.
    // Faults in the framing itself are made on the raw bytes in b instead.
    auto mutate = [&](auto change) {
        Tags t = tags;
        change(t);
        return t.join();
    };

    // The same bytes with and without -m: the option takes away E-119, since the metadata can then
    // be replaced, and leaves the warnings.
    faults.push_back({"ffmpeg original", base, "-w", {"W-101", "W-110", "E-119"}});
    faults.push_back({"ffmpeg original, -m", base, "-w -m", {"W-101", "W-110"}});
    Bytes b = base;
    b[2] = 'X';
    faults.push_back({"bad signature", b, "-w", {"E-7"}});
    b = base;
    // Back pointers are big-endian, so + 3 is the lowest byte, and flipping its lowest bit puts
    // the value off by exactly one.
    b[tags.backPointerOffset(20) + 3] ^= 1;
    faults.push_back({"wrong previous-tag size (tag 20)", b, "-w", {"W-101", "E-9"}});
    b = base;
    b[tags.backPointerOffset(tags.tags.size() - 1) + 3] ^= 1;
    // The last back pointer also locates the duration: it no longer matches.
    faults.push_back({"wrong last previous-tag size", b, "-w", {"W-100", "W-101", "W-110", "E-9"}});
    b = base;
    // The last byte of the 13-byte head, which turns the first back pointer from 0 into 1.
    b[12] = 1;
    faults.push_back({"first previous-tag size not 0", b, "-w", {"E-9"}});
    b = Bytes(base.begin(), base.begin() + base.size() / 2);
    faults.push_back({"file cut in the middle", b, "-w", {"E-9"}});
    // Keeps everything through the back pointer of the last tag but one, then 11 bytes more: the
    // last tag's header is complete and its data is gone.
    b = Bytes(base.begin(), base.begin() + tags.backPointerOffset(tags.tags.size() - 2) + 4 + 11);
    faults.push_back({"file cut after a tag header", b, "-w", {"E-5"}});
    faults.push_back({"tag data size past the end",
                      mutate([](Tags& t) {
                          // The header now claims 0xFFFFFF = 16777215 data bytes, while join()
                          // still writes a back pointer for the real length. The fault is thus in
                          // the size field alone.
                          Bytes& tag = t.tags[20];
                          tag[1] = tag[2] = tag[3] = 0xFF; // beyond the end of the file
                      }),
                      "-w",
                      {"W-101", "E-5"}});
    // FLV uses 8 for audio, 9 for video and 18 for script data, so 12 is none of them.
    faults.push_back({"unknown tag type 12",
                      mutate([](Tags& t) { t.tags[20][0] = 12; }),
                      "-w",
                      {"W-101", "E-10"}});
    faults.push_back(
        {"decreasing timestamps",
         mutate([](Tags& t) { Tags::setTimestamp(t.tags[30], Tags::timestamp(t.tags[29]) - 100); }),
         "-w",
         {"W-101", "E-11"}});
    // onMetaData is the first tag ffmpeg writes. Without it there is no canSeekToEnd to judge, so
    // W-101 does not appear; with -m below, the missing metadata drops from E-119 to W-119.
    faults.push_back({"missing onMetaData",
                      mutate([](Tags& t) { t.tags.erase(t.tags.begin()); }),
                      "-w",
                      {"W-110", "E-119"}});
    faults.push_back({"missing onMetaData, -m",
                      mutate([](Tags& t) { t.tags.erase(t.tags.begin()); }),
                      "-w -m",
                      {"W-110", "W-119"}});
    auto damaged = [](Tags& t) {
        // The first property's value gets an unknown marker.
        Bytes& meta = t.tags[0];
        // The sum is 39: 11 bytes of tag header, 13 for the string "onMetaData" (marker, 2-byte
        // length, 10 letters), 5 for the array marker and its 4-byte count, 2 for the key length
        // and 8 for "duration". The marker there must be 0, an AMF number, which confirms that
        // duration is the first key.
        size_t at = 11 + 13 + 5 + 2 + 8; // name, ECMA header, key "duration"
        ASSERT_EQ(meta[at], 0);
        meta[at] = 0x20;
    };
    faults.push_back({"damaged onMetaData", mutate(damaged), "-w", {"E-12"}});
    faults.push_back({"damaged onMetaData, -m", mutate(damaged), "-w -m", {"W-119", "W-110"}});
    faults.push_back({"onMetaData cut short (framing intact)",
                      mutate([](Tags& t) {
                          Bytes& meta = t.tags[0];
                          ASSERT_GT(meta.size(), 11u + 40u);
                          meta.erase(meta.end() - 40, meta.end());
                          // The data size has to follow the shortened tag, and join() adapts the
                          // back pointer. Reading from tag to tag then still works, and only the
                          // metadata itself ends too early.
                          uint32_t size = static_cast<uint32_t>(meta.size() - 11);
                          meta[1] = uint8_t(size >> 16);
                          meta[2] = uint8_t(size >> 8);
                          meta[3] = uint8_t(size);
                      }),
                      "-w",
                      {"E-12"}});
    faults.push_back({"audio gap of 1 s",
                      mutate([](Tags& t) {
                          std::vector<Bytes> kept;
                          for (const Bytes& tag : t.tags) {
                              uint32_t ts = Tags::timestamp(tag);
                              if (!(tag[0] == 8 && ts >= 1000 && ts < 2000)) kept.push_back(tag);
                          }
                          t.tags = kept;
                      }),
                      "-w -m",
                      {"W-101", "W-110", "W-110"}});
    // Byte 4 of the header holds the stream flags: 0x04 is audio and 0x01 video. With audio alone
    // announced, the video tags contradict the header, which adds W-113.
    faults.push_back({"video flag cleared",
                      mutate([](Tags& t) { t.head[4] = 0x04; }),
                      "-w -m",
                      {"W-101", "W-110", "W-113"}});

    // flvmeta's verdict class on each of them.
    const std::map<std::string, char> flvmetaVerdicts = {
        {"ffmpeg original", 'W'},
        {"ffmpeg original, -m", 'W'},
        {"bad signature", 'F'},
        {"wrong previous-tag size (tag 20)", 'E'},
        {"wrong last previous-tag size", 'E'},
        {"first previous-tag size not 0", 'E'},
        {"file cut in the middle", 'F'},
        {"file cut after a tag header", 'F'},
        {"tag data size past the end", 'F'},
        {"unknown tag type 12", 'E'},
        {"decreasing timestamps", 'E'},
        {"missing onMetaData", 'W'},
        {"missing onMetaData, -m", 'W'},
        {"damaged onMetaData", 'E'},
        {"damaged onMetaData, -m", 'E'},
        {"onMetaData cut short (framing intact)", 'F'},
        {"audio gap of 1 s", 'W'},
        {"video flag cleared", 'W'},
    };
    // Together with the lookup by name in the loop, this keeps the two lists in step: a fault
    // added without a verdict, or a verdict without its fault, fails the test.
    ASSERT_EQ(flvmetaVerdicts.size(), faults.size());

    std::string table = "\n| fault | assayer | flvmeta exit | flvmeta codes |\n|---|---|---|---|\n";
    int index = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        // Each fault gets a file of its own, so a copy written by a run with -m cannot be taken
        // for that of another fault.
        const std::string name = "fault" + std::to_string(index++) + ".flv";
        writeFile(dir / name, f.file);
        Result ours = assayer(std::string(f.options) + " " + name);
        std::vector<std::string> codes = assayerCodes(ours.out);
        EXPECT_EQ(codes, f.expected) << ours.out;
        Result theirs = flvmeta(name);
        const std::string theirCodes = flvmetaCodes(theirs.out);
        // Ends the test with a clear message for a name without a verdict, where at() below would
        // throw.
        ASSERT_EQ(flvmetaVerdicts.count(f.name), 1u);
        const char verdict = flvmetaVerdicts.at(f.name);
        EXPECT_EQ(flvmetaClass(theirCodes), verdict) << theirs.out;
        // flvmeta exits with 9 for fatal messages and errors alike, so the exit code alone cannot
        // tell 'F' from 'E'; the class check above does.
        EXPECT_EQ(theirs.status, verdict == 'F' || verdict == 'E' ? 9 : 0) << theirs.out;
        std::string joined;
        for (const std::string& c : codes)
            joined += (joined.empty() ? "" : " ") + c;
        table += std::string("| ") + f.name + " (" + f.options + ") | " + joined + " | " +
                 std::to_string(theirs.status) + " | " + theirCodes + " |\n";
    }
    // The loop compares codes with EXPECT, so a wrong verdict does not stop it and the table still
    // shows the remaining faults.
    std::printf("%s\n", table.c_str());
}

} // namespace
