#include "core/XoStringPool.h"

#include "core/XoException.h"
#include "core/XoString.h"

#include <cstring>
#include <new>
#include <string>

namespace {

template <class Unit> size_t unitsUpToZero(const Unit* text) {
    return std::char_traits<Unit>::length(text);
}

template <class Unit> unsigned char* headerOf(Unit* text) {
    return reinterpret_cast<unsigned char*>(text) - 4;
}

template <class Unit> void writeHeader(Unit* text, int length, int kind) {
    unsigned char* h = headerOf(text);
    h[0] = static_cast<unsigned char>(length >> 16);
    h[1] = static_cast<unsigned char>(length >> 8);
    h[2] = static_cast<unsigned char>(length);
    h[3] = static_cast<unsigned char>(kind);
}

template <class Unit> Unit* emptyText() {
    if constexpr (sizeof(Unit) == 1)
        return XoStringPool::emptyUtf8();
    else
        return XoStringPool::emptyWide();
}

// Resolves a count argument: -1 (or any negative) means up to the terminating 0.
template <class Unit> int64_t resolveCount(const Unit* text, int count) {
    if (!text) return 0;
    if (count >= 0) return count;
    return static_cast<int64_t>(unitsUpToZero(text));
}

// A private block for length units, allocated by the slot rule; header and terminator set.
template <class Unit> Unit* allocPrivate(int64_t length) {
    XoStringPool::checkLength(length);
    size_t bytes = 4 + static_cast<size_t>(XoStringPool::capacityFor(length)) * sizeof(Unit);
    char* block = static_cast<char*>(::operator new(bytes));
    Unit* text = reinterpret_cast<Unit*>(block + 4);
    writeHeader(text, static_cast<int>(length), XoStringPool::kPrivate);
    text[length] = 0;
    return text;
}

template <class Unit> bool hasRoom(const Unit* text, int64_t newLength) {
    return XoStringPool::kind(text) == XoStringPool::kPrivate &&
           newLength + 1 < XoStringPool::capacityFor(XoStringPool::length(text));
}

template <class Unit> void releaseText(Unit* text) noexcept {
    if (XoStringPool::isSharedEmpty(text)) return;
    // Pooled blocks would lose one use here; with limit 0 none exist.
    if (XoStringPool::kind(text) == XoStringPool::kPrivate) ::operator delete(headerOf(text));
}

template <class Unit> Unit* copyToPrivate(const Unit* text, int64_t n) {
    if (n <= 0) return emptyText<Unit>();
    Unit* copy = allocPrivate<Unit>(n);
    std::memcpy(copy, text, static_cast<size_t>(n) * sizeof(Unit));
    return copy;
}

template <class Unit> Unit* internText(const Unit* text, int length) {
    return copyToPrivate(text, resolveCount(text, length));
}

template <class Unit> Unit* assignText(Unit* old, const Unit* text, int length) {
    int64_t n = resolveCount(text, length);
    XoStringPool::checkLength(n);
    if (hasRoom(old, n)) {
        if (n) std::memmove(old, text, static_cast<size_t>(n) * sizeof(Unit));
        XoStringPool::setLength(old, static_cast<int>(n));
        return old;
    }
    Unit* fresh = copyToPrivate(text, n);
    releaseText(old);
    return fresh;
}

template <class Unit> Unit* appendText(Unit* text, const Unit* more, int count) {
    int64_t add = resolveCount(more, count);
    if (add == 0) return text;
    int64_t oldLength = XoStringPool::length(text);
    int64_t total = oldLength + add;
    XoStringPool::checkLength(total);
    if (hasRoom(text, total)) {
        std::memmove(text + oldLength, more, static_cast<size_t>(add) * sizeof(Unit));
        XoStringPool::setLength(text, static_cast<int>(total));
        return text;
    }
    Unit* fresh = allocPrivate<Unit>(total);
    std::memcpy(fresh, text, static_cast<size_t>(oldLength) * sizeof(Unit));
    std::memcpy(fresh + oldLength, more, static_cast<size_t>(add) * sizeof(Unit));
    releaseText(text);
    return fresh;
}

template <class Unit> Unit* makePrivateText(Unit* text) {
    if (XoStringPool::kind(text) == XoStringPool::kPrivate) return text;
    int length = XoStringPool::length(text);
    Unit* copy = allocPrivate<Unit>(length);
    std::memcpy(copy, text, static_cast<size_t>(length) * sizeof(Unit));
    releaseText(text);
    return copy;
}

template <class Unit> void setTextLength(Unit* text, int length) noexcept {
    if (XoStringPool::kind(text) != XoStringPool::kPrivate) return;
    writeHeader(text, length, XoStringPool::kPrivate);
    text[length] = 0;
}

template <class Unit> int recomputeTextLength(Unit* text) noexcept {
    int n = static_cast<int>(unitsUpToZero(text));
    setTextLength(text, n);
    return n;
}

template <class Unit> Unit* reserveText(Unit* old, int length) {
    if (length <= 0) {
        releaseText(old);
        return emptyText<Unit>();
    }
    XoStringPool::checkLength(length);
    if (hasRoom(old, length)) {
        setTextLength(old, length);
        return old;
    }
    Unit* fresh = allocPrivate<Unit>(length);
    releaseText(old);
    return fresh;
}

template <class Unit> Unit* extendText(Unit* text, int count) {
    if (count <= 0) return text;
    int64_t oldLength = XoStringPool::length(text);
    int64_t total = oldLength + count;
    XoStringPool::checkLength(total);
    if (hasRoom(text, total)) {
        setTextLength(text, static_cast<int>(total));
        return text;
    }
    Unit* fresh = allocPrivate<Unit>(total);
    std::memcpy(fresh, text, static_cast<size_t>(oldLength) * sizeof(Unit));
    releaseText(text);
    return fresh;
}

template <class Unit> int capacityOf(const Unit* text) noexcept {
    if (XoStringPool::kind(text) != XoStringPool::kPrivate) return 0;
    return static_cast<int>(XoStringPool::capacityFor(XoStringPool::length(text)));
}

} // namespace

void XoStringPool::checkLength(int64_t length) {
    if (length > kMaxLength)
        throw XoException(XoString(u"text too long: 16777216 units or more cannot be stored"));
}

int XoStringPool::capacity(const char16_t* text) noexcept {
    return capacityOf(text);
}
int XoStringPool::capacity(const char* text) noexcept {
    return capacityOf(text);
}

char16_t* XoStringPool::internWide(const char16_t* text, int length) {
    return internText(text, length);
}
char* XoStringPool::internUtf8(const char* text, int length) {
    return internText(text, length);
}

void XoStringPool::releaseWide(char16_t* text) noexcept {
    releaseText(text);
}
void XoStringPool::releaseUtf8(char* text) noexcept {
    releaseText(text);
}

char16_t* XoStringPool::assignWide(char16_t* old, const char16_t* text, int length) {
    return assignText(old, text, length);
}
char* XoStringPool::assignUtf8(char* old, const char* text, int length) {
    return assignText(old, text, length);
}

char16_t* XoStringPool::appendWide(char16_t* text, const char16_t* more, int count) {
    return appendText(text, more, count);
}
char* XoStringPool::appendUtf8(char* text, const char* more, int count) {
    return appendText(text, more, count);
}

char16_t* XoStringPool::makePrivateWide(char16_t* text) {
    return makePrivateText(text);
}
char* XoStringPool::makePrivateUtf8(char* text) {
    return makePrivateText(text);
}

void XoStringPool::setLength(char16_t* text, int length) noexcept {
    setTextLength(text, length);
}
void XoStringPool::setLength(char* text, int length) noexcept {
    setTextLength(text, length);
}

int XoStringPool::recomputeLength(char16_t* text) noexcept {
    return recomputeTextLength(text);
}
int XoStringPool::recomputeLength(char* text) noexcept {
    return recomputeTextLength(text);
}

char16_t* XoStringPool::reserveWide(char16_t* old, int length) {
    return reserveText(old, length);
}
char* XoStringPool::reserveUtf8(char* old, int length) {
    return reserveText(old, length);
}

char16_t* XoStringPool::extendWide(char16_t* text, int count) {
    return extendText(text, count);
}
char* XoStringPool::extendUtf8(char* text, int count) {
    return extendText(text, count);
}
