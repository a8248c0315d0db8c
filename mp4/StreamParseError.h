#pragma once
#include "core/XoException.h"
#include "core/XoString.h"

#include <cstdint>

namespace zym::streams {

// Codes of the stream error catalogue: 0 to 31 are errors, 100 to 123 conditions that
// are normally reported as warnings.
enum StreamErrorCode : int32_t {
    kSuccess = 0,
    kUnknownError = 1,
    kInvalidPath = 2,
    kFileNotFound = 3,
    kCannotOpenFile = 4,
    kFileReadError = 5,
    kCannotCreateCorrectedFile = 6,
    kInvalidFlvSignature = 7,
    kInvalidFlvDataPosition = 8,
    kInvalidFlvMessageFooter = 9,
    kUnrecognizedMessageType = 10,
    kBackwardTimestamp = 11,
    kUnparsableDataMessage = 12,
    kNoMovieBox = 13,
    kNoValidTracks = 14,
    kTooManyTracks = 15,
    kOneSampleTypePerTrack = 16,
    kBoxTooLarge = 17,
    kTruncatedBox = 18,
    kDuplicateBox = 19,
    kInvalidBoxVersion = 20,
    kInvalidMovieTimescale = 21,
    kInvalidEntryCount = 22,
    kInvalidSampleSize = 23,
    kInvalidChapterTime = 24,
    kTooManyTagBoxes = 25,
    kFlvWithWrongExtension = 26,
    kUnsupportedDrmScheme = 27,
    kTableReadError = 28,
    kUnexpectedFragments = 29,
    kOutOfOrderFragments = 30,
    kBadBoxHierarchy = 31,
    kMetadataDuration = 100,
    kCanSeekToEndFalse = 101,
    kUnrecognizedBox = 102,
    kIncompleteTrack = 103,
    kDuplicateVideoTrack = 104,
    kDuplicateAudioTrack = 105,
    kDuplicateDataTrack = 106,
    kUnsupportedSampleType = 107,
    kInvalidVideoCodec = 108,
    kInvalidAudioCodec = 109,
    kVideoStall = 110,
    kUnsupportedMetadata = 111,
    kExtraneousBytes = 112,
    kVideoFlagNotSet = 113,
    kAudioFlagNotSet = 114,
    kVideoFlagWithoutVideo = 115,
    kAudioFlagWithoutAudio = 116,
    kTruncatedFile = 117,
    kUnsupportedEditList = 118,
    kMissingFlvMetadata = 119,
    kBadNellyMoserFrequency = 120,
    kInvalidTrackExtends = 121,
    kUnsupportedSampleFlags = 122,
    kUnrecognizedBoxVersion = 123,
};

// The message of a code: the catalogue text, with the argument (UTF-8) in place of its
// "%s" when the argument is not empty. Only codes 102 and 123 take an argument; any
// other text given one makes the formatter throw a standard exception. A code outside
// the catalogue gives the text of code 1.
XoString formatStreamError(int32_t code, const XoString& argument = XoString());

// A failure or warning of the media file module and the checker, by catalogue code.
class StreamParseError : public XoException {
public:
    StreamParseError(int32_t code, const XoString& argument = XoString());
    StreamParseError(const StreamParseError& other) = default;
    StreamParseError& operator=(const StreamParseError& other) = default;
    ~StreamParseError() override;

    int32_t code;
};

// Throws StreamParseError with code.
[[noreturn]] inline void throwParseError(int32_t code) {
    throw StreamParseError(code);
}

class Mp4TrackError : public StreamParseError {
public:
    explicit Mp4TrackError(int32_t code) : StreamParseError(code) {}
};

// Raised with 102 or 123; the parser re-reports it as a warning naming the box.
class UnrecognizedBoxError : public StreamParseError {
public:
    explicit UnrecognizedBoxError(int32_t code) : StreamParseError(code) {}
};

class TruncatedStreamError : public StreamParseError {
public:
    TruncatedStreamError() : StreamParseError(kTruncatedFile) {}
};

class BadSampleError : public StreamParseError {
public:
    BadSampleError() : StreamParseError(kBadNellyMoserFrequency) {}
};

class NoTracksError : public StreamParseError {
public:
    NoTracksError() : StreamParseError(kNoValidTracks) {}
};

} // namespace zym::streams
