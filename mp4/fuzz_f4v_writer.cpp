// libFuzzer target over the recording writer: the input is a run of messages as a publisher
// could send them (kind, timestamp step, length, payload), recorded into memory, with reader
// flushes between them; the file is then read back by the module's parser. No input may
// crash the writer or make it write outside the file it keeps.

#include "core/XoException.h"
#include "mp4/CWriteStream.h"
#include "mp4/F4VWriter.h"
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4File.h"
#include "mp4/StreamParseError.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zym::mp4;

namespace {

// A file in memory that the writer writes and the parser reads.
class MemoryFile : public IZymFileIo {
public:
    int open(const char*, int, uint32_t, ZymFileStatus* status) override {
        if (status) status->size = static_cast<int64_t>(bytes.size());
        return 3;
    }
    int close(int, uint32_t) override { return 0; }
    int64_t read(int fd, int64_t offset, void* buffer, uint32_t count) override {
        if (fd < 0 || !buffer || offset < 0) return -1;
        if (static_cast<uint64_t>(offset) >= bytes.size()) return 0;
        const uint64_t n = std::min<uint64_t>(count, bytes.size() - static_cast<uint64_t>(offset));
        std::memcpy(buffer, bytes.data() + offset, n);
        return static_cast<int64_t>(n);
    }
    int64_t write(int fd, int64_t offset, const void* data, uint32_t count) override {
        if (fd < 0 || offset < 0 || !data) return -1;
        // The writer never needs a file beyond a few megabytes here.
        if (static_cast<uint64_t>(offset) + count > (64u << 20)) std::abort();
        if (static_cast<uint64_t>(offset) + count > bytes.size())
            bytes.resize(static_cast<size_t>(offset) + count);
        std::memcpy(bytes.data() + offset, data, count);
        return count;
    }
    int fstat(int, ZymFileStatus* status, uint32_t) override {
        status->size = static_cast<int64_t>(bytes.size());
        return 0;
    }
    int stat(const char*, ZymFileStatus*, uint32_t) override { return -1; }
    int remove(const char*, uint32_t) override { return -1; }
    int makeDirectories(const char*) override { return -1; }
    int listDirectory(const XoString&, std::vector<XoString>&) override { return -1; }

    std::vector<uint8_t> bytes;
};

void readBack(MemoryFile& io, const Mp4Settings& settings) {
    Mp4File file("fuzz.f4v", &io, 0, settings);
    // Short reads are the usual case here: their reports would bury the fuzzer's own lines.
    file.setReadReports(false);
    file.open();
    Mp4BoxParser parser(settings, &file, nullptr);
    try {
        parser.parse(0);
        for (uint32_t i = 0; i < parser.trackCount(); ++i)
            for (TrackFragment& f : parser.track(i)->fragments)
                f.loadRuns();
    } catch (const zym::streams::StreamParseError&) {
    } catch (const XoOutOfMemory&) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryFile io;
    Mp4Settings settings;
    settings.maxVideoDescriptions = 3;
    settings.maxAudioDescriptions = 3;
    settings.maxDataDescriptions = 3;
    settings.maxEditEntries = 4;
    CWriteStream stream(&io, "fuzz.f4v");
    Mp4File modelFile("fuzz.f4v", &io, 0, settings);
    // Short reads are the usual case here: their reports would bury the fuzzer's own lines.
    modelFile.setReadReports(false);
    Mp4BoxParser model(settings, &modelFile, nullptr);
    F4VWriter writer;
    writer.beginNew(&stream, nullptr, &model, settings);
    static constexpr int kKinds[4] = {F4VWriter::kAudio, F4VWriter::kVideo, F4VWriter::kAmf0Data,
                                      F4VWriter::kAmf3Data};
    uint32_t timestamp = 0;
    bool flushed = false;
    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint8_t head = data[pos];
        const uint32_t step = data[pos + 1];
        const uint32_t length = uint32_t{data[pos + 2]} << 8 | data[pos + 3];
        pos += 4;
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, size - pos));
        // A falling timestamp now and then.
        timestamp = (head & 0x80) ? timestamp - std::min(timestamp, step) : timestamp + step;
        if ((head & 0x70) == 0x70) {
            writer.flush();
            flushed = true;
        } else {
            if (flushed) {
                writer.startFragment();
                flushed = false;
            }
            writer.write(data + pos, timestamp, kKinds[head & 3], n);
        }
        pos += n;
    }
    writer.close();
    readBack(io, settings);
    return 0;
}
