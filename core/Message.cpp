#include "core/Message.h"

#include <cstring>

namespace zym {

Message::Message() noexcept : mark(0), filterFlag(0) {
    std::memset(header, 0, sizeof header);
}

Message::~Message() = default;

int Message::getMediaClass() const noexcept {
    switch (getType()) {
    case kAudio:
        return kAudioClass;
    case kVideo:
        return kVideoClass;
    case kAmf3SharedObject:
    case kAmf0SharedObject:
        return kSharedClass;
    default:
        return kDataClass;
    }
}

uint32_t Message::getTimestamp() const {
    return getTimestamp(header);
}

} // namespace zym
