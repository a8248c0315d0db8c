/*
 * Runs the link of one connection and sorts what arrives on it. The link delivers through the
 * LinkSink methods; commands go on to dispatchCommand(), which handles the connect answer and
 * "close" here and passes the others to the MessageHandler. connectedFlag is set from the connect
 * answer and cleared on closing. The destructor calls shutdown() if threads are still running.
 */
#include "tools/sounder/engine/NetConnectionCore.h"

#include "tools/sounder/ClientTime.h"
#include "tools/sounder/engine/HttpTunnel.h"
#include "tools/sounder/engine/SharedObjectRecords.h"

namespace sounder {

size_t readStatusParts(Amf0Stream& in, const char* const* names, size_t count, std::string* out,
                       bool skipNull) {
    if (skipNull && in.peek() == 5) in.readU8();
    Amf0Value value;
    if (in.remaining() == 0 || in.serialize(value) == Amf0Stream::kEnd) return 0;
    const Amf0Object* o = value.container();
    if (!o || (value.kind() != Amf0Value::Object && value.kind() != Amf0Value::TypedObject))
        return 0;
    // For names level, code, description and an object with level, code, details, two match and
    // the third part stays empty. The first mismatch ends the search, even if a later property
    // would fit.
    size_t matched = 0;
    for (; matched < count && matched < o->count(); ++matched) {
        if (std::string(o->nameAt(matched)) != names[matched]) break;
        out[matched] = o->valueAt(matched)->stringText();
    }
    return matched;
}

// Members are built in the order of their declaration, which must keep the tunnel before the
// transport that receives it, and the transport before the queue that uses its wake-up.
NetConnectionCore::NetConnectionCore(MessageHandler& handler, ITunnel* tunnel)
    : handler(handler), records(std::make_unique<SharedObjectRecords>()),
      ownTunnel(tunnel ? nullptr : std::make_unique<HttpTunnel>()),
      transport(*this, tunnel ? tunnel : ownTunnel.get()), commands(false, &transport.wakeUp()) {
    if (ownTunnel) ownTunnel->setLink(&transport);
    commands.attach(transport.writer(), 10);
}

NetConnectionCore::~NetConnectionCore() {
    if (!transport.threadsEnded()) shutdown();
}

int NetConnectionCore::open(const char* host, int port, int scheme) {
    if (transport.isRunning()) return 1;
    return transport.start(host, port, scheme);
}

void NetConnectionCore::onClosed() {
    // Cleared before the status goes out, so a sink that asks during the callback finds the
    // connection closed.
    connectedFlag = false;
    handler.onStatus("NetConnection.Connect.Closed", "status", nullptr, nullptr);
}

void NetConnectionCore::shutdown() {
    onClosed();
    transport.writer().markClosing(commands.channel());
    transport.stop();
    records->forget();
    while (!transport.otherThreadsEnded()) {
        transport.wake();
        clientPause();
    }
}

void NetConnectionCore::linkStatus(const char* code, const char* level, const char* description,
                                   const char* details) {
    handler.onStatus(code, level, description, details);
}

void NetConnectionCore::streamMessage(uint32_t streamId, uint32_t timestamp, uint8_t type,
                                      const uint8_t* bytes, uint32_t length) {
    handler.onStreamMessage(streamId, timestamp, type, bytes, length);
}

void NetConnectionCore::sharedObjectMessage(const RtmpPacket& p) {
    if (p.type() == RtmpPacket::SharedObject && p.length() > 0)
        handler.onSharedObjectMessage(p.timestamp(), p.type(), p.payload(), p.length());
}

void NetConnectionCore::commandMessage(const RtmpPacket& p) {
    dispatchCommand(p.payload(), p.length());
}

void NetConnectionCore::readStatusObject(Amf0Stream& in) {
    // The last name is there twice on purpose: with a repeated description the fourth match
    // replaces the third, so "first" and "second" give "second".
    static const char* const names[] = {"level", "code", "description", "description"};
    std::string parts[4];
    size_t n = readStatusParts(in, names, 4, parts, true);
    if (n == 4) parts[2] = parts[3];
    handler.onStatus(parts[1].c_str(), parts[0].c_str(), parts[2].c_str(), nullptr);
}

void NetConnectionCore::dispatchCommand(const uint8_t* bytes, size_t length) {
    Amf0Stream in(bytes, length);
    std::string name;
    if (!in.readString(name)) return;
    int64_t id = 0;
    // An id that is no integer counts as 0, and its value is stepped over to keep the reading in
    // place.
    if (!in.readInteger(id)) {
        id = 0;
        in.skipValue();
    }
    in.skipValue();
    if (in.error()) return;
    const uint8_t* rest = bytes + in.position();
    size_t restLength = length - in.position();
    // Id 1 belongs to the connect call. The flag is set before the status is passed on, so the
    // sink hears of success when connected() is already true. An "_error" reports its status too.
    if (id == 1) {
        connectedFlag = !equalsNoCase(name.c_str(), "_error");
        if (connectedFlag) transport.wake();
        readStatusObject(in);
        return;
    }
    if (equalsNoCase(name.c_str(), "_error"))
        handler.onError(id, rest, restLength);
    else if (equalsNoCase(name.c_str(), "_result"))
        handler.onResult(id, rest, restLength);
    else if (equalsNoCase(name.c_str(), "onStatus"))
        readStatusObject(in);
    else if (equalsNoCase(name.c_str(), "close"))
        shutdown();
    else
        handler.onCommand(name.c_str(), id, rest, restLength);
}

} // namespace sounder
