#pragma once
#include "tools/sounder/engine/Amf0Stream.h"
#include "tools/sounder/engine/ClientText.h"
#include "tools/sounder/engine/NetInterfaces.h"
#include "tools/sounder/engine/PacketQueue.h"
#include "tools/sounder/engine/RtmpClientLink.h"

#include <atomic>
#include <memory>
#include <string>

namespace sounder {

class SharedObjectRecords;
class HttpTunnel;

// Reads a status object positionally: the properties named names[0], names[1] ... are
// taken while each name matches its position; parts not reached stay empty. A null before
// the object is skipped when skipNull is set. Returns how many names matched.
size_t readStatusParts(Amf0Stream& in, const char* const* names, size_t count, std::string* out,
                       bool skipNull);

// The transport and the sorting of stream-0 commands for one connection.
class NetConnectionCore : public LinkSink {
public:
    // Without a tunnel of the caller's the core makes its own over HTTP.
    NetConnectionCore(MessageHandler& handler, ITunnel* tunnel = nullptr);
    ~NetConnectionCore() override;
    NetConnectionCore(const NetConnectionCore&) = delete;
    NetConnectionCore& operator=(const NetConnectionCore&) = delete;

    // 1 when the link already runs connected, else the link's start result.
    int open(const char* host, int port, int scheme);
    void onClosed();
    void shutdown();
    void dispatchCommand(const uint8_t* bytes, size_t length);
    void readStatusObject(Amf0Stream& in);

    bool connected() const { return connectedFlag.load(); }
    void setUrl(const char* url) { urlText.assign(url); }
    const ClientString& url() const { return urlText; }
    PacketQueue& commandQueue() { return commands; }
    RtmpClientLink& link() { return transport; }
    // The core's own tunnel (null when the caller gave one).
    HttpTunnel* ownHttpTunnel() { return ownTunnel.get(); }
    SharedObjectRecords& sharedObjects() { return *records; }

    // LinkSink.
    bool linkConnected() override { return connected(); }
    void linkStatus(const char* code, const char* level, const char* description,
                    const char* details) override;
    void streamMessage(uint32_t streamId, uint32_t timestamp, uint8_t type, const uint8_t* bytes,
                       uint32_t length) override;
    void sharedObjectMessage(const RtmpPacket& packet) override;
    void commandMessage(const RtmpPacket& packet) override;
    void linkClosed() override { onClosed(); }

private:
    MessageHandler& handler;
    ClientString urlText;
    std::unique_ptr<SharedObjectRecords> records;
    std::unique_ptr<HttpTunnel> ownTunnel;
    RtmpClientLink transport;
    PacketQueue commands;
    std::atomic<bool> connectedFlag{false};
};

} // namespace sounder
