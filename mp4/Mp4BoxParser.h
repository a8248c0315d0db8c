#pragma once
#include "core/XoString.h"
#include "mp4/BoxHeader.h"
#include "mp4/Mp4File.h"
#include "mp4/Mp4Settings.h"
#include "mp4/Mp4Track.h"
#include "mp4/StreamParseError.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zym::mp4 {

class Mp4BoxParser;

// Told what a parse reads, so that a pass over the file's messages can walk the fragments
// while they are read rather than read them again afterwards.
class IParseFollower {
public:
    virtual ~IParseFollower() = default;
    // A top-level box has been read. The parser's position and current track are restored
    // after the call, so the follower may load fragments.
    virtual void boxRead() = 0;
    // A box that may change what a pass walks (tracks, their descriptions, tables, edits,
    // fragment defaults, the movie timescale) is about to be read.
    virtual void modelChanging() = 0;
    // A traf of the track has been read and appended as its fragment index; hasSamples when
    // a run holds a sample. True when its runs should be kept for the pass.
    virtual bool fragmentRead(const Mp4Track& track, uint32_t index, bool hasSamples) = 0;
};

// Reads the box structure of an MP4 or F4V file into the track model and validates it on
// the way. Every read goes through the file reader; no size or count from the file is used
// before it is bounded by the box that holds it. Errors are thrown StreamParseErrors;
// warnings go through reportWarning. Used from one thread at a time.
class Mp4BoxParser {
public:
    // The most track records allocated, whatever the settings ask.
    static constexpr uint32_t kTrackArrayBound = 4096;
    // Deepest nesting of boxes read.
    static constexpr int kMaxDepth = 32;
    // Most timed-text font records held for one file.
    static constexpr uint32_t kMaxFontRecords = 65536;
    // Metadata caps: integers of one value, bytes of one text, bytes of one image or XMP
    // packet (and of all images of a file together), tags and chapters of a file.
    static constexpr uint32_t kMaxTagIntegers = 1024;
    static constexpr uint32_t kMaxTextBytes = 65535;
    static constexpr uint32_t kMaxDataBytes = 4194304;
    static constexpr uint32_t kMaxTags = 256;
    static constexpr uint32_t kMaxChapters = 1024;
    // Chapter start times of chpl count 100-ns units.
    static constexpr uint64_t kChapterUnitsPerSecond = 10000000;

    struct DownloadRate {
        uint32_t rate;
        uint32_t initialDelay;
    };

    Mp4BoxParser(const Mp4Settings& settings, Mp4File* file, void* owner);
    Mp4BoxParser(const Mp4BoxParser&) = delete;
    Mp4BoxParser& operator=(const Mp4BoxParser&) = delete;
    ~Mp4BoxParser();

    // Parses from the offset to the end of the file.
    void parse(int64_t offset);
    // Refuses a file that begins with "FLV" (error 26).
    void checkSignature();
    BoxHeader readBoxHeader(const BoxHeader& parent);
    void parseChildren(const BoxHeader& range);
    bool findChild(uint32_t type, const BoxHeader& range);
    void parseBox(const BoxHeader& box, const BoxHeader& parent);
    void warn(int32_t code, const XoString& argument = XoString());
    void reportWarning(const zym::streams::StreamParseError& error);

    // The record with the ID, made current; a new record when none has it. False (no
    // current track) for ID 0 and when a new record is needed but the array is full.
    bool selectTrack(uint32_t trackId);
    Mp4Track* findTrack(uint32_t trackId);
    bool isTrackComplete(const Mp4Track& track) const;
    std::vector<Mp4Track*> getPlayableTracks();
    bool addTrack(const Mp4Track& track);
    bool takeFreeSpace(int64_t size, int64_t& offset, int64_t& remainder);
    bool isAppendable() const;
    uint64_t getEditedDuration(const Mp4Track& track) const;
    uint32_t getMemoryUsage() const;

    uint64_t readUInt(int n) { return file_->readUInt(n); }
    void readVersionZero();
    uint32_t readEntryCount(bool allowZero);
    bool scanForType(uint32_t type, const BoxHeader& range);
    std::string readCString(uint32_t limit);
    void printVerbose(const char* text) const;

    // Reads a fragment's tfhd and trun boxes (TrackFragment::loadRuns); runs kept for a
    // follower since the traf was read are taken instead.
    void loadFragmentRuns(TrackFragment& fragment);

    // Reports what the following parses read to the follower (null: none). The runs kept
    // for it stay until dropKeptRuns.
    void follow(IParseFollower* follower) noexcept { follower_ = follower; }
    void dropKeptRuns() noexcept { kept_.clear(); }
    // Most fragments whose runs are kept for a follower.
    static constexpr size_t kKeptFragments = 64;

    Mp4Track* track(uint32_t index) { return index < trackCount_ ? &tracks_[index] : nullptr; }
    uint32_t trackCount() const noexcept { return trackCount_; }
    uint32_t trackLimit() const noexcept { return trackLimit_; }
    Mp4Track* currentTrack() noexcept { return current_; }
    Mp4File* file() noexcept { return file_; }
    const Mp4Settings& settings() const noexcept { return settings_; }
    void* owner() const noexcept { return owner_; }

    // What was read.
    std::vector<DownloadRate> downloadRates;
    std::vector<Chapter> chapters;
    std::vector<MetadataTag> tags;
    bool movieSeen = false;
    bool aacConfigurationSeen = false;
    bool avcConfigurationSeen = false;
    bool videoReserve = false;
    bool audioReserve = false;
    bool dataReserve = false;
    bool videoSeen = false;
    bool audioSeen = false;
    bool dataSeen = false;
    bool textSeen = false;
    bool imageSeen = false;
    uint32_t avcProfile = 0;
    uint32_t avcLevel = 0;
    uint32_t aacObjectType = 0;
    bool fragmented = false;
    uint32_t lastFragmentNumber = 0;
    std::vector<BoxHeader> freeSpace;
    uint32_t movieTimescale = 0;
    uint64_t movieDuration = 0;
    int64_t moviePosition = 0;
    int64_t mvexStart = 0;
    std::vector<uint8_t> xmpPacket;
    int64_t mvhdStart = 0;
    // Offset of the top-level box after the movie box that the end of the file cuts short
    // (a recording that stopped without closing); the walk ends before it. -1 when none.
    int64_t truncatedAt = -1;
    // Reporting options (the stream context copies them from the settings' checker words).
    bool showWarnings = false;
    bool warningsAreErrors = false;
    bool verbose = false;

private:
    Mp4Track& requireTrack();
    void readMoov(const BoxHeader& box);
    void readMvhd(const BoxHeader& box);
    void readTrak(const BoxHeader& box);
    void readTkhd(const BoxHeader& box);
    void readMdhd(const BoxHeader& box);
    void readStsd(const BoxHeader& box);
    void readVideoEntry(const BoxHeader& entry, SampleEntry& description);
    void readAudioEntry(const BoxHeader& entry, SampleEntry& description);
    void readTextEntry(const BoxHeader& entry, SampleEntry& description);
    void readProtection(const BoxHeader& entry);
    void readElst(const BoxHeader& box);
    void readTable(const BoxHeader& box);
    void readStsz(const BoxHeader& box);
    void readSdtp(const BoxHeader& box);
    void readTrex(const BoxHeader& box);
    void readMfhd(const BoxHeader& box);
    void readTraf(const BoxHeader& box, const BoxHeader& parent);
    void readMeta(const BoxHeader& box);
    // The tfhd and trun boxes of the traf (whose header gives its end and path).
    void readRuns(TrackFragment& fragment, const BoxHeader& traf);
    void readTrun(const BoxHeader& box, const TrackFragment& fragment, TrackRun& run);
    // Metadata and protection boxes (Mp4MetadataReaders.cpp).
    void readIlst(const BoxHeader& box);
    void readIlstValue(const BoxHeader& item);
    void readAssetTag(const BoxHeader& box);
    void readChpl(const BoxHeader& box);
    void readPdin(const BoxHeader& box);
    void readUuid(const BoxHeader& box);
    void readProtectionBox(const BoxHeader& box);
    void addTag(MetadataTag&& tag);
    // A text of at most limit bytes, never past the box's end.
    std::string readBoxText(const BoxHeader& box, uint32_t limit);
    // Entries of width bytes that fit between the position and the box's end.
    void checkEntries(const BoxHeader& box, uint64_t count, uint64_t width);
    int64_t remaining(const BoxHeader& box) const noexcept;
    // At the top level after the movie box: the end of the file cuts the next box short.
    bool cutByEndOfFile(const BoxHeader& file);
    int64_t sampleSizeLimit();
    void seekTo(int64_t offset);
    void chapterCheck();

    Mp4Settings settings_;
    Mp4File* file_;
    void* owner_;
    uint32_t trackLimit_;
    std::unique_ptr<Mp4Track[]> tracks_;
    uint32_t trackCount_ = 0;
    Mp4Track* current_ = nullptr;
    int depth_ = 0;
    uint32_t fontRecords_ = 0;
    uint64_t imageBytes_ = 0;
    // Warnings reported (printed or thrown) so far.
    uint64_t reports_ = 0;
    IParseFollower* follower_ = nullptr;
    // Runs read with a traf and kept for the follower until its pass loads that fragment.
    struct KeptRuns {
        TrackFragment* fragment;
        Mp4Track* track;
        RunList runs;
    };
    std::vector<KeptRuns> kept_;
};

} // namespace zym::mp4
