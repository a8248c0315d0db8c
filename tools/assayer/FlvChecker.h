#pragma once
#include "tools/assayer/FlvReader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class XoDataArray;

// FLV layout: a 9-byte header ("FLV", version, flags, data offset), then at the data
// offset a back pointer of 0, then tags: an 11-byte header, the data and a back pointer
// holding data size + 11. Numbers are big-endian.
constexpr size_t kFlvTagHeaderSize = 11;
constexpr size_t kFlvBackPointerSize = 4;
constexpr uint32_t kFlvMaxDataSize = 0xFFFFFF;
constexpr uint8_t kFlvFlagVideo = 0x01;
constexpr uint8_t kFlvFlagAudio = 0x04;

enum FlvTagType : uint8_t {
    kFlvAudio = 8,
    kFlvVideo = 9,
    kFlvDataAmf3 = 15,
    kFlvData = 18,
};

// Video data starts with the frame type and codec id (low 4 bits); AVC (codec 7) follows
// it with the AVC packet type.
constexpr uint8_t kFlvCodecAvc = 7;
constexpr uint8_t kFlvAvcEndOfSequence = 2;

// An AVC end-of-sequence tag, from its type and its data of size bytes (of which only the
// first two are read). It carries no media: it is ordered against the video tags alone and
// takes no part in the stall check.
constexpr bool isAvcEndOfSequence(uint8_t type, const uint8_t* data, uint32_t size) noexcept {
    return type == kFlvVideo && size >= 2 && (data[0] & 0x0F) == kFlvCodecAvc &&
           data[1] == kFlvAvcEndOfSequence;
}

// One tag header with the tag's position in the file.
struct FlvTagRecord {
    uint8_t type = 0;
    uint32_t dataSize = 0;
    uint32_t timestamp = 0; // bits 24 to 31 from the header's byte 7
    uint32_t streamId = 0;
    int64_t position = 0;
};

// One edit of the corrected copy: at position, skip source bytes and write data instead.
struct FlvPatch {
    int64_t position = 0;
    int64_t skip = 0;
    std::shared_ptr<uint8_t[]> data;
    uint32_t length = 0;
};

struct FlvCheckSettings {
    bool fixmeta = false;
    bool fixvideostall = false;
    bool verbose = false;
    uint32_t durationMargin = 2;                     // seconds
    size_t readWindow = FlvReader::kDefaultCapacity; // bytes read from the source at a time
};

// What the checker reports while it runs.
class IFlvCheckEvents {
public:
    virtual ~IFlvCheckEvents() = default;
    // Verbose text; called only when the settings ask for it.
    virtual void printVerbose(const std::string& text) = 0;
    // A warning by catalogue code; throws StreamParseError when warnings count as errors.
    virtual void warn(int32_t code) = 0;
};

// Where the corrected copy goes.
class IFlvSink {
public:
    virtual ~IFlvSink() = default;
    // Writes all bytes; false when they could not all be written.
    virtual bool write(const void* data, size_t count) = 0;
};

// Checks one FLV file from its bytes, in a fixed order, and collects the patches of a
// corrected copy. Errors are thrown as zym::streams::StreamParseError, at their first
// occurrence. Every size and position taken from the file is checked against the
// source's size before it is used.
class FlvChecker {
public:
    static constexpr uint32_t kInitialAudioSpacing = 500;
    // Source bytes read per step when the corrected copy is written (at most).
    static constexpr size_t kCopyChunk = 1024 * 1024;

    FlvChecker(IFlvSource& source, const FlvCheckSettings& settings, IFlvCheckEvents& events);
    FlvChecker(const FlvChecker&) = delete;
    FlvChecker& operator=(const FlvChecker&) = delete;
    ~FlvChecker();

    // Header, last tag, body, flags, metadata.
    void check();
    bool hasPatches() const noexcept { return !patches.empty(); }
    const std::vector<FlvPatch>& getPatches() const noexcept { return patches; }
    // Copies the source with the patches applied, in bounded chunks. Throws
    // StreamParseError 5 when the source cannot be read and 6 when the sink fails.
    void writeCorrected(IFlvSink& sink);

    uint8_t getFlags() const noexcept { return flags; }
    uint32_t getDataOffset() const noexcept { return dataOffset; }
    double getLastTimestampSeconds() const noexcept { return lastTimestampSeconds; }
    bool isValidMetadataSeen() const noexcept { return validMetadataSeen; }
    uint32_t getAudioSpacing() const noexcept { return audioSpacing; }

    static const char* tagTypeName(uint8_t type) noexcept;

private:
    void checkHeader();
    void checkLastMessage();
    void scanBody();
    // Takes the audio and video tags that lie whole in the read window and pass every
    // check without a word to say (no warning, no patch, no verbose text); stops at the
    // first other tag or end of sequence, which the full path then reads.
    void scanPlainTags(uint32_t& previousTimestamp, uint32_t& previousVideoTimestamp);
    void processTag(const FlvTagRecord& record, const uint8_t* data);
    void countTagType(const FlvTagRecord& record);
    void checkVideoStall(const FlvTagRecord& record);
    void processDataMessage(const FlvTagRecord& record, const uint8_t* data);
    void dumpDataMessage(const char* name, const XoDataArray* container);
    void checkMetadata(const FlvTagRecord& record, const XoDataArray* container,
                       uint8_t containerType);
    std::vector<uint8_t> buildNewMetadata();
    void checkFlags();
    void checkMissingMetadata();

    void insertSilence(uint32_t timestamp);
    void insertMessage(int64_t position, const std::vector<uint8_t>& payload);
    void replaceMessage(const std::vector<uint8_t>& payload, const FlvTagRecord& record);
    void queueTag(int64_t position, int64_t skip, uint8_t type, uint32_t timestamp,
                  uint32_t streamId, const std::vector<uint8_t>& payload);

    void readBytes(void* buffer, int64_t count);
    uint64_t readUInt(int count);
    // The next count (at most 16) bytes, with readBytes' checks: in the read window when it
    // holds them, else read into spare.
    const uint8_t* take(size_t count, uint8_t* spare);
    uint32_t readBackPointer();
    bool seekTo(int64_t position);
    void readTagHeader(FlvTagRecord& record);
    void copyRange(IFlvSink& sink, uint8_t* chunk, size_t chunkSize, int64_t& from, int64_t end);
    void verbose(const std::string& text);

    IFlvSource& source;
    FlvReader reader;
    FlvCheckSettings settings;
    IFlvCheckEvents& events;
    int64_t fileSize;

    std::vector<FlvPatch> patches;
    std::vector<uint8_t> dataBuffer; // data of the current data message; reused
    int64_t currentTagPosition = 0;

    uint8_t flags = 0;
    uint32_t dataOffset = 0;
    double lastTimestampSeconds = 0;

    bool validMetadataSeen = false;
    bool audioSeen = false;
    bool videoSeen = false;
    bool audioPending = false;
    uint32_t lastAudioTimestamp = 0;
    uint32_t audioSpacing = kInitialAudioSpacing;
};
