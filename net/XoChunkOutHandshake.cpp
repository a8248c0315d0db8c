// The handshake members of XoChunkOutStream: the version, the digest schemes and keys of
// S1 and S2, the check of C2 and the start and end of encryption.

#include "net/XoChunkOutStream.h"

#include "core/XoAssert.h"
#include "core/XoMutexGuard.h"
#include "net/XoChunkOutHandshake.h"
#include "net/XoCrypto.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace xochunkout;

// Takes no lock itself; buildS2 and onPeerC2 call it with the lock held. Both parts are needed,
// since a key pair exists well before the peer's key has produced a secret.
bool XoChunkOutStream::secretUsable() {
    return dh && secretReady;
}

// On the server the requested version is mapped to the one in use: 5 becomes 6, while 4 and 7
// become 3, and these three set the handshake state to 3. Only 6 and 8 create a key pair. A client
// keeps its version unless the answer is 8, and any other difference ends encryption. False is
// returned only to a client given a version below 3, with nothing changed.
bool XoChunkOutStream::setVersion(int v) {
    XoMutexGuard guard(lock);
    if (clientMode) {
        if (v < 3) return false;
        if (v == 8)
            version = 8;
        else if (v != version)
            dropEncryption();
        return true;
    }
    version = static_cast<uint8_t>(v);
    switch (v) {
    case 5:
        version = 6;
        handshakeState = 3;
        break;
    case 6:
    case 8:
        dh.reset(new (std::nothrow) DiffieHellman);
        // A key pair that could not be made is no key pair.
        if (dh && !dh->hasKey()) dh.reset();
        break;
    // Version 7 differs from 4 only in taking the peer's digest as valid from the start.
    case 7:
        peerDigestValid = 1;
        [[fallthrough]];
    case 4:
        version = 3;
        handshakeState = 3;
        break;
    default:
        break;
    }
    return true;
}

// Callers in this code already hold the lock, so the mutex must let the same thread enter again.
// The event is raised on each call, even when there was no key pair; encryptionDropped records
// only the loss of a real one. State is cleared before the event, so a handler sees the final
// state.
void XoChunkOutStream::dropEncryption() {
    XoMutexGuard guard(lock);
    if (dh) {
        encryptionDropped = 1;
        dh.reset();
    }
    secretReady = 0;
    std::memset(keyArea + kSecret, 0, kKey);
    raise(kChunkEventEncryptionDropped);
}

// The key must have at least 16 bytes. A second call is refused, because a new cipher would
// restart the key stream in the middle of the output.
void XoChunkOutStream::startEncryption(const uint8_t* key, uint32_t skip) {
    XoMutexGuard guard(lock);
    if (!key || rc4Out) {
        xoReportAssert(__FILE__, __LINE__);
        return;
    }
    if (skip > kMaxKeystreamSkip) {
        xoReportAssert(__FILE__, __LINE__);
        dropEncryption();
        return;
    }
    rc4Out.reset(new RC4(key, 16, true));
    uint8_t block[1024] = {};
    // Encrypting a throwaway block moves the cipher forward; the output is ignored. A skip of 1536
    // runs as 1024 and then 512.
    while (skip > 0) {
        uint32_t step = std::min<uint32_t>(skip, sizeof block);
        uint32_t produced = step;
        if (!rc4Out->encrypt(block, step, block, produced)) {
            xoReportAssert(__FILE__, __LINE__);
            break;
        }
        skip -= step;
    }
}

void XoChunkOutStream::setSchemeFlags(uint8_t flags) {
    XoMutexGuard guard(lock);
    schemeFlags = flags;
}

void XoChunkOutStream::setStrictHandshake(bool on) {
    XoMutexGuard guard(lock);
    strict = on ? 1 : 0;
}

void XoChunkOutStream::setClientMode(bool on) {
    XoMutexGuard guard(lock);
    clientMode = on ? 1 : 0;
}

XoString XoChunkOutStream::getSchemeName() {
    XoMutexGuard guard(lock);
    // Scheme one wins when several flags are set, the same order of choice as in writeS0S1.
    if (version == 6 && (schemeFlags & kSchemeOne)) return XoString("1");
    if (version == 6 && (schemeFlags & (kSchemeTwo | kSchemeTwoUpgrade))) return XoString("2");
    if (version == 8) return XoString("3");
    return XoString();
}

const uint8_t* XoChunkOutStream::getS2Hash() {
    XoMutexGuard guard(lock);
    // The pointer leads into this object, and a later buildS2 overwrites the hash. Once the key
    // pair is dropped the result is null, even if a hash was computed.
    return dh && hasS2Hash ? s2Hash : nullptr;
}

const uint8_t* XoChunkOutStream::getC2Hash() {
    XoMutexGuard guard(lock);
    return dh && hasC2Hash ? c2Hash : nullptr;
}

void XoChunkOutStream::onPeerC1(const uint8_t* c1, uint32_t elapsed) {
    XoMutexGuard guard(lock);
    if (!c1) return;
    bool allZero = true;
    for (uint32_t i = 0; i < kBlock && allZero; ++i)
        allZero = c1[i] == 0;
    // Processing goes on after this, since the peer still needs an S2.
    if (allZero) dropEncryption();

    uint8_t clientKey[kXoHandshakeClientKeySize];
    uint8_t serverKey[kXoHandshakeServerKeySize];
    xoHandshakeClientKey(clientKey);
    xoHandshakeServerKey(serverKey);
    // The peer may have used either scheme with either key, so the four pairs are tried in turn
    // and the first match wins.
    const struct {
        int scheme;
        const uint8_t* key;
        uint32_t length;
    } trials[4] = {{1, clientKey, sizeof clientKey},
                   {1, serverKey, sizeof serverKey},
                   {2, clientKey, sizeof clientKey},
                   {2, serverKey, sizeof serverKey}};
    uint32_t digestPosition = 0;
    bool found = false;
    for (const auto& t : trials) {
        uint32_t pos = xoHandshakeDigestPosition(c1, t.scheme);
        if (xoHandshakeHasDigest(c1, pos, t.key, t.length)) {
            digestPosition = pos;
            // The place of the key depends on the scheme, so it can be read only once a digest has
            // confirmed which one applies.
            std::memcpy(keyArea + kPeerKey, c1 + xoHandshakeKeyPosition(c1, t.scheme), kKey);
            found = true;
            break;
        }
    }
    if (found) peerDigestValid = 1;

    if (clientMode) {
        if (schemeFlags != 1) xoReportAssert(__FILE__, __LINE__);
    } else {
        if (version == 6 || version == 8) {
            // Version 8 from the start gets its secret as version 6 does; without one,
            // encryption ends here and the key area is never used.
            uint32_t length = kKey;
            // Version 6 needs a flag value above 1 here, while version 8 does not look at the
            // flags. In both cases a digest must have matched and a key pair must exist.
            if ((version == 8 || schemeFlags > 1) && found && dh &&
                dh->computeSecret(keyArea + kPeerKey, kKey, keyArea + kSecret, length)) {
                secretReady = 1;
                // The upgrade to 8 needs a computed secret, both marker bits in C1 and the upgrade
                // flag. It must happen before buildS2, which reads the version to choose the form
                // of S2.
                if (version == 6 && (c1[4] & 0x80) && (c1[6] & 0x01) &&
                    (schemeFlags & kSchemeTwoUpgrade))
                    version = 8;
            } else {
                dropEncryption();
            }
        }
        handshakeState = 1;
    }
    buildS2(c1, elapsed, found ? digestPosition : 0);
}

// Writes one of two forms: a copy of C1 with the elapsed time in bytes 4 to 7, or random bytes
// ending in a digest keyed from the digest in C1. Callers hold the lock.
void XoChunkOutStream::buildS2(const uint8_t* c1, uint32_t elapsed, uint32_t c1Digest) {
    s2.reset(new uint8_t[kBlock]);
    s2Remaining = kBlock;
    hasS2Hash = 0;
    bool digestPeer = version == 8;
    if (!digestPeer) {
        // Bytes 4 to 6 form one number for comparing. With byte 7 equal to 2, 9 0 115 gives
        // 0x090073 and gets the copy, while 9 0 116 gives 0x090074 and gets the digest.
        uint32_t triple = (uint32_t(c1[4]) << 16) | (uint32_t(c1[5]) << 8) | c1[6];
        digestPeer = (c1[7] == 1 && triple >= 0x030001) || (c1[7] == 2 && triple >= 0x090074);
    }
    if (!digestPeer) {
        std::memcpy(s2.get(), c1, kBlock);
        zym::Message::write32(s2.get() + 4, elapsed);
        return;
    }
    uint8_t* block = s2.get();
    xoRandomBytes(block, kBlock);
    uint8_t longServerKey[kXoHandshakeLongServerKeySize];
    xoHandshakeLongServerKey(longServerKey);
    uint8_t key[kDigest];
    xoHmacSha256(c1 + c1Digest, kDigest, longServerKey, sizeof longServerKey, key);
    uint8_t* digest = block + kBlock - kDigest;
    xoHmacSha256(block, kBlock - kDigest, key, kDigest, digest);
    // Version 8 also transforms the digest in 8-byte pieces, and a key byte modulo 15 picks a
    // variant from 0 to 14. checkC2 runs the opposite direction with the same choice.
    if (version == 8)
        for (uint32_t i = 0; i < kDigest; i += 8)
            if (!xoHandshakeTransform(digest + i, key[i] % 15, false))
                xoReportAssert(__FILE__, __LINE__);
    if (secretUsable()) {
        // The hash covers the whole block with its final digest, so it has to come after the
        // transform.
        xoHmacSha256(block, kBlock, keyArea + kSecret, kKey, s2Hash);
        hasS2Hash = 1;
    }
}

// s0s1Written is 0 before the first try, 1 after a failure and 2 after success. Later calls return
// that first result and write nothing.
bool XoChunkOutStream::writeS0S1(int v) {
    XoMutexGuard guard(lock);
    if (s0s1Written) return s0s1Written == 2;
    uint8_t s0 = static_cast<uint8_t>(v);
    bool ok = writeRaw(&s0, 1, nullptr, kWriteAll | kWriteHeader) == 1;
    s0s1Written = ok ? 2 : 1;
    if (!ok) xoReportAssert(__FILE__, __LINE__);
    // Read as a signed byte, versions below 3 and from 0x80 up get the version byte alone, without
    // an S1.
    if (!ok || static_cast<int8_t>(s0) < 3) return ok;

    zym::Message::write32(s1, xoTickCount());
    s1[4] = 3;
    s1[5] = 5;
    s1[6] = 2;
    s1[7] = 1;
    xoRandomBytes(s1 + 8, kBlock - 8);
    bool encrypted = isEncryptedVersion(static_cast<uint8_t>(v));
    bool haveKey = false;
    if (encrypted && !clientMode) {
        uint32_t length = kKey;
        haveKey = dh && dh->getPublicKey(keyArea + kOwnKey, length);
        if (!haveKey) dropEncryption();
    }
    int scheme = 0;
    // Unencrypted versions use scheme 1 whatever the flags say. If an encrypted version has no
    // scheme flag, scheme stays 0 and S1 goes out without key or digest.
    if (!encrypted || (schemeFlags & kSchemeOne))
        scheme = 1;
    else if (schemeFlags & (kSchemeTwo | kSchemeTwoUpgrade))
        scheme = 2;
    else
        dropEncryption();
    if (scheme) {
        // The key goes in before the digest is computed, because the digest covers it. keyArea
        // keeps a copy that onPeerC2 needs later.
        if (haveKey) std::memcpy(s1 + xoHandshakeKeyPosition(s1, scheme), keyArea + kOwnKey, kKey);
        uint32_t pos = xoHandshakeDigestPosition(s1, scheme);
        uint8_t serverKey[kXoHandshakeServerKeySize];
        xoHandshakeServerKey(serverKey);
        xoHandshakeBlockDigest(s1, pos, serverKey, sizeof serverKey, s1 + pos);
        s1DigestPosition = pos;
    }
    ok = writeRaw(s1, kBlock, nullptr, kWriteAll | kWriteHeader) == kBlock;
    s0s1Written = ok ? 2 : 1;
    return ok;
}

bool XoChunkOutStream::checkC2(const uint8_t* c2, const uint8_t* key32) {
    uint8_t digest[kDigest];
    xoHmacSha256(c2, kBlock - kDigest, key32, kDigest, digest);
    uint8_t tail[kDigest];
    // The tail is copied so that undoing the transform leaves the peer's block untouched.
    std::memcpy(tail, c2 + kBlock - kDigest, kDigest);
    if (version == 8)
        for (uint32_t i = 0; i < kDigest; i += 8)
            if (!xoHandshakeTransform(tail + i, key32[i] % 15, true)) return false;
    return std::memcmp(digest, tail, kDigest) == 0;
}

void XoChunkOutStream::onPeerC2(const uint8_t* c2) {
    XoMutexGuard guard(lock);
    if (!c2) return;
    // Position 0 means that S1 carried no digest, so C2 has nothing to be checked against.
    if (s1DigestPosition == 0) {
        dropEncryption();
        return;
    }
    // Bytes 4 to 7 are left out, because the side that echoes may put its own time there, as
    // buildS2 does.
    bool echo = std::memcmp(c2, s1, 4) == 0 && std::memcmp(c2 + 8, s1 + 8, kBlock - 8) == 0;
    // A plain echo passes without a digest check only for a server that is not strict and not at
    // version 8.
    if (strict || clientMode || !echo || version == 8) {
        const uint8_t* s1Digest = s1 + s1DigestPosition;
        uint8_t longClientKey[kXoHandshakeLongClientKeySize];
        xoHandshakeLongClientKey(longClientKey);
        uint8_t key[kDigest];
        xoHmacSha256(s1Digest, kDigest, longClientKey, sizeof longClientKey, key);
        // Computed before the check; if the check fails, dropping the key pair makes getC2Hash
        // return null.
        if (secretUsable()) {
            xoHmacSha256(c2, kBlock, keyArea + kSecret, kKey, c2Hash);
            hasC2Hash = 1;
        }
        bool ok = checkC2(c2, key);
        // The peer may have signed with the server key instead, so the same digest is tried again
        // with that one.
        if (!ok) {
            uint8_t longServerKey[kXoHandshakeLongServerKeySize];
            xoHandshakeLongServerKey(longServerKey);
            xoHmacSha256(s1Digest, kDigest, longServerKey, sizeof longServerKey, key);
            ok = checkC2(c2, key);
        }
        // A failed check ends encryption but does not break the connection here.
        if (!ok) dropEncryption();
    }
    if (dh) {
        if (!secretUsable()) {
            dropEncryption();
            return;
        }
        uint8_t key[kDigest];
        xoHmacSha256(keyArea + kOwnKey, kKey, keyArea + kSecret, kKey, key);
        // The event carries the address of a local array, so a handler must copy the key before it
        // returns.
        raise(kChunkEventInputKey, reinterpret_cast<intptr_t>(key));
    }
}
