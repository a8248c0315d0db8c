#pragma once
#include "mp4/F4VCodecConfig.h"
#include "mp4/QuilletBoxes.h"
#include "mp4/RecordingLog.h"

#include <cstdint>
#include <string>

// The sample descriptions (stsd entries) and handler names the recording writer makes for
// its tracks, and the filter that decides which data messages it records.
namespace zym::mp4 {

// Log texts of the description makers and the filter.
inline constexpr const char* kAvcRecordTooLongText =
    "Received AVCDecoderConfigRecord of unsupported length";
inline constexpr const char* kAacConfigTooLongText =
    "Received Audio Specific Config of unsupported length";
inline constexpr const char* kStsdFullText = "No Space left in the stsd box";
inline constexpr const char* kTextDataDroppedText = "OnTextData packet has been dropped";
inline constexpr const char* kImageDataDroppedText = "OnImageData packet has been dropped";
inline constexpr const char* kDataHandlerName = "Timed Metadata Handler";

// The handler name of a track's first description; null for a codec not recorded.
const char* videoHandlerName(uint32_t codec) noexcept;
const char* audioHandlerName(uint32_t soundFormat) noexcept;
// The sample entry type of a codec; 0 for one not recorded.
uint32_t videoEntryType(uint32_t codec) noexcept;
uint32_t audioEntryType(uint32_t soundFormat) noexcept;

// Each maker takes the stsd's next free entry and fills it: the entry's 0-based index, or
// -1 (logged at level 3) when the codec is not recorded, the configuration is too long or
// the stsd has no free slot. The caller rewrites the stsd.
int addVideoDescription(Quillet_New::SampleDescriptionBox& stsd, uint32_t codec, uint16_t width,
                        uint16_t height, const uint8_t* avcRecord, uint32_t recordLength,
                        IRecordingLog* log);
int addAudioDescription(Quillet_New::SampleDescriptionBox& stsd, uint32_t soundFormat,
                        const AudioParameters& parameters, const uint8_t* aacConfig,
                        uint32_t configLength, IRecordingLog* log);
int addDataDescription(Quillet_New::SampleDescriptionBox& stsd, bool amf3, IRecordingLog* log);

// What the filter made of a data message.
struct DataMessageVerdict {
    bool record = false;
    bool haveWidth = false; // onMetaData named a width
    bool haveHeight = false;
    int32_t width = 0;
    int32_t height = 0;
    bool haveXmp = false; // onXMPData carried a "data" string
    std::string xmp;
};

// Decodes the message body (type 18 AMF0, 15 AMF3) and decides. Dropped text and image
// data are logged at level 2.
DataMessageVerdict filterDataMessage(int type, const uint8_t* payload, size_t size,
                                     IRecordingLog* log);

} // namespace zym::mp4
