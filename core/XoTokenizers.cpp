#include "core/XoTokenizers.h"

namespace {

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
