/*
 * Holds data as a list of byte ranges that can grow at either end and be consumed from the front
 * without joining the pieces in one block. Two parallel arrays inside segments describe the
 * ranges: bufs has address and length, blocks the counted memory behind them, if there is one.
 * Entries from first up to but not including end are in use, and total is the sum of their
 * lengths. append and prepend fill an entry through setRange and merge it with its neighbour where
 * the bytes adjoin; regroup moves the entries to larger arrays.
 */
#include "core/XoGatherBuffer.h"

#include "core/XoAssert.h"

#include <cstring>
#include <utility>

namespace {

// Several callers are noexcept, so an exception leaving the report would end the program. It is
// swallowed, and the caller goes on with its fallback.
void reportMisuse(int line) noexcept {
    try {
        xoReportAssert(__FILE__, line);
    } catch (...) {
    }
}

uint8_t* bytePtr(const void* p) noexcept {
    return static_cast<uint8_t*>(const_cast<void*>(p));
}

} // namespace

XoGatherBuffer::XoGatherBuffer() noexcept
    : bufs(nullptr), blocks(nullptr), first(0), end(0), total(0) {}

XoGatherBuffer::XoGatherBuffer(uint32_t capacity, XoPool<XoSegments>* pool)
    : segments(capacity < kMaxCapacity ? capacity : kMaxCapacity, pool), bufs(nullptr),
      blocks(nullptr), first(0), end(0), total(0) {
    scratch.assign(segments->getScratch(), 0, 0);
    refreshViews();
    // Leaves a sixteenth of the entries free for prepend: a capacity of 128 starts at 8. Below 16
    // none is free, and a prepend must regroup first.
    first = end = static_cast<uint16_t>(segments->getCapacity() / 16);
}

XoGatherBuffer::~XoGatherBuffer() {
    // reset finds the references through the arrays inside segments, so it has to run before
    // segments is let go.
    reset();
    scratch.clear();
    segments = nullptr;
}

XoGatherBuffer& XoGatherBuffer::operator=(XoGatherBuffer&& other) noexcept {
    if (this == &other) return *this;
    // Gives back this object's references while its arrays are still there. Those of the source
    // move over with its arrays, counts unchanged, and the source is left with an empty range.
    reset();
    segments = std::move(other.segments);
    scratch = std::move(other.scratch);
    bufs = other.bufs;
    blocks = other.blocks;
    first = other.first;
    end = other.end;
    total = other.total;
    other.bufs = nullptr;
    other.blocks = nullptr;
    other.first = other.end = 0;
    other.total = 0;
    return *this;
}

void XoGatherBuffer::release() noexcept {
    reset();
    bufs = nullptr;
    blocks = nullptr;
    first = end = 0;
    total = 0;
    scratch.clear();
    segments = nullptr;
}

void XoGatherBuffer::refreshViews() noexcept {
    // These pointers lead into segments and must be fetched again when it is replaced.
    bufs = segments ? segments->getBufs() : nullptr;
    blocks = segments ? segments->getBlocks() : nullptr;
}

void XoGatherBuffer::dropBlock(uint32_t index) noexcept {
    if (XoMemory* block = blocks[index]) {
        // Cleared before the release, so that the same reference is not given back twice.
        blocks[index] = nullptr;
        block->release();
    }
}

// Used for an entry that was merged into its neighbour. The neighbour covers the bytes with its
// own hold on the block, so the reference that setRange took here has to go.
void XoGatherBuffer::clearEntry(uint32_t index) noexcept {
    bufs[index].base = reinterpret_cast<void*>(~uintptr_t(0));
    bufs[index].length = 0;
    dropBlock(index);
}

void XoGatherBuffer::reset() noexcept {
    if (!segments) {
        first = end = 0;
        return;
    }
    for (uint32_t i = first; i < end; ++i)
        dropBlock(i);
    total = 0;
    first = end = static_cast<uint16_t>(segments->getCapacity() / 16);
    scratch.reset();
}

uint32_t XoGatherBuffer::rangeCount() const noexcept {
    if (first > end) {
        reportMisuse(__LINE__);
        return 0;
    }
    return uint32_t(end) - first;
}

XoMemory* XoGatherBuffer::blockAt(uint32_t index) const noexcept {
    // index counts from the start of the array, not from first, and no reference is added for the
    // caller.
    return blocks && index < getCapacity() ? blocks[index] : nullptr;
}

void XoGatherBuffer::consume(uint32_t n) noexcept {
    if (!segments) {
        reportMisuse(__LINE__);
        return;
    }
    if (n > total) {
        reportMisuse(__LINE__);
        n = total;
    }
    // Taking everything goes through reset, which also restores the free entries in front.
    if (n == total) {
        reset();
        return;
    }
    while (n > 0 && first < end) {
        XoIoBuf& range = bufs[first];
        // With ranges of 10 and 20 bytes, consume(15) drops the first and leaves n = 5; the second
        // then starts 5 bytes later with length 15, and total is 15.
        if (range.length <= n) {
            dropBlock(first);
            total -= static_cast<uint32_t>(range.length);
            n -= static_cast<uint32_t>(range.length);
            ++first;
        } else {
            range.base = bytePtr(range.base) + n;
            range.length -= n;
            total -= n;
            break;
        }
    }
}

bool XoGatherBuffer::acceptable(const void* bytes, uint32_t length) const noexcept {
    // A range of bytes without a pointer, or one that would overflow the 32-bit total,
    // is refused.
    if ((!bytes && length) || length > 0xFFFFFFFFu - total) {
        reportMisuse(__LINE__);
        return false;
    }
    return true;
}

// Fills the entry and adds the stored bytes to total; moving first or end is left to the caller.
// kAdopt wraps the array in a new block, kBorrow stores the bare pointer, whose bytes the caller
// must keep valid, a missing block or kCopy copies, and otherwise the given block is shared.
uint32_t XoGatherBuffer::setRange(uint32_t index, const void* bytes, uint32_t length,
                                  XoMemory* block, uint32_t flags) {
    uint8_t* pointer = bytePtr(bytes);
    XoMemory* ref = nullptr;
    uint32_t d = length;
    if (flags & kAdopt) {
        if (block) reportMisuse(__LINE__);
        ref = new XoMemory(pointer, length, &XoMemory::freeArray);
    } else if (flags & kBorrow) {
        if (block) reportMisuse(__LINE__);
    } else if (!block || (flags & kCopy)) {
        if (bytes && length) {
            if ((flags & kMayGrow) && scratch.space() < length) {
                ref = new XoMemory(length, nullptr);
                pointer = ref->getData();
            } else {
                // A copy that may not grow is cut to the space in scratch: 100 bytes with 40 free
                // store 40, and 40 is returned.
                d = length < scratch.space() ? length : scratch.space();
                pointer = scratch.writePtr();
                if (d) {
                    scratch.commit(d);
                    ref = scratch.getMemory().get();
                }
            }
            if (d) std::memcpy(pointer, bytes, d);
        }
    } else {
        ref = block;
    }
    // This reference belongs to the entry; dropBlock gives it back.
    if (ref) ref->addRef();
    blocks[index] = ref;
    // An entry without bytes is written only for a null pointer, the empty range that append and
    // prepend keep.
    if (d != 0 || pointer == nullptr) {
        bufs[index].base = pointer;
        bufs[index].length = d;
    }
    total += d;
    return d;
}

uint32_t XoGatherBuffer::append(const void* bytes, uint32_t length, XoMemory* block,
                                uint32_t flags) {
    if (!segments) {
        reportMisuse(__LINE__);
        return 0;
    }
    if ((flags & kMayGrow) && end >= segments->getCapacity()) {
        regroup();
        if (end >= segments->getCapacity()) reportMisuse(__LINE__);
    }
    if (end >= segments->getCapacity()) return 0;
    if (!acceptable(bytes, length)) return 0;
    uint32_t d = setRange(end, bytes, length, block, flags);
    if (d == 0) {
        if (!bytes && length == 0)
            ++end; // an empty range still takes an entry
        else
            dropBlock(end);
        return 0;
    }
    // Two copies in a row into scratch adjoin and share its block: 10 bytes and then 6 become one
    // range of 16, and 6 is returned. setRange has already added them to total.
    if (first < end) {
        XoIoBuf& previous = bufs[end - 1];
        if (blocks[end] == blocks[end - 1] && bufs[end].base &&
            bytePtr(previous.base) + previous.length == bufs[end].base) {
            previous.length += d;
            clearEntry(end);
            return d;
        }
    }
    ++end;
    return d;
}

uint32_t XoGatherBuffer::prepend(const void* bytes, uint32_t length, XoMemory* block,
                                 uint32_t flags) {
    if (!segments) {
        reportMisuse(__LINE__);
        return 0;
    }
    if ((flags & kMayGrow) && first == 0) {
        regroup();
        if (first == 0) reportMisuse(__LINE__);
    }
    if (first == 0) return 0;
    if (!acceptable(bytes, length)) return 0;
    uint32_t index = first - 1u;
    uint32_t d = setRange(index, bytes, length, block, flags);
    if (d == 0) {
        if (!bytes && length == 0)
            --first;
        else
            dropBlock(index);
        return 0;
    }
    // Merges when the new range ends exactly where the first one begins, so the first entry is
    // extended downwards and first stays.
    if (first < end && blocks[index] == blocks[first] && bufs[index].base &&
        bytePtr(bufs[index].base) + d == bufs[first].base) {
        bufs[first].base = bufs[index].base;
        bufs[first].length += d;
        clearEntry(index);
        return d;
    }
    --first;
    return d;
}

uint32_t XoGatherBuffer::append(const XoBuffer& buffer) {
    return append(buffer.readPtr(), buffer.size(), buffer.getMemory().get(), kMayGrow);
}

uint32_t XoGatherBuffer::append(const XoGatherBuffer& other) {
    if (&other == this) {
        reportMisuse(__LINE__);
        return 0;
    }
    const XoMemory* otherScratch = other.scratch.getMemory().get();
    for (uint32_t i = other.first; i < other.end; ++i) {
        // Ranges in the other's scratch, and borrowed ones, are passed without a block and
        // therefore copied; the rest share their block.
        XoMemory* block = other.blocks[i] != otherScratch ? other.blocks[i] : nullptr;
        append(other.bufs[i].base, static_cast<uint32_t>(other.bufs[i].length), block, kMayGrow);
    }
    return other.total;
}

bool XoGatherBuffer::regroup() {
    if (!segments) {
        reportMisuse(__LINE__);
        return false;
    }
    uint32_t oldCapacity = segments->getCapacity();
    uint32_t capacity = oldCapacity <= 128 ? 2048 : oldCapacity + 1024;
    if (capacity > kMaxCapacity) capacity = kMaxCapacity;
    if (capacity <= oldCapacity) return false;
    XoSegmentsPtr fresh(capacity, nullptr);
    uint32_t n = rangeCount();
    // A sixteenth stays free in front; large arrays split their free entries between the
    // two ends so that every range fits and both append and prepend find room.
    uint32_t base = capacity / 16;
    // Growing a full array of 9216 entries to 10240 would give a base of 640, but only 1024
    // entries are free, so 512 go to each end.
    if (base > (capacity - n) / 2) base = (capacity - n) / 2;
    std::memcpy(fresh->getBufs() + base, bufs + first, n * sizeof(XoIoBuf));
    // The pointers are copied without touching the counts, as each reference simply passes to the
    // new array.
    std::memcpy(fresh->getBlocks() + base, blocks + first, n * sizeof(XoMemory*));
    // Ranges can point into scratch memory, so it changes over to the new segments before the old
    // ones are replaced.
    fresh->swapScratch(*segments);
    segments = std::move(fresh);
    refreshViews();
    first = static_cast<uint16_t>(base);
    end = static_cast<uint16_t>(base + n);
    return true;
}

XoBuffer XoGatherBuffer::flatten() const {
    if (!segments) return XoBuffer();
    // total equals the sum of the range lengths, so the result is sized once for all of them.
    XoBuffer out(total, nullptr);
    for (uint32_t i = first; i < end; ++i)
        if (bufs[i].length) out.append(bufs[i].base, static_cast<uint32_t>(bufs[i].length));
    return out;
}
