#include "core/Base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kSecond[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> makeSecondTable() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = 0xff;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kSecond[i])] = static_cast<uint8_t>(i);
    return t;
}

constexpr std::array<uint8_t, 256> kSecondTable = makeSecondTable();

} // namespace

Base64::Base64(bool standard)
    : padValue(64), invalidValue(127), alphabet(standard ? kStandard : kSecond) {}

Base64::~Base64() = default;

uint8_t Base64::decodeSymbol(unsigned char c) const {
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/' || c == static_cast<unsigned char>(kSecond[63])) return 63;
    if (c == '=') return padValue;
    return invalidValue;
}

char* Base64::encode(const void* data, int32_t* length) {
    if (!data || !length) return nullptr;
    int64_t n = *length;
    if (n <= 0) {
        *length = 0;
        char* empty = new char[1];
        empty[0] = 0;
        return empty;
    }
    int64_t symbols = (n + 2) / 3 * 4;
    if (symbols > INT32_MAX - 1) {
        *length = 0;
        return nullptr;
    }
    const unsigned char* b = static_cast<const unsigned char*>(data);
    char* out = new char[static_cast<size_t>(symbols) + 1];
    char* o = out;
    int64_t i = 0;
    for (; i + 3 <= n; i += 3) {
        *o++ = alphabet[b[i] >> 2];
        *o++ = alphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
        *o++ = alphabet[((b[i + 1] & 15) << 2) | (b[i + 2] >> 6)];
        *o++ = alphabet[b[i + 2] & 63];
    }
    if (n - i == 2) {
        *o++ = alphabet[b[i] >> 2];
        *o++ = alphabet[((b[i] & 3) << 4) | (b[i + 1] >> 4)];
        *o++ = alphabet[(b[i + 1] & 15) << 2];
        *o++ = '=';
    } else if (n - i == 1) {
        *o++ = alphabet[b[i] >> 2];
        *o++ = alphabet[(b[i] & 3) << 4];
        *o++ = '=';
        *o++ = '=';
    }
    *o = 0;
    *length = static_cast<int32_t>(symbols);
    return out;
}

unsigned char* Base64::decode(const char* text, int32_t* length) {
    if (!text || !length) return nullptr;
    size_t L = std::strlen(text);
    // Every group of up to 4 symbols gives at most 3 bytes: the buffer is made once at
    // that bound, so the capacity hint is not needed and nothing is copied while decoding.
    uint64_t bound = (static_cast<uint64_t>(L) + 3) / 4 * 3;
    if (bound > INT32_MAX) {
        *length = 0;
        return nullptr;
    }
    std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<size_t>(bound) + 1]());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t pos = 0;
    int64_t w = 0;
    while (pos < L) {
        size_t k = L - pos < 4 ? L - pos : 4;
        uint8_t v[4] = {0, 0, 0, 0};
        for (size_t j = 0; j < k; ++j)
            v[j] = decodeSymbol(p[pos + j]);
        pos += k;
        if (k == 1 || v[0] >= 64 || v[1] >= 64) {
            *length = 0;
            return nullptr;
        }
        out[w++] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
        if (k == 2 || v[2] >= 64) break;
        out[w++] = static_cast<unsigned char>(((v[1] << 4) | (v[2] >> 2)) & 255);
        if (k == 3 || v[3] >= 64) break;
        out[w++] = static_cast<unsigned char>(((v[2] << 6) | v[3]) & 255);
    }
    *length = static_cast<int32_t>(w);
    return out.release();
}

XoUtf8String Base64::encodeString(const XoUtf8String& text) {
    int32_t n = text.length();
    std::unique_ptr<char[]> encoded(encode(text.c_str(), &n));
    return encoded ? XoUtf8String(encoded.get(), n) : XoUtf8String();
}

XoUtf8String Base64::decodeString(const XoUtf8String& text) {
    int32_t n = 0;
    std::unique_ptr<unsigned char[]> decoded(decode(text.c_str(), &n));
    if (!decoded) return XoUtf8String();
    const char* bytes = reinterpret_cast<const char*>(decoded.get());
    const void* zero = std::memchr(bytes, 0, static_cast<size_t>(n));
    int upTo = zero ? static_cast<int>(static_cast<const char*>(zero) - bytes) : n;
    return XoUtf8String(bytes, upTo);
}

bool Base64::packId(const unsigned char* bytes, char* symbols, int groups) {
    if (!bytes || !symbols) return false;
    for (int g = 0; g < groups; ++g, bytes += 3, symbols += 4) {
        unsigned b0 = bytes[0], b1 = bytes[1], b2 = bytes[2];
        symbols[0] = kSecond[(b0 >> 6) * 16 + (b1 >> 6) * 4 + (b2 >> 6)];
        symbols[1] = kSecond[b0 & 63];
        symbols[2] = kSecond[b1 & 63];
        symbols[3] = kSecond[b2 & 63];
    }
    return true;
}

bool Base64::unpackId(const char* symbols, unsigned char* bytes, int groups) {
    if (!symbols || !bytes) return false;
    for (int g = 0; g < groups; ++g, bytes += 3, symbols += 4) {
        uint8_t v[4];
        for (int j = 0; j < 4; ++j) {
            v[j] = kSecondTable[static_cast<unsigned char>(symbols[j])];
            if (v[j] == 0xff) return false;
        }
        bytes[0] = static_cast<unsigned char>(((v[0] & 0x30) << 2) | v[1]);
        bytes[1] = static_cast<unsigned char>(((v[0] & 0x0c) << 4) | v[2]);
        bytes[2] = static_cast<unsigned char>(((v[0] & 0x03) << 6) | v[3]);
    }
    return true;
}
