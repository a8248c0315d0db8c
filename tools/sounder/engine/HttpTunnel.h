#pragma once
#include "tools/sounder/ClientLock.h"
#include "tools/sounder/engine/RtmpClientLink.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sounder {

// The HTTP layer under the tunnel: one handle per tunnel, each request one POST whose
// answer is read whole. https verifies the certificate and the host name.
class HttpTunnelRequest {
public:
    HttpTunnelRequest();
    ~HttpTunnelRequest();
    HttpTunnelRequest(const HttpTunnelRequest&) = delete;
    HttpTunnelRequest& operator=(const HttpTunnelRequest&) = delete;

    // POSTs body to path; false on a transport error, a timeout or a status other than 200.
    bool send(const std::string& host, const std::string& path, int port, const uint8_t* body,
              size_t length, bool secure, std::vector<uint8_t>& answer);
    // Milliseconds a request may take (0: no limit).
    void setTimeout(long ms) { timeoutMs = ms; }
    // A file of trusted certificates for https (tests); the system's store otherwise.
    void setCaFile(const std::string& file) { caFile = file; }
    // Ends a request in progress from another thread.
    void cancel() { cancelled = true; }
    void uncancel() { cancelled = false; }
    void close();
    // Why the last request failed: the transfer's error text or the answer's status.
    const std::string& lastError() const { return error; }

private:
    static size_t collect(char* data, size_t size, size_t count, void* user);
    static int progress(void* user, long long, long long, long long, long long);

    void* handle = nullptr;
    long timeoutMs = 30000;
    std::string caFile;
    std::string error;
    std::atomic<bool> cancelled{false};
};

// The RTMP tunnel over HTTP POSTs: open, send, idle, read, close.
class HttpTunnel : public ITunnel {
public:
    static constexpr size_t kMaxSessionId = 31;
    static constexpr size_t kMaxAnswer = 0x1000000;

    HttpTunnel() = default;
    ~HttpTunnel() override { close(); }
    // The link whose idle-request flag and wake-up event the reader uses.
    void setLink(RtmpClientLink* l) { link = l; }
    HttpTunnelRequest& request() { return http; }

    bool open(const char* host, int port, bool secure) override;
    long send(const uint8_t* bytes, size_t length) override;
    void idle() override;
    long read(uint8_t* buffer, size_t length) override;
    void abortRead() override;
    void close() override;
    std::string failure() override;

    const std::string& sessionId();
    uint32_t pollInterval();

private:
    struct Answer {
        std::vector<uint8_t> bytes;
        size_t at = 0;
        bool firstBytePending = true;
    };
    // Posts command/session/counter; queues the answer. -1 without a session or on failure.
    long post(const char* command, const uint8_t* body, size_t length);

    ClientLock requestLock;
    ClientLock queueLock;
    ClientLock abortLock;
    HttpTunnelRequest http;
    RtmpClientLink* link = nullptr;
    std::string hostName;
    int port = 0;
    bool secure = false;
    std::string session;
    uint32_t counter = 0;
    std::deque<Answer> answers;
    bool broken = false; // a request failed: reads end
    uint32_t interval = 0;
    uint32_t lastFirstByte = 0;
    bool abort = false;
    std::string openFailure; // under requestLock
};

} // namespace sounder
