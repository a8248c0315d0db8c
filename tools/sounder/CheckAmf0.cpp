/*
 * Encodes and decodes AMF0 values in byte buffers with bounds checks. The writers can be chained,
 * since each returns the position for the next one and 0 means failure. Decoding starts in
 * readAmf0Value and recurses between readValue and readAmf0Object, which share one cursor and
 * remaining count by reference. A null value tells the caller that nothing usable was read, and
 * the shared ended flag then unwinds the enclosing containers while keeping the properties already
 * stored.
 */
#include "tools/sounder/CheckAmf0.h"

#include <cstring>

namespace sounder {

namespace {

bool firstByteOfOne() {
    const uint32_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

constexpr int kMaxDepth = 64;

// Reads the marker's data; ended is set when a container stopped early, which ends every
// enclosing container too.
int readValue(const uint8_t*& cursor, ptrdiff_t& remaining, std::unique_ptr<Amf0Item>& value,
              int depth, bool& ended);

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

double getDouble(const uint8_t* p) {
    uint8_t b[8];
    // The input is big-endian, so a little-endian host needs the bytes reversed: 3F F0 and six
    // zero bytes give 1.0.
    for (int i = 0; i < 8; ++i)
        b[i] = hostIsBigEndian ? p[i] : p[7 - i];
    double d;
    std::memcpy(&d, b, 8);
    return d;
}

// A 16-bit length and the bytes, the length lowered to what remains.
bool readAmf0String(const uint8_t*& cursor, ptrdiff_t& remaining, std::string& out) {
    if (remaining < 2) return false;
    ptrdiff_t length = ptrdiff_t(cursor[0]) << 8 | cursor[1];
    cursor += 2;
    remaining -= 2;
    // A cut-off string is kept with the bytes that are there, and the cursor cannot pass the end
    // of the data.
    if (length > remaining) length = remaining;
    out.assign(reinterpret_cast<const char*>(cursor), size_t(length));
    cursor += length;
    remaining -= length;
    return true;
}

void readAmf0Object(const uint8_t*& cursor, ptrdiff_t& remaining, Amf0Item& item, int depth,
                    bool& ended) {
    while (remaining > 3) {
        Amf0Property p;
        if (!readAmf0String(cursor, remaining, p.name)) {
            ended = true;
            return;
        }
        // An empty name followed by byte 9 is the end mark. ended stays as it was, so an enclosing
        // container reads on after this object.
        if (p.name.empty() && remaining > 0 && *cursor == 9) {
            ++cursor;
            --remaining;
            return;
        }
        int marker = readValue(cursor, remaining, p.value, depth + 1, ended);
        // Without a value the cursor may stand before data of unknown length, so reading stops
        // here; this property is dropped and the earlier ones stay.
        if (!p.value) {
            ended = true;
            return;
        }
        p.marker = static_cast<uint8_t>(marker);
        item.properties.push_back(std::move(p));
        // A nested container that stopped early is still stored with what it holds before this one
        // stops too.
        if (ended) return;
    }
}

int readValue(const uint8_t*& cursor, ptrdiff_t& remaining, std::unique_ptr<Amf0Item>& value,
              int depth, bool& ended) {
    value.reset();
    if (remaining <= 0) return -1;
    const int marker = *cursor++;
    --remaining;
    // Limits the recursion that nested input can cause. The outermost value has depth 0, so depth
    // 64 is still read and depth 65 ends everything with a null value.
    if (depth > kMaxDepth) {
        ended = true;
        return marker > 16 ? 6 : marker;
    }
    switch (marker) {
    case 0:
        if (remaining < 8) return marker;
        value = std::make_unique<Amf0Item>();
        value->number = getDouble(cursor);
        cursor += 8;
        remaining -= 8;
        return marker;
    case 1:
        if (remaining < 1) return marker;
        value = std::make_unique<Amf0Item>();
        value->boolean = *cursor != 0;
        ++cursor;
        --remaining;
        return marker;
    case 2: {
        value = std::make_unique<Amf0Item>();
        if (!readAmf0String(cursor, remaining, value->text)) value.reset();
        return marker;
    }
    case 3:
        value = std::make_unique<Amf0Item>();
        readAmf0Object(cursor, remaining, *value, depth, ended);
        return marker;
    case 8:
        if (remaining < 4) return marker;
        // Skips the 32-bit entry count; the entries are read like those of an object, so the count
        // has no effect.
        cursor += 4;
        remaining -= 4;
        value = std::make_unique<Amf0Item>();
        readAmf0Object(cursor, remaining, *value, depth, ended);
        return marker;
    case 10: {
        if (remaining < 4) return marker;
        uint32_t count = get32(cursor);
        cursor += 4;
        remaining -= 4;
        value = std::make_unique<Amf0Item>();
        // A count larger than the data does no harm: once no bytes remain, readValue leaves the
        // value null and the loop breaks.
        for (uint32_t i = 0; i < count; ++i) {
            Amf0Property p;
            int m = readValue(cursor, remaining, p.value, depth + 1, ended);
            if (!p.value) {
                ended = true;
                break;
            }
            p.marker = static_cast<uint8_t>(m);
            value->properties.push_back(std::move(p));
            if (ended) break;
        }
        return marker;
    }
    case 11:
        if (remaining < 10) return marker;
        value = std::make_unique<Amf0Item>();
        value->date = static_cast<int64_t>(getDouble(cursor));
        // The cast makes the 16 bits signed: FF C4 is 65476 and becomes -60.
        value->timeZone = static_cast<int16_t>(cursor[8] << 8 | cursor[9]);
        cursor += 10;
        remaining -= 10;
        return marker;
    default:
        return marker > 16 ? 6 : marker;
    }
}

} // namespace

const bool hostIsBigEndian = firstByteOfOne();

size_t writeByte(uint8_t value, uint8_t* buffer, size_t size, size_t position) {
    if (position >= size) return 0;
    buffer[position] = value;
    return position + 1;
}

size_t writeUInt32BE(uint32_t value, uint8_t* buffer, size_t size, size_t position) {
    // position is compared first because size - position is unsigned and would wrap. With size 10
    // and position 7 only 3 bytes are left, so the result is 0.
    if (position > size || size - position < 4) return 0;
    for (int i = 0; i < 4; ++i)
        buffer[position + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    return position + 4;
}

size_t writeUInt16BE(uint16_t value, uint8_t* buffer, size_t size, size_t position) {
    if (position > size || size - position < 2) return 0;
    buffer[position] = static_cast<uint8_t>(value >> 8);
    buffer[position + 1] = static_cast<uint8_t>(value);
    return position + 2;
}

size_t writeAmf0StringBody(const char* bytes, size_t length, uint8_t* buffer, size_t size,
                           size_t position) {
    const size_t head = length < 65536 ? 2 : 4;
    // Checks the whole space before writing, so the length writers below cannot fail. With size
    // 10, position 3 and length 6, 5 bytes remain after the 2-byte head, so the result is 0.
    if (length > 0xFFFFFFFFu || position > size || size - position < head ||
        size - position - head < length)
        return 0;
    position = head == 2 ? writeUInt16BE(static_cast<uint16_t>(length), buffer, size, position)
                         : writeUInt32BE(static_cast<uint32_t>(length), buffer, size, position);
    // The test lets bytes be null for an empty string, which memcpy does not allow.
    if (length) std::memcpy(buffer + position, bytes, length);
    return position + length;
}

size_t writeAmf0String(const std::string& text, uint8_t* buffer, size_t size, size_t position) {
    // The limit must match the one in writeAmf0StringBody, since the marker tells a reader how
    // wide the length is.
    const size_t at = writeByte(text.size() < 65536 ? 2 : 12, buffer, size, position);
    if (!at) return 0;
    return writeAmf0StringBody(text.data(), text.size(), buffer, size, at);
}

int readAmf0Value(const uint8_t*& cursor, ptrdiff_t& remaining, std::unique_ptr<Amf0Item>& value) {
    // The flag starts fresh for each outermost value and is not passed on, so a container that
    // stopped early looks to the caller like a complete one.
    bool ended = false;
    return readValue(cursor, remaining, value, 0, ended);
}

} // namespace sounder
