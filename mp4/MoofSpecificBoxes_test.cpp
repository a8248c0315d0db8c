/*
 * Checks the fragment boxes in two ways: byte by byte against expected layouts, and by writing
 * whole recordings into memory and reading them back with the module's parser. The recordings
 * follow the order ftyp, moov, mdat, moof, or leave out the moof and rewrite a track inside the
 * moov already written. Several tests put a few bytes in front of the box, so that positions
 * counted from the box instead of the stream's start would fail.
 */
#include "mp4/MoofSpecificBoxes.h"
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4File.h"
#include "mp4/Mp4TestSupport_test.h"
#include "mp4/RecordingTestSupport_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Quillet_New;
using zym::mp4::test::MemoryStream;
using Bytes = std::vector<uint8_t>;

namespace {

// Also checks that the total returned by write equals the number of bytes that reached the stream.
Bytes bytesOf(Box& box) {
    MemoryStream m;
    const uint64_t total = box.write(&m.stream);
    Bytes out = m.flushed();
    EXPECT_EQ(out.size(), total);
    return out;
}

// Does no range check, so at + 3 has to lie inside the bytes.
uint32_t be32At(const Bytes& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Parses the bytes with the module's own parser.
struct ReadBack {
    // Opens and parses at once, so a test can look at the tracks as soon as the object exists.
    explicit ReadBack(Bytes bytes) : io(std::move(bytes)) {
        file = std::make_unique<zym::mp4::Mp4File>("rec.f4v", &io, 0, settings);
        file->open();
        parser = std::make_unique<zym::mp4::Mp4BoxParser>(settings, file.get(), nullptr);
        parser->parse(0);
    }
    // Searches by id because a track's index depends on which tracks the moov holds; null when the
    // id is absent.
    zym::mp4::Mp4Track* trackWithId(uint32_t id) {
        for (uint32_t i = 0; i < parser->trackCount(); ++i)
            if (parser->track(i)->trackId == id) return parser->track(i);
        return nullptr;
    }
    zym::mp4::Mp4Settings settings;
    // Declared before file and parser, which work on it through pointers; members are destroyed in
    // reverse order, so it outlives both.
    zym::mp4::test::MemoryFileIo io;
    std::unique_ptr<zym::mp4::Mp4File> file;
    std::unique_ptr<zym::mp4::Mp4BoxParser> parser;
};

const uint8_t kAvcRecord[] = {1,    0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0,    4,   0x67,
                              0x42, 0xC0, 0x1E, 1,    0,    2,    0x68, 0xCE};
const uint8_t kAacConfig[] = {0x12, 0x10};

// A moov set up the way the recorder sets up its tracks.
void setUpMovie(MovieBox& moov) {
    moov.mvexEnabled = true;
    const uint32_t handlers[3] = {fourCc("vide"), fourCc("soun"), fourCc("data")};
    // The entry kinds differ from the handlers in the third track only: its handler is "data" but
    // its entry is "meta".
    const uint32_t kinds[3] = {fourCc("vide"), fourCc("soun"), fourCc("meta")};
    const int media[3] = {1, 2, 5};
    for (int i = 0; i < 3; ++i) {
        TrackBox& t = moov.trak[i];
        t.tkhd.trackId = static_cast<uint32_t>(i + 1);
        t.mdia.hdlr.handlerType = handlers[i];
        t.mdia.minf.mediaKind = media[i];
        t.mdia.minf.stbl.stsd.reserve(3, kinds[i]);
    }
    SampleDescriptionBox& video = moov.trak[kVideo].mdia.minf.stbl.stsd;
    VideoSampleDescBox& v = video.video[static_cast<size_t>(video.takeVideoEntry())];
    v.dataReferenceIndex = 1;
    v.width = 320;
    v.height = 240;
    v.avcCEnabled = true;
    v.avcC.setData(sizeof kAvcRecord, kAvcRecord);
    moov.trak[kVideo].mdia.setHandlerName("MainConcept");

    SampleDescriptionBox& audio = moov.trak[kAudio].mdia.minf.stbl.stsd;
    AudioSampleDescBox& a = audio.audio[static_cast<size_t>(audio.takeAudioEntry())];
    a.dataReferenceIndex = 1;
    // The rate is a 16.16 fixed-point number. 44100 << 16 is 2890137600, which fits in 32 bits
    // only when unsigned, hence the u.
    a.sampleRate = 44100u << 16;
    a.esds.es.decoderConfig.objectTypeIndication = 0x40;
    a.esds.es.decoderConfig.streamType = 5;
    a.esds.es.decoderConfig.specificInfo.setData(sizeof kAacConfig, kAacConfig);
    a.enableEsds();

    SampleDescriptionBox& data = moov.trak[kData].mdia.minf.stbl.stsd;
    data.meta[static_cast<size_t>(data.takeMetaEntry())].dataReferenceIndex = 1;
}

} // namespace

TEST(MoofSpecificBoxes, HeaderAndRunLayouts) {
    TrackFragmentHeaderBox tfhd;
    tfhd.flags =
        TrackFragmentHeaderBox::kBaseDataOffset | TrackFragmentHeaderBox::kDescriptionIndex;
    tfhd.trackId = 2;
    // A value above 32 bits, so that both halves show in the expected bytes: 0, 0, 0, 1 and then
    // 0, 0, 0, 0x10.
    tfhd.baseDataOffset = 0x100000010ull;
    tfhd.descriptionIndex = 1;
    EXPECT_EQ(bytesOf(tfhd), (Bytes{0, 0, 0, 28, 't', 'f', 'h', 'd', 0, 0,    0, 3, 0, 0,
                                    0, 2, 0, 0,  0,   1,   0,   0,   0, 0x10, 0, 0, 0, 1}));
    TrackFragmentHeaderBox all;
    // 0x3B is 1 + 2 + 8 + 0x10 + 0x20, all five optional fields: 12 header bytes, the id, one
    // 64-bit field and four 32-bit ones make 40.
    all.flags = 0x3B;
    EXPECT_EQ(all.totalSize(), 12u + 4 + 8 + 4 * 4);

    TrackRunBox video(TrackRunBox::kAvcVideoRun);
    TrackRunBox audio(TrackRunBox::kAudioRun);
    for (uint32_t i = 0; i < 10; ++i) {
        video.addEntry(40, 100 + i, i == 0 ? 0x02000000 : 0x01010000, 80);
        audio.addEntry(23, 200 + i, 0, 0);
    }
    // 20 bytes come before the entries: a 12-byte header, the count and the data offset. Ten
    // entries of four fields add 160 here, and ten of two fields add 80 for the audio run.
    EXPECT_EQ(video.totalSize(), 180u);
    EXPECT_EQ(audio.totalSize(), 100u);
    // These flags leave out the composition offset, so the 4 given to the entry must not appear
    // and the box ends after 12 entry bytes.
    TrackRunBox h263(TrackRunBox::kVideoRun);
    h263.addEntry(1, 2, 3, 4);
    EXPECT_EQ(bytesOf(h263), (Bytes{0, 0, 0, 32, 't', 'r', 'u', 'n', 0, 0, 7, 1, 0, 0, 0, 1,
                                    0, 0, 0, 0,  0,   0,   0,   1,   0, 0, 0, 2, 0, 0, 0, 3}));

    // The last duration field is recorded where it was written, and can be patched there.
    MemoryStream m;
    // Shifts the box by 5 bytes, so the recorded position has to count from the start of the
    // stream.
    m.stream.writeZeros(5);
    audio.dataOffset = -8;
    // Has to come before the write, since it changes only the entry in memory.
    audio.setLastDuration(99);
    audio.write(&m.stream);
    const Bytes b = m.flushed();
    EXPECT_EQ(be32At(b, 5 + 16), static_cast<uint32_t>(-8));
    // 5 leading bytes, 20 before the entries and nine entries of 8 bytes give 97, where the tenth
    // entry starts with its duration.
    ASSERT_EQ(audio.lastDurationPosition(), 5 + 20 + 9 * 8);
    EXPECT_EQ(be32At(b, static_cast<size_t>(audio.lastDurationPosition())), 99u);
    // The size follows the duration: 200 + 9 for the last entry.
    EXPECT_EQ(be32At(b, static_cast<size_t>(audio.lastDurationPosition()) + 4), 209u);

    TrackRunBox empty(TrackRunBox::kAudioRun);
    // Has no entry to change, so the written box holds a count of 0 and no duration position
    // arises.
    empty.setLastDuration(5);
    EXPECT_EQ(bytesOf(empty),
              (Bytes{0, 0, 0, 20, 't', 'r', 'u', 'n', 0, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(empty.lastDurationPosition(), -1);
}

TEST(MoofSpecificBoxes, FragmentWithOnlyAudioHoldsTheAudioTraf) {
    MovieFragmentBox moof;
    moof.mfhd.sequenceNumber = 7;
    EXPECT_EQ(moof.traf(kVideo).tfhd.trackId, 1u);
    EXPECT_EQ(moof.traf(kData).tfhd.trackId, 3u);
    TrackFragmentBox& traf = moof.traf(kAudio);
    traf.tfhd.flags = 3;
    traf.tfhd.baseDataOffset = 1000;
    traf.tfhd.descriptionIndex = 1;
    TrackRunBox* first = traf.addRun(TrackRunBox::kAudioRun);
    first->addEntry(23, 10, 0, 0);
    // Stays empty on purpose, to show that it does not reset the position that the first run
    // recorded.
    TrackRunBox* second = traf.addRun(TrackRunBox::kAudioRun);
    EXPECT_EQ(traf.lastRun(), second);
    // The video and data trafs exist in the moof too, but without this mark they are not written.
    moof.setPresent(kAudio);
    // mfhd 16, traf 8 + tfhd 28 + trun 28 + empty trun 20.
    MemoryStream m;
    m.stream.writeZeros(3);
    EXPECT_EQ(moof.write(&m.stream), 8u + 16 + 8 + 28 + 28 + 20);
    EXPECT_EQ(moof.payloadOffset(), 11);
    EXPECT_EQ(traf.ordinal, 1u);
    // The sum is 82 and leads past the 8-byte header of the moof, mfhd, the traf header, tfhd and
    // the 20 bytes before the first run's entry.
    EXPECT_EQ(traf.lastDurationPosition(), 3 + 8 + 16 + 8 + 28 + 20)
        << "the empty run after it leaves the entry of the first";
    const Bytes b = m.flushed();
    EXPECT_EQ(be32At(b, 3 + 12 + 8), 7u);
    EXPECT_EQ(be32At(b, 3 + 28), fourCc("traf"));
    EXPECT_EQ(be32At(b, 3 + 44), 2u) << "the audio track";
}

// A recording's boxes, read back by the module's parser.
TEST(MoofSpecificBoxes, RecordedFileReadsBack) {
    MemoryStream m;
    FileTypeBox ftyp;
    ftyp.compatibleBrands = {fourCc("isom"), fourCc("mp42"), fourCc("m4v ")};
    ftyp.write(&m.stream);
    MovieBox moov;
    setUpMovie(moov);
    moov.enableTrack(kVideo);
    moov.enableTrack(kAudio);
    moov.enableTrack(kData);
    moov.write(&m.stream);

    MediaDataBox mdat;
    // Comes before the moof is filled, because the base offsets below use the payload position
    // that this write settles.
    mdat.write(&m.stream);
    const Bytes videoSample(300, 0x11), audioSample(50, 0x22);
    mdat.appendData(&m.stream, videoSample.data(), 300);
    mdat.appendData(&m.stream, videoSample.data(), 300);
    mdat.appendData(&m.stream, audioSample.data(), 50);

    MovieFragmentBox moof;
    moof.mfhd.sequenceNumber = 1;
    TrackFragmentBox& v = moof.traf(kVideo);
    v.tfhd.flags = 3;
    v.tfhd.baseDataOffset = static_cast<uint64_t>(mdat.payloadOffset());
    v.tfhd.descriptionIndex = 1;
    TrackRunBox* vr = v.addRun(TrackRunBox::kAvcVideoRun);
    vr->addEntry(40, 300, 0x02000000, 0);
    vr->addEntry(40, 300, 0x01010000, 40);
    TrackFragmentBox& a = moof.traf(kAudio);
    a.tfhd.flags = 3;
    a.tfhd.baseDataOffset = static_cast<uint64_t>(mdat.payloadOffset());
    a.tfhd.descriptionIndex = 1;
    TrackRunBox* ar = a.addRun(TrackRunBox::kAudioRun);
    // Both tracks count from the start of the mdat payload, and two video samples of 300 bytes lie
    // before the audio sample.
    ar->dataOffset = 600;
    ar->addEntry(23, 50, 0, 0);
    moof.setPresent(kVideo);
    moof.setPresent(kAudio);
    moof.write(&m.stream);

    ReadBack r(m.flushed());
    ASSERT_EQ(r.parser->trackCount(), 3u);
    EXPECT_TRUE(r.parser->fragmented);
    EXPECT_EQ(r.parser->lastFragmentNumber, 1u);
    EXPECT_EQ(r.parser->movieTimescale, 1000u);
    EXPECT_EQ(r.parser->avcProfile, 66u);
    EXPECT_EQ(r.parser->avcLevel, 30u);
    EXPECT_EQ(r.parser->aacObjectType, 2u);

    zym::mp4::Mp4Track* video = r.trackWithId(1);
    ASSERT_NE(video, nullptr);
    EXPECT_TRUE(video->video);
    ASSERT_EQ(video->descriptions.size(), 1u);
    EXPECT_EQ(video->descriptions[0].format, fourCc("avc1"));
    EXPECT_EQ(video->descriptions[0].width, 320);
    EXPECT_EQ(video->descriptions[0].height, 240);
    EXPECT_EQ(video->descriptions[0].configurationSize, sizeof kAvcRecord);
    // Three entries were reserved and one was taken, so two remain.
    EXPECT_EQ(video->descriptionReserve, 2 * 1126);
    ASSERT_NE(video->editList, nullptr);
    EXPECT_EQ(video->editList->editReserve, 1200);
    ASSERT_EQ(video->fragments.size(), 1u);
    zym::mp4::TrackFragment& vf = video->fragments[0];
    // The runs are looked at only after this call.
    vf.loadRuns();
    EXPECT_EQ(vf.baseDataOffset, static_cast<uint64_t>(mdat.payloadOffset()));
    ASSERT_EQ(vf.runs.size(), 1u);
    EXPECT_EQ(vf.runs[0].sizes, (std::vector<uint32_t>{300, 300}));
    EXPECT_EQ(vf.runs[0].compositionOffsets, (std::vector<uint32_t>{0, 40}));

    zym::mp4::Mp4Track* audio = r.trackWithId(2);
    ASSERT_NE(audio, nullptr);
    EXPECT_TRUE(audio->audio);
    ASSERT_EQ(audio->descriptions.size(), 1u);
    EXPECT_EQ(audio->descriptions[0].sampleRate, 44100);
    EXPECT_EQ(audio->descriptions[0].channels, 2u);
    EXPECT_EQ(audio->defaultDescriptionIndex, 1u);
    ASSERT_EQ(audio->fragments.size(), 1u);
    audio->fragments[0].loadRuns();
    ASSERT_EQ(audio->fragments[0].runs.size(), 1u);
    EXPECT_EQ(audio->fragments[0].runs[0].dataOffset, 600u);

    zym::mp4::Mp4Track* data = r.trackWithId(3);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->data);
    // The data track was enabled in the moov but not marked present in the moof, so it is found
    // without fragments.
    EXPECT_TRUE(data->fragments.empty());
}

// A trak enabled after the moov was written goes into its reserve: the moov keeps its
// size and nothing after it moves.
TEST(MoofSpecificBoxes, TrackEnabledLaterIsRewrittenInItsReserve) {
    MemoryStream m;
    FileTypeBox ftyp;
    ftyp.write(&m.stream);
    MovieBox moov;
    setUpMovie(moov);
    moov.udtaEnabled = true;
    moov.enableTrack(kVideo);
    const uint64_t moovSize = moov.write(&m.stream);
    MediaDataBox mdat;
    mdat.write(&m.stream);
    const Bytes payload(5000, 0x5A);
    mdat.appendData(&m.stream, payload.data(), 5000);
    const Bytes before = m.flushed();
    // The ftyp without compatible brands takes 16 bytes: an 8-byte header and two 32-bit fields.
    // The moov starts right after it.
    const size_t moovEnd = 16 + static_cast<size_t>(moovSize);
    EXPECT_EQ(be32At(before, 16), moovSize);
    // Steps by one byte, because the type of a box can stand at an unaligned offset.
    for (size_t i = 16; i + 4 <= moovEnd; ++i)
        ASSERT_NE(be32At(before, i), fourCc("udta")) << "user data never reaches the file";

    {
        ReadBack r(before);
        EXPECT_EQ(r.parser->trackCount(), 1u);
    }

    // Enabling comes before the rewrite, since a track that is not present is not written. The
    // total must stay the same, as mdat already follows the moov.
    moov.enableTrack(kAudio);
    EXPECT_EQ(moov.totalSize(), moovSize);
    moov.rewriteTrack(&m.stream, kAudio);
    EXPECT_EQ(moov.rewriteTrack(&m.stream, kData), moov.trak[kData].totalSize())
        << "a trak not present is not written";
    // Shows where the stream stands after the rewrites: the byte must land at the old end of the
    // file, making it one byte longer, and not inside the moov.
    m.stream.writeUInt8(0xEE);
    const Bytes after = m.flushed();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_TRUE(std::equal(after.begin() + static_cast<std::ptrdiff_t>(moovEnd), after.end() - 1,
                           before.begin() + static_cast<std::ptrdiff_t>(moovEnd)));
    EXPECT_EQ(after.back(), 0xEE);
    EXPECT_NE(after, Bytes(before.begin(), before.end()));

    // Leaves out the extra byte, which belongs to no box.
    ReadBack r(Bytes(after.begin(), after.end() - 1));
    EXPECT_EQ(r.parser->trackCount(), 2u);
    zym::mp4::Mp4Track* audio = r.trackWithId(2);
    ASSERT_NE(audio, nullptr);
    EXPECT_TRUE(audio->audio);
    EXPECT_EQ(audio->defaultDescriptionIndex, 1u) << "its trex was enabled with it";
}
