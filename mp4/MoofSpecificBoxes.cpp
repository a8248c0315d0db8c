/*
 * Writes the box tree of a movie fragment, with each payload method passing its fields to a
 * PayloadWriter and returning the byte count. The flags decide which optional fields go out, so
 * flags, runs and entries have to be complete before the write. During the write the position of
 * the last duration field passes from run to track fragment, where a caller can find it
 * afterwards.
 */
#include "mp4/MoofSpecificBoxes.h"

namespace Quillet_New {

uint64_t MovieFragmentHeaderBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(sequenceNumber);
    return out.n;
}

uint64_t TrackFragmentHeaderBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(trackId);
    if (flags & kBaseDataOffset) out.u64(baseDataOffset);
    if (flags & kDescriptionIndex) out.u32(descriptionIndex);
    if (flags & kDefaultDuration) out.u32(defaultDuration);
    if (flags & kDefaultSize) out.u32(defaultSize);
    if (flags & kDefaultFlags) out.u32(defaultFlags);
    return out.n;
}

void TrackRunBox::setLastDuration(uint32_t duration) noexcept {
    if (!entries.empty()) entries.back().duration = duration;
}

uint64_t TrackRunBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(static_cast<uint32_t>(entries.size()));
    if (flags & kDataOffset) out.u32(static_cast<uint32_t>(dataOffset));
    if (flags & kFirstSampleFlags) out.u32(firstSampleFlags);
    for (const Entry& e : entries) {
        if (flags & kDuration) {
            // Each entry overwrites the position, so the last one stays; a pass without a stream
            // has no position to record.
            if (stream) lastDurationPosition_ = out.position();
            out.u32(e.duration);
        }
        if (flags & kSize) out.u32(e.size);
        if (flags & kFlags) out.u32(e.flags);
        if (flags & kCompositionOffset) out.u32(e.compositionOffset);
    }
    return out.n;
}

TrackRunBox* TrackFragmentBox::addRun(uint32_t flags) {
    runs_.push_back(std::make_unique<TrackRunBox>(flags));
    // The run lives on the heap, so this pointer stays valid when runs_ reallocates.
    lastRun_ = runs_.back().get();
    return lastRun_;
}

uint64_t TrackFragmentBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(tfhd);
    for (const auto& run : runs_) {
        out.box(*run);
        // An empty run leaves the position of the last entry written before it.
        if (stream && run->lastDurationPosition() >= 0)
            lastDurationPosition_ = run->lastDurationPosition();
    }
    return out.n;
}

MovieFragmentBox::MovieFragmentBox() : Box(fourCc("moof")) {
    for (uint32_t i = 0; i < 3; ++i)
        traf_[i].tfhd.trackId = i + 1;
}

uint64_t MovieFragmentBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(mfhd);
    uint32_t ordinal = 0;
    for (int i = 0; i < 3; ++i) {
        if (!present_[i]) continue;
        // Counts only the present ones: with audio alone its ordinal is 1 although its trackId is
        // 2.
        traf_[i].ordinal = ++ordinal;
        out.box(traf_[i]);
    }
    return out.n;
}

} // namespace Quillet_New
