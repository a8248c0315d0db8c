#include "core/XoAmfSerializer.h"
#include "core/XoDataArray.h"
#include "mp4/Mp4AmfWriter.h"
#include "mp4/Mp4BoxBuilder_test.h"
#include "mp4/Mp4DataMessages.h"

#include <gtest/gtest.h>

#include <string>

using namespace zym::mp4;
using namespace zym::mp4::test::build;

namespace {

Bytes bytesOf(const Mp4AmfWriter& w) {
    return Bytes(w.data(), w.data() + w.size());
}

Bytes amfString(const std::string& s) {
    return cat({Bytes{2}, be16({static_cast<uint16_t>(s.size())}), text(s)});
}

Bytes name(const std::string& s) {
    return cat({be16({static_cast<uint16_t>(s.size())}), text(s)});
}

Bytes number(double d) {
    Bytes out{0};
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return out;
}

const Bytes kEnd = {0, 0, 9};

// Name and value of a data message, through the project's own AMF0 reader.
struct Decoded {
    explicit Decoded(const Mp4AmfWriter& w) {
        XoCSerializer reader(w.data(), static_cast<int>(w.size()), true);
        reader.readValue(name, false);
        reader.readValue(value, false);
        consumed = reader.getPosition() == static_cast<int>(w.size());
    }
    const XoDataArray& array() const { return *value.getDataArray(); }
    XoAmfValue name;
    XoAmfValue value;
    bool consumed = false;
};

TEST(Mp4AmfWriter, StringForms) {
    struct Case {
        const char* name;
        std::string input;
        bool marker;
        Bytes expected;
    } cases[] = {
        {"plain", "abc", true, Bytes{2, 0, 3, 'a', 'b', 'c'}},
        {"name", "abc", false, Bytes{0, 3, 'a', 'b', 'c'}},
        {"up to the NUL", std::string("ab\0c", 4), true, Bytes{2, 0, 2, 'a', 'b'}},
        {"FF FF",
         "\xFF\xFF"
         "abc",
         true, Bytes{2, 0, 0}},
        // FE FF: little-endian units after the mark, each to UTF-8.
        {"FE FF", "\xFE\xFF\xAC\x20\xE9\x01\x41\x41", true,
         Bytes{2, 0, 8, 0xE2, 0x82, 0xAC, 0xC7, 0xA9, 0xE4, 0x85, 0x81}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mp4AmfWriter w;
        w.writeString(c.input, c.marker);
        EXPECT_EQ(bytesOf(w), c.expected);
    }
    // Above 65535 bytes: marker 12 and a 32-bit length; the block grows past 2048 bytes.
    Mp4AmfWriter w;
    w.writeString(std::string(70000, 'x'), true);
    ASSERT_EQ(w.size(), 5u + 70000);
    EXPECT_EQ(Bytes(w.data(), w.data() + 5), (Bytes{12, 0, 1, 0x11, 0x70}));
    Mp4AmfWriter n;
    n.writeNumberProperty("d", 1.5);
    EXPECT_EQ(bytesOf(n), cat({name("d"), number(1.5)}));
}

TEST(Mp4DataMessages, OnTextDataOfSamples) {
    Mp4Track track;
    track.trackId = 3;
    track.mediaTimescale = 1000;
    {
        // Only a zero text length.
        const Bytes sample = {0, 0};
        Mp4AmfWriter w;
        buildOnTextData(sample.data(), static_cast<uint32_t>(sample.size()), track, w);
        EXPECT_EQ(bytesOf(w), cat({amfString("onTextData"), Bytes{8, 0, 0, 0, 0}, name("trackid"),
                                   number(3), name("text"), amfString(""), kEnd}));
    }
    {
        // styl with no entries, an unknown box skipped by its size, hlit, krok, href, then a
        // size of 0 that ends the walk before the tbox after it.
        const Bytes sample =
            cat({be16({2}), text("hi"), box("styl", be16({0})), box("zzzz", zeros(5)),
                 box("hlit", be16({0, 2})),
                 box("krok", cat({be32({500}), be16({1}), be32({1500}), be16({0, 1})})),
                 box("href", cat({be16({0, 1}), Bytes{3}, text("url"), Bytes{1}, text("a")})),
                 box("dlay", be32({250})), box("drpo", be16({0xFFFE, 3})), be32({0}), text("tbox"),
                 be16({1, 2, 3, 4})});
        Mp4AmfWriter w;
        buildOnTextData(sample.data(), static_cast<uint32_t>(sample.size()), track, w);
        // The empty style: a strict array of count 0.
        const Bytes bytes = bytesOf(w);
        const Bytes style = cat({name("style"), Bytes{10, 0, 0, 0, 0}});
        EXPECT_NE(std::search(bytes.begin(), bytes.end(), style.begin(), style.end()), bytes.end());
        Decoded d(w);
        EXPECT_TRUE(d.consumed);
        EXPECT_EQ(d.name.getText(), "onTextData");
        const XoDataArray& a = d.array();
        std::vector<std::string> keys;
        for (int i = 0; i < a.count(); ++i)
            keys.emplace_back(a.getName(static_cast<unsigned>(i)).c_str());
        EXPECT_EQ(keys, (std::vector<std::string>{"trackid", "text", "style", "highlight",
                                                  "karaoke", "hypertext", "scrolldelay",
                                                  "dropshadowoffsetx", "dropshadowoffsety"}));
        EXPECT_EQ(a.getValue("text").getText(), "hi");
        EXPECT_EQ(a.getValue("highlight").getDataArray()->getValue("endchar").toInt(), 2);
        const XoDataArray* karaoke = a.getValue("karaoke").getDataArray();
        EXPECT_DOUBLE_EQ(karaoke->getValue("starttime").toDouble(), 0.5);
        EXPECT_DOUBLE_EQ(karaoke->getValue("highlight")
                             .getDataArray()
                             ->getValue(0u)
                             .getDataArray()
                             ->getValue("endtime")
                             .toDouble(),
                         1.5);
        EXPECT_EQ(a.getValue("hypertext").getDataArray()->getValue("url").getText(), "url");
        EXPECT_EQ(a.getValue("hypertext").getDataArray()->getValue("alt").getText(), "a");
        EXPECT_DOUBLE_EQ(a.getValue("scrolldelay").toDouble(), 0.25);
        EXPECT_EQ(a.getValue("dropshadowoffsetx").toInt(), -2);
    }
    {
        // Cut short everywhere: a text length beyond the sample, then nothing more.
        const Bytes sample = cat({be16({100}), text("abc")});
        Mp4AmfWriter w;
        buildOnTextData(sample.data(), static_cast<uint32_t>(sample.size()), track, w);
        Decoded d(w);
        EXPECT_TRUE(d.consumed);
        EXPECT_EQ(d.array().getValue("text").getText(), "abc");
        // A styl whose entries run past the end yields what there is.
        const Bytes shortStyl = cat({be16({0}), be32({30}), text("styl"), be16({2, 0, 5})});
        Mp4AmfWriter s;
        buildOnTextData(shortStyl.data(), static_cast<uint32_t>(shortStyl.size()), track, s);
        Decoded ds(s);
        EXPECT_TRUE(ds.consumed);
        EXPECT_EQ(ds.array().getValue("style").getDataArray()->count(), 2);
    }
}

TEST(Mp4DataMessages, OnXmpData) {
    Mp4AmfWriter w;
    buildOnXMPData("<x/>", w);
    EXPECT_EQ(bytesOf(w), cat({amfString("onXMPData"), Bytes{8, 0, 0, 0, 0}, name("data"),
                               amfString("<x/>"), kEnd}));
}

// onMetaData of a crafted movie: two audio tracks repeat their keys; a track without a
// language code has no "language"; languages decode with the grave accent as a space.
TEST(Mp4DataMessages, OnMetaDataKeysPerTrack) {
    TrackSpec a;
    a.id = 1;
    a.entries = aacEntry();
    a.samples = {Bytes(2, 1)};
    Bytes bytes = movie({a});
    // The track's mdhd language: "e`g" (the grave accent shows as a space).
    const std::string hay(bytes.begin(), bytes.end());
    const size_t at = hay.find("mdhd") + 4 + 4 + 8 + 8; // type, version, times, scale, duration
    const uint16_t egrave = static_cast<uint16_t>(5 << 10 | 0 << 5 | 7);
    bytes[at] = static_cast<uint8_t>(egrave >> 8);
    bytes[at + 1] = static_cast<uint8_t>(egrave);
    Parsed p(bytes);
    ASSERT_EQ(p.parse(), 0);
    // A second audio track (as the recording writer adds them), without a language.
    Mp4Track copy = *p.parser->track(0);
    copy.trackId = 2;
    copy.language = 0;
    ASSERT_TRUE(p.parser->addTrack(copy));
    Mp4AmfWriter w;
    buildOnMetaData(*p.parser, 40, w);
    Decoded d(w);
    EXPECT_TRUE(d.consumed);
    const XoDataArray& m = d.array();
    std::vector<std::string> keys;
    for (int i = 0; i < m.count(); ++i)
        keys.emplace_back(m.getName(static_cast<unsigned>(i)).c_str());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"duration", "moovPosition", "audiocodecid", "audiocodecid",
                                        "aacaot", "audiosamplerate", "audiochannels",
                                        "audiosamplerate", "audiochannels", "trackinfo"}));
    const XoDataArray* info = m.getValue("trackinfo").getDataArray();
    EXPECT_EQ(info->getValue(0u).getDataArray()->getValue("language").getText(), "e g");
    EXPECT_EQ(info->getValue(1u).getDataArray()->getValue("language").getType(),
              XoAmfValue::kUndefined);
    EXPECT_EQ(info->getValue(0u)
                  .getDataArray()
                  ->getValue("sampledescription")
                  .getDataArray()
                  ->getValue(0u)
                  .getDataArray()
                  ->getValue("sampletype")
                  .getText(),
              "mp4a");
}

} // namespace
