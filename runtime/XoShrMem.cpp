/*
 * Runs a heap inside a named shared memory section, guarded by a named process mutex. Positions
 * are stored as 32-bit offsets from base, because each process may map the section at a different
 * address. Every block sits in a circular list in address order and, while free, also in a
 * circular list of its size class. Allocation searches those classes and then extends the top;
 * release merges free neighbours and can lower the top again. Another process can damage the
 * contents, so offsets and sizes read from the section are checked before they are followed. open
 * must come before any allocation.
 */
#include "runtime/XoShrMem.h"

#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "platform/PlThread.h"
#include "runtime/DiagnosticLogger.h"

#include <cstdlib>
#include <cstring>

namespace {

// Upper bounds, inclusive, of the size classes: class 2 holds blocks of 65 to 128 bytes. Larger
// blocks than the last bound go to class 17.
constexpr uint32_t kClassBounds[17] = {0,      64,     128,    256,     512,    1024,
                                       2048,   4096,   8192,   16384,   32768,  65536,
                                       131072, 262144, 524288, 1048576, 2097152};

// Each list head is a pair of 32-bit offsets, next and then previous, hence the step of 8.
constexpr uint32_t kLastFreeHead = XoShrMem::kFreeListHeads + 8 * (XoShrMem::kClassCount - 1);

inline uint32_t headOf(int sizeClass) {
    return XoShrMem::kFreeListHeads + 8 * static_cast<uint32_t>(sizeClass);
}

} // namespace

// A macro, so that __LINE__ names the check that failed. The callers then give up the operation or
// skip the damaged part.
#define XO_SHM_CORRUPT() xoReportAssert(__FILE__, __LINE__)

// Takes the whole block size, header included: 64 gives class 1, 65 gives class 2.
int XoShrMem::sizeClass(uint32_t blockSize) {
    for (int i = 0; i < 17; ++i)
        if (kClassBounds[i] >= blockSize) return i;
    return 17;
}

XoShrMem::XoShrMem(const XoString& name, uint32_t reservedSize, uint32_t size, bool createNow)
    : name(name), lock(new XoProcessMutex(name + u"_shm_mtx")) {
    if (createNow) open(name, reservedSize, size);
}

XoShrMem::~XoShrMem() {
    close();
}

// Passed to section.open to fill a new section. base is not set at that time, so it writes through
// p, and it needs reservedSize, which open stores beforehand.
void XoShrMem::setUpSection(void* p, size_t, void* context) {
    auto* self = static_cast<XoShrMem*>(context);
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = 1;
    xoShmStore32(b + kTopField, kHeaderSize);
    // An empty circular list is a head whose next and previous both point to itself, so linking
    // and unlinking need no special case for the ends.
    xoShmStore32(b + kBlockListHead, kBlockListHead);
    xoShmStore32(b + kBlockListHead + 4, kBlockListHead);
    for (int k = 0; k < kClassCount; ++k) {
        xoShmStore32(b + headOf(k), headOf(k));
        xoShmStore32(b + headOf(k) + 4, headOf(k));
    }
    xoShmStore32(b + kHighestClassField, kFreeListHeads);
    xoShmStore32(b + kReservedOffsetField, kHeaderSize);
    std::memset(b + kHeaderSize, 0, self->reservedSize);
    // Blocks begin after the reserved area, which allocation therefore leaves alone.
    xoShmStore32(b + kTopField, kHeaderSize + self->reservedSize);
}

// Does nothing on a second call, even after close, because opened stays set.
void XoShrMem::open(const XoString& sectionName, uint32_t reserved, uint32_t requested) {
    if (opened) return;
    XO_CHECK(requested != 0);
    opened = true;
    reservedSize = reserved;
    // Computed in 64 bits, so a huge reserved size cannot wrap. 0xFFFFFFFC is the last multiple of
    // 4 that a 32-bit offset can hold.
    const uint64_t minimum = (static_cast<uint64_t>(kHeaderSize) + reserved + 3) & ~3ull;
    if (minimum > 0xFFFFFFFCull) {
        XO_CHECK(false);
        return;
    }
    blocksStart = kHeaderSize + reserved;
    if (requested < minimum) {
        XO_CHECK(false);
        requested = static_cast<uint32_t>(minimum);
    }
    size = requested;

    bool mapFailed = false;
    {
        // Held across open and set-up, so another process that uses this mutex does not meet a
        // half-initialised section.
        XoProcessMutexGuard guard(lock.get());
        PlShm::Result r = section.open((sectionName + u"_shm_mem").toUtf8().c_str(), size,
                                       static_cast<size_t>(minimum), &setUpSection, nullptr, this);
        if (r == PlShm::Result::openFailed) {
            DiagnosticLogger::getLogger()->report(
                ErrorMessage(zym::msgcat::kRuntime, zym::msg::kSharedMemoryCreateFailed,
                             XoString::fromUInt(plCurrentProcessId()), sectionName));
            std::_Exit(100);
        }
        mapFailed = r == PlShm::Result::mapFailed;
        if (!mapFailed) {
            creator = r == PlShm::Result::created;
            base = static_cast<uint8_t*>(section.data());
            // Offsets are 32-bit: a larger section is used up to the last word that fits.
            size = section.size() > 0xFFFFFFFCull ? 0xFFFFFFFCu
                                                  : static_cast<uint32_t>(section.size());
        }
    }
    // Handled after the guard's scope, because _Exit runs no destructors and the mutex should be
    // released by then.
    if (mapFailed) {
        DiagnosticLogger::getLogger()->report(
            ErrorMessage(zym::msgcat::kRuntime, zym::msg::kSharedMemoryMapFailed,
                         XoString::fromUInt(plCurrentProcessId()), sectionName));
        std::_Exit(100);
    }
}

// Clears base before the lock goes, and allocate and free test base before they touch the lock.
void XoShrMem::close() {
    section.close();
    base = nullptr;
    lock.reset();
}

// --- checks -------------------------------------------------------------------------

bool XoShrMem::readHeader(uint32_t& top, uint32_t& highest) const {
    // The marker byte and the reserved offset are written by setUpSection; a mismatch means this
    // is not a usable heap.
    if (base[0] != 1 || rd(kReservedOffsetField) != kHeaderSize) return false;
    top = rd(kTopField);
    highest = rd(kHighestClassField);
    return top >= blocksStart && top <= size && highest >= kFreeListHeads &&
           highest <= kLastFreeHead && (highest - kFreeListHeads) % 8 == 0;
}

// For readers that skip readHeader. A top beyond the section becomes 0, with which isBlock rejects
// every offset.
uint32_t XoShrMem::checkedTop() const {
    uint32_t top = rd(kTopField);
    return top <= size ? top : 0;
}

bool XoShrMem::isBlock(uint32_t off, uint32_t top) const {
    // off <= top is tested before the subtraction, which would otherwise wrap around.
    return off % 4 == 0 && off >= blocksStart && off <= top && top - off >= kBlockHeaderSize;
}

bool XoShrMem::isBlockNode(uint32_t off, uint32_t top) const {
    // The head counts as a node because the first and last block link to it.
    return off == kBlockListHead || isBlock(off, top);
}

// A free node is the address of a block's free links, 8 bytes into the block; the test for 8 keeps
// off - 8 from wrapping.
bool XoShrMem::isFreeNode(uint32_t off, uint32_t top) const {
    if (off >= kFreeListHeads && off <= kLastFreeHead) return off % 8 == 0;
    return off >= 8 && isBlock(off - 8, top);
}

// The size includes the header. The block must have passed isBlock, or top - block could wrap.
bool XoShrMem::sizeFits(uint32_t block, uint32_t blockSize, uint32_t top) const {
    return blockSize >= kBlockHeaderSize && blockSize % 4 == 0 && blockSize <= top - block;
}

// Both neighbours must be plausible nodes and point back to this one. The && matters: the links
// are read only after their offsets were found to lie inside the heap.
bool XoShrMem::canUnlink(uint32_t node, bool freeList, uint32_t top) const {
    uint32_t next = rd(node), prev = rd(node + 4);
    bool ok = freeList ? isFreeNode(next, top) && isFreeNode(prev, top)
                       : isBlockNode(next, top) && isBlockNode(prev, top);
    return ok && rd(next + 4) == node && rd(prev) == node;
}

bool XoShrMem::canInsertAfter(uint32_t after, bool freeList, uint32_t top) const {
    uint32_t next = rd(after);
    bool ok = freeList ? isFreeNode(next, top) : isBlockNode(next, top);
    return ok && rd(next + 4) == after;
}

// Leaves the node's own links as they were. Callers check canUnlink first, as the two writes go
// wherever the links point.
void XoShrMem::unlink(uint32_t node) {
    uint32_t next = rd(node), prev = rd(node + 4);
    wr(prev, next);
    wr(next + 4, prev);
}

void XoShrMem::insertAfter(uint32_t node, uint32_t after) {
    // Read before the last write replaces it.
    uint32_t next = rd(after);
    wr(node, next);
    wr(node + 4, after);
    wr(next + 4, node);
    wr(after, node);
}

// Tags the block free and puts it at the front of its class's list. With a damaged list
// head the block links only itself, so that later unlinks of it stay harmless.
void XoShrMem::pushFree(uint32_t block, uint32_t blockSize, uint32_t top) {
    wr(block + 16, kTagFree);
    wr(block + 20, blockSize);
    uint32_t head = headOf(sizeClass(blockSize));
    if (!canInsertAfter(head, true, top)) {
        XO_SHM_CORRUPT();
        wr(block + 8, block + 8);
        wr(block + 12, block + 8);
        return;
    }
    insertAfter(block + 8, head);
    // Only raised here, so allocation can stop at the highest class that has ever held a free
    // block. A 200-byte block raises it to at least class 3.
    if (head > rd(kHighestClassField)) wr(kHighestClassField, head);
}

// Moves the top up on allocation and down on release, and keeps it below size. With warnWhenFull
// set, a new top above 90 % of the section is reported each time.
bool XoShrMem::moveTop(uint32_t t) {
    if (t >= size) return false;
    if (warnWhenFull && static_cast<double>(t) / size > 0.9)
        DiagnosticLogger::getLogger()->report(
            WarningMessage(zym::msgcat::kRuntime, zym::msg::kSharedMemoryNearlyFull, name));
    wr(kTopField, t);
    return true;
}

// --- allocation ---------------------------------------------------------------------

void* XoShrMem::allocate(uint32_t n) {
    if (!base) return nullptr;
    XoProcessMutexGuard guard(lock.get());
    return allocateLocked(n);
}

void* XoShrMem::allocateLocked(uint32_t n) {
    uint32_t top, highest;
    if (!readHeader(top, highest)) {
        XO_SHM_CORRUPT();
        return nullptr;
    }
    // Rounds up to whole words and adds the header: a request for 101 bytes takes 104 plus the
    // header. In 64 bits a request near 4 GB cannot wrap to a small one.
    const uint64_t wanted = ((static_cast<uint64_t>(n) + 3) & ~3ull) + kBlockHeaderSize;
    if (wanted >= size) return nullptr;
    const uint32_t b = static_cast<uint32_t>(wanted);
    const int last = static_cast<int>((highest - kFreeListHeads) / 8);

    // First fit. In the starting class a block may still be too small, such as 80 bytes when 100
    // are wanted; in a higher class the first block is large enough.
    for (int k = sizeClass(b); k <= last; ++k) {
        const uint32_t head = headOf(k);
        uint32_t node = rd(head);
        XoShmWalk walk(walkLimit(0));
        while (node != head) {
            const uint32_t block = node - 8;
            if (!walk.step(node) || node < 8 || !isBlock(block, top) ||
                rd(block + 16) != kTagFree) {
                // Damage ends the search of this class only; higher classes and the top are still
                // tried.
                XO_SHM_CORRUPT();
                break;
            }
            const uint32_t s = rd(block + 20);
            if (!sizeFits(block, s, top)) {
                XO_SHM_CORRUPT();
                break;
            }
            if (s < b) {
                node = rd(node);
                continue;
            }
            // Sizes are multiples of 4, so the smallest remainder split off is 28 bytes. A
            // remainder of 24 or less stays with the block, whose data is then larger than
            // requested.
            const bool split = s - b >= 25;
            if (!canUnlink(node, true, top) || (split && !canInsertAfter(block, false, top))) {
                XO_SHM_CORRUPT();
                break;
            }
            unlink(node);
            if (split) {
                const uint32_t rest = block + b;
                wr(block + 20, b);
                // Inserting right behind the block keeps the list in address order, on which the
                // merging in releaseLocked relies.
                insertAfter(rest, block);
                pushFree(rest, s - b, top);
            }
            wr(block + 16, kTagAllocated);
            return base + block + kBlockHeaderSize;
        }
    }

    // Nothing free fits: take it from the top.
    const uint64_t start = (static_cast<uint64_t>(top) + 3) & ~3ull;
    if (start + b >= size) return nullptr;
    // The last block must link back to the head. This also stands in for canInsertAfter, since the
    // head's previous link was just read as lastBlock.
    const uint32_t lastBlock = rd(kBlockListHead + 4);
    if (!isBlockNode(lastBlock, top) || rd(lastBlock) != kBlockListHead) {
        XO_SHM_CORRUPT();
        return nullptr;
    }
    const uint32_t block = static_cast<uint32_t>(start);
    if (!moveTop(block + b)) return nullptr;
    wr(block + 8, 0);
    wr(block + 12, 0);
    wr(block + 16, kTagAllocated);
    wr(block + 20, b);
    insertAfter(block, lastBlock);
    return base + block + kBlockHeaderSize;
}

// --- release ------------------------------------------------------------------------

void XoShrMem::free(void* p) {
    if (!p) return;
    if (!base) {
        XO_CHECK(false);
        return;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(p), from = reinterpret_cast<uintptr_t>(base);
    if (at < from + blocksStart + kBlockHeaderSize || at >= from + size) {
        XO_SHM_CORRUPT();
        return;
    }
    XoProcessMutexGuard guard(lock.get());
    releaseLocked(static_cast<uint32_t>(at - from) - kBlockHeaderSize);
}

void XoShrMem::releaseLocked(uint32_t block) {
    uint32_t top, highest;
    if (!readHeader(top, highest) || !isBlock(block, top)) {
        XO_SHM_CORRUPT();
        return;
    }
    const uint32_t tag = rd(block + 16);
    // Freeing a block that is still tagged free has no effect.
    if (tag == kTagFree) return;
    if (tag != kTagAllocated) {
        XO_SHM_CORRUPT(); // not a block of this heap
        return;
    }
    uint32_t s = rd(block + 20);
    if (!sizeFits(block, s, top)) {
        XO_SHM_CORRUPT();
        return;
    }

    // Merge with the free block right before it.
    const uint32_t prev = rd(block + 4);
    if (prev != kBlockListHead && isBlock(prev, top) && rd(prev + 16) == kTagFree) {
        const uint32_t ps = rd(prev + 20);
        // The list neighbour must also end exactly where this block starts. A free block at 1000
        // of size 200 and this one at 1200 of size 100 become one at 1000 of size 300.
        if (sizeFits(prev, ps, top) && block - prev == ps) {
            // Both unlinks are checked before either is done, so a damaged list does not leave the
            // merge half finished.
            if (canUnlink(prev + 8, true, top) && canUnlink(block, false, top)) {
                unlink(prev + 8);
                unlink(block);
                // Clears the tag of the absorbed header, so a later free of the old address is
                // reported instead of being taken for a block.
                wr(block + 16, 0);
                block = prev;
                s += ps;
                wr(block + 20, s);
            } else {
                XO_SHM_CORRUPT();
            }
        }
    }
    // Merge with the free block right after it.
    const uint32_t next = rd(block);
    if (next != kBlockListHead && isBlock(next, top) && rd(next + 16) == kTagFree &&
        next - block == s) {
        const uint32_t ns = rd(next + 20);
        if (sizeFits(next, ns, top) && canUnlink(next + 8, true, top) &&
            canUnlink(next, false, top)) {
            unlink(next + 8);
            unlink(next);
            wr(next + 16, 0);
            s += ns;
        } else {
            XO_SHM_CORRUPT();
        }
    }
    // Writes the merged size and files the block under the class for that size.
    pushFree(block, s, top);

    // Give the highest block back to the top when it is free.
    const uint32_t last = rd(kBlockListHead + 4);
    if (last != kBlockListHead && isBlock(last, top) && rd(last + 16) == kTagFree) {
        const uint32_t ls = rd(last + 20);
        // With top 1300 and a free last block at 1000 of size 300, the top drops to 1000. One step
        // is enough, as a free block before it has normally been merged above.
        if (sizeFits(last, ls, top) && top - last == ls && canUnlink(last, false, top) &&
            canUnlink(last + 8, true, top)) {
            wr(last + 16, 0);
            unlink(last);
            unlink(last + 8);
            moveTop(last);
        }
    }
}

// --- offsets ------------------------------------------------------------------------

uint32_t XoShrMem::toOffset(const void* p) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p), from = reinterpret_cast<uintptr_t>(base);
    if (!base || at <= from || at - from >= size) {
        XO_CHECK(false);
        return 0;
    }
    return static_cast<uint32_t>(at - from);
}

void* XoShrMem::toPointer(uint32_t offset) const {
    if (offset == 0 || !base) return nullptr;
    if (offset >= size) {
        XO_CHECK(false);
        return nullptr;
    }
    return base + offset;
}

// Takes no lock, so the answer holds only as long as the block stays allocated. dataSize is set
// only on success and excludes the header.
bool XoShrMem::allocatedBlock(uint32_t offset, uint32_t& dataSize) const {
    if (!base || offset < kBlockHeaderSize) return false;
    const uint32_t top = checkedTop();
    const uint32_t block = offset - kBlockHeaderSize;
    if (!isBlock(block, top) || rd(block + 16) != kTagAllocated) return false;
    const uint32_t s = rd(block + 20);
    if (!sizeFits(block, s, top)) return false;
    dataSize = s - kBlockHeaderSize;
    return true;
}

// 0 means either an invalid offset or a block without data.
uint32_t XoShrMem::blockDataSize(uint32_t offset) const {
    uint32_t n = 0;
    return allocatedBlock(offset, n) ? n : 0;
}

// Lets a caller check an offset and the length it needs before reading; null when the block is
// shorter.
void* XoShrMem::blockData(uint32_t offset, uint32_t length) const {
    uint32_t n = 0;
    if (!allocatedBlock(offset, n) || n < length) return nullptr;
    return base + offset;
}

// The area in front of the blocks, zeroed when the section is set up.
void* XoShrMem::getReserved() const {
    if (!base) return nullptr;
    XO_CHECK(rd(kReservedOffsetField) == kHeaderSize);
    return base + kHeaderSize;
}

// --- texts --------------------------------------------------------------------------

bool xoShrMemPutString(XoShrMem& heap, const XoUtf8String& text, uint32_t& offset) {
    const uint32_t n = static_cast<uint32_t>(text.length());
    void* p = heap.allocate(n + 1);
    if (!p) return false;
    if (p <= heap.getBase()) xoReportAssert(__FILE__, 297);
    std::memcpy(p, text.c_str(), n + 1);
    offset = heap.toOffset(p);
    return true;
}

bool xoShrMemPutXoString(XoShrMem& heap, const XoString& text, uint32_t& offset) {
    return xoShrMemPutString(heap, text.toUtf8(), offset);
}

bool xoShrMemGetUtf8(const XoShrMem& heap, uint32_t offset, XoUtf8String& out) {
    if (offset == 0) return false;
    const uint32_t n = heap.blockDataSize(offset);
    if (n == 0) return false;
    const char* text = reinterpret_cast<const char*>(heap.getBase() + offset);
    // The search stays within the block. For "abc" the block holds 4 bytes and the length is 3; a
    // length equal to n means no terminator, and the text is refused with out unchanged.
    const size_t length = strnlen(text, n);
    if (length == n) return false;
    out.assign(text, static_cast<int>(length));
    return true;
}

bool xoShrMemGetString(const XoShrMem& heap, uint32_t offset, XoString& out) {
    XoUtf8String text;
    if (!xoShrMemGetUtf8(heap, offset, text)) return false;
    out = XoString(text.c_str(), text.length());
    return true;
}
