// Sample tables of files that ffmpeg writes, read through the file reader and the paged
// tables and compared with what ffprobe reports of every packet. CTest label "interop".

#include "mp4/BoxHeader.h"
#include "mp4/Mp4BoxParser.h"
#include "mp4/PagedTable.h"
#include "mp4/ShellCommand_test.h"
#include "mp4/SimpleZymSyncFileIo.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// One sample as either side reports it. probePackets fills it from ffprobe and the tests fill it
// from the boxes, so the two lists can be compared index by index. The position is a byte offset
// from the start of the file.
struct Packet {
    uint32_t size;
    int64_t position;
    bool key;
};

// ffprobe's packets per stream, in sample order.
std::map<int, std::vector<Packet>> probePackets(const std::string& path) {
    // Keyed by stream index. A stream without a usable packet line gets no entry, so the size of
    // the map is the number of streams that have packets.
    std::map<int, std::vector<Packet>> out;
    // The option p=0 drops the section name, so a line starts directly with the stream index.
    Result r = shell("ffprobe -v error -show_entries packet=stream_index,size,pos,flags -of "
                     "csv=p=0 '" +
                     path + "'");
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        int stream = -1;
        unsigned size = 0;
        long long position = -1;
        // Seven flag characters and the terminator, which matches the width in the %7 conversion
        // below.
        char flags[8] = {};
        // A line counts only when all four fields convert: "0,1234,48,K__" becomes {1234, 48,
        // true} under stream 0. A position of "N/A" stops the scan after two fields and the line
        // is dropped.
        if (std::sscanf(line.c_str(), "%d,%u,%lld,%7[A-Z_]", &stream, &size, &position, flags) == 4)
            out[stream].push_back({size, position, flags[0] == 'K'});
    }
    return out;
}

// The tables of one track as a small box walk finds them.
struct TrackTables {
    PagedTable<uint32_t> stsz;
    // Zero means that the sizes are listed in stsz. Any other value is the size of all samples,
    // and stsz is then never set up.
    uint32_t constantSize = 0;
    PagedTable<int64_t> stco;
    PagedTable<SampleToChunk> stsc;
    PagedTable<uint32_t> stss;
    // Tells a missing stss, where every sample is a key sample, from one that is present with no
    // entries, where none is.
    bool hasStss = false;
};

// Finds the sample tables without Mp4BoxParser, so that the first test exercises the file reader
// and the paged tables on their own.
class BoxWalk {
public:
    explicit BoxWalk(Mp4File& file) : file(file) {}

    // Reads boxes from the current position up to end and calls itself for containers. The caller
    // has to place the file at the first box header. A failed ASSERT leaves only the current call;
    // the outer levels go on from their own seek.
    void walk(int64_t end, std::vector<TrackTables>& tracks) {
        while (file.getPosition() + 8 <= end) {
            const int64_t start = file.getPosition();
            int64_t size = static_cast<int64_t>(file.readUInt(4));
            const auto type = static_cast<uint32_t>(file.readUInt(4));
            // The 64-bit size follows the type, so it can only be read after both 4-byte fields.
            if (size == 1) size = static_cast<int64_t>(file.readUInt(8));
            // A size of 0 means that the box runs to the end of what encloses it.
            if (size == 0) size = end - start;
            // A box covers at least its own header. This also guarantees that each round moves
            // forward and the loop ends.
            ASSERT_GE(size, 8);
            const int64_t boxEnd = start + size;
            ASSERT_LE(boxEnd, end);
            // The children of these containers begin right after the header, which is where the
            // file stands now, so the recursion needs no seek.
            if (type == fourCc("moov") || type == fourCc("mdia") || type == fourCc("minf") ||
                type == fourCc("stbl")) {
                walk(boxEnd, tracks);
            } else if (type == fourCc("trak")) {
                // The record is added before the descent, because readTable fills tracks.back().
                // Boxes met before the first trak have no record to go to and are passed over.
                tracks.emplace_back();
                walk(boxEnd, tracks);
            } else if (!tracks.empty()) {
                readTable(type, tracks.back());
            }
            // The branches stop at different places inside the box, or right after its header, so
            // the next header is reached by an absolute seek. The second argument 1 makes the
            // offset absolute.
            ASSERT_EQ(file.seek(boxEnd, 1), boxEnd);
        }
    }

private:
    // Each of these boxes starts with four bytes of version and flags, which are read and dropped.
    // The table itself is not read here: setUp gets the entry count and the position of the first
    // entry. Other box types are ignored.
    void readTable(uint32_t type, TrackTables& t) {
        if (type == fourCc("stsz")) {
            file.readUInt(4);
            t.constantSize = static_cast<uint32_t>(file.readUInt(4));
            const auto count = static_cast<uint32_t>(file.readUInt(4));
            // With a constant size no list follows the count, so there is nothing to set up.
            if (t.constantSize == 0) t.stsz.setUp(count, &file, file.getPosition());
        } else if (type == fourCc("stco") || type == fourCc("co64")) {
            file.readUInt(4);
            const auto count = static_cast<uint32_t>(file.readUInt(4));
            // Both offset boxes fill the same table of 64-bit values; only the width of an entry
            // in the file differs, 8 bytes for co64 and 4 for stco.
            t.stco.setUp(count, &file, file.getPosition(), type == fourCc("co64") ? 8 : 4);
        } else if (type == fourCc("stsc")) {
            file.readUInt(4);
            const auto count = static_cast<uint32_t>(file.readUInt(4));
            t.stsc.setUp(count, &file, file.getPosition());
        } else if (type == fourCc("stss")) {
            file.readUInt(4);
            const auto count = static_cast<uint32_t>(file.readUInt(4));
            t.stss.setUp(count, &file, file.getPosition());
            t.hasStss = true;
        }
    }

    Mp4File& file;
};

// Every sample's size, file offset and key flag from the tables.
std::vector<Packet> samplesOf(const TrackTables& t) {
    std::vector<Packet> out;
    // Chunk numbers from stsc are used directly as zero-based indexes into stco, while stss
    // entries are compared with sample + 1, since they count samples from one.
    const uint32_t chunks = t.stco.entryCount();
    uint32_t sample = 0;
    uint32_t nextSync = 0;
    for (uint32_t e = 0; e < t.stsc.entryCount(); ++e) {
        const SampleToChunk run = t.stsc.getEntry(e);
        // A run lasts until the next run's first chunk, and the last run until the final chunk.
        // With four chunks and the runs {0, 3 samples} and {2, 1 sample}, chunks 0 and 1 hold
        // three samples each, chunks 2 and 3 one each, eight in all.
        const uint32_t last =
            e + 1 < t.stsc.entryCount() ? t.stsc.getEntry(e + 1).firstChunk : chunks;
        for (uint32_t chunk = run.firstChunk; chunk < last; ++chunk) {
            // Samples lie back to back inside a chunk, so only the first offset comes from the
            // table. A chunk at 48 with sizes 100 and 20 puts its samples at 48 and 148. The
            // sample index is not reset between chunks.
            int64_t offset = t.stco.getEntry(chunk);
            for (uint32_t k = 0; k < run.samplesPerChunk; ++k, ++sample) {
                const uint32_t size = t.constantSize ? t.constantSize : t.stsz.getEntry(sample);
                bool key = !t.hasStss;
                // One cursor is enough because the stss numbers ascend. With entries 1 and 51,
                // samples 0 and 50 become key samples.
                if (t.hasStss && nextSync < t.stss.entryCount() &&
                    t.stss.getEntry(nextSync) == sample + 1) {
                    key = true;
                    ++nextSync;
                }
                out.push_back({size, offset, key});
                offset += size;
            }
        }
    }
    return out;
}

class Mp4Interop : public testing::Test {
protected:
    // A skip here keeps the test body from running, but TearDown still runs, with dir empty; that
    // is why it checks dir before it removes anything.
    void SetUp() override {
        for (const char* program : {"ffmpeg", "ffprobe"})
            if (shell(std::string("command -v ") + program).status != 0)
                GTEST_SKIP() << program << " is not installed: interop test skipped";
        // The process id keeps test processes that run at the same time out of each other's files.
        // A directory left by an earlier process with the same id is removed first.
        dir = fs::temp_directory_path() / ("mp4_interop_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The error_code overload does not throw on a file system error, so a failed clean-up does
        // not fail the test.
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    // Encodes 4 s of video at 25 frames a second, which is 100 frames, and 3.5 s of audio. The
    // option -g 50 keeps key frames at most 50 frames apart, so the video has at least two. The
    // options stand before the path because ffmpeg applies them to the output that follows.
    std::string make(const std::string& name, const std::string& options) {
        const std::string path = (dir / name).string();
        Result r = shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                         "testsrc=size=320x240:rate=25:duration=4 -f lavfi -i "
                         "sine=frequency=440:sample_rate=44100:duration=3.5 -c:v libx264 "
                         "-preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k " +
                         options + " '" + path + "'");
        // ASSERT cannot be used in a function that returns a value, so a failed encode is recorded
        // here and the caller goes on.
        EXPECT_EQ(r.status, 0) << r.out;
        return path;
    }

    fs::path dir;
};

TEST_F(Mp4Interop, TablesMatchEveryPacket) {
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
             {"faststart.mp4", "-movflags +faststart"},
             {"moov_last.mp4", ""},
             {"clip.f4v", "-f f4v"},
         }) {
        SCOPED_TRACE(name);
        const std::string path = make(name, options);
        const auto packets = probePackets(path);
        ASSERT_EQ(packets.size(), 2u);

        SimpleZymSyncFileIo io;
        Mp4File file(path, &io, 0, Mp4Settings{});
        ASSERT_GE(file.open(), 0);
        const int64_t size = file.getSize();
        ASSERT_GT(size, 0);
        // The walk starts wherever the file stands, so it is put at the first box.
        ASSERT_EQ(file.seek(0, 1), 0);
        std::vector<TrackTables> tracks;
        BoxWalk(file).walk(size, tracks);
        ASSERT_EQ(tracks.size(), 2u);
        // Relies on the order of the trak boxes being ffprobe's stream order, with the video
        // first.
        for (int stream = 0; stream < 2; ++stream) {
            const std::vector<Packet> samples = samplesOf(tracks[static_cast<size_t>(stream)]);
            const std::vector<Packet>& expected = packets.at(stream);
            ASSERT_EQ(samples.size(), expected.size()) << "stream " << stream;
            for (size_t i = 0; i < samples.size(); ++i) {
                ASSERT_EQ(samples[i].size, expected[i].size) << stream << ":" << i;
                ASSERT_EQ(samples[i].position, expected[i].position) << stream << ":" << i;
                if (stream == 0) {
                    ASSERT_EQ(samples[i].key, expected[i].key) << i;
                }
            }
        }

        // The size table of the video read again in pages of ten.
        PagedTable<uint32_t>& stsz = tracks[0].stsz;
        // For 100 samples the boundaries are 10, 20 and so on to 90. The count itself is left out,
        // so no boundary falls on the end of the table.
        std::vector<uint32_t> boundaries;
        for (uint32_t b = 10; b < stsz.entryCount(); b += 10)
            boundaries.push_back(b);
        stsz.repage(boundaries);
        file.releaseBuffers();
        // A page is selected before its entries are read and released afterwards. Its range
        // includes first and excludes end, and getEntry still takes the index within the whole
        // table.
        for (uint32_t p = 0; p < stsz.pageCount(); ++p) {
            stsz.selectPage(p);
            for (uint32_t i = stsz.page(p).first; i < stsz.page(p).end; ++i)
                ASSERT_EQ(stsz.getEntry(i), packets.at(0)[i].size) << i;
            stsz.releasePage(p);
        }
        file.close();
    }
}

// Codec names as ffprobe gives them, by sample entry format.
std::string codecName(uint32_t format) {
    // Covers the two codecs that make() encodes. Another format gives "?", which matches no
    // ffprobe name and so fails the comparison.
    if (format == fourCc("avc1")) return "h264";
    if (format == fourCc("mp4a")) return "aac";
    return "?";
}

// ffprobe's codec name and packet count per stream.
std::vector<std::pair<std::string, uint64_t>> probeCounts(const std::string& path) {
    std::vector<std::pair<std::string, uint64_t>> out;
    // With -count_packets ffprobe reads through the streams and counts, so the number does not
    // rest on the sample tables under test.
    Result r =
        shell("ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets "
              "-of csv=p=0 '" +
              path + "'");
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // A line such as "h264,100" becomes {"h264", 100}; lines without a comma hold no count and
        // are passed over.
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        out.emplace_back(line.substr(0, comma), std::stoull(line.substr(comma + 1)));
    }
    return out;
}

// The parser over files of every layout: tracks, codecs and sample counts as ffprobe
// counts them; in fragmented files every video sample's offset, size and key flag too.
TEST_F(Mp4Interop, ParserCountsMatchFfprobe) {
    // The fragmented file starts a fragment at each key frame and has no samples in its moov. The
    // other four keep their samples in the moov tables.
    for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
             {"faststart.mp4", "-movflags +faststart"},
             {"moov_last.mp4", ""},
             {"fragmented.mp4", "-movflags +frag_keyframe+empty_moov+default_base_moof"},
             {"clip.f4v", "-f f4v"},
             {"clip.mov", ""},
         }) {
        SCOPED_TRACE(name);
        const std::string path = make(name, options);
        const auto expected = probeCounts(path);
        ASSERT_EQ(expected.size(), 2u);

        SimpleZymSyncFileIo io;
        Mp4Settings settings;
        Mp4File file(path, &io, 0, settings);
        ASSERT_GE(file.open(), 0);
        Mp4BoxParser parser(settings, &file, nullptr);
        parser.warningsAreErrors = false;
        ASSERT_NO_THROW(parser.parse(0));
        const std::vector<Mp4Track*> tracks = parser.getPlayableTracks();
        ASSERT_EQ(tracks.size(), expected.size());
        const auto packets = probePackets(path);
        for (size_t i = 0; i < tracks.size(); ++i) {
            Mp4Track& t = *tracks[i];
            ASSERT_EQ(t.descriptions.size(), 1u);
            EXPECT_EQ(codecName(t.descriptions[0].format), expected[i].first);
            // Both sources go into one sum: the stts run counts of the moov and the sample counts
            // of the fragment runs. With an empty moov the first part is 0, and without fragments
            // the second is.
            uint64_t samples = 0;
            for (uint32_t e = 0; e < t.stts.entryCount(); ++e)
                samples += t.stts.getEntry(e).count;
            std::vector<Packet> fragmentSamples;
            for (TrackFragment& f : t.fragments) {
                // Has to come before f.runs is read.
                f.loadRuns();
                for (const TrackRun& run : f.runs) {
                    samples += run.sampleCount;
                    // The run's offset is taken as signed before it is added, so a run may start
                    // before the base: base 1000 with 0xFFFFFFF0, which is -16, gives 984.
                    int64_t offset = static_cast<int64_t>(f.baseDataOffset) +
                                     static_cast<int32_t>(run.dataOffset);
                    for (uint32_t s = 0; s < run.sampleCount; ++s) {
                        // A run without its own size list, or with a shorter one, falls back to
                        // the fragment's default size.
                        const uint32_t size = s < run.sizes.size() ? run.sizes[s] : f.defaultSize;
                        // The bit marks a sample that is not a sync sample, so the test is
                        // inverted: flags 0x02000000 give a key sample, 0x01010000 do not.
                        const bool key = !(run.sampleFlags(s, f.defaultFlags) & 0x10000);
                        fragmentSamples.push_back({size, offset, key});
                        offset += size;
                    }
                }
            }
            EXPECT_EQ(samples, expected[i].second) << "stream " << i;
            if (!t.fragments.empty() && t.video) {
                const std::vector<Packet>& probed = packets.at(static_cast<int>(i));
                ASSERT_EQ(fragmentSamples.size(), probed.size());
                size_t keys = 0;
                for (size_t s = 0; s < probed.size(); ++s) {
                    ASSERT_EQ(fragmentSamples[s].position, probed[s].position) << s;
                    ASSERT_EQ(fragmentSamples[s].size, probed[s].size) << s;
                    ASSERT_EQ(fragmentSamples[s].key, probed[s].key) << s;
                    keys += probed[s].key;
                }
                // With one key frame at the start, flags wrongly read as non-key further on would
                // go unnoticed. 100 frames at intervals of at most 50 give at least two.
                EXPECT_GT(keys, 1u);
            }
        }
        EXPECT_EQ(parser.fragmented, name == "fragmented.mp4");
        file.close();
    }
}

} // namespace
