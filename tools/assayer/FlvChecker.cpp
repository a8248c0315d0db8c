/*
 * Validates an FLV stream and gathers the edits that would repair it, without changing the source.
 * check runs its steps in a fixed order, since later ones use what earlier ones stored: data
 * offset and flags, last timestamp, then the tag types and metadata met in the body. Errors leave
 * as StreamParseError through fail, while repairable findings go to events.warn and may queue an
 * FlvPatch. writeCorrected later merges the queued patches with the source bytes into a sink.
 * Ordinary audio and video tags take a fast path in scanPlainTags, and scanBody handles the rest.
 */
#include "tools/assayer/FlvChecker.h"

#include "core/Message.h"
#include "core/XoAmfSerializer.h"
#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoException.h"
#include "mp4/StreamParseError.h"

#include <boost/format.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

using namespace zym::streams;

namespace {

constexpr int64_t kMaxSingleRead = int64_t(1) << 31;
const char kMetadataName[] = "onMetaData";

[[noreturn]] void fail(int32_t code) {
    throw StreamParseError(code);
}

// memcpy allows p to have any alignment, which tag fields in the middle of a window need. The byte
// swap presumes a little-endian host.
uint32_t loadBe32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

bool isDataType(uint8_t type) {
    return type == kFlvData || type == kFlvDataAmf3;
}

// The name and arguments of a data message as the body of a type-18 tag.
std::vector<uint8_t> encodeDataMessage(XoCommand& command) {
    // An empty result means that nothing was encoded; insertMessage and replaceMessage then queue
    // no patch.
    command.writeNameAndArgs();
    const unsigned char* bytes = command.getBuffer();
    int count = command.getPosition();
    if (!bytes || count <= 0) return {};
    return std::vector<uint8_t>(bytes, bytes + count);
}

// The first value of a data message when it is a text: the name, read on its own so that
// damage further on does not hide it.
std::string readDataMessageName(uint8_t type, const uint8_t* data, uint32_t size) {
    try {
        XoCSerializer reader(data, static_cast<int>(size), true);
        // Type 15 carries a 0 byte ahead of its AMF0 values. It has to be consumed before the name
        // can be read, and another value there gives an empty name.
        if (type == kFlvDataAmf3 && reader.readU8() != 0) return {};
        XoAmfValue name;
        reader.readValue(name, true);
        return std::string(name.getText());
    } catch (const XoBreakConnection&) {
        return {};
    }
}

} // namespace

// The size is measured once, and all limits refer to this figure even if the source grows later. A
// negative size becomes 0, so the first header read fails with kFileReadError.
FlvChecker::FlvChecker(IFlvSource& source, const FlvCheckSettings& settings,
                       IFlvCheckEvents& events)
    : source(source), reader(source, settings.readWindow), settings(settings), events(events),
      fileSize(std::max<int64_t>(source.size(), 0)) {}

FlvChecker::~FlvChecker() = default;

const char* FlvChecker::tagTypeName(uint8_t type) noexcept {
    switch (type) {
    case kFlvAudio:
        return "AUDIO";
    case kFlvVideo:
        return "VIDEO";
    case kFlvDataAmf3:
    case kFlvData:
        return "DATA";
    default:
        return "UNKNOWN";
    }
}

void FlvChecker::verbose(const std::string& text) {
    if (settings.verbose) events.printVerbose(text);
}

// ---- reading ----

void FlvChecker::readBytes(void* buffer, int64_t count) {
    if (count > kMaxSingleRead) fail(kBoxTooLarge);
    // Comparing with the bytes that remain, instead of adding count to the position, keeps the sum
    // from overflowing.
    if (count < 0 || count > fileSize - reader.position()) fail(kFileReadError);
    if (!reader.read(buffer, static_cast<size_t>(count))) fail(kFileReadError);
}

// Reads big-endian: the bytes 00 00 00 09 give 9. count must not exceed 8, the size of the buffer.
uint64_t FlvChecker::readUInt(int count) {
    uint8_t bytes[8];
    readBytes(bytes, count);
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// The end of the file is a valid position, although a read there fails. On false the reader stays
// where it was.
bool FlvChecker::seekTo(int64_t position) {
    if (position < 0 || position > fileSize) return false;
    reader.seek(position);
    return true;
}

// Returns count bytes and moves past them, without copying when the window holds them all.
// Otherwise they are read into spare, which must have room for count bytes. readBytes also raises
// the error when the file ends too soon.
const uint8_t* FlvChecker::take(size_t count, uint8_t* spare) {
    const uint8_t* bytes = reader.peek(count);
    if (bytes && static_cast<int64_t>(count) <= fileSize - reader.position()) {
        reader.skip(count);
        return bytes;
    }
    readBytes(spare, static_cast<int64_t>(count));
    return spare;
}

uint32_t FlvChecker::readBackPointer() {
    uint8_t spare[kFlvBackPointerSize];
    return loadBe32(take(sizeof spare, spare));
}

void FlvChecker::readTagHeader(FlvTagRecord& record) {
    // The position is taken before the header is consumed, because patches need the offset of the
    // tag's first byte.
    record.position = reader.position();
    uint8_t spare[kFlvTagHeaderSize];
    const uint8_t* h = take(sizeof spare, spare);
    // A tag header has the layout of a message header.
    record.type = h[0];
    record.dataSize = zym::Message::getSize(h);
    record.timestamp = zym::Message::getTimestamp(h);
    record.streamId = zym::Message::getStreamId(h);
}

// ---- the checks ----

void FlvChecker::check() {
    // checkLastMessage must come before scanBody, since checkMetadata compares durations with the
    // last timestamp. checkFlags and checkMissingMetadata need the whole body scanned, as they
    // judge what was not found.
    seekTo(0);
    checkHeader();
    checkLastMessage();
    scanBody();
    checkFlags();
    checkMissingMetadata();
}

void FlvChecker::checkHeader() {
    verbose("\n---Checking Header---\n");
    uint8_t signature[3];
    readBytes(signature, 3);
    if (signature[0] != 'F' || signature[1] != 'L' || signature[2] != 'V')
        fail(kInvalidFlvSignature);
    readUInt(1); // version, not checked
    flags = static_cast<uint8_t>(readUInt(1));
    dataOffset = static_cast<uint32_t>(readUInt(4));
    // Signature, version and flags fill bytes 0 to 4, so a body may not begin before 5. This also
    // keeps the flag patch at byte 4 ahead of the patches in the body.
    if (dataOffset < 5 || !seekTo(dataOffset)) fail(kInvalidFlvDataPosition);
}

void FlvChecker::checkLastMessage() {
    verbose("\n---Checking Last Message---\n");
    if (!seekTo(fileSize - static_cast<int64_t>(kFlvBackPointerSize))) fail(kFileReadError);
    auto backPointer = static_cast<int64_t>(readUInt(4));
    // The final back pointer gives the length of the last tag. In a file of 100 bytes with back
    // pointer 15, the tag starts at 100 - 4 - 15 = 81.
    int64_t lastTag = fileSize - static_cast<int64_t>(kFlvBackPointerSize) - backPointer;
    if (lastTag < static_cast<int64_t>(dataOffset)) fail(kInvalidFlvMessageFooter);
    seekTo(lastTag);
    FlvTagRecord record;
    readTagHeader(record);
    if (settings.verbose) verbose((boost::format("\nFLV duration:%s\n") % record.timestamp).str());
    // Timestamps are in milliseconds and metadata durations in seconds: 40 becomes 0.04.
    lastTimestampSeconds = record.timestamp / 1000.0;
}

void FlvChecker::scanBody() {
    verbose("\n---Scanning FLV Body---\n");
    verbose("\nMessage Pos\tTimestamp\tLength\tType\n\n");
    seekTo(dataOffset);
    // The body opens with a back pointer of its own, which must be 0 because no tag precedes it.
    if (readUInt(4) != 0) fail(kInvalidFlvMessageFooter);

    // Stands in for the payload of tags that are empty or whose bytes are not kept, so processTag
    // gets a pointer that is not null.
    static const uint8_t kNoData = 0;
    uint32_t previousTimestamp = 0;
    uint32_t previousVideoTimestamp = 0;
    while (reader.position() < fileSize) {
        // The fast path prints nothing, so verbose runs skip it. It stops in front of the first
        // tag it cannot settle; the code below reads that tag in full, and the next round tries
        // the fast path again.
        if (!settings.verbose) {
            scanPlainTags(previousTimestamp, previousVideoTimestamp);
            if (reader.position() >= fileSize) break;
        }
        // insertSilence places its tag here, directly before the one now being read.
        currentTagPosition = reader.position();
        FlvTagRecord record;
        readTagHeader(record);
        if (settings.verbose)
            verbose((boost::format("%lld\t%u\t%u\t%s\n") % record.position % record.timestamp %
                     record.dataSize % tagTypeName(record.type))
                        .str());

        // The data and its back pointer must lie inside the file.
        if (static_cast<int64_t>(record.dataSize) + static_cast<int64_t>(kFlvBackPointerSize) >
            fileSize - reader.position())
            fail(kFileReadError);
        const uint8_t* data = &kNoData;
        bool endOfSequence = false;
        if (isDataType(record.type)) {
            // The buffer only grows and is reused, so many data tags do not mean many allocations.
            if (dataBuffer.size() < record.dataSize) dataBuffer.resize(record.dataSize);
            readBytes(dataBuffer.data(), record.dataSize);
            if (record.dataSize > 0) data = dataBuffer.data();
        } else if (record.type == kFlvVideo && record.dataSize >= 2) {
            uint8_t spare[2];
            // Two bytes are enough to recognise the end of a sequence; the rest of the video is
            // skipped unread.
            endOfSequence = isAvcEndOfSequence(record.type, take(2, spare), record.dataSize);
            reader.skip(record.dataSize - 2);
        } else {
            reader.skip(record.dataSize);
        }
        // A back pointer counts header and data: 100 bytes of data need 111.
        if (readBackPointer() != record.dataSize + kFlvTagHeaderSize)
            fail(kInvalidFlvMessageFooter);
        if (endOfSequence) {
            // Stamped with the last frame's time, which may lie below audio already seen.
            if (record.timestamp < previousVideoTimestamp) fail(kBackwardTimestamp);
            previousVideoTimestamp = record.timestamp;
            countTagType(record);
            // previousTimestamp stays as it was. After audio at 1000 and an end of sequence at
            // 960, audio at 970 must still be refused. The stall check is passed over too.
            continue;
        }
        // Equal timestamps are allowed, as audio and video tags often share one.
        if (record.timestamp < previousTimestamp) fail(kBackwardTimestamp);
        previousTimestamp = record.timestamp;
        if (record.type == kFlvVideo) previousVideoTimestamp = record.timestamp;
        processTag(record, data);
    }
    verbose("\n---Done Scanning---\n");
}

// Consumes a run of complete, ordinary audio and video tags straight from the window. It reports
// nothing: on any doubt it stops in front of the tag, and scanBody repeats the test and raises the
// error or warning. Its rules must therefore stay in step with those of scanBody and
// checkVideoStall.
void FlvChecker::scanPlainTags(uint32_t& previousTimestamp, uint32_t& previousVideoTimestamp) {
    // The window's bytes up to the end of the file as it was measured.
    const int64_t start = reader.position();
    // Peeking at 0 bytes gives the start of the window without asking for more data.
    const uint8_t* const first = reader.peek(0);
    const auto held = static_cast<int64_t>(reader.available());
    const uint8_t* const stop = first + std::min(held, fileSize - start);
    // The state of the checks, in locals while the loop runs.
    uint32_t previous = previousTimestamp;
    // Written back after the loop, together with the new reader position, so the members and the
    // reader describe the same tag.
    uint32_t previousVideo = previousVideoTimestamp;
    bool pending = audioPending;
    uint32_t lastAudio = lastAudioTimestamp;
    uint32_t spacing = audioSpacing;
    uint8_t seen = 0; // 1 audio, 2 video
    const uint8_t* tag = first;
    const uint8_t* last = nullptr;
    while (stop - tag >= static_cast<ptrdiff_t>(kFlvTagHeaderSize)) {
        const uint8_t type = tag[0];
        if (type != kFlvAudio && type != kFlvVideo) break;
        // The first four bytes are the type and a 24-bit size: 09 00 00 64 masks to 100.
        const uint32_t size = loadBe32(tag) & 0xFFFFFF;
        const size_t total = kFlvTagHeaderSize + size + kFlvBackPointerSize;
        // A tag cut off by the window's end is left for the full path, which can read beyond the
        // window.
        if (total > static_cast<size_t>(stop - tag)) break;
        // Bytes 4 to 7 hold the timestamp's low 24 bits, then its high 8.
        const uint32_t timestamp = std::rotr(loadBe32(tag + 4), 8);
        // A wrong back pointer, a backward timestamp and an end of sequence each need the full
        // path: the first two fail there, the third is compared with video time only.
        if (loadBe32(tag + total - kFlvBackPointerSize) != size + kFlvTagHeaderSize ||
            timestamp < previous || isAvcEndOfSequence(type, tag + kFlvTagHeaderSize, size))
            break;
        if (type == kFlvAudio) {
            if (size == 0) {
                pending = false;
            } else {
                // Matches checkVideoStall: the stored figure is already four times the gap between
                // two audio tags.
                if (pending) spacing = 4 * (timestamp - lastAudio);
                lastAudio = timestamp;
                pending = true;
            }
            seen |= 1;
        } else {
            // A stall is reported on the full path.
            if (pending && timestamp - lastAudio > 4 * spacing) break;
            previousVideo = timestamp;
            seen |= 2;
        }
        previous = timestamp;
        last = tag;
        tag += total;
    }
    // Not one tag was accepted, so the members and the reader are left untouched.
    if (!last) return;
    previousTimestamp = previous;
    previousVideoTimestamp = previousVideo;
    audioPending = pending;
    lastAudioTimestamp = lastAudio;
    audioSpacing = spacing;
    audioSeen = audioSeen || (seen & 1) != 0;
    videoSeen = videoSeen || (seen & 2) != 0;
    // Turns the pointer to the last accepted tag back into a file offset.
    currentTagPosition = start + (last - first);
    reader.skip(static_cast<uint64_t>(tag - first));
}

void FlvChecker::processTag(const FlvTagRecord& record, const uint8_t* data) {
    // Counting comes first because it refuses unknown types. The stall check precedes the data
    // message, so when both patch the same position the silence is queued, and later written,
    // first.
    countTagType(record);
    checkVideoStall(record);
    if (isDataType(record.type)) processDataMessage(record, data);
}

void FlvChecker::countTagType(const FlvTagRecord& record) {
    switch (record.type) {
    case kFlvVideo:
        videoSeen = true;
        break;
    case kFlvAudio:
        audioSeen = true;
        break;
    case kFlvDataAmf3:
    case kFlvData:
        break;
    default:
        fail(kUnrecognizedMessageType);
    }
}

// A stall is a long pause after audio that no empty audio tag has closed. Audio at 0 and 20 sets
// audioSpacing to 80 and the limit to 320, so a video or data tag at 340 passes and one at 341 is
// a stall.
void FlvChecker::checkVideoStall(const FlvTagRecord& record) {
    if (record.type == kFlvAudio) {
        if (record.dataSize == 0) {
            // An empty audio tag marks intended silence, so the pause after it is not measured.
            audioPending = false;
            return;
        }
        // Only the gap between two audio tags without silence in between counts. Until there is
        // one, the earlier spacing stays in use.
        if (audioPending) audioSpacing = 4 * (record.timestamp - lastAudioTimestamp);
        lastAudioTimestamp = record.timestamp;
        audioPending = true;
        return;
    }
    if (!audioPending) return;
    // The unsigned difference cannot wrap, since scanBody has refused timestamps that run
    // backward.
    if (record.timestamp - lastAudioTimestamp > 4 * audioSpacing) {
        if (settings.verbose)
            verbose((boost::format("\nAdding silence message at time: %ld  ASR: %ld\n") %
                     record.timestamp % audioSpacing)
                        .str());
        if (settings.fixvideostall)
            insertSilence(record.timestamp);
        else
            events.warn(kVideoStall);
        // One pause is reported once; the next audio tag with data starts a new measurement.
        audioPending = false;
    }
}

void FlvChecker::processDataMessage(const FlvTagRecord& record, const uint8_t* data) {
    std::unique_ptr<XoCommand> command;
    try {
        command =
            std::make_unique<XoCommand>(record.type, data, static_cast<int>(record.dataSize), true);
    } catch (const XoBreakConnection&) {
        command.reset();
    }
    if (!command) {
        // Undecodable: only a damaged onMetaData under fixmeta is repaired.
        if (readDataMessageName(record.type, data, record.dataSize) == kMetadataName &&
            settings.fixmeta) {
            replaceMessage(buildNewMetadata(), record);
            // Marks the metadata as present, so checkMissingMetadata does not insert a second
            // message.
            validMetadataSeen = true;
            return;
        }
        fail(kUnparsableDataMessage);
    }
    std::string name(command->getName().getText());
    const XoAmfValue& first = command->getArg(0);
    // A first argument that is not a container leaves this null, which checkMetadata takes as
    // metadata without any fields.
    const XoDataArray* container =
        XoAmfValue::isContainerType(first.getType()) ? first.getDataArray() : nullptr;
    if (settings.verbose) dumpDataMessage(name.c_str(), container);
    if (name == kMetadataName) checkMetadata(record, container, first.getType());
}

void FlvChecker::dumpDataMessage(const char* name, const XoDataArray* container) {
    verbose((boost::format("\n\tData Message Name: %s\n") % name).str());
    verbose("\n\tField ==>\tValue\n");
    if (container) {
        for (int i = 0; i < container->count(); ++i) {
            XoAmfValue text;
            // The value is converted into a separate text, so the dump leaves the message
            // unchanged for checkMetadata.
            container->getValue(static_cast<unsigned>(i)).toStringValue(text);
            verbose((boost::format("\t%s ==>\t%s\n") %
                     container->getName(static_cast<unsigned>(i)).c_str() % text.getString())
                        .str());
        }
    }
    verbose("\n");
}

void FlvChecker::checkMetadata(const FlvTagRecord& record, const XoDataArray* container,
                               uint8_t containerType) {
    if (!container) {
        replaceMessage(buildNewMetadata(), record);
        validMetadataSeen = true;
        return;
    }
    XoCommand rebuilt;
    rebuilt.setName(kMetadataName);
    const bool ecma =
        containerType == XoAmfValue::kEcmaArray || containerType == XoAmfValue::kStrictArray;
    // The entries are copied with their whole names: a name may hold a 0 byte, and cut
    // short at it, "duration\0x" would become a second "duration" in the copy.
    auto* entries = new XoDataArray(container->count() + 2);
    // The array is handed over now but filled afterwards through entries, so encoding has to wait
    // until the last append. A strict array with entries becomes an ECMA array, and an empty
    // container becomes an object.
    rebuilt.addArg(XoAmfValue(entries, ecma && container->count() > 0 ? XoAmfValue::kEcmaArray
                                                                      : XoAmfValue::kObject));
    bool valid = true;
    bool durationFound = false;
    bool canSeekToEndFound = false;
    for (int i = 0; i < container->count(); ++i) {
        const XoUtf8String& name = container->getName(static_cast<unsigned>(i));
        XoAmfValue value = container->getValue(static_cast<unsigned>(i));
        // With a margin of 2 and a last tag at 10000 ms, a duration of 12.0 is kept and 12.5 is
        // replaced by 10.0.
        if (name == "duration") {
            // A value that is not a number (NaN) compares as matching.
            if (std::fabs(value.toDouble() - lastTimestampSeconds) > settings.durationMargin) {
                events.warn(kMetadataDuration);
                value = XoAmfValue(lastTimestampSeconds);
                valid = false;
            }
            durationFound = true;
        } else if (name == "canSeekToEnd") {
            if (!value.getBool()) {
                events.warn(kCanSeekToEndFalse);
                value = XoAmfValue(true);
                valid = false;
            }
            canSeekToEndFound = true;
        }
        // Each entry is copied, corrected or not, so a rebuilt message keeps the unrelated fields
        // and their order.
        entries->append(XoUtf8String(name), std::move(value));
    }
    if (!durationFound) {
        events.warn(kMetadataDuration);
        entries->append("duration", XoAmfValue(lastTimestampSeconds));
        valid = false;
    }
    if (!canSeekToEndFound) {
        events.warn(kCanSeekToEndFalse);
        entries->append("canSeekToEnd", XoAmfValue(true));
        valid = false;
    }
    if (valid) {
        validMetadataSeen = true;
    } else if (settings.fixmeta) {
        replaceMessage(encodeDataMessage(rebuilt), record);
        validMetadataSeen = true;
    }
}

// Gives the warning itself, so callers need not. checkLastMessage must have run, since the
// duration comes from there.
std::vector<uint8_t> FlvChecker::buildNewMetadata() {
    events.warn(kMissingFlvMetadata);
    XoCommand message;
    message.setName(kMetadataName);
    message.addArgProperty("duration", XoAmfValue(lastTimestampSeconds));
    message.addArgProperty("canSeekToEnd", XoAmfValue(true));
    return encodeDataMessage(message);
}

void FlvChecker::checkFlags() {
    // Collects both corrections in one byte, so a file with two wrong flags needs a single patch.
    uint8_t updated = flags;
    if (videoSeen && !(flags & kFlvFlagVideo)) {
        events.warn(kVideoFlagNotSet);
        updated |= kFlvFlagVideo;
    } else if (!videoSeen && (flags & kFlvFlagVideo)) {
        events.warn(kVideoFlagWithoutVideo);
        updated &= static_cast<uint8_t>(~kFlvFlagVideo);
    }
    if (audioSeen && !(flags & kFlvFlagAudio)) {
        events.warn(kAudioFlagNotSet);
        updated |= kFlvFlagAudio;
    } else if (!audioSeen && (flags & kFlvFlagAudio)) {
        events.warn(kAudioFlagWithoutAudio);
        updated &= static_cast<uint8_t>(~kFlvFlagAudio);
    }
    if (updated != flags && settings.fixmeta) {
        FlvPatch patch;
        // The flags are byte 4 of the file, after the signature and version. A skip of 1 makes the
        // patch replace that byte instead of adding one.
        patch.position = 4;
        patch.skip = 1;
        patch.data.reset(new uint8_t[1]{updated});
        patch.length = 1;
        patches.push_back(std::move(patch));
    }
    flags = updated;
}

void FlvChecker::checkMissingMetadata() {
    if (validMetadataSeen) return;
    if (!settings.fixmeta) fail(kMissingFlvMetadata);
    // This position lies behind the opening back pointer and before the first tag: 13 for a data
    // offset of 9.
    insertMessage(static_cast<int64_t>(dataOffset) + static_cast<int64_t>(kFlvBackPointerSize),
                  buildNewMetadata());
    validMetadataSeen = true;
}

// ---- patches ----

void FlvChecker::queueTag(int64_t position, int64_t skip, uint8_t type, uint32_t timestamp,
                          uint32_t streamId, const std::vector<uint8_t>& payload) {
    // A larger payload could not be expressed in the tag's 24-bit size field.
    if (payload.size() > kFlvMaxDataSize) fail(kUnparsableDataMessage);
    const auto size = static_cast<uint32_t>(payload.size());
    FlvPatch patch;
    patch.position = position;
    patch.skip = skip;
    patch.length = static_cast<uint32_t>(kFlvTagHeaderSize) + size +
                   static_cast<uint32_t>(kFlvBackPointerSize);
    // The array starts uninitialised, so the type, the three setters, the payload and the trailer
    // together have to cover it completely.
    patch.data.reset(new uint8_t[patch.length]);
    uint8_t* d = patch.data.get();
    d[0] = type;
    zym::Message::setSize(d, size);
    zym::Message::setTimestamp(d, timestamp);
    zym::Message::setStreamId(d, streamId);
    if (size > 0) std::memcpy(d + kFlvTagHeaderSize, payload.data(), size);
    uint8_t* trailer = d + kFlvTagHeaderSize + size;
    const uint32_t back = size + static_cast<uint32_t>(kFlvTagHeaderSize);
    // Big-endian, as readBackPointer expects: 50 bytes of payload give 61, stored as 00 00 00 3D.
    trailer[0] = static_cast<uint8_t>(back >> 24);
    trailer[1] = static_cast<uint8_t>(back >> 16);
    trailer[2] = static_cast<uint8_t>(back >> 8);
    trailer[3] = static_cast<uint8_t>(back);
    patches.push_back(std::move(patch));
}

void FlvChecker::insertSilence(uint32_t timestamp) {
    // Skipping 0 bytes makes this an insertion. An empty tag occupies 15 bytes, and sharing the
    // current tag's timestamp keeps the times in order.
    queueTag(currentTagPosition, 0, kFlvAudio, timestamp, 0, {});
}

void FlvChecker::insertMessage(int64_t position, const std::vector<uint8_t>& payload) {
    if (payload.empty()) return;
    queueTag(position, 0, kFlvData, 0, 0, payload);
}

void FlvChecker::replaceMessage(const std::vector<uint8_t>& payload, const FlvTagRecord& record) {
    if (payload.empty()) return;
    // The new body is AMF0 without the leading 0 byte of type 15, so the tag becomes 18.
    queueTag(record.position,
             static_cast<int64_t>(record.dataSize) +
                 static_cast<int64_t>(kFlvTagHeaderSize + kFlvBackPointerSize),
             kFlvData, record.timestamp, record.streamId, payload);
}

// ---- the corrected copy ----

void FlvChecker::copyRange(IFlvSink& sink, uint8_t* chunk, size_t chunkSize, int64_t& from,
                           int64_t end) {
    // from is advanced for the caller. When it has already reached end, nothing is copied, which
    // is how adjoining patches work.
    if (end > fileSize) fail(kFileReadError);
    while (from < end) {
        const auto n = static_cast<size_t>(std::min<int64_t>(end - from, chunkSize));
        // A short read and a failed write get different codes, so the report tells whether source
        // or copy was at fault.
        if (!source.readFully(from, chunk, n)) fail(kFileReadError);
        if (!sink.write(chunk, n)) fail(kCannotCreateCorrectedFile);
        from += static_cast<int64_t>(n);
    }
}

void FlvChecker::writeCorrected(IFlvSink& sink) {
    std::vector<const FlvPatch*> ordered;
    ordered.reserve(patches.size());
    for (const FlvPatch& patch : patches)
        ordered.push_back(&patch);
    // Patches are queued in the order of the checks: the one for the flags comes after the scan
    // yet belongs at byte 4. Stability keeps silence ahead of a replaced message at the same
    // position.
    std::stable_sort(ordered.begin(), ordered.end(), [](const FlvPatch* a, const FlvPatch* b) {
        return a->position < b->position;
    });
    // No larger than the file or kCopyChunk, and at least 1 so that an empty source still gives a
    // usable buffer.
    const auto chunkSize = static_cast<size_t>(std::clamp<int64_t>(fileSize, 1, kCopyChunk));
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[chunkSize]);
    int64_t from = 0;
    for (const FlvPatch* patch : ordered) {
        copyRange(sink, chunk.get(), chunkSize, from, patch->position);
        if (!sink.write(patch->data.get(), patch->length)) fail(kCannotCreateCorrectedFile);
        // Resumes behind the bytes the patch replaces: position 13 with skip 40 continues at 53.
        // The maximum keeps from moving back into source bytes already passed.
        from = std::max(from, patch->position) + patch->skip;
    }
    // Copies what follows the last patch, or the whole source when there are none.
    copyRange(sink, chunk.get(), chunkSize, from, fileSize);
}
