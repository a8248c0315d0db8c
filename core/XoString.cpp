/*
 * Implements a UTF-16 string that is a single pointer to a text block of XoStringPool, together
 * with the UTF-8 codec it converts with. Pool calls that change a text may hand back another
 * block, so their result goes back into `units` before the text is read or written again. Edits in
 * place ask for a private block first, because a block may be shared. Narrow input is run through
 * the codec twice, once to measure and once to store into a block of that size.
 */
#include "core/XoString.h"

#include "core/XoAscii.h"
#include "core/XoFormat.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <ostream>
#include <string_view>

namespace {

using View = std::u16string_view;

inline bool isSurrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDFFF;
}

// Case mapping beyond ASCII follows the Unicode tables of the C.UTF-8 locale when the
// system has it, else the current locale.
locale_t unicodeCtype() {
    // Created on the first call and kept for good; a null result is kept too, so the choice of the
    // fallback is made once.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// ASCII is mapped by its fixed distance of 32, without a locale: 'a' (97) becomes 'A' (65).
char16_t mapCase(char16_t u, bool upper) {
    if (u < 0x80) {
        if (upper) return (u >= 'a' && u <= 'z') ? char16_t(u - 32) : u;
        return (u >= 'A' && u <= 'Z') ? char16_t(u + 32) : u;
    }
    // Half of a surrogate pair is no character by itself, so characters above U+FFFF keep their
    // case.
    if (isSurrogate(u)) return u;
    locale_t loc = unicodeCtype();
    wint_t r = loc ? (upper ? towupper_l(u, loc) : towlower_l(u, loc))
                   : (upper ? std::towupper(u) : std::towlower(u));
    // A result that does not fit in one ordinary unit is dropped in favour of the input. toUpper
    // and toLower write in place and need exactly one unit for one unit.
    return (r <= 0xFFFF && !isSurrogate(r)) ? static_cast<char16_t>(r) : u;
}

// Folding to lower case also fixes the order between the letter cases and signs: '_' (95) sorts
// after 'A' (65) in compareUnits, but before it here, where 'A' counts as 97.
inline char16_t foldCase(char16_t u) {
    return mapCase(u, false);
}

bool isWhite(char16_t u) {
    // The range from tab to carriage return is 9 to 13, so it takes in line feed, vertical tab and
    // form feed.
    if (u == ' ' || (u >= '\t' && u <= '\r')) return true;
    if (u < 0x80 || isSurrogate(u)) return false;
    locale_t loc = unicodeCtype();
    return loc ? iswspace_l(u, loc) != 0 : std::iswspace(u) != 0;
}

size_t unitCount(const char16_t* text) {
    return text ? std::char_traits<char16_t>::length(text) : 0;
}

// The common prefix decides first, and the shorter text sorts first only when that is equal: "ab"
// < "abc" < "b".
int compareUnits(const char16_t* a, size_t na, const char16_t* b, size_t nb) {
    size_t n = na < nb ? na : nb;
    int c = std::char_traits<char16_t>::compare(a, b, n);
    if (c) return c < 0 ? -1 : 1;
    return na < nb ? -1 : na > nb ? 1 : 0;
}

// Same order as compareUnits, but on folded units. Identical units skip the case mapping, which
// may cost a locale call.
int compareFolded(const char16_t* a, size_t na, const char16_t* b, size_t nb) {
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        char16_t x = foldCase(a[i]), y = foldCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return na < nb ? -1 : na > nb ? 1 : 0;
}

// One byte through the current locale's multibyte conversion; 0 when refused.
char16_t localeByte(char byte) {
    // A fresh state for each byte means that it must be a whole character by itself. The first
    // byte of a longer sequence makes mbrtowc return a value other than 1, and so does a zero
    // byte, so both end as 0.
    std::mbstate_t state{};
    wchar_t w = 0;
    size_t r = std::mbrtowc(&w, &byte, 1, &state);
    if (r != 1 || w <= 0 || w > 0xFFFF || isSurrogate(static_cast<uint32_t>(w))) return 0;
    return static_cast<char16_t>(w);
}

int resultIndex(size_t at) {
    return at == View::npos ? -1 : static_cast<int>(at);
}

} // namespace

// ---- UTF-8 codec ----

int xoUtf8DecodeUnit(const unsigned char* p, size_t left, char16_t* unit) noexcept {
    unsigned lead = p[0];
    if (lead < 0x80) {
        if (unit) *unit = static_cast<char16_t>(lead);
        return 1;
    }
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms of
    // ASCII.
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) {
        if (left < 2) return 0;
        // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        if (unit) {
            if ((p[1] & 0xC0) != 0x80) return 0;
            *unit = static_cast<char16_t>(((lead & 0x1F) << 6) | (p[1] & 0x3F));
        }
        return 2;
    }
    if (lead < 0xF0) {
        if (left < 3) return 0;
        // The marker bits of the lead byte are shifted beyond bit 15, where the cast drops them:
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
        if (unit) {
            if ((p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
            // After E0, a second byte below A0 would encode a value under 0x800, which has a
            // shorter form. Encoded surrogates (ED A0 and up) pass, since pairs travel as two such
            // sequences.
            if (lead == 0xE0 && p[1] < 0xA0) return 0;
            *unit = static_cast<char16_t>((lead << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        }
        return 3;
    }
    // Leads from F0 up belong to longer sequences, whose characters do not fit in one unit.
    return 0;
}

int xoUtf8ToWide(const char* text, int count, char16_t* out, int capacity) noexcept {
    if (!text || count < 0 || capacity < 0) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // When only measuring, the continuation bytes go unchecked, so a positive count does not prove
    // the text valid; the storing pass can still return 0.
    bool storing = capacity > 0 && out;
    size_t n = static_cast<size_t>(count), used = 0;
    int units = 0;
    while (used < n) {
        // Leaves bytes unread, which the test behind the loop turns into a failure instead of a
        // cut text.
        if (storing && units == capacity) break;
        char16_t u;
        int r = xoUtf8DecodeUnit(p + used, n - used, storing ? &u : nullptr);
        if (r == 0) return 0;
        if (storing) out[units] = u;
        ++units;
        used += static_cast<size_t>(r);
    }
    if (used != n) return 0;
    if (storing) {
        // A text that fills the buffer exactly has no place for its terminator: 3 units need a
        // capacity of 4.
        if (units >= capacity) return 0;
        out[units] = 0;
    }
    return units + 1;
}

int xoWideToUtf8(const char16_t* text, char* out, int size) noexcept {
    if (!text || size < 0) return 0;
    bool storing = size > 0 && out;
    int64_t written = 0;
    for (; *text; ++text) {
        if (storing) {
            // A unit takes at most 3 of the 6 bytes, so there is room left for the terminator
            // after the last one. The price is that even a one-letter text needs a size of 6.
            if (size < written + 6) return 0;
            written += xoUtf8EncodeUnit(*text, out + written);
        } else {
            written += xoUtf8UnitSize(*text);
            // Keeps written + 1 within the range of int.
            if (written >= INT32_MAX) return 0;
        }
    }
    if (storing) out[written] = 0;
    return static_cast<int>(written + 1);
}

// ---- construction and assignment ----

XoString::XoString(const char16_t* text) : units(XoStringPool::internWide(text, -1)) {}

XoString::XoString(const char16_t* text, int count)
    : units(XoStringPool::internWide(text, count)) {}

// The unit has no terminator behind it, so its count of 1 must be passed.
XoString::XoString(char16_t unit)
    : units(unit ? XoStringPool::internWide(&unit, 1) : XoStringPool::emptyWide()) {}

// `units` must point at a valid text before setUtf8 runs, because that hands the current block
// back to the pool.
XoString::XoString(const char* utf8) : units(XoStringPool::emptyWide()) {
    setUtf8(utf8, utf8 ? static_cast<int64_t>(std::strlen(utf8)) : 0);
}

XoString::XoString(const char* utf8, int count) : units(XoStringPool::emptyWide()) {
    setUtf8(utf8, count);
}

XoString::XoString(const wchar_t* text) : units(XoStringPool::emptyWide()) {
    if (!text) return;
    // The first pass checks and counts before anything is reserved, so an invalid code point can
    // simply return and leave the empty text.
    int64_t n = 0;
    for (const wchar_t* p = text; *p; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        if (c > 0x10FFFF || isSurrogate(c)) return;
        n += c > 0xFFFF ? 2 : 1;
    }
    XoStringPool::checkLength(n);
    units = XoStringPool::reserveWide(units, static_cast<int>(n));
    char16_t* out = units;
    for (const wchar_t* p = text; *p; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        // Splits a character above U+FFFF into a pair: U+1F600 leaves 0xF600, whose upper bits
        // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        if (c > 0xFFFF) {
            c -= 0x10000;
            *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            *out++ = static_cast<char16_t>(c);
        }
    }
}

XoString::XoString(const XoString& other)
    : units(XoStringPool::internWide(other.units, other.length())) {}

// Byte count rules: a negative count, or one above 2,147,483,646, counts as 0.
void XoString::setUtf8(const char* utf8, int64_t count) {
    // A text has at most one unit per byte, so with this limit the codec's result of units + 1
    // still fits in int.
    if (!utf8 || count <= 0 || count > 2147483646) {
        clear();
        return;
    }
    int n = static_cast<int>(count);
    int r = xoUtf8ToWide(utf8, n, nullptr, 0);
    // The result counts the terminator: 0 means invalid and 1 means no units.
    if (r <= 1) {
        clear();
        return;
    }
    units = XoStringPool::reserveWide(units, r - 1);
    // This pass is the first to check the continuation bytes; on failure the partly written block
    // is given up.
    if (xoUtf8ToWide(utf8, n, units, r) == 0) clear();
}

XoString& XoString::operator=(const XoString& other) {
    if (this != &other) units = XoStringPool::assignWide(units, other.units, other.length());
    return *this;
}

// Takes over the other block and leaves the source at the shared empty text, so that its
// destructor does not release the same block again.
XoString& XoString::operator=(XoString&& other) noexcept {
    if (this != &other) {
        XoStringPool::releaseWide(units);
        units = other.units;
        other.units = XoStringPool::emptyWide();
    }
    return *this;
}

XoString& XoString::operator=(const char16_t* text) {
    units = XoStringPool::assignWide(units, text, -1);
    return *this;
}

XoString& XoString::operator=(char16_t unit) {
    if (!unit) {
        clear();
        return *this;
    }
    units = XoStringPool::assignWide(units, &unit, 1);
    return *this;
}

XoString& XoString::operator=(char byte) {
    // A refused byte arrives as unit 0, which empties the string here, whereas += then appends
    // nothing.
    return *this = localeByte(byte);
}

XoString& XoString::operator=(const char* utf8) {
    setUtf8(utf8, utf8 ? static_cast<int64_t>(std::strlen(utf8)) : 0);
    return *this;
}

XoString& XoString::assign(const char16_t* text, int count) {
    units = XoStringPool::assignWide(units, text, count);
    return *this;
}

XoString& XoString::assignUtf8(const char* utf8, int count) {
    setUtf8(utf8, count);
    return *this;
}

// ---- appending ----

XoString& XoString::operator+=(const XoString& other) {
    units = XoStringPool::appendWide(units, other.units, other.length());
    return *this;
}

XoString& XoString::operator+=(const char16_t* text) {
    units = XoStringPool::appendWide(units, text, -1);
    return *this;
}

XoString& XoString::operator+=(char16_t unit) {
    if (unit) units = XoStringPool::appendWide(units, &unit, 1);
    return *this;
}

XoString& XoString::operator+=(char byte) {
    return *this += localeByte(byte);
}

XoString& XoString::operator+=(const char* utf8) {
    if (!utf8) return *this;
    size_t count = std::strlen(utf8);
    if (count == 0 || count > 2147483646) return *this;
    int n = static_cast<int>(count);
    int r = xoUtf8ToWide(utf8, n, nullptr, 0);
    if (r <= 1) return *this;
    // Kept because the new text is stored from this index on and a failed decode cuts back to it.
    // Appending "é" to "ab" has old = 2 and r = 2: the text grows by one unit, and the codec gets
    // a capacity of 2 to include the terminator.
    int old = length();
    units = XoStringPool::extendWide(units, r - 1);
    if (xoUtf8ToWide(utf8, n, units + old, r) == 0) XoStringPool::setLength(units, old);
    return *this;
}

XoString& XoString::append(const char16_t* text, int count) {
    units = XoStringPool::appendWide(units, text, count);
    return *this;
}

// An empty string points at the shared text and not at null, since isEmpty and length read through
// the pointer unchecked.
void XoString::clear() noexcept {
    XoStringPool::releaseWide(units);
    units = XoStringPool::emptyWide();
}

// The lengths are added in 64 bits, as two valid int lengths can pass the range of int. A null
// text comes with the count 0 and copies nothing.
XoString XoString::concat(const char16_t* a, int64_t na, const char16_t* b, int64_t nb) {
    XoString r;
    XoStringPool::checkLength(na + nb);
    r.units = XoStringPool::reserveWide(r.units, static_cast<int>(na + nb));
    std::char_traits<char16_t>::copy(r.units, a, static_cast<size_t>(na));
    std::char_traits<char16_t>::copy(r.units + na, b, static_cast<size_t>(nb));
    return r;
}

XoString operator+(const XoString& a, const XoString& b) {
    return XoString::concat(a.units, a.length(), b.units, b.length());
}
XoString operator+(const XoString& a, const char16_t* b) {
    return XoString::concat(a.units, a.length(), b, static_cast<int64_t>(unitCount(b)));
}
XoString operator+(const char16_t* a, const XoString& b) {
    return XoString::concat(a, static_cast<int64_t>(unitCount(a)), b.units, b.length());
}
XoString operator+(const XoString& a, char16_t b) {
    // With a zero unit the count is 0, so no 0 gets into the middle or end of a text.
    return XoString::concat(a.units, a.length(), &b, b ? 1 : 0);
}
XoString operator+(char16_t a, const XoString& b) {
    return XoString::concat(&a, a ? 1 : 0, b.units, b.length());
}

// ---- search and parts ----

int XoString::find(char16_t unit) const noexcept {
    // The view ends before the terminator, so a search for unit 0 does not hit it.
    return resultIndex(View(units, static_cast<size_t>(length())).find(unit));
}

int XoString::find(const char16_t* pattern) const noexcept {
    if (!pattern || !*pattern) return 0;
    return resultIndex(View(units, static_cast<size_t>(length())).find(pattern));
}

int XoString::find(const XoString& pattern) const noexcept {
    if (pattern.isEmpty()) return 0;
    return resultIndex(View(units, static_cast<size_t>(length()))
                           .find(View(pattern.units, static_cast<size_t>(pattern.length()))));
}

int XoString::rfind(char16_t unit) const noexcept {
    return resultIndex(View(units, static_cast<size_t>(length())).rfind(unit));
}

int XoString::rfind(const char16_t* pattern) const noexcept {
    // Needs its own answer, since rfind on a view reports an empty pattern at the end of the text
    // and not at 0.
    if (!pattern || !*pattern) return 0;
    return resultIndex(View(units, static_cast<size_t>(length())).rfind(pattern));
}

int XoString::rfind(const XoString& pattern) const noexcept {
    if (pattern.isEmpty()) return 0;
    return resultIndex(View(units, static_cast<size_t>(length()))
                           .rfind(View(pattern.units, static_cast<size_t>(pattern.length()))));
}

char16_t XoString::charAt(int index) const noexcept {
    return index >= 0 && index < length() ? units[index] : 0;
}

// A negative count, or one that passes the end, takes the rest: substr(1, 9) of "abc" is "bc". A
// start outside the text gives the empty string.
XoString XoString::substr(int pos, int count) const {
    int len = length();
    if (pos < 0 || pos >= len) return XoString();
    int n = len - pos;
    if (count >= 0 && count < n) n = count;
    return XoString(units + pos, n);
}

// Unlike in substr, a negative count gives the empty string and not the whole text.
XoString XoString::left(int count) const {
    int len = length();
    return XoString(units, count <= 0 ? 0 : count < len ? count : len);
}

void XoString::erase(int pos, int count) {
    int len = length();
    // A count of 0 erases nothing, while a negative one erases up to the end.
    if (pos < 0 || pos >= len || count == 0) return;
    int n = len - pos;
    if (count > 0 && count < n) n = count;
    // Keep units before pos and after pos + n; a private text is moved in place.
    units = XoStringPool::makePrivateWide(units);
    // The ranges may overlap, which move allows and copy does not. erase(1, 2) on "abcde" has n =
    // 2 and moves the 2 units at index 3 to index 1, giving "ade" with length 3.
    std::char_traits<char16_t>::move(units + pos, units + pos + n,
                                     static_cast<size_t>(len - pos - n));
    XoStringPool::setLength(units, len - n);
}

// ---- editing in place ----

void XoString::trim() {
    int len = length();
    int end = len;
    // The end is cut first and then bounds the search for the start, so a text of white space
    // alone ends with both at 0.
    while (end > 0 && isWhite(units[end - 1]))
        --end;
    int start = 0;
    while (start < end && isWhite(units[start]))
        ++start;
    // The source lies inside the string's own block, so this depends on assignWide accepting such
    // a source. With nothing to cut, the block is left as it is.
    if (end - start != len) units = XoStringPool::assignWide(units, units + start, end - start);
}

// Removes the whole run of slashes, so "a//" becomes "a" and "/" becomes empty.
void XoString::trimTrailingSlashes() {
    int len = length();
    int end = len;
    while (end > 0 && units[end - 1] == '/')
        --end;
    if (end != len) units = XoStringPool::assignWide(units, units, end);
}

void XoString::toUpper() {
    if (isEmpty()) return;
    // The text may move here, so `units` is indexed only afterwards. The empty string has returned
    // already and needs no private block.
    units = XoStringPool::makePrivateWide(units);
    for (int i = 0, n = length(); i < n; ++i)
        units[i] = mapCase(units[i], true);
}

void XoString::toLower() {
    if (isEmpty()) return;
    units = XoStringPool::makePrivateWide(units);
    for (int i = 0, n = length(); i < n; ++i)
        units[i] = mapCase(units[i], false);
}

void XoString::replace(char16_t from, char16_t to) {
    if (from == to) return;
    // Searching first spares a text without `from` the private copy, and the loop can start at the
    // first hit.
    int at = find(from);
    if (at < 0) return;
    units = XoStringPool::makePrivateWide(units);
    for (int i = at, n = length(); i < n; ++i)
        if (units[i] == from) units[i] = to;
}

// ---- comparison ----

bool XoString::operator==(const XoString& other) const noexcept {
    if (units == other.units) return true;
    // Depends on the pool keeping equal pooled texts in one block: two pooled texts at different
    // addresses must then differ, and no units need comparing.
    if (XoStringPool::kind(units) == XoStringPool::kPooled &&
        XoStringPool::kind(other.units) == XoStringPool::kPooled)
        return false;
    int n = length();
    return n == other.length() &&
           std::char_traits<char16_t>::compare(units, other.units, static_cast<size_t>(n)) == 0;
}

bool operator==(const XoString& a, const char16_t* b) noexcept {
    return a.compare(b) == 0;
}

bool XoString::equalsIgnoreCase(const XoString& other) const noexcept {
    if (units == other.units) return true;
    int n = length();
    // Folding keeps the number of units, so texts of different lengths cannot be equal and are
    // told apart without any folding.
    return n == other.length() &&
           compareFolded(units, static_cast<size_t>(n), other.units, static_cast<size_t>(n)) == 0;
}

bool XoString::equalsIgnoreCase(const char16_t* text) const noexcept {
    return compareIgnoreCase(text) == 0;
}

int XoString::compare(const char16_t* text) const noexcept {
    // A null text compares as the empty one, so an empty string equals null.
    return compareUnits(units, static_cast<size_t>(length()), text ? text : u"", unitCount(text));
}

int XoString::compare(const XoString& other) const noexcept {
    return compareUnits(units, static_cast<size_t>(length()), other.units,
                        static_cast<size_t>(other.length()));
}

int XoString::compareIgnoreCase(const char16_t* text) const noexcept {
    return compareFolded(units, static_cast<size_t>(length()), text ? text : u"", unitCount(text));
}

int XoString::compareIgnoreCase(const XoString& other) const noexcept {
    return compareFolded(units, static_cast<size_t>(length()), other.units,
                         static_cast<size_t>(other.length()));
}

// ---- conversion ----

XoUtf8String XoString::toUtf8() const {
    XoUtf8String r;
    int len = length();
    // Counted in 64 bits, since up to 3 bytes for each unit can pass the range of int.
    int64_t bytes = 0;
    int n = 0;
    for (; n < len && units[n]; ++n)
        bytes += xoUtf8UnitSize(units[n]);
    // A form too long for a narrow text converts to the empty text.
    if (bytes == 0 || bytes > XoStringPool::kMaxLength) return r;
    r.bytes = XoStringPool::reserveUtf8(r.bytes, static_cast<int>(bytes));
    char* out = r.bytes;
    // Runs over the same n units that were measured, so it fills exactly the reserved bytes.
    for (int i = 0; i < n; ++i)
        out += xoUtf8EncodeUnit(units[i], out);
    return r;
}

int32_t XoString::toInt() const noexcept {
    return xoReadInt32(units);
}
// Reads 32 bits like toInt, whatever the width of the platform's long, which fromLong accepts in
// full.
int32_t XoString::toLong() const noexcept {
    return xoReadInt32(units);
}
int64_t XoString::toInt64() const noexcept {
    return xoReadInt64(units);
}
double XoString::toDouble() const noexcept {
    return xoReadDouble(units);
}

namespace {

// Number texts are ASCII: printed narrow, then widened.
template <class T> XoString printedWide(const char* pattern, T value) {
    // Large enough for the longest %f output of a double: a sign, 309 digits, the point and 6
    // decimals make 317 characters.
    char buf[512];
    // The pattern is a parameter, so each caller has to pair its conversion with the type of the
    // value.
    int n = std::snprintf(buf, sizeof buf, pattern, value);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return XoString();
    char16_t wide[512];
    for (int i = 0; i < n; ++i)
        wide[i] = static_cast<unsigned char>(buf[i]);
    return XoString(wide, n);
}

} // namespace

XoString XoString::fromShort(short value) {
    return printedWide("%hd", value);
}
XoString XoString::fromInt(int value) {
    return printedWide("%d", value);
}
XoString XoString::fromUInt(unsigned value) {
    return printedWide("%u", value);
}
XoString XoString::fromLong(long value) {
    return printedWide("%ld", value);
}
XoString XoString::fromULong(unsigned long value) {
    return printedWide("%lu", value);
}
XoString XoString::fromDouble(double value) {
    return printedWide("%f", value);
}
XoString XoString::fromInt64(int64_t value) {
    // int64_t may be long or long long depending on the platform; the cast makes it match %lld.
    return printedWide("%lld", static_cast<long long>(value));
}
XoString XoString::fromUInt64(uint64_t value) {
    return printedWide("%llu", static_cast<unsigned long long>(value));
}
XoString XoString::fromPointer(const void* value) {
    return printedWide("%p", value);
}

// ---- formatting ----

XoString& XoString::format(const char16_t* pattern, ...) {
    // Output of up to 2047 units is built on the stack and then assigned. Longer output, up to
    // 65535 units, is only measured by the first run and formatted again into its own block.
    constexpr int kStackUnits = 2048;
    constexpr int kMaxUnits = 65536;
    va_list args;
    va_start(args, pattern);
    char16_t small[kStackUnits];
    va_list pass;
    // A run uses up the list it is given, so each gets a copy and `args` stays fresh for the
    // second one.
    va_copy(pass, args);
    long long n = xoVFormatMeasured(small, kStackUnits, pattern, pass);
    va_end(pass);
    if (n <= 0 || n >= kMaxUnits) {
        va_end(args);
        clear();
        return *this;
    }
    if (n < kStackUnits) {
        va_end(args);
        units = XoStringPool::assignWide(units, small, static_cast<int>(n));
        return *this;
    }
    // Formatted again straight into a block of the measured size; the old text stays
    // alive until then, since arguments may point into it.
    char16_t* block = XoStringPool::reserveWide(XoStringPool::emptyWide(), static_cast<int>(n));
    // The capacity is one more than the measured count, for the terminator.
    va_copy(pass, args);
    long long m = xoVFormatMeasured(block, static_cast<int>(n) + 1, pattern, pass);
    va_end(pass);
    va_end(args);
    XoStringPool::releaseWide(units);
    units = block;
    // A different count means that the second run did not produce the measured text, so the
    // block's length would be wrong and the result is dropped.
    if (m != n) clear();
    return *this;
}

void PrintTo(const XoString& text, std::ostream* out) {
    *out << "u\"";
    for (int i = 0; i < text.length(); ++i) {
        char16_t u = text.c_str()[i];
        if (u == u'"' || u == u'\\') {
            *out << '\\' << char(u);
        } else if (u >= 0x20 && u < 0x7F) {
            *out << char(u);
        } else {
            *out << "\\u" << kXoLowerHexDigits[u >> 12] << kXoLowerHexDigits[(u >> 8) & 15]
                 << kXoLowerHexDigits[(u >> 4) & 15] << kXoLowerHexDigits[u & 15];
        }
    }
    *out << '"';
}
