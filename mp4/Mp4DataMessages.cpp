/*
 * Turns a parsed file, or one timed-text sample, into AMF0 data messages appended to the caller's
 * writer. Each builder writes the message name, opens an ECMA array or object, adds properties in
 * a fixed order and closes it; the helpers write into whatever container is open at that moment,
 * and nothing is kept between calls. Strict arrays carry their element count in front and get no
 * end marker, so the loop after a count must write exactly that many values. Objects and ECMA
 * arrays end with writeObjectEnd instead, and a missing or extra one shifts the nesting of what
 * follows.
 */
#include "mp4/Mp4DataMessages.h"

#include "mp4/Mp4BoxParser.h"

#include <algorithm>
#include <string>

namespace zym::mp4 {

namespace {

using W = Mp4AmfWriter;

// The returned view points into the caller's buffer, so that buffer has to stay alive until the
// text has been written or copied.
std::string_view codeText(uint32_t type, char (&buffer)[8]) {
    return {buffer, fourCcText(type, buffer)};
}

void writeCodecId(W& out, std::string_view name, uint32_t type) {
    char buffer[8];
    out.writeStringProperty(name, codeText(type, buffer));
}

// Big-endian fields of a timed-text sample; a read that would pass the end stops there and
// yields the bytes read so far.
class SampleReader {
public:
    SampleReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
    // Bytes are shifted in from the right, so a cut field is not padded: with only 0x12 left, a
    // two-byte read gives 0x12, not 0x1200. At the end the result is 0, which lets callers keep
    // reading fields without checks of their own.
    uint32_t read(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n && p_ < end_; ++i)
            v = v << 8 | *p_++;
        return v;
    }
    uint32_t u8() { return read(1); }
    uint32_t u16() { return read(2); }
    uint32_t u32() { return read(4); }
    // The cast restores the sign: the bytes FF FE read as 0xFFFE and come out as -2.
    int16_t s16() { return static_cast<int16_t>(read(2)); }
    // A text of length bytes, clipped at the end.
    std::string_view text(uint32_t length) {
        // p_ never passes end_, so the difference is not negative and n is at most what remains.
        // The view refers to the sample's own bytes and is valid only as long as they are.
        const auto n = static_cast<size_t>(std::min<ptrdiff_t>(length, end_ - p_));
        std::string_view t(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return t;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Each read moves the reader, so the two statements must keep the order of the fields in the
// sample.
void writeCharRange(W& out, SampleReader& r) {
    out.writeNumberProperty("startchar", r.u16());
    out.writeNumberProperty("endchar", r.u16());
}

// One modifier box of a timed-text sample, its fields read from the reader.
void writeModifier(W& out, uint32_t type, SampleReader& r, double timescale) {
    // The reader is bounded by the end of the sample, not of this box, and the caller steps on by
    // the box's size. A branch may therefore leave payload unread without disturbing the box after
    // it.
    switch (type) {
    case fourCc("styl"): {
        const uint32_t count = r.u16();
        out.writePropertyName("style", W::kStrictArray);
        out.writeUInt32(count);
        // The count is already written, so all entries follow even when the sample has run out. A
        // count of 2 followed only by the values 0 and 5 gives a first entry with endchar 5 and
        // zeros after it, then a second entry of zeros.
        for (uint32_t i = 0; i < count; ++i) {
            out.writeByte(W::kObject);
            writeCharRange(out, r);
            out.writeNumberProperty("fontid", r.u16());
            out.writeNumberProperty("facestyleflags", r.u8());
            out.writeNumberProperty("fontsize", r.u8());
            out.writeNumberProperty("textcolor", r.u32());
            out.writeObjectEnd();
        }
        break;
    }
    case fourCc("hlit"):
        out.writePropertyName("highlight", W::kObject);
        writeCharRange(out, r);
        out.writeObjectEnd();
        break;
    case fourCc("hclr"):
        out.writeNumberProperty("highlightcolor", r.u32());
        break;
    case fourCc("krok"): {
        out.writePropertyName("karaoke", W::kObject);
        // Timescale is a double, so the division keeps fractions of a second: 500 at a timescale
        // of 1000 gives 0.5. The caller makes sure it is not zero.
        out.writeNumberProperty("starttime", r.u32() / timescale);
        const uint32_t count = r.u16();
        // This array lies inside the open karaoke object, so its name does not collide with the
        // property written for "hlit". The object end after the loop closes karaoke, not the
        // array.
        out.writePropertyName("highlight", W::kStrictArray);
        out.writeUInt32(count);
        for (uint32_t i = 0; i < count; ++i) {
            out.writeByte(W::kObject);
            out.writeNumberProperty("endtime", r.u32() / timescale);
            writeCharRange(out, r);
            out.writeObjectEnd();
        }
        out.writeObjectEnd();
        break;
    }
    case fourCc("dlay"):
        out.writeNumberProperty("scrolldelay", r.u32() / timescale);
        break;
    case fourCc("href"): {
        out.writePropertyName("hypertext", W::kObject);
        writeCharRange(out, r);
        // The length byte is consumed first, as the argument, and then that many bytes of text.
        // The bytes 3, "url", 1, "a" give the url "url" and the alt "a".
        const std::string_view url = r.text(r.u8());
        out.writeStringProperty("url", url);
        const std::string_view alt = r.text(r.u8());
        out.writeStringProperty("alt", alt);
        out.writeObjectEnd();
        break;
    }
    case fourCc("tbox"):
        out.writePropertyName("textbox", W::kObject);
        out.writeNumberProperty("top", r.u16());
        out.writeNumberProperty("left", r.u16());
        out.writeNumberProperty("bottom", r.u16());
        out.writeNumberProperty("right", r.u16());
        out.writeObjectEnd();
        break;
    case fourCc("blnk"):
        out.writePropertyName("blink", W::kObject);
        writeCharRange(out, r);
        out.writeObjectEnd();
        break;
    case fourCc("twrp"):
        out.writeNumberProperty("wrapflag", r.u8());
        break;
    case fourCc("drpo"):
        out.writeNumberProperty("dropshadowoffsetx", r.s16());
        out.writeNumberProperty("dropshadowoffsety", r.s16());
        break;
    case fourCc("drpt"):
        out.writeNumberProperty("dropshadowalpha", r.u16());
        break;
    // An unknown box adds no property; the caller still skips it by its size.
    default:
        break;
    }
}

void writeTag(W& out, const MetadataTag& tag) {
    char buffer[8];
    // Copied into a string because the name may grow by a language suffix: the packed code 0x15C7
    // adds "-eng".
    std::string name(codeText(tag.boxType, buffer));
    if (tag.language != 0) {
        char letters[3];
        languageText(tag.language, letters);
        name += '-';
        name.append(letters, 3);
    }
    out.writeString(name, false);
    if (tag.dataType == 0 || tag.dataType == MetadataTag::kInteger) {
        // A single integer becomes a plain number. None or several become an array, so an empty
        // list still gives the name a value, an array of count 0.
        if (tag.integers.size() == 1) {
            out.writeByte(W::kNumber);
            out.writeDouble(tag.integers[0]);
        } else {
            out.writeByte(W::kStrictArray);
            out.writeUInt32(static_cast<uint32_t>(tag.integers.size()));
            for (uint32_t v : tag.integers) {
                out.writeByte(W::kNumber);
                out.writeDouble(v);
            }
        }
    } else if (tag.dataType == MetadataTag::kText) {
        out.writeString(tag.text, true);
    } else {
        // The name is already out and needs a value, or the next name would be read as one; other
        // data types therefore get the number 0.
        out.writeByte(W::kNumber);
        out.writeDouble(0);
    }
}

// Writes into the description object the caller has open and must close; only the two nested
// objects are opened and closed here.
void writeTextDescription(W& out, const SampleEntry& d) {
    out.writeNumberProperty("displayflags", d.displayFlags);
    out.writeNumberProperty("horizontaljustification", d.horizontalJustification);
    out.writeNumberProperty("verticaljustification", d.verticalJustification);
    out.writeNumberProperty("backgroundcolor", d.backgroundColour);
    out.writePropertyName("defaulttextbox", W::kObject);
    out.writeNumberProperty("top", d.textBoxTop);
    out.writeNumberProperty("left", d.textBoxLeft);
    out.writeNumberProperty("bottom", d.textBoxBottom);
    out.writeNumberProperty("right", d.textBoxRight);
    out.writeObjectEnd();
    out.writePropertyName("defaultstyle", W::kObject);
    out.writeNumberProperty("startchar", d.styleStartChar);
    out.writeNumberProperty("endchar", d.styleEndChar);
    out.writeNumberProperty("fontid", d.styleFontId);
    out.writeNumberProperty("facestyleflags", d.faceStyleFlags);
    out.writeNumberProperty("fontsize", d.fontSize);
    out.writeNumberProperty("textcolor", d.textColour);
    out.writeObjectEnd();
    // A font count without an array behind it is treated as no table, and the property is left
    // out.
    if (d.fontCount > 0 && d.fonts) {
        out.writePropertyName("fonttable", W::kStrictArray);
        out.writeUInt32(d.fontCount);
        for (uint32_t i = 0; i < d.fontCount; ++i) {
            out.writeByte(W::kObject);
            out.writeNumberProperty("fontid", d.fonts[i].fontId);
            out.writeStringProperty("fontname", d.fonts[i].name);
            out.writeObjectEnd();
        }
    }
}

} // namespace

// Takes five bits per letter from the top down and adds 0x60: 0x15C7 holds 5, 14 and 7, giving
// "eng". A group of 0 would be the grave accent and becomes a space. The result has no terminating
// NUL, so callers pass the length 3 along.
void languageText(uint16_t packed, char (&out)[3]) noexcept {
    for (int i = 0; i < 3; ++i) {
        const auto c = static_cast<char>(((packed >> (10 - 5 * i)) & 0x1F) + 0x60);
        out[i] = c == '`' ? ' ' : c;
    }
}

void buildOnMetaData(Mp4BoxParser& parser, uint64_t durationMs, Mp4AmfWriter& out) {
    out.writeString("onMetaData", true);
    out.writeByte(W::kEcmaArray);
    // The number of properties depends on the file and is not known yet, so the count is 0 and the
    // end marker written last bounds the array.
    out.writeUInt32(0);
    out.writeNumberProperty("duration", static_cast<double>(durationMs) / 1000.0);
    out.writeNumberProperty("moovPosition", static_cast<double>(parser.moviePosition));
    const uint32_t count = parser.trackCount();
    for (uint32_t i = 0; i < count; ++i) {
        const Mp4Track& t = *parser.track(i);
        // The emptiness test has to come before front(), which needs at least one description.
        if (!parser.isTrackComplete(t) || t.descriptions.empty()) continue;
        const SampleEntry& d = t.descriptions.front();
        // The kind is decided by the entry's own fields, not by the track's flags, and dimensions
        // win over a sample rate. Tracks of the same kind repeat the key: two audio tracks write
        // "audiocodecid" twice.
        if (d.width != 0 && d.height != 0) {
            out.writeNumberProperty("width", d.width);
            out.writeNumberProperty("height", d.height);
            writeCodecId(out, "videocodecid", d.format);
        } else if (d.sampleRate > 0) {
            writeCodecId(out, "audiocodecid", d.format);
        }
    }
    if (parser.avcConfigurationSeen) {
        out.writeNumberProperty("avcprofile", parser.avcProfile);
        out.writeNumberProperty("avclevel", parser.avcLevel);
    }
    if (parser.aacConfigurationSeen) out.writeNumberProperty("aacaot", parser.aacObjectType);
    // A second walk over the tracks, so that rates and channels follow the codec properties of the
    // whole file; merging the loops would change the key order.
    for (uint32_t i = 0; i < count; ++i) {
        const Mp4Track& t = *parser.track(i);
        if (!parser.isTrackComplete(t)) continue;
        if (t.video) {
            // A fragmented file declares no duration: the counted samples' own one is taken.
            // Without either the rate is not known and left out.
            uint64_t span = parser.getEditedDuration(t);
            // The rate is timescale times samples over span, computed in double so the product
            // cannot wrap: 300 samples at timescale 30000 over a span of 300300 give about 29.97.
            if (span == 0) span = t.counterDuration;
            if (span != 0)
                out.writeNumberProperty("videoframerate", static_cast<double>(t.mediaTimescale) *
                                                              t.sampleCounter /
                                                              static_cast<double>(span));
        } else if (t.audio && !t.descriptions.empty()) {
            out.writeNumberProperty("audiosamplerate", t.descriptions.front().sampleRate);
            out.writeNumberProperty("audiochannels", t.descriptions.front().channels);
        }
    }
    if (!parser.tags.empty()) {
        out.writePropertyName("tags", W::kEcmaArray);
        out.writeUInt32(static_cast<uint32_t>(parser.tags.size()));
        for (const MetadataTag& tag : parser.tags)
            writeTag(out, tag);
        // The tags are an ECMA array, so they need this end marker although their count was given.
        out.writeObjectEnd();
    }
    if (!parser.chapters.empty()) {
        out.writePropertyName("chapters", W::kStrictArray);
        out.writeUInt32(static_cast<uint32_t>(parser.chapters.size()));
        for (const Chapter& c : parser.chapters) {
            out.writeByte(W::kObject);
            out.writeNumberProperty("time",
                                    static_cast<double>(c.startTime) /
                                        static_cast<double>(Mp4BoxParser::kChapterUnitsPerSecond));
            out.writeStringProperty("title", c.title);
            out.writeObjectEnd();
        }
    }
    if (!parser.downloadRates.empty()) {
        out.writePropertyName("progressivedownloadinfo", W::kStrictArray);
        out.writeUInt32(static_cast<uint32_t>(parser.downloadRates.size()));
        for (const Mp4BoxParser::DownloadRate& r : parser.downloadRates) {
            out.writeByte(W::kObject);
            out.writeNumberProperty("rate", r.rate);
            out.writeNumberProperty("initialdelay", r.initialDelay);
            out.writeObjectEnd();
        }
    }
    out.writePropertyName("trackinfo", W::kStrictArray);
    // The count covers incomplete tracks too, so the loop below must not skip any; an element's
    // position is the parser's track index.
    out.writeUInt32(count);
    for (uint32_t i = 0; i < count; ++i) {
        const Mp4Track& t = *parser.track(i);
        out.writeByte(W::kObject);
        // Given in media time units, to be divided by the timescale beside it. The signed step
        // makes a 64-bit duration with all bits set come out as -1.
        out.writeNumberProperty("length",
                                static_cast<double>(static_cast<int64_t>(t.mediaDuration)));
        out.writeNumberProperty("timescale", t.mediaTimescale);
        if (t.language != 0) {
            char letters[3];
            languageText(t.language, letters);
            out.writeStringProperty("language", std::string_view(letters, 3));
        }
        // Only complete timed-text tracks get the detailed fields; the descriptions of other
        // tracks carry just their sample type.
        const bool timedText = t.text && parser.isTrackComplete(t);
        out.writePropertyName("sampledescription", W::kStrictArray);
        out.writeUInt32(static_cast<uint32_t>(t.descriptions.size()));
        for (const SampleEntry& d : t.descriptions) {
            out.writeByte(W::kObject);
            char buffer[8];
            out.writeString("sampletype", false);
            out.writeString(codeText(d.format, buffer), true);
            if (timedText) writeTextDescription(out, d);
            out.writeObjectEnd();
        }
        out.writeObjectEnd();
    }
    out.writeObjectEnd();
}

void buildOnTextData(const uint8_t* sample, uint32_t size, const Mp4Track& track,
                     Mp4AmfWriter& out) {
    out.writeString("onTextData", true);
    out.writeByte(W::kEcmaArray);
    out.writeUInt32(0);
    out.writeNumberProperty("trackid", track.trackId);
    const uint8_t* end = sample + size;
    SampleReader head(sample, end);
    const uint32_t length = head.u16();
    out.writeStringProperty("text", head.text(length));
    // Modifier times are divided by this, so a track without a timescale uses 1 and its times pass
    // through unscaled.
    const double timescale = track.mediaTimescale ? track.mediaTimescale : 1;
    // Skips the length field and the text, held to the sample size: a length of 100 in a 5-byte
    // sample gives 5, and no box is looked for. Keeping at within size is also what stops the
    // unsigned size - at from wrapping.
    uint64_t at = std::min<uint64_t>(size, 2 + uint64_t{length});
    while (size - at >= 8) {
        SampleReader r(sample + at, end);
        uint64_t boxSize = r.u32();
        const uint32_t type = r.u32();
        if (boxSize == 1) {
            if (size - at < 16) break;
            const uint64_t high = r.u32();
            const uint64_t wide = high << 32 | r.u32();
            boxSize = wide >= 8 ? wide - 8 : 0;
        }
        // A size of 0 would leave at unchanged and repeat the same box for ever, so the walk ends
        // here.
        if (boxSize == 0) break;
        // Written before the size is compared with what remains, so a last box that is cut short
        // still yields the fields it has.
        writeModifier(out, type, r, timescale);
        if (boxSize >= size - at) break;
        at += boxSize;
    }
    out.writeObjectEnd();
}

void buildOnXMPData(std::string_view xmp, Mp4AmfWriter& out) {
    out.writeString("onXMPData", true);
    out.writeByte(W::kEcmaArray);
    out.writeUInt32(0);
    out.writeStringProperty("data", xmp);
    out.writeObjectEnd();
}

bool buildAdditionalHeader(Mp4BoxParser& parser, Mp4AmfWriter& out) {
    const Mp4Track* found = nullptr;
    // Stops at the first match; protected tracks after it do not contribute to the message.
    for (uint32_t i = 0; i < parser.trackCount() && !found; ++i) {
        const Mp4Track& t = *parser.track(i);
        if (!parser.isTrackComplete(t) || t.descriptions.empty()) continue;
        const uint32_t format = t.descriptions.front().format;
        if (format == fourCc("encv") || format == fourCc("enca")) found = &t;
    }
    // Must stay ahead of the first write, so that a false result leaves the writer as it was.
    if (!found) return false;
    const ProtectionInfo& p = found->protection;
    // Leaves out a property whose value is empty instead of writing an empty string.
    const auto optional = [&out](std::string_view name, const std::string& value) {
        if (!value.empty()) out.writeStringProperty(name, value);
    };
    out.writeString("|AdditionalHeader", true);
    out.writeByte(W::kObject);
    out.writePropertyName("Encryption", W::kObject);
    out.writeNumberProperty("Version", p.headerVersion);
    out.writeStringProperty("Method", "Standard");
    out.writeNumberProperty("Flags", p.headerFlags);
    out.writePropertyName("Params", W::kObject);
    out.writeNumberProperty("Version", p.parameterVersion);
    optional("EncryptionAlgorithm", p.encryptionAlgorithm);
    out.writePropertyName("EncryptionParams", W::kObject);
    out.writeNumberProperty("keyLengh", p.keyLength);
    out.writeObjectEnd();
    out.writePropertyName("KeyInfo", W::kObject);
    out.writeStringProperty("subType", "APS");
    out.writePropertyName("APS_LICENSE", W::kObject);
    optional("license", p.license);
    optional("policy", p.policy);
    optional("edcData", p.edcData);
    optional("domain", p.domain);
    // The three ends close APS_LICENSE, KeyInfo and Params in that order, which puts the signature
    // properties directly in Encryption.
    out.writeObjectEnd();
    out.writeObjectEnd();
    out.writeObjectEnd();
    optional("SigFormat", p.signatureFormat);
    optional("Signature", p.signature);
    // Closes Encryption, then the message's outer object.
    out.writeObjectEnd();
    out.writeObjectEnd();
    return true;
}

} // namespace zym::mp4
