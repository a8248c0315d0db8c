#pragma once
#include "core/XoString.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Growable output buffer of the configuration writer. When an append does not fit, the
// capacity becomes the needed size plus 4096 bytes.
class XoConfigBuffer {
public:
    explicit XoConfigBuffer(int32_t capacity = 16384);
    virtual ~XoConfigBuffer();
    XoConfigBuffer(const XoConfigBuffer&) = delete;
    XoConfigBuffer& operator=(const XoConfigBuffer&) = delete;

    void append(const void* bytes, int32_t count);
    void append(const char* text);
    // Appends the UTF-8 form of text (surrogate pairs as 4-byte sequences).
    void appendString(const XoString& text);
    // Four blanks per level.
    void writeIndent(int32_t depth);
    // Each comment as "<!--text-->" after the indentation, with "\n" when newline is set.
    void writeComments(const std::vector<XoString>& comments, int32_t depth, bool newline);

    const char* data() const { return bytes; }
    int32_t length() const { return used; }
    int32_t capacity() const { return allocated; }

private:
    char* bytes;
    int32_t allocated;
    int32_t used;
};

// Replaces " & ' < > by their five XML references. Characters that XML 1.0 does not
// allow at all (controls other than tab, line feed and carriage return, U+FFFE, U+FFFF)
// are dropped, since no reference can carry them. For an attribute value, tab, line feed
// and carriage return are written as character references too, since a reader turns the
// characters themselves into blanks.
XoString escapeXml(const XoString& text, bool attribute = false);
// Turns the five references back into their characters; anything else is copied.
XoString unescapeXml(const XoString& text);
// text wrapped as one CDATA section; a "]]>" inside it is split over two sections.
XoString wrapCData(const XoString& text);

// UTF-8 conversions of the configuration files. Unlike XoString's own codec they take
// 4-byte sequences (as surrogate pairs); an invalid byte becomes U+FFFD instead of
// emptying the text, and a lone surrogate is written as U+FFFD.
XoString xoConfigFromUtf8(const char* text, size_t count);
inline XoString xoConfigFromUtf8(const std::string& text) {
    return xoConfigFromUtf8(text.data(), text.size());
}
void xoConfigAppendUtf8(std::string& out, const char16_t* text, size_t count);
std::string xoConfigToUtf8(const XoString& text);
