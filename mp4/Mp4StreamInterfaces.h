#pragma once
#include <cstdint>

namespace zym::mp4 {

// A stretch of a file's messages between two checkpoints, as the stream context fills it.
// The host treats it as opaque and passes back only ranges that the context filled.
struct SegmentRange {
    uint64_t firstIndex = 0;
    uint64_t lastIndex = 0; // inclusive
    uint32_t startTime = 0; // ms
    uint32_t endTime = 0;   // ms

    bool operator==(const SegmentRange&) const = default;
};

// Receives the messages of one segment. Data is valid only during the call; a false
// answer aborts the segment.
class ISegmentHolder {
public:
    virtual bool addMessage(uint16_t type, const uint8_t* data, uint32_t size,
                            uint32_t timestamp) = 0;
    // Once per segment, before its first message: its table page and the bytes of table
    // pages loaded for it.
    virtual void setSegmentInfo(uint32_t page, uint64_t tableBytes) = 0;

protected:
    ~ISegmentHolder() = default;
};

// Receives stored context messages (codec configurations, ends of sequence, file-level
// data messages). Data is valid only during the call.
class IContextHolder {
public:
    virtual bool addContext(uint16_t type, const uint8_t* data, uint32_t size, uint32_t time,
                            int64_t position, uint32_t trackId, uint32_t contextType) = 0;

protected:
    ~IContextHolder() = default;
};

// Receives the whole context store serialised as one AMF0 value.
class IAllContextHolder {
public:
    virtual bool setAllContexts(const uint8_t* data, uint32_t size) = 0;

protected:
    ~IAllContextHolder() = default;
};

} // namespace zym::mp4
