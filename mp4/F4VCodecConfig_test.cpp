/*
 * Checks the bit-level parsers for audio and video codec configuration against small hand-made
 * byte sequences. The table-driven tests pass rows of input through one parsing function and
 * compare its return value or the structure it filled, with labels in the failure messages to find
 * the row. Truncated, empty and inconsistent input sits beside the valid rows, because the
 * expected answer there is a defined result or an error code. BitWriter builds the one
 * configuration that is easier to state field by field than in hex.
 */
#include "mp4/CBitstreamReader.h"
#include "mp4/F4VCodecConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zym::mp4;
using Bytes = std::vector<uint8_t>;

namespace {

// Writes bits, most significant first.
struct BitWriter {
    // Appends the low n bits of value. A zero byte is pushed when the bit count reaches a multiple
    // of 8, so bytes.back() exists and just the one bits have to be set. With n = 0 nothing is
    // written.
    void put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bits % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
            ++bits;
        }
    }
    Bytes bytes;
    size_t bits = 0;
};

} // namespace

// After 101 is read from A5 0F, 13 real bits remain: 00101 00001111. peek32 fills the other 19
// with ones, which gives 0x287FFFFF. Using up the last bit exactly does not count as exhausted;
// reading or skipping beyond it does.
TEST(CBitstreamReader, ReadsPastTheEndAsOnes) {
    const Bytes b = {0xA5, 0x0F};
    CBitstreamReader r(b.data(), b.size());
    EXPECT_EQ(r.readBits(3), 5u);
    EXPECT_EQ(r.peek32(), 0x287FFFFFu) << "read bit by bit past the end";
    EXPECT_EQ(r.readBits(5), 5u);
    EXPECT_FALSE(r.exhausted()) << "a peek leaves the reader as it was";
    EXPECT_EQ(r.peek32(), 0x0FFFFFFFu);
    EXPECT_EQ(r.readBits(8), 0x0Fu);
    EXPECT_EQ(r.bitsLeft(), 0u);
    EXPECT_FALSE(r.exhausted());
    EXPECT_EQ(r.readBits(4), 0xFu);
    EXPECT_TRUE(r.exhausted());

    CBitstreamReader s(b.data(), b.size());
    s.skipBits(100);
    EXPECT_TRUE(s.exhausted());
    EXPECT_EQ(s.bitsLeft(), 0u);
    // A null pointer counts as no data even with a size of 5, so the first bit is already a filler
    // one.
    CBitstreamReader none(nullptr, 5);
    EXPECT_EQ(none.readBit(), 1u);
    EXPECT_TRUE(none.exhausted());
}

TEST(F4VCodecConfig, AudioSpecificConfigs) {
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        int32_t objectType, frequency, channels, sbr, extensionFrequency;
    };
    // Channel configuration 0 with a program configuration element of 1 front, 1 back and
    // 1 LFE element.
    BitWriter pce;
    // Object type 2 in 5 bits, frequency index 4 (44100) in 4 bits, then channel configuration 0,
    // which makes the parser take the channel count from the element that follows: 1 + 1 + 1 = 3.
    pce.put(2, 5);
    pce.put(4, 4);
    pce.put(0, 4);
    pce.put(0, 3); // GA: frame length, core coder, extension
    pce.put(0, 4); // element tag
    pce.put(1, 2);
    pce.put(4, 4);
    pce.put(1, 4); // front
    pce.put(0, 4); // side
    pce.put(1, 4); // back
    pce.put(1, 2); // lfe
    pce.put(0, 3);
    pce.put(0, 4);
    pce.put(0, 3); // no mixdowns
    pce.put(1, 5);
    pce.put(0, 5);
    pce.put(0, 4);
    // Pads to a byte boundary before the comment. The fields above add up to 64 bits, so here the
    // width is (8 - 0) % 8 = 0 and no byte is added.
    pce.put(0, (8 - pce.bits % 8) % 8);
    pce.put(2, 8); // comment of two bytes
    pce.put(0x4142, 16);
    // Dropping the last byte leaves one byte of a comment announced as two, and the parser must
    // answer -4.
    Bytes pceCut = pce.bytes;
    pceCut.resize(pceCut.size() - 1);

    // Worked row: 12 10 is 00010 0100 0010 000, so type 2, index 4 (44100) and 2 channels. In 2B
    // 11 88 the type 5 is followed by index 6 (24000), 2 channels, extension index 3 (48000) and
    // the inner type 2, which is why objectType is 2 and sbr is 1.
    const std::vector<Case> cases = {
        {"AAC LC 44100 stereo", {0x12, 0x10}, 0, 2, 44100, 2, -1, 44100},
        {"AAC LC 22050 mono", {0x13, 0x88}, 0, 2, 22050, 1, -1, 22050},
        {"ADTS header", {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC}, 0, 2, 44100, 2, -1, 44100},
        {"explicit SBR", {0x2B, 0x11, 0x88, 0x00}, 0, 2, 24000, 2, 1, 48000},
        {"SBR signalled after the configuration",
         {0x13, 0x90, 0x56, 0xE5, 0x98},
         0,
         2,
         22050,
         2,
         1,
         48000},
        {"explicit frequency", {0x17, 0x80, 0x5D, 0xC0, 0x10}, 0, 2, 0xBB80, 2, -1, 0xBB80},
        {"program configuration", pce.bytes, 0, 2, 44100, 3, -1, 44100},
        {"program configuration cut short", pceCut, -4, 2, 44100, 3, -1, 44100},
        {"CELP is refused", {0x40, 0x10}, -4, 8, 44100, 2, -1, 44100},
        {"ER AAC LD with error protection 2", {0xBA, 0x10, 0x80}, -4, 23, 44100, 2, -1, 44100},
        {"ER AAC with extension flag 3", {0x8A, 0x11, 0x10}, -4, 17, 44100, 2, -1, 44100},
        {"one byte", {0x12}, -4, 2, 44100, 0, -1, 44100},
        {"nothing", {}, 1, 0, 0, 0, -1, 0},
    };
    for (const Case& c : cases) {
        AacConfig config;
        const int result = parseAudioSpecificConfig(c.bytes.empty() ? nullptr : c.bytes.data(),
                                                    static_cast<int64_t>(c.bytes.size()), config);
        EXPECT_EQ(result, c.result) << c.name;
        // Rows with a nonzero result are judged by the return code alone; their remaining columns
        // are not compared.
        if (result != 0) continue;
        EXPECT_EQ(config.parsed, AacConfig::kParsedMarker) << c.name;
        EXPECT_EQ(config.objectType, c.objectType) << c.name;
        EXPECT_EQ(config.frequency, c.frequency) << c.name;
        EXPECT_EQ(config.channelConfiguration, c.channels) << c.name;
        EXPECT_EQ(config.sbr, c.sbr) << c.name;
        EXPECT_EQ(config.extensionFrequency, c.extensionFrequency) << c.name;
        EXPECT_EQ(checkAudioSpecificConfig(config), 0) << c.name;
    }

    // Here data and size are set by hand and nothing has been parsed, so the check has to run the
    // parser itself and fill objectType.
    AacConfig unparsed;
    const Bytes main = {0x0A, 0x10}; // object type 1 (main)
    unparsed.data = main.data();
    unparsed.size = 2;
    EXPECT_EQ(checkAudioSpecificConfig(unparsed), 0) << "parsed on demand";
    EXPECT_EQ(unparsed.objectType, 1);
    const Bytes ltp = {0x22, 0x10}; // object type 4 parses but is not usable
    AacConfig c4;
    EXPECT_EQ(parseAudioSpecificConfig(ltp.data(), 2, c4), 0);
    EXPECT_EQ(checkAudioSpecificConfig(c4), -4);
}

// In 2F the low four bits are 11 1 1: rate 3 (44100), 16-bit and stereo, expected as {3, 2,
// 44100}. The 8 kHz and 16 kHz Nellymoser rows and the Speex row get their rate and mono from the
// format, whatever those bits say.
TEST(F4VCodecConfig, AudioParameters) {
    struct Case {
        const char* name;
        uint32_t format;
        Bytes payload;
        AudioParameters expected;
    };
    // Each row begins from these values. The unusable, short and empty payloads expect them back
    // unchanged, which shows that a failed read leaves the caller's parameters alone.
    const AudioParameters start{AudioParameters::kStereo, 2, 11000};
    const std::vector<Case> cases = {
        {"MP3 44 kHz 16-bit stereo", kSoundMp3, {0x2F}, {3, 2, 44100}},
        {"MP3 11 kHz 8-bit mono", kSoundMp3, {0x24}, {4, 1, 11000}},
        {"MP3 5.5 kHz", kSoundMp3, {0x20}, {4, 1, 5500}},
        {"Nellymoser 8 kHz mono", kSoundNellymoser8kMono, {0x53}, {4, 2, 8000}},
        {"Nellymoser 16 kHz mono", kSoundNellymoser16kMono, {0x4F}, {4, 2, 16000}},
        {"Nellymoser", kSoundNellymoser, {0x6D}, {3, 1, 44100}},
        {"Speex", kSoundSpeex, {0xB2}, {4, 2, 16000}},
        {"AAC stereo", kSoundAac, {0xAF, 0x00, 0x12, 0x10}, {3, 2, 44100}},
        {"AAC mono", kSoundAac, {0xAF, 0x00, 0x13, 0x88}, {4, 2, 22050}},
        {"AAC with SBR", kSoundAac, {0xAF, 0x00, 0x2B, 0x11, 0x88, 0x00}, {3, 2, 48000}},
        {"AAC unusable", kSoundAac, {0xAF, 0x00, 0x40, 0x10}, start},
        {"AAC too short", kSoundAac, {0xAF, 0x00}, start},
        {"empty", kSoundMp3, {}, start},
    };
    for (const Case& c : cases) {
        AudioParameters p = start;
        readAudioParameters(c.format, c.payload.data(), c.payload.size(), p);
        EXPECT_EQ(p, c.expected) << c.name;
    }
}

// A code of n zeros, a one and n more bits has the value 2^n - 1 plus those bits. The row 01 FF at
// offset 4 reads 0001111: 7 + 7 = 14 in 7 bits.
TEST(F4VCodecConfig, ExpGolombReadsStayInTheirBytes) {
    struct Case {
        Bytes bytes;
        uint32_t offset;
        uint32_t value;
        uint32_t length;
    };
    // Missing bits read as ones, so a single 00 byte gives 8 zeros, a one and 8 ones: 255 + 255 =
    // 510 in 17 bits. Four zero bytes give a value too large for 32 bits, expected as UINT32_MAX
    // with length 65.
    const std::vector<Case> cases = {
        {{0x80}, 0, 0, 1},  {{0x40}, 0, 1, 3},
        {{0x60}, 0, 2, 3},  {{0x08, 0x00}, 0, 15, 9},
        {{0x20}, 1, 1, 3},  {{0x01, 0xFF}, 4, 14, 7},
        {{}, 0, 0, 1},      {{0x00}, 0, 510, 17},
        {{0xFF}, 40, 0, 1}, {{0, 0, 0, 0}, 0, UINT32_MAX, 65},
    };
    for (const Case& c : cases) {
        // This argument goes in as the bit offset and comes back as the length of the code, not as
        // the next offset.
        uint32_t bits = c.offset;
        EXPECT_EQ(readUnsignedExpGolomb(c.bytes.data(), c.bytes.size(), bits), c.value)
            << c.bytes.size() << " bytes at " << c.offset;
        EXPECT_EQ(bits, c.length);
    }
}

// The byte after the unit header holds two codes. For 9C, 1 00111 00, the first is 0 and the
// second 6, so the slice is B. Types 5 to 9 repeat 0 to 4, and 10 is out of range.
TEST(F4VCodecConfig, SliceClasses) {
    struct Case {
        const char* name;
        Bytes data;
        uint32_t lengthSize;
        int expected;
    };
    // A slice header cut off by the data or by its unit's length reads as ones, hence type 0 and
    // P. The row with two zero bytes after a one-byte unit shows that the unit's length is the
    // limit, not the end of the buffer.
    const std::vector<Case> cases = {
        {"IDR", {0, 0, 0, 2, 0x65, 0x88}, 4, kSliceIdr},
        {"P", {0, 0, 0, 2, 0x41, 0xC0}, 4, kSliceP},
        {"B", {0, 0, 0, 2, 0x41, 0xA0}, 4, kSliceB},
        {"B (type 6)", {0, 0, 0, 2, 0x01, 0x9C}, 4, kSliceB},
        {"I (type 7)", {0, 0, 0, 2, 0x21, 0x88}, 4, kSliceI},
        {"SP", {0, 0, 0, 2, 0x41, 0x90}, 4, kSliceSp},
        {"SI (type 9)", {0, 0, 0, 2, 0x41, 0x8A}, 4, kSliceSi},
        {"slice type 10", {0, 0, 0, 2, 0x41, 0x8B}, 4, kSliceNone},
        {"SEI and SPS only", {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x67, 0x42}, 4, kSliceNone},
        {"AUD, then IDR", {0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x65}, 4, kSliceIdr},
        {"two-byte lengths", {0, 2, 0x65, 0x88}, 2, kSliceIdr},
        {"one-byte lengths, P", {2, 0x41, 0xC0}, 1, kSliceP},
        {"slice header past the data", {0, 0, 0, 9, 0x41}, 4, kSliceP},
        {"slice header past its unit", {0, 0, 0, 1, 0x41, 0x00, 0x00}, 4, kSliceP},
        {"fewer bytes than a length", {0, 0, 0}, 4, kSliceNone},
        {"unit running past the end", {0, 0, 0, 0x7F, 0x06}, 4, kSliceNone},
        {"empty", {}, 4, kSliceNone},
        {"bad length size", {0, 0, 0, 2, 0x65, 0x88}, 5, kSliceNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classifyAvcSlice(c.data.data(), c.data.size(), c.lengthSize), c.expected)
            << c.name;
}

// The four-byte start codes inside the sets are removed and their lengths corrected, 8 to 4 and 5
// to 1. Profile and level in the header then come from the SPS: 42 becomes 4D and 1E becomes 1F.
TEST(F4VCodecConfig, AvcRecordNormalisation) {
    const Bytes withStartCodes = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0,    8, 0, 0,
                                  0, 1,    0x67, 0x4D, 0x40, 0x1F, 1,    0, 5, 0,
                                  0, 0,    1,    0x68, 0xFD, 0xF8, 0xF8, 0};
    Bytes out;
    ASSERT_TRUE(normaliseAvcConfiguration(withStartCodes.data(), withStartCodes.size(), out));
    EXPECT_EQ(out, (Bytes{1,    0x4D, 0xC0, 0x1F, 0xFF, 0xE1, 0,    4,    0x67, 0x4D,
                          0x40, 0x1F, 1,    0,    1,    0x68, 0xFD, 0xF8, 0xF8, 0}));
    EXPECT_EQ(avcNalLengthSize(out.data(), out.size()), 4u);

    const Bytes clean = {1, 0x42, 0xC0, 0x1E, 0xFD, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68};
    // False means that the caller should keep its own record. The output vector, still filled by
    // the call before, must come back empty.
    EXPECT_FALSE(normaliseAvcConfiguration(clean.data(), clean.size(), out));
    EXPECT_TRUE(out.empty());
    // The low two bits of the fifth byte plus one give the length size: FD gives 1 + 1 = 2, and FF
    // above gives 4.
    EXPECT_EQ(avcNalLengthSize(clean.data(), clean.size()), 2u);

    Bytes overrun = withStartCodes;
    overrun[7] = 0xF0; // SPS length past the record
    EXPECT_FALSE(normaliseAvcConfiguration(overrun.data(), overrun.size(), out));
    Bytes ppsOverrun = withStartCodes;
    ppsOverrun[18] = 0x40;
    EXPECT_FALSE(normaliseAvcConfiguration(ppsOverrun.data(), ppsOverrun.size(), out));
    Bytes manySps = withStartCodes;
    manySps[5] = 0xFF; // 31 sets announced
    EXPECT_FALSE(normaliseAvcConfiguration(manySps.data(), manySps.size(), out));
    // Five bytes end before the SPS count, so there is nothing to normalise.
    EXPECT_FALSE(normaliseAvcConfiguration(withStartCodes.data(), 5, out));
    EXPECT_FALSE(normaliseAvcConfiguration(nullptr, 0, out));
    EXPECT_EQ(avcNalLengthSize(nullptr, 0), 4u);
}
