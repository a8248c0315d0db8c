/*
 * Computes where a handshake block carries its digest and public key, hashes the block around the
 * digest, and scrambles 8-byte pieces with XTEA. Positions come from the block's own seed bytes,
 * so the seeds must be final before a position is asked for, and the digest must be written last
 * because it covers the rest of the block. The functions keep no state and write into buffers
 * whose size the caller guarantees.
 */
#include "net/XoHandshake.h"

#include "net/XoCrypto.h"

#include <cstring>

namespace {

constexpr uint8_t kClientKey[kXoHandshakeClientKeySize] = {
    0x47, 0x65, 0x6e, 0x75, 0x69, 0x6e, 0x65, 0x20, 0x41, 0x64, 0x6f, 0x62, 0x65, 0x20, 0x46,
    0x6c, 0x61, 0x73, 0x68, 0x20, 0x50, 0x6c, 0x61, 0x79, 0x65, 0x72, 0x20, 0x30, 0x30, 0x31};

constexpr uint8_t kServerKey[kXoHandshakeServerKeySize] = {
    0x47, 0x65, 0x6e, 0x75, 0x69, 0x6e, 0x65, 0x20, 0x41, 0x64, 0x6f, 0x62,
    0x65, 0x20, 0x46, 0x6c, 0x61, 0x73, 0x68, 0x20, 0x4d, 0x65, 0x64, 0x69,
    0x61, 0x20, 0x53, 0x65, 0x72, 0x76, 0x65, 0x72, 0x20, 0x30, 0x30, 0x31};

constexpr uint8_t kKeyExtension[kXoHandshakeKeyExtensionSize] = {
    0xf0, 0xee, 0xc2, 0x4a, 0x80, 0x68, 0xbe, 0xe8, 0x2e, 0x00, 0xd0, 0xd1, 0x02, 0x9e, 0x7e, 0x57,
    0x6e, 0xec, 0x5d, 0x2d, 0x29, 0x80, 0x6f, 0xab, 0x93, 0xb8, 0xe6, 0x36, 0xcf, 0xeb, 0x31, 0xae};

// Keys of the 15 variants of the version-8 block transform, XTEA with 32 rounds.
constexpr uint32_t kTransformKeys[15][4] = {
    {0xbff034b2, 0x11d9081f, 0xccdfb795, 0x748de732},
    {0x086a5eb6, 0x1743090e, 0x6ef05ab8, 0xfe5a39e2},
    {0x7b10956f, 0x76ce0521, 0x2388a73a, 0x440149a1},
    {0xa943f317, 0xebf11bb2, 0xa691a5ee, 0x17f36339},
    {0x7a30e00a, 0xb529e22c, 0xa087aea5, 0xc0cb79ac},
    {0xbdce0c23, 0x2febdeff, 0x1cfaae16, 0x1123239d},
    {0x55dd3f7b, 0x77e7e62e, 0x9bb8c499, 0xc9481ee4},
    {0x407bb6b4, 0x71e89136, 0xa7aebf55, 0xca33b839},
    {0xfcf6bdc3, 0xb63c3697, 0x7ce4f825, 0x04d959b2},
    {0x28e091fd, 0x41954c4c, 0x7fb7db00, 0xe3a066f8},
    {0x57845b76, 0x4f251b03, 0x46d45bcd, 0xa2c30d29},
    {0x0acceef8, 0xda55b546, 0x03473452, 0x5863713b},
    {0xb82075dc, 0xa75f1fee, 0xd84268e8, 0xa72a44cc},
    {0x07cf6e9e, 0xa16d7b25, 0x9fa7ae6c, 0xd92f5629},
    {0xfeb1eae4, 0x8c8c3ce1, 0x4e0064a7, 0x6a387c2a},
};

// The first byte is widened so the sum is done in 32 bits. It ranges from 0 to 1020, and the order
// of the four bytes does not matter.
uint32_t seedSum(const uint8_t* block, uint32_t at) {
    return uint32_t(block[at]) + block[at + 1] + block[at + 2] + block[at + 3];
}

// One 64-bit block, two 32-bit halves.
void xtea(uint32_t& v0, uint32_t& v1, const uint32_t* key, bool inverse) {
    constexpr uint32_t kDelta = 0x9E3779B9;
    constexpr int kRounds = 32;
    if (!inverse) {
        uint32_t sum = 0;
        for (int i = 0; i < kRounds; ++i) {
            // The two halves use different values of sum, one before and one after the delta is
            // added, so these three steps cannot be reordered.
            v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
            sum += kDelta;
            v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        }
    } else {
        // The value sum has after 32 forward rounds. The product wraps modulo 2^32 to 0xC6EF3720,
        // which is well defined for unsigned arithmetic.
        uint32_t sum = kDelta * kRounds;
        for (int i = 0; i < kRounds; ++i) {
            // Undoes a forward round from its last step to its first: v1, then sum, then v0.
            v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
            sum -= kDelta;
            v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        }
    }
}

} // namespace

void xoHandshakeClientKey(uint8_t* out) {
    std::memcpy(out, kClientKey, sizeof kClientKey);
}

void xoHandshakeServerKey(uint8_t* out) {
    std::memcpy(out, kServerKey, sizeof kServerKey);
}

void xoHandshakeKeyExtension(uint8_t* out) {
    std::memcpy(out, kKeyExtension, sizeof kKeyExtension);
}

void xoHandshakeLongClientKey(uint8_t* out) {
    xoHandshakeClientKey(out);
    // The extension follows directly at offset 30, so out needs 62 bytes.
    xoHandshakeKeyExtension(out + kXoHandshakeClientKeySize);
}

void xoHandshakeLongServerKey(uint8_t* out) {
    xoHandshakeServerKey(out);
    xoHandshakeKeyExtension(out + kXoHandshakeServerKeySize);
}

uint32_t xoHandshakeDigestPosition(const uint8_t* block, int scheme) {
    // Seeds 0x10, 0x20, 0x30, 0x40 add up to 160 and give 172. The largest remainder, 727, gives
    // 739, so the digest ends at byte 770. Any scheme other than 1 is handled as 2.
    if (scheme == 1) return seedSum(block, 8) % 728 + 12;
    return seedSum(block, 772) % 728 + 776;
}

uint32_t xoHandshakeKeyPosition(const uint8_t* block, int scheme) {
    // The largest remainder is 631, so the 128-byte key starts at 1403 at the latest and ends at
    // 1530, just before its seeds at 1532.
    if (scheme == 1) return seedSum(block, 1532) % 632 + 772;
    return seedSum(block, 768) % 632 + 8;
}

void xoHandshakeBlockDigest(const uint8_t* block, uint32_t position, const uint8_t* key,
                            uint32_t keyLength, uint8_t* out32) {
    XoHmacSha256Context ctx;
    // The largest position accepted is 1504, where after is 1536 and the second update covers zero
    // bytes. That is how a digest at the very end of a block is computed.
    uint32_t after = position + kXoHandshakeDigestSize;
    if (after > kXoHandshakeBlockSize || !xoHmacSha256Init(ctx, key, keyLength) ||
        !xoHmacSha256Update(ctx, block, position) ||
        !xoHmacSha256Update(ctx, block + after, kXoHandshakeBlockSize - after) ||
        !xoHmacSha256Final(ctx, out32)) {
        // Finishes a context that was already set up; whatever this writes is then replaced by
        // zeros, so a failed computation leaves 32 zero bytes in out32.
        if (ctx.ctx) xoHmacSha256Final(ctx, out32);
        std::memset(out32, 0, kXoHandshakeDigestSize);
    }
}

bool xoHandshakeHasDigest(const uint8_t* block, uint32_t position, const uint8_t* key,
                          uint32_t keyLength) {
    uint8_t digest[kXoHandshakeDigestSize];
    xoHandshakeBlockDigest(block, position, key, keyLength, digest);
    // Reads 32 bytes at position whatever the digest call did, so position must be at most 1504.
    return std::memcmp(digest, block + position, kXoHandshakeDigestSize) == 0;
}

bool xoHandshakeTransform(uint8_t* block8, int variant, bool inverse) {
    // Refused before anything is written, so block8 is unchanged when the answer is false.
    if (!block8 || variant < 0 || variant >= 15) return false;
    // The two halves are little-endian words.
    uint32_t v[2];
    // Built byte by byte, so the result does not depend on the host's byte order or on alignment:
    // 01 02 03 04 becomes 0x04030201.
    for (int w = 0; w < 2; ++w) {
        const uint8_t* p = block8 + 4 * w;
        v[w] = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
               (uint32_t(p[3]) << 24);
    }
    xtea(v[0], v[1], kTransformKeys[variant], inverse);
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i)
            block8[4 * w + i] = uint8_t(v[w] >> (8 * i));
    return true;
}
