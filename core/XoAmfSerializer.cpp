#include "core/XoAmfSerializer.h"

#include "core/XoAssert.h"
#include "core/XoDataArray.h"
#include "core/XoException.h"
#include "core/XoMemory.h"
#include "core/XoUtf8String.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Entries reserved up front for a count read from the wire; beyond it the container
// grows as its entries actually arrive.
constexpr uint32_t kReserveCap = 16;
// Entries reserved when an AMF0 object receives its first property: room for the usual
// command, status and metadata objects.
constexpr int kObjectReserve = 16;

int boundedReserve(uint64_t count) {
    return static_cast<int>(count < kReserveCap ? count : kReserveCap);
}

bool isAmf3Integer(double d) {
    return d >= -268435456.0 && d <= 268435455.0 && d == std::trunc(d);
}

} // namespace

// One level of container nesting; the reader records the container being read.
class XoCSerializer::Nesting {
public:
    Nesting(XoCSerializer& s, XoDataArray* open) : s(s) {
        s.openContainers[s.depth] = open;
        ++s.depth;
    }
    ~Nesting() { s.leaveNesting(); }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

private:
    XoCSerializer& s;
};

XoCSerializer::XoCSerializer() = default;

XoCSerializer::XoCSerializer(const unsigned char* bytes, int count, bool throwOnUnderrun)
    : XoAmf3Parser(bytes, count, throwOnUnderrun) {}

XoCSerializer::XoCSerializer(const zym::Message& message, bool throwOnUnderrun)
    : XoAmf3Parser(message, throwOnUnderrun) {}

XoCSerializer::~XoCSerializer() {
    resetReferences();
}

void XoCSerializer::refuse() {
    throw XoBreakConnection(kUndecodable);
}

bool XoCSerializer::isOpen(const XoDataArray* container) const noexcept {
    for (int i = 0; i < depth; ++i)
        if (openContainers[i] == container) return true;
    return false;
}

// ---- tables ----

void XoCSerializer::resetReferences() {
    for (int i = 0; i < tableSize; ++i)
        if (XoDataArray* c = objectSlot(i)) c->release();
    moreObjects.clear();
    tableSize = 0;
    traitsTable.clear();
    traitNames.clear();
    if (!objectIndex.empty()) objectIndex.clear(); // clearing an empty map still wipes its buckets
    objectCount = 0;
}

void XoCSerializer::releaseOwnReferences() noexcept {
    for (int i = 0; i < tableSize; ++i) {
        XoDataArray* c = objectSlot(i);
        if (!c) continue;
        const int32_t n = c->getRefCount();
        if (n > 1)
            c->presetRefCount(n - 1);
        else
            c->release();
    }
    tableSize = 0;
    resetReferences();
}

void XoCSerializer::setObjectRef(XoDataArray* container, int index) {
    if (index < 0) return;
    if (index >= tableSize) {
        if (index >= kInlineObjects) {
            size_t need = size_t(index) + 1 - kInlineObjects;
            if (moreObjects.capacity() < need)
                moreObjects.reserve(std::max(need + 10, moreObjects.capacity() * 2));
            moreObjects.resize(need, nullptr);
        }
        for (int i = tableSize; i < std::min(index, kInlineObjects); ++i)
            inlineObjects[i] = nullptr;
        if (index < kInlineObjects) inlineObjects[index] = nullptr;
        tableSize = index + 1;
    }
    if (writer && container) objectIndex.try_emplace(container, index); // keeps the first
    if (container) container->addRef();
    XoDataArray*& slot = objectSlot(index);
    XoDataArray* old = slot;
    slot = container;
    if (!old) return;
    if (writer) {
        auto it = objectIndex.find(old);
        if (it != objectIndex.end() && it->second == index) {
            objectIndex.erase(it);
            for (int i = 0; i < tableSize; ++i)
                if (objectSlot(i) == old) {
                    objectIndex.emplace(old, i);
                    break;
                }
        }
    }
    old->release();
}

int XoCSerializer::indexOfObject(const XoDataArray* container) const {
    if (!container) return -1;
    if (writer) {
        auto it = objectIndex.find(container);
        return it == objectIndex.end() ? -1 : it->second;
    }
    for (int i = 0; i < tableSize; ++i)
        if (getObject(i) == container) return i;
    return -1;
}

void XoCSerializer::registerContainer(XoDataArray* container) {
    setObjectRef(container, objectCount);
    ++objectCount;
}

void XoCSerializer::adoptNewContainer(XoAmfValue& value, XoDataArray* array, uint8_t type) {
    // No other thread can see the array yet: its references are counted without atomics.
    array->presetRefCount(1);
    value.adoptContainer(array, type);
    if (!writer && objectCount == tableSize && objectCount < kInlineObjects) {
        array->presetRefCount(2);
        inlineObjects[objectCount] = array;
        tableSize = ++objectCount;
        return;
    }
    registerContainer(array);
}

void XoCSerializer::registerPlaceholder() {
    // A writer's reference holders are never found again: only the numbering matters.
    setObjectRef(nullptr, objectCount);
    ++objectCount;
}

bool XoCSerializer::writeObjectRef(const XoDataArray* container) {
    int index = indexOfObject(container);
    if (index < 0 || index > 0x0FFFFFFF) return false;
    writeU29(static_cast<uint32_t>(index) << 1);
    return true;
}

// ---- entry points ----

void XoCSerializer::writeValue(const XoAmfValue& value, bool reset) {
    if (!writer) {
        xoReportAssert("xoparser", 210);
        return;
    }
    writeProperty(value, nullptr);
    if (reset) resetReferences();
}

void XoCSerializer::readValue(XoAmfValue& value, bool reset) {
    serializeProperty(value, nullptr);
    if (reset) resetReferences();
}

int XoCSerializer::serializeProperty(XoAmfValue& value, XoUtf8String* name) {
    if (writer) return writeProperty(value, name);
    try {
        int marker = serializeAmf0(value, name);
        return error ? kObjectEnd : marker;
    } catch (const XoOutOfMemory&) {
        return kObjectEnd;
    } catch (const std::bad_alloc&) {
        return kObjectEnd;
    }
}

int XoCSerializer::serializeAmf0(XoAmfValue& value, XoUtf8String* name) {
    if (writer) return writeAmf0(value, name);
    if (name) {
        int n = 0;
        const char* p = readStringRef(n, 2);
        name->assign(p, n);
    }
    int marker = readAmf0Simple(value);
    return marker >= 0 ? marker : readAmf0(value);
}

void XoCSerializer::serializeAmf3(XoAmfValue& value) {
    if (writer)
        writeAmf3(value);
    else
        readAmf3(value);
}

// ---- AMF0 writer ----

int XoCSerializer::writeProperty(const XoAmfValue& value, const XoUtf8String* name) {
    const int start = position;
    const int32_t count = objectCount;
    const int32_t size = tableSize;
    try {
        return writeAmf0(value, name);
    } catch (const XoOutOfMemory&) {
    } catch (const std::bad_alloc&) {
    }
    // The property is dropped with everything it entered into the tables, so that later
    // references keep the numbering of the reader.
    position = start;
    dropStringsFrom(start);
    for (int i = size; i < tableSize; ++i)
        if (XoDataArray* c = objectSlot(i)) {
            auto it = objectIndex.find(c);
            if (it != objectIndex.end() && it->second == i) objectIndex.erase(it);
            c->release();
        }
    if (tableSize > size) {
        moreObjects.resize(size_t(std::max(0, size - kInlineObjects)));
        tableSize = size;
    }
    objectCount = count;
    return kObjectEnd;
}

int XoCSerializer::writeAmf0(const XoAmfValue& value, const XoUtf8String* name) {
    const uint8_t type = value.getType();
    const bool amf3 = objectEncoding == 3;
    XoDataArray* array = value.getDataArray();
    int marker;
    switch (type) {
    case XoAmfValue::kNumber:
    case XoAmfValue::kBoolean:
    case XoAmfValue::kNull:
    case XoAmfValue::kUndefined:
    case XoAmfValue::kInt64:
        marker = type;
        break;
    case XoAmfValue::kString:
        marker = value.getStringLength() < 0x10000 ? 2 : 12;
        break;
    case XoAmfValue::kEcmaArray:
    case XoAmfValue::kStrictArray:
    case XoAmfValue::kObject:
    case XoAmfValue::kTypedObject: {
        if (!array) {
            marker = XoAmfValue::kNull;
            break;
        }
        if (amf3 && (type == XoAmfValue::kEcmaArray || type == XoAmfValue::kStrictArray)) {
            marker = 17;
            break;
        }
        // A reference carries a 16-bit index: a container beyond it is written again.
        int index = indexOfObject(array);
        marker = index >= 0 && index <= 0xFFFF ? 7 : type;
        if (marker != 7 && depth >= kMaxDepth) {
            xoReportAssert("XoCSerializer", 1); // nested too deeply: written as undefined
            marker = XoAmfValue::kUndefined;
        }
        break;
    }
    case XoAmfValue::kAmf3Container:
        marker = array ? 17 : XoAmfValue::kNull;
        break;
    case XoAmfValue::kDate:
    case XoAmfValue::kXml:
    case XoAmfValue::kByteArray:
        marker = amf3 ? 17 : type;
        break;
    default:
        marker = 13;
        break;
    }

    if (name) XoParser::writeString(std::string_view(name->c_str(), size_t(name->length())), 2);
    writeU8(static_cast<uint8_t>(marker));

    switch (marker) {
    case 0:
        writeDouble(value.toDouble());
        break;
    case 1:
        writeU8(value.getBool() ? 1 : 0);
        break;
    case 2:
        XoParser::writeString(value.getText(), 2);
        break;
    case 12:
    case 15:
        XoParser::writeString(value.getText(), 12);
        break;
    case 11:
        writeDouble(value.getDate());
        writeU16(static_cast<uint16_t>(value.getTimeZone()));
        break;
    case 7:
        writeU16(static_cast<uint16_t>(indexOfObject(array)));
        break;
    case 3:
    case 8:
    case 10:
    case 16:
        writeAmf0Container(value, marker);
        break;
    case 17:
        writeAmf3(value);
        break;
    case 32: {
        std::string_view bytes = value.getBytes();
        writeU32(static_cast<uint32_t>(bytes.size()));
        writeBytes(bytes.data(), static_cast<int>(bytes.size()));
        break;
    }
    case 34: {
        uint64_t v = static_cast<uint64_t>(value.toInt64());
        writeU64(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32));
        break;
    }
    default:
        break;
    }
    return marker;
}

void XoCSerializer::writeAmf0Container(const XoAmfValue& value, int marker) {
    XoDataArray* array = value.getDataArray();
    registerContainer(array);
    Nesting nest(*this, nullptr);
    const int count = array->count();
    int first = 0;
    if (marker == 16) {
        std::string_view className = "Object";
        if (count > 0 && array->getName(0) == "constructor") {
            className = array->getValue(0u).getText();
            first = 1;
        }
        XoParser::writeString(className, 2);
    } else if (marker == 8) {
        writeU32(0);
    } else if (marker == 10) {
        writeU32(static_cast<uint32_t>(count));
        for (int i = 0; i < count; ++i)
            if (writeProperty(array->getValue(unsigned(i)), nullptr) == kObjectEnd) break;
        return;
    }
    for (int i = first; i < count; ++i)
        if (writeProperty(array->getValue(unsigned(i)), &array->getName(unsigned(i))) == kObjectEnd)
            break;
    writeU16(0);
    writeU8(kObjectEnd);
}

// ---- AMF3 writer ----

void XoCSerializer::writeAmf3(const XoAmfValue& value) {
    const uint8_t type = value.getType();
    const uint8_t hint = value.getAmf3Hint();
    XoDataArray* array = value.getDataArray();
    switch (type) {
    case XoAmfValue::kNumber: {
        double d = value.toDouble();
        if (hint != 5 && isAmf3Integer(d)) {
            writeU8(4);
            writeU29(static_cast<uint32_t>(value.toInt()) & 0x1FFFFFFF);
        } else {
            writeU8(5);
            writeDouble(d);
        }
        return;
    }
    case XoAmfValue::kBoolean:
        writeU8(value.getBool() ? 3 : 2);
        return;
    case XoAmfValue::kString:
        writeU8(6);
        writeString(value.getText());
        return;
    case XoAmfValue::kNull:
        writeU8(1);
        return;
    case XoAmfValue::kXml:
        if (hint == 7 || hint == 11) {
            writeU8(hint);
            registerPlaceholder();
            writeInlineString(value.getText());
        } else {
            writeU8(6);
            writeString(value.getText());
        }
        return;
    case XoAmfValue::kDate:
        writeU8(8);
        registerPlaceholder();
        writeU29(1);
        writeDouble(value.getDate());
        return;
    case XoAmfValue::kByteArray: {
        std::string_view bytes = value.getBytes();
        // 256 MiB or more has no AMF3 form: dropped like a property that finds no room.
        if (bytes.size() > 0x0FFFFFFF) throw XoOutOfMemory();
        writeU8(12);
        registerPlaceholder();
        writeU29(static_cast<uint32_t>(bytes.size() << 1 | 1));
        writeBytes(bytes.data(), static_cast<int>(bytes.size()));
        return;
    }
    case XoAmfValue::kObject:
    case XoAmfValue::kTypedObject:
    case XoAmfValue::kAmf3Container:
    case XoAmfValue::kEcmaArray:
    case XoAmfValue::kStrictArray: {
        if (!array) {
            writeU8(1);
            return;
        }
        int marker = 10;
        if (type == XoAmfValue::kEcmaArray || type == XoAmfValue::kStrictArray)
            marker = 9;
        else if (hint >= 13 && hint <= 17)
            marker = hint;
        if (depth >= kMaxDepth && indexOfObject(array) < 0) {
            xoReportAssert("XoCSerializer", 1); // nested too deeply: written as undefined
            writeU8(0);
            return;
        }
        writeU8(static_cast<uint8_t>(marker));
        if (writeObjectRef(array)) return;
        registerContainer(array);
        Nesting nest(*this, nullptr);
        if (marker == 9)
            writeAmf3Array(array);
        else if (marker == 10)
            writeAmf3Object(array);
        else if (marker == 17)
            writeAmf3Dictionary(array);
        else
            writeAmf3Vector(array, marker);
        return;
    }
    default:
        writeU8(0);
        return;
    }
}

void XoCSerializer::writeAmf3MemberName(const XoDataArray* array, int index) {
    const XoUtf8String& name = array->getName(unsigned(index));
    if (name.isEmpty()) {
        // The empty name ends a member list: an unnamed entry goes under its index.
        XoUtf8String key = xoAmfIndexName(static_cast<uint32_t>(index));
        writeString(std::string_view(key.c_str(), size_t(key.length())));
        return;
    }
    writeString(std::string_view(name.c_str(), size_t(name.length())));
}

void XoCSerializer::writeAmf3Array(const XoDataArray* array) {
    writeU29(1); // no dense part: every entry is an associative element
    const int count = array->count();
    for (int i = 0; i < count; ++i) {
        writeAmf3MemberName(array, i);
        writeAmf3(array->getValue(unsigned(i)));
    }
    writeU29(1);
}

void XoCSerializer::writeAmf3Object(const XoDataArray* array) {
    writeU29(0x0B); // inline object, inline traits, dynamic, no sealed members
    const int count = array->count();
    int first = 0;
    std::string_view className;
    if (count > 0 && array->getName(0) == "constructor") {
        className = array->getValue(0u).getText();
        if (className == "Object") className = {};
        first = 1;
    }
    writeString(className);
    for (int i = first; i < count; ++i) {
        writeAmf3MemberName(array, i);
        writeAmf3(array->getValue(unsigned(i)));
    }
    writeU29(1);
}

void XoCSerializer::writeAmf3Vector(const XoDataArray* array, int marker) {
    int n = array->getValue(0u).toInt();
    if (n < 0) n = 0;
    if (n > 0x0FFFFFFF) n = 0x0FFFFFFF;
    writeU29(static_cast<uint32_t>(n) << 1 | 1);
    writeU8(array->getValue(1u).getBool() ? 1 : 0);
    unsigned first = 2;
    if (marker == 16) {
        writeString(array->getValue(2u).getText());
        first = 3;
    }
    for (unsigned i = 0; i < unsigned(n); ++i) {
        const XoAmfValue& item = array->getValue(first + i);
        switch (marker) {
        case 13:
        case 14:
            writeU32(item.toUInt());
            break;
        case 15:
            writeDouble(item.toDouble());
            break;
        default:
            writeAmf3(item);
            break;
        }
    }
}

void XoCSerializer::writeAmf3Dictionary(const XoDataArray* array) {
    int n = array->getValue(0u).toInt();
    if (n < 0) n = 0;
    if (n > 0x0FFFFFFF) n = 0x0FFFFFFF;
    writeU29(static_cast<uint32_t>(n) << 1 | 1);
    writeU8(array->getValue(1u).getBool() ? 1 : 0);
    for (unsigned i = 0; i < unsigned(n); ++i) {
        writeAmf3(array->getValue(2 * i + 2));
        writeAmf3(array->getValue(2 * i + 3));
    }
}

// ---- reader helpers ----

namespace {

// Interns a text read from the wire; texts beyond what a string can hold are refused.
void setText(XoAmfValue& value, const char* p, size_t n, uint8_t type) {
    if (n > static_cast<size_t>(XoStringPool::kMaxLength))
        throw XoBreakConnection(XoParser::kUndecodable);
    value.setString(p, static_cast<int>(n), type);
}

void setText(XoAmfValue& value, std::string_view text, uint8_t type) {
    setText(value, text.data(), text.size(), type);
}

} // namespace

XoDataArray* XoCSerializer::newContainer(int reserve, int32_t kind) {
    XoDataArray* array = new XoDataArray();
    array->setKind(kind);
    if (reserve > 0) {
        try {
            array->reserve(reserve);
        } catch (...) {
            delete array; // not yet owned by any pointer
            throw;
        }
    }
    return array;
}

XoDataArray* XoCSerializer::referencedContainer(uint32_t index, bool underrunOutside) {
    if (index < static_cast<uint32_t>(objectCount))
        if (XoDataArray* c = getObject(static_cast<int>(index))) return c;
    if (underrunOutside) underrun();
    return nullptr;
}

void XoCSerializer::readReference(XoAmfValue& value, uint32_t index, bool underrunOutside,
                                  int32_t kind, uint8_t type) {
    XoDataArray* c = referencedContainer(index, underrunOutside);
    if (!c || (kind != kAnyKind && c->getKind() != kind)) return;
    if (isOpen(c)) refuse();
    value.setContainer(c, type);
}

void XoCSerializer::readByteArray(XoAmfValue& value, uint32_t n, uint8_t hint) {
    if (n > static_cast<uint32_t>(remaining())) {
        underrun();
        return;
    }
    XoMemoryPtr block;
    try {
        block = new XoMemory(n, nullptr);
    } catch (const std::bad_alloc&) {
        throw XoOutOfMemory();
    }
    if (n) std::memcpy(block->getData(), buffer + position, n);
    position += static_cast<int32_t>(n);
    block->setLength(n);
    value.setByteArray(block.get(), 0, n);
    value.setAmf3Hint(hint);
}

// ---- AMF0 reader ----

int XoCSerializer::readAmf0(XoAmfValue& value) {
    const int marker = readU8();
    switch (marker) {
    case 0:
        value.setNumber(readDouble());
        break;
    case 1:
        value.setBool(readU8() == 1);
        break;
    case 2:
    case 4: {
        int n = 0;
        const char* p = readStringRef(n, 2);
        setText(value, p, size_t(n), XoAmfValue::kString);
        break;
    }
    case 12:
    case 15: {
        int n = 0;
        const char* p = readStringRef(n, 12);
        setText(value, p, size_t(n), marker == 12 ? XoAmfValue::kString : XoAmfValue::kXml);
        break;
    }
    case 5:
        value.setNull();
        break;
    case 6:
    case 13:
        value.clear();
        break;
    case 9:
        break;
    case 11: {
        double ms = readDouble();
        uint16_t zone = readU16();
        value.setDate(ms, zone);
        break;
    }
    case 7:
        readReference(value, readU16(), false, kAnyKind, XoAmfValue::kEcmaArray);
        break;
    case 3:
    case 8:
    case 10:
    case 16:
        readAmf0Container(value, marker);
        break;
    case 17:
        readAmf3(value);
        break;
    case 32:
        readByteArray(value, readU32(), XoAmfValue::kUndefined);
        break;
    case 34:
        value.setInt64(static_cast<int64_t>(readU64()));
        break;
    default:
        refuse();
    }
    return marker;
}

// Numbers and short strings fully inside the bytes, read with one bounds check; -1 for
// anything else (nothing consumed).
inline int XoCSerializer::readAmf0Simple(XoAmfValue& value) {
    const int left = capacity - position;
    if (writer || left < 3) return -1;
    const unsigned char* p = buffer + position;
    if (p[0] == 0 && left >= 9) {
        uint64_t bits = load64(p + 1);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        position += 9;
        value.setNumber(d);
        return 0;
    }
    if (p[0] == 2) {
        const int n = (p[1] << 8) | p[2];
        static_assert(0xFFFF <= XoStringPool::kMaxLength);
        if (n > left - 3) return -1;
        position += 3 + n;
        value.setString(reinterpret_cast<const char*>(p + 3), n, XoAmfValue::kString);
        return 2;
    }
    return -1;
}

void XoCSerializer::readAmf0Container(XoAmfValue& value, int marker) {
    if (depth >= kMaxDepth) refuse();
    const bool strict = marker == 10;
    XoDataArray* array = newContainer(0, strict ? XoDataArray::kDefault : marker);
    adoptNewContainer(value, array, static_cast<uint8_t>(strict ? XoAmfValue::kEcmaArray : marker));
    Nesting nest(*this, array);
    if (marker == 16) {
        int n = 0;
        const char* p = readStringRef(n, 2);
        XoAmfValue className;
        setText(className, p, size_t(n), XoAmfValue::kString);
        array->reserve(kObjectReserve);
        array->append(xoAmfName("constructor"), std::move(className));
    } else if (marker == 8) {
        readU32(); // the count is not trusted: the end marker ends the entries
    } else if (strict) {
        uint32_t n = readU32();
        if (n > static_cast<uint32_t>(remaining())) {
            underrun();
            return;
        }
        array->reserve(boundedReserve(n));
        for (uint32_t i = 0; i < n; ++i) {
            XoAmfValue item;
            int m = readAmf0(item);
            if (error || m == kObjectEnd) break;
            array->append(xoAmfIndexName(i), std::move(item));
        }
        return;
    }
    readAmf0Properties(array);
}

void XoCSerializer::readAmf0Properties(XoDataArray* array) {
    while (!error) {
        int n = 0;
        const char* p = readStringRef(n, 2);
        XoAmfValue item;
        int m = readAmf0Simple(item);
        if (m < 0) m = readAmf0(item);
        if (error || m == kObjectEnd) break;
        if (array->count() == 0) array->reserve(kObjectReserve);
        array->append(xoAmfName(p, n), std::move(item));
    }
}

// ---- AMF3 reader ----

void XoCSerializer::readAmf3(XoAmfValue& value) {
    const int marker = readU8();
    switch (marker) {
    case 1:
        value.setNull();
        break;
    case 2:
    case 3:
        value.setBool(marker == 3);
        break;
    case 4: {
        uint32_t v = readU29();
        value.setNumber(static_cast<int32_t>(v << 3) >> 3);
        break;
    }
    case 5:
        value.setNumber(readDouble());
        break;
    case 6:
        setText(value, readString(), XoAmfValue::kString);
        break;
    case 7:
    case 8:
    case 11:
    case 12:
        readAmf3Holder(value, readU29(), marker);
        break;
    case 9:
        readAmf3Array(value, readU29());
        break;
    case 10:
        readAmf3Object(value, readU29());
        break;
    case 13:
    case 14:
    case 15:
    case 16:
        readAmf3Vector(value, readU29(), marker);
        break;
    case 17:
        readAmf3Dictionary(value, readU29());
        break;
    default: // 0 and unknown markers: undefined, nothing more consumed
        value.clear();
        break;
    }
}

void XoCSerializer::readAmf3Holder(XoAmfValue& value, uint32_t h, int marker) {
    if (marker == 8) value.setDate(0, 0);
    if (!(h & 1)) {
        XoDataArray* holder = referencedContainer(h >> 1, true);
        if (!holder || holder->getKind() != marker) return;
        const XoAmfValue& held = holder->getValue(0u);
        if (marker == 8) {
            value.setDate(held.getDate(), 0);
        } else if (marker == 12) {
            value.setByteArray(held.getMemory(), 0, held.getRangeEnd());
            value.setAmf3Hint(12);
        } else {
            setText(value, held.getText(), XoAmfValue::kXml);
            value.setAmf3Hint(static_cast<uint8_t>(marker));
        }
        return;
    }
    const char* entry;
    if (marker == 8) {
        value.setDate(readDouble(), 0);
        entry = "time";
    } else if (marker == 12) {
        readByteArray(value, h >> 1, 12);
        entry = "bytes";
    } else {
        setText(value, readInlineText(h), XoAmfValue::kXml);
        value.setAmf3Hint(static_cast<uint8_t>(marker));
        entry = "xml";
    }
    if (error) return;
    XoDataArrayPtr holder(newContainer(1, marker));
    holder->append(entry, value);
    registerContainer(holder.get());
}

void XoCSerializer::readAmf3Array(XoAmfValue& value, uint32_t h) {
    if (!(h & 1)) {
        readReference(value, h >> 1, true, XoDataArray::kAmf3Array, XoAmfValue::kEcmaArray);
        return;
    }
    const uint32_t n = h >> 1;
    if (n > static_cast<uint32_t>(remaining())) {
        underrun();
        return;
    }
    if (depth >= kMaxDepth) refuse();
    XoDataArray* array = newContainer(boundedReserve(n), XoDataArray::kAmf3Array);
    adoptNewContainer(value, array, XoAmfValue::kEcmaArray);
    Nesting nest(*this, array);
    // The associative part comes first on the wire; it ends up behind the dense part.
    while (!error) {
        std::string_view name = readString();
        if (name.empty()) break;
        XoAmfValue item;
        readAmf3(item);
        array->append(xoAmfName(name), std::move(item));
    }
    const int associative = array->count();
    for (uint32_t i = 0; i < n && !error; ++i) {
        XoAmfValue item;
        readAmf3(item);
        array->append(xoAmfIndexName(i), std::move(item));
    }
    array->rotateTail(array->count() - associative);
}

void XoCSerializer::readAmf3Object(XoAmfValue& value, uint32_t h) {
    if (!(h & 1)) {
        readReference(value, h >> 1, true, XoDataArray::kAmf3Object, XoAmfValue::kAmf3Container);
        return;
    }
    if (depth >= kMaxDepth) refuse();
    XoDataArrayPtr array(newContainer(0, XoDataArray::kAmf3Object));
    registerContainer(array.get());

    uint32_t header = h;
    uint32_t firstName;
    if ((h & 7) == 7) { // externalizable: not supported
        underrun();
        return;
    }
    if ((h & 3) == 1) { // traits reference
        uint32_t t = h >> 2;
        if (t >= traitsTable.size()) {
            underrun();
            return;
        }
        header = traitsTable[t].header;
        firstName = traitsTable[t].firstName;
        if ((header & 7) == 7 || (header >> 4) > static_cast<uint32_t>(remaining())) {
            underrun();
            return;
        }
    } else {
        uint32_t n = h >> 4;
        if (n > static_cast<uint32_t>(remaining())) {
            underrun();
            return;
        }
        firstName = static_cast<uint32_t>(traitNames.size());
        traitNames.push_back(readString());
        for (uint32_t i = 0; i < n && !error; ++i)
            traitNames.push_back(readString());
        if (error) {
            traitNames.resize(firstName);
            return;
        }
        traitsTable.push_back({h, firstName});
    }
    const uint32_t sealed = header >> 4;
    const bool dynamic = (header & 8) != 0;

    value.setContainer(array.get(), XoAmfValue::kAmf3Container);
    Nesting nest(*this, array.get());
    array->reserve(boundedReserve(uint64_t(sealed) + 1));
    XoAmfValue className;
    setText(className, traitNames[firstName], XoAmfValue::kString);
    array->append(xoAmfName("constructor"), std::move(className));
    for (uint32_t i = 0; i < sealed && !error; ++i) {
        XoAmfValue item;
        readAmf3(item);
        array->append(xoAmfName(traitNames[firstName + 1 + i]), std::move(item));
    }
    while (dynamic && !error) {
        std::string_view name = readString();
        if (name.empty()) break;
        XoAmfValue item;
        readAmf3(item);
        array->append(xoAmfName(name), std::move(item));
    }
}

void XoCSerializer::readAmf3Vector(XoAmfValue& value, uint32_t h, int marker) {
    if (!(h & 1)) {
        readReference(value, h >> 1, true, kAnyKind, XoAmfValue::kObject);
        return;
    }
    const uint32_t n = h >> 1;
    const uint64_t itemSize = marker == 15 ? 8 : marker == 16 ? 1 : 4;
    if (uint64_t(n) * itemSize + 1 > static_cast<uint64_t>(remaining())) {
        underrun();
        return;
    }
    if (depth >= kMaxDepth) refuse();
    XoDataArray* array = newContainer(boundedReserve(uint64_t(n) + 3), XoDataArray::kDefault);
    adoptNewContainer(value, array, XoAmfValue::kAmf3Container);
    value.setAmf3Hint(static_cast<uint8_t>(marker));
    Nesting nest(*this, array);
    array->append(xoAmfName("size"), XoAmfValue(static_cast<double>(n)));
    array->append(xoAmfName("fixed"), XoAmfValue(readU8() == 1));
    if (marker == 16) {
        XoAmfValue itemType;
        setText(itemType, readString(), XoAmfValue::kString);
        array->append(xoAmfName("closure"), std::move(itemType));
    }
    for (uint32_t i = 0; i < n && !error; ++i) {
        XoAmfValue item;
        switch (marker) {
        case 13:
            item.setNumber(static_cast<int32_t>(readU32()));
            break;
        case 14:
            item.setNumber(readU32());
            break;
        case 15:
            item.setNumber(readDouble());
            break;
        default:
            readAmf3(item);
            break;
        }
        array->append(xoAmfName("value"), std::move(item));
    }
}

void XoCSerializer::readAmf3Dictionary(XoAmfValue& value, uint32_t h) {
    if (!(h & 1)) {
        readReference(value, h >> 1, true, kAnyKind, XoAmfValue::kObject);
        return;
    }
    const uint32_t n = h >> 1;
    if (uint64_t(n) * 2 + 1 > static_cast<uint64_t>(remaining())) {
        underrun();
        return;
    }
    if (depth >= kMaxDepth) refuse();
    XoDataArray* array = newContainer(boundedReserve(uint64_t(n) * 2 + 2), XoDataArray::kDefault);
    adoptNewContainer(value, array, XoAmfValue::kAmf3Container);
    value.setAmf3Hint(17);
    Nesting nest(*this, array);
    array->append(xoAmfName("size"), XoAmfValue(static_cast<double>(n)));
    array->append(xoAmfName("weak"), XoAmfValue(readU8() == 1));
    for (uint32_t i = 0; i < n && !error; ++i) {
        XoAmfValue key;
        readAmf3(key);
        array->append(xoAmfName("key"), std::move(key));
        XoAmfValue item;
        readAmf3(item);
        array->append(xoAmfName("value"), std::move(item));
    }
}

// ---- skipping ----

int XoCSerializer::skipAmf0Value() {
    if (remaining() <= 0) return kObjectEnd;
    const int marker = readU8();
    switch (marker) {
    case 0:
        readBytes(8, false);
        break;
    case 1:
        readBytes(1, false);
        break;
    case 7:
        readBytes(2, false);
        break;
    case 2:
    case 4:
        readBytes(readU16(), false);
        break;
    case 12:
    case 15: {
        uint32_t n = readU32();
        if (n > static_cast<uint32_t>(remaining())) {
            underrun();
            return kObjectEnd;
        }
        readBytes(static_cast<int>(n), false);
        break;
    }
    case 11:
        readBytes(10, false);
        break;
    case 10: {
        uint32_t n = readU32();
        if (n > static_cast<uint32_t>(remaining())) {
            underrun();
            return kObjectEnd;
        }
        if (depth >= kMaxDepth) refuse();
        Nesting nest(*this, nullptr);
        for (uint32_t i = 0; i < n && !error && remaining() > 0; ++i)
            skipAmf0Value();
        break;
    }
    case 8:
        readU32();
        skipProperties();
        break;
    case 16:
        readBytes(readU16(), false);
        skipProperties();
        break;
    case 3:
        skipProperties();
        break;
    default:
        break;
    }
    return marker;
}

bool XoCSerializer::skipProperties() {
    if (depth >= kMaxDepth) refuse();
    Nesting nest(*this, nullptr);
    while (!error) {
        readBytes(readU16(), false);
        if (skipAmf0Value() == kObjectEnd) break;
    }
    return !error;
}
