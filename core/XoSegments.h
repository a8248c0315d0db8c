#pragma once
#include "core/XoMemory.h"
#include "platform/PlGatherSend.h"

#include <cstdint>

// One range of a gathered send ({pointer, length}, the system's record).
using XoIoBuf = PlIoBuf;

// The arrays behind a gather buffer: `capacity` ranges, the block pointer of each range
// and a 1024-byte scratch block for small copies. The array holds no references through
// `blocks`: the gather buffer that writes an entry holds it.
class XoSegments : public XoObject {
public:
    static constexpr uint32_t kScratchSize = 1024;

    // Arrays of capacity entries (ranges {null, 0}, blocks null) and a new scratch block.
    // With a pool the array holds the pool's reference. Throws std::bad_alloc when an
    // array would exceed 4 GiB.
    XoSegments(uint32_t capacity, XoPool<XoSegments>* pool);
    XoSegments(const XoSegments&) = delete;
    XoSegments& operator=(const XoSegments&) = delete;
    ~XoSegments() override;

    int32_t release() override;

    // Makes room for n entries; the contents are not kept.
    void reserve(uint32_t n);

    uint32_t getCapacity() const noexcept { return capacity; }
    XoIoBuf* getBufs() const noexcept { return bufs; }
    XoMemory** getBlocks() const noexcept { return blocks; }
    const XoMemoryPtr& getScratch() const noexcept { return scratch; }
    // Exchanges the scratch blocks of two arrays.
    void swapScratch(XoSegments& other) noexcept;
    uint32_t getReuseCount() const noexcept { return reuseCount; }

private:
    friend struct XoPoolTraits<XoSegments>;

    void makeArrays(uint32_t n);
    void freeArrays() noexcept;

    uint32_t capacity;
    int32_t count;
    XoIoBuf* bufs;
    XoMemory** blocks;
    XoMemoryPtr scratch;
    XoPool<XoSegments>* pool;
    uint32_t reuseCount;
    XoSegments* next;
};

class XoSegmentsPtr : public XoPtr<XoSegments> {
public:
    using XoPtr<XoSegments>::XoPtr;
    using XoPtr<XoSegments>::operator=;
    XoSegmentsPtr() noexcept = default;
    // A new array: from the pool when one is given, else from the heap.
    XoSegmentsPtr(uint32_t capacity, XoPool<XoSegments>* pool);
};

template <> struct XoPoolTraits<XoSegments> {
    static uint64_t cost(const XoSegments* unit) noexcept { return 20ull * unit->capacity + 84; }
    static uint64_t requestCost(uint32_t n) noexcept { return 20ull * n + 84; }
    static XoSegments* make(uint32_t n, XoPool<XoSegments>* pool) {
        return new XoSegments(n, pool);
    }
    static void prepare(XoSegments* unit, uint32_t n) {
        unit->count = 0;
        unit->next = nullptr;
        if (unit->capacity < n) unit->reserve(n);
    }
    static XoSegments*& next(XoSegments* unit) noexcept { return unit->next; }
};
