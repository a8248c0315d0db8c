#pragma once
#include <cstdarg>

// printf-style formatting with the program's convention for text arguments: %s and %c
// take narrow (UTF-8) text and bytes, %S and %C wide (UTF-16, char16_t) ones; %ls, %lc,
// %ws and %wc are wide, %hs and %hc narrow. In the wide formatter the convention comes
// from exchanging the letter directly behind '%' (xoSwapFormatLetters), so a letter
// after flags, width or precision keeps the platform meaning: %5s and %-8c are WIDE
// there; write %5hs for narrow text with a width. Wide output receives narrow text decoded
// from UTF-8 (an invalid byte becomes U+FFFD); narrow output receives wide text
// encoded as UTF-8, one unit at a time. A narrow byte (%C in the wide formatter) becomes
// the unit of the same value.
//
// Supported: flags - + space # 0, width and precision (digits or *), length modifiers
// hh h l ll L q z j t w I I32 I64, conversions d i u o x X c C s S p f F e E g G a A
// and %%. %n consumes its pointer and writes nothing. A null text prints "(null)".
// Any other directive is copied as it stands. Width and precision of text count
// output units. The functions copy args before reading it, so the caller's va_list
// may be passed again.

// Exchanges s<->S and c<->C directly behind each '%' of the first count units (or up to
// the first 0): afterwards the letters have the meaning of the platform wide formatter,
// where %s and %c are wide. Only the letter right behind '%' changes, so %ls and %5s
// keep theirs, and in %%s the second '%' is looked at again.
void xoSwapFormatLetters(char16_t* pattern, int count);

// Formats into buffer (size units): a copy of the pattern is rewritten with
// xoSwapFormatLetters and formatted with the platform meaning of the letters. Returns the
// number of units written (a terminator follows them), or -1 when the output does not
// fit: an output of size units or more. What fitted is then left in the buffer,
// terminated.
int xoVFormat(char16_t* buffer, int size, const char16_t* pattern, va_list args);

// As xoVFormat, but returns the full length of the output even when it did not fit (for
// output that passes 1 Mi units, a length at least that large), or -1 when a directive
// could not be formatted.
long long xoVFormatMeasured(char16_t* buffer, int size, const char16_t* pattern, va_list args);

// Narrow output (UTF-8) with the program's convention directly (no letter exchange).
int xoVFormatUtf8(char* buffer, int size, const char* pattern, va_list args);
int xoFormatUtf8(char* buffer, int size, const char* pattern, ...);
