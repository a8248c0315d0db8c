// Drives the connection layer's readers with arbitrary bytes: the first byte chooses what
// the rest is taken as (a stream-0 command, a command, data or audio message on a stream,
// or a shared-object message). Nothing is sent: the connection never opens its link.

#include "tools/sounder/engine/MavNetConnection.h"
#include "tools/sounder/engine/SharedObjectRecords.h"

#include <cstddef>
#include <cstdint>

using namespace sounder;

namespace {

struct Sink : INetConnectionSink, ISharedObjectSink {
    void onStatus(const char*, const char*, const char*, const char*) override {}
    void onCommand(const char*, const uint8_t*, size_t, IRetValue* ret) override {
        if (ret) ret->setError("error", nullptr, "d", nullptr);
    }
    void onSendMessage(const char*, const uint8_t*, size_t) override {}
    void onSync(const char*, const char*, const uint8_t*, size_t) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static Sink sink;
    MavNetConnection connection(&sink);
    connection.getSharedObject("room", 0, &sink);
    NetConnectionCore& core = connection.connectionCore();
    const uint8_t* rest = data + 1;
    size_t length = size - 1;
    switch (data[0] % 5) {
    case 0:
        core.dispatchCommand(rest, length);
        break;
    case 1:
        connection.onStreamMessage(1, 0, 20, rest, length);
        break;
    case 2:
        connection.onStreamMessage(1, 0, 18, rest, length);
        break;
    case 3:
        connection.onError(2, rest, length);
        break;
    default:
        // A use success first, so that the events are not skipped.
        static const uint8_t use[] = {0, 4, 'r', 'o', 'o', 'm', 0,  0, 0, 0, 0, 0,
                                      0, 0, 0,   0,   0,   0,   11, 0, 0, 0, 0};
        core.sharedObjects().receive(use, sizeof use, core.url().str());
        core.sharedObjects().receive(rest, length, core.url().str());
        break;
    }
    return 0;
}
