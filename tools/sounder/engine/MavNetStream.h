/*
 * Declares a client stream in two layers: MavNetStream is what callers use, and NetStreamState
 * beneath it owns the packet queue and the play or publish state. StreamCreate ties the stream to
 * its createStream answer, after which created() fills in the id. Callers and the reader thread
 * share these objects, so the id and the state are changed under the locks.
 */
#pragma once
#include "tools/sounder/ClientLock.h"
#include "tools/sounder/engine/NetCommand.h"
#include "tools/sounder/engine/NetInterfaces.h"
#include "tools/sounder/engine/PacketQueue.h"

#include <memory>

namespace sounder {

class MavNetConnection;
class NetConnectionCore;

// The state and the own writer channel of one stream.
class NetStreamState {
public:
    // Changed by startPlay(), startPublish() and close(); send() leaves it alone.
    enum State : uint16_t { Idle = 0, Playing = 1, Publishing = 2 };

    explicit NetStreamState(NetConnectionCore& core);
    // Closes the stream and sends "deleteStream" with its id.
    ~NetStreamState();

    void setStreamId(uint32_t id);
    bool send(std::unique_ptr<RtmpPacket> packet, uint32_t timestamp);
    bool startPublish(std::unique_ptr<RtmpPacket> packet);
    bool startPlay(std::unique_ptr<RtmpPacket> packet);
    void close();
    void setBufferLength(uint32_t ms);
    uint32_t bufferLength();
    double time();
    State state();
    void setPaused(bool paused);

private:
    ClientLock lock;
    // Guards streamTime and publishStart; taken after lock where both are held.
    ClientLock timeLock;
    State current = Idle;
    // -1 until the server has given an id; packets sent before that carry stream 0.
    int64_t streamId = -1;
    NetConnectionCore& core;
    PacketQueue queue;
    double streamTime = 0;
    double publishStart = 0;
    // The length last sent to the server, not one asked for while idle.
    uint32_t bufferMs = 0;
    bool paused = false;
};

class MavNetStream;

// Completes a stream with the createStream answer.
class StreamCreate : public OnResultHandler {
public:
    explicit StreamCreate(MavNetStream& stream) : stream(stream) {}
    void onResult(const uint8_t* bytes, size_t length) override;
    void onStatus(const char* code, const char* level, const char* description) override;

private:
    // The stream owns this handler, so the reference stays good for the handler's life.
    MavNetStream& stream;
};

class MavNetStream : public INetStream {
public:
    MavNetStream(MavNetConnection& connection, INetStreamSink* sink);
    ~MavNetStream() override;

    bool closeStream() override;
    bool publish(const char* name, const char* type) override;
    bool unpublish() override;
    bool play(const char* name, double start, double duration, bool reset, bool second) override;
    bool seek(double time) override;
    bool pause(bool flag) override;
    bool receiveMessages(int type, bool flag) override;
    bool setBufferTime(double seconds) override;
    double getBufferTime() override;
    double getTime() override;
    bool send(const char* handler, const uint8_t* args, size_t length) override;
    bool writeMedia(double timestamp, uint8_t type, const uint8_t* bytes, size_t length) override;

    // Engine side (reader thread).
    void created(const uint8_t* bytes, size_t length);
    INetStreamSink* sink() { return streamSink; }
    bool receivesAudio() const { return audio; }
    bool receivesVideo() const { return video; }
    bool receivesData() const { return data; }
    int64_t id() const { return streamId; }
    // Sends the createStream call.
    void requestId();

private:
    friend class StreamCreate;
    MavNetConnection& connection;
    int64_t streamId = -1;
    std::unique_ptr<NetStreamState> state;
    // A play or publish waiting for the id; pendingPublish tells which and means something only
    // while this is set.
    std::unique_ptr<RtmpPacket> pending;
    bool pendingPublish = false;
    INetStreamSink* streamSink;
    ClientLock lock;
    bool audio = true, video = true, data = true;
    // The connection holds a plain pointer to this until the answer comes, so the destructor has
    // to call forgetHandler() before it goes.
    std::unique_ptr<StreamCreate> creating;
};

} // namespace sounder
