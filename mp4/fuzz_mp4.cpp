// libFuzzer target over the box parser: the input is a whole file held in memory. Its last
// byte chooses the reporting options and limits. No input may crash, hang, read out of
// bounds or allocate beyond what the file holds.

#include "core/XoException.h"
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4DataMessages.h"
#include "mp4/Mp4File.h"
#include "mp4/StreamParseError.h"
#include "mp4/TrackCursor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace zym::mp4;

namespace {

// A read-only view of the input as a file. It borrows the pointer and copies nothing, so the input
// must outlive it, and the calls that would change the file or list a directory answer -1.
class MemoryFile : public IZymFileIo {
public:
    MemoryFile(const uint8_t* data, size_t size) : data(data), size(size) {}

    int open(const char*, int, uint32_t, ZymFileStatus*) override { return 3; }
    int close(int, uint32_t) override { return 0; }
    // Reads are clipped to the bytes that remain: with size 10, offset 8 and count 4, two bytes
    // are copied and 2 is returned. An offset at or past the end returns 0 before the subtraction,
    // which would otherwise wrap round.
    int64_t read(int fd, int64_t offset, void* buffer, uint32_t count) override {
        if (fd < 0) return fd;
        if (!buffer || offset < 0) return -1;
        if (static_cast<uint64_t>(offset) >= size) return 0;
        const uint64_t n = std::min<uint64_t>(count, size - static_cast<uint64_t>(offset));
        std::memcpy(buffer, data + offset, n);
        return static_cast<int64_t>(n);
    }
    int64_t write(int, int64_t, const void*, uint32_t) override { return -1; }
    int fstat(int fd, ZymFileStatus* status, uint32_t) override {
        if (fd < 0) return fd;
        status->size = static_cast<int64_t>(size);
        return 0;
    }
    int stat(const char*, ZymFileStatus*, uint32_t) override { return -1; }
    int remove(const char*, uint32_t) override { return -1; }
    int makeDirectories(const char*) override { return -1; }
    int listDirectory(const XoString&, std::vector<XoString>&) override { return -1; }

    const uint8_t* data;
    size_t size;
};

// Reads n bytes one by one. The volatile sink keeps the compiler from dropping the reads, so a
// sanitizer sees a bad address or length. With n zero, p is never read.
void touch(const void* p, size_t n) {
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < n; ++i)
        sink = sink ^ static_cast<const uint8_t*>(p)[i];
}

// Visits the entries in rising order from page 0. A table that was not set up or has no pages is
// left alone, as it has no page 0 to select.
template <class Table> void walkTable(Table& table) {
    if (!table.isSetUp() || table.pageCount() == 0) return;
    table.selectPage(0);
    for (uint32_t i = 0; i < table.entryCount(); ++i) {
        const auto& e = table.getEntry(i);
        touch(&e, sizeof e);
    }
}

// What a reader of the model does after a parse.
void useModel(Mp4BoxParser& parser) {
    for (Mp4Track* t : parser.getPlayableTracks()) {
        walkTable(t->stsc);
        walkTable(t->stsz);
        walkTable(t->stco);
        walkTable(t->stts);
        walkTable(t->ctts);
        walkTable(t->stss);
        walkTable(t->sdtp);
        parser.getEditedDuration(*t);
        for (const SampleEntry& d : t->descriptions)
            if (d.configuration) touch(d.configuration.get(), d.configurationSize);
    }
    for (uint32_t i = 0; i < parser.trackCount(); ++i) {
        Mp4Track* t = parser.track(i);
        // The runs are walked only after loadRuns. A run may claim a huge sample count, so at most
        // four samples are asked for their flags. The lowest flag bit serves as the touch length,
        // 0 or 1, which makes the result count.
        for (TrackFragment& f : t->fragments) {
            f.loadRuns();
            for (const TrackRun& r : f.runs)
                for (uint32_t s = 0; s < r.sampleCount && s < 4; ++s)
                    touch(&r, r.sampleFlags(s, f.defaultFlags) & 1);
        }
    }
    parser.getMemoryUsage();
    parser.isAppendable();
}

// What play-back does: every message described and built (a bounded number), then the
// file-level data messages.
void playModel(Mp4BoxParser& parser, Mp4File& file) {
    Mp4Cursor cursor;
    cursor.makeInitial(parser);
    SampleMessage m;
    // The step limit ends the loop even if the tables describe a vast number of samples. The try
    // is inside the loop, so a bad or truncated sample is passed over and advance still runs.
    for (int steps = 0; cursor.hasCurrent() && steps < 20000; ++steps) {
        try {
            if (cursor.describeNext(m, file)) {
                // build comes before the data is read. If it throws, messageIndex keeps its value.
                m.build(file);
                touch(m.data(), m.length);
                ++cursor.messageIndex;
            }
        } catch (const zym::streams::BadSampleError&) {
        } catch (const zym::streams::TruncatedStreamError&) {
        }
        cursor.advance();
    }
    Mp4AmfWriter meta;
    buildOnMetaData(parser, cursor.time, meta);
    Mp4AmfWriter header;
    buildAdditionalHeader(parser, header);
    if (!parser.xmpPacket.empty()) {
        Mp4AmfWriter xmp;
        buildOnXMPData(reinterpret_cast<const char*>(parser.xmpPacket.data()), xmp);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The option byte is also the last byte of the file. For example, 0x89 allows 2 tracks, makes
    // warnings errors and asks for the second parse. Empty input gives 0.
    const uint8_t options = size ? data[size - 1] : 0;
    MemoryFile io(data, size);
    Mp4Settings settings;
    settings.videoReadSize = 256;
    settings.audioReadSize = 128;
    settings.otherReadSize = 64;
    settings.maxTracks = (options & 0x08) ? 2 : 64;
    settings.allowAnyAvcProfile = options & 0x10;
    settings.allowAnyAacProfile = options & 0x20;
    if (options & 0x40) settings.maxSampleSize = 64;
    Mp4File file("fuzz.mp4", &io, 0, settings);
    // Short reads are the usual case here: their reports would bury the fuzzer's own lines.
    file.setReadReports(false);
    file.open();
    Mp4BoxParser parser(settings, &file, nullptr);
    parser.warningsAreErrors = options & 0x01;
    // An error in parse skips both uses of the model, and an error in any of the three skips the
    // second parse.
    try {
        parser.parse(0);
        useModel(parser);
        playModel(parser, file);
        // A file that grew: the same bytes parsed on from the middle.
        if (options & 0x80) parser.parse(static_cast<int64_t>(size / 2));
    } catch (const zym::streams::StreamParseError&) {
    } catch (const XoOutOfMemory&) {
        // Running out of memory counts as a finding, while a parse error is a normal end.
        std::abort();
    }
    // Checked after a parse error too. A position equal to the size is allowed.
    const int64_t position = file.getPosition();
    if (position < 0 || position > file.getSize()) std::abort();
    return 0;
}
