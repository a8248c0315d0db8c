/*
 * Turns each tag's timestamp into the wait after it, moving the clock forward only for later,
 * accepted tags.
 */
#include "tools/sounder/PublishPacing.h"

namespace sounder {

std::optional<uint32_t> PublishPacing::next(uint32_t timestamp) {
    if (timestamp <= clock) {
        if (clock - timestamp > timeoutMs) return std::nullopt;
        return 0u;
    }
    const uint32_t gap = timestamp - clock;
    if (gap > timeoutMs) return std::nullopt;
    clock = timestamp;
    return gap;
}

} // namespace sounder
