#include "core/SingleMessage.h"

#include "core/XoCoreGlobals.h"

namespace zym {

SingleMessage::SingleMessage()
    : poolNext(nullptr), flagC(0), lock(xoNextMessageMutex()), flagD(0) {}

SingleMessage::~SingleMessage() = default;

uint8_t SingleMessage::firstPayloadByte() const noexcept {
    return payload && payload->getLength() > 0 ? payload->getData()[0] : 0;
}

bool SingleMessage::isKeyFrame() const {
    return getType() == kVideo && (firstPayloadByte() & 0xf0) == 0x10;
}

bool SingleMessage::hasNoVideo() const {
    return getType() != kVideo || (firstPayloadByte() & 0xf0) == 0x50;
}

bool SingleMessage::isDisposableFrame() const {
    return getType() == kVideo && (firstPayloadByte() & 0xf0) == 0x30;
}

uint64_t SingleMessage::countByType(TypeCounters& counters) const {
    unsigned index = header[0] & kCounterMask;
    if (index >= counters.size()) return 0;
    return ++counters[index];
}

} // namespace zym
