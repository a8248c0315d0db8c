#pragma once
#include "core/XoMemory.h"
#include "mp4/Mp4File.h"
#include "mp4/Mp4Track.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zym::mp4 {

class Mp4BoxParser;

// The module's own codec numbering, taken from a sample description's type.
enum Mp4Codec : uint8_t {
    kCodecNone = 0,
    kCodecVp6 = 1,
    kCodecVp6Alpha = 2,
    kCodecAvc = 3,
    kCodecH263 = 4,
    kCodecScreen = 5,
    kCodecScreen2 = 6,
    kCodecMp3 = 7,
    kCodecAac = 8,
    kCodecSpeex = 9,
    kCodecNellymoser = 10,
    kCodecText = 11,
    kCodecAmf0 = 13,
    kCodecAmf3 = 14,
    kCodecCommand = 15,
    kCodecEncryptedVideo = 16,
    kCodecEncryptedAudio = 17,
    kCodecUserControl = 18,
};

uint8_t codecIdOf(uint32_t format) noexcept;
// The server message type of a codec's messages (0 for none).
uint8_t messageTypeOf(uint8_t codec) noexcept;
// Bytes of FLV tag-data header in front of a sample of the codec.
inline uint32_t codecHeaderSize(uint8_t codec) noexcept {
    // By codec id: VP6 2, VP6 with alpha 2, AVC 5, H.263, both screen codecs, MP3, Speex and
    // Nellymoser 1, AAC 2, the others 0.
    static constexpr uint8_t kSizes[] = {0, 2, 2, 5, 1, 1, 1, 1, 2, 1, 1};
    return codec < sizeof kSizes ? kSizes[codec] : 0;
}
// The rate as FLV headers know it; throws BadSampleError for a Nellymoser rate of 0.
uint32_t normaliseSampleRate(double rate, uint8_t codec);
// The FLV audio or video tag-data header of one message; returns its length (0 to 5).
uint32_t writeCodecHeader(uint8_t* out, uint8_t codec, const SampleEntry& description, bool key,
                          bool configuration, bool endOfSequence, uint32_t dependencyFlags,
                          int32_t compositionOffsetMs);

// One message being produced from one sample (or a configuration or end of sequence).
struct SampleMessage {
    static constexpr uint32_t kSizeLimit = 0xDFF00001u;

    int64_t offset = 0; // of the bytes to read
    uint32_t size = 0;
    uint32_t headerSize = 0;
    uint32_t length = 0; // of the built message
    uint64_t messageIndex = 0;
    uint32_t timestamp = 0; // ms
    int32_t compositionOffset = 0;
    uint8_t codecId = 0;
    uint32_t dependencyFlags = 0;
    bool sync = false;
    uint32_t trackId = 0;
    Mp4Track* track = nullptr;
    uint32_t descriptionIndex = 0;
    uint8_t messageType = 0; // 0x20 added for encrypted samples
    XoMemoryPtr buffer;
    bool configuration = false;
    bool endOfSequence = false;
    uint8_t encryptionMode = 0; // 0 none, 1 every sample, 2 selective
    uint32_t additionalHeaderLength = 0;

    // Writes the message into the buffer: header, any encryption prefix, the sample bytes
    // (a timed-text sample becomes its "onTextData" message).
    void build(Mp4File& file);
    const uint8_t* data() const noexcept { return buffer ? buffer->getData() : nullptr; }

private:
    uint8_t* reserve(uint32_t bytes);
    uint32_t writeEncryptionPrefix(Mp4File& file, uint8_t* at);
};

// Media time to milliseconds for one timescale: t x 1000 / timescale rounded to the nearest
// integer, ties to even, exact for every t; from 0 to 2^53 the division is a multiplication
// by a reciprocal worked out once per timescale.
struct MsDivider {
    uint32_t timescale = 0;
    uint32_t shift = 0;      // ceil(log2 timescale)
    uint64_t reciprocal = 0; // ceil(2^(63 + shift) / timescale); 0 for a power of two
    void set(uint32_t scale) noexcept;
    int64_t toMs(int64_t t) const noexcept {
        if (timescale == 0 || t < 0 || t >= (int64_t{1} << 53)) return toMsExactly(t);
        // n < 2^63, so the reciprocal gives the exact quotient (Granlund and Montgomery).
        const uint64_t n = static_cast<uint64_t>(t) * 1000;
        uint64_t q = reciprocal == 0
                         ? n >> shift
                         : static_cast<uint64_t>((static_cast<unsigned __int128>(n) * reciprocal) >>
                                                 (63 + shift));
        const uint64_t twice = 2 * (n - q * timescale);
        if (twice > timescale || (twice == timescale && (q & 1) != 0)) q += 1;
        return static_cast<int64_t>(q);
    }

private:
    int64_t toMsExactly(int64_t t) const noexcept;
};

// The run of a fragment that a track cursor is in, as far as its samples are walked one
// after another (TrackCursor::runLane, Mp4Cursor::walkRuns). Valid while no step leaves the
// run.
struct RunLane {
    enum State : uint8_t { kUnknown, kReady, kNone };
    const uint32_t* sizes = nullptr;     // null: every sample has the default size
    const uint32_t* durations = nullptr; // null: every sample has the default duration
    uint32_t defaultSize = 0;
    uint32_t defaultDuration = 0;
    uint32_t end = 0;    // the samples below this index are followed by another of the run
    uint32_t header = 0; // bytes in front of each sample in its message
    State state = kUnknown;
};

// Walks one track sample by sample through the movie's tables, then its fragments,
// honouring edit lists, description changes, codec configurations and end of sequence.
// A plain value: copies are checkpoints. The track is not owned.
class TrackCursor {
public:
    // movieTimescale: that of the edit list's segment durations.
    void init(Mp4Track* track, uint32_t movieTimescale);
    // One message further; throws StreamParseError 28 when finished.
    void next();
    bool isEnded() const noexcept {
        if (configurationPending || endPending) return false;
        return outOfSamples();
    }
    bool isFinished() const noexcept {
        return isEnded() || (hasStopLimit && messageCounter >= stopLimit);
    }
    // Fills the message for the current position; false when it yields none.
    bool describeSample(SampleMessage& message, uint64_t messageIndex, Mp4File& file);

    int64_t timeMs() const {
        // The last conversion is kept: the time is asked for far more often than it changes.
        if (presentationTime != msOf_) {
            msOf_ = presentationTime;
            ms_ = divider().toMs(presentationTime);
        }
        return ms_;
    }
    int32_t compositionOffsetMs() const;
    uint32_t sampleSize() const {
        if (fromTables) {
            if (track->constantSampleSize != 0) return track->constantSampleSize;
            return track->stsz.entryFollowing(sampleIndex);
        }
        if (const TrackRun* r = loadedRun())
            return sampleInRun < r->sizes.size() ? r->sizes[sampleInRun]
                                                 : track->fragments[fragmentIndex].defaultSize;
        return runSampleSize();
    }
    uint32_t sampleFlags() const;
    bool isSync() const;
    void selectDescription();
    void applyEdits() {
        // Samples left and no edit ahead: nothing to do.
        if (!isEditAhead() && !outOfSamples()) return;
        applyEditsAhead();
    }
    // For a sample (no configuration or end of sequence pending): the header and sample
    // bytes of its message, with the checks of describeSample; false when it yields none.
    bool measureSample(uint64_t& bytes, Mp4File& file) {
        if (codecId == kCodecNone) return false;
        bytes = measured(sampleSize(), file);
        return true;
    }
    // Fills the lane with the cursor's run when the steps ahead are ones that most steps
    // take: samples that yield a message and are followed by another of their run, without
    // a message pending, an edit ahead or a stop limit. False, lane untouched, otherwise.
    bool runLane(RunLane& lane) const {
        if (fromTables || codecId == kCodecNone || configurationPending || endPending ||
            hasStopLimit || isEditAhead() || fragmentIndex >= track->fragments.size())
            return false;
        const TrackFragment& f = track->fragments[fragmentIndex];
        if (!f.loaded || runIndex >= f.runs.size()) return false;
        const TrackRun& r = f.runs[runIndex];
        if (r.sampleCount == 0) return false;
        uint32_t end = r.sampleCount - 1;
        lane.sizes = nullptr;
        lane.durations = nullptr;
        // Arrays shorter than the run leave the samples past them to the full step.
        if (!r.sizes.empty()) {
            lane.sizes = r.sizes.data();
            end = static_cast<uint32_t>(std::min<size_t>(end, r.sizes.size()));
        }
        if (!r.durations.empty()) {
            lane.durations = r.durations.data();
            end = static_cast<uint32_t>(std::min<size_t>(end, r.durations.size()));
        }
        lane.defaultSize = f.defaultSize;
        lane.defaultDuration = f.defaultDuration;
        lane.end = end;
        lane.header = codecHeaderSize(codecId);
        if (encrypted) lane.header += track->protection.ivLength + 15u;
        return true;
    }
    // measureSample and then next for a sample of the lane's run below its end; the bytes
    // of the message.
    uint64_t stepInLane(const RunLane& lane, int64_t fileSize) {
        const uint32_t i = sampleInRun;
        const uint32_t size = lane.sizes ? lane.sizes[i] : lane.defaultSize;
        const auto at = static_cast<int64_t>(offset);
        if (at < 0 || at > fileSize || int64_t{size} > fileSize - at) failTruncated();
        if (size >= SampleMessage::kSizeLimit) failSampleSize();
        ++messageCounter;
        offset += size;
        const uint32_t duration = lane.durations ? lane.durations[i] : lane.defaultDuration;
        presentationTime += duration;
        decodeTime += duration;
        sampleInRun = i + 1;
        return uint64_t{lane.header} + size;
    }
    // Bytes of table entries the cursor has passed (for page cuts).
    uint64_t tableBytesUsed() const;
    bool fromFragments() const noexcept { return !fromTables; }
    // No sample is left (pending messages aside).
    bool outOfSamples() const noexcept {
        return !fromTables && fragmentIndex >= track->fragments.size();
    }
    // Re-reads the position in the fragments after the track gained runs.
    void refreshFragments();
    // Takes up samples that a grown track gained: the provisional duration of the last
    // sample walked before them, then their edits and description.
    void join(int64_t duration);
    // Makes an end of sequence the next message, in front of the samples that the track
    // gained since the cursor ran out of them (none when it ended): the end keeps the time
    // reached, and the step past it takes them up as join does.
    void endBeforeJoin(int64_t duration) noexcept {
        endPending = true;
        joinPending = true;
        joinDuration = duration;
    }

    // Fields, in record order.
    uint32_t messageCounter = 0;
    int64_t presentationTime = 0;
    int64_t decodeTime = 0;
    uint64_t offset = 0;
    uint32_t descriptionIndex = 0;
    uint8_t codecId = 0;
    bool descriptionKnown = false;
    bool configurationPending = false;
    bool endPending = false;
    // The pending end stands before samples that a grown track gained (endBeforeJoin).
    bool joinPending = false;
    int64_t joinDuration = 0;
    // The last message taken was an end after which no sample was left.
    bool endPlayed = false;
    uint32_t cttsEntry = 0;
    uint32_t cttsCount = 0;
    uint32_t sttsEntry = 0;
    uint32_t sttsCount = 0;
    uint32_t stssEntry = 0;
    uint32_t chunkIndex = 0;
    uint32_t sampleIndex = 0;
    uint32_t sampleInChunk = 0;
    uint32_t samplesPerChunk = 0;
    uint32_t stscEntry = 0;
    bool encrypted = false;
    Mp4Track* track = nullptr;
    bool fromTables = true;
    uint32_t fragmentIndex = 0;
    uint32_t runIndex = 0;
    uint32_t sampleInRun = 0;
    uint32_t editIndex = 0;
    bool hasStopLimit = false;
    uint32_t stopLimit = 0;
    uint32_t movieTimescale = 0;
    // timeMs of the presentation time msOf_.
    mutable int64_t msOf_ = INT64_MIN;
    mutable int64_t ms_ = 0;
    mutable MsDivider msDivider_;

    // t x 1000 / timescale rounded to the nearest integer, ties to even.
    static int64_t toMs(int64_t t, uint32_t timescale) noexcept;

private:
    const MsDivider& divider() const noexcept {
        if (msDivider_.timescale != track->mediaTimescale) msDivider_.set(track->mediaTimescale);
        return msDivider_;
    }
    // An edit's segment duration in the track's media timescale.
    int64_t editTicks(uint64_t duration) const;
    uint32_t runSampleSize() const;
    // Header and sample bytes of the message of a sample of that size at the offset; throws
    // TruncatedStreamError when it passes the end of the file, 23 when it is too large.
    uint64_t measured(uint32_t size, Mp4File& file) const {
        uint32_t header = codecHeaderSize(codecId);
        if (encrypted) header += track->protection.ivLength + 15u;
        const int64_t fileSize = file.getSize();
        const auto at = static_cast<int64_t>(offset);
        if (at < 0 || at > fileSize || int64_t{size} > fileSize - at) failTruncated();
        if (size >= SampleMessage::kSizeLimit) failSampleSize();
        return uint64_t{header} + size;
    }
    void applyEditsAhead();
    [[noreturn]] static void failTruncated();
    [[noreturn]] static void failSampleSize();
    // The current run when its fragment is loaded, else null.
    const TrackRun* loadedRun() const noexcept {
        if (fragmentIndex >= track->fragments.size()) return nullptr;
        const TrackFragment& f = track->fragments[fragmentIndex];
        return f.loaded && runIndex < f.runs.size() ? &f.runs[runIndex] : nullptr;
    }
    bool isEditAhead() const noexcept {
        const EditList* edits = track->editList.get();
        return edits && editIndex + 1 < edits->entries.size();
    }
    // An advance that can raise no end of sequence: no edit follows, and the next sample is
    // in the movie's tables, in this chunk or in a next chunk of the track's only
    // description, or in this run of a fragment.
    bool isPlainStep() const noexcept {
        if (isEditAhead()) return false;
        if (fromTables)
            return sampleInChunk + 1 < samplesPerChunk ||
                   (chunkIndex + 1 < track->stco.entryCount() && track->descriptions.size() == 1);
        const TrackRun* r = loadedRun();
        return r && sampleInRun + 1 < r->sampleCount;
    }
    void advanceSample();
    void enterFragments();
    // Moves past runs without samples and used-up fragments; true when a sample is found.
    bool findRun();
    void setRunOffset(bool firstRunOfFragment);
    TrackFragment& fragment() const;
    const TrackRun& run() const;
    bool isAvcOrAudio() const noexcept;
};

// All complete tracks of a file, always positioned on the message with the smallest time.
// A change of a track cursor other than through advance is followed by selectNext.
class Mp4Cursor {
public:
    void makeInitial(Mp4BoxParser& parser);
    void addNewTracks(Mp4BoxParser& parser);
    void selectNext();
    // Throws StreamParseError 28 without a current track.
    void advance();
    bool hasCurrent() const noexcept { return currentTrack >= 0; }
    TrackCursor* current() noexcept {
        return currentTrack >= 0 ? &tracks[static_cast<size_t>(currentTrack)] : nullptr;
    }
    bool describeNext(SampleMessage& message, Mp4File& file);
    // Steps through the samples of the tracks' fragment runs, as advance would, for as long
    // as the current track's step is one of its lane (TrackCursor::runLane) within its
    // horizon (per track, the index of the fragment it must stay below; null for none),
    // and the bytes stay within the limit. Adds the message bytes and returns the samples
    // walked; a sample past the end of the file throws as measureSample does.
    uint64_t walkRuns(uint64_t& bytes, uint64_t limit, Mp4File& file,
                      const std::vector<uint32_t>* horizon, std::vector<RunLane>& lanes);
    uint64_t tableBytesUsed() const;

    uint64_t messageIndex = 0;
    uint32_t time = 0; // ms
    int32_t currentTrack = -1;
    std::vector<TrackCursor> tracks;
    uint32_t tablePage = 0;

private:
    // The cursor's time takes t when it is larger.
    void reach(int64_t t) noexcept {
        if (t > static_cast<int64_t>(time))
            time = static_cast<uint32_t>(std::min<int64_t>(t, UINT32_MAX));
    }
    // After the current track, not finished, made a step to time t: it stays current while
    // it is still the first by time and track order; of two tracks, the other one takes
    // over otherwise. False when selectNext must choose.
    bool keepOrSwap(int64_t t) noexcept {
        if (runnerUp_ < 0 || t < runnerUpTime_ ||
            (t == runnerUpTime_ && currentTrack < runnerUp_)) {
            reach(t);
            return true;
        }
        if (tracks.size() != 2) return false;
        std::swap(currentTrack, runnerUp_);
        reach(runnerUpTime_);
        runnerUpTime_ = t;
        return true;
    }
    // After the current track made a step: keeps it current or selects the next.
    void stepped(TrackCursor& c);

    // The track that selectNext would choose without the current one (-1 when none) and its
    // time: while only the current track moves, the others keep their places.
    int32_t runnerUp_ = -1;
    int64_t runnerUpTime_ = 0;
};

} // namespace zym::mp4
