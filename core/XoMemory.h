#pragma once
#include "core/XoObject.h"
#include "core/XoPtr.h"

#include <atomic>
#include <cstdint>

template <class T> class XoPool;
template <class T> struct XoPoolTraits;

// Reference-counted byte block under every buffer, message payload and socket read.
// `length` (bytes valid so far) and `abortMark` are atomic: a reader may fill the block
// while another thread reads it. A block that belongs to a pool holds one reference for
// the pool and goes back to it when only that reference is left.
class XoMemory : public XoObject {
public:
    // Frees the bytes of a block; takes the data pointer.
    using FreeFn = void (*)(void*);

    // An empty block: no bytes, every field 0.
    XoMemory() noexcept;
    // size new bytes (throws std::bad_alloc when they cannot be had); with a pool the
    // block holds the pool's reference.
    XoMemory(uint32_t size, XoPool<XoMemory>* pool);
    // Wraps bytes that the caller allocated; freeFn null: the block never frees them.
    XoMemory(void* data, uint32_t size, FreeFn freeFn) noexcept;
    XoMemory(const XoMemory&) = delete;
    XoMemory& operator=(const XoMemory&) = delete;
    ~XoMemory() override;

    int32_t release() override;

    // Makes room for n bytes: nothing when the capacity suffices, else the old bytes are
    // dropped (not copied) and n new ones taken. On an allocation failure the block is
    // left owning nothing and the failure propagates. `length` is not changed.
    void reserve(uint32_t n);
    // Gives the block exactly n bytes, keeping min(capacity, n) of the old ones when
    // keep is set. False (block unchanged) when the bytes cannot be had.
    bool resize(uint32_t n, bool keep);

    // n new bytes and, in freeFn, the function that frees them; with noThrow a failure
    // gives null instead of std::bad_alloc.
    static uint8_t* allocate(uint32_t n, FreeFn* freeFn, bool noThrow);
    // The free function of allocate: array delete.
    static void freeArray(void* data) noexcept;

    uint8_t* getData() const noexcept { return data; }
    uint32_t getCapacity() const noexcept { return capacity; }
    uint32_t getLength() const noexcept { return length.load(std::memory_order_acquire); }
    void setLength(uint32_t n) noexcept { length.exchange(n, std::memory_order_acq_rel); }
    int32_t getAbortMark() const noexcept { return abortMark.load(std::memory_order_acquire); }
    void setAbortMark(int32_t v) noexcept { abortMark.exchange(v, std::memory_order_acq_rel); }
    XoPool<XoMemory>* getPool() const noexcept { return pool; }
    uint32_t getReuseCount() const noexcept { return reuseCount; }
    FreeFn getFreeFn() const noexcept { return freeFn; }

protected:
    friend struct XoPoolTraits<XoMemory>;

    uint8_t* data;
    uint32_t capacity;
    std::atomic<uint32_t> length;
    std::atomic<int32_t> abortMark;
    XoPool<XoMemory>* pool;
    uint32_t reuseCount;
    XoMemory* next; // free-list link of a pool; null while in use
    FreeFn freeFn;
};

// Shared pointer to a block, with the one constructor of its own that makes a block.
class XoMemoryPtr : public XoPtr<XoMemory> {
public:
    using XoPtr<XoMemory>::XoPtr;
    using XoPtr<XoMemory>::operator=;
    XoMemoryPtr() noexcept = default;
    XoMemoryPtr(const XoPtr<XoMemory>& other) : XoPtr<XoMemory>(other) {}
    XoMemoryPtr(XoPtr<XoMemory>&& other) noexcept : XoPtr<XoMemory>(std::move(other)) {}
    // A new block of size bytes: from the pool when one is given, else from the heap.
    XoMemoryPtr(uint32_t size, XoPool<XoMemory>* pool);
};

// What a pool needs of its memory blocks: costs, making and preparing for reuse.
template <> struct XoPoolTraits<XoMemory> {
    static constexpr uint64_t kOverhead = 40;
    static uint64_t cost(const XoMemory* unit) noexcept { return unit->capacity + kOverhead; }
    static uint64_t requestCost(uint32_t n) noexcept { return uint64_t(n) + kOverhead; }
    static XoMemory* make(uint32_t n, XoPool<XoMemory>* pool) { return new XoMemory(n, pool); }
    static void prepare(XoMemory* unit, uint32_t n) {
        unit->next = nullptr;
        unit->setLength(0);
        unit->setAbortMark(0);
        if (unit->capacity < n) unit->reserve(n);
    }
    static XoMemory*& next(XoMemory* unit) noexcept { return unit->next; }
};
