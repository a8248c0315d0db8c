#pragma once

// Root of the library's exceptions; thrown by value and caught by reference.
class XoThrowable {
public:
    XoThrowable() = default;
    XoThrowable(const XoThrowable&) = default;
    XoThrowable& operator=(const XoThrowable&) = default;
    virtual ~XoThrowable() = default;
};
