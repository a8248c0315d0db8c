#pragma once
#include "mp4/F4VCodecConfig.h"
#include "mp4/MoofSpecificBoxes.h"
#include "mp4/Mp4Settings.h"
#include "mp4/QuilletBoxes.h"
#include "mp4/RecordingLog.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace zym::mp4 {
class Mp4BoxParser;
struct Mp4Track;
} // namespace zym::mp4

namespace Quillet_New {

// Codec codes of the recorded tracks.
enum AudioCodecCode : uint32_t {
    kAudioMp3 = 0,
    kAudioAac = 1,
    kAudioNellymoser = 2,
    kAudioNellymoser8k = 3,
    kAudioNellymoser16k = 4,
    kAudioSpeex = 5,
};
enum VideoCodecCode : uint32_t { kVideoH263Code = 0, kVideoVp6Code = 1, kVideoAvcCode = 3 };
enum DataFormatCode : uint32_t { kDataAmf0 = 2, kDataAmf3 = 3 };

// Track numbers of addSample.
enum SampleTrack : int { kSampleAudio = 0, kSampleVideo = 1, kSampleAmf0 = 2, kSampleAmf3 = 3 };

// One sample on its way to the file: its bytes are shared, so moving it copies no media.
struct QueuedSample {
    uint32_t kind = 0;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint32_t timestamp = 0; // its own
    uint32_t endTime = 0;   // the timestamp of the sample that followed it
    uint8_t key = 0;
    uint8_t disposable = 0;
    int32_t compositionTime = 0; // AVC: the packet's own composition time
};

// The writer's file: ftyp, a moov of fixed size whose parts grow into reserved room, then
// fragments, each an mdat followed by the moof that describes it. Samples are held back one
// per track until the next gives their duration, queued, and written in runs.
class CF4VContainerWithMoof {
public:
    // Texts of the log, each written after a tab.
    static constexpr const char* kUnknownError = "Unknown Error.";
    static constexpr const char* kNoSpaceInElst = "No Space left in the elst box";
    static constexpr const char* kInvalidH264 = "Invalid H264 packet has been dropped";
    static constexpr const char* kUnsupportedAudio = "Received unsupported audio format";
    static constexpr const char* kUnsupportedData = "Received unsupported data format";
    // Runs are written every this many video samples, and every kAudioRun audio samples
    // while there is no video; an audio-only fragment is cut at kAudioFragment samples; a
    // fragment is cut at the key frame after kKeyFramesPerFragment.
    static constexpr uint32_t kVideoRun = 10;
    static constexpr uint32_t kAudioRun = 20;
    static constexpr uint32_t kAudioFragment = 2000;
    static constexpr uint32_t kKeyFramesPerFragment = 20;

    CF4VContainerWithMoof();
    CF4VContainerWithMoof(const CF4VContainerWithMoof&) = delete;
    CF4VContainerWithMoof& operator=(const CF4VContainerWithMoof&) = delete;
    virtual ~CF4VContainerWithMoof();

    void bind(IVWriteStream* stream, zym::mp4::IRecordingLog* log) noexcept {
        stream_ = stream;
        log_ = log;
    }
    // Writes ftyp and moov and opens the first fragment; 0, or -1 when the file cannot be
    // opened.
    int writeHeader(zym::mp4::Mp4BoxParser* parser, const zym::mp4::Mp4Settings& settings);
    // track: SampleTrack; codec: the track's codec code; flag: AAC raw frame (1) or
    // configuration (0), AVC packet type. 0, or -1 when the sample was refused.
    int addSample(int track, uint32_t length, uint32_t codec, const uint8_t* message, uint32_t flag,
                  uint32_t timestamp);
    // Writes what is held and queued up to now and the open moof, so that readers find the
    // file complete; the stream's status.
    uint32_t flush();
    // Finishes the file; the stream's status.
    uint32_t close();
    // Takes over a file written before from the parser's model of it and opens a fragment
    // at the stream's position (the end of the file). Every box that would be rewritten is
    // checked against the file first: -1, with nothing written, when one would not fit.
    int resume(zym::mp4::Mp4BoxParser* parser, const zym::mp4::Mp4Settings& settings);
    // Writes the runs and the open moof and opens a new mdat and moof.
    void startFragment();
    void flushRuns(bool cut);

    const MovieBox& movie() const noexcept { return moov_; }
    uint32_t nextSequenceNumber() const noexcept { return sequence_; }

private:
    struct Track {
        TrackKind kind;
        uint32_t trackId;
        std::deque<QueuedSample> queue;
        bool held = false;
        QueuedSample heldSample;
        bool firstSample = true;
        bool changePending = false;
        bool described = false;
        uint32_t descriptionType = UINT32_MAX;
        uint32_t descriptionIndex = 1;
        uint32_t fragmentSamples = 0;
        uint32_t sinceFlush = 0;
        bool trafUnfilled = true;
        uint32_t lastEnd = 0;        // end of the last sample written
        uint32_t lastTimestamp = 0;  // own timestamp of the last sample written
        uint32_t lastDuration = 0;   // duration of the last sample written
        uint32_t durationBefore = 0; // duration of the one before it
        bool patchPending = false;
        bool provisionalSeen = false;   // a reader flush came after the provisional duration
        TrackRunBox* lastRun = nullptr; // the run in the open moof that holds the last entry
        int64_t lastDurationPosition = -1;
        uint32_t firstTimestamp = 0;
        uint32_t gap = 0;
        uint32_t timeInFile = 0;
        int64_t editStart = 0; // where the current media edit starts
        bool ended = false;
        bool published = false;       // added to the model while updates were on
        bool continuing = false;      // the track goes on from a file written before
        bool changedOnResume = false; // its next sample of a rebuilt codec takes a new entry
        uint64_t resumedEdit = 0;     // duration of the file's last edit
    };

    IVWriteStream* stream() const noexcept { return stream_; }
    void log(int level, const char* text);
    void setUpTrack(TrackKind kind);
    int publishTrack(TrackKind kind);
    // Mirrors the track's newest description into the parser's model; 0, or -1 (and the
    // model fault) when the model has no such track.
    int publishDescription(TrackKind kind);
    // Notes that a change of the file did not reach the parser's model; -1.
    int modelFailed() noexcept;
    int routeSample(int track, uint32_t length, uint32_t codec, const uint8_t* message,
                    uint32_t flag, uint32_t timestamp);
    int restore(zym::mp4::Mp4Track& parsed, TrackKind kind);
    int startTrack(Track& t, uint32_t timestamp);
    void describeFirst(TrackKind kind, const char* handlerName);
    void rewriteDescriptions(TrackKind kind);
    int addGapEdit(Track& t, uint32_t gap);
    void setTrackDuration(Track& t);
    void setLastEditDuration(Track& t);
    void patchLastDuration(Track& t, uint32_t duration);
    void setTrackLive(TrackKind kind, bool growing);
    // Steps of every intake once the description is settled: the pending duration patch,
    // then the new sample held (the previous one queued).
    void patchAndHold(Track& t, QueuedSample sample);
    int videoIntake(uint32_t codec, const uint8_t* bytes, uint32_t size, uint32_t timestamp,
                    uint8_t key, uint8_t disposable, int32_t compositionTime);
    int avcConfigurationIntake(const uint8_t* message, uint32_t length);
    int aacIntake(const uint8_t* message, uint32_t length, uint32_t flag, uint32_t timestamp);
    int audioIntake(uint32_t codec, const uint8_t* message, uint32_t length, uint32_t timestamp,
                    const uint8_t* bytes, uint32_t size);
    int dataIntake(int track, const uint8_t* message, uint32_t length, uint32_t timestamp);
    // Samples of the track that are not yet in the file: the held one, the queue and the
    // video frames waiting for reordering.
    bool holdsUnwritten(const Track& t) const noexcept;
    void cutIfChanged(Track& t);
    // Run writing.
    void writeRun(Track& t, bool cut);
    void writeEntry(Track& t, TrackRunBox& run, const QueuedSample& s, uint32_t flags,
                    uint32_t compositionOffset);
    void writeAvcEntry(Track& t, TrackRunBox& run, const QueuedSample& s);
    void drainReorder(Track& t, TrackRunBox& run);
    void writeMoof();
    // Puts a skip box over the box that the end of the file cuts short, from "at" on, and
    // moves the stream past it.
    void coverCutBox(int64_t at);

    IVWriteStream* stream_ = nullptr;
    zym::mp4::IRecordingLog* log_ = nullptr;
    zym::mp4::Mp4BoxParser* parser_ = nullptr;
    zym::mp4::Mp4Settings settings_;
    FileTypeBox ftyp_;
    MovieBox moov_;
    std::unique_ptr<MediaDataBox> mdat_;
    std::unique_ptr<MovieFragmentBox> moof_;
    std::unique_ptr<XMPDataBox> xmp_;
    std::array<Track, 3> tracks_;
    uint32_t sequence_ = 1;
    bool stopping_ = false;
    bool modelUpdatesOff_ = true;
    bool modelFault_ = false; // during one addSample
    bool xmpTaken_ = false;
    bool videoDescribed_ = false;
    // Video.
    bool anchorPending_ = false;
    QueuedSample anchor_;
    std::vector<QueuedSample> bFrames_;
    uint32_t keyFrames_ = 0;
    uint32_t nalLengthSize_ = 4;
    std::vector<uint8_t> avcRecord_;
    bool avcConfigSinceNal_ = false;
    bool firstAvcConfig_ = true;
    bool endOfSequence_ = false;
    uint16_t width_ = 320;
    uint16_t height_ = 240;
    // Audio.
    zym::mp4::AudioParameters audio_;
    zym::mp4::AudioParameters previousAudio_;
    std::vector<uint8_t> aacConfig_;
    bool aacConfigSinceRaw_ = false;
    bool firstAacConfig_ = true;
    bool audioEnder_ = false;
    // Data.
    uint32_t dataFormat_ = kDataAmf0;
};

} // namespace Quillet_New
