#pragma once
#include "core/XoString.h"

#include <cstdint>

namespace zym::mp4 {

// The header of one box as read (also a whole range, such as the file).
struct BoxHeader {
    int64_t start = 0; // offset of the size field
    int64_t size = 0;  // the 64-bit and to-the-end forms resolved
    int64_t end = 0;   // start + size
    uint32_t type = 0; // the four characters, big-endian
    XoString path;     // the parent's path, "/" and the four characters
};

// A four-character code as one big-endian number.
constexpr uint32_t fourCc(const char (&text)[5]) noexcept {
    return uint32_t{static_cast<unsigned char>(text[0])} << 24 |
           uint32_t{static_cast<unsigned char>(text[1])} << 16 |
           uint32_t{static_cast<unsigned char>(text[2])} << 8 |
           uint32_t{static_cast<unsigned char>(text[3])};
}

} // namespace zym::mp4
