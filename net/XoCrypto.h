#pragma once
#include <cstddef>
#include <cstdint>

// The cryptographic primitives of the RTMP handshake and of encrypted RTMP, done by
// OpenSSL (libcrypto, EVP interfaces only). No class locks: each object is used by one
// owner at a time.

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

// Diffie-Hellman on the 1024-bit MODP group of RFC 2409 (its second Oakley group),
// generator 2. Public keys and the shared secret travel as exactly 128 bytes,
// big-endian, left-padded with zero bytes.
class DiffieHellman {
public:
    static constexpr uint32_t kKeySize = 128;

    // Makes a key pair. A failed key generation is reported; the object then has no key
    // and every operation answers false.
    DiffieHellman();
    // An object without a key pair, as after a failed key generation.
    explicit DiffieHellman(std::nullptr_t) noexcept : key(nullptr) {}
    DiffieHellman(const DiffieHellman&) = delete;
    DiffieHellman& operator=(const DiffieHellman&) = delete;
    virtual ~DiffieHellman();

    bool hasKey() const noexcept { return key != nullptr; }

    // Writes the public key as 128 bytes. False without a key, when length is below 128
    // or when the key is longer than 128 bytes (reported). Sets length to 128.
    bool getPublicKey(uint8_t* out, uint32_t& length);
    // The shared secret with a 128-byte peer key (another length is reported and
    // refused). False without a key, when length is below 128 or when the peer key is
    // refused (out of range); sets length to 128.
    bool computeSecret(const uint8_t* peerKey, uint32_t peerLength, uint8_t* out, uint32_t& length);

private:
    EVP_PKEY* key; // own key pair; null when it could not be made
};

// AES-128 in counter mode with a 128-bit big-endian counter. The keystream position
// carries over between calls, so data may be processed in pieces of any size.
class AES128CTR {
public:
    AES128CTR(const uint8_t* key16, const uint8_t* counter16, bool encrypt);
    AES128CTR(const AES128CTR&) = delete;
    AES128CTR& operator=(const AES128CTR&) = delete;
    virtual ~AES128CTR();

    // False for the other direction or when outLength is below length; in and out may
    // be the same buffer. Sets outLength to length.
    bool encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& outLength);
    bool decrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& outLength);

    const uint8_t* getCounter() const noexcept { return counter; }

private:
    bool transform(const uint8_t* in, uint32_t length, uint8_t* out);
    bool nextKeystreamBlock();

    bool encryptMode;
    EVP_CIPHER_CTX* schedule; // AES-128 block encryption with the key
    uint8_t counter[16];
    uint8_t keystream[16];
    uint32_t position;
};

// RC4 from the library's legacy provider. Every caller passes a 16-byte key.
class RC4 {
public:
    RC4(const uint8_t* key, uint32_t keyLength, bool encrypt);
    RC4(const RC4&) = delete;
    RC4& operator=(const RC4&) = delete;
    virtual ~RC4();

    bool isReady() const noexcept { return ready; }

    // Only for the object's direction and when outLength is at least length; in place
    // use is allowed. Sets outLength to the bytes produced (always length).
    bool encrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& outLength);
    bool decrypt(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& outLength);

private:
    bool update(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t& outLength);

    bool encryptMode;
    bool ready;
    EVP_CIPHER_CTX* ctx;
};

// One-shot HMAC-SHA256: writes 32 bytes to out.
void xoHmacSha256(const void* message, uint32_t messageLength, const void* key, uint32_t keyLength,
                  uint8_t* out32);

// HMAC-SHA256 in steps on a caller-held context; Final cleans the context up.
struct XoHmacSha256Context {
    EVP_MAC_CTX* ctx = nullptr;
};
bool xoHmacSha256Init(XoHmacSha256Context& ctx, const void* key, uint32_t keyLength);
bool xoHmacSha256Update(XoHmacSha256Context& ctx, const void* data, uint32_t length);
bool xoHmacSha256Final(XoHmacSha256Context& ctx, uint8_t* out32);

// One-shot SHA-256: writes 32 bytes to out.
void xoSha256(const void* data, uint32_t length, uint8_t* out32);

// Loads the algorithms now (the first handshake would otherwise pay for it); true when
// they are all there.
bool xoInitCrypto();

// Fills out with length bytes of the library's random generator; 1 on success.
int xoRandomBytes(uint8_t* out, uint32_t length);
