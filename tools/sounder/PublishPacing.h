#pragma once
// Pacing of a published file by the timestamps of its tags.
#include <cstdint>
#include <optional>

namespace sounder {

// The waits between the tags of a published file. The timeline starts at 0 (an FLV file's
// first tag is stamped 0) and follows the highest timestamp sent so far, so that audio and
// video stamped slightly out of order add no wait. No wait is longer than the timeout: a
// tag further than the timeout from the timeline, ahead or behind, cannot be paced (a long
// silence, or bytes that are not FLV tags).
class PublishPacing {
public:
    explicit PublishPacing(uint32_t timeoutMs) : timeoutMs(timeoutMs) {}

    // The milliseconds to wait after sending a tag of this timestamp; none when the tag
    // cannot be paced.
    std::optional<uint32_t> next(uint32_t timestamp);

private:
    uint32_t timeoutMs;
    uint32_t clock = 0;
};

} // namespace sounder
