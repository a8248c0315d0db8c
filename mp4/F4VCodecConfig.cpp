/*
 * Parses AAC and AVC setup data into the values a recording needs to describe its tracks. For
 * audio, readAudioParameters takes the rate and channels either from the FLV tag byte or, for AAC,
 * from a configuration that is first parsed and then checked for usable types. For video, one
 * function walks length-prefixed NAL units to classify the first slice, and another rebuilds a
 * decoder configuration without start codes. The functions share no state; results go to the
 * caller's structures.
 */
#include "mp4/F4VCodecConfig.h"

#include "mp4/CBitstreamReader.h"

#include <algorithm>

namespace zym::mp4 {

namespace {

constexpr int32_t kFrequencies[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                      16000, 12000, 11025, 8000,  0,     0,     0,     0};

int32_t readFrequency(CBitstreamReader& r) {
    const uint32_t index = r.readBits(4);
    // Index 15 is an escape: the frequency itself follows in 24 bits, so the field takes 28 bits
    // instead of 4.
    if (index == 15) return static_cast<int32_t>(r.readBits(24));
    return kFrequencies[index];
}

// A program configuration element: the number of channel elements it lists.
int32_t readProgramConfig(CBitstreamReader& r) {
    r.skipBits(4 + 2 + 4); // element tag, object type, frequency index
    const uint32_t front = r.readBits(4);
    const uint32_t side = r.readBits(4);
    const uint32_t back = r.readBits(4);
    const uint32_t lfe = r.readBits(2);
    const uint32_t assoc = r.readBits(3);
    const uint32_t cc = r.readBits(4);
    if (r.readBit()) r.skipBits(4); // mono mixdown
    if (r.readBit()) r.skipBits(4); // stereo mixdown
    if (r.readBit()) r.skipBits(3); // matrix mixdown
    // Front, side, back and coupling entries take 5 bits each, the low-frequency and data entries
    // 4. They are skipped only to reach the comment and the fields after it.
    r.skipBits(uint64_t{front} * 5 + uint64_t{side} * 5 + uint64_t{back} * 5 + uint64_t{lfe} * 4 +
               uint64_t{assoc} * 4 + uint64_t{cc} * 5);
    r.alignToByte();
    r.skipBits(uint64_t{r.readBits(8)} * 8); // comment
    // A channel pair counts as one element. The sum is at most 15 + 15 + 15 + 3 = 48, below the 64
    // that checkAudioSpecificConfig allows.
    return static_cast<int32_t>(front + side + back + lfe);
}

// GASpecificConfig; false when the configuration is not usable.
bool readGaSpecificConfig(CBitstreamReader& r, AacConfig& c) {
    c.frameLengthFlag = static_cast<int32_t>(r.readBit());
    if (r.readBit()) r.skipBits(14); // core coder delay
    const bool extension = r.readBit() != 0;
    // Configuration 0 means that the layout is spelled out at this very place, so it must be read
    // before the fields below.
    if (c.channelConfiguration == 0) c.channelConfiguration = readProgramConfig(r);
    const int32_t type = c.objectType;
    if (type == 6 || type == 20) r.skipBits(3); // layer number
    if (extension) {
        if (type == 22) {
            c.subFrames = static_cast<int32_t>(r.readBits(5));
            c.layerLength = static_cast<int32_t>(r.readBits(11));
        }
        if (type == 17 || type == 19 || type == 20 || type == 23) r.skipBits(3);
        if (r.readBit()) return false; // extension flag 3
    }
    return true;
}

bool looksLikeAdts(uint32_t w) {
    // The first 32 bits of FF F1 50 80 pass: sync 0xFFF, layer 0, profile 1, index 4. The parser
    // then gets object type 2, 44100 Hz and 2 channels from them.
    const bool sync = (w >> 20) == 0xFFF;
    const uint32_t id = (w >> 19) & 1;
    const uint32_t layer = (w >> 17) & 3;
    const uint32_t profile = (w >> 14) & 3;
    const uint32_t index = (w >> 10) & 15;
    return sync && layer == 0 && !(id == 1 && profile == 3) && index <= 11;
}

} // namespace

int32_t aacFrequencyOfIndex(uint32_t index) noexcept {
    return index < 16 ? kFrequencies[index] : 0;
}

int parseAudioSpecificConfig(const uint8_t* bytes, int64_t size, AacConfig& c) {
    // The result is reset before the input is looked at, so a failed call never leaves an older
    // configuration marked as parsed.
    c = AacConfig{};
    if (!bytes || size <= 0) return 1;
    // Only the pointer is kept. The bytes must stay alive while checkAudioSpecificConfig may still
    // have to parse them.
    c.data = bytes;
    c.size = static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX));
    CBitstreamReader r(bytes, c.size);
    if (r.bitsLeft() >= 28 && looksLikeAdts(r.peek32())) {
        r.skipBits(16);
        // The header stores the object type minus one.
        c.objectType = static_cast<int32_t>(r.readBits(2)) + 1;
        c.frequency = kFrequencies[r.readBits(4)];
        r.skipBits(1);
        c.channelConfiguration = static_cast<int32_t>(r.readBits(3));
        c.sbr = -1;
        c.extensionFrequency = c.frequency;
    } else {
        c.objectType = static_cast<int32_t>(r.readBits(5));
        c.frequency = readFrequency(r);
        c.channelConfiguration = static_cast<int32_t>(r.readBits(4));
        // Type 5 wraps another type: the first frequency is the core's, then come the extension's
        // and the real object type. 2B 92 08 00 gives core 22050, extension 44100 and object type
        // 2.
        if (c.objectType == 5) {
            c.sbr = 1;
            c.extensionObjectType = 5;
            c.extensionFrequency = readFrequency(r);
            c.objectType = static_cast<int32_t>(r.readBits(5));
        } else {
            c.extensionFrequency = c.frequency;
        }
        const int32_t type = c.objectType;
        if ((type >= 1 && type <= 4) || type == 6 || type == 7) {
            if (!readGaSpecificConfig(r, c)) return -4;
        } else if (type == 17 || (type >= 19 && type <= 23)) {
            if (!readGaSpecificConfig(r, c)) return -4;
            // The error-resilient types carry two more bits here; values 2 and 3 are refused.
            const uint32_t ep = r.readBits(2);
            if (ep == 2 || ep == 3) return -4;
        } else if (type == 8 || type == 9 || (type >= 12 && type <= 16) ||
                   (type >= 24 && type <= 28)) {
            return -4;
        }
        // The extension may also be announced behind the core configuration, by an 11-bit mark and
        // a 5-bit type, hence the 16 bits. This is tried only if type 5 has not settled the
        // matter; a clear flag then sets sbr to 0, and extensionFrequency stays the core's.
        if (c.sbr == -1 && r.bitsLeft() >= 16 && (r.peek32() >> 21) == 0x2B7) {
            r.skipBits(11);
            c.extensionObjectType = static_cast<int32_t>(r.readBits(5));
            if (c.extensionObjectType == 5) {
                c.sbr = static_cast<int32_t>(r.readBit());
                if (c.sbr == 1) c.extensionFrequency = readFrequency(r);
            }
        }
    }
    // One test at the end covers all the reads above; the marker is set only after it.
    if (r.exhausted()) return -4;
    c.parsed = AacConfig::kParsedMarker;
    return 0;
}

int checkAudioSpecificConfig(AacConfig& c) {
    if (c.parsed != AacConfig::kParsedMarker) {
        // Parsing into a local leaves the caller's structure, with its data pointer, untouched on
        // failure.
        AacConfig parsed;
        if (parseAudioSpecificConfig(c.data, c.size, parsed) != 0) return -4;
        c = parsed;
    }
    const int32_t type = c.objectType;
    if (type != 1 && type != 2 && type != 5) return -4;
    if (c.frequency < 0) return -4;
    if (c.channelConfiguration < 0 || c.channelConfiguration > 64) return -4;
    return 0;
}

void readAudioParameters(uint32_t format, const uint8_t* payload, size_t size, AudioParameters& p) {
    if (!payload || size == 0) return;
    if (format == kSoundAac) {
        // Two FLV bytes and at least one byte of configuration are needed.
        if (size < 3) return;
        AacConfig c;
        if (parseAudioSpecificConfig(payload + 2, static_cast<int64_t>(size - 2), c) != 0 ||
            checkAudioSpecificConfig(c) != 0)
            return;
        p.sampleRate = static_cast<uint32_t>(c.sbr != -1 ? c.extensionFrequency : c.frequency);
        // Other channel counts leave channelCode as the caller had it.
        if (c.channelConfiguration == 1) p.channelCode = AudioParameters::kMono;
        if (c.channelConfiguration == 2) p.channelCode = AudioParameters::kStereo;
        return;
    }
    static constexpr uint32_t kRates[4] = {5500, 11000, 22050, 44100};
    const uint8_t b = payload[0];
    // 0x2F, for example, has rate bits 3, size bit 1 and channel bit 1: 44100 Hz, 16-bit, stereo.
    // The formats below have a rate that these two bits cannot express, so it replaces the
    // table's.
    p.sampleRate = kRates[(b >> 2) & 3];
    if (format == kSoundNellymoser8kMono) p.sampleRate = 8000;
    if (format == kSoundNellymoser16kMono || format == kSoundSpeex) p.sampleRate = 16000;
    p.sampleSizeCode = (b & 2) ? 2 : 1;
    p.channelCode = (b & 1) ? AudioParameters::kStereo : AudioParameters::kMono;
    if (format == kSoundNellymoser8kMono || format == kSoundNellymoser16kMono)
        p.channelCode = AudioParameters::kMono;
}

uint32_t readUnsignedExpGolomb(const uint8_t* data, size_t size, uint32_t& bits) {
    CBitstreamReader r(data, size);
    r.skipBits(bits);
    uint32_t zeros = 0;
    // The cap at 32 ends a long run of zeros and keeps the shift below within 32 bits.
    while (zeros < 32 && r.readBit() == 0)
        ++zeros;
    bits = 2 * zeros + 1;
    if (zeros >= 32) return UINT32_MAX;
    const uint32_t tail = zeros ? r.readBits(zeros) : 0;
    // For 00101 there are two zeros and the tail 01, so the value is 3 + 1 = 4 and the length 5.
    return (1u << zeros) - 1 + tail;
}

int classifyAvcSlice(const uint8_t* data, size_t size, uint32_t n) {
    if (!data || n < 1 || n > 4) return kSliceNone;
    size_t pos = 0;
    for (;;) {
        // pos never passes size, so the subtraction cannot wrap; n + 1 bytes cover the length and
        // the unit's first byte.
        if (size - pos < n + 1) return kSliceNone;
        uint32_t length = 0;
        for (uint32_t i = 0; i < n; ++i)
            length = length << 8 | data[pos + i];
        pos += n;
        const size_t left = size - pos;
        const uint32_t unitType = data[pos] & 0x1F;
        if (unitType == 5) return kSliceIdr;
        if (unitType == 1) {
            // The slice header, within both the unit and the data.
            const size_t header = std::min<size_t>(length, left);
            const uint8_t* p = data + pos + 1;
            const size_t available = header > 0 ? header - 1 : 0;
            uint32_t bits = 0;
            readUnsignedExpGolomb(p, available, bits); // first_mb_in_slice
            // bits now holds the first code's length, which is also the offset of the second
            // because the first began at 0. A third read would have to add the lengths up.
            const uint32_t sliceType = readUnsignedExpGolomb(p, available, bits);
            if (sliceType >= 10) return kSliceNone;
            static constexpr int kClasses[5] = {kSliceP, kSliceB, kSliceI, kSliceSp, kSliceSi};
            return kClasses[sliceType % 5];
        }
        // Units of other types are stepped over; one that reaches or passes the end leaves nothing
        // to look at.
        if (length >= left) return kSliceNone;
        pos += length;
    }
}

uint32_t avcNalLengthSize(const uint8_t* record, size_t size) noexcept {
    if (!record || size < 5) return 4;
    return (record[4] & 3u) + 1;
}

bool normaliseAvcConfiguration(const uint8_t* record, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    if (!record || size < 6) return false;
    out.assign(record, record + 6);
    size_t pos = 6;
    bool changed = false;
    const auto copySet = [&](bool sps) {
        if (size - pos < 2) return false;
        uint32_t length = uint32_t{record[pos]} << 8 | record[pos + 1];
        pos += 2;
        if (length > size - pos) return false;
        const uint8_t* unit = record + pos;
        pos += length;
        // A 14-byte unit that begins with 00 00 00 01 is written as length 10 and its last 10
        // bytes.
        if (length >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) {
            unit += 4;
            length -= 4;
            changed = true;
        }
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
        out.insert(out.end(), unit, unit + length);
        if (sps) {
            // With several sequence parameter sets, the last one long enough decides profile and
            // level.
            if (length > 1) out[1] = unit[1];
            if (length > 3) out[3] = unit[3];
        }
        return true;
    };
    const uint32_t spsCount = record[5] & 0x1F;
    for (uint32_t i = 0; i < spsCount; ++i)
        if (!copySet(true)) {
            out.clear();
            return false;
        }
    // A record may end right after the sequence sets; there is then no picture set count to copy.
    if (pos < size) {
        const uint32_t ppsCount = record[pos];
        out.push_back(record[pos++]);
        for (uint32_t i = 0; i < ppsCount; ++i)
            if (!copySet(false)) {
                out.clear();
                return false;
            }
    }
    // Bytes behind the picture sets are carried over unchanged.
    out.insert(out.end(), record + pos, record + size);
    // A differing profile or level alone does not count as a change; out is emptied and the caller
    // keeps its own record.
    if (!changed) out.clear();
    return changed;
}

} // namespace zym::mp4
