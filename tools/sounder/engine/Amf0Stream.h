#pragma once
#include "tools/sounder/engine/Amf0Value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sounder {

// A big-endian AMF0 byte stream: writing into a growing buffer of its own, or reading
// bytes that the caller keeps alive. Reading never fails loudly: running past the end sets
// the error flag and yields zeros or empty texts, and every later serialize returns 9.
class Amf0Stream {
public:
    // Containers nested deeper than this, or more values than kMaxValues in one stream,
    // set the error flag.
    static constexpr int kMaxDepth = 64;
    static constexpr size_t kMaxValues = size_t{1} << 20;
    static constexpr uint8_t kEnd = 9;

    Amf0Stream() = default;                          // writing
    Amf0Stream(const uint8_t* bytes, size_t length); // reading
    Amf0Stream(const Amf0Stream&) = delete;
    Amf0Stream& operator=(const Amf0Stream&) = delete;

    bool isWriting() const { return writing; }
    const uint8_t* data() const { return writing ? owned.get() : bytes; }
    size_t position() const { return pos; }
    size_t capacity() const { return writing ? cap : size; }
    size_t length() const { return writing ? pos : size; }
    bool error() const { return failed; }
    size_t remaining() const { return pos < size ? size - pos : 0; }

    // Makes room for n more bytes (writing); false when that fails.
    bool grow(size_t n);

    void writeU8(uint8_t v);
    void writeU16(uint16_t v);
    void writeU32(uint32_t v);
    void writeDouble(double v);
    void writeBytes(const void* data, size_t n);
    // A text with a 16-bit (names) or a 32-bit length, no terminator.
    void writeShortText(const char* text, size_t n);
    void writeLongText(const char* text, size_t n);

    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    double readDouble();
    // A text with a 16-bit or 32-bit length into out (empty when it runs past the end).
    void readShortText(std::string& out);
    void readLongText(std::string& out);
    // The next byte without moving; -1 (and the error flag) at the end.
    int peek();

    // Typed helpers of the command layer.
    void writeStringValue(const char* text, size_t n);
    void writeStringValue(const std::string& text) { writeStringValue(text.data(), text.size()); }
    void writeNumberValue(double v);
    void writeNull();
    // A string value (marker 2 or 12); false, consuming nothing, for any other marker.
    bool readString(std::string& out);
    // A number value truncated toward zero; false, consuming nothing, for other markers.
    bool readInteger(int64_t& out);

    // Writing: writes *name (when given) then the value. Reading: reads the name into
    // *name (when given) then the value. Returns the marker; 9 at the end of the data.
    uint8_t serialize(Amf0Value& value, std::string* name = nullptr);
    // A top-level value; optionally forgets the containers seen so far afterwards.
    uint8_t serializeTop(Amf0Value& value, bool clearReferences);
    // Skips one value; its marker, or 9 at the end of the data.
    uint8_t skipValue();
    void clearReferences();

private:
    uint8_t encode(const Amf0Value& value, int depth);
    void encodeProperties(const Amf0Object& object, size_t first, int depth);
    uint8_t decode(Amf0Value& value, int depth);
    void decodeProperties(Amf0Object& object, int depth);
    uint8_t skip(int depth);
    bool take(size_t n); // advances by n; false (error) when fewer remain
    void fail() { failed = true; }

    bool writing = true;
    std::unique_ptr<uint8_t[]> owned;
    size_t cap = 0;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool failed = false;
    size_t valuesRead = 0;
    // Reference table: containers in order of first appearance. While reading, the ones
    // still being read are marked open and cannot be referred to (no cycles).
    std::vector<const Amf0Object*> written;
    std::vector<std::shared_ptr<Amf0Object>> read;
    std::vector<bool> open;
};

} // namespace sounder
