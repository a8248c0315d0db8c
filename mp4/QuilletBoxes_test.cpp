/*
 * Builds MP4 boxes, serializes them into memory and compares the bytes with layouts worked out by
 * hand. The path is the same in most tests: set fields, call bytesOf, then compare the whole
 * result or read big-endian numbers at fixed offsets. Where a box is rewritten or grown after its
 * first write, the test keeps one MemoryStream open and flushes it at the end. Several boxes
 * reserve room as a trailing "skip" box, so those tests check that filling the reserve leaves the
 * total size unchanged. The tests share helpers but no state.
 */
#include "mp4/QuilletBoxes.h"
#include "mp4/RecordingTestSupport_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Quillet_New;
using zym::mp4::test::MemoryStream;
using Bytes = std::vector<uint8_t>;

namespace {

// The length that write() returns must equal the bytes that reached the stream. A mismatch is
// recorded with EXPECT, so the caller still gets the bytes and can show where they differ.
Bytes bytesOf(Box& box) {
    MemoryStream m;
    const uint64_t total = box.write(&m.stream);
    Bytes out = m.flushed();
    EXPECT_EQ(out.size(), total);
    return out;
}

// Bytes are widened before the shift, so a high first byte does not overflow a signed int.
// Indexing is unchecked, which is why callers ASSERT the buffer's size before they read from it.
uint32_t be32At(const Bytes& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

uint64_t be64At(const Bytes& b, size_t at) {
    return uint64_t{be32At(b, at)} << 32 | be32At(b, at + 4);
}

Bytes tail(const Bytes& b, size_t from) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
}

// The range is half open: the byte at `to` is not read, and an empty range counts as zero.
bool allZero(const Bytes& b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (b[i]) return false;
    return true;
}

// The size covers the entire box, these 8 bytes included, so 100 payload bytes need header(108,
// ...). The array reference accepts just a four-character literal with its terminator, and a type
// of another length does not compile.
Bytes header(uint32_t size, const char (&type)[5]) {
    return {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
            static_cast<uint8_t>(size >> 8),  static_cast<uint8_t>(size),
            static_cast<uint8_t>(type[0]),    static_cast<uint8_t>(type[1]),
            static_cast<uint8_t>(type[2]),    static_cast<uint8_t>(type[3])};
}

// The left operand is taken by value and returned, so a chain of + keeps extending a copy and
// leaves named operands untouched.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(QuilletBoxes, SizeFieldsTakeTheShortOrTheLongForm) {
    FreeSpaceBox skip(100);
    EXPECT_EQ(bytesOf(skip), header(108, "skip") + Bytes(100, 0));

    // The total is 8 for size and type, 4 for version and flags, then the payload: 12 + 100 = 112.
    // Both totalSize() and the size field must follow a name assigned after construction.
    HandlerBox hdlr;
    hdlr.name = std::string(80, 'n'); // payload 20 + 80
    EXPECT_EQ(hdlr.totalSize(), 112u);
    EXPECT_EQ(hdlr.size, 112u);

    // A short header would give 8 + 0xFFFFFFF8 = 0x100000000, one more than 32 bits hold. The size
    // field then becomes the marker 1, and largesize carries the total with the 16-byte header.
    // Nothing is written here, so no 4 GB payload is produced.
    FreeSpaceBox huge(0xFFFFFFF8ull); // 8 + payload no longer fits 32 bits
    EXPECT_EQ(huge.totalSize(), 0xFFFFFFF8ull + 16);
    EXPECT_EQ(huge.size, 1u);
    EXPECT_EQ(huge.largesize, 0x100000008ull);
    EXPECT_EQ(huge.getHeaderSize(), 16u);
    // One payload byte less gives exactly 0xFFFFFFFF, the largest total that keeps the short form.
    FreeSpaceBox fits(0xFFFFFFF7ull);
    EXPECT_EQ(fits.totalSize(), 0xFFFFFFFFull);
    EXPECT_EQ(fits.size, 0xFFFFFFFFu);
}

TEST(QuilletBoxes, MediaDataGrowsInPlaceWithA64BitHeader) {
    MemoryStream m;
    FileTypeBox ftyp;
    ftyp.compatibleBrands = {fourCc("isom")};
    ftyp.write(&m.stream);
    // The 20 bytes of ftyp come first so that offsets in the file and in the box differ: the
    // payload starts at 20 + 16 = 36. An append that patched the size relative to the box alone
    // would damage ftyp.
    MediaDataBox mdat;
    mdat.write(&m.stream);
    EXPECT_EQ(mdat.payloadOffset(), 36);
    mdat.appendData(&m.stream, "0123456789", 10);
    // A null pointer and a zero length both add nothing, so the 64-bit size must stay at 16 + 10 =
    // 26.
    mdat.appendData(&m.stream, nullptr, 5);
    mdat.appendData(&m.stream, "x", 0);
    const Bytes expected = header(20, "ftyp") + Bytes{'f', '4', 'v', ' ', 0, 0, 0, 0} +
                           Bytes{'i', 's', 'o', 'm'} + header(1, "mdat") +
                           Bytes{0, 0, 0, 0, 0, 0, 0, 26} +
                           Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(m.flushed(), expected);
}

// Checks both header versions, as version 1 widens the two times and the duration to 64 bits and
// so moves the fields behind them. The rewrite has to pick its offsets by version.
TEST(QuilletBoxes, MovieHeaderLayoutAndPartialRewrites) {
    MovieHeaderBox mvhd;
    mvhd.creationTime = 0x01020304;
    mvhd.modificationTime = 0x05060708;
    mvhd.duration = 5000;
    const Bytes v0 = bytesOf(mvhd);
    ASSERT_EQ(v0.size(), 108u);
    EXPECT_EQ(tail(v0, 0).size(), 108u);
    EXPECT_EQ(be32At(v0, 0), 108u);
    EXPECT_EQ(be32At(v0, 8), 0u); // version 0, flags 0
    EXPECT_EQ(be32At(v0, 12), 0x01020304u);
    EXPECT_EQ(be32At(v0, 16), 0x05060708u);
    EXPECT_EQ(be32At(v0, 20), 1000u);
    EXPECT_EQ(be32At(v0, 24), 5000u);
    // Fixed-point values of 1.0 come in three formats here: 16.16 for the rate (0x10000), 8.8 for
    // the volume (bytes 1, 0), and 2.30 for the last matrix element (0x40000000). The matrix
    // diagonal lies at 44, 60 and 76.
    EXPECT_EQ(be32At(v0, 28), 0x10000u);
    EXPECT_EQ(v0[32], 1);
    EXPECT_EQ(v0[33], 0);
    EXPECT_EQ(be32At(v0, 44), 0x10000u);
    EXPECT_EQ(be32At(v0, 60), 0x10000u);
    EXPECT_EQ(be32At(v0, 76), 0x40000000u);
    EXPECT_EQ(be32At(v0, 104), 4u);

    // Version 1 in a stream, then timescale and duration rewritten in place.
    MemoryStream m;
    // Marker words on both sides put the box at offset 4 and reveal a rewrite that runs past its
    // end.
    m.stream.writeUInt32(0xEEEEEEEE);
    // Three fields grow by 4 bytes each, so the box goes from 108 to 120 bytes and the second
    // marker lands at 4 + 120 = 124.
    mvhd.version = 1;
    mvhd.write(&m.stream);
    m.stream.writeUInt32(0xDDDDDDDD);
    mvhd.timescale = 90000;
    // This duration needs more than 32 bits, so a rewrite that used the version 0 width would lose
    // its top digit.
    mvhd.duration = 0x123456789ull;
    mvhd.rewriteTimescaleAndDuration(&m.stream);
    // This byte must be the last one in the file, which proves that the rewrite returned the
    // stream to its end after seeking back.
    m.stream.writeUInt8(0x77);
    const Bytes v1 = m.flushed();
    ASSERT_EQ(v1.size(), 4u + 120 + 4 + 1);
    EXPECT_EQ(be64At(v1, 4 + 12), 0x01020304u);
    EXPECT_EQ(be32At(v1, 4 + 28), 90000u);
    EXPECT_EQ(be64At(v1, 4 + 32), 0x123456789ull);
    EXPECT_EQ(be32At(v1, 124), 0xDDDDDDDDu);
    EXPECT_EQ(v1.back(), 0x77);

    MediaHeaderBox mdhd;
    mdhd.creationTime = mdhd.modificationTime = 7;
    mdhd.language = 0x55C4;
    // The size is 12 + 20 = 32. The bytes 0x03, 0xE8 are the default timescale of 1000, which the
    // test leaves unset.
    const Bytes expectedMdhd =
        header(32, "mdhd") +
        Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 7, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0x55, 0xC4, 0, 0};
    EXPECT_EQ(bytesOf(mdhd), expectedMdhd);
}

TEST(QuilletBoxes, TrackHeaderLayoutAndDurationRewrite) {
    MemoryStream m;
    TrackHeaderBox tkhd;
    tkhd.creationTime = tkhd.modificationTime = 9;
    tkhd.trackId = 2;
    tkhd.width = 640;
    tkhd.height = 480;
    tkhd.write(&m.stream);
    // The duration changes after the box is written, so 1234 can reach offset 28 only through the
    // rewrite. The length of 92 shows that it replaced bytes and appended none.
    tkhd.duration = 1234;
    tkhd.rewriteDuration(&m.stream);
    const Bytes b = m.flushed();
    ASSERT_EQ(b.size(), 92u);
    EXPECT_EQ(be32At(b, 20), 2u);
    EXPECT_EQ(be32At(b, 28), 1234u);
    EXPECT_EQ(b[44], 1); // volume 256
    EXPECT_EQ(b[45], 0);
    // Width and height are set in whole pixels and stored as 16.16 fixed point, so 640 becomes
    // 0x02800000.
    EXPECT_EQ(be32At(b, 84), 640u << 16);
    EXPECT_EQ(be32At(b, 88), 480u << 16);
}

TEST(QuilletBoxes, SmallBoxesGolden) {
    struct Case {
        const char* name;
        Bytes actual;
        Bytes expected;
    };
    VideoMediaHeaderBox vmhd;
    SoundMediaHeaderBox smhd;
    HintMediaHeaderBox hmhd;
    NullMediaHeaderBox nmhd;
    DataInfoBox dinf;
    DataReferenceBox urnRef;
    // Selector 2 makes the reference write its "urn " entry; the untouched reference inside dinf
    // writes "url " instead.
    urnRef.selector = 2;
    urnRef.urn.name = "n";
    urnRef.urn.location = "l";
    TimeToSampleBox stts;
    stts.entries = {{3, 40}};
    SampleSizeBox stszConstant;
    stszConstant.sampleSize = 5;
    SampleSizeBox stsz;
    stsz.sizes = {7, 8};
    SampleToChunkBox stsc;
    stsc.entries = {{1, 2, 1}};
    ChunkLargeOffsetBox co64;
    // An offset of 2^32 has a nonzero upper half, so the expected bytes 0, 0, 0, 1, 0, 0, 0, 0
    // show that both halves are stored, high one first.
    co64.offsets = {0x100000000ull};
    SyncSampleBox stss;
    stss.samples = {1};
    TrackExtendsBox trex;
    trex.trackId = 3;
    MetaSampleDescBox amf0;
    amf0.dataReferenceIndex = 1;
    HintSampleDescBox hint;
    hint.data = {0xAB};
    AVCConfigurationBox avcC;
    const uint8_t record[] = {1, 0x42, 0, 0x1E};
    ASSERT_TRUE(avcC.setData(4, record));
    // All boxes are serialized while this table is built. Rows with untouched boxes, such as vmhd
    // and dinf, therefore also pin the default field values.
    const std::vector<Case> cases = {
        {"vmhd", bytesOf(vmhd), header(20, "vmhd") + Bytes{0, 0, 0, 1} + Bytes(8, 0)},
        {"smhd", bytesOf(smhd), header(16, "smhd") + Bytes(8, 0)},
        {"hmhd", bytesOf(hmhd), header(28, "hmhd") + Bytes(20, 0)},
        {"nmhd", bytesOf(nmhd), header(12, "nmhd") + Bytes(4, 0)},
        {"dinf", bytesOf(dinf),
         header(36, "dinf") + header(28, "dref") + Bytes{0, 0, 0, 0, 0, 0, 0, 1} +
             header(12, "url ") + Bytes{0, 0, 0, 1}},
        {"dref urn", bytesOf(urnRef),
         header(30, "dref") + Bytes{0, 0, 0, 0, 0, 0, 0, 1} + header(14, "urn ") +
             Bytes{0, 0, 0, 0, 'n', 'l'}},
        {"stts", bytesOf(stts),
         header(24, "stts") + Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 40}},
        {"stsz constant", bytesOf(stszConstant),
         header(16, "stsz") + Bytes{0, 0, 0, 0, 0, 0, 0, 5}},
        {"stsz table", bytesOf(stsz),
         header(28, "stsz") + Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 8}},
        {"stsc", bytesOf(stsc),
         header(28, "stsc") + Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1}},
        {"co64", bytesOf(co64),
         header(24, "co64") + Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"stss", bytesOf(stss), header(20, "stss") + Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"trex", bytesOf(trex), header(32, "trex") + Bytes{0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1,
                                                           0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"amf0 entry", bytesOf(amf0), header(16, "amf0") + Bytes{0, 0, 0, 0, 0, 0, 0, 1}},
        {"hint entry", bytesOf(hint), header(21, "hint") + Bytes(8, 0) + Bytes{0, 0, 0, 1, 0xAB}},
        {"avcC", bytesOf(avcC), header(12, "avcC") + Bytes{1, 0x42, 0, 0x1E}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which box
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(QuilletBoxes, VideoEntryKeepsItsSizeWithOrWithoutConfiguration) {
    VideoSampleDescBox plain;
    plain.width = 320;
    plain.height = 240;
    plain.dataReferenceIndex = 1;
    plain.setCompressorName("AVC Coding");
    const Bytes a = bytesOf(plain);
    // The entry has 16 bytes of common header, 70 of video fields and a reserve of 1040. The
    // reserve equals 1024 configuration bytes plus two 8-byte headers, one for avcC and one for
    // the skip behind it.
    ASSERT_EQ(a.size(), 16u + 70 + 1040);
    EXPECT_EQ(tail(a, 0).size(), a.size());
    EXPECT_EQ(be32At(a, 0), a.size());
    EXPECT_EQ(a[15], 1); // data reference index
    EXPECT_EQ(be32At(a, 32), (320u << 16) | 240u);
    EXPECT_EQ(be32At(a, 36), 0x00480000u);
    EXPECT_EQ(a[48], 0);
    EXPECT_EQ(a[49], 1); // frame count
    // The compressor name is a length byte followed by its text in a fixed 32-byte field, which is
    // why the next field starts at 50 + 32 = 82 whatever the name's length.
    EXPECT_EQ(a[50], 10);
    EXPECT_EQ(std::string(a.begin() + 51, a.begin() + 61), "AVC Coding");
    EXPECT_EQ(a[82], 0);
    EXPECT_EQ(a[83], 24);
    EXPECT_EQ(a[84], 0xFF);
    EXPECT_EQ(a[85], 0xFF);
    EXPECT_EQ(be32At(a, 86), 1040u); // padding: 1032 zero bytes
    EXPECT_EQ(be32At(a, 90), fourCc("skip"));

    // Copying the plain entry leaves the configuration as the sole difference, so equal sizes show
    // that avcC is paid for out of the padding.
    VideoSampleDescBox configured = plain;
    configured.avcCEnabled = true;
    Bytes record(40, 0x5A);
    ASSERT_TRUE(configured.avcC.setData(40, record.data()));
    // One byte above the 1024 limit is refused, and the 40 bytes set before must survive the
    // refusal.
    EXPECT_FALSE(configured.avcC.setData(1025, Bytes(1025).data()));
    EXPECT_EQ(configured.avcC.data().size(), 40u);
    const Bytes b = bytesOf(configured);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_EQ(be32At(b, 86), 48u);
    EXPECT_EQ(be32At(b, 90), fourCc("avcC"));
    // avcC takes 8 + 40 = 48 bytes from offset 86, so the skip box starts at 134 with 1040 - 48 =
    // 992 bytes. Its zeros begin after its own header, at 142.
    EXPECT_EQ(be32At(b, 134), 992u); // padding: 984 zero bytes
    EXPECT_TRUE(allZero(b, 142, b.size()));
}

TEST(QuilletBoxes, EsdsOfATwoByteAacConfiguration) {
    AudioSampleDescBox entry;
    entry.dataReferenceIndex = 1;
    // The rate is 16.16 fixed point. The unsigned suffix matters, because 44100 shifted by 16
    // exceeds a signed 32-bit int.
    entry.sampleRate = 44100u << 16;
    const uint64_t before = entry.totalSize();
    ESDescriptor& es = entry.esds.es;
    es.esId = 64;
    es.streamPriority = 16;
    es.decoderConfig.objectTypeIndication = 0x40;
    es.decoderConfig.streamType = 5;
    es.decoderConfig.bufferSizeDb = 1536;
    const uint8_t config[] = {0x12, 0x10};
    ASSERT_TRUE(es.decoderConfig.specificInfo.setData(2, config));
    // The specific info has room for five bytes: two configuration bytes are padded with three
    // zeros below, and six are refused. The fixed room keeps the descriptor lengths constant.
    EXPECT_FALSE(es.decoderConfig.specificInfo.setData(6, Bytes(6, 1).data()));
    entry.enableEsds();
    EXPECT_EQ(entry.totalSize(), before);
    const Bytes esds = bytesOf(entry.esds);
    // Lengths nest from the inside: 13 + (5 + 5) = 23 for the decoder configuration, then 3 + (5 +
    // 23) + (5 + 1) = 37 for the whole descriptor, and 12 + 5 + 37 = 54 for the box. Each length
    // takes four bytes, where a leading 0x80 means that more follow and adds zero. The byte 0x15
    // is stream type 5 shifted left by two, with the low bit set.
    const Bytes expected =
        header(54, "esds") + Bytes{0, 0, 0, 0} + Bytes{3, 0x80, 0x80, 0x80, 37, 0, 64, 16} +
        Bytes{4, 0x80, 0x80, 0x80, 23, 0x40, 0x15, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0} +
        Bytes{5, 0x80, 0x80, 0x80, 5, 0x12, 0x10, 0, 0, 0} + Bytes{6, 0x80, 0x80, 0x80, 1, 2};
    EXPECT_EQ(esds, expected);
    const Bytes all = bytesOf(entry);
    ASSERT_EQ(all.size(), 16u + 20 + 54 + 8);
    EXPECT_EQ(be32At(all, 24), (2u << 16) | 16u);
    EXPECT_EQ(be32At(all, 32), 44100u << 16);
    EXPECT_EQ(Bytes(all.begin() + 36, all.begin() + 90), expected);
    // Enabling esds uses 54 bytes of the padding and leaves a skip box that is only its header.
    EXPECT_EQ(tail(all, 90), header(8, "skip"));
}

TEST(QuilletBoxes, EditListSpendsItsPadding) {
    EditListBox elst;
    Bytes fresh = bytesOf(elst);
    ASSERT_EQ(fresh.size(), 12u + 4 + 1208);
    EXPECT_EQ(be32At(fresh, 12), 0u);
    // The reserve is an 8-byte skip header plus 1200 bytes, enough for 100 version 0 entries of 12
    // bytes.
    EXPECT_EQ(be32At(fresh, 16), 1208u);
    EXPECT_TRUE(elst.addEntry(1000, -1));
    EXPECT_TRUE(elst.addEntry(2000, 0));
    EXPECT_TRUE(elst.addEntry(500, 2000));
    // A media time of -1 marks an empty edit, whose 1000 units are left out: 2000 + 500 = 2500.
    EXPECT_EQ(elst.editedDuration, 2500u);
    const Bytes three = bytesOf(elst);
    ASSERT_EQ(three.size(), fresh.size());
    EXPECT_EQ(be32At(three, 12), 3u);
    EXPECT_EQ(Bytes(three.begin() + 16, three.begin() + 28),
              (Bytes{0, 0, 0x03, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0}));
    // Three entries occupy 36 bytes, so the skip box moves from 16 to 52 and shrinks from 1208 to
    // 1172.
    EXPECT_EQ(be32At(three, 52), 1172u);
    for (int i = 3; i < 100; ++i)
        ASSERT_TRUE(elst.addEntry(1, 0));
    EXPECT_FALSE(elst.addEntry(1, 0)) << "100 entries of version 0 fill the reserve";

    EditListBox v1;
    // The version is set before entries are added because it fixes their size. At 20 bytes each,
    // 60 entries use up the same 1200 bytes, and the empty skip header remains.
    v1.version = 1;
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(v1.addEntry(1, 0));
    EXPECT_FALSE(v1.addEntry(1, 0));
    EXPECT_EQ(v1.totalSize(), 12u + 4 + 1200 + 8);
}

TEST(QuilletBoxes, SampleDescriptionReserveAndTake) {
    SampleDescriptionBox stsd;
    stsd.reserve(2, fourCc("vide"));
    const uint64_t total = stsd.totalSize();
    // 1126 is the full size of a video entry, 16 + 70 + 1040. Taking one turns that many padding
    // bytes into an entry and returns its index, or -1 once the reserve is spent.
    EXPECT_EQ(total, 16u + 8 + 2 * 1126);
    EXPECT_EQ(stsd.takeVideoEntry(), 0);
    EXPECT_EQ(stsd.totalSize(), total);
    EXPECT_EQ(stsd.takeVideoEntry(), 1);
    EXPECT_EQ(stsd.takeVideoEntry(), -1);
    EXPECT_EQ(stsd.totalSize(), total);
    EXPECT_EQ(stsd.padding.count, 0u);

    SampleDescriptionBox audio;
    audio.reserve(1, fourCc("soun"));
    // The 98 reserved bytes would hold a 16-byte metadata entry, yet the call fails: the handler
    // type given to reserve() decides which kind can be taken.
    EXPECT_EQ(audio.takeMetaEntry(), -1);
    EXPECT_EQ(audio.takeAudioEntry(), 0);
    audio.audio[0].enableEsds();
    EXPECT_EQ(audio.totalSize(), 16u + 98 + 8);

    SampleDescriptionBox meta;
    meta.reserve(10, fourCc("meta"));
    EXPECT_EQ(meta.totalSize(), 16u + 8 + 160);
}

TEST(QuilletBoxes, MovieExtendsAndUserData) {
    MovieExtendsBox mvex;
    // The 96 bytes are room for three trex boxes of 32 bytes, held as padding until they are
    // enabled.
    EXPECT_EQ(mvex.totalSize(), 8u + 8 + 96);
    mvex.trex[kAudio].trackId = 2;
    mvex.enableTrex(kAudio);
    // Enabling the same track twice must charge the padding once: 96 - 32 leaves 64 zero bytes, so
    // the skip box is 72 long.
    mvex.enableTrex(kAudio);
    const Bytes b = bytesOf(mvex);
    ASSERT_EQ(b.size(), 112u);
    EXPECT_EQ(be32At(b, 12), fourCc("trex"));
    EXPECT_EQ(be32At(b, 20), 2u);
    EXPECT_EQ(be32At(b, 40), 72u); // skip of 64 zero bytes

    UdtaBox udta;
    udta.meta.ilst.reserve();
    EXPECT_EQ(udta.meta.ilst.padding.count, 10u * 1032);
    // Reserving room for tags is not enough to make the box appear: it writes no bytes and returns
    // 0.
    EXPECT_EQ(bytesOf(udta), Bytes{});

    XMPDataBox xmp;
    xmp.setData(3, reinterpret_cast<const uint8_t*>("<x>"));
    // The size is 8 for the header, 16 for the identifier that follows a "uuid" type, and 3 for
    // the text, whose terminator is not counted.
    const Bytes expectedXmp =
        header(27, "uuid") + Bytes{0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8, 0x9C, 0x71,
                                   0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC, '<',  'x',  '>'};
    EXPECT_EQ(bytesOf(xmp), expectedXmp);
}
