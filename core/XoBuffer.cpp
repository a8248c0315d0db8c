/*
 * Keeps a buffer's read window inside its block. The constructor and assign copy the block's
 * pointer and capacity into the buffer, so both must be set again whenever the block changes. The
 * inline moves in the header call the helpers here only after a check has failed; these report it
 * and return the value that the caller then stores.
 */
#include "core/XoBuffer.h"

#include "core/XoAssert.h"

#include <cstring>

namespace {

// Reports a failed bounds check; a failure of the report itself is dropped.
void reportBounds(int line) noexcept {
    try {
        xoReportAssert(__FILE__, line);
    } catch (...) {
    }
}

} // namespace

XoBuffer::XoBuffer(uint32_t size, XoPool<XoMemory>* pool)
    : memory(size, pool), data(memory->getData()), capacity(memory->getCapacity()), start(0),
      end(0) {}

void XoBuffer::assign(const XoMemoryPtr& block, uint32_t newStart, uint32_t newEnd) {
    if (&block != &memory) memory = block;
    data = memory ? memory->getData() : nullptr;
    capacity = memory ? memory->getCapacity() : 0;
    if (!(newStart <= newEnd && newEnd <= capacity)) {
        reportBounds(__LINE__);
        // The end is clamped before the start, so the start is compared with a valid end: with
        // capacity 10, (12, 50) becomes (10, 10).
        if (newEnd > capacity) newEnd = capacity;
        if (newStart > newEnd) newStart = newEnd;
    }
    end = newEnd;
    start = newStart;
}

void XoBuffer::clear() noexcept {
    start = end = 0;
    memory = nullptr;
    data = nullptr;
    capacity = 0;
}

uint8_t XoBuffer::outside(int32_t) const noexcept {
    reportBounds(__LINE__);
    return 0;
}

uint32_t XoBuffer::badEnd(uint64_t v) const noexcept {
    reportBounds(__LINE__);
    if (v > capacity) return capacity;
    // Only setEnd gets here, as commit never lowers the end.
    return start; // below the read offset
}

uint32_t XoBuffer::badConsume() const noexcept {
    reportBounds(__LINE__);
    return end;
}

uint32_t XoBuffer::read(void* destination, uint32_t offset, uint32_t n) noexcept {
    uint32_t k = n < size() ? n : size();
    if (k) std::memcpy(static_cast<uint8_t*>(destination) + offset, data + start, k);
    start += k;
    return k;
}

uint32_t XoBuffer::append(const void* bytes, uint32_t n) noexcept {
    uint32_t k = n < space() ? n : space();
    if (k) std::memcpy(data + end, bytes, k);
    end += k;
    return k;
}
