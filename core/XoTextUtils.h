#pragma once
#include "core/XoFormat.h"
#include "core/XoList.h"
#include "core/XoString.h"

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
