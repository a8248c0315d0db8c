/*
 * Collects configuration text as UTF-8 bytes in a growing buffer and converts between those bytes
 * and UTF-16 strings. The writing methods all end in the append that takes a count, the one place
 * where the buffer grows. Escaping and CDATA wrapping work on strings beforehand: appendString
 * writes its text as it stands, so a caller escapes first.
 */
#include "config/XoConfigBuffer.h"

#include "core/XoException.h"

#include <cstring>
#include <new>

// A capacity of zero or less becomes 1, so there is always a block to copy from and free.
XoConfigBuffer::XoConfigBuffer(int32_t capacity)
    : bytes(new char[capacity > 0 ? capacity : 1]), allocated(capacity > 0 ? capacity : 1),
      used(0) {}

XoConfigBuffer::~XoConfigBuffer() {
    delete[] bytes;
}

// The data must not lie inside this buffer, because growing frees the old block before the new
// bytes are copied. Growing also invalidates pointers obtained from data(). The bytes get no
// terminating zero, so readers need length().
void XoConfigBuffer::append(const void* data, int32_t count) {
    if (!data || count <= 0) return;
    if (static_cast<int64_t>(used) + count > allocated) {
        // The sum is 64-bit so that it cannot overflow before the limit check. With 16000 bytes
        // used of 16384, appending 1000 allocates 21096. The exception comes before any change, so
        // the content survives it.
        int64_t want = static_cast<int64_t>(used) + count + 4096;
        if (want > INT32_MAX) throw XoException(u"configuration text too long");
        char* grown = new char[static_cast<size_t>(want)];
        std::memcpy(grown, bytes, static_cast<size_t>(used));
        delete[] bytes;
        bytes = grown;
        allocated = static_cast<int32_t>(want);
    }
    std::memcpy(bytes + used, data, static_cast<size_t>(count));
    used += count;
}

void XoConfigBuffer::append(const char* text) {
    if (text) append(text, static_cast<int32_t>(std::strlen(text)));
}

void XoConfigBuffer::appendString(const XoString& text) {
    std::string utf8 = xoConfigToUtf8(text);
    append(utf8.data(), static_cast<int32_t>(utf8.size()));
}

void XoConfigBuffer::writeIndent(int32_t depth) {
    static const char blanks[] = "                                ";
    // Blanks go out in pieces of at most 32: depth 10 needs 40, written as 32 and 8. A negative
    // depth writes nothing.
    for (int64_t left = static_cast<int64_t>(depth) * 4; left > 0;) {
        int32_t n = left > 32 ? 32 : static_cast<int32_t>(left);
        append(blanks, n);
        left -= n;
    }
}

void XoConfigBuffer::writeComments(const std::vector<XoString>& comments, int32_t depth,
                                   bool newline) {
    for (const XoString& c : comments) {
        writeIndent(depth);
        append("<!--");
        appendString(c);
        append("-->");
        if (newline) append("\n", 1);
    }
}

namespace {

bool allowedInXml(char16_t u) {
    if (u < 0x20) return u == u'\t' || u == u'\n' || u == u'\r';
    // Surrogates pass, which keeps characters above U+FFFF intact as pairs.
    return u != 0xFFFE && u != 0xFFFF;
}

} // namespace

// An ampersand is escaped whatever follows it, so text must be escaped only once: "&lt;" would
// become "&amp;lt;".
XoString escapeXml(const XoString& text, bool attribute) {
    std::u16string out;
    const char16_t* p = text.c_str();
    int n = text.length();
    out.reserve(static_cast<size_t>(n) + 16);
    for (int i = 0; i < n; ++i) {
        char16_t u = p[i];
        switch (u) {
        case u'"':
            out += u"&quot;";
            break;
        case u'&':
            out += u"&amp;";
            break;
        case u'\'':
            out += u"&apos;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'\t':
            out += attribute ? u"&#9;" : u"\t";
            break;
        case u'\n':
            out += attribute ? u"&#10;" : u"\n";
            break;
        case u'\r':
            out += attribute ? u"&#13;" : u"\r";
            break;
        default:
            if (allowedInXml(u)) out += u;
            break;
        }
    }
    return XoString(out.c_str(), static_cast<int>(out.size()));
}

// A single pass that does not look again at what it produced, so "&amp;lt;" becomes "&lt;" and not
// "<". The numeric references that escapeXml writes for attributes stay as they are.
XoString unescapeXml(const XoString& text) {
    static const struct {
        const char16_t* ref;
        int length;
        char16_t unit;
    } refs[] = {{u"&quot;", 6, u'"'},
                {u"&amp;", 5, u'&'},
                {u"&apos;", 6, u'\''},
                {u"&lt;", 4, u'<'},
                {u"&gt;", 4, u'>'}};
    std::u16string out;
    const char16_t* p = text.c_str();
    int n = text.length();
    for (int i = 0; i < n;) {
        bool replaced = false;
        if (p[i] == u'&') {
            for (const auto& r : refs) {
                // The length test keeps the comparison inside the text when a reference is cut off
                // at its end.
                if (n - i >= r.length &&
                    std::char_traits<char16_t>::compare(p + i, r.ref, r.length) == 0) {
                    out += r.unit;
                    i += r.length;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += p[i++];
    }
    return XoString(out.c_str(), static_cast<int>(out.size()));
}

XoString wrapCData(const XoString& text) {
    std::u16string out = u"<![CDATA[";
    const char16_t* p = text.c_str();
    int n = text.length();
    for (int i = 0; i < n; ++i) {
        if (p[i] == u']' && i + 2 < n && p[i + 1] == u']' && p[i + 2] == u'>') {
            // The first section ends after "]]" and the next one starts with ">", so "a]]>b"
            // becomes "<![CDATA[a]]]]><![CDATA[>b]]>". Together with the loop's own step, the
            // index moves past all three characters.
            out += u"]]]]><![CDATA[>";
            i += 2;
        } else if (allowedInXml(p[i])) {
            out += p[i];
        }
    }
    out += u"]]>";
    return XoString(out.c_str(), static_cast<int>(out.size()));
}

XoString xoConfigFromUtf8(const char* text, size_t count) {
    std::u16string out;
    out.reserve(count);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < count) {
        unsigned char b = p[i];
        // These defaults stand unless a whole sequence proves valid, so a bad byte costs one
        // U+FFFD and decoding resumes at the next byte. E2 82 41 gives U+FFFD twice and then "A".
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else {
            // Continuation bytes, C0, C1 and F5 upwards cannot start a sequence and give 0.
            size_t need = b >= 0xC2 && b <= 0xDF   ? 2
                          : b >= 0xE0 && b <= 0xEF ? 3
                          : b >= 0xF0 && b <= 0xF4 ? 4
                                                   : 0;
            if (need && i + need <= count) {
                uint32_t v = need == 2 ? (b & 0x1F) : need == 3 ? (b & 0x0F) : (b & 0x07);
                bool ok = true;
                for (size_t k = 1; k < need; ++k) {
                    if ((p[i + k] & 0xC0) != 0x80) {
                        ok = false;
                        break;
                    }
                    v = (v << 6) | (p[i + k] & 0x3F);
                }
                // Indexed by sequence length, the smallest value that needs it. This rejects
                // overlong forms: E0 80 80 decodes to 0, below 0x800.
                static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
                if (ok && v >= least[need] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                    cp = v;
                    len = need;
                }
            }
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else if (cp != 0) {
            // A zero byte is dropped, so no NUL ends up inside the string.
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return XoString(out.c_str(), static_cast<int>(out.size()));
}

void xoConfigAppendUtf8(std::string& out, const char16_t* text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t cp = text[i];
        // A high surrogate at the end of the range counts as lone, so a caller passing text in
        // pieces must not split a pair.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // U+20AC takes this branch and becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
}

std::string xoConfigToUtf8(const XoString& text) {
    std::string out;
    // One byte per unit is exact for ASCII only; other text makes the string grow.
    out.reserve(static_cast<size_t>(text.length()));
    xoConfigAppendUtf8(out, text.c_str(), static_cast<size_t>(text.length()));
    return out;
}
