/*
 * Turns the caller's requests into encoded commands on the core's queue, and routes what the core
 * reports back to streams, shared objects, result handlers and the sink. One lock guards the lists
 * of streams and objects, the map from stream id to stream, the connect properties and the
 * handlers awaiting an answer. A second lock is held while a handler is being answered; where both
 * are needed, it is taken first. Connecting opens the link before the connect command is queued,
 * and teardown destroys streams and shared objects before the core they use.
 */
#include "tools/sounder/engine/MavNetConnection.h"

#include "tools/sounder/engine/Amf0Stream.h"
#include "tools/sounder/engine/ClientUrl.h"
#include "tools/sounder/engine/MavNetStream.h"
#include "tools/sounder/engine/NetCommand.h"
#include "tools/sounder/engine/SharedObjectRecords.h"

#include <algorithm>
#include <cstring>

namespace sounder {

namespace {

// The engine's answer to one server call.
class RetValue : public IRetValue {
public:
    // May be called several times; the bytes are appended. A call with null bytes still counts as
    // a result, an empty one.
    void setResult(const uint8_t* bytes, size_t length) override {
        if (bytes) result.insert(result.end(), bytes, bytes + length);
        hasResult = true;
    }
    // Keeps the texts in the order level, code, description, details, with null stored as an empty
    // text.
    void setError(const char* level, const char* code, const char* description,
                  const char* details) override {
        for (const char* t : {level, code, description, details})
            texts.emplace_back(t ? t : "");
    }
    bool hasResult = false;
    std::vector<uint8_t> result;
    std::vector<std::string> texts;
};

} // namespace

// The caller owns the connection and gives it back through releaseNetConnection. Without a sink
// none is made.
INetConnection* createNetConnection(INetConnectionSink* sink) {
    return sink ? new MavNetConnection(sink) : nullptr;
}

void releaseNetConnection(INetConnection* connection) {
    if (!connection) return;
    if (connection->isConnected()) connection->close();
    delete connection;
}

MavNetConnection::MavNetConnection(INetConnectionSink* sink, ITunnel* tunnel)
    : sink(sink), core(std::make_unique<NetConnectionCore>(*this, tunnel)) {}

// The order matters: the core's threads end first, then the streams and shared objects go, and the
// core last, since the shared objects hold a reference to it.
MavNetConnection::~MavNetConnection() {
    if (!core->link().threadsEnded()) core->shutdown();
    deleteAll();
    core.reset();
}

// The lists are emptied under the lock but destroyed after it is released, so no destructor runs
// with it held. The id map holds plain pointers and is cleared in the same step, so an incoming
// message cannot find a stream that is going away.
void MavNetConnection::deleteAll() {
    std::vector<std::unique_ptr<MavNetStream>> goingStreams;
    std::vector<std::unique_ptr<MavSharedObject>> goingObjects;
    {
        ClientLockGuard hold(lock);
        goingStreams.swap(streams);
        goingObjects.swap(sharedObjects);
        streamsById.clear();
    }
    goingStreams.clear();
    goingObjects.clear();
}

// True means the command was queued, not answered. The handler is borrowed and must stay valid
// until its answer has been delivered or forgetHandler has returned. Without a handler the
// transaction id stays 0, which asks for no answer.
bool MavNetConnection::call(const char* name, const uint8_t* args, size_t length,
                            OnResultHandler* handler) {
    ClientLockGuard hold(lock);
    if (!isConnected() || !name) return false;
    int64_t id = 0;
    if (handler) {
        {
            ClientLockGuard t(transactionLock);
            id = ++transactionCounter;
        }
        // Entered before the command is pushed, so even an immediate answer finds its handler.
        pending[id] = handler;
    }
    NetCommand c;
    c.setName(name);
    c.setTransactionId(static_cast<double>(id));
    if (args) c.setRawArguments(args, length);
    auto p = c.encodeCommand();
    if (!p) return false;
    p->setTimestamp(core->link().writer().baseTime());
    core->commandQueue().push(std::move(p));
    return true;
}

bool MavNetConnection::close() {
    {
        ClientLockGuard hold(lock);
        if (!isConnected()) return true;
    }
    // The lock is not held while the core waits: the reader may need it to finish.
    deleteAll();
    core->shutdown();
    return true;
}

// The result is true on every path, including a null url and a link that did not open, so it does
// not tell whether a connection was made.
bool MavNetConnection::connect(const char* url, const uint8_t* args, size_t length) {
    ClientLockGuard hold(lock);
    // Nothing either while a previous connect is still under way.
    if (isConnected() || !url || !core->link().threadsEnded()) return true;
    int scheme = RtmpClientLink::Rtmp;
    if (startsWithNoCase(url, "rtmpt:"))
        scheme = RtmpClientLink::Rtmpt;
    else if (startsWithNoCase(url, "rtmps:"))
        scheme = RtmpClientLink::Rtmps;
    ClientUrl parsed(url);
    const char* path = parsed.path().c_str();
    // Drops one leading slash: "/live" becomes "live", while a path without a slash is taken
    // whole.
    std::string app = *path == '/' ? path + 1 : path;
    uri = url;
    core->setUrl(url);
    if (core->open(parsed.host().c_str(), parsed.port(), scheme) != 1) return true;

    // Only when no property was set at all; the empty value makes setConnectProperty fill in
    // kVersion. That method takes the lock already held here, so the lock must be re-entrant.
    if (properties.empty()) setConnectProperty(kVersionProperty, "");
    NetCommand c;
    c.setName("connect");
    c.setTransactionId(1);
    c.addObjectProperty("app", textValue(app.c_str()));
    c.addObjectProperty("tcUrl", textValue(url));
    c.addObjectProperty("swfUrl", textValue(url));
    c.addObjectProperty("type", textValue("nonprivate"));
    for (const Property& p : properties)
        c.addObjectProperty(p.name.c_str(), textValue(p.value.c_str()));
    // A codec mask of 0 or less is left out of the command instead of being sent as a number.
    if (audioCodecs > 0) c.addObjectProperty("audioCodecs", numberValue(audioCodecs));
    if (videoCodecs > 0) c.addObjectProperty("videoCodecs", numberValue(videoCodecs));
    if (args) c.setRawArguments(args, length);
    if (auto p = c.encodeCommand()) {
        p->setTimestamp(core->link().writer().baseTime());
        core->commandQueue().push(std::move(p));
    }
    return true;
}

// Has to be called before connect, which reads the properties once. The exact name decides whether
// a value is replaced in place; a new name goes to the front, so setting a and then b sends b
// first.
bool MavNetConnection::setConnectProperty(const char* name, const char* value) {
    if (!name || !value) return false;
    ClientLockGuard hold(lock);
    std::string v = value;
    // A value "X" becomes "X (compatible; V)", V being kVersion; an empty one becomes "V
    // (compatible; V)".
    if (equalsNoCase(name, kVersionProperty)) {
        if (v.empty()) v = kVersion;
        v.append(" (compatible; ").append(kVersion).append(")");
    }
    for (Property& p : properties) {
        if (p.name == name) {
            p.value = v;
            return true;
        }
    }
    properties.insert(properties.begin(), Property{name, v});
    return true;
}

bool MavNetConnection::getUri(char* buffer, size_t& size) {
    ClientLockGuard hold(lock);
    if (!isConnected()) {
        size = 0;
        return false;
    }
    if (!buffer || size < uri.size() + 1) {
        size = uri.size() + 1;
        return false;
    }
    std::memcpy(buffer, uri.c_str(), uri.size() + 1);
    return true;
}

// The connection owns the stream; the pointer is good until deleteStream, close or the
// connection's end.
INetStream* MavNetConnection::createStream(INetStreamSink* streamSink) {
    MavNetStream* stream;
    {
        ClientLockGuard hold(lock);
        streams.push_back(std::make_unique<MavNetStream>(*this, streamSink));
        stream = streams.back().get();
    }
    // Called with the lock released. Until streamIdAssigned enters the stream in the map, no
    // incoming message reaches it.
    stream->requestId();
    return stream;
}

// The pointer is only compared, so an unknown one gives false. The stream is moved out and
// destroyed on return, after the lock has been released.
bool MavNetConnection::deleteStream(INetStream* stream) {
    std::unique_ptr<MavNetStream> going;
    {
        ClientLockGuard hold(lock);
        auto it = std::find_if(streams.begin(), streams.end(),
                               [&](const auto& s) { return s.get() == stream; });
        if (it == streams.end()) return false;
        // Goes through the whole map, since a stream may be entered under more than one id.
        for (auto byId = streamsById.begin(); byId != streamsById.end();)
            byId = byId->second == stream ? streamsById.erase(byId) : std::next(byId);
        going = std::move(*it);
        streams.erase(it);
    }
    return true;
}

ISharedObject* MavNetConnection::getSharedObject(const char* name, int persistent,
                                                 ISharedObjectSink* objectSink) {
    ClientLockGuard hold(lock);
    sharedObjects.push_back(std::make_unique<MavSharedObject>(*core, name, persistent, objectSink));
    return sharedObjects.back().get();
}

bool MavNetConnection::releaseSharedObject(ISharedObject* object) {
    ClientLockGuard hold(lock);
    auto it = std::find_if(sharedObjects.begin(), sharedObjects.end(),
                           [&](const auto& o) { return o.get() == object; });
    if (it == sharedObjects.end()) return false;
    // Unlike a stream, the shared object is destroyed with the lock held.
    sharedObjects.erase(it);
    return true;
}

void MavNetConnection::streamIdAssigned(MavNetStream* stream, uint32_t id) {
    ClientLockGuard hold(lock);
    streamsById[id] = stream;
}

// Taking answerLock first waits for an answer being delivered on another thread, so once this
// returns the handler can be destroyed. The order of the two locks matches onResult and onError;
// reversing it could deadlock.
void MavNetConnection::forgetHandler(OnResultHandler* handler) {
    ClientLockGuard answering(answerLock);
    ClientLockGuard hold(lock);
    for (auto it = pending.begin(); it != pending.end();)
        it = it->second == handler ? pending.erase(it) : std::next(it);
}

// The lock is held through the sink's callback, so another thread cannot delete the stream
// meanwhile. Messages for an unknown id or a stream without a sink are dropped.
void MavNetConnection::onStreamMessage(uint32_t streamId, uint32_t timestamp, uint8_t type,
                                       const uint8_t* bytes, size_t length) {
    ClientLockGuard hold(lock);
    auto it = streamsById.find(streamId);
    if (it == streamsById.end()) return;
    MavNetStream* stream = it->second;
    INetStreamSink* s = stream->sink();
    if (!s) return;
    if (type == RtmpPacket::Audio) {
        if (stream->receivesAudio()) s->onMessage(timestamp, type, bytes, length);
        return;
    }
    if (type == RtmpPacket::Video) {
        if (stream->receivesVideo()) s->onMessage(timestamp, type, bytes, length);
        return;
    }
    // Other types go to the sink as they are, whatever the stream's receive flags say.
    if (type != RtmpPacket::Data && type != RtmpPacket::Command) {
        s->onMessage(timestamp, type, bytes, length);
        return;
    }
    if (!stream->receivesData()) return;
    Amf0Stream in(bytes, length);
    std::string name;
    if (!in.readString(name)) return;
    if (equalsNoCase(name.c_str(), "onStatus") || equalsNoCase(name.c_str(), "_error")) {
        std::string parts[3]; // level, code, description
        if (type == RtmpPacket::Command) {
            // In a command, the transaction number and the command object stand between the name
            // and the status object.
            in.skipValue();
            in.skipValue();
            static const char* const names[] = {"level", "code", "description"};
            readStatusParts(in, names, 3, parts, true);
        } else {
            static const char* const names[] = {"code"};
            // A data message yields only the code, stored in the middle slot; level and
            // description stay empty.
            readStatusParts(in, names, 1, parts + 1, false);
        }
        // The parts are held level first, but the sink takes the code first.
        s->onStatus(parts[1].c_str(), parts[0].c_str(), parts[2].c_str(), nullptr);
        return;
    }
    // The sink gets the values after the name still encoded. "onMetaData" takes 13 bytes (marker,
    // two length bytes, ten characters), so the rest starts at 13.
    s->onData(name.c_str(), bytes + in.position(), length - in.position());
}

void MavNetConnection::onSharedObjectMessage(uint32_t, uint8_t, const uint8_t* bytes,
                                             size_t length) {
    core->sharedObjects().receive(bytes, length, core->url().str());
}

void MavNetConnection::onStatus(const char* code, const char* level, const char* description,
                                const char* details) {
    if (sink) sink->onStatus(code, level, description, details);
}

// The sink has to fill the answer before it returns, because the reply is built right after and
// the object is local. For transaction 0 it gets null and nothing is sent back.
void MavNetConnection::onCommand(const char* name, int64_t transaction, const uint8_t* bytes,
                                 size_t length) {
    RetValue ret;
    if (sink) sink->onCommand(name, bytes, length, transaction != 0 ? &ret : nullptr);
    if (transaction == 0) return;
    NetCommand c;
    c.setTransactionId(static_cast<double>(transaction));
    // A result wins over an error if the sink set both. If it set neither, an _error with four
    // empty texts goes out.
    if (ret.hasResult) {
        c.setName("_result");
        c.setRawArguments(ret.result.data(), ret.result.size());
    } else {
        c.setName("_error");
        // Guarantees the four entries read below. After repeated setError calls there are more,
        // and the first four count.
        ret.texts.resize(std::max<size_t>(ret.texts.size(), 4));
        c.addStatusObject(ret.texts[0].c_str(), ret.texts[1].c_str(), ret.texts[2].c_str(),
                          ret.texts[3].c_str());
    }
    if (auto p = c.encodeCommand()) {
        p->setTimestamp(core->link().writer().baseTime());
        core->commandQueue().push(std::move(p));
    }
}

// The entry is removed before the handler runs, so a repeated answer finds nothing. Only
// answerLock is held during the callback, which keeps forgetHandler on another thread waiting
// until it ends.
void MavNetConnection::onResult(int64_t transaction, const uint8_t* bytes, size_t length) {
    ClientLockGuard answering(answerLock);
    OnResultHandler* handler = nullptr;
    {
        ClientLockGuard hold(lock);
        auto it = pending.find(transaction);
        if (it == pending.end()) return;
        handler = it->second;
        pending.erase(it);
    }
    handler->onResult(bytes, length);
}

// Hands over the handler in the same way as onResult, then picks the status texts out of the
// encoded values.
void MavNetConnection::onError(int64_t transaction, const uint8_t* bytes, size_t length) {
    ClientLockGuard answering(answerLock);
    OnResultHandler* handler = nullptr;
    {
        ClientLockGuard hold(lock);
        auto it = pending.find(transaction);
        if (it == pending.end()) return;
        handler = it->second;
        pending.erase(it);
    }
    static const char* const names[] = {"level", "code", "description"};
    std::string parts[3];
    Amf0Stream in(bytes, length);
    readStatusParts(in, names, 3, parts, false);
    handler->onStatus(parts[1].c_str(), parts[0].c_str(), parts[2].c_str());
}

} // namespace sounder
