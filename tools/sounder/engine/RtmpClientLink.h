#pragma once
#include "tools/sounder/ClientEvent.h"
#include "tools/sounder/ClientLock.h"
#include "tools/sounder/ClientThread.h"
#include "tools/sounder/engine/ClientChunkReader.h"
#include "tools/sounder/engine/ClientChunkWriter.h"
#include "tools/sounder/engine/ClientSocket.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace sounder {

// What a link reports to the connection core above it; called on the link's threads.
class LinkSink {
public:
    virtual ~LinkSink() = default;
    // The core's connected flag (the connect reply came and was not an error).
    virtual bool linkConnected() = 0;
    virtual void linkStatus(const char* code, const char* level, const char* description,
                            const char* details) = 0;
    // A message on a stream other than 0.
    virtual void streamMessage(uint32_t streamId, uint32_t timestamp, uint8_t type,
                               const uint8_t* bytes, uint32_t length) = 0;
    virtual void sharedObjectMessage(const RtmpPacket& packet) = 0;
    virtual void commandMessage(const RtmpPacket& packet) = 0;
    // The read loop ended.
    virtual void linkClosed() = 0;
};

// The RTMP tunnel's transport seam: open, post, idle, read, abort and close.
class ITunnel {
public:
    virtual ~ITunnel() = default;
    virtual bool open(const char* host, int port, bool secure) = 0;
    virtual long send(const uint8_t* bytes, size_t length) = 0;
    virtual void idle() = 0;
    virtual long read(uint8_t* buffer, size_t length) = 0;
    virtual void abortRead() = 0;
    virtual void close() = 0;
    // Why the last open failed (a certificate problem, a refused connection), or empty.
    virtual std::string failure() { return {}; }
};

// The transport of one client connection: the connect-and-write thread (attempts with the
// port fallbacks, then paced output) and the reader thread (chunk reader, dispatch).
class RtmpClientLink {
public:
    enum Scheme { Rtmp = 1, Rtmpt = 3, Rtmps = 4 };
    static constexpr size_t kReceiveSize = 4096;
    static constexpr size_t kSendSize = 8192;
    static constexpr size_t kTcpCapacity = 4096;
    static constexpr int64_t kMinimumBatch = 64;
    static constexpr uint32_t kPaceStep = 50;

    struct Attempt {
        int scheme;
        int port;
    };
    // The attempts for a scheme and port (-1: not given), in order.
    static std::vector<Attempt> attempts(int scheme, int port);
    // Pacing: the budget of bytes for elapsed ms at window bytes per second; credit is the
    // floor granted after more than 50 ms (it replaces the previous one).
    static int64_t budget(uint32_t window, uint32_t elapsed, int64_t& credit);

    // Maps the port of an attempt to the port actually dialled (tests: fallback ports onto
    // closed loopback ports); called once per attempt.
    using PortMap = int (*)(void* user, int scheme, int port);

    // The tunnel may be null: tunnel attempts then fail.
    RtmpClientLink(LinkSink& sink, ITunnel* tunnel = nullptr);
    // Stops the link and waits for its threads to end.
    ~RtmpClientLink();
    RtmpClientLink(const RtmpClientLink&) = delete;
    RtmpClientLink& operator=(const RtmpClientLink&) = delete;

    void setPortMap(PortMap map, void* user);
    int start(const char* host, int port, int scheme);
    bool stop();
    bool isRunning();
    bool threadsEnded();
    // The thread ids of the two loops, so that a caller knows whether it runs on one.
    bool onLinkThread();
    // Both loops have ended, but for the one the caller runs on.
    bool otherThreadsEnded();
    void wake() { wakeEvent.set(); }
    // The idle-request flag (the tunnel's reader asks the write loop for a poll).
    void requestIdle();

    ClientChunkWriter& writer() { return chunkWriter; }
    ClientChunkReader& reader() { return chunkReader; }
    ClientEvent& wakeUp() { return wakeEvent; }
    bool stopped();

private:
    static void connectRoutine(void* self);
    static void readRoutine(void* self);
    static size_t input(void* user, uint8_t* into, size_t count);
    static size_t output(void* user, const uint8_t* bytes, size_t count);
    static bool event(void* user, ChunkEvent event, const uint8_t* data, size_t count,
                      uint32_t value);
    void connectAndPump();
    bool attempt(const Attempt& a);
    void writeLoop();
    void readLoop();
    bool flushAll();
    long transportRead(uint8_t* into, size_t count);

    ClientLock lock; // the stop and idle-request flags
    std::atomic<bool> stopFlag{true};
    bool idleRequested = false;
    LinkSink& sink;
    ClientSocket socket;
    ITunnel* tunnel;
    std::atomic<bool> tunnelInUse{false};
    ClientChunkReader chunkReader;
    ClientChunkWriter chunkWriter;
    ClientEvent wakeEvent;
    std::string host;
    int port = -1;
    int scheme = Rtmp;
    PortMap portMap = nullptr;
    void* portMapUser = nullptr;

    uint8_t receiveBuffer[kReceiveSize] = {};
    size_t receiveFill = 0;
    size_t receiveAt = 0;
    uint8_t sendBuffer[kSendSize] = {};
    size_t sendFill = 0;
    size_t sendCapacity = kTcpCapacity;
    uint32_t lastFlush = 0;

    ClientThread readerThread;
    ClientThread connectThread;
};

} // namespace sounder
