#pragma once
#include "core/XoPtr.h"
#include "core/XoStringPool.h"
#include "core/XoUtf8String.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class XoDataArray;
class XoMemory;
class XoBuffer;
class XoString;

// One script value of AMF0/AMF3: a small tagged value copied by value. Texts are
// string-pool blocks (one use held), containers are shared XoDataArray objects and byte
// arrays are ranges of an XoMemory block (one reference held each).
class XoAmfValue {
public:
    // Type numbers: the AMF0 markers plus two private ones (32 and 34).
    enum Type : uint8_t {
        kNumber = 0,
        kBoolean = 1,
        kString = 2,
        kObject = 3,
        kNull = 5,
        kUndefined = 6,
        kEcmaArray = 8,
        kStrictArray = 10,
        kDate = 11,
        kXml = 15,
        kTypedObject = 16,
        kAmf3Container = 17,
        kByteArray = 32,
        kInt64 = 34,
    };

    XoAmfValue() noexcept : type(kUndefined), hint(kUndefined), u{0}, word1(0), word2(0) {}
    XoAmfValue(const char* text);
    XoAmfValue(const wchar_t* text);
    XoAmfValue(const XoString& text);
    XoAmfValue(bool b) noexcept : XoAmfValue() {
        setTag(kBoolean);
        u.boolean = b ? 1 : 0;
    }
    XoAmfValue(double d) noexcept : XoAmfValue() {
        setTag(kNumber);
        u.number = d;
    }
    XoAmfValue(short v) noexcept : XoAmfValue(static_cast<double>(v)) {}
    XoAmfValue(int v) noexcept : XoAmfValue(static_cast<double>(v)) {}
    XoAmfValue(unsigned int v) noexcept : XoAmfValue(static_cast<double>(v)) {}
    XoAmfValue(long long v) noexcept;
    // A date from seconds since 1970 and a time-zone word.
    XoAmfValue(const double& seconds, int timeZone) noexcept;
    // A container of the given type; takes a reference to the array when it is not null.
    XoAmfValue(XoDataArray* array, unsigned char containerType) noexcept;
    // A byte array over the readable window of the buffer.
    XoAmfValue(const XoBuffer& buffer);
    XoAmfValue(const XoAmfValue& other);
    XoAmfValue(XoAmfValue&& other) noexcept
        : type(other.type), hint(other.hint), u(other.u), word1(other.word1), word2(other.word2) {
        other.type = kUndefined;
        other.hint = kUndefined;
    }
    ~XoAmfValue() { clear(); }

    XoAmfValue& operator=(XoAmfValue other) noexcept {
        swap(other);
        return *this;
    }

    // Gives back what the value holds and makes it undefined.
    void clear() noexcept {
        if (ownsContents(type)) releaseContents();
        type = kUndefined;
        hint = kUndefined;
    }
    void swap(XoAmfValue& other) noexcept;
    friend void swap(XoAmfValue& a, XoAmfValue& b) noexcept { a.swap(b); }

    // Setters: each gives back the old contents first.
    void setNumber(double d) noexcept {
        clear();
        setTag(kNumber);
        u.number = d;
    }
    void setBool(bool b) noexcept {
        clear();
        setTag(kBoolean);
        u.boolean = b ? 1 : 0;
    }
    void setNull() noexcept {
        clear();
        setTag(kNull);
    }
    void setDate(double milliseconds, int timeZone) noexcept;
    void setInt64(int64_t v) noexcept;
    // A string (or, with kXml, an XML text) holding an interned copy of the bytes.
    void setString(const char* bytes, int length, uint8_t textType = kString);
    void setString(std::string_view text, uint8_t textType = kString) {
        setString(text.data(), static_cast<int>(text.size()), textType);
    }
    // Makes a string of the text, then frees the text with delete[].
    void adoptString(char* text);
    // A container of the given type (one reference taken).
    void setContainer(XoDataArray* array, uint8_t containerType) noexcept;
    // A container of the given type taking over one reference the caller holds.
    void adoptContainer(XoDataArray* array, uint8_t containerType) noexcept {
        clear();
        setTag(containerType);
        u.array = array;
    }
    // Hands the container's reference over to the caller and leaves the value undefined;
    // null (value unchanged) when it holds no container.
    XoDataArray* detachDataArray() noexcept {
        if (!isContainerType(type)) return nullptr;
        XoDataArray* array = u.array;
        type = kUndefined;
        hint = kUndefined;
        return array;
    }
    // A byte array over [start, end) of the block (one reference taken when not null).
    void setByteArray(XoMemory* block, uint32_t start, uint32_t end) noexcept;

    uint8_t getAmf3Hint() const noexcept { return hint; }
    void setAmf3Hint(uint8_t h) noexcept { hint = h; }
    uint8_t getType() const noexcept { return type; }
    void setType(uint8_t t) noexcept { type = t; }

    bool getBool() const noexcept { return type == kBoolean && u.boolean != 0; }
    int32_t toInt() const noexcept;
    uint32_t toUInt() const noexcept;
    double toDouble() const noexcept;
    float toFloat() const noexcept { return static_cast<float>(toDouble()); }
    int64_t toInt64() const noexcept;
    // The text of a string or XML value; the shared empty text for any other type.
    const char* getString() const noexcept {
        return isStringType(type) ? u.text : XoStringPool::emptyUtf8();
    }
    // Byte length of a string value (type 2 only), else -1.
    int getStringLength() const noexcept {
        return type == kString ? XoStringPool::length(u.text) : -1;
    }
    // The text of a string or XML value with its length.
    std::string_view getText() const noexcept {
        if (!isStringType(type)) return {};
        return {u.text, static_cast<size_t>(XoStringPool::length(u.text))};
    }
    XoDataArray* getDataArray() const noexcept { return isContainerType(type) ? u.array : nullptr; }
    double getDate() const noexcept { return type == kDate ? u.number : 0; }
    int32_t getTimeZone() const noexcept { return type == kDate ? static_cast<int32_t>(word1) : 0; }
    // Byte arrays: the block (may be null) and the range within it.
    XoMemory* getMemory() const noexcept { return type == kByteArray ? u.block : nullptr; }
    uint32_t getRangeStart() const noexcept { return type == kByteArray ? word1 : 0; }
    uint32_t getRangeEnd() const noexcept { return type == kByteArray ? word2 : 0; }
    // The bytes of a byte array's range; empty for other types or without a block.
    std::string_view getBytes() const noexcept;
    XoBuffer toBuffer() const;

    void toStringValue(XoAmfValue& out) const;
    // -1, 0 or 1; 2 when the two are not comparable.
    int compare(const XoAmfValue& other) const noexcept;
    bool equals(const XoAmfValue& other) const noexcept { return compare(other) == 0; }

    static bool isStringType(uint8_t t) noexcept { return t == kString || t == kXml; }
    static bool isContainerType(uint8_t t) noexcept {
        return t == kObject || t == kEcmaArray || t == kStrictArray || t == kTypedObject ||
               t == kAmf3Container;
    }
    static bool isByteArrayType(uint8_t t) noexcept { return t == kByteArray; }

private:
    // Types whose payload holds a text, a container or a block.
    static constexpr bool ownsContents(uint8_t t) noexcept {
        return t < 64 &&
               ((uint64_t(1) << t) & ((1u << kString) | (1u << kObject) | (1u << kEcmaArray) |
                                      (1u << kStrictArray) | (1u << kXml) | (1u << kTypedObject) |
                                      (1u << kAmf3Container) | (uint64_t(1) << kByteArray))) != 0;
    }
    void releaseContents() noexcept;
    // The type and an unset hint in one 16-bit store: a copy, which reads both at once,
    // then takes them from one store instead of stalling on two.
    void setTag(uint8_t t) noexcept {
        static_assert(offsetof(XoAmfValue, hint) == offsetof(XoAmfValue, type) + 1);
        const uint16_t tag = std::endian::native == std::endian::little
                                 ? static_cast<uint16_t>(t | kUndefined << 8)
                                 : static_cast<uint16_t>(t << 8 | kUndefined);
        std::memcpy(&type, &tag, sizeof tag);
    }

    uint8_t type;
    uint8_t hint;
    union Payload {
        double number;
        uint8_t boolean;
        char* text;
        XoDataArray* array;
        XoMemory* block;
        uint32_t low;
        uint64_t raw;
    } u;
    uint32_t word1; // date: time-zone word; byte array: start; int64: high half
    uint32_t word2; // byte array: end
};

// Named pointer to a data array.
using XoDataArrayPtr = XoPtr<XoDataArray>;

// Texts of the codec without an allocation per field: well-known names (command and
// property names of the protocol) and the decimal indexes below 65536 are shared blocks of
// the string pool's static kind, never freed and copied before any change, like the
// shared empty text. Any other text is interned by the string pool.
char* xoAmfInternText(const char* bytes, int length);
XoUtf8String xoAmfName(const char* bytes, int length);
inline XoUtf8String xoAmfName(std::string_view text) {
    return xoAmfName(text.data(), static_cast<int>(text.size()));
}
XoUtf8String xoAmfIndexName(uint32_t index);
