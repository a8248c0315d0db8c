#pragma once
#include "core/XoString.h"
#include "net/XoSocketAddress.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class XoBuffer;

// A connected stream socket as a bridge hands it over (accepted, connected or imported):
// the socket, the peer's address and the peer's numeric text. The socket belongs to this
// object and is closed with it unless released. The connection classes of the engine are
// built from one (or derive from it).
class XoStreamSocket {
public:
    XoStreamSocket() = default;
    XoStreamSocket(const XoStreamSocket&) = delete;
    XoStreamSocket& operator=(const XoStreamSocket&) = delete;
    virtual ~XoStreamSocket();

    int getSocket() const { return socket; }
    // Takes the socket (a socket held before is closed).
    void setSocket(int s);
    // Gives the socket up to the caller; -1 remains.
    int releaseSocket();
    void closeSocket();

    XoSocketAddress& getPeerAddress() { return peer; }
    const XoSocketAddress& getPeerAddress() const { return peer; }
    const XoString& getPeerText() const { return peerText; }
    void setPeerText(const XoString& text) { peerText = text; }
    // Reads the peer from the socket again, an IPv4-mapped form made plain IPv4.
    bool updatePeerAddress();

private:
    int socket = kPlInvalidSocket;
    XoSocketAddress peer;
    XoString peerText;
};

using XoStreamSocketPtr = std::unique_ptr<XoStreamSocket>;

// The 760-byte record that carries a connected socket to another process of this machine:
// the peer's socket-address storage as XoSocketAddress holds it, a description of the
// socket, and 4 reserved bytes (written as zero, ignored when read). The socket itself
// travels beside the record over a local socket pair (xoSendSocketHandoff).
struct XoSocketHandoff {
    static constexpr uint32_t kMagic = 0x5A534F48; // "HOSZ" read as little-endian bytes
    static constexpr uint32_t kSize = 760;

    struct Info {
        uint32_t magic;
        uint32_t size;
        uint32_t processId; // the sender
        int32_t socket;     // the sender's descriptor number, for its own logs only
        int32_t family;
        int32_t type;
        int32_t protocol;
        uint8_t unused[628 - 28];
    };

    uint8_t peer[kPlSockAddrStorageSize];
    Info info;
    uint8_t reserved[4];

    // Describes socket and its peer; false when the socket cannot be queried.
    bool describe(int socket, const XoSocketAddress& peer);
};
static_assert(sizeof(XoSocketHandoff) == XoSocketHandoff::kSize);

// Writes the record of socket and peer at the buffer's write position (760 bytes of free
// space needed; the write position moves on). False when it does not fit or the socket
// cannot be described.
bool xoWriteSocketHandoff(int socket, const XoSocketAddress& peer, XoBuffer& out);
// Sends one record with a copy of socket over channel (one end of plSocketPair). The
// caller still owns and closes its socket.
bool xoSendSocketHandoff(int channel, const XoSocketHandoff& record, int socket);
// Receives one record into out (760 bytes of free space needed) and answers the socket
// that came with it, now this process's; -1 when nothing valid arrived.
int xoReceiveSocketHandoff(int channel, XoBuffer& out);

// ---- Address rules ----

// The Allow/Deny decision for a peer. Null: false. A local peer (loopback, or the numeric
// Localhost setting) passes; two empty lists let everyone in. Order "DA" (ignoring case)
// refuses a peer that matches deny and not allow; "AD" refuses a peer that does not match
// allow or matches deny; any other order refuses. An entry matches when it is "all" or
// peer->matchesPattern(entry, cache) holds; a peer without a numeric text matches nothing.
bool isAddressAllowed(XoSocketAddress* peer, const std::vector<XoString>& allow,
                      const std::vector<XoString>& deny, const XoString& order, DNSCache* cache);
inline bool isAddressAllowed(XoStreamSocket* connection, const std::vector<XoString>& allow,
                             const std::vector<XoString>& deny, const XoString& order,
                             DNSCache* cache) {
    return isAddressAllowed(connection ? &connection->getPeerAddress() : nullptr, allow, deny,
                            order, cache);
}

// Buffer sizes (>= 1 sets them) and the DiffServ bits of IP_TOS (mask 0 leaves them):
// false with a composed error text on the first failure.
bool applySocketOptions(int socket, int32_t sendBufferSize, int32_t receiveBufferSize,
                        uint8_t diffServ, uint8_t diffServMask, XoString& errorText,
                        const char16_t* tag, const XoString& hostText, XoSocketAddress* address,
                        const XoString& familySuffix);
// "tag host:port/v4(fd=n): message: error", with "<not connected>" in place of the address
// when the host text, the address or the suffix is missing; tag and message are optional.
void formatSocketError(XoString& out, const char16_t* tag, const char16_t* message, int socket,
                       const XoString& hostText, XoSocketAddress* address,
                       const XoString& familySuffix, const XoString& errorText);

// The socket factory of the engine for one kind of socket: listening, accepting under the
// address rules, connecting out over every address of a host, and rebuilding a socket
// handed over from another process.
class XoCommBridge {
public:
    enum Kind { kDatagram = 1, kStream = 2 };

    // Failed accepts wait before the next one: from kFirstBackoffMs doubling up to
    // kMaxBackoffMs, until an accept succeeds.
    static constexpr uint32_t kFirstBackoffMs = 10;
    static constexpr uint32_t kMaxBackoffMs = 1000;

    explicit XoCommBridge(int kind);
    XoCommBridge(const XoCommBridge&) = delete;
    XoCommBridge& operator=(const XoCommBridge&) = delete;
    // Closes the listening socket. No thread may be inside accept any more.
    virtual ~XoCommBridge();

    // A listening socket bound to address. False with an error text on failure; a socket
    // made before the failure stays with the bridge until closeListener.
    virtual bool createListener(XoSocketAddress& address, XoString& errorText,
                                int32_t sendBufferSize, int32_t receiveBufferSize, uint8_t diffServ,
                                uint8_t diffServMask, int backlog);
    // Waits for the next connection. Null with refused set when the peer was refused by the
    // address rules or the accept failed on the open listener (the caller tries again);
    // null with refused clear once the listener is closed. Failures are logged once per
    // run of failures, and each failure waits (10 ms doubling to 1 s) before it returns,
    // so that running out of descriptors cannot turn the accept loop into a busy loop.
    virtual XoStreamSocketPtr accept(const std::vector<XoString>& allow,
                                     const std::vector<XoString>& deny, const XoString& order,
                                     DNSCache* cache, bool secure, bool* refused);
    // Connects to host (empty: "localhost") over each of its addresses in turn; blocking.
    // Null with the last failure's text in errorText when none connects. bindInterface
    // (narrow, may be null or empty) is the local address to bind first.
    virtual XoStreamSocketPtr connect(const XoString& host, int port, XoString& errorText,
                                      int32_t sendBufferSize, int32_t receiveBufferSize,
                                      uint8_t diffServ, uint8_t diffServMask,
                                      const char* bindInterface, void* connectionArgument);
    virtual bool isSecure() const { return false; }
    // Rebuilds a connection from a hand-off record at the buffer's read position and the
    // socket that came with it (xoReceiveSocketHandoff). The socket is taken: it is closed
    // when no connection is made. Fewer than 760 unread bytes: reported, position kept.
    virtual XoStreamSocketPtr importSocket(XoBuffer& buffer, int socket);
    virtual XoStreamSocketPtr newAcceptedConnection(bool secure);
    virtual XoStreamSocketPtr newOutgoingConnection(void* connectionArgument, const XoString& host,
                                                    int port);

    // Stops the listener: the socket field becomes -1, then the socket is shut down (which
    // wakes a thread blocked in accept) and closed once no accept uses it any more.
    void closeListener();

    int getKind() const { return kind; }
    int getFamily() const { return family; }
    bool isListening() const;
    // The bound local address of the listening socket (port 0 bound gives the real port).
    XoSocketAddress getListenAddress() const;
    // The wait after the last failed accept; 0 after a success.
    uint32_t getBackoffMs() const;

private:
    // Logs the first failure of a run and waits; answers whether the listener is still
    // open afterwards.
    bool onAcceptFailed(int error);
    void onAcceptSucceeded();

    const int kind;
    int16_t family = 0;

    mutable std::mutex lock;
    std::condition_variable closed;
    int listenSocket = kPlInvalidSocket;
    int pendingClose = kPlInvalidSocket; // shut down, closed by the last accept leaving
    int acceptsRunning = 0;
    uint32_t failures = 0;
    uint32_t backoffMs = 0;
};
