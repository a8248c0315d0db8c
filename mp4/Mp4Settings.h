#pragma once
#include <cstdint>
#include <string>

namespace zym::mp4 {

// The host's configuration as the module asks it: copies the value of a key,
// NUL-terminated, into the size-byte buffer. 0: copied; n > 0: the buffer is too small and
// the value needs n bytes; negative: no such key.
class IMp4ConfigSource {
public:
    virtual ~IMp4ConfigSource() = default;
    virtual int getConfig(const char* key, char* buffer, uint32_t size) = 0;
    // A notice for the host's log (UTF-8).
    virtual void notice(const char* text) = 0;
    // A failure for the host's log (UTF-8): the recording writer's refusals.
    virtual void failure(const char* text) { notice(text); }
};

// Configuration keys of the module.
inline constexpr const char* kMp4KeyDeprecatedReadSize = "Mp4AutoBufferReadSize";
inline constexpr const char* kMp4KeyVideoReadSize = "Mp4/Playback/VideoAutoBufferReadSize";
inline constexpr const char* kMp4KeyAudioReadSize = "Mp4/Playback/AudioAutoBufferReadSize";
inline constexpr const char* kMp4KeyOtherReadSize = "Mp4/Playback/OtherAutoBufferReadSize";
inline constexpr const char* kMp4KeyEnableAggregation = "Mp4/Playback/EnableAggMsgs";
inline constexpr const char* kMp4KeyMaxAggregateSize = "Mp4/Playback/MaxAggMsgSize";
inline constexpr const char* kMp4KeyMaxTracks = "Mp4/Playback/MaxTracks";
inline constexpr const char* kMp4KeyMaxSampleSize = "Mp4/Playback/MaxSampleSize";
inline constexpr const char* kMp4KeyAnyAvcProfile = "Mp4/Playback/AllowAnyAVCProfile";
inline constexpr const char* kMp4KeyAnyAacProfile = "Mp4/Playback/AllowAnyAACProfile";
inline constexpr const char* kMp4KeyMaxEditEntries = "Mp4/Recording/MaxELSTEntries";
inline constexpr const char* kMp4KeyMaxDataDescriptions = "Mp4/Recording/MaxDataSampleDescriptions";
inline constexpr const char* kMp4KeyMaxAudioDescriptions =
    "Mp4/Recording/MaxAudioSampleDescriptions";
inline constexpr const char* kMp4KeyMaxVideoDescriptions =
    "Mp4/Recording/MaxVideoSampleDescriptions";

// Bounds of the configured values.
inline constexpr uint32_t kMp4MinReadSize = 1024;
inline constexpr uint32_t kMp4MaxSampleSizeBound = 16777216;
// Ceilings of the recording limits: every slot is reserved in the moov of each recording
// (12 bytes an edit-list entry, about 1.1 KB a video sample description). A larger value
// is used as its ceiling, with a notice.
inline constexpr uint32_t kMp4MaxEditEntriesCeiling = 1000;
inline constexpr uint32_t kMp4MaxDescriptionsCeiling = 100;

// The text logged when the deprecated read-ahead key is in use.
inline constexpr const char* kMp4DeprecatedReadSizeNotice =
    "Using deprecated Mp4AutoBufferReadSize.  Use instead specific video/audio/other configs.  "
    "Splitting evenly into vid/aud/other auto buffers.";

// The checker's options, filled by the checker only; the parser reads showWarnings,
// warningsAsErrors and verbose.
struct Mp4CheckerOptions {
    bool showWarnings = false;
    bool warningsAsErrors = false;
    bool fixMetadata = false;
    bool fixVideoStall = false;
    bool verbose = false;
    uint32_t durationMargin = 2;
};

// The module's settings record, copied into the file reader, the parser, the stream
// context and the recording writer.
struct Mp4Settings {
    uint32_t videoReadSize = 153600;
    uint32_t audioReadSize = 51200;
    uint32_t otherReadSize = 1024;
    bool aggregationEnabled = true;
    uint32_t maxAggregateSize = 65536;
    uint32_t maxTracks = 64;
    uint32_t maxSampleSize = 4194304;
    bool allowAnyAvcProfile = false;
    bool allowAnyAacProfile = false;
    uint32_t maxEditEntries = 100;
    uint32_t maxDataDescriptions = 10;
    uint32_t maxAudioDescriptions = 10;
    uint32_t maxVideoDescriptions = 10;
    Mp4CheckerOptions checker;

    // Overrides the defaults with the values the source has, within their bounds; a value
    // that is out of range or not a number leaves the field alone.
    void readConfig(IMp4ConfigSource& source);
};

// The value of a key: false when the key is absent or the source fails.
bool readMp4ConfigValue(IMp4ConfigSource& source, const char* key, std::string& value);
// A decimal value into field when it lies in [minimum, maximum]; a negative number counts
// as 0. False when the field was left alone.
bool readMp4ConfigUInt(IMp4ConfigSource& source, const char* key, uint32_t& field, uint32_t minimum,
                       uint32_t maximum);
// A decimal value into field, a negative number counting as 0; a value above the ceiling
// sets the ceiling and gives a notice. False when the field was left alone.
bool readMp4ConfigCeiled(IMp4ConfigSource& source, const char* key, uint32_t& field,
                         uint32_t ceiling);
// Exact and case-sensitive: "true" turns a false field on, "false" a true one off.
bool readMp4ConfigBool(IMp4ConfigSource& source, const char* key, bool& field);

} // namespace zym::mp4
