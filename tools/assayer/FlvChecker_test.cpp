/*
 * Builds FLV files in memory, runs FlvChecker over them and compares the error code, the ordered
 * warnings and the corrected bytes with what is expected. The table from cases() goes through
 * runChecker at three read windows, and a copy that comes out patched is checked a second time.
 * Separate tests look at the exact bytes of patches, at chunked copying, at source and sink
 * failures and at the verbose text. check() has to run before writeCorrected(), since the scan is
 * what collects the patches that the copy applies.
 */
#include "tools/assayer/FlvChecker.h"

#include "mp4/StreamParseError.h"
#include "tools/assayer/FlvTestBuilder_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

using zym::streams::StreamParseError;

namespace {

// Stands in for the program's event handler. With asErrors set it throws on a warning, as
// IFlvCheckEvents allows, so a check ends at its first one.
struct Recorder : IFlvCheckEvents {
    bool asErrors = false;
    std::vector<int> warnings;
    std::string text;
    void printVerbose(const std::string& t) override { text += t; }
    void warn(int32_t code) override {
        // Recorded before the throw, so a warning that becomes the error still shows up in the
        // list.
        warnings.push_back(code);
        if (asErrors) throw StreamParseError(code);
    }
};

// Collects the corrected copy in memory and can refuse writes once a byte limit would be passed.
struct VectorSink : IFlvSink {
    Bytes out;
    // The biggest count passed to write, refused calls included, which shows whether the copy
    // keeps to kCopyChunk.
    size_t largestWrite = 0;
    size_t failAfter = std::numeric_limits<size_t>::max(); // bytes accepted before failing
    bool write(const void* data, size_t count) override {
        largestWrite = std::max(largestWrite, count);
        // A write that would cross the limit is refused whole and stores nothing; one that lands
        // exactly on it is accepted. With failAfter 13, a first write of 13 bytes passes and the
        // next non-empty one fails.
        if (out.size() + count > failAfter) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        out.insert(out.end(), p, p + count);
        return true;
    }
};

// Reads fail from a given offset on.
struct FailingSource : IFlvSource {
    FailingSource(const Bytes& bytes, int64_t failFrom)
        : memory(bytes.data(), bytes.size()), failFrom(failFrom) {}
    int64_t size() const override { return memory.size(); }
    int64_t readAt(int64_t offset, void* buffer, size_t count) override {
        int64_t n = memory.readAt(offset, buffer, count);
        // The end of the read decides, not its start: with failFrom 12, a read of bytes 9 to 12
        // ends at 13 and fails. A failFrom equal to the file size lets reads inside the file
        // through.
        return offset + n > failFrom ? -1 : n;
    }
    FlvMemorySource memory;
    // Not const, so a test can let check() succeed and lower the limit before the copy.
    int64_t failFrom;
};

// What one run left behind. error stays 0 when nothing was thrown, and corrected is filled only
// when patches were found and written.
struct Outcome {
    int error = 0;
    std::vector<int> warnings;
    bool patched = false;
    Bytes corrected;
};

// Runs the check and, if it collected patches, the copy. A StreamParseError from either ends up in
// error, so the code alone does not tell which of the two failed.
Outcome runChecker(const Bytes& file, FlvCheckSettings settings, bool asErrors = false) {
    Outcome outcome;
    FlvMemorySource source(file.data(), file.size());
    Recorder events;
    events.asErrors = asErrors;
    FlvChecker checker(source, settings, events);
    try {
        checker.check();
        // Reached only when check() returns, so a file that fails its check reports patched as
        // false whatever was queued before the throw.
        outcome.patched = checker.hasPatches();
        if (outcome.patched) {
            VectorSink sink;
            checker.writeCorrected(sink);
            outcome.corrected = sink.out;
        }
    } catch (const StreamParseError& e) {
        outcome.error = e.code;
    }
    // Taken after the catch, so warnings given before an error are kept: CanSeekToEndFalse expects
    // error 119 together with warning 101.
    outcome.warnings = events.warnings;
    return outcome;
}

// Audio and video every 40 ms up to `last` ms, after onMetaData of that duration.
FlvBuilder interleaved(uint32_t last, uint8_t flags = 0x05) {
    FlvBuilder b(flags);
    b.metadata(last / 1000.0);
    for (uint32_t t = 0; t <= last; t += 40)
        b.audio(t).video(t);
    return b;
}

// Works on its own copy, so one valid file can serve many cases. at() throws if the offset lies
// outside the file.
Bytes withByte(Bytes b, size_t at, uint8_t value) {
    b.at(at) = value;
    return b;
}

// Keeps the first size bytes. A size above the current one would append zeros instead of cutting.
Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

struct Case {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores, as GoogleTest requires.
    std::string name;
    Bytes file;
    int error;                 // 0: passes
    std::vector<int> warnings; // in order
    // Leave false when error is not 0, because runChecker asks for patches only after a check that
    // passed.
    bool patched = false;
    bool fixmeta = false;
    bool fixvideostall = false;
    uint32_t margin = 2;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    const Bytes valid = interleaved(1000).bytes();
    c.push_back({"Valid", valid, 0, {}});
    c.push_back({"BadSignature", withByte(valid, 1, 'X'), 7, {}});
    c.push_back({"EmptyFile", {}, 5, {}});
    c.push_back({"ShortHeader", cut(valid, 6), 5, {}});
    // The data offset is big-endian in bytes 5 to 8, so byte 8 is its lowest byte and turns 9 into
    // 4.
    c.push_back({"DataOffsetFour", withByte(valid, 8, 4), 8, {}});
    // Offset 5 passes the header; the first back pointer then reads the offset's own bytes.
    c.push_back({"DataOffsetFive", withByte(valid, 8, 5), 9, {}});
    // Byte 6 counts in units of 65536: 0x10 there makes the offset 0x100009, or 1048585, far
    // beyond this small file.
    c.push_back({"DataOffsetPastEnd", withByte(valid, 6, 0x10), 8, {}});
    // Thirteen bytes, the 9-byte header and the zero back pointer, leave no tag to read at the
    // end.
    c.push_back({"HeaderAndZeroBackPointerOnly", FlvBuilder().bytes(), 5, {}});
    c.push_back({"FirstBackPointerNotZero", withByte(valid, 12, 1), 9, {}});
    c.push_back({"WrongBackPointer",
                 FlvBuilder().metadata(0.08).audio(0).tag(9, 40, Bytes(16, 1), 1).audio(80).bytes(),
                 9,
                 {}});
    // Sets the top byte of the final back pointer, so it asks for a tag more than 2 GB back,
    // before the start of the file.
    c.push_back({"LastBackPointerBeforeData", withByte(valid, valid.size() - 4, 0x7F), 9, {}});
    c.push_back({"TagDataPastEnd",
                 FlvBuilder().metadata(0.04).audio(0).headerOnly(9, 20, 0xFFFFFF).audio(40).bytes(),
                 5,
                 {}});
    // Cut inside the last tag: its last four bytes no longer point at a tag.
    c.push_back({"FileCutInsideTag", cut(valid, valid.size() - 7), 9, {}});
    c.push_back({"UnknownTagType",
                 FlvBuilder().metadata(0.04).audio(0).tag(12, 20, Bytes(4, 0)).audio(40).bytes(),
                 10,
                 {}});
    c.push_back({"BackwardTimestamp",
                 FlvBuilder().metadata(0.08).audio(40).video(39).audio(80).bytes(),
                 11,
                 {}});
    c.push_back({"EqualTimestamps",
                 FlvBuilder().metadata(0.04).audio(40).video(40).audio(40).bytes(),
                 0,
                 {}});
    // 0x1000000 needs the header's byte 7. Without that byte the audio tag would read as 0 and the
    // video tag at 0xFFFFFF would look like a step forward instead of 1 ms back.
    c.push_back({"TimestampTopByteCounts",
                 FlvBuilder().metadata(16777.216).audio(0x1000000).video(0xFFFFFF).bytes(),
                 11,
                 {}});
    c.push_back({"MissingMetadata", FlvBuilder().audio(0).video(0).bytes(), 119, {}});
    c.push_back(
        {"MissingMetadataFixed", FlvBuilder().audio(0).video(0).bytes(), 0, {119}, true, true});
    c.push_back(
        {"MetadataNotAContainer",
         FlvBuilder().tag(18, 0, Amf0().str("onMetaData").num(3).bytes()).audio(0).video(0).bytes(),
         0,
         {119},
         true});
    // Two codes from one cause: 101 when the metadata tag is read, then error 119 because no valid
    // metadata was seen by the end.
    c.push_back({"CanSeekToEndFalse",
                 FlvBuilder().metadata(0.04, false).audio(0).video(40).bytes(),
                 119,
                 {101}});
    c.push_back({"CanSeekToEndFalseFixed",
                 FlvBuilder().metadata(0.04, false).audio(0).video(40).bytes(),
                 0,
                 {101},
                 true,
                 true});
    const Bytes noSeek =
        FlvBuilder()
            .tag(18, 0, Amf0().str("onMetaData").ecma(1).key("duration").num(0.04).end().bytes())
            .audio(0)
            .video(40)
            .bytes();
    c.push_back({"CanSeekToEndMissing", noSeek, 119, {101}});
    c.push_back({"CanSeekToEndMissingFixed", noSeek, 0, {101}, true, true});
    // The last tag is at 12.5 s and the metadata says 10, a difference of 2.5 s: outside the
    // default margin of 2, inside a margin of 3.
    const Bytes longer = FlvBuilder().metadata(10.0).video(0).audio(12500).bytes();
    c.push_back({"DurationBeyondMargin", longer, 119, {100}});
    c.push_back({"DurationWithinWiderMargin", longer, 0, {}, false, false, false, 3});
    const Bytes damaged =
        FlvBuilder().tag(18, 0, cut(metadataBody(0.04, true), 20)).audio(0).video(40).bytes();
    c.push_back({"DamagedMetadata", damaged, 12, {}});
    c.push_back({"DamagedMetadataFixed", damaged, 0, {119}, true, true});
    const Bytes cue = FlvBuilder()
                          .metadata(0.04)
                          .tag(18, 0, Amf0().str("onCuePoint").object().key("name").bytes())
                          .audio(0)
                          .video(40)
                          .bytes();
    c.push_back({"DamagedOtherDataMessage", cue, 12, {}, false, true});
    // An empty body decodes to nothing, which is no error.
    c.push_back({"EmptyDataMessage",
                 FlvBuilder().metadata(0).audio(0).video(0).tag(18, 0, {}).bytes(),
                 0,
                 {}});
    const Bytes audioOnly = FlvBuilder(0x05).metadata(0.04).audio(0).audio(40).bytes();
    c.push_back({"VideoFlagWithoutVideo", audioOnly, 0, {115}});
    c.push_back({"VideoFlagWithoutVideoFixed", audioOnly, 0, {115}, true, true});
    c.push_back({"FlagsNotSet", interleaved(80, 0).bytes(), 0, {113, 114}});
    c.push_back({"AudioFlagWithoutAudio",
                 FlvBuilder(0x05).metadata(0.04).video(0).video(40).bytes(),
                 0,
                 {116}});

    // Audio every 40 ms measures a spacing of 160: a video tag more than 640 ms after the
    // last audio tag is a stall.
    auto gap = [](uint32_t after, bool emptyAudio) {
        FlvBuilder b;
        b.metadata((400 + after) / 1000.0);
        for (uint32_t t = 0; t <= 400; t += 40)
            b.audio(t);
        // A zero-length audio tag at the same 400 ms. It ends the wait for audio, so the 700 ms
        // gap that follows is not reported; this is also why inserting such a tag repairs a stall.
        if (emptyAudio) b.audio(400, 0);
        return b.video(400 + after).bytes();
    };
    // 700 ms is over the limit of 640 and 600 ms is under it. With fixvideostall on, the stall is
    // patched and warning 110 is not given.
    c.push_back({"AudioGapStall", gap(700, false), 0, {110}});
    c.push_back({"AudioGapBelowStall", gap(600, false), 0, {}});
    c.push_back({"EmptyAudioClearsPending", gap(700, true), 0, {}});
    c.push_back({"AudioGapStallFixed", gap(700, false), 0, {}, true, false, true});
    // Before two audio tags have measured a spacing the initial 500 holds: 2000 ms.
    c.push_back(
        {"InitialSpacing", FlvBuilder().metadata(2.001).audio(0).video(2001).bytes(), 0, {110}});

    // Faults deep in a long file, where tags straddle the read windows: audio and video
    // every 40 ms for 400 s, with one fault at 300 s.
    auto longStream = [](int fault) {
        const uint32_t last = 400000;
        const uint32_t at = 300000;
        FlvBuilder b;
        b.metadata(last / 1000.0);
        for (uint32_t t = 0; t <= last; t += 40) {
            if (t == at && fault == 0) {
                b.audio(t).video(t - 1); // backward
            } else if (t == at && fault == 1) {
                // The video tag keeps its timestamp, so only the back pointer can stop the scan
                // here.
                b.audio(t).tag(9, t, Bytes(16, 1), 1); // wrong back pointer
            } else if (t > at && t < at + 800 && fault == 2) {
                // Audio stops at 300000 and returns at 300800. Video at 300680, 300720 and 300760
                // is beyond the 640 ms limit, yet one warning is expected, so a stall is reported
                // once until audio comes again.
                b.video(t); // no audio for 800 ms
            } else {
                b.audio(t).video(t);
            }
        }
        return b.bytes();
    };
    c.push_back({"LongStreamBackwardTimestamp", longStream(0), 11, {}});
    c.push_back({"LongStreamWrongBackPointer", longStream(1), 9, {}});
    c.push_back({"LongStreamStall", longStream(2), 0, {110}});
    c.push_back({"LongStreamStallFixed", longStream(2), 0, {}, true, false, true});

    // An AVC end of sequence carries no media: it is ordered against the video tags only,
    // leaves the previous timestamp as it was and takes no part in the stall check.
    auto ending = [](uint32_t lastAudio) {
        FlvBuilder b;
        b.metadata(lastAudio / 1000.0);
        for (uint32_t t = 0; t <= lastAudio; t += 40) {
            b.audio(t);
            if (t <= 400) b.video(t);
        }
        return b;
    };
    c.push_back({"EndOfSequenceBelowLastAudio", ending(480).endOfSequence(400).bytes(), 0, {}});
    c.push_back({"EndOfSequenceBelowLastAudioStallFix",
                 ending(480).endOfSequence(400).bytes(),
                 0,
                 {},
                 false,
                 false,
                 true});
    // 1100 ms after the last audio tag: a stall for any other video tag.
    c.push_back({"EndOfSequenceLongAfterAudio",
                 ending(480).endOfSequence(1580).bytes(),
                 0,
                 {},
                 false,
                 false,
                 true});
    c.push_back({"EndOfSequenceBelowItsVideo", ending(480).endOfSequence(399).bytes(), 11, {}});
    c.push_back(
        {"AudioAfterEndOfSequence", ending(480).endOfSequence(400).audio(520).bytes(), 0, {}});
    // 479 lies above the end of sequence at 400 but below the audio at 480. Error 11 shows that
    // the end of sequence did not lower the previous timestamp.
    c.push_back({"AudioBackwardAfterEndOfSequence",
                 ending(480).endOfSequence(400).audio(479).bytes(),
                 11,
                 {}});
    // 440 is later than the last video tag, but ordinary video is ordered against audio too, and
    // 480 came before it.
    c.push_back({"VideoBackwardAfterEndOfSequence",
                 ending(480).endOfSequence(400).video(440).bytes(),
                 11,
                 {}});
    // The end of sequence neither reports nor clears a pending stall.
    c.push_back(
        {"StallAfterEndOfSequence", ending(480).endOfSequence(400).video(1200).bytes(), 0, {110}});
    // Only codec 7 with packet type 2 and both bytes present is an end of sequence.
    for (const auto& [name, data] : std::vector<std::pair<std::string, Bytes>>{
             {"AvcPictureBelowLastAudio", {0x17, 0x01, 0, 0, 0}},
             {"H263WithTwoBelowLastAudio", {0x12, 0x02, 0, 0, 0}},
             {"AvcCodecByteOnlyBelowLastAudio", {0x17}}})
        c.push_back({name, ending(480).tag(9, 400, data).bytes(), 11, {}});
    // Deep in a long stream, where the tags straddle the read windows.
    FlvBuilder concatenated;
    // Two video runs under one unbroken audio track. Video pauses after 99000 and 199000, and the
    // end of sequence for each run follows the audio tag 40 ms later, so it steps back against the
    // audio but equals its own last video.
    concatenated.metadata(200.0);
    for (uint32_t t = 0; t <= 200000; t += 40) {
        concatenated.audio(t);
        if (t % 100000 <= 99000) concatenated.video(t);
        // The integer division picks the run: t = 199040 gives 1 * 100000, hence a timestamp of
        // 199000.
        if (t % 100000 == 99040) concatenated.endOfSequence(99000 + t / 100000 * 100000);
    }
    c.push_back({"LongStreamEndsOfSequence", concatenated.bytes(), 0, {}});

    // A type 15 body carries one leading byte, 0, before the same AMF0 values that a type 18 tag
    // holds.
    Bytes amf3 = {0};
    const Bytes noSeekBody =
        Amf0().str("onMetaData").ecma(1).key("duration").num(0.04).end().bytes();
    amf3.insert(amf3.end(), noSeekBody.begin(), noSeekBody.end());
    c.push_back({"Amf3BodyMetadataFixed",
                 FlvBuilder().tag(15, 0, amf3).audio(0).video(40).bytes(),
                 0,
                 {101},
                 true,
                 true});
    return c;
}

class FlvCheckerCases : public ::testing::TestWithParam<Case> {};

// The verdict must not depend on how the source is cut into reads. A 23-byte audio tag cannot lie
// whole in a window of 16, which leaves the work to the full path, while larger windows let
// scanPlainTags take such tags.
TEST_P(FlvCheckerCases, GivesItsVerdictAtEveryReadWindow) {
    const Case& c = GetParam();
    for (size_t window : {size_t(16), size_t(100), FlvReader::kDefaultCapacity}) {
        SCOPED_TRACE(window);
        FlvCheckSettings settings;
        settings.fixmeta = c.fixmeta;
        settings.fixvideostall = c.fixvideostall;
        settings.durationMargin = c.margin;
        settings.readWindow = window;
        Outcome o = runChecker(c.file, settings);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.warnings, c.warnings);
        EXPECT_EQ(o.patched, c.patched);
        if (o.patched) {
            // The corrected copy passes the same check without further edits.
            Outcome again = runChecker(o.corrected, settings);
            EXPECT_EQ(again.error, 0);
            EXPECT_TRUE(again.warnings.empty());
            EXPECT_FALSE(again.patched);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Crafted, FlvCheckerCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The file earns 113 and then 114, as the FlagsNotSet row shows; stopping at the first leaves 114
// out of the list.
TEST(FlvChecker, WarningsAsErrorsFailAtTheFirstWarning) {
    Outcome o = runChecker(interleaved(80, 0).bytes(), {}, true);
    EXPECT_EQ(o.error, 113);
    EXPECT_EQ(o.warnings, std::vector<int>{113});
}

// Offsets of the tags (header positions) in a file.
std::vector<size_t> tagPositions(const Bytes& f) {
    std::vector<size_t> at;
    size_t offset = (size_t(f[5]) << 24) | (size_t(f[6]) << 16) | (size_t(f[7]) << 8) | f[8];
    for (size_t p = offset + 4; p + 11 <= f.size();) {
        at.push_back(p);
        size_t size = (size_t(f[p + 1]) << 16) | (size_t(f[p + 2]) << 8) | f[p + 3];
        // Header, data and back pointer: a 52-byte metadata body moves p on by 67.
        p += 11 + size + 4;
    }
    return at;
}

TEST(FlvFixer, InsertsAnEmptyAudioTagBeforeTheStalledTag) {
    FlvBuilder b;
    b.metadata(1.1);
    for (uint32_t t = 0; t <= 400; t += 40)
        b.audio(t);
    // The size before the video tag is added is the offset of that tag's header, the place where
    // the silence has to go.
    const size_t stalled = b.size();
    const Bytes file = b.video(1100).bytes();
    FlvCheckSettings settings;
    settings.fixvideostall = true;
    Outcome o = runChecker(file, settings);
    ASSERT_EQ(o.error, 0);
    ASSERT_EQ(o.corrected.size(), file.size() + 15);
    // An audio tag without data: type 8, size 0, timestamp 0x00044C = 1100 taken from the stalled
    // tag, stream id 0 and a back pointer of 11. That makes the 15 extra bytes.
    const Bytes silence = {8, 0, 0, 0, 0, 0x04, 0x4C, 0, 0, 0, 0, 0, 0, 0, 11};
    EXPECT_EQ(Bytes(o.corrected.begin() + stalled, o.corrected.begin() + stalled + 15), silence);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + stalled, o.corrected.begin()));
    EXPECT_TRUE(std::equal(file.begin() + stalled, file.end(), o.corrected.begin() + stalled + 15));
}

TEST(FlvFixer, InsertsMetadataAfterTheFirstBackPointer) {
    // A data offset of 12 puts the first back pointer at bytes 12 to 15, so the new tag must start
    // at 16. This catches an insertion point fixed at 13.
    const Bytes file = FlvBuilder(0x05, 12).audio(0).video(2500).bytes();
    FlvCheckSettings settings;
    settings.fixmeta = true;
    Outcome o = runChecker(file, settings);
    ASSERT_EQ(o.error, 0);
    std::vector<size_t> tags = tagPositions(o.corrected);
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0], 16u);
    const uint8_t* t = o.corrected.data() + tags[0];
    EXPECT_EQ(t[0], 18);
    // Seven bytes from offset 4: three of timestamp, its top byte and three of stream id.
    EXPECT_EQ(Bytes(t + 4, t + 11), Bytes(7, 0)); // timestamp and stream id 0
    const Bytes expected = Amf0()
                               .str("onMetaData")
                               .object()
                               .key("duration")
                               .num(2.5)
                               .key("canSeekToEnd")
                               .boolean(true)
                               .end()
                               .bytes();
    const size_t size = (size_t(t[1]) << 16) | (size_t(t[2]) << 8) | t[3];
    EXPECT_EQ(Bytes(t + 11, t + 11 + size), expected);
}

TEST(FlvFixer, ReplacesMetadataKeepingOtherPropertiesInOrder) {
    const Bytes body = Amf0()
                           .str("onMetaData")
                           .ecma(3)
                           .key("width")
                           .num(320)
                           .key("canSeekToEnd")
                           .boolean(false)
                           .key("duration")
                           .num(9)
                           .end()
                           .bytes();
    const Bytes file = FlvBuilder().tag(18, 0, body).audio(0).video(1000).bytes();
    FlvCheckSettings settings;
    settings.fixmeta = true;
    Outcome o = runChecker(file, settings);
    ASSERT_EQ(o.error, 0);
    // canSeekToEnd is false, giving 101, and the duration of 9 is 8 s away from the last tag at 1
    // s, giving 100.
    EXPECT_EQ(o.warnings, (std::vector<int>{101, 100}));
    // The encoder writes 0 as the ECMA array's count: the end marker ends the entries.
    const Bytes expected = Amf0()
                               .str("onMetaData")
                               .ecma(0)
                               .key("width")
                               .num(320)
                               .key("canSeekToEnd")
                               .boolean(true)
                               .key("duration")
                               .num(1)
                               .end()
                               .bytes();
    // The metadata is the first tag, at 9 + 4 = 13 with the builder's default data offset.
    const uint8_t* t = o.corrected.data() + 13;
    const size_t size = (size_t(t[1]) << 16) | (size_t(t[2]) << 8) | t[3];
    EXPECT_EQ(Bytes(t + 11, t + 11 + size), expected);
}

// A metadata key with a 0 byte in it is neither "duration" nor "canSeekToEnd", and the
// corrected copy keeps it whole, so checking the copy asks for nothing more.
TEST(FlvFixer, KeysWithAZeroByteAreKeptWholeAndTheCopyNeedsNoFurtherEdit) {
    using namespace std::string_literals;
    struct KeyCase {
        std::string key;
        bool number; // a number (99), else the boolean false
        std::vector<int> warnings;
    };
    // The s suffix keeps the full length of the literals; as plain C strings they would end at the
    // 0 byte and turn into the very names they must differ from. The body has no real duration,
    // hence warning 100 for each key.
    const KeyCase keys[] = {
        {"duration\0x"s, true, {100}},     {"dur\0ation"s, true, {100}},
        {"\0duration"s, true, {100}},      {"duration\0"s, true, {100}},
        {"canSeekToEnd\0"s, false, {100}},
    };
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(::testing::PrintToString(k.key));
        Amf0 body;
        body.str("onMetaData").ecma(2).key(k.key);
        if (k.number)
            body.num(99);
        else
            body.boolean(false);
        body.key("canSeekToEnd").boolean(true).end();
        const Bytes file = FlvBuilder().tag(18, 0, body.bytes()).audio(0).video(1000).bytes();
        FlvCheckSettings settings;
        settings.fixmeta = true;
        Outcome first = runChecker(file, settings);
        ASSERT_EQ(first.error, 0);
        EXPECT_EQ(first.warnings, k.warnings);
        ASSERT_TRUE(first.patched);
        const std::string copy(first.corrected.begin(), first.corrected.end());
        EXPECT_NE(copy.find(k.key), std::string::npos);

        Outcome again = runChecker(first.corrected, settings);
        EXPECT_EQ(again.error, 0);
        EXPECT_EQ(again.warnings, std::vector<int>{});
        EXPECT_FALSE(again.patched);
    }
}

TEST(FlvFixer, CorrectsTheFlagsByte) {
    const Bytes file = FlvBuilder(0x0D).metadata(0.04).audio(0).audio(40).bytes();
    FlvCheckSettings settings;
    settings.fixmeta = true;
    Outcome o = runChecker(file, settings);
    ASSERT_EQ(o.error, 0);
    ASSERT_EQ(o.corrected.size(), file.size());
    // 0x0D is 0x08 + 0x04 + 0x01. The file has no video, so only 0x01 is cleared.
    EXPECT_EQ(o.corrected[4], 0x0C); // the unknown bit 0x08 is kept
    // Putting the old flags back must give the source again, which proves that no other byte
    // changed.
    EXPECT_EQ(withByte(o.corrected, 4, 0x0D), file);
}

// A valid file of about 3.5 MB: a few large video tags, no metadata.
Bytes largeFile() {
    FlvBuilder b;
    for (uint32_t i = 0; i < 7; ++i)
        b.audio(i * 40).tag(9, i * 40, Bytes(500 * 1024 + i, static_cast<uint8_t>(i)));
    return b.bytes();
}

TEST(FlvFixer, CopiesInBoundedChunks) {
    const Bytes file = largeFile();
    FlvMemorySource source(file.data(), file.size());
    Recorder events;
    FlvCheckSettings settings;
    settings.fixmeta = true;
    FlvChecker checker(source, settings, events);
    checker.check();
    VectorSink sink;
    checker.writeCorrected(sink);
    EXPECT_LE(sink.largestWrite, FlvChecker::kCopyChunk);
    ASSERT_GT(sink.out.size(), file.size());
    // The length of the inserted metadata tag is taken from the result, so the test holds whatever
    // its encoding.
    const size_t inserted = sink.out.size() - file.size();
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 13, sink.out.begin()));
    // This stretch is over 3.5 million bytes, so with kCopyChunk at 1048576 it takes at least four
    // writes.
    EXPECT_TRUE(std::equal(file.begin() + 13, file.end(), sink.out.begin() + 13 + inserted));
}

TEST(FlvFixer, AWriteFailureIsError6) {
    const Bytes file = largeFile();
    // The limits fall at different stages: before the first byte, right at the insertion point,
    // inside the inserted 67-byte tag (offsets 13 to 79) and deep in the copied remainder.
    for (size_t acceptBytes : {size_t(0), size_t(13), size_t(40), size_t(2000000)}) {
        SCOPED_TRACE(acceptBytes);
        FlvMemorySource source(file.data(), file.size());
        Recorder events;
        FlvCheckSettings settings;
        settings.fixmeta = true;
        FlvChecker checker(source, settings, events);
        checker.check();
        VectorSink sink;
        sink.failAfter = acceptBytes;
        try {
            checker.writeCorrected(sink);
            FAIL() << "no error";
        } catch (const StreamParseError& e) {
            EXPECT_EQ(e.code, 6);
        }
    }
}

TEST(FlvFixer, ASourceReadFailureWhileCopyingIsError5) {
    const Bytes file = largeFile();
    FailingSource source(file, static_cast<int64_t>(file.size()));
    Recorder events;
    FlvCheckSettings settings;
    settings.fixmeta = true;
    FlvChecker checker(source, settings, events);
    checker.check();
    // The checker holds a reference to this source, so the new limit applies to the reads of
    // writeCorrected without building a new checker.
    source.failFrom = 2000000;
    VectorSink sink;
    try {
        checker.writeCorrected(sink);
        FAIL() << "no error";
    } catch (const StreamParseError& e) {
        EXPECT_EQ(e.code, 5);
    }
}

TEST(FlvChecker, AReadFailureIsError5) {
    const Bytes file = interleaved(1000).bytes();
    // The last tag is read before the body, and its back pointer ends at the file's end, so a
    // limit of 300 or size - 2 is met there at the latest.
    for (int64_t failFrom : {int64_t(0), int64_t(12), int64_t(300), int64_t(file.size() - 2)}) {
        SCOPED_TRACE(failFrom);
        FailingSource source(file, failFrom);
        Recorder events;
        FlvCheckSettings settings;
        // Small enough that the first read, for the header, stays clear of offset 300 and that
        // limit is met by a later read.
        settings.readWindow = 64;
        FlvChecker checker(source, settings, events);
        try {
            checker.check();
            FAIL() << "no error";
        } catch (const StreamParseError& e) {
            EXPECT_EQ(e.code, 5);
        }
    }
}

TEST(FlvChecker, VerboseTextListsTagsAndMetadata) {
    const Bytes file = FlvBuilder().metadata(0.04).audio(0).video(40).bytes();
    FlvMemorySource source(file.data(), file.size());
    Recorder events;
    FlvCheckSettings settings;
    settings.verbose = true;
    FlvChecker checker(source, settings, events);
    checker.check();
    // Positions follow from the sizes: 13 + 11 + 56 + 4 = 84 and 84 + 11 + 8 + 4 = 107. The
    // duration line is the last tag's timestamp in milliseconds, printed before the scan because
    // that tag is read first.
    EXPECT_EQ(events.text, "\n---Checking Header---\n"
                           "\n---Checking Last Message---\n"
                           "\nFLV duration:40\n"
                           "\n---Scanning FLV Body---\n"
                           "\nMessage Pos\tTimestamp\tLength\tType\n\n"
                           "13\t0\t56\tDATA\n"
                           "\n\tData Message Name: onMetaData\n"
                           "\n\tField ==>\tValue\n"
                           "\tduration ==>\t0.040000000000000001\n"
                           "\tcanSeekToEnd ==>\ttrue\n"
                           "\n"
                           "84\t0\t8\tAUDIO\n"
                           "107\t40\t16\tVIDEO\n"
                           "\n---Done Scanning---\n");
}

} // namespace
