/*
 * Builds MP4 files in memory from small byte builders that nest: cat joins parts, box and full add
 * headers, and the named builders fill in single boxes. A test describes its tracks as TrackSpec
 * values, movie turns them into a file whose sample offsets match the media data, and Parsed opens
 * the result and runs the parser over it. Sizes and offsets are computed as 32-bit values, so the
 * files have to stay small.
 */
#pragma once
// Builders of crafted MP4 files for the tests of the metadata readers, the data messages
// and the track cursor.
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4TestSupport_test.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace zym::mp4::test::build {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes be32(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values)
        putBe32(out, v);
    return out;
}

inline Bytes be16(std::initializer_list<uint16_t> values) {
    Bytes out;
    for (uint16_t v : values) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

inline Bytes text(const std::string& s, bool nul = false) {
    Bytes out(s.begin(), s.end());
    if (nul) out.push_back(0);
    return out;
}

inline Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

inline Bytes box(const char (&type)[5], const Bytes& payload = {}) {
    Bytes out;
    // The stored size includes the 8 bytes of size and type, so an empty box says 8.
    putBe32(out, static_cast<uint32_t>(8 + payload.size()));
    // Copies four characters and leaves out the literal's NUL.
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A box whose type is given as four raw bytes (such as 0xA9 "nam").
inline Bytes rawBox(const Bytes& type, const Bytes& payload = {}) {
    Bytes out;
    // The 8 counts four type bytes, so type has to hold exactly four.
    putBe32(out, static_cast<uint32_t>(8 + payload.size()));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The version is the top byte of the word and the flags are the lower 24 bits, so a plain flags
// value means version 0.
inline Bytes full(const char (&type)[5], uint32_t versionAndFlags, const Bytes& payload = {}) {
    return box(type, cat({be32({versionAndFlags}), payload}));
}

inline const Bytes kFtyp = box("ftyp", cat({Bytes{'i', 's', 'o', 'm'}, zeros(4)}));

inline Bytes mvhd(uint32_t timescale = 1000, uint32_t duration = 100000) {
    return full("mvhd", 0, cat({zeros(8), be32({timescale, duration}), zeros(80)}));
}

// 0x10000 is 1.0 in 16.16 fixed point and sets the first two diagonal elements of the matrix.
// Width and height are the last 8 bytes and stay zero.
inline Bytes tkhd(uint32_t id) {
    return full("tkhd", 0,
                cat({zeros(8), be32({id}), zeros(24), be32({0x10000, 0, 0, 0, 0x10000}), zeros(16),
                     zeros(8)}));
}

inline Bytes mdhd(uint32_t timescale, uint32_t duration, uint16_t language = 0x55C4) {
    return full("mdhd", 0,
                cat({zeros(8), be32({timescale, duration}), be16({language}), zeros(2)}));
}

inline Bytes videoEntry(const char (&format)[5], uint16_t width, uint16_t height,
                        const Bytes& tail) {
    // The fixed fields add up to 24 + 4 + 8 + 4 + 2 + 34 + 2 = 78 bytes, so the boxes in the tail
    // start 86 bytes into the entry.
    Bytes fields = zeros(8 + 16);
    fields = cat({fields, be16({width, height}), zeros(8), be32({0}), Bytes{0, 1}, zeros(34),
                  Bytes{0xFF, 0xFF}, tail});
    return box(format, fields);
}

// The marker is the last byte of the record, which lets a test tell two otherwise equal
// configurations apart.
inline Bytes avcC(uint8_t marker = 0) {
    return box("avcC", Bytes{1, 100, 0, 30, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, marker});
}

// An AAC entry: 44100 Hz, stereo, 16 bits, with the configuration bytes.
inline Bytes aacEntry(const Bytes& config = {0x12, 0x10}, const char (&format)[5] = "mp4a",
                      const Bytes& tail = {}) {
    Bytes fields =
        cat({zeros(8), Bytes{0, 0}, zeros(6), Bytes{0, 2, 0, 16}, zeros(4), be32({44100u << 16})});
    // The lengths 25 and 17 count a two-byte configuration: 17 is 13 + 2 + 2, and 25 is 3 + 19 +
    // 3.
    Bytes es = {3, 25, 0, 1, 0, 4, 17};
    es =
        cat({es, zeros(13), Bytes{5, static_cast<uint8_t>(config.size())}, config, Bytes{6, 1, 2}});
    return box(format, cat({fields, full("esds", 0, es), tail}));
}

// An audio entry of another format: rate, channels and bits as given.
inline Bytes audioEntry(const char (&format)[5], uint32_t rate, uint16_t channels, uint16_t bits) {
    // The shift leaves 16 bits for the whole part of the rate, so it has to be below 65536.
    return box(format, cat({zeros(8), Bytes{0, 0}, zeros(6), be16({channels, bits}), zeros(4),
                            be32({rate << 16})}));
}

// One track of a crafted file: its descriptions, samples and tables.
struct TrackSpec {
    uint32_t id = 1;
    Bytes entries; // the stsd entries
    uint32_t entryCount = 1;
    uint32_t timescale = 1000;
    std::vector<Bytes> samples; // their bytes
    uint32_t delta = 1000;
    std::vector<uint32_t> syncs;             // 1-based; empty: no stss
    std::vector<uint32_t> descriptionChange; // (first sample 0-based, index) pairs
    Bytes edts;                              // an edts box, or nothing
    bool ctts = false;                       // composition offsets of delta each
    // Makes the size table disagree with the bytes in mdat, while the chunk offsets still follow
    // the true sizes.
    int64_t sizeDelta = 0;                   // added to the last sample's stored size
};

// ftyp, mdat with every track's samples, moov with the tracks. One sample per chunk.
inline Bytes movie(const std::vector<TrackSpec>& tracks, uint32_t movieTimescale = 1000,
                   const Bytes& moovExtra = {}) {
    Bytes data;
    std::vector<std::vector<uint32_t>> offsets;
    // Samples start after ftyp and the mdat header, at 16 + 8 = 24; a second sample after one of
    // 100 bytes lies at 124. With moov placed last, its size does not affect these offsets.
    const size_t base = kFtyp.size() + 8;
    for (const TrackSpec& t : tracks) {
        offsets.emplace_back();
        for (const Bytes& s : t.samples) {
            offsets.back().push_back(static_cast<uint32_t>(base + data.size()));
            data.insert(data.end(), s.begin(), s.end());
        }
    }
    Bytes traks;
    for (size_t k = 0; k < tracks.size(); ++k) {
        const TrackSpec& t = tracks[k];
        const auto n = static_cast<uint32_t>(t.samples.size());
        // The leading 0 says that there is no common size, so one size per sample follows.
        Bytes stsz = be32({0, n});
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t size = static_cast<uint32_t>(t.samples[i].size());
            if (i + 1 == n) size = static_cast<uint32_t>(size + t.sizeDelta);
            putBe32(stsz, size);
        }
        Bytes stsc;
        uint32_t entries = 1;
        stsc = be32({1, 1, 1});
        for (size_t i = 0; i + 1 < t.descriptionChange.size(); i += 2) {
            // With one sample per chunk, the 0-based sample plus 1 is the 1-based first chunk: the
            // pair (2, 2) gives 3, 1, 2. Pairs need ascending samples above 0, because the table
            // already starts with chunk 1.
            stsc = cat({stsc, be32({t.descriptionChange[i] + 1, 1, t.descriptionChange[i + 1]})});
            ++entries;
        }
        Bytes stco = be32({n});
        for (uint32_t o : offsets[k])
            putBe32(stco, o);
        Bytes tables = cat({full("stsd", 0, cat({be32({t.entryCount}), t.entries})),
                            full("stts", 0, be32({1, n, t.delta})),
                            full("stsc", 0, cat({be32({entries}), stsc})), full("stsz", 0, stsz),
                            full("stco", 0, stco)});
        if (!t.syncs.empty()) {
            Bytes stss = be32({static_cast<uint32_t>(t.syncs.size())});
            for (uint32_t s : t.syncs)
                putBe32(stss, s);
            tables = cat({tables, full("stss", 0, stss)});
        }
        if (t.ctts) tables = cat({tables, full("ctts", 0, be32({1, n, t.delta}))});
        traks =
            cat({traks, box("trak", cat({tkhd(t.id), t.edts,
                                         box("mdia", cat({mdhd(t.timescale, n * t.delta),
                                                          box("minf", box("stbl", tables))}))}))});
    }
    return cat(
        {kFtyp, box("mdat", data), box("moov", cat({mvhd(movieTimescale), traks, moovExtra}))});
}

// A crafted file in memory, opened and ready to parse.
struct Parsed {
    // Stops before parsing, so that a test can still adjust the parser.
    explicit Parsed(Bytes bytes, Mp4Settings settings = {}) : io(std::move(bytes)) {
        file = std::make_unique<Mp4File>("crafted.mp4", &io, 0, settings);
        file->open();
        parser = std::make_unique<Mp4BoxParser>(settings, file.get(), nullptr);
    }
    // The code of the error that parse throws, 0 when none.
    int parse(bool warningsAreErrors = true) {
        // Set before the parse, which it is meant to govern. Exceptions other than
        // StreamParseError pass through to the test.
        parser->warningsAreErrors = warningsAreErrors;
        try {
            parser->parse(0);
        } catch (const zym::streams::StreamParseError& e) {
            return e.code;
        }
        return 0;
    }
    // The file works on this through a pointer and the parser on the file, so the declaration
    // order makes each outlive its user.
    MemoryFileIo io;
    std::unique_ptr<Mp4File> file;
    std::unique_ptr<Mp4BoxParser> parser;
};

} // namespace zym::mp4::test::build
