/*
 * Splits strings into pieces, prints UTF-16 patterns to C streams as UTF-8, and builds hex or
 * quote-escaped text. Both split functions empty their container and pass a callback to splitText,
 * which finds the pieces. The printing functions meet in xoVFprintf, which formats into UTF-16,
 * encodes through appendUtf8 and then writes. The functions here share no state between calls.
 */
#include "core/XoTextUtils.h"

#include "core/XoAscii.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// ---- splitting ----

template <class Add>
int splitText(const XoString& text, char16_t separator, bool keepEmpty, Add add) {
    const char16_t* s = text.c_str();
    const int n = text.length();
    int count = 0;
    int i = 0;
    // With keepEmpty a pass skips one separator at most, so "a,,b" gives "a", "" and "b";
    // otherwise a whole run is skipped, giving "a" and "b". A single separator at the very start
    // or end adds no piece: ",a," gives just "a" in both modes.
    while (i < n) {
        if (keepEmpty) {
            if (s[i] == separator) ++i;
        } else {
            while (i < n && s[i] == separator)
                ++i;
        }
        if (i >= n) break;
        const int start = i;
        while (i < n && s[i] != separator)
            ++i;
        add(XoString(s + start, i - start));
        ++count;
    }
    return count;
}

// ---- output ----

// UTF-8 for a stream: a surrogate pair becomes one 4-byte sequence, any other unit is
// encoded on its own.
void appendUtf8(std::string& out, const char16_t* text, long long count) {
    char bytes[4];
    for (long long i = 0; i < count; ++i) {
        char16_t u = text[i];
        // The check on i + 1 keeps the look-ahead inside the text; a high surrogate at the end is
        // encoded as a single unit.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // For D83D DE00 this gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
            uint32_t c =
                0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            bytes[0] = static_cast<char>(0xF0 | (c >> 18));
            bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
            out.append(bytes, 4);
            // Steps over the low half, which the loop would otherwise encode again.
            ++i;
            continue;
        }
        // The inner call fills bytes and returns their number before append reads them.
        out.append(bytes, static_cast<size_t>(xoUtf8EncodeUnit(u, bytes)));
    }
}

} // namespace

// ---- splitting ----

int xoSplitToList(const XoString& text, XoList<XoString>& out, char16_t separator, bool keepEmpty) {
    // The container is emptied before text is read, so text must not be one of its elements.
    out.clear();
    return splitText(text, separator, keepEmpty,
                     [&](XoString&& piece) { out.append(std::move(piece)); });
}

int xoSplitToVector(const XoString& text, std::vector<XoString>& out, char16_t separator,
                    bool keepEmpty) {
    out.clear();
    return splitText(text, separator, keepEmpty,
                     [&](XoString&& piece) { out.push_back(std::move(piece)); });
}

// ---- printf helpers ----

int xoVFprintf(FILE* stream, const char16_t* pattern, va_list args) {
    // Returns the number of UTF-16 units formatted, not the bytes written, or -1 on failure.
    if (!stream || !pattern) return -1;
    char16_t local[1024];
    long long n = xoVFormatMeasured(local, 1024, pattern, args);
    if (n < 0) return -1;
    const char16_t* text = local;
    std::unique_ptr<char16_t[]> big;
    // n excludes the terminator: 1023 units fit the local buffer, 1024 need the heap.
    if (n >= 1024) {
        // Keeps n + 1 within int for the second call.
        if (n >= INT_MAX) return -1;
        big.reset(new char16_t[static_cast<size_t>(n) + 1]);
        // Formats again from the same args, so the first call must have left them unconsumed. A
        // different length the second time counts as failure.
        if (xoVFormatMeasured(big.get(), static_cast<int>(n + 1), pattern, args) != n) return -1;
        text = big.get();
    }
    std::string bytes;
    appendUtf8(bytes, text, n);
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        return -1;
    return static_cast<int>(n);
}

int xoPrintf(const char16_t* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    int n = xoVFprintf(stdout, pattern, args);
    va_end(args);
    return n;
}

int xoFprintf(FILE* stream, const char16_t* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    int n = xoVFprintf(stream, pattern, args);
    va_end(args);
    return n;
}

// ---- other text tools ----

XoString xoHexDump(const void* bytes, int count) {
    // Printable ASCII stays as it is, other bytes become two uppercase digits, and a space follows
    // each, the last included: 41 0A gives "A 0A ". Input beyond 1024 bytes is left out.
    if (!bytes || count <= 0) return XoString();
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    const int n = count < 1024 ? count : 1024;
    std::u16string out;
    out.reserve(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] <= 0x7E) {
            out.push_back(p[i]);
        } else {
            out.push_back("0123456789ABCDEF"[p[i] >> 4]);
            out.push_back("0123456789ABCDEF"[p[i] & 15]);
        }
        out.push_back(u' ');
    }
    return XoString(out.data(), static_cast<int>(out.size()));
}

// Puts a backslash before each double quote and tells whether text held a unit from specials or
// force was set. The two are independent: a"b with only a space in specials is escaped, yet the
// result is false. Empty text or empty specials give false at once, whatever force says.
bool xoEscapeQuotes(XoString& text, const XoString& specials, bool force) {
    if (text.isEmpty() || specials.isEmpty()) return false;
    const char16_t* s = text.c_str();
    const int n = text.length();
    bool flag = force;
    int quotes = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] == u'"') ++quotes;
        if (!flag && specials.find(s[i]) >= 0) flag = true;
    }
    if (quotes > 0) {
        // Built in a separate buffer because s points into text, which the assign below replaces.
        std::u16string out;
        out.reserve(static_cast<size_t>(n + quotes));
        for (int i = 0; i < n; ++i) {
            if (s[i] == u'"') out.push_back(u'\\');
            out.push_back(s[i]);
        }
        text.assign(out.data(), static_cast<int>(out.size()));
    }
    return flag;
}

// Two digits per byte, high half first, without separators or the length cut of xoHexDump.
XoString xoHexFromBytes(const void* bytes, int count) {
    if (!bytes || count <= 0) return XoString();
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::u16string out;
    out.reserve(static_cast<size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        out.push_back(kXoLowerHexDigits[p[i] >> 4]);
        out.push_back(kXoLowerHexDigits[p[i] & 15]);
    }
    return XoString(out.data(), static_cast<int>(out.size()));
}
