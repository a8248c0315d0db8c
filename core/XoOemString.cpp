/*
 * Converts between the wide XoString and an owned, zero-terminated buffer of standard UTF-8. Each
 * direction runs the same helper twice: the first pass validates and measures, the second fills a
 * buffer of exactly that size, so bad input is found before a result buffer is allocated. A
 * conversion therefore yields the whole text or an empty one, not a part of it.
 */
#include "core/XoOemString.h"

#include "core/XoString.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

char* copyOf(const char* text, size_t n) {
    // The extra byte holds the terminator, so even an empty text gets an array of its own for the
    // destructor's delete[].
    char* copy = new char[n + 1];
    if (n) std::memcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

// Standard UTF-8 of a UTF-16 text (pairs joined); false on a lone surrogate.
// With out null only the bytes are counted.
bool encodeSystem(const char16_t* s, int n, char* out, size_t& bytes) {
    bytes = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            // The order matters: s[i + 1] is read only once it is known to exist. A low surrogate
            // in first place, or a high one with no low one after it, fails.
            if (c > 0xDBFF || i + 1 >= n || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98 80;
            // ++i consumes the second unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00u);
        }
        if (c < 0x10000) {
            if (out) xoUtf8EncodeUnit(static_cast<char16_t>(c), out + bytes);
            bytes += static_cast<size_t>(xoUtf8UnitSize(static_cast<char16_t>(c)));
            continue;
        }
        if (out) {
            char* o = out + bytes;
            o[0] = static_cast<char>(0xF0 | (c >> 18));
            o[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            o[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o[3] = static_cast<char>(0x80 | (c & 0x3F));
        }
        bytes += 4;
    }
    return true;
}

// Strict decoding of standard UTF-8 (no overlong forms, no encoded surrogates, nothing
// above U+10FFFF); returns the code point and the bytes used, 0 bytes when invalid.
int decodeSystem(const unsigned char* p, size_t left, uint32_t& c) {
    // Needs left to be at least 1; the later bytes are read only after left is checked against k.
    unsigned lead = p[0];
    int k;
    uint32_t min;
    if (lead < 0x80) {
        c = lead;
        return 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
        k = 2, c = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        k = 3, c = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
        k = 4, c = lead & 0x07, min = 0x10000;
    } else {
        // Continuation bytes 80 to BF, C0 and C1, which could only start overlong forms, and F5
        // upwards, which would pass U+10FFFF.
        return 0;
    }
    if (left < static_cast<size_t>(k)) return 0;
    for (int i = 1; i < k; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // min catches overlong forms that the lead byte lets through: E0 80 80 decodes to 0, below
    // 0x800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return k;
}

} // namespace

XoOemString::XoOemString(const char* source)
    : text(copyOf(source ? source : "", source ? std::strlen(source) : 0)) {}

XoOemString::XoOemString(const XoOemString& other)
    : text(copyOf(other.c_str(), std::strlen(other.c_str()))) {}

XoOemString::XoOemString(XoOemString&& other) noexcept : text(other.text) {
    other.text = nullptr; // reads as ""
}

XoOemString::XoOemString(const XoString& wide) : text(nullptr) {
    size_t bytes = 0;
    if (!encodeSystem(wide.c_str(), wide.length(), nullptr, bytes)) {
        text = copyOf("", 0);
        return;
    }
    text = new char[bytes + 1];
    encodeSystem(wide.c_str(), wide.length(), text, bytes);
    text[bytes] = 0;
}

XoOemString::XoOemString(const XoUtf8String& utf8)
    : XoOemString(XoString(utf8.c_str(), utf8.length())) {}

XoOemString& XoOemString::operator=(const XoOemString& other) {
    // Copying before anything changes keeps the old text if the allocation throws, and makes
    // self-assignment work.
    XoOemString copy(other);
    swap(copy);
    return *this;
}

XoOemString& XoOemString::operator=(XoOemString&& other) noexcept {
    // other receives the old text and frees it in its own destructor.
    swap(other);
    return *this;
}

XoString XoOemString::toXoString() const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c_str());
    size_t n = std::strlen(c_str());
    int64_t units = 0;
    for (size_t i = 0; i < n;) {
        uint32_t c;
        int k = decodeSystem(p + i, n - i, c);
        if (!k) return XoString();
        units += c > 0xFFFF ? 2 : 1;
        i += static_cast<size_t>(k);
    }
    // The total stays in 64 bits up to this check, ahead of the allocation and the narrowing to
    // int.
    XoStringPool::checkLength(units);
    XoString r;
    if (!units) return r;
    // Built through a plain buffer, then one copy into the string.
    std::unique_ptr<char16_t[]> buf(new char16_t[static_cast<size_t>(units)]);
    char16_t* o = buf.get();
    const char16_t* const end = o + units;
    for (size_t i = 0; i < n;) {
        uint32_t c = 0;
        int k = decodeSystem(p + i, n - i, c);
        // The first pass accepted these bytes; stop rather than loop or overrun if not.
        if (!k || end - o < (c > 0xFFFF ? 2 : 1)) return XoString();
        i += static_cast<size_t>(k);
        if (c > 0xFFFF) {
            // For 0x1F600 this leaves 0xF600, which splits into 0x3D and 0x200 and gives D83D
            // DE00.
            c -= 0x10000;
            *o++ = static_cast<char16_t>(0xD800 + (c >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            *o++ = static_cast<char16_t>(c);
        }
    }
    return XoString(buf.get(), static_cast<int>(units));
}

XoUtf8String XoOemString::toUtf8() const {
    return toXoString().toUtf8();
}
