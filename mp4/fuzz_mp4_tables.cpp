// libFuzzer target over the file reader and the paged sample tables. The first kProgram
// bytes of the input are a program of operations (see run), the rest is the file. No input
// may crash, read out of bounds, allocate beyond the file's size or leave the reader
// outside the file.

#include "core/XoException.h"
#include "mp4/Mp4File.h"
#include "mp4/PagedTable.h"
#include "mp4/StreamParseError.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

using namespace zym::mp4;

namespace {

// An input of 100 bytes gives 64 bytes of program and a file of 36; one of 64 bytes or fewer
// leaves the file empty.
constexpr size_t kProgram = 64;

// The file service over the fuzzer's bytes; reads may be cut short or fail on demand.
class FuzzFileIo : public IZymFileIo {
public:
    FuzzFileIo(const uint8_t* data, size_t size) : data(data), size(size) {}

    int open(const char*, int, uint32_t, ZymFileStatus*) override { return 3; }
    int close(int, uint32_t) override { return 0; }
    // A failing service answers -1 even past the end of the file. Otherwise the count is clipped
    // first to the bytes left and then to the limit: 10 bytes asked for with 20 left and a limit
    // of 3 give 3.
    int64_t read(int fd, int64_t offset, void* buffer, uint32_t count) override {
        if (fd < 0) return fd;
        if (!buffer || offset < 0 || failing) return -1;
        if (static_cast<uint64_t>(offset) >= size) return 0;
        uint64_t n = std::min<uint64_t>(count, size - static_cast<uint64_t>(offset));
        if (limit && n > limit) n = limit;
        std::memcpy(buffer, data + offset, n);
        return static_cast<int64_t>(n);
    }
    int64_t write(int, int64_t, const void*, uint32_t) override { return -1; }
    // Neither failing nor limit affects the reported size, so the size can promise bytes that a
    // read then refuses.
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
    bool failing = false;
    // Most bytes one read may return; 0 means no cap.
    uint32_t limit = 0;
};

// Hands out the program as big-endian numbers. Past the end it supplies zeros, so an operation cut
// short still gets its operands: take(2) on 12 34 gives 0x1234, and on a lone 12 gives 0x1200.
class Program {
public:
    Program(const uint8_t* p, size_t n) : p(p), n(n) {}
    bool done() const { return at >= n; }
    uint32_t take(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | (at < n ? p[at++] : 0);
        return v;
    }

private:
    const uint8_t* p;
    size_t n;
    size_t at = 0;
};

// The tables live for the whole program, so an operation meets whatever state earlier ones left,
// including a table never set up.
struct Tables {
    PagedTable<SampleToChunk> stsc;
    PagedTable<uint32_t> stsz;
    PagedTable<int64_t> stco;
    PagedTable<TimeToSample> stts;
    PagedTable<CompositionOffset> ctts;
    PagedTable<uint8_t> sdtp;
};

// The tables have different entry types, so f must be a generic callable, instantiated once for
// each type. The remainder makes every number valid.
template <class F> void onTable(Tables& t, uint32_t which, F&& f) {
    switch (which % 6) {
    case 0:
        f(t.stsc);
        break;
    case 1:
        f(t.stsz);
        break;
    case 2:
        f(t.stco);
        break;
    case 3:
        f(t.stts);
        break;
    case 4:
        f(t.ctts);
        break;
    default:
        f(t.sdtp);
        break;
    }
}

void touch(const void* p, size_t n) {
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < n; ++i)
        sink = sink ^ static_cast<const uint8_t*>(p)[i];
}

// Each operation takes at least its opcode byte, so the loop ends after at most kProgram rounds.
// The opcode's remainder picks the operation and its high bits the variant: 0x34 is 52, so 52 % 12
// = 4 sets up a table and 52 >> 4 = 3 picks stts.
void run(Program& program, FuzzFileIo& io, Mp4File& file, Tables& tables) {
    // Lengths come from two bytes, at most 65535, so any of them fits.
    std::vector<uint8_t> buffer(1 << 16);
    while (!program.done()) {
        const uint32_t op = program.take(1);
        // A parse error ends only the current operation; the next one runs on the state it left.
        try {
            switch (op % 12) {
            case 0:
                // The cast makes the offset signed, so FF FE seeks by -2.
                file.seek(static_cast<int16_t>(program.take(2)), static_cast<int>(op >> 4) % 4);
                break;
            case 1:
                file.readUInt(1 + static_cast<int>(op >> 4) % 8);
                break;
            case 2: {
                const uint32_t length = program.take(2);
                file.read(buffer.data(), length);
                touch(buffer.data(), length);
                break;
            }
            case 3: {
                const int kind = (op >> 4) % 3 == 0 ? 0 : (op >> 4) % 3 == 1 ? 8 : 9;
                const uint32_t length = program.take(2);
                // The length is taken in its own statement so that it precedes the offset in the
                // program. A short count is fine, but one above the length aborts.
                const uint32_t got = file.readAt(kind, buffer.data(), length, program.take(2));
                if (got > length) std::abort();
                touch(buffer.data(), got);
                break;
            }
            case 4: {
                // The count is a full 32-bit number and may claim far more entries than the file
                // holds. The offset runs from -8 to 65527, so a table may also start before the
                // file.
                const uint32_t count = program.take(4);
                const int64_t offset = static_cast<int64_t>(program.take(2)) - 8;
                const uint32_t width = (op & 0x80) ? 8 : 4;
                onTable(tables, op >> 4, [&](auto& t) {
                    using Entry = std::remove_cvref_t<decltype(t.getEntry(0))>;
                    // Only the table of int64_t entries can have either width, 4 or 8 bytes; the
                    // others use the fixed width of their entry type.
                    t.setUp(count, &file, offset,
                            std::is_same_v<Entry, int64_t> ? width
                                                           : PagedTableEntry<Entry>::kWidth);
                });
                break;
            }
            case 5: {
                // Up to eight boundaries, neither sorted nor freed of duplicates, so repage also
                // gets lists out of order.
                std::vector<uint32_t> boundaries(program.take(1) % 9);
                for (auto& b : boundaries)
                    b = (op & 0x80) ? program.take(4) : program.take(1);
                onTable(tables, op >> 4, [&](auto& t) { t.repage(boundaries); });
                break;
            }
            case 6:
                onTable(tables, op >> 4, [&](auto& t) { t.selectPage(program.take(1)); });
                break;
            case 7:
                onTable(tables, op >> 4, [&](auto& t) {
                    // The index may lie beyond the table. The entry is read at once, before a
                    // later operation can release its page.
                    const auto& e = t.getEntry(program.take(2));
                    touch(&e, sizeof e);
                });
                break;
            case 8:
                onTable(tables, op >> 4, [&](auto& t) { t.releasePage(program.take(1)); });
                break;
            case 9:
                file.releaseBuffers();
                break;
            case 10:
                // These settings last until the next such operation: 0x6A gives working reads of
                // at most 3 bytes, 0x52 makes reads fail.
                io.failing = (op & 0x10) != 0;
                io.limit = (op >> 5);
                break;
            default:
                file.getSize(true);
                break;
            }
        } catch (const zym::streams::StreamParseError&) {
        }
        // Holds after every operation, also one that threw.
        const int64_t position = file.getPosition();
        if (position < 0 || position > file.getSize()) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t programSize = std::min(size, kProgram);
    Program program(data, programSize);
    FuzzFileIo io(data + programSize, size - programSize);
    Mp4Settings settings;
    settings.videoReadSize = 64;
    settings.audioReadSize = 32;
    settings.otherReadSize = 16;
    Mp4File file("fuzz.mp4", &io, 0, settings);
    // Short reads are the usual case here: their reports would bury the fuzzer's own lines.
    file.setReadReports(false);
    file.open();
    file.getSize();
    // Declared after the file, so the tables are destroyed before the file whose address setUp
    // gave them.
    Tables tables;
    run(program, io, file, tables);
    return 0;
}
