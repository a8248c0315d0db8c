#pragma once
#include "core/XoAmfValue.h"
#include "core/XoObject.h"
#include "core/XoUtf8String.h"

#include <cstdint>
#include <string_view>
#include <vector>

// Ordered list of named values: every AMF object, typed object, ECMA array, strict array,
// AMF3 object, vector and dictionary, and the codec's reference holders. Names need not
// be unique and may be empty; lookups by name find the first match.
class XoDataArray : public XoObject {
public:
    // Kind: the marker the container came from (6 when not set).
    enum Kind : int32_t {
        kDefault = 6,
        kAmf0Object = 3,
        kAmf0EcmaArray = 8,
        kAmf0TypedObject = 16,
        kAmf3Array = 9,
        kAmf3Object = 10,
        kDateHolder = 8,
        kByteArrayHolder = 12,
    };

    // No room reserved yet.
    XoDataArray() = default;
    // Reserves room for capacity entries; a capacity below 1 is reported.
    explicit XoDataArray(int capacity);
    XoDataArray(const XoDataArray& other);
    XoDataArray& operator=(const XoDataArray&) = delete;
    ~XoDataArray() override;

    void reserve(int n);
    int count() const noexcept { return static_cast<int>(entries.size()); }

    // Replaces entry index, or appends (padding with empty entries up to index). Always true.
    bool setValue(unsigned index, const XoUtf8String& name, const XoAmfValue& value);
    // Appends an entry, taking over the name and the value.
    void append(XoUtf8String&& name, XoAmfValue&& value) {
        entries.emplace_back(std::move(name), std::move(value));
    }
    // Appends an entry; well-known names are shared, not copied.
    void append(const char* name, const XoAmfValue& value);
    void append(const char* name, XoAmfValue&& value);

    // The value at the index, or this array's own undefined value.
    const XoAmfValue& getValue(unsigned index) const noexcept {
        return index < entries.size() ? entries[index].value : undefinedValue;
    }
    // The value of the first entry whose name equals the text ignoring ASCII case.
    const XoAmfValue& getValue(const char* name) const noexcept;
    // The name at the index, or the shared empty name.
    const XoUtf8String& getName(unsigned index) const noexcept;
    // References into the array, which grows with empty entries to reach the index.
    XoAmfValue& valueAt(unsigned index);
    XoUtf8String& nameAt(unsigned index);

    // Takes the other's kind and sets each of its entries at the same index.
    void copyFrom(const XoDataArray& other);

    int32_t getKind() const noexcept { return kind; }
    void setKind(int32_t k) noexcept { kind = k; }

    // Same count, kind and names in order; values are not compared.
    bool equals(const XoDataArray& other) const noexcept;

    // Moves the last `tail` entries in front of the others (AMF3 arrays read their
    // associative part before the dense one).
    void rotateTail(int tail);

private:
    // One entry: a name and its value, kept together in one vector.
    struct Entry {
        Entry() = default;
        Entry(XoUtf8String&& n, XoAmfValue&& v) noexcept
            : name(std::move(n)), value(std::move(v)) {}
        Entry(const XoUtf8String& n, const XoAmfValue& v) : name(n), value(v) {}
        XoUtf8String name;
        XoAmfValue value;
    };

    void growTo(size_t n);

    std::vector<Entry> entries;
    XoAmfValue undefinedValue;
    int32_t kind = kDefault;
    XoDataArray* pendingNext = nullptr; // link while waiting to be released (destructor)
};
