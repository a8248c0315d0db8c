#pragma once
#include "config/MavLogConstants.h"
#include "core/XoString.h"
#include "core/XoUtf8String.h"
#include "platform/PlResolver.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Splits "host:port" (a bracketed IPv6 address may carry a port after its "]"); host and
// port are trimmed. Without a port, host is the whole trimmed text, port keeps its value
// and the answer is false.
bool mavParseHostPort(const XoString& text, XoString& host, int32_t& port);
// This machine's address text, empty when none is known.
XoString mavHostAddressText();

// The connection of one log to its log server. Every line goes as the server id, "|", the
// line with its terminator and a zero byte: over TCP one message after another, over UDP
// one datagram each.
//
// Nothing here waits for the peer: the connection is made without blocking, a TCP
// message that the socket does not take at once stays queued (up to a limit, beyond which
// whole messages are dropped) and is continued at the next call, and a broken or refused
// connection is made again after a back-off that doubles up to kMaxRetryMs. A message cut
// by a broken connection is sent again whole on the next one, so the framing holds.
class MavLogServer : public MavLogConstants {
public:
    static constexpr size_t kDefaultQueueLimit = 4u << 20;
    static constexpr uint32_t kFirstRetryMs = 200;
    static constexpr uint32_t kMaxRetryMs = 30000;

    // Resolves the host (on the calling thread) and starts connecting.
    MavLogServer(const XoString& serverId, const XoString& host, int32_t port, int32_t kind);
    MavLogServer(const MavLogServer&) = delete;
    MavLogServer& operator=(const MavLogServer&) = delete;
    virtual ~MavLogServer();

    // Sends (or queues) one message; false when it had to be dropped.
    bool send(std::string_view line);
    bool send(const XoUtf8String& text) {
        return send(std::string_view(text.c_str(), static_cast<size_t>(text.length())));
    }
    // Moves queued bytes on and advances a pending connection; true when nothing is left.
    bool pump();
    // Queued TCP bytes wait for the peer.
    bool hasBacklog() const { return queue.size() > sent; }
    bool isConnected() const { return socket >= 0 && !connecting; }
    uint64_t droppedMessages() const { return dropped; }

    const XoUtf8String& getServerId() const { return serverId; }
    const XoUtf8String& getHost() const { return host; }
    int32_t getPort() const { return port; }
    int32_t getKind() const { return kind; }

    // Limit of queued TCP bytes; for tests.
    void setQueueLimit(size_t bytes) { queueLimit = bytes; }

private:
    void connectNext();
    void closeSocket();
    void dropConnection();
    void scheduleRetry();
    bool peerClosed();

    XoUtf8String serverId;
    XoUtf8String host;
    int32_t port;
    int32_t kind;
    int socket = -1;

    std::vector<PlResolvedAddress> addresses;
    size_t addressIndex = 0;
    bool connecting = false;
    uint64_t retryAt = 0;
    uint32_t retryDelay = kFirstRetryMs;

    std::string queue; // whole messages; bytes before `sent` are gone
    size_t sent = 0;
    size_t queueLimit = kDefaultQueueLimit;
    std::string datagram;
    uint64_t dropped = 0;
};
