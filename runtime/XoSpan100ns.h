#pragma once
#include <chrono>
#include <cstdint>

// A span of time counted in 64-bit 100-nanosecond units.
using XoSpan100ns = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
