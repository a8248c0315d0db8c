#pragma once
#include "core/XoAmfValue.h"
#include "core/XoParser.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

class XoDataArray;
class XoUtf8String;

// AMF0 and AMF3 codec over its own byte stream: one object is the stream, the AMF3 string
// table, the object-reference table and the codec. A writer turns values into bytes, a
// reader turns bytes into values.
//
// Hostile input is refused with XoBreakConnection(kConnectionDropped) in either mode:
// containers nested deeper than kMaxDepth (both encodings together), references to a
// container whose members are still being read (they would build a reference cycle),
// unknown AMF0 markers.
// Counts from the wire are checked against the bytes left before they are used, and no
// memory is reserved up front beyond a small constant per container.
class XoCSerializer : public XoAmf3Parser {
public:
    static constexpr int kMaxDepth = 64;
    static constexpr int kObjectEnd = 9;

    XoCSerializer();
    XoCSerializer(const unsigned char* bytes, int count, bool throwOnUnderrun);
    XoCSerializer(const zym::Message& message, bool throwOnUnderrun);
    ~XoCSerializer() override;

    // One AMF0 value without a name; with reset, the reference tables are emptied after.
    void writeValue(const XoAmfValue& value, bool reset);
    void readValue(XoAmfValue& value, bool reset);

    // One AMF0 value in the stream's direction, with its property name in front when a
    // name is given (written from it, or read into it). Returns the marker, 9 for the end
    // of an object, after an underrun in a non-throwing reader, or when the writer ran
    // out of memory (the half-written property is dropped).
    int serializeProperty(XoAmfValue& value, XoUtf8String* name);
    // The per-marker work under serializeProperty.
    int serializeAmf0(XoAmfValue& value, XoUtf8String* name);
    // One AMF3 value in the stream's direction.
    void serializeAmf3(XoAmfValue& value);

    // Releases and empties every table; the object count restarts at 0.
    void resetReferences();
    // Stores the container at the index of the object table with one more reference
    // (missing entries below it are null).
    void setObjectRef(XoDataArray* container, int index);
    // Position of that very container in the object table, or -1.
    int indexOfObject(const XoDataArray* container) const;
    bool containsObject(const XoDataArray* container) const {
        return indexOfObject(container) >= 0;
    }
    // The container at an index of the object table, null outside it (or for the holders
    // of a writer, which only keep the numbering).
    XoDataArray* getObject(int index) const noexcept {
        if (index < 0 || index >= tableSize) return nullptr;
        return index < kInlineObjects ? inlineObjects[index]
                                      : moreObjects[size_t(index - kInlineObjects)];
    }
    int getObjectTableSize() const noexcept { return tableSize; }
    // Writes an AMF3 reference when the container is already in the object table.
    bool writeObjectRef(const XoDataArray* container);
    // Reads past one AMF0 value without building it; returns its marker.
    int skipAmf0Value();

    int getObjectCount() const noexcept { return objectCount; }

protected:
    // resetReferences for a reader whose containers no other thread can reach yet (all of
    // them made by this reader, none handed on): their counts drop without atomics.
    void releaseOwnReferences() noexcept;

    // AMF3 traits seen inline: the object header as read, the class name and the sealed
    // member names (views into the input).
    struct Traits {
        uint32_t header;
        uint32_t firstName; // index into traitNames: the class name, then the members
    };

    // Writer.
    int writeAmf0(const XoAmfValue& value, const XoUtf8String* name);
    void writeAmf0Container(const XoAmfValue& value, int marker);
    int writeProperty(const XoAmfValue& value, const XoUtf8String* name);
    void writeAmf3(const XoAmfValue& value);
    void writeAmf3Array(const XoDataArray* array);
    void writeAmf3Object(const XoDataArray* array);
    void writeAmf3Vector(const XoDataArray* array, int marker);
    void writeAmf3Dictionary(const XoDataArray* array);
    void writeAmf3MemberName(const XoDataArray* array, int index);
    void registerPlaceholder();

    // Reader.
    int readAmf0(XoAmfValue& value);
    int readAmf0Simple(XoAmfValue& value);
    void readAmf0Container(XoAmfValue& value, int marker);
    void readAmf0Properties(XoDataArray* array);
    void readAmf3(XoAmfValue& value);
    void readAmf3Array(XoAmfValue& value, uint32_t h);
    void readAmf3Object(XoAmfValue& value, uint32_t h);
    void readAmf3Vector(XoAmfValue& value, uint32_t h, int marker);
    void readAmf3Dictionary(XoAmfValue& value, uint32_t h);
    void readAmf3Holder(XoAmfValue& value, uint32_t h, int marker);
    void readByteArray(XoAmfValue& value, uint32_t n, uint8_t hint);
    // A reference read from the wire: the container it names, or null when outside the
    // table (an underrun for AMF3).
    XoDataArray* referencedContainer(uint32_t index, bool underrunOutside);
    // Puts the container a reference names into the value as the type when it is of the
    // kind (any with kAnyKind); a container still being read is refused.
    static constexpr int32_t kAnyKind = -1;
    void readReference(XoAmfValue& value, uint32_t index, bool underrunOutside, int32_t kind,
                       uint8_t type);
    XoDataArray* newContainer(int reserve, int32_t kind);
    void registerContainer(XoDataArray* container);
    // Puts a container just made by this reader into the value and the object table.
    void adoptNewContainer(XoAmfValue& value, XoDataArray* array, uint8_t type);
    bool skipProperties();

    // Nesting: entered for each container in either direction; the reader keeps the
    // containers being read so that references to them can be refused.
    class Nesting;
    [[noreturn]] static void refuse();
    void leaveNesting() noexcept { --depth; }
    bool isOpen(const XoDataArray* container) const noexcept;

    // The object table: the first entries inline (a command rarely has more), then a
    // vector. One reference held per non-null entry.
    static constexpr int kInlineObjects = 8;
    XoDataArray*& objectSlot(int index) noexcept {
        return index < kInlineObjects ? inlineObjects[index]
                                      : moreObjects[size_t(index - kInlineObjects)];
    }
    XoDataArray* inlineObjects[kInlineObjects];
    std::vector<XoDataArray*> moreObjects;
    int32_t tableSize = 0;
    int32_t objectCount = 0;
    std::vector<Traits> traitsTable;
    std::vector<std::string_view> traitNames;
    // Writer only: first index of each container in the object table.
    std::unordered_map<const XoDataArray*, int32_t> objectIndex;
    int32_t depth = 0;
    XoDataArray* openContainers[kMaxDepth]; // entries below depth are set
};
