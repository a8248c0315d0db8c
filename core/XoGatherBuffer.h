#pragma once
#include "core/XoBuffer.h"
#include "core/XoSegments.h"

#include <cstdint>

// A list of byte ranges for one gathered send, trimmed from the front as bytes are sent.
// Ranges live in [first, end) of a segment array; a reset list starts at capacity / 16
// so that ranges can be put in front. Each range holds one reference to its block (none
// for borrowed bytes); small unowned data is copied into the array's scratch block, and
// a range that continues the previous one in the same block is merged into it.
class XoGatherBuffer {
public:
    // Range flags of append and prepend.
    enum Flags : uint32_t {
        kBorrow = 0x01,  // the caller keeps the bytes alive until sent; no block reference
        kAdopt = 0x02,   // the bytes are a new[] array; a new block takes them over
        kCopy = 0x04,    // copy the bytes even when a block is given
        kMayGrow = 0x80, // regroup a full list; a copy that does not fit gets its own block
    };
    // Largest segment array (the range indices are 16-bit).
    static constexpr uint32_t kMaxCapacity = 0xFFFF;

    // No segment array: only consume, reset, release and assignment work on it.
    XoGatherBuffer() noexcept;
    // With a segment array of capacity entries (at most kMaxCapacity) and its scratch.
    XoGatherBuffer(uint32_t capacity, XoPool<XoSegments>* pool);
    XoGatherBuffer(const XoGatherBuffer&) = delete;
    XoGatherBuffer& operator=(const XoGatherBuffer&) = delete;
    ~XoGatherBuffer();

    // Transfer: this list gives up its ranges and takes other's array, scratch window and
    // ranges; other is left released (no array).
    XoGatherBuffer& operator=(XoGatherBuffer&& other) noexcept;

    // Resets and drops the segment array.
    void release() noexcept;
    // Releases every range's block and empties the list; the array stays.
    void reset() noexcept;

    // What a gathered send takes.
    XoIoBuf* firstBuf() const noexcept { return bufs ? bufs + first : nullptr; }
    uint32_t rangeCount() const noexcept;
    uint32_t getTotal() const noexcept { return total; }
    uint32_t getFirst() const noexcept { return first; }
    uint32_t getEnd() const noexcept { return end; }
    uint32_t getCapacity() const noexcept { return segments ? segments->getCapacity() : 0; }
    bool hasSegments() const noexcept { return bool(segments); }
    XoMemory* blockAt(uint32_t index) const noexcept;

    // Drops n sent bytes from the front.
    void consume(uint32_t n) noexcept;

    // Adds a range behind the last one / before the first one; returns the bytes placed
    // (0 when the list is full and may not grow).
    uint32_t append(const void* bytes, uint32_t length, XoMemory* block, uint32_t flags);
    uint32_t prepend(const void* bytes, uint32_t length, XoMemory* block, uint32_t flags);
    // The readable bytes of a buffer, referencing its block.
    uint32_t append(const XoBuffer& buffer);
    // Every range of another list (its scratch copies are copied again); returns its total.
    uint32_t append(const XoGatherBuffer& other);

    // Moves the ranges to a larger segment array; false when there is none or the
    // array is at its largest.
    bool regroup();
    // All bytes in one new block, window [0, total).
    XoBuffer flatten() const;

private:
    uint32_t setRange(uint32_t index, const void* bytes, uint32_t length, XoMemory* block,
                      uint32_t flags);
    void dropBlock(uint32_t index) noexcept;
    bool acceptable(const void* bytes, uint32_t length) const noexcept;
    void refreshViews() noexcept;
    void clearEntry(uint32_t index) noexcept;

    XoSegmentsPtr segments;
    XoBuffer scratch;
    XoIoBuf* bufs;
    XoMemory** blocks;
    uint16_t first;
    uint16_t end;
    uint32_t total;
};
