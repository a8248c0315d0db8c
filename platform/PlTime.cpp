/*
 * Reads the system clocks and converts between seconds since 1970 and calendar fields. The local
 * conversions load the time zone first, the UTC ones need none, and makeTime turns either kind of
 * fields back into seconds.
 */
#include "platform/PlTime.h"

#include <time.h>

#include <mutex>

namespace {

void loadZone() {
    // localtime_r need not read the zone itself, so tzset runs once before the first local
    // conversion.
    static std::once_flag once;
    std::call_once(once, [] { tzset(); });
}

// mktime and timegm answer -1 both for a refusal and for 1969-12-31 23:59:59 UTC; a
// refusal leaves the week day untouched.
bool makeTime(time_t (*convert)(std::tm*), std::tm& fields, int64_t& seconds) {
    std::tm t = fields;
    t.tm_wday = -1;
    time_t r = convert(&t);
    // In UTC that last second of 1969 comes back with week day 3, a refusal with -1 still in
    // place.
    if (r == static_cast<time_t>(-1) && t.tm_wday == -1) return false;
    fields = t;
    seconds = static_cast<int64_t>(r);
    return true;
}

} // namespace

uint64_t plFileTimeNow() {
    constexpr uint64_t kEpochDelta = 11644473600ull; // seconds from 1601 to 1970
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // At the start of 1970 this gives 116,444,736,000,000,000.
    return (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ull +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}

double plCoarseNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t plMonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool plLocalTime(int64_t seconds, std::tm& out) {
    loadZone();
    time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, &out) != nullptr;
}

bool plUtcTime(int64_t seconds, std::tm& out) {
    time_t t = static_cast<time_t>(seconds);
    return gmtime_r(&t, &out) != nullptr;
}

bool plMakeLocalTime(std::tm& fields, int64_t& seconds) {
    loadZone();
    return makeTime(&mktime, fields, seconds);
}

bool plMakeUtcTime(std::tm& fields, int64_t& seconds) {
    return makeTime(&timegm, fields, seconds);
}
