/*
 * Serializes AMF0 values by appending them to one memory block, with numbers and lengths in
 * big-endian order. The primitive writers first call reserve, which grows the block when needed,
 * and then advance size_; strings and properties are built from those primitives. A caller
 * composes objects itself, by writing a marker, then properties, then the object end. Nothing
 * checks that the sequence forms a complete object.
 */
#include "mp4/Mp4AmfWriter.h"

#include "core/XoException.h"

#include <bit>
#include <cstring>
#include <new>
#include <string>

namespace zym::mp4 {

Mp4AmfWriter::Mp4AmfWriter() {
    try {
        block_ = XoMemoryPtr(kInitialSize, nullptr);
    } catch (const std::bad_alloc&) {
        // Turns the allocation failure into the same exception that reserve throws, so callers
        // handle one type.
        throw XoOutOfMemory();
    }
}

void Mp4AmfWriter::reserve(uint32_t more) {
    // Adds in 64 bits so that the sum cannot wrap. With size_ 2045 and 4 more bytes, 2049 exceeds
    // 2048 and the capacity doubles to 4096.
    const uint64_t need = uint64_t{size_} + more;
    const uint32_t capacity = block_->getCapacity();
    if (need <= capacity) return;
    uint64_t grown = capacity ? capacity : kInitialSize;
    while (grown < need)
        grown *= 2;
    if (grown > UINT32_MAX) throw XoOutOfMemory();
    if (!block_->resize(static_cast<uint32_t>(grown), true)) throw XoOutOfMemory();
}

void Mp4AmfWriter::writeByte(uint8_t value) {
    reserve(1);
    block_->getData()[size_++] = value;
}

void Mp4AmfWriter::writeUInt32(uint32_t value) {
    reserve(4);
    // Taken after reserve, because growing may move the block.
    uint8_t* p = block_->getData() + size_;
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
    size_ += 4;
}

void Mp4AmfWriter::writeDouble(double value) {
    reserve(8);
    const auto bits = std::bit_cast<uint64_t>(value);
    uint8_t* p = block_->getData() + size_;
    // The highest byte goes first: 1.0 becomes 3F F0 and six zero bytes.
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    size_ += 8;
}

void Mp4AmfWriter::writeBytes(const void* bytes, uint32_t count) {
    // Keeps a null pointer with a zero count away from memcpy.
    if (count == 0) return;
    reserve(count);
    std::memcpy(block_->getData() + size_, bytes, count);
    size_ += count;
}

void Mp4AmfWriter::writeText(const char* bytes, uint32_t length, bool withMarker) {
    // 65535 is the largest length that fits in 16 bits; 65536 takes the 32-bit form 00 01 00 00.
    const bool longText = length > 65535;
    if (withMarker) writeByte(longText ? kLongString : kString);
    if (longText) {
        writeUInt32(length);
    } else {
        writeByte(static_cast<uint8_t>(length >> 8));
        writeByte(static_cast<uint8_t>(length));
    }
    writeBytes(bytes, length);
}

void Mp4AmfWriter::writeString(std::string_view text, bool withMarker) {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    const auto* u = reinterpret_cast<const unsigned char*>(text.data());
    // Valid UTF-8 contains neither 0xFE nor 0xFF, so these prefixes cannot be confused with
    // ordinary text.
    if (text.size() >= 2 && u[0] == 0xFF && u[1] == 0xFF) {
        writeText("", 0, withMarker);
        return;
    }
    if (text.size() >= 2 && u[0] == 0xFE && u[1] == 0xFF) {
        // Units 1 to length / 2 - 1, little-endian, each to UTF-8.
        std::string out;
        const size_t units = text.size() / 2;
        out.reserve(units * 3);
        for (size_t i = 1; i < units; ++i) {
            const uint32_t c = uint32_t{u[2 * i]} | uint32_t{u[2 * i + 1]} << 8;
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                out.push_back(static_cast<char>(0xC0 | c >> 6));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else {
                // The unit 0x20AC, for example, gives E2 82 AC.
                out.push_back(static_cast<char>(0xE0 | c >> 12));
                out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        writeText(out.data(), static_cast<uint32_t>(out.size()), withMarker);
        return;
    }
    if (text.size() > UINT32_MAX) throw XoOutOfMemory();
    writeText(text.data(), static_cast<uint32_t>(text.size()), withMarker);
}

void Mp4AmfWriter::writeNumberProperty(std::string_view name, double value) {
    writeString(name, false);
    writeByte(kNumber);
    writeDouble(value);
}

void Mp4AmfWriter::writeStringProperty(std::string_view name, std::string_view value) {
    writeString(name, false);
    writeString(value, true);
}

void Mp4AmfWriter::writePropertyName(std::string_view name, uint8_t marker) {
    writeString(name, false);
    writeByte(marker);
}

void Mp4AmfWriter::writeObjectEnd() {
    // The two zero bytes are the 16-bit length of an empty name.
    writeByte(0);
    writeByte(0);
    writeByte(kObjectEnd);
}

// Adds no terminating NUL, so the returned length is needed to use the text. A byte 0xA9 becomes
// C2 A9.
uint32_t fourCcText(uint32_t type, char (&out)[8]) noexcept {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(type >> (24 - 8 * i));
        if (c < 0x80) {
            out[n++] = static_cast<char>(c);
        } else {
            out[n++] = static_cast<char>(0xC0 | c >> 6);
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return n;
}

} // namespace zym::mp4
