/*
 * Plays the client's part of the RTMP handshake against XoChunkOutStream and checks the bytes in
 * both directions. Client builds C1, finds the digest in S1 and derives keys from it; Server joins
 * the input, output and event router and returns the bytes newly written after each feed. Both
 * depend on order: S1 must be read before a digest C2 is made, and the RC4 streams must see data
 * in wire order. Later tests repeat the checks with fixed answers and recorded client traffic, so
 * a mistake shared by client and server code here would still show.
 */
#include "net/XoHandshake.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "net/XoChunkEventRouter.h"
#include "net/XoChunkOutStream.h"
#include "net/XoCrypto.h"
#include "net/XoRtmpTestSupport_test.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using namespace rtmptest;

namespace {

constexpr uint32_t kBlock = kXoHandshakeBlockSize;

// Takes the data first and the key second, like xoHmacSha256. Callers that need an RC4 key use the
// first 16 of the 32 bytes.
Bytes hmac(const uint8_t* data, uint32_t n, const uint8_t* key, uint32_t keyLength) {
    Bytes out(32);
    xoHmacSha256(data, n, key, keyLength, out.data());
    return out;
}

Bytes longKey(bool server) {
    // Sized from the header constants because the key functions write without knowing the buffer's
    // length.
    Bytes k(server ? kXoHandshakeLongServerKeySize : kXoHandshakeLongClientKeySize);
    server ? xoHandshakeLongServerKey(k.data()) : xoHandshakeLongClientKey(k.data());
    return k;
}

Bytes shortKey(bool server) {
    Bytes k(server ? kXoHandshakeServerKeySize : kXoHandshakeClientKeySize);
    server ? xoHandshakeServerKey(k.data()) : xoHandshakeClientKey(k.data());
    return k;
}

// The client side of a handshake, as common clients play it.
struct Client {
    // Kept after sending, because s2HasDigest keys its check from the digest inside it.
    Bytes c1 = Bytes(kBlock);
    // Stays null for a plain handshake, which is how readS1 knows whether there are stream keys to
    // derive.
    std::unique_ptr<DiffieHellman> dh;
    uint8_t publicKey[128] = {};
    uint8_t secret[128] = {};
    // 0 until readS1 has found a digest. digestC2 relies on serverDigest, so readS1 must succeed
    // first.
    int serverScheme = 0;
    uint32_t serverDigest = 0;
    // Null without encryption; encrypt and decrypt then return their input unchanged.
    std::unique_ptr<RC4> send, receive;

    // C1 with the version bytes; scheme 0: no digest; withKey: a public key at the
    // scheme's key position.
    Bytes makeC1(Bytes version, int scheme, bool withKey) {
        // Order matters from here on: random fill, time and version, public key, digest. Each step
        // overwrites part of the one before, and the digest has to cover the final content.
        xoRandomBytes(c1.data(), kBlock);
        std::memset(c1.data(), 0, 4);
        std::copy(version.begin(), version.end(), c1.begin() + 4);
        if (withKey) {
            dh.reset(new DiffieHellman);
            uint32_t n = 128;
            EXPECT_TRUE(dh->getPublicKey(publicKey, n));
            // The key cannot disturb the digest's seeds: in scheme 1 it lies above them, in scheme
            // 2 it ends before them. Scheme 0 would use the scheme 2 position.
            std::memcpy(c1.data() + xoHandshakeKeyPosition(c1.data(), scheme), publicKey, 128);
        }
        if (scheme) {
            Bytes key = shortKey(false);
            uint32_t pos = xoHandshakeDigestPosition(c1.data(), scheme);
            // Can write its result into the block it hashes, because those 32 bytes are left out
            // of the hash and are filled at the end.
            xoHandshakeBlockDigest(c1.data(), pos, key.data(), uint32_t(key.size()),
                                   c1.data() + pos);
        }
        return c1;
    }

    uint32_t c1DigestPosition(int scheme) { return xoHandshakeDigestPosition(c1.data(), scheme); }

    // Finds the digest of S1 (server key), and with a key pair the shared secret.
    bool readS1(const uint8_t* s1) {
        Bytes key = shortKey(true);
        // S1 does not say which scheme it uses, so both positions are tried and the one whose 32
        // bytes verify is taken.
        for (int scheme : {1, 2}) {
            uint32_t pos = xoHandshakeDigestPosition(s1, scheme);
            if (xoHandshakeHasDigest(s1, pos, key.data(), uint32_t(key.size()))) {
                serverScheme = scheme;
                serverDigest = pos;
                break;
            }
        }
        if (!serverScheme) return false;
        // A plain client is done once the digest is found; the rest needs its own key pair.
        if (dh) {
            uint32_t n = 128;
            const uint8_t* peer = s1 + xoHandshakeKeyPosition(s1, serverScheme);
            if (!dh->computeSecret(peer, 128, secret, n)) return false;
            // Each direction is keyed by the public key of the side that receives: the client
            // sends with a key made from the server's public key and reads with one made from its
            // own. The shared secret is the HMAC key for both.
            Bytes out = hmac(peer, 128, secret, 128), in = hmac(publicKey, 128, secret, 128);
            send.reset(new RC4(out.data(), 16, true));
            receive.reset(new RC4(in.data(), 16, false));
            // Both ends discard 1536 bytes of keystream before the first data byte. Leaving this
            // out on one side would turn all later data into noise.
            skip(*send, true);
            skip(*receive, false);
        }
        return true;
    }
    static void skip(RC4& rc4, bool encrypt) {
        // The content is irrelevant: processing one block's worth of bytes moves the cipher
        // forward, and the result is thrown away.
        Bytes scratch(kBlock);
        uint32_t n = kBlock;
        encrypt ? rc4.encrypt(scratch.data(), kBlock, scratch.data(), n)
                : rc4.decrypt(scratch.data(), kBlock, scratch.data(), n);
    }

    // Whether S2 is the digest form for the C1 digest at c1Digest.
    bool s2HasDigest(const uint8_t* s2, uint32_t c1Digest, bool version8) {
        Bytes k = longKey(true);
        // Two steps: the C1 digest hashed with the long server key gives a key, and that key signs
        // the first 1504 bytes of S2. Only a server that found the digest in C1 can produce the
        // result.
        Bytes key = hmac(c1.data() + c1Digest, 32, k.data(), uint32_t(k.size()));
        Bytes expected = hmac(s2, kBlock - 32, key.data(), 32);
        // The 32 digest bytes are transformed as four blocks of 8. The variant comes from the key
        // byte at the same offset: if key[8] is 200, the second block uses variant 200 % 15 = 5.
        if (version8)
            for (int i = 0; i < 32; i += 8)
                xoHandshakeTransform(expected.data() + i, key[i] % 15, false);
        return std::equal(expected.begin(), expected.end(), s2 + kBlock - 32);
    }

    // C2 in digest form, keyed from the S1 digest with the client (or server) long key.
    Bytes digestC2(const uint8_t* s1, bool version8, bool serverKey = false) {
        Bytes c2(kBlock);
        xoRandomBytes(c2.data(), kBlock);
        // Tests pass serverKey to check which of the two long keys the server accepts.
        Bytes k = longKey(serverKey);
        Bytes key = hmac(s1 + serverDigest, 32, k.data(), uint32_t(k.size()));
        Bytes digest = hmac(c2.data(), kBlock - 32, key.data(), 32);
        if (version8)
            for (int i = 0; i < 32; i += 8)
                xoHandshakeTransform(digest.data() + i, key[i] % 15, false);
        // Goes into the last 32 bytes, which were left out of the hash above.
        std::copy(digest.begin(), digest.end(), c2.end() - 32);
        return c2;
    }

    // Works on a copy, but advances the cipher. Call it once per message and in sending order.
    Bytes encrypt(Bytes b) {
        uint32_t n = uint32_t(b.size());
        if (send) send->encrypt(b.data(), n, b.data(), n);
        return b;
    }
    Bytes decrypt(Bytes b) {
        uint32_t n = uint32_t(b.size());
        if (receive) receive->decrypt(b.data(), n, b.data(), n);
        return b;
    }
};

// The server side: both chunk streams, events routed as the connection endpoint routes
// them (the harness records the input's events, then hands them to the router).
struct Server : XoChunkEventListener {
    // in and out must be declared before router: members are built in declaration order, and
    // router is given references to both.
    InputHarness in;
    RecordingWriter writer;
    XoChunkOutStream out;
    XoChunkEventRouter router;
    int dropped = 0;
    size_t taken = 0; // written bytes already handed out

    explicit Server(uint8_t flags, bool strict = false)
        : out(flags), router(in.input.getChunkInput(), out, this) {
        out.setWriter(&RecordingWriter::write, &writer);
        out.setStrictHandshake(strict);
        // Events reach the harness first and are passed on through forward, so a test can inspect
        // the messages while the router still drives the output.
        in.input.getChunkInput().setEventCallback(&InputHarness::onEvent, &in);
        in.forward = &XoChunkEventRouter::route;
        in.forwardUser = &router;
    }
    void onEncryptionDropped() override { ++dropped; }
    // Feeds bytes, writes what the output has, and returns the new output bytes.
    Bytes exchange(const Bytes& bytes) {
        in.feed(bytes);
        bool progress = true;
        // One call may write just a part, so it is repeated until the output reports no more
        // progress. That way a test sees the complete answer to its input.
        while (progress)
            out.writeNext(progress);
        Bytes fresh(writer.bytes.begin() + long(taken), writer.bytes.end());
        // Moves the mark to the end, so the next exchange returns none of these bytes again.
        taken = writer.bytes.size();
        return fresh;
    }
};

Bytes join(uint8_t c0, const Bytes& c1) {
    Bytes b{c0};
    b.insert(b.end(), c1.begin(), c1.end());
    return b;
}

// The 60 patterned bytes arrive intact only if the server starts parsing at the right byte and,
// when encrypted, at the right place in the keystream.
Bytes commandChunk() {
    ChunkWriter w;
    w.message(3, 0, 20, 0, pattern(60));
    return w.bytes;
}

TEST(XoHandshake, DigestSchemesStayInsideTheirRegions) {
    Bytes block(kBlock);
    // With 0x7F the four seeds add up to 508, which gives digests at 520 and 1284 and keys at 1280
    // and 516.
    for (uint8_t fill : {0x00, 0x01, 0x7F, 0xFF}) {
        std::fill(block.begin(), block.end(), fill);
        for (int scheme : {1, 2}) {
            uint32_t d = xoHandshakeDigestPosition(block.data(), scheme);
            uint32_t k = xoHandshakeKeyPosition(block.data(), scheme);
            uint32_t half = scheme == 1 ? 0 : 1;
            // The digest in its half, the key in the other, neither on its seed bytes.
            EXPECT_GE(d, half ? 776u : 12u);
            EXPECT_LE(d + 32, half ? 1536u : 772u);
            EXPECT_GE(k, half ? 8u : 772u);
            EXPECT_LE(k + 128, half ? 768u : 1532u);
        }
    }
}

TEST(XoHandshake, TransformInverts) {
    // Inversion alone does not prove the keys right, since any key inverts itself. It shows that
    // both directions undo each other; the fixed outputs are checked in TransformKnownAnswers.
    Bytes block = pattern(8, 3);
    std::vector<Bytes> outputs;
    for (int variant = 0; variant < 15; ++variant) {
        Bytes b = block;
        ASSERT_TRUE(xoHandshakeTransform(b.data(), variant, false));
        EXPECT_NE(b, block);
        outputs.push_back(b);
        ASSERT_TRUE(xoHandshakeTransform(b.data(), variant, true));
        EXPECT_EQ(b, block);
    }
    EXPECT_NE(outputs[0], outputs[1]);
    Bytes b = block;
    // 15 is the first variant past the table and -1 the first below it; both must be refused.
    EXPECT_FALSE(xoHandshakeTransform(b.data(), 15, false));
    EXPECT_FALSE(xoHandshakeTransform(b.data(), -1, false));
}

TEST(XoHandshake, PlainServerBlocks) {
    Client client;
    Server server(0);
    Bytes c1 = client.makeC1({9, 0, 124, 2}, 1, false);
    Bytes out = server.exchange(join(3, c1));
    // S0, S1 and S2 come in one piece: 1 + 1536 + 1536 = 3073 bytes.
    ASSERT_EQ(out.size(), 1u + 2 * kBlock);
    EXPECT_EQ(out[0], 3);
    const uint8_t* s1 = out.data() + 1;
    EXPECT_EQ(Bytes(s1 + 4, s1 + 8), (Bytes{3, 5, 2, 1}));
    ASSERT_TRUE(client.readS1(s1));
    // With no flags set, S1 carries its digest by scheme 1.
    EXPECT_EQ(client.serverScheme, 1);
    EXPECT_TRUE(client.s2HasDigest(s1 + kBlock, client.c1DigestPosition(1), false));
    EXPECT_EQ(server.out.getHandshakeState(), 3);
    EXPECT_TRUE(server.out.isPeerDigestValid());
}

TEST(XoHandshake, S2FormByClientVersion) {
    // The pairs sit on both sides of a limit: 9.0.115 against 9.0.116, and 3.0.0 against 3.0.1.
    // The entry ending in 3 differs from the usual 9.0.124 client only in its last byte.
    struct Case {
        Bytes version;
        bool digest;
    } cases[] = {
        {{9, 0, 115, 2}, false}, {{9, 0, 116, 2}, true}, {{3, 0, 1, 1}, true},
        {{3, 0, 0, 1}, false},   {{10, 0, 45, 2}, true}, {{9, 0, 124, 3}, false},
        {{0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.version));
        for (int scheme : {1, 2}) {
            Client client;
            Server server(0);
            // C1 has a valid digest in each case, so an echoed S2 can only be due to the version
            // bytes.
            Bytes c1 = client.makeC1(c.version, scheme, false);
            Bytes out = server.exchange(join(3, c1));
            ASSERT_EQ(out.size(), 1u + 2 * kBlock);
            const uint8_t* s2 = out.data() + 1 + kBlock;
            if (c.digest) {
                EXPECT_TRUE(client.s2HasDigest(s2, client.c1DigestPosition(scheme), false));
            } else {
                // The echo is compared without bytes 4 to 7, which the server may fill in itself.
                EXPECT_EQ(Bytes(s2, s2 + 4), Bytes(c1.begin(), c1.begin() + 4));
                EXPECT_EQ(Bytes(s2 + 8, s2 + kBlock), Bytes(c1.begin() + 8, c1.end()));
            }
        }
    }
}

TEST(XoHandshake, C2FormsAndTheStrictFlag) {
    enum C2 { kEcho, kDigestClientKey, kDigestServerKey, kGarbage };
    struct Case {
        C2 form;
        bool strict;
        bool accepted;
    } cases[] = {
        {kEcho, false, true},
        {kEcho, true, false},
        {kDigestClientKey, true, true},
        {kDigestServerKey, true, true},
        {kDigestClientKey, false, true},
        {kGarbage, false, false},
    };
    for (const Case& c : cases) {
        // Form and flag in one number: 21 is form 2, the server-key digest, with strict on.
        SCOPED_TRACE(int(c.form) * 10 + c.strict);
        Client client;
        Server server(0, c.strict);
        Bytes out = server.exchange(join(3, client.makeC1({9, 0, 124, 2}, 1, false)));
        const uint8_t* s1 = out.data() + 1;
        ASSERT_TRUE(client.readS1(s1));
        Bytes c2;
        if (c.form == kEcho) {
            c2.assign(s1, s1 + kBlock);
            // Changes a byte so that the echo is no longer an exact copy of S1; the non-strict
            // server must still accept it.
            c2[5] ^= 0x55; // bytes 4-7 are free
        } else if (c.form == kGarbage) {
            c2 = pattern(kBlock);
        } else {
            c2 = client.digestC2(s1, false, c.form == kDigestServerKey);
        }
        Bytes rest = c2;
        Bytes command = commandChunk();
        // C2 and the command arrive in one feed. The server has to split them after 1536 bytes,
        // and a refused C2 must also keep the command from being delivered.
        rest.insert(rest.end(), command.begin(), command.end());
        server.exchange(rest);
        // A refusal shows in three places at once: the drop callback, the broken input and the
        // missing message.
        EXPECT_EQ(server.dropped, c.accepted ? 0 : 1);
        EXPECT_EQ(server.in.broken(), !c.accepted);
        EXPECT_EQ(server.in.messages.size(), c.accepted ? 1u : 0u);
    }
}

TEST(XoHandshake, AllZeroC1) {
    Server server(0);
    Bytes out = server.exchange(join(3, Bytes(kBlock, 0)));
    ASSERT_EQ(out.size(), 1u + 2 * kBlock);
    const uint8_t* s2 = out.data() + 1 + kBlock;
    EXPECT_EQ(s2[7], 0); // echo form, no time elapsed
    EXPECT_EQ(Bytes(s2 + 8, s2 + kBlock), Bytes(kBlock - 8, 0));
    // Reported during the first exchange already, although S0, S1 and S2 were still written in
    // full.
    EXPECT_EQ(server.dropped, 1);
    // A perfect echo of S1, so C2 itself gives no cause for the break that follows at the command.
    Bytes c2(out.begin() + 1, out.begin() + 1 + kBlock);
    Bytes command = commandChunk();
    c2.insert(c2.end(), command.begin(), command.end());
    server.exchange(c2);
    EXPECT_TRUE(server.in.broken());
    EXPECT_TRUE(server.in.messages.empty());
}

TEST(XoHandshake, VersionWithoutHandshakeBytes) {
    // 0-2 and negative: nothing is ever written; 4 and 7: data at once, both ways.
    struct Case {
        // 0xF0 stands for the negative versions: read as a signed byte it is -16.
        uint8_t version;
        bool writes;
    } cases[] = {{0, false}, {2, false}, {0xF0, false}, {4, true}, {7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version));
        Server server(0x0C);
        Bytes in{c.version};
        Bytes command = commandChunk();
        in.insert(in.end(), command.begin(), command.end());
        // Queued before the version byte arrives, so there is something to write. Versions 4 and 7
        // must send it as their first chunk, the others must keep silent.
        server.out.sendWindowAckSize(1000);
        Bytes out = server.exchange(in);
        // Input is parsed for every version in the table, including those that never answer.
        EXPECT_EQ(server.in.messages.size(), 1u);
        EXPECT_FALSE(server.in.broken());
        if (c.writes) {
            auto chunks = decodeChunks(out);
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_EQ(chunks[0].type, 5);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

struct EncryptedCase {
    // The version the client asks for. s0 is the one the server should answer with, which is
    // higher when it upgrades from 6 to 8.
    uint8_t c0;
    Bytes version;
    uint8_t flags;
    int clientScheme;
    uint8_t s0;
};

// A full encrypted handshake: C2 in digest form, then encrypted data both ways.
void encryptedExchange(const EncryptedCase& c) {
    Client client;
    Server server(c.flags);
    // A public key goes into C1 here, so the client has a key pair and readS1 will set up both
    // ciphers.
    Bytes out = server.exchange(join(c.c0, client.makeC1(c.version, c.clientScheme, true)));
    ASSERT_EQ(out.size(), 1u + 2 * kBlock);
    EXPECT_EQ(out[0], c.s0);
    const uint8_t* s1 = out.data() + 1;
    ASSERT_TRUE(client.readS1(s1));
    // The server's scheme follows from its own flags, not from the client's: with flags 0x0C the
    // client uses scheme 1 and S1 comes back in scheme 2.
    EXPECT_EQ(client.serverScheme, (c.flags & XoChunkOutStream::kSchemeOne) ? 1 : 2);
    // Taken from the answer, because after an upgrade the client asked for 6 but the digests are
    // transformed as for 8.
    bool v8 = c.s0 == 8;
    EXPECT_TRUE(client.s2HasDigest(s1 + kBlock, client.c1DigestPosition(c.clientScheme), v8));
    EXPECT_TRUE(server.out.isEncrypting());
    ASSERT_NE(server.out.getS2Hash(), nullptr);

    Bytes c2 = client.digestC2(s1, v8);
    // C2 itself travels unencrypted; the cipher starts with the first byte after it.
    Bytes command = client.encrypt(commandChunk());
    c2.insert(c2.end(), command.begin(), command.end());
    // Queued before C2 arrives, so it comes out in the reply and exercises the server's sending
    // cipher.
    server.out.sendWindowAckSize(4321);
    Bytes reply = server.exchange(c2);
    EXPECT_EQ(server.dropped, 0);
    ASSERT_EQ(server.in.messages.size(), 1u);
    EXPECT_EQ(payloadOf(server.in.messages[0]), pattern(60));
    EXPECT_NE(server.out.getC2Hash(), nullptr);
    // S0 to S2 were returned by the first exchange, so reply holds encrypted chunks from its first
    // byte and the client's cipher starts in the right place.
    auto chunks = decodeChunks(client.decrypt(reply));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].payload, be32(4321));
}

TEST(XoHandshake, EncryptedVersions) {
    // The upgrade needs both sides: flags that permit it and a client version that announces it.
    // Two entries stay at 6 because one of the two is missing.
    EncryptedCase cases[] = {
        {6, {128, 0, 3, 2}, 0x08, 2, 8},                                  // upgrade to version 8
        {6, {128, 0, 3, 2}, 0x0C, 1, 8}, {6, {128, 0, 3, 2}, 0x04, 2, 6}, // no upgrade flag
        {6, {9, 0, 124, 2}, 0x08, 2, 6}, // client version without the upgrade bits
        {6, {128, 0, 3, 2}, 0x02, 1, 6}, // scheme 1
        {8, {128, 0, 3, 2}, 0x04, 2, 8}, // version 8 from the start
        {8, {9, 0, 124, 2}, 0x02, 1, 8},
    };
    for (const EncryptedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.c0) << " flags " << int(c.flags));
        encryptedExchange(c);
    }
}

TEST(XoHandshake, EncryptionDroppedWithoutUsableKeys) {
    struct Case {
        const char* name;
        uint8_t c0;
        uint8_t flags;
        int scheme; // 0: C1 without digest
        bool zeroKey;
    } cases[] = {
        {"no digest in C1", 6, 0x04, 0, false},
        {"version 8 without digest", 8, 0x04, 0, false},
        {"no scheme flag", 6, 0x00, 2, false},
        {"version 8 without scheme flag", 8, 0x00, 2, false},
        {"peer key out of range", 6, 0x04, 2, true},
        {"version 8 peer key out of range", 8, 0x04, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        Server server(c.flags);
        // The cases without a digest start as a valid scheme 2 block, so that the key is in place
        // and the digest is the one thing that gets spoiled below.
        Bytes c1 = client.makeC1({128, 0, 3, 2}, c.scheme ? c.scheme : 2, true);
        if (c.zeroKey) {
            // A key of 0 with a valid digest over it.
            std::memset(c1.data() + xoHandshakeKeyPosition(c1.data(), c.scheme), 0, 128);
            // The digest has to be made again after the key was zeroed. Otherwise the case would
            // fail for its digest and never reach the check of the key.
            Bytes key = shortKey(false);
            uint32_t pos = xoHandshakeDigestPosition(c1.data(), c.scheme);
            xoHandshakeBlockDigest(c1.data(), pos, key.data(), uint32_t(key.size()),
                                   c1.data() + pos);
        }
        // One flipped bit spoils the digest. Its position stays the same, since the seeds lie
        // outside the digest region.
        if (!c.scheme) c1[xoHandshakeDigestPosition(c1.data(), 2)] ^= 1;
        Bytes out = server.exchange(join(c.c0, c1));
        // The handshake is still answered in full; losing encryption does not cut it short.
        ASSERT_EQ(out.size(), 1u + 2 * kBlock);
        EXPECT_GE(server.dropped, 1);
        EXPECT_TRUE(server.out.isEncryptionDropped());
        EXPECT_FALSE(server.out.isEncrypting());
        EXPECT_EQ(server.out.getS2Hash(), nullptr);
        // The connection goes on unencrypted and ends at its first application message.
        Bytes c2(out.begin() + 1, out.begin() + 1 + kBlock);
        Bytes command = commandChunk();
        // C2 echoes S1 and the command is plain, so the break comes from the lost encryption and
        // not from malformed input.
        c2.insert(c2.end(), command.begin(), command.end());
        server.exchange(c2);
        EXPECT_TRUE(server.in.broken());
    }
}

TEST(XoHandshake, SetupBlockOfVersionFive) {
    Bytes outKey = pattern(16, 11), inKey = pattern(16, 99);
    // Covers no skip, a skip within one block and one of several blocks.
    for (uint32_t skip : {0u, 100u, 5000u}) {
        SCOPED_TRACE(skip);
        xotest::ReportCapture capture;
        Server server(0);
        // The block's layout: output key in bytes 0 to 15, input key in 16 to 31, skip count in 32
        // to 35 with the low byte first, then two single bytes. A skip of 5000 is 0x1388 and is
        // stored as 88 13 00 00.
        Bytes block(40, 0);
        std::copy(outKey.begin(), outKey.end(), block.begin());
        std::copy(inKey.begin(), inKey.end(), block.begin() + 16);
        for (int i = 0; i < 4; ++i)
            block[32 + i] = uint8_t(skip >> (8 * i));
        block[36] = 0x04;
        block[37] = 6;
        // The peer encrypts with the service's input key, its keystream advanced by 1536.
        RC4 peerOut(inKey.data(), 16, true);
        // The input direction uses the fixed 1536 bytes, whatever the skip count in the block
        // says.
        Client::skip(peerOut, true);
        Bytes command = commandChunk();
        uint32_t n = uint32_t(command.size());
        peerOut.encrypt(command.data(), n, command.data(), n);
        Bytes in{5};
        in.insert(in.end(), block.begin(), block.end());
        in.insert(in.end(), command.begin(), command.end());
        server.out.sendWindowAckSize(777);
        Bytes out = server.exchange(in);
        EXPECT_EQ(capture.count(zym::msg::kInternalCheckFailed), 1); // version 5 is reported
        ASSERT_EQ(server.in.messages.size(), 1u);
        EXPECT_EQ(payloadOf(server.in.messages[0]), pattern(60));
        // The output direction starts after skip bytes instead, so the reading cipher is moved
        // forward by that number before the reply is decrypted.
        RC4 peerIn(outKey.data(), 16, false);
        Bytes scratch(skip);
        n = skip;
        // Not called for 0, where scratch is empty and its data pointer may be null.
        if (skip) peerIn.decrypt(scratch.data(), n, scratch.data(), n);
        n = uint32_t(out.size());
        peerIn.decrypt(out.data(), n, out.data(), n);
        auto chunks = decodeChunks(out);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].payload, be32(777));
    }
}

TEST(XoHandshake, SetupBlockSkipIsBounded) {
    xotest::ReportCapture capture;
    Server server(0);
    Bytes in{5};
    Bytes block(40, 1);
    // Gives a skip count of 4294967295. The server must refuse it and drop encryption rather than
    // work through 4 GiB of keystream.
    block[32] = block[33] = block[34] = block[35] = 0xFF;
    in.insert(in.end(), block.begin(), block.end());
    server.exchange(in);
    EXPECT_FALSE(server.out.isEncrypting());
    EXPECT_EQ(server.dropped, 1);
}

// ---- known answers and blocks captured from real clients ----

// The published offset rule, written out here apart from the product: the sum of the four
// seed bytes at base, modulo the region's span, after the seeds.
uint32_t handOffset(const uint8_t* b, uint32_t base, uint32_t span, uint32_t start) {
    return (uint32_t(b[base]) + b[base + 1] + b[base + 2] + b[base + 3]) % span + start;
}

TEST(XoHandshake, OffsetsKnownAnswers) {
    // Seeds at 8 (digest, scheme 1), 772 (digest, scheme 2), 1532 (key, scheme 1) and 768
    // (key, scheme 2), with the positions that follow from them in that order.
    struct Case {
        // Fills the bytes around the seeds. The positions must not depend on it, and the differing
        // fills would expose a seed read from the wrong place.
        uint8_t fill;
        uint8_t seeds[4][4];
        // In the 0x5A case the sums are 160, 800, 10 and 887. That gives 160 + 12 = 172, 72 + 776
        // = 848, 10 + 772 = 782 and 255 + 8 = 263.
        uint32_t positions[4];
    } cases[] = {
        {0x00, {}, {12, 776, 772, 8}},
        {0xFF,
         {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}},
         {304, 1068, 1160, 396}},
        {0x5A,
         {{0x10, 0x20, 0x30, 0x40}, {200, 200, 200, 200}, {1, 2, 3, 4}, {255, 255, 255, 122}},
         {172, 848, 782, 263}},
        // The largest sums before the wrap: 727 and 631.
        {0x00,
         {{255, 255, 217, 0}, {0, 217, 255, 255}, {255, 121, 255, 0}, {0, 255, 255, 121}},
         {739, 1503, 1403, 639}},
        // 728 and 632 wrap to the start of the region.
        {0x11,
         {{255, 255, 218, 0}, {218, 0, 255, 255}, {122, 255, 255, 0}, {255, 0, 122, 255}},
         {12, 776, 772, 8}},
    };
    // Same order as seeds and positions, so index i means the same region in all three arrays.
    const uint32_t seedAt[4] = {8, 772, 1532, 768};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "fill " << int(c.fill) << ", first position " << c.positions[0]);
        Bytes block(kBlock, c.fill);
        for (int i = 0; i < 4; ++i)
            std::copy(c.seeds[i], c.seeds[i] + 4, block.begin() + seedAt[i]);
        EXPECT_EQ(xoHandshakeDigestPosition(block.data(), 1), c.positions[0]);
        EXPECT_EQ(xoHandshakeDigestPosition(block.data(), 2), c.positions[1]);
        EXPECT_EQ(xoHandshakeKeyPosition(block.data(), 1), c.positions[2]);
        EXPECT_EQ(xoHandshakeKeyPosition(block.data(), 2), c.positions[3]);
    }
}

TEST(XoHandshake, TransformKnownAnswers) {
    // Outputs for the block 01..08 in each variant, from a separate implementation of the
    // transform whose keys were checked against a real client in all 15 variants.
    static const uint8_t kExpected[15][8] = {
        {0x29, 0x0a, 0x73, 0x95, 0xa9, 0xb5, 0x50, 0x5f},
        {0xee, 0xe0, 0x87, 0xb7, 0x73, 0xe8, 0xf2, 0x1a},
        {0x67, 0x28, 0xf6, 0x11, 0x18, 0x36, 0x14, 0x2c},
        {0x63, 0x4d, 0x0b, 0x10, 0x78, 0x8e, 0xcf, 0x05},
        {0x65, 0xd3, 0x6f, 0x40, 0xe5, 0x21, 0x03, 0xa0},
        {0xb2, 0xab, 0x4e, 0x42, 0x67, 0xf5, 0x87, 0x09},
        {0x37, 0x92, 0xe1, 0xb6, 0x6f, 0x75, 0x96, 0x11},
        {0xe7, 0x81, 0x40, 0x51, 0x45, 0x35, 0x60, 0xe2},
        {0x43, 0xcc, 0x85, 0x97, 0xc5, 0x4b, 0x9d, 0x5f},
        {0x36, 0x7d, 0xb5, 0xcd, 0xf1, 0x16, 0x16, 0x5d},
        {0xa0, 0x3f, 0x77, 0x5a, 0x20, 0x25, 0xba, 0xc1},
        {0x0f, 0x35, 0xdb, 0x76, 0x14, 0x4d, 0x85, 0x5b},
        {0xe9, 0x41, 0xaa, 0x41, 0xb5, 0x00, 0xbd, 0xcd},
        {0x53, 0x59, 0xba, 0xed, 0xb8, 0x88, 0x14, 0x73},
        {0x1c, 0x94, 0x8f, 0x69, 0x9e, 0x07, 0xf1, 0x81},
    };
    const Bytes input{1, 2, 3, 4, 5, 6, 7, 8};
    for (int variant = 0; variant < 15; ++variant) {
        SCOPED_TRACE(variant);
        Bytes b = input;
        ASSERT_TRUE(xoHandshakeTransform(b.data(), variant, false));
        // Pins the keys, the byte order and the round count, which a mere round trip would not: a
        // wrong key also inverts itself.
        EXPECT_EQ(b, Bytes(kExpected[variant], kExpected[variant] + 8));
        // Runs the inverse on the fixed output, so both directions are tied to the table.
        ASSERT_TRUE(xoHandshakeTransform(b.data(), variant, true));
        EXPECT_EQ(b, input);
    }
}

// Handshakes captured once from rtmpdump and ffmpeg (net/testdata/capture_handshake.py
// played the server): what the client sent (C0+C1, C2, the first bytes after C2), what it
// was answered (S0+S1+S2, which the client accepted) and, for the encrypted ones, the
// shared secret.
Bytes fixture(const std::string& name) {
    // A missing file records a failure but still gives an empty result, so callers assert the size
    // before they index into it.
    std::ifstream in(std::string(ZYM_NET_TESTDATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CapturedHandshake {
    // Also the prefix of the file names, for example name plus "-c0c1.bin".
    const char* name;
    uint8_t c0;
    Bytes version;
    int scheme; // digest scheme of C1; 0: none
    uint8_t s0;
    uint8_t flags; // of the service's stream that is fed the same C1
};

const CapturedHandshake kCaptures[] = {
    {"rtmpdump-plain", 3, {0, 0, 0, 0}, 0, 3, 0},
    {"rtmpdump-digest", 3, {10, 0, 45, 2}, 1, 3, 0},
    {"ffmpeg", 3, {9, 0, 124, 2}, 1, 3, 0},
    {"rtmpdump-rtmpe", 6, {128, 0, 3, 2}, 2, 6, XoChunkOutStream::kSchemeTwo},
    {"rtmpdump-rtmpe8", 6, {128, 0, 3, 2}, 2, 8, XoChunkOutStream::kSchemeTwoUpgrade},
};

// The digest region's seeds: 8 for scheme 1, 772 for scheme 2.
uint32_t handDigestOffset(const uint8_t* block, int scheme) {
    return scheme == 1 ? handOffset(block, 8, 728, 12) : handOffset(block, 772, 728, 776);
}

// Whether the last 32 bytes of block are its digest keyed with key32, transformed
// for version 8.
bool tailDigestValid(const uint8_t* block, const uint8_t* key32, bool version8) {
    // Works on a copy because the inverse transform changes it in place. The caller can therefore
    // check the same block again with another key.
    Bytes b(block, block + kBlock);
    if (version8) {
        // Undoes the transform on the received digest, while s2HasDigest applies it to the
        // expected one. The two helpers cover opposite directions.
        for (uint32_t i = 0; i < 32; i += 8)
            EXPECT_TRUE(xoHandshakeTransform(b.data() + kBlock - 32 + i, key32[i] % 15, true));
    }
    // Position 1504 puts the digest at the end of the block, so the hash covers the 1504 bytes
    // before it.
    return xoHandshakeHasDigest(b.data(), kBlock - 32, key32, 32);
}

TEST(XoHandshake, CapturedClientC1) {
    for (const CapturedHandshake& c : kCaptures) {
        SCOPED_TRACE(c.name);
        Bytes c0c1 = fixture(std::string(c.name) + "-c0c1.bin");
        ASSERT_EQ(c0c1.size(), 1 + kBlock);
        EXPECT_EQ(c0c1[0], c.c0);
        const uint8_t* c1 = c0c1.data() + 1;
        EXPECT_EQ(Bytes(c1 + 4, c1 + 8), c.version);
        Bytes key = shortKey(false);
        for (int scheme : {1, 2}) {
            uint32_t pos = xoHandshakeDigestPosition(c1, scheme);
            EXPECT_EQ(pos, handDigestOffset(c1, scheme));
            // Must match in the recorded scheme and fail in the other. For the capture without a
            // digest, scheme 0, both attempts must fail.
            EXPECT_EQ(xoHandshakeHasDigest(c1, pos, key.data(), uint32_t(key.size())),
                      scheme == c.scheme)
                << "scheme " << scheme;
        }

        // The service finds the digest and answers in the form the client checks.
        Server server(c.flags);
        Bytes out = server.exchange(c0c1);
        ASSERT_EQ(out.size(), 1u + 2 * kBlock);
        EXPECT_EQ(out[0], c.s0);
        EXPECT_EQ(server.out.isPeerDigestValid(), c.scheme != 0);
        EXPECT_EQ(server.out.isEncrypting(), c.c0 == 6);
        EXPECT_EQ(server.dropped, 0);
        const uint8_t* s2 = out.data() + 1 + kBlock;
        if (c.scheme) {
            Bytes k = longKey(true);
            // The position comes from handDigestOffset, so a wrong product offset cannot hide by
            // being used on both sides of the check.
            Bytes s2Key = hmac(c1 + handDigestOffset(c1, c.scheme), 32, k.data(),
                               kXoHandshakeLongServerKeySize);
            EXPECT_TRUE(tailDigestValid(s2, s2Key.data(), c.s0 == 8));
        } else {
            // Without a digest to key from, S2 must repeat C1 from byte 8 on; the first 8 bytes
            // are not compared.
            EXPECT_EQ(Bytes(s2 + 8, s2 + kBlock), Bytes(c1 + 8, c1 + kBlock));
        }
    }
}

TEST(XoHandshake, CapturedServerAnswersAndClientC2) {
    for (const CapturedHandshake& c : kCaptures) {
        SCOPED_TRACE(c.name);
        Bytes c0c1 = fixture(std::string(c.name) + "-c0c1.bin");
        Bytes s0s1s2 = fixture(std::string(c.name) + "-s0s1s2.bin");
        Bytes c2 = fixture(std::string(c.name) + "-c2.bin");
        ASSERT_EQ(c0c1.size(), 1 + kBlock);
        // The sizes are asserted before the pointers below are used, as an unreadable file would
        // leave the vectors empty.
        ASSERT_EQ(s0s1s2.size(), 1 + 2 * kBlock);
        ASSERT_EQ(c2.size(), kBlock);
        const uint8_t* c1 = c0c1.data() + 1;
        const uint8_t* s1 = s0s1s2.data() + 1;
        const uint8_t* s2 = s1 + kBlock;
        EXPECT_EQ(s0s1s2[0], c.s0);
        bool v8 = c.s0 == 8;
        if (!c.scheme) {
            // This client sent no digest, so its C2 is an echo of S1 and the keyed checks below do
            // not apply.
            EXPECT_EQ(Bytes(c2.begin() + 8, c2.end()), Bytes(s1 + 8, s1 + kBlock));
            continue;
        }
        // S2, accepted by the client: keyed from the C1 digest with the long server key.
        Bytes serverKey = longKey(true);
        uint32_t c1Digest = xoHandshakeDigestPosition(c1, c.scheme);
        Bytes s2Key = hmac(c1 + c1Digest, 32, serverKey.data(), kXoHandshakeLongServerKeySize);
        EXPECT_TRUE(tailDigestValid(s2, s2Key.data(), v8));
        // C2: keyed from the S1 digest with the long client key.
        uint32_t s1Digest = xoHandshakeDigestPosition(s1, c.scheme);
        // S1 was recorded with the same scheme as C1, which is why c.scheme serves for both.
        EXPECT_EQ(s1Digest, handDigestOffset(s1, c.scheme));
        Bytes shortServer = shortKey(true);
        ASSERT_TRUE(
            xoHandshakeHasDigest(s1, s1Digest, shortServer.data(), uint32_t(shortServer.size())));
        Bytes clientKey = longKey(false);
        Bytes c2Key = hmac(s1 + s1Digest, 32, clientKey.data(), kXoHandshakeLongClientKeySize);
        EXPECT_TRUE(tailDigestValid(c2.data(), c2Key.data(), v8));
        // A counter-check: the client signs with the client key, so the server key must fail. This
        // shows that tailDigestValid can tell the two apart.
        Bytes wrongKey = hmac(s1 + s1Digest, 32, serverKey.data(), kXoHandshakeLongServerKeySize);
        EXPECT_FALSE(tailDigestValid(c2.data(), wrongKey.data(), v8));
    }
}

TEST(XoHandshake, CapturedDataAfterTheHandshake) {
    // The first chunk after C2 is the client's connect command; the encrypted clients'
    // bytes decrypt with the key made from the service's public key at its position in
    // S1 and the shared secret, after 1536 bytes of keystream.
    const Bytes connect{0x02, 0x00, 0x07, 'c', 'o', 'n', 'n', 'e', 'c', 't'};
    for (const CapturedHandshake& c : kCaptures) {
        SCOPED_TRACE(c.name);
        Bytes after = fixture(std::string(c.name) + "-after.bin");
        // 12 bytes of chunk header come before the command name, so at least 22 bytes are needed.
        ASSERT_GE(after.size(), 12 + connect.size());
        if (c.c0 == 6) {
            Bytes c0c1 = fixture(std::string(c.name) + "-c0c1.bin");
            Bytes s1 = fixture(std::string(c.name) + "-s0s1s2.bin");
            Bytes secret = fixture(std::string(c.name) + "-secret.bin");
            ASSERT_EQ(secret.size(), 128u);
            // Removes S0, so that offsets count from the start of S1 as the position functions
            // expect.
            s1.erase(s1.begin());
            const uint8_t* serverPublic = s1.data() + xoHandshakeKeyPosition(s1.data(), c.scheme);
            // The same derivation as the sending key in Client::readS1: the receiver's public key
            // hashed with the shared secret, of which the first 16 bytes are used.
            Bytes key = hmac(serverPublic, 128, secret.data(), 128);
            RC4 rc4(key.data(), 16, false);
            // Moves past the first 1536 keystream bytes. Without it the header checks below would
            // see noise.
            Client::skip(rc4, false);
            uint32_t n = uint32_t(after.size());
            ASSERT_TRUE(rc4.decrypt(after.data(), n, after.data(), n));
            // The client's public key is one the service takes.
            DiffieHellman dh;
            // The key pair is new, so this cannot equal the recorded secret. The call shows only
            // that the client's key is accepted.
            uint8_t shared[128];
            n = 128;
            const uint8_t* c1 = c0c1.data() + 1;
            EXPECT_TRUE(
                dh.computeSecret(c1 + xoHandshakeKeyPosition(c1, c.scheme), 128, shared, n));
        }
        EXPECT_EQ(after[0], 0x03); // format 0, chunk stream 3
        EXPECT_EQ(after[7], 20);   // AMF0 command
        // A format 0 chunk on stream 3 has a 1-byte basic header and an 11-byte message header, so
        // the payload begins at byte 12.
        EXPECT_EQ(Bytes(after.begin() + 12, after.begin() + 12 + long(connect.size())), connect);
    }
}

} // namespace
