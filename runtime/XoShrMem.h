#pragma once
#include "core/XoString.h"
#include "core/XoUtf8String.h"
#include "platform/PlShm.h"
#include "runtime/XoProcessMutex.h"

#include <bit>
#include <cstdint>
#include <memory>

// Words of a shared segment: 32-bit little-endian, each read or written in one access,
// since another process may change it at any time (relaxed atomics: a value is read once
// and then checked). The address must be 4-byte aligned.
inline uint32_t xoShmLoad32(const void* p) noexcept {
    uint32_t v = __atomic_load_n(static_cast<const uint32_t*>(p), __ATOMIC_RELAXED);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void xoShmStore32(void* p, uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    __atomic_store_n(static_cast<uint32_t*>(p), v, __ATOMIC_RELAXED);
}

// 32-bit fields of a record in a segment, `field` bytes from its start (4-byte aligned).
namespace xo_shm {
inline uint32_t ld(const uint8_t* record, uint32_t field) noexcept {
    return xoShmLoad32(record + field);
}
inline int32_t lds(const uint8_t* record, uint32_t field) noexcept {
    return static_cast<int32_t>(xoShmLoad32(record + field));
}
inline void st(uint8_t* record, uint32_t field, uint32_t v) noexcept {
    xoShmStore32(record + field, v);
}
} // namespace xo_shm

// The walk along links read from a segment: ends at a loop (Brent's cycle detection) or
// after `limit` steps, whichever comes first.
class XoShmWalk {
public:
    explicit XoShmWalk(uint32_t limit) : limit(limit) {}
    // False when the walk arrives at an offset it has passed, or has gone on too long.
    bool step(uint32_t offset) {
        if (offset == mark || ++steps > limit) return false;
        if (++lap == power) {
            mark = offset;
            power *= 2;
            lap = 0;
        }
        return true;
    }

private:
    uint32_t limit;
    uint32_t steps = 0;
    uint32_t mark = 0;
    uint32_t power = 1;
    uint32_t lap = 0;
};

// A heap inside a named shared-memory section that the processes of the machine share.
// Every link inside the segment is an offset from its base (0: none), since each process
// maps it at its own address.
//
// Segment: a 168-byte header, the reserved area its user asked for, then the blocks.
//   0 initialised (1)   4 top (first byte never handed out)   8 block-list head {next, prev}
//   16 + 8k free-list head of size class k (k < 18) {next, prev}
//   160 offset of the highest free-list head that may hold blocks   164 reserved offset (168)
// Block: a 24-byte header before its data.
//   0 next block   4 previous block (address order)   8 next free   12 previous free
//   16 tag   20 size including the header (a multiple of 4)
// The lists are circular and link list nodes: the block list links block offsets, the free
// lists link the free-list nodes of blocks (block + 8); an empty list's head links itself.
//
// The segment is shared with processes outside this program and read as hostile: every
// offset, size and link read from it is checked against the segment before use, list
// walks are bounded, and an operation that meets a bad value reports a failed check and
// gives up (allocate answers null, free leaves the block).
//
// Every allocation and release holds the heap's process mutex (name + "_shm_mtx"), the
// innermost lock of its users.
class XoShrMem {
public:
    static constexpr uint32_t kHeaderSize = 168;
    static constexpr uint32_t kBlockHeaderSize = 24;
    static constexpr uint32_t kTagAllocated = 0xC139569Au;
    static constexpr uint32_t kTagFree = 0x548A934Cu;
    static constexpr int kClassCount = 18;
    static constexpr uint32_t kTopField = 4;
    static constexpr uint32_t kBlockListHead = 8;
    static constexpr uint32_t kFreeListHeads = 16;
    static constexpr uint32_t kHighestClassField = 160;
    static constexpr uint32_t kReservedOffsetField = 164;

    // Names the lock; maps the segment at once when createNow is set.
    XoShrMem(const XoString& name, uint32_t reservedSize, uint32_t size, bool createNow);
    XoShrMem(const XoShrMem&) = delete;
    XoShrMem& operator=(const XoShrMem&) = delete;
    virtual ~XoShrMem();

    // Creates or joins the section name + "_shm_mem" (once; later calls do nothing) and
    // sets a new one up. A section left by processes that have all ended is set up anew.
    // A joined section keeps its creator's size. A size too small for the header and the
    // reserved area is reported and raised to fit. When the section cannot be created or
    // mapped the process reports kSharedMemoryCreateFailed / kSharedMemoryMapFailed and ends
    // with exit code 100.
    void open(const XoString& name, uint32_t reservedSize, uint32_t size);

    // n bytes of the heap; null when it has no room.
    void* allocate(uint32_t n);
    // Returns a block; null is ignored, a block already free is left alone.
    void free(void* p);

    // p - base; 0 (reported) for a pointer that is not inside the segment above its base.
    uint32_t toOffset(const void* p) const;
    // base + offset; null for 0, and (reported) for an offset beyond the segment.
    void* toPointer(uint32_t offset) const;
    // The data of the allocated block whose data starts at offset when it holds at least
    // length bytes; null otherwise. Reads only, without the heap's lock.
    void* blockData(uint32_t offset, uint32_t length) const;
    // The data bytes of the allocated block whose data starts at offset; 0 when none.
    uint32_t blockDataSize(uint32_t offset) const;
    // The reserved area.
    void* getReserved() const;
    // The most blocks of recordSize data bytes the segment can hold, plus one: the bound
    // of a walk along a list of such records.
    uint32_t walkLimit(uint32_t recordSize) const {
        return size / (recordSize + kBlockHeaderSize) + 1;
    }

    // Unmaps the segment and drops the lock; the last process to close removes it.
    void close();
    // Called by the queue when its last registration leaves.
    void noOp() {}

    // The size class of a block size: the first of the bounds 0, 64, 128, ... 2097152
    // (classes 0 to 16) that is not below it, else 17.
    static int sizeClass(uint32_t blockSize);

    const XoString& getName() const { return name; }
    uint32_t getSize() const { return size; }
    uint8_t* getBase() const { return base; }
    bool isOpened() const { return opened; }
    // Whether this process set the segment up.
    bool isCreator() const { return creator; }
    void setWarnWhenFull(bool on) { warnWhenFull = on; }

private:
    static void setUpSection(void* base, size_t size, void* context);

    uint32_t rd(uint32_t off) const { return xoShmLoad32(base + off); }
    void wr(uint32_t off, uint32_t v) { xoShmStore32(base + off, v); }

    // With the lock held.
    void* allocateLocked(uint32_t n);
    void releaseLocked(uint32_t block);
    bool allocatedBlock(uint32_t offset, uint32_t& dataSize) const;
    bool readHeader(uint32_t& top, uint32_t& highest) const;
    bool isBlock(uint32_t off, uint32_t top) const;
    bool isBlockNode(uint32_t off, uint32_t top) const;
    bool isFreeNode(uint32_t off, uint32_t top) const;
    bool sizeFits(uint32_t block, uint32_t blockSize, uint32_t top) const;
    bool canUnlink(uint32_t node, bool freeList, uint32_t top) const;
    bool canInsertAfter(uint32_t after, bool freeList, uint32_t top) const;
    void unlink(uint32_t node);
    void insertAfter(uint32_t node, uint32_t after);
    void pushFree(uint32_t block, uint32_t blockSize, uint32_t top);
    bool moveTop(uint32_t t);
    uint32_t checkedTop() const;

    XoString name;
    std::unique_ptr<XoProcessMutex> lock;
    uint8_t* base = nullptr;
    uint32_t size = 0;
    bool opened = false;
    PlShm section;
    bool warnWhenFull = true;
    bool creator = false;
    uint32_t reservedSize = 0;
    uint32_t blocksStart = kHeaderSize;
};

// Texts on a heap: a NUL-terminated UTF-8 copy in a block of its own. The put functions
// answer false when the heap has no room; the get functions false for offset 0 or an
// offset that is not a block holding a terminated text.
bool xoShrMemPutString(XoShrMem& heap, const XoUtf8String& text, uint32_t& offset);
bool xoShrMemPutXoString(XoShrMem& heap, const XoString& text, uint32_t& offset);
bool xoShrMemGetUtf8(const XoShrMem& heap, uint32_t offset, XoUtf8String& out);
bool xoShrMemGetString(const XoShrMem& heap, uint32_t offset, XoString& out);
