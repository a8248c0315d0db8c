/*
 * Builds small MP4 files in memory, box by box, parses them and checks the tags, chapters,
 * download rates, XMP packet and protection record that the parser keeps. The helpers make the
 * boxes and wrap them in a movie; Parsed takes the finished bytes, and its parse() gives 0 or an
 * error code. Three tests also write the result as AMF and read it back, the message name first
 * and its value second, so a parse has to succeed before the writer is called. The tests share no
 * state.
 */
#include "core/XoAmfSerializer.h"
#include "core/XoDataArray.h"
#include "mp4/Mp4BoxBuilder_test.h"
#include "mp4/Mp4DataMessages.h"

#include <gtest/gtest.h>

using namespace zym::mp4;
using namespace zym::mp4::test::build;
using zym::mp4::test::putBe64;

namespace {

// The type is passed as bytes because some item types start with 0xA9. The data atom holds the
// data type, a locale of 0 and then the value.
Bytes ilstItem(const Bytes& type, uint32_t dataType, const Bytes& value) {
    return rawBox(type, box("data", cat({be32({dataType, 0}), value})));
}

// The movie's time scale is 1000, so the duration is in milliseconds. The default of 100 s leaves
// room for chapters.
Bytes withUdta(const Bytes& udta, uint32_t movieDuration = 100000) {
    return cat({kFtyp, box("moov", cat({mvhd(1000, movieDuration), box("udta", udta)}))});
}

// The list sits inside a meta box, which has version and flags before its children.
Bytes ilst(const Bytes& items) {
    return full("meta", 0, box("ilst", items));
}

// The XMP uuid box with the packet, in the 32-bit or the 64-bit size form.
Bytes xmpBox(const std::string& packet, bool wide = false) {
    const Bytes id = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                      0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
    if (!wide) return box("uuid", cat({id, text(packet)}));
    // A size field of 1 announces the 64-bit size that follows the type.
    Bytes out = be32({1});
    out = cat({out, text("uuid")});
    // The size counts the 16-byte header, the 16-byte id and the packet: 26 bytes of packet make
    // 58. The short form has an 8-byte header and would make 50.
    putBe64(out, 16 + 16 + packet.size());
    return cat({out, id, text(packet)});
}

TEST(Mp4MetadataReaders, IlstValuesByDataType) {
    // Eight items, six tags: the free box is padding, and the aART item holds a name atom where a
    // data atom would be. The others take the parser through integers of both widths, text, an
    // image and a data type it does not decode.
    const Bytes items = cat({
        ilstItem({'t', 'r', 'k', 'n'}, 0, Bytes{0, 0, 0, 3, 0, 10, 0, 0}),
        ilstItem({'p', 'u', 'r', 'l'}, 0, text("http://x")),
        ilstItem({0xA9, 'n', 'a', 'm'}, 1, text("Title\0rest")),
        ilstItem({'t', 'm', 'p', 'o'}, 21, Bytes{0, 0, 0, 120, 0, 1}),
        ilstItem({'c', 'o', 'v', 'r'}, 13, Bytes{0xFF, 0xD8, 0xFF}),
        ilstItem({'x', 'x', 'x', 'x'}, 7, Bytes{1, 2, 3}),
        box("free", zeros(4)),
        rawBox({'a', 'A', 'R', 'T'}, box("name", zeros(8))),
    });
    Parsed p(withUdta(ilst(items)));
    ASSERT_EQ(p.parse(), 0);
    const auto& tags = p.parser->tags;
    ASSERT_EQ(tags.size(), 6u);
    EXPECT_EQ(tags[0].integers, (std::vector<uint32_t>{0, 3, 10, 0}));
    // The item was written with data type 0; the parser turns it into text because of its box
    // type.
    EXPECT_EQ(tags[1].dataType, 1u);
    EXPECT_EQ(tags[1].text, "http://x");
    EXPECT_EQ(tags[2].text, "Title");
    // Three bytes and a half value: the last one from the two bytes left.
    EXPECT_EQ(tags[3].integers, (std::vector<uint32_t>{120, 1}));
    EXPECT_EQ(tags[4].binary, (Bytes{0xFF, 0xD8, 0xFF}));
    EXPECT_EQ(tags[5].dataType, 7u);
    // A tag of an undecoded type is kept, with no value in any of its three fields.
    EXPECT_TRUE(tags[5].integers.empty() && tags[5].text.empty() && tags[5].binary.empty());

    // onMetaData's "tags": a number for one value, strict arrays for more, text, 0 else.
    Mp4AmfWriter out;
    // The duration is passed in milliseconds and comes back as 1.5 seconds.
    buildOnMetaData(*p.parser, 1500, out);
    XoCSerializer reader(out.data(), static_cast<int>(out.size()), true);
    XoAmfValue name;
    XoAmfValue value;
    reader.readValue(name, false);
    reader.readValue(value, false);
    const XoDataArray& meta = *value.getDataArray();
    EXPECT_DOUBLE_EQ(meta.getValue("duration").toDouble(), 1.5);
    const XoDataArray* t = meta.getValue("tags").getDataArray();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count(), 6);
    // The reader gives a strict array as an array of the default kind.
    ASSERT_NE(t->getValue("trkn").getDataArray(), nullptr);
    EXPECT_EQ(t->getValue("trkn").getDataArray()->getKind(), XoDataArray::kDefault);
    // The four 16-bit values of the track number stay together as one array.
    EXPECT_EQ(t->getValue("trkn").getDataArray()->count(), 4);
    EXPECT_EQ(t->getValue("purl").getText(), "http://x");
    // The type's first byte, 0xA9, appears in the property name as its two-byte UTF-8 form.
    EXPECT_EQ(t->getValue("\xC2\xA9nam").getText(), "Title");
    EXPECT_EQ(t->getValue("tmpo").getDataArray()->getValue(1u).toInt(), 1);
    // The image bytes are not written; the tag is only present as a number.
    EXPECT_EQ(t->getValue("covr").getType(), XoAmfValue::kNumber);
    EXPECT_EQ(t->getValue("xxxx").toDouble(), 0.0);
}

TEST(Mp4MetadataReaders, AssetTagsChaptersAndRates) {
    // Version 1 of the box: version and flags, four more bytes, then the number of chapters.
    Bytes chpl = cat({be32({0x01000000, 0}), Bytes{2}});
    putBe64(chpl, 0);
    chpl = cat({chpl, Bytes{5}, text("First")});
    // Start times count units of 100 ns, so this chapter begins at 4 s. The parser keeps the raw
    // count, and the metadata gives seconds.
    putBe64(chpl, 40000000);
    chpl = cat({chpl, Bytes{6}, text("Second")});
    // 0x15C7 packs three letters of 5 bits each: 5, 14 and 7, which are e, n and g. The title ends
    // with a terminator, while the author's text ends with its box, so both ways of ending a
    // string are read.
    const Bytes udta = cat({full("titl", 0, cat({be16({0x15C7}), text("A title", true)})),
                            full("auth", 0, cat({be16({0}), text("Someone")})), box("chpl", chpl),
                            full("pdin", 0, be32({1000, 2, 3000, 4}))});
    // The movie lasts 10 s, so the chapter at 4 s lies inside it.
    Parsed p(withUdta(udta, 10000));
    ASSERT_EQ(p.parse(), 0);
    ASSERT_EQ(p.parser->tags.size(), 2u);
    EXPECT_EQ(p.parser->tags[0].boxType, fourCc("titl"));
    EXPECT_EQ(p.parser->tags[0].text, "A title");
    EXPECT_EQ(p.parser->tags[0].language, 0x15C7);
    EXPECT_EQ(p.parser->tags[1].text, "Someone");
    ASSERT_EQ(p.parser->chapters.size(), 2u);
    EXPECT_STREQ(p.parser->chapters[1].title, "Second");
    EXPECT_EQ(p.parser->chapters[1].startTime, 40000000u);
    ASSERT_EQ(p.parser->downloadRates.size(), 2u);
    // The four numbers of the pdin are two pairs of rate and delay, so the second pair is 3000 and
    // 4.
    EXPECT_EQ(p.parser->downloadRates[1].rate, 3000u);
    EXPECT_EQ(p.parser->downloadRates[1].initialDelay, 4u);

    Mp4AmfWriter out;
    buildOnMetaData(*p.parser, 0, out);
    XoCSerializer reader(out.data(), static_cast<int>(out.size()), true);
    XoAmfValue name;
    XoAmfValue value;
    reader.readValue(name, false);
    reader.readValue(value, false);
    const XoDataArray& meta = *value.getDataArray();
    // "eng" in packed letters; an asset tag without language keeps its plain name.
    EXPECT_EQ(meta.getValue("tags").getDataArray()->getValue("titl-eng").getText(), "A title");
    EXPECT_EQ(meta.getValue("tags").getDataArray()->getValue("auth").getText(), "Someone");
    const XoDataArray* chapters = meta.getValue("chapters").getDataArray();
    ASSERT_NE(chapters, nullptr);
    EXPECT_DOUBLE_EQ(chapters->getValue(1u).getDataArray()->getValue("time").toDouble(), 4.0);
    const XoDataArray* rates = meta.getValue("progressivedownloadinfo").getDataArray();
    ASSERT_NE(rates, nullptr);
    EXPECT_EQ(rates->getValue(0u).getDataArray()->getValue("initialdelay").toInt(), 2);
}

// One case of the table below: the user data to parse and the code that parse() has to return.
struct Fault {
    const char* name;
    Bytes udta;
    int code;
};

TEST(Mp4MetadataReaders, FaultsGiveTheirCodes) {
    // A valid chapter box. It is used twice in one file, so that only the repetition can be the
    // fault.
    Bytes oneChapter = cat({be32({0x01000000, 0}), Bytes{1}});
    putBe64(oneChapter, 0);
    oneChapter = cat({oneChapter, Bytes{1}, text("x")});
    Bytes late = cat({be32({0x01000000, 0}), Bytes{1}});
    putBe64(late, 10000001); // 1.0000001 s in a movie of one second
    late = cat({late, Bytes{1}, text("x")});
    // One data atom per item makes 257 tags, more than addTag accepts.
    Bytes manyTags;
    for (int i = 0; i < 257; ++i)
        manyTags = cat({manyTags, ilstItem({'t', 'm', 'p', 'o'}, 21, be32({1}))});
    // Code 19 stands for a box given twice, and 22 covers both the empty pdin and the list item of
    // size 0. The short asset tag has four bytes of version and flags and one more, five in all,
    // the largest length that readAssetTag still refuses.
    const Fault faults[] = {
        {"second chpl", cat({box("chpl", oneChapter), box("chpl", oneChapter)}), 19},
        {"chapter after the end", box("chpl", late), 24},
        {"second pdin", cat({full("pdin", 0, be32({1, 2})), full("pdin", 0, be32({1, 2}))}), 19},
        {"empty pdin", full("pdin", 0), 22},
        {"ilst item of size 0", ilst(cat({be32({0}), text("abcd")})), 22},
        {"short asset tag", full("titl", 0, Bytes{0}), 18},
        {"tags beyond the cap", ilst(manyTags), 25},
        {"chpl version 2", box("chpl", cat({be32({0x02000000}), zeros(8)})), 123},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        // The duration of 1000 is one second, the limit that the late chapter passes by a single
        // unit.
        Parsed p(withUdta(f.udta, 1000));
        EXPECT_EQ(p.parse(), f.code);
    }
    // 1.0 s exactly is still inside a one-second movie; a pdin not made of pairs is left.
    Bytes edge = cat({be32({0x01000000, 0}), Bytes{1}});
    // 10000000 units of 100 ns are 1.0 s, equal to the movie's duration; one unit more is the
    // fault above.
    putBe64(edge, 10000000);
    edge = cat({edge, Bytes{1}, text("x")});
    Parsed ok(withUdta(cat({box("chpl", edge), full("pdin", 0, zeros(7))}), 1000));
    EXPECT_EQ(ok.parse(), 0);
    // Seven bytes are no whole number of pairs, so the box is ignored and the parse still
    // succeeds.
    EXPECT_TRUE(ok.parser->downloadRates.empty());
}

TEST(Mp4MetadataReaders, XmpPacketBoundedByItsBox) {
    const std::string packet = "<x:xmpmeta>abc</x:xmpmeta>";
    {
        Parsed p(cat({withUdta({}), xmpBox(packet)}));
        ASSERT_EQ(p.parse(), 0);
        // The parser adds a zero byte to the packet, which lets the next line read it as a C
        // string.
        ASSERT_EQ(p.parser->xmpPacket.size(), packet.size() + 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.parser->xmpPacket.data())), packet);
    }
    {
        // The 64-bit size form: the packet is what follows the 16-byte id, no more.
        Parsed p(cat({withUdta({}), xmpBox(packet, true), box("free", text("tail"))}));
        ASSERT_EQ(p.parse(), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.parser->xmpPacket.data())), packet);
    }
    {
        // Exactly 24 bytes: empty; a later XMP box replaces an earlier one.
        Parsed p(cat({withUdta({}), xmpBox(""), xmpBox("one"), xmpBox("two")}));
        ASSERT_EQ(p.parse(), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.parser->xmpPacket.data())), "two");
        Parsed empty(cat({withUdta({}), xmpBox("")}));
        // An XMP box alone in its file, so the empty result cannot come from another box.
        ASSERT_EQ(empty.parse(), 0);
        EXPECT_TRUE(empty.parser->xmpPacket.empty());
    }
    {
        // Beyond the cap: not kept (and nothing sized from the claim).
        Parsed p(cat({withUdta({}), xmpBox(std::string(Mp4BoxParser::kMaxDataBytes + 1, 'x'))}));
        // The box really holds one byte more than the cap, so the parse succeeds and just leaves
        // the packet out.
        ASSERT_EQ(p.parse(), 0);
        EXPECT_TRUE(p.parser->xmpPacket.empty());
    }
    {
        // A size that claims more than the file holds: the file counts as cut there, and
        // nothing is read of the box.
        Bytes claim = xmpBox(packet);
        // The fourth byte is the low byte of the size: 50 becomes 150, which still fits and needs
        // no carry.
        claim[3] = static_cast<uint8_t>(claim[3] + 100);
        const Bytes movie = withUdta({});
        Parsed p(cat({movie, claim}));
        EXPECT_EQ(p.parse(), 0);
        // The file is cut at the start of the box that claims too much, which is the end of the
        // movie before it.
        EXPECT_EQ(p.parser->truncatedAt, static_cast<int64_t>(movie.size()));
        EXPECT_TRUE(p.parser->xmpPacket.empty());
    }
}

// An "encv" track with every protection box.
Bytes protectedMovie(const Bytes& scheme, const Bytes& extra = {}) {
    // The nesting is the one the parser follows: sinf, schi and adkm, then ahdr with aprm inside
    // it, and asig and adaf beside ahdr. The strings with zero bytes inside carry an explicit
    // length, since a plain literal would end at the first zero. The extra bytes go after adaf, as
    // one more child of adkm.
    const Bytes sinf = box(
        "sinf",
        cat({box("frma", text("avc1")), full("schm", 0, cat({scheme, be32({1})})),
             box("schi",
                 cat({full(
                     "adkm", 0,
                     cat({full(
                              "ahdr", 0x02000005,
                              full("aprm", 0x01000000,
                                   cat({full("aeib", 0, cat({text("AES-CBC", true), Bytes{16}})),
                                        full("akey", 0,
                                             box("aps ", text(std::string("lic\0pol\0edc\0dom", 16),
                                                              true)))}))),
                          box("asig", text(std::string("fmt\0sig", 7), true)),
                          full("adaf", 0, Bytes{1, 0, 16}), extra}))}))}));
    // One track with one sample of ten bytes. The protection boxes lie in its sample entry, next
    // to the codec configuration.
    TrackSpec t;
    t.entries = videoEntry("encv", 320, 240, cat({avcC(), sinf}));
    t.samples = {Bytes(10, 1)};
    return movie({t});
}

TEST(Mp4MetadataReaders, ProtectionBoxesFillTheTrackRecord) {
    Parsed p(protectedMovie(text("adkm")));
    ASSERT_EQ(p.parse(), 0);
    ASSERT_EQ(p.parser->trackCount(), 1u);
    const ProtectionInfo& info = p.parser->track(0)->protection;
    EXPECT_EQ(info.originalFormat, fourCc("avc1"));
    // The header word 0x02000005 is split into version 2 and flags 5; the aprm word 0x01000000
    // gives the version 1 below.
    EXPECT_EQ(info.headerVersion, 2);
    EXPECT_EQ(info.headerFlags, 5u);
    EXPECT_EQ(info.parameterVersion, 1);
    EXPECT_EQ(info.encryptionAlgorithm, "AES-CBC");
    EXPECT_EQ(info.keyLength, 16);
    EXPECT_EQ(info.license, "lic");
    EXPECT_EQ(info.policy, "pol");
    EXPECT_EQ(info.edcData, "edc");
    EXPECT_EQ(info.domain, "dom");
    EXPECT_EQ(info.signatureFormat, "fmt");
    EXPECT_EQ(info.signature, "sig");
    EXPECT_TRUE(info.selectiveEncryption);
    EXPECT_EQ(info.ivLength, 16);

    Mp4AmfWriter out;
    // The result tells whether a header was written, so it is checked before the bytes are read
    // back.
    ASSERT_TRUE(buildAdditionalHeader(*p.parser, out));
    XoCSerializer reader(out.data(), static_cast<int>(out.size()), true);
    XoAmfValue name;
    XoAmfValue value;
    reader.readValue(name, false);
    reader.readValue(value, false);
    EXPECT_EQ(name.getText(), "|AdditionalHeader");
    // The ahdr flags and the signature format become direct members of this object, while the
    // fields of aprm are one level deeper, under Params.
    const XoDataArray* e = value.getDataArray()->getValue("Encryption").getDataArray();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getValue("Method").getText(), "Standard");
    EXPECT_EQ(e->getValue("Flags").toInt(), 5);
    EXPECT_EQ(e->getValue("SigFormat").getText(), "fmt");
    const XoDataArray* params = e->getValue("Params").getDataArray();
    EXPECT_EQ(params->getValue("EncryptionAlgorithm").getText(), "AES-CBC");
    EXPECT_EQ(params->getValue("EncryptionParams").getDataArray()->getValue("keyLengh").toInt(),
              16);
    const XoDataArray* key = params->getValue("KeyInfo").getDataArray();
    EXPECT_EQ(key->getValue("subType").getText(), "APS");
    EXPECT_EQ(key->getValue("APS_LICENSE").getDataArray()->getValue("domain").getText(), "dom");

    // Another scheme is refused; a field given twice is a duplicate.
    Parsed other(protectedMovie(text("cenc")));
    EXPECT_EQ(other.parse(), 27);
    // The first adaf has already set the selective flag, so the second one is refused as a
    // duplicate.
    Parsed twice(protectedMovie(text("adkm"), full("adaf", 0, Bytes{1, 0, 16})));
    EXPECT_EQ(twice.parse(), 19);
}

} // namespace
