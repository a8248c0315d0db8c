// The box parser's readers of the boxes that describe a file rather than its samples:
// the ilst metadata list, the asset tags, chpl, pdin, the XMP uuid box and the content
// protection boxes. Every text and data value is bounded by its box and by the caps of
// the parser.

#include "mp4/Mp4BoxParser.h"

#include <algorithm>

namespace zym::mp4 {

using zym::streams::throwParseError;
using zym::streams::UnrecognizedBoxError;
namespace codes = zym::streams;

namespace {

// The XMP packet's extended type BE7ACFCB-97A9-42E8-9C71-999491E3AFAC.
constexpr uint64_t kXmpHigh = 0xBE7ACFCB97A942E8ull;
// The two halves hold the id in big-endian order, as the file stores it, so readUuid can compare
// two 8-byte reads instead of 16 single bytes.
constexpr uint64_t kXmpLow = 0x9C71999491E3AFACull;

} // namespace

// Values from ilst and asset tags share this list and its cap. The check comes before the push, so
// exactly kMaxTags are accepted and the next one ends the parse.
void Mp4BoxParser::addTag(MetadataTag&& tag) {
    if (tags.size() >= kMaxTags) throwParseError(codes::kTooManyTagBoxes);
    tags.push_back(std::move(tag));
}

// Reads one string, limited by the cap and by what is left of the box. Calls can follow one
// another for strings stored in a row. At the end of the box, or past it, the limit is 0.
std::string Mp4BoxParser::readBoxText(const BoxHeader& box, uint32_t limit) {
    const int64_t left = std::max<int64_t>(remaining(box), 0);
    return readCString(static_cast<uint32_t>(std::min<int64_t>(left, limit)));
}

void Mp4BoxParser::readIlst(const BoxHeader& box) {
    while (remaining(box) >= 8) {
        const int64_t start = file_->getPosition();
        // Looks at the size first and then goes back, so that readBoxHeader sees the whole header.
        // A size of 0 is refused here before it could be taken as running to the end of the list.
        if (readUInt(4) == 0) throwParseError(codes::kInvalidEntryCount);
        seekTo(start);
        const BoxHeader item = readBoxHeader(box);
        if (item.type != fourCc("free") && item.type != fourCc("skip")) {
            // An item may hold several atoms, and each data atom gives a tag of its own. Fewer
            // than 8 bytes left cannot hold a header and are skipped by the seek below.
            while (remaining(item) >= 8)
                readIlstValue(item);
        }
        seekTo(item.end);
    }
}

void Mp4BoxParser::readIlstValue(const BoxHeader& item) {
    const BoxHeader atom = readBoxHeader(item);
    // A data atom starts with 8 bytes, the type and the locale. Shorter ones and atoms of other
    // types give no tag, but the seek still moves past them so that the caller's loop advances.
    if (atom.type != fourCc("data") || remaining(atom) < 8) {
        seekTo(atom.end);
        return;
    }
    MetadataTag tag;
    tag.boxType = item.type;
    tag.dataType = static_cast<uint32_t>(readUInt(4));
    // These two are read as text whatever type the file states.
    if (item.type == fourCc("purl") || item.type == fourCc("egid")) tag.dataType = 1;
    // The bytes 0 0 0 3 0 10 0 0 of a trkn are four values, 0, 3, 10 and 0. Other items use 4-byte
    // integers.
    const int64_t width = item.type == fourCc("trkn") || item.type == fourCc("disk") ? 2 : 4;
    file_->seek(4, 0); // locale
    int64_t left = std::max<int64_t>(remaining(atom), 0);
    switch (tag.dataType) {
    case 0:
    case MetadataTag::kInteger: {
        // Rounded up, so that a short tail still gives a value: 6 bytes at width 4 make (6 + 3) /
        // 4 = 2 values, the second read from 2 bytes. The cap also bounds the reserve.
        const int64_t count = std::min<int64_t>((left + width - 1) / width, kMaxTagIntegers);
        tag.integers.reserve(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
            const int64_t n = std::min(width, left);
            tag.integers.push_back(static_cast<uint32_t>(readUInt(static_cast<int>(n))));
            left -= n;
        }
        break;
    }
    case MetadataTag::kText:
        tag.text = readCString(static_cast<uint32_t>(std::min<int64_t>(left, kMaxTextBytes)));
        break;
    case MetadataTag::kImageJpeg:
    case MetadataTag::kImagePng: {
        const auto n = static_cast<uint32_t>(std::min<int64_t>(left, kMaxDataBytes));
        // The images of one file together keep at most the cap; later ones stay empty.
        if (imageBytes_ + n <= kMaxDataBytes) {
            imageBytes_ += n;
            tag.binary.resize(n);
            if (n > 0) file_->read(tag.binary.data(), n);
        }
        break;
    }
    default:
        break;
    }
    // A tag of another data type, or an image past the cap, is still stored with its box and data
    // type but without a value. The seek then passes whatever the switch left unread.
    addTag(std::move(tag));
    seekTo(atom.end);
}

void Mp4BoxParser::readAssetTag(const BoxHeader& box) {
    // Version, flags and language take 6 bytes, so a box with 5 or fewer is cut short. With
    // exactly 6 the text is empty.
    if (remaining(box) <= 5) throwParseError(codes::kTruncatedBox);
    readVersionZero();
    MetadataTag tag;
    tag.boxType = box.type;
    tag.dataType = MetadataTag::kText;
    tag.language = static_cast<uint16_t>(readUInt(2));
    tag.text = readBoxText(box, kMaxTextBytes);
    addTag(std::move(tag));
}

void Mp4BoxParser::readChpl(const BoxHeader& box) {
    if (!chapters.empty()) throwParseError(codes::kDuplicateBox);
    const auto version = readUInt(1);
    readUInt(3);
    // Skips up to the first chapter, including the count byte. The count is not used: the loop
    // below runs by the bytes left in the box.
    if (version == 0)
        file_->seek(1, 0);
    else if (version == 1)
        file_->seek(5, 0);
    else
        throw UnrecognizedBoxError(codes::kUnrecognizedBoxVersion);
    // A chapter needs at least 9 bytes, 8 for the start time and 1 for the title length. Chapters
    // past the cap are left out without an error.
    while (remaining(box) >= 9 && chapters.size() < kMaxChapters) {
        Chapter chapter;
        chapter.startTime = readUInt(8);
        const auto length = static_cast<uint32_t>(
            std::min<int64_t>(readUInt(1), std::max<int64_t>(remaining(box), 0)));
        if (length > 0) file_->read(chapter.title, length);
        // The length comes from one byte, so the terminator lands at index 255 at the latest and
        // the title needs room for 256 characters.
        chapter.title[length] = 0;
        chapters.push_back(chapter);
    }
}

void Mp4BoxParser::readPdin(const BoxHeader& box) {
    if (!downloadRates.empty()) throwParseError(codes::kDuplicateBox);
    readVersionZero();
    const int64_t left = remaining(box);
    // Data that is not made of whole 8-byte pairs is ignored without an error, for example 7
    // bytes. Zero bytes pass this test and are refused on the next line.
    if (left < 0 || left % 8 != 0) return;
    if (left == 0) throwParseError(codes::kInvalidEntryCount);
    downloadRates.reserve(static_cast<size_t>(left / 8));
    while (remaining(box) >= 8) {
        DownloadRate rate;
        rate.rate = static_cast<uint32_t>(readUInt(4));
        rate.initialDelay = static_cast<uint32_t>(readUInt(4));
        downloadRates.push_back(rate);
    }
}

void Mp4BoxParser::readUuid(const BoxHeader& box) {
    if (remaining(box) < 16) return;
    const uint64_t high = readUInt(8);
    const uint64_t low = readUInt(8);
    if (high != kXmpHigh || low != kXmpLow) return;
    // The packet runs to the box's end; one that is larger than the cap is not kept.
    const int64_t size = remaining(box);
    if (size <= 0) return;
    // Also drops a packet kept from an earlier XMP box, so the last box decides.
    if (size > kMaxDataBytes) {
        xmpPacket.clear();
        return;
    }
    // One zero byte is added so that the packet can be used as a C string; the stored size is
    // therefore the packet's length plus one.
    xmpPacket.assign(static_cast<size_t>(size) + 1, 0);
    file_->read(xmpPacket.data(), size);
}

void Mp4BoxParser::readProtectionBox(const BoxHeader& box) {
    // A field that still has its initial value counts as not given yet, so each case passes its
    // own test for a stored value before it writes.
    const auto duplicate = [](bool stored) {
        if (stored) throwParseError(codes::kDuplicateBox);
    };
    switch (box.type) {
    case fourCc("frma"): {
        ProtectionInfo& p = requireTrack().protection;
        duplicate(p.originalFormat != 0);
        p.originalFormat = static_cast<uint32_t>(readUInt(4));
        break;
    }
    case fourCc("schm"):
        // Steps over version and flags to the scheme type. Any scheme but adkm ends the parse.
        file_->seek(4, 0);
        if (readUInt(4) != fourCc("adkm")) throwParseError(codes::kUnsupportedDrmScheme);
        break;
    case fourCc("adkm"):
    case fourCc("akey"):
        // Neither box has fields of its own to keep, so only version and flags are skipped before
        // the children are parsed.
        file_->seek(4, 0);
        parseChildren(box);
        break;
    case fourCc("ahdr"): {
        ProtectionInfo& p = requireTrack().protection;
        duplicate(p.headerVersion != 0);
        // Version and flags are read apart because both are kept: 0x02000005 gives version 2 and
        // flags 5.
        p.headerVersion = static_cast<uint8_t>(readUInt(1));
        p.headerFlags = static_cast<uint32_t>(readUInt(3));
        parseChildren(box);
        break;
    }
    case fourCc("aprm"): {
        ProtectionInfo& p = requireTrack().protection;
        duplicate(p.parameterVersion != 0);
        p.parameterVersion = static_cast<uint8_t>(readUInt(1));
        file_->seek(3, 0);
        parseChildren(box);
        break;
    }
    case fourCc("aeib"): {
        ProtectionInfo& p = requireTrack().protection;
        duplicate(p.keyLength != 0);
        file_->seek(4, 0);
        // The text has to be read first, since the key length is the byte right after its
        // terminator.
        p.encryptionAlgorithm = readBoxText(box, kMaxTextBytes);
        p.keyLength = static_cast<uint8_t>(readUInt(1));
        break;
    }
    case fourCc("aps "): {
        ProtectionInfo& p = requireTrack().protection;
        duplicate(!p.license.empty());
        // Four strings in a row, each starting where the one before ended, so the order of these
        // calls is the layout of the box.
        p.license = readBoxText(box, kMaxTextBytes);
        p.policy = readBoxText(box, kMaxTextBytes);
        p.edcData = readBoxText(box, kMaxTextBytes);
        p.domain = readBoxText(box, kMaxTextBytes);
        break;
    }
    case fourCc("asig"): {
        ProtectionInfo& p = requireTrack().protection;
        duplicate(!p.signatureFormat.empty());
        p.signatureFormat = readBoxText(box, kMaxTextBytes);
        p.signature = readBoxText(box, kMaxTextBytes);
        break;
    }
    default: { // adaf
        ProtectionInfo& p = requireTrack().protection;
        duplicate(p.selectiveEncryption);
        // After version and flags come the selective flag, one skipped byte and the length of the
        // IV: the bytes 1, 0, 16 give true and 16.
        file_->seek(4, 0);
        p.selectiveEncryption = readUInt(1) != 0;
        file_->seek(1, 0);
        p.ivLength = static_cast<uint8_t>(readUInt(1));
        break;
    }
    }
}

} // namespace zym::mp4
