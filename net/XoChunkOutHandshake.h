#pragma once
#include "net/XoHandshake.h"

#include <cstdint>

// What the two source files of XoChunkOutStream share: XoChunkOutHandshake.cpp holds its
// handshake members, XoChunkOutStream.cpp the rest.
namespace xochunkout {

constexpr uint32_t kBlock = kXoHandshakeBlockSize;
constexpr uint32_t kDigest = kXoHandshakeDigestSize;
constexpr uint32_t kKey = kXoHandshakePublicKeySize;
// Offsets in the key area.
constexpr uint32_t kOwnKey = 0;
constexpr uint32_t kPeerKey = 128;
constexpr uint32_t kSecret = 256;

inline uint32_t readU32(const uint8_t* p) noexcept {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void writeU32(uint8_t* p, uint32_t v) noexcept {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace xochunkout
