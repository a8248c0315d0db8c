/*
 * Serialises a tree of MP4 boxes and MPEG-4 descriptors, using the same writePayload code to
 * measure and to write. Box::write runs writePayload with a null stream to count the bytes,
 * settles the size fields, then writes header and payload, and containers do the same for their
 * children. A box remembers the stream offset where it was written, so headers, durations and
 * whole boxes can later be rewritten in place with the stream position put back. Room for later
 * changes is held in free-space boxes, whose counts shrink as entries, names or tracks take it up,
 * so that what follows need not move.
 */
#include "mp4/QuilletBoxes.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace Quillet_New {

namespace {

// Seconds from 1904-01-01 to 1970-01-01.
constexpr uint64_t kMacEpochOffset = 2082844800;

// If getPosition leaves p untouched the result is -1, which the rewriting methods treat as "not
// written yet".
int64_t positionOf(IVWriteStream* stream) {
    int64_t p = -1;
    stream->getPosition(&p);
    return p;
}

// Writes 32 or 64 bits by the version.
void putVersioned(PayloadWriter& out, uint8_t version, uint64_t value) {
    // Any version other than 1 keeps only the low 32 bits, so larger times and durations need
    // version 1.
    if (version == 1)
        out.u64(value);
    else
        out.u32(static_cast<uint32_t>(value));
}

} // namespace

uint64_t currentMacTime() {
    return static_cast<uint64_t>(std::time(nullptr)) + kMacEpochOffset;
}

// ---- Box --------------------------------------------------------------------------------

uint32_t Box::getHeaderSize() const {
    // Depends on size, so it is right only once setPayloadSize has run. A uuid box with a 64-bit
    // size has 16 + 16 bytes plus headerTail_.
    return (size == 1 ? 16 : 8) + (type == fourCc("uuid") ? 16 : 0) + headerTail_;
}

// A size of 1 tells readers that a 64-bit size follows the type, which makes the header 8 bytes
// longer. For a plain box with no tail, a payload of 100 gives size 108, while 0xFFFFFFF8 would
// reach 2^32 and so gives size 1 and largesize 0x100000008. With forceLarge_ the long form is used
// from the start, so the header keeps its length as the payload grows.
void Box::setPayloadSize(uint64_t payload) {
    const uint32_t extra = (type == fourCc("uuid") ? 16 : 0) + headerTail_;
    if (!forceLarge_ && payload + 8 + extra <= 0xFFFFFFFFull) {
        size = static_cast<uint32_t>(payload + 8 + extra);
        largesize = 0;
    } else {
        size = 1;
        largesize = payload + 16 + extra;
    }
}

// Returns the number of bytes written, from which overriding versions carry on counting when they
// append their own fields.
uint32_t Box::writeHeader(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(size);
    out.u32(type);
    if (size == 1) out.u64(largesize);
    if (type == fourCc("uuid")) out.bytes(uuid.data(), uuid.size());
    return static_cast<uint32_t>(out.n);
}

// The sizing pass comes first because the size stands before the payload in the stream. Both
// passes must produce the same number of bytes, or the header will not match what follows it. With
// a null stream only the total is worked out, and the recorded offsets stay as they were.
uint64_t Box::write(IVWriteStream* stream) {
    setPayloadSize(writePayload(nullptr));
    const uint64_t total = size == 1 ? largesize : size;
    if (!stream) return total;
    offset_ = positionOf(stream);
    writeHeader(stream);
    payloadOffset_ = positionOf(stream);
    writePayload(stream);
    return total;
}

// The write records at as the box's offset, so a later rewrite goes there; the caller's stream
// position is restored.
uint64_t Box::writeAt(IVWriteStream* stream, int64_t at) {
    const int64_t back = positionOf(stream);
    stream->setPosition(at);
    const uint64_t total = write(stream);
    stream->setPosition(back);
    return total;
}

// Returns 0 for a box that has not been written. The size is worked out afresh but nothing after
// the box is moved, so a box that has grown would run over its successor.
uint64_t Box::rewrite(IVWriteStream* stream) {
    if (offset_ < 0) return 0;
    return writeAt(stream, offset_);
}

// headerTail_ has to account for these four bytes, because writePayload does not count them and
// the size would come out short.
uint32_t FullBox::writeHeader(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.n = Box::writeHeader(stream);
    out.u8(version);
    out.u24(flags);
    return static_cast<uint32_t>(out.n);
}

// ---- simple boxes -----------------------------------------------------------------------

uint64_t FreeSpaceBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.zeros(count);
    return out.n;
}

uint64_t FileTypeBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(majorBrand);
    out.u32(minorVersion);
    for (uint32_t b : compatibleBrands)
        out.u32(b);
    return out.n;
}

// The data goes to the current stream position, so the stream must stand at the end of the data
// appended before. Updating the header on each call keeps the size in the file in step with what
// has been written.
void MediaDataBox::appendData(IVWriteStream* stream, const void* data, uint32_t length) {
    if (!data || length == 0) return;
    stream->writeBytes(length, data);
    dataSize += length;
    setPayloadSize(dataSize);
    rewriteHeader(stream);
}

// The data starts right behind the header, so the rewritten header must have the same length as
// the first one; a change from 8 to 16 bytes would overwrite the first 8 bytes of data.
void MediaDataBox::rewriteHeader(IVWriteStream* stream) {
    if (offset_ < 0) return;
    setPayloadSize(dataSize);
    const int64_t back = positionOf(stream);
    stream->setPosition(offset_);
    writeHeader(stream);
    stream->setPosition(back);
}

MovieHeaderBox::MovieHeaderBox() : MovieHeaderBox(fourCc("mvhd")) {}

// modificationTime is copied from creationTime, so the clock is read once and creationTime has to
// be declared first in the class.
MovieHeaderBox::MovieHeaderBox(uint32_t type)
    : FullBox(type, 0), creationTime(currentMacTime()), modificationTime(creationTime) {}

// Shared by MovieHeaderBox and MediaHeaderBox. rewriteTimescaleAndDuration relies on this order
// and on timescale taking 32 bits in either version.
void MovieHeaderBox::writeTimes(PayloadWriter& out) const {
    putVersioned(out, version, creationTime);
    putVersioned(out, version, modificationTime);
    out.u32(timescale);
    putVersioned(out, version, duration);
}

uint64_t MovieHeaderBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    writeTimes(out);
    out.u32(rate);
    out.u16(volume);
    out.u16(0);
    out.u32(0);
    out.u32(0);
    for (uint32_t m : matrix)
        out.u32(m);
    out.zeros(24);
    out.u32(nextTrackId);
    return out.n;
}

void MovieHeaderBox::rewriteTimescaleAndDuration(IVWriteStream* stream) {
    if (offset_ < 0) return;
    const int64_t back = positionOf(stream);
    // Skips the creation and modification times, two fields of 8 or 4 bytes. The version must be
    // the one the box was written with, or both the offset and the width of the duration would be
    // wrong.
    stream->setPosition(offset_ + getHeaderSize() + (version == 1 ? 16 : 8));
    PayloadWriter out(stream);
    out.u32(timescale);
    putVersioned(out, version, duration);
    stream->setPosition(back);
}

uint64_t MediaHeaderBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    writeTimes(out);
    out.u16(language);
    out.u16(0);
    return out.n;
}

uint64_t HandlerBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(0);
    out.u32(handlerType);
    out.zeros(12);
    out.bytes(name.data(), name.size());
    return out.n;
}

TrackHeaderBox::TrackHeaderBox()
    : FullBox(fourCc("tkhd"), 0), creationTime(currentMacTime()), modificationTime(creationTime) {}

uint64_t TrackHeaderBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    putVersioned(out, version, creationTime);
    putVersioned(out, version, modificationTime);
    out.u32(trackId);
    out.u32(0);
    putVersioned(out, version, duration);
    out.zeros(8);
    out.u16(layer);
    out.u16(alternateGroup);
    out.u16(volume);
    out.u16(0);
    for (uint32_t m : matrix)
        out.u32(m);
    // Width and height are 16.16 fixed-point numbers: 1920 is written as 0x07800000.
    out.u32(width << 16);
    out.u32(height << 16);
    return out.n;
}

void TrackHeaderBox::rewriteDuration(IVWriteStream* stream) {
    if (offset_ < 0) return;
    const int64_t back = positionOf(stream);
    // Skips two times, the track id and a reserved word: 4 + 4 + 4 + 4 = 16 bytes, or 8 + 8 + 4 +
    // 4 = 24 in version 1.
    stream->setPosition(offset_ + getHeaderSize() + (version == 1 ? 24 : 16));
    PayloadWriter out(stream);
    putVersioned(out, version, duration);
    stream->setPosition(back);
}

uint64_t VideoMediaHeaderBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u16(graphicsMode);
    for (uint16_t c : opcolor)
        out.u16(c);
    return out.n;
}

uint64_t SoundMediaHeaderBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u16(balance);
    out.u16(0);
    return out.n;
}

uint64_t HintMediaHeaderBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u16(maxPduSize);
    out.u16(averagePduSize);
    out.u32(maxBitrate);
    out.u32(averageBitrate);
    out.u32(0);
    return out.n;
}

uint64_t DataEntryUrlBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.bytes(location.data(), location.size());
    return out.n;
}

uint64_t DataEntryUrnBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.bytes(name.data(), name.size());
    out.bytes(location.data(), location.size());
    return out.n;
}

uint64_t DataReferenceBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    // The entry count is fixed at one; selector 2 picks the urn entry and any other value the url
    // entry.
    out.u32(1);
    if (selector == 2)
        out.box(urn);
    else
        out.box(url);
    return out.n;
}

uint64_t DataInfoBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(dref);
    return out.n;
}

// ---- sample tables ----------------------------------------------------------------------

namespace {

// Both time tables share this layout, a count followed by 8 bytes per entry, so three entries take
// 28 bytes.
uint64_t writePairs(IVWriteStream* stream, const std::vector<CountAndValue>& entries) {
    PayloadWriter out(stream);
    out.u32(static_cast<uint32_t>(entries.size()));
    for (const CountAndValue& e : entries) {
        out.u32(e.count);
        out.u32(e.value);
    }
    return out.n;
}

} // namespace

uint64_t TimeToSampleBox::writePayload(IVWriteStream* stream) {
    return writePairs(stream, entries);
}

uint64_t CompositionOffsetBox::writePayload(IVWriteStream* stream) {
    return writePairs(stream, entries);
}

uint64_t SampleSizeBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(sampleSize);
    if (sampleSize == 0) {
        out.u32(static_cast<uint32_t>(sizes.size()));
        for (uint32_t s : sizes)
            out.u32(s);
    }
    return out.n;
}

uint64_t SampleToChunkBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(static_cast<uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        // The numbers go out as stored, so firstChunk must already count from 1, as the format
        // requires.
        out.u32(e.firstChunk);
        out.u32(e.samplesPerChunk);
        out.u32(e.descriptionIndex);
    }
    return out.n;
}

// Offsets take 64 bits whatever their value, so the size of the table depends only on the number
// of chunks.
uint64_t ChunkLargeOffsetBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(static_cast<uint32_t>(offsets.size()));
    for (uint64_t o : offsets)
        out.u64(o);
    return out.n;
}

uint64_t SyncSampleBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(static_cast<uint32_t>(samples.size()));
    for (uint32_t s : samples)
        out.u32(s);
    return out.n;
}

// ---- sample entries ---------------------------------------------------------------------

void SampleDescTypeBox::setPayloadSize(uint64_t payload) {
    // Adds the 8 bytes that writeHeader puts between the box header and the payload: six zeros and
    // the 16-bit data reference index. The two methods must change together.
    Box::setPayloadSize(payload + 8);
}

uint32_t SampleDescTypeBox::writeHeader(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.n = Box::writeHeader(stream);
    out.zeros(6);
    out.u16(dataReferenceIndex);
    return static_cast<uint32_t>(out.n);
}

uint64_t AVCConfigurationBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.bytes(data_.data(), data_.size());
    return out.n;
}

// A refused call leaves the earlier record in place. A length of zero is accepted even with a null
// pointer and clears it.
bool AVCConfigurationBox::setData(uint32_t length, const uint8_t* bytes) {
    if (length > kMaxRecord || (length > 0 && !bytes)) return false;
    data_.assign(bytes, bytes + length);
    return true;
}

// Each byte carries seven bits of the length, and the top bit says that another byte follows. A
// length of 300 becomes 80 80 82 2C in hex. Using four bytes even for short lengths keeps the
// header at five bytes, but lengths from 2^28 up do not fit.
uint32_t Descriptor::writeHeader(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u8(tag);
    // The expandable size in four bytes.
    out.u8(static_cast<uint8_t>(0x80 | ((length >> 21) & 0x7F)));
    out.u8(static_cast<uint8_t>(0x80 | ((length >> 14) & 0x7F)));
    out.u8(static_cast<uint8_t>(0x80 | ((length >> 7) & 0x7F)));
    out.u8(static_cast<uint8_t>(length & 0x7F));
    return static_cast<uint32_t>(out.n);
}

// Measures first, as Box::write does, because the length stands before the payload.
uint64_t Descriptor::write(IVWriteStream* stream) {
    setPayloadSize(writePayload(nullptr));
    const uint64_t total = getHeaderSize() + length;
    if (!stream) return total;
    writeHeader(stream);
    payloadOffset_ = positionOf(stream);
    writePayload(stream);
    return total;
}

uint64_t DecoderSpecificInfo::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.bytes(data_.data(), data_.size());
    return out.n;
}

// The array is written out at its full size, so shorter data is followed by zeros and the
// descriptor's size does not depend on length. Clearing first keeps bytes of a longer earlier
// value from showing behind a shorter one.
bool DecoderSpecificInfo::setData(uint32_t length, const uint8_t* bytes) {
    if (length > kLength || (length > 0 && !bytes)) return false;
    data_.fill(0);
    if (length) std::memcpy(data_.data(), bytes, length);
    return true;
}

uint64_t DecoderConfigDescriptor::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u8(objectTypeIndication);
    // Six bits of stream type, then one for upStream and one for specificInfoFlag: type 5 with
    // only the last flag set gives 0x15.
    out.u8(static_cast<uint8_t>((streamType & 0x3F) << 2 | (upStream ? 2 : 0) |
                                (specificInfoFlag ? 1 : 0)));
    out.u24(bufferSizeDb);
    out.u32(maxBitrate);
    out.u32(averageBitrate);
    if (specificInfoFlag) out.n += specificInfo.write(stream);
    return out.n;
}

uint64_t SLConfigDescriptor::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u8(predefined);
    return out.n;
}

uint64_t ESDescriptor::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u16(esId);
    out.u8(static_cast<uint8_t>((streamDependence ? 0x80 : 0) | (urlFlag ? 0x40 : 0) |
                                (ocrStream ? 0x20 : 0) | (streamPriority & 0x1F)));
    if (ocrStream) out.u16(ocrEsId);
    out.n += decoderConfig.write(stream);
    out.n += slConfig.write(stream);
    return out.n;
}

uint64_t ESDSBox::writePayload(IVWriteStream* stream) {
    return es.write(stream);
}

// Copies at most size - 1 characters into the cleared array, so the name stays zero-terminated
// even when it is cut. A null name just clears it.
void VideoSampleDescBox::setCompressorName(const char* name) {
    compressorName.fill(0);
    if (name) std::strncpy(compressorName.data(), name, compressorName.size() - 1);
}

uint64_t VideoSampleDescBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u16(0);
    out.u16(0);
    out.zeros(12);
    out.u16(width);
    out.u16(height);
    out.u32(horizontalResolution);
    out.u32(verticalResolution);
    out.u32(0);
    out.u16(frameCount);
    // The name is stored as a length byte and then a field of fixed width, so changing it does not
    // change the size of the entry.
    const size_t nameLength = strnlen(compressorName.data(), compressorName.size() - 1);
    out.u8(static_cast<uint8_t>(nameLength));
    out.bytes(compressorName.data(), compressorName.size() - 1);
    out.u16(depth);
    out.u16(0xFFFF);
    uint64_t avcCSize = 0;
    if (avcCEnabled) {
        avcCSize = avcC.write(stream);
        out.n += avcCSize;
    }
    // The avcC box and the padding's count add up to kReserve, so the entry keeps its size when
    // the configuration is enabled or replaced later. The clamp stops the unsigned subtraction
    // from wrapping when avcC is larger than the reserve; in that case the entry does grow.
    FreeSpaceBox padding(kReserve - std::min<uint64_t>(avcCSize, kReserve));
    out.box(padding);
    return out.n;
}

uint64_t AudioSampleDescBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.zeros(8);
    out.u16(channelCount);
    out.u16(sampleSize);
    out.u16(0);
    out.u16(0);
    out.u32(sampleRate);
    FreeSpaceBox padding;
    // While esds is disabled its full size is put into the padding, which holds the room so that
    // it can be enabled later without moving what follows.
    if (esdsEnabled_)
        out.box(esds);
    else
        padding.count = esds.totalSize();
    out.box(padding);
    return out.n;
}

uint64_t HintSampleDescBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(static_cast<uint32_t>(data.size()));
    out.bytes(data.data(), data.size());
    return out.n;
}

// ---- stsd -------------------------------------------------------------------------------

uint64_t SampleDescriptionBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    // A hint description has a fixed count of one entry and, unlike the other kinds, no padding
    // box behind it.
    if (kind == fourCc("hint")) {
        out.u32(1);
        out.box(hint);
        return out.n;
    }
    out.u32(entriesInUse());
    if (kind == fourCc("vide"))
        for (uint32_t i = 0; i < usedVideo; ++i)
            out.box(video[i]);
    else if (kind == fourCc("soun"))
        for (uint32_t i = 0; i < usedAudio; ++i)
            out.box(audio[i]);
    else if (kind == fourCc("meta"))
        for (uint32_t i = 0; i < usedMeta; ++i)
            out.box(meta[i]);
    out.box(padding);
    return out.n;
}

uint32_t SampleDescriptionBox::entriesInUse() const noexcept {
    if (kind == fourCc("vide")) return usedVideo;
    if (kind == fourCc("soun")) return usedAudio;
    if (kind == fourCc("meta")) return usedMeta;
    if (kind == fourCc("hint")) return 1;
    return 0;
}

// Creates the entries but marks none as used; their room is held as padding until take hands them
// out. For two video entries of a default size T the padding starts at 2T and falls to T after the
// first is taken. For kinds other than these three only kind changes.
void SampleDescriptionBox::reserve(uint32_t count, uint32_t newKind) {
    kind = newKind;
    if (kind == fourCc("vide")) {
        video.assign(count, VideoSampleDescBox());
        usedVideo = 0;
        padding.count = count * VideoSampleDescBox().totalSize();
    } else if (kind == fourCc("soun")) {
        audio.assign(count, AudioSampleDescBox());
        usedAudio = 0;
        padding.count = count * AudioSampleDescBox().totalSize();
    } else if (kind == fourCc("meta")) {
        meta.assign(count, MetaSampleDescBox());
        usedMeta = 0;
        padding.count = count * MetaSampleDescBox().totalSize();
    }
}

// Moves the room of the next unused entry from the padding to the entries, so the box as a whole
// keeps its size. Returns the entry's index, or -1 with nothing changed when the entries or the
// padding have run out. The room is compared before the subtraction because the count is unsigned.
template <class E> int SampleDescriptionBox::take(std::vector<E>& entries, uint32_t& used) {
    if (used >= entries.size()) return -1;
    const uint64_t room = entries[used].totalSize();
    if (padding.count < room) return -1;
    padding.count -= room;
    return static_cast<int>(used++);
}

int SampleDescriptionBox::takeVideoEntry() {
    return take(video, usedVideo);
}

int SampleDescriptionBox::takeAudioEntry() {
    return take(audio, usedAudio);
}

int SampleDescriptionBox::takeMetaEntry() {
    return take(meta, usedMeta);
}

void SampleDescriptionBox::rewrite(IVWriteStream* stream, bool resize) {
    if (offset_ < 0) return;
    if (resize) {
        Box::rewrite(stream);
        return;
    }
    // Without resize the header goes out with the size settled by an earlier pass, so the payload
    // must still have the same length.
    const int64_t back = positionOf(stream);
    stream->setPosition(offset_);
    writeHeader(stream);
    writePayload(stream);
    stream->setPosition(back);
}

// ---- containers -------------------------------------------------------------------------

uint64_t SampleTableBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(stsd);
    out.box(stts);
    out.box(stsc);
    out.box(stsz);
    out.box(co64);
    if (cttsEnabled) out.box(ctts);
    if (stssEnabled) out.box(stss);
    return out.n;
}

uint64_t MediaInfoBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    switch (mediaKind) {
    case 2:
        out.box(smhd);
        break;
    case 3:
        out.box(hmhd);
        break;
    case 5:
        out.box(nmhd);
        break;
    default:
        out.box(vmhd);
        break;
    }
    out.box(dinf);
    out.box(stbl);
    return out.n;
}

void MediaBox::setHandlerName(const std::string& name) {
    // Cut to the reserve so that the name always fits into the room that writePayload sets aside
    // for it.
    hdlr.name = name.substr(0, kNameReserve);
}

uint64_t MediaBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(mdhd);
    out.box(hdlr);
    out.box(minf);
    // Name and padding together fill kNameReserve: a 20-byte name leaves a count of kNameReserve -
    // 20. The media box therefore keeps its size when the name changes. The clamp covers a longer
    // name put into hdlr directly.
    FreeSpaceBox padding(kNameReserve - std::min<uint64_t>(hdlr.name.size(), kNameReserve));
    out.box(padding);
    return out.n;
}

uint64_t EditListBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(static_cast<uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        putVersioned(out, version, e.segmentDuration);
        // A media time of -1 survives the conversion: it becomes all ones in 64 bits, and the low
        // 32 bits are again -1 in version 0.
        putVersioned(out, version, static_cast<uint64_t>(e.mediaTime));
        out.u16(static_cast<uint16_t>(e.rateInteger));
        out.u16(static_cast<uint16_t>(e.rateFraction));
    }
    out.box(padding);
    return out.n;
}

// The new entry uses up padding, so the box keeps its size; without enough room it returns false
// and changes nothing. A media time of -1 marks an empty edit, which does not add to
// editedDuration: an empty edit of 500 followed by one of 2000 from time 0 adds 2000.
bool EditListBox::addEntry(uint64_t segmentDuration, int64_t mediaTime) {
    if (padding.count < entrySize()) return false;
    padding.count -= entrySize();
    entries.push_back({segmentDuration, mediaTime, 1, 0});
    if (mediaTime != -1) editedDuration += segmentDuration;
    return true;
}

uint64_t EditBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(elst);
    return out.n;
}

uint64_t TrackBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(tkhd);
    out.box(mdia);
    out.box(edts);
    return out.n;
}

uint64_t TrackExtendsBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(trackId);
    out.u32(defaultDescriptionIndex);
    out.u32(defaultDuration);
    out.u32(defaultSize);
    out.u32(defaultFlags);
    return out.n;
}

MovieExtendsBox::MovieExtendsBox() : Box(fourCc("mvex")) {
    // Starts with room for every trex box, as none of them is written until enableTrex gives it
    // its share of the padding.
    for (TrackExtendsBox& t : trex)
        padding.count += t.totalSize();
}

uint64_t MovieExtendsBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    for (int i = 0; i < 3; ++i)
        if (enabled_[i]) out.box(trex[i]);
    out.box(padding);
    return out.n;
}

// The early return keeps a second call from taking the same room out of the padding twice.
void MovieExtendsBox::enableTrex(TrackKind kind) {
    if (enabled_[kind]) return;
    enabled_[kind] = true;
    const uint64_t room = trex[kind].totalSize();
    padding.count -= std::min(padding.count, room);
}

// ---- user data --------------------------------------------------------------------------

uint64_t DataBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.u32(0);
    out.bytes(text.data(), text.size());
    if (paddingEnabled) out.box(padding);
    return out.n;
}

uint64_t ItunesMetadataBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(data);
    return out.n;
}

uint64_t IlstBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    for (ItunesMetadataBox& item : items)
        out.box(item);
    if (paddingEnabled) out.box(padding);
    return out.n;
}

// Sets aside room for kItemBudget items, each measured with its own box headers and 1000 bytes of
// inner padding, so the headers need not be added by hand.
void IlstBox::reserve() {
    itemBudget = kItemBudget;
    ItunesMetadataBox item;
    item.data.paddingEnabled = true;
    item.data.padding.count = 1000;
    padding.count = kItemBudget * item.totalSize();
    paddingEnabled = true;
}

uint64_t MetaBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(ilst);
    return out.n;
}

uint64_t UdtaBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(meta);
    return out.n;
}

XMPDataBox::XMPDataBox() : Box(fourCc("uuid")) {
    uuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
            0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
}

uint64_t XMPDataBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.bytes(data.data(), data.size());
    return out.n;
}

// Empty or null input leaves the earlier data in place, unlike AVCConfigurationBox::setData, where
// a length of zero clears it.
void XMPDataBox::setData(uint32_t length, const uint8_t* bytes) {
    if (length == 0 || !bytes) return;
    data.assign(bytes, bytes + length);
}

// ---- moov -------------------------------------------------------------------------------

uint64_t MovieBox::writeTrackPart(PayloadWriter& out, TrackKind kind) {
    const uint64_t before = out.n;
    // Recorded only when there is a stream, so sizing passes do not disturb it. It is set for
    // disabled tracks too, because rewriteTrack needs to know where the track will go once it is
    // enabled.
    if (out.s) trackOffsets_[kind] = out.position();
    if (enabled_[kind]) {
        out.box(trak[kind]);
    } else {
        // A disabled track is written as free space of its full size. If trak takes 1000 bytes,
        // the padding has a count of 1000; later a trak of 1000 bytes followed by padding with a
        // count of 0 fills the same space.
        padding[kind].count = trak[kind].totalSize();
    }
    out.box(padding[kind]);
    return out.n - before;
}

uint64_t MovieBox::writePayload(IVWriteStream* stream) {
    PayloadWriter out(stream);
    out.box(mvhd);
    if (mvexEnabled) out.box(mvex);
    writeTrackPart(out, kVideo);
    writeTrackPart(out, kAudio);
    writeTrackPart(out, kData);
    if (udtaEnabled) out.box(udta);
    return out.n;
}

void MovieBox::enableTrack(TrackKind kind) {
    // The count may still hold the size of the whole track from a write made while it was
    // disabled, and that room now belongs to trak. Calling again for an enabled track leaves the
    // padding alone.
    if (!enabled_[kind] && !placed_[kind]) padding[kind].count = 0;
    enabled_[kind] = true;
    if (mvexEnabled) {
        mvex.trex[kind].trackId = trak[kind].tkhd.trackId;
        mvex.enableTrex(kind);
    }
}

uint64_t MovieBox::rewriteTrack(IVWriteStream* stream, TrackKind kind) {
    // A track that is disabled or has no place in the stream yet is only measured, not written.
    if (!enabled_[kind] || trackOffsets_[kind] < 0) return trak[kind].totalSize();
    // The track extends boxes repeat the track ids, so they are refreshed for all enabled tracks
    // before mvex is written again as a whole.
    if (mvexEnabled) {
        for (int i = 0; i < 3; ++i)
            if (enabled_[i]) mvex.trex[i].trackId = trak[i].tkhd.trackId;
        mvex.rewrite(stream);
    }
    const int64_t back = positionOf(stream);
    // Uses the place noted by writeTrackPart, since a track that was disabled when the movie box
    // was written has no offset of its own.
    stream->setPosition(trackOffsets_[kind]);
    const uint64_t size = trak[kind].write(stream);
    // The padding must follow directly, while the stream still stands at the end of trak. The
    // movie box's own header is not updated here, so the two together must fill the same bytes as
    // before.
    if (!noPadding_[kind]) padding[kind].write(stream);
    stream->setPosition(back);
    return size;
}

} // namespace Quillet_New
