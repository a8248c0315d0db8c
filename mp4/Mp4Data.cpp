/*
 * Turns an MP4 file into a list of checkpoints, copies of a cursor over all tracks, where two
 * neighbours bound one playable segment. Opening for playback goes through parseFile to parse,
 * which runs the box parser and then a pass that walks the samples, adds checkpoints and stores
 * context messages. Reading a segment walks a copy of its first checkpoint and hands the messages
 * to a holder. Recording sends messages to a writer, and asking for the recorded range flushes
 * that writer and parses the newly written part. Cursors point into tracks owned by the parser, so
 * checkpoints, contexts and counters change together and open has to come first.
 */
#include "mp4/Mp4Data.h"

#include "core/Message.h"
#include "core/XoAmfSerializer.h"
#include "core/XoCommand.h"
#include "core/XoMessage.h"
#include "mp4/Mp4DataMessages.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

namespace zym::mp4 {

using zym::streams::BadSampleError;
using zym::streams::NoTracksError;
using zym::streams::StreamParseError;
using zym::streams::TruncatedStreamError;
namespace codes = zym::streams;

namespace {

// Synthetic track IDs above the track limit.
constexpr uint32_t kStatusTrack = 1;
constexpr uint32_t kMetaDataTrack = 2;
constexpr uint32_t kAdditionalHeaderTrack = 3;
constexpr uint32_t kXmpTrack = 4;
constexpr uint32_t kUserControlTrack = 5;

// The RTMP type of an aggregate message, whose body is a run of FLV tags.
constexpr uint8_t kAggregateType = 22;

// The bad-message notice is given once per process.
std::atomic<bool> badMessageLogged{false};

// Sub-messages packed behind FLV tag headers, each followed by its length.
class AggregateBuilder {
public:
    // full() turns true only after the limit has been passed, so the buffer overshoots by up to
    // one message; the extra 1024 bytes spare a reallocation when that message is small.
    explicit AggregateBuilder(uint32_t limit) : limit_(limit) { bytes_.reserve(limit + 1024u); }

    // Appends an 11-byte tag header, the payload and a 4-byte length. A message of 5 bytes
    // therefore takes 20 bytes of the aggregate.
    void add(const SampleMessage& m) {
        // The aggregate goes out under the timestamp of its first message. The test on bytes_ also
        // works after deliver, which empties the buffer.
        if (bytes_.empty()) first_ = m.timestamp;
        const size_t at = bytes_.size();
        bytes_.resize(at + 11 + m.length + 4);
        uint8_t* p = bytes_.data() + at;
        p[0] = m.messageType;
        p[1] = static_cast<uint8_t>(m.length >> 16);
        p[2] = static_cast<uint8_t>(m.length >> 8);
        p[3] = static_cast<uint8_t>(m.length);
        // FLV order: the low 24 bits come first and the top 8 bits follow as the extension byte,
        // so 0x01020304 is stored as 02 03 04 01.
        p[4] = static_cast<uint8_t>(m.timestamp >> 16);
        p[5] = static_cast<uint8_t>(m.timestamp >> 8);
        p[6] = static_cast<uint8_t>(m.timestamp);
        p[7] = static_cast<uint8_t>(m.timestamp >> 24);
        p[8] = p[9] = p[10] = 0;
        if (m.length > 0) std::memcpy(p + 11, m.data(), m.length);
        uint8_t* back = p + 11 + m.length;
        back[0] = static_cast<uint8_t>(m.length >> 24);
        back[1] = static_cast<uint8_t>(m.length >> 16);
        back[2] = static_cast<uint8_t>(m.length >> 8);
        back[3] = static_cast<uint8_t>(m.length);
    }
    bool full() const noexcept { return bytes_.size() > limit_; }
    bool empty() const noexcept { return bytes_.empty(); }
    // Hands the aggregate to the holder and starts again empty.
    bool deliver(ISegmentHolder& holder) {
        const bool ok = holder.addMessage(kAggregateType, bytes_.data(),
                                          static_cast<uint32_t>(bytes_.size()), first_);
        // Emptied even when the holder refuses, so a refused aggregate is not offered again.
        bytes_.clear();
        return ok;
    }

private:
    uint32_t limit_;
    uint32_t first_ = 0;
    std::vector<uint8_t> bytes_;
};

} // namespace

// file_ reads path before path_ takes it by move. Members are initialized in declaration order, so
// the class must declare file_ ahead of path_, or file_ would get a moved-from string.
Mp4Data::Mp4Data(std::string path, IMp4ConfigSource* notices, uint32_t mode, IZymFileIo* io,
                 const Mp4Settings& settings)
    : settings_(settings), file_(path, io, mode, settings),
      parser_(std::make_unique<Mp4BoxParser>(settings, &file_, this)), path_(std::move(path)),
      notices_(notices), aggregation_(settings.aggregationEnabled),
      aggregateLimit_(settings.maxAggregateSize), mode_(mode), io_(io), recordingLog_(notices) {
    parser_->showWarnings = settings.checker.showWarnings;
    parser_->warningsAreErrors = settings.checker.warningsAsErrors;
    parser_->verbose = settings.checker.verbose;
}

// Recording is stopped first, because the writer was given pointers to the stream and the parser,
// which still exist at this point.
Mp4Data::~Mp4Data() {
    stopRecording();
    file_.close();
}

// Returns 0 on success. For playback, 2 means the file did not open, 1 that not even a status
// message could be made, and 5 that a status message stands in for the media. For recording, 1 is
// a failed start.
int Mp4Data::open() {
    if (!(mode_ & kModeRecord)) {
        const int result = parseFile(0);
        if (result != 0) return result;
        return parsed_ ? 0 : 5;
    }
    if (!(mode_ & kModeAppend) || !io_) return startRecording();
    // Opened read-only just to learn the size; a file that does not open or is empty is recorded
    // from scratch.
    const int fd = io_->open(path_.c_str(), kZymOpenReadOnly | kZymOpenBinary, 0, nullptr);
    if (fd < 0) return startRecording();
    ZymFileStatus status;
    const bool measured = io_->fstat(fd, &status, 0) == 0;
    io_->close(fd, 0);
    // A file that cannot be measured is not truncated.
    if (!measured) return 1;
    if (status.size <= 0) return startRecording();
    // Mode 1 turns a parse error into a result instead of a status message, so a damaged file is
    // refused here before anything is written to it.
    const int result = parseFile(1);
    if (result != 0) return result;
    if (!parser_->isAppendable()) {
        logNotAppendable();
        return 1;
    }
    return appendRecording();
}

// ---- recording --------------------------------------------------------------------------

void Mp4Data::RecordingNotices::log(int level, const char* text) {
    if (!target_) return;
    if (level >= kRecordingLogError)
        target_->failure(text);
    else
        target_->notice(text);
}

void Mp4Data::logNotAppendable() {
    if (!notices_) return;
    std::string text = "File is not appendable : ";
    text += fileName();
    notices_->notice(text.c_str());
}

// The old writer goes before the old stream, since it was handed a raw pointer to it. Callers
// still have to call beginNew or beginAppend on the new writer.
void Mp4Data::newWriter() {
    writer_.reset();
    stream_.reset();
    stream_ = std::make_unique<CWriteStream>(io_, path_.c_str(), &recordingLog_);
    stream_->setCloseOnDestroy(true);
    writer_ = std::make_unique<F4VWriter>();
}

int Mp4Data::startRecording() {
    startNewFragment_ = false;
    recordingActive_ = true;
    if (!io_) return 1;
    ZymFileStatus status;
    if (io_->stat(path_.c_str(), &status, 0) != 0) {
        // For "a/b/c.mp4" this creates "a/b". A slash at position 0 means the file sits in the
        // root, where there is nothing to create. A failure shows up when the file is opened
        // below.
        const size_t slash = path_.find_last_of('/');
        if (slash != std::string::npos && slash > 0)
            io_->makeDirectories(path_.substr(0, slash).c_str());
    }
    // Creates the file or cuts it to nothing, then closes it again; the stream made by newWriter
    // is given the path, not this descriptor.
    const int fd = io_->open(path_.c_str(),
                             kZymOpenReadWrite | kZymOpenCreate | kZymOpenTruncate | kZymOpenBinary,
                             kZymPermissionRead | kZymPermissionWrite, nullptr);
    if (fd < 0) return 1;
    io_->close(fd, 0);
    newWriter();
    writer_->beginNew(stream_.get(), &recordingLog_, parser_.get(), settings_);
    return 0;
}

int Mp4Data::appendRecording() {
    startNewFragment_ = false;
    recordingActive_ = true;
    if (!io_) return 1;
    const int fd = io_->open(path_.c_str(), kZymOpenReadWrite | kZymOpenBinary, 0, nullptr);
    if (fd < 0) return 1;
    newWriter();
    ZymFileStatus status;
    int result = 0;
    // The size is taken from the descriptor and the stream is placed at that end, so that new
    // fragments land behind the existing data. An empty or unmeasurable file is begun like a new
    // one.
    if (io_->fstat(fd, &status, 0) == 0 && status.size > 0) {
        stream_->setPosition(status.size);
        if (!writer_->beginAppend(stream_.get(), &recordingLog_, parser_.get(), settings_)) {
            // A writer left without its header would write a new one over the file.
            writer_.reset();
            stream_.reset();
            result = 1;
        }
    } else {
        writer_->beginNew(stream_.get(), &recordingLog_, parser_.get(), settings_);
    }
    io_->close(fd, 0);
    return result;
}

bool Mp4Data::writeMessage(uint8_t type, const uint8_t* data, uint32_t length, uint32_t timestamp) {
    // recordingActive_ is set even when a start fails, so the writer has to be tested as well.
    if (!recordingActive_ || !writer_) return false;
    int kind;
    switch (type) {
    case zym::Message::kAudio:
        kind = F4VWriter::kAudio;
        break;
    case zym::Message::kVideo:
        kind = F4VWriter::kVideo;
        break;
    case zym::Message::kAmf3Data:
        kind = F4VWriter::kAmf3Data;
        break;
    case zym::Message::kAmf0Data:
        kind = F4VWriter::kAmf0Data;
        break;
    default:
        return false;
    }
    // getRecordedRange leaves this request behind. Waiting for the next accepted message means
    // that no fragment is started when nothing more is recorded.
    if (startNewFragment_) {
        startNewFragment_ = false;
        writer_->startFragment();
    }
    return writer_->write(data, timestamp, kind, length);
}

// The writer is closed while its stream still exists. recordingActive_ stays set, and a second
// call finds no writer and does nothing more.
void Mp4Data::stopRecording() {
    if (!recordingActive_) return;
    if (writer_) writer_->close();
    writer_.reset();
    stream_.reset();
}

// Gives the range from the first to the last checkpoint of what has been recorded so far.
// newWriter makes writer_ and stream_ together, so testing the writer covers both.
bool Mp4Data::getRecordedRange(SegmentRange& range) {
    if (!writer_) return false;
    int64_t position = 0;
    stream_->getPosition(&position);
    // Nothing written yet: no fragment may be started ahead of the file's header.
    if (position == 0) return false;
    // The flush must precede the parse, which reads the file itself and would otherwise miss what
    // the writer still holds.
    writer_->flush();
    startNewFragment_ = true;
    if (parseFile(2) != 0) return false;
    // The second test also guards the subtraction below, since an end index of 0 would wrap
    // around. With checkpoints at 0 and 120 the range is 0 to 119.
    if (checkpoints_.size() < 2 || checkpoints_.back().messageIndex == 0) return false;
    range.firstIndex = checkpoints_.front().messageIndex;
    range.startTime = checkpoints_.front().time;
    range.lastIndex = checkpoints_.back().messageIndex - 1;
    range.endTime = checkpoints_.back().time;
    return true;
}

void Mp4Data::report(const StreamParseError& error) {
    // Inside the server the warning path is silent; a checker that made warnings errors
    // has its own way to the error.
    try {
        parser_->reportWarning(error);
    } catch (const StreamParseError&) {
    }
}

// Mode 0 is for playback, 1 for appending and 2 for a recording in progress. In mode 0 a parse
// error is replaced by a status message and the result is still 0, so open looks at parsed_ as
// well; the other modes return 1.
int Mp4Data::parseFile(int mode) {
    if (file_.open() < 0) return 2;
    int result = 0;
    try {
        parse(mode);
    } catch (const NoTracksError& e) {
        // Caught ahead of its base class, because here the boxes were readable and the file's
        // metadata can still go out next to the status message.
        report(e);
        if (mode == 0) {
            try {
                // parse threw before it reached its own call of this.
                regenerateFileContexts();
                reportNoSupportedTrack();
            } catch (const StreamParseError&) {
                result = 1;
            }
        } else {
            result = 1;
        }
    } catch (const StreamParseError& e) {
        report(e);
        if (mode == 0) {
            try {
                reportFileStructureInvalid();
            } catch (const StreamParseError&) {
                result = 1;
            }
        } else {
            result = 1;
        }
    }
    file_.close();
    return result;
}

void Mp4Data::parse(int mode) {
    // Parsing goes on where the last parse ended, so a growing file is not read again from the
    // start.
    const int64_t previous = static_cast<int64_t>(parsedSize_);
    truncated_ = false;
    parsedSize_ = static_cast<uint64_t>(file_.getSize(true));
    // The first parse walks the fragments of a file as they are read.
    std::optional<PassFollower> follower;
    // abandon clears the checkpoints, page starts and contexts entirely, so a follower is allowed
    // only when there is nothing from an earlier parse to lose.
    if (mode == 0 && previous == 0 && checkpoints_.empty() && pageStarts_.empty() &&
        contexts_.empty())
        parser_->follow(&follower.emplace(*this));
    // Declared after the follower and so destroyed before it: on every way out the parser lets go
    // of the pointer while the follower still exists.
    struct Unfollow {
        Mp4BoxParser& parser;
        ~Unfollow() {
            parser.follow(nullptr);
            parser.dropKeptRuns();
        }
    } unfollow{*parser_};
    try {
        parser_->parse(previous);
    } catch (...) {
        // What the pass did goes with the parse.
        if (follower) follower->abandon();
        throw;
    }
    parser_->follow(nullptr);
    // A file that ends inside a box is parsed again from that box when it has grown.
    if (parser_->truncatedAt >= 0) {
        // If a file of 1000 bytes is cut inside a box that begins at 900, parsedSize_ becomes 900
        // and the next parse starts there.
        truncated_ = true;
        parsedSize_ = static_cast<uint64_t>(parser_->truncatedAt);
    }
    try {
        if (follower && follower->hasBegun())
            follower->finish();
        else
            buildCheckpoints(mode);
    } catch (const TruncatedStreamError&) {
        truncated_ = true;
        // Not one message before the end of the file: nothing plays.
        if (checkpoints_.size() < 2) throw;
    }
    parser_->dropKeptRuns();
    // Has to follow the pass, since the metadata carries the duration, which is the time of the
    // last checkpoint.
    regenerateFileContexts();
    // The bits are only ever added, so a kind of track found by an earlier parse stays marked.
    if (parser_->videoSeen) contentFlags_ |= 1;
    if (parser_->audioSeen) contentFlags_ |= 4;
    if (parser_->dataSeen) contentFlags_ |= 8;
    parsed_ = true;
    // One report of the truncation, whether a box or a sample was cut.
    if (truncated_) {
        const TruncatedStreamError truncation;
        // Thrown after the checkpoints are complete. In mode 0 parseFile then discards them in
        // favour of the status message.
        if (failOnTruncation_) throw truncation;
        parser_->reportWarning(truncation);
    }
}

void Mp4Data::buildCheckpoints(int mode) {
    CheckpointPass pass;
    beginPass(pass);
    runPass(pass, mode, nullptr);
    endPass(pass, mode);
}

// Leaves the pass with a cursor equal to the last checkpoint, so the first new segment begins
// exactly where the pass does.
void Mp4Data::beginPass(CheckpointPass& pass) {
    if (!checkpoints_.empty()) {
        // A grown file: go on from the last checkpoint with the tracks added since.
        extendCursor();
        pass.cursor = checkpoints_.back();
    } else {
        pass.cursor.makeInitial(*parser_);
        checkpoints_.push_back(pass.cursor);
    }
    // Table bytes are counted from here; addCheckpoint opens a new page once more than kPageBytes
    // of them have been used.
    pass.pageBase = pass.cursor.tableBytesUsed();
}

bool Mp4Data::runPass(CheckpointPass& pass, int mode, const std::vector<uint32_t>* horizon) {
    Mp4Cursor& cursor = pass.cursor;
    // In mode 2 no byte count ends a segment, so the pass adds nothing before its final
    // checkpoint.
    const uint64_t limit = mode != 2 ? kCheckpointBytes : UINT64_MAX;
    // A sample that passes the end of the file ends the pass: what comes before it plays,
    // up to a final checkpoint in front of it.
    try {
        while (cursor.hasCurrent()) {
            // Most samples of fragments are walked a run at a time.
            if (cursor.current()->fromFragments() &&
                cursor.walkRuns(pass.bytes, limit, file_, horizon, pass.lanes) > 0) {
                pass.yielded = true;
                if (pass.bytes > limit) addCheckpoint(pass);
                // No advance here, because walkRuns has itself moved the cursor past the samples
                // it counted.
                continue;
            }
            TrackCursor& c = *cursor.current();
            // A track whose known fragments end in this one waits for more.
            if (horizon && c.fragmentIndex >= (*horizon)[static_cast<size_t>(cursor.currentTrack)])
                return false;
            // Samples are only measured, which spares building them. Configurations and ends take
            // the other branch, since their content is stored as context for players that start
            // later.
            if (!c.configurationPending && !c.endPending) {
                // A sample: only its size counts here.
                ++c.track->sampleCounter;
                uint64_t n = 0;
                // When this yields no message the index stays put, but the cursor still moves on
                // below.
                if (c.measureSample(n, file_)) {
                    pass.yielded = true;
                    pass.bytes += n;
                    ++cursor.messageIndex;
                }
            } else if (cursor.describeNext(pass.message, file_)) {
                SampleMessage& m = pass.message;
                pass.yielded = true;
                m.build(file_);
                storeContext(m);
                pass.bytes += uint64_t{m.headerSize} + m.size;
                ++cursor.messageIndex;
            }
            cursor.advance();
            // Tested after advance, so the checkpoint stands in front of the next message, and the
            // message that crossed the limit closes the old segment.
            if (pass.bytes > limit) addCheckpoint(pass);
        }
    } catch (const TruncatedStreamError&) {
        // Kept as a flag so that endPass can first set the final checkpoint and then raise the
        // error.
        pass.cut = true;
    }
    return true;
}

void Mp4Data::addCheckpoint(CheckpointPass& pass) {
    Mp4Cursor& cursor = pass.cursor;
    pass.bytes = 0;
    const uint64_t used = cursor.tableBytesUsed();
    // The page number rises before the cursor is copied, so the new checkpoint already belongs to
    // the new page. pageStarts_ takes the index it is about to get: with 7 checkpoints present,
    // that is 7.
    if (used - pass.pageBase > kPageBytes) {
        ++cursor.tablePage;
        pageStarts_.push_back(checkpoints_.size());
        pass.pageBase = used;
    }
    checkpoints_.push_back(cursor);
}

// Closes the pass with its last checkpoint. The order matters: contexts and checkpoints are
// finished before the error of a cut pass is thrown, because parse goes on with them if they make
// a segment.
void Mp4Data::endPass(CheckpointPass& pass, int mode) {
    Mp4Cursor& cursor = pass.cursor;
    storeEndContexts(cursor);
    for (const TrackCursor& c : cursor.tracks)
        c.track->counterDuration = static_cast<uint64_t>(std::max<int64_t>(c.decodeTime, 0));
    // Nothing playable was found. For playback that is an error; when appending or recording the
    // checkpoint is repeated, giving a segment without messages.
    if (!pass.yielded) {
        if (pass.cut) throw TruncatedStreamError();
        if (mode == 0) throw NoTracksError();
        checkpoints_.push_back(cursor);
    }
    // If the last message already set off a checkpoint, the indices are equal and no second one is
    // added.
    if (cursor.messageIndex > checkpoints_.back().messageIndex) checkpoints_.push_back(cursor);
    if (mode != 2 && !pageStarts_.empty()) setTablePages();
    if (pass.cut) throw TruncatedStreamError();
}

// ---- the pass that follows the first parse ------------------------------------------------

// The pass of a first parse, walked while the fragments are read: it starts once every
// track of the movie has a fragment with samples and moves as far as the fragments read
// allow, so that their runs are walked from memory rather than read again. Its errors wait
// for the end of the parse, as they would behind it. A box after its start that changes
// what it walks undoes it, and the pass is walked behind the parse instead.
Mp4Data::PassFollower::PassFollower(Mp4Data& data) : data_(data) {}

// Moves the pass on as far as the fragments known by now allow. While start refuses, the state
// stays at waiting and the next call tries again.
void Mp4Data::PassFollower::boxRead() {
    if (state_ == kWaiting && !start()) return;
    if (state_ != kWalking) return;
    try {
        Mp4BoxParser& parser = *data_.parser_;
        for (size_t k = 0; k < pass_.cursor.tracks.size(); ++k) {
            const Mp4Track* t = pass_.cursor.tracks[k].track;
            // Up to the last fragment with samples, which no step can pass.
            const uint32_t last = lastWithSamples_[static_cast<size_t>(t - parser.track(0))];
            // If the last fragment with samples has index 3, it is held as 4 and the horizon
            // becomes 3: fragments 0 to 2 can be walked, while 3 waits until a later one is known.
            horizon_[k] = last > 0 ? last - 1 : 0;
        }
        // True means the pass is over, so finish has only to close it.
        if (data_.runPass(pass_, 0, &horizon_)) state_ = kStopped;
    } catch (...) {
        // Held back until finish, so that the parser goes on reading its boxes undisturbed.
        error_ = std::current_exception();
        state_ = kStopped;
    }
}

// Returns true once the pass has begun, even if beginning it failed; the caller therefore looks at
// state_ again before walking.
bool Mp4Data::PassFollower::start() {
    Mp4BoxParser& parser = *data_.parser_;
    if (!parser.movieSeen || !parser.fragmented) return false;
    bool any = false;
    for (uint32_t i = 0; i < parser.trackCount(); ++i) {
        const Mp4Track& t = *parser.track(i);
        if (!parser.isTrackComplete(t)) continue;
        // Samples in the movie's tables, or none read yet.
        if (t.stsc.entryCount() > 0 && t.stco.entryCount() > 0) return false;
        // One complete track without such a fragment holds back the pass for all, since the cursor
        // interleaves the tracks and would choose its order without that one.
        if (i >= lastWithSamples_.size() || lastWithSamples_[i] == 0) return false;
        any = true;
    }
    if (!any) return false;
    // The pass counts samples on the tracks themselves; these values let abandon put the counters
    // back.
    counters_.clear();
    for (uint32_t i = 0; i < parser.trackCount(); ++i)
        counters_.push_back(parser.track(i)->sampleCounter);
    // Set before beginPass, so that abandon also undoes a start that failed halfway.
    state_ = kWalking;
    try {
        data_.beginPass(pass_);
    } catch (...) {
        error_ = std::current_exception();
        state_ = kStopped;
    }
    horizon_.assign(pass_.cursor.tracks.size(), 0);
    return true;
}

// While still waiting nothing has been walked, so there is nothing to undo and the pass may yet
// start.
void Mp4Data::PassFollower::modelChanging() {
    if (state_ == kWalking || state_ == kStopped) abandon();
}

// Returns whether the pass can still make use of this fragment. The track's number comes from
// pointer distance, which relies on the parser keeping its tracks in one array.
bool Mp4Data::PassFollower::fragmentRead(const Mp4Track& track, uint32_t index, bool hasSamples) {
    const auto i = static_cast<size_t>(&track - data_.parser_->track(0));
    if (lastWithSamples_.size() <= i) lastWithSamples_.resize(i + 1, 0);
    // Held one past the index, so that 0 is none.
    if (hasSamples) lastWithSamples_[i] = index + 1;
    return (state_ == kWaiting || state_ == kWalking) && data_.parser_->isTrackComplete(track);
}

void Mp4Data::PassFollower::abandon() {
    if (state_ == kWalking || state_ == kStopped) {
        Mp4BoxParser& parser = *data_.parser_;
        data_.checkpoints_.clear();
        data_.pageStarts_.clear();
        data_.contexts_ = zym::TrackContexts();
        for (uint32_t i = 0; i < parser.trackCount(); ++i) {
            Mp4Track& t = *parser.track(i);
            if (i < counters_.size()) t.sampleCounter = counters_[i];
            for (TrackFragment& f : t.fragments) {
                // Marked as not loaded, so that the walk behind the parse loads the runs afresh
                // instead of going on from emptied ones.
                f.runs.clear();
                f.loaded = false;
            }
        }
    }
    data_.parser_->dropKeptRuns();
    error_ = nullptr;
    state_ = kAbandoned;
}

// A stored error comes out here, where parse handles it like one from buildCheckpoints. A pass
// still walking runs to the end without a horizon, as all fragments are known now.
void Mp4Data::PassFollower::finish() {
    if (error_) std::rethrow_exception(error_);
    if (state_ == kWalking) data_.runPass(pass_, 0, nullptr);
    data_.endPass(pass_, 0);
}

namespace {

bool isAvcOrAudio(const TrackCursor& c) {
    return c.codecId == kCodecAvc || messageTypeOf(c.codecId) == 8;
}

} // namespace

void Mp4Data::extendCursor() {
    // Changed in place, not copied: this checkpoint is also the start of the next segment, which
    // must see the refreshed tracks.
    Mp4Cursor& last = checkpoints_.back();
    for (TrackCursor& c : last.tracks) {
        c.refreshFragments();
        // The end stored by storeEndContexts lies past the pass's last message.
        const zym::ContextMessage* m = contexts_.lastOf(c.track->trackId);
        // With 120 as the last index, storeEndContexts describes the end for 121. A position past
        // 120 thus tells a provisional end from one that was really played.
        joinGrown(c, m && m->contextType == zym::ContextMessage::kEndOfSequence &&
                         m->position > static_cast<int64_t>(last.messageIndex));
    }
    last.addNewTracks(*parser_);
    // The gained samples and tracks can change which track comes next.
    last.selectNext();
}

void Mp4Data::joinGrown(TrackCursor& c, bool endAhead) {
    Mp4Track& t = *c.track;
    if (c.outOfSamples()) {
        // No new samples. A track that stopped growing plays the end stored ahead of it as
        // its last message; one still growing gets it stored again after this pass.
        if (endAhead) {
            contexts_.dropTrailingEnd(t.trackId);
            if (!t.growing) c.endBeforeJoin(0);
        }
        return;
    }
    // The last sample before the previous pass was read with a provisional duration that
    // the writer patched since; the edits are weighed on the times that include it.
    const auto duration = static_cast<int64_t>(std::exchange(t.lastSampleDuration, 0));
    // Joined on a copy, because c has to stay as it was if the end must be placed in front of the
    // join.
    TrackCursor joined = c;
    joined.join(duration);
    if (joined.endPending && !c.endPlayed) {
        // The end stands between the samples walked and those gained, at the time and
        // index the finished file gives it; stored ahead of the track, it is withdrawn.
        if (endAhead) contexts_.dropTrailingEnd(t.trackId);
        c.endBeforeJoin(duration);
        return;
    }
    // An end already played is not played again; a track that goes on without one
    // withdraws its trailing end.
    if (joined.endPending)
        joined.endPending = false;
    else
        contexts_.dropTrailingEnd(t.trackId);
    joined.endPlayed = false;
    c = joined;
}

// Gives growing tracks a provisional end, so that a player starting at the live edge finds one.
// The next pass withdraws it or plays it through joinGrown.
void Mp4Data::storeEndContexts(Mp4Cursor& cursor) {
    SampleMessage m;
    for (const TrackCursor& c : cursor.tracks) {
        if (!c.track->growing || !c.descriptionKnown || !isAvcOrAudio(c) || c.endPending ||
            c.endPlayed)
            continue;
        // The end is described from a copy, which leaves the cursor of the pass where it is.
        TrackCursor end = c;
        end.configurationPending = false;
        end.endPending = true;
        if (!end.describeSample(m, cursor.messageIndex + 1, file_)) continue;
        m.build(file_);
        storeContext(m);
    }
}

// Cuts the sample tables at the checkpoints listed in pageStarts_, so that a segment needs one
// page of each. If pages start at samples 400 and 900, the boundaries for stsz are 400 and 900.
void Mp4Data::setTablePages() {
    const Mp4Cursor& first = checkpoints_.front();
    for (size_t k = 0; k < first.tracks.size(); ++k) {
        Mp4Track& t = *first.tracks[k].track;
        std::vector<uint32_t> stsc, samples, chunks, stts, ctts, stss;
        // A cursor that has used up a table can stand past its last entry, which is no valid
        // boundary.
        const auto clamp = [](uint32_t position, uint32_t count) {
            return std::min(position, count);
        };
        for (size_t index : pageStarts_) {
            const TrackCursor& c = checkpoints_[index].tracks[k];
            stsc.push_back(clamp(c.stscEntry, t.stsc.entryCount()));
            samples.push_back(clamp(c.sampleIndex, t.stsz.entryCount()));
            chunks.push_back(clamp(c.chunkIndex, t.stco.entryCount()));
            stts.push_back(clamp(c.sttsEntry, t.stts.entryCount()));
            ctts.push_back(clamp(c.cttsEntry, t.ctts.entryCount()));
            stss.push_back(clamp(c.stssEntry, t.stss.entryCount()));
        }
        if (t.stsc.isSetUp()) t.stsc.repage(stsc);
        if (t.stsz.isSetUp()) t.stsz.repage(samples);
        // sdtp runs parallel to the samples and shares their boundaries, but it can be shorter.
        // They are cut down in place, which is why stsz has to be repaged first.
        if (t.sdtp.isSetUp()) {
            for (uint32_t& b : samples)
                b = std::min(b, t.sdtp.entryCount());
            t.sdtp.repage(samples);
        }
        if (t.stco.isSetUp()) t.stco.repage(chunks);
        if (t.stts.isSetUp()) t.stts.repage(stts);
        if (t.ctts.isSetUp()) t.ctts.repage(ctts);
        if (t.stss.isSetUp()) t.stss.repage(stss);
    }
}

void Mp4Data::loadTablePages(const Mp4Cursor& cursor, uint32_t page) {
    for (const TrackCursor& c : cursor.tracks) {
        Mp4Track& t = *c.track;
        // A table may have fewer pages than the cursor's page number; it then keeps its current
        // selection.
        const auto select = [page](auto& table) {
            if (table.isSetUp() && page < table.pageCount()) table.selectPage(page);
        };
        select(t.stsc);
        select(t.stsz);
        select(t.stco);
        select(t.stts);
        select(t.ctts);
        select(t.stss);
        select(t.sdtp);
    }
}

void Mp4Data::storeContext(const SampleMessage& m) {
    zym::ContextMessage c;
    c.contextType =
        m.endOfSequence ? zym::ContextMessage::kEndOfSequence : zym::ContextMessage::kInForce;
    c.time = m.timestamp;
    c.messageType = m.messageType;
    c.position = static_cast<int64_t>(m.messageIndex);
    c.trackId = m.trackId;
    c.length = m.length;
    // At least one byte is allocated, so an empty message still has a buffer; the length set below
    // is the real one.
    c.payload = XoMemoryPtr(std::max<uint32_t>(m.length, 1), nullptr);
    if (m.length > 0) std::memcpy(c.payload->getData(), m.data(), m.length);
    c.payload->setLength(m.length);
    contexts_.add(std::move(c));
}

void Mp4Data::storeFileContext(uint32_t trackId, uint8_t type, const uint8_t* data, uint32_t size) {
    zym::ContextMessage c;
    c.contextType = zym::ContextMessage::kInForce;
    c.time = 0;
    c.messageType = type;
    // Position -1 puts these in front of message 0 and sets them apart from contexts of the
    // stream, so regenerateFileContexts can remove them together.
    c.position = -1;
    c.trackId = trackId;
    c.length = size;
    c.payload = XoMemoryPtr(std::max<uint32_t>(size, 1), nullptr);
    std::memcpy(c.payload->getData(), data, size);
    c.payload->setLength(size);
    contexts_.add(std::move(c));
}

void Mp4Data::regenerateFileContexts() {
    // The old set is removed first, or each further parse of a growing file would add another
    // copy.
    contexts_.removeAt(-1);
    const uint32_t base = settings_.maxTracks;
    Mp4AmfWriter meta;
    buildOnMetaData(*parser_, getDuration(), meta);
    // Adding to maxTracks keeps these IDs clear of real tracks: with a limit of 64 the metadata
    // gets 66.
    storeFileContext(base + kMetaDataTrack, 18, meta.data(), meta.size());
    Mp4AmfWriter header;
    if (buildAdditionalHeader(*parser_, header)) {
        storeFileContext(base + kAdditionalHeaderTrack, 18, header.data(), header.size());
        static const uint8_t kUserControl[6] = {0x00, 0x21, 0, 0, 0, 0};
        storeFileContext(base + kUserControlTrack, 4, kUserControl, sizeof kUserControl);
    }
    if (!parser_->xmpPacket.empty()) {
        Mp4AmfWriter xmp;
        buildOnXMPData(reinterpret_cast<const char*>(parser_->xmpPacket.data()), xmp);
        storeFileContext(base + kXmpTrack, 18, xmp.data(), xmp.size());
    }
}

void Mp4Data::setStatus(const char* code) {
    XoCommand command;
    command.setName("onStatus");
    command.setTransactionId(XoAmfValue(0));
    XoAmfValue null;
    null.setNull();
    command.setCommandObject(null);
    command.addArgProperty("code", XoAmfValue(code));
    command.addArgProperty("level", XoAmfValue("status"));
    XoMessagePtr message = command.toMessage();
    if (!message) throw StreamParseError(codes::kUnknownError);
    const uint32_t length = message->getLength();
    SampleMessage& s = status_;
    // The buffer is used again if it is large enough for the new status.
    if (!s.buffer || s.buffer->getCapacity() < length)
        s.buffer = XoMemoryPtr(std::max<uint32_t>(length, 1), nullptr);
    std::memcpy(s.buffer->getData(), message->getPayloadData(), length);
    s.length = length;
    s.messageType = 20;
    s.timestamp = 0;
    s.messageIndex = 0;
    s.trackId = settings_.maxTracks + kStatusTrack;
    // One segment of one message.
    Mp4Cursor none;
    // These cursors have no tracks; readSegment answers from status_ before it would use them.
    // After NoTracksError an initial checkpoint can stand in front, giving indices 0, 0, 1, and
    // the search for 0 still lands on the status segment.
    checkpoints_.push_back(none);
    none.messageIndex = 1;
    checkpoints_.push_back(none);
}

void Mp4Data::reportNoSupportedTrack() {
    setStatus("NetStream.Play.NoSupportedTrackFound");
}

void Mp4Data::reportFileStructureInvalid() {
    // Whatever was built before the error is dropped, so the status message is the only thing left
    // to play.
    parsed_ = false;
    checkpoints_.clear();
    pageStarts_.clear();
    setStatus("NetStream.Play.FileStructureInvalid");
}

// ---- segments ---------------------------------------------------------------------------

namespace {

// The checkpoints around the key: after is the first whose key is above it, before the one
// in front of it. False when the key lies outside.
template <class Key>
bool findAround(const std::vector<Mp4Cursor>& checkpoints, Key key, size_t& before) {
    if (checkpoints.size() < 2) return false;
    const auto above = [key](const Mp4Cursor& c) { return key < Key(c); };
    // The last checkpoint is an end, not a start, so a key equal to it lies outside.
    if (above(checkpoints.front()) || !above(checkpoints.back())) return false;
    // Taking the first one above the key skips empty segments: among 0, 50, 50, 80 the key 50
    // gives the segment from the second 50 to 80.
    const auto after = std::find_if(checkpoints.begin(), checkpoints.end(), above);
    before = static_cast<size_t>(after - checkpoints.begin()) - 1;
    return true;
}

// Makes findAround compare by message index; ByTime does the same for timestamps. Both can be
// built from a checkpoint or from a plain number.
struct ByIndex {
    explicit ByIndex(const Mp4Cursor& c) : v(c.messageIndex) {}
    explicit ByIndex(uint64_t value) : v(value) {}
    friend bool operator<(ByIndex a, ByIndex b) { return a.v < b.v; }
    uint64_t v;
};
struct ByTime {
    explicit ByTime(const Mp4Cursor& c) : v(c.time) {}
    explicit ByTime(uint32_t value) : v(value) {}
    friend bool operator<(ByTime a, ByTime b) { return a.v < b.v; }
    uint32_t v;
};

void fill(const std::vector<Mp4Cursor>& checkpoints, size_t before, SegmentRange& range) {
    const Mp4Cursor& a = checkpoints[before];
    const Mp4Cursor& b = checkpoints[before + 1];
    range.firstIndex = a.messageIndex;
    // The last index is inclusive, while the end time is the start time of the next segment:
    // checkpoints at 0 and 50 give messages 0 to 49.
    range.lastIndex = b.messageIndex - 1;
    range.startTime = a.time;
    range.endTime = b.time;
}

} // namespace

bool Mp4Data::findSegmentByIndex(uint64_t index, SegmentRange& range) const {
    size_t before = 0;
    if (!findAround(checkpoints_, ByIndex(index), before)) return false;
    fill(checkpoints_, before, range);
    return true;
}

bool Mp4Data::findSegmentByTime(uint32_t time, SegmentRange& range) const {
    size_t before = 0;
    if (!findAround(checkpoints_, ByTime(time), before)) return false;
    fill(checkpoints_, before, range);
    return true;
}

// Returns the number of the checkpoint that starts the range, or -1 unless all its fields match a
// present segment. This refuses ranges that span several segments or whose bounds have changed
// since they were handed out.
int64_t Mp4Data::segmentStart(const SegmentRange& range) const {
    size_t before = 0;
    if (!findAround(checkpoints_, ByIndex(range.firstIndex), before)) return -1;
    SegmentRange expected;
    fill(checkpoints_, before, expected);
    return expected == range ? static_cast<int64_t>(before) : -1;
}

// Returns true only if the segment was delivered whole. Messages handed over before a failure stay
// with the holder.
bool Mp4Data::readSegment(const SegmentRange& range, ISegmentHolder& holder) {
    const int64_t start = segmentStart(range);
    if (start < 0) return false;
    if (status_.length > 0) {
        holder.addMessage(20, status_.data(), status_.length, 0);
        return true;
    }
    if (file_.open() < 0) return false;
    const Mp4Cursor& end = checkpoints_[static_cast<size_t>(start) + 1];
    // Walked as a copy, so the checkpoint can serve further reads.
    Mp4Cursor cursor = checkpoints_[static_cast<size_t>(start)];
    bool complete = false;
    try {
        // Must come before any sample is described. One page is enough, because a new page begins
        // at a checkpoint and so never inside a segment.
        loadTablePages(cursor, cursor.tablePage);
        uint64_t tableBytes = 0;
        for (const TrackCursor& c : cursor.tracks)
            tableBytes += c.track->tableBytes();
        holder.setSegmentInfo(cursor.tablePage, tableBytes);
        for (size_t k = 0; k < cursor.tracks.size(); ++k) {
            // Each track stops at the message count it has at the end checkpoint. A track absent
            // there gets its present count as limit and plays nothing.
            cursor.tracks[k].hasStopLimit = true;
            cursor.tracks[k].stopLimit = k < end.tracks.size() ? end.tracks[k].messageCounter
                                                               : cursor.tracks[k].messageCounter;
        }
        // Chosen again under the new limits, since the track that was current may have nothing to
        // play in this segment.
        cursor.selectNext();
        AggregateBuilder aggregate(aggregateLimit_);
        SampleMessage m;
        while (cursor.hasCurrent()) {
            try {
                if (cursor.describeNext(m, file_)) {
                    m.build(file_);
                    if (aggregation_) {
                        aggregate.add(m);
                        if (aggregate.full() && !aggregate.deliver(holder))
                            throw StreamParseError(codes::kUnknownError);
                    } else if (!holder.addMessage(m.messageType, m.data(), m.length, m.timestamp)) {
                        // Not a BadSampleError, so it leaves the loop: a holder that refuses a
                        // message ends the whole read.
                        throw StreamParseError(codes::kUnknownError);
                    }
                    ++cursor.messageIndex;
                }
            } catch (const BadSampleError& e) {
                logBadMessage(e);
                // The bad message is left out but keeps its index, so the comparison with the end
                // checkpoint can still succeed. The advance below moves past it.
                ++cursor.messageIndex;
            }
            cursor.advance();
        }
        // Sends the remainder that never reached the limit.
        if (!aggregate.empty() && !aggregate.deliver(holder))
            throw StreamParseError(codes::kUnknownError);
        complete = cursor.messageIndex == end.messageIndex;
    } catch (const StreamParseError& e) {
        logBadMessage(e);
        complete = false;
    }
    file_.close();
    return complete;
}

// Counterpart of loadTablePages for the page number given to the holder. An error in one track
// does not keep the others from being released.
void Mp4Data::releaseTablePage(uint32_t page) {
    if (checkpoints_.empty()) return;
    for (const TrackCursor& c : checkpoints_.front().tracks) {
        try {
            c.track->releaseTablePage(page);
        } catch (const StreamParseError&) {
        }
    }
}

bool Mp4Data::getContexts(uint32_t kind, int64_t position, IContextHolder& holder) const {
    return contexts_.find(kind, position, [&holder](const zym::ContextMessage& m) {
        holder.addContext(m.messageType, m.payload->getData(), m.length, m.time, m.position,
                          m.trackId, m.contextType);
    }) > 0;
}

bool Mp4Data::getAllContexts(IAllContextHolder& holder) const {
    if (contexts_.empty()) return false;
    XoAmfValue all;
    all.adoptContainer(contexts_.toDataArray(), XoAmfValue::kObject);
    XoCSerializer writer;
    if (writer.serializeProperty(all, nullptr) == XoCSerializer::kObjectEnd) return false;
    holder.setAllContexts(writer.getBuffer(), static_cast<uint32_t>(writer.getPosition()));
    return true;
}

// The result points into contexts_, so it must not be kept across a parse, which removes this
// message and stores a new one. Null when there is none.
const zym::ContextMessage* Mp4Data::getMetaDataMessage() const {
    const zym::ContextMessage* found = nullptr;
    const uint32_t id = settings_.maxTracks + kMetaDataTrack;
    contexts_.find(1, 0, [&found, id](const zym::ContextMessage& m) {
        if (m.trackId == id) found = &m;
    });
    return found;
}

uint32_t Mp4Data::getDuration() const noexcept {
    return checkpoints_.empty() ? 0 : checkpoints_.back().time;
}

uint64_t Mp4Data::getMessageCount() const noexcept {
    return checkpoints_.empty() ? 0 : checkpoints_.back().messageIndex;
}

// An estimate, summed in 64 bits and capped at UINT32_MAX instead of wrapping.
uint32_t Mp4Data::getMemoryUsage() const {
    uint64_t total = 872 + (status_.buffer ? status_.buffer->getCapacity() : 0) +
                     contexts_.memoryUsage() + parser_->getMemoryUsage();
    for (const Mp4Cursor& c : checkpoints_)
        total += 40 + 120 * uint64_t{c.tracks.size()};
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

std::string Mp4Data::fileName() const {
    const size_t slash = path_.find_last_of('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

void Mp4Data::allowBadMessageNotice() noexcept {
    badMessageLogged.store(false);
}

void Mp4Data::logBadMessage(const StreamParseError& error) {
    // Testing and setting are one atomic step, so of several threads that meet bad messages at
    // once a single one goes on to log.
    if (badMessageLogged.exchange(true)) return;
    if (!notices_) return;
    std::string text = "Zym detected a bad message in : ";
    text += fileName();
    text += " Playback may have incomplete content : ";
    text += error.message.toUtf8().c_str();
    notices_->notice(text.c_str());
}

} // namespace zym::mp4
