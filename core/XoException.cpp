/*
 * Constructors and destructors of the core exception types. Copying carries the description along
 * and, for XoBreakConnection, the message id too, so a handler that catches a copy still sees
 * both.
 */
#include "core/XoException.h"

XoException::XoException() = default;

XoException::XoException(const XoString& text) : message(text) {}

XoException::XoException(const XoException& other) : XoThrowable(other) {
    message = other.message;
}

XoException::~XoException() = default;

XoOutOfMemory::XoOutOfMemory() = default;

XoOutOfMemory::XoOutOfMemory(const XoOutOfMemory& other) = default;

XoOutOfMemory::~XoOutOfMemory() = default;

XoBreakConnection::XoBreakConnection(uint32_t id) : messageId(id) {}

XoBreakConnection::XoBreakConnection(const XoBreakConnection& other)
    : XoException(other), messageId(other.messageId) {}

XoBreakConnection::~XoBreakConnection() = default;
