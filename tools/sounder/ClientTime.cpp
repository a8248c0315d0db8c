/*
 * Converts between the system clock and local broken-down time, and supplies the millisecond count
 * and pause for waiting loops. toLocalTime does the calendar work and formatTime turns its result
 * into text, giving an empty string on failure. Wall time comes from system_clock and can jump;
 * clientMilliseconds uses steady_clock, so the two must not be mixed.
 */
#include "tools/sounder/ClientTime.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace sounder {

namespace {
constexpr double kFourYears = 126230400.0; // 1461 days
constexpr double kLargest = 2147483647.0;
// Beyond this the year no longer fits the broken-down time.
constexpr double kBound = 1e16;
} // namespace

double nowSeconds() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return static_cast<double>(ms / 1000) + static_cast<double>(ms % 1000) / 1000.0;
}

bool toLocalTime(double seconds, std::tm* out) {
    if (!out || std::isnan(seconds) || seconds > kBound || seconds < -kBound) return false;
    double count = 0;
    if (seconds < 0) {
        // Rounding up lands the value at or above 0: -1 takes one step to 126230399, in 1973, and
        // the year correction of -4 gives 1969.
        double steps = std::ceil(-seconds / kFourYears);
        count = -steps;
        seconds += steps * kFourYears;
    } else if (seconds > kLargest) {
        double steps = std::ceil((seconds - kLargest) / kFourYears);
        count = steps;
        seconds -= steps * kFourYears;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return false;
    *out = tm;
    out->tm_year += static_cast<int>(4 * count);
    return true;
}

std::string formatTime(double seconds, const char* format) {
    char buffer[128];
    buffer[0] = 0;
    std::tm tm{};
    if (toLocalTime(seconds, &tm)) {
        // A zero return leaves the buffer's contents unspecified, so it is emptied again.
        if (std::strftime(buffer, sizeof buffer, format ? format : "%c", &tm) == 0) buffer[0] = 0;
    }
    return buffer;
}

uint32_t clientMilliseconds() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    // The count wraps to 0 about every 24.9 days.
    return static_cast<uint32_t>(ms) & 0x7FFFFFFFu;
}

void clientPause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace sounder
