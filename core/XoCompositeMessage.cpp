/*
 * Splits an aggregate message into its tags without copying their data, and cuts the result into
 * smaller composites. The root composite parses the payload once and owns the list of SubMessage
 * objects, each with a view into the shared block. A composite made by a split, or by getFollowing
 * or getPreceding, holds only a range [first, end) of the root's list and a partial view of its
 * parent's payload. Tag positions are therefore always indexes into the root's list, also in
 * nested parts. After a range is set, scan computes its counts and codec sets.
 */
#include "core/XoCompositeMessage.h"

#include "core/XoAssert.h"

#include <cstring>

namespace zym {

// ---- views ----

CompositeMessage::ProxyMemory::ProxyMemory(const XoMemoryPtr& block, uint8_t* bytes, uint32_t n)
    : XoMemory(bytes, n, nullptr), owner(block) {
    setLength(n);
}

// The bytes belong to the block held in owner. Clearing data and freeFn leaves the base destructor
// nothing to free.
CompositeMessage::ProxyMemory::~ProxyMemory() {
    data = nullptr;
    freeFn = nullptr;
}

CompositeMessage::PartialMemory::PartialMemory(const XoMemoryPtr& block, uint32_t offset,
                                               uint32_t n)
    : XoMemory(), owner(block) {
    uint32_t available = owner ? owner->getCapacity() : 0;
    // Comparing n with available - offset avoids the sum offset + n, which could wrap. With 100
    // bytes available, offset 90 and n 20 is reported and cut to 10, and offset 120 becomes an
    // empty view at 100.
    if (offset > available || n > available - offset) {
        xoReportAssert(__FILE__, __LINE__);
        if (offset > available) offset = available;
        if (n > available - offset) n = available - offset;
    }
    data = owner ? owner->getData() + offset : nullptr;
    capacity = n;
    setLength(n);
}

CompositeMessage::PartialMemory::~PartialMemory() {
    data = nullptr;
    freeFn = nullptr;
}

// ---- tags ----

SubMessage::SubMessage(CompositeMessage* owner, uint32_t position, uint32_t offset,
                       const uint8_t* tagHeader, const XoMemoryPtr& view)
    : parent(owner), tagOffset(offset), index(position) {
    std::memcpy(header, tagHeader, kHeaderSize);
    moveFilterBit();
    payload = view;
}

SubMessage::~SubMessage() = default;

// The reference count is that of the composite, so holding one tag keeps the composite and all its
// tags alive.
int32_t SubMessage::getRefCount() const {
    return parent->getRefCount();
}
int32_t SubMessage::addRef() {
    return parent->addRef();
}
int32_t SubMessage::release() {
    return parent->release();
}

// The audio format stays in the high four bits, so 0xAF gives 0xA0, while scan shifts it down to
// 10. A video byte 0x17 gives 7. An empty payload gives 0, as do other types.
uint8_t SubMessage::getCodec() const noexcept {
    if (getPayloadCapacity() == 0) return 0;
    switch (getType()) {
    case kAudio:
        return getPayloadData()[0] & 0xf0;
    case kVideo:
        return getPayloadData()[0] & 0x0f;
    default:
        return 0;
    }
}

// ---- composite ----

CompositeMessagePtr CompositeMessage::create(const Message& message) {
    if (message.getType() != kAggregate) xoReportAssert(__FILE__, __LINE__);
    return CompositeMessagePtr(new CompositeMessage(message.getPayload(), message.getLength()));
}

CompositeMessage::CompositeMessage(const XoMemoryPtr& block, uint32_t length) : owner(this) {
    if (!block) xoReportAssert(__FILE__, __LINE__);
    payload = block;
    if (payload) {
        // The length comes from the message and may exceed the block; cutting it here keeps parse
        // inside the memory.
        if (length > payload->getCapacity()) {
            xoReportAssert(__FILE__, __LINE__);
            length = payload->getCapacity();
        }
        payload->setLength(length);
    } else {
        length = 0;
    }
    // A constructor that throws does not get its destructor run, so the tags created so far have
    // to be deleted here.
    try {
        parse(payload ? payload->getData() : nullptr, length);
    } catch (...) {
        for (SubMessage* tag : tags)
            delete tag;
        throw;
    }
    if (tags.empty()) xoReportAssert(__FILE__, __LINE__);
}

// Refers to the root's tags instead of parsing again. The range is clamped to the list, and an
// empty one is reported but still gives a usable object.
CompositeMessage::CompositeMessage(CompositeMessage* from, const XoMemoryPtr& view,
                                   uint32_t firstTag, uint32_t endTag)
    : parent(from), owner(from->owner), first(firstTag), end(endTag) {
    payload = view;
    uint32_t tagCount = static_cast<uint32_t>(owner->tags.size());
    if (end > tagCount) end = tagCount;
    if (first > end) first = end;
    if (first == end) xoReportAssert(__FILE__, __LINE__);
    header[0] = kAggregate;
    setSize(header, viewLength());
    // Bytes 4 to 7 hold the timestamp, so a part carries the time of its own first tag, not that
    // of the whole aggregate.
    if (first < end) std::memcpy(header + 4, owner->tags[first]->getHeader() + 4, 4);
    scan();
}

CompositeMessage::~CompositeMessage() {
    // Only the root, which has no parent, owns the tags; a part just borrows them.
    if (!parent)
        for (SubMessage* tag : tags)
            delete tag;
}

void CompositeMessage::parse(const uint8_t* bytes, uint32_t length) {
    std::memset(header, 0, sizeof header);
    header[0] = kAggregate;
    setSize(header, length);
    if (length >= kTagHeaderSize) std::memcpy(header + 4, bytes + 4, 4);
    // Kept in 64 bits so that adding size, header and trailer cannot wrap. If the last tag lacks
    // its trailer, the offset merely passes length and the loop ends with that tag accepted.
    uint64_t offset = 0;
    uint32_t position = 0;
    while (offset < length) {
        uint32_t left = length - static_cast<uint32_t>(offset);
        if (left < kTagHeaderSize) {
            xoReportAssert(__FILE__, __LINE__);
            break;
        }
        const uint8_t* tag = bytes + offset;
        uint32_t size = read24(tag + 1);
        // The subtraction cannot wrap, because left was just found to be at least a full header.
        if (size > left - kTagHeaderSize) {
            // The tag's data would run past the payload: the list ends before it.
            xoReportAssert(__FILE__, __LINE__);
            break;
        }
        XoMemoryPtr view(
            new ProxyMemory(payload, const_cast<uint8_t*>(tag) + kTagHeaderSize, size));
        // Growing the list first, to 8, 16, 32 and so on, means push_back does not have to
        // allocate. If it failed there, the new SubMessage would not be in the list and would
        // leak.
        if (tags.size() == tags.capacity()) tags.reserve(tags.empty() ? 8 : 2 * tags.size());
        tags.push_back(new SubMessage(this, position, static_cast<uint32_t>(offset), tag, view));
        ++position;
        offset += uint64_t(size) + kTagHeaderSize + kTagTrailerSize;
    }
    first = 0;
    end = static_cast<uint32_t>(tags.size());
    scan();
}

void CompositeMessage::scan() {
    count = 0;
    audioFormats = videoCodecs = 0;
    dataFlags = 0;
    counters.fill(0);
    for (uint32_t i = first; i < end; ++i) {
        const SubMessage* tag = owner->tags[i];
        ++count;
        unsigned index = tag->getTypeByte() & kCounterMask;
        // A type beyond the array is missing from counters but still included in count.
        if (index < counters.size()) ++counters[index];
        bool hasData = tag->getPayloadCapacity() > 0;
        switch (tag->getType()) {
        case kAudio:
            // One bit for each format: a first byte of 0xAF sets bit 10. A tag without data sets
            // bit 0, the same as format 0.
            audioFormats |= uint16_t(1u << (hasData ? tag->getPayloadData()[0] >> 4 : 0));
            break;
        case kVideo:
            videoCodecs |= uint16_t(1u << (hasData ? tag->getPayloadData()[0] & 0x0f : 0));
            break;
        case kAmf3Data:
            dataFlags |= 2;
            break;
        case kAmf0Data:
            dataFlags |= 1;
            break;
        default:
            break;
        }
    }
}

uint32_t CompositeMessage::getTimestamp() const {
    return first < end ? owner->tags[first]->getTimestamp() : 0xFFFFFFFFu;
}

// Adds to out instead of overwriting it, so totals can be gathered over several composites; the
// caller clears it first.
uint64_t CompositeMessage::countByType(TypeCounters& out) const {
    for (size_t i = 0; i < out.size(); ++i)
        out[i] += counters[i];
    return count;
}

SubMessage* CompositeMessage::tagAt(uint32_t position) const noexcept {
    return position >= first && position < end ? owner->tags[position] : nullptr;
}

// Gives the byte distance from the start of this composite's payload. The position is not checked,
// so callers pass only indexes of existing tags.
uint32_t CompositeMessage::relativeOffset(uint32_t position) const noexcept {
    return owner->tags[position]->getTagOffset() - owner->tags[first]->getTagOffset();
}

void CompositeMessage::split(uint32_t position, CompositeMessagePtr& firstPart,
                             CompositeMessagePtr& secondPart) {
    // At either edge nothing is cut: one part is this composite itself and the other is null.
    if (position <= first) {
        firstPart = nullptr;
        secondPart = this;
        return;
    }
    if (position >= end) {
        firstPart = this;
        secondPart = nullptr;
        return;
    }
    // If the first tag starts at offset 100 of the root's payload and the tag at position starts
    // at 180, the cut is at 80 in this view.
    uint32_t cut = relativeOffset(position);
    uint32_t length = viewLength();
    if (cut > length) cut = length;
    XoMemoryPtr head(new PartialMemory(payload, 0, cut));
    XoMemoryPtr tail(new PartialMemory(payload, cut, length - cut));
    firstPart = new CompositeMessage(this, head, first, position);
    secondPart = new CompositeMessage(this, tail, position, end);
}

void CompositeMessage::splitAtTime(uint32_t t, CompositeMessagePtr& firstPart,
                                   CompositeMessagePtr& secondPart) {
    uint32_t position = first;
    // Stops at the first tag not earlier than t and looks no further. With times 0, 40, 80 and t =
    // 40, the first part holds only the tag at 0.
    while (position < end && owner->tags[position]->getTimestamp() < t)
        ++position;
    split(position, firstPart, secondPart);
}

void CompositeMessage::splitAtCount(uint32_t n, CompositeMessagePtr& firstPart,
                                    CompositeMessagePtr& secondPart) {
    // n counts from this part's start, so it is shifted by first. Comparing with count beforehand
    // keeps the sum within the range.
    split(n < count ? first + n : end, firstPart, secondPart);
}

CompositeMessagePtr CompositeMessage::getFollowing() {
    if (!parent) return nullptr;
    // A part that reaches its parent's end has to look one level up. Split a root of 10 tags at 4
    // and its head at 2: after [2,4) comes [4,10), found through the head, but after [0,2) comes
    // only [2,4).
    if (end >= parent->end) return parent->getFollowing();
    uint32_t offset = parent->relativeOffset(end);
    uint32_t length = parent->viewLength();
    if (offset > length) offset = length;
    XoMemoryPtr view(new PartialMemory(parent->payload, offset, length - offset));
    return CompositeMessagePtr(new CompositeMessage(parent.get(), view, end, parent->end));
}

// Mirrors getFollowing: the result runs from the parent's first tag up to this part, and a part at
// the parent's start asks the parent.
CompositeMessagePtr CompositeMessage::getPreceding() {
    if (!parent) return nullptr;
    if (first <= parent->first) return parent->getPreceding();
    uint32_t length = parent->relativeOffset(first);
    XoMemoryPtr view(new PartialMemory(parent->payload, 0, length));
    return CompositeMessagePtr(new CompositeMessage(parent.get(), view, parent->first, first));
}

} // namespace zym
