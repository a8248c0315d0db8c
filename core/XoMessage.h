#pragma once
#include "core/SingleMessage.h"
#include "core/XoBuffer.h"
#include "core/XoString.h"

#include <cstdint>

template <class T> class XoPool;
class XoMessagePtr;

// The concrete message that the program creates: payload writers and readers, header
// setters, an owning pool and the pool's recycling.
//
// Payload blocks are a multiple of 4 bytes, always larger than asked:
// (capacity AND NOT 3) + 4, so 0 gives 4 and 256 gives 260.
class XoMessage : public zym::SingleMessage {
public:
    static constexpr uint32_t kDefaultCapacity = 256;
    // Longest text or buffer that readString and readBuffer accept.
    static constexpr uint32_t kMaxReadLength = 0x1000000;

    // A message with a new payload of payloadCapacity (rounded); with a pool it holds
    // the pool's reference (count 1).
    XoMessage(uint32_t payloadCapacity, XoPool<XoMessage>* pool);
    ~XoMessage() override;

    // At the fall to 1 with a pool, the message is stripped and recycled.
    int32_t release() override;

    // A new payload of capacity (rounded), header zeroed, flags C, D and the filter
    // flag cleared. Throws XoOutOfMemory when the rounded size does not fit 32 bits.
    int init(uint32_t capacity);
    // Clears the pool link, then init.
    int reset(uint32_t capacity);

    // (n AND NOT 3) + 4, or 0 when that does not fit 32 bits.
    static uint32_t roundCapacity(uint32_t n) noexcept {
        return n >= 0xFFFFFFFCu ? 0 : (n & ~3u) + 4;
    }

    // ---- header ----
    // Writes the 24-bit size; with alsoLength stores it as the payload length too (at
    // most the payload capacity).
    void setSize(uint32_t size, bool alsoLength);
    void setTimestamp(uint32_t t) noexcept { zym::Message::setTimestamp(header, t); }
    void setStreamId(uint32_t id) noexcept { zym::Message::setStreamId(header, id); }

    // ---- payload writers (false when an allocation fails; nothing changes then) ----
    // Makes the payload hold at least roundCapacity(n) bytes; content not kept.
    bool reservePayload(uint32_t n);
    // Gives the payload exactly roundCapacity(n) bytes, keeping what fits.
    bool resize(uint32_t n);
    // Grows the payload when needed and sets the size and the length to n.
    bool setLength(uint32_t n);
    bool append(const void* bytes, uint32_t n);
    bool appendU8(uint8_t v);
    bool appendU16(uint16_t v);
    bool appendU32(uint32_t v);
    bool appendU64(uint64_t v);
    // The UTF-8 byte count (appendU32), then the bytes.
    bool appendString(const XoString& text);
    // The readable byte count of the buffer (appendU32), then the bytes.
    bool appendBuffer(const XoBuffer& buffer);
    // Letters and digits as they are, a space as "+", any other byte as "%XX".
    bool appendUrlEncoded(const char* text);
    // Appends a 0 byte unless the content already ends with one.
    bool appendNul();

    // A new message with this header, mark and filter flag; deep: its own copy of the
    // payload (null when it cannot be had), else the same payload block.
    XoMessagePtr clone(bool deep) const;

    // ---- readers over [*cursor, end) ----
    // A 32-bit big-endian length, then that many UTF-8 bytes. A length above 16 MiB or
    // above the bytes present gives the empty string and leaves the cursor.
    static XoString readString(const uint8_t** cursor, const uint8_t* end);
    // A 32-bit big-endian length n, then n bytes copied into a new block. A length above
    // 16 MiB or above the bytes present gives an empty buffer and leaves the cursor.
    static XoBuffer readBuffer(const uint8_t** cursor, const uint8_t* end);

    XoPool<XoMessage>* getPool() const noexcept { return pool; }
    uint32_t getReuseCount() const noexcept { return reuseCount; }

    // Process-wide pools (null unless set): messages for the default XoMessagePtr and
    // clone, payload blocks for init.
    static XoPool<XoMessage>* getMessagePool() noexcept;
    static void setMessagePool(XoPool<XoMessage>* pool) noexcept;
    static XoPool<XoMemory>* getPayloadPool() noexcept;
    static void setPayloadPool(XoPool<XoMemory>* pool) noexcept;

private:
    friend struct XoPoolTraits<XoMessage>;

    // Grows the content by n bytes; returns where they go, null on failure.
    uint8_t* grow(uint32_t n);

    XoPool<XoMessage>* pool;
    uint32_t reuseCount;
};

// Shared pointer to a message. The default constructor makes a new message of payload
// capacity 256 (from the process-wide message pool when one is set); use nullptr for
// an empty pointer.
class XoMessagePtr : public XoPtr<XoMessage> {
public:
    using XoPtr<XoMessage>::XoPtr;
    using XoPtr<XoMessage>::operator=;
    XoMessagePtr();
    XoMessagePtr(const XoMessagePtr& other) = default;
    XoMessagePtr(XoMessagePtr&& other) noexcept = default;
    XoMessagePtr& operator=(const XoMessagePtr& other) = default;
    XoMessagePtr& operator=(XoMessagePtr&& other) noexcept = default;
    XoMessagePtr(const XoPtr<XoMessage>& other) : XoPtr<XoMessage>(other) {}
    XoMessagePtr(XoPtr<XoMessage>&& other) noexcept : XoPtr<XoMessage>(std::move(other)) {}
};

template <> struct XoPoolTraits<XoMessage> {
    static uint64_t cost(const XoMessage* unit) noexcept {
        return uint64_t(unit->getPayloadCapacity()) + 112;
    }
    static uint64_t requestCost(uint32_t n) noexcept { return uint64_t(n) + 72; }
    static XoMessage* make(uint32_t n, XoPool<XoMessage>* pool) { return new XoMessage(n, pool); }
    static void prepare(XoMessage* unit, uint32_t n) { unit->reset(n); }
    static XoMessage*& next(XoMessage* unit) noexcept { return unit->poolNext; }
};
