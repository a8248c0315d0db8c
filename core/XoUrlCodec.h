#pragma once
#include "core/XoString.h"
#include "core/XoUtf8String.h"

#include <cstdint>

// Classes of the URL character table (characters 32 to 127).
constexpr uint16_t kXoUrlClassPathEscaped = 1; // % + - / 0-9 @ A-Z _ a-z
constexpr uint16_t kXoUrlClassPath = 2;        // + - / 0-9 @ A-Z _ a-z
constexpr uint16_t kXoUrlClassLoose = 4;       // also space and ! # $ & ' ( ) , ; = [ ] ^ ` { } ~
constexpr uint16_t kXoUrlClassPlain = 8;       // left as they are by the URL encoder

// In place: every unit that is not 32 to 127 of the plain class becomes "%" and its value
// in lower-case hexadecimal, at least two digits. Always true.
bool xoUrlEncode(XoString& text);
// In place: "%hl" gives the unit of the two hexadecimal digits ("%h" at the end of the
// text gives h times 16; a "%" at the very end stays). The text ends at a decoded 0.
void xoUrlDecode(XoString& text);
// Bytes 0x00 to 0x19 and 0x80 to 0xFF, digits and letters are kept, a space unless
// encodeSpace is set; every other byte becomes "%" and two lower-case digits.
XoUtf8String xoUrlEncodeUtf8(const XoUtf8String& text, bool encodeSpace);
// The byte form of xoUrlDecode.
void xoUrlDecodeUtf8(XoUtf8String& text);

// The unit lies in 32 to 127 and its table entry has one of classBits.
bool xoUrlCharIs(char16_t unit, uint16_t classBits);
// As xoUrlCharIs, and true for every unit above 128.
bool xoUrlCharIsOrHigh(char16_t unit, uint16_t classBits);
// True for units above 128 when classBits include kXoUrlClassPath; else as xoUrlCharIs.
bool xoUrlCharAllowed(char16_t unit, uint16_t classBits);
// A non-empty path of allowed units (xoUrlCharAllowed) and of '.', ':' and '%', without
// "//" and without a segment made only of '.', ':' or '%'.
bool xoUrlPathIsSafe(const XoString& path, uint16_t classBits);
// The part before the first '?' (all of it when there is none), and the part after it.
XoString xoUrlPath(const XoString& url);
XoString xoUrlQuery(const XoString& url);
