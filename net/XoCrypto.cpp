/*
 * Wraps OpenSSL's EVP calls into key agreement, two stream ciphers, digests and random bytes. All
 * of them take their algorithms from one table that the first caller builds, and an entry that
 * could not be made stays null and turns into a failed operation later. The constructors have no
 * way to return an error, so they report it and leave a state that later calls test before they
 * touch OpenSSL. Lengths passed by reference go in as the room in the output and come out as the
 * bytes written; a failed call leaves them as they were. The stepwise HMAC has to run Init,
 * Update, Final.
 */
#include "net/XoCrypto.h"

#include "core/XoAssert.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace {

// Algorithms fetched once for the process and never freed: RC4 comes from a
// private library context that has the legacy provider loaded beside the default one.
struct CryptoLibrary {
    // Has to outlive rc4, which is fetched from it.
    OSSL_LIB_CTX* legacyContext = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    EVP_CIPHER* aes128 = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_PKEY* dhParameters = nullptr; // p and g of the group, no key
    BIGNUM* prime = nullptr;
    BIGNUM* generator = nullptr;
};

// Collects the numbers in a parameter builder and turns them into a DH key object; selection says
// which parts OpenSSL should take. A null pub gives the bare group. Each step runs only after the
// one before succeeded, so the frees at the end may meet null pointers, which these functions
// accept. The caller owns the result; null means failure.
EVP_PKEY* makeFromData(const BIGNUM* p, const BIGNUM* g, const BIGNUM* pub, int selection) {
    EVP_PKEY* result = nullptr;
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    if (build && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
        (!pub || OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, pub) == 1) &&
        (params = OSSL_PARAM_BLD_to_param(build)) != nullptr &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)) != nullptr &&
        EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &result, selection, params) != 1) result = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return result;
}

// A failed load or fetch does not stop the rest: its pointer stays null, and the code that needs
// that algorithm tests for it.
CryptoLibrary* makeLibrary() {
    auto* lib = new CryptoLibrary;
    lib->legacyContext = OSSL_LIB_CTX_new();
    if (lib->legacyContext) {
        OSSL_PROVIDER_load(lib->legacyContext, "legacy");
        // Loading any provider by hand stops OpenSSL from activating the default one by itself, so
        // it has to be named too.
        OSSL_PROVIDER_load(lib->legacyContext, "default");
        lib->rc4 = EVP_CIPHER_fetch(lib->legacyContext, "RC4", nullptr);
    }
    // A null library context means OpenSSL's global one; only RC4 needs the private context.
    lib->aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    lib->hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    lib->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    lib->prime = BN_get_rfc2409_prime_1024(nullptr);
    lib->generator = BN_new();
    if (lib->generator) BN_set_word(lib->generator, 2);
    if (lib->prime && lib->generator)
        lib->dhParameters =
            makeFromData(lib->prime, lib->generator, nullptr, EVP_PKEY_KEY_PARAMETERS);
    return lib;
}

const CryptoLibrary& library() {
    // The language runs this initialisation once, even when several threads arrive together; the
    // late ones wait until the table is complete.
    static CryptoLibrary* lib = makeLibrary();
    return *lib;
}

// Copies a big number to exactly width bytes, left-padded with zeros.
bool toFixedWidth(const BIGNUM* n, uint8_t* out, int width) {
    // A 127-byte number comes out as one zero byte and its 127 bytes; a 129-byte number is refused
    // with out untouched.
    if (BN_num_bytes(n) > width) return false;
    return BN_bn2binpad(n, out, width) == width;
}

} // namespace

bool xoInitCrypto() {
    const CryptoLibrary& lib = library();
    // prime and generator need no test of their own, because dhParameters is built only when both
    // exist. A false answer is final: the table is not built a second time.
    return lib.rc4 && lib.aes128 && lib.hmac && lib.sha256 && lib.dhParameters;
}

// ---- DiffieHellman ----

DiffieHellman::DiffieHellman() : key(nullptr) {
    const CryptoLibrary& lib = library();
    // A context made from the parameter-only object generates keys in that group. Without the
    // group ctx stays null and the test below stops at its first term.
    EVP_PKEY_CTX* ctx =
        lib.dhParameters ? EVP_PKEY_CTX_new_from_pkey(nullptr, lib.dhParameters, nullptr) : nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_generate(ctx, &key) != 1) {
        xoReportAssert(__FILE__, __LINE__);
        EVP_PKEY_free(key);
        // hasKey() and the operations go by this pointer, so it must not keep a freed value.
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
}

DiffieHellman::~DiffieHellman() {
    EVP_PKEY_free(key);
}

bool DiffieHellman::getPublicKey(uint8_t* out, uint32_t& length) {
    if (!key || !out || length < kKeySize) return false;
    // Starting from null makes OpenSSL allocate the number, which is then ours to free.
    BIGNUM* pub = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) return false;
    bool ok = toFixedWidth(pub, out, kKeySize);
    if (!ok) xoReportAssert(__FILE__, __LINE__);
    BN_free(pub);
    if (ok) length = kKeySize;
    return ok;
}

// Rebuilds the peer's key object from its raw bytes in our own group and derives the secret with
// our private key. The secret first lands in a local buffer that is wiped on success and on
// failure, so out is written only when everything worked.
bool DiffieHellman::computeSecret(const uint8_t* peerKey, uint32_t peerLength, uint8_t* out,
                                  uint32_t& length) {
    // Tested before the key, so a wrong length is reported even by an object that has no key.
    if (peerLength != kKeySize) {
        xoReportAssert(__FILE__, __LINE__);
        return false;
    }
    if (!key || !peerKey || !out || length < kKeySize) return false;
    const CryptoLibrary& lib = library();
    BIGNUM* pub = BN_bin2bn(peerKey, static_cast<int>(peerLength), nullptr);
    // prime and generator cannot be null here: key was generated from dhParameters, which needs
    // both.
    EVP_PKEY* peer =
        pub ? makeFromData(lib.prime, lib.generator, pub, EVP_PKEY_PUBLIC_KEY) : nullptr;
    BN_free(pub);
    EVP_PKEY_CTX* ctx = peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    uint8_t secret[kKeySize];
    size_t secretLength = sizeof secret;
    // Every non-positive answer is a failure: a peer key out of range gives a negative one.
    bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_dh_pad(ctx, 1) > 0 &&
              EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
              EVP_PKEY_derive(ctx, secret, &secretLength) > 0 && secretLength > 0 &&
              secretLength <= kKeySize;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    if (!ok) {
        OPENSSL_cleanse(secret, sizeof secret);
        return false;
    }
    // The derivation was asked to pad to the size of the prime, so pad is normally 0. A secret of
    // 127 bytes would give pad = 1 and one leading zero byte.
    uint32_t pad = kKeySize - static_cast<uint32_t>(secretLength);
    std::memset(out, 0, pad);
    std::memcpy(out + pad, secret, secretLength);
    OPENSSL_cleanse(secret, sizeof secret);
    length = kKeySize;
    return true;
}

// ---- AES128CTR ----

AES128CTR::AES128CTR(const uint8_t* key16, const uint8_t* counter16, bool encrypt)
    : encryptMode(encrypt), schedule(nullptr), position(0) {
    std::memset(counter, 0, sizeof counter);
    std::memset(keystream, 0, sizeof keystream);
    // Without counter16 the count starts at zero.
    if (counter16) std::memcpy(counter, counter16, sizeof counter);
    const CryptoLibrary& lib = library();
    schedule = EVP_CIPHER_CTX_new();
    // ECB on one block at a time is the plain AES block function, which counter mode applies to
    // the counter. Decryption needs the same keystream, so both directions set up encryption here.
    if (!key16 || !schedule || !lib.aes128 ||
        EVP_EncryptInit_ex2(schedule, lib.aes128, key16, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(schedule, 0) != 1) {
        xoReportAssert(__FILE__, __LINE__);
        EVP_CIPHER_CTX_free(schedule);
        schedule = nullptr;
    }
}

AES128CTR::~AES128CTR() {
    EVP_CIPHER_CTX_free(schedule);
    // Keystream bytes combined with the ciphertext give the plaintext, so they are not left in
    // memory.
    OPENSSL_cleanse(keystream, sizeof keystream);
}

// Encrypts the counter into keystream and then adds one, so counter, and with it getCounter(),
// stands at the next block and not at the one in use. A failed encryption leaves the counter
// alone.
bool AES128CTR::nextKeystreamBlock() {
    int n = 0;
    if (!schedule || EVP_EncryptUpdate(schedule, keystream, &n, counter, 16) != 1 || n != 16)
        return false;
    // The counter is one 128-bit big-endian number: a word carries into the one before it
    // only when it wraps.
    for (int word = 3; word >= 0; --word) {
        uint8_t* w = counter + 4 * word;
        uint32_t v = (uint32_t(w[0]) << 24) | (uint32_t(w[1]) << 16) | (uint32_t(w[2]) << 8) | w[3];
        // With a last word of FFFFFFFF, v becomes 0 and the loop moves on to word 2; if that held
        // 0 it becomes 1 and the loop ends. A counter of all ones wraps to zero.
        ++v;
        w[0] = uint8_t(v >> 24);
        w[1] = uint8_t(v >> 16);
        w[2] = uint8_t(v >> 8);
        w[3] = uint8_t(v);
        if (v != 0) break;
    }
    return true;
}

// XORs the input with the keystream, which serves both directions. position is the next unused
// keystream byte, and 0 means a new block is due: after a 5-byte call it is 5, and the next call
// uses 11 more bytes before it asks for a block.
bool AES128CTR::transform(const uint8_t* in, uint32_t length, uint8_t* out) {
    if (!in || !out || position > 15) {
        xoReportAssert(__FILE__, __LINE__);
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        // A failure here leaves the first i output bytes already written.
        if (position == 0 && !nextKeystreamBlock()) return false;
        out[i] = in[i] ^ keystream[position];
        position = (position + 1) & 15;
    }
    return true;
}

bool AES128CTR::encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& outLength) {
    if (!encryptMode || outLength < length) return false;
    if (!transform(in, length, out)) return false;
    outLength = length;
    return true;
}

bool AES128CTR::decrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& outLength) {
    if (encryptMode || outLength < length) return false;
    if (!transform(in, length, out)) return false;
    outLength = length;
    return true;
}

// ---- RC4 ----

RC4::RC4(const uint8_t* key, uint32_t length, bool encrypt)
    : encryptMode(encrypt), ready(false), ctx(nullptr) {
    const CryptoLibrary& lib = library();
    ctx = EVP_CIPHER_CTX_new();
    int enc = encrypt ? 1 : 0;
    // The order matters: choose the cipher without a key, set the key length, then hand over the
    // key with a null cipher that keeps the choice. Given at once, the key would be read with the
    // cipher's default length of 16 bytes.
    ready = key && length > 0 && ctx && lib.rc4 &&
            EVP_CipherInit_ex2(ctx, lib.rc4, nullptr, nullptr, enc, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(length)) == 1 &&
            EVP_CipherInit_ex2(ctx, nullptr, key, nullptr, enc, nullptr) == 1;
    if (!ready) xoReportAssert(__FILE__, __LINE__);
}

RC4::~RC4() {
    EVP_CIPHER_CTX_free(ctx);
}

bool RC4::update(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& outLength) {
    // A zero length needs no buffers and succeeds with outLength 0.
    if (!ready || outLength < length || (length > 0 && (!in || !out))) return false;
    uint32_t done = 0;
    while (done < length) {
        uint32_t step = length - done;
        // OpenSSL counts in int, so large inputs go in steps of at most 2^30 bytes: 3 GiB takes
        // three.
        if (step > (1u << 30)) step = 1u << 30;
        int n = 0;
        if (EVP_CipherUpdate(ctx, out + done, &n, in + done, static_cast<int>(step)) != 1 ||
            n != static_cast<int>(step))
            return false;
        done += step;
    }
    outLength = length;
    return true;
}

bool RC4::encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& outLength) {
    // The direction is tested first, so a refused call does not advance the key stream.
    return encryptMode && update(in, length, out, outLength);
}

bool RC4::decrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& outLength) {
    return !encryptMode && update(in, length, out, outLength);
}

// ---- digests and random bytes ----

bool xoHmacSha256Init(XoHmacSha256Context& ctx, const void* key, uint32_t keyLength) {
    // EVP_MAC_init takes a null key pointer to mean that the key is set elsewhere. An empty key
    // therefore needs a real address together with length 0.
    static const uint8_t kEmpty = 0;
    const CryptoLibrary& lib = library();
    // Drops an unfinished run, so Init may be called again; the pointer must be null or a live
    // context.
    EVP_MAC_CTX_free(ctx.ctx);
    ctx.ctx = lib.hmac ? EVP_MAC_CTX_new(lib.hmac) : nullptr;
    if (!ctx.ctx) return false;
    // The parameter stores a pointer to this array, not a copy, so the array has to live until
    // EVP_MAC_init returns. The length 0 below lets OpenSSL measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    const uint8_t* k = key ? static_cast<const uint8_t*>(key) : &kEmpty;
    if (EVP_MAC_init(ctx.ctx, k, key ? keyLength : 0, params) != 1) {
        EVP_MAC_CTX_free(ctx.ctx);
        ctx.ctx = nullptr;
        return false;
    }
    return true;
}

bool xoHmacSha256Update(XoHmacSha256Context& ctx, const void* data, uint32_t length) {
    if (!ctx.ctx) return false;
    // An empty piece is skipped, so data may be null when length is 0.
    return length == 0 || EVP_MAC_update(ctx.ctx, static_cast<const uint8_t*>(data), length) == 1;
}

bool xoHmacSha256Final(XoHmacSha256Context& ctx, uint8_t* out32) {
    if (!ctx.ctx) return false;
    size_t n = 0;
    bool ok = EVP_MAC_final(ctx.ctx, out32, &n, 32) == 1;
    if (ok && n != 32) {
        xoReportAssert(__FILE__, __LINE__);
        ok = false;
    }
    // The context goes away on failure as well; another run needs a new Init.
    EVP_MAC_CTX_free(ctx.ctx);
    ctx.ctx = nullptr;
    return ok;
}

void xoHmacSha256(const void* message, uint32_t messageLength, const void* key, uint32_t keyLength,
                  uint8_t* out32) {
    XoHmacSha256Context ctx;
    if (!xoHmacSha256Init(ctx, key, keyLength) ||
        !xoHmacSha256Update(ctx, message, messageLength) || !xoHmacSha256Final(ctx, out32)) {
        // Needed when Update fails; Init and Final have already set the pointer to null on their
        // own failures.
        EVP_MAC_CTX_free(ctx.ctx);
        xoReportAssert(__FILE__, __LINE__);
        // With no return value, a failure shows as 32 zero bytes and a report.
        std::memset(out32, 0, 32);
    }
}

void xoSha256(const void* data, uint32_t length, uint8_t* out32) {
    const CryptoLibrary& lib = library();
    unsigned int n = 0;
    if (!lib.sha256 || EVP_Digest(data, length, out32, &n, lib.sha256, nullptr) != 1 || n != 32) {
        xoReportAssert(__FILE__, __LINE__);
        std::memset(out32, 0, 32);
    }
}

int xoRandomBytes(uint8_t* out, uint32_t length) {
    if (length == 0) return 1;
    // RAND_bytes takes an int, and a larger length would turn negative.
    if (length > INT_MAX) return 0;
    // Failure may be 0 or -1, so callers have to compare with 1 and not just test for nonzero.
    return RAND_bytes(out, static_cast<int>(length));
}
