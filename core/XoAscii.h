#pragma once

// ASCII byte helpers of the text classes, the same in every locale.

// The lower-case hexadecimal digits, indexed by value.
inline constexpr char kXoLowerHexDigits[] = "0123456789abcdef";

// A-Z folded to a-z; every other byte as it is.
constexpr unsigned char xoAsciiLower(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
