#pragma once
#include "core/XoString.h"
#include "core/XoThrowable.h"

#include <cstdint>

// General failure of the core library, with an optional description.
class XoException : public XoThrowable {
public:
    XoException();
    explicit XoException(const XoString& text);
    XoException(const XoException& other);
    XoException& operator=(const XoException& other) = default;
    ~XoException() override;

    XoString message; // empty when no text was given
};

// A buffer that the core must have could not be allocated.
class XoOutOfMemory : public XoException {
public:
    XoOutOfMemory();
    XoOutOfMemory(const XoOutOfMemory& other);
    XoOutOfMemory& operator=(const XoOutOfMemory& other) = default;
    ~XoOutOfMemory() override;
};

// Incoming data cannot be decoded; the connection that carried it must be dropped.
// Thrown with the message id kConnectionDropped.
class XoBreakConnection : public XoException {
public:
    explicit XoBreakConnection(uint32_t messageId);
    XoBreakConnection(const XoBreakConnection& other);
    XoBreakConnection& operator=(const XoBreakConnection& other) = default;
    ~XoBreakConnection() override;

    uint32_t messageId;
};
