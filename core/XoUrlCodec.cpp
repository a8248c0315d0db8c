/*
 * Encodes and decodes percent sequences in UTF-16 and UTF-8 text and tests units against a table
 * of URL character classes. Both decoders share one template, while the two encoders follow
 * different rules: the UTF-16 one asks the table, the UTF-8 one uses fixed ranges. The path check
 * builds on the same class tests. Results are built in a separate buffer and assigned at the end,
 * so the source stays readable during the loop.
 */
#include "core/XoUrlCodec.h"

#include "core/XoAscii.h"

#include <cstdio>
#include <string>

namespace {

// Class bits of the characters 32 to 127.
constexpr uint16_t kUrlTable[96] = {
    4,  12, 0,  4,  12, 5,  12, 12, 12, 12, 8,  15, 12, 15, 8,  15, // space to '/'
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 8,  12, 0,  12, 0,  8,  // '0' to '?'
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, // '@' to 'O'
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 4,  0,  4,  4,  15, // 'P' to '_'
    4,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, // '`' to 'o'
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 4,  0,  4,  4,  0,  // 'p' to DEL
};

uint16_t urlClass(unsigned unit) {
    // Units outside the table get 0 and so belong to no class.
    return unit >= 32 && unit <= 127 ? kUrlTable[unit - 32] : 0;
}

// Value of a hexadecimal digit; units other than 0-9 and A-F count as lower-case letters,
// giving values without meaning.
int hexDigit(int x) {
    if (x >= '0' && x <= '9') return x - '0';
    if (x >= 'A' && x <= 'F') return x - 'A' + 10;
    return x - 'a' + 10;
}

// Decodes "%hl" sequences of n units; true when a '%' was decoded.
template <class Unit, class Out> bool urlDecodeUnits(const Unit* s, int n, Out& out) {
    bool seen = false;
    int i = 0;
    while (i < n) {
        // A '%' needs at least one unit after it; as the last unit it is copied like any other.
        if (s[i] == '%' && i + 1 < n) {
            seen = true;
            // "%41" gives 4 * 16 + 1 = 65, the letter A; a final "%4" gives 64.
            int v = hexDigit(static_cast<int>(s[i + 1])) * 16;
            if (i + 2 < n) {
                v += hexDigit(static_cast<int>(s[i + 2]));
                i += 3;
            } else {
                i += 2;
            }
            out.push_back(static_cast<Unit>(v));
        } else {
            out.push_back(s[i++]);
        }
    }
    return seen;
}

} // namespace

bool xoUrlEncode(XoString& text) {
    const char16_t* s = text.c_str();
    const int n = text.length();
    std::u16string out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char16_t u = s[i];
        // '%' has table value 5, without the plain bit 8, so it is itself encoded, as "%25".
        if (urlClass(u) & kXoUrlClassPlain) {
            out.push_back(u);
            continue;
        }
        char digits[8];
        // Two digits are a minimum: 0x0A gives "%0a" and 0x20AC gives "%20ac". The longest result
        // is five characters and the terminating 0, which fits the buffer.
        int k = std::snprintf(digits, sizeof digits, "%%%02x", static_cast<unsigned>(u));
        for (int j = 0; j < k; ++j)
            out.push_back(static_cast<char16_t>(digits[j]));
    }
    text.assign(out.data(), static_cast<int>(out.size()));
    return true;
}

void xoUrlDecode(XoString& text) {
    if (text.isEmpty()) return;
    std::u16string out;
    // Without a decoded '%' the text is left untouched, so the cut at a zero unit below applies
    // only after decoding.
    if (!urlDecodeUnits(text.c_str(), text.length(), out)) return;
    size_t end = out.find(char16_t(0));
    if (end == std::u16string::npos) end = out.size();
    text.assign(out.data(), static_cast<int>(end));
}

XoUtf8String xoUrlEncodeUtf8(const XoUtf8String& text, bool encodeSpace) {
    if (text.isEmpty()) return XoUtf8String();
    const char* s = text.c_str();
    const int n = text.length();
    std::string out;
    // In the worst case every byte grows to three.
    out.reserve(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; ++i) {
        // The signed type matters: bytes 0x80 to 0xFF become negative and pass the test c < 0x1A,
        // so multi-byte UTF-8 sequences are kept whole.
        const signed char c = static_cast<signed char>(s[i]);
        const bool keep = c < 0x1A || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                          (c >= 'a' && c <= 'z') || (c == ' ' && !encodeSpace);
        if (keep) {
            out.push_back(s[i]);
        } else {
            out.push_back('%');
            // Only values 0x1A to 0x7F get here, so the shift works on a positive number; '/' is
            // 0x2F and gives "%2f".
            out.push_back(kXoLowerHexDigits[(c >> 4) & 15]);
            out.push_back(kXoLowerHexDigits[c & 15]);
        }
    }
    return XoUtf8String(out.data(), static_cast<int>(out.size()));
}

void xoUrlDecodeUtf8(XoUtf8String& text) {
    if (text.isEmpty()) return;
    std::string out;
    if (!urlDecodeUnits(text.c_str(), text.length(), out)) return;
    size_t end = out.find('\0');
    if (end == std::string::npos) end = out.size();
    text.assign(out.data(), static_cast<int>(end));
}

bool xoUrlCharIs(char16_t unit, uint16_t classBits) {
    return (urlClass(unit) & classBits) != 0;
}

bool xoUrlCharIsOrHigh(char16_t unit, uint16_t classBits) {
    // Unit 128 itself fails both tests: it is not above 128 and lies outside the table.
    return unit > 128 || xoUrlCharIs(unit, classBits);
}

bool xoUrlCharAllowed(char16_t unit, uint16_t classBits) {
    if ((classBits & kXoUrlClassPath) && unit > 128) return true;
    return xoUrlCharIs(unit, classBits);
}

// Walks the path once, counting in pending the run of '.', ':' and '%' just before the current
// unit. With kXoUrlClassPath, "a/../b" reaches the second '/' at index 4 with pending 2; the run
// starts at 2 and follows a '/', so the path is refused. "a./b" passes, because its run follows a
// letter.
bool xoUrlPathIsSafe(const XoString& path, uint16_t classBits) {
    const char16_t* s = path.c_str();
    const int n = path.length();
    if (n == 0) return false;
    int pending = 0; // '.', ':' and '%' not accepted by the class, since the last accepted unit
    for (int i = 0; i < n; ++i) {
        const char16_t u = s[i];
        // Tested first, so a class that includes '%', such as kXoUrlClassPathEscaped, treats it as
        // an ordinary unit that ends a run.
        if (xoUrlCharAllowed(u, classBits)) {
            if (u == u'/') {
                if (i > 0 && s[i - 1] == u'/') return false;
                if (pending > 0) {
                    const int start = i - pending;
                    if (start == 0 || s[start - 1] == u'/') return false;
                }
            }
            pending = 0;
        } else if (u == u'.' || u == u':' || u == u'%') {
            ++pending;
        } else {
            return false;
        }
    }
    // A run still open at the end is refused even after a letter, so "a/b." fails as well as
    // "a/..".
    return pending == 0;
}

XoString xoUrlPath(const XoString& url) {
    int at = url.find(u'?');
    return at < 0 ? url : url.left(at);
}

XoString xoUrlQuery(const XoString& url) {
    int at = url.find(u'?');
    // Later question marks stay in the query: "p?x?y" gives "x?y".
    return at < 0 ? XoString() : url.substr(at + 1);
}

// The member forms forward to the free functions, so a change there alters both.
bool XoString::urlEncode() {
    return xoUrlEncode(*this);
}
void XoString::urlDecode() {
    xoUrlDecode(*this);
}
XoUtf8String XoUtf8String::urlEncode(bool encodeSpace) const {
    return xoUrlEncodeUtf8(*this, encodeSpace);
}
void XoUtf8String::urlDecode() {
    xoUrlDecodeUtf8(*this);
}
