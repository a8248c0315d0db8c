/*
 * Writes FLV-style audio, video and data messages as a fragmented MP4 file, either new
 * (writeHeader) or continued (resume). addSample routes a message to its intake, which describes
 * the codec when needed and holds the sample until the next one fixes its duration. Queued samples
 * go to the open mdat through writeRun while their entries gather in an in-memory moof, which is
 * written after the mdat when a fragment ends. Durations, edit lists and descriptions are
 * rewritten in place in the moov. Once modelUpdatesOff_ is cleared, the same changes are copied
 * into the parser's track model for a reader.
 */
#include "mp4/F4VContainerWithMoof.h"

#include "mp4/F4VSampleDescriptions.h"
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4File.h"
#include "mp4/StreamParseError.h"

#include <algorithm>

namespace Quillet_New {

using namespace zym::mp4;

namespace {

// Sample flags are combined by OR: a disposable video frame that is not a key frame gets
// 0x01010000 | 0x00800000 = 0x01810000.
constexpr uint32_t kKeyFlags = 0x02000000;
constexpr uint32_t kNonKeyFlags = 0x01010000;
constexpr uint32_t kDisposableFlag = 0x00800000;
// Three letters of 5 bits, each counted from a = 1: e, n, g are 5, 14, 7, so 5 << 10 | 14 << 5 | 7
// = 0x15C7.
constexpr uint16_t kLanguageEng = 0x15C7;
const uint32_t kTrackIds[3] = {1, 2, 3};

// Opens the stream's file for one operation when it is closed, and closes it again after.
class FileScope {
public:
    // Scopes nest, for example routeSample around startFragment. The one that found the stream
    // closed is the one that closes it, so an inner scope does not close the file under its
    // caller. A null stream is accepted and makes ok() false.
    explicit FileScope(IVWriteStream* s) : s_(s) {
        if (s_ && !s_->isOpen()) opened_ = !s_->open();
    }
    ~FileScope() {
        if (opened_) s_->close();
    }
    bool ok() const { return s_ && s_->isOpen(); }

private:
    IVWriteStream* s_;
    bool opened_ = false;
};

// Yields 0 when getPosition leaves p untouched, because its status is not looked at.
int64_t positionOrZero(IVWriteStream* s) {
    int64_t p = 0;
    s->getPosition(&p);
    return p;
}

// Codes other than H.263 and VP6 fall through to AVC.
uint32_t flvVideoCodec(uint32_t code) {
    return code == kVideoH263Code ? kVideoH263 : code == kVideoVp6Code ? kVideoVp6 : kVideoAvc;
}

uint32_t flvSoundFormat(uint32_t code) {
    // Indexed by the audio code itself, so the order of the entries has to follow the numbering of
    // the codes. A code of 6 or more gives 0.
    static constexpr uint32_t kFormats[6] = {
        kSoundMp3,  kSoundAac, kSoundNellymoser, kSoundNellymoser8kMono, kSoundNellymoser16kMono,
        kSoundSpeex};
    return code < 6 ? kFormats[code] : 0;
}

// The clamp keeps the unsigned subtraction from wrapping when the next sample was stamped earlier
// than this one.
uint32_t ownDuration(const QueuedSample& s) {
    return s.endTime > s.timestamp ? s.endTime - s.timestamp : 0;
}

// The 32-bit size and the version byte of a box of the parsed file; false when they cannot
// be read or the box uses the 64-bit size.
bool readBoxAt(Mp4File* file, int64_t at, uint64_t& size, uint32_t& version) {
    // Offset 0 or below means that the parser recorded no such box. The file is opened when needed
    // and put back as it was, also when a read throws.
    if (!file || at <= 0) return false;
    const bool wasOpen = file->isOpen();
    if (!wasOpen && file->open() < 0) return false;
    bool ok = false;
    try {
        if (file->seek(at, 1) == at) {
            size = file->readUInt(4);
            file->readUInt(4);
            version = static_cast<uint32_t>(file->readUInt(1));
            // A full box has at least 8 bytes of header and 4 of version and flags. The test also
            // turns away the size values 1 (64-bit size follows) and 0 (up to the end of the
            // file).
            ok = size >= 12;
        }
    } catch (const zym::streams::StreamParseError&) {
    }
    if (!wasOpen) file->close();
    return ok;
}

// Samples wait in queues beyond the call that delivered them, so the bytes are copied once. Copies
// of a QueuedSample then share this read-only buffer.
std::shared_ptr<const std::vector<uint8_t>> copyOf(const uint8_t* bytes, uint32_t size) {
    return std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size);
}

} // namespace

// A track's kind equals its index, which lets the other methods use t.kind to index the trak and
// traf arrays.
CF4VContainerWithMoof::CF4VContainerWithMoof() {
    for (int k = 0; k < 3; ++k) {
        tracks_[k].kind = static_cast<TrackKind>(k);
        tracks_[k].trackId = kTrackIds[k];
    }
}

CF4VContainerWithMoof::~CF4VContainerWithMoof() = default;

void CF4VContainerWithMoof::log(int level, const char* text) {
    if (log_) log_->log(level, text);
}

// ---- set-up -----------------------------------------------------------------------------

void CF4VContainerWithMoof::setUpTrack(TrackKind kind) {
    // These tables are indexed by track kind, so their order must stay video, audio, data.
    static const uint32_t kHandlers[3] = {fourCc("vide"), fourCc("soun"), fourCc("data")};
    static const char* const kNames[3] = {"MainConcept", "Mainconcept MP3 Sound Media Handler",
                                          kDataHandlerName};
    static const uint32_t kEntryKinds[3] = {fourCc("vide"), fourCc("soun"), fourCc("meta")};
    static const int kMediaKinds[3] = {1, 2, 5};
    TrackBox& trak = moov_.trak[kind];
    trak.tkhd.trackId = tracks_[kind].trackId;
    trak.tkhd.flags = 1;
    trak.tkhd.volume = kind == kAudio ? 256 : 0;
    if (kind == kVideo) {
        trak.tkhd.width = 320;
        trak.tkhd.height = 240;
    }
    trak.mdia.hdlr.handlerType = kHandlers[kind];
    trak.mdia.setHandlerName(kNames[kind]);
    trak.mdia.mdhd.timescale = 1000;
    trak.mdia.mdhd.language = kLanguageEng;
    trak.mdia.minf.mediaKind = kMediaKinds[kind];
    // Slots are reserved now because descriptions added during recording are rewritten in place.
    // The configured maximum is therefore the limit for a codec that changes often.
    const uint32_t slots = kind == kVideo   ? settings_.maxVideoDescriptions
                           : kind == kAudio ? settings_.maxAudioDescriptions
                                            : settings_.maxDataDescriptions;
    trak.mdia.minf.stbl.stsd.reserve(slots, kEntryKinds[kind]);
    EditListBox& elst = trak.edts.elst;
    // The version is set before entrySize() is asked, since the width of an edit entry depends on
    // it. The padding is the room that addGapEdit later uses up.
    elst.version = 0;
    elst.entries.clear();
    elst.padding.count = uint64_t{settings_.maxEditEntries} * elst.entrySize();
}

// Writes the ftyp and a moov with durations of 0 and room for later growth, then opens the first
// fragment. It fails when the stream cannot be opened. The tracks are set up before moov_.write,
// so that their reserved sizes are known when the box is laid out.
int CF4VContainerWithMoof::writeHeader(Mp4BoxParser* parser, const Mp4Settings& settings) {
    parser_ = parser;
    settings_ = settings;
    FileScope scope(stream_);
    if (!scope.ok()) return -1;
    ftyp_.compatibleBrands = {fourCc("isom"), fourCc("mp42"), fourCc("m4v ")};
    ftyp_.write(stream_);
    moov_.mvhd.timescale = 1000;
    moov_.mvhd.duration = 0;
    moov_.mvexEnabled = true;
    for (int k = 0; k < 3; ++k)
        setUpTrack(static_cast<TrackKind>(k));
    moov_.udtaEnabled = true;
    moov_.udta.meta.ilst.reserve();
    moov_.write(stream_);
    startFragment();
    return 0;
}

// ---- the model --------------------------------------------------------------------------

int CF4VContainerWithMoof::publishTrack(TrackKind kind) {
    // Registers a track with the parser. Before the first flush the record alone is enough,
    // because a reader still has to parse the file; after that, or after resume, the trak must
    // also be placed in the moov and get its edit list here.
    if (!parser_) return -1;
    Mp4Track record;
    record.video = kind == kVideo;
    record.audio = kind == kAudio;
    record.data = kind == kData;
    record.mediaTimescale = 1000;
    record.language = kLanguageEng;
    record.trackId = tracks_[kind].trackId;
    // Its samples are in fragments: the record needs no tables to be complete.
    record.described = true;
    record.needsTables = false;
    record.growing = true;
    if (kind == kVideo) {
        const auto& m = moov_.trak[kVideo].tkhd.matrix;
        record.matrixA = static_cast<int32_t>(m[0]);
        record.matrixB = static_cast<int32_t>(m[1]);
        record.matrixC = static_cast<int32_t>(m[3]);
        record.matrixD = static_cast<int32_t>(m[4]);
    }
    if (!modelUpdatesOff_) {
        // The parser has seen the file: the trak goes into a reserve it found in the moov.
        const int64_t size = static_cast<int64_t>(moov_.trak[kind].totalSize());
        int64_t offset = 0;
        int64_t remainder = 0;
        if (!parser_->takeFreeSpace(size, offset, remainder)) return -1;
        // What is left of the reserve is passed on less an 8-byte box header: a remainder of 20
        // leaves 12 bytes, while 5 cannot hold a header and is given as -1.
        moov_.placeTrack(kind, offset, remainder >= 8 ? remainder - 8 : -1);
        // A track ID that another track of the file already uses is replaced.
        uint32_t highest = 0;
        bool clash = false;
        for (const Track& other : tracks_) {
            if (other.kind == kind) continue;
            highest = std::max(highest, other.trackId);
            clash = clash || other.trackId == tracks_[kind].trackId;
        }
        for (uint32_t i = 0; i < parser_->trackCount(); ++i)
            clash = clash || parser_->track(i)->trackId == tracks_[kind].trackId;
        if (clash) {
            for (uint32_t i = 0; i < parser_->trackCount(); ++i)
                highest = std::max(highest, parser_->track(i)->trackId);
            // One more than the highest ID of the other tracks and of the file is free. With own
            // IDs 1 and 3 and file IDs 2 and 7, an audio track with ID 2 becomes 8.
            tracks_[kind].trackId = highest + 1;
            moov_.trak[kind].tkhd.trackId = highest + 1;
            record.trackId = highest + 1;
        }
        record.editList = std::make_shared<EditList>();
        // Set until publishDescription has copied the box offsets into the model; they are known
        // once the trak has been written.
        tracks_[kind].published = true;
    }
    record.descriptionReserve =
        static_cast<int64_t>(moov_.trak[kind].mdia.minf.stbl.stsd.padding.count);
    return parser_->addTrack(record) ? 0 : -1;
}

// Gives the reader's model the newest description. It must run after the stsd or the whole trak
// has been written, since it takes file offsets from those boxes. While model updates are off it
// does nothing and reports success.
int CF4VContainerWithMoof::publishDescription(TrackKind kind) {
    if (modelUpdatesOff_) return 0;
    Mp4Track* m = parser_ ? parser_->findTrack(tracks_[kind].trackId) : nullptr;
    if (!m) return modelFailed();
    const TrackBox& trak = moov_.trak[kind];
    const SampleDescriptionBox& stsd = trak.mdia.minf.stbl.stsd;
    Track& t = tracks_[kind];
    if (t.published) {
        // Where the trak written into its reserve keeps the boxes that are rewritten.
        m->stsdStart = stsd.offset();
        m->mdhdStart = trak.mdia.mdhd.offset();
        m->tkhdStart = trak.tkhd.offset();
        const bool withEdits = kind == kData || t.descriptionType == kVideoAvcCode ||
                               (kind == kAudio && t.descriptionType == kAudioAac);
        if (withEdits && m->editList) m->editList->elstStart = trak.edts.elst.offset();
        t.published = false;
    }
    // The decoder configuration as a reader of the file finds it: where the stsd rewritten
    // just now holds it, and the bytes there.
    SampleEntry entry;
    // Copies the configuration, so that the model does not point into the stsd. At least one byte
    // is allocated, even for an empty configuration.
    const auto configure = [&entry](int64_t offset, const uint8_t* bytes, size_t size) {
        entry.configurationOffset = offset;
        entry.configurationSize = static_cast<uint32_t>(size);
        entry.configuration = std::shared_ptr<uint8_t[]>(new uint8_t[std::max<size_t>(size, 1)]);
        std::copy(bytes, bytes + size, entry.configuration.get());
    };
    uint64_t size = 0;
    if (kind == kVideo && stsd.usedVideo > 0) {
        const VideoSampleDescBox& v = stsd.video[stsd.usedVideo - 1];
        entry.format = v.type;
        entry.width = v.width;
        entry.height = v.height;
        if (v.avcCEnabled && !v.avcC.data().empty())
            configure(v.avcC.payloadOffset(), v.avcC.data().data(), v.avcC.data().size());
        // The size is taken from a copy, because the stsd is const in this method.
        size = VideoSampleDescBox(v).totalSize();
    } else if (kind == kAudio && stsd.usedAudio > 0) {
        const AudioSampleDescBox& a = stsd.audio[stsd.usedAudio - 1];
        entry.format = a.type;
        entry.channels = a.channelCount;
        entry.sampleSize = a.sampleSize;
        // The box stores the rate as 16.16 fixed point: 44100 << 16 comes back as 44100.0.
        entry.sampleRate = a.sampleRate / 65536.0;
        if (a.esdsEnabled()) {
            const DecoderSpecificInfo& info = a.esds.es.decoderConfig.specificInfo;
            configure(info.dataOffset(), info.data().data(), info.data().size());
        }
        size = AudioSampleDescBox(a).totalSize();
    } else if (kind == kData && stsd.usedMeta > 0) {
        entry.format = stsd.meta[stsd.usedMeta - 1].type;
        // A plain sample entry: 8 bytes of box header, 6 reserved and 2 for the data reference
        // index.
        size = 16;
    } else {
        return modelFailed();
    }
    // A configuration with bytes but no file position has not been written, and a reader could not
    // find it.
    if (entry.configurationSize > 0 && entry.configurationOffset <= 0) return modelFailed();
    m->descriptions.push_back(std::move(entry));
    // The subtraction is capped at what is left, so the reserve stops at 0: with 100 left and an
    // entry of 120, it becomes 0.
    m->descriptionReserve -= std::min<int64_t>(m->descriptionReserve, static_cast<int64_t>(size));
    return 0;
}

// Tells the reader's model whether more samples may come. Intake of a sample sets the flag, and
// the flush that handles an end marker clears it.
void CF4VContainerWithMoof::setTrackLive(TrackKind kind, bool growing) {
    if (!parser_) return;
    if (Mp4Track* t = parser_->findTrack(tracks_[kind].trackId)) t->growing = growing;
}

// Writes the trak of a track for the first time. Up to here the track was disabled and its
// duration and edit changes stayed in memory; enabling it first makes later changes go to the file
// as well.
void CF4VContainerWithMoof::describeFirst(TrackKind kind, const char* handlerName) {
    Track& t = tracks_[kind];
    if (handlerName) moov_.trak[kind].mdia.setHandlerName(handlerName);
    moov_.enableTrack(kind);
    moov_.rewriteTrack(stream_, kind);
    t.described = true;
    if (kind == kVideo) videoDescribed_ = true;
    // A track added to the model after the reader's first parse gets its first description
    // there too; the others are read from the file by that parse.
    if (t.published) publishDescription(kind);
}

void CF4VContainerWithMoof::rewriteDescriptions(TrackKind kind) {
    if (moov_.trackEnabled(kind)) moov_.trak[kind].mdia.minf.stbl.stsd.rewrite(stream_, false);
}

// ---- durations and edits ----------------------------------------------------------------

int CF4VContainerWithMoof::addGapEdit(Track& t, uint32_t gap) {
    EditListBox& elst = moov_.trak[t.kind].edts.elst;
    // Read before the entries are added: the new media edit starts where the edits so far have
    // stopped in the media.
    const uint64_t mediaTime = elst.editedDuration;
    // A gap takes two entries, so the room is checked for both before one is added. Otherwise an
    // empty edit could be left without its media edit.
    if (elst.padding.count < 2ull * elst.entrySize()) {
        log(kRecordingLogError, kNoSpaceInElst);
        return -1;
    }
    // Media time -1 marks an empty edit. A first sample at 500 gives an empty edit of 500, then a
    // media edit of length 0 that setLastEditDuration lengthens as samples are written.
    elst.addEntry(gap, -1);
    elst.addEntry(0, static_cast<int64_t>(mediaTime));
    if (moov_.trackEnabled(t.kind)) elst.rewrite(stream_);
    if (modelUpdatesOff_) return 0;
    // The edits are in the file: a model without the track's edit list only fails the write.
    Mp4Track* m = parser_ ? parser_->findTrack(t.trackId) : nullptr;
    if (m && m->editList) {
        m->editList->entries.push_back({gap, -1, 0x10000});
        m->editList->entries.push_back({0, static_cast<int64_t>(mediaTime), 0x10000});
    } else {
        modelFailed();
    }
    return 0;
}

void CF4VContainerWithMoof::setTrackDuration(Track& t) {
    // For a new track starting at 500 and now ending at 1500 this is 1000 + 500 + 0 = 1500. For
    // 10000 already in the file and a first new sample at 12000, an end at 12500 gives 500 + 2000
    // + 10000 = 12500.
    const uint64_t duration = uint64_t{t.lastEnd} - t.firstTimestamp + t.gap + t.timeInFile;
    TrackBox& trak = moov_.trak[t.kind];
    trak.mdia.mdhd.duration = duration;
    trak.tkhd.duration = duration;
    if (moov_.trackEnabled(t.kind)) {
        trak.mdia.mdhd.rewriteTimescaleAndDuration(stream_);
        trak.tkhd.rewriteDuration(stream_);
    }
    // The movie lasts as long as its longest track, so its duration is raised here and not
    // lowered.
    if (duration > moov_.mvhd.duration) {
        moov_.mvhd.duration = duration;
        moov_.mvhd.rewriteTimescaleAndDuration(stream_);
    }
    if (!modelUpdatesOff_ && parser_)
        if (Mp4Track* m = parser_->findTrack(t.trackId)) {
            m->mediaTimescale = 1000;
            m->mediaDuration = duration;
        }
}

// Stretches the last edit to the end of the samples written so far. A list with no entries, as in
// a resumed file without an elst, is left alone.
void CF4VContainerWithMoof::setLastEditDuration(Track& t) {
    EditListBox& elst = moov_.trak[t.kind].edts.elst;
    if (elst.entries.empty()) return;
    EditListBox::Entry& last = elst.entries.back();
    // The sum is signed because editStart can be negative after a resume: an old edit of 10000
    // continued by a sample at 0 gives -10000, and an end at 500 then makes the edit 10500 long.
    const uint64_t duration =
        static_cast<uint64_t>(std::max<int64_t>(int64_t{t.lastEnd} - t.editStart, 0));
    // The old length is taken out and the new one put in. Unsigned wrap-around still gives the
    // right sum when the edit gets shorter.
    elst.editedDuration += duration - last.segmentDuration;
    last.segmentDuration = duration;
    if (moov_.trackEnabled(t.kind)) elst.rewrite(stream_);
    // addGapEdit adds its entries in pairs, so with an even count the last entry is taken as the
    // media half of a pair.
    if (!modelUpdatesOff_ && parser_)
        if (Mp4Track* m = parser_->findTrack(t.trackId); m && m->editList &&
                                                         !m->editList->entries.empty() &&
                                                         m->editList->entries.size() % 2 == 0)
            m->editList->entries.back().segmentDuration = duration;
}

// Corrects the duration of the last written sample, which may be in one of two places: in a run
// still in memory, or in a moof already in the file.
void CF4VContainerWithMoof::patchLastDuration(Track& t, uint32_t duration) {
    if (t.lastRun) {
        t.lastRun->setLastDuration(duration);
    } else if (t.lastDurationPosition >= 0) {
        // The stream returns to its old position after the patch, since the next sample data is
        // appended there.
        const int64_t back = positionOrZero(stream_);
        stream_->setPosition(t.lastDurationPosition);
        stream_->writeUInt32(duration);
        stream_->setPosition(back);
    }
    t.lastDuration = duration;
    // Only a reader that parsed the entry with its provisional duration needs the patch;
    // one that parses it later reads the patched value from the file.
    if (t.provisionalSeen && !modelUpdatesOff_ && parser_)
        if (Mp4Track* m = parser_->findTrack(t.trackId)) m->lastSampleDuration = duration;
    // The flag stands for one provisional value, which is now settled.
    t.provisionalSeen = false;
}

// ---- intakes ----------------------------------------------------------------------------

int CF4VContainerWithMoof::startTrack(Track& t, uint32_t ts) {
    if (t.continuing) {
        // The first sample after an append: a gap beyond the file's time becomes an empty
        // edit, else the file's last edit goes on growing.
        t.continuing = false;
        t.firstSample = false;
        t.firstTimestamp = t.lastEnd = ts;
        if (ts > t.timeInFile) {
            if (addGapEdit(t, ts - t.timeInFile) != 0) return -1;
            t.gap = ts - t.timeInFile;
            t.editStart = ts;
        } else {
            t.gap = 0;
            t.editStart = int64_t{ts} - static_cast<int64_t>(t.resumedEdit);
        }
        return 0;
    }
    // The flag is cleared by the intake once the sample is held, so a start that fails here is
    // tried again with the next sample.
    if (!t.firstSample) return 0;
    if (addGapEdit(t, ts) != 0) return -1;
    // The gap equals the first timestamp, because time counts from 0. A start at 0 still gets its
    // pair of edits, with an empty edit of length 0.
    t.firstTimestamp = t.lastEnd = ts;
    t.editStart = ts;
    t.gap = ts;
    return 0;
}

// Keeps one sample back, because its duration is known when the next one arrives. If the last
// sample was written without waiting, patchPending is set and its duration is corrected first.
// After that the held sample gets its end time and moves to the queue, and the new one takes its
// place.
void CF4VContainerWithMoof::patchAndHold(Track& t, QueuedSample sample) {
    const uint32_t ts = sample.timestamp;
    if (t.patchPending) {
        const uint32_t previous = t.lastTimestamp;
        // Example: the last sample at 1000 follows one that lasted 40, and the stream then ended.
        // A new sample at 3000 is beyond 1040, so the last one gets 40 and the other 1960 become
        // an empty edit. Without the end marker it would last 2000.
        if (t.ended && uint64_t{previous} + t.durationBefore < ts) {
            // The track ended and resumes after a gap: the gap becomes an empty edit.
            patchLastDuration(t, t.durationBefore);
            t.lastEnd = previous + t.durationBefore;
            setLastEditDuration(t);
            setTrackDuration(t);
            addGapEdit(t, ts - t.lastEnd);
            t.gap += ts - t.lastEnd;
            t.lastEnd = ts;
            t.editStart = ts;
        } else {
            patchLastDuration(t, ts > previous ? ts - previous : 0);
            t.lastEnd = std::max(t.lastEnd, ts);
            setTrackDuration(t);
            setLastEditDuration(t);
        }
        t.patchPending = false;
    }
    t.ended = false;
    // Nothing is held after the last sample was written early; its end was settled by the patch
    // above.
    if (t.held) {
        t.heldSample.endTime = ts;
        t.queue.push_back(std::move(t.heldSample));
    }
    t.heldSample = std::move(sample);
    t.held = true;
}

// Video frames can also wait in the reorder state, outside the queue, so that state is checked
// too.
bool CF4VContainerWithMoof::holdsUnwritten(const Track& t) const noexcept {
    return t.held || !t.queue.empty() ||
           (t.kind == kVideo && (anchorPending_ || !bFrames_.empty()));
}

void CF4VContainerWithMoof::cutIfChanged(Track& t) {
    if (!t.changePending) return;
    // Samples taken before a reader flush are still to be written under the old description.
    if (t.fragmentSamples > 0 || holdsUnwritten(t)) startFragment();
    // Raised after startFragment, because the samples flushed there take the old index. One traf
    // names one description for its samples, so a change in the middle of a fragment needs a new
    // one.
    ++t.descriptionIndex;
    t.changePending = false;
}

// The fault flag is cleared for each call, so a failure of the model in an earlier sample does not
// make this one fail.
int CF4VContainerWithMoof::addSample(int track, uint32_t length, uint32_t codec,
                                     const uint8_t* message, uint32_t flag, uint32_t timestamp) {
    modelFault_ = false;
    const int result = routeSample(track, length, codec, message, flag, timestamp);
    // What reached the file stays there; a reader's model that missed it fails the write.
    return modelFault_ ? -1 : result;
}

// Lets a failure deep in the intake reach addSample even where the result in between is dropped,
// as in describeFirst.
int CF4VContainerWithMoof::modelFailed() noexcept {
    modelFault_ = true;
    return -1;
}

int CF4VContainerWithMoof::routeSample(int track, uint32_t length, uint32_t codec,
                                       const uint8_t* message, uint32_t flag, uint32_t timestamp) {
    FileScope scope(stream_);
    if (!scope.ok()) return -1;
    // A flush leaves no moof behind, so the first sample after it opens the next fragment here.
    if (!moof_ || !mdat_) startFragment();
    if (length > 0 && !message) return -1;
    int result = 0;
    switch (track) {
    case kSampleAudio: {
        setTrackLive(kAudio, true);
        // An empty audio message is an end marker. The next flush then writes out the held audio
        // sample and marks the track as ended.
        if (length == 0) {
            audioEnder_ = true;
            return 0;
        }
        if (codec == kAudioAac)
            result = length < 2 ? 0 : aacIntake(message, length, flag, timestamp);
        else
            result = audioIntake(codec, message, length, timestamp, message + 1, length - 1);
        // Counted after the intake: a fragment opened in there has set the count to 0, and this
        // sample then counts towards the new one. Data samples are counted in dataIntake instead.
        if (result == 0) ++tracks_[kAudio].fragmentSamples;
        return result;
    }
    case kSampleVideo: {
        setTrackLive(kVideo, true);
        if (length == 0) return 0;
        const uint32_t frameType = message[0] >> 4;
        // Frame type 5 is a command frame without picture data.
        if (frameType == 5) return 0;
        if (codec == kVideoVp6Code) {
            if (length < 2) return 0;
            // The picture starts after 2 bytes for VP6 and after 1 for H.263. An AVC message is
            // passed with its 5-byte header, which writeEntry cuts off.
            result = videoIntake(codec, message + 2, length - 2, timestamp, frameType == 1, 0, 0);
        } else if (codec == kVideoH263Code) {
            result = videoIntake(codec, message + 1, length - 1, timestamp, frameType == 1,
                                 frameType == 3, 0);
        } else {
            if (length < 5) return 0;
            if (flag == 0) return avcConfigurationIntake(message, length);
            if (flag == 2) {
                endOfSequence_ = true;
                return 0;
            }
            // A NAL message has arrived, so the next configuration is examined again instead of
            // being skipped as a repeat.
            avcConfigSinceNal_ = false;
            // The packet's signed 24-bit composition time.
            int32_t ct = static_cast<int32_t>(uint32_t{message[2]} << 16 |
                                              uint32_t{message[3]} << 8 | message[4]);
            // Sign extension: FF FF D8 is 0xFFFFD8, and taking off 0x1000000 leaves -40.
            if (ct & 0x800000) ct -= 0x1000000;
            result = videoIntake(codec, message, length, timestamp, frameType == 1, 0, ct);
        }
        if (result == 0) ++tracks_[kVideo].fragmentSamples;
        return result;
    }
    case kSampleAmf0:
    case kSampleAmf3:
        return dataIntake(track, message, length, timestamp);
    default:
        return -1;
    }
}

int CF4VContainerWithMoof::videoIntake(uint32_t codec, const uint8_t* bytes, uint32_t size,
                                       uint32_t timestamp, uint8_t key, uint8_t disposable,
                                       int32_t compositionTime) {
    Track& t = tracks_[kVideo];
    // NAL units before any configuration cannot be described.
    if (codec == kVideoAvcCode && !t.described) return 0;
    // The track is published before startTrack, because addGapEdit looks for the track and its
    // edit list in the model.
    if (t.firstSample && !t.described && codec != kVideoAvcCode && publishTrack(kVideo) != 0)
        return -1;
    if (startTrack(t, timestamp) != 0) return -1;
    // A new description is needed at the start, when the codec changes, and once after an append.
    // AVC is left out because its descriptions come with the configuration messages.
    if (codec != kVideoAvcCode &&
        (!t.described || t.descriptionType != codec || t.changedOnResume)) {
        t.changedOnResume = false;
        if (addVideoDescription(moov_.trak[kVideo].mdia.minf.stbl.stsd, flvVideoCodec(codec),
                                width_, height_, nullptr, 0, log_) < 0)
            return -1;
        if (!t.described) {
            describeFirst(kVideo, videoHandlerName(flvVideoCodec(codec)));
        } else {
            // Describes the change now but leaves the switch to the fragment cut below, so that
            // frames still waiting are written under the old index.
            t.changePending = true;
            rewriteDescriptions(kVideo);
            publishDescription(kVideo);
        }
        t.descriptionType = codec;
    }
    int sliceClass = kSliceNone;
    if (codec == kVideoAvcCode) {
        // The 5 bytes skipped are the message header; routeSample has made sure that they are
        // there.
        sliceClass = classifyAvcSlice(bytes + 5, size - 5, nalLengthSize_);
        // Frames after an end marker but before the flush cancel it, so the stream goes on without
        // an end.
        endOfSequence_ = false;
    }
    // A full run is closed, but not directly before a B slice; the run then grows past kVideoRun
    // until another kind of frame comes.
    if (t.sinceFlush >= kVideoRun && !(codec == kVideoAvcCode && sliceClass == kSliceB))
        flushRuns(false);
    // Key frames count once the fragment has a video entry. The limit can therefore be passed when
    // a key frame arrives, not in the middle of a group.
    if (key && !t.trafUnfilled) ++keyFrames_;
    if (keyFrames_ > kKeyFramesPerFragment || t.changePending) {
        keyFrames_ = 0;
        // With nothing counted in the fragment and no waiting samples to separate from a changed
        // description, the open fragment is used as it is.
        if (t.fragmentSamples > 0 || (t.changePending && holdsUnwritten(t))) startFragment();
        if (t.changePending) {
            ++t.descriptionIndex;
            t.changePending = false;
        }
    }
    QueuedSample s;
    s.kind = codec;
    s.bytes = copyOf(bytes, size);
    s.timestamp = timestamp;
    s.key = key;
    s.disposable = disposable;
    s.compositionTime = compositionTime;
    patchAndHold(t, std::move(s));
    ++t.sinceFlush;
    t.firstSample = false;
    return 0;
}

int CF4VContainerWithMoof::avcConfigurationIntake(const uint8_t* message, uint32_t length) {
    Track& t = tracks_[kVideo];
    // Of several configurations in a row without a NAL message between them, the first one
    // described is used.
    if (avcConfigSinceNal_) return 0;
    const uint8_t* record = message + 5;
    const uint32_t size = length - 5;
    std::vector<uint8_t> normalised;
    // False means that nothing had to be changed or that the record could not be read through; the
    // bytes are then taken as they came.
    if (!normaliseAvcConfiguration(record, size, normalised))
        normalised.assign(record, record + size);
    // A repeat of the current configuration adds no description, which saves the limited slots in
    // the stsd.
    if (!firstAvcConfig_ && t.descriptionType == kVideoAvcCode && normalised == avcRecord_)
        return 0;
    if (firstAvcConfig_ && publishTrack(kVideo) != 0) return -1;
    firstAvcConfig_ = false;
    // A configuration that cannot be described is logged and the message counts as taken.
    if (addVideoDescription(moov_.trak[kVideo].mdia.minf.stbl.stsd, kVideoAvc, width_, height_,
                            normalised.data(), static_cast<uint32_t>(normalised.size()), log_) < 0)
        return 0;
    avcRecord_ = std::move(normalised);
    nalLengthSize_ = avcNalLengthSize(avcRecord_.data(), avcRecord_.size());
    if (!t.described) {
        describeFirst(kVideo, videoHandlerName(kVideoAvc));
    } else {
        t.changePending = true;
        // The rewrite comes before the publishing, which reads the file offset of the new
        // configuration from the stsd.
        rewriteDescriptions(kVideo);
        publishDescription(kVideo);
    }
    t.descriptionType = kVideoAvcCode;
    avcConfigSinceNal_ = true;
    return 0;
}

int CF4VContainerWithMoof::aacIntake(const uint8_t* message, uint32_t length, uint32_t flag,
                                     uint32_t timestamp) {
    Track& t = tracks_[kAudio];
    if (flag == 0) {
        // Later configurations are ignored until a raw frame has come, as aacConfigSinceRaw_ is
        // cleared there.
        if (aacConfigSinceRaw_) return 0;
        const std::vector<uint8_t> config(message + 2, message + length);
        if (!firstAacConfig_ && t.descriptionType == kAudioAac && config == aacConfig_) return 0;
        // Checked before the track is published or described, so a configuration that is too long
        // changes nothing in the file.
        if (config.size() > DecoderSpecificInfo::kLength) {
            log(kRecordingLogError, kAacConfigTooLongText);
            return -1;
        }
        readAudioParameters(kSoundAac, message, length, audio_);
        if (firstAacConfig_ && publishTrack(kAudio) != 0) return -1;
        firstAacConfig_ = false;
        if (addAudioDescription(moov_.trak[kAudio].mdia.minf.stbl.stsd, kSoundAac, audio_,
                                config.data(), static_cast<uint32_t>(config.size()), log_) < 0)
            return -1;
        aacConfig_ = config;
        if (!t.described) {
            describeFirst(kAudio, audioHandlerName(kSoundAac));
        } else {
            t.changePending = true;
            rewriteDescriptions(kAudio);
            publishDescription(kAudio);
        }
        t.descriptionType = kAudioAac;
        aacConfigSinceRaw_ = true;
        previousAudio_ = audio_;
        return 0;
    }
    aacConfigSinceRaw_ = false;
    // Raw frames before any configuration cannot be described.
    if (t.descriptionType != kAudioAac) return 0;
    // The full message is passed with the raw frame, which starts after 2 bytes. For AAC the
    // parameters come from the configuration, so audioIntake does not read them here.
    return audioIntake(kAudioAac, message, length, timestamp, message + 2, length - 2);
}

int CF4VContainerWithMoof::audioIntake(uint32_t codec, const uint8_t* message, uint32_t length,
                                       uint32_t timestamp, const uint8_t* bytes, uint32_t size) {
    Track& t = tracks_[kAudio];
    if (codec != kAudioAac) {
        const uint32_t format = flvSoundFormat(codec);
        readAudioParameters(format, message, length, audio_);
        // The message header gives rate, size and channels each time, so a change in the middle of
        // a stream is seen here and leads to a new description. The first sample has nothing to be
        // compared with.
        const bool parametersChanged = !t.firstSample && !(audio_ == previousAudio_);
        previousAudio_ = audio_;
        if (t.firstSample || !t.described || t.descriptionType != codec || parametersChanged ||
            t.changedOnResume) {
            t.changedOnResume = false;
            if (!t.described && publishTrack(kAudio) != 0) return -1;
            if (addAudioDescription(moov_.trak[kAudio].mdia.minf.stbl.stsd, format, audio_, nullptr,
                                    0, log_) < 0)
                return -1;
            if (!t.described) {
                describeFirst(kAudio, audioHandlerName(format));
            } else {
                t.changePending = true;
                rewriteDescriptions(kAudio);
                publishDescription(kAudio);
            }
            t.descriptionType = codec;
        }
    }
    // By now a new track has been published, so its first edit finds the model entry.
    if (startTrack(t, timestamp) != 0) return -1;
    // The samples of the old description go out before the first of the new one.
    cutIfChanged(t);
    QueuedSample s;
    s.kind = codec;
    s.bytes = copyOf(bytes, size);
    s.timestamp = timestamp;
    patchAndHold(t, std::move(s));
    ++t.sinceFlush;
    t.firstSample = false;
    // Without video the audio sample count decides when runs and fragments end. Once video is
    // described, these two limits are left to videoIntake.
    if (!videoDescribed_) {
        if (t.sinceFlush >= kAudioRun) flushRuns(false);
        if (t.fragmentSamples >= kAudioFragment) startFragment();
    }
    return 0;
}

int CF4VContainerWithMoof::dataIntake(int track, const uint8_t* message, uint32_t length,
                                      uint32_t timestamp) {
    const DataMessageVerdict verdict =
        filterDataMessage(track == kSampleAmf0 ? 18 : 15, message, length, log_);
    // Both sizes must be there. They serve later video descriptions and also correct the newest
    // one already in the file.
    if (verdict.haveWidth && verdict.haveHeight) {
        width_ = static_cast<uint16_t>(verdict.width);
        height_ = static_cast<uint16_t>(verdict.height);
        SampleDescriptionBox& stsd = moov_.trak[kVideo].mdia.minf.stbl.stsd;
        if (videoDescribed_ && stsd.usedVideo > 0) {
            stsd.video[stsd.usedVideo - 1].width = width_;
            stsd.video[stsd.usedVideo - 1].height = height_;
            rewriteDescriptions(kVideo);
        }
    }
    // The first XMP packet is kept until a fragment ends, because a box cannot be written while
    // the mdat is open.
    if (verdict.haveXmp && !xmpTaken_) {
        xmp_ = std::make_unique<XMPDataBox>();
        xmp_->setData(static_cast<uint32_t>(verdict.xmp.size()),
                      reinterpret_cast<const uint8_t*>(verdict.xmp.data()));
        xmpTaken_ = true;
    }
    // Messages that the filter does not want recorded end here, after their size and XMP have been
    // used.
    if (!verdict.record) return 0;
    Track& t = tracks_[kData];
    const uint32_t format = track == kSampleAmf0 ? kDataAmf0 : kDataAmf3;
    // A change between AMF0 and AMF3 needs its own description, as does the first data sample
    // after an append.
    if (t.firstSample || format != dataFormat_ || t.changedOnResume) {
        t.changedOnResume = false;
        if (!t.described && publishTrack(kData) != 0) return -1;
        if (addDataDescription(moov_.trak[kData].mdia.minf.stbl.stsd, format == kDataAmf3, log_) <
            0)
            return -1;
        if (!t.described) {
            describeFirst(kData, kDataHandlerName);
        } else {
            t.changePending = true;
            rewriteDescriptions(kData);
            publishDescription(kData);
        }
        dataFormat_ = format;
        t.descriptionType = format;
    }
    if (startTrack(t, timestamp) != 0) return -1;
    cutIfChanged(t);
    QueuedSample s;
    s.kind = format;
    s.bytes = copyOf(message, length);
    s.timestamp = timestamp;
    patchAndHold(t, std::move(s));
    ++t.fragmentSamples;
    t.firstSample = false;
    return 0;
}

// ---- runs -------------------------------------------------------------------------------

void CF4VContainerWithMoof::writeEntry(Track& t, TrackRunBox& run, const QueuedSample& s,
                                       uint32_t flags, uint32_t compositionOffset) {
    // Writes one sample: its bytes go to the mdat and its entry to the run. For AVC the 5-byte
    // message header is left out, and a sample with no bytes still gets an entry.
    const bool avc = t.kind == kVideo && s.kind == kVideoAvcCode;
    const size_t skip = avc ? 5 : 0;
    const size_t total = s.bytes ? s.bytes->size() : 0;
    const auto size = static_cast<uint32_t>(total > skip ? total - skip : 0);
    // Measured from the end of the last written sample and not from the sample's own timestamp, so
    // the durations in a row add up to the time line. An end before t.lastEnd gives 0.
    const uint32_t duration = s.endTime > t.lastEnd ? s.endTime - t.lastEnd : 0;
    if (size > 0) mdat_->appendData(stream_, s.bytes->data() + skip, size);
    run.addEntry(duration, size, flags, compositionOffset);
    // The first entry of a track fills its fragment header. Tracks without an entry are not marked
    // present.
    if (t.trafUnfilled) {
        TrackFragmentBox& traf = moof_->traf(t.kind);
        traf.tfhd.flags =
            TrackFragmentHeaderBox::kBaseDataOffset | TrackFragmentHeaderBox::kDescriptionIndex;
        traf.tfhd.baseDataOffset = static_cast<uint64_t>(mdat_->payloadOffset());
        traf.tfhd.descriptionIndex = t.descriptionIndex;
        moof_->setPresent(t.kind);
        t.trafUnfilled = false;
    }
    // Keeps the duration of the sample before this one, which stands in when this one turns out to
    // be the last.
    t.durationBefore = t.lastDuration;
    t.lastDuration = duration;
    t.lastTimestamp = s.timestamp;
    t.lastEnd = std::max(t.lastEnd, s.endTime);
    t.lastRun = &run;
}

// Writes what is still waiting when no further frame will set the anchor's offset. It comes to the
// same number as in writeAvcEntry, from the last B-frame's end plus the anchor's own length.
void CF4VContainerWithMoof::drainReorder(Track& t, TrackRunBox& run) {
    if (anchorPending_) {
        const uint32_t offset =
            bFrames_.empty() ? ownDuration(anchor_)
                             : bFrames_.back().endTime - anchor_.endTime + ownDuration(anchor_);
        writeEntry(t, run, anchor_, kNonKeyFlags, offset);
        anchorPending_ = false;
    }
    for (const QueuedSample& b : bFrames_)
        writeEntry(t, run, b, kNonKeyFlags, 0);
    bFrames_.clear();
}

// Puts AVC frames in order with composition offsets. A P frame waits as the anchor until the next
// frame that is not B, because the B-frames between decide how late it is shown. It is then
// written first and the B-frames after it with offset 0.
void CF4VContainerWithMoof::writeAvcEntry(Track& t, TrackRunBox& run, const QueuedSample& s) {
    const size_t total = s.bytes ? s.bytes->size() : 0;
    const int sliceClass =
        total > 5 ? classifyAvcSlice(s.bytes->data() + 5, total - 5, nalLengthSize_) : kSliceNone;
    // The waiting anchor is shown after the B-frames, up to the end of the new frame.
    const auto flushAnchor = [&](uint32_t end) {
        if (anchorPending_) {
            // Example with frames of 40: the anchor ends at 80, two B-frames end at 120 and 160,
            // and the new frame ends at 200. The offset is 200 - 80 = 120, so the anchor decoded
            // at 40 is shown at 160, after B-frames at 80 and 120.
            const uint32_t offset = bFrames_.empty()
                                        ? ownDuration(anchor_)
                                        : (end > anchor_.endTime ? end - anchor_.endTime : 0);
            writeEntry(t, run, anchor_, kNonKeyFlags, offset);
            anchorPending_ = false;
        }
        for (const QueuedSample& b : bFrames_)
            writeEntry(t, run, b, kNonKeyFlags, 0);
        bFrames_.clear();
    };
    switch (sliceClass) {
    case kSliceIdr:
    case kSliceI:
    case kSliceSi:
        flushAnchor(s.endTime);
        // The offset of one own duration matches that of an anchor without B-frames, so pictures
        // keep an even distance.
        writeEntry(t, run, s, kKeyFlags, ownDuration(s));
        break;
    case kSliceP:
    case kSliceSp:
        flushAnchor(s.endTime);
        anchor_ = s;
        anchorPending_ = true;
        break;
    case kSliceB:
        bFrames_.push_back(s);
        break;
    default:
        // A frame of unknown slice type breaks the reordering. The waiting frames are dropped with
        // a notice, and this frame uses the composition time of its message, with negative values
        // raised to 0.
        if (anchorPending_ || !bFrames_.empty()) {
            anchorPending_ = false;
            bFrames_.clear();
            log(kRecordingLogNotice, kInvalidH264);
        }
        writeEntry(t, run, s, s.key ? kKeyFlags : kNonKeyFlags,
                   static_cast<uint32_t>(std::max(s.compositionTime, 0)));
        break;
    }
}

void CF4VContainerWithMoof::writeRun(Track& t, bool cut) {
    // The queue holds samples only while one is held, so without a held sample there is nothing to
    // write.
    if (!t.held) return;
    const bool avc = t.kind == kVideo && t.heldSample.kind == kVideoAvcCode;
    const uint32_t flags = t.kind != kVideo ? TrackRunBox::kAudioRun
                           : avc            ? TrackRunBox::kAvcVideoRun
                                            : TrackRunBox::kVideoRun;
    TrackRunBox* run = moof_->traf(t.kind).addRun(flags);
    // Counted from the base offset in the fragment header: with the mdat payload at 1000 and the
    // stream at 1500, the run starts at 500. The stream must stand where the next sample byte
    // goes.
    run->dataOffset = static_cast<int32_t>(positionOrZero(stream_) - mdat_->payloadOffset());
    const auto sampleFlags = [&](const QueuedSample& s) {
        if (t.kind != kVideo) return 0u;
        return (s.key ? kKeyFlags : kNonKeyFlags) | (s.disposable ? kDisposableFlag : 0u);
    };
    for (const QueuedSample& s : t.queue) {
        if (avc && s.kind == kVideoAvcCode)
            writeAvcEntry(t, *run, s);
        else
            writeEntry(t, *run, s, sampleFlags(s), 0);
    }
    t.queue.clear();
    // Decides whether the held sample goes out before its successor is known. A plain cut is not
    // enough for audio or AVC, whose held sample moves on to the next fragment; data and the other
    // video codecs write it.
    bool out = stopping_;
    if (t.kind == kVideo) out = out || t.changePending || (cut && !avc) || endOfSequence_;
    if (t.kind == kAudio) out = out || t.changePending || audioEnder_;
    if (t.kind == kData) out = out || cut;
    if (out) {
        QueuedSample s = std::move(t.heldSample);
        t.held = false;
        // On closing, a sample at 1000 after one of 40 ends at 1040. Otherwise it ends at its own
        // timestamp for now, and patchPending makes the next sample or close() correct that.
        s.endTime = s.timestamp + (stopping_ ? t.lastDuration : 0);
        if (avc) {
            writeAvcEntry(t, *run, s);
            // With the held frame gone, no frame is left to release the anchor and the B-frames,
            // so they are written now.
            drainReorder(t, *run);
        } else {
            writeEntry(t, *run, s, sampleFlags(s), 0);
        }
        if (!stopping_) t.patchPending = true;
    } else if (avc && stopping_) {
        drainReorder(t, *run);
    }
    // The boxes in the moov follow each run, so the file shows the time written so far even if
    // recording stops here.
    setTrackDuration(t);
    setLastEditDuration(t);
    t.sinceFlush = 0;
}

void CF4VContainerWithMoof::flushRuns(bool cut) {
    if (!moof_ || !mdat_) return;
    FileScope scope(stream_);
    if (!scope.ok()) return;
    for (Track& t : tracks_)
        writeRun(t, cut);
}

void CF4VContainerWithMoof::writeMoof() {
    // The write comes first, since the positions of the duration fields in the file are known
    // after it. lastRun points into the moof and must be cleared before the reset.
    moof_->write(stream_);
    for (Track& t : tracks_) {
        // A track without an entry in this fragment keeps the position from an earlier moof, where
        // a patch may still be due.
        if (!t.lastRun) continue;
        t.lastDurationPosition = moof_->traf(t.kind).lastDurationPosition();
        t.lastRun = nullptr;
    }
    moof_.reset();
}

// Ends the open fragment and starts the next. Waiting samples go into the old mdat, the moof
// follows it, then a waiting XMP box, and after that a new mdat is opened. The new moof stays in
// memory until its fragment ends.
void CF4VContainerWithMoof::startFragment() {
    FileScope scope(stream_);
    if (!scope.ok()) return;
    if (moof_ && mdat_) flushRuns(true);
    if (moof_) writeMoof();
    if (xmp_) {
        xmp_->write(stream_);
        xmp_.reset();
    }
    mdat_ = std::make_unique<MediaDataBox>();
    mdat_->write(stream_);
    moof_ = std::make_unique<MovieFragmentBox>();
    moof_->mfhd.sequenceNumber = sequence_++;
    for (Track& t : tracks_) {
        // The fragments name the tracks by the IDs of the file.
        moof_->traf(t.kind).tfhd.trackId = t.trackId;
        t.trafUnfilled = true;
        t.fragmentSamples = 0;
        t.sinceFlush = 0;
    }
    // Frames still in the reorder state belong to the coming fragment and count towards its first
    // run.
    tracks_[kVideo].sinceFlush =
        static_cast<uint32_t>(bFrames_.size()) + (anchorPending_ ? 1u : 0u);
}

// Ends the fragment so that a reader can parse what has been recorded, but opens no new one. The
// end markers are cleared after flushRuns, which needs them to release held samples. The status
// returned is that of the last stream flush.
uint32_t CF4VContainerWithMoof::flush() {
    FileScope scope(stream_);
    if (!scope.ok()) return Quillet::kVNotOpen;
    stream_->flush();
    flushRuns(true);
    if (moof_) writeMoof();
    if (xmp_) {
        xmp_->write(stream_);
        xmp_.reset();
    }
    const uint32_t status = stream_->flush();
    // A reader may now see the durations that are still provisional, so a later patch must reach
    // the model too.
    for (Track& t : tracks_)
        t.provisionalSeen = t.patchPending;
    if (endOfSequence_) {
        // From here a later start of the next sample counts as a gap, and not as a long last
        // sample.
        tracks_[kVideo].ended = true;
        setTrackLive(kVideo, false);
        endOfSequence_ = false;
    }
    if (audioEnder_) {
        tracks_[kAudio].ended = true;
        setTrackLive(kAudio, false);
        audioEnder_ = false;
    }
    for (Track& t : tracks_)
        t.fragmentSamples = 0;
    // The file can now have been parsed, so later changes must also be made in the model.
    modelUpdatesOff_ = false;
    return status;
}

uint32_t CF4VContainerWithMoof::close() {
    // Set before the flush, because writeRun reads it to let the held samples go with the duration
    // of the one before.
    stopping_ = true;
    FileScope scope(stream_);
    if (!scope.ok()) return Quillet::kVNotOpen;
    // A sample written early and never followed keeps the duration of the one before it.
    for (Track& t : tracks_)
        if (!t.held && t.patchPending) {
            patchLastDuration(t, t.durationBefore);
            t.lastEnd = t.lastTimestamp + t.durationBefore;
            t.patchPending = false;
            setTrackDuration(t);
            setLastEditDuration(t);
        }
    if (moof_ && mdat_) {
        // After a flush there is no moof, but audio or video may still be held and needs a
        // fragment of its own. Data is not asked about, since a flush writes its held sample.
        flush();
    } else if (tracks_[kVideo].held || tracks_[kAudio].held) {
        startFragment();
        flush();
    }
    videoDescribed_ = false;
    return stream_->flush();
}

// ---- append -----------------------------------------------------------------------------

int CF4VContainerWithMoof::restore(Mp4Track& p, TrackKind kind) {
    // Rebuilds a track's boxes from the parsed file, so that they can be rewritten at the same
    // offsets with the same sizes. The file is read but not written here, and an error stops the
    // append. Tracks with a timescale other than 1000 are refused, because timestamps are stored
    // without conversion.
    Track& t = tracks_[kind];
    TrackBox& trak = moov_.trak[kind];
    SampleDescriptionBox& stsd = trak.mdia.minf.stbl.stsd;
    Mp4File* file = parser_->file();
    if (p.descriptions.empty() || p.mediaTimescale != 1000) return -1;
    for (const SampleEntry& d : p.descriptions) {
        const uint32_t f = d.format;
        if (kind == kVideo) {
            const int index = stsd.takeVideoEntry();
            if (index < 0) {
                log(kRecordingLogError, kStsdFullText);
                return -1;
            }
            VideoSampleDescBox& e = stsd.video[static_cast<size_t>(index)];
            e.type = f;
            e.dataReferenceIndex = 1;
            e.width = static_cast<uint16_t>(std::clamp(d.width, 0, 0xFFFF));
            e.height = static_cast<uint16_t>(std::clamp(d.height, 0, 0xFFFF));
            if (f == fourCc("avc1") || f == fourCc("h264") || f == fourCc("H264")) {
                e.setCompressorName("AVC Coding");
                e.avcCEnabled = true;
                if (!e.avcC.setData(d.configurationSize, d.configuration.get())) {
                    log(kRecordingLogError, kAvcRecordTooLongText);
                    return -1;
                }
                // The record is kept for comparison: the same configuration sent again after the
                // append adds no description.
                avcRecord_ = e.avcC.data();
                nalLengthSize_ = avcNalLengthSize(avcRecord_.data(), avcRecord_.size());
                firstAvcConfig_ = false;
                t.descriptionType = kVideoAvcCode;
            } else if (f == fourCc("h263") || f == fourCc("H263")) {
                e.setCompressorName("Sorenson H263");
                t.descriptionType = kVideoH263Code;
            } else if (f == fourCc("VP60") || f == fourCc("VP61") || f == fourCc("VP62") ||
                       f == fourCc("VP6A") || f == fourCc("VP6F")) {
                e.setCompressorName("On2 Coding");
                t.descriptionType = kVideoVp6Code;
            } else {
                log(kRecordingLogError, kUnsupportedData);
                return -1;
            }
        } else if (kind == kAudio) {
            const int index = stsd.takeAudioEntry();
            if (index < 0) {
                log(kRecordingLogError, kStsdFullText);
                return -1;
            }
            AudioSampleDescBox& e = stsd.audio[static_cast<size_t>(index)];
            const auto rate = static_cast<uint32_t>(d.sampleRate);
            e.type = f;
            e.dataReferenceIndex = 1;
            e.channelCount = static_cast<uint16_t>(d.channels);
            e.sampleSize = static_cast<uint16_t>(d.sampleSize);
            // The field has 16 bits for the whole part, so a rate such as 96000 is stored as 0.
            e.sampleRate = rate <= 0xFFFF ? rate << 16 : 0;
            if (f == fourCc("spex")) {
                t.descriptionType = kAudioSpeex;
            } else if (f == fourCc("nmos")) {
                t.descriptionType = rate == 16000  ? kAudioNellymoser16k
                                    : rate == 8000 ? kAudioNellymoser8k
                                                   : kAudioNellymoser;
            } else if (f == fourCc(".mp3")) {
                t.descriptionType = kAudioMp3;
            } else if (f == fourCc("mp4a")) {
                ESDescriptor& es = e.esds.es;
                es.esId = 64;
                es.streamPriority = 16;
                es.decoderConfig.objectTypeIndication = 0x40;
                es.decoderConfig.streamType = 5;
                es.decoderConfig.bufferSizeDb = 1536;
                // The parser keeps the 5 bytes of the descriptor this writer stores.
                uint32_t length = d.configurationSize;
                // Filler zeros are cut so that the configuration can be compared with an incoming
                // one: 12 10 00 00 00 becomes 12 10. At least 2 bytes are kept.
                while (length > 2 && d.configuration && d.configuration[length - 1] == 0)
                    --length;
                if (!es.decoderConfig.specificInfo.setData(length, d.configuration.get())) {
                    log(kRecordingLogError, kAacConfigTooLongText);
                    return -1;
                }
                e.enableEsds();
                aacConfig_.assign(d.configuration.get(), d.configuration.get() + length);
                firstAacConfig_ = false;
                t.descriptionType = kAudioAac;
            } else {
                log(kRecordingLogError, kUnsupportedAudio);
                return -1;
            }
            audio_.channelCode =
                d.channels == 1 ? AudioParameters::kMono : AudioParameters::kStereo;
            audio_.sampleSizeCode = d.sampleSize;
            audio_.sampleRate = rate;
            previousAudio_ = audio_;
        } else {
            const int index = stsd.takeMetaEntry();
            if (index < 0) {
                log(kRecordingLogError, kStsdFullText);
                return -1;
            }
            if (f != fourCc("amf0") && f != fourCc("amf3")) {
                log(kRecordingLogError, kUnsupportedData);
                return -1;
            }
            stsd.meta[static_cast<size_t>(index)].type = f;
            stsd.meta[static_cast<size_t>(index)].dataReferenceIndex = 1;
            dataFormat_ = f == fourCc("amf3") ? kDataAmf3 : kDataAmf0;
            t.descriptionType = dataFormat_;
        }
    }
    t.firstSample = false;
    t.described = true;
    // Indexes count from 1, so the number of descriptions is the index of the last one, which new
    // samples go on using.
    t.descriptionIndex = static_cast<uint32_t>(p.descriptions.size());
    // AVC and AAC compare their configurations to see a change. The other codecs get a new
    // description with the first sample, and so does data, as its format is not UINT32_MAX.
    t.changedOnResume = t.descriptionType != (kind == kVideo   ? uint32_t{kVideoAvcCode}
                                              : kind == kAudio ? uint32_t{kAudioAac}
                                                               : UINT32_MAX);
    t.trackId = p.trackId;
    trak.tkhd.trackId = p.trackId;

    // The stsd is rewritten with a recomputed size: it must fit the box in the file.
    uint64_t size = 0;
    uint32_t version = 0;
    if (!readBoxAt(file, p.stsdStart, size, version)) return -1;
    // With the padding at 0 the total is the bare size. The rest of the old box becomes padding:
    // 500 in the file and 320 needed gives 180, so the boxes behind it stay where they are.
    stsd.padding.count = 0;
    const uint64_t base = stsd.totalSize();
    if (size < base) {
        log(kRecordingLogError, kStsdFullText);
        return -1;
    }
    stsd.padding.count = size - base;
    stsd.setOffset(p.stsdStart);

    // Times: the duration fields are rewritten in place, in the boxes' own versions.
    if (!readBoxAt(file, p.mdhdStart, size, version) || version > 1) return -1;
    trak.mdia.mdhd.version = static_cast<uint8_t>(version);
    trak.mdia.mdhd.setOffset(p.mdhdStart);
    if (!readBoxAt(file, p.tkhdStart, size, version) || version > 1) return -1;
    trak.tkhd.version = static_cast<uint8_t>(version);
    trak.tkhd.setOffset(p.tkhdStart);
    // Limited to 32 bits, because sample timestamps are compared with it.
    t.timeInFile = static_cast<uint32_t>(std::min<uint64_t>(p.mediaDuration, UINT32_MAX));
    trak.mdia.mdhd.duration = t.timeInFile;
    trak.tkhd.duration = t.timeInFile;

    // Edits: the elst is rewritten whole, so it must fit the box in the file too.
    EditListBox& elst = trak.edts.elst;
    if (p.editList) {
        if (!readBoxAt(file, p.editList->elstStart, size, version) || version > 1) return -1;
        elst.version = static_cast<uint8_t>(version);
        elst.entries.clear();
        elst.editedDuration = 0;
        // Temporary room for the parsed entries plus one while they are added. The real padding is
        // worked out below from the size of the box in the file.
        elst.padding.count = uint64_t{elst.entrySize()} * (p.editList->entries.size() + 1);
        for (const EditList::Entry& e : p.editList->entries)
            elst.addEntry(e.segmentDuration, e.mediaTime);
        elst.padding.count = 0;
        const uint64_t elstBase = elst.totalSize();
        if (size < elstBase) {
            log(kRecordingLogError, kNoSpaceInElst);
            return -1;
        }
        elst.padding.count = size - elstBase;
        elst.setOffset(p.editList->elstStart);
        // startTrack uses this length to let the old last edit go on growing when there is no gap.
        if (!elst.entries.empty()) t.resumedEdit = elst.entries.back().segmentDuration;
    } else {
        // Without an elst in the file there is no room for edits, so addGapEdit refuses a gap in
        // this track.
        elst.padding.count = 0;
    }
    t.continuing = true;
    moov_.enableTrack(kind);
    return 0;
}

// Goes on with a parsed file. It must be fragmented and have an mvex, times in units of 1000 and
// at most one track of each kind. The boxes are rebuilt in memory and checked against the file
// first; then the mvex and the stsd boxes are rewritten and a new fragment starts.
int CF4VContainerWithMoof::resume(Mp4BoxParser* parser, const Mp4Settings& settings) {
    parser_ = parser;
    settings_ = settings;
    modelUpdatesOff_ = false;
    if (!parser || !parser->fragmented || parser->mvexStart <= 0) return -1;
    for (int k = 0; k < 3; ++k)
        setUpTrack(static_cast<TrackKind>(k));
    std::array<Mp4Track*, 3> parsed{};
    for (uint32_t i = 0; i < parser->trackCount(); ++i) {
        Mp4Track* p = parser->track(i);
        const int kind = p->video ? kVideo : p->audio ? kAudio : p->data ? kData : -1;
        // A second track of the same kind has no place in the three-track layout, and a track of
        // another kind cannot be continued.
        if (kind < 0 || parsed[kind]) {
            log(kRecordingLogError, kUnsupportedData);
            return -1;
        }
        parsed[kind] = p;
    }
    // Everything that would be rewritten is checked before a byte is written.
    moov_.mvexEnabled = true;
    for (int k = 0; k < 3; ++k) {
        if (!parsed[k]) continue;
        TrackExtendsBox& x = moov_.mvex.trex[k];
        x.trackId = parsed[k]->trackId;
        x.defaultDescriptionIndex = parsed[k]->defaultDescriptionIndex;
        x.defaultDuration = parsed[k]->defaultDuration;
        x.defaultSize = parsed[k]->defaultSize;
        x.defaultFlags = parsed[k]->defaultFlags;
        moov_.mvex.enableTrex(static_cast<TrackKind>(k));
    }
    uint64_t size = 0;
    uint32_t version = 0;
    // The mvex is overwritten as a whole and has no padding to take up a difference, so its size
    // must match exactly.
    if (!readBoxAt(parser->file(), parser->mvexStart, size, version) ||
        size != moov_.mvex.totalSize())
        return -1;
    for (int k = 0; k < 3; ++k)
        if (parsed[k] && restore(*parsed[k], static_cast<TrackKind>(k)) != 0) return -1;
    if (!readBoxAt(parser->file(), parser->mvhdStart, size, version) || version > 1 ||
        parser->movieTimescale != 1000)
        return -1;
    moov_.mvhd.version = static_cast<uint8_t>(version);
    moov_.mvhd.setOffset(parser->mvhdStart);
    moov_.mvhd.timescale = parser->movieTimescale;
    moov_.mvhd.duration = parser->movieDuration;

    // The stream is opened for writing after the checks, so a file that is refused stays
    // untouched.
    FileScope scope(stream_);
    if (!scope.ok()) return -1;
    moov_.mvex.writeAt(stream_, parser->mvexStart);
    for (int k = 0; k < 3; ++k)
        if (parsed[k]) moov_.trak[k].mdia.minf.stbl.stsd.rewrite(stream_, true);
    // Fragment numbers continue after the last one in the file.
    sequence_ = parser->lastFragmentNumber + 1;
    // A file that already has an XMP packet does not get another.
    xmpTaken_ = !parser->xmpPacket.empty();
    // Done before startFragment, whose mdat must begin after a complete box.
    if (parser->truncatedAt > 0) coverCutBox(parser->truncatedAt);
    startFragment();
    return 0;
}

void CF4VContainerWithMoof::coverCutBox(int64_t at) {
    // The file ends inside the box at "at" (a recording that stopped without closing): a
    // skip box takes its place up to the end of the file, at least a header's worth.
    const int64_t end = positionOrZero(stream_);
    if (at >= end) return;
    // With at = 1000 and the end at 1005 the length is 8 and not 5, so the file grows to 1008 to
    // hold the header.
    const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(end - at, 8));
    stream_->setPosition(at);
    if (length > UINT32_MAX) {
        // A size field of 1 announces a 64-bit size after the type, needed when the cut box is
        // longer than 32 bits can state.
        stream_->writeUInt32(1);
        stream_->writeUInt32(fourCc("skip"));
        stream_->writeUInt64(length);
    } else {
        stream_->writeUInt32(static_cast<uint32_t>(length));
        stream_->writeUInt32(fourCc("skip"));
    }
    // The bytes in between are left as they are; readers pass over a skip box, and new boxes
    // follow it.
    stream_->setPosition(at + static_cast<int64_t>(length));
}

} // namespace Quillet_New
