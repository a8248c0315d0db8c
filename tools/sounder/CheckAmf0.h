#pragma once
// The check tool's own small AMF0 writer and reader: the connect and call arguments it
// sends, the answers it reads and the texts it answers server calls with.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sounder {

// Set once at start from the first byte of the integer 1.
extern const bool hostIsBigEndian;

// Writers: each returns the position after what it wrote, or 0 when it does not fit in
// size bytes (nothing is written then).
size_t writeByte(uint8_t value, uint8_t* buffer, size_t size, size_t position);
size_t writeUInt32BE(uint32_t value, uint8_t* buffer, size_t size, size_t position);
size_t writeUInt16BE(uint16_t value, uint8_t* buffer, size_t size, size_t position);
// The length as 16 bits when below 65536, else as 32 bits, then the bytes.
size_t writeAmf0StringBody(const char* bytes, size_t length, uint8_t* buffer, size_t size,
                           size_t position);
// Marker 2 (or 12 from 65536 bytes on), then the body.
size_t writeAmf0String(const std::string& text, uint8_t* buffer, size_t size, size_t position);

struct Amf0Property;

// One decoded value; which fields count depends on the marker it was read with.
struct Amf0Item {
    double number = 0;                    // 0
    bool boolean = false;                 // 1
    std::string text;                     // 2
    std::vector<Amf0Property> properties; // 3, 8, 10 (empty names for 10)
    int64_t date = 0;                     // 11: milliseconds
    int16_t timeZone = 0;                 // 11
};

struct Amf0Property {
    std::string name;
    uint8_t marker = 0;
    std::unique_ptr<Amf0Item> value;
};

// Reads one value at cursor; advances cursor and lowers remaining by what it consumed.
// Returns the marker (6 for markers above 16, -1 when no byte was left); value is null for
// null, undefined, the kinds not read and too little data. Nesting is bounded (64 levels).
int readAmf0Value(const uint8_t*& cursor, ptrdiff_t& remaining, std::unique_ptr<Amf0Item>& value);

} // namespace sounder
