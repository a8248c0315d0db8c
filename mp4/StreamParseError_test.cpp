/*
 * Checks the lookup of catalogue texts, the filling in of arguments, and the codes that the
 * exception subclasses carry. Expected texts are written out in full, so a shifted catalogue entry
 * shows up as a wrong message.
 */
#include "mp4/StreamParseError.h"

#include <gtest/gtest.h>

#include <exception>

using namespace zym::streams;

namespace {

// Goes through XoString both ways, so the comparison also covers the UTF-8 conversion of the
// argument.
std::string text(int32_t code, const char* argument = "") {
    return formatStreamError(code, XoString(argument)).toUtf8().c_str();
}

// Takes the ends of both ranges (0, 31, 100, 123) and their outer neighbours (32, 99, 124), where
// an index mistake would show first. Codes are positive although the texts print a minus, hence
// the -5 case.
TEST(StreamParseError, CatalogueTextsByCode) {
    const struct {
        int32_t code;
        const char* argument;
        const char* expected;
    } cases[] = {
        {0, "", "0\tSuccess."},
        {7, "", "-7\tInvalid FLV signature."},
        {31, "", "-31\tBad box hierarchy.  Found a track child box before track."},
        {100, "", "-100\tMetadata duration is missing or incorrect"},
        {116, "", "-116\tAudio flag set but no messages but none found."},
        {123, "", "-123\tUnrecognized box version: %s"},
        {102, "", "-102\tUnrecognized box: %s"},
        {102, "abcd", "-102\tUnrecognized box: abcd"},
        {123, "moov", "-123\tUnrecognized box version: moov"},
        // Outside the catalogue: the text of code 1.
        {32, "", "-1\tUnknown Error."},
        {99, "", "-1\tUnknown Error."},
        {124, "", "-1\tUnknown Error."},
        {-5, "", "-1\tUnknown Error."},
    };
    for (const auto& c : cases) {
        // Names the code in the failure output, since all the cases share one expectation.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(text(c.code, c.argument), c.expected);
    }
}

TEST(StreamParseError, AnArgumentWithoutAPlaceholderIsAStandardException) {
    EXPECT_THROW(formatStreamError(7, XoString("x")), std::exception);
}

TEST(StreamParseError, SubclassesCarryTheirCodesThroughTheBase) {
    try {
        // Caught by reference to the base, so code and message must both have been set by the base
        // constructor.
        throw NoTracksError();
    } catch (const StreamParseError& e) {
        EXPECT_EQ(e.code, 14);
        EXPECT_EQ(std::string(e.message.toUtf8().c_str()), "-14\tNo valid tracks in file.");
    }
    EXPECT_EQ(TruncatedStreamError().code, 117);
    EXPECT_EQ(BadSampleError().code, 120);
    EXPECT_EQ(UnrecognizedBoxError(123).code, 123);
}

} // namespace
