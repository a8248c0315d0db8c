#pragma once
#include "core/XoMemory.h"

#include <cstdint>
#include <string_view>

namespace zym::mp4 {

// An AMF0 writer that appends to one growable block (2048 bytes at first, doubled when a
// write would not fit). Throws XoOutOfMemory when the block cannot grow; nothing is
// written past its end.
class Mp4AmfWriter {
public:
    static constexpr uint32_t kInitialSize = 2048;
    static constexpr uint8_t kNumber = 0;
    static constexpr uint8_t kString = 2;
    static constexpr uint8_t kObject = 3;
    static constexpr uint8_t kEcmaArray = 8;
    static constexpr uint8_t kObjectEnd = 9;
    static constexpr uint8_t kStrictArray = 10;
    static constexpr uint8_t kLongString = 12;

    Mp4AmfWriter();

    void writeByte(uint8_t value);
    void writeUInt32(uint32_t value);
    void writeDouble(double value);
    void writeBytes(const void* bytes, uint32_t count);
    // A text up to its first NUL: FF FF in front makes it empty, FE FF in front makes it
    // 16-bit little-endian units turned into UTF-8. Marker 2 (or 12 above 65535 bytes)
    // when withMarker, then a 16-bit (or 32-bit) length and the bytes.
    void writeString(std::string_view text, bool withMarker);
    // A property name (no marker), the number marker and the number.
    void writeNumberProperty(std::string_view name, double value);
    // A property name and a marked string.
    void writeStringProperty(std::string_view name, std::string_view value);
    // A property name followed by the marker of the value that the caller writes next.
    void writePropertyName(std::string_view name, uint8_t marker);
    // The empty name and the object-end marker.
    void writeObjectEnd();

    const uint8_t* data() const noexcept { return block_->getData(); }
    uint32_t size() const noexcept { return size_; }
    XoMemory* block() const noexcept { return block_.get(); }

private:
    void reserve(uint32_t more);
    void writeText(const char* bytes, uint32_t length, bool withMarker);

    XoMemoryPtr block_;
    uint32_t size_ = 0;
};

// A four-character code as text, bytes 0x80-0xFF as two UTF-8 bytes each (at most 8
// bytes; the result is written into out, its length returned).
uint32_t fourCcText(uint32_t type, char (&out)[8]) noexcept;

} // namespace zym::mp4
