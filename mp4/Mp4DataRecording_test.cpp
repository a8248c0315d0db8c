// The stream context's recording side: set-up results, message routing, the growing file
// played while it is recorded, appending.

#include "mp4/FileBoxes_test.h"
#include "mp4/Mp4Data.h"
#include "mp4/SimpleZymSyncFileIo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using namespace zym::mp4;
using Bytes = std::vector<uint8_t>;

namespace {

struct TempDir {
    TempDir() {
        char name[] = "/tmp/mp4recXXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char* name) const { return path + "/" + name; }
    std::string path;
};

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Notices : public IMp4ConfigSource {
public:
    int getConfig(const char*, char*, uint32_t) override { return -1; }
    void notice(const char* text) override { lines.emplace_back(text); }
    void failure(const char* text) override { failures.emplace_back(text); }
    std::vector<std::string> lines;
    std::vector<std::string> failures;
};

struct Delivered {
    uint16_t type;
    uint32_t timestamp;
    uint32_t size;
    Bytes bytes;
    bool operator==(const Delivered&) const = default;
};

class Holder : public ISegmentHolder {
public:
    bool addMessage(uint16_t type, const uint8_t* data, uint32_t size,
                    uint32_t timestamp) override {
        messages.push_back({type, timestamp, size, Bytes(data, data + size)});
        return true;
    }
    void setSegmentInfo(uint32_t, uint64_t) override {}
    std::vector<Delivered> messages;
};

const Bytes kAvcHeader = {0x17, 0, 0,    0,    0,    1,    0x42, 0xC0, 0x1E, 0xFF, 0xE1,
                          0,    4, 0x67, 0x42, 0xC0, 0x1E, 1,    0,    2,    0x68, 0xCE};
const Bytes kAacHeader = {0xAF, 0, 0x12, 0x10};
const Bytes kAacFrame = {0xAF, 1, 0x21, 0x10, 0x04, 0x60};

// An AVC NAL-unit packet holding one slice: I (key) or P.
Bytes avcFrame(bool key) {
    return {static_cast<uint8_t>(key ? 0x17 : 0x27),
            1,
            0,
            0,
            0,
            0,
            0,
            0,
            4,
            static_cast<uint8_t>(key ? 0x65 : 0x41),
            static_cast<uint8_t>(key ? 0x88 : 0xC0),
            0x11,
            0x22};
}

struct Fixture : testing::Test {
    Fixture() { settings.aggregationEnabled = false; }

    // Frames [from, to) of 40 ms, audio and video, configurations first when from is 0.
    static void record(Mp4Data& data, int from, int to) {
        if (from == 0) {
            ASSERT_TRUE(data.writeMessage(9, kAvcHeader.data(), 22, 0));
            ASSERT_TRUE(data.writeMessage(8, kAacHeader.data(), 4, 0));
        }
        for (int i = from; i < to; ++i) {
            const auto ts = static_cast<uint32_t>(i * 40);
            ASSERT_TRUE(data.writeMessage(8, kAacFrame.data(), 6, ts));
            const Bytes v = avcFrame(i % 10 == 0);
            ASSERT_TRUE(data.writeMessage(9, v.data(), 13, ts));
        }
    }

    static std::vector<Delivered> readAll(Mp4Data& data, uint64_t from, uint64_t last) {
        Holder h;
        SegmentRange s;
        uint64_t index = from;
        while (index <= last && data.findSegmentByIndex(index, s)) {
            EXPECT_TRUE(data.readSegment(s, h));
            index = s.lastIndex + 1;
        }
        EXPECT_EQ(index, last + 1);
        return h.messages;
    }

    static size_t count(const std::vector<Delivered>& m, uint16_t type, uint32_t size) {
        size_t n = 0;
        for (const Delivered& d : m)
            n += d.type == type && d.size == size;
        return n;
    }

    TempDir dir;
    Mp4Settings settings;
    SimpleZymSyncFileIo io;
    Notices notices;
};

using Mp4DataRecording = Fixture;

} // namespace

TEST_F(Mp4DataRecording, SetUpResultsAndMessageRouting) {
    // A path that cannot be created.
    {
        const std::string blocked = dir.file("plain");
        std::ofstream(blocked) << "x";
        Mp4Data data(blocked + "/sub/rec.f4v", &notices, Mp4Data::kModeRecord, &io, settings);
        EXPECT_EQ(data.open(), 1);
        EXPECT_FALSE(data.writeMessage(8, kAacHeader.data(), 4, 0));
    }
    // Folders are made; nothing is recorded before the first message.
    Mp4Data data(dir.file("a/b/rec.f4v"), &notices, Mp4Data::kModeRecord, &io, settings);
    ASSERT_EQ(data.open(), 0);
    EXPECT_TRUE(data.isRecording());
    SegmentRange range;
    EXPECT_FALSE(data.getRecordedRange(range));
    EXPECT_TRUE(fileBytes(dir.file("a/b/rec.f4v")).empty());
    // Types other than audio, video and data are not recorded.
    for (uint8_t type : {1, 4, 17, 20, 22})
        EXPECT_FALSE(data.writeMessage(type, kAacFrame.data(), 6, 0)) << int(type);
    // An unknown audio format is refused, a zero-length video message ignored.
    const uint8_t unknown[2] = {0x10, 0};
    EXPECT_FALSE(data.writeMessage(8, unknown, 2, 0));
    EXPECT_TRUE(data.writeMessage(9, nullptr, 0, 0));
    data.stopRecording();
    EXPECT_FALSE(data.isRecording());
    EXPECT_FALSE(data.writeMessage(8, kAacFrame.data(), 6, 0));
}

// The growing file plays up to the last reader flush; each pass adds one checkpoint and
// the end of sequence stored ahead of a growing track moves with it.
TEST_F(Mp4DataRecording, GrowingFilePlaysWhileRecorded) {
    Mp4Data data(dir.file("live.f4v"), &notices, Mp4Data::kModeRecord, &io, settings);
    ASSERT_EQ(data.open(), 0);
    record(data, 0, 40);
    SegmentRange first;
    ASSERT_TRUE(data.getRecordedRange(first));
    EXPECT_EQ(first.firstIndex, 0u);
    const std::vector<Delivered> a = readAll(data, 0, first.lastIndex);
    ASSERT_EQ(a.size(), first.lastIndex + 1);
    // Both configurations, then every frame but the newest of each track (held for its
    // duration) and the P-frame before it (waiting for reordering).
    EXPECT_EQ(count(a, 9, 22), 1u);
    EXPECT_EQ(a[0].type, 9);
    EXPECT_EQ(a[0].size, 22u);
    size_t audio = 0;
    for (const Delivered& d : a)
        audio += d.type == 8;
    EXPECT_EQ(audio - count(a, 8, 6), 1u) << "the AAC configuration";
    EXPECT_EQ(count(a, 8, 6), 39u);
    EXPECT_EQ(count(a, 9, 13), 38u);
    for (size_t i = 1; i < a.size(); ++i)
        EXPECT_LE(a[i - 1].timestamp, a[i].timestamp) << i;
    const auto ends = [&data] {
        size_t n = 0;
        for (const auto& r : data.contexts().records())
            for (const auto& m : r.messages)
                n += m.contextType == zym::ContextMessage::kEndOfSequence;
        return n;
    };
    EXPECT_EQ(ends(), 2u) << "one end of sequence ahead of each growing track";

    record(data, 40, 100);
    SegmentRange grown;
    ASSERT_TRUE(data.getRecordedRange(grown));
    EXPECT_GT(grown.lastIndex, first.lastIndex);
    EXPECT_EQ(ends(), 2u) << "the previous ends were withdrawn";
    const std::vector<Delivered> b = readAll(data, first.lastIndex + 1, grown.lastIndex);
    EXPECT_EQ(count(b, 8, 6) + count(a, 8, 6), 99u);
    EXPECT_EQ(count(b, 9, 13) + count(a, 9, 13), 98u);
    ASSERT_FALSE(b.empty());
    EXPECT_GE(b.front().timestamp, a.back().timestamp);
    EXPECT_EQ(b.back().timestamp, 98u * 40);
    // The whole range reads again from the start.
    EXPECT_EQ(readAll(data, 0, grown.lastIndex).size(), grown.lastIndex + 1);
    data.stopRecording();

    Mp4Data play(dir.file("live.f4v"), &notices, 0, &io, settings);
    ASSERT_EQ(play.open(), 0);
    const std::vector<Delivered> all = readAll(play, 0, play.getMessageCount() - 1);
    EXPECT_EQ(count(all, 8, 6), 100u);
    EXPECT_EQ(count(all, 9, 13), 100u);
}

// A change that reaches the file but cannot be mirrored into the model that the reader
// plays from fails the write, with the writer's failure text.
TEST_F(Mp4DataRecording, ModelFailuresFailTheWrite) {
    Mp4Data data(dir.file("model.f4v"), &notices, Mp4Data::kModeRecord, &io, settings);
    ASSERT_EQ(data.open(), 0);
    record(data, 0, 20);
    SegmentRange range;
    ASSERT_TRUE(data.getRecordedRange(range));
    // An edit list gone from the model: the gap after the audio ended cannot be mirrored.
    Mp4Track* audio = data.parser().findTrack(2);
    ASSERT_NE(audio, nullptr);
    audio->editList.reset();
    EXPECT_TRUE(data.writeMessage(8, nullptr, 0, 800));
    ASSERT_TRUE(data.getRecordedRange(range));
    EXPECT_FALSE(data.writeMessage(8, kAacFrame.data(), 6, 2000));
    EXPECT_EQ(notices.failures, std::vector<std::string>{"\tUnknown Error."});
    // A video track the model does not know: a new description cannot be mirrored.
    data.parser().findTrack(1)->trackId = 99;
    Bytes other = kAvcHeader;
    other[8] = other[16] = 0x1F;
    EXPECT_FALSE(data.writeMessage(9, other.data(), 22, 2000));
    EXPECT_EQ(notices.failures.size(), 2u);
    EXPECT_TRUE(notices.lines.empty());
}

// A track that begins after the first reader flush is carved out of the moov's reserve
// and plays live from its first sample on, as the finished file plays it.
TEST_F(Mp4DataRecording, TrackBegunAfterAFlushPlaysLive) {
    Mp4Data data(dir.file("late.f4v"), &notices, Mp4Data::kModeRecord, &io, settings);
    ASSERT_EQ(data.open(), 0);
    ASSERT_TRUE(data.writeMessage(8, kAacHeader.data(), 4, 0));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(data.writeMessage(8, kAacFrame.data(), 6, static_cast<uint32_t>(i * 40)));
    SegmentRange first;
    ASSERT_TRUE(data.getRecordedRange(first));
    ASSERT_TRUE(data.writeMessage(9, kAvcHeader.data(), 22, 800));
    for (int i = 20; i < 40; ++i) {
        const auto ts = static_cast<uint32_t>(i * 40);
        ASSERT_TRUE(data.writeMessage(8, kAacFrame.data(), 6, ts));
        const Bytes v = avcFrame(i % 10 == 0);
        ASSERT_TRUE(data.writeMessage(9, v.data(), 13, ts));
    }
    SegmentRange grown;
    ASSERT_TRUE(data.getRecordedRange(grown));
    const std::vector<Delivered> live = readAll(data, first.lastIndex + 1, grown.lastIndex);
    EXPECT_EQ(count(live, 9, 22), 1u) << "the AVC configuration";
    EXPECT_GE(count(live, 9, 13), 15u);
    EXPECT_TRUE(notices.failures.empty());
    data.stopRecording();

    Mp4Data play(dir.file("late.f4v"), &notices, 0, &io, settings);
    ASSERT_EQ(play.open(), 0);
    const std::vector<Delivered> all = readAll(play, 0, play.getMessageCount() - 1);
    const auto video = [](const std::vector<Delivered>& m) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const Delivered& d : m)
            if (d.type == 9) out.emplace_back(d.timestamp, d.size);
        return out;
    };
    const auto a = video(live), b = video(all);
    ASSERT_LE(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
}

TEST_F(Mp4DataRecording, AppendContinuesTheFile) {
    const std::string path = dir.file("rec.f4v");
    {
        Mp4Data data(path, &notices, Mp4Data::kModeRecord, &io, settings);
        ASSERT_EQ(data.open(), 0);
        record(data, 0, 50);
    }
    uint32_t once = 0;
    {
        Mp4Data play(path, &notices, 0, &io, settings);
        ASSERT_EQ(play.open(), 0);
        once = play.getDuration();
        EXPECT_EQ(once, 50u * 40);
    }
    {
        Mp4Data data(path, &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend, &io, settings);
        ASSERT_EQ(data.open(), 0);
        record(data, 0, 50);
        // The appended part plays while it grows.
        SegmentRange range;
        ASSERT_TRUE(data.getRecordedRange(range));
        EXPECT_GT(range.endTime, once);
    }
    EXPECT_TRUE(notices.lines.empty());
    Mp4Data play(path, &notices, 0, &io, settings);
    ASSERT_EQ(play.open(), 0);
    EXPECT_EQ(play.getDuration(), 2 * once);
    const std::vector<Delivered> all = readAll(play, 0, play.getMessageCount() - 1);
    EXPECT_EQ(count(all, 8, 6), 100u);
    EXPECT_EQ(count(all, 9, 13), 100u);
}

// A recording that stopped without closing ends inside a box: it plays its whole fragments,
// and an append puts a skip box over the cut one and goes on after it.
TEST_F(Mp4DataRecording, AppendAfterACrashGoesOnFromTheWholeFragments) {
    const std::string path = dir.file("crashed.f4v");
    {
        Mp4Data data(path, &notices, Mp4Data::kModeRecord, &io, settings);
        ASSERT_EQ(data.open(), 0);
        SegmentRange range;
        for (int from = 0; from < 60; from += 20) {
            record(data, from, from + 20);
            ASSERT_TRUE(data.getRecordedRange(range));
        }
    }
    // Cut inside the moof of the fragment that the last reader flush wrote.
    Bytes bytes = fileBytes(path);
    std::vector<size_t> moofs;
    for (const auto& [at, type] : zymtest::topLevelBoxes(bytes))
        if (type == "moof") moofs.push_back(at);
    ASSERT_GE(moofs.size(), 3u);
    bytes.resize(moofs[moofs.size() - 2] + 20);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    size_t whole = 0;
    {
        Mp4Data play(path, &notices, 0, &io, settings);
        ASSERT_EQ(play.open(), 0);
        EXPECT_TRUE(play.isTruncated());
        whole = count(readAll(play, 0, play.getMessageCount() - 1), 9, 13);
        EXPECT_GT(whole, 20u);
        EXPECT_LT(whole, 60u);
    }
    {
        Mp4Data data(path, &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend, &io, settings);
        ASSERT_EQ(data.open(), 0);
        record(data, 0, 30);
    }
    Mp4Data play(path, &notices, 0, &io, settings);
    ASSERT_EQ(play.open(), 0);
    EXPECT_FALSE(play.isTruncated());
    EXPECT_EQ(count(readAll(play, 0, play.getMessageCount() - 1), 9, 13), whole + 30);
    EXPECT_TRUE(notices.lines.empty());
    EXPECT_TRUE(notices.failures.empty());
}

// An audio track that ends and resumes after a gap plays live at the times the finished
// file gives it.
TEST_F(Mp4DataRecording, GapAfterAnEndPlaysLiveAsFinished) {
    const std::string path = dir.file("gap.f4v");
    std::vector<Delivered> live;
    {
        Mp4Data data(path, &notices, Mp4Data::kModeRecord, &io, settings);
        ASSERT_EQ(data.open(), 0);
        SegmentRange range;
        uint64_t next = 0;
        const auto readGrown = [&] {
            ASSERT_TRUE(data.getRecordedRange(range));
            const auto got = readAll(data, next, range.lastIndex);
            live.insert(live.end(), got.begin(), got.end());
            next = range.lastIndex + 1;
        };
        record(data, 0, 20);
        readGrown();
        ASSERT_TRUE(data.writeMessage(8, nullptr, 0, 800));
        for (int i = 20; i < 30; ++i) {
            const Bytes v = avcFrame(i % 10 == 0);
            ASSERT_TRUE(data.writeMessage(9, v.data(), 13, static_cast<uint32_t>(i * 40)));
        }
        readGrown();
        for (int i = 30; i < 60; ++i) {
            const auto ts = static_cast<uint32_t>(i * 40);
            if (i >= 40) {
                ASSERT_TRUE(data.writeMessage(8, kAacFrame.data(), 6, ts));
            }
            const Bytes v = avcFrame(i % 10 == 0);
            ASSERT_TRUE(data.writeMessage(9, v.data(), 13, ts));
            if (i == 45) readGrown();
        }
        readGrown();
    }
    Mp4Data play(path, &notices, 0, &io, settings);
    ASSERT_EQ(play.open(), 0);
    const std::vector<Delivered> all = readAll(play, 0, play.getMessageCount() - 1);
    for (const uint16_t type : {uint16_t{8}, uint16_t{9}}) {
        std::vector<std::pair<uint32_t, uint32_t>> a, b;
        for (const Delivered& d : live)
            if (d.type == type) a.emplace_back(d.timestamp, d.size);
        for (const Delivered& d : all)
            if (d.type == type) b.emplace_back(d.timestamp, d.size);
        ASSERT_LE(a.size(), b.size()) << type;
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(a[i], b[i]) << "type " << type << " message " << i;
    }
}

// A file that is not a recording: answer 1 and the file unchanged; an
// empty or missing file starts a fresh recording.
TEST_F(Mp4DataRecording, AppendRefusedOrFresh) {
    const std::string junk = dir.file("junk.f4v");
    {
        std::ofstream out(junk, std::ios::binary);
        const uint8_t ftyp[] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0};
        out.write(reinterpret_cast<const char*>(ftyp), sizeof ftyp);
    }
    const Bytes before = fileBytes(junk);
    {
        Mp4Data data(junk, &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend, &io, settings);
        EXPECT_EQ(data.open(), 1);
        EXPECT_FALSE(data.writeMessage(8, kAacHeader.data(), 4, 0));
    }
    EXPECT_EQ(fileBytes(junk), before);

    for (const char* name : {"missing.f4v", "empty.f4v"}) {
        const std::string path = dir.file(name);
        if (std::string(name) == "empty.f4v") std::ofstream{path};
        {
            Mp4Data data(path, &notices, Mp4Data::kModeRecord | Mp4Data::kModeAppend, &io,
                         settings);
            ASSERT_EQ(data.open(), 0) << name;
            record(data, 0, 10);
        }
        Mp4Data play(path, &notices, 0, &io, settings);
        EXPECT_EQ(play.open(), 0) << name;
        EXPECT_EQ(play.getDuration(), 400u) << name;
    }
}

namespace {

// A stored context message, as compared between readers.
struct Stored {
    uint32_t contextType;
    uint32_t time;
    uint8_t messageType;
    Bytes payload;
    int64_t position;
};

std::ostream& operator<<(std::ostream& out, const Delivered& d) {
    return out << d.type << ":" << d.timestamp << " (" << d.size << " bytes)";
}

std::vector<Delivered> ofType(const std::vector<Delivered>& messages, uint16_t type) {
    std::vector<Delivered> out;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(out),
                 [type](const Delivered& d) { return d.type == type; });
    return out;
}

// What a reader has: the messages read from index 0 on, the last index of the range, and
// the stored contexts of the tracks (file-level messages left out).
struct Reading {
    std::vector<Delivered> messages;
    uint64_t lastIndex = 0;
    std::vector<Stored> contexts;

    void takeContexts(const Mp4Data& data) {
        contexts.clear();
        for (const auto& r : data.contexts().records())
            for (const auto& m : r.messages)
                if (m.position >= 0)
                    contexts.push_back(
                        {m.contextType, m.time, m.messageType,
                         Bytes(m.payload->getData(), m.payload->getData() + m.length), m.position});
    }
    // The stored contexts of the messages of a type, as the messages they stand for.
    std::vector<Delivered> contextsOf(uint16_t type) const {
        std::vector<Delivered> out;
        for (const Stored& s : contexts)
            if (s.messageType == type && s.position <= static_cast<int64_t>(lastIndex))
                out.push_back(
                    {s.messageType, s.time, static_cast<uint32_t>(s.payload.size()), s.payload});
        return out;
    }
};

// Every context within the range is the message at its index; past it stands at most one
// end of sequence per track, stored ahead at the index after the next one.
void expectContextsAtTheirMessages(const Reading& r, size_t endsAhead) {
    size_t ahead = 0;
    for (const Stored& s : r.contexts) {
        const Delivered d{s.messageType, s.time, static_cast<uint32_t>(s.payload.size()),
                          s.payload};
        if (s.position > static_cast<int64_t>(r.lastIndex)) {
            ++ahead;
            EXPECT_EQ(s.contextType, zym::ContextMessage::kEndOfSequence) << d;
            EXPECT_EQ(s.position, static_cast<int64_t>(r.lastIndex) + 2) << d;
            continue;
        }
        ASSERT_LT(static_cast<size_t>(s.position), r.messages.size()) << d;
        EXPECT_EQ(r.messages[static_cast<size_t>(s.position)], d) << "context at " << s.position;
        // An end is the empty audio message or the AVC one.
        const bool end = d.size == 0 || (d.type == 9 && d.size == 5 && d.bytes[1] == 2);
        EXPECT_EQ(s.contextType == zym::ContextMessage::kEndOfSequence, end) << d;
    }
    EXPECT_EQ(ahead, endsAhead);
}

// Which configurations change.
struct ChangeCase {
    const char* name;
    bool video;
    bool audio;
};

} // namespace

class Mp4DataLiveChange : public Fixture {
protected:
    // 40 frames of 40 ms per track with reader flushes after frame 10 and at the end. At
    // frame 20 the configurations of the case change by the steps: C the new
    // configurations, F a reader flush, E the publisher's end of sequence of each changed
    // track; with S the changed tracks send no frames after the change.
    Reading recordChange(const std::string& path, const ChangeCase& c, const std::string& steps) {
        Reading out;
        Mp4Data data(path, &notices, Mp4Data::kModeRecord, &io, settings);
        EXPECT_EQ(data.open(), 0);
        const auto readGrown = [&] {
            SegmentRange range;
            ASSERT_TRUE(data.getRecordedRange(range));
            const std::vector<Delivered> got = readAll(data, out.messages.size(), range.lastIndex);
            out.messages.insert(out.messages.end(), got.begin(), got.end());
            out.lastIndex = range.lastIndex;
        };
        Bytes avc = kAvcHeader;
        avc[8] = avc[16] = 0x1F;
        const Bytes aac = {0xAF, 0, 0x13, 0x88};
        const Bytes avcEnd = {0x17, 2, 0, 0, 0};
        EXPECT_TRUE(data.writeMessage(9, kAvcHeader.data(), 22, 0));
        EXPECT_TRUE(data.writeMessage(8, kAacHeader.data(), 4, 0));
        for (int i = 0; i < 40; ++i) {
            const auto ts = static_cast<uint32_t>(i * 40);
            if (i == 10) readGrown();
            for (const char step : i == 20 ? steps : std::string()) {
                if (step == 'F') readGrown();
                if (step == 'C' && c.video) {
                    EXPECT_TRUE(data.writeMessage(9, avc.data(), 22, ts));
                }
                if (step == 'C' && c.audio) {
                    EXPECT_TRUE(data.writeMessage(8, aac.data(), 4, ts));
                }
                if (step == 'E' && c.video) {
                    EXPECT_TRUE(data.writeMessage(9, avcEnd.data(), 5, ts));
                }
                if (step == 'E' && c.audio) {
                    EXPECT_TRUE(data.writeMessage(8, nullptr, 0, ts));
                }
            }
            const bool stopped = i >= 20 && steps.find('S') != std::string::npos;
            if (!stopped || !c.audio) {
                EXPECT_TRUE(data.writeMessage(8, kAacFrame.data(), 6, ts));
            }
            const Bytes v = avcFrame(i % 10 == 0);
            if (!stopped || !c.video) {
                EXPECT_TRUE(data.writeMessage(9, v.data(), 13, ts));
            }
        }
        readGrown();
        out.takeContexts(data);
        EXPECT_TRUE(notices.failures.empty());
        EXPECT_TRUE(notices.lines.empty());
        return out;
    }

    Reading playFinished(const std::string& path) {
        Reading out;
        Mp4Data play(path, &notices, 0, &io, settings);
        EXPECT_EQ(play.open(), 0);
        out.lastIndex = play.getMessageCount() - 1;
        out.messages = readAll(play, 0, out.lastIndex);
        out.takeContexts(play);
        return out;
    }

    // Each track's messages and stored contexts as the finished file has them, but for
    // the samples held back at the last flush; every context at its message, and an end
    // stored ahead of each growing track.
    static void expectAsFinished(const Reading& live, const Reading& finished, size_t growing = 2) {
        expectContextsAtTheirMessages(live, growing);
        for (const uint16_t type : {uint16_t{9}, uint16_t{8}}) {
            SCOPED_TRACE(type == 9 ? "video" : "audio");
            const std::vector<Delivered> a = ofType(live.messages, type),
                                         b = ofType(finished.messages, type);
            ASSERT_LE(a.size(), b.size());
            EXPECT_GE(a.size() + 3, b.size());
            for (size_t i = 0; i < a.size(); ++i)
                ASSERT_EQ(a[i], b[i]) << "message " << i;
            const std::vector<Delivered> x = live.contextsOf(type), y = finished.contextsOf(type);
            ASSERT_LE(x.size(), y.size());
            EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin()));
        }
    }
};

const ChangeCase kChanges[] = {
    {"video", true, false}, {"audio", false, true}, {"both", true, true}};

// A codec configuration change plays live, whether reader flushes fall at the change or
// not, as the finished file plays it: the last frame, its end of sequence, the new
// configuration, the first new frame. Across tracks the live order follows the flushes,
// so tracks are compared one by one; the range ends at the same index and every stored
// context is the message at its index.
TEST_F(Mp4DataLiveChange, FlushAtAChangePlaysAsTheFinishedFile) {
    for (const ChangeCase& c : kChanges) {
        SCOPED_TRACE(c.name);
        const std::string plain = dir.file((std::string(c.name) + "-C.f4v").c_str());
        const Reading base = recordChange(plain, c, "C");
        const Reading finished = playFinished(plain);
        expectContextsAtTheirMessages(finished, 0);
        // Each changed track: an end of sequence at the last old frame's time, then the
        // new configuration at the first new frame's.
        for (const uint16_t type : {uint16_t{9}, uint16_t{8}}) {
            if (type == 9 ? !c.video : !c.audio) continue;
            const std::vector<Delivered> track = ofType(finished.messages, type);
            const auto config = std::find_if(track.begin() + 1, track.end(), [](const auto& d) {
                return d.size >= 2 && d.bytes[1] == 0;
            });
            ASSERT_NE(config, track.end()) << type;
            EXPECT_EQ((config - 1)->timestamp, 760u) << type;
            EXPECT_EQ((config - 1)->size, type == 9 ? 5u : 0u) << type;
            EXPECT_EQ(config->timestamp, 800u) << type;
        }
        expectAsFinished(base, finished);

        for (const std::string steps : {"FC", "CF", "FCF"}) {
            SCOPED_TRACE(steps);
            const std::string path = dir.file((std::string(c.name) + "-" + steps + ".f4v").c_str());
            const Reading live = recordChange(path, c, steps);
            expectAsFinished(live, finished);
            EXPECT_EQ(live.lastIndex, base.lastIndex);
            EXPECT_EQ(live.messages.size(), base.messages.size());
            for (const uint16_t type : {uint16_t{9}, uint16_t{8}}) {
                EXPECT_EQ(ofType(live.messages, type), ofType(base.messages, type)) << type;
                EXPECT_EQ(live.contextsOf(type), base.contextsOf(type)) << type;
            }
            EXPECT_EQ(playFinished(path).messages, finished.messages);
        }
    }
}

// The publisher's own end of sequence at a change, with flushes around it: the end is
// played once, whether a flush played it before the new configuration arrived or it was
// stored ahead of the track until the track stopped growing, also when the track sends
// nothing more.
TEST_F(Mp4DataLiveChange, PublisherEndAtAChangePlaysOnce) {
    for (const ChangeCase& c : kChanges) {
        for (const std::string steps : {"EFCF", "CFEF", "CFEFS"}) {
            SCOPED_TRACE(std::string(c.name) + " " + steps);
            const std::string path = dir.file((std::string(c.name) + "-" + steps + ".f4v").c_str());
            const Reading live = recordChange(path, c, steps);
            const Reading finished = playFinished(path);
            expectContextsAtTheirMessages(finished, 0);
            const size_t stopped = steps.find('S') == std::string::npos ? 0 : c.video + c.audio;
            expectAsFinished(live, finished, 2 - stopped);
            for (const uint16_t type : {uint16_t{9}, uint16_t{8}}) {
                size_t ends = 0;
                for (const Delivered& d : ofType(live.messages, type))
                    ends += d.size == 0 || (type == 9 && d.size == 5);
                EXPECT_EQ(ends, (type == 9 ? c.video : c.audio) ? 1u : 0u) << type;
            }
        }
    }
}
