#pragma once
#include "mp4/BoxHeader.h"
#include "mp4/CWriteStream.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The box objects of the recording writer. Every box measures and writes itself through
// the same operations (a null stream measures); containers write their children in order.
// Growable parts sit before "skip" boxes whose zero count absorbs a change, so that a box
// rewritten in place at its recorded offset never moves what follows it.
namespace Quillet_New {

using Quillet::IVWriteStream;
using zym::mp4::fourCc;

// Seconds since 1 January 1904, now.
uint64_t currentMacTime();

// Counts the bytes of a payload and writes them when it has a stream.
class PayloadWriter {
public:
    explicit PayloadWriter(IVWriteStream* stream) noexcept : s(stream) {}
    void u8(uint8_t v) {
        if (s) s->writeUInt8(v);
        n += 1;
    }
    void u16(uint16_t v) {
        if (s) s->writeUInt16(v);
        n += 2;
    }
    void u24(uint32_t v) {
        u8(static_cast<uint8_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void u32(uint32_t v) {
        if (s) s->writeUInt32(v);
        n += 4;
    }
    void u64(uint64_t v) {
        if (s) s->writeUInt64(v);
        n += 8;
    }
    void zeros(uint64_t count) {
        if (s && count) s->writeZeros(count);
        n += count;
    }
    void bytes(const void* data, size_t length) {
        if (s && length) s->writeBytes(static_cast<uint32_t>(length), data);
        n += length;
    }
    template <class B> void box(B& child) { n += child.write(s); }
    int64_t position() const {
        int64_t p = -1;
        if (s) s->getPosition(&p);
        return p;
    }

    IVWriteStream* s;
    uint64_t n = 0;
};

class Box {
public:
    explicit Box(uint32_t type) noexcept : type(type) {}
    Box(const Box&) = default;
    Box& operator=(const Box&) = default;
    virtual ~Box() = default;

    // 8, or 16 with the 64-bit size; +16 for "uuid"; +4 for a full box.
    virtual uint32_t getHeaderSize() const;
    virtual void setPayloadSize(uint64_t payload);
    virtual uint32_t writeHeader(IVWriteStream* stream);
    // The payload's size; written only when a stream is given.
    virtual uint64_t writePayload(IVWriteStream* stream) { return 0; }
    // Measures, sets the size, records the offsets, writes header and payload; the total
    // size. A null stream only measures.
    virtual uint64_t write(IVWriteStream* stream);

    // Writes the box at the offset (recording it) and returns to the previous position.
    uint64_t writeAt(IVWriteStream* stream, int64_t at);
    // Writes the whole box again at its recorded offset; the previous position is kept.
    uint64_t rewrite(IVWriteStream* stream);
    // The total size as it would be written now.
    uint64_t totalSize() { return write(nullptr); }
    int64_t offset() const noexcept { return offset_; }
    // Takes over where an existing box of the file lies, so that rewrites land there.
    void setOffset(int64_t at) noexcept { offset_ = at; }
    int64_t payloadOffset() const noexcept { return payloadOffset_; }

    uint32_t type;
    uint32_t size = 0;
    uint64_t largesize = 0;
    std::array<uint8_t, 16> uuid{};

protected:
    // Bytes of the header after the size and type fields: 4 for a full box.
    uint32_t headerTail_ = 0;
    bool forceLarge_ = false;
    int64_t offset_ = -1;
    int64_t payloadOffset_ = -1;
};

class FullBox : public Box {
public:
    FullBox(uint32_t type, uint32_t flags) noexcept : Box(type), flags(flags) { headerTail_ = 4; }
    uint32_t writeHeader(IVWriteStream* stream) override;

    uint8_t version = 0;
    uint32_t flags;
};

class FreeSpaceBox : public Box {
public:
    explicit FreeSpaceBox(uint64_t count = 0) noexcept : Box(fourCc("skip")), count(count) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint64_t count;
};

class FileTypeBox : public Box {
public:
    FileTypeBox() noexcept : Box(fourCc("ftyp")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint32_t majorBrand = fourCc("f4v ");
    uint32_t minorVersion = 0;
    std::vector<uint32_t> compatibleBrands;
};

// The header always takes the 64-bit form, so the box can grow past 4 GB in place.
class MediaDataBox : public Box {
public:
    MediaDataBox() noexcept : Box(fourCc("mdat")) { forceLarge_ = true; }
    uint64_t writePayload(IVWriteStream*) override { return dataSize; }
    // Appends at the stream's position (the mdat's end) and rewrites the header.
    void appendData(IVWriteStream* stream, const void* data, uint32_t length);
    void rewriteHeader(IVWriteStream* stream);
    uint64_t dataSize = 0;
};

// mvhd: also the base of the time fields that mdhd shares.
class MovieHeaderBox : public FullBox {
public:
    MovieHeaderBox();
    uint64_t writePayload(IVWriteStream* stream) override;
    // Rewrites timescale and duration of the written box at its recorded offset.
    void rewriteTimescaleAndDuration(IVWriteStream* stream);

    uint64_t creationTime;
    uint64_t modificationTime;
    uint32_t timescale = 1000;
    uint64_t duration = 0;
    uint32_t rate = 0x10000;
    uint16_t volume = 256;
    std::array<uint32_t, 9> matrix{0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    uint32_t nextTrackId = 4;

protected:
    MovieHeaderBox(uint32_t type);
    void writeTimes(PayloadWriter& out) const;
};

class MediaHeaderBox : public MovieHeaderBox {
public:
    MediaHeaderBox() : MovieHeaderBox(fourCc("mdhd")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint16_t language = 0;
};

class HandlerBox : public FullBox {
public:
    HandlerBox() noexcept : FullBox(fourCc("hdlr"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint32_t handlerType = 0;
    std::string name; // written without a terminator
};

class TrackHeaderBox : public FullBox {
public:
    TrackHeaderBox();
    uint64_t writePayload(IVWriteStream* stream) override;
    void rewriteDuration(IVWriteStream* stream);

    uint64_t creationTime;
    uint64_t modificationTime;
    uint32_t trackId = 0;
    uint64_t duration = 0;
    uint16_t layer = 0;
    uint16_t alternateGroup = 0;
    uint16_t volume = 256;
    std::array<uint32_t, 9> matrix{0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    uint32_t width = 0; // whole numbers, written as 16.16
    uint32_t height = 0;
};

class VideoMediaHeaderBox : public FullBox {
public:
    VideoMediaHeaderBox() noexcept : FullBox(fourCc("vmhd"), 1) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint16_t graphicsMode = 0;
    std::array<uint16_t, 3> opcolor{};
};

class SoundMediaHeaderBox : public FullBox {
public:
    SoundMediaHeaderBox() noexcept : FullBox(fourCc("smhd"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint16_t balance = 0;
};

class HintMediaHeaderBox : public FullBox {
public:
    HintMediaHeaderBox() noexcept : FullBox(fourCc("hmhd"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint16_t maxPduSize = 0;
    uint16_t averagePduSize = 0;
    uint32_t maxBitrate = 0;
    uint32_t averageBitrate = 0;
};

class NullMediaHeaderBox : public FullBox {
public:
    NullMediaHeaderBox() noexcept : FullBox(fourCc("nmhd"), 0) {}
};

class DataEntryUrlBox : public FullBox {
public:
    DataEntryUrlBox() noexcept : FullBox(fourCc("url "), 1) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    std::string location;
};

class DataEntryUrnBox : public FullBox {
public:
    DataEntryUrnBox() noexcept : FullBox(fourCc("urn "), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    std::string name;
    std::string location;
};

class DataReferenceBox : public FullBox {
public:
    DataReferenceBox() noexcept : FullBox(fourCc("dref"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    int selector = 1; // 1 the url entry, 2 the urn entry
    DataEntryUrlBox url;
    DataEntryUrnBox urn;
};

class DataInfoBox : public Box {
public:
    DataInfoBox() noexcept : Box(fourCc("dinf")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    DataReferenceBox dref;
};

struct CountAndValue {
    uint32_t count;
    uint32_t value;
};

class TimeToSampleBox : public FullBox {
public:
    TimeToSampleBox() noexcept : FullBox(fourCc("stts"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    std::vector<CountAndValue> entries; // sample count, sample delta
};

class CompositionOffsetBox : public FullBox {
public:
    CompositionOffsetBox() noexcept : FullBox(fourCc("ctts"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    std::vector<CountAndValue> entries; // sample count, sample offset
};

class SampleSizeBox : public FullBox {
public:
    SampleSizeBox() noexcept : FullBox(fourCc("stsz"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint32_t sampleSize = 0;
    std::vector<uint32_t> sizes;
};

class SampleToChunkBox : public FullBox {
public:
    struct Entry {
        uint32_t firstChunk;
        uint32_t samplesPerChunk;
        uint32_t descriptionIndex;
    };
    SampleToChunkBox() noexcept : FullBox(fourCc("stsc"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    std::vector<Entry> entries;
};

class ChunkLargeOffsetBox : public FullBox {
public:
    ChunkLargeOffsetBox() noexcept : FullBox(fourCc("co64"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    std::vector<uint64_t> offsets;
};

class SyncSampleBox : public FullBox {
public:
    SyncSampleBox() noexcept : FullBox(fourCc("stss"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    std::vector<uint32_t> samples;
};

// A sample entry: the box header, 6 zero bytes and the data reference index.
class SampleDescTypeBox : public Box {
public:
    explicit SampleDescTypeBox(uint32_t type) noexcept : Box(type) {}
    void setPayloadSize(uint64_t payload) override;
    uint32_t writeHeader(IVWriteStream* stream) override;
    virtual uint32_t getEntryHeaderSize() const { return getHeaderSize() + 8; }
    uint16_t dataReferenceIndex = 0;
};

class AVCConfigurationBox : public Box {
public:
    static constexpr uint32_t kMaxRecord = 1024;
    AVCConfigurationBox() noexcept : Box(fourCc("avcC")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    // False (the old record kept) above kMaxRecord bytes.
    bool setData(uint32_t length, const uint8_t* bytes);
    const std::vector<uint8_t>& data() const noexcept { return data_; }

private:
    std::vector<uint8_t> data_;
};

// MPEG-4 descriptors: a tag, a four-byte expandable length and a body.
class Descriptor {
public:
    explicit Descriptor(uint8_t tag) noexcept : tag(tag) {}
    virtual ~Descriptor() = default;
    virtual uint32_t getHeaderSize() const { return 5; }
    virtual void setPayloadSize(uint64_t payload) { length = static_cast<uint32_t>(payload); }
    virtual uint32_t writeHeader(IVWriteStream* stream);
    virtual uint64_t writePayload(IVWriteStream* stream) = 0;
    virtual uint64_t write(IVWriteStream* stream);
    uint8_t tag;
    uint32_t length = 0;

protected:
    int64_t payloadOffset_ = -1;
};

class DecoderSpecificInfo : public Descriptor {
public:
    static constexpr uint32_t kLength = 5;
    DecoderSpecificInfo() noexcept : Descriptor(5) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    // False above kLength bytes; else copied and zero-filled to kLength.
    bool setData(uint32_t length, const uint8_t* bytes);
    const std::array<uint8_t, kLength>& data() const noexcept { return data_; }
    int64_t dataOffset() const noexcept { return payloadOffset_; }

private:
    std::array<uint8_t, kLength> data_{};
};

class DecoderConfigDescriptor : public Descriptor {
public:
    DecoderConfigDescriptor() noexcept : Descriptor(4) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint8_t objectTypeIndication = 0;
    uint8_t streamType = 0; // 6 bits
    bool upStream = false;
    bool specificInfoFlag = true;
    uint32_t bufferSizeDb = 0; // 24 bits
    uint32_t maxBitrate = 0;
    uint32_t averageBitrate = 0;
    DecoderSpecificInfo specificInfo;
};

class SLConfigDescriptor : public Descriptor {
public:
    SLConfigDescriptor() noexcept : Descriptor(6) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint8_t predefined = 2;
};

class ESDescriptor : public Descriptor {
public:
    ESDescriptor() noexcept : Descriptor(3) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint16_t esId = 0;
    bool streamDependence = false;
    bool urlFlag = false;
    bool ocrStream = false;
    uint8_t streamPriority = 0; // 5 bits
    uint16_t ocrEsId = 0;
    DecoderConfigDescriptor decoderConfig;
    SLConfigDescriptor slConfig;
};

class ESDSBox : public FullBox {
public:
    ESDSBox() noexcept : FullBox(fourCc("esds"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    ESDescriptor es;
};

class VideoSampleDescBox : public SampleDescTypeBox {
public:
    // Room for an avcC box of up to this many bytes.
    static constexpr uint32_t kReserve = AVCConfigurationBox::kMaxRecord + 8;
    VideoSampleDescBox() noexcept : SampleDescTypeBox(fourCc("avc1")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    void setCompressorName(const char* name);

    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t horizontalResolution = 0x00480000;
    uint32_t verticalResolution = 0x00480000;
    uint16_t frameCount = 1;
    std::array<char, 32> compressorName{};
    uint16_t depth = 24;
    bool avcCEnabled = false;
    AVCConfigurationBox avcC;
};

class AudioSampleDescBox : public SampleDescTypeBox {
public:
    AudioSampleDescBox() noexcept : SampleDescTypeBox(fourCc("mp4a")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    // Switches the esds on; its room comes out of the entry's padding.
    void enableEsds() noexcept { esdsEnabled_ = true; }
    bool esdsEnabled() const noexcept { return esdsEnabled_; }

    uint16_t channelCount = 2;
    uint16_t sampleSize = 16;
    uint32_t sampleRate = 0; // 16.16
    ESDSBox esds;

private:
    bool esdsEnabled_ = false;
};

class MetaSampleDescBox : public SampleDescTypeBox {
public:
    MetaSampleDescBox() noexcept : SampleDescTypeBox(fourCc("amf0")) {}
};

class HintSampleDescBox : public SampleDescTypeBox {
public:
    HintSampleDescBox() noexcept : SampleDescTypeBox(fourCc("hint")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    std::vector<uint8_t> data;
};

// stsd: entries of one kind, those in use written, then a padding box for the rest.
class SampleDescriptionBox : public FullBox {
public:
    SampleDescriptionBox() noexcept : FullBox(fourCc("stsd"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    // count default entries of the kind ("vide", "soun", "meta"; any other kind changes
    // only the kind); the padding holds them all.
    void reserve(uint32_t count, uint32_t kind);
    // The index of the next unused entry, its room taken from the padding; -1 when none.
    int takeVideoEntry();
    int takeAudioEntry();
    int takeMetaEntry();
    // Rewrites the box at its recorded offset, measuring it again when asked.
    void rewrite(IVWriteStream* stream, bool resize);
    uint32_t entriesInUse() const noexcept;

    uint32_t kind = fourCc("vide");
    std::vector<VideoSampleDescBox> video;
    std::vector<AudioSampleDescBox> audio;
    std::vector<MetaSampleDescBox> meta;
    HintSampleDescBox hint;
    uint32_t usedVideo = 0;
    uint32_t usedAudio = 0;
    uint32_t usedMeta = 0;
    FreeSpaceBox padding;

private:
    template <class E> int take(std::vector<E>& entries, uint32_t& used);
};

class SampleTableBox : public Box {
public:
    SampleTableBox() noexcept : Box(fourCc("stbl")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    SampleDescriptionBox stsd;
    TimeToSampleBox stts;
    SampleToChunkBox stsc;
    SampleSizeBox stsz;
    ChunkLargeOffsetBox co64;
    CompositionOffsetBox ctts;
    SyncSampleBox stss;
    bool cttsEnabled = false;
    bool stssEnabled = false;
};

class MediaInfoBox : public Box {
public:
    MediaInfoBox() noexcept : Box(fourCc("minf")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    int mediaKind = 1; // 1 vmhd, 2 smhd, 3 hmhd, 5 nmhd
    VideoMediaHeaderBox vmhd;
    SoundMediaHeaderBox smhd;
    HintMediaHeaderBox hmhd;
    NullMediaHeaderBox nmhd;
    DataInfoBox dinf;
    SampleTableBox stbl;
};

class MediaBox : public Box {
public:
    // Room for handler names of up to this many bytes.
    static constexpr uint32_t kNameReserve = 1024;
    MediaBox() noexcept : Box(fourCc("mdia")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    // Names longer than kNameReserve are cut.
    void setHandlerName(const std::string& name);
    MediaHeaderBox mdhd;
    HandlerBox hdlr;
    MediaInfoBox minf;
};

class EditListBox : public FullBox {
public:
    struct Entry {
        uint64_t segmentDuration;
        int64_t mediaTime;
        int16_t rateInteger;
        int16_t rateFraction;
    };
    static constexpr uint64_t kReserve = 1200; // 100 entries of version 0
    EditListBox() noexcept : FullBox(fourCc("elst"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    // Appends an entry of rate 1.0 when the padding has room for it.
    bool addEntry(uint64_t segmentDuration, int64_t mediaTime);
    void rewrite(IVWriteStream* stream) { Box::rewrite(stream); }
    uint32_t entrySize() const noexcept { return version == 1 ? 20 : 12; }

    std::vector<Entry> entries;
    uint64_t editedDuration = 0; // durations of the entries whose media time is not -1
    FreeSpaceBox padding{kReserve};
};

class EditBox : public Box {
public:
    EditBox() noexcept : Box(fourCc("edts")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    EditListBox elst;
};

class TrackBox : public Box {
public:
    TrackBox() noexcept : Box(fourCc("trak")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    TrackHeaderBox tkhd;
    MediaBox mdia;
    EditBox edts;
};

class TrackExtendsBox : public FullBox {
public:
    TrackExtendsBox() noexcept : FullBox(fourCc("trex"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint32_t trackId = 0;
    uint32_t defaultDescriptionIndex = 1;
    uint32_t defaultDuration = 1;
    uint32_t defaultSize = 1;
    uint32_t defaultFlags = 1;
};

// Track kinds of the recording, in the order of the movie box.
enum TrackKind { kVideo = 0, kAudio = 1, kData = 2 };

class MovieExtendsBox : public Box {
public:
    MovieExtendsBox();
    uint64_t writePayload(IVWriteStream* stream) override;
    void enableTrex(TrackKind kind);
    bool trexEnabled(TrackKind kind) const noexcept { return enabled_[kind]; }
    void rewrite(IVWriteStream* stream) { Box::rewrite(stream); }
    std::array<TrackExtendsBox, 3> trex;
    FreeSpaceBox padding;

private:
    std::array<bool, 3> enabled_{};
};

class DataBox : public FullBox {
public:
    DataBox() noexcept : FullBox(fourCc("data"), 1) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    std::string text;
    bool paddingEnabled = false;
    FreeSpaceBox padding;
};

class ItunesMetadataBox : public Box {
public:
    ItunesMetadataBox() noexcept : Box(fourCc("imdb")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    DataBox data;
};

// Its write operation writes nothing (see UdtaBox).
class IlstBox : public Box {
public:
    static constexpr uint32_t kItemBudget = 10;
    IlstBox() noexcept : Box(fourCc("ilst")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint64_t write(IVWriteStream*) override { return 0; }
    void reserve();
    std::vector<ItunesMetadataBox> items;
    uint32_t itemBudget = 0;
    bool paddingEnabled = false;
    FreeSpaceBox padding;
};

class MetaBox : public FullBox {
public:
    MetaBox() noexcept : FullBox(fourCc("meta"), 0) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    IlstBox ilst;
};

// User data is kept in the model but never reaches the file: write writes nothing.
class UdtaBox : public Box {
public:
    UdtaBox() noexcept : Box(fourCc("udta")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    uint64_t write(IVWriteStream*) override { return 0; }
    MetaBox meta;
};

class XMPDataBox : public Box {
public:
    XMPDataBox();
    uint64_t writePayload(IVWriteStream* stream) override;
    void setData(uint32_t length, const uint8_t* bytes);
    std::vector<uint8_t> data;
};

// moov: mvhd, the mvex when enabled, each trak when enabled followed by a padding box that
// holds the trak's room while it is not, then the (empty) user data.
class MovieBox : public Box {
public:
    MovieBox() noexcept : Box(fourCc("moov")) {}
    uint64_t writePayload(IVWriteStream* stream) override;
    // Marks the trak present (its padding shrinks to nothing) and, with the mvex on,
    // gives the matching trex the trak's ID and enables it.
    void enableTrack(TrackKind kind);
    bool trackEnabled(TrackKind kind) const noexcept { return enabled_[kind]; }
    // Rewrites a present trak and the padding after it in place (and the mvex when on);
    // the trak's size.
    uint64_t rewriteTrack(IVWriteStream* stream, TrackKind kind);
    int64_t trackOffset(TrackKind kind) const noexcept { return trackOffsets_[kind]; }
    // Places a trak of a file written before at the offset, followed by a padding box of
    // count zero bytes, or by nothing when count is negative.
    void placeTrack(TrackKind kind, int64_t at, int64_t count) noexcept {
        trackOffsets_[kind] = at;
        placed_[kind] = true;
        noPadding_[kind] = count < 0;
        padding[kind].count = count < 0 ? 0 : static_cast<uint64_t>(count);
    }

    MovieHeaderBox mvhd;
    bool mvexEnabled = false;
    MovieExtendsBox mvex;
    std::array<TrackBox, 3> trak;
    std::array<FreeSpaceBox, 3> padding;
    bool udtaEnabled = false;
    UdtaBox udta;

private:
    uint64_t writeTrackPart(PayloadWriter& out, TrackKind kind);
    std::array<bool, 3> enabled_{};
    std::array<int64_t, 3> trackOffsets_{-1, -1, -1};
    std::array<bool, 3> noPadding_{};
    std::array<bool, 3> placed_{};
};

} // namespace Quillet_New
