/*
 * Copies, compares and parses narrow text with ASCII rules that do not depend on the locale.
 * equalsNoCase is built on startsWithNoCase, which returns the rest of the text so that a caller
 * can go on parsing from there.
 */
#include "tools/sounder/engine/ClientText.h"

#include <cstring>

namespace sounder {

namespace {
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

void ClientString::assign(const char* text) {
    if (text)
        value.assign(text);
    else
        value.clear();
}

void ClientString::assign(const char* text, size_t maximum) {
    if (!text) {
        value.clear();
        return;
    }
    // strnlen looks at no more than maximum characters, so text needs no terminator within that
    // range.
    value.assign(text, strnlen(text, maximum));
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

const char* startsWithNoCase(const char* text, const char* prefix) {
    if (!text || !prefix) return nullptr;
    while (*prefix) {
        // When text is the shorter one, its terminator differs from the prefix character still
        // due, so the loop stops here before reading past the end.
        if (lower(*text) != lower(*prefix)) return nullptr;
        ++text;
        ++prefix;
    }
    return text;
}

bool equalsNoCase(const char* a, const char* b) {
    if (!a || !b) return false;
    const char* rest = startsWithNoCase(a, b);
    // A matching prefix is not enough: "_result" against "_resul" leaves "t" and is unequal.
    return rest && *rest == 0;
}

bool sameText(const char* text, const char* expected) {
    return text && std::strcmp(text, expected) == 0;
}

long long parseDecimal(const char* text) {
    if (!text) return 0;
    bool negative = *text == '-';
    if (negative) ++text;
    unsigned long long value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + static_cast<unsigned>(*text++ - '0');
    // Wraps like the unchecked original; the conversions are modular in C++20.
    return static_cast<long long>(negative ? 0ULL - value : value);
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace sounder
