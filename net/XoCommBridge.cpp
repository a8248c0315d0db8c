/*
 * Creates, accepts, connects and imports stream sockets, and passes open sockets to another
 * process together with a record that describes them. A listener is set up by createListener and
 * served by accept, which blocks without holding the lock, so another thread can call
 * closeListener meanwhile. The lock guards the listening socket, the count of running accepts, the
 * descriptor waiting to be closed and the failure counters. Each connection is returned as an
 * object that owns its descriptor and closes it when destroyed, so a null result leaves nothing to
 * clean up.
 */
#include "net/XoCommBridge.h"

#include "core/XoAssert.h"
#include "core/XoBuffer.h"
#include "core/XoMessageIds.h"
#include "net/XoNetworkEnv.h"
#include "platform/PlThread.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/DiagnosticMessage.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

void logInformation(uint32_t category, uint32_t id, const XoString& a) {
    DiagnosticLogger::getLogger()->log(InformationMessage(category, id, a), 1);
}

XoString errorNumberText(int error) {
    XoString text;
    text.format(u"error %d", error);
    return text;
}

// The socket's address family and type; false when either cannot be read.
bool querySocketKind(int socket, int32_t& domain, int32_t& type) {
    int length = sizeof domain;
    if (!plGetSockOpt(socket, kPlSolSocket, kPlSoDomain, &domain, &length)) return false;
    // The call gets the length by address and may have changed it, so it is set again for the
    // second option.
    length = sizeof type;
    return plGetSockOpt(socket, kPlSolSocket, kPlSoType, &type, &length);
}

// An empty list matches nobody, and neither does any list when the peer has no address text, not
// even through the entry "all". That word is compared without regard to case; other entries are
// patterns that the peer checks with the help of the cache.
bool matchesList(XoSocketAddress* peer, const std::vector<XoString>& list, DNSCache* cache) {
    if (list.empty() || peer->getAddressText(0).isEmpty()) return false;
    for (const XoString& entry : list)
        if (entry.equalsIgnoreCase(u"all") || peer->matchesPattern(entry, cache)) return true;
    return false;
}

} // namespace

// ---- XoStreamSocket ----

XoStreamSocket::~XoStreamSocket() {
    closeSocket();
}

// Takes ownership of s and closes a different descriptor held before. Setting the same number
// again leaves it open.
void XoStreamSocket::setSocket(int s) {
    if (socket != s) closeSocket();
    socket = s;
}

// Ownership goes to the caller, who must close the descriptor; the destructor no longer touches
// it.
int XoStreamSocket::releaseSocket() {
    int s = socket;
    socket = kPlInvalidSocket;
    return s;
}

void XoStreamSocket::closeSocket() {
    plCloseSocket(socket);
    // Forgotten at once: the system may give the same number to another socket, which a second
    // close would then hit.
    socket = kPlInvalidSocket;
}

// Asks the system who is at the other end. An IPv4 peer reported in IPv6-mapped form is stored as
// plain IPv4, other addresses as they are. On failure the stored address is kept.
bool XoStreamSocket::updatePeerAddress() {
    XoSocketAddress current(socket, XoSocketAddress::kPeerName, kPlAfInet6);
    if (current.getStatus() != 0) return false;
    if (!peer.fromV4Mapped(current)) peer = current;
    return true;
}

// ---- Hand-off record ----

bool XoSocketHandoff::describe(int socket, const XoSocketAddress& peerAddress) {
    // Clears padding and unused fields as well, so that no leftover memory is sent to the other
    // process.
    std::memset(this, 0, sizeof *this);
    int32_t domain = 0;
    int32_t type = 0;
    if (!querySocketKind(socket, domain, type)) return false;
    std::memcpy(peer, peerAddress.data(), sizeof peer);
    info.magic = kMagic;
    info.size = kSize;
    info.processId = plCurrentProcessId();
    // This number means something in the sending process only. The receiver gets a descriptor
    // number of its own.
    info.socket = socket;
    info.family = domain;
    info.type = type;
    info.protocol = 0;
    return true;
}

bool xoWriteSocketHandoff(int socket, const XoSocketAddress& peer, XoBuffer& out) {
    // Checked before anything is built or appended, so that a full buffer is left unchanged.
    if (out.space() < XoSocketHandoff::kSize) return false;
    XoSocketHandoff record;
    if (!record.describe(socket, peer)) return false;
    return out.append(&record, sizeof record) == sizeof record;
}

bool xoSendSocketHandoff(int channel, const XoSocketHandoff& record, int socket) {
    // Record and descriptor travel in one send, so the receiver cannot get one without knowing
    // what belongs to it.
    return plSendWithDescriptor(channel, &record, sizeof record, socket);
}

int xoReceiveSocketHandoff(int channel, XoBuffer& out) {
    // Checked before receiving: once a descriptor has been taken from the channel, there must be
    // room for its record.
    if (out.space() < XoSocketHandoff::kSize) return kPlInvalidSocket;
    XoSocketHandoff record;
    int socket = plReceiveWithDescriptor(channel, &record, sizeof record);
    if (socket < 0) return kPlInvalidSocket;
    // The record goes into out and the descriptor to the caller, who then owns it. importSocket
    // takes both.
    out.append(&record, sizeof record);
    return socket;
}

// ---- Address rules ----

bool isAddressAllowed(XoSocketAddress* peer, const std::vector<XoString>& allow,
                      const std::vector<XoString>& deny, const XoString& order, DNSCache* cache) {
    // A local peer is let in before the lists are read, so a deny entry cannot shut it out. With
    // both lists empty everyone is admitted, whatever the order says.
    if (!peer) return false;
    if (peer->isLocalAddress()) return true;
    if (allow.empty() && deny.empty()) return true;
    // "DA" refuses only peers that are denied and not allowed, so an unlisted peer gets in. "AD"
    // wants a match in allow and none in deny, so an unlisted peer stays out. With deny set to
    // "all" and one host in allow, "DA" admits that host and "AD" admits no one, local peers
    // aside.
    if (order.equalsIgnoreCase(u"DA"))
        return !(matchesList(peer, deny, cache) && !matchesList(peer, allow, cache));
    if (order.equalsIgnoreCase(u"AD"))
        return matchesList(peer, allow, cache) && !matchesList(peer, deny, cache);
    // An order that is neither is a configuration fault: refuse rather than admit all.
    return false;
}

void formatSocketError(XoString& out, const char16_t* tag, const char16_t* message, int socket,
                       const XoString& hostText, XoSocketAddress* address,
                       const XoString& familySuffix, const XoString& errorText) {
    // Built apart from out and assigned at the end, so out may be the same string as one of the
    // inputs.
    XoString text;
    if (tag && *tag) {
        text += tag;
        text += u' ';
    }
    // Host, address and family suffix are needed together; if one is missing, the placeholder is
    // used. A failure on descriptor 7 then reads "tag <not connected>(fd=7): message: error text".
    if (!hostText.isEmpty() && address && !familySuffix.isEmpty()) {
        text += hostText;
        text += u':';
        text += XoString::fromInt(address->getPort(0));
        text += familySuffix;
    } else {
        text += u"<not connected>";
    }
    text += u"(fd=";
    text += XoString::fromInt(socket);
    text += u"): ";
    if (message && *message) {
        text += message;
        text += u": ";
    }
    text += errorText;
    out = text;
}

bool applySocketOptions(int socket, int32_t sendBufferSize, int32_t receiveBufferSize,
                        uint8_t diffServ, uint8_t diffServMask, XoString& errorText,
                        const char16_t* tag, const XoString& hostText, XoSocketAddress* address,
                        const XoString& familySuffix) {
    XoString systemText;
    // systemText is captured by reference, so the text holds whatever the failing call has just
    // put there. errorText is written on failure only.
    auto fail = [&](const char16_t* message) {
        formatSocketError(errorText, tag, message, socket, hostText, address, familySuffix,
                          systemText);
        return false;
    };
    // A size below 1 leaves the system's default in place.
    if (sendBufferSize >= 1 &&
        !setIntOption(socket, kPlSolSocket, kPlSoSndBuf, sendBufferSize, systemText))
        return fail(u"Unable to set send buffer size");
    if (receiveBufferSize >= 1 &&
        !setIntOption(socket, kPlSolSocket, kPlSoRcvBuf, receiveBufferSize, systemText))
        return fail(u"Unable to set receive buffer size");
    if (diffServMask == 0) return true;
    uint8_t current = 0;
    if (!getByteOption(socket, kPlIpProtoIp, kPlIpTos, current, systemText))
        return fail(u"Unable to get DiffServ field");
    // Bits outside the mask keep their current value. With current 0x03, diffServ 0xB8 and mask
    // 0xFC the result is 0x03 | 0xB8 = 0xBB. If nothing changes, the option is not written.
    uint8_t next = static_cast<uint8_t>((current & ~diffServMask) | (diffServ & diffServMask));
    if (next == current) return true;
    if (!setByteOption(socket, kPlIpProtoIp, kPlIpTos, next, systemText))
        return fail(u"Unable to set DiffServ field");
    return true;
}

// ---- XoCommBridge ----

XoCommBridge::XoCommBridge(int kind_) : kind(kind_) {
    xoNetworkEnv().exitIfWinsockFailed();
}

XoCommBridge::~XoCommBridge() {
    // Called before the lock is taken, because it takes the same lock itself.
    closeListener();
    std::lock_guard<std::mutex> guard(lock);
    // No thread may still be in accept when the bridge is destroyed. A descriptor left for later
    // is closed only if that holds.
    XO_CHECK(acceptsRunning == 0);
    if (acceptsRunning == 0 && pendingClose >= 0) {
        plCloseSocket(pendingClose);
        pendingClose = kPlInvalidSocket;
    }
}

bool XoCommBridge::isListening() const {
    std::lock_guard<std::mutex> guard(lock);
    return listenSocket >= 0;
}

// The address is read from the socket, not from what was asked for, so after binding to port 0 it
// shows the port that the system chose. Without a listener the result is an empty address.
XoSocketAddress XoCommBridge::getListenAddress() const {
    std::lock_guard<std::mutex> guard(lock);
    if (listenSocket < 0) return XoSocketAddress();
    return XoSocketAddress(listenSocket, XoSocketAddress::kLocalName,
                           family == kPlAfInet6 ? kPlAfInet6 : kPlAfInet);
}

void XoCommBridge::closeListener() {
    std::lock_guard<std::mutex> guard(lock);
    int s = listenSocket;
    if (s < 0) return;
    // Cleared under the lock before the shutdown, so that a thread woken from accept already sees
    // the listener as closed. It also makes a second call return early.
    listenSocket = kPlInvalidSocket;
    // close alone does not wake a thread blocked in accept; shutdown does. The descriptor
    // is closed only when no accept can still use it, so that its number cannot be reused
    // under a running accept.
    plShutdownSocket(s);
    if (acceptsRunning == 0)
        plCloseSocket(s);
    else
        pendingClose = s;
    // Wakes a thread that is waiting out a pause in onAcceptFailed.
    closed.notify_all();
}

bool XoCommBridge::createListener(XoSocketAddress& address, XoString& errorText,
                                  int32_t sendBufferSize, int32_t receiveBufferSize,
                                  uint8_t diffServ, uint8_t diffServMask, int backlog) {
    XoString addressText = address.getAddressText(0);
    const XoString& suffix = xoNetworkEnv().familySuffix(address.getFamily());
    if (kind != kStream) return false;
    // The old listener goes before the new one is tried, so a failure below does not bring it
    // back.
    closeListener();

    int addressFamily = address.getFamily();
    int s = plSocket(addressFamily, kPlSockStream, 0);
    if (s < 0) {
        errorText.format(u"XoCommBridge::createListener %S:%d%S: create socket failed.",
                         addressText.c_str(), address.getPort(0), suffix.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // From here the bridge owns the socket, so the failures below simply return; the next
        // closeListener or the destructor closes it.
        listenSocket = s;
        family = static_cast<int16_t>(addressFamily);
    }
    XoString ignored;
    // Must come before the bind. It lets a restarted server take its port again while old
    // connections are still timing out.
    if (!setIntOption(s, kPlSolSocket, kPlSoReuseAddr, 1, ignored)) {
        errorText.format(u"XoCommBridge::createListener %S:%d%S: can't set SO_REUSEADDR.",
                         addressText.c_str(), address.getPort(0), suffix.c_str());
        return false;
    }
    if (addressFamily != kPlAfInet) {
        // The DiffServ value is set through an IPv4 option, so it is skipped for other families.
        diffServMask = 0;
        // An IPv6 listener takes IPv6 peers only, so that the IPv4 wildcard beside it can
        // be bound on the same port (the empty host resolves to both).
        if (addressFamily == kPlAfInet6) setIntOption(s, kPlIpProtoIpv6, kPlIpv6V6Only, 1, ignored);
    }
    // Done before listening, so that accepted connections start with these buffer sizes.
    if (!applySocketOptions(s, sendBufferSize, receiveBufferSize, diffServ, diffServMask, errorText,
                            u"XoCommBridge::createListener", addressText, &address, suffix))
        return false;
    if (!plBind(s, address.data(), address.getLength()) || !plListen(s, backlog)) {
        errorText.format(u"XoCommBridge::createListener %S:%d%S: bind failed!!!",
                         addressText.c_str(), address.getPort(0), suffix.c_str());
        return false;
    }
    return true;
}

// Returns whether the listener is still open, which tells accept if another try makes sense.
bool XoCommBridge::onAcceptFailed(int error) {
    std::unique_lock<std::mutex> guard(lock);
    if (listenSocket < 0) return false;
    // Only the first failure of a series is logged; the others are just counted for the message on
    // recovery.
    if (failures++ == 0) {
        // The logger is called without the lock, so a slow log holds up nobody. The listener may
        // be closed in that time and is therefore checked again.
        guard.unlock();
        logInformation(zym::msgcat::kConnectionAccept, zym::msg::kAcceptFailed,
                       errorNumberText(error));
        guard.lock();
        if (listenSocket < 0) return false;
    }
    // A failure that belongs to one vanished connection needs no pause; running out of
    // descriptors or memory does, or the accept loop spins.
    if (plIsTransientAcceptError(error)) return true;
    // The pause doubles with each such failure up to the limit: starting at 10 with a limit of 50,
    // it would run 10, 20, 40, 50. Failures that returned above leave it unchanged.
    backoffMs = backoffMs == 0 ? kFirstBackoffMs : std::min(backoffMs * 2, kMaxBackoffMs);
    // The lock is released while waiting. The condition ends the wait early when the listener
    // closes and ignores a wake-up without cause.
    closed.wait_for(guard, std::chrono::milliseconds(backoffMs),
                    [this] { return listenSocket < 0; });
    return listenSocket >= 0;
}

uint32_t XoCommBridge::getBackoffMs() const {
    std::lock_guard<std::mutex> guard(lock);
    return backoffMs;
}

// Ends a series of failures and resets the pause. The count is copied under the lock and logged
// after it. A single failure gets no recovery message; after five, the log says 5.
void XoCommBridge::onAcceptSucceeded() {
    uint32_t count;
    {
        std::lock_guard<std::mutex> guard(lock);
        count = failures;
        failures = 0;
        backoffMs = 0;
    }
    if (count > 1)
        logInformation(zym::msgcat::kConnectionAccept, zym::msg::kAcceptRecovered,
                       XoString::fromUInt(count));
}

XoStreamSocketPtr XoCommBridge::accept(const std::vector<XoString>& allow,
                                       const std::vector<XoString>& deny, const XoString& order,
                                       DNSCache* cache, bool secure, bool* refused) {
    // Tells the two kinds of null apart: with *refused true only this attempt failed and the
    // caller can go on, with false there is no listener to accept from.
    if (refused) *refused = false;
    if (kind != kStream) return nullptr;
    int s;
    {
        std::lock_guard<std::mutex> guard(lock);
        s = listenSocket;
        if (s < 0) return nullptr;
        // Counted in the same locked step that reads the socket, so closeListener cannot close the
        // descriptor between the two.
        ++acceptsRunning;
    }
    XoStreamSocketPtr connection = newAcceptedConnection(secure);
    uint8_t storage[kPlSockAddrStorageSize] = {};
    int length = sizeof storage;
    int accepted = plAccept(s, storage, &length);
    // Read at once, before another system call such as the close below can overwrite it.
    int error = plLastSocketError();
    bool open;
    {
        std::lock_guard<std::mutex> guard(lock);
        --acceptsRunning;
        open = listenSocket >= 0;
        // The last accept to return closes the descriptor that closeListener had to leave open.
        if (acceptsRunning == 0 && pendingClose >= 0) {
            plCloseSocket(pendingClose);
            pendingClose = kPlInvalidSocket;
        }
    }
    if (accepted < 0) {
        // A closed listener ends the accept loop without a word.
        if (open && onAcceptFailed(error) && refused) *refused = true;
        return nullptr;
    }
    onAcceptSucceeded();
    // From here the connection owns the descriptor, so each return below either hands it over or
    // closes it.
    connection->setSocket(accepted);
    XoSocketAddress& peer = connection->getPeerAddress();
    peer.assignRaw(storage);
    // If accept delivered no usable address, the socket is asked for it. An IPv4-mapped address is
    // turned into plain IPv4, so that IPv4 rules apply to it; it is read from a copy because the
    // target is the same object.
    if (peer.isUnspecified())
        connection->updatePeerAddress();
    else if (peer.isV4Mapped())
        peer.fromV4Mapped(XoSocketAddress(peer));

    if (isAddressAllowed(connection.get(), allow, deny, order, cache)) {
        XoString ignored;
        // The results are ignored: the connection works without these two options.
        setIntOption(accepted, kPlSolSocket, kPlSoKeepAlive, 1, ignored);
        setIntOption(accepted, kPlIpProtoTcp, kPlTcpNoDelay, 1, ignored);
        connection->setPeerText(peer.getAddressText(0));
        return connection;
    }
    logInformation(zym::msgcat::kAdministration, zym::msg::kAddressRefused, peer.getLogText());
    if (refused) *refused = true;
    return nullptr; // closes the socket
}

XoStreamSocketPtr XoCommBridge::connect(const XoString& host, int port, XoString& errorText,
                                        int32_t sendBufferSize, int32_t receiveBufferSize,
                                        uint8_t diffServ, uint8_t diffServMask,
                                        const char* bindInterface, void* connectionArgument) {
    if (kind != kStream) return nullptr;
    XoStreamSocketPtr connection = newOutgoingConnection(connectionArgument, host, port);
    // An empty host means this machine.
    const XoString& target = host.isEmpty() ? xoNetworkEnv().getLocalhostText() : host;
    XoSocketAddress addresses(target, XoSocketAddress::kByName, port);
    if (addresses.getStatus() != 0) return nullptr;

    // Tries the resolved addresses in order and returns the first that connects. A failed attempt
    // closes its own socket and moves on. errorText keeps the last error that was written, perhaps
    // from an address tried before the one that worked, and some failures write none, so success
    // is told by the returned pointer alone.
    for (int i = 0; i < addresses.count(); ++i) {
        XoSocketAddress* address = addresses.at(i);
        int s = plSocket(address->getFamily(), kPlSockStream, 0);
        if (s < 0) continue;
        const XoString& suffix = xoNetworkEnv().familySuffix(address->getFamily());
        if (!applySocketOptions(s, sendBufferSize, receiveBufferSize, diffServ, diffServMask,
                                errorText, u"XoCommBridge::connect", host, address, suffix)) {
            plCloseSocket(s);
            continue;
        }
        if (bindInterface && *bindInterface) {
            XoString interfaceText(bindInterface);
            // An IPv6 address may be written in brackets, which are not part of the address
            // itself.
            stripBrackets(interfaceText);
            // Port 0 lets the system choose the local port.
            XoSocketAddress local(interfaceText, XoSocketAddress::kForBinding, 0);
            if (local.getStatus() != 0) {
                plCloseSocket(s);
                continue;
            }
            bool bound = false;
            // The interface may have several addresses. One of a family other than the socket's
            // cannot be bound, so they are tried until one fits.
            for (int j = 0; j < local.count() && !bound; ++j)
                bound = plBind(s, local.at(j)->data(), local.at(j)->getLength());
            if (!bound) {
                errorText.format(u"Failed to bind socket to interface : %s", bindInterface);
                plCloseSocket(s);
                continue;
            }
        }
        XoString ignored;
        setIntOption(s, kPlIpProtoTcp, kPlTcpNoDelay, 1, ignored);
        if (!plConnect(s, address->data(), address->getLength())) {
            errorText.format(u"Connect failed: (%d)", plLastSocketError());
            plCloseSocket(s);
            continue;
        }
        XoString text = address->getAddressText(0);
        if (text.isEmpty()) {
            plCloseSocket(s);
            continue;
        }
        // The connection is filled in only after success, so one object serves all attempts and
        // never holds a failed socket.
        connection->setPeerText(text);
        connection->getPeerAddress() = *address;
        connection->setSocket(s);
        return connection;
    }
    return nullptr;
}

// Takes ownership of the descriptor whatever happens: it is closed here when the buffer is too
// short, and by the connection on each later failure.
XoStreamSocketPtr XoCommBridge::importSocket(XoBuffer& buffer, int socket) {
    if (buffer.size() < XoSocketHandoff::kSize) {
        XO_CHECK(false);
        plCloseSocket(socket);
        return nullptr;
    }
    XoSocketHandoff record;
    std::memcpy(&record, buffer.readPtr(), sizeof record);
    // Consumed even when the descriptor turns out to be invalid, so that the buffer stands at
    // whatever follows the record.
    buffer.consume(sizeof record);
    if (socket < 0) return nullptr;

    XoStreamSocketPtr connection = newAcceptedConnection(false);
    connection->setSocket(socket);
    // The descriptor must be the stream socket that the record describes.
    int32_t domain = 0;
    int32_t type = 0;
    // The system's own answer about the descriptor is compared with the record, and the family
    // must be IPv4 or IPv6 and the same in the peer address. The sender's process id and
    // descriptor number are not compared, as they have no meaning here.
    if (record.info.magic != XoSocketHandoff::kMagic ||
        record.info.size != XoSocketHandoff::kSize || !querySocketKind(socket, domain, type) ||
        type != kPlSockStream || domain != record.info.family ||
        (domain != kPlAfInet && domain != kPlAfInet6) || plSockAddrFamily(record.peer) != domain)
        return nullptr;

    XoString ignored;
    int32_t receiveSize = 0;
    int32_t sendSize = 0;
    int length = sizeof receiveSize;
    if (!getSocketOption(socket, kPlSolSocket, kPlSoRcvBuf, &receiveSize, length, ignored))
        return nullptr;
    length = sizeof sendSize;
    if (!getSocketOption(socket, kPlSolSocket, kPlSoSndBuf, &sendSize, length, ignored))
        return nullptr;
    // The system reports twice the size that was set; setting the report would double it.
    if (!applySocketOptions(socket, sendSize / 2, receiveSize / 2, 0, 0, ignored, nullptr,
                            XoString(), nullptr, XoString()))
        return nullptr;
    // Each option is read and written back with the same value. Nothing changes, but a socket on
    // which either step fails is rejected.
    const int options[2][2] = {{kPlSolSocket, kPlSoKeepAlive}, {kPlIpProtoTcp, kPlTcpNoDelay}};
    for (const auto& option : options) {
        int32_t value = 0;
        length = sizeof value;
        if (!getSocketOption(socket, option[0], option[1], &value, length, ignored) ||
            !setIntOption(socket, option[0], option[1], value, ignored))
            return nullptr;
    }
    // The peer is taken from the record, not asked from the socket again.
    XoSocketAddress& peer = connection->getPeerAddress();
    peer.assignRaw(record.peer);
    connection->setPeerText(peer.getAddressText(0));
    return connection;
}

// The secure flag is not used: both kinds get a plain stream socket, still without a descriptor.
XoStreamSocketPtr XoCommBridge::newAcceptedConnection(bool) {
    return std::make_unique<XoStreamSocket>();
}

// Ignores its arguments; connect sets the peer and the descriptor once an attempt has succeeded.
XoStreamSocketPtr XoCommBridge::newOutgoingConnection(void*, const XoString&, int) {
    return std::make_unique<XoStreamSocket>();
}
