#pragma once
#include "core/XoStringPool.h"

#include <cstdint>
#include <iosfwd>
#include <utility>

class XoString;

// Narrow string of bytes (UTF-8 by convention), with the same block design as XoString:
// one pointer to the first byte of a text block of XoStringPool.
class XoUtf8String {
public:
    XoUtf8String() noexcept : bytes(XoStringPool::emptyUtf8()) {}
    XoUtf8String(const char* text);              // null gives the empty string
    XoUtf8String(const char* text, int count);   // count -1: up to the 0
    explicit XoUtf8String(const XoString& text); // the UTF-8 form of a wide string
    XoUtf8String(const XoUtf8String& other);
    XoUtf8String(XoUtf8String&& other) noexcept : bytes(other.bytes) {
        other.bytes = XoStringPool::emptyUtf8();
    }
    ~XoUtf8String() { XoStringPool::releaseUtf8(bytes); }

    // Size and change
    int length() const noexcept { return XoStringPool::length(bytes); }
    bool isEmpty() const noexcept { return bytes[0] == 0; }
    const char* c_str() const noexcept { return bytes; }
    void clear() noexcept;
    XoUtf8String& operator=(const XoUtf8String& other);
    XoUtf8String& operator=(XoUtf8String&& other) noexcept;
    XoUtf8String& operator=(const char* text);
    XoUtf8String& operator+=(const XoUtf8String& other);
    XoUtf8String& operator+=(const char* text);
    XoUtf8String& operator+=(char byte);
    XoUtf8String& assign(const char* text, int count);
    XoUtf8String& append(const char* text, int count);

    // Search and parts (as the wide twin, over bytes)
    int find(char byte) const noexcept;
    int find(const char* pattern) const noexcept;
    int rfind(char byte) const noexcept;
    int rfind(const char* pattern) const noexcept;
    char charAt(int index) const noexcept; // 0 outside 0 .. length - 1
    XoUtf8String substr(int pos, int count = -1) const;
    XoUtf8String left(int count) const;
    void trim();
    void replace(char from, char to);

    // Comparison; ignoring case folds ASCII letters only.
    bool operator==(const XoUtf8String& other) const noexcept;
    bool equalsIgnoreCase(const XoUtf8String& other) const noexcept;
    bool equalsIgnoreCase(const char* text) const noexcept;
    int compare(const char* text) const noexcept; // -1, 0 or 1 by unsigned byte order
    int compare(const XoUtf8String& other) const noexcept;

    // Conversion
    int32_t toInt() const noexcept;
    int32_t toLong() const noexcept;
    int64_t toInt64() const noexcept;
    double toDouble() const noexcept;
    static XoUtf8String fromShort(short value);
    static XoUtf8String fromInt(int value);
    static XoUtf8String fromUInt(unsigned value);
    static XoUtf8String fromLong(long value);
    static XoUtf8String fromULong(unsigned long value);
    static XoUtf8String fromInt64(int64_t value);
    static XoUtf8String fromUInt64(uint64_t value);
    static XoUtf8String fromPointer(const void* value);
    // Precision 17, general notation: 0.1 gives "0.10000000000000001", 1 gives "1".
    static XoUtf8String fromDouble(double value);

    // URL forms (see XoTextUtils): a new encoded string, and decoding in place.
    XoUtf8String urlEncode(bool encodeSpace) const;
    void urlDecode();

    friend void swap(XoUtf8String& a, XoUtf8String& b) noexcept {
        char* t = a.bytes;
        a.bytes = b.bytes;
        b.bytes = t;
    }

private:
    friend class XoString;
    friend XoUtf8String operator+(const XoUtf8String&, const XoUtf8String&);
    friend XoUtf8String operator+(const XoUtf8String&, char);
    friend XoUtf8String operator+(char, const XoUtf8String&);

    static XoUtf8String concat(const char* a, int64_t na, const char* b, int64_t nb);

    char* bytes;
};

XoUtf8String operator+(const XoUtf8String& a, const XoUtf8String& b);
XoUtf8String operator+(const XoUtf8String& a, char b);
XoUtf8String operator+(char a, const XoUtf8String& b);
inline XoUtf8String operator+(XoUtf8String&& a, const XoUtf8String& b) {
    return std::move(a += b);
}
inline XoUtf8String operator+(XoUtf8String&& a, char b) {
    return std::move(a += b);
}

bool operator==(const XoUtf8String& a, const char* b) noexcept;
inline bool operator==(const char* a, const XoUtf8String& b) noexcept {
    return b == a;
}
inline bool operator!=(const XoUtf8String& a, const XoUtf8String& b) noexcept {
    return !(a == b);
}
inline bool operator!=(const XoUtf8String& a, const char* b) noexcept {
    return !(a == b);
}
inline bool operator!=(const char* a, const XoUtf8String& b) noexcept {
    return !(b == a);
}
inline bool operator<(const XoUtf8String& a, const XoUtf8String& b) noexcept {
    return a.compare(b) < 0;
}
inline bool operator<(const XoUtf8String& a, const char* b) noexcept {
    return a.compare(b) < 0;
}
inline bool operator<(const char* a, const XoUtf8String& b) noexcept {
    return b.compare(a) > 0;
}
inline bool operator>(const XoUtf8String& a, const XoUtf8String& b) noexcept {
    return a.compare(b) > 0;
}
inline bool operator>(const XoUtf8String& a, const char* b) noexcept {
    return a.compare(b) > 0;
}
inline bool operator>(const char* a, const XoUtf8String& b) noexcept {
    return b.compare(a) < 0;
}
inline bool operator<=(const XoUtf8String& a, const XoUtf8String& b) noexcept {
    return a.compare(b) <= 0;
}
inline bool operator<=(const XoUtf8String& a, const char* b) noexcept {
    return a.compare(b) <= 0;
}
inline bool operator<=(const char* a, const XoUtf8String& b) noexcept {
    return b.compare(a) >= 0;
}
inline bool operator>=(const XoUtf8String& a, const XoUtf8String& b) noexcept {
    return a.compare(b) >= 0;
}
inline bool operator>=(const XoUtf8String& a, const char* b) noexcept {
    return a.compare(b) >= 0;
}
inline bool operator>=(const char* a, const XoUtf8String& b) noexcept {
    return b.compare(a) <= 0;
}

// Number reading shared by the string classes: leading white space, an optional sign and
// decimal digits up to the first other unit; no digits give 0; results beyond the type's
// range saturate. The double form also reads a fraction and an exponent.
int64_t xoReadInt64(const char* text) noexcept;
int64_t xoReadInt64(const char16_t* text) noexcept;
int32_t xoReadInt32(const char* text) noexcept;
int32_t xoReadInt32(const char16_t* text) noexcept;
double xoReadDouble(const char* text) noexcept;
double xoReadDouble(const char16_t* text) noexcept;

// Quoted bytes with escapes, for test failure messages.
void PrintTo(const XoUtf8String& text, std::ostream* out);
