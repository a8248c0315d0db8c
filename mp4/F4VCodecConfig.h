#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Readers of the codec configurations that the recording writer describes its tracks
// from. Every read is bounded by the bytes given.
namespace zym::mp4 {

// FLV sound formats (the high nibble of an audio tag's first byte).
enum FlvSoundFormat : uint32_t {
    kSoundMp3 = 2,
    kSoundNellymoser16kMono = 4,
    kSoundNellymoser8kMono = 5,
    kSoundNellymoser = 6,
    kSoundAac = 10,
    kSoundSpeex = 11,
};

// FLV video codecs (the low nibble of a video tag's first byte).
enum FlvVideoCodec : uint32_t {
    kVideoH263 = 2,
    kVideoVp6 = 4,
    kVideoVp6Alpha = 5,
    kVideoAvc = 7,
};

// An AudioSpecificConfig (or ADTS header) as parsed.
struct AacConfig {
    static constexpr int32_t kParsedMarker = 0xFF00;
    int32_t parsed = 0;
    int32_t objectType = 0;
    int32_t frequency = 0;
    int32_t channelConfiguration = 0;
    int32_t sbr = -1; // -1 not signalled
    int32_t extensionObjectType = 0;
    int32_t extensionFrequency = 0;
    int32_t frameLengthFlag = 0;
    int32_t subFrames = 0;
    int32_t layerLength = 0;
    uint32_t size = 0;
    const uint8_t* data = nullptr;
};

// 0, 1 (no input) or -4 (not usable).
int parseAudioSpecificConfig(const uint8_t* bytes, int64_t size, AacConfig& config);
// 0 when usable, else -4; parses first when not yet parsed.
int checkAudioSpecificConfig(AacConfig& config);

// The sampling frequency of a table index; 0 for 12 and above.
int32_t aacFrequencyOfIndex(uint32_t index) noexcept;

// The container's audio parameters.
struct AudioParameters {
    static constexpr uint32_t kStereo = 3;
    static constexpr uint32_t kMono = 4;
    uint32_t channelCode = 0;    // kStereo or kMono
    uint32_t sampleSizeCode = 0; // 2 for 16-bit, 1 for 8-bit
    uint32_t sampleRate = 0;     // Hz
    bool operator==(const AudioParameters&) const = default;
};

// Updates the parameters from an audio message's payload (its first byte; for AAC the
// AudioSpecificConfig after the two FLV bytes, when usable). Nothing for an empty payload.
void readAudioParameters(uint32_t soundFormat, const uint8_t* payload, size_t size,
                         AudioParameters& parameters);

// Classes of the first slice of an AVC sample.
enum AvcSliceClass : int {
    kSliceIdr = 0,
    kSliceP = 1,
    kSliceB = 2,
    kSliceI = 3,
    kSliceSp = 4,
    kSliceSi = 5,
    kSliceNone = 6,
};

// The class of the NAL units after the 5-byte FLV AVC header, with n-byte lengths.
int classifyAvcSlice(const uint8_t* data, size_t size, uint32_t nalLengthSize);

// An unsigned exp-Golomb code at the bit offset of the bytes; bits in: the offset, out:
// the length of the code. Bits past the data read as 1.
uint32_t readUnsignedExpGolomb(const uint8_t* data, size_t size, uint32_t& bits);

// Rebuilds an AVC decoder configuration record without start codes in front of its
// parameter sets, taking profile and level from the sequence parameter set. True (and
// out filled) only when a start code was dropped; a record whose lengths run past its
// end is left as it came.
bool normaliseAvcConfiguration(const uint8_t* record, size_t size, std::vector<uint8_t>& out);

// (record byte 4 & 3) + 1; 4 for a record shorter than 5 bytes.
uint32_t avcNalLengthSize(const uint8_t* record, size_t size) noexcept;

} // namespace zym::mp4
