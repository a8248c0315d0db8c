#include "mp4/Mp4BoxParser.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <new>

namespace zym::mp4 {

using zym::streams::Mp4TrackError;
using zym::streams::StreamParseError;
using zym::streams::throwParseError;
using zym::streams::UnrecognizedBoxError;
namespace codes = zym::streams;

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The four type characters as text; bytes outside printable ASCII become "?".
XoString typeText(uint32_t type) {
    char text[5];
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(type >> (24 - 8 * i));
        text[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    text[4] = 0;
    return XoString(text);
}

bool isOneOf(uint32_t type, std::initializer_list<uint32_t> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

const uint32_t kVideoFormats[] = {fourCc("avc1"), fourCc("encv"), fourCc("H263"), fourCc("H264"),
                                  fourCc("h263"), fourCc("h264"), fourCc("VP60"), fourCc("VP61"),
                                  fourCc("VP62"), fourCc("VP6A"), fourCc("VP6F"), fourCc("ASS1"),
                                  fourCc("ASS2")};
const uint32_t kAudioFormats[] = {fourCc("mp4a"), fourCc("enca"), fourCc(".mp3"), fourCc("nmos"),
                                  fourCc("spex")};

template <size_t N> bool inList(uint32_t type, const uint32_t (&list)[N]) {
    return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

const uint32_t kAacRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  0,     0,     0,     0};

// Long tables are set up in pages that are read when used, so that a long file never holds
// a whole table; short ones are read at once.
constexpr uint32_t kTablePageEntries = 8192;

template <class Table>
void setUpTable(Table& table, uint32_t count, Mp4File* file, int64_t first,
                uint32_t width = Table::Traits::kWidth) {
    if (count > kTablePageEntries)
        table.setUpPaged(count, file, first, kTablePageEntries, width);
    else
        table.setUp(count, file, first, width);
}

// Visits every entry page by page, leaving no page loaded behind a long table.
template <class Table, class Fn> void forEachEntry(Table& table, Fn&& fn) {
    const uint32_t count = table.entryCount();
    for (uint32_t i = 0; i < count; ++i)
        fn(table.entryFollowing(i));
    if (count > kTablePageEntries)
        for (uint32_t p = 0; p < table.pageCount(); ++p)
            table.releasePage(p);
}
[[noreturn]] void failTrack(int32_t code) {
    throw Mp4TrackError(code);
}

// Keeps the nesting depth of the box walk.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) {
        if (++depth_ > Mp4BoxParser::kMaxDepth) {
            --depth_;
            throwParseError(codes::kBadBoxHierarchy);
        }
    }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth_;
};

// Reads again what the walk lists elsewhere: no verbose line for it.
class QuietScope {
public:
    explicit QuietScope(bool& verbose) : verbose_(verbose), saved_(verbose) { verbose = false; }
    ~QuietScope() { verbose_ = saved_; }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

private:
    bool& verbose_;
    bool saved_;
};

} // namespace

void TrackFragment::loadRuns() {
    if (!parser) return;
    QuietScope quiet(parser->verbose);
    parser->loadFragmentRuns(*this);
}

Mp4BoxParser::Mp4BoxParser(const Mp4Settings& settings, Mp4File* file, void* owner)
    : settings_(settings), file_(file), owner_(owner),
      trackLimit_(std::min(settings.maxTracks, kTrackArrayBound)),
      tracks_(new Mp4Track[trackLimit_ ? trackLimit_ : 1]) {}

Mp4BoxParser::~Mp4BoxParser() = default;

// ---- walk -------------------------------------------------------------------------------

void Mp4BoxParser::parse(int64_t offset) {
    current_ = nullptr;
    depth_ = 0;
    truncatedAt = -1;
    if (offset == 0) checkSignature();
    BoxHeader range;
    const int64_t size = file_->getSize();
    range.start = std::clamp<int64_t>(offset, 0, size);
    range.size = size - range.start;
    range.end = size;
    seekTo(range.start);
    parseChildren(range);
    if (!movieSeen) throwParseError(codes::kNoMovieBox);
}

void Mp4BoxParser::checkSignature() {
    seekTo(0);
    if (file_->getSize() >= 3) {
        unsigned char bytes[3];
        file_->read(bytes, 3);
        if (bytes[0] == 'F' && bytes[1] == 'L' && bytes[2] == 'V')
            throwParseError(codes::kFlvWithWrongExtension);
    }
    seekTo(0);
}

BoxHeader Mp4BoxParser::readBoxHeader(const BoxHeader& parent) {
    BoxHeader box;
    box.start = file_->getPosition();
    if (parent.end - box.start < 8) throwParseError(codes::kTruncatedBox);
    uint64_t size = readUInt(4);
    box.type = static_cast<uint32_t>(readUInt(4));
    const int64_t fileSize = file_->getSize();
    if (size == 1) {
        if (parent.end - box.start < 16) throwParseError(codes::kTruncatedBox);
        size = readUInt(8);
        // A 64-bit size below its 16-byte header, or beyond the signed range, would send
        // the walk back over the same bytes.
        if (size < 16 || size > static_cast<uint64_t>(kInt64Max))
            throwParseError(codes::kTruncatedBox);
    } else if (size == 0) {
        size = static_cast<uint64_t>(std::max<int64_t>(fileSize - box.start, 0));
        if (size < 8) throwParseError(codes::kTruncatedBox);
    } else if (size < 8) {
        throwParseError(codes::kTruncatedBox);
    }
    box.size = static_cast<int64_t>(size);
    box.end = box.size > kInt64Max - box.start ? kInt64Max : box.start + box.size;
    if (verbose) {
        box.path = parent.path;
        box.path += u'/';
        box.path += typeText(box.type);
        char line[64];
        std::snprintf(line, sizeof line, "\t%lld\n", static_cast<long long>(box.size));
        XoUtf8String path = box.path.toUtf8();
        std::fputs(path.c_str(), stdout);
        printVerbose(line);
    }
    if (box.end > parent.end) {
        if (box.type == fourCc("mdat") && parent.end == fileSize)
            warn(codes::kTruncatedBox);
        else
            throwParseError(codes::kTruncatedBox);
    }
    return box;
}

void Mp4BoxParser::parseChildren(const BoxHeader& range) {
    DepthGuard guard(depth_);
    // The file itself is the range without a type.
    const bool topLevel = range.type == 0 && depth_ == 1;
    while (file_->getPosition() < range.end) {
        if (topLevel && movieSeen && cutByEndOfFile(range)) {
            truncatedAt = file_->getPosition();
            seekTo(range.end);
            return;
        }
        if (range.end - file_->getPosition() < 8) {
            warn(codes::kExtraneousBytes);
            seekTo(range.end);
            return;
        }
        const BoxHeader box = readBoxHeader(range);
        parseBox(box, range);
        seekTo(box.end);
        if (topLevel && follower_) {
            Mp4Track* const current = current_;
            const int64_t at = file_->getPosition();
            follower_->boxRead();
            current_ = current;
            seekTo(at);
        }
    }
}

bool Mp4BoxParser::cutByEndOfFile(const BoxHeader& file) {
    const int64_t at = file_->getPosition();
    const int64_t left = file.end - at;
    // Stray bytes after the last box, unless the file grows by fragments.
    if (left < 8) return fragmented;
    uint64_t size = readUInt(4);
    readUInt(4);
    if (size == 1) size = left < 16 ? UINT64_MAX : readUInt(8);
    seekTo(at);
    return size > static_cast<uint64_t>(left);
}

bool Mp4BoxParser::findChild(uint32_t type, const BoxHeader& range) {
    while (range.end - file_->getPosition() >= 8) {
        const BoxHeader box = readBoxHeader(range);
        if (box.type == type) {
            parseBox(box, range);
            return true;
        }
        seekTo(box.end);
    }
    return false;
}

namespace {

// The boxes of a protected track's scheme, read by readProtectionBox.
bool isProtectionBox(uint32_t type) {
    switch (type) {
    case fourCc("frma"):
    case fourCc("schm"):
    case fourCc("adkm"):
    case fourCc("akey"):
    case fourCc("ahdr"):
    case fourCc("aprm"):
    case fourCc("aeib"):
    case fourCc("aps "):
    case fourCc("asig"):
    case fourCc("adaf"):
        return true;
    default:
        return false;
    }
}

// Boxes whose readers change what a pass over the messages walks.
bool changesWalkedModel(uint32_t type) {
    switch (type) {
    case fourCc("moov"):
    case fourCc("mvhd"):
    case fourCc("trak"):
    case fourCc("tkhd"):
    case fourCc("mdhd"):
    case fourCc("elst"):
    case fourCc("stsd"):
    case fourCc("stts"):
    case fourCc("ctts"):
    case fourCc("stsc"):
    case fourCc("stco"):
    case fourCc("co64"):
    case fourCc("stss"):
    case fourCc("stsz"):
    case fourCc("sdtp"):
    case fourCc("mvex"):
    case fourCc("trex"):
        return true;
    default:
        return isProtectionBox(type);
    }
}

} // namespace

void Mp4BoxParser::parseBox(const BoxHeader& box, const BoxHeader& parent) {
    if (follower_ && changesWalkedModel(box.type)) {
        // Kept runs were read under the fragment defaults of their time.
        kept_.clear();
        follower_->modelChanging();
    }
    try {
        switch (box.type) {
        case fourCc("moov"):
            readMoov(box);
            break;
        case fourCc("mvhd"):
            readMvhd(box);
            break;
        case fourCc("trak"):
            readTrak(box);
            break;
        case fourCc("tkhd"):
            readTkhd(box);
            break;
        case fourCc("mdhd"):
            readMdhd(box);
            break;
        case fourCc("edts"):
        case fourCc("mdia"):
        case fourCc("minf"):
        case fourCc("stbl"):
        case fourCc("sinf"):
        case fourCc("schi"):
        case fourCc("udta"):
            parseChildren(box);
            break;
        case fourCc("elst"):
            readElst(box);
            break;
        case fourCc("stsd"):
            readStsd(box);
            break;
        case fourCc("stts"):
        case fourCc("ctts"):
        case fourCc("stsc"):
        case fourCc("stco"):
        case fourCc("co64"):
        case fourCc("stss"):
            readTable(box);
            break;
        case fourCc("stsz"):
            readStsz(box);
            break;
        case fourCc("sdtp"):
            readSdtp(box);
            break;
        case fourCc("mvex"):
            mvexStart = box.start;
            fragmented = true;
            parseChildren(box);
            break;
        case fourCc("trex"):
            readTrex(box);
            break;
        case fourCc("moof"):
            if (!fragmented) throwParseError(codes::kUnexpectedFragments);
            parseChildren(box);
            break;
        case fourCc("mfhd"):
            readMfhd(box);
            break;
        case fourCc("traf"):
            readTraf(box, parent);
            break;
        case fourCc("meta"):
            readMeta(box);
            break;
        case fourCc("free"):
        case fourCc("skip"):
            if (parent.type == fourCc("moov")) freeSpace.push_back(box);
            break;
        case fourCc("ilst"):
            readIlst(box);
            break;
        case fourCc("titl"):
        case fourCc("dscp"):
        case fourCc("cprt"):
        case fourCc("auth"):
            readAssetTag(box);
            break;
        case fourCc("chpl"):
            readChpl(box);
            break;
        case fourCc("pdin"):
            readPdin(box);
            break;
        case fourCc("uuid"):
            readUuid(box);
            break;
        // Skipped.
        case fourCc("ftyp"):
        case fourCc("mdat"):
        case fourCc("iods"):
        case fourCc("dinf"):
        case fourCc("hdlr"):
        case fourCc("vmhd"):
        case fourCc("smhd"):
        case fourCc("hmhd"):
        case fourCc("nmhd"):
        case fourCc("gmhd"):
        case fourCc("tref"):
        case fourCc("mfra"):
        case fourCc("tfra"):
        case fourCc("mfro"):
            break;
        default:
            if (isProtectionBox(box.type))
                readProtectionBox(box);
            else
                warn(codes::kUnrecognizedBox, typeText(box.type));
            break;
        }
    } catch (const UnrecognizedBoxError& e) {
        warn(e.code, typeText(box.type));
    }
}

// ---- movie and track headers ------------------------------------------------------------

Mp4Track& Mp4BoxParser::requireTrack() {
    if (!current_) throwParseError(codes::kBadBoxHierarchy);
    return *current_;
}

void Mp4BoxParser::readMoov(const BoxHeader& box) {
    if (movieSeen) throwParseError(codes::kDuplicateBox);
    moviePosition = file_->getPosition();
    movieSeen = true;
    parseChildren(box);
    chapterCheck();
}

void Mp4BoxParser::chapterCheck() {
    // Start times count 100-ns units, the movie duration its timescale's.
    using Wide = unsigned __int128;
    for (const Chapter& c : chapters)
        if (Wide{c.startTime} * movieTimescale > Wide{movieDuration} * kChapterUnitsPerSecond)
            throwParseError(codes::kInvalidChapterTime);
}

void Mp4BoxParser::readMvhd(const BoxHeader& box) {
    if (movieDuration != 0) throwParseError(codes::kDuplicateBox);
    mvhdStart = box.start;
    const auto version = readUInt(1);
    readUInt(3);
    if (version == 1) {
        file_->seek(16, 0);
        movieTimescale = static_cast<uint32_t>(readUInt(4));
        movieDuration = readUInt(8);
    } else if (version == 0) {
        file_->seek(8, 0);
        movieTimescale = static_cast<uint32_t>(readUInt(4));
        movieDuration = readUInt(4);
    } else {
        throw UnrecognizedBoxError(codes::kUnrecognizedBoxVersion);
    }
    if (movieTimescale == 0) throwParseError(codes::kInvalidMovieTimescale);
}

void Mp4BoxParser::readTrak(const BoxHeader& box) {
    if (trackCount_ >= trackLimit_) throwParseError(codes::kTooManyTracks);
    try {
        const int64_t back = file_->getPosition();
        {
            QuietScope quiet(verbose);
            findChild(fourCc("tkhd"), box);
        }
        seekTo(back);
        parseChildren(box);
        if (!current_ || !isTrackComplete(*current_)) failTrack(codes::kIncompleteTrack);
    } catch (const Mp4TrackError& e) {
        current_ = nullptr;
        reportWarning(e);
    }
    current_ = nullptr;
}

void Mp4BoxParser::readTkhd(const BoxHeader& box) {
    const auto version = readUInt(1);
    readUInt(3);
    if (version == 0)
        file_->seek(8, 0);
    else if (version == 1)
        file_->seek(16, 0);
    else
        throw UnrecognizedBoxError(codes::kUnrecognizedBoxVersion);
    selectTrack(static_cast<uint32_t>(readUInt(4)));
    if (!current_) return;
    Mp4Track& t = *current_;
    t.tkhdStart = box.start;
    file_->seek(version == 0 ? 24 : 28, 0);
    t.matrixA = static_cast<int32_t>(readUInt(4));
    t.matrixB = static_cast<int32_t>(readUInt(4));
    file_->seek(4, 0);
    t.matrixC = static_cast<int32_t>(readUInt(4));
    t.matrixD = static_cast<int32_t>(readUInt(4));
    file_->seek(16, 0);
}

void Mp4BoxParser::readMdhd(const BoxHeader& box) {
    Mp4Track& t = requireTrack();
    if (t.mediaDuration != 0) throwParseError(codes::kDuplicateBox);
    t.mdhdStart = box.start;
    const auto version = readUInt(1);
    readUInt(3);
    if (version == 1) {
        file_->seek(16, 0);
        t.mediaTimescale = static_cast<uint32_t>(readUInt(4));
        t.mediaDuration = readUInt(8);
    } else if (version == 0) {
        file_->seek(8, 0);
        t.mediaTimescale = static_cast<uint32_t>(readUInt(4));
        t.mediaDuration = readUInt(4);
    } else {
        throw UnrecognizedBoxError(codes::kUnrecognizedBoxVersion);
    }
    t.language = static_cast<uint16_t>(readUInt(2));
    if (t.mediaTimescale == 0) throwParseError(codes::kInvalidMovieTimescale);
}

// ---- sample descriptions ----------------------------------------------------------------

void Mp4BoxParser::readStsd(const BoxHeader& box) {
    Mp4Track& t = requireTrack();
    if (!t.descriptions.empty()) throwParseError(codes::kDuplicateBox);
    t.stsdStart = box.start;
    readVersionZero();
    const uint32_t count = readEntryCount(false);
    // Every entry holds at least its header and 8 bytes of fixed fields.
    checkEntries(box, count, 16);
    for (uint32_t i = 0; i < count; ++i) {
        const BoxHeader entry = readBoxHeader(box);
        file_->seek(8, 0);
        SampleEntry description(entry.type);
        if (inList(entry.type, kVideoFormats)) {
            readVideoEntry(entry, description);
        } else if (inList(entry.type, kAudioFormats)) {
            readAudioEntry(entry, description);
        } else if (entry.type == fourCc("amf0") || entry.type == fourCc("amf3")) {
            dataSeen = true;
            t.data = true;
            t.described = true;
        } else if (isOneOf(entry.type, {fourCc("jpeg"), fourCc("gif "), fourCc("png ")})) {
            imageSeen = true;
            t.described = true;
        } else if (entry.type == fourCc("text") || entry.type == fourCc("tx3g")) {
            readTextEntry(entry, description);
        } else {
            failTrack(codes::kUnsupportedSampleType);
        }
        t.descriptions.push_back(std::move(description));
        seekTo(entry.end);
    }
    if (remaining(box) > 8) {
        const BoxHeader reserve = readBoxHeader(box);
        if (reserve.type == fourCc("free") || reserve.type == fourCc("skip")) {
            t.descriptionReserve = reserve.size - 8;
            if (t.video) videoReserve = true;
            if (t.audio) audioReserve = true;
            if (t.data) dataReserve = true;
        }
    }
}

void Mp4BoxParser::readVideoEntry(const BoxHeader& entry, SampleEntry& description) {
    Mp4Track& t = *current_;
    if (videoSeen && !t.video) failTrack(codes::kDuplicateVideoTrack);
    t.video = true;
    file_->seek(16, 0);
    const auto width = static_cast<uint32_t>(readUInt(2));
    const auto height = static_cast<uint32_t>(readUInt(2));
    // 16.16 matrix, 32-bit products that wrap, rounded, arithmetic shift.
    const auto apply = [](int32_t m1, uint32_t x, int32_t m2, uint32_t y) {
        const uint32_t sum = static_cast<uint32_t>(m1) * x + static_cast<uint32_t>(m2) * y + 32768u;
        return static_cast<int32_t>(sum) >> 16;
    };
    description.width = apply(t.matrixA, width, t.matrixC, height);
    description.height = apply(t.matrixB, width, t.matrixD, height);
    file_->seek(8, 0);
    if (readUInt(4) != 0) failTrack(codes::kInvalidVideoCodec);
    if (readUInt(2) != 1) failTrack(codes::kInvalidVideoCodec);
    file_->seek(34, 0);
    if (readUInt(2) != 0xFFFF) failTrack(codes::kInvalidVideoCodec);

    if (entry.type == fourCc("avc1") || entry.type == fourCc("encv")) {
        if (!scanForType(fourCc("avcC"), entry)) failTrack(codes::kInvalidVideoCodec);
        const BoxHeader avcc = readBoxHeader(entry);
        const int64_t offset = file_->getPosition();
        const int64_t size = avcc.end - offset;
        // Version, profile, compatibility and level at least.
        if (size < 4 || size >= settings_.maxSampleSize) failTrack(codes::kInvalidVideoCodec);
        std::shared_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
        if (!copy) throw XoOutOfMemory();
        file_->read(copy.get(), size);
        seekTo(offset);
        description.configurationOffset = offset;
        description.configurationSize = static_cast<uint32_t>(size);
        description.configuration = std::move(copy);
        if (readUInt(1) != 1) failTrack(codes::kInvalidVideoCodec);
        avcProfile = static_cast<uint32_t>(readUInt(1));
        if (!settings_.allowAnyAvcProfile && !isOneOf(avcProfile, {66, 77, 100, 110}))
            failTrack(codes::kInvalidVideoCodec);
        readUInt(1);
        avcLevel = static_cast<uint32_t>(readUInt(1));
        avcConfigurationSeen = true;
        if (entry.type == fourCc("encv")) readProtection(entry);
    }
    t.described = true;
    videoSeen = true;
}

void Mp4BoxParser::readProtection(const BoxHeader& entry) {
    if (!scanForType(fourCc("sinf"), entry)) return;
    BoxHeader rest = entry;
    rest.start = file_->getPosition();
    rest.size = entry.end - rest.start;
    parseChildren(rest);
}

namespace {

// An MPEG-4 expandable size: at most four bytes.
uint32_t readDescriptorLength(Mp4File& file) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<uint32_t>(file.readUInt(1));
        value = value << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) break;
    }
    return value;
}

} // namespace

void Mp4BoxParser::readAudioEntry(const BoxHeader& entry, SampleEntry& description) {
    Mp4Track& t = *current_;
    if (audioSeen && !t.audio) failTrack(codes::kDuplicateAudioTrack);
    t.audio = true;
    const auto version = readUInt(2);
    file_->seek(6, 0);
    description.channels = static_cast<uint32_t>(readUInt(2));
    description.sampleSize = static_cast<uint32_t>(readUInt(2));
    file_->seek(4, 0);
    description.sampleRate = static_cast<double>(readUInt(4)) / 65536.0;
    if (version == 1) file_->seek(16, 0);

    if (entry.type == fourCc("mp4a") || entry.type == fourCc("enca")) {
        if (!scanForType(fourCc("esds"), entry)) failTrack(codes::kInvalidAudioCodec);
        readBoxHeader(entry);
        readVersionZero();
        if (readUInt(1) == 3) {
            readDescriptorLength(*file_);
            file_->seek(3, 0);
        } else {
            file_->seek(2, 0);
        }
        if (readUInt(1) != 4) failTrack(codes::kInvalidAudioCodec);
        readDescriptorLength(*file_);
        file_->seek(13, 0);
        if (readUInt(1) != 5) failTrack(codes::kInvalidAudioCodec);
        const uint32_t length = readDescriptorLength(*file_);
        // Two bytes at least: the object type and the frequency index.
        if (length < 2 || length >= settings_.maxSampleSize || length > remaining(entry))
            failTrack(codes::kInvalidAudioCodec);
        const int64_t offset = file_->getPosition();
        std::shared_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
        if (!copy) throw XoOutOfMemory();
        file_->read(copy.get(), length);
        seekTo(offset);
        description.configurationOffset = offset;
        description.configurationSize = length;
        description.configuration = std::move(copy);
        const auto x = static_cast<uint32_t>(readUInt(1));
        const auto y = static_cast<uint32_t>(readUInt(1));
        aacObjectType = x >> 3;
        if (!settings_.allowAnyAacProfile && !isOneOf(aacObjectType, {1, 2, 5}))
            failTrack(codes::kInvalidAudioCodec);
        const uint32_t index = ((x & 7) << 1) | (y >> 7);
        uint32_t rate;
        uint32_t channels;
        if (index == 15) {
            if (length < 5) failTrack(codes::kInvalidAudioCodec);
            const auto b1 = static_cast<uint32_t>(readUInt(1));
            const auto b2 = static_cast<uint32_t>(readUInt(1));
            const auto b3 = static_cast<uint32_t>(readUInt(1));
            rate = (y & 0x7F) << 17 | b1 << 9 | b2 << 1 | b3 >> 7;
            channels = (b3 >> 3) & 15;
        } else {
            rate = kAacRates[index];
            channels = (y >> 3) & 15;
        }
        description.sampleRate = rate;
        description.channels = channels;
        aacConfigurationSeen = true;
        if (entry.type == fourCc("enca")) readProtection(entry);
    }
    t.described = true;
    audioSeen = true;
}

void Mp4BoxParser::readTextEntry(const BoxHeader& entry, SampleEntry& d) {
    Mp4Track& t = *current_;
    t.text = true;
    t.described = true;
    textSeen = true;
    if (entry.type != fourCc("tx3g")) return;
    d.displayFlags = static_cast<uint32_t>(readUInt(4));
    d.horizontalJustification = static_cast<uint32_t>(readUInt(1));
    d.verticalJustification = static_cast<uint32_t>(readUInt(1));
    d.backgroundColour = static_cast<uint32_t>(readUInt(4));
    d.textBoxTop = static_cast<uint32_t>(readUInt(2));
    d.textBoxLeft = static_cast<uint32_t>(readUInt(2));
    d.textBoxBottom = static_cast<uint32_t>(readUInt(2));
    d.textBoxRight = static_cast<uint32_t>(readUInt(2));
    d.styleStartChar = static_cast<uint32_t>(readUInt(2));
    d.styleEndChar = static_cast<uint32_t>(readUInt(2));
    d.styleFontId = static_cast<uint32_t>(readUInt(2));
    d.faceStyleFlags = static_cast<uint32_t>(readUInt(1));
    d.fontSize = static_cast<uint32_t>(readUInt(1));
    d.textColour = static_cast<uint32_t>(readUInt(4));
    const BoxHeader table = readBoxHeader(entry);
    const auto count = static_cast<uint32_t>(readUInt(2));
    // A font record takes three bytes at least.
    checkEntries(table, count, 3);
    // A font record holds far more than the three bytes it takes in the file: the records
    // of one file are capped.
    if (count > kMaxFontRecords - fontRecords_) throwParseError(codes::kInvalidEntryCount);
    fontRecords_ += count;
    d.fontCount = count;
    if (count == 0) return;
    std::shared_ptr<SampleEntry::FontRecord[]> fonts(new (std::nothrow)
                                                         SampleEntry::FontRecord[count]);
    if (!fonts) throw XoOutOfMemory();
    d.fonts = fonts;
    for (uint32_t i = 0; i < count; ++i) {
        fonts[i].fontId = static_cast<uint32_t>(readUInt(2));
        const auto length = static_cast<uint32_t>(readUInt(1));
        if (length > 0) file_->read(fonts[i].name, length);
        fonts[i].name[length] = 0;
    }
}

// ---- edit list --------------------------------------------------------------------------

void Mp4BoxParser::readElst(const BoxHeader& box) {
    Mp4Track& t = requireTrack();
    if (t.editList) throwParseError(codes::kDuplicateBox);
    auto list = std::make_shared<EditList>();
    list->elstStart = box.start;
    t.editList = list;
    try {
        const auto version = readUInt(1);
        readUInt(3);
        if (version > 1) throwParseError(codes::kUnsupportedEditList);
        const auto count = static_cast<uint32_t>(readUInt(4));
        checkEntries(box, count, version == 1 ? 20 : 12);
        list->entries.reserve(count);
        int64_t previous = 0;
        for (uint32_t i = 0; i < count; ++i) {
            EditList::Entry e;
            if (version == 1) {
                e.segmentDuration = readUInt(8);
                e.mediaTime = static_cast<int64_t>(readUInt(8));
            } else {
                e.segmentDuration = readUInt(4);
                e.mediaTime = static_cast<int32_t>(readUInt(4));
            }
            if ((count - i) % 2 == 1) {
                if (e.mediaTime < previous) throwParseError(codes::kUnsupportedEditList);
                previous = e.mediaTime;
            } else if (e.mediaTime != -1) {
                throwParseError(codes::kUnsupportedEditList);
            }
            e.mediaRate = static_cast<int32_t>(readUInt(4));
            if (e.mediaRate == 0) throwParseError(codes::kUnsupportedEditList);
            list->entries.push_back(e);
        }
        if (remaining(box) > 8) {
            const BoxHeader reserve = readBoxHeader(box);
            if (reserve.type == fourCc("free") || reserve.type == fourCc("skip"))
                list->editReserve = reserve.size - 8;
        }
    } catch (const StreamParseError& e) {
        t.editList.reset();
        reportWarning(e);
    }
}

// ---- sample tables ----------------------------------------------------------------------

void Mp4BoxParser::readTable(const BoxHeader& box) {
    Mp4Track& t = requireTrack();
    const auto duplicate = [](const auto& table) {
        if (table.isSetUp() && table.entryCount() > 0) throwParseError(codes::kDuplicateBox);
    };
    readVersionZero();
    const auto count = static_cast<uint32_t>(readUInt(4));
    const int64_t first = file_->getPosition();
    switch (box.type) {
    case fourCc("stts"):
        duplicate(t.stts);
        checkEntries(box, count, 8);
        setUpTable(t.stts, count, file_, first);
        break;
    case fourCc("ctts"):
        duplicate(t.ctts);
        checkEntries(box, count, 8);
        setUpTable(t.ctts, count, file_, first);
        break;
    case fourCc("stsc"):
        duplicate(t.stsc);
        checkEntries(box, count, 12);
        setUpTable(t.stsc, count, file_, first);
        forEachEntry(t.stsc, [](const SampleToChunk&) {});
        break;
    case fourCc("stco"):
    case fourCc("co64"): {
        duplicate(t.stco);
        const uint32_t width = box.type == fourCc("co64") ? 8 : 4;
        checkEntries(box, count, width);
        setUpTable(t.stco, count, file_, first, width);
        break;
    }
    default: // stss
        duplicate(t.stss);
        if (count == 0) break;
        checkEntries(box, count, 4);
        setUpTable(t.stss, count, file_, first);
        break;
    }
}

void Mp4BoxParser::readStsz(const BoxHeader& box) {
    Mp4Track& t = requireTrack();
    if ((t.stsz.isSetUp() && t.stsz.entryCount() > 0) || t.constantSampleSize != 0)
        throwParseError(codes::kDuplicateBox);
    readVersionZero();
    const auto constant = static_cast<uint32_t>(readUInt(4));
    const auto count = static_cast<uint32_t>(readUInt(4));
    const int64_t limit = sampleSizeLimit();
    if (constant == 0) {
        checkEntries(box, count, 4);
        setUpTable(t.stsz, count, file_, file_->getPosition());
        forEachEntry(t.stsz, [limit](uint32_t size) {
            if (size >= limit) throwParseError(codes::kInvalidSampleSize);
        });
    } else {
        if (constant >= limit) throwParseError(codes::kInvalidSampleSize);
        t.constantSampleSize = constant;
    }
}

void Mp4BoxParser::readSdtp(const BoxHeader& box) {
    Mp4Track& t = requireTrack();
    if (t.sdtp.isSetUp() && t.sdtp.entryCount() > 0) throwParseError(codes::kDuplicateBox);
    readVersionZero();
    if (!t.stsz.isSetUp()) {
        warn(codes::kUnsupportedSampleFlags);
        return;
    }
    const uint32_t count = t.stsz.entryCount();
    checkEntries(box, count, 1);
    setUpTable(t.sdtp, count, file_, file_->getPosition(), 1);
}

// ---- fragments --------------------------------------------------------------------------

void Mp4BoxParser::readTrex(const BoxHeader&) {
    file_->seek(4, 0);
    if (!selectTrack(static_cast<uint32_t>(readUInt(4)))) {
        warn(codes::kInvalidTrackExtends);
        return;
    }
    Mp4Track& t = *current_;
    t.defaultDescriptionIndex = static_cast<uint32_t>(readUInt(4));
    t.defaultDuration = static_cast<uint32_t>(readUInt(4));
    t.defaultSize = static_cast<uint32_t>(readUInt(4));
    t.defaultFlags = static_cast<uint32_t>(readUInt(4));
    current_ = nullptr;
}

void Mp4BoxParser::readMfhd(const BoxHeader&) {
    file_->seek(4, 0);
    const auto number = static_cast<uint32_t>(readUInt(4));
    if (number != lastFragmentNumber + 1) throwParseError(codes::kOutOfOrderFragments);
    lastFragmentNumber = number;
}

void Mp4BoxParser::readTraf(const BoxHeader& box, const BoxHeader& parent) {
    TrackFragment fragment;
    fragment.parser = this;
    fragment.firstChildOffset = file_->getPosition();
    fragment.end = box.end;
    // Without an explicit base the data of the fragment is counted from its moof.
    fragment.baseDataOffset =
        static_cast<uint64_t>(parent.type == fourCc("moof") ? parent.start : box.start);
    const uint64_t reportsBefore = reports_;
    readRuns(fragment, box);
    fragment.loaded = false;
    RunList runs = std::move(fragment.runs);
    if (!current_) throwParseError(codes::kBadBoxHierarchy);
    Mp4Track& t = *current_;
    t.fragments.push_back(std::move(fragment));
    current_ = nullptr;
    if (!follower_) return;
    const bool hasSamples =
        std::any_of(runs.begin(), runs.end(), [](const TrackRun& r) { return r.sampleCount > 0; });
    const bool keep =
        follower_->fragmentRead(t, static_cast<uint32_t>(t.fragments.size() - 1), hasSamples);
    // Runs whose reading reported a warning are read again, with the warning.
    if (keep && reports_ == reportsBefore && kept_.size() < kKeptFragments)
        kept_.push_back({&t.fragments.back(), &t, std::move(runs)});
}

void Mp4BoxParser::loadFragmentRuns(TrackFragment& f) {
    if (f.loaded) return;
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->fragment != &f) continue;
        f.runs = std::move(it->runs);
        current_ = it->track;
        kept_.erase(it);
        f.loaded = true;
        return;
    }
    BoxHeader traf;
    traf.start = f.firstChildOffset;
    traf.end = f.end;
    traf.size = f.end - f.firstChildOffset;
    readRuns(f, traf);
}

void Mp4BoxParser::readRuns(TrackFragment& f, const BoxHeader& traf) {
    f.runs.clear();
    seekTo(f.firstChildOffset);
    if (remaining(traf) < 8) throwParseError(codes::kBadBoxHierarchy);
    const BoxHeader tfhd = readBoxHeader(traf);
    if (tfhd.type != fourCc("tfhd")) throwParseError(codes::kBadBoxHierarchy);
    const auto flags = static_cast<uint32_t>(readUInt(4)) & 0xFFFFFF;
    if (!selectTrack(static_cast<uint32_t>(readUInt(4)))) throwParseError(codes::kBadBoxHierarchy);
    const Mp4Track& t = *current_;
    f.descriptionIndex = t.defaultDescriptionIndex;
    f.defaultDuration = t.defaultDuration;
    f.defaultSize = t.defaultSize;
    f.defaultFlags = t.defaultFlags;
    if (flags & 0x1) f.baseDataOffset = readUInt(8);
    if (flags & 0x2) f.descriptionIndex = static_cast<uint32_t>(readUInt(4));
    if (flags & 0x8) f.defaultDuration = static_cast<uint32_t>(readUInt(4));
    if (flags & 0x10) f.defaultSize = static_cast<uint32_t>(readUInt(4));
    if (flags & 0x20) f.defaultFlags = static_cast<uint32_t>(readUInt(4));
    seekTo(tfhd.end);
    while (remaining(traf) >= 8) {
        const BoxHeader child = readBoxHeader(traf);
        if (child.type == fourCc("trun")) {
            f.runs.emplace_back();
            readTrun(child, f, f.runs.back());
        }
        seekTo(child.end);
    }
    f.loaded = true;
}

void Mp4BoxParser::readTrun(const BoxHeader& box, const TrackFragment& f, TrackRun& run) {
    const auto flags = static_cast<uint32_t>(readUInt(4)) & 0xFFFFFF;
    const auto count = static_cast<uint32_t>(readUInt(4));
    run.sampleCount = count;
    if (flags & 0x1) {
        run.dataOffset = static_cast<uint32_t>(readUInt(4));
        run.hasDataOffset = true;
    }
    if (flags & 0x4) {
        run.firstSampleFlags = static_cast<uint32_t>(readUInt(4));
        run.hasFirstSampleFlags = true;
    }
    const bool hasDurations = flags & 0x100;
    const bool hasSizes = flags & 0x200;
    const bool hasFlags = flags & 0x400;
    const bool hasOffsets = flags & 0x800;
    const uint32_t perSample = 4 * (hasDurations + hasSizes + hasFlags + hasOffsets);
    checkEntries(box, count, perSample);
    const int64_t limit = sampleSizeLimit();
    if (!hasSizes && count > 0 && f.defaultSize >= limit)
        throwParseError(codes::kInvalidSampleSize);
    // Without per-sample fields the count is only a number: nothing to read or hold.
    if (count == 0 || perSample == 0) return;
    if (hasDurations) run.durations.resize(count);
    if (hasSizes) run.sizes.resize(count);
    if (hasFlags) run.flags.resize(count);
    if (hasOffsets) run.compositionOffsets.resize(count);
    // The per-sample records, read a block of whole records at a time.
    unsigned char block[4080];
    const uint32_t perBlock = static_cast<uint32_t>(sizeof block) / perSample;
    for (uint32_t i = 0; i < count;) {
        const uint32_t n = std::min(count - i, perBlock);
        const int64_t bytes = int64_t{n} * perSample;
        if (file_->read(block, bytes) != bytes) throwParseError(codes::kFileReadError);
        const unsigned char* p = block;
        for (const uint32_t end = i + n; i < end; ++i) {
            if (hasDurations) {
                run.durations[i] = detail::loadBe32(p);
                p += 4;
            }
            if (hasSizes) {
                run.sizes[i] = detail::loadBe32(p);
                p += 4;
                if (run.sizes[i] >= limit) throwParseError(codes::kInvalidSampleSize);
            }
            if (hasFlags) {
                // The upper half of the flags word.
                run.flags[i] = static_cast<uint16_t>(detail::loadBe32(p) >> 16);
                p += 4;
            }
            if (hasOffsets) {
                run.compositionOffsets[i] = detail::loadBe32(p);
                p += 4;
            }
        }
    }
}

void Mp4BoxParser::readMeta(const BoxHeader& box) {
    file_->seek(4, 0);
    BoxHeader rest = box;
    rest.start = file_->getPosition();
    try {
        QuietScope quiet(verbose);
        const BoxHeader first = readBoxHeader(box);
        seekTo(first.start);
    } catch (const StreamParseError&) {
        warn(codes::kUnsupportedMetadata);
        return;
    }
    rest.size = rest.end - rest.start;
    parseChildren(rest);
}

// ---- tracks -----------------------------------------------------------------------------

bool Mp4BoxParser::selectTrack(uint32_t trackId) {
    current_ = nullptr;
    if (trackId == 0) return false;
    if (Mp4Track* t = findTrack(trackId)) {
        current_ = t;
        return true;
    }
    // A full array takes no new record.
    if (trackCount_ >= trackLimit_) return false;
    current_ = &tracks_[trackCount_++];
    current_->trackId = trackId;
    return true;
}

Mp4Track* Mp4BoxParser::findTrack(uint32_t trackId) {
    for (uint32_t i = 0; i < trackCount_; ++i)
        if (tracks_[i].trackId == trackId) return &tracks_[i];
    return nullptr;
}

bool Mp4BoxParser::isTrackComplete(const Mp4Track& t) const {
    if (t.mediaTimescale == 0 || !t.described) return false;
    if (!t.needsTables) return true;
    // A constant sample size stands for the size table.
    return t.stsc.isSetUp() && (t.stsz.isSetUp() || t.constantSampleSize != 0) &&
           t.stco.isSetUp() && t.stts.isSetUp();
}

std::vector<Mp4Track*> Mp4BoxParser::getPlayableTracks() {
    std::vector<Mp4Track*> out;
    for (uint32_t i = 0; i < trackCount_; ++i)
        if (isTrackComplete(tracks_[i])) out.push_back(&tracks_[i]);
    return out;
}

bool Mp4BoxParser::addTrack(const Mp4Track& track) {
    if (trackCount_ >= trackLimit_ || !isTrackComplete(track)) return false;
    tracks_[trackCount_++] = track;
    return true;
}

bool Mp4BoxParser::takeFreeSpace(int64_t size, int64_t& offset, int64_t& remainder) {
    auto best = freeSpace.end();
    for (auto it = freeSpace.begin(); it != freeSpace.end(); ++it) {
        if (it->size != size && it->size - 8 < size) continue;
        if (best == freeSpace.end() || it->size < best->size) best = it;
    }
    if (best == freeSpace.end()) return false;
    offset = best->start;
    best->start += size;
    best->size -= size;
    remainder = best->size;
    if (best->size == 0) freeSpace.erase(best);
    return true;
}

bool Mp4BoxParser::isAppendable() const {
    if (!fragmented) return false;
    return (!videoSeen || videoReserve) && (!audioSeen || audioReserve) &&
           (!dataSeen || dataReserve);
}

uint64_t Mp4BoxParser::getEditedDuration(const Mp4Track& t) const {
    uint64_t duration = t.mediaDuration;
    if (!t.editList) return duration;
    for (const EditList::Entry& e : t.editList->entries)
        if (e.mediaTime == -1) duration -= e.segmentDuration;
    return duration;
}

uint32_t Mp4BoxParser::getMemoryUsage() const {
    uint64_t total = 0;
    for (uint32_t i = 0; i < trackCount_; ++i)
        total += tracks_[i].memoryUsage();
    for (const MetadataTag& tag : tags)
        total += tag.memoryBytes();
    total += 8 * uint64_t{downloadRates.size()} + sizeof(Chapter) * uint64_t{chapters.size()};
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

// ---- helpers ----------------------------------------------------------------------------

void Mp4BoxParser::readVersionZero() {
    const auto version = readUInt(1);
    readUInt(3);
    if (version != 0) throw UnrecognizedBoxError(codes::kUnrecognizedBoxVersion);
}

uint32_t Mp4BoxParser::readEntryCount(bool allowZero) {
    const auto count = static_cast<uint32_t>(readUInt(4));
    if (count == 0 && !allowZero) throwParseError(codes::kInvalidEntryCount);
    return count;
}

bool Mp4BoxParser::scanForType(uint32_t type, const BoxHeader& range) {
    int64_t at = file_->getPosition();
    if (range.end - at < 8) return false;
    // Looks for the type field of a box that starts 4 bytes before it, a block at a time;
    // blocks overlap by 3 bytes so that no field is missed at a block's edge.
    unsigned char block[4096];
    while (range.end - at >= 4) {
        const auto want = static_cast<uint32_t>(std::min<int64_t>(sizeof block, range.end - at));
        const uint32_t got = file_->readAt(kMp4ReadOther, block, want, at);
        if (got < 4) break;
        for (uint32_t i = 0; i + 4 <= got; ++i) {
            const uint32_t field = uint32_t{block[i]} << 24 | uint32_t{block[i + 1]} << 16 |
                                   uint32_t{block[i + 2]} << 8 | block[i + 3];
            if (field == type) {
                seekTo(at + i - 4);
                return true;
            }
        }
        at += got - 3;
    }
    seekTo(range.end);
    return false;
}

std::string Mp4BoxParser::readCString(uint32_t limit) {
    std::string text;
    for (uint32_t i = 0; i < limit; ++i) {
        const auto c = static_cast<char>(readUInt(1));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

void Mp4BoxParser::printVerbose(const char* text) const {
    if (verbose) std::fputs(text, stdout);
}

void Mp4BoxParser::warn(int32_t code, const XoString& argument) {
    // A silent warning builds no message.
    if (!warningsAreErrors && !showWarnings) return;
    reportWarning(StreamParseError(code, argument));
}

void Mp4BoxParser::reportWarning(const StreamParseError& error) {
    ++reports_;
    if (warningsAreErrors) throw error;
    if (!showWarnings) return;
    XoUtf8String message = error.message.toUtf8();
    std::printf("Warning:\t%s\t%s\n\n", message.c_str(), file_->getPath().c_str());
}

void Mp4BoxParser::checkEntries(const BoxHeader& box, uint64_t count, uint64_t width) {
    const int64_t left = remaining(box);
    if (left < 0 || count * width > static_cast<uint64_t>(left))
        throwParseError(codes::kInvalidEntryCount);
}

int64_t Mp4BoxParser::remaining(const BoxHeader& box) const noexcept {
    return box.end - file_->getPosition();
}

int64_t Mp4BoxParser::sampleSizeLimit() {
    return std::min<int64_t>(file_->getSize(), settings_.maxSampleSize);
}

void Mp4BoxParser::seekTo(int64_t offset) {
    file_->seek(offset, 1);
}

} // namespace zym::mp4
