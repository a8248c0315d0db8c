#pragma once
#include "mp4/Mp4AmfWriter.h"

#include <cstdint>
#include <string_view>

namespace zym::mp4 {

class Mp4BoxParser;
struct Mp4Track;

// The AMF0 data messages made from a parsed file. Each builder appends one whole message
// body (name and value) to the writer.

// "onMetaData": the description of the file; durationMs is the play-back duration.
void buildOnMetaData(Mp4BoxParser& parser, uint64_t durationMs, Mp4AmfWriter& out);
// "onTextData" from one 3GPP timed-text sample of the track; never reads past size.
void buildOnTextData(const uint8_t* sample, uint32_t size, const Mp4Track& track,
                     Mp4AmfWriter& out);
// "onXMPData" with the text.
void buildOnXMPData(std::string_view xmp, Mp4AmfWriter& out);
// "|AdditionalHeader" from the protection record of the first complete track whose first
// description is "encv" or "enca"; false (nothing written) without one.
bool buildAdditionalHeader(Mp4BoxParser& parser, Mp4AmfWriter& out);

// The three letters of a packed ISO 639-2/T code, a grave accent read as a space.
void languageText(uint16_t packed, char (&out)[3]) noexcept;

} // namespace zym::mp4
