#pragma once
#include <utility>

class XoString;
class XoUtf8String;

// Owning copy of a narrow text in the system code page (UTF-8 here), made to hand a path
// or text to a narrow system call. Used as the zero-terminated text it points at.
class XoOemString {
public:
    XoOemString(const char* text = nullptr); // plain copy; null gives ""
    XoOemString(const XoOemString& other);
    XoOemString(XoOemString&& other) noexcept;
    // System conversions: surrogate pairs become 4-byte sequences; a lone surrogate
    // fails the conversion and gives "".
    explicit XoOemString(const XoString& text);
    explicit XoOemString(const XoUtf8String& text); // through a temporary XoString
    XoOemString& operator=(const XoOemString& other);
    XoOemString& operator=(XoOemString&& other) noexcept;
    ~XoOemString() { delete[] text; }

    void swap(XoOemString& other) noexcept { std::swap(text, other.text); }
    friend void swap(XoOemString& a, XoOemString& b) noexcept { a.swap(b); }

    // Back to the wide form; invalid UTF-8 gives the empty string.
    XoString toXoString() const;
    XoUtf8String toUtf8() const;

    operator const char*() const noexcept { return c_str(); }
    const char* c_str() const noexcept { return text ? text : ""; }

private:
    char* text; // null only after a move
};
