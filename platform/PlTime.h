#pragma once
#include <cstdint>
#include <ctime>

// Clocks and calendar conversion of the system.

// Wall-clock time as 100-ns units since 1601-01-01 00:00 UTC.
uint64_t plFileTimeNow();

// Wall-clock seconds since 1970 from the cheap clock that advances once per system tick
// (a few milliseconds): for timestamps of whole seconds.
double plCoarseNow();

// Milliseconds of a monotonic clock that counts from system start.
uint64_t plMonotonicMs();

// Breaks seconds since 1970 into local or UTC calendar fields; false when refused.
bool plLocalTime(int64_t seconds, std::tm& out);
bool plUtcTime(int64_t seconds, std::tm& out);

// Converts local or UTC calendar fields to seconds since 1970. The fields are normalised
// in place (day 32 becomes the first of the next month); a negative daylight-saving flag
// lets the system decide. False, with the fields unchanged, when the system refuses them.
bool plMakeLocalTime(std::tm& fields, int64_t& seconds);
bool plMakeUtcTime(std::tm& fields, int64_t& seconds);
