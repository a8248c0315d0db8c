#include "core/XoTextUtils.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// ---- splitting ----

template <class Add>
int splitText(const XoString& text, char16_t separator, bool keepEmpty, Add add) {
    const char16_t* s = text.c_str();
    const int n = text.length();
    int count = 0;
    int i = 0;
    while (i < n) {
        if (keepEmpty) {
            if (s[i] == separator) ++i;
        } else {
            while (i < n && s[i] == separator)
                ++i;
        }
        if (i >= n) break;
        const int start = i;
        while (i < n && s[i] != separator)
            ++i;
        add(XoString(s + start, i - start));
        ++count;
    }
    return count;
}

// ---- output ----

// UTF-8 for a stream: a surrogate pair becomes one 4-byte sequence, any other unit is
// encoded on its own.
void appendUtf8(std::string& out, const char16_t* text, long long count) {
    char bytes[4];
    for (long long i = 0; i < count; ++i) {
        char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            uint32_t c =
                0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            bytes[0] = static_cast<char>(0xF0 | (c >> 18));
            bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
            out.append(bytes, 4);
            ++i;
            continue;
        }
        out.append(bytes, static_cast<size_t>(xoUtf8EncodeUnit(u, bytes)));
    }
}

// ---- URL table ----

// Class bits of the characters 32 to 127.
constexpr uint16_t kUrlTable[96] = {
    4,  12, 0,  4,  12, 5,  12, 12, 12, 12, 8,  15, 12, 15, 8,  15, // space to '/'
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 8,  12, 0,  12, 0,  8,  // '0' to '?'
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, // '@' to 'O'
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 4,  0,  4,  4,  15, // 'P' to '_'
    4,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, // '`' to 'o'
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 4,  0,  4,  4,  0,  // 'p' to DEL
};

uint16_t urlClass(unsigned unit) {
    return unit >= 32 && unit <= 127 ? kUrlTable[unit - 32] : 0;
}

const char kLowerHex[] = "0123456789abcdef";

// Value of a hexadecimal digit; units other than 0-9 and A-F count as lower-case letters,
// giving values without meaning.
int hexDigit(int x) {
    if (x >= '0' && x <= '9') return x - '0';
    if (x >= 'A' && x <= 'F') return x - 'A' + 10;
    return x - 'a' + 10;
}

// Decodes "%hl" sequences of n units; true when a '%' was decoded.
template <class Unit, class Out> bool urlDecodeUnits(const Unit* s, int n, Out& out) {
    bool seen = false;
    int i = 0;
    while (i < n) {
        if (s[i] == '%' && i + 1 < n) {
            seen = true;
            int v = hexDigit(static_cast<int>(s[i + 1])) * 16;
            if (i + 2 < n) {
                v += hexDigit(static_cast<int>(s[i + 2]));
                i += 3;
            } else {
                i += 2;
            }
            out.push_back(static_cast<Unit>(v));
        } else {
            out.push_back(s[i++]);
        }
    }
    return seen;
}

// ---- tokenizers ----

bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isTokenStop(char c) {
    return isWhite(c) || c == ',' || c == ';' || c == '=';
}
bool isCommaStop(char c) {
    return c == ',' || c == ';';
}
bool isSemicolon(char c) {
    return c == ';';
}
bool isListSkip(char c) {
    return isWhite(c) || c == ',';
}

// Moves p to the close character of an opened quoted part (or to the end of the text);
// a backslash keeps the character after it.
char* skipQuoted(char* p, char close) {
    while (*p && *p != close) {
        if (*p == '\\' && p[1]) ++p;
        ++p;
    }
    return p;
}

// Ends the token at stop: a stop character becomes 0 and the cursor moves behind it.
char* finish(char** cursor, char* token, char* stop) {
    if (*stop) {
        *stop = 0;
        *cursor = stop + 1;
    } else {
        *cursor = stop;
    }
    return token;
}

// The common tokenizer: characters of the set are skipped before the token and end a plain
// token; quoted and bracketed tokens and comments as described in the header.
char* nextToken(char** cursor, bool (*inSet)(char)) {
    if (!cursor || !*cursor) return nullptr;
    char* p = *cursor;
    for (;;) {
        while (*p && inSet(*p))
            ++p;
        if (!*p) {
            *cursor = p;
            return nullptr;
        }
        if (*p != '(') break;
        p = skipQuoted(p + 1, ')');
        if (!*p) {
            *cursor = p;
            return nullptr;
        }
        ++p;
    }
    if (*p == '"' || *p == '<') {
        char* token = p + 1;
        return finish(cursor, token, skipQuoted(token, *p == '"' ? '"' : '>'));
    }
    char* token = p;
    while (*p && !inSet(*p))
        ++p;
    return finish(cursor, token, p);
}

} // namespace

// ---- splitting ----

int xoSplitToList(const XoString& text, XoList<XoString>& out, char16_t separator, bool keepEmpty) {
    out.clear();
    return splitText(text, separator, keepEmpty,
                     [&](XoString&& piece) { out.append(std::move(piece)); });
}

int xoSplitToVector(const XoString& text, std::vector<XoString>& out, char16_t separator,
                    bool keepEmpty) {
    out.clear();
    return splitText(text, separator, keepEmpty,
                     [&](XoString&& piece) { out.push_back(std::move(piece)); });
}

// ---- printf helpers ----

int xoVFprintf(FILE* stream, const char16_t* pattern, va_list args) {
    if (!stream || !pattern) return -1;
    char16_t local[1024];
    long long n = xoVFormatMeasured(local, 1024, pattern, args);
    if (n < 0) return -1;
    const char16_t* text = local;
    std::unique_ptr<char16_t[]> big;
    if (n >= 1024) {
        if (n >= INT_MAX) return -1;
        big.reset(new char16_t[static_cast<size_t>(n) + 1]);
        if (xoVFormatMeasured(big.get(), static_cast<int>(n + 1), pattern, args) != n) return -1;
        text = big.get();
    }
    std::string bytes;
    appendUtf8(bytes, text, n);
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        return -1;
    return static_cast<int>(n);
}

int xoPrintf(const char16_t* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    int n = xoVFprintf(stdout, pattern, args);
    va_end(args);
    return n;
}

int xoFprintf(FILE* stream, const char16_t* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    int n = xoVFprintf(stream, pattern, args);
    va_end(args);
    return n;
}

// ---- other text tools ----

XoString xoHexDump(const void* bytes, int count) {
    if (!bytes || count <= 0) return XoString();
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    const int n = count < 1024 ? count : 1024;
    std::u16string out;
    out.reserve(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] <= 0x7E) {
            out.push_back(p[i]);
        } else {
            out.push_back("0123456789ABCDEF"[p[i] >> 4]);
            out.push_back("0123456789ABCDEF"[p[i] & 15]);
        }
        out.push_back(u' ');
    }
    return XoString(out.data(), static_cast<int>(out.size()));
}

bool xoEscapeQuotes(XoString& text, const XoString& specials, bool force) {
    if (text.isEmpty() || specials.isEmpty()) return false;
    const char16_t* s = text.c_str();
    const int n = text.length();
    bool flag = force;
    int quotes = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] == u'"') ++quotes;
        if (!flag && specials.find(s[i]) >= 0) flag = true;
    }
    if (quotes > 0) {
        std::u16string out;
        out.reserve(static_cast<size_t>(n + quotes));
        for (int i = 0; i < n; ++i) {
            if (s[i] == u'"') out.push_back(u'\\');
            out.push_back(s[i]);
        }
        text.assign(out.data(), static_cast<int>(out.size()));
    }
    return flag;
}

XoString xoHexFromBytes(const void* bytes, int count) {
    if (!bytes || count <= 0) return XoString();
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::u16string out;
    out.reserve(static_cast<size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        out.push_back(kLowerHex[p[i] >> 4]);
        out.push_back(kLowerHex[p[i] & 15]);
    }
    return XoString(out.data(), static_cast<int>(out.size()));
}

// ---- URL encoding ----

bool xoUrlEncode(XoString& text) {
    const char16_t* s = text.c_str();
    const int n = text.length();
    std::u16string out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char16_t u = s[i];
        if (urlClass(u) & kXoUrlClassPlain) {
            out.push_back(u);
            continue;
        }
        char digits[8];
        int k = std::snprintf(digits, sizeof digits, "%%%02x", static_cast<unsigned>(u));
        for (int j = 0; j < k; ++j)
            out.push_back(static_cast<char16_t>(digits[j]));
    }
    text.assign(out.data(), static_cast<int>(out.size()));
    return true;
}

void xoUrlDecode(XoString& text) {
    if (text.isEmpty()) return;
    std::u16string out;
    if (!urlDecodeUnits(text.c_str(), text.length(), out)) return;
    size_t end = out.find(char16_t(0));
    if (end == std::u16string::npos) end = out.size();
    text.assign(out.data(), static_cast<int>(end));
}

XoUtf8String xoUrlEncodeUtf8(const XoUtf8String& text, bool encodeSpace) {
    if (text.isEmpty()) return XoUtf8String();
    const char* s = text.c_str();
    const int n = text.length();
    std::string out;
    out.reserve(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; ++i) {
        const signed char c = static_cast<signed char>(s[i]);
        const bool keep = c < 0x1A || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                          (c >= 'a' && c <= 'z') || (c == ' ' && !encodeSpace);
        if (keep) {
            out.push_back(s[i]);
        } else {
            out.push_back('%');
            out.push_back(kLowerHex[(c >> 4) & 15]);
            out.push_back(kLowerHex[c & 15]);
        }
    }
    return XoUtf8String(out.data(), static_cast<int>(out.size()));
}

void xoUrlDecodeUtf8(XoUtf8String& text) {
    if (text.isEmpty()) return;
    std::string out;
    if (!urlDecodeUnits(text.c_str(), text.length(), out)) return;
    size_t end = out.find('\0');
    if (end == std::string::npos) end = out.size();
    text.assign(out.data(), static_cast<int>(end));
}

bool xoUrlCharIs(char16_t unit, uint16_t classBits) {
    return (urlClass(unit) & classBits) != 0;
}

bool xoUrlCharIsOrHigh(char16_t unit, uint16_t classBits) {
    return unit > 128 || xoUrlCharIs(unit, classBits);
}

bool xoUrlCharAllowed(char16_t unit, uint16_t classBits) {
    if ((classBits & kXoUrlClassPath) && unit > 128) return true;
    return xoUrlCharIs(unit, classBits);
}

bool xoUrlPathIsSafe(const XoString& path, uint16_t classBits) {
    const char16_t* s = path.c_str();
    const int n = path.length();
    if (n == 0) return false;
    int pending = 0; // '.', ':' and '%' not accepted by the class, since the last accepted unit
    for (int i = 0; i < n; ++i) {
        const char16_t u = s[i];
        if (xoUrlCharAllowed(u, classBits)) {
            if (u == u'/') {
                if (i > 0 && s[i - 1] == u'/') return false;
                if (pending > 0) {
                    const int start = i - pending;
                    if (start == 0 || s[start - 1] == u'/') return false;
                }
            }
            pending = 0;
        } else if (u == u'.' || u == u':' || u == u'%') {
            ++pending;
        } else {
            return false;
        }
    }
    return pending == 0;
}

XoString xoUrlPath(const XoString& url) {
    int at = url.find(u'?');
    return at < 0 ? url : url.left(at);
}

XoString xoUrlQuery(const XoString& url) {
    int at = url.find(u'?');
    return at < 0 ? XoString() : url.substr(at + 1);
}

// ---- tokenizers ----

char* xoNextToken(char** cursor) {
    return nextToken(cursor, isTokenStop);
}
char* xoNextCommaToken(char** cursor) {
    return nextToken(cursor, isCommaStop);
}
char* xoNextSemicolonToken(char** cursor) {
    return nextToken(cursor, isSemicolon);
}

char* xoNextWord(char** cursor) {
    if (!cursor || !*cursor) return nullptr;
    char* p = *cursor;
    while (*p && isWhite(*p))
        ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char* token = p;
    while (*p && !isWhite(*p))
        ++p;
    return finish(cursor, token, p);
}

char* xoNextListEntry(char** cursor) {
    if (!cursor || !*cursor) return nullptr;
    char* p = *cursor;
    while (*p && isListSkip(*p))
        ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char* token = p;
    while (*p == '"' || *p == '<' || *p == '(') {
        const char close = *p == '"' ? '"' : *p == '<' ? '>' : ')';
        p = skipQuoted(p + 1, close);
        if (*p) ++p;
    }
    while (*p && *p != ',')
        ++p;
    return finish(cursor, token, p);
}

bool XoString::urlEncode() {
    return xoUrlEncode(*this);
}
void XoString::urlDecode() {
    xoUrlDecode(*this);
}
XoUtf8String XoUtf8String::urlEncode(bool encodeSpace) const {
    return xoUrlEncodeUtf8(*this, encodeSpace);
}
void XoUtf8String::urlDecode() {
    xoUrlDecodeUtf8(*this);
}
