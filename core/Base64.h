#pragma once
#include "core/XoUtf8String.h"

#include <cstdint>

// Base64 codec (RFC 4648 alphabet), plus the packing of raw client identifiers into
// printable symbols with a second alphabet ('-' and '_' for the values 62 and 63).
class Base64 {
public:
    explicit Base64(bool standard = true);
    virtual ~Base64();

    // Encodes *length bytes; returns a new zero-terminated text that the caller frees with
    // delete[], and sets *length to its symbol count (4 x ceil(n / 3)). n <= 0 gives an
    // empty text. Null arguments give null and leave *length alone; an output too long
    // for 32 bits gives null and *length 0.
    char* encode(const void* bytes, int32_t* length);

    // Decodes a zero-terminated text; returns a new buffer that the caller frees with
    // delete[] and sets *length to the bytes decoded. On input *length is a capacity
    // hint. A bad group (pad or invalid symbol first or second, a lone last symbol)
    // gives null and *length 0; null arguments give null and leave *length alone.
    unsigned char* decode(const char* text, int32_t* length);

    // Value of a symbol in the standard alphabet ('_' is also 63); "=" gives padValue,
    // anything else invalidValue. Independent of the object's alphabet.
    uint8_t decodeSymbol(unsigned char symbol) const;

    XoUtf8String encodeString(const XoUtf8String& text);
    XoUtf8String decodeString(const XoUtf8String& text); // empty on failure

    // Writes exactly 4 x groups symbols (no terminator) for 3 x groups bytes: first the top
    // two bits of the three bytes, then the low six bits of each.
    static bool packId(const unsigned char* bytes, char* symbols, int groups);
    // The inverse; false on a symbol outside the second alphabet.
    static bool unpackId(const char* symbols, unsigned char* bytes, int groups);

private:
    uint8_t padValue;
    uint8_t invalidValue;
    const char* alphabet;
};
