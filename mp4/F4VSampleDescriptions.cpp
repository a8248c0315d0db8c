/*
 * Maps codecs to handler names and entry types, fills stsd entries for new tracks and sorts data
 * messages into recorded and dropped ones. The three makers follow one path: they refuse unusable
 * input first, then take a slot, then fill that slot in place, so a refused call leaves the stsd
 * as it was. The filter decodes a message once, compares its name without regard to case and
 * either picks out sizes or XMP text or decides on recording. Nothing is kept between calls;
 * results go into the caller's stsd or the returned verdict.
 */
#include "mp4/F4VSampleDescriptions.h"

#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoThrowable.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

namespace zym::mp4 {

namespace {

// A null log is allowed and simply drops the text, so the makers can report without checking
// first.
void logError(IRecordingLog* log, const char* text) {
    if (log) log->log(kRecordingLogError, text);
}

// The view points into the string's own buffer and must not be used after that string is changed
// or destroyed.
std::string_view viewOf(const XoUtf8String& text) {
    return {text.c_str(), static_cast<size_t>(text.length())};
}

// The lengths are compared first, so "widt" or "widths" cannot pass for "width". Limiting the
// comparison to a.size() matters because a view need not end in a zero byte.
bool sameNoCase(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// A member read as a whole number: numbers truncated, booleans 0 or 1, strings as decimal
// text, 64-bit integers 0; false for other kinds.
bool readDimension(const XoAmfValue& v, int32_t& out) {
    switch (v.getType()) {
    case XoAmfValue::kNumber: {
        const double d = v.toDouble();
        // Converting a double outside the int32_t range is undefined in C++, so such values become
        // 0 but still count as read. The condition is written as a negation so that NaN, which
        // fails both comparisons, is caught as well.
        if (!(d > -2147483648.0 && d < 2147483648.0)) {
            out = 0;
            return true;
        }
        out = static_cast<int32_t>(d);
        return true;
    }
    case XoAmfValue::kBoolean:
        out = v.getBool() ? 1 : 0;
        return true;
    case XoAmfValue::kString: {
        // The copy supplies the closing zero byte that strtol relies on. "640" gives 640, and text
        // without leading digits gives 0 and still counts as read.
        const std::string text(v.getText());
        out = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
        return true;
    }
    case XoAmfValue::kInt64:
        out = 0;
        return true;
    default:
        return false;
    }
}

// Members of an object, ECMA array or AMF3 value (its members from the second on).
const XoDataArray* membersOf(const XoAmfValue& v, unsigned& first) {
    const uint8_t t = v.getType();
    // On this path first is left untouched, so callers may use it only when the result is not
    // null.
    if (t != XoAmfValue::kObject && t != XoAmfValue::kEcmaArray && t != XoAmfValue::kAmf3Container)
        return nullptr;
    first = t == XoAmfValue::kAmf3Container ? 1 : 0;
    return v.getDataArray();
}

} // namespace

const char* videoHandlerName(uint32_t codec) noexcept {
    switch (codec) {
    case kVideoAvc:
        return "MainConcept";
    case kVideoH263:
        return "Sorenson H263 Handler";
    case kVideoVp6:
    case kVideoVp6Alpha:
        return "On2";
    default:
        return nullptr;
    }
}

const char* audioHandlerName(uint32_t format) noexcept {
    switch (format) {
    case kSoundMp3:
        return "Mainconcept MP3 Sound Media Handler";
    case kSoundNellymoser:
    case kSoundNellymoser8kMono:
    case kSoundNellymoser16kMono:
        return "NellyMoser Handler";
    case kSoundSpeex:
        return "Speex Handler";
    case kSoundAac:
        return "Mainconcept MP4 Sound Media Handler";
    default:
        return nullptr;
    }
}

uint32_t videoEntryType(uint32_t codec) noexcept {
    switch (codec) {
    case kVideoAvc:
        return fourCc("avc1");
    case kVideoH263:
        return fourCc("H263");
    // Both VP6 variants share one entry type, so the type alone does not tell whether the track
    // has alpha.
    case kVideoVp6:
    case kVideoVp6Alpha:
        return fourCc("VP6F");
    default:
        return 0;
    }
}

// The 0 for an unlisted format is also what addAudioDescription uses to turn a codec down, so a
// new format has to be added here before it can be recorded.
uint32_t audioEntryType(uint32_t format) noexcept {
    switch (format) {
    case kSoundMp3:
        return fourCc(".mp3");
    case kSoundNellymoser:
    case kSoundNellymoser8kMono:
    case kSoundNellymoser16kMono:
        return fourCc("nmos");
    case kSoundSpeex:
        return fourCc("spex");
    case kSoundAac:
        return fourCc("mp4a");
    default:
        return 0;
    }
}

int addVideoDescription(Quillet_New::SampleDescriptionBox& stsd, uint32_t codec, uint16_t width,
                        uint16_t height, const uint8_t* avcRecord, uint32_t recordLength,
                        IRecordingLog* log) {
    const uint32_t type = videoEntryType(codec);
    if (type == 0) return -1;
    // A null record is accepted when its length is 0. The record is checked for AVC only, since
    // the other codecs never read it. All of this comes before takeVideoEntry, so that a refusal
    // does not use up a slot.
    if (codec == kVideoAvc && (recordLength > Quillet_New::AVCConfigurationBox::kMaxRecord ||
                               (recordLength > 0 && !avcRecord))) {
        logError(log, kAvcRecordTooLongText);
        return -1;
    }
    const int index = stsd.takeVideoEntry();
    if (index < 0) {
        logError(log, kStsdFullText);
        return -1;
    }
    Quillet_New::VideoSampleDescBox& e = stsd.video[static_cast<size_t>(index)];
    e.type = type;
    // Data reference indexes count from 1 in the MP4 format, so this names the first entry of the
    // track's data reference table.
    e.dataReferenceIndex = 1;
    e.width = width;
    e.height = height;
    // Codecs without an entry type were turned away above, so the last branch is reached only by
    // the two VP6 variants.
    e.setCompressorName(codec == kVideoAvc    ? "AVC Coding"
                        : codec == kVideoH263 ? "Sorenson H263"
                                              : "On2 Coding");
    e.avcCEnabled = codec == kVideoAvc;
    if (e.avcCEnabled) e.avcC.setData(recordLength, avcRecord);
    return index;
}

int addAudioDescription(Quillet_New::SampleDescriptionBox& stsd, uint32_t format,
                        const AudioParameters& parameters, const uint8_t* aacConfig,
                        uint32_t configLength, IRecordingLog* log) {
    const uint32_t type = audioEntryType(format);
    if (type == 0) return -1;
    // This is the same order as for video: an AAC configuration that is too long, or has a length
    // but no bytes, is refused before a slot is taken. Other formats ignore the configuration.
    if (format == kSoundAac && (configLength > Quillet_New::DecoderSpecificInfo::kLength ||
                                (configLength > 0 && !aacConfig))) {
        logError(log, kAacConfigTooLongText);
        return -1;
    }
    const int index = stsd.takeAudioEntry();
    if (index < 0) {
        logError(log, kStsdFullText);
        return -1;
    }
    Quillet_New::AudioSampleDescBox& e = stsd.audio[static_cast<size_t>(index)];
    e.type = type;
    e.dataReferenceIndex = 1;
    // Anything that is not the mono code is written as two channels, including codes that are
    // neither mono nor stereo.
    e.channelCount = parameters.channelCode == AudioParameters::kMono ? 1 : 2;
    e.sampleSize = static_cast<uint16_t>(parameters.sampleSizeCode);
    // 16.16; rates that do not fit are written as 0.
    e.sampleRate = parameters.sampleRate <= 0xFFFF ? parameters.sampleRate << 16 : 0;
    if (format == kSoundAac) {
        Quillet_New::ESDescriptor& es = e.esds.es;
        es.esId = 64;
        es.streamPriority = 16;
        // In an MPEG-4 decoder configuration 0x40 stands for MPEG-4 audio and stream type 5 for an
        // audio stream.
        es.decoderConfig.objectTypeIndication = 0x40;
        es.decoderConfig.streamType = 5;
        es.decoderConfig.bufferSizeDb = 1536;
        es.decoderConfig.maxBitrate = 0;
        es.decoderConfig.averageBitrate = 0;
        es.decoderConfig.specificInfo.setData(configLength, aacConfig);
        // Only AAC entries get an esds; for the other formats it stays as the entry had it.
        e.enableEsds();
    }
    return index;
}

int addDataDescription(Quillet_New::SampleDescriptionBox& stsd, bool amf3, IRecordingLog* log) {
    const int index = stsd.takeMetaEntry();
    if (index < 0) {
        logError(log, kStsdFullText);
        return -1;
    }
    Quillet_New::MetaSampleDescBox& e = stsd.meta[static_cast<size_t>(index)];
    e.type = amf3 ? fourCc("amf3") : fourCc("amf0");
    e.dataReferenceIndex = 1;
    return index;
}

DataMessageVerdict filterDataMessage(int type, const uint8_t* payload, size_t size,
                                     IRecordingLog* log) {
    DataMessageVerdict verdict;
    // The size limit exists because XoCommand takes an int, and a larger value would change in the
    // cast below. Whatever is turned away here gets the default verdict, which records nothing.
    if (!payload || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        (type != 18 && type != 15))
        return verdict;
    try {
        XoCommand command(type, payload, static_cast<int>(size), true);
        const XoAmfValue& nameValue = command.getName();
        if (nameValue.getType() != XoAmfValue::kString) return verdict;
        const std::string_view name = nameValue.getText();
        const bool hasArgument = command.getArgCount() > 0;
        // Without an argument this branch is skipped and the message runs on to the end, where it
        // is recorded like an unknown name. The same holds for onXMPData.
        if (sameNoCase(name, "onMetaData") && hasArgument) {
            unsigned first = 0;
            if (const XoDataArray* members = membersOf(command.getArg(0), first)) {
                // The loop has no early exit, so of two readable "width" members the later one
                // wins. Keeping the old flag in the expression means that a later member of an
                // unreadable kind does not cancel a value already found.
                for (unsigned i = first; i < static_cast<unsigned>(members->count()); ++i) {
                    const std::string_view member = viewOf(members->getName(i));
                    if (sameNoCase(member, "width"))
                        verdict.haveWidth =
                            readDimension(members->getValue(i), verdict.width) || verdict.haveWidth;
                    else if (sameNoCase(member, "height"))
                        verdict.haveHeight = readDimension(members->getValue(i), verdict.height) ||
                                             verdict.haveHeight;
                }
            }
            return verdict;
        }
        if (sameNoCase(name, "onXMPData") && hasArgument) {
            unsigned first = 0;
            if (const XoDataArray* members = membersOf(command.getArg(0), first)) {
                for (unsigned i = first; i < static_cast<unsigned>(members->count()); ++i) {
                    if (!sameNoCase(viewOf(members->getName(i)), "data")) continue;
                    const XoAmfValue& v = members->getValue(i);
                    // A "data" member that is not a string is passed over and the search goes on.
                    // Unlike the sizes, the first match ends it.
                    if (v.getType() != XoAmfValue::kString) continue;
                    verdict.haveXmp = true;
                    verdict.xmp.assign(v.getText());
                    break;
                }
            }
            return verdict;
        }
        if (sameNoCase(name, "onTextData")) {
            if (log) log->log(kRecordingLogNotice, kTextDataDroppedText);
            return verdict;
        }
        if (sameNoCase(name, "onImageData")) {
            if (log) log->log(kRecordingLogNotice, kImageDataDroppedText);
            return verdict;
        }
        // These names are dropped without a log line, with or without arguments.
        if (sameNoCase(name, "onStatus") || sameNoCase(name, "onPlayStatus")) return verdict;
        // Recording is the default for names not handled above, so onCuePoint, for instance, gets
        // here.
        verdict.record = true;
    } catch (const XoThrowable&) {
        // Decoding can fail after a size has been found, so the verdict is reset to keep half-read
        // results from the caller.
        verdict = DataMessageVerdict{};
    }
    return verdict;
}

} // namespace zym::mp4
