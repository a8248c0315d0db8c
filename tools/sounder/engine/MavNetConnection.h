#pragma once
#include "tools/sounder/ClientLock.h"
#include "tools/sounder/engine/NetConnectionCore.h"
#include "tools/sounder/engine/NetInterfaces.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sounder {

class MavNetStream;
class MavSharedObject;

// The connection object of the client engine.
class MavNetConnection : public INetConnection, public MessageHandler {
public:
    static constexpr const char* kVersionProperty = "vantorVer";
    static constexpr const char* kVersion = "Zymc/0.9";

    explicit MavNetConnection(INetConnectionSink* sink, ITunnel* tunnel = nullptr);
    ~MavNetConnection() override;

    // INetConnection.
    bool call(const char* name, const uint8_t* args, size_t length,
              OnResultHandler* handler) override;
    bool close() override;
    bool connect(const char* url, const uint8_t* args, size_t length) override;
    bool setConnectProperty(const char* name, const char* value) override;
    bool getUri(char* buffer, size_t& size) override;
    void setAudioCodecs(int codecs) override { audioCodecs = codecs; }
    void setVideoCodecs(int codecs) override { videoCodecs = codecs; }
    bool isConnected() override { return core->connected(); }
    INetStream* createStream(INetStreamSink* sink) override;
    bool deleteStream(INetStream* stream) override;
    ISharedObject* getSharedObject(const char* name, int persistent,
                                   ISharedObjectSink* sink) override;
    bool releaseSharedObject(ISharedObject* object) override;
    bool reservedOperation(void*, void*, void*) override { return false; }

    // MessageHandler.
    void onStreamMessage(uint32_t streamId, uint32_t timestamp, uint8_t type, const uint8_t* bytes,
                         size_t length) override;
    void onSharedObjectMessage(uint32_t timestamp, uint8_t type, const uint8_t* bytes,
                               size_t length) override;
    void onStatus(const char* code, const char* level, const char* description,
                  const char* details) override;
    void onCommand(const char* name, int64_t transaction, const uint8_t* bytes,
                   size_t length) override;
    void onResult(int64_t transaction, const uint8_t* bytes, size_t length) override;
    void onError(int64_t transaction, const uint8_t* bytes, size_t length) override;
    void onUserControl(uint32_t, int) override {}

    // Engine side.
    NetConnectionCore& connectionCore() { return *core; }
    // Enters the stream under its id once the server has given one.
    void streamIdAssigned(MavNetStream* stream, uint32_t id);
    // Drops a pending call's handler that is going away unanswered.
    void forgetHandler(OnResultHandler* handler);
    ClientLock& connectionLock() { return lock; }

private:
    struct Property {
        std::string name, value;
    };
    void deleteAll();

    ClientLock lock;
    ClientLock transactionLock;
    // Held while a pending call's handler runs, so that a handler going away (a stream
    // deleted) waits for its answer in progress to end.
    ClientLock answerLock;
    int64_t transactionCounter = 1;
    std::string uri;
    std::vector<std::unique_ptr<MavNetStream>> streams;
    std::map<uint32_t, MavNetStream*> streamsById;
    std::vector<std::unique_ptr<MavSharedObject>> sharedObjects;
    std::map<int64_t, OnResultHandler*> pending;
    int audioCodecs = 0;
    int videoCodecs = 0;
    std::vector<Property> properties; // newest first
    INetConnectionSink* sink;
    std::unique_ptr<NetConnectionCore> core;
};

// A new connection, or null without a sink.
INetConnection* createNetConnection(INetConnectionSink* sink);
// Closes a connected connection, then deletes it; one that never connected is deleted too.
void releaseNetConnection(INetConnection* connection);

} // namespace sounder
