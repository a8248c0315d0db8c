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

} // namespace xochunkout
