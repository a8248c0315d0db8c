#pragma once
#include "mp4/QuilletBoxes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// The boxes of one recorded fragment: moof with its mfhd and one traf per track kind, each
// with a tfhd and the runs flushed in the fragment.
namespace Quillet_New {

class MovieFragmentHeaderBox : public FullBox {
public:
    MovieFragmentHeaderBox() noexcept : FullBox(fourCc("mfhd"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint32_t sequenceNumber = 0;
};

class TrackFragmentHeaderBox : public FullBox {
public:
    static constexpr uint32_t kBaseDataOffset = 0x000001;
    static constexpr uint32_t kDescriptionIndex = 0x000002;
    static constexpr uint32_t kDefaultDuration = 0x000008;
    static constexpr uint32_t kDefaultSize = 0x000010;
    static constexpr uint32_t kDefaultFlags = 0x000020;

    TrackFragmentHeaderBox() noexcept : FullBox(fourCc("tfhd"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint32_t trackId = 0;
    uint64_t baseDataOffset = 0;
    uint32_t descriptionIndex = 0;
    uint32_t defaultDuration = 0;
    uint32_t defaultSize = 0;
    uint32_t defaultFlags = 0;
};

class TrackRunBox : public FullBox {
public:
    static constexpr uint32_t kDataOffset = 0x000001;
    static constexpr uint32_t kFirstSampleFlags = 0x000004;
    static constexpr uint32_t kDuration = 0x000100;
    static constexpr uint32_t kSize = 0x000200;
    static constexpr uint32_t kFlags = 0x000400;
    static constexpr uint32_t kCompositionOffset = 0x000800;
    // Flags of the recorder's runs.
    static constexpr uint32_t kAvcVideoRun = 0x000F01;
    static constexpr uint32_t kVideoRun = 0x000701;
    static constexpr uint32_t kAudioRun = 0x000301;

    struct Entry {
        uint32_t duration;
        uint32_t size;
        uint32_t flags;
        uint32_t compositionOffset;
    };

    explicit TrackRunBox(uint32_t flags) noexcept : FullBox(fourCc("trun"), flags) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    void addEntry(uint32_t duration, uint32_t size, uint32_t sampleFlags,
                  uint32_t compositionOffset) {
        entries.push_back({duration, size, sampleFlags, compositionOffset});
    }
    // Replaces the last entry's duration in memory (nothing for an empty run).
    void setLastDuration(uint32_t duration) noexcept;
    // The file position of the last duration field written, -1 until written.
    int64_t lastDurationPosition() const noexcept { return lastDurationPosition_; }

    int32_t dataOffset = 0;
    uint32_t firstSampleFlags = 0;
    std::vector<Entry> entries;

private:
    int64_t lastDurationPosition_ = -1;
};

class TrackFragmentBox : public Box {
public:
    TrackFragmentBox() noexcept : Box(fourCc("traf")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    // A new run with the flags, appended and made the last run; owned by the traf.
    TrackRunBox* addRun(uint32_t flags);
    TrackRunBox* lastRun() const noexcept { return lastRun_; }
    const std::vector<std::unique_ptr<TrackRunBox>>& runs() const noexcept { return runs_; }
    // Position of the duration field of the last entry that its runs wrote, -1 until one
    // was written.
    int64_t lastDurationPosition() const noexcept { return lastDurationPosition_; }

    TrackFragmentHeaderBox tfhd;
    uint32_t ordinal = 0; // 1-based place within the moof when written

private:
    std::vector<std::unique_ptr<TrackRunBox>> runs_;
    TrackRunBox* lastRun_ = nullptr;
    int64_t lastDurationPosition_ = -1;
};

class MovieFragmentBox : public Box {
public:
    MovieFragmentBox();
    uint64_t writePayload(IVWriteStream* stream) override;
    TrackFragmentBox& traf(TrackKind kind) noexcept { return traf_[kind]; }
    void setPresent(TrackKind kind, bool on = true) noexcept { present_[kind] = on ? 1 : 0; }
    bool isPresent(TrackKind kind) const noexcept { return present_[kind] != 0; }

    MovieFragmentHeaderBox mfhd;

private:
    std::array<TrackFragmentBox, 3> traf_;
    std::array<uint8_t, 3> present_{};
};

} // namespace Quillet_New
