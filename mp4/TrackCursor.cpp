/*
 * Walks the samples of all MP4 tracks in time order and turns each into a message with an
 * FLV-style codec header. Mp4Cursor holds one TrackCursor per complete track and works on the one
 * with the lowest time: describeNext reports its pending message, advance steps past it. A
 * TrackCursor goes through the sample tables first and the movie fragments after them, and slips
 * configuration and end-of-sequence messages between samples by means of pending flags.
 * describeSample only fills in position and properties; SampleMessage::build reads the bytes from
 * the file later.
 */
#include "mp4/TrackCursor.h"

#include "mp4/BoxHeader.h"
#include "mp4/Mp4BoxParser.h"
#include "mp4/Mp4DataMessages.h"
#include "mp4/StreamParseError.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace zym::mp4 {

using zym::streams::throwParseError;
namespace codes = zym::streams;

namespace {

// The low four bits of an FLV audio header: rate in bits 2 and 3, sample size in bit 1, channels
// in bit 0. A rate outside the three named ones gets the highest code. With 22000, sampleSize 2
// and two channels the result is 8 | 2 | 1 = 11.
uint32_t soundBits(uint32_t rate, const SampleEntry& d) {
    uint32_t bits = rate == 5000 ? 0 : rate == 11000 ? 4 : rate == 22000 ? 8 : 12;
    if (d.sampleSize != 1) bits |= 2;
    if (d.channels != 1) bits |= 1;
    return bits;
}

} // namespace

// ---- codecs -----------------------------------------------------------------------------

uint8_t codecIdOf(uint32_t format) noexcept {
    switch (format) {
    case fourCc("VP60"):
    case fourCc("VP61"):
    case fourCc("VP62"):
    case fourCc("VP6F"):
        return kCodecVp6;
    case fourCc("VP6A"):
        return kCodecVp6Alpha;
    case fourCc("avc1"):
    case fourCc("h264"):
    case fourCc("H264"):
        return kCodecAvc;
    case fourCc("h263"):
    case fourCc("H263"):
        return kCodecH263;
    case fourCc("ASS1"):
        return kCodecScreen;
    case fourCc("ASS2"):
        return kCodecScreen2;
    case fourCc(".mp3"):
        return kCodecMp3;
    case fourCc("mp4a"):
        return kCodecAac;
    case fourCc("spex"):
        return kCodecSpeex;
    case fourCc("nmos"):
        return kCodecNellymoser;
    case fourCc("text"):
    case fourCc("tx3g"):
        return kCodecText;
    case fourCc("amf0"):
        return kCodecAmf0;
    case fourCc("amf3"):
        return kCodecAmf3;
    // These two only say that the track is encrypted; selectDescription replaces them with the
    // codec of the original format.
    case fourCc("encv"):
        return kCodecEncryptedVideo;
    case fourCc("enca"):
        return kCodecEncryptedAudio;
    default:
        return kCodecNone;
    }
}

uint8_t messageTypeOf(uint8_t codec) noexcept {
    // The numbers are FLV and RTMP message types: 8 audio, 9 video, 18 and 15 data in AMF0 and
    // AMF3, 20 command, 4 user control. Other methods here compare with 8 to recognise audio, so
    // an audio codec missing from this switch would also lose its end-of-sequence handling.
    switch (codec) {
    case kCodecVp6:
    case kCodecVp6Alpha:
    case kCodecAvc:
    case kCodecH263:
    case kCodecScreen:
    case kCodecScreen2:
    case kCodecEncryptedVideo:
        return 9;
    case kCodecMp3:
    case kCodecAac:
    case kCodecSpeex:
    case kCodecNellymoser:
    case kCodecEncryptedAudio:
        return 8;
    case kCodecText:
    case kCodecAmf0:
        return 18;
    case kCodecAmf3:
        return 15;
    case kCodecCommand:
        return 20;
    case kCodecUserControl:
        return 4;
    default:
        return 0;
    }
}

// Snaps a rate to the nominal value near it: 11025 becomes 11000 and 44100 becomes 44000. A rate
// near none of them, such as 48000, passes through, except that MP3 then falls back to 44000.
uint32_t normaliseSampleRate(double rate, uint8_t codec) {
    uint32_t r = 0;
    // The range check comes before the cast, which is undefined for values that do not fit. NaN
    // fails both comparisons and leaves 0.
    if (rate >= 1 && rate < 4294967296.0) r = static_cast<uint32_t>(rate);
    if (r >= 4001 && r <= 5999)
        r = 5000;
    else if (r >= 7001 && r <= 8999)
        r = 8000;
    else if (r >= 10001 && r <= 11999)
        r = 11000;
    for (uint32_t target : {16000u, 22000u, 44000u}) {
        // Both ends are excluded, so 44000 takes in 43001 to 44999.
        if (r > target - 1000 && r < target + 1000) {
            r = target;
            break;
        }
    }
    if (codec == kCodecMp3) {
        if (r != 11000 && r != 22000 && r != 44000) r = 44000;
    } else if (codec == kCodecNellymoser) {
        // Only this codec treats an unusable rate as an error; the others assume 44000.
        if (r == 0) throw zym::streams::BadSampleError();
    } else if (r == 0) {
        r = 44000;
    }
    return r;
}

// Writes straight to out and returns the number of bytes written, at most 5. build sizes its
// buffer from headerSize, which starts from codecHeaderSize, so a change in the length of a header
// here has to be made there too.
uint32_t writeCodecHeader(uint8_t* out, uint8_t codec, const SampleEntry& d, bool key,
                          bool configuration, bool endOfSequence, uint32_t dependencyFlags,
                          int32_t compositionOffsetMs) {
    switch (codec) {
    case kCodecVp6:
    case kCodecVp6Alpha:
        out[0] = static_cast<uint8_t>((key ? 0x10 : 0x20) + (codec == kCodecVp6 ? 4 : 5));
        out[1] = static_cast<uint8_t>(~(((d.width & 0x0F) << 4) | (d.height & 0x0F)));
        return 2;
    case kCodecAvc: {
        out[0] = key ? 0x17 : 0x27;
        // The packet type that follows the frame byte: 0 for configuration, 1 for a sample, 2 for
        // end of sequence.
        out[1] = configuration ? 0 : endOfSequence ? 2 : 1;
        // Sent as 24 bits, high byte first, in two's complement: -40 goes out as FF FF D8.
        // Messages without a picture carry 0.
        const uint32_t offset =
            configuration || endOfSequence ? 0 : static_cast<uint32_t>(compositionOffsetMs);
        out[2] = static_cast<uint8_t>(offset >> 16);
        out[3] = static_cast<uint8_t>(offset >> 8);
        out[4] = static_cast<uint8_t>(offset);
        return 5;
    }
    case kCodecH263:
        // Bit 23 marks a frame that no other frame depends on. It is tested before key, so a
        // disposable frame is sent as one even when it is a sync sample.
        out[0] = (dependencyFlags & (1u << 23)) ? 0x32 : key ? 0x12 : 0x22;
        return 1;
    case kCodecScreen:
        out[0] = key ? 0x13 : 0x23;
        return 1;
    case kCodecScreen2:
        out[0] = key ? 0x16 : 0x26;
        return 1;
    case kCodecMp3:
        out[0] =
            static_cast<uint8_t>(0x20 | soundBits(normaliseSampleRate(d.sampleRate, codec), d));
        return 1;
    case kCodecAac:
        // FLV uses this byte for AAC whatever the real rate and channels are; the decoder takes
        // those from the configuration message.
        out[0] = 0xAF;
        out[1] = configuration ? 0 : 1;
        return 2;
    case kCodecSpeex:
        out[0] = 0xB2;
        return 1;
    case kCodecNellymoser: {
        const uint32_t rate = normaliseSampleRate(d.sampleRate, codec);
        // 8000 and 16000 have sound formats of their own, 5 and 4 in the high half of the byte.
        // Other rates use format 6 together with the rate bits.
        if (rate == 8000)
            out[0] = d.sampleSize == 1 ? 0x50 : 0x52;
        else if (rate == 16000)
            out[0] = d.sampleSize == 1 ? 0x40 : 0x42;
        else
            out[0] = static_cast<uint8_t>(0x60 | soundBits(rate, d));
        return 1;
    }
    default:
        return 0;
    }
}

// ---- one message ------------------------------------------------------------------------

uint8_t* SampleMessage::reserve(uint32_t bytes) {
    if (!buffer) {
        buffer = XoMemoryPtr(std::max<uint32_t>(bytes, 4096), nullptr);
    } else if (buffer->getCapacity() < bytes) {
        // At least doubles, so a run of slowly growing samples does not resize each time: 5000
        // bytes wanted with 4096 at hand gives 8192. The doubling is done in 64 bits and capped to
        // the 32-bit size. Pointers from an earlier call may be stale after this.
        const uint64_t grown = std::max<uint64_t>(bytes, uint64_t{buffer->getCapacity()} * 2);
        if (!buffer->resize(static_cast<uint32_t>(std::min<uint64_t>(grown, UINT32_MAX)), false))
            throw XoOutOfMemory();
    }
    return buffer->getData();
}

// Writes a marker byte, the name with its closing zero (11 bytes), a 24-bit length and then the n
// header bytes, 15 + n in all. describeSample reserves the same amount in headerSize. Nothing is
// written, and 0 returned, when the sample has no byte beyond its header.
uint32_t SampleMessage::writeEncryptionPrefix(Mp4File& file, uint8_t* at) {
    const uint32_t n = additionalHeaderLength;
    if (uint64_t{size} < uint64_t{n} + 1) return 0;
    at[0] = 1;
    std::memcpy(at + 1, "Encryption", 11);
    at[12] = static_cast<uint8_t>(n >> 16);
    at[13] = static_cast<uint8_t>(n >> 8);
    at[14] = static_cast<uint8_t>(n);
    // Takes off the 0x20 that describeSample adds for encrypted samples, so the file is read under
    // the plain type: 0x28 becomes 8.
    const int kind = messageType & 0x1F;
    if (n > 0 && file.readAt(kind, at + 15, n, offset + 1) != n)
        throwParseError(codes::kUnsupportedDrmScheme);
    return 15 + n;
}

void SampleMessage::build(Mp4File& file) {
    const int kind = messageType & 0x1F;
    // An audio end of sequence has no bytes at all, whereas the AVC one goes on and gets its
    // 5-byte header.
    if (endOfSequence && messageTypeOf(codecId) == 8) {
        length = 0;
        return;
    }
    // Added in 64 bits, so that an oversized sample is refused here and does not wrap round to a
    // small buffer.
    const uint64_t total = uint64_t{headerSize} + size;
    if (total > UINT32_MAX) throwParseError(codes::kInvalidSampleSize);
    uint8_t* out = reserve(static_cast<uint32_t>(total));
    // Stands in when there is no track or the one-based index is out of range, so the header code
    // has an entry to read in any case.
    const SampleEntry empty;
    const SampleEntry& d =
        track && descriptionIndex >= 1 && descriptionIndex <= track->descriptions.size()
            ? track->descriptions[descriptionIndex - 1]
            : empty;
    uint32_t at = writeCodecHeader(out, codecId, d, sync, configuration, endOfSequence,
                                   dependencyFlags, compositionOffset);
    // From here on, at is the write position in the message and consumed the number of sample
    // bytes already dealt with in the file.
    uint32_t consumed = 0;
    if (encryptionMode == 1) {
        at += writeEncryptionPrefix(file, out + at);
        consumed = additionalHeaderLength;
    } else if (encryptionMode == 2) {
        uint8_t indicator = 0;
        // With selective encryption the first byte tells whether this sample has an encryption
        // header. At 0x80 it does, and a 16-byte header then makes consumed 1 + 16 = 17.
        if (size > 0 && file.readAt(kind, &indicator, 1, offset) == 1 && indicator == 0x80) {
            consumed = 1;
            at += writeEncryptionPrefix(file, out + at);
            consumed += additionalHeaderLength;
        }
    }
    // Must come before the subtraction, which is unsigned and would wrap to a huge read length.
    if (size < consumed) throwParseError(codes::kUnsupportedDrmScheme);
    const uint32_t rest = size - consumed;
    if (rest > 0 && file.readAt(kind, out + at, rest, offset + consumed) != rest)
        throwParseError(codes::kFileReadError);
    // A text sample is read like any other and then replaced as a whole by the data message made
    // from it. The message has to be finished before reserve is called, because growing the buffer
    // may move the bytes it is made from.
    if (codecId == kCodecText && track) {
        Mp4AmfWriter text;
        buildOnTextData(out + at, rest, *track, text);
        out = reserve(text.size());
        std::memcpy(out, text.data(), text.size());
        length = text.size();
        return;
    }
    length = at + rest;
}

// Exact: 64-bit arithmetic where the product fits, else 128-bit.
int64_t TrackCursor::toMs(int64_t t, uint32_t timescale) noexcept {
    // Rounds to the nearest millisecond, and ties to the even one. At timescale 2000, t = 1 is 0.5
    // ms and gives 0, while t = 3 is 1.5 ms and gives 2.
    if (timescale == 0) return 0;
    // Below 2^53 the product with 1000 stays under 2^63, so 64 bits hold it.
    if (t >= 0 && t < (int64_t{1} << 53)) {
        const uint64_t n = static_cast<uint64_t>(t) * 1000;
        uint64_t q = n / timescale;
        const uint64_t twice = 2 * (n - q * timescale);
        if (twice > timescale || (twice == timescale && (q & 1) != 0)) q += 1;
        return static_cast<int64_t>(q);
    }
    const __int128 n = static_cast<__int128>(t) * 1000;
    __int128 q = n / timescale;
    __int128 r = n % timescale;
    // C++ division truncates towards zero. For t = -1 at timescale 2000 the quotient 0 and
    // remainder -1000 become -1 and 1000, and the tie rule below then gives 0.
    if (r < 0) { // floor division
        q -= 1;
        r += timescale;
    }
    const __int128 twice = 2 * r;
    if (twice > timescale || (twice == timescale && (q & 1) != 0)) q += 1;
    return static_cast<int64_t>(q);
}

void MsDivider::set(uint32_t scale) noexcept {
    timescale = scale;
    // The smallest power of two that is not below the scale: 90000 gives 17, since 2^17 = 131072.
    // Scales 0 and 1 are taken out first because __builtin_clz is undefined for 0.
    shift = scale <= 1 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(scale - 1));
    reciprocal = 0;
    // A power of two needs only the shift, and 0 marks that case. Otherwise this is 2^(63 + shift)
    // / scale rounded up, which fits 64 bits because the scale is more than half of 2^shift.
    if ((scale & (scale - 1)) != 0)
        reciprocal = static_cast<uint64_t>(
            ((static_cast<unsigned __int128>(1) << (63 + shift)) + scale - 1) / scale);
}

int64_t MsDivider::toMsExactly(int64_t t) const noexcept {
    return TrackCursor::toMs(t, timescale);
}

// ---- one track --------------------------------------------------------------------------

TrackFragment& TrackCursor::fragment() const {
    // Runs are loaded on first use and live in the track, not in the cursor, so even this const
    // method can change state shared between copies. fragmentIndex must be in range.
    TrackFragment& f = track->fragments[fragmentIndex];
    if (!f.loaded) f.loadRuns();
    return f;
}

const TrackRun& TrackCursor::run() const {
    TrackFragment& f = fragment();
    if (runIndex >= f.runs.size()) throwParseError(codes::kTableReadError);
    return f.runs[runIndex];
}

bool TrackCursor::isAvcOrAudio() const noexcept {
    return codecId == kCodecAvc || messageTypeOf(codecId) == 8;
}

// Edit durations count in the movie timescale and are converted to the track's own, rounded down:
// 500 at 1000 per second is 24000 at 48000. The product is taken in 128 bits and capped to the
// signed range.
int64_t TrackCursor::editTicks(uint64_t duration) const {
    if (movieTimescale == 0 || movieTimescale == track->mediaTimescale)
        return static_cast<int64_t>(duration);
    const unsigned __int128 ticks =
        static_cast<unsigned __int128>(duration) * track->mediaTimescale / movieTimescale;
    return static_cast<int64_t>(std::min<unsigned __int128>(ticks, INT64_MAX));
}

void TrackCursor::init(Mp4Track* t, uint32_t movieScale) {
    *this = TrackCursor();
    track = t;
    movieTimescale = movieScale;
    const EditList* edits = t->editList.get();
    // A first entry with media time -1 is an empty edit: presentation starts later by its duration
    // while decodeTime stays at 0. editIndex then points at the media edit behind it.
    if (edits && !edits->entries.empty() && edits->entries.front().mediaTime == -1) {
        presentationTime = editTicks(edits->entries.front().segmentDuration);
        editIndex = 1;
    }
    // Both chunk tables are needed to locate a sample; a track without them starts in its
    // fragments.
    if (t->stsc.isSetUp() && t->stsc.entryCount() > 0 && t->stco.isSetUp() &&
        t->stco.entryCount() > 0) {
        samplesPerChunk = t->stsc.entryFollowing(0).samplesPerChunk;
        offset = static_cast<uint64_t>(t->stco.entryFollowing(0));
    } else {
        enterFragments();
    }
    // Comes last because it reads the position set above. For AVC and AAC it also raises the
    // configuration message that precedes the first sample.
    selectDescription();
}

// Moves to the next run that holds samples, across fragments if need be. On false, fragmentIndex
// equals the number of fragments, which lets a later call go on if more have been added.
bool TrackCursor::findRun() {
    while (fragmentIndex < track->fragments.size()) {
        TrackFragment& f = fragment();
        while (runIndex < f.runs.size() && f.runs[runIndex].sampleCount == 0)
            ++runIndex;
        if (runIndex < f.runs.size()) return true;
        // Used up: its runs are read again when a copy of the cursor comes back to it.
        f.runs.clear();
        f.loaded = false;
        ++fragmentIndex;
        runIndex = 0;
        sampleInRun = 0;
    }
    return false;
}

// The data offset is stored unsigned but meant as signed: with a base of 1000, 0xFFFFFFFC is -4
// and gives 996.
void TrackCursor::setRunOffset(bool firstRunOfFragment) {
    const TrackFragment& f = fragment();
    const TrackRun& r = f.runs[runIndex];
    // A run without a data offset follows the previous run of its fragment.
    if (r.hasDataOffset)
        offset =
            f.baseDataOffset + static_cast<uint64_t>(int64_t{static_cast<int32_t>(r.dataOffset)});
    else if (firstRunOfFragment)
        offset = f.baseDataOffset;
}

void TrackCursor::enterFragments() {
    fromTables = false;
    fragmentIndex = 0;
    runIndex = 0;
    sampleInRun = 0;
    // True even if empty runs were skipped, since those hold no bytes and the base offset still
    // applies.
    if (findRun()) setRunOffset(true);
}

void TrackCursor::failSampleSize() {
    throwParseError(codes::kInvalidSampleSize);
}

void TrackCursor::failTruncated() {
    throw zym::streams::TruncatedStreamError();
}

void TrackCursor::refreshFragments() {
    // A cursor still in the tables needs nothing: enterFragments looks for runs when the last
    // chunk is used up.
    if (fromTables) return;
    if (fragmentIndex < track->fragments.size() && findRun()) setRunOffset(runIndex == 0);
}

void TrackCursor::join(int64_t duration) {
    presentationTime += duration;
    decodeTime += duration;
    const uint32_t edit = editIndex;
    applyEdits();
    // A changed editIndex means that the edit step has already selected the description.
    if (editIndex == edit) selectDescription();
}

void TrackCursor::selectDescription() {
    uint32_t index;
    if (fromTables) {
        index = track->stsc.entryFollowing(stscEntry).descriptionIndex;
    } else {
        if (outOfSamples()) return;
        index = fragment().descriptionIndex;
    }
    // The index is one-based. This check is what lets describeSample use
    // descriptions[descriptionIndex - 1] without one of its own.
    if (index < 1 || index > track->descriptions.size()) throwParseError(codes::kTableReadError);
    if (index == descriptionIndex && descriptionKnown) return;
    // A change of description ends the old sequence first. The test has to stand before codecId is
    // overwritten, as it is the old codec that decides.
    if (descriptionKnown && isAvcOrAudio()) endPending = true;
    descriptionIndex = index;
    codecId = codecIdOf(track->descriptions[index - 1].format);
    encrypted = false;
    if (codecId == kCodecEncryptedVideo || codecId == kCodecEncryptedAudio) {
        codecId = codecIdOf(track->protection.originalFormat);
        encrypted = true;
    }
    if (codecId == kCodecAvc || codecId == kCodecAac) configurationPending = true;
    descriptionKnown = true;
}

// A run may list fewer sizes than samples; the rest take the default of the fragment.
uint32_t TrackCursor::runSampleSize() const {
    const TrackRun& r = run();
    if (sampleInRun < r.sizes.size()) return r.sizes[sampleInRun];
    return fragment().defaultSize;
}

uint32_t TrackCursor::sampleFlags() const {
    if (fromTables) {
        if (!track->sdtp.isSetUp()) return 0;
        // Shifts the one-byte table entry to where fragment sample flags keep the same fields:
        // 0x08 becomes bit 23, the one writeCodecHeader tests for H.263.
        return uint32_t{track->sdtp.entryFollowing(sampleIndex)} << 20;
    }
    return run().sampleFlags(sampleInRun, fragment().defaultFlags);
}

bool TrackCursor::isSync() const {
    if (fromTables) {
        // Without a sync-sample table every sample is a sync sample.
        if (!track->stss.isSetUp()) return true;
        // The table holds one-based sample numbers and sampleIndex counts from 0, so index 24
        // matches entry 25. stssEntry stands on the next sync sample not yet passed, which avoids
        // a search.
        return stssEntry < track->stss.entryCount() &&
               track->stss.entryFollowing(stssEntry) == sampleIndex + 1;
    }
    // In fragment sample flags, bit 16 marks a sample that is not a sync sample.
    return (sampleFlags() & 0x10000) == 0;
}

int32_t TrackCursor::compositionOffsetMs() const {
    int64_t offsetUnits = 0;
    if (fromTables) {
        auto& ctts = track->ctts;
        if (!ctts.isSetUp() || ctts.entryCount() == 0) return 0;
        offsetUnits = static_cast<int32_t>(ctts.entryFollowing(cttsEntry).offset);
    } else {
        const TrackRun& r = run();
        if (sampleInRun >= r.compositionOffsets.size()) return 0;
        offsetUnits = static_cast<int32_t>(r.compositionOffsets[sampleInRun]);
    }
    // The difference of two rounded times and not a rounded offset, so adding it to timeMs() gives
    // the rounded display time without an extra error.
    return static_cast<int32_t>(divider().toMs(presentationTime + offsetUnits) - timeMs());
}

void TrackCursor::advanceSample() {
    if (fromTables) {
        // Size, sync and time entries are looked up for the current sample, so all of this has to
        // happen before sampleIndex moves.
        offset += sampleSize();
        Mp4Track& t = *track;
        if (t.stss.isSetUp() && stssEntry < t.stss.entryCount() &&
            t.stss.entryFollowing(stssEntry) == sampleIndex + 1)
            ++stssEntry;
        const TimeToSample& tts = t.stts.entryFollowing(sttsEntry);
        presentationTime += tts.delta;
        decodeTime += tts.delta;
        // A single entry is taken to cover all the samples, and its count is not looked at.
        if (t.stts.entryCount() != 1 && ++sttsCount >= tts.count) {
            sttsCount = 0;
            ++sttsEntry;
        }
        if (t.ctts.isSetUp() && t.ctts.entryCount() > 1) {
            if (++cttsCount >= t.ctts.entryFollowing(cttsEntry).count) {
                cttsCount = 0;
                ++cttsEntry;
            }
        }
        ++sampleIndex;
        // Within a chunk the samples lie back to back. A new chunk can start anywhere, so its
        // offset replaces the running one, and behind the last chunk the fragments take over.
        if (++sampleInChunk >= samplesPerChunk) {
            sampleInChunk = 0;
            ++chunkIndex;
            if (chunkIndex >= t.stco.entryCount()) {
                enterFragments();
                if (!outOfSamples()) selectDescription();
            } else {
                offset = static_cast<uint64_t>(t.stco.entryFollowing(chunkIndex));
                bool moved = false;
                // firstChunk is compared as a zero-based index. If several entries name the same
                // chunk, the last one applies.
                while (stscEntry + 1 < t.stsc.entryCount() &&
                       t.stsc.entryFollowing(stscEntry + 1).firstChunk == chunkIndex) {
                    ++stscEntry;
                    moved = true;
                }
                if (moved) {
                    const SampleToChunk& entry = t.stsc.entryFollowing(stscEntry);
                    samplesPerChunk = entry.samplesPerChunk;
                    // The description goes on: nothing to select.
                    if (!descriptionKnown || entry.descriptionIndex != descriptionIndex)
                        selectDescription();
                }
            }
        }
    } else {
        const TrackFragment& f = fragment();
        if (runIndex >= f.runs.size()) throwParseError(codes::kTableReadError);
        const TrackRun& r = f.runs[runIndex];
        offset += sampleInRun < r.sizes.size() ? r.sizes[sampleInRun] : f.defaultSize;
        const uint32_t duration =
            sampleInRun < r.durations.size() ? r.durations[sampleInRun] : f.defaultDuration;
        presentationTime += duration;
        decodeTime += duration;
        if (++sampleInRun >= r.sampleCount) {
            // findRun may leave this fragment and clear the runs that r refers to, so r must not
            // be used after it. Comparing the index shows whether the base offset and the
            // description have to be taken anew.
            const uint32_t before = fragmentIndex;
            sampleInRun = 0;
            ++runIndex;
            if (findRun()) {
                setRunOffset(fragmentIndex != before);
                if (fragmentIndex != before) selectDescription();
            }
        }
    }
    // Runs last, since it compares the clocks that have just moved.
    applyEdits();
}

void TrackCursor::applyEditsAhead() {
    const EditList* edits = track->editList.get();
    const size_t n = edits ? edits->entries.size() : 0;
    if (outOfSamples()) {
        // Samples have run out although another edit is still to come, which the tables do not
        // allow.
        if (editIndex + 1 < n) throwParseError(codes::kTableReadError);
        // A growing track may still receive samples, so no end of sequence is raised for it yet.
        if (!track->growing) {
            if (descriptionKnown && isAvcOrAudio()) endPending = true;
            return;
        }
    }
    if (editIndex + 1 >= n) return;
    const EditList::Entry& edit = edits->entries[editIndex];
    // Entries are used in pairs, a media edit and the gap behind it. This is the decode time at
    // which the media edit is over.
    const int64_t editEnd = edit.mediaTime + editTicks(edit.segmentDuration);
    if (decodeTime < editEnd) return;
    if (isAvcOrAudio()) endPending = true;
    // Adds the gap and keeps the shift gathered so far. With an edit end of 5000, a gap of 2000,
    // decodeTime 5000 and presentationTime 5300 the result is 5000 + 2000 + 300 = 7300.
    presentationTime = editEnd + editTicks(edits->entries[editIndex + 1].segmentDuration) +
                       presentationTime - decodeTime;
    editIndex += 2;
    selectDescription();
}

void TrackCursor::next() {
    if ((hasStopLimit && messageCounter >= stopLimit) || isEnded())
        throwParseError(codes::kTableReadError);
    ++messageCounter;
    // The configuration message stands before a sample, so passing it only drops the flag and
    // leaves the position alone.
    if (configurationPending) {
        configurationPending = false;
        return;
    }
    if (endPending) {
        endPending = false;
        if (joinPending) {
            // The cursor already stands on the sample that follows the end.
            joinPending = false;
            join(std::exchange(joinDuration, 0));
        } else {
            advanceSample();
        }
        // advanceSample raises the same end again, as it repeats the step that was tried before;
        // left set, the end would be sent twice.
        endPending = false;
        endPlayed = outOfSamples();
        return;
    }
    // Does without the trial copy below, so isPlainStep() may be true only for steps that raise no
    // end of sequence.
    if (isPlainStep()) {
        advanceSample();
        return;
    }
    // An end of sequence comes before the sample that raised it: the cursor moves only
    // when the step raises none.
    TrackCursor copy = *this;
    copy.advanceSample();
    // The moved copy is dropped and only its flag kept. The following call makes the step for real
    // in the endPending branch.
    if (copy.endPending) {
        endPending = true;
        return;
    }
    *this = copy;
}

// Describes what the cursor stands on without moving it or reading sample bytes. False means an
// unknown codec, which leaves nothing to send, unless an end of sequence is pending.
bool TrackCursor::describeSample(SampleMessage& m, uint64_t messageIndex, Mp4File& file) {
    if (codecId == kCodecNone && !endPending) return false;
    m.messageIndex = messageIndex;
    m.timestamp = static_cast<uint32_t>(std::clamp<int64_t>(timeMs(), 0, UINT32_MAX));
    m.track = track;
    m.descriptionIndex = descriptionIndex;
    m.trackId = track->trackId;
    m.codecId = codecId;
    m.messageType = messageTypeOf(codecId);
    m.headerSize = codecHeaderSize(codecId);
    m.compositionOffset = 0;
    m.configuration = false;
    m.endOfSequence = false;
    m.encryptionMode = 0;
    m.additionalHeaderLength = 0;
    m.length = 0;
    // Tested in the same order as in next(), so that the message described is the one the next
    // step passes.
    if (configurationPending) {
        const SampleEntry& d = track->descriptions[descriptionIndex - 1];
        m.offset = d.configurationOffset;
        m.size = d.configurationSize;
        m.sync = true;
        m.configuration = true;
        // A configuration can be pending with no sample behind it, and there are then no flags to
        // read.
        m.dependencyFlags = outOfSamples() ? 0 : sampleFlags();
    } else if (endPending) {
        m.offset = 0;
        m.size = 0;
        m.sync = true;
        m.endOfSequence = true;
        m.dependencyFlags = 0;
    } else {
        m.offset = static_cast<int64_t>(offset);
        m.size = sampleSize();
        m.compositionOffset = compositionOffsetMs();
        m.sync = isSync();
        m.dependencyFlags = sampleFlags();
        if (encrypted) {
            const uint32_t extra = track->protection.ivLength;
            // Room for the prefix that build writes: a header of 16 bytes adds 31.
            m.headerSize += extra + 15;
            m.messageType = static_cast<uint8_t>(m.messageType + 0x20);
            m.encryptionMode = track->protection.selectiveEncryption ? 2 : 1;
            m.additionalHeaderLength = extra;
        }
    }
    const int64_t fileSize = file.getSize();
    // Compares the size with what is left of the file, because offset + size could overflow. The
    // two tests before it keep the difference from going negative.
    if (m.offset < 0 || m.offset > fileSize || int64_t{m.size} > fileSize - m.offset)
        throw zym::streams::TruncatedStreamError();
    if (m.size >= SampleMessage::kSizeLimit) throwParseError(codes::kInvalidSampleSize);
    return true;
}

// Adds up the table entries already passed, at their entry size. With 10 chunks and 300
// individually sized samples passed, those two parts give 80 + 1200 = 1280. A constant sample size
// has no table to count.
uint64_t TrackCursor::tableBytesUsed() const {
    uint64_t bytes = 12 * uint64_t{stscEntry} + 8 * uint64_t{chunkIndex} + 8 * uint64_t{sttsEntry} +
                     8 * uint64_t{cttsEntry} + 4 * uint64_t{stssEntry};
    if (track->stsz.isSetUp() && track->constantSampleSize == 0) bytes += 4 * uint64_t{sampleIndex};
    if (track->sdtp.isSetUp()) bytes += sampleIndex;
    return bytes;
}

// ---- all tracks -------------------------------------------------------------------------

void Mp4Cursor::makeInitial(Mp4BoxParser& parser) {
    *this = Mp4Cursor();
    addNewTracks(parser);
    selectNext();
}

void Mp4Cursor::addNewTracks(Mp4BoxParser& parser) {
    for (uint32_t i = 0; i < parser.trackCount(); ++i) {
        Mp4Track* t = parser.track(i);
        // An incomplete track is left out for now and picked up by a later call. Known tracks are
        // recognised by pointer and keep their position.
        if (!parser.isTrackComplete(*t)) continue;
        const bool known = std::any_of(tracks.begin(), tracks.end(),
                                       [t](const TrackCursor& c) { return c.track == t; });
        if (known) continue;
        tracks.emplace_back();
        tracks.back().init(t, parser.movieTimescale);
    }
}

void Mp4Cursor::selectNext() {
    currentTrack = -1;
    runnerUp_ = -1;
    int64_t best = 0;
    int64_t latest = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const TrackCursor& c = tracks[i];
        const int64_t t = c.timeMs();
        latest = std::max(latest, t);
        if (c.isFinished()) continue;
        // Strictly less, so on equal times the track with the lower index goes first. Times 40, 20
        // and 30 make track 1 current; track 0 is runner-up until track 2 replaces it with 30.
        if (currentTrack < 0 || t < best) {
            runnerUp_ = currentTrack;
            runnerUpTime_ = best;
            currentTrack = static_cast<int32_t>(i);
            best = t;
        } else if (runnerUp_ < 0 || t < runnerUpTime_) {
            runnerUp_ = static_cast<int32_t>(i);
            runnerUpTime_ = t;
        }
    }
    // When all tracks are finished, the latest time among them counts. time only moves forward,
    // even if a track's clock is behind it.
    const int64_t reached = currentTrack >= 0 ? best : latest;
    if (reached > static_cast<int64_t>(time))
        time = static_cast<uint32_t>(std::min<int64_t>(reached, UINT32_MAX));
}

void Mp4Cursor::advance() {
    TrackCursor* c = current();
    if (!c) throwParseError(codes::kTableReadError);
    c->next();
    stepped(*c);
}

void Mp4Cursor::stepped(TrackCursor& c) {
    // A finished track has to be caught first, as keepOrSwap is given a time only. If it cannot
    // settle the choice, all tracks are scanned again.
    if (c.isFinished() || !keepOrSwap(c.timeMs())) selectNext();
}

// Steps through fragment runs in bulk without describing messages, always on the track that is
// due, and returns the number of samples passed. The limit is tested after adding, so bytes can
// exceed it by the last sample.
uint64_t Mp4Cursor::walkRuns(uint64_t& bytes, uint64_t limit, Mp4File& file,
                             const std::vector<uint32_t>* horizon, std::vector<RunLane>& lanes) {
    // Only the walked tracks' positions in their runs change: each lane is looked up once.
    lanes.assign(tracks.size(), RunLane());
    const int64_t fileSize = file.getSize();
    uint64_t walked = 0;
    while (currentTrack >= 0) {
        const auto k = static_cast<size_t>(currentTrack);
        TrackCursor& c = tracks[k];
        RunLane& lane = lanes[k];
        if (lane.state == RunLane::kUnknown) {
            // The horizon, if given, needs one entry per track; a track whose fragment index has
            // reached its entry is not walked.
            const bool within = !horizon || c.fragmentIndex < (*horizon)[k];
            lane.state = within && c.runLane(lane) ? RunLane::kReady : RunLane::kNone;
        }
        // Stops at the end of a lane, even if other tracks could go on, so that the time order
        // holds; the change of run is left to advance().
        if (lane.state != RunLane::kReady || c.sampleInRun >= lane.end) break;
        ++c.track->sampleCounter;
        bytes += c.stepInLane(lane, fileSize);
        ++messageIndex;
        ++walked;
        // A step within the run leaves samples to the track.
        if (!keepOrSwap(c.timeMs())) selectNext();
        if (bytes > limit) break;
    }
    return walked;
}

// Has to be called before advance(), which moves past the message described here.
bool Mp4Cursor::describeNext(SampleMessage& message, Mp4File& file) {
    TrackCursor* c = current();
    if (!c) throwParseError(codes::kTableReadError);
    return c->describeSample(message, messageIndex, file);
}

uint64_t Mp4Cursor::tableBytesUsed() const {
    uint64_t total = 0;
    for (const TrackCursor& c : tracks)
        total += c.tableBytesUsed();
    return total;
}

} // namespace zym::mp4
