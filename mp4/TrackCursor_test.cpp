/*
 * Checks the order, times and bytes of the messages that track cursors yield, on small MP4 files
 * put together in memory. The cursor tests describe tracks as TrackSpec values, turn them into a
 * file with movie, parse it and walk an Mp4Cursor over the result; parsing has to succeed first,
 * since makeInitial takes the tracks from the parser. To collect messages they describe the
 * current position, build when that yields a message, and advance in either case. The tests of
 * codec headers, sample rates, millisecond conversion and encryption prefixes need no movie and
 * call the function or struct directly.
 */
#include "mp4/Mp4BoxBuilder_test.h"
#include "mp4/TrackCursor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace zym::mp4;
using namespace zym::mp4::test::build;
using zym::mp4::test::MemoryFileIo;
using zym::streams::StreamParseError;

namespace {

// What the tests compare of one built message. The bytes are a copy, because messagesOf describes
// and builds one message after another in the same SampleMessage.
struct Msg {
    uint32_t track;
    uint32_t timestamp;
    uint8_t type;
    Bytes bytes;
    bool configuration;
    bool endOfSequence;
};

// Every message of a crafted file, in order.
std::vector<Msg> messagesOf(Parsed& p) {
    std::vector<Msg> out;
    Mp4Cursor cursor;
    cursor.makeInitial(*p.parser);
    SampleMessage m;
    // Advancing stands outside the condition: a position that yields no message, such as an image
    // sample, must still be stepped over, or the loop would never end. The message index counts
    // only messages that were built.
    while (cursor.hasCurrent()) {
        if (cursor.describeNext(m, *p.file)) {
            m.build(*p.file);
            out.push_back({m.trackId, m.timestamp, m.messageType,
                           Bytes(m.data(), m.data() + m.length), m.configuration, m.endOfSequence});
            ++cursor.messageIndex;
        }
        cursor.advance();
    }
    return out;
}

// Sample i holds three bytes of 0x10 + i and starts at 40 x i ms, so both its place and its time
// can be read from an expected message. Only the first sample is a sync sample, as sync numbers
// count from 1.
TrackSpec avcTrack(uint32_t id, size_t samples) {
    TrackSpec t;
    t.id = id;
    t.entries = videoEntry("avc1", 320, 240, avcC());
    t.timescale = 1000;
    t.delta = 40;
    for (size_t i = 0; i < samples; ++i)
        t.samples.push_back(Bytes(3, static_cast<uint8_t>(0x10 + i)));
    t.syncs = {1};
    return t;
}

// Samples here are two bytes of 0xA0 + i, which cannot be mistaken for those of avcTrack when both
// are in one movie. With a timescale of 1000 the delta is in milliseconds.
TrackSpec aacTrack(uint32_t id, size_t samples, uint32_t delta = 40) {
    TrackSpec t;
    t.id = id;
    t.entries = aacEntry();
    t.timescale = 1000;
    t.delta = delta;
    for (size_t i = 0; i < samples; ++i)
        t.samples.push_back(Bytes(2, static_cast<uint8_t>(0xA0 + i)));
    return t;
}

// The payload expected after the five header bytes of the configuration message, for a track whose
// entry was made with avcC() and no argument.
const Bytes kAvcConfig = {1, 100, 0, 30, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0};

// Five messages come from three samples: the configuration, the samples at 0, 40 and 80 ms, and
// the end. The end carries the time of the last sample, 80, and not 120, where that sample's
// duration runs out.
TEST(TrackCursor, AvcTrackConfigurationSamplesAndEnd) {
    TrackSpec t = avcTrack(1, 3);
    t.ctts = true; // offsets of one frame
    Parsed p(movie({t}));
    ASSERT_EQ(p.parse(), 0);
    const auto msgs = messagesOf(p);
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_TRUE(msgs[0].configuration);
    EXPECT_EQ(msgs[0].bytes, cat({Bytes{0x17, 0, 0, 0, 0}, kAvcConfig}));
    // In the header, 0x17 marks a key frame and 0x27 an inter frame, the 1 says that sample data
    // follows, and the next three bytes are the composition offset, here 40 ms. Configuration and
    // end have 0 and 2 in place of the 1 and no offset.
    EXPECT_EQ(msgs[1].bytes, (Bytes{0x17, 1, 0, 0, 40, 0x10, 0x10, 0x10}));
    EXPECT_EQ(msgs[2].bytes, (Bytes{0x27, 1, 0, 0, 40, 0x11, 0x11, 0x11}));
    EXPECT_EQ(msgs[3].timestamp, 80u);
    EXPECT_EQ(msgs[4].bytes, (Bytes{0x17, 2, 0, 0, 0}));
    EXPECT_TRUE(msgs[4].endOfSequence);
    EXPECT_EQ(msgs[4].timestamp, 80u);
}

// Ties are settled message by message, not once per time. At 0 ms the audio track sends its
// configuration and its first sample before the video track sends anything; at 40 ms its second
// sample and its end both go before the second video sample.
TEST(TrackCursor, AacTrackAndTiesGoToTheEarlierTrack) {
    Parsed p(movie({aacTrack(1, 2), avcTrack(2, 2)}));
    ASSERT_EQ(p.parse(), 0);
    const auto msgs = messagesOf(p);
    // Both configurations at 0 (audio first, its track comes first), then the samples by time.
    ASSERT_EQ(msgs.size(), 8u);
    EXPECT_EQ(msgs[0].bytes, (Bytes{0xAF, 0, 0x12, 0x10}));
    EXPECT_EQ(msgs[1].bytes, (Bytes{0xAF, 1, 0xA0, 0xA0}));
    EXPECT_EQ(msgs[2].track, 2u);
    EXPECT_TRUE(msgs[2].configuration);
    EXPECT_EQ(msgs[3].track, 2u);
    EXPECT_EQ(msgs[4].bytes, (Bytes{0xAF, 1, 0xA1, 0xA1}));
    // The audio end of sequence is empty.
    EXPECT_TRUE(msgs[5].endOfSequence);
    EXPECT_TRUE(msgs[5].bytes.empty());
    // An end without payload still has to carry the audio message type, as a receiver could not
    // otherwise tell which stream ended.
    EXPECT_EQ(msgs[5].type, 8);
    EXPECT_EQ(msgs[6].track, 2u);
    EXPECT_EQ(msgs[7].bytes, (Bytes{0x17, 2, 0, 0, 0}));
}

// Two samples use the first description and two the second. At the switch the old description is
// ended at 40 ms, the time of its last sample, and the new configuration follows before sample
// three.
TEST(TrackCursor, DescriptionChangeInsertsEndAndConfiguration) {
    TrackSpec t = avcTrack(1, 4);
    t.entries = cat({videoEntry("avc1", 320, 240, avcC(1)), videoEntry("avc1", 320, 240, avcC(2))});
    t.entryCount = 2;
    t.descriptionChange = {2, 2};
    // Sample three is made a sync sample so that the new description starts on a key frame, which
    // the 0x17 at message 5 confirms.
    t.syncs = {1, 3};
    Parsed p(movie({t}));
    ASSERT_EQ(p.parse(), 0);
    const auto msgs = messagesOf(p);
    ASSERT_EQ(msgs.size(), 8u);
    std::string kinds;
    for (const Msg& m : msgs)
        kinds += m.configuration ? 'C' : m.endOfSequence ? 'E' : 'S';
    EXPECT_EQ(kinds, "CSSECSSE");
    // The argument of avcC ends up as the last byte of the configuration, which tells whose
    // configuration was sent.
    EXPECT_EQ(msgs[0].bytes.back(), 1);
    EXPECT_EQ(msgs[4].bytes.back(), 2);
    EXPECT_EQ(msgs[3].timestamp, 40u);
    EXPECT_EQ(msgs[5].bytes[0], 0x17);
}

TEST(TrackCursor, EditListsShiftAndJump) {
    // The first word is the number of edits, then three words follow for each: duration, media
    // time and rate, with 0x10000 as 1.0. A media time of 0xFFFFFFFF makes an edit empty. So there
    // are 2 s of nothing, 10 s from the start of the media, 1 s of nothing, and 10 s from media
    // time 10 s.
    TrackSpec t = aacTrack(1, 20, 1000);
    Bytes elst = be32({4, 2000, 0xFFFFFFFF, 0x10000, 10000, 0, 0x10000, 1000, 0xFFFFFFFF, 0x10000,
                       10000, 10000, 0x10000});
    t.edts = box("edts", full("elst", 0, elst));
    Parsed p(movie({t}));
    ASSERT_EQ(p.parse(), 0);
    const auto msgs = messagesOf(p);
    std::vector<uint32_t> times;
    std::string kinds;
    for (const Msg& m : msgs) {
        kinds += m.configuration ? 'C' : m.endOfSequence ? 'E' : 'S';
        times.push_back(m.timestamp);
    }
    // The gap between the two played stretches puts an end after the tenth sample. No
    // configuration follows it, because the description stays the same.
    EXPECT_EQ(kinds, "CSSSSSSSSSSESSSSSSSSSSE");
    EXPECT_EQ(times[0], 2000u);
    EXPECT_EQ(times[1], 2000u);
    // 2000 + 10000 + 1000: both empty edits and the first stretch lie before this sample.
    EXPECT_EQ(times[12], 13000u); // the sample at media time 10 s
}

TEST(TrackCursor, EditDurationsTakeTheMediaTimescale) {
    // An empty edit of 100 ms in a movie timescale of 1000 before a track at 44100.
    TrackSpec t = aacTrack(1, 2, 1024);
    t.timescale = 44100;
    t.edts = box("edts", full("elst", 0, be32({2, 100, 0xFFFFFFFF, 0x10000, 1000, 0, 0x10000})));
    Parsed p(movie({t}));
    ASSERT_EQ(p.parse(), 0);
    const auto msgs = messagesOf(p);
    ASSERT_GE(msgs.size(), 3u);
    // The 100 ms become 4410 ticks of the media timescale, which convert back to 100 ms. Taken as
    // media ticks without that step, they would give only 2 ms. The next sample is at 4410 + 1024
    // = 5434 ticks, or 123.2 ms.
    EXPECT_EQ(msgs[1].timestamp, 100u);
    EXPECT_EQ(msgs[2].timestamp, 123u); // 100 ms + 1024 / 44.1
}

// The tracks' messages merged by time, the earlier track first on equal times: against a
// merge of what each track yields alone, for two tracks and for three.
TEST(TrackCursor, TracksMergeByTimeThenTrackOrder) {
    using Step = std::pair<size_t, int64_t>; // track, time
    // Records track and time at each position without describing it, so steps of the image track,
    // which yield no message, are compared too.
    const auto steps = [](const std::vector<TrackSpec>& tracks) {
        Parsed p(movie(tracks));
        EXPECT_EQ(p.parse(), 0);
        std::vector<Step> out;
        Mp4Cursor cursor;
        cursor.makeInitial(*p.parser);
        while (cursor.hasCurrent()) {
            out.emplace_back(cursor.currentTrack, cursor.current()->timeMs());
            cursor.advance();
        }
        return out;
    };
    TrackSpec image;
    image.id = 1;
    image.entries = box("jpeg", zeros(70));
    image.delta = 30;
    for (int i = 0; i < 7; ++i)
        image.samples.push_back(Bytes(4, 1));
    // The second movie has the ties: deltas of 40 and 20 meet at 40, 80, 120 and 160 ms. The third
    // has three tracks because Mp4Cursor can swap two tracks directly, while with more it has to
    // search again once the current one falls behind.
    const std::vector<std::vector<TrackSpec>> movies = {
        {aacTrack(1, 9, 23), avcTrack(2, 5)},
        {avcTrack(1, 5), aacTrack(2, 9, 20)},
        {image, aacTrack(2, 9, 23), avcTrack(3, 6)}};
    for (const auto& tracks : movies) {
        std::vector<std::vector<Step>> alone;
        for (const TrackSpec& t : tracks)
            alone.push_back(steps({t}));
        std::vector<Step> merged;
        std::vector<size_t> next(tracks.size(), 0);
        for (;;) {
            // An index equal to the number of tracks means that none was found yet. The strict
            // comparison below keeps the lower track on equal times, which is the tie rule under
            // test.
            size_t best = tracks.size();
            for (size_t k = 0; k < tracks.size(); ++k)
                if (next[k] < alone[k].size() &&
                    (best == tracks.size() ||
                     alone[k][next[k]].second < alone[best][next[best]].second))
                    best = k;
            if (best == tracks.size()) break;
            merged.emplace_back(best, alone[best][next[best]++].second);
        }
        EXPECT_EQ(steps(tracks), merged) << tracks.size() << " tracks";
    }
}

TEST(TrackCursor, ImageTrackAdvancesWithoutMessages) {
    TrackSpec image;
    image.id = 1;
    image.entries = box("jpeg", zeros(70));
    image.samples = {Bytes(4, 1), Bytes(4, 2)};
    Parsed p(movie({image, aacTrack(2, 1)}));
    ASSERT_EQ(p.parse(), 0);
    const auto msgs = messagesOf(p);
    // The configuration, the one sample and the end of the audio track; both image samples are
    // passed over.
    ASSERT_EQ(msgs.size(), 3u);
    for (const Msg& m : msgs)
        EXPECT_EQ(m.track, 2u);
}

TEST(TrackCursor, SampleBeyondTheFileIsTruncation) {
    TrackSpec t = aacTrack(1, 1);
    // Where the sample data starts: behind the leading box and the 8 header bytes of the next one.
    const size_t sampleOffset = kFtyp.size() + 8;
    // A first build is needed to learn the length of the file, from which the false sample size is
    // worked out. The - 2 takes off the real size of the sample, to which sizeDelta is added.
    Bytes file = movie({t});
    // The size of the only sample made to end one byte past the end of the file.
    t.sizeDelta = static_cast<int64_t>(file.size() - sampleOffset + 1) - 2;
    file = movie({t});
    Parsed p(file);
    ASSERT_EQ(p.parse(), 0);
    Mp4Cursor cursor;
    cursor.makeInitial(*p.parser);
    SampleMessage m;
    ASSERT_TRUE(cursor.describeNext(m, *p.file)); // the configuration lies inside
    cursor.advance();
    try {
        // The range is checked while the sample is described, so the error comes before build
        // could reserve or read anything.
        cursor.describeNext(m, *p.file);
        FAIL() << "no truncation";
    } catch (const zym::streams::TruncatedStreamError& e) {
        EXPECT_EQ(e.code, 117);
    }
    // One byte less ends exactly at the end of the file.
    t.sizeDelta -= 1;
    Parsed q(movie({t}));
    ASSERT_EQ(q.parse(), 0);
    Mp4Cursor fits;
    fits.makeInitial(*q.parser);
    // Steps over the configuration, so that the next description is that of the sample.
    fits.advance();
    EXPECT_TRUE(fits.describeNext(m, *q.file));
}

TEST(TrackCursor, FinishedCursorRefusesToMove) {
    Parsed p(movie({aacTrack(1, 1)}));
    ASSERT_EQ(p.parse(), 0);
    Mp4Cursor cursor;
    cursor.makeInitial(*p.parser);
    while (cursor.hasCurrent())
        cursor.advance();
    // The sample starts at 0 and lasts 40 ms; once all messages are taken, the cursor's time has
    // moved past that duration.
    EXPECT_EQ(cursor.time, 40u);
    try {
        cursor.advance();
        FAIL();
    } catch (const StreamParseError& e) {
        EXPECT_EQ(e.code, 28);
    }
    // A stop limit finishes a track early.
    Mp4Cursor limited;
    limited.makeInitial(*p.parser);
    limited.tracks[0].hasStopLimit = true;
    // The limit is compared with the count of messages taken, and the configuration counts as one.
    // A single advance therefore finishes the track, although its sample and its end are still
    // ahead.
    limited.tracks[0].stopLimit = 1;
    limited.advance();
    EXPECT_FALSE(limited.hasCurrent());
}

// One row of the table: the inputs of writeCodecHeader and the bytes it must write. An empty
// expectation means that the codec has no header.
struct HeaderCase {
    const char* name;
    uint8_t codec;
    double rate;
    uint32_t channels;
    // Goes into sampleSize; the 8-bit rows use 1 here.
    uint32_t bits;
    bool key;
    uint32_t flags;
    Bytes expected;
};

TEST(TrackCursor, CodecHeaders) {
    // Audio headers hold the format in the high four bits, then two bits of rate, one for 16-bit
    // and one for stereo. For MP3 at 48000, 0x2F is format 2, rate 3, 16-bit, stereo; at 22050
    // mono 8-bit, 0x28 is rate 2 with both low bits clear. Nellymoser has formats of its own for
    // 8000 (5) and 16000 (4), and 6 for the other rates listed. Video headers hold the frame type
    // above the codec; flag bit 23 makes it 3 even for a key frame.
    const HeaderCase cases[] = {
        {"vp6 key", kCodecVp6, 0, 0, 0, true, 0, {0x14, static_cast<uint8_t>(~0x00)}},
        {"vp6 alpha inter", kCodecVp6Alpha, 0, 0, 0, false, 0, {0x25, static_cast<uint8_t>(~0x00)}},
        {"h263 key", kCodecH263, 0, 0, 0, true, 0, {0x12}},
        {"h263 disposable", kCodecH263, 0, 0, 0, true, 1u << 23, {0x32}},
        {"screen", kCodecScreen, 0, 0, 0, false, 0, {0x23}},
        {"screen 2", kCodecScreen2, 0, 0, 0, true, 0, {0x16}},
        {"mp3 48000 stereo 16", kCodecMp3, 48000, 2, 16, true, 0, {0x2F}},
        {"mp3 22050 mono 8", kCodecMp3, 22050, 1, 1, true, 0, {0x28}},
        {"speex", kCodecSpeex, 16000, 1, 16, true, 0, {0xB2}},
        {"nellymoser 44100", kCodecNellymoser, 44100, 2, 16, true, 0, {0x6F}},
        {"nellymoser 8000 8-bit", kCodecNellymoser, 8000, 1, 1, true, 0, {0x50}},
        {"nellymoser 16000", kCodecNellymoser, 16000, 1, 16, true, 0, {0x42}},
        {"nellymoser 5512", kCodecNellymoser, 5512, 1, 16, true, 0, {0x62}},
        {"text", kCodecText, 0, 0, 0, true, 0, {}},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        SampleEntry d;
        d.sampleRate = c.rate;
        d.channels = c.channels;
        d.sampleSize = c.bits;
        d.width = 0x123;
        d.height = 0x456;
        // The VP6 rows get a width and height that are multiples of 16, for which the second
        // header byte is expected to be 0xFF. The uneven size above must leave no trace in the
        // other headers.
        if (c.codec == kCodecVp6 || c.codec == kCodecVp6Alpha) {
            d.width = 0x10;
            d.height = 0x20;
        }
        uint8_t out[8] = {};
        const uint32_t n = writeCodecHeader(out, c.codec, d, c.key, false, false, c.flags, 0);
        EXPECT_EQ(Bytes(out, out + n), c.expected);
        // Messages are measured with codecHeaderSize and never built for that, so the two
        // functions have to agree or measured and built lengths would drift apart.
        EXPECT_EQ(n, codecHeaderSize(c.codec));
    }
}

TEST(TrackCursor, SampleRateNormalisation) {
    // The rows pin down the edges: 15000 stays while 15001 becomes 16000, a missing AAC rate
    // counts as 44000, and MP3 at 8000 gives 44000 where AAC keeps 8000. Nellymoser at 0.5 must
    // throw.
    const struct {
        double rate;
        uint8_t codec;
        uint32_t expected;
    } cases[] = {
        {5512, kCodecAac, 5000},       {8000, kCodecAac, 8000},   {11025, kCodecAac, 11000},
        {15001, kCodecAac, 16000},     {15000, kCodecAac, 15000}, {22050, kCodecAac, 22000},
        {44100, kCodecAac, 44000},     {48000, kCodecAac, 48000}, {0, kCodecAac, 44000},
        {48000, kCodecMp3, 44000},     {8000, kCodecMp3, 44000},  {11025, kCodecMp3, 11000},
        {0.5, kCodecNellymoser + 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        if (c.codec == kCodecNellymoser) {
            EXPECT_THROW(normaliseSampleRate(c.rate, c.codec), zym::streams::BadSampleError);
            continue;
        }
        EXPECT_EQ(normaliseSampleRate(c.rate, c.codec), c.expected);
    }
}

// Milliseconds by the reciprocal against exact division, over timescales that make the
// reciprocal widest (just above and below powers of two) and times that end in halves.
TEST(TrackCursor, MillisecondsByReciprocalAreExact) {
    const auto exact = [](int64_t t, uint32_t scale) {
        const __int128 n = static_cast<__int128>(t) * 1000;
        __int128 q = n / scale;
        __int128 r = n % scale;
        // Division in C++ cuts towards zero, so a negative time needs the quotient moved down and
        // the remainder made positive before rounding. For -1 at timescale 7, -142 remainder -6
        // becomes -143 remainder 1, and -143 is the nearest to -142.86.
        if (r < 0) {
            q -= 1;
            r += scale;
        }
        // An exact half goes to the even neighbour. At timescale 6000, time 3 is 0.5 ms and gives
        // 0, while time 9 is 1.5 ms and gives 2.
        if (2 * r > scale || (2 * r == scale && (q & 1) != 0)) q += 1;
        return static_cast<int64_t>(q);
    };
    // The powers of two among these (1, 2, 65536 and 0x80000000) have no reciprocal and take the
    // shift instead, so both ways are covered.
    const uint32_t scales[] = {1,           2,           3,           7,           1000,
                               1001,        2000,        6000,        22050,       44100,
                               48000,       90000,       65535,       65536,       65537,
                               0x7FFFFFFFu, 0x80000000u, 0x80000001u, 3000000000u, 0xFFFFFFFFu};
    // A fixed seed keeps the times the same in each run, so a failure can be repeated.
    uint64_t state = 0x9E3779B97F4A7C15u;
    const auto random = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (const uint32_t scale : scales) {
        MsDivider d;
        d.set(scale);
        // 2^53 - 1 is the last time that goes through the reciprocal; 2^53 and the negative times
        // go through the exact division.
        std::vector<int64_t> times = {0,
                                      1,
                                      scale / 2,
                                      scale,
                                      int64_t{scale} * 7 + scale / 2,
                                      (int64_t{1} << 53) - 1,
                                      int64_t{1} << 53,
                                      -1,
                                      -int64_t{scale},
                                      INT64_MAX / 1000,
                                      INT64_MIN / 1000};
        // A time whose milliseconds end in exactly one half, for even scales.
        if (scale % 2 == 0 && scale % 1000 == 0) times.push_back(scale / 2000);
        // The shift runs from 11 to 50, which gives times of at most 53 down to 14 bits: all
        // within the range of the reciprocal, and of many sizes.
        for (int i = 0; i < 2000; ++i)
            times.push_back(static_cast<int64_t>(random() >> (11 + i % 40)));
        for (const int64_t t : times)
            ASSERT_EQ(d.toMs(t), exact(t, scale)) << "time " << t << " timescale " << scale;
    }
    // A timescale of 0 must give 0 rather than divide by zero.
    MsDivider none;
    none.set(0);
    EXPECT_EQ(none.toMs(12345), 0);
}

// Encrypted samples: the prefix by mode, and the payload that follows it.
TEST(TrackCursor, EncryptionPrefix) {
    // Two samples back to back: six bytes at offset 0 with indicator 0x80, and four at offset 6
    // with indicator 0. After the indicator come two header bytes, then the payload.
    Bytes data = {0x80, 0xA1, 0xA2, 0x01, 0x02, 0x03, 0x00, 0xB1, 0xB2, 0x04};
    MemoryFileIo io(data);
    Mp4File file("enc", &io, 0, Mp4Settings{});
    file.open();
    ASSERT_EQ(file.getSize(), 10);
    Mp4Track track;
    track.descriptions.emplace_back(fourCc("enca"));
    const auto build = [&](uint8_t mode, int64_t offset, uint32_t size) {
        SampleMessage m;
        m.codecId = kCodecAac;
        m.messageType = 8 + 0x20;
        // Two bytes of AAC header, two of additional header and the 15 of the prefix. It is the
        // space for the fullest case, not the final length.
        m.headerSize = 2 + 2 + 15;
        m.track = &track;
        m.descriptionIndex = 1;
        m.offset = offset;
        m.size = size;
        m.encryptionMode = mode;
        m.additionalHeaderLength = 2;
        m.build(file);
        // The length, not headerSize + size, says how much was written. For the first sample in
        // selective mode that is 22 bytes where the sum is 25, since the indicator and the header
        // bytes are not repeated in the payload.
        return Bytes(m.data(), m.data() + m.length);
    };
    const Bytes prefix = cat({Bytes{1}, text("Encryption", true), Bytes{0, 0, 2}});
    // Selective, indicator 0x80: the prefix with the two header bytes, then the rest.
    EXPECT_EQ(build(2, 0, 6), cat({Bytes{0xAF, 1}, prefix, Bytes{0xA1, 0xA2, 0x01, 0x02, 0x03}}));
    // Selective, indicator 0: no prefix, the byte stays in the payload.
    EXPECT_EQ(build(2, 6, 4), (Bytes{0xAF, 1, 0x00, 0xB1, 0xB2, 0x04}));
    // Every sample: the header read from offset + 1, the payload after the header length.
    EXPECT_EQ(build(1, 0, 6),
              cat({Bytes{0xAF, 1}, prefix, Bytes{0xA1, 0xA2, 0xA2, 0x01, 0x02, 0x03}}));
    // Shorter than its header: refused.
    EXPECT_THROW(build(1, 0, 1), StreamParseError);
}

} // namespace
