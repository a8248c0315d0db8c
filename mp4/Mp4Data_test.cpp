/*
 * Builds small movies in memory and checks what Mp4Data makes of them, from open() to the messages
 * that reach a holder. Most tests put the movie in a Stream, open it, find a segment by message
 * index or time and read it into a Holder, which keeps a copy of what it was given. Segments are
 * the stretches between neighbouring checkpoints, so the checks on checkpoints, ranges and
 * delivered counts depend on each other. The other tests cover contexts, files that do not open,
 * truncated files, skipped audio samples and tables read page by page.
 */
#include "core/XoAmfSerializer.h"
#include "core/XoDataArray.h"
#include "mp4/Mp4BoxBuilder_test.h"
#include "mp4/Mp4Data.h"

#include <gtest/gtest.h>

#include <string>

using namespace zym::mp4;
using namespace zym::mp4::test::build;
using zym::mp4::test::MemoryFileIo;

namespace {

// One message as the holder received it. The bytes are copied, so they can be compared after
// readSegment has returned.
struct Delivered {
    uint16_t type;
    Bytes bytes;
    uint32_t timestamp;
};

class Holder : public ISegmentHolder {
public:
    bool addMessage(uint16_t type, const uint8_t* data, uint32_t size,
                    uint32_t timestamp) override {
        // Recorded before the decision to refuse, so a refused message is counted too: with
        // refuseAfter 2 the third call returns false and leaves three entries.
        messages.push_back({type, Bytes(data, data + size), timestamp});
        return refuseAfter < 0 || static_cast<int>(messages.size()) <= refuseAfter;
    }
    void setSegmentInfo(uint32_t p, uint64_t bytes) override {
        page = p;
        tableBytes = bytes;
        ++infos;
    }
    std::vector<Delivered> messages;
    // A negative value accepts everything.
    int refuseAfter = -1;
    // Stays 99 until setSegmentInfo is called, which tells a missing call from page 0.
    uint32_t page = 99;
    uint64_t tableBytes = 0;
    int infos = 0;
};

// Keeps the description of each context offered, but neither its data nor the unnamed number after
// the size, and accepts them all.
struct ContextSink : IContextHolder {
    bool addContext(uint16_t type, const uint8_t*, uint32_t size, uint32_t, int64_t position,
                    uint32_t trackId, uint32_t contextType) override {
        got.push_back({type, size, position, trackId, contextType});
        return true;
    }
    struct One {
        uint16_t type;
        uint32_t size;
        int64_t position;
        uint32_t trackId;
        uint32_t contextType;
    };
    std::vector<One> got;
};

struct Notices : IMp4ConfigSource {
    // Gives -1 for any key and leaves the caller's buffer untouched.
    int getConfig(const char*, char*, uint32_t) override { return -1; }
    void notice(const char* text) override { texts.emplace_back(text); }
    std::vector<std::string> texts;
};

// A stream context over a crafted file in memory.
struct Stream {
    explicit Stream(Bytes bytes, Mp4Settings settings = {}) : io(std::move(bytes)) {
        // The folder in the path matters to the notice test, which expects only the last part of
        // it in the text.
        data = std::make_unique<Mp4Data>("/some/folder/clip.mp4", &notices, 0, &io, settings);
    }
    // io and notices are declared before data because data is given their addresses: members are
    // destroyed in reverse order, so both outlive it.
    MemoryFileIo io;
    Notices notices;
    std::unique_ptr<Mp4Data> data;
};

// A video track with one description whose sample i is filled with the byte i, so that a delivered
// body tells which sample it came from (modulo 256).
TrackSpec vp6Track(size_t samples, size_t size) {
    TrackSpec t;
    t.entries = videoEntry("VP6F", 320, 240, {});
    // 40 per sample, which the tests see as milliseconds: 30 samples last 1200.
    t.delta = 40;
    for (size_t i = 0; i < samples; ++i)
        t.samples.push_back(Bytes(size, static_cast<uint8_t>(i)));
    // Sample numbers start at 1 here, so only the first sample is a sync sample.
    t.syncs = {1};
    return t;
}

TEST(Mp4Data, CheckpointsEvery256KiBAndSegments) {
    // 30 samples of 10 KiB with their 2-byte headers: the count passes 262144 at the 26th.
    Stream s(movie({vp6Track(30, 10240)}));
    ASSERT_EQ(s.data->open(), 0);
    const auto& cps = s.data->checkpoints();
    ASSERT_EQ(cps.size(), 3u);
    EXPECT_EQ(cps[0].messageIndex, 0u);
    // 25 messages of 10242 bytes make 256050 and 26 make 266292, so the limit is passed by message
    // 25 (counted from 0) and the checkpoint stands at the one after it.
    EXPECT_EQ(cps[1].messageIndex, 26u);
    // The last checkpoint stands one past the last message, so three checkpoints enclose two
    // segments.
    EXPECT_EQ(cps[2].messageIndex, 30u);
    EXPECT_EQ(s.data->getMessageCount(), 30u);
    EXPECT_EQ(s.data->getDuration(), 1200u);
    EXPECT_EQ(s.data->getContentFlags(), 1);
    EXPECT_GT(s.data->getMemoryUsage(), 872u);

    SegmentRange r;
    // The end time is exclusive: 1200 is the duration, and no message is playing there.
    EXPECT_FALSE(s.data->findSegmentByTime(1200, r));
    ASSERT_TRUE(s.data->findSegmentByTime(0, r));
    // The last index is inclusive, but the end time is the start of the next segment: 26 messages
    // of 40 ms end at 1040, where message 26 begins.
    EXPECT_EQ(r, (SegmentRange{0, 25, 0, 1040}));
    ASSERT_TRUE(s.data->findSegmentByTime(1100, r));
    EXPECT_EQ(r, (SegmentRange{26, 29, 1040, 1200}));
    ASSERT_TRUE(s.data->findSegmentByIndex(27, r));
    EXPECT_EQ(r.firstIndex, 26u);
    // Indexes run from 0 to 29, so 30 is already outside.
    EXPECT_FALSE(s.data->findSegmentByIndex(30, r));

    // Without aggregation: the messages of the range, with their own types and times.
    Mp4Settings plain;
    // With aggregation on, the holder would get type 22 messages that pack many samples, and the
    // counts below would not match the range.
    plain.aggregationEnabled = false;
    Stream p(movie({vp6Track(30, 10240)}), plain);
    ASSERT_EQ(p.data->open(), 0);
    uint64_t total = 0;
    for (uint64_t first : {uint64_t{0}, uint64_t{26}}) {
        ASSERT_TRUE(p.data->findSegmentByIndex(first, r));
        Holder h;
        ASSERT_TRUE(p.data->readSegment(r, h));
        EXPECT_EQ(h.infos, 1);
        ASSERT_EQ(h.messages.size(), r.lastIndex - r.firstIndex + 1);
        EXPECT_EQ(h.messages.front().type, 9);
        EXPECT_EQ(h.messages.front().timestamp, r.startTime);
        EXPECT_EQ(h.messages.front().bytes.size(), 10242u);
        // Bytes 0 and 1 are the header, so byte 2 is the first of the sample itself and equals the
        // sample's index.
        EXPECT_EQ(h.messages.front().bytes[2], static_cast<uint8_t>(first));
        total += h.messages.size();
    }
    EXPECT_EQ(total, 30u);

    // A range it did not fill, or a refused message: false.
    Holder none;
    // The last index is 24 where the segment has 25. The range is turned down before anything is
    // delivered, so the holder stays empty.
    EXPECT_FALSE(p.data->readSegment(SegmentRange{0, 24, 0, 1040}, none));
    EXPECT_TRUE(none.messages.empty());
    Holder refusing;
    refusing.refuseAfter = 2;
    ASSERT_TRUE(p.data->findSegmentByIndex(0, r));
    // Reading stops at the refusal: two messages were accepted, the third was recorded and
    // refused, and the other 23 are not offered.
    EXPECT_FALSE(p.data->readSegment(r, refusing));
    EXPECT_EQ(refusing.messages.size(), 3u);
}

TEST(Mp4Data, AggregatesOfTheSizeLimit) {
    // 100 messages of 1024 bytes (2-byte header and 1022 bytes).
    Stream s(movie({vp6Track(100, 1022)}));
    ASSERT_EQ(s.data->open(), 0);
    SegmentRange r;
    ASSERT_TRUE(s.data->findSegmentByIndex(0, r));
    // All the messages together are 102400 bytes, well below 262144, so one segment holds them.
    EXPECT_EQ(r.lastIndex, 99u);
    Holder h;
    ASSERT_TRUE(s.data->readSegment(r, h));
    ASSERT_EQ(h.messages.size(), 2u);
    EXPECT_EQ(h.messages[0].type, 22);
    // A sub-message takes 11 bytes of tag header, 1024 of body and 4 of back pointer, 1039 in all,
    // and 64 times 1039 is 66496. The other 36 go into the second aggregate.
    EXPECT_EQ(h.messages[0].bytes.size(), 66496u); // 64 sub-messages
    EXPECT_EQ(h.messages[1].bytes.size(), 36u * (11 + 1024 + 4));
    // An aggregate carries the time of its first sub-message, here message 64 at 2560.
    EXPECT_EQ(h.messages[1].timestamp, 64u * 40);
    // The first sub-message: its tag header, body and back pointer.
    const Bytes& a = h.messages[0].bytes;
    // Type 9, then the body size in three bytes (0x000400 is 1024), the time in four and the
    // stream id in three.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 11), (Bytes{9, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The back pointer follows at 11 + 1024 = 1035. Its value is 1024, the body alone without the
    // tag header.
    EXPECT_EQ(Bytes(a.begin() + 1035, a.begin() + 1039), (Bytes{0, 0, 4, 0}));
    // The second's time stamp: 40 ms.
    EXPECT_EQ(Bytes(a.begin() + 1039 + 4, a.begin() + 1039 + 8), (Bytes{0, 0, 40, 0}));
}

TEST(Mp4Data, ContextsAroundDescriptionChanges) {
    TrackSpec t;
    t.entries = cat({videoEntry("avc1", 320, 240, avcC(1)), videoEntry("avc1", 320, 240, avcC(2))});
    t.entryCount = 2;
    t.delta = 40;
    t.samples = {Bytes(3, 1), Bytes(3, 2), Bytes(3, 3), Bytes(3, 4)};
    // Puts samples 1 and 2 under the first description and 3 and 4 under the second, which gives
    // the track a configuration and an end for each pair.
    t.descriptionChange = {2, 2};
    t.syncs = {1, 3};
    Stream s(movie({t}));
    ASSERT_EQ(s.data->open(), 0);
    // Messages: C0 S1 S2 E3 C4 S5 S6 E7; the file-level onMetaData at -1.
    ContextSink between;
    // Position 2 lies inside the first description, so the configuration in force, C0, is given as
    // well as the metadata.
    ASSERT_TRUE(s.data->getContexts(1, 2, between));
    ASSERT_EQ(between.got.size(), 2u);
    EXPECT_EQ(between.got[0].position, 0);
    EXPECT_EQ(between.got[0].contextType, 1u);
    EXPECT_EQ(between.got[1].position, -1);
    EXPECT_EQ(between.got[1].trackId, 64u + 2);
    ContextSink atConfig;
    // Message 4 is itself a configuration and will be delivered in its turn, so the older one at 0
    // is not given; only the metadata remains.
    ASSERT_TRUE(s.data->getContexts(1, 4, atConfig));
    ASSERT_EQ(atConfig.got.size(), 1u);
    EXPECT_EQ(atConfig.got[0].position, -1);
    ContextSink ends;
    // Asked for ends, the answer looks forward: from position 4 it is E7, since E3 is already
    // behind.
    ASSERT_TRUE(s.data->getContexts(2, 4, ends));
    ASSERT_EQ(ends.got.size(), 1u);
    EXPECT_EQ(ends.got[0].position, 7);
    EXPECT_EQ(ends.got[0].contextType, 2u);
    ASSERT_NE(s.data->getMetaDataMessage(), nullptr);

    // Copies the serialized contexts, because they are parsed only after the call has returned.
    struct All : IAllContextHolder {
        bool setAllContexts(const uint8_t* data, uint32_t size) override {
            bytes.assign(data, data + size);
            return true;
        }
        Bytes bytes;
    } all;
    ASSERT_TRUE(s.data->getAllContexts(all));
    XoCSerializer reader(all.bytes.data(), static_cast<int>(all.bytes.size()), true);
    XoAmfValue value;
    reader.readValue(value, false);
    ASSERT_NE(value.getDataArray(), nullptr);
    // Four of the track (two configurations, two ends) and onMetaData.
    ASSERT_EQ(value.getDataArray()->count(), 5);
    const XoDataArray* first = value.getDataArray()->getValue(0u).getDataArray();
    ASSERT_NE(first, nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < first->count(); ++i)
        keys.emplace_back(first->getName(static_cast<unsigned>(i)).c_str());
    // Compared as a list, so the order of the names is checked along with the names.
    EXPECT_EQ(keys, (std::vector<std::string>{"messageType", "time", "buffer", "position",
                                              "trackID", "contextType"}));
    EXPECT_EQ(first->getValue("messageType").toInt(), 9);
}

// A failed open still leaves something to play: a status message that says why, found and read
// like the single message of an ordinary stream.
TEST(Mp4Data, UnplayableFilesAnswerFive) {
    TrackSpec image;
    image.entries = box("jpeg", zeros(70));
    image.samples = {Bytes(4, 1)};
    Stream noTrack(movie({image}));
    EXPECT_EQ(noTrack.data->open(), 5);
    const SampleMessage& status = noTrack.data->statusMessage();
    ASSERT_GT(status.length, 0u);
    // Built from pointer and length because the body is binary and may contain zero bytes, which
    // would end a C string early.
    const std::string body(status.data(), status.data() + status.length);
    EXPECT_NE(body.find("NetStream.Play.NoSupportedTrackFound"), std::string::npos);
    SegmentRange r;
    ASSERT_TRUE(noTrack.data->findSegmentByIndex(0, r));
    Holder h;
    EXPECT_TRUE(noTrack.data->readSegment(r, h));
    ASSERT_EQ(h.messages.size(), 1u);
    EXPECT_EQ(h.messages[0].type, 20);

    // Only a file type box and media data, with no moov to describe any track.
    Stream broken(cat({kFtyp, box("mdat", zeros(16))}));
    EXPECT_EQ(broken.data->open(), 5);
    const SampleMessage& invalid = broken.data->statusMessage();
    EXPECT_NE(std::string(invalid.data(), invalid.data() + invalid.length)
                  .find("NetStream.Play.FileStructureInvalid"),
              std::string::npos);
    // One before and one after the status message, which makes the one segment that can be read.
    EXPECT_EQ(broken.data->checkpoints().size(), 2u);

    // An open for recording does not parse: it starts the recording.
    MemoryFileIo io;
    Mp4Data record("x.f4v", nullptr, Mp4Data::kModeRecord, &io, Mp4Settings{});
    EXPECT_EQ(record.open(), 0);
    EXPECT_TRUE(record.isRecording());
}

// A sample that passes the end of the file ends the file there: everything before it
// plays, to a final checkpoint at the cut, before or after the first 256 KiB; a file cut
// before its first message does not open. The checker fails both with 117.
TEST(Mp4Data, TruncatedFilesPlayUpToTheCut) {
    const struct {
        const char* name;
        size_t samples;
        size_t size;
        // Expected message indexes. The last sample is lost, so 10 samples end at 9 and 30 end at
        // 29; 26 is the usual checkpoint after 256 KiB.
        std::vector<uint64_t> checkpoints;
    } cases[] = {
        {"cut in the first 256 KiB", 10, 1024, {0, 9}},
        {"cut after them", 30, 10240, {0, 26, 29}},
    };
    Mp4Settings plain;
    plain.aggregationEnabled = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last sample reaches one byte past the end of the file (the moov follows it).
        TrackSpec t = vp6Track(c.samples, c.size);
        // The samples follow the file type box and the 8-byte header of the media data box.
        const size_t samplesEnd = kFtyp.size() + 8 + c.samples * c.size;
        // The distance from the end of the samples to the end of the file, plus one. It works
        // because the delta changes the size recorded for the last sample and not the length of
        // the movie, so the movie measured here is as long as the one opened below.
        t.sizeDelta = static_cast<int64_t>(movie({t}).size() - samplesEnd + 1);
        Stream s(movie({t}), plain);
        ASSERT_EQ(s.data->open(), 0);
        EXPECT_TRUE(s.data->isTruncated());
        std::vector<uint64_t> indexes;
        for (const Mp4Cursor& cp : s.data->checkpoints())
            indexes.push_back(cp.messageIndex);
        EXPECT_EQ(indexes, c.checkpoints);
        EXPECT_EQ(s.data->getDuration(), 40 * (c.samples - 1));
        SegmentRange r;
        uint64_t played = 0;
        // Walks all segments: the last index is inclusive, so the next starts one later, and the
        // lookup fails once the index reaches the final checkpoint.
        for (uint64_t i = 0; s.data->findSegmentByIndex(i, r); i = r.lastIndex + 1) {
            Holder h;
            EXPECT_TRUE(s.data->readSegment(r, h));
            played += h.messages.size();
        }
        EXPECT_EQ(played, c.samples - 1);

        Stream checked(movie({t}));
        // Set before parsing, which then throws at the cut where it would otherwise end the
        // stream.
        checked.data->failOnTruncation(true);
        // Opened by hand because parse() is called here without open(), so that its exception
        // reaches the catch below.
        ASSERT_GE(checked.data->file().open(), 0);
        try {
            checked.data->parse(0);
            ADD_FAILURE() << "passed";
        } catch (const zym::streams::StreamParseError& e) {
            EXPECT_EQ(e.code, 117);
        }
    }
    // With a single sample the cut comes before the first message, and nothing is left to play.
    TrackSpec first = vp6Track(1, 1024);
    first.sizeDelta = static_cast<int64_t>(movie({first}).size() - (kFtyp.size() + 8 + 1024) + 1);
    Stream none(movie({first}));
    EXPECT_EQ(none.data->open(), 5);
}

TEST(Mp4Data, BadNellymoserSamplesAreSkippedAndNoticedOnce) {
    TrackSpec bad;
    bad.entries = audioEntry("nmos", 0, 1, 16);
    bad.samples = {Bytes(4, 1), Bytes(4, 2)};
    TrackSpec good = vp6Track(2, 4);
    // Both specs start with the same default id, and the tracks of a movie need different ones.
    good.id = 2;
    Mp4Settings plain;
    plain.aggregationEnabled = false;
    Stream s(movie({bad, good}), plain);
    ASSERT_EQ(s.data->open(), 0);
    // A static call, so the permission to give the notice does not belong to this stream. It is
    // renewed here in case an earlier read has used it up, and not renewed before the second read
    // below, which must stay silent.
    Mp4Data::allowBadMessageNotice();
    SegmentRange r;
    ASSERT_TRUE(s.data->findSegmentByIndex(0, r));
    Holder h;
    // Skipped samples do not make the read fail.
    EXPECT_TRUE(s.data->readSegment(r, h));
    // The two VP6 samples; the Nellymoser samples and their empty end of sequence: the
    // samples are skipped, the end (no header) is delivered.
    size_t video = 0;
    for (const Delivered& d : h.messages)
        video += d.type == 9;
    EXPECT_EQ(video, 2u);
    ASSERT_EQ(s.notices.texts.size(), 1u);
    // Only the last part of the path appears in the text.
    EXPECT_EQ(s.notices.texts[0],
              "Zym detected a bad message in : clip.mp4 Playback may have incomplete content : "
              "-120\tBad NellyMoser Frequency.  Sample(s) skipped....");
    Holder again;
    EXPECT_TRUE(s.data->readSegment(r, again));
    EXPECT_EQ(s.notices.texts.size(), 1u);
}

} // namespace

namespace {

// A long track whose tables are cut into pages: every segment, read from its page alone,
// gives the messages of one plain pass over the file, in order.
TEST(Mp4Data, SegmentsReadFromTheirTablePages) {
    TrackSpec t;
    t.entries = videoEntry("VP6F", 320, 240, {});
    t.delta = 40;
    // More samples than the parser reads at once: the size and chunk tables are paged.
    for (uint32_t i = 0; i < 70000; ++i) {
        Bytes sample(30);
        // Neighbouring samples differ by 7 in all their bytes and a pattern comes back only after
        // 256 samples, so a message taken from a nearby wrong place does not compare equal.
        for (size_t k = 0; k < sample.size(); ++k)
            sample[k] = static_cast<uint8_t>(i * 7 + k);
        t.samples.push_back(std::move(sample));
    }
    for (uint32_t i = 1; i <= 70000; i += 50)
        t.syncs.push_back(i);
    const Bytes file = movie({t});

    // The plain pass.
    Parsed plain(file);
    ASSERT_EQ(plain.parse(), 0);
    std::vector<Bytes> expected;
    Mp4Cursor cursor;
    cursor.makeInitial(*plain.parser);
    SampleMessage m;
    while (cursor.hasCurrent()) {
        // False means that this message is not to be delivered. The cursor advances in either
        // case, or the loop would not end.
        if (cursor.describeNext(m, *plain.file)) {
            m.build(*plain.file);
            expected.emplace_back(m.data(), m.data() + m.length);
        }
        cursor.advance();
    }
    // One message for each sample, so the positions in this list can be used as message numbers
    // below.
    ASSERT_EQ(expected.size(), 70000u);

    Mp4Settings settings;
    settings.aggregationEnabled = false;
    Stream s(file, settings);
    ASSERT_EQ(s.data->open(), 0);
    // The track is reached through the first checkpoint's cursor and belongs to the stream, so it
    // must not be used after s is gone.
    const Mp4Track& track = *s.data->checkpoints().front().tracks[0].track;
    ASSERT_GT(track.stsz.pageCount(), 2u);
    EXPECT_EQ(track.tableBytes(), 0u); // no page held between segments
    size_t at = 0;
    uint32_t lastPage = 0;
    SegmentRange r;
    for (uint64_t first = 0; s.data->findSegmentByIndex(first, r); first = r.lastIndex + 1) {
        Holder h;
        ASSERT_TRUE(s.data->readSegment(r, h)) << first;
        // Several segments may share a page, but a forward pass does not return to an earlier one.
        EXPECT_GE(h.page, lastPage);
        EXPECT_GT(h.tableBytes, 0u);
        lastPage = h.page;
        for (const Delivered& d : h.messages) {
            // Guards the index on the next line in case more messages arrive than the plain pass
            // gave.
            ASSERT_LT(at, expected.size());
            ASSERT_EQ(d.bytes, expected[at]) << at;
            ++at;
        }
        // Drops the page after its segment, so that the next segment has to load what it needs and
        // cannot lean on what was left in memory.
        s.data->releaseTablePage(h.page);
    }
    EXPECT_EQ(at, expected.size());
    // Pages are numbered from 0, so the pass must have ended on the last one.
    EXPECT_EQ(lastPage + 1, track.stsz.pageCount());
    // A segment read again after its page was released, backwards.
    ASSERT_TRUE(s.data->findSegmentByIndex(0, r));
    Holder again;
    ASSERT_TRUE(s.data->readSegment(r, again));
    EXPECT_EQ(again.messages.front().bytes, expected.front());
}

} // namespace
