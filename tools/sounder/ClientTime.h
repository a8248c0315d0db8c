#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace sounder {

// Seconds since 1970-01-01 with a millisecond fraction.
double nowSeconds();

// Local broken-down time of seconds; values outside 0..2^31-1 are shifted by whole
// four-year periods before the conversion and the year corrected afterwards.
bool toLocalTime(double seconds, std::tm* out);

// strftime of the local time of seconds ("%c" when format is null) into 128 bytes; empty
// when the conversion fails or the text does not fit.
std::string formatTime(double seconds, const char* format = nullptr);

// The engine's millisecond clock: a monotonic 32-bit count with its top bit cleared.
uint32_t clientMilliseconds();

// The fixed pause of the engine's waiting loops (20 ms).
void clientPause();

} // namespace sounder
