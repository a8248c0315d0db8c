/*
 * Implements the byte string on top of the text blocks of XoStringPool, together with the number
 * readers for byte and UTF-16 text. Changing methods pass the current block to the pool and store
 * the pointer that comes back, because the block may be a different one afterwards. Searches and
 * comparisons use the stored length of the string, whereas the number readers stop at the first
 * unit that does not fit. Numbers are formatted through one small stack buffer, and the plus
 * operators build their result in a single reservation.
 */
#include "core/XoUtf8String.h"

#include "core/XoAscii.h"
#include "core/XoString.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <ostream>
#include <string_view>

namespace {

// Fixed set, independent of the locale: space and codes 9 to 13. A negative char converts to a
// huge unsigned value and so does not match.
inline bool isSpaceUnit(unsigned u) {
    return u == ' ' || (u >= '\t' && u <= '\r');
}
inline bool isDigitUnit(unsigned u) {
    return u >= '0' && u <= '9';
}

// Compares the common part as unsigned bytes, then lets the shorter one sort first: "ab" comes
// before "abc". The result is reduced to -1, 0 or 1 because memcmp promises just the sign.
int compareBytes(const char* a, size_t na, const char* b, size_t nb) {
    size_t n = na < nb ? na : nb;
    int c = n ? std::memcmp(a, b, n) : 0;
    if (c) return c < 0 ? -1 : 1;
    return na < nb ? -1 : na > nb ? 1 : 0;
}

// Reads sign and digits; saturates at the int64 range.
template <class Unit> int64_t readInteger(const Unit* p, int64_t lo, int64_t hi) {
    if (!p) return 0;
    // No length is passed: the closing 0 is neither space nor digit, so it stops these loops.
    while (isSpaceUnit(static_cast<unsigned>(*p)))
        ++p;
    bool negative = false;
    // One sign is consumed at most; "+-5" therefore has no digits at this point and gives 0.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Largest magnitude allowed. The negative side is one larger, 2147483648 for 32 bits, and is
    // computed unsigned because negating INT64_MIN would overflow.
    uint64_t limit = negative ? uint64_t(0) - static_cast<uint64_t>(lo) : static_cast<uint64_t>(hi);
    uint64_t v = 0;
    for (; isDigitUnit(static_cast<unsigned>(*p)); ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, so v cannot wrap. With limit 2147483647 and v 214748364, digit
        // 7 gives (limit - 7) / 10 = 214748364 and fits; digit 8 gives 214748363, so the result
        // becomes the limit and the remaining digits are not read.
        if (v > (limit - d) / 10) {
            v = limit;
            break;
        }
        v = v * 10 + d;
    }
    // Negates while still unsigned, so that the magnitude 2^63 can become INT64_MIN.
    return negative ? static_cast<int64_t>(uint64_t(0) - v) : static_cast<int64_t>(v);
}

// Created on first use and kept for the life of the process. It may be null if creation fails, so
// the caller has to check. A fixed locale keeps the point as decimal separator whatever the
// program's locale is.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Copies the extent of a decimal number (sign, digits, fraction, exponent) into a narrow
// buffer and reads it in the C locale; hexadecimal and named forms are not read.
template <class Unit> double readDecimal(const Unit* p) {
    if (!p) return 0;
    while (isSpaceUnit(static_cast<unsigned>(*p)))
        ++p;
    const Unit* start = p;
    if (*p == '+' || *p == '-') ++p;
    bool digits = false;
    while (isDigitUnit(static_cast<unsigned>(*p)))
        ++p, digits = true;
    if (*p == '.') {
        ++p;
        while (isDigitUnit(static_cast<unsigned>(*p)))
            ++p, digits = true;
    }
    // At least one digit is needed on either side of the point: ".5" and "5." are numbers, "." and
    // "-" give 0.
    if (!digits) return 0;
    if (*p == 'e' || *p == 'E') {
        // The exponent joins the number only if a digit follows, so "2e+" reads as 2.
        const Unit* e = p + 1;
        if (*e == '+' || *e == '-') ++e;
        if (isDigitUnit(static_cast<unsigned>(*e))) {
            while (isDigitUnit(static_cast<unsigned>(*e)))
                ++e;
            p = e;
        }
    }
    size_t n = static_cast<size_t>(p - start);
    char small[128];
    // Up to 127 units fit with the closing 0; longer numbers go to the heap, and a failed
    // allocation gives 0.
    char* buf = n < sizeof small ? small : static_cast<char*>(std::malloc(n + 1));
    if (!buf) return 0;
    // Narrowing loses nothing, since the extent holds only ASCII signs, digits, a point and e or
    // E.
    for (size_t i = 0; i < n; ++i)
        buf[i] = static_cast<char>(start[i]);
    buf[n] = 0;
    locale_t loc = cLocale();
    double v = loc ? strtod_l(buf, nullptr, loc) : std::strtod(buf, nullptr);
    if (buf != small) std::free(buf);
    return v;
}

// The pattern must match the type of the value. snprintf returns the full length needed, so 64 or
// more means the text was cut, and the empty string is returned instead of a partial number.
template <class T> XoUtf8String printed(const char* pattern, T value) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, pattern, value);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) return XoUtf8String();
    return XoUtf8String(buf, n);
}

} // namespace

int64_t xoReadInt64(const char* text) noexcept {
    return readInteger(text, INT64_MIN, INT64_MAX);
}
int64_t xoReadInt64(const char16_t* text) noexcept {
    return readInteger(text, INT64_MIN, INT64_MAX);
}
// Saturates at the 32-bit bounds before the cast: "4294967297" gives 2147483647, where reading 64
// bits and casting would give 1.
int32_t xoReadInt32(const char* text) noexcept {
    return static_cast<int32_t>(readInteger(text, INT32_MIN, INT32_MAX));
}
int32_t xoReadInt32(const char16_t* text) noexcept {
    return static_cast<int32_t>(readInteger(text, INT32_MIN, INT32_MAX));
}
double xoReadDouble(const char* text) noexcept {
    return readDecimal(text);
}
double xoReadDouble(const char16_t* text) noexcept {
    return readDecimal(text);
}

XoUtf8String::XoUtf8String(const char* text) : bytes(XoStringPool::internUtf8(text, -1)) {}

XoUtf8String::XoUtf8String(const char* text, int count)
    : bytes(XoStringPool::internUtf8(text, count)) {}

XoUtf8String::XoUtf8String(const XoString& text) : XoUtf8String(text.toUtf8()) {}

XoUtf8String::XoUtf8String(const XoUtf8String& other)
    : bytes(XoStringPool::internUtf8(other.bytes, other.length())) {}

// Points at the shared empty block afterwards, so bytes stays non-null and the accessors need no
// check.
void XoUtf8String::clear() noexcept {
    XoStringPool::releaseUtf8(bytes);
    bytes = XoStringPool::emptyUtf8();
}

XoUtf8String& XoUtf8String::operator=(const XoUtf8String& other) {
    if (this != &other) bytes = XoStringPool::assignUtf8(bytes, other.bytes, other.length());
    return *this;
}

// Takes over the other block without copying. The source must be given the empty block, or both
// destructors would release the same one. Without the self check the string would release its own
// text.
XoUtf8String& XoUtf8String::operator=(XoUtf8String&& other) noexcept {
    if (this != &other) {
        XoStringPool::releaseUtf8(bytes);
        bytes = other.bytes;
        other.bytes = XoStringPool::emptyUtf8();
    }
    return *this;
}

// The old pointer may be stale after this call, as may one obtained earlier from c_str(); the same
// holds for the other assigning and appending methods.
XoUtf8String& XoUtf8String::operator=(const char* text) {
    bytes = XoStringPool::assignUtf8(bytes, text, -1);
    return *this;
}

XoUtf8String& XoUtf8String::operator+=(const XoUtf8String& other) {
    bytes = XoStringPool::appendUtf8(bytes, other.bytes, other.length());
    return *this;
}

XoUtf8String& XoUtf8String::operator+=(const char* text) {
    bytes = XoStringPool::appendUtf8(bytes, text, -1);
    return *this;
}

// The count must be 1, because a single char has no closing 0 after it.
XoUtf8String& XoUtf8String::operator+=(char byte) {
    bytes = XoStringPool::appendUtf8(bytes, &byte, 1);
    return *this;
}

XoUtf8String& XoUtf8String::assign(const char* text, int count) {
    bytes = XoStringPool::assignUtf8(bytes, text, count);
    return *this;
}

XoUtf8String& XoUtf8String::append(const char* text, int count) {
    bytes = XoStringPool::appendUtf8(bytes, text, count);
    return *this;
}

// Covers the stored length without the terminator, so searching for 0 finds an inner one or gives
// -1.
int XoUtf8String::find(char byte) const noexcept {
    const void* hit = std::memchr(bytes, byte, static_cast<size_t>(length()));
    return hit ? static_cast<int>(static_cast<const char*>(hit) - bytes) : -1;
}

int XoUtf8String::find(const char* pattern) const noexcept {
    if (!pattern || !*pattern) return 0;
    size_t at = std::string_view(bytes, static_cast<size_t>(length())).find(pattern);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int XoUtf8String::rfind(char byte) const noexcept {
    size_t at = std::string_view(bytes, static_cast<size_t>(length())).rfind(byte);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A null or empty pattern gives 0, as in find, and not the length that the standard rfind would
// return.
int XoUtf8String::rfind(const char* pattern) const noexcept {
    if (!pattern || !*pattern) return 0;
    size_t at = std::string_view(bytes, static_cast<size_t>(length())).rfind(pattern);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

char XoUtf8String::charAt(int index) const noexcept {
    return index >= 0 && index < length() ? bytes[index] : 0;
}

// The count is compared with the rest of the string, which avoids the overflow that pos + count
// could cause. For "hello", position 3 and count 10 leave n = 2, "lo".
XoUtf8String XoUtf8String::substr(int pos, int count) const {
    int len = length();
    if (pos < 0 || pos >= len) return XoUtf8String();
    int n = len - pos;
    if (count >= 0 && count < n) n = count;
    return XoUtf8String(bytes + pos, n);
}

XoUtf8String XoUtf8String::left(int count) const {
    int len = length();
    return XoUtf8String(bytes, count <= 0 ? 0 : count < len ? count : len);
}

// Trims the end first; a string of white space reaches end 0, and the second loop then has nothing
// to do. For " \t value \r\n" end is 8 and start is 3, leaving five bytes. The source passed to
// the pool lies inside the block being assigned.
void XoUtf8String::trim() {
    int len = length();
    int end = len;
    while (end > 0 && isSpaceUnit(static_cast<unsigned char>(bytes[end - 1])))
        --end;
    int start = 0;
    while (start < end && isSpaceUnit(static_cast<unsigned char>(bytes[start])))
        ++start;
    if (end - start != len) bytes = XoStringPool::assignUtf8(bytes, bytes + start, end - start);
}

// Both early returns come before the request for a private block, so no copy is made when nothing
// changes.
void XoUtf8String::replace(char from, char to) {
    if (from == to) return;
    int at = find(from);
    if (at < 0) return;
    // A pooled block can belong to several strings, so it must not be written directly. The block
    // may move here; the index found before remains valid where a pointer would not.
    bytes = XoStringPool::makePrivateUtf8(bytes);
    for (int i = at, n = length(); i < n; ++i)
        if (bytes[i] == from) bytes[i] = to;
}

// Relies on the pool holding one block per text: two different pooled blocks mean different texts,
// with no bytes read. Editing a pooled block in place would break this shortcut.
bool XoUtf8String::operator==(const XoUtf8String& other) const noexcept {
    if (bytes == other.bytes) return true;
    if (XoStringPool::kind(bytes) == XoStringPool::kPooled &&
        XoStringPool::kind(other.bytes) == XoStringPool::kPooled)
        return false;
    int n = length();
    return n == other.length() && std::memcmp(bytes, other.bytes, static_cast<size_t>(n)) == 0;
}

bool XoUtf8String::equalsIgnoreCase(const XoUtf8String& other) const noexcept {
    if (bytes == other.bytes) return true;
    int n = length();
    if (n != other.length()) return false;
    for (int i = 0; i < n; ++i)
        if (xoAsciiLower(static_cast<unsigned char>(bytes[i])) !=
            xoAsciiLower(static_cast<unsigned char>(other.bytes[i])))
            return false;
    return true;
}

// Walks both texts together without measuring the argument. "hello" against "hellos" matches five
// bytes, then fails because the argument is not at its end.
bool XoUtf8String::equalsIgnoreCase(const char* text) const noexcept {
    if (!text) text = "";
    int n = length();
    for (int i = 0; i < n; ++i, ++text)
        if (!*text || xoAsciiLower(static_cast<unsigned char>(bytes[i])) !=
                          xoAsciiLower(static_cast<unsigned char>(*text)))
            return false;
    return *text == 0;
}

// The argument ends at its first 0 but this string does not, so the three bytes a, 0, b compare
// greater than "a".
int XoUtf8String::compare(const char* text) const noexcept {
    if (!text) text = "";
    return compareBytes(bytes, static_cast<size_t>(length()), text, std::strlen(text));
}

int XoUtf8String::compare(const XoUtf8String& other) const noexcept {
    return compareBytes(bytes, static_cast<size_t>(length()), other.bytes,
                        static_cast<size_t>(other.length()));
}

// Goes through compare, so a null pointer equals the empty string.
bool operator==(const XoUtf8String& a, const char* b) noexcept {
    return a.compare(b) == 0;
}

int32_t XoUtf8String::toInt() const noexcept {
    return xoReadInt32(bytes);
}
// Saturates at 32 bits even where the platform's long is wider.
int32_t XoUtf8String::toLong() const noexcept {
    return xoReadInt32(bytes);
}
int64_t XoUtf8String::toInt64() const noexcept {
    return xoReadInt64(bytes);
}
double XoUtf8String::toDouble() const noexcept {
    return xoReadDouble(bytes);
}

XoUtf8String XoUtf8String::fromShort(short value) {
    return printed("%hd", value);
}
XoUtf8String XoUtf8String::fromInt(int value) {
    return printed("%d", value);
}
XoUtf8String XoUtf8String::fromUInt(unsigned value) {
    return printed("%u", value);
}
XoUtf8String XoUtf8String::fromLong(long value) {
    return printed("%ld", value);
}
XoUtf8String XoUtf8String::fromULong(unsigned long value) {
    return printed("%lu", value);
}
// The cast makes the argument match %lld, since int64_t may be a plain long.
XoUtf8String XoUtf8String::fromInt64(int64_t value) {
    return printed("%lld", static_cast<long long>(value));
}
XoUtf8String XoUtf8String::fromUInt64(uint64_t value) {
    return printed("%llu", static_cast<unsigned long long>(value));
}
XoUtf8String XoUtf8String::fromPointer(const void* value) {
    return printed("%p", value);
}
// Seventeen significant digits are enough to tell any two different finite doubles apart.
XoUtf8String XoUtf8String::fromDouble(double value) {
    return printed("%.17g", value);
}

// The sum is 64-bit so that two int lengths cannot overflow before the limit is checked. Nothing
// here writes the length or the closing 0; reserveUtf8 is relied on for both.
XoUtf8String XoUtf8String::concat(const char* a, int64_t na, const char* b, int64_t nb) {
    XoUtf8String r;
    XoStringPool::checkLength(na + nb);
    r.bytes = XoStringPool::reserveUtf8(r.bytes, static_cast<int>(na + nb));
    if (na) std::memcpy(r.bytes, a, static_cast<size_t>(na));
    if (nb) std::memcpy(r.bytes + na, b, static_cast<size_t>(nb));
    return r;
}

XoUtf8String operator+(const XoUtf8String& a, const XoUtf8String& b) {
    return XoUtf8String::concat(a.bytes, a.length(), b.bytes, b.length());
}
XoUtf8String operator+(const XoUtf8String& a, char b) {
    return XoUtf8String::concat(a.bytes, a.length(), &b, 1);
}
XoUtf8String operator+(char a, const XoUtf8String& b) {
    return XoUtf8String::concat(&a, 1, b.bytes, b.length());
}

void PrintTo(const XoUtf8String& text, std::ostream* out) {
    *out << '"';
    // Runs by length, so inner zeros are printed as \x00 instead of ending the output.
    for (int i = 0; i < text.length(); ++i) {
        // Unsigned, because the high half becomes a table index: byte C3 gives indexes 12 and 3
        // and prints as \xc3.
        unsigned char c = static_cast<unsigned char>(text.c_str()[i]);
        if (c == '"' || c == '\\')
            *out << '\\' << char(c);
        else if (c >= 0x20 && c < 0x7F)
            *out << char(c);
        else
            *out << "\\x" << kXoLowerHexDigits[c >> 4] << kXoLowerHexDigits[c & 15];
    }
    *out << '"';
}
