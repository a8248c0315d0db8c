#pragma once
#include "core/XoMemory.h"

#include <cstdint>
#include <utility>

// A read window [start, end) and a write position over one memory block; the free space
// is [end, capacity). Copies share the block.
//
// A bounds check that fails is reported (xoReportAssert) and the value is clamped into
// the block, so nothing is ever read or written outside it.
class XoBuffer {
public:
    XoBuffer() noexcept : data(nullptr), capacity(0), start(0), end(0) {}
    // A new block of size bytes (from the pool when one is given), window [0, 0).
    XoBuffer(uint32_t size, XoPool<XoMemory>* pool);
    XoBuffer(const XoMemoryPtr& block, uint32_t start, uint32_t end)
        : data(nullptr), capacity(0), start(0), end(0) {
        assign(block, start, end);
    }
    XoBuffer(const XoBuffer& other) : data(nullptr), capacity(0), start(0), end(0) {
        assign(other.memory, other.start, other.end);
    }
    XoBuffer(XoBuffer&& other) noexcept
        : memory(std::move(other.memory)), data(other.data), capacity(other.capacity),
          start(other.start), end(other.end) {
        other.data = nullptr;
        other.capacity = other.start = other.end = 0;
    }
    XoBuffer& operator=(const XoBuffer& other) {
        if (this != &other) assign(other.memory, other.start, other.end);
        return *this;
    }
    XoBuffer& operator=(XoBuffer&& other) noexcept {
        if (this != &other) {
            memory = std::move(other.memory);
            data = other.data;
            capacity = other.capacity;
            start = other.start;
            end = other.end;
            other.data = nullptr;
            other.capacity = other.start = other.end = 0;
        }
        return *this;
    }

    // Takes the block (unless it is this buffer's own) and the window; a window outside
    // start <= end <= capacity is reported and clamped.
    void assign(const XoMemoryPtr& block, uint32_t start, uint32_t end);
    // Drops the block; window [0, 0).
    void clear() noexcept;
    // Window [0, 0), block kept.
    void reset() noexcept { start = end = 0; }

    uint32_t size() const noexcept { return end - start; }
    uint32_t space() const noexcept { return capacity - end; }
    uint8_t* readPtr() const noexcept { return data + start; }
    uint8_t* writePtr() const noexcept { return data + end; }
    uint8_t* getData() const noexcept { return data; }
    uint32_t getCapacity() const noexcept { return capacity; }
    uint32_t getStart() const noexcept { return start; }
    uint32_t getEnd() const noexcept { return end; }
    const XoMemoryPtr& getMemory() const noexcept { return memory; }

    // i >= 0: the byte at start + i; i < 0: the byte at end + i. Outside the window:
    // reported, 0.
    uint8_t at(int32_t i) const noexcept {
        if (i >= 0) {
            if (uint64_t(start) + uint32_t(i) < end) return data[start + uint32_t(i)];
        } else {
            uint32_t back = uint32_t(0) - uint32_t(i);
            if (back <= end - start) return data[end - back];
        }
        return outside(i);
    }
    // Moves the write position n bytes on (clamped to the capacity).
    void commit(uint32_t n) noexcept {
        uint64_t v = uint64_t(end) + n;
        if (v <= capacity)
            end = static_cast<uint32_t>(v);
        else
            end = badEnd(v);
    }
    // Sets the write position (clamped to [start, capacity]).
    void setEnd(uint32_t v) noexcept {
        if (v >= start && v <= capacity)
            end = v;
        else
            end = badEnd(v);
    }
    // Drops n bytes from the front of the window (at most all of them).
    void consume(uint32_t n) noexcept {
        if (n <= end - start)
            start += n;
        else
            start = badConsume();
    }
    // Copies min(n, size) bytes to destination + offset and consumes them; returns the
    // count.
    uint32_t read(void* destination, uint32_t offset, uint32_t n) noexcept;
    // Copies min(n, space) bytes behind the window; returns the count.
    uint32_t append(const void* bytes, uint32_t n) noexcept;

private:
    uint8_t outside(int32_t i) const noexcept;
    uint32_t badEnd(uint64_t v) const noexcept;
    uint32_t badConsume() const noexcept;

    XoMemoryPtr memory;
    uint8_t* data;
    uint32_t capacity;
    uint32_t start;
    uint32_t end;
};
