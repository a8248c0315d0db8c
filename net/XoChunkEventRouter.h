#pragma once
#include "net/XoChunkInStream.h"

#include <cstdint>

class XoChunkOutStream;

// What the owner of a connection's chunk streams hears of their events, beyond what the
// router settles between the two streams itself.
class XoChunkEventListener {
public:
    virtual ~XoChunkEventListener() = default;
    // The version byte the peer sent first, before the output side takes it.
    virtual void onPeerVersion(int version) {}
    // The handshake fell back to no encryption; the input refuses application messages
    // from now on.
    virtual void onEncryptionDropped() {}
};

// Routes the events of one connection's chunk streams (XoChunkEvent), as a connection
// endpoint does: a ping request gets its ping response, the input key that the output
// derives starts the input's decryption, dropped encryption makes the input refuse
// application messages, and every other event goes to the output. The router installs
// itself as the event callback of both streams and must outlive their use.
class XoChunkEventRouter {
public:
    // listener may be null.
    XoChunkEventRouter(XoChunkInStream& input, XoChunkOutStream& output,
                       XoChunkEventListener* listener = nullptr);
    XoChunkEventRouter(const XoChunkEventRouter&) = delete;
    XoChunkEventRouter& operator=(const XoChunkEventRouter&) = delete;

    // The event callback (XoChunkEventFn) with the router as user.
    static bool route(void* user, int event, intptr_t a, intptr_t b);
    bool onEvent(int event, intptr_t a, intptr_t b);

private:
    void onUserControl(const XoMessage* message);

    XoChunkInStream& input;
    XoChunkOutStream& output;
    XoChunkEventListener* listener;
};
