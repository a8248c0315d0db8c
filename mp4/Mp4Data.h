#pragma once
#include "mp4/CWriteStream.h"
#include "mp4/F4VWriter.h"
#include "mp4/IZymFileIo.h"
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4File.h"
#include "mp4/Mp4Settings.h"
#include "mp4/Mp4StreamInterfaces.h"
#include "mp4/TrackContexts.h"
#include "mp4/TrackCursor.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zym::mp4 {

// The stream context of one MP4/F4V file for play: parses it, walks its messages once to
// lay down checkpoints every 256 KiB of message data, keeps the codec configurations, ends
// of sequence and file-level data messages as context messages, and replays the stretch
// between two checkpoints (a segment) into a holder. Opened for recording it creates or
// continues a fragmented F4V file through the recording writer, and re-parses the growing
// file on request so that what was recorded plays while recording goes on. No locks: the
// host calls one operation at a time.
class Mp4Data {
public:
    // Message bytes between checkpoints, and table bytes between page cuts.
    static constexpr uint64_t kCheckpointBytes = 0x40000;
    static constexpr uint64_t kPageBytes = 0x40000;
    // Open-mode bits.
    static constexpr uint32_t kModeRecord = 1;
    static constexpr uint32_t kModeAppend = 2;

    // No file access. notices may be null (silent).
    Mp4Data(std::string path, IMp4ConfigSource* notices, uint32_t mode, IZymFileIo* io,
            const Mp4Settings& settings);
    Mp4Data(const Mp4Data&) = delete;
    Mp4Data& operator=(const Mp4Data&) = delete;
    ~Mp4Data();

    // 0, or 2 (cannot read the file), 5 (nothing playable), 1 (recording did not start).
    int open();
    // Opens, parses (mode 0 first parse for play, 1 before an append, 2 re-parse of a
    // growing file) and closes. Stream errors are reported through the parser's warning
    // path; 0 or a result code.
    int parseFile(int mode);
    // Parses from the size parsed so far to the end, lays down the checkpoints and the
    // file-level contexts. Throws the parse's StreamParseErrors. A file cut short (inside a
    // sample, or inside a box after the movie box) plays up to the cut, which is reported
    // through the warning path, or thrown at the end when failOnTruncation is set; a file
    // without a whole message before the cut throws TruncatedStreamError.
    void parse(int mode);
    // The checker fails a truncated file with the one error.
    void failOnTruncation(bool on) noexcept { failOnTruncation_ = on; }
    void buildCheckpoints(int mode);

    bool findSegmentByIndex(uint64_t index, SegmentRange& range) const;
    bool findSegmentByTime(uint32_t time, SegmentRange& range) const;
    bool readSegment(const SegmentRange& range, ISegmentHolder& holder);
    void releaseTablePage(uint32_t page);
    bool getContexts(uint32_t kind, int64_t position, IContextHolder& holder) const;
    bool getAllContexts(IAllContextHolder& holder) const;
    // The stored onMetaData message's bytes, or none.
    const ContextMessage* getMetaDataMessage() const;
    uint32_t getDuration() const noexcept;
    uint64_t getMessageCount() const noexcept;
    uint64_t getFileSize() noexcept { return static_cast<uint64_t>(file_.getSize()); }
    uint8_t getContentFlags() const noexcept { return contentFlags_; }
    uint32_t getMemoryUsage() const;

    // Recording. startRecording creates (or truncates) the file and records from its start;
    // appendRecording continues the file at its end (a fresh recording when it is empty).
    // Both 0, or 1 when the file cannot be created or continued.
    int startRecording();
    int appendRecording();
    // Message types 8 (audio), 9 (video), 15 (AMF3 data) and 18 (AMF0 data); true when the
    // message was taken or ignored, false when it was refused or no recording is open.
    bool writeMessage(uint8_t type, const uint8_t* data, uint32_t length, uint32_t timestamp);
    // Finishes the file; also run by the destructor.
    void stopRecording();
    // Makes what was recorded readable, re-parses the grown file and gives the range of its
    // messages; false before anything was written or when the file cannot be parsed.
    bool getRecordedRange(SegmentRange& range);
    bool isRecording() const noexcept { return writer_ != nullptr; }

    // The bad-message notice is given once per process; this allows one more (tests).
    static void allowBadMessageNotice() noexcept;

    Mp4File& file() noexcept { return file_; }
    Mp4BoxParser& parser() noexcept { return *parser_; }
    bool isParsed() const noexcept { return parsed_; }
    // The last checkpoint pass stopped at a sample that passes the end of the file.
    bool isTruncated() const noexcept { return truncated_; }
    const std::vector<Mp4Cursor>& checkpoints() const noexcept { return checkpoints_; }
    const zym::TrackContexts& contexts() const noexcept { return contexts_; }
    const SampleMessage& statusMessage() const noexcept { return status_; }

private:
    // The host's notices as the recording writer's log.
    class RecordingNotices : public IRecordingLog {
    public:
        explicit RecordingNotices(IMp4ConfigSource* target) : target_(target) {}
        void log(int level, const char* text) override;

    private:
        IMp4ConfigSource* target_;
    };

    // One pass over the messages not yet walked (buildCheckpoints).
    struct CheckpointPass {
        Mp4Cursor cursor;
        uint64_t bytes = 0;    // message bytes since the last checkpoint
        uint64_t pageBase = 0; // table bytes used at the last page start
        bool yielded = false;
        bool cut = false; // a sample passes the end of the file
        SampleMessage message;
        std::vector<RunLane> lanes; // Mp4Cursor::walkRuns
    };
    class PassFollower : public IParseFollower {
    public:
        explicit PassFollower(Mp4Data& data);
        void boxRead() override;
        void modelChanging() override;
        bool fragmentRead(const Mp4Track& track, uint32_t index, bool hasSamples) override;
        // The pass has begun: finish takes it to its end.
        bool hasBegun() const noexcept { return state_ == kWalking || state_ == kStopped; }
        // Walks the rest now that every fragment is read, then ends the pass (or throws
        // what stopped it).
        void finish();
        // Undoes what the pass did; it is not taken up again.
        void abandon();

    private:
        enum State { kWaiting, kWalking, kStopped, kAbandoned };
        bool start();

        Mp4Data& data_;
        State state_ = kWaiting;
        CheckpointPass pass_;
        std::exception_ptr error_;
        // Per parser track: one past the index of its last fragment with samples, 0 for none.
        std::vector<uint32_t> lastWithSamples_;
        // Per track cursor: the index of the fragment it must stay below.
        std::vector<uint32_t> horizon_;
        std::vector<uint32_t> counters_; // sample counters at the start
    };

    void beginPass(CheckpointPass& pass);
    // Walks the pass; with a horizon, only while the current track stays below its
    // fragment. False when it stopped there, true at the end or at a cut.
    bool runPass(CheckpointPass& pass, int mode, const std::vector<uint32_t>* horizon);
    void endPass(CheckpointPass& pass, int mode);
    // A checkpoint at the pass's cursor, which may start a table page.
    void addCheckpoint(CheckpointPass& pass);
    void logNotAppendable();
    // A new write stream and writer over the path, replacing any previous ones.
    void newWriter();
    // Growing file: brings the last checkpoint up to the runs added since the last pass.
    void extendCursor();
    // One track of it; endAhead: the last pass stored an end of sequence ahead of it.
    void joinGrown(TrackCursor& cursor, bool endAhead);
    void storeEndContexts(Mp4Cursor& cursor);
    void regenerateFileContexts();
    void storeContext(const SampleMessage& message);
    void storeFileContext(uint32_t trackId, uint8_t type, const uint8_t* data, uint32_t size);
    void setTablePages();
    void loadTablePages(const Mp4Cursor& cursor, uint32_t page);
    // The notices of a failed first parse: the status message and one segment for it.
    void reportNoSupportedTrack();
    void reportFileStructureInvalid();
    void setStatus(const char* code);
    void report(const zym::streams::StreamParseError& error);
    void logBadMessage(const zym::streams::StreamParseError& error);
    // Index of the checkpoint that begins the segment of the range, or -1.
    int64_t segmentStart(const SegmentRange& range) const;
    std::string fileName() const;

    Mp4Settings settings_;
    Mp4File file_;
    std::unique_ptr<Mp4BoxParser> parser_;
    std::string path_;
    IMp4ConfigSource* notices_;
    uint64_t parsedSize_ = 0;
    bool aggregation_;
    uint32_t aggregateLimit_;
    bool parsed_ = false;
    bool truncated_ = false;
    bool failOnTruncation_ = false;
    uint8_t contentFlags_ = 0;
    std::vector<Mp4Cursor> checkpoints_;
    std::vector<size_t> pageStarts_;
    zym::TrackContexts contexts_;
    SampleMessage status_;
    uint32_t mode_;
    // Recording.
    IZymFileIo* io_;
    RecordingNotices recordingLog_;
    std::unique_ptr<CWriteStream> stream_;
    std::unique_ptr<F4VWriter> writer_;
    bool startNewFragment_ = false;
    bool recordingActive_ = false;
};

} // namespace zym::mp4
