// libFuzzer target over the recording writer's codec configuration readers and its data
// message filter: every reader sees the same input, and the last byte chooses the NAL
// length size and the exp-Golomb offset. No input may crash or read outside its bytes.

#include "mp4/F4VCodecConfig.h"
#include "mp4/F4VSampleDescriptions.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace zym::mp4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t options = size ? data[size - 1] : 0;

    AacConfig aac;
    if (parseAudioSpecificConfig(data, static_cast<int64_t>(size), aac) == 0) {
        checkAudioSpecificConfig(aac);
        if (aac.channelConfiguration < 0) std::abort();
    }
    for (uint32_t format : {kSoundMp3, kSoundNellymoser8kMono, kSoundSpeex, kSoundAac}) {
        AudioParameters p;
        readAudioParameters(format, data, size, p);
    }

    const int sliceClass = classifyAvcSlice(data, size, (options & 3) + 1u);
    if (sliceClass < kSliceIdr || sliceClass > kSliceNone) std::abort();
    uint32_t bits = options >> 3;
    readUnsignedExpGolomb(data, size, bits);

    std::vector<uint8_t> record;
    if (normaliseAvcConfiguration(data, size, record)) {
        if (record.size() >= size) std::abort(); // a start code was dropped
    }
    avcNalLengthSize(data, size);

    // The writer's use of what it read: descriptions from the input as configuration.
    Quillet_New::SampleDescriptionBox video;
    video.reserve(1, Quillet_New::fourCc("vide"));
    addVideoDescription(video, kVideoAvc, 320, 240, data, static_cast<uint32_t>(size), nullptr);
    video.totalSize();
    Quillet_New::SampleDescriptionBox audio;
    audio.reserve(1, Quillet_New::fourCc("soun"));
    AudioParameters parameters;
    readAudioParameters(kSoundAac, data, size, parameters);
    addAudioDescription(audio, kSoundAac, parameters, data, static_cast<uint32_t>(size), nullptr);
    audio.totalSize();

    const DataMessageVerdict amf0 = filterDataMessage(18, data, size, nullptr);
    const DataMessageVerdict amf3 = filterDataMessage(15, data, size, nullptr);
    if (amf0.xmp.size() > size || amf3.xmp.size() > size) std::abort();
    return 0;
}
