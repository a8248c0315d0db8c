#include "platform/PlErrorText.h"

#include <cstring>

namespace {

// strerror_r comes in two flavours: the GNU one returns the text, the XSI one
// fills the buffer and returns a status.
[[maybe_unused]] const char* pickText(const char* result, const char*) {
    return result;
}
[[maybe_unused]] const char* pickText(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}

} // namespace

std::string plErrorText(int code) {
    char buffer[256];
    buffer[0] = 0;
    const char* text = pickText(strerror_r(code, buffer, sizeof buffer), buffer);
    std::string result = text ? text : "";
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}
