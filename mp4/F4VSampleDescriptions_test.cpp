/*
 * Checks the codec tables, the three description makers and the data message filter without any
 * media files. The maker tests reserve a fixed number of stsd slots, add descriptions until none
 * is left, and then compare the filled entries and the logged texts. The filter test runs through
 * a table of message bodies put together by small AMF0 builders, each giving the bytes of one
 * value. Tests share no state, since each makes its own log and boxes.
 */
#include "mp4/F4VSampleDescriptions.h"
#include "mp4/RecordingTestSupport_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zym::mp4;
using Quillet_New::fourCc;
using zym::mp4::test::CapturedLog;
using Bytes = std::vector<uint8_t>;

namespace {

// AMF0 pieces.
Bytes str(const std::string& s) {
    // An AMF0 string is the marker 2, a 16-bit length with the high byte first, and the
    // characters: "640" becomes 02 00 03 36 34 30. The length field limits this builder to 65535
    // characters.
    Bytes b = {2, static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
Bytes num(double d) {
    uint64_t bits;
    // Copying the bytes gives the bit pattern of the double without breaking aliasing rules. The
    // loop then sends the highest byte first, as AMF0 wants it, so 1.0 becomes 00 3F F0 followed
    // by six zero bytes.
    std::memcpy(&bits, &d, 8);
    Bytes b = {0};
    for (int i = 7; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return b;
}
Bytes boolean(bool v) {
    return {1, static_cast<uint8_t>(v ? 1 : 0)};
}
// Writes the member list that object and ecma both put behind their own headers.
Bytes props(const std::vector<std::pair<std::string, Bytes>>& members) {
    Bytes b;
    for (const auto& [name, value] : members) {
        // Member names carry only their length, without the string marker 2, which is why str
        // cannot be used for them.
        b.push_back(static_cast<uint8_t>(name.size() >> 8));
        b.push_back(static_cast<uint8_t>(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        b.insert(b.end(), value.begin(), value.end());
    }
    // An empty name followed by the marker 9 ends the list in AMF0.
    b.insert(b.end(), {0, 0, 9});
    return b;
}
Bytes object(const std::vector<std::pair<std::string, Bytes>>& members) {
    Bytes b = {3};
    const Bytes p = props(members);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}
Bytes ecma(const std::vector<std::pair<std::string, Bytes>>& members) {
    // The member count takes four bytes, of which only the lowest is filled in, so the builder is
    // good for up to 255 members.
    Bytes b = {8, 0, 0, 0, static_cast<uint8_t>(members.size())};
    const Bytes p = props(members);
    b.insert(b.end(), p.begin(), p.end());
    return b;
}
// Joins the parts of a message body in their order on the wire: the name first, then its
// arguments.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(F4VSampleDescriptions, NamesAndEntryTypesPerCodec) {
    EXPECT_STREQ(videoHandlerName(kVideoAvc), "MainConcept");
    EXPECT_STREQ(videoHandlerName(kVideoH263), "Sorenson H263 Handler");
    EXPECT_STREQ(videoHandlerName(kVideoVp6Alpha), "On2");
    // Codec 3 here and sound format 0 below stand for codes that are not recorded and must give
    // null.
    EXPECT_EQ(videoHandlerName(3), nullptr);
    EXPECT_STREQ(audioHandlerName(kSoundMp3), "Mainconcept MP3 Sound Media Handler");
    EXPECT_STREQ(audioHandlerName(kSoundNellymoser8kMono), "NellyMoser Handler");
    EXPECT_STREQ(audioHandlerName(kSoundSpeex), "Speex Handler");
    EXPECT_STREQ(audioHandlerName(kSoundAac), "Mainconcept MP4 Sound Media Handler");
    EXPECT_EQ(audioHandlerName(0), nullptr);
    EXPECT_EQ(videoEntryType(kVideoVp6), fourCc("VP6F"));
    EXPECT_EQ(audioEntryType(kSoundNellymoser16kMono), fourCc("nmos"));
    EXPECT_EQ(audioEntryType(kSoundMp3), fourCc(".mp3"));
}

TEST(F4VSampleDescriptions, VideoDescriptionsFillTheReserve) {
    CapturedLog log;
    Quillet_New::SampleDescriptionBox stsd;
    // Two slots are reserved, and the steps below depend on it: one AVC and one H.263 entry fill
    // the box, and the VP6 entry then finds no room.
    stsd.reserve(2, fourCc("vide"));
    const uint64_t total = stsd.totalSize();
    const Bytes record = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68};
    const Bytes tooLong(1025, 1);
    // The record is refused for its length. That the next call still gets index 0 shows that the
    // refusal took no slot.
    EXPECT_EQ(addVideoDescription(stsd, kVideoAvc, 640, 480, tooLong.data(), 1025, &log), -1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, kAvcRecordTooLongText);
    EXPECT_EQ(log.lines[0].level, 3);
    EXPECT_EQ(addVideoDescription(stsd, kVideoAvc, 640, 480, record.data(), 14, &log), 0);
    EXPECT_EQ(addVideoDescription(stsd, kVideoH263, 176, 144, nullptr, 0, &log), 1);
    EXPECT_EQ(addVideoDescription(stsd, kVideoVp6, 176, 144, nullptr, 0, &log), -1);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1].text, kStsdFullText);
    // An unknown codec is turned down before the box is asked for a slot, so it fails for its own
    // reason and not because the box is full.
    EXPECT_EQ(addVideoDescription(stsd, 3, 1, 1, nullptr, 0, &log), -1) << "not recorded";
    // Filling reserved slots must not change the size of the box, neither for the accepted entries
    // nor for the refused ones.
    EXPECT_EQ(stsd.totalSize(), total);

    const auto& avc = stsd.video[0];
    EXPECT_EQ(avc.type, fourCc("avc1"));
    EXPECT_EQ(avc.dataReferenceIndex, 1);
    EXPECT_EQ(avc.width, 640);
    EXPECT_EQ(avc.height, 480);
    EXPECT_STREQ(avc.compressorName.data(), "AVC Coding");
    EXPECT_TRUE(avc.avcCEnabled);
    EXPECT_EQ(avc.avcC.data(), record);
    const auto& h263 = stsd.video[1];
    EXPECT_EQ(h263.type, fourCc("H263"));
    EXPECT_STREQ(h263.compressorName.data(), "Sorenson H263");
    EXPECT_FALSE(h263.avcCEnabled);
}

TEST(F4VSampleDescriptions, AudioAndDataDescriptions) {
    CapturedLog log;
    Quillet_New::SampleDescriptionBox stsd;
    stsd.reserve(3, fourCc("soun"));
    const Bytes config = {0x12, 0x10};
    // The stored configuration holds five bytes, as the comparison further down shows, so six is
    // the shortest length that must be refused.
    const Bytes sixBytes(6, 0x12);
    const AudioParameters stereo{AudioParameters::kStereo, 2, 44100};
    EXPECT_EQ(addAudioDescription(stsd, kSoundAac, stereo, sixBytes.data(), 6, &log), -1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, kAacConfigTooLongText);
    EXPECT_EQ(addAudioDescription(stsd, kSoundAac, stereo, config.data(), 2, &log), 0);
    const AudioParameters mono{AudioParameters::kMono, 1, 11000};
    EXPECT_EQ(addAudioDescription(stsd, kSoundMp3, mono, nullptr, 0, &log), 1);
    // Channel code 3 is passed along with a rate of 96000, which does not fit the 16 whole bits of
    // a 16.16 number and must be stored as 0.
    EXPECT_EQ(addAudioDescription(stsd, kSoundAac, {3, 2, 96000}, config.data(), 2, &log), 2);

    const auto& aac = stsd.audio[0];
    EXPECT_EQ(aac.type, fourCc("mp4a"));
    EXPECT_EQ(aac.channelCount, 2);
    EXPECT_EQ(aac.sampleSize, 2);
    EXPECT_EQ(aac.sampleRate, 44100u << 16);
    EXPECT_TRUE(aac.esdsEnabled());
    EXPECT_EQ(aac.esds.es.esId, 64);
    EXPECT_EQ(aac.esds.es.streamPriority, 16);
    EXPECT_EQ(aac.esds.es.decoderConfig.objectTypeIndication, 0x40);
    EXPECT_EQ(aac.esds.es.decoderConfig.streamType, 5);
    EXPECT_EQ(aac.esds.es.decoderConfig.bufferSizeDb, 1536u);
    // The two configuration bytes come first and the rest of the five-byte field is filled with
    // zeros.
    EXPECT_EQ(aac.esds.es.decoderConfig.specificInfo.data(),
              (std::array<uint8_t, 5>{0x12, 0x10, 0, 0, 0}));
    const auto& mp3 = stsd.audio[1];
    EXPECT_EQ(mp3.type, fourCc(".mp3"));
    EXPECT_EQ(mp3.channelCount, 1);
    EXPECT_EQ(mp3.sampleSize, 1);
    EXPECT_EQ(mp3.sampleRate, 11000u << 16);
    EXPECT_FALSE(mp3.esdsEnabled());
    EXPECT_EQ(stsd.audio[2].sampleRate, 0u) << "a rate beyond 16.16";

    Quillet_New::SampleDescriptionBox data;
    data.reserve(1, fourCc("meta"));
    EXPECT_EQ(addDataDescription(data, true, &log), 0);
    EXPECT_EQ(data.meta[0].type, fourCc("amf3"));
    EXPECT_EQ(data.meta[0].dataReferenceIndex, 1);
    // The only slot went to the amf3 entry, so the amf0 one must fail and leave its text as the
    // last log line.
    EXPECT_EQ(addDataDescription(data, false, &log), -1);
    EXPECT_EQ(log.lines.back().text, kStsdFullText);
}

TEST(F4VSampleDescriptions, DataMessageFilter) {
    struct Case {
        const char* name;
        int type;
        Bytes body;
        bool record;
        // The defaults describe a message from which nothing is taken and about which nothing is
        // logged, so a row names only what differs. Since -1 means that no size was found, a row
        // cannot expect -1 as a real size.
        int32_t width = -1; // -1: none found
        int32_t height = -1;
        const char* xmp = nullptr;
        const char* logged = nullptr;
    };
    // An AMF3 object behind the AMF0 switch marker: width 640 and height 480 as integers.
    const Bytes amf3Object = {0x11, 0x0A, 0x0B, 0x01, 0x0B, 'w', 'i', 'd', 't',  'h',  0x04, 0x85,
                              0x00, 0x0D, 'h',  'e',  'i',  'g', 'h', 't', 0x04, 0x83, 0x60, 0x01};
    // The size rows cover the conversions: the text "640" gives 640, true gives 1 and 240.9 is cut
    // to 240. The pairs with and without an argument matter too, as onMetaData and onXMPData are
    // recorded only when they have none. In the row that is cut short, the name claims 10
    // characters but only two follow.
    const std::vector<Case> cases = {
        {"onMetaData with a string width", 18,
         cat({str("onMetaData"), ecma({{"width", str("640")}, {"height", num(480)}})}), false, 640,
         480},
        {"onMetaData, names in any case", 18,
         cat({str("ONMETADATA"), object({{"Width", boolean(true)}, {"HEIGHT", num(240.9)}})}),
         false, 1, 240},
        {"onMetaData without the sizes", 18,
         cat({str("onMetaData"), object({{"duration", num(3)}})}), false},
        {"onMetaData with a string argument", 18, cat({str("onMetaData"), str("x")}), false},
        {"onMetaData without arguments", 18, str("onMetaData"), true},
        {"onMetaData of AMF3", 15, cat({Bytes{0}, str("onMetaData"), amf3Object}), false, 640, 480},
        {"onXMPData", 18, cat({str("onXMPData"), object({{"data", str("<x:xmpmeta/>")}})}), false,
         -1, -1, "<x:xmpmeta/>"},
        {"onXMPData with data of another kind", 18,
         cat({str("onXMPData"), object({{"data", num(1)}})}), false},
        {"onXMPData without arguments", 18, str("onXMPData"), true},
        {"onTextData", 18, cat({str("onTextData"), object({})}), false, -1, -1, nullptr,
         kTextDataDroppedText},
        {"onImageData", 18, str("onImageData"), false, -1, -1, nullptr, kImageDataDroppedText},
        {"onStatus", 18, str("onStatus"), false},
        {"onPlayStatus", 18, str("onplaystatus"), false},
        {"onCuePoint", 18, cat({str("onCuePoint"), object({{"time", num(1)}})}), true},
        {"AMF3 body", 15, cat({Bytes{0}, str("onCuePoint")}), true},
        {"AMF3 body without its zero byte", 15, str("onCuePoint"), false},
        {"cut short", 18, Bytes{2, 0, 10, 'o', 'n'}, false},
        {"name of another kind", 18, num(1), false},
        {"not a data message type", 20, str("onCuePoint"), false},
        {"empty", 18, {}, false},
    };
    for (const Case& c : cases) {
        // A new log for every row keeps lines of one message from being counted for the next.
        CapturedLog log;
        const DataMessageVerdict v = filterDataMessage(c.type, c.body.data(), c.body.size(), &log);
        EXPECT_EQ(v.record, c.record) << c.name;
        // The flags are checked in both directions, so a size reported where none was sent fails
        // as well as a missing one.
        EXPECT_EQ(v.haveWidth, c.width != -1) << c.name;
        EXPECT_EQ(v.haveHeight, c.height != -1) << c.name;
        if (c.width != -1) {
            EXPECT_EQ(v.width, c.width) << c.name;
        }
        if (c.height != -1) {
            EXPECT_EQ(v.height, c.height) << c.name;
        }
        EXPECT_EQ(v.haveXmp, c.xmp != nullptr) << c.name;
        if (c.xmp) {
            EXPECT_EQ(v.xmp, c.xmp) << c.name;
        }
        if (c.logged) {
            // ASSERT stops the whole test here, because reading lines[0] from an empty log would
            // be undefined.
            ASSERT_EQ(log.lines.size(), 1u) << c.name;
            EXPECT_EQ(log.lines[0].text, c.logged);
            EXPECT_EQ(log.lines[0].level, 2);
        } else {
            // Messages that are dropped for any other reason, including broken ones, must leave
            // the log empty.
            EXPECT_TRUE(log.lines.empty()) << c.name;
        }
    }
}
