#pragma once
#include <cstdint>

// Building blocks of the RTMP handshake: the digest keys, the two digest schemes, block
// digests and the version-8 block transform. The handshake state itself lives in
// XoChunkOutStream; these functions hold none.
//
// A handshake block (C1, S1, C2, S2) has 1536 bytes. It may carry a 32-byte digest and,
// for the encrypted versions, a 128-byte public key, placed by one of two schemes:
//
//   scheme 1: digest seeds 8-11, digest at 12 + (sum of seeds) % 728 (region 12-771);
//             key seeds 1532-1535, key at 772 + (sum of seeds) % 632 (region 772-1531)
//   scheme 2: key seeds 768-771, key at 8 + (sum of seeds) % 632 (region 8-767);
//             digest seeds 772-775, digest at 776 + (sum of seeds) % 728 (region 776-1535)
//
// These are the layouts, keys and transform that common RTMP clients use.

constexpr uint32_t kXoHandshakeBlockSize = 1536;
constexpr uint32_t kXoHandshakeDigestSize = 32;
constexpr uint32_t kXoHandshakePublicKeySize = 128;

constexpr uint32_t kXoHandshakeClientKeySize = 30;
constexpr uint32_t kXoHandshakeServerKeySize = 36;
constexpr uint32_t kXoHandshakeKeyExtensionSize = 32;

// The three key strings, each written into the caller's buffer of its size.
void xoHandshakeClientKey(uint8_t* out);
void xoHandshakeServerKey(uint8_t* out);
void xoHandshakeKeyExtension(uint8_t* out);

// Client key followed by the extension (62 bytes), server key followed by it (68 bytes).
constexpr uint32_t kXoHandshakeLongClientKeySize =
    kXoHandshakeClientKeySize + kXoHandshakeKeyExtensionSize;
constexpr uint32_t kXoHandshakeLongServerKeySize =
    kXoHandshakeServerKeySize + kXoHandshakeKeyExtensionSize;
void xoHandshakeLongClientKey(uint8_t* out);
void xoHandshakeLongServerKey(uint8_t* out);

// Where scheme (1 or 2) places the digest and the public key in block.
uint32_t xoHandshakeDigestPosition(const uint8_t* block, int scheme);
uint32_t xoHandshakeKeyPosition(const uint8_t* block, int scheme);

// HMAC-SHA256 keyed with key over the block without the 32 bytes at position.
void xoHandshakeBlockDigest(const uint8_t* block, uint32_t position, const uint8_t* key,
                            uint32_t keyLength, uint8_t* out32);
// Whether the 32 bytes at position are the block digest at position with key.
bool xoHandshakeHasDigest(const uint8_t* block, uint32_t position, const uint8_t* key,
                          uint32_t keyLength);

// The version-8 block transform of one 8-byte block in variant 0-14 (XTEA, 32 rounds,
// with the variant's key), and its inverse. False for a variant out of range.
bool xoHandshakeTransform(uint8_t* block8, int variant, bool inverse);
