/*
 * Turns stream calls such as play, publish, pause and media writes into RTMP packets on a channel
 * of the stream's own. MavNetStream holds the id given by the server and keeps a play or publish
 * made before it, while NetStreamState keeps the idle, playing or publishing state and the queue.
 * requestId() sends createStream, StreamCreate receives the answer, and created() stores the id
 * and sends the kept packet. Locks nest from the stream's to the state's to timeLock. ClientLock
 * has to be re-entrant, because startPublish() calls send() and close() with the lock held.
 */
#include "tools/sounder/engine/MavNetStream.h"

#include "tools/sounder/ClientTime.h"
#include "tools/sounder/engine/Amf0Stream.h"
#include "tools/sounder/engine/MavNetConnection.h"
#include "tools/sounder/engine/NetConnectionCore.h"

namespace sounder {

namespace {

// A command on a stream: name, 0, null, then the arguments.
std::unique_ptr<RtmpPacket> streamCommand(const char* name, std::initializer_list<Amf0Value> args) {
    NetCommand c;
    c.setName(name);
    for (const Amf0Value& a : args)
        c.addArgument(a);
    // Null when the encoded command is longer than RtmpPacket::kMaxLength; send(), startPlay() and
    // startPublish() test for that.
    return c.encodeCommand();
}

} // namespace

NetStreamState::NetStreamState(NetConnectionCore& core)
    : core(core), queue(true, &core.link().wakeUp()) {
    queue.attach(core.link().writer(), 10);
}

NetStreamState::~NetStreamState() {
    // The channel is marked first, so the closeStream that close() queues on it cannot be counted
    // on to go out. deleteStream therefore takes the connection's command queue.
    core.link().writer().markClosing(queue.channel());
    close();
    if (streamId < 0) return;
    NetCommand d;
    d.setName("deleteStream");
    d.addArgument(numberValue(static_cast<double>(streamId)));
    if (auto p = d.encodeCommand()) {
        p->setTimestamp(clientMilliseconds());
        core.commandQueue().push(std::move(p));
    }
}

void NetStreamState::setStreamId(uint32_t id) {
    ClientLockGuard hold(lock);
    streamId = id;
    queue.setStreamId(id);
}

bool NetStreamState::send(std::unique_ptr<RtmpPacket> packet, uint32_t timestamp) {
    if (!packet) return false;
    ClientLockGuard hold(lock);
    if (current == Publishing) {
        ClientLockGuard t(timeLock);
        // While publishing, stream time advances only here, so time() gives the moment of the
        // latest send and not the present one. A publish started at 100.0 with a packet at 102.5
        // gives 2.5.
        streamTime = nowSeconds() - publishStart;
    }
    packet->setStreamId(static_cast<uint32_t>(streamId < 0 ? 0 : streamId));
    // Stream time is 0-based; the writer takes its base time off every timestamp.
    packet->setTimestamp(timestamp + core.link().writer().baseTime());
    queue.push(std::move(packet));
    return true;
}

bool NetStreamState::startPublish(std::unique_ptr<RtmpPacket> packet) {
    ClientLockGuard hold(lock);
    // A playing stream is closed and the call refused, so a repeated publish then finds it idle
    // and succeeds. Publishing again while publishing is accepted and restarts the time.
    if (!packet || current == Playing) {
        close();
        return false;
    }
    current = Publishing;
    paused = false;
    {
        // Set before send() below, which already works out streamTime from publishStart.
        ClientLockGuard t(timeLock);
        publishStart = nowSeconds();
        streamTime = 0;
    }
    return send(std::move(packet), 0);
}

bool NetStreamState::startPlay(std::unique_ptr<RtmpPacket> packet) {
    ClientLockGuard hold(lock);
    if (!packet || current == Publishing) {
        close();
        return false;
    }
    {
        ClientLockGuard t(timeLock);
        streamTime = 0;
    }
    current = Playing;
    paused = false;
    return send(std::move(packet), 0);
}

void NetStreamState::close() {
    ClientLockGuard hold(lock);
    // An idle stream sends nothing, so closing twice gives one closeStream.
    if (current == Playing || current == Publishing) {
        if (auto p = streamCommand("closeStream", {})) {
            p->setStreamId(static_cast<uint32_t>(streamId < 0 ? 0 : streamId));
            p->setTimestamp(clientMilliseconds());
            queue.push(std::move(p));
        }
    }
    {
        ClientLockGuard t(timeLock);
        streamTime = 0;
    }
    paused = false;
    current = Idle;
}

void NetStreamState::setBufferLength(uint32_t ms) {
    ClientLockGuard hold(lock);
    // An idle stream does not even store the length, so the same value set again after play has
    // started is still sent.
    if (current == Idle || ms == bufferMs) return;
    bufferMs = ms;
    // Event type 3 in two bytes, then the stream id and the milliseconds in four each, high byte
    // first. Stream 1 with 3000 ms gives 0 3, 0 0 0 1, 0 0 0x0B 0xB8.
    uint8_t b[10] = {0, 3};
    RtmpPacket::put32(b + 2, static_cast<uint32_t>(streamId < 0 ? 0 : streamId));
    RtmpPacket::put32(b + 6, ms);
    core.link().writer().sendUserControl(b, sizeof b);
    // The event went to the writer directly and not through the queue, so the link is woken here.
    core.link().wake();
}

uint32_t NetStreamState::bufferLength() {
    ClientLockGuard hold(lock);
    return bufferMs;
}

double NetStreamState::time() {
    ClientLockGuard t(timeLock);
    return streamTime;
}

NetStreamState::State NetStreamState::state() {
    ClientLockGuard hold(lock);
    return current;
}

void NetStreamState::setPaused(bool flag) {
    ClientLockGuard hold(lock);
    paused = flag;
}

void StreamCreate::onResult(const uint8_t* bytes, size_t length) {
    // The sink hears of the stream before created() runs, so StreamCreated is reported before a
    // kept play or publish leaves.
    if (INetStreamSink* s = stream.sink()) s->onStatus("Success", "status", "StreamCreated", "");
    stream.created(bytes, length);
}

void StreamCreate::onStatus(const char* code, const char* level, const char* description) {
    // An error answer ends here: the stream gets no id, and a kept packet stays unsent.
    if (INetStreamSink* s = stream.sink()) s->onStatus(code, level, description, "");
}

MavNetStream::MavNetStream(MavNetConnection& connection, INetStreamSink* sink)
    : connection(connection), state(std::make_unique<NetStreamState>(connection.connectionCore())),
      streamSink(sink), creating(std::make_unique<StreamCreate>(*this)) {}

void MavNetStream::requestId() {
    connection.call("createStream", nullptr, 0, creating.get());
}

MavNetStream::~MavNetStream() {
    // Must come before the lock. Forgetting the handler waits for an answer in progress, and that
    // answer takes this lock in created(), so the other order could deadlock.
    connection.forgetHandler(creating.get());
    ClientLockGuard hold(lock);
    pending.reset();
    state.reset(); // closes the stream and sends deleteStream
}

void MavNetStream::created(const uint8_t* bytes, size_t length) {
    Amf0Stream in(bytes, length);
    int64_t id = -1;
    // An unreadable or out-of-range id leaves the stream as it was, without an id.
    if (!in.readInteger(id) || id < 0 || id > 0xFFFFFF) return;
    // Entered before the stream's lock is taken: the connection's lock comes first wherever
    // both are held (a sink called under the connection's lock may play or publish).
    connection.streamIdAssigned(this, static_cast<uint32_t>(id));
    ClientLockGuard hold(lock);
    streamId = id;
    state->setStreamId(static_cast<uint32_t>(id));
    // The state has its id by now, which matters because NetStreamState::send() stamps it on the
    // packet.
    if (pending) {
        if (pendingPublish)
            state->startPublish(std::move(pending));
        else
            state->startPlay(std::move(pending));
    }
}

bool MavNetStream::closeStream() {
    ClientLockGuard hold(lock);
    if (streamId >= 0) state->close();
    return true;
}

bool MavNetStream::publish(const char* name, const char* type) {
    if (!name || !*name) return false;
    ClientLockGuard hold(lock);
    auto p = streamCommand("publish", {textValue(name), textValue(type)});
    if (streamId >= 0) return state->startPublish(std::move(p));
    // One request is kept at most: play() and then publish() before the id arrives sends just the
    // publish.
    pending = std::move(p);
    pendingPublish = true;
    return true;
}

bool MavNetStream::unpublish() {
    ClientLockGuard hold(lock);
    if (streamId < 0) return false;
    return state->startPublish(streamCommand("publish", {booleanValue(false)}));
}

bool MavNetStream::play(const char* name, double start, double duration, bool reset, bool second) {
    if (!name || !*name) return false;
    ClientLockGuard hold(lock);
    // Two switches in one number: reset adds 1 and second adds 2, so both together give 3.
    double flags = (reset ? 1 : 0) + (second ? 2 : 0);
    auto p = streamCommand(
        "play", {textValue(name), numberValue(start), numberValue(duration), numberValue(flags)});
    if (streamId >= 0) return state->startPlay(std::move(p));
    pending = std::move(p);
    pendingPublish = false;
    return true;
}

bool MavNetStream::seek(double time) {
    if (streamId < 0 || state->state() != NetStreamState::Playing) return false;
    return state->send(streamCommand("seek", {numberValue(time)}), 0);
}

bool MavNetStream::pause(bool flag) {
    ClientLockGuard hold(lock);
    if (streamId < 0 || state->state() == NetStreamState::Publishing) return false;
    state->setPaused(flag);
    return state->send(streamCommand("pause", {booleanValue(flag), numberValue(getTime())}), 0);
}

// The flag is stored before the checks, so false for audio or video can mean that the choice was
// kept but no command was sent. Data has no command and is switched on this side alone.
bool MavNetStream::receiveMessages(int type, bool flag) {
    const char* name = nullptr;
    if (type == RtmpPacket::Audio) {
        audio = flag;
        name = "receiveAudio";
    } else if (type == RtmpPacket::Video) {
        video = flag;
        name = "receiveVideo";
    } else if (type == RtmpPacket::Data) {
        data = flag;
        return true;
    } else {
        return false;
    }
    if (streamId < 0 || state->state() == NetStreamState::Publishing) return false;
    return state->send(streamCommand(name, {booleanValue(flag)}), 0);
}

bool MavNetStream::setBufferTime(double seconds) {
    ClientLockGuard hold(lock);
    double ms = seconds * 1000;
    // Written as a negated range so that NaN is refused too. The check must precede the cast,
    // which is undefined for values that do not fit.
    if (!(ms >= 0 && ms <= 4294967295.0)) return false;
    state->setBufferLength(static_cast<uint32_t>(ms));
    return true;
}

double MavNetStream::getBufferTime() {
    ClientLockGuard hold(lock);
    return state->bufferLength() / 1000.0;
}

double MavNetStream::getTime() {
    return state->time();
}

bool MavNetStream::send(const char* handler, const uint8_t* args, size_t length) {
    if (!handler) return false;
    ClientLockGuard hold(lock);
    NetCommand c;
    c.setName(handler);
    if (args) c.setRawArguments(args, length);
    return state->send(c.encodeData(), 0);
}

// False means that the state is gone. A frame that comes while not publishing, is too long or has
// a time outside 32 bits is dropped with true, and so is a failed send.
bool MavNetStream::writeMedia(double timestamp, uint8_t type, const uint8_t* bytes, size_t length) {
    ClientLockGuard hold(lock);
    if (!state) return false;
    if (state->state() != NetStreamState::Publishing || length > RtmpPacket::kMaxLength)
        return true;
    if (!(timestamp >= 0 && timestamp <= 4294967295.0)) return true;
    auto p = RtmpPacket::make(type, bytes, static_cast<uint32_t>(length));
    return state->send(std::move(p), static_cast<uint32_t>(timestamp)) || true;
}

} // namespace sounder
