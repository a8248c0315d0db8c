#pragma once
#include "core/SingleMessage.h"

#include <cstdint>
#include <vector>

namespace zym {

class CompositeMessage;
using CompositeMessagePtr = XoPtr<CompositeMessage>;

// One tag of an aggregate message: a message whose payload is a view of the tag's data
// bytes in the composite's block. Its reference count is its composite's.
class SubMessage : public SingleMessage {
public:
    int32_t getRefCount() const override;
    int32_t addRef() override;
    int32_t release() override;

    uint32_t getTagOffset() const noexcept { return tagOffset; }
    uint32_t getIndex() const noexcept { return index; }
    CompositeMessage* getParent() const noexcept { return parent; }
    // Audio with data: first byte AND 0xf0; video with data: first byte AND 0x0f; else 0.
    uint8_t getCodec() const noexcept;

private:
    friend class CompositeMessage;
    SubMessage(CompositeMessage* parent, uint32_t index, uint32_t tagOffset,
               const uint8_t* tagHeader, const XoMemoryPtr& view);
    ~SubMessage() override;

    CompositeMessage* parent;
    uint32_t tagOffset;
    uint32_t index;
};

// An aggregate message (type 22) presented as a list of its FLV tags (11-byte header,
// data, 4-byte size of the tag) without copying: each tag is a SubMessage over the
// composite's block, and ranges of tags can be cut out as further composites sharing the
// same bytes. A tag whose header or data would run past the payload ends the list.
class CompositeMessage : public Message {
public:
    static constexpr uint32_t kTagHeaderSize = 11;
    static constexpr uint32_t kTagTrailerSize = 4;

    // A view of length bytes at data, keeping the owning block alive.
    class ProxyMemory : public XoMemory {
    public:
        ProxyMemory(const XoMemoryPtr& owner, uint8_t* data, uint32_t length);
        ~ProxyMemory() override;

    private:
        XoMemoryPtr owner;
    };

    // A view of length bytes at offset within the owning block (clamped to the owner's
    // capacity).
    class PartialMemory : public XoMemory {
    public:
        PartialMemory(const XoMemoryPtr& owner, uint32_t offset, uint32_t length);
        ~PartialMemory() override;

    private:
        XoMemoryPtr owner;
    };

    // A composite over the payload of a type-22 message (shared, not copied).
    static CompositeMessagePtr create(const Message& message);

    // An owning composite over the first length bytes of payload.
    CompositeMessage(const XoMemoryPtr& payload, uint32_t length);
    // A range [first, end) of the owner's tags, whose bytes are the given view.
    CompositeMessage(CompositeMessage* parent, const XoMemoryPtr& view, uint32_t first,
                     uint32_t end);
    ~CompositeMessage() override;

    // The first tag's timestamp, 0xFFFFFFFF for an empty range.
    uint32_t getTimestamp() const override;
    bool isKeyFrame() const override { return false; }
    bool hasNoVideo() const override { return audioFormats != 0 && videoCodecs == 0; }
    bool isDisposableFrame() const override { return false; }
    // Adds the range's per-type counters; returns the number of tags added.
    uint64_t countByType(TypeCounters& counters) const override;

    // Cuts the range before the tag at position (an index of the owner's tag list within
    // [first, end]): a part that would be empty is null, a part that is the whole range
    // is this composite.
    void split(uint32_t position, CompositeMessagePtr& firstPart, CompositeMessagePtr& secondPart);
    // At the first tag whose timestamp is at least t (unsigned), or the end.
    void splitAtTime(uint32_t t, CompositeMessagePtr& firstPart, CompositeMessagePtr& secondPart);
    // At the n-th tag of the range, or the end.
    void splitAtCount(uint32_t n, CompositeMessagePtr& firstPart, CompositeMessagePtr& secondPart);
    // The parent's tags after / before this range; null without a parent or when there
    // are none.
    CompositeMessagePtr getFollowing();
    CompositeMessagePtr getPreceding();

    uint32_t getCount() const noexcept { return count; }
    uint16_t getAudioFormats() const noexcept { return audioFormats; }
    uint16_t getVideoCodecs() const noexcept { return videoCodecs; }
    uint32_t getDataFlags() const noexcept { return dataFlags; }
    uint32_t getFirst() const noexcept { return first; }
    uint32_t getEnd() const noexcept { return end; }
    CompositeMessage* getParent() const noexcept { return parent.get(); }
    // The counter of a type (0 above 23).
    uint64_t getTypeCount(uint32_t type) const noexcept {
        return type < counters.size() ? counters[type] : 0;
    }
    // The tag at an index of the owner's tag list (null outside this range).
    SubMessage* tagAt(uint32_t position) const noexcept;

private:
    void parse(const uint8_t* data, uint32_t length);
    void scan();
    uint32_t viewLength() const noexcept { return payload ? payload->getLength() : 0; }
    // Offset of a tag of the owner relative to this range's first tag.
    uint32_t relativeOffset(uint32_t position) const noexcept;

    uint16_t audioFormats = 0;
    uint16_t videoCodecs = 0;
    uint32_t dataFlags = 0;
    CompositeMessagePtr parent;
    CompositeMessage* owner; // the composite that owns the tags (this one or an ancestor)
    uint32_t first = 0;
    uint32_t end = 0;
    std::vector<SubMessage*> tags;
    uint32_t count = 0;
    TypeCounters counters{};
};

} // namespace zym
