/*
 * Receives the events that both chunk streams of a connection raise, settles the key,
 * dropped-encryption and ping events itself and forwards the rest to the output, so that neither
 * stream has to call the other directly.
 */
#include "net/XoChunkEventRouter.h"

#include "net/XoChunkOutStream.h"

namespace {

// User Control event types (the first two bytes of the body).
constexpr uint8_t kPingRequest = 6;
constexpr uint8_t kPingResponse = 7;
constexpr uint32_t kPingLength = 6; // event type and the 4-byte timestamp

} // namespace

XoChunkEventRouter::XoChunkEventRouter(XoChunkInStream& input_, XoChunkOutStream& output_,
                                       XoChunkEventListener* listener_)
    : input(input_), output(output_), listener(listener_) {
    // The input holds a single callback, so this replaces one set earlier.
    input.setEventCallback(&XoChunkEventRouter::route, this);
    output.setEventCallback(&XoChunkEventRouter::route, this);
}

bool XoChunkEventRouter::route(void* user, int event, intptr_t a, intptr_t b) {
    return static_cast<XoChunkEventRouter*>(user)->onEvent(event, a, b);
}

bool XoChunkEventRouter::onEvent(int event, intptr_t a, intptr_t b) {
    switch (event) {
    case kChunkEventUserControl:
        onUserControl(reinterpret_cast<const XoMessage*>(a));
        return true;
    case kChunkEventInputKey:
        input.startDecryption(reinterpret_cast<const uint8_t*>(a));
        return true;
    case kChunkEventEncryptionDropped:
        input.setRejectApplication(true);
        if (listener) listener->onEncryptionDropped();
        return true;
    // The one event that both the listener and the output receive.
    case kChunkEventVersion:
        if (listener) listener->onPeerVersion(static_cast<int>(a));
        return output.onInputEvent(event, a, b);
    default:
        return output.onInputEvent(event, a, b);
    }
}

// Bodies under 6 bytes get no answer, which keeps body[5] in range. The timestamp is echoed
// untouched: 0, 6, 0x12, 0x34, 0x56, 0x78 is answered with 0, 7, 0x12, 0x34, 0x56, 0x78.
void XoChunkEventRouter::onUserControl(const XoMessage* message) {
    if (!message || message->getLength() < kPingLength) return;
    const uint8_t* body = message->getPayloadData();
    if (body[0] != 0 || body[1] != kPingRequest) return;
    uint8_t reply[kPingLength] = {0, kPingResponse, body[2], body[3], body[4], body[5]};
    output.sendUserControl(reply, kPingLength);
}
