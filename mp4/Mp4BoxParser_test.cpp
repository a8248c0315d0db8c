/*
 * Builds small MP4 files in memory, byte by byte, and checks what Mp4BoxParser makes of them: the
 * error code it throws, or the tracks, tables and fragments it leaves behind. The box writers
 * nest, so a file is composed from the inside out and sizes follow from the payloads; a test that
 * needs a wrong size or count writes it by hand. Parsed then ties the bytes, the file and the
 * parser together and turns a thrown StreamParseError into a number. Many tests parse the same
 * bytes twice, once tolerating warnings and once with warnings as errors, to tell a warning from a
 * fatal fault.
 */
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4TestSupport_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using namespace zym::mp4;
using zym::mp4::test::MemoryFileIo;
using zym::mp4::test::putBe32;
using zym::mp4::test::putBe64;
using zym::streams::StreamParseError;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- a small writer of boxes -----------------------------------------------------------

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Values go out big-endian, as MP4 stores them. Signed values need a cast at the call, because the
// braces refuse a narrowing conversion.
Bytes be32(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values)
        putBe32(out, v);
    return out;
}

Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

// The size field counts its own 8-byte header, so an empty box says 8. The type must be a
// four-letter literal: the array bound of 5 includes the terminating null, which is not written.
Bytes box(const char (&type)[5], const Bytes& payload = {}) {
    Bytes out;
    putBe32(out, static_cast<uint32_t>(8 + payload.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The version is the top byte and the flags are the low 24 bits of one word: 0x02000000 is version
// 2 without flags, 0x305 is version 0 with flags 0x305.
Bytes full(const char (&type)[5], uint32_t versionAndFlags, const Bytes& payload = {}) {
    return box(type, cat({be32({versionAndFlags}), payload}));
}

// 16 bytes long, so the box after it starts at offset 16. Tests that patch single bytes count from
// kFtyp.size().
const Bytes kFtyp = box("ftyp", cat({Bytes{'i', 's', 'o', 'm'}, zeros(4)}));

// The timescale is fixed at 1000, so durations in the movie header read as milliseconds and the
// default is one second.
Bytes mvhd(uint32_t duration = 1000) {
    return full("mvhd", 0, cat({zeros(8), be32({1000, duration}), zeros(80)}));
}

// The four parameters are the scale and rotation part of the display matrix in 16.16 fixed point,
// where 0x10000 is 1.0; the defaults make the identity. The track's own width and height stay 0.
Bytes tkhd(uint32_t id, int32_t a = 0x10000, int32_t b = 0, int32_t c = 0, int32_t d = 0x10000) {
    return full("tkhd", 0,
                cat({zeros(8), be32({id}), zeros(24),
                     be32({static_cast<uint32_t>(a), static_cast<uint32_t>(b), 0,
                           static_cast<uint32_t>(c), static_cast<uint32_t>(d)}),
                     zeros(16), zeros(8)}));
}

Bytes mdhd(uint32_t duration = 0) {
    return full("mdhd", 0, cat({zeros(8), be32({1000, duration}), Bytes{0x55, 0xC4, 0, 0}}));
}

// The empty tables that make a track complete.
Bytes emptyTables() {
    // stsz takes two words, a constant size and a count, where the other three take only a count.
    return cat({full("stts", 0, be32({0})), full("stsc", 0, be32({0})),
                full("stsz", 0, be32({0, 0})), full("stco", 0, be32({0}))});
}

// The extra bytes go between tkhd and mdia, which is where the edit list tests put their edts box.
// The stbl argument is the content of the box, not the box itself.
Bytes trak(uint32_t id, const Bytes& stbl, const Bytes& extra = {}) {
    return box("trak",
               cat({tkhd(id), extra, box("mdia", cat({mdhd(), box("minf", box("stbl", stbl))}))}));
}

Bytes amf0Entry() {
    return box("amf0", zeros(8));
}
// The count is separate from the entries so that a test can claim more entries than it writes.
Bytes stsd(const Bytes& entries, uint32_t count = 1) {
    return full("stsd", 0, cat({be32({count}), entries}));
}

// The fixed fields take 78 bytes: 24 before the width, 4 for width and height, and 50 after them.
// Child boxes such as avcC are passed as the tail and must start right behind these, or the parser
// would look for them at the wrong place.
Bytes videoEntry(const char (&format)[5], uint16_t width, uint16_t height, const Bytes& tail) {
    Bytes fields = zeros(8 + 16);
    fields.push_back(static_cast<uint8_t>(width >> 8));
    fields.push_back(static_cast<uint8_t>(width));
    fields.push_back(static_cast<uint8_t>(height >> 8));
    fields.push_back(static_cast<uint8_t>(height));
    fields = cat({fields, zeros(8), be32({0}), Bytes{0, 1}, zeros(34), Bytes{0xFF, 0xFF}, tail});
    return box(format, fields);
}

// A payload of 7 bytes with the given profile, level 30 and no parameter sets. The video test
// relies on both the 7 and the 30.
Bytes avcC(uint8_t profile) {
    return box("avcC", Bytes{1, profile, 0, 30, 0xFF, 0xE0, 0});
}

// The configuration is wrapped in the nested descriptors of an esds box, as the payload of the one
// with tag 5. The rate is 16.16 fixed point: 44100 shifted by 16 is 2890137600, which fits only an
// unsigned 32-bit value, hence the u suffix.
Bytes audioEntry(const Bytes& config) {
    Bytes fields =
        cat({zeros(8), Bytes{0, 0}, zeros(6), Bytes{0, 2, 0, 16}, zeros(4), be32({44100u << 16})});
    Bytes es = {3, 25, 0, 1, 0, 4, 17};
    es =
        cat({es, zeros(13), Bytes{5, static_cast<uint8_t>(config.size())}, config, Bytes{6, 1, 2}});
    return box("mp4a", cat({fields, full("esds", 0, es)}));
}

// Default duration and size are 0; the default sample flags 0x01010000 are what the fragment test
// expects for samples that carry no flags of their own.
Bytes trex(uint32_t id) {
    return full("trex", 0, be32({id, 1, 0, 0, 0x01010000}));
}

// Holds one traf, whose child boxes the caller passes in order. The sequence number is free, so a
// test can leave a gap.
Bytes moof(uint32_t sequence, const Bytes& traf) {
    return box("moof", cat({full("mfhd", 0, be32({sequence})), box("traf", traf)}));
}

// A movie with one data track (the smallest complete track), then what follows.
Bytes fragmentedMovie(std::initializer_list<Bytes> after) {
    Bytes out =
        cat({kFtyp, box("moov", cat({mvhd(), trak(1, cat({stsd(amf0Entry()), emptyTables()})),
                                     box("mvex", trex(1))}))});
    for (const Bytes& b : after)
        out = cat({out, b});
    return out;
}

// ---- parsing ---------------------------------------------------------------------------

struct Parsed {
    // The file has to be open before anything is parsed. The parser gets no owner, and the name
    // crafted.mp4 reappears in printed warnings.
    explicit Parsed(Bytes bytes, Mp4Settings settings = {}) : io(std::move(bytes)) {
        file = std::make_unique<Mp4File>("crafted.mp4", &io, 0, settings);
        file->open();
        parser = std::make_unique<Mp4BoxParser>(settings, file.get(), nullptr);
    }
    // The code of the error that parse throws, 0 when none.
    int parse(bool warningsAreErrors = false) {
        // Set again on each call, so a value put on the parser beforehand is overwritten; a test
        // that wants the exception itself calls parser->parse directly.
        parser->warningsAreErrors = warningsAreErrors;
        try {
            parser->parse(0);
        } catch (const StreamParseError& e) {
            // Only StreamParseError becomes a code. Another exception escapes and fails the test.
            return e.code;
        }
        return 0;
    }
    // The declaration order matters: the file points into io and the parser points to the file,
    // and members are destroyed in reverse, so each user goes before what it uses.
    MemoryFileIo io;
    std::unique_ptr<Mp4File> file;
    std::unique_ptr<Mp4BoxParser> parser;
};

struct Fault {
    const char* name;
    Bytes bytes;
    int code;
    // Left out in most rows, which then run with warnings tolerated.
    bool warningsAreErrors = false;
};

// Every crafted fault ends the parse with its code, quickly.
TEST(Mp4BoxParser, CraftedFaultsGiveTheirCodes) {
    // A 32-bit size of 1 means that a 64-bit size follows the type. Here that size is 0, which
    // cannot even cover the 16-byte header.
    Bytes size1Zero = cat({kFtyp, be32({1}), Bytes{'m', 'o', 'o', 'v'}, zeros(8), zeros(16)});
    Bytes size1Huge = cat({kFtyp, be32({1}), Bytes{'f', 'r', 'e', 'e'}, zeros(16)});
    // The 64-bit size starts 8 bytes into the box, so this sets its top bit: 2^63, which is
    // negative when read as a signed offset.
    size1Huge[kFtyp.size() + 8] = 0x80;
    Bytes size1Small = cat({kFtyp, be32({1}), Bytes{'f', 'r', 'e', 'e'}, zeros(16)});
    // The last byte of the 64-bit size: 12 is less than the 16 bytes that the long header takes.
    size1Small[kFtyp.size() + 15] = 12;
    // Claims 2^32 - 1 offsets of 4 bytes with 8 bytes behind the count. The count has to be
    // checked against the box before memory is reserved for it.
    Bytes hugeTable = full("stco", 0, cat({be32({0xFFFFFFFF}), zeros(8)}));
    Bytes nested = zeros(0);
    // 200 levels, well beyond kMaxDepth of 32, at a cost of only 8 bytes a level.
    for (int i = 0; i < 200; ++i)
        nested = box("udta", nested);
    // Names track 1 and sets only the flag that makes data offsets count from the moof, so it has
    // no optional fields after the ID.
    const Bytes tfhdDefault = full("tfhd", 0x20000, be32({1}));
    // The count faults compare entry widths with what the box holds: stts claims 2 entries of 8
    // bytes but has 12 bytes, stss claims 3 of 4 bytes but has 4. Rows ending in true need
    // warnings raised to errors to stop with the code given.
    const std::vector<Fault> faults = {
        {"size 1, 64-bit size 0", size1Zero, 18},
        {"size 1, 64-bit size 2^63", size1Huge, 18},
        {"size 1, 64-bit size below its header", size1Small, 18},
        {"size below the header", cat({kFtyp, be32({4}), Bytes{'f', 'r', 'e', 'e'}, zeros(8)}), 18},
        {"size 0 with fewer than 8 bytes", cat({kFtyp, zeros(4), Bytes{'f', 'r', 'e'}}), 112, true},
        {"stco count 2^32 - 1", cat({kFtyp, box("moov", cat({mvhd(), trak(1, hugeTable)}))}), 22},
        {"stts count past its box",
         cat({kFtyp, box("moov", cat({mvhd(), trak(1, full("stts", 0, be32({2, 1, 1, 1})))}))}),
         22},
        {"stsc count past its box",
         cat({kFtyp,
              box("moov", cat({mvhd(), trak(1, full("stsc", 0, be32({0x7FFFFFFF, 1, 1, 1})))}))}),
         22},
        {"ctts count past its box",
         cat({kFtyp, box("moov", cat({mvhd(), trak(1, full("ctts", 0, be32({9, 1, 1})))}))}), 22},
        {"stss count past its box",
         cat({kFtyp, box("moov", cat({mvhd(), trak(1, full("stss", 0, be32({3, 1})))}))}), 22},
        {"co64 count past its box",
         cat({kFtyp, box("moov", cat({mvhd(), trak(1, full("co64", 0, be32({1, 0})))}))}), 22},
        {"stsz count past its box",
         cat({kFtyp, box("moov", cat({mvhd(), trak(1, full("stsz", 0, be32({0, 5, 1})))}))}), 22},
        {"stsd count past its box",
         cat({kFtyp, box("moov", cat({mvhd(), trak(1, stsd(amf0Entry(), 0x10000000))}))}), 22},
        {"elst count past its box (warnings as errors)",
         cat({kFtyp,
              box("moov",
                  cat({mvhd(), trak(1, {}, box("edts", full("elst", 0, be32({0x40000000}))))}))}),
         22, true},
        {"trun count past its box",
         fragmentedMovie({moof(1, cat({tfhdDefault, full("trun", 0x201, be32({0xFFFFFFFF, 0}))}))}),
         22},
        {"trun sample size at the limit",
         fragmentedMovie(
             {moof(1, cat({tfhdDefault, full("trun", 0x200, be32({2, 10, 0x7FFFFFF0}))})),
              zeros(64)}),
         23},
        {"tfhd default size at the limit",
         fragmentedMovie({moof(
             1, cat({full("tfhd", 0x10, be32({1, 0x7FFFFFF0})), full("trun", 0, be32({2}))}))}),
         23},
        {"tfhd naming no track", fragmentedMovie({moof(1, full("tfhd", 0, be32({0})))}), 31},
        {"traf starting with a trun", fragmentedMovie({moof(1, full("trun", 0, be32({0})))}), 31},
        {"boxes nested too deep", cat({kFtyp, box("moov", mvhd()), nested}), 31},
        {"FLV signature", cat({Bytes{'F', 'L', 'V', 1}, zeros(20)}), 26},
        {"no movie", cat({kFtyp, box("mdat", zeros(16))}), 13},
        {"moof without mvex", cat({kFtyp, box("moov", mvhd()), moof(1, tfhdDefault)}), 29},
        {"fragments 1, 2, 4",
         fragmentedMovie({moof(1, tfhdDefault), moof(2, tfhdDefault), moof(4, tfhdDefault)}), 30},
        {"moov past the end of the file", cat({kFtyp, be32({4000}), Bytes{'m', 'o', 'o', 'v'}}),
         18},
        {"second moov", cat({kFtyp, box("moov", mvhd()), box("moov", mvhd())}), 19},
        {"movie timescale 0",
         cat({kFtyp, box("moov", full("mvhd", 0, cat({zeros(8), be32({0, 0}), zeros(80)})))}), 21},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        Parsed p(f.bytes);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(p.parse(f.warningsAreErrors), f.code);
        // The time limit catches a parser that stops with the right code but only after looping
        // over a claimed count of billions.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
}

TEST(Mp4BoxParser, TablesBoundedByTheirBoxLoadAndKeepTheirEntries) {
    // One chunk of three samples, with each table agreeing on that number. sdtp has no count of
    // its own and takes it from stsz, so it must come after stsz.
    const Bytes stbl = cat(
        {stsd(amf0Entry()), full("stts", 0, be32({1, 3, 40})), full("stsc", 0, be32({1, 1, 3, 1})),
         full("stsz", 0, be32({0, 3, 10, 20, 30})), full("stco", 0, be32({1, 8})),
         full("stss", 0, be32({1, 1})), full("sdtp", 0, Bytes{0x20, 0x10, 0x10})});
    Parsed p(cat({kFtyp, box("moov", cat({mvhd(), trak(7, stbl)}))}));
    // Zero with warnings as errors also proves that no warning was raised.
    ASSERT_EQ(p.parse(true), 0);
    ASSERT_EQ(p.parser->trackCount(), 1u);
    Mp4Track& t = *p.parser->track(0);
    EXPECT_EQ(t.trackId, 7u);
    EXPECT_TRUE(p.parser->isTrackComplete(t));
    EXPECT_EQ(t.stsz.entryCount(), 3u);
    EXPECT_EQ(t.stsz.getEntry(2), 30u);
    // The file counts chunks from 1 and the model from 0, so the 1 written above is read back as
    // 0.
    EXPECT_EQ(t.stsc.getEntry(0).firstChunk, 0u);
    EXPECT_EQ(t.stts.getEntry(0).delta, 40u);
    EXPECT_EQ(t.stco.getEntry(0), 8);
    EXPECT_EQ(t.sdtp.getEntry(0), 0x20);
    EXPECT_EQ(t.stss.entryCount(), 1u);
    EXPECT_EQ(p.parser->getPlayableTracks().size(), 1u);
}

TEST(Mp4BoxParser, SampleSizesAtTheLimitAreRefused) {
    Mp4Settings small;
    // With a limit of 25 the table sizes 10 and 20 pass and 30 does not. The second file has a
    // constant size of exactly 25 and is refused too: the limit itself is already too large.
    small.maxSampleSize = 25;
    const Bytes table = full("stsz", 0, be32({0, 3, 10, 20, 30}));
    Parsed p(cat({kFtyp, box("moov", cat({mvhd(), trak(1, table)}))}), small);
    EXPECT_EQ(p.parse(), 23);
    Parsed constant(
        cat({kFtyp, box("moov", cat({mvhd(), trak(1, full("stsz", 0, be32({25, 3})))}))}), small);
    EXPECT_EQ(constant.parse(), 23);
}

// trex and tfhd never take a record beyond the array.
TEST(Mp4BoxParser, TrackIdsBeyondTheArrayAreRefused) {
    // Room for two records against 70 trex boxes. IDs 1 and 2 take the records; the rest are
    // dropped with warning 121, which ends the parse only in the strict run.
    Mp4Settings two;
    two.maxTracks = 2;
    Bytes many;
    for (uint32_t id = 1; id <= 70; ++id)
        many = cat({many, trex(id)});
    Parsed p(cat({kFtyp, box("moov", cat({mvhd(), box("mvex", many)}))}), two);
    EXPECT_EQ(p.parse(), 0);
    EXPECT_EQ(p.parser->trackCount(), 2u);
    EXPECT_EQ(p.parser->track(1)->trackId, 2u);
    Parsed strict(p.io.bytes, two);
    EXPECT_EQ(strict.parse(true), 121);

    // Both records are taken by trex, so a tfhd naming track 3 finds none. Unlike a surplus trex
    // this is an error even when warnings are tolerated, since the fragment would have no track to
    // belong to.
    Parsed fragment(cat({kFtyp, box("moov", cat({mvhd(), box("mvex", cat({trex(1), trex(2)}))})),
                         moof(1, full("tfhd", 0x20000, be32({3})))}),
                    two);
    EXPECT_EQ(fragment.parse(), 31);
    EXPECT_EQ(fragment.parser->trackCount(), 2u);

    Mp4Settings huge;
    huge.maxTracks = 0xFFFFFFFF;
    // Nothing is parsed here: the limit is already clamped to 4096 when the parser is constructed,
    // whatever the setting asks.
    Parsed bounded(kFtyp, huge);
    EXPECT_EQ(bounded.parser->trackLimit(), Mp4BoxParser::kTrackArrayBound);
}

TEST(Mp4BoxParser, SixtyFifthTrakIsRefused) {
    // The default settings hold 64 tracks. A trak beyond them ends the parse with error 15, where
    // a surplus trex only warns, and the 64 records already read stay.
    Bytes moov = mvhd();
    for (uint32_t id = 1; id <= 65; ++id)
        moov = cat({moov, trak(id, cat({stsd(amf0Entry()), emptyTables()}))});
    Parsed p(cat({kFtyp, box("moov", moov)}));
    EXPECT_EQ(p.parse(), 15);
    EXPECT_EQ(p.parser->trackCount(), 64u);
}

// Fragment offsets count from the moof when tfhd has no base, and the first-sample flags
// belong to sample 0.
TEST(Mp4BoxParser, FragmentsReadFromTheMoof) {
    // Flags 0x305 announce a data offset, first-sample flags, and a duration and size per sample.
    // The words are therefore count 3, offset 100, flags 0x02000000, then the pairs 40/10, 40/11
    // and 40/12. The second run has no samples, only offset 200.
    const Bytes traf = cat({full("tfhd", 0x20000, be32({1})),
                            full("trun", 0x305, be32({3, 100, 0x02000000, 40, 10, 40, 11, 40, 12})),
                            full("trun", 0x001, be32({0, 200}))});
    Bytes first = fragmentedMovie({});
    // The first moof is appended right after these bytes, so their length is its offset in the
    // file.
    const int64_t moofStart = static_cast<int64_t>(first.size());
    // The second fragment's tfhd has flag 0x1, an explicit 64-bit base of 9, which must win over
    // the position of its moof.
    Bytes file =
        cat({first, moof(1, traf), box("mdat", zeros(64)),
             moof(2, cat({full("tfhd", 0x1, cat({be32({1}), Bytes{0, 0, 0, 0, 0, 0, 0, 9}})),
                          full("trun", 0x0, be32({0}))}))});
    Parsed p(file);
    ASSERT_EQ(p.parse(true), 0);
    Mp4Track& t = *p.parser->track(0);
    ASSERT_EQ(t.fragments.size(), 2u);
    TrackFragment& f = t.fragments[0];
    // Parsing only notes where a fragment is. Its runs are read on demand by loadRuns, so a long
    // recording does not hold all its sample tables at once.
    EXPECT_FALSE(f.loaded);
    EXPECT_TRUE(f.runs.empty());
    f.loadRuns();
    ASSERT_TRUE(f.loaded);
    EXPECT_EQ(f.baseDataOffset, static_cast<uint64_t>(moofStart));
    // Neither tfhd nor the run gives default flags, so these come from the trex box.
    EXPECT_EQ(f.defaultFlags, 0x01010000u);
    ASSERT_EQ(f.runs.size(), 2u);
    const TrackRun& run = f.runs[0];
    // Kept relative to the base: the samples start at moofStart + 100.
    EXPECT_EQ(run.dataOffset, 100u);
    EXPECT_EQ(run.durations, (std::vector<uint32_t>{40, 40, 40}));
    EXPECT_EQ(run.sizes, (std::vector<uint32_t>{10, 11, 12}));
    // Empty means that the run stores no such column, not that it has no samples; sampleFlags then
    // falls back to the first-sample flags or the default.
    EXPECT_TRUE(run.flags.empty());
    EXPECT_TRUE(run.compositionOffsets.empty());
    EXPECT_EQ(run.sampleFlags(0, f.defaultFlags), 0x02000000u);
    EXPECT_EQ(run.sampleFlags(1, f.defaultFlags), 0x01010000u);
    EXPECT_FALSE(f.runs[1].hasFirstSampleFlags);
    EXPECT_EQ(f.runs[1].sampleFlags(0, f.defaultFlags), 0x01010000u);
    t.fragments[1].loadRuns();
    EXPECT_EQ(t.fragments[1].baseDataOffset, 9u);
    EXPECT_EQ(p.parser->lastFragmentNumber, 2u);
}

TEST(Mp4BoxParser, WarningsAndTheirArguments) {
    struct Case {
        const char* name;
        Bytes bytes;
        int code;
        // An empty message is not compared. In the text the code is negated, so code 102 appears
        // as -102.
        std::string message;
    };
    // Each row raises one warning. sdtp before stsz counts as one because the number of its
    // entries is not known yet.
    const std::vector<Case> cases = {
        {"unknown box", cat({kFtyp, box("zzzz"), box("moov", mvhd())}), 102,
         "-102\tUnrecognized box: zzzz"},
        {"stray bytes", cat({kFtyp, box("moov", mvhd()), zeros(4)}), 112, ""},
        {"truncated mdat before the movie", cat({kFtyp, be32({4000}), Bytes{'m', 'd', 'a', 't'}}),
         18, ""},
        {"mvhd version 2", cat({kFtyp, box("moov", full("mvhd", 0x02000000, zeros(100)))}), 123,
         "-123\tUnrecognized box version: mvhd"},
        {"trex of track 0", cat({kFtyp, box("moov", cat({mvhd(), box("mvex", trex(0))}))}), 121,
         ""},
        {"unsupported sample type",
         cat({kFtyp, box("moov", cat({mvhd(), trak(1, cat({stsd(box("mp4v", zeros(8))),
                                                           emptyTables()}))}))}),
         107, ""},
        {"incomplete track", cat({kFtyp, box("moov", cat({mvhd(), trak(1, stsd(amf0Entry()))}))}),
         103, ""},
        {"sdtp before stsz",
         cat({kFtyp, box("moov", cat({mvhd(), trak(1, full("sdtp", 0, Bytes{1}))}))}), 122, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The quiet run shows that the parse goes on after the warning. The truncated mdat alone
        // ends with 13, as no movie box was found.
        Parsed quiet(c.bytes);
        // Without a movie box after it the file fails as such.
        EXPECT_EQ(quiet.parse(false), c.code == 18 ? 13 : 0);
        Parsed strict(c.bytes);
        try {
            // Set directly and not through Parsed::parse, because that returns only the code and
            // the message is checked here too.
            strict.parser->warningsAreErrors = true;
            strict.parser->parse(0);
            ADD_FAILURE() << "no warning";
        } catch (const StreamParseError& e) {
            EXPECT_EQ(e.code, c.code);
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(e.message.toUtf8().c_str()), c.message);
            }
        }
    }
}

// After the movie box, a top-level box that the end of the file cuts short (a recording
// that stopped without closing) ends the walk there without a warning: what came before it
// stands, and where it begins is kept. Stray bytes count as such a box in a fragmented file.
TEST(Mp4BoxParser, BoxesCutByTheEndOfTheFile) {
    const Bytes traf =
        cat({full("tfhd", 0x20000, be32({1})), full("trun", 0x301, be32({1, 0, 40, 8}))});
    const Bytes movie = fragmentedMovie({moof(1, traf), box("mdat", zeros(8))});
    // The mdat comes first and takes 16 bytes. A cut inside the moof is therefore reported at cut
    // + 16, a cut inside the mdat at cut.
    const Bytes second = cat({box("mdat", zeros(8)), moof(2, traf)});
    const int64_t cut = static_cast<int64_t>(movie.size());
    const Bytes plain = cat({kFtyp, box("moov", mvhd())});
    const struct {
        const char* name;
        Bytes bytes;
        int64_t truncatedAt;
        size_t fragments;
    } cases[] = {
        {"whole", cat({movie, second}), -1, 2},
        {"inside the last moof", cat({movie, Bytes(second.begin(), second.end() - 5)}), cut + 16,
         1},
        {"inside the last mdat", cat({movie, Bytes(second.begin(), second.begin() + 12)}), cut, 1},
        {"inside a 64-bit mdat header",
         cat({movie, be32({1}), Bytes{'m', 'd', 'a', 't'}, zeros(4)}), cut, 1},
        {"inside a box header", cat({movie, Bytes(second.begin(), second.begin() + 5)}), cut, 1},
        {"an mdat claiming more than the file",
         cat({plain, be32({4000}), Bytes{'m', 'd', 'a', 't'}}), static_cast<int64_t>(plain.size()),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.bytes);
        // Strict, so that a cut that raised even a warning would fail here.
        EXPECT_EQ(p.parse(true), 0);
        EXPECT_EQ(p.parser->truncatedAt, c.truncatedAt);
        // The row without fragments has a movie without tracks, so track(0) would be null.
        if (c.fragments > 0) {
            EXPECT_EQ(p.parser->track(0)->fragments.size(), c.fragments);
        }
    }
    // Without fragments, stray bytes after the last box are only extraneous.
    Parsed stray(cat({kFtyp, box("moov", mvhd()), zeros(4)}));
    EXPECT_EQ(stray.parse(true), 112);
    EXPECT_EQ(stray.parser->truncatedAt, -1);
}

TEST(Mp4BoxParser, VideoEntriesApplyTheMatrixAndProfileRules) {
    // The configuration is looked for past the boxes before it.
    const Bytes entry = videoEntry("avc1", 320, 240, cat({box("pasp", be32({1, 1})), avcC(100)}));
    Bytes moov = cat(
        {mvhd(),
         box("trak",
             cat({tkhd(1, 0, 0x10000, -0x10000, 0),
                  box("mdia", cat({mdhd(), box("minf", box("stbl", cat({stsd(entry),
                                                                        emptyTables()})))}))}))});
    Parsed p(cat({kFtyp, box("moov", moov)}));
    ASSERT_EQ(p.parse(true), 0);
    const SampleEntry& d = p.parser->track(0)->descriptions.at(0);
    // The matrix is a quarter turn: width is 0 * 320 + -1 * 240 = -240 and height is 1 * 320 + 0 *
    // 240 = 320. The sign is kept, so users of these fields must expect negative sizes.
    EXPECT_EQ(d.width, -240);
    EXPECT_EQ(d.height, 320);
    EXPECT_EQ(p.parser->avcProfile, 100u);
    EXPECT_EQ(p.parser->avcLevel, 30u);
    // The payload of avcC without its 8-byte header.
    EXPECT_EQ(d.configurationSize, 7u);
    EXPECT_TRUE(p.parser->videoSeen);

    // Profile 88 is refused by default with the same code 108 as a missing avcC, and passes once
    // the setting allows any profile.
    const Bytes extended = cat(
        {kFtyp, box("moov", cat({mvhd(), trak(1, cat({stsd(videoEntry("avc1", 64, 48, avcC(88))),
                                                      emptyTables()}))}))});
    Parsed refused(extended);
    EXPECT_EQ(refused.parse(true), 108);
    Mp4Settings any;
    any.allowAnyAvcProfile = true;
    Parsed accepted(extended, any);
    EXPECT_EQ(accepted.parse(true), 0);

    const Bytes noConfig =
        cat({kFtyp, box("moov", cat({mvhd(), trak(1, cat({stsd(videoEntry("avc1", 64, 48, {})),
                                                          emptyTables()}))}))});
    Parsed missing(noConfig);
    EXPECT_EQ(missing.parse(true), 108);

    // A second video track is warned about with 104. When that is tolerated, both tracks are read
    // but only one counts as playable.
    const Bytes twoVideo = cat(
        {kFtyp,
         box("moov",
             cat({mvhd(), trak(1, cat({stsd(videoEntry("avc1", 64, 48, avcC(66))), emptyTables()})),
                  trak(2, cat({stsd(videoEntry("avc1", 64, 48, avcC(66))), emptyTables()}))}))});
    Parsed duplicate(twoVideo);
    EXPECT_EQ(duplicate.parse(true), 104);
    Parsed kept(twoVideo);
    EXPECT_EQ(kept.parse(false), 0);
    EXPECT_EQ(kept.parser->getPlayableTracks().size(), 1u);
}

TEST(Mp4BoxParser, AudioConfigurations) {
    struct Case {
        Bytes config;
        bool anyProfile;
        int code;
        uint32_t objectType;
        double rate;
        uint32_t channels;
    };
    // The first configuration, 0x12 0x10, splits into 00010, 0100 and 0010: object type 2, rate
    // index 4 for 44100 and 2 channels. The second spells its rate out in 24 bits. Type 29 needs
    // the setting, and a single byte is too short.
    const std::vector<Case> cases = {
        {{0x12, 0x10}, false, 0, 2, 44100, 2},
        {{0x17, 0x80, 0x5D, 0xC0, 0x10}, false, 0, 2, 48000, 2},
        {{0xE8, 0x10}, false, 109, 29, 0, 0},
        {{0xE8, 0x10}, true, 0, 29, 0, 0},
        {{0x12}, false, 109, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Mp4Settings s;
        s.allowAnyAacProfile = c.anyProfile;
        Parsed p(cat({kFtyp, box("moov", cat({mvhd(), trak(1, cat({stsd(audioEntry(c.config)),
                                                                   emptyTables()}))}))}),
                 s);
        ASSERT_EQ(p.parse(true), c.code);
        // A refused configuration ends the parse, so there is nothing more to compare.
        if (c.code) continue;
        const SampleEntry& d = p.parser->track(0)->descriptions.at(0);
        EXPECT_EQ(p.parser->aacObjectType, c.objectType);
        // Rate 0 in the table means that rate and channels are not checked.
        if (c.rate) {
            EXPECT_EQ(d.sampleRate, c.rate);
            EXPECT_EQ(d.channels, c.channels);
        }
    }
}

TEST(Mp4BoxParser, EditListPatterns) {
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> entries; // media time, rate
        bool accepted;
    };
    // A media time of -1 marks an empty edit and 0x10000 is normal speed. An empty edit may lead
    // but not follow media, media times may not go back, and a rate of 0 is refused.
    const std::vector<Case> cases = {
        {"media", {{0, 0x10000}}, true},
        {"empty then media", {{-1, 0x10000}, {0, 0x10000}}, true},
        {"media then empty", {{0, 0x10000}, {-1, 0x10000}}, false},
        {"media going back", {{100, 0x10000}, {-1, 0x10000}, {50, 0x10000}}, false},
        {"rate 0", {{0, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes list = be32({static_cast<uint32_t>(c.entries.size())});
        // Each entry lasts 500 units of the movie timescale of 1000, half a second.
        for (auto [time, rate] : c.entries)
            list =
                cat({list, be32({500, static_cast<uint32_t>(time), static_cast<uint32_t>(rate)})});
        const Bytes file =
            cat({kFtyp, box("moov", cat({mvhd(), trak(1, cat({stsd(amf0Entry()), emptyTables()}),
                                                      box("edts", full("elst", 0, list)))}))});
        Parsed quiet(file);
        ASSERT_EQ(quiet.parse(false), 0);
        // A refused list is dropped whole, leaving a null pointer; the track itself stays.
        EXPECT_EQ(quiet.parser->track(0)->editList != nullptr, c.accepted);
        Parsed strict(file);
        EXPECT_EQ(strict.parse(true), c.accepted ? 0 : 118);
    }
}

TEST(Mp4BoxParser, TimedTextEntryReadsItsFonts) {
    // These 30 bytes of fixed fields follow the 8-byte head of the entry, and the font table comes
    // right after them.
    Bytes fields = cat(
        {be32({0}), Bytes{1, 2}, be32({0}), zeros(8), zeros(6), Bytes{0, 12}, be32({0xFFFFFFFF})});
    // One record: count 1, font ID 1, then a name of 5 bytes. The file stores no terminating null,
    // yet the string comparison below needs one in the record.
    const Bytes fonts = box("ftab", Bytes{0, 1, 0, 1, 5, 'S', 'e', 'r', 'i', 'f'});
    const Bytes entry = box("tx3g", cat({zeros(8), fields, fonts}));
    Parsed p(cat({kFtyp, box("moov", cat({mvhd(), trak(1, cat({stsd(entry), emptyTables()}))}))}));
    ASSERT_EQ(p.parse(true), 0);
    const SampleEntry& d = p.parser->track(0)->descriptions.at(0);
    ASSERT_EQ(d.fontCount, 1u);
    EXPECT_STREQ(d.fonts[0].name, "Serif");
    EXPECT_TRUE(p.parser->textSeen);
}

TEST(Mp4BoxParser, FreeSpaceIsTakenFromTheBestBox) {
    struct Case {
        std::vector<int64_t> sizes;
        int64_t offset;
        int64_t remainder;
        size_t left;
    };
    // For a request of 100, an exact fit at 1500 wins over the larger 150 before it. In the second
    // case 105 would leave 5 bytes, too few for a box header of 8, so 300 is used and 200 remain.
    for (const Case& c :
         std::vector<Case>{{{150, 100, 300}, 1500, 0, 2}, {{105, 300}, 1500, 200, 2}}) {
        Parsed p(kFtyp);
        // The list is filled by hand and nothing is parsed. Starts are 500 apart, so the boxes
        // never touch and the offset tells which one was taken.
        int64_t start = 1000;
        for (int64_t size : c.sizes) {
            BoxHeader h;
            h.start = start;
            h.size = size;
            h.end = start + size;
            p.parser->freeSpace.push_back(h);
            start += 500;
        }
        int64_t offset = 0;
        // Starts at -1 so that a remainder of 0 must have been written by the call.
        int64_t remainder = -1;
        ASSERT_TRUE(p.parser->takeFreeSpace(100, offset, remainder));
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(remainder, c.remainder);
        // An exact fit leaves the list, from three entries to two; a box used in part stays in it,
        // so two remain two.
        EXPECT_EQ(p.parser->freeSpace.size(), c.left);
    }
}

} // namespace

namespace {

TEST(Mp4BoxParser, ShownWarningsNameTheFile) {
    Parsed p(cat({kFtyp, box("zzzz"), box("moov", mvhd())}));
    p.parser->showWarnings = true;
    // Capturing has to start before the parse, since the warning is printed while the box is read.
    testing::internal::CaptureStdout();
    EXPECT_EQ(p.parse(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning:\t-102\tUnrecognized box: zzzz\tcrafted.mp4\n\n");
}

} // namespace

namespace {

// Font records cost far more memory than file bytes: a file holds only so many.
TEST(Mp4BoxParser, FontRecordsOfAFileAreCapped) {
    const auto entryWithFonts = [](uint16_t count) {
        // Each record is 3 bytes, an ID and a zero name length, so 40000 fonts take 120002 bytes
        // of table.
        Bytes table = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        table.resize(2 + 3 * size_t{count}, 0);
        return box("tx3g", cat({zeros(8), zeros(30), box("ftab", table)}));
    };
    // The count is a 16-bit field, so one table can never reach the cap of 65536. It takes two
    // entries, 80000 records together, to show that the count runs over the whole file.
    const Bytes one = entryWithFonts(40000);
    Parsed fits(cat({kFtyp, box("moov", cat({mvhd(), trak(1, cat({stsd(one), emptyTables()}))}))}));
    EXPECT_EQ(fits.parse(true), 0);
    Parsed capped(
        cat({kFtyp,
             box("moov", cat({mvhd(), trak(1, cat({stsd(cat({one, one}), 2), emptyTables()}))}))}));
    EXPECT_EQ(capped.parse(true), 22);
}

} // namespace
