#pragma once
#include "core/XoAmfValue.h"
#include "core/XoBlockCache.h"
#include "core/XoObject.h"
#include "core/XoUtf8String.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

    // The last reference is given up without an atomic write: nobody else can take one.
    int32_t release() override;
    int32_t getRefCount() const override {
        return std::atomic_ref<int32_t>(const_cast<int32_t&>(refCount))
            .load(std::memory_order_acquire);
    }

    // Containers come from a per-thread cache of freed ones.
    static void* operator new(size_t bytes);
    static void operator delete(void* p, size_t bytes) noexcept;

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

    // Sets the reference count of a container that no other thread can reach yet (a
    // reader's new container), sparing the atomic operations of addRef.
    void presetRefCount(int32_t n) noexcept { refCount = n; }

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

    // Entry storage of up to 16 entries comes from a per-thread cache in two sizes.
    template <class T> struct EntryAllocator {
        using value_type = T;
        EntryAllocator() noexcept = default;
        template <class U> EntryAllocator(const EntryAllocator<U>&) noexcept {}
        static constexpr size_t kSmall = 4 * sizeof(T);
        static constexpr size_t kLarge = 16 * sizeof(T);
        T* allocate(size_t n) {
            const size_t bytes = n * sizeof(T);
            if (bytes <= kSmall)
                return static_cast<T*>(xo_block_cache::allocate(xo_block_cache::kEntries4, kSmall));
            if (bytes <= kLarge)
                return static_cast<T*>(
                    xo_block_cache::allocate(xo_block_cache::kEntries16, kLarge));
            return std::allocator<T>().allocate(n);
        }
        void deallocate(T* p, size_t n) noexcept {
            const size_t bytes = n * sizeof(T);
            if (bytes <= kSmall)
                xo_block_cache::release(xo_block_cache::kEntries4, p, kSmall);
            else if (bytes <= kLarge)
                xo_block_cache::release(xo_block_cache::kEntries16, p, kLarge);
            else
                std::allocator<T>().deallocate(p, n);
        }
        template <class U> bool operator==(const EntryAllocator<U>&) const noexcept { return true; }
    };

    void growTo(size_t n);

    std::vector<Entry, EntryAllocator<Entry>> entries;
    XoAmfValue undefinedValue;
    int32_t kind = kDefault;
    XoDataArray* pendingNext = nullptr; // link while waiting to be released (destructor)
};
