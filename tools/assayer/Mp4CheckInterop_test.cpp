// assayer over MP4 and F4V files that ffmpeg writes, and over faults made of them, beside
// what ffprobe and mp4box.js (npm, when node and npm are installed) make of the same files.
// CTest label "interop".

#include "mp4/ShellCommand_test.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

using zymtest::Result;
using zymtest::shell;

bool installed(const char* program) {
    return shell(std::string("command -v ") + program).status == 0;
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

size_t find(const Bytes& bytes, const char* type) {
    const std::string hay(bytes.begin(), bytes.end());
    const size_t at = hay.find(type);
    return at == std::string::npos ? at : at - 4; // the box's size field
}

void putBe32(Bytes& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t getBe32(const Bytes& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The codes of assayer's error lines, in order.
std::vector<int> errorCodes(const std::string& out) {
    std::vector<int> codes;
    std::regex line(R"(Error:\t(-\d+)\t)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it)
        codes.push_back(-std::stoi((*it)[1].str()));
    return codes;
}

const char* kMp4BoxProbe = R"(const fs = require('fs');
const MP4Box = require(process.argv[2] + '/node_modules/mp4box/dist/mp4box.all.cjs');
const data = fs.readFileSync(process.argv[3]);
const ab = data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
ab.fileStart = 0;
const file = MP4Box.createFile();
let ready = null, failed = null;
file.onError = (e) => { failed = String(e); };
file.onReady = (info) => { ready = info; };
try { file.appendBuffer(ab); file.flush(); } catch (e) { failed = String(e); }
if (failed || !ready) { console.log(JSON.stringify({error: failed || 'no onReady'})); process.exit(1); }
console.log(JSON.stringify({brands: ready.brands, fragmented: ready.isFragmented,
  tracks: ready.tracks.map(t => ({codec: t.codec, samples: t.nb_samples}))}));
)";

class InteropMp4 : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"ffmpeg", "ffprobe"})
            if (!installed(program))
                GTEST_SKIP() << program << " is not installed: interop test skipped";
        dir = fs::temp_directory_path() / ("assayer_mp4_interop_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    void run(const std::string& command) {
        Result r = shell(command);
        ASSERT_EQ(r.status, 0) << command << "\n" << r.out;
    }

    // The fixtures of the peers' list: plain (moov first), moov last, fragmented, F4V.
    std::vector<std::string> fixtures() {
        run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
            "testsrc=size=320x240:rate=25:duration=10 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100:duration=9.5 -c:v libx264 -preset veryfast -g "
            "50 -pix_fmt yuv420p -c:a aac -b:a 64k '" +
            path("moov_last.mp4") + "'");
        run("ffmpeg -hide_banner -loglevel error -y -i '" + path("moov_last.mp4") +
            "' -c copy -movflags +faststart '" + path("test.mp4") + "'");
        run("ffmpeg -hide_banner -loglevel error -y -i '" + path("test.mp4") +
            "' -c copy -movflags +frag_keyframe+empty_moov+default_base_moof '" +
            path("test_frag.mp4") + "'");
        run("ffmpeg -hide_banner -loglevel error -y -i '" + path("test.mp4") +
            "' -c copy -f f4v '" + path("test.f4v") + "'");
        return {"test.mp4", "moov_last.mp4", "test_frag.mp4", "test.f4v"};
    }

    Result assayer(const std::string& arguments) {
        return shell("cd '" + dir.string() + "' && '" ZYM_ASSAYER_PATH "' -n " + arguments);
    }

    // Whether ffprobe reads the file to the end with exit code 0 (whatever it reports on the
    // way).
    bool ffprobeAccepts(const std::string& name) {
        Result r = shell("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of "
                         "csv=p=0 '" +
                         path(name) + "'");
        return r.status == 0;
    }

    // mp4box.js's verdict: 1 accepts, 0 refuses, -1 not available.
    int mp4boxAccepts(const std::string& name) {
        if (!mp4boxReady()) return -1;
        return shell("node '" + path("probe.js") + "' '" + mp4box + "' '" + path(name) + "'")
                           .status == 0
                   ? 1
                   : 0;
    }

    bool mp4boxReady() {
        if (mp4boxTried) return !mp4box.empty();
        mp4boxTried = true;
        if (!installed("node") || !installed("npm")) {
            std::printf("node or npm not installed: mp4box.js not compared\n");
            return false;
        }
        const std::string where = path("npm");
        Result r = shell("timeout 180 npm install --silent --prefix '" + where + "' mp4box");
        if (r.status != 0 || !fs::exists(where + "/node_modules/mp4box/dist/mp4box.all.cjs")) {
            std::printf("mp4box.js could not be installed: not compared\n%s\n", r.out.c_str());
            return false;
        }
        std::ofstream(path("probe.js")) << kMp4BoxProbe;
        mp4box = where;
        return true;
    }

    fs::path dir;
    std::string mp4box;
    bool mp4boxTried = false;
};

TEST_F(InteropMp4, FfmpegFilesPass) {
    for (const std::string& name : fixtures()) {
        SCOPED_TRACE(name);
        Result r = assayer("'" + name + "'");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(name + " passed"), std::string::npos) << r.out;
        EXPECT_TRUE(ffprobeAccepts(name));
        EXPECT_NE(mp4boxAccepts(name), 0);
    }
    // Verbose: the box lines, then the memory figure before the pass line.
    Result v = assayer("-v test.mp4");
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("/moov/trak/mdia/minf/stbl/stsz\t"), std::string::npos) << v.out;
    const std::regex memory(R"(Memory Overhead: \d+ bytes\n)");
    EXPECT_TRUE(std::regex_search(v.out, memory)) << v.out;
    EXPECT_LT(v.out.find("Memory Overhead:"), v.out.find("test.mp4 passed"));
}

// Faults by class. Whatever a peer refuses, assayer refuses too; a truncated file that
// both peers accept fails in assayer with code 117.
TEST_F(InteropMp4, FaultsBesidePeers) {
    fixtures();
    const Bytes good = readAll(path("test.mp4"));
    ASSERT_GT(good.size(), 10000u);
    struct Fault {
        std::string name;
        Bytes bytes;
        int code;
    };
    std::vector<Fault> faults;
    {
        // No movie box: the header cannot be read.
        Bytes b = good;
        const size_t moov = find(b, "moov");
        b[moov + 4] = 'x';
        faults.push_back({"header.mp4", b, 13});
    }
    {
        // The movie box claims more bytes than the file holds (ffprobe reads on regardless).
        Bytes b = good;
        putBe32(b, find(b, "moov"), 0x7FFFFF00);
        faults.push_back({"moov_size.mp4", b, 18});
    }
    {
        // The size table lists fewer samples than the chunks hold.
        Bytes b = good;
        const size_t stsz = find(b, "stsz");
        putBe32(b, stsz + 16, getBe32(b, stsz + 16) - 10);
        faults.push_back({"tables.mp4", b, 28});
    }
    {
        // A chunk of samples placed beyond the end of the file.
        Bytes b = good;
        const size_t stco = find(b, "stco");
        putBe32(b, stco + 16 + 4 * 20, static_cast<uint32_t>(b.size() + 1000));
        faults.push_back({"outside.mp4", b, 117});
    }
    {
        // Cut in the middle of the media data.
        Bytes b(good.begin(), good.begin() + static_cast<long>(good.size() * 6 / 10));
        faults.push_back({"truncated.mp4", b, 117});
    }
    {
        // An FLV file under an MP4 name.
        run("ffmpeg -hide_banner -loglevel error -y -i '" + path("test.mp4") +
            "' -c copy -f flv '" + path("flv.mp4") + "'");
        faults.push_back({"flv.mp4", readAll(path("flv.mp4")), 26});
    }
    std::string names;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        writeAll(path(f.name), f.bytes);
        names += " '" + f.name + "'";
        Result r = assayer("'" + f.name + "'");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(errorCodes(r.out), std::vector<int>{f.code}) << r.out;
        const bool probe = ffprobeAccepts(f.name);
        const int box = mp4boxAccepts(f.name);
        std::printf("%-14s assayer -%d, ffprobe %s, mp4box.js %s\n", f.name.c_str(), f.code,
                    probe ? "accepts" : "refuses",
                    box < 0 ? "not run"
                    : box   ? "accepts"
                            : "refuses");
        if (f.name == "header.mp4") {
            EXPECT_FALSE(probe);
            EXPECT_NE(box, 1);
        }
        if (f.name == "truncated.mp4") {
            EXPECT_TRUE(probe);
            EXPECT_NE(box, 0);
        }
    }
    // The exit code counts the failed files.
    Result all = assayer("test.mp4" + names);
    EXPECT_EQ(all.status, static_cast<int>(faults.size())) << all.out;
}

// One line per fault and per box: the truncation that fails a file is not also a warning,
// and the verbose walk lists each box once, fragments included.
TEST_F(InteropMp4, OneLinePerFaultAndPerBox) {
    fixtures();
    const Bytes good = readAll(path("test.mp4"));
    writeAll(path("truncated.mp4"),
             Bytes(good.begin(), good.begin() + static_cast<long>(good.size() * 7 / 10)));
    const Result r = assayer("-w truncated.mp4");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(errorCodes(r.out), std::vector<int>{117}) << r.out;
    EXPECT_EQ(r.out.find("Warning:\t-117"), std::string::npos) << r.out;

    for (const char* name : {"test.mp4", "test_frag.mp4"}) {
        SCOPED_TRACE(name);
        const Result v = assayer(std::string("-v ") + name);
        EXPECT_EQ(v.status, 0) << v.out;
        std::map<std::string, int> boxes;
        std::istringstream lines(v.out);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty() && line[0] == '/') ++boxes[line.substr(0, line.find('\t'))];
        EXPECT_EQ(boxes["/moov/trak"], 2);
        EXPECT_EQ(boxes["/moov/trak/tkhd"], boxes["/moov/trak"]);
        EXPECT_EQ(boxes["/moov/udta/meta/hdlr"], boxes["/moov/udta/meta"]);
        EXPECT_EQ(boxes["/moof/traf/tfhd"], boxes["/moof/traf"]);
        EXPECT_EQ(boxes["/moof/traf"] > 0, std::string(name) == "test_frag.mp4");
    }
}

} // namespace
