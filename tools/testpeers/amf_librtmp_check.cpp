// Decodes every kind of generated data message with librtmp's AMF_Decode and with the
// project's own AMF0 reader and compares the two value trees. Exit 0 when all agree.
// Usage: amf_librtmp_check [file.mp4 ...] (the onMetaData of each file is checked too).

#include "core/XoAmfSerializer.h"
#include "core/XoDataArray.h"
#include "mp4/Mp4BoxBuilder_test.h"
#include "mp4/Mp4DataMessages.h"
#include "mp4/SimpleZymSyncFileIo.h"
#include "mp4/TrackCursor.h"

#include <librtmp/amf.h>

#include <cmath>
#include <cstdio>
#include <string>

using namespace zym::mp4;
using namespace zym::mp4::test::build;

namespace {

// Shared by the whole run: fail() raises it and main() turns it into the exit status, so a
// mismatch is counted and the remaining checks still run.
int failures = 0;

void fail(const std::string& where, const std::string& what) {
    std::printf("FAIL %s: %s\n", where.c_str(), what.c_str());
    ++failures;
}

// An AVal carries a pointer and a length and need not end in a NUL, so the length decides where
// the text stops. A null pointer becomes the empty string, which relies on its length being 0.
std::string avText(const AVal& v) {
    return std::string(v.av_val ? v.av_val : "", static_cast<size_t>(v.av_len));
}

// One librtmp property against one project value.
void compare(const std::string& where, AMFObjectProperty* p, const XoAmfValue& v) {
    switch (p->p_type) {
    case AMF_NUMBER:
        // Numbers must match exactly, with no tolerance, because both sides decode the same bytes.
        // NaN never equals itself, so two NaNs are accepted as a separate case.
        if (v.getType() != XoAmfValue::kNumber)
            fail(where, "number expected");
        else if (!(p->p_vu.p_number == v.toDouble() ||
                   (std::isnan(p->p_vu.p_number) && std::isnan(v.toDouble()))))
            fail(where, "numbers differ");
        break;
    // Both string encodings keep their text in the same p_aval, so one comparison serves short and
    // long strings.
    case AMF_STRING:
    case AMF_LONG_STRING:
        if (avText(p->p_vu.p_aval) != v.getText()) fail(where, "texts differ");
        break;
    case AMF_OBJECT:
    case AMF_ECMA_ARRAY:
    case AMF_STRICT_ARRAY: {
        const XoDataArray* a = v.getDataArray();
        AMFObject* o = &p->p_vu.p_object;
        if (!a) {
            fail(where, "container expected");
            break;
        }
        // Children are paired by index below, so equal counts are needed before the loop, and a
        // different order of the same properties also shows up as a mismatch.
        if (AMF_CountProp(o) != a->count()) {
            fail(where, "counts differ");
            break;
        }
        for (int i = 0; i < a->count(); ++i) {
            AMFObjectProperty* child = AMF_GetProp(o, nullptr, i);
            const std::string name = avText(child->p_name);
            const std::string ours = a->getName(static_cast<unsigned>(i)).c_str();
            // Strict array elements carry no names in AMF0, so names are compared only for objects
            // and ECMA arrays.
            if (p->p_type != AMF_STRICT_ARRAY && name != ours)
                fail(where, "names differ: " + name + " / " + ours);
            compare(where + "/" + ours, child, a->getValue(static_cast<unsigned>(i)));
        }
        break;
    }
    // A type without a case above counts as a failure, so a message that starts to carry another
    // type needs its own case here.
    default:
        fail(where, "unexpected type " + std::to_string(p->p_type));
    }
}

// Decodes one message twice and compares the results. The message is two bare AMF0 values, a name
// and then its data. AMF_Decode is told not to expect property names, so it returns them as
// properties 0 and 1 of a nameless object.
void check(const std::string& label, const Mp4AmfWriter& w, const char* expectedName) {
    // The strings librtmp decodes point into w's buffer instead of being copied, so w has to stay
    // unchanged until the comparison ends.
    AMFObject obj;
    const int used =
        AMF_Decode(&obj, reinterpret_cast<const char*>(w.data()), static_cast<int>(w.size()), 0);
    // A negative result means a decoding error and a smaller count means leftover bytes; both end
    // the check here.
    if (used != static_cast<int>(w.size())) {
        fail(label, "AMF_Decode used " + std::to_string(used) + " of " + std::to_string(w.size()));
        if (used >= 0) AMF_Reset(&obj);
        return;
    }
    XoCSerializer reader(w.data(), static_cast<int>(w.size()), true);
    XoAmfValue name;
    XoAmfValue value;
    // The reader keeps its position between calls, so the name has to be read before the value.
    reader.readValue(name, false);
    reader.readValue(value, false);
    if (reader.getPosition() != static_cast<int>(w.size())) fail(label, "own reader stopped early");
    if (AMF_CountProp(&obj) != 2) fail(label, "not two values");
    AMFObjectProperty* first = AMF_GetProp(&obj, nullptr, 0);
    if (avText(first->p_vu.p_aval) != expectedName)
        fail(label, "name " + avText(first->p_vu.p_aval));
    compare(label, first, name);
    compare(label, AMF_GetProp(&obj, nullptr, 1), value);
    AMF_Reset(&obj);
    std::printf("ok   %s (%u bytes)\n", label.c_str(), w.size());
}

// Builds a text sample entry with two fonts, 1 "Serif" and 2 "Sans". The default style names font
// 1, so it must stay in the table, and the bytes 5 and 4 must match the lengths of the font names.
Bytes tx3gEntry() {
    const Bytes fonts = box("ftab", cat({be16({2}), be16({1}), Bytes{5}, text("Serif"), be16({2}),
                                         Bytes{4}, text("Sans")}));
    return box("tx3g", cat({zeros(8), be32({0x20}), Bytes{1, 0xFF}, be32({0x000000FF}),
                            be16({0, 0, 60, 320}), be16({0, 0, 1}), Bytes{1, 18},
                            be32({0xFFFFFFFF}), fonts}));
}

// A crafted movie with tags, chapters, download rates, an XMP packet and a text track.
void checkCrafted() {
    TrackSpec audio;
    audio.id = 1;
    audio.entries = aacEntry();
    audio.samples = {Bytes(2, 1), Bytes(2, 2)};
    TrackSpec subtitles;
    subtitles.id = 2;
    subtitles.entries = tx3gEntry();
    // The leading 5 is the byte length of "Hello"; the boxes after it are found by that length.
    // The style, karaoke and link ranges all run from 0 to 5, covering the whole text.
    const Bytes sample =
        cat({be16({5}), text("Hello"),
             box("styl", cat({be16({1}), be16({0, 5, 1}), Bytes{1, 18}, be32({0xFF})})),
             box("krok", cat({be32({100}), be16({1}), be32({900}), be16({0, 5})})),
             box("href", cat({be16({0, 5}), Bytes{3}, text("url"), Bytes{0}}))});
    subtitles.samples = {sample};
    Bytes chpl = cat({be32({0x01000000, 0}), Bytes{1}});
    zym::mp4::test::putBe64(chpl, 20000000);
    chpl = cat({chpl, Bytes{4}, text("Intro")});
    // The language 0x15C7 packs three 5-bit letters, 5, 14 and 7, which gives "eng". The trkn
    // value reads as track 1 of 9, and pdin holds two pairs of rate and delay.
    const Bytes udta =
        box("udta",
            cat({full("meta", 0,
                      box("ilst", cat({rawBox({0xA9, 'n', 'a', 'm'},
                                              box("data", cat({be32({1, 0}), text("Name")}))),
                                       rawBox({'t', 'r', 'k', 'n'},
                                              box("data", cat({be32({0, 0}), be16({0, 1, 9, 0})}))),
                                       rawBox({'t', 'm', 'p', 'o'},
                                              box("data", cat({be32({21, 0}), be16({120})})))}))),
                 full("titl", 0, cat({be16({0x15C7}), text("Titled")})), box("chpl", chpl),
                 full("pdin", 0, be32({64000, 3, 128000, 1}))}));
    Bytes file = movie({audio, subtitles}, 1000, udta);
    Parsed p(file);
    if (p.parse(false) != 0) {
        fail("crafted", "parse");
        return;
    }
    Mp4Cursor cursor;
    cursor.makeInitial(*p.parser);
    SampleMessage m;
    while (cursor.hasCurrent()) {
        if (cursor.describeNext(m, *p.file)) {
            m.build(*p.file);
            if (m.codecId == kCodecText) {
                // check() takes a writer, so the finished message body is put into one first.
                Mp4AmfWriter w;
                w.writeBytes(m.data(), m.length);
                check("onTextData", w, "onTextData");
            }
        }
        cursor.advance();
    }
    Mp4AmfWriter meta;
    // Runs after the loop because it takes the time the cursor has reached at the end of the
    // movie.
    buildOnMetaData(*p.parser, cursor.time, meta);
    check("onMetaData (crafted)", meta, "onMetaData");
    Mp4AmfWriter xmp;
    // 70000 bytes exceed the 65535 that a 16-bit AMF0 string length can hold, so this needs the
    // long string form.
    buildOnXMPData(std::string(70000, 'x'), xmp);
    check("onXMPData (long string)", xmp, "onXMPData");
}

void checkAdditionalHeader() {
    // The explicit lengths 8 and 4 keep the embedded zero bytes and take in the literal's closing
    // NUL; without them the strings would end after one letter.
    const Bytes sinf =
        box("sinf",
            cat({box("frma", text("mp4a")), full("schm", 0, cat({text("adkm"), be32({1})})),
                 full("adkm", 0,
                      cat({full("ahdr", 0x02000000,
                                full("aprm", 0x01000000,
                                     cat({full("aeib", 0, cat({text("AES-CBC", true), Bytes{16}})),
                                          full("akey", 0,
                                               box("aps ", text(std::string("l\0p\0e\0d", 8))))}))),
                           box("asig", text(std::string("f\0s", 4))),
                           full("adaf", 0, Bytes{0, 0, 16})}))}));
    TrackSpec t;
    t.entries = aacEntry({0x12, 0x10}, "enca", sinf);
    t.samples = {Bytes(20, 1)};
    Parsed p(movie({t}));
    if (p.parse(false) != 0) {
        fail("protected", "parse");
        return;
    }
    Mp4AmfWriter w;
    if (!buildAdditionalHeader(*p.parser, w)) {
        fail("protected", "no header");
        return;
    }
    check("|AdditionalHeader", w, "|AdditionalHeader");
}

void checkFile(const char* path) {
    SimpleZymSyncFileIo io;
    Mp4Settings settings;
    Mp4File file(path, &io, 0, settings);
    if (file.open() < 0) {
        fail(path, "cannot open");
        return;
    }
    Mp4BoxParser parser(settings, &file, nullptr);
    // A parse error is reported against this file only; control then reaches close() and the next
    // file still gets its turn.
    try {
        parser.parse(0);
        Mp4Cursor cursor;
        cursor.makeInitial(parser);
        while (cursor.hasCurrent()) {
            TrackCursor& c = *cursor.current();
            // Positions where a configuration or an end is pending are not samples, so they leave
            // the track's counter alone.
            if (!c.configurationPending && !c.endPending) ++c.track->sampleCounter;
            cursor.advance();
        }
        Mp4AmfWriter w;
        buildOnMetaData(parser, cursor.time, w);
        check(std::string("onMetaData of ") + path, w, "onMetaData");
    } catch (const zym::streams::StreamParseError& e) {
        fail(path, "parse error " + std::to_string(e.code));
    }
    file.close();
}

} // namespace

int main(int argc, char** argv) {
    checkCrafted();
    checkAdditionalHeader();
    for (int i = 1; i < argc; ++i)
        checkFile(argv[i]);
    std::printf("%d failure(s)\n", failures);
    // The count is reduced to 0 or 1, since an exit status often keeps only 8 bits and 256
    // failures would then read as success.
    return failures == 0 ? 0 : 1;
}
