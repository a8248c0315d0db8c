#pragma once
#include "core/XoMessageIds.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace zym {
class Message;
}

// Byte stream under the AMF codec. A reader walks over bytes that belong to someone else
// and takes big-endian integers, doubles, counted strings and byte runs; a writer appends
// the same items to a buffer of its own that grows as needed.
//
// Every read checks that its bytes are there. Running past the end throws
// XoBreakConnection(kConnectionDropped) when the stream was made with the throw flag;
// otherwise it reports an assertion, sets the error flag and moves to the end, so that
// every later read returns zeros.
class XoParser {
public:
    static constexpr uint32_t kUndecodable = zym::msg::kConnectionDropped;

    // Writer with no buffer yet.
    XoParser();
    // Reader over count bytes.
    XoParser(const unsigned char* bytes, int count, bool throwOnUnderrun);
    // Reader over the body of a message; AMF3 bodies (types 15, 16, 17) skip their
    // leading 0 byte.
    XoParser(const zym::Message& message, bool throwOnUnderrun);
    XoParser(const XoParser&) = delete;
    XoParser& operator=(const XoParser&) = delete;
    virtual ~XoParser();

    void clear();

    // Reader operations.
    uint8_t readU8() {
        checkReader(198);
        if (capacity - position < 1) return underrun(), 0;
        return buffer[position++];
    }
    uint16_t readU16() {
        checkReader(218);
        if (capacity - position < 2) return underrun(), 0;
        const unsigned char* p = buffer + position;
        position += 2;
        return static_cast<uint16_t>((p[0] << 8) | p[1]);
    }
    uint32_t readU32() {
        checkReader(244);
        if (capacity - position < 4) return underrun(), 0;
        uint32_t v = load32(buffer + position);
        position += 4;
        return v;
    }
    double readDouble() {
        checkReader(274);
        if (capacity - position < 8) return underrun(), 0.0;
        uint64_t bits = load64(buffer + position);
        position += 8;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    uint64_t readU64() {
        checkReader(318);
        if (capacity - position < 8) return underrun(), 0;
        uint64_t v = load64(buffer + position);
        position += 8;
        return v;
    }
    // A counted string (16-bit length for kind 2, 32-bit otherwise) as a new 0-terminated
    // text allocated with new[]; the caller frees it.
    char* readString(int kind);
    // The same without a copy: a pointer into the bytes, its length in `length`.
    const char* readStringRef(int& length, int kind) {
        uint32_t n = kind == 2 ? readU16() : readU32();
        if (static_cast<uint64_t>(n) > static_cast<uint64_t>(capacity - position)) {
            underrun();
            length = 0;
            return "";
        }
        length = static_cast<int>(n);
        const char* p = reinterpret_cast<const char*>(buffer + position);
        position += static_cast<int32_t>(n);
        return p;
    }
    // n bytes: a copy allocated with new[] when copy is set, else a pointer into the
    // bytes; null on an underrun.
    unsigned char* readBytes(int n, bool copy);

    // Writer operations.
    void writeU8(uint8_t v) {
        if (!checkWriter(210)) return;
        reserve(1);
        buffer[position++] = v;
    }
    void writeU16(uint16_t v) {
        if (!checkWriter(235)) return;
        reserve(2);
        buffer[position] = static_cast<unsigned char>(v >> 8);
        buffer[position + 1] = static_cast<unsigned char>(v);
        position += 2;
    }
    void writeU32(uint32_t v) {
        if (!checkWriter(263)) return;
        reserve(4);
        store32(buffer + position, v);
        position += 4;
    }
    // The high word, then the low word, each big-endian.
    void writeDouble(uint32_t low, uint32_t high) {
        if (!checkWriter(301)) return;
        reserve(8);
        store32(buffer + position, high);
        store32(buffer + position + 4, low);
        position += 8;
    }
    void writeDouble(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        writeDouble(static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
    }
    void writeU64(uint32_t low, uint32_t high) {
        if (!checkWriter(338)) return;
        reserve(8);
        store32(buffer + position, high);
        store32(buffer + position + 4, low);
        position += 8;
    }
    // Kind 2: 16-bit length and the bytes (a longer text is reported and cut to 0xFFFF
    // bytes); kind 12: 32-bit length and the bytes; any other kind is reported.
    void writeString(const char* text, int kind) { writeString(std::string_view(text), kind); }
    void writeString(std::string_view text, int kind);
    void writeBytes(const void* bytes, int n);

    // Makes room for n more bytes in a writer.
    void reserve(int n) {
        if (n > capacity - position) grow(n);
    }
    // The failure path of every read.
    void underrun();

    int getCapacity() const noexcept { return capacity; }
    int remaining() const noexcept { return capacity - position; }
    int getPosition() const noexcept { return position; }
    void setPosition(int p) noexcept { position = p; }
    bool hasError() const noexcept { return error != 0; }
    bool isWriter() const noexcept { return writer != 0; }
    bool throwsOnUnderrun() const noexcept { return throwFlag; }
    // The bytes: a writer's own buffer (getPosition() of them written), a reader's input.
    const unsigned char* getBuffer() const noexcept { return buffer; }
    int getObjectEncoding() const noexcept { return objectEncoding; }
    void setObjectEncoding(int encoding) noexcept { objectEncoding = encoding; }

    // True for the types whose body starts with a 0 byte (masked type 15, 16 or 17).
    static bool isAmf3Type(const unsigned char* header) noexcept {
        unsigned t = header[0] & 0x5fu;
        return t == 15 || t == 16 || t == 17;
    }
    static bool isAmf3Type(const zym::Message& message) noexcept;

    // A tag header in front of a run of written bytes: a placeholder now, the header at
    // endTag: short form (code << 6 | length), long form (code * 64 + 63, 32-bit length).
    void beginTag(int code, bool longForm);
    void endTag();

protected:
    static uint32_t load32(const unsigned char* p) noexcept {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return __builtin_bswap32(v);
    }
    static uint64_t load64(const unsigned char* p) noexcept {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return __builtin_bswap64(v);
    }
    static void store32(unsigned char* p, uint32_t v) noexcept {
        v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
    }
    void checkReader(int line) {
        if (writer) wrongMode(line);
    }
    // Writing into a reader's bytes (which belong to someone else) is refused.
    bool checkWriter(int line) {
        if (writer) return true;
        wrongMode(line);
        return false;
    }
    static void wrongMode(int line);
    void grow(int n);
    // Points a reader at the body of a message.
    void attach(const zym::Message& message);

    int32_t error;
    int32_t writer;
    bool throwFlag;
    unsigned char* buffer;
    int32_t position;
    int32_t capacity;
    int32_t tagCode;
    int32_t mark;
    bool longTag;
    int32_t objectEncoding;
};

// Adds what AMF3 needs at the byte level: the 29-bit variable-length integer and the
// table of strings already seen, through which strings are sent by reference.
class XoAmf3Parser : public XoParser {
public:
    XoAmf3Parser() = default;
    XoAmf3Parser(const unsigned char* bytes, int count, bool throwOnUnderrun)
        : XoParser(bytes, count, throwOnUnderrun) {}
    XoAmf3Parser(const zym::Message& message, bool throwOnUnderrun)
        : XoParser(message, throwOnUnderrun) {}
    ~XoAmf3Parser() override;

    uint32_t readU29() {
        checkReader(198);
        int left = capacity - position;
        if (left >= 1) {
            uint8_t b = buffer[position];
            if (b < 0x80) {
                ++position;
                return b;
            }
        }
        return readU29Slow();
    }
    // Values above 0x1FFFFFFF are reported and written as their low 29 bits.
    void writeU29(uint32_t v) {
        if (v < 0x80 && writer) {
            reserve(1);
            buffer[position++] = static_cast<unsigned char>(v);
            return;
        }
        writeU29Slow(v);
    }

    // An AMF3 string: inline (entered into the table unless empty) or a table reference.
    // The view points into the stream's bytes.
    std::string_view readString();
    // The empty text as 01, a known text as a reference, any other inline (and entered).
    void writeString(std::string_view text);
    using XoParser::writeString;
    // Always inline, without the table (XML texts).
    void writeInlineString(std::string_view text);
    // The h >> 1 bytes of an inline header h already read; an underrun gives "".
    std::string_view readInlineText(uint32_t h);
    // Index of the text in the string table, or -1.
    int findString(std::string_view text) const;
    int getStringCount() const noexcept { return static_cast<int>(strings.size()); }
    std::string_view getTableString(int index) const noexcept;
    // Forgets the strings whose bytes lie at or after a writer position (a dropped
    // property takes its strings with it).
    void dropStringsFrom(int writePosition);

protected:
    // A table string: its bytes in the stream (the reader's input or the writer's own
    // buffer) at offset, and a hash for the writer's index.
    struct StringEntry {
        uint32_t offset;
        uint32_t length;
        uint32_t hash;
    };

    uint32_t readU29Slow();
    void writeU29Slow(uint32_t v);
    void indexString(uint32_t entry);
    void rebuildIndex(size_t slots);
    static uint32_t hashBytes(std::string_view text) noexcept;

    std::vector<StringEntry> strings;
    std::vector<uint32_t> slots; // writer only: open-addressing index, entry + 1 (0 free)
};
