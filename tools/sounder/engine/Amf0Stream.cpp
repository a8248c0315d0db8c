/*
 * Turns Amf0Value trees into AMF0 bytes and back. A stream works in one direction, fixed by its
 * constructor: serialize sends a value to encode when writing and to decode when reading, and
 * these two recurse through encodeProperties and decodeProperties for nested containers. The
 * reading primitives go through take, which checks the bounds and sets the sticky error flag, so
 * callers can read a whole value and test the flag afterwards. Containers are numbered in order of
 * first appearance on both sides, so tables must be cleared at the same points in writer and
 * reader for references to match.
 */
#include "tools/sounder/engine/Amf0Stream.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

namespace sounder {

namespace {
// Type markers, the first byte of an encoded value. kObjectEnd also serves decode and skip as the
// result for "no value here", so their loops stop alike at a real end marker and at an error.
constexpr uint8_t kNumber = 0, kBoolean = 1, kString = 2, kObject = 3, kMovieClip = 4, kNull = 5,
                  kUndefined = 6, kReference = 7, kEcmaArray = 8, kObjectEnd = 9, kStrictArray = 10,
                  kDate = 11, kLongString = 12, kUnsupported = 13, kXml = 15, kTypedObject = 16;
// References carry a 16-bit index, so the highest listed index is 65534. Writer and reader must
// share this limit, or their numbering would drift apart.
constexpr size_t kMaxReferences = 65535;
} // namespace

// Null data gets size 0 whatever the length says, so the first read of a byte reports the end
// instead of touching the pointer.
Amf0Stream::Amf0Stream(const uint8_t* data, size_t length)
    : writing(false), bytes(data), size(data ? length : 0) {}

// Capacity starts at 256, doubles up to 131072, then grows by 65536 a step. A request beyond that
// step gets its exact need plus 1024: with cap 256, pos 250 and n 1000, doubling gives 512, so
// 2274 is allocated. On failure the old buffer and its contents stay as they were.
bool Amf0Stream::grow(size_t n) {
    if (!writing) return false;
    if (pos + n <= cap) return true;
    size_t next = cap > 65536 ? cap + 65536 : cap * 2;
    if (next < 256) next = 256;
    if (next < pos + n) next = pos + n + 1024;
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[next]);
    if (!bigger) return false;
    // Only the pos bytes written so far hold data. Pointers from an earlier data() call dangle
    // once the buffer is replaced.
    if (pos) std::memcpy(bigger.get(), owned.get(), pos);
    owned = std::move(bigger);
    cap = next;
    return true;
}

void Amf0Stream::writeBytes(const void* data, size_t n) {
    if (n == 0 || !grow(n)) return;
    std::memcpy(owned.get() + pos, data, n);
    pos += n;
}

void Amf0Stream::writeU8(uint8_t v) {
    writeBytes(&v, 1);
}

void Amf0Stream::writeU16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    writeBytes(b, 2);
}

void Amf0Stream::writeU32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    writeBytes(b, 4);
}

void Amf0Stream::writeDouble(double v) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    writeBytes(b, 8);
}

void Amf0Stream::writeShortText(const char* text, size_t n) {
    // Cut rather than wrapped: 65536 bytes would otherwise be announced as length 0 and the text
    // would then be read as further values.
    n = std::min<size_t>(n, 0xFFFF);
    writeU16(static_cast<uint16_t>(n));
    writeBytes(text, n);
}

void Amf0Stream::writeLongText(const char* text, size_t n) {
    n = std::min<size_t>(n, 0xFFFFFFFF);
    writeU32(static_cast<uint32_t>(n));
    writeBytes(text, n);
}

// Readers save pos before calling this, since it moves even on failure. With one byte left,
// take(2) puts pos past size, and remaining() then gives 0 rather than a wrapped difference.
bool Amf0Stream::take(size_t n) {
    if (writing) return false;
    bool enough = remaining() >= n;
    if (!enough) fail();
    // The position advances by n either way; it cannot run far, as reads stop at errors.
    pos = pos + n < pos ? size : pos + n;
    return enough;
}

uint8_t Amf0Stream::readU8() {
    size_t at = pos;
    return take(1) ? bytes[at] : 0;
}

uint16_t Amf0Stream::readU16() {
    size_t at = pos;
    if (!take(2)) return 0;
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

uint32_t Amf0Stream::readU32() {
    size_t at = pos;
    if (!take(4)) return 0;
    // Widening before the shift matters: a byte of 0x80 or more shifted by 24 as a plain int would
    // reach the sign bit.
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
           uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

double Amf0Stream::readDouble() {
    size_t at = pos;
    if (!take(8)) return 0;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | bytes[at + i];
    return std::bit_cast<double>(bits);
}

void Amf0Stream::readShortText(std::string& out) {
    size_t n = readU16();
    size_t at = pos;
    // The flag is tested as well because a cut-off length reads as 0, and take(0) succeeds even at
    // the end.
    if (take(n) && !failed)
        out.assign(reinterpret_cast<const char*>(bytes + at), n);
    else
        out.clear();
}

void Amf0Stream::readLongText(std::string& out) {
    size_t n = readU32();
    size_t at = pos;
    if (take(n) && !failed)
        out.assign(reinterpret_cast<const char*>(bytes + at), n);
    else
        out.clear();
}

int Amf0Stream::peek() {
    if (writing || remaining() == 0) {
        fail();
        return -1;
    }
    return bytes[pos];
}

void Amf0Stream::writeStringValue(const char* text, size_t n) {
    // 65535 bytes still fit the short form; 65536 is the first length that needs the long one.
    if (n < 65536) {
        writeU8(kString);
        writeShortText(text, n);
    } else {
        writeU8(kLongString);
        writeLongText(text, n);
    }
}

void Amf0Stream::writeNumberValue(double v) {
    writeU8(kNumber);
    writeDouble(v);
}

void Amf0Stream::writeNull() {
    writeU8(kNull);
}

// True means that the marker matched. When the text itself runs past the end, out is empty and the
// error flag is set, so callers that care must check error() too.
bool Amf0Stream::readString(std::string& out) {
    if (writing || remaining() == 0) return false;
    uint8_t marker = bytes[pos];
    if (marker != kString && marker != kLongString) return false;
    ++pos;
    if (marker == kString)
        readShortText(out);
    else
        readLongText(out);
    return true;
}

bool Amf0Stream::readInteger(int64_t& out) {
    if (writing || remaining() == 0 || bytes[pos] != kNumber) return false;
    ++pos;
    double v = readDouble();
    // Truncated toward zero; values outside the 64-bit range (and NaN) read as 0.
    out = (std::isfinite(v) && std::fabs(v) < 9.2e18) ? static_cast<int64_t>(v) : 0;
    return true;
}

// The read and open tables run in parallel and must be emptied together. Numbering starts again at
// 0 afterwards.
void Amf0Stream::clearReferences() {
    written.clear();
    read.clear();
    open.clear();
}

uint8_t Amf0Stream::serialize(Amf0Value& value, std::string* name) {
    if (writing) {
        if (name) writeShortText(name->data(), name->size());
        return encode(value, 0);
    }
    if (failed) return kObjectEnd;
    // A name that is cut off sets the error flag, which decode then answers with the end marker.
    if (name) readShortText(*name);
    return decode(value, 0);
}

uint8_t Amf0Stream::serializeTop(Amf0Value& value, bool clear) {
    uint8_t marker = serialize(value);
    if (clear) clearReferences();
    return marker;
}

uint8_t Amf0Stream::encode(const Amf0Value& value, int depth) {
    switch (value.kind()) {
    case Amf0Value::Number:
        writeNumberValue(value.number());
        return kNumber;
    case Amf0Value::Boolean:
        writeU8(kBoolean);
        writeU8(value.boolean() ? 1 : 0);
        return kBoolean;
    case Amf0Value::String: {
        size_t n = static_cast<size_t>(value.stringLength());
        writeStringValue(value.stringText(), n);
        return n < 65536 ? kString : kLongString;
    }
    case Amf0Value::Null:
        writeU8(kNull);
        return kNull;
    case Amf0Value::Undefined:
        writeU8(kUndefined);
        return kUndefined;
    case Amf0Value::Date:
        writeU8(kDate);
        writeDouble(value.number());
        writeU16(static_cast<uint16_t>(value.zone()));
        return kDate;
    case Amf0Value::Object:
    case Amf0Value::EcmaArray:
    case Amf0Value::StrictArray:
    case Amf0Value::TypedObject:
        break;
    default:
        writeU8(kUnsupported);
        return kUnsupported;
    }
    const Amf0Object* object = value.container();
    if (!object) { // a container kind without a container: an empty one
        // One static object stands in for all such values, so a second one in the same stream is
        // written as a reference to the first.
        static const Amf0Object none;
        object = &none;
    }
    // Containers are matched by address, not by content. They must stay alive until
    // clearReferences, since a new container at a freed address would be taken for the old one.
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] == object) {
            writeU8(kReference);
            writeU16(static_cast<uint16_t>(i));
            return kReference;
        }
    }
    // The top value has depth 0, so 64 nested levels pass and the 65th is replaced by undefined.
    // References are handled earlier and remain possible at any depth.
    if (depth >= kMaxDepth) {
        fail();
        writeU8(kUndefined);
        return kUndefined;
    }
    // Listed before its children, so an outer object gets 0 and an array inside it 1; a second use
    // of that array is written as 07 00 01. This also ends cycles: a container inside itself
    // becomes a reference instead of endless recursion.
    if (written.size() < kMaxReferences) written.push_back(object);
    switch (value.kind()) {
    case Amf0Value::Object:
        writeU8(kObject);
        encodeProperties(*object, 0, depth);
        return kObject;
    case Amf0Value::TypedObject: {
        writeU8(kTypedObject);
        size_t first = 0;
        // The class name travels as a leading string property named "constructor", which is where
        // decode puts it. It is written in the header, so the property loop starts after it.
        const Amf0Value* ctor = object->valueAt(0);
        if (ctor && std::strcmp(object->nameAt(0), "constructor") == 0 &&
            ctor->kind() == Amf0Value::String) {
            writeShortText(ctor->stringText(), static_cast<size_t>(ctor->stringLength()));
            first = 1;
        } else {
            writeShortText("Object", 6);
        }
        encodeProperties(*object, first, depth);
        return kTypedObject;
    }
    case Amf0Value::EcmaArray:
        writeU8(kEcmaArray);
        // The count is written as 0 because the end marker closes the list, and decode ignores the
        // number.
        writeU32(0);
        encodeProperties(*object, 0, depth);
        return kEcmaArray;
    default: // strict array
        writeU8(kStrictArray);
        writeU32(static_cast<uint32_t>(object->count()));
        for (size_t i = 0; i < object->count(); ++i)
            if (encode(*object->valueAt(i), depth + 1) == kObjectEnd || failed) break;
        return kStrictArray;
    }
}

void Amf0Stream::encodeProperties(const Amf0Object& object, size_t first, int depth) {
    for (size_t i = first; i < object.count(); ++i) {
        const char* name = object.nameAt(i);
        writeShortText(name, std::strlen(name));
        if (encode(*object.valueAt(i), depth + 1) == kObjectEnd || failed) break;
    }
    // An empty name followed by the end marker closes the list: 00 00 09.
    writeU16(0);
    writeU8(kObjectEnd);
}

uint8_t Amf0Stream::decode(Amf0Value& value, int depth) {
    if (failed || remaining() == 0) {
        fail();
        return kObjectEnd;
    }
    // Counted over the life of the stream, nested values and end markers included; clearing the
    // references does not reset it.
    if (++valuesRead > kMaxValues) {
        fail();
        return kObjectEnd;
    }
    uint8_t marker = bytes[pos++];
    switch (marker) {
    case kNumber: {
        double v = readDouble();
        if (failed) return kObjectEnd;
        value.setNumber(v);
        return marker;
    }
    case kBoolean: {
        uint8_t b = readU8();
        if (failed) return kObjectEnd;
        // Just the byte 1 is true; 2 or 255 read as false.
        value.setBoolean(b == 1);
        return marker;
    }
    case kString:
    case kMovieClip:
    case kLongString:
    case kXml: {
        size_t n = (marker == kString || marker == kMovieClip) ? readU16() : readU32();
        size_t at = pos;
        if (!take(n)) {
            value.setString(nullptr);
            return kObjectEnd;
        }
        value.setString(reinterpret_cast<const char*>(bytes + at), n);
        return marker;
    }
    case kNull:
        value.setNull();
        return marker;
    case kUndefined:
    case kUnsupported:
        value.setUndefined();
        return marker;
    case kDate: {
        double ms = readDouble();
        uint16_t zone = readU16();
        if (failed) return kObjectEnd;
        value.setDate(ms, static_cast<int16_t>(zone));
        return marker;
    }
    case kReference: {
        uint16_t index = readU16();
        if (failed) return kObjectEnd;
        // An unknown index, or a container still being read, leaves value as it was, yet the
        // marker is returned and the entry stays in its parent. The table stores no kind, so a
        // resolved reference comes back as an ECMA array sharing the same object.
        if (index < read.size() && !open[index])
            value.setContainer(read[index], Amf0Value::EcmaArray);
        return marker;
    }
    case kObjectEnd:
        return marker;
    case kObject:
    case kTypedObject:
    case kEcmaArray:
    case kStrictArray:
        break;
    default:
        return marker;
    }
    if (depth >= kMaxDepth) {
        fail();
        return kObjectEnd;
    }
    auto object = std::make_shared<Amf0Object>();
    size_t index = read.size();
    bool listed = index < kMaxReferences;
    // Listed before the contents are read, to give the same numbers as encode. The open mark keeps
    // a child from holding its own parent, a shared_ptr cycle that would never be freed.
    if (listed) {
        read.push_back(object);
        open.push_back(true);
    }
    Amf0Value::Kind kind = Amf0Value::Object;
    if (marker == kTypedObject) {
        kind = Amf0Value::TypedObject;
        std::string className;
        readShortText(className);
        object->append(std::string("constructor")).setString(className.data(), className.size());
        decodeProperties(*object, depth);
    } else if (marker == kEcmaArray) {
        kind = Amf0Value::EcmaArray;
        readU32(); // the count is only a hint
        decodeProperties(*object, depth);
    } else if (marker == kStrictArray) {
        kind = Amf0Value::StrictArray;
        uint32_t count = readU32();
        // No room is reserved from the count: it is the peer's word.
        for (uint32_t i = 0; i < count && !failed; ++i) {
            Amf0Value& element = object->append(std::string());
            // The element was appended before its value was known, so an end marker or an error
            // has to take it off again.
            if (decode(element, depth + 1) == kObjectEnd) {
                object->popBack();
                break;
            }
        }
    } else {
        decodeProperties(*object, depth);
    }
    // From here on, later values may refer to this container. After an error it still holds the
    // entries read so far and its own marker is returned, so error() is what tells a cut-off
    // container from a whole one.
    if (listed) open[index] = false;
    value.setContainer(std::move(object), kind);
    return marker;
}

// The empty name before the end marker is read like any other and gets an entry, which is removed
// when decode returns kObjectEnd. An empty name alone does not end the list.
void Amf0Stream::decodeProperties(Amf0Object& object, int depth) {
    std::string name;
    while (!failed) {
        readShortText(name);
        if (failed) break;
        Amf0Value& entry = object.append(std::move(name));
        if (decode(entry, depth + 1) == kObjectEnd) {
            object.popBack();
            break;
        }
        name = std::string();
    }
}

uint8_t Amf0Stream::skipValue() {
    if (writing || failed || remaining() == 0) {
        if (!writing) fail();
        return kObjectEnd;
    }
    return skip(0);
}

// Walks the same layout as decode without building values. It leaves the value count and the
// reference table untouched, so skipped containers take no index.
uint8_t Amf0Stream::skip(int depth) {
    if (failed || remaining() == 0) {
        fail();
        return kObjectEnd;
    }
    uint8_t marker = bytes[pos++];
    auto properties = [&] {
        while (!failed) {
            take(readU16());
            if (failed || skip(depth + 1) == kObjectEnd) break;
        }
    };
    if (depth >= kMaxDepth && (marker == kObject || marker == kTypedObject ||
                               marker == kEcmaArray || marker == kStrictArray)) {
        fail();
        return kObjectEnd;
    }
    switch (marker) {
    case kNumber:
        take(8);
        break;
    case kBoolean:
        take(1);
        break;
    case kReference:
        take(2);
        break;
    case kString:
    case kMovieClip:
        take(readU16());
        break;
    case kLongString:
    case kXml:
        take(readU32());
        break;
    case kDate:
        // Eight bytes of time and two of zone.
        take(10);
        break;
    case kStrictArray: {
        uint32_t count = readU32();
        // A huge count costs little: each element uses at least its marker byte, so the loop ends
        // when the data does.
        for (uint32_t i = 0; i < count && !failed; ++i)
            if (skip(depth + 1) == kObjectEnd) break;
        break;
    }
    case kEcmaArray:
        readU32();
        properties();
        break;
    case kTypedObject:
        take(readU16());
        properties();
        break;
    case kObject:
        properties();
        break;
    default:
        break;
    }
    return failed ? kObjectEnd : marker;
}

} // namespace sounder
