#pragma once
#include "mp4/BoxHeader.h"
#include "mp4/ChunkedList.h"
#include "mp4/PagedTable.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace zym::mp4 {

class Mp4BoxParser;

// Fields of the content-protection information boxes.
struct ProtectionInfo {
    bool selectiveEncryption = false; // adaf
    uint8_t headerVersion = 0;        // ahdr
    uint32_t headerFlags = 0;         // ahdr, 24 bits
    uint8_t parameterVersion = 0;     // aprm
    std::string encryptionAlgorithm;  // aeib
    uint8_t keyLength = 0;            // aeib
    uint8_t ivLength = 0;             // adaf
    std::string license;              // aps
    std::string policy;
    std::string edcData;
    std::string domain;
    std::string signatureFormat; // asig
    std::string signature;
    uint32_t originalFormat = 0; // frma
};

// One sample description.
struct SampleEntry {
    // A font of a timed-text description.
    struct FontRecord {
        uint32_t fontId = 0;
        char name[256] = {}; // NUL-terminated
    };
    static_assert(sizeof(FontRecord) == 260);

    explicit SampleEntry(uint32_t format = 0) : format(format) {}

    uint32_t format = 0;
    uint32_t channels = 0;   // audio: channel count, then the AAC channel configuration
    uint32_t sampleSize = 0; // audio: bits per sample
    double sampleRate = 0;   // audio: samples per second
    int32_t width = 0;       // video: display size after the track matrix
    int32_t height = 0;
    int64_t configurationOffset = 0; // file offset of the decoder configuration bytes
    uint32_t configurationSize = 0;
    std::shared_ptr<uint8_t[]> configuration; // a copy of them
    // tx3g only.
    uint32_t displayFlags = 0;
    uint32_t horizontalJustification = 0;
    uint32_t verticalJustification = 0;
    uint32_t backgroundColour = 0;
    uint32_t textBoxTop = 0;
    uint32_t textBoxLeft = 0;
    uint32_t textBoxRight = 0;
    uint32_t textBoxBottom = 0;
    uint32_t styleStartChar = 0;
    uint32_t styleEndChar = 0;
    uint32_t styleFontId = 0;
    uint32_t faceStyleFlags = 0;
    uint32_t fontSize = 0;
    uint32_t textColour = 0;
    uint32_t fontCount = 0;
    std::shared_ptr<FontRecord[]> fonts;
};

// An edit list, shared by a track and its copies.
struct EditList {
    struct Entry {
        uint64_t segmentDuration = 0; // movie timescale
        int64_t mediaTime = 0;        // media timescale; -1 marks an empty edit
        int32_t mediaRate = 0;        // 16.16 fixed point
    };
    int64_t elstStart = 0;   // offset of the elst box
    int64_t editReserve = 0; // size of a free or skip box after the entries less 8, else 0
    std::vector<Entry> entries;
};

// One trun: the per-sample arrays are present (sampleCount long) only when the run's
// flags carry them, else empty.
struct TrackRun {
    uint32_t dataOffset = 0; // as stored
    uint32_t sampleCount = 0;
    bool hasDataOffset = false;
    bool hasFirstSampleFlags = false;
    uint32_t firstSampleFlags = 0; // the flags of sample 0 when hasFirstSampleFlags
    std::vector<uint32_t> durations;
    std::vector<uint32_t> sizes;
    std::vector<uint16_t> flags; // the upper half of each sample-flags word
    std::vector<uint32_t> compositionOffsets;

    // The sample-flags word of sample i (below sampleCount): its own flags when the run
    // carries them, the first-sample flags for sample 0, else the fragment's default.
    uint32_t sampleFlags(uint32_t i, uint32_t defaultFlags) const noexcept {
        if (i < flags.size()) return uint32_t{flags[i]} << 16;
        if (i == 0 && hasFirstSampleFlags) return firstSampleFlags;
        return defaultFlags;
    }

    // Bytes charged for the run's arrays.
    uint64_t arrayBytes() const noexcept {
        return 4 * (uint64_t{durations.size()} + sizes.size() + compositionOffsets.size()) +
               2 * uint64_t{flags.size()};
    }
};

// The runs of a fragment while it is loaded. One pointer in the fragment's record, which a
// long file holds for each of its fragments; the runs themselves on the heap. Copies copy
// the runs.
class RunList {
public:
    RunList() = default;
    RunList(const RunList& other)
        : runs_(other.empty() ? nullptr : std::make_unique<std::vector<TrackRun>>(*other.runs_)) {}
    RunList(RunList&&) noexcept = default;
    RunList& operator=(const RunList& other) {
        if (this != &other) *this = RunList(other);
        return *this;
    }
    RunList& operator=(RunList&&) noexcept = default;
    RunList& operator=(std::initializer_list<TrackRun> runs) {
        runs_ = runs.size() == 0 ? nullptr : std::make_unique<std::vector<TrackRun>>(runs);
        return *this;
    }

    size_t size() const noexcept { return runs_ ? runs_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    TrackRun& operator[](size_t i) noexcept { return (*runs_)[i]; }
    const TrackRun& operator[](size_t i) const noexcept { return (*runs_)[i]; }
    TrackRun& back() noexcept { return runs_->back(); }
    TrackRun* begin() noexcept { return runs_ ? runs_->data() : nullptr; }
    TrackRun* end() noexcept { return begin() + size(); }
    const TrackRun* begin() const noexcept { return runs_ ? runs_->data() : nullptr; }
    const TrackRun* end() const noexcept { return begin() + size(); }

    TrackRun& emplace_back() {
        if (!runs_) runs_ = std::make_unique<std::vector<TrackRun>>();
        return runs_->emplace_back();
    }
    // Frees the runs.
    void clear() noexcept { runs_.reset(); }

private:
    std::unique_ptr<std::vector<TrackRun>> runs_;
};

// One traf. A long file holds one per track and fragment for its whole life: the record
// keeps where its boxes lie and what its tfhd said, and its runs only while loaded.
struct TrackFragment {
    // From tfhd, else the start of the enclosing moof (fixed when the traf is first read).
    uint64_t baseDataOffset = 0;
    int64_t firstChildOffset = 0;   // first byte inside the traf
    int64_t end = 0;                // first byte after the traf
    Mp4BoxParser* parser = nullptr; // that read it; not owned
    RunList runs;
    uint32_t descriptionIndex = 0;
    uint32_t defaultDuration = 0;
    uint32_t defaultSize = 0;
    uint32_t defaultFlags = 0;
    bool loaded = false;

    // Reads the fragment's tfhd and trun boxes through its parser, once.
    void loadRuns();
};

// One asset box or ilst value.
struct MetadataTag {
    static constexpr uint32_t kText = 1;
    static constexpr uint32_t kInteger = 21;
    static constexpr uint32_t kImageJpeg = 13;
    static constexpr uint32_t kImagePng = 14;

    uint32_t boxType = 0;  // the asset box type or the ilst item type
    uint32_t dataType = 0; // 1 text, 0 or 21 integers, 13 or 14 image bytes
    std::vector<uint32_t> integers;
    std::string text;
    std::vector<uint8_t> binary;
    uint16_t language = 0; // asset boxes only

    uint64_t memoryBytes() const noexcept {
        return sizeof(MetadataTag) + 4 * uint64_t{integers.size()} + text.size() + binary.size();
    }
};

// One chpl entry.
struct Chapter {
    uint64_t startTime = 0; // as stored
    char title[256] = {};   // up to 255 bytes and a NUL
};

// One track of a parsed file. Copying shares the table pages and the edit list and copies
// everything else.
struct Mp4Track {
    bool video = false;
    bool audio = false;
    bool text = false;
    bool data = false;
    bool described = false;
    bool growing = false; // set only by the recording writer
    int32_t matrixA = 0x10000;
    int32_t matrixB = 0;
    int32_t matrixC = 0;
    int32_t matrixD = 0x10000;
    ProtectionInfo protection;
    std::vector<SampleEntry> descriptions;
    int64_t stsdStart = 0;
    int64_t descriptionReserve = 0;
    int64_t mdhdStart = 0;
    int64_t tkhdStart = 0;
    PagedTable<SampleToChunk> stsc;
    PagedTable<uint32_t> stsz;
    PagedTable<int64_t> stco; // stco or co64
    PagedTable<TimeToSample> stts;
    PagedTable<CompositionOffset> ctts;
    PagedTable<uint32_t> stss;
    PagedTable<uint8_t> sdtp;
    std::shared_ptr<EditList> editList;
    uint64_t lastSampleDuration = 0;
    bool needsTables = true;
    uint32_t mediaTimescale = 0;
    uint64_t mediaDuration = 0;
    uint16_t language = 0; // packed ISO 639-2/T
    uint32_t sampleCounter = 0;
    uint64_t counterDuration = 0; // media units of the samples counted, kept with the counter
    uint32_t trackId = 0;
    uint32_t constantSampleSize = 0;
    uint32_t defaultDescriptionIndex = 0; // from trex
    uint32_t defaultDuration = 0;
    uint32_t defaultSize = 0;
    uint32_t defaultFlags = 0;
    ChunkedList<TrackFragment> fragments;

    // Bytes charged for the track: the record, its descriptions with their fonts, its
    // fragments with their runs. Table pages are not included.
    uint64_t memoryUsage() const noexcept;
    // Bytes of table entries loaded in the seven tables.
    uint64_t tableBytes() const noexcept;
    // Releases that page in every table that has it; tables with fewer pages are left
    // alone.
    void releaseTablePage(uint32_t page);
};

} // namespace zym::mp4
