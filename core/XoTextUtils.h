#pragma once
#include "core/XoFormat.h"
#include "core/XoList.h"
#include "core/XoString.h"
#include "core/XoUtf8String.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

// ---- Splitting ----

// Clears out, then appends the pieces of text between separators. Without keepEmpty,
// runs of separators count as one and no piece is empty. With keepEmpty, each pair of
// neighbouring separators gives an empty piece, but a separator at the very start or end
// does not: "a,,b" gives a, "", b; ",a" gives a; "a,," gives a, "". Returns the count.
int xoSplitToList(const XoString& text, XoList<XoString>& out, char16_t separator, bool keepEmpty);
int xoSplitToVector(const XoString& text, std::vector<XoString>& out, char16_t separator,
                    bool keepEmpty);

// ---- printf helpers (%s and %c narrow, %S and %C wide; see core/XoFormat.h) ----

// Formats and writes UTF-8 to standard output or to stream. Returns the number of units
// formatted, or a negative value when formatting or writing failed (or stream is null).
int xoPrintf(const char16_t* pattern, ...);
int xoFprintf(FILE* stream, const char16_t* pattern, ...);
int xoVFprintf(FILE* stream, const char16_t* pattern, va_list args);

// ---- Other text tools ----

// The first min(count, 1024) bytes, each followed by a space: printable ASCII (0x20 to
// 0x7E) as it is, every other byte as two upper-case hexadecimal digits. Null gives "".
XoString xoHexDump(const void* bytes, int count);

// Puts a backslash before every double quote of text. Returns true when text holds any
// unit of specials, or force is set. An empty text or empty specials change nothing and
// give false.
bool xoEscapeQuotes(XoString& text, const XoString& specials, bool force);

// Two lower-case hexadecimal digits per byte.
XoString xoHexFromBytes(const void* bytes, int count);

// ---- URL encoding ----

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

// ---- Tokenizers ----
//
// Narrow and destructive: each call takes the next token of *cursor, writes a 0 behind
// it and moves *cursor on. Null when no token is left or the cursor text is null.
// A token in double quotes or in <> is the text inside them (a backslash keeps the next
// character in the token); a comment in () is skipped.

// Skips white space , ; = and ends a plain token at them.
char* xoNextToken(char** cursor);
// A run of characters other than white space.
char* xoNextWord(char** cursor);
// Skips , ; and ends a plain token at them.
char* xoNextCommaToken(char** cursor);
// Skips ; and ends a plain token at it.
char* xoNextSemicolonToken(char** cursor);
// Skips white space and ','; the entry runs to the next ',' outside leading quoted,
// bracketed or parenthesised parts, which it keeps.
char* xoNextListEntry(char** cursor);
