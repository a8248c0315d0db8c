/*
 * Checks the cryptographic primitives against known answers, against each other and on input they
 * must refuse. Small helpers turn hex or text into byte vectors and fetch a public key while
 * checking its length. Key pairs are random and allow no fixed answer, so key agreement is tested
 * by letting two objects compute the same secret. Ciphers keep state between calls, so runs that
 * are to be compared each get a fresh object.
 */
#include "net/XoCrypto.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// The message id under which a capture counts the report of a wrong peer key length.
constexpr uint32_t kAssert = zym::msg::kInternalCheckFailed;

// Reads two digits per byte; an odd last digit is dropped, so "abc" gives the single byte ab.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Uses EXPECT because ASSERT returns without a value and so works only in void functions. After a
// failure the caller still gets 128 bytes.
Bytes publicKey(DiffieHellman& dh) {
    Bytes key(128);
    uint32_t n = 128;
    EXPECT_TRUE(dh.getPublicKey(key.data(), n));
    EXPECT_EQ(n, 128u);
    return key;
}

TEST(DiffieHellman, BothSidesAgree) {
    DiffieHellman a, b;
    ASSERT_TRUE(a.hasKey());
    Bytes ka = publicKey(a), kb = publicKey(b);
    // Two fresh key pairs are equal only with negligible probability.
    EXPECT_NE(ka, kb);
    Bytes sa(128), sb(128);
    uint32_t na = 128, nb = 128;
    ASSERT_TRUE(a.computeSecret(kb.data(), 128, sa.data(), na));
    ASSERT_TRUE(b.computeSecret(ka.data(), 128, sb.data(), nb));
    EXPECT_EQ(na, 128u);
    EXPECT_EQ(sa, sb);
}

TEST(DiffieHellman, ShortNumbersArePaddedTo128Bytes) {
    // Keys and secrets with a zero top byte come about once in 256; find one of each.
    bool keyFound = false, secretFound = false;
    // One side stays the same for all rounds, so a round has to generate just one new pair.
    std::unique_ptr<DiffieHellman> fixed(new DiffieHellman);
    Bytes fixedKey = publicKey(*fixed);
    // The loop ends as soon as both cases were seen. Missing one of them in 4000 rounds has a
    // chance of (255/256)^4000, about 1.6 in ten million.
    for (int i = 0; i < 4000 && !(keyFound && secretFound); ++i) {
        DiffieHellman other;
        Bytes key = publicKey(other);
        if (key[0] == 0) keyFound = true;
        Bytes s1(128), s2(128);
        uint32_t n1 = 128, n2 = 128;
        ASSERT_TRUE(other.computeSecret(fixedKey.data(), 128, s1.data(), n1));
        ASSERT_TRUE(fixed->computeSecret(key.data(), 128, s2.data(), n2));
        ASSERT_EQ(s1, s2);
        if (s1[0] == 0) secretFound = true;
    }
    EXPECT_TRUE(keyFound);
    EXPECT_TRUE(secretFound);
}

TEST(DiffieHellman, RefusedPeerKeys) {
    DiffieHellman dh;
    Bytes out(128);
    // 1 and p - 1 are not acceptable keys; 0 and values above p neither.
    Bytes one(128, 0), zero(128, 0), large(128, 0xFF),
        pMinus1 =
            hex("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B2251"
                "4A0879"
                "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A6"
                "37ED6B"
                "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFE");
    ASSERT_EQ(pMinus1.size(), 128u);
    // Keys are big-endian, so the last byte is the lowest and the array now holds the number 1.
    one[127] = 1;
    // These keys would fix the secret in advance: 0 gives 0, 1 gives 1, and p - 1 gives 1 or p -
    // 1, whatever the private key is.
    for (const Bytes& key : {zero, one, pMinus1, large}) {
        uint32_t n = 128;
        EXPECT_FALSE(dh.computeSecret(key.data(), 128, out.data(), n));
    }
    // A peer key that is not 128 bytes long is reported.
    xotest::ReportCapture capture;
    Bytes good = publicKey(dh);
    uint32_t n = 128;
    // Starts one byte in, so the 127 bytes still lie inside the vector.
    EXPECT_FALSE(dh.computeSecret(good.data() + 1, 127, out.data(), n));
    EXPECT_EQ(capture.count(kAssert), 1);
    // Too little room for the result.
    n = 127;
    EXPECT_FALSE(dh.computeSecret(good.data(), 128, out.data(), n));
    // Set again so that this case does not depend on what the call before left in n.
    n = 127;
    EXPECT_FALSE(dh.getPublicKey(out.data(), n));
}

TEST(DiffieHellman, WithoutKeyEverythingFails) {
    // The null constructor gives the state of a failed key generation without making OpenSSL fail.
    DiffieHellman none(nullptr), other;
    EXPECT_FALSE(none.hasKey());
    Bytes key = publicKey(other), out(128);
    uint32_t n = 128;
    EXPECT_FALSE(none.getPublicKey(out.data(), n));
    EXPECT_FALSE(none.computeSecret(key.data(), 128, out.data(), n));
}

TEST(AES128CTR, KnownAnswer) {
    // Counter mode with AES-128, the test vector of NIST SP 800-38A (F.5.1).
    Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    // The second block uses this value plus one, ending in fdff00, so the carry from byte to byte
    // is covered too.
    Bytes counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    Bytes cipher = hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff");
    AES128CTR enc(key.data(), counter.data(), true);
    Bytes out(plain.size());
    uint32_t n = uint32_t(out.size());
    ASSERT_TRUE(enc.encrypt(plain.data(), uint32_t(plain.size()), out.data(), n));
    EXPECT_EQ(out, cipher);
    // Starts again from the first counter value, since enc has moved on by two blocks.
    AES128CTR dec(key.data(), counter.data(), false);
    // n serves twice: its value is the input length, its reference the room in the output.
    ASSERT_TRUE(dec.decrypt(out.data(), n, out.data(), n)); // in place
    EXPECT_EQ(out, plain);
}

TEST(AES128CTR, CounterCarriesAcrossWords) {
    Bytes key(16, 7);
    // The lowest word is at its maximum, so one step has to clear it and add one to the word
    // before.
    Bytes counter = hex("000000000000000000000000ffffffff");
    AES128CTR ctr(key.data(), counter.data(), true);
    uint8_t b = 0;
    uint32_t n = 1;
    // One byte is enough, because the counter advances when a block is made and not when it is
    // used up.
    ASSERT_TRUE(ctr.encrypt(&b, 1, &b, n));
    EXPECT_EQ(Bytes(ctr.getCounter() + 4, ctr.getCounter() + 16), hex("000000000000000100000000"));
}

TEST(AES128CTR, WrongDirectionAndShortOutput) {
    Bytes key(16, 1), counter(16, 2), data(8, 3);
    AES128CTR enc(key.data(), counter.data(), true);
    uint32_t n = 8;
    EXPECT_FALSE(enc.decrypt(data.data(), 8, data.data(), n));
    n = 7;
    EXPECT_FALSE(enc.encrypt(data.data(), 8, data.data(), n));
}

TEST(RC4, KnownAnswer) {
    // Three bytes differ from the cipher's default key length, so this also covers setting the
    // length. The temporary key is gone after this line; the constructor must have finished with
    // it.
    RC4 rc4(bytes("Key").data(), 3, true);
    Bytes text = bytes("Plaintext");
    uint32_t n = uint32_t(text.size());
    ASSERT_TRUE(rc4.encrypt(text.data(), n, text.data(), n));
    EXPECT_EQ(text, hex("BBF316E8D940AF0AD3"));
}

TEST(RC4, WrongDirectionProducesNothing) {
    Bytes key(16, 5), in(10, 1), out(10, 0);
    RC4 dec(key.data(), 16, false);
    uint32_t n = 10;
    EXPECT_FALSE(dec.encrypt(in.data(), 10, out.data(), n));
    // The output still holds its zeros, so the refusal came before any byte was written.
    EXPECT_EQ(out, Bytes(10, 0));
    RC4 enc(key.data(), 16, true);
    EXPECT_FALSE(enc.decrypt(in.data(), 10, out.data(), n));
}

TEST(StreamCiphers, PiecesGiveTheSameOutputAsOneCall) {
    Bytes key(16), counter(16, 0xEE), data(32);
    for (int i = 0; i < 32; ++i)
        data[i] = uint8_t(i * 11);
    for (int i = 0; i < 16; ++i)
        key[i] = uint8_t(i);
    // The two cipher classes have no common base, so the lambdas take any type with a fitting
    // encrypt.
    auto whole = [&](auto& cipher) {
        Bytes out(32);
        uint32_t n = 32;
        EXPECT_TRUE(cipher.encrypt(data.data(), 32, out.data(), n));
        return out;
    };
    auto pieces = [&](auto& cipher) {
        Bytes out(32);
        // The cut at 5 falls inside the first 16-byte AES block: the second piece has to go on
        // with keystream byte 5 and then cross into the next block.
        uint32_t n = 5;
        EXPECT_TRUE(cipher.encrypt(data.data(), 5, out.data(), n));
        n = 27;
        EXPECT_TRUE(cipher.encrypt(data.data() + 5, 27, out.data() + 5, n));
        return out;
    };
    AES128CTR a1(key.data(), counter.data(), true), a2(key.data(), counter.data(), true);
    EXPECT_EQ(whole(a1), pieces(a2));
    RC4 r1(key.data(), 16, true), r2(key.data(), 16, true);
    EXPECT_EQ(whole(r1), pieces(r2));
}

TEST(Digests, KnownAnswers) {
    // HMAC-SHA256: RFC 4231, test case 2.
    Bytes mac(32);
    Bytes key = bytes("Jefe"), data = bytes("what do ya want for nothing?");
    xoHmacSha256(data.data(), uint32_t(data.size()), key.data(), uint32_t(key.size()), mac.data());
    EXPECT_EQ(mac, hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // The same in steps.
    XoHmacSha256Context ctx;
    Bytes steps(32);
    ASSERT_TRUE(xoHmacSha256Init(ctx, key.data(), uint32_t(key.size())));
    ASSERT_TRUE(xoHmacSha256Update(ctx, data.data(), 10));
    // The message has 28 bytes, so the pieces are 10 and 18.
    ASSERT_TRUE(xoHmacSha256Update(ctx, data.data() + 10, uint32_t(data.size()) - 10));
    ASSERT_TRUE(xoHmacSha256Final(ctx, steps.data()));
    EXPECT_EQ(steps, mac);
    // Final has released the context, so nothing is left to free.
    EXPECT_EQ(ctx.ctx, nullptr);

    Bytes digest(32);
    xoSha256("abc", 3, digest.data());
    EXPECT_EQ(digest, hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Digests, RandomBytes) {
    Bytes a(64, 0), b(64, 0);
    EXPECT_EQ(xoRandomBytes(a.data(), 64), 1);
    EXPECT_EQ(xoRandomBytes(b.data(), 64), 1);
    // Both vectors start as zeros and would still be equal if nothing had been written.
    EXPECT_NE(a, b);
}

} // namespace
