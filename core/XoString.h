#pragma once
#include "core/XoStringPool.h"
#include "core/XoUtf8String.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <utility>

// UTF-8 codec of the program. Only sequences of 1 to 3 bytes are accepted, so a
// character above U+FFFF travels as two surrogate units, each encoded as its own
// 3-byte sequence.

// Decodes one sequence from the left (> 0) bytes at p; returns the bytes used, 0 when
// the sequence is invalid. With unit null only the lead byte and the bytes left are
// checked (measuring); otherwise the continuation bytes are checked and the unit stored.
int xoUtf8DecodeUnit(const unsigned char* p, size_t left, char16_t* unit) noexcept;

// Bytes that xoUtf8EncodeUnit writes for a unit (1 to 3).
inline int xoUtf8UnitSize(char16_t u) noexcept {
    return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

// Encodes one unit (surrogates one by one); out needs room for 3 bytes.
inline int xoUtf8EncodeUnit(char16_t u, char* out) noexcept {
    if (u < 0x80) {
        out[0] = static_cast<char>(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | (u >> 6));
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (u >> 12));
    out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (u & 0x3F));
    return 3;
}

// Converts count bytes of UTF-8 into at most capacity units (capacity 0: count only).
// Returns units + 1 (a terminator is stored behind them), or 0 when the text is invalid,
// is cut inside a sequence or does not fit with its terminator. Null text gives 0.
int xoUtf8ToWide(const char* text, int count, char16_t* out, int capacity) noexcept;

// Converts a zero-terminated wide text into size bytes (size 0: count only); before each
// unit 6 bytes must be free. Returns bytes + 1 (terminator written), or 0 on failure.
int xoWideToUtf8(const char16_t* text, char* out, int size) noexcept;

// Wide string of UTF-16 units (char16_t). One pointer to the first unit of a text
// block of XoStringPool; empty strings point at the shared empty text. A string owns
// its private block exclusively; copies get their own block.
class XoString {
public:
    constexpr XoString() noexcept : units(XoStringPool::emptyWide()) {}
    XoString(const char16_t* text);            // null gives the empty string
    XoString(const char16_t* text, int count); // count -1: up to the 0
    XoString(char16_t unit);                   // unit 0 gives the empty string
    XoString(const char* utf8);                // invalid UTF-8 gives the empty string
    XoString(const char* utf8, int count);
    XoString(const wchar_t* text); // UTF-32 text; invalid code points give the empty string
    XoString(const XoString& other);
    XoString(XoString&& other) noexcept : units(other.units) {
        other.units = XoStringPool::emptyWide();
    }
    ~XoString() { XoStringPool::releaseWide(units); }

    // Size
    int length() const noexcept { return XoStringPool::length(units); }
    int byteLength() const noexcept { return length() * 2; }
    bool isEmpty() const noexcept { return units[0] == 0; }
    const char16_t* c_str() const noexcept { return units; }

    // Assignment
    XoString& operator=(const XoString& other);
    XoString& operator=(XoString&& other) noexcept;
    XoString& operator=(const char16_t* text);
    XoString& operator=(char16_t unit);
    XoString& operator=(char byte); // through the current locale's multibyte conversion
    XoString& operator=(const char* utf8);
    XoString& assign(const char16_t* text, int count);
    XoString& assignUtf8(const char* utf8, int count);

    // Appending
    XoString& operator+=(const XoString& other);
    XoString& operator+=(const char16_t* text);
    XoString& operator+=(char16_t unit);
    XoString& operator+=(char byte);
    XoString& operator+=(const char* utf8); // invalid UTF-8 appends nothing
    XoString& append(const char16_t* text, int count);
    void clear() noexcept;

    // Search: index of the first or last occurrence, -1 when absent. An empty or null
    // pattern is found at 0. rfind counts overlapping hits.
    int find(char16_t unit) const noexcept;
    int find(const char16_t* pattern) const noexcept;
    int find(const XoString& pattern) const noexcept;
    int rfind(char16_t unit) const noexcept;
    int rfind(const char16_t* pattern) const noexcept;
    int rfind(const XoString& pattern) const noexcept;

    // Parts
    char16_t charAt(int index) const noexcept; // 0 outside 0 .. length - 1
    XoString substr(int pos, int count = -1) const;
    XoString left(int count) const;
    void erase(int pos, int count = -1);

    // Editing in place
    void trim();
    void trimTrailingSlashes();
    void toUpper();
    void toLower();
    void replace(char16_t from, char16_t to);

    // Comparison
    bool operator==(const XoString& other) const noexcept;
    bool equalsIgnoreCase(const XoString& other) const noexcept;
    bool equalsIgnoreCase(const char16_t* text) const noexcept;
    int compare(const char16_t* text) const noexcept; // -1, 0 or 1 by unsigned unit order
    int compare(const XoString& other) const noexcept;
    int compareIgnoreCase(const char16_t* text) const noexcept;
    int compareIgnoreCase(const XoString& other) const noexcept;

    // Conversion
    // Up to the first 0 unit; empty when the UTF-8 form would pass the longest text.
    XoUtf8String toUtf8() const;
    int32_t toInt() const noexcept;
    int32_t toLong() const noexcept;
    int64_t toInt64() const noexcept;
    double toDouble() const noexcept;
    static XoString fromShort(short value);
    static XoString fromInt(int value);
    static XoString fromUInt(unsigned value);
    static XoString fromLong(long value);
    static XoString fromULong(unsigned long value);
    static XoString fromDouble(double value);
    static XoString fromInt64(int64_t value);
    static XoString fromUInt64(uint64_t value);
    static XoString fromPointer(const void* value);

    // Replaces the text by the formatted output: %s and %c take narrow (UTF-8) text and
    // bytes, %S, %C, %ls and %lc wide ones. Output of 65536 units or more gives the empty
    // string. The arguments may point into this string.
    XoString& format(const char16_t* pattern, ...);

    // URL forms, in place (see XoTextUtils).
    bool urlEncode();
    void urlDecode();

    friend void swap(XoString& a, XoString& b) noexcept {
        char16_t* t = a.units;
        a.units = b.units;
        b.units = t;
    }

private:
    friend XoString operator+(const XoString&, const XoString&);
    friend XoString operator+(const XoString&, const char16_t*);
    friend XoString operator+(const char16_t*, const XoString&);
    friend XoString operator+(const XoString&, char16_t);
    friend XoString operator+(char16_t, const XoString&);

    static XoString concat(const char16_t* a, int64_t na, const char16_t* b, int64_t nb);
    void setUtf8(const char* utf8, int64_t count);

    char16_t* units;
};

// Concatenation
XoString operator+(const XoString& a, const XoString& b);
XoString operator+(const XoString& a, const char16_t* b);
XoString operator+(const char16_t* a, const XoString& b);
XoString operator+(const XoString& a, char16_t b);
XoString operator+(char16_t a, const XoString& b);
inline XoString operator+(XoString&& a, const XoString& b) {
    return std::move(a += b);
}
inline XoString operator+(XoString&& a, const char16_t* b) {
    return std::move(a += b);
}
inline XoString operator+(XoString&& a, char16_t b) {
    return std::move(a += b);
}

// Ordering and equality by unsigned unit order.
bool operator==(const XoString& a, const char16_t* b) noexcept;
inline bool operator==(const char16_t* a, const XoString& b) noexcept {
    return b == a;
}
inline bool operator!=(const XoString& a, const XoString& b) noexcept {
    return !(a == b);
}
inline bool operator!=(const XoString& a, const char16_t* b) noexcept {
    return !(a == b);
}
inline bool operator!=(const char16_t* a, const XoString& b) noexcept {
    return !(b == a);
}
inline bool operator<(const XoString& a, const XoString& b) noexcept {
    return a.compare(b) < 0;
}
inline bool operator<(const XoString& a, const char16_t* b) noexcept {
    return a.compare(b) < 0;
}
inline bool operator<(const char16_t* a, const XoString& b) noexcept {
    return b.compare(a) > 0;
}
inline bool operator>(const XoString& a, const XoString& b) noexcept {
    return a.compare(b) > 0;
}
inline bool operator>(const XoString& a, const char16_t* b) noexcept {
    return a.compare(b) > 0;
}
inline bool operator>(const char16_t* a, const XoString& b) noexcept {
    return b.compare(a) < 0;
}
inline bool operator<=(const XoString& a, const XoString& b) noexcept {
    return a.compare(b) <= 0;
}
inline bool operator<=(const XoString& a, const char16_t* b) noexcept {
    return a.compare(b) <= 0;
}
inline bool operator<=(const char16_t* a, const XoString& b) noexcept {
    return b.compare(a) >= 0;
}
inline bool operator>=(const XoString& a, const XoString& b) noexcept {
    return a.compare(b) >= 0;
}
inline bool operator>=(const XoString& a, const char16_t* b) noexcept {
    return a.compare(b) >= 0;
}
inline bool operator>=(const char16_t* a, const XoString& b) noexcept {
    return b.compare(a) <= 0;
}

// Orders maps whose keys ignore letter case.
struct XoStringLessNoCase {
    bool operator()(const XoString& a, const XoString& b) const noexcept {
        return a.compareIgnoreCase(b) < 0;
    }
};

// Quoted text with escapes, for test failure messages.
void PrintTo(const XoString& text, std::ostream* out);
