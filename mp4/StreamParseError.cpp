/*
 * Turns a stream error code into its message text and into the exception that carries both. The
 * texts sit in one packed array, catalogueText finds the entry for a code, and formatStreamError
 * puts the argument into it. The StreamParseError constructor runs that path first, so the base
 * class receives the finished message.
 */
#include "mp4/StreamParseError.h"

#include <boost/format.hpp>

#include <iterator>

namespace zym::streams {

namespace {

// Codes 0 to 31 at their own index, codes 100 to 123 from index 32 on.
const char* const kCatalogue[] = {
    "0\tSuccess.",
    "-1\tUnknown Error.",
    "-2\tInvalid file system path specified.",
    "-3\tFile not found.",
    "-4\tCannot open file.",
    "-5\tFile read error.",
    "-6\tCannot create corrected file.",
    "-7\tInvalid FLV signature.",
    "-8\tInvalid FLV data position.",
    "-9\tInvalid FLV message footer.",
    "-10\tUnrecognized msg type.",
    "-11\tFound backward timestamp.",
    "-12\tUnparsable data message.",
    "-13\tNo movie box in file.",
    "-14\tNo valid tracks in file.",
    "-15\tToo many tracks.  Max is 64",
    "-16\tOnly one sample type allowed per track.",
    "-17\tBox too large.",
    "-18\tTruncated box.",
    "-19\tDuplicate box.",
    "-20\tInvalid box version.",
    "-21\tInvalid movie timescale.",
    "-22\tInvalid number of data entries in box.",
    "-23\tInvalid sample size.",
    "-24\tInvalid chapter time.",
    "-25\tToo many tag boxes.  Max is 256",
    "-26\tFile appears to be FLV with wrong extension.",
    "-27\tUnsuported DRM scheme.",
    "-28\tError reading MP4 tables.",
    "-29\tFile contains unexpected movie fragments.",
    "-30\tFile contains out-of-order movie fragments.",
    "-31\tBad box hierarchy.  Found a track child box before track.",
    "-100\tMetadata duration is missing or incorrect",
    "-101\tcanSeekToEnd is false",
    "-102\tUnrecognized box: %s",
    "-103\tFound incomplete track.",
    "-104\tFound duplicate video track.  Ignoring...",
    "-105\tFound duplicate audio track.  Ignoring...",
    "-106\tFound duplicate data track.  Ignoring...",
    "-107\tTrack has unsupported sample type.",
    "-108\tInvalid video codec.",
    "-109\tInvalid audio codec.",
    "-110\tVideo may appear stalled due to lack of audio data.",
    "-111\tFile has unsupported metadata format.",
    "-112\tBox has extraneous bytes at end.",
    "-113\tVideo messages found but video flag not set.",
    "-114\tAudio messages found but audio flag not set.",
    "-115\tVideo flag set but no video messages found.",
    "-116\tAudio flag set but no messages but none found.",
    "-117\tFile is truncated.  Will only be partially playable.",
    "-118\tTrack contains unsupported edit list.",
    "-119\tMissing FLV metadata.",
    "-120\tBad NellyMoser Frequency.  Sample(s) skipped....",
    "-121\tInvalid Track Extends Box.",
    "-122\tTrack contains unsupported sample flags.",
    "-123\tUnrecognized box version: %s",
};

// 32 errors and 24 warnings make 56. A text added or dropped by mistake stops the build, but two
// texts in the wrong order do not.
static_assert(std::size(kCatalogue) == 56);

// The gap between the two ranges is closed by subtracting 68: code 100 lands on index 32, code 102
// on 34 and code 123 on 55. Negative codes and those in the gap fall through to the last line.
const char* catalogueText(int32_t code) {
    if (code >= 0 && code <= 31) return kCatalogue[code];
    if (code >= 100 && code <= 123) return kCatalogue[code - 68];
    return kCatalogue[kUnknownError];
}

} // namespace

XoString formatStreamError(int32_t code, const XoString& argument) {
    const char* text = catalogueText(code);
    // Without an argument the text bypasses the formatter, so a "%s" in it stays as it is and does
    // not raise an error for a missing value.
    if (argument.isEmpty()) return XoString(text);
    boost::format formatted(text);
    formatted % argument.toUtf8().c_str();
    return XoString(formatted.str().c_str());
}

// In the initialisers the name code means the parameter, which also sets the member. The message
// is formatted before the object exists, so an argument the text has no place for surfaces as the
// formatter's exception and not as a StreamParseError.
StreamParseError::StreamParseError(int32_t code, const XoString& argument)
    : XoException(formatStreamError(code, argument)), code(code) {}

// Defined here and not in the header, so that under the Itanium C++ ABI the vtable is emitted
// once, with this unit.
StreamParseError::~StreamParseError() = default;

} // namespace zym::streams
