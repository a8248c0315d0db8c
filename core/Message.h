#pragma once
#include "core/XoMemory.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"

#include <array>
#include <cstdint>

namespace zym::util::hidden {

// Base that removes copying.
class Noncopyable {
protected:
    Noncopyable() = default;
    ~Noncopyable() = default;
    Noncopyable(const Noncopyable&) = delete;
    Noncopyable& operator=(const Noncopyable&) = delete;
};

} // namespace zym::util::hidden

namespace zym {

// Per-type message counters, indexed by the type byte AND 0x1f; types 24 to 31 have none.
using TypeCounters = std::array<uint64_t, 24>;

// A message: an 11-byte tag header and a separate payload block.
//
// Header, multi-byte fields big-endian:
//   0     type byte: bits 0-4 the type, 0x20 the filter bit, 0x40 the reserved flag
//   1-3   payload size, 24 bits
//   4-6   timestamp bits 0-23
//   7     timestamp bits 24-31
//   8-10  message stream id, 24 bits
// Every type test compares the masked type, the type byte AND 0x5f. The header size is
// what the message declares; the payload block's length is how much is present so far.
class Message : public XoObject, private util::hidden::Noncopyable {
public:
    static constexpr int kHeaderSize = 11;
    static constexpr uint8_t kTypeMask = 0x5f;
    static constexpr uint8_t kFilterBit = 0x20;
    static constexpr uint8_t kReservedBit = 0x40;
    static constexpr uint8_t kCounterMask = 0x1f;

    enum Type : uint8_t {
        kAudio = 8,
        kVideo = 9,
        kAmf3Data = 15,
        kAmf3SharedObject = 16,
        kAmf3Command = 17,
        kAmf0Data = 18,
        kAmf0SharedObject = 19,
        kAmf0Command = 20,
        kAggregate = 22
    };

    // Media classes of getMediaClass.
    enum MediaClass : int { kAudioClass = 0, kVideoClass = 1, kDataClass = 2, kSharedClass = 3 };

    ~Message() override;

    // ---- raw 11-byte headers ----
    static uint8_t getType(const uint8_t* h) noexcept { return h[0] & kTypeMask; }
    static uint32_t getSize(const uint8_t* h) noexcept { return read24(h + 1); }
    static uint32_t getTimestamp(const uint8_t* h) noexcept {
        return (uint32_t(h[7]) << 24) | read24(h + 4);
    }
    static uint32_t getStreamId(const uint8_t* h) noexcept { return read24(h + 8); }
    static bool isCommand(const uint8_t* h) noexcept {
        uint8_t t = getType(h);
        return t == kAmf0Command || t == kAmf3Command;
    }
    // Replaces bits 0-4 and 6 of the type byte, keeping the filter bit and bit 7.
    static void setType(uint8_t* h, uint8_t t) noexcept {
        h[0] = static_cast<uint8_t>((h[0] & ~kTypeMask) | (t & kTypeMask));
    }
    static void setSize(uint8_t* h, uint32_t size) noexcept { write24(h + 1, size); }
    static void setTimestamp(uint8_t* h, uint32_t t) noexcept {
        write24(h + 4, t);
        h[7] = static_cast<uint8_t>(t >> 24);
    }
    static void setStreamId(uint8_t* h, uint32_t id) noexcept { write24(h + 8, id); }

    // ---- this message's header ----
    uint8_t* getHeader() noexcept { return header; }
    const uint8_t* getHeader() const noexcept { return header; }
    uint8_t getTypeByte() const noexcept { return header[0]; }
    uint8_t getType() const noexcept { return getType(header); }
    void setType(uint8_t t) noexcept { setType(header, t); }
    uint32_t getSize() const noexcept { return getSize(header); }
    uint32_t getStreamId() const noexcept { return getStreamId(header); }
    bool isCommand() const noexcept { return isCommand(header); }
    bool isSharedObject() const noexcept {
        uint8_t t = getType();
        return t == kAmf3SharedObject || t == kAmf0SharedObject;
    }
    int getMediaClass() const noexcept;
    bool getReservedFlag() const noexcept { return (header[0] & kReservedBit) != 0; }

    uint8_t getMark() const noexcept { return mark; }
    void setMark(uint8_t b) noexcept { mark = b; }
    uint8_t getFilterFlag() const noexcept { return filterFlag; }
    void setFilterFlag(uint8_t f) noexcept { filterFlag = f; }
    // Moves the filter bit of the type byte into the filter flag and clears it there.
    void moveFilterBit() noexcept {
        filterFlag = (header[0] & kFilterBit) ? 1 : 0;
        header[0] &= static_cast<uint8_t>(~kFilterBit);
    }

    // ---- payload ----
    const XoMemoryPtr& getPayload() const noexcept { return payload; }
    uint8_t* getPayloadData() const noexcept { return payload ? payload->getData() : nullptr; }
    uint32_t getPayloadCapacity() const noexcept { return payload ? payload->getCapacity() : 0; }
    // Bytes present in the payload block (atomic read); 0 without a block.
    uint32_t getLength() const noexcept { return payload ? payload->getLength() : 0; }

    // ---- virtual queries ----
    // The 32-bit timestamp: byte 7 is its most significant byte.
    virtual uint32_t getTimestamp() const;
    virtual bool isKeyFrame() const = 0;
    virtual bool hasNoVideo() const = 0;
    virtual bool isDisposableFrame() const = 0;
    // Adds this message to the per-type counters; returns the count it raised (0 when
    // the type has no counter).
    virtual uint64_t countByType(TypeCounters& counters) const = 0;

    static uint32_t read24(const uint8_t* p) noexcept {
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    }
    static void write24(uint8_t* p, uint32_t v) noexcept {
        p[0] = static_cast<uint8_t>(v >> 16);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v);
    }
    static uint32_t read32(const uint8_t* p) noexcept {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    static void write32(uint8_t* p, uint32_t v) noexcept {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }

protected:
    Message() noexcept;

    uint8_t header[kHeaderSize];
    XoMemoryPtr payload;
    uint8_t mark;
    uint8_t filterFlag;
};

using MessagePtr = XoPtr<Message>;

} // namespace zym
