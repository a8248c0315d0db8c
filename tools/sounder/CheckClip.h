#pragma once
#include <cstddef>
#include <cstdint>

namespace sounder {

// The FLV clip of the all-applications test.
extern const uint8_t checkClip[];
extern const size_t checkClipLength;

} // namespace sounder
