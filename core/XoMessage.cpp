/*
 * Builds messages as a header plus a separately held payload block, and parses length-prefixed
 * fields from raw bytes. The append functions reserve room through grow, which goes through
 * setLength and, when the block is too small, resize; setSize then writes the header size and the
 * payload length together. The bytes are written after that, at the address grow returns. The
 * readers share one bounds check and move the caller's cursor past a field once it is accepted.
 * Two process-wide atomic pool pointers supply messages and payload blocks; while they are null,
 * the messages made here come from new.
 */
#include "core/XoMessage.h"

#include "core/XoAssert.h"
#include "core/XoException.h"
#include "core/XoPool.h"
#include "core/XoUtf8String.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

std::atomic<XoPool<XoMessage>*> g_messagePool{nullptr};
std::atomic<XoPool<XoMemory>*> g_payloadPool{nullptr};

// Fills from the last byte backwards, so bytes = 2 and v = 0x0203 store 03 at p[1], then 02 at
// p[0]. Bits above the given byte count are dropped.
inline void putBigEndian(uint8_t* p, uint64_t v, int bytes) noexcept {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Reads four bytes unchecked; the caller must have made sure that they are there.
inline uint32_t getU32(const uint8_t* p) noexcept {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The length field at *cursor and the bytes behind it, when both are present and the
// length is acceptable.
const uint8_t* lengthPrefixed(const uint8_t* const* cursor, const uint8_t* end, uint32_t& n) {
    if (!cursor || !*cursor || !end || end < *cursor) return nullptr;
    size_t avail = static_cast<size_t>(end - *cursor);
    if (avail < 4) return nullptr;
    n = getU32(*cursor);
    // avail is at least 4 here, so avail - 4 cannot wrap. With the bytes 00 00 00 05 'a' 'b',
    // avail is 6 and n is 5, which exceeds 2, so the field is refused.
    if (n > XoMessage::kMaxReadLength || n > avail - 4) return nullptr;
    return *cursor + 4;
}

} // namespace

XoPool<XoMessage>* XoMessage::getMessagePool() noexcept {
    // Acquire pairs with the release store in setMessagePool: a thread that sees the pointer also
    // sees the pool contents written before it was set.
    return g_messagePool.load(std::memory_order_acquire);
}
void XoMessage::setMessagePool(XoPool<XoMessage>* p) noexcept {
    g_messagePool.store(p, std::memory_order_release);
}
XoPool<XoMemory>* XoMessage::getPayloadPool() noexcept {
    return g_payloadPool.load(std::memory_order_acquire);
}
void XoMessage::setPayloadPool(XoPool<XoMemory>* p) noexcept {
    g_payloadPool.store(p, std::memory_order_release);
}

XoMessage::XoMessage(uint32_t payloadCapacity, XoPool<XoMessage>* owner)
    : pool(owner), reuseCount(0) {
    init(payloadCapacity);
    if (pool) addRef();
}

XoMessage::~XoMessage() = default;

int32_t XoMessage::release() {
    // The strip function lets go of the payload and both attachments, so an idle message keeps
    // none of them alive. The attachments and the mark must be cleared here because init does not
    // touch them; header and flags can wait for the next reset.
    return xoReleasePooled(this, &refCount, pool, reuseCount, &XoPool<XoMessage>::recycleMessage,
                           [](XoMessage* m) {
                               m->payload = nullptr;
                               m->secondAttachment = nullptr;
                               m->firstAttachment = nullptr;
                               m->mark = 0;
                           });
}

int XoMessage::init(uint32_t capacity) {
    uint32_t size = roundCapacity(capacity);
    if (size == 0) throw XoOutOfMemory();
    // The block is replaced, not cleared, so a shallow clone that still shares the old one keeps
    // its content. An exception here leaves the header and flags as they were.
    payload = XoMemoryPtr(size, getPayloadPool()); // a new or prepared block: length and mark 0
    std::memset(header, 0, sizeof header);
    flagC = 0;
    flagD = 0;
    filterFlag = 0;
    return 0;
}

int XoMessage::reset(uint32_t capacity) {
    poolNext = nullptr;
    return init(capacity);
}

void XoMessage::setSize(uint32_t size, bool alsoLength) {
    zym::Message::setSize(header, size);
    if (!alsoLength || !payload) return;
    uint32_t capacity = payload->getCapacity();
    // The header already holds the requested size and keeps it; only the payload length is cut.
    // Size may therefore exceed length afterwards, which appendNul and clone allow for.
    if (size > capacity) {
        xoReportAssert(__FILE__, __LINE__);
        size = capacity;
    }
    payload->setLength(size);
}

bool XoMessage::reservePayload(uint32_t n) {
    uint32_t need = roundCapacity(n);
    if (need == 0) return false;
    // A block that is large enough is left alone, so this call never shrinks the payload.
    if (payload && payload->getCapacity() >= need) return true;
    if (!payload) {
        payload = new (std::nothrow) XoMemory();
        if (!payload) return false;
    }
    return payload->resize(need, false);
}

bool XoMessage::resize(uint32_t n) {
    uint32_t capacity = roundCapacity(n);
    if (capacity == 0) return false;
    if (!payload) {
        payload = new (std::nothrow) XoMemory();
        if (!payload) return false;
    }
    if (capacity == payload->getCapacity()) return true;
    if (!payload->resize(capacity, true)) return false;
    if (payload->getLength() > capacity) payload->setLength(capacity);
    return true;
}

bool XoMessage::setLength(uint32_t n) {
    uint32_t capacity = getPayloadCapacity();
    if (!payload || capacity < n) {
        // Grow at least twofold so that field-by-field appends stay linear.
        uint32_t target = n;
        // The bound keeps capacity * 2 within 32 bits. For capacity 4 and n = 5 the target is 8,
        // which resize rounds to 12.
        if (capacity < 0x7FFFFFF0u && capacity * 2 > target) target = capacity * 2;
        // When the doubled block cannot be had, the exact size is tried before giving up.
        if (!resize(target) && (target == n || !resize(n))) return false;
    }
    setSize(n, true);
    return true;
}

uint8_t* XoMessage::grow(uint32_t n) {
    uint32_t old = getSize();
    if (n > 0xFFFFFFFFu - old) return nullptr;
    if (!setLength(old + n)) return nullptr;
    // The data pointer is read after setLength because resizing may move the block; a pointer
    // taken earlier could dangle.
    return payload->getData() + old;
}

bool XoMessage::append(const void* bytes, uint32_t n) {
    uint8_t* at = grow(n);
    if (!at) return false;
    // The guard lets callers pass a null pointer with n = 0. The source must not lie in this
    // payload, since grow may have moved it.
    if (n) std::memcpy(at, bytes, n);
    return true;
}

bool XoMessage::appendU8(uint8_t v) {
    uint8_t* at = grow(1);
    if (!at) return false;
    *at = v;
    return true;
}

bool XoMessage::appendU16(uint16_t v) {
    uint8_t* at = grow(2);
    if (!at) return false;
    putBigEndian(at, v, 2);
    return true;
}

bool XoMessage::appendU32(uint32_t v) {
    uint8_t* at = grow(4);
    if (!at) return false;
    putBigEndian(at, v, 4);
    return true;
}

bool XoMessage::appendU64(uint64_t v) {
    uint8_t* at = grow(8);
    if (!at) return false;
    putBigEndian(at, v, 8);
    return true;
}

bool XoMessage::appendString(const XoString& text) {
    XoUtf8String utf8 = text.toUtf8();
    uint32_t n = static_cast<uint32_t>(utf8.length());
    uint8_t* at = grow(4 + n);
    if (!at) return false;
    putBigEndian(at, n, 4);
    std::memcpy(at + 4, utf8.c_str(), n);
    return true;
}

bool XoMessage::appendBuffer(const XoBuffer& buffer) {
    uint32_t n = buffer.size();
    // 0xFFFFFFFB is the largest n for which 4 + n still fits 32 bits.
    if (n > 0xFFFFFFFBu) return false;
    uint8_t* at = grow(4 + n);
    if (!at) return false;
    putBigEndian(at, n, 4);
    if (n) std::memcpy(at + 4, buffer.readPtr(), n);
    return true;
}

bool XoMessage::appendUrlEncoded(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    if (!text) return true;
    char local[256];
    uint32_t pending = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            local[pending++] = static_cast<char>(c);
        } else if (c == ' ') {
            local[pending++] = '+';
        } else {
            local[pending++] = '%';
            local[pending++] = kHex[c >> 4];
            local[pending++] = kHex[c & 0xf];
        }
        // One input byte adds at most three characters and the loop goes on with at most 250
        // pending, so no more than 253 of the 256 bytes are used.
        if (pending > 250) {
            if (!append(local, pending)) return false;
            pending = 0;
        }
    }
    return pending == 0 || append(local, pending);
}

bool XoMessage::appendNul() {
    uint32_t size = getSize();
    // The size is checked against the length first, because a header size set alone may point
    // beyond the bytes present.
    if (size > 0 && size <= getLength() && payload->getData()[size - 1] == 0) return true;
    return appendU8(0);
}

XoMessagePtr XoMessage::clone(bool deep) const {
    uint32_t capacity = getPayloadCapacity();
    XoPool<XoMessage>* from = pool ? pool : getMessagePool();
    XoMessagePtr copy(from ? from->newMessage(capacity) : new XoMessage(capacity, nullptr));
    if (!copy) return copy;
    std::memcpy(copy->header, header, sizeof header);
    copy->mark = mark;
    copy->filterFlag = filterFlag;
    if (!deep) {
        // Both messages now refer to one block, so a payload write through either shows in both.
        copy->payload = payload;
        return copy;
    }
    uint32_t size = getSize();
    // The new block is sized by the content, not by the old capacity: 5 bytes in a block of 20 are
    // copied into one of 8.
    uint32_t need = roundCapacity(size);
    if (need == 0) return nullptr;
    try {
        XoMemoryPtr block(need, getPayloadPool());
        if (block->getCapacity() < size) return nullptr;
        // Only bytes that exist in this payload are copied.
        uint32_t n = size < capacity ? size : capacity;
        if (n) std::memcpy(block->getData(), payload->getData(), n);
        uint32_t length = getLength();
        block->setLength(length < block->getCapacity() ? length : block->getCapacity());
        block->setAbortMark(0);
        copy->payload = std::move(block);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return copy;
}

XoString XoMessage::readString(const uint8_t** cursor, const uint8_t* end) {
    uint32_t n = 0;
    const uint8_t* bytes = lengthPrefixed(cursor, end, n);
    if (!bytes) return XoString();
    *cursor = bytes + n;
    return XoString(reinterpret_cast<const char*>(bytes), static_cast<int>(n));
}

XoBuffer XoMessage::readBuffer(const uint8_t** cursor, const uint8_t* end) {
    uint32_t n = 0;
    const uint8_t* bytes = lengthPrefixed(cursor, end, n);
    if (!bytes) return XoBuffer();
    *cursor = bytes + n;
    // The cursor has already passed the length field, which tells a valid empty buffer from a
    // refused one.
    if (n == 0) return XoBuffer();
    XoBuffer out(n, nullptr);
    out.append(bytes, n);
    return out;
}

XoMessagePtr::XoMessagePtr() : XoPtr<XoMessage>() {
    XoPool<XoMessage>* pool = XoMessage::getMessagePool();
    reset(pool ? pool->newMessage(XoMessage::kDefaultCapacity)
               : new XoMessage(XoMessage::kDefaultCapacity, nullptr));
}
