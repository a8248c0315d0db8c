/*
 * Delivers the messages of one log to its server over a single socket. The constructor resolves
 * the host once and starts connecting; after that a pending connection, a retry and the queue move
 * on only inside send() and pump(), so the owner has to keep calling them. A socket of -1 means no
 * connection, and connecting marks one still being made. No lock is taken here, so calls on one
 * object must not overlap.
 */
#include "config/MavLogServer.h"

#include "platform/PlCompletionQueue.h"
#include "platform/PlSocket.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <cstring>

// For "[::1]:99" the bracket closes at index 4 and the colon is at 5, which gives "::1" and 99.
// "[::1]" has nothing after the bracket, so host is still set but the answer is false.
bool mavParseHostPort(const XoString& text, XoString& host, int32_t& port) {
    XoString all = text;
    all.trim();
    int colon;
    // A bracketed IPv6 address loses its brackets: the name lookup takes the bare address.
    int close = -1;
    if (all.charAt(0) == u'[') {
        close = all.find(u']');
        colon = close < 0 ? -1 : (all.charAt(close + 1) == u':' ? close + 1 : -1);
    } else {
        colon = all.find(u':');
    }
    if (close > 0)
        host = all.substr(1, close - 1);
    else
        host = colon < 0 ? all : all.left(colon);
    host.trim();
    if (colon < 0) return false;
    XoString portText = all.substr(colon + 1);
    portText.trim();
    port = portText.toInt();
    return true;
}

XoString mavHostAddressText() {
    std::string name = plHostName();
    if (name.empty()) return XoString();
    std::vector<PlResolvedAddress> found;
    if (plResolver().resolve(name.c_str(), 0, kPlAfUnspec, found) != 0 || found.empty())
        return XoString();
    // Only the first address found is used; its family decides where the address bytes start in
    // storage.
    const PlResolvedAddress& first = found.front();
    int family = plSockAddrFamily(first.storage);
    int offset = family == kPlAfInet6 ? kPlSockAddrIn6AddrOffset : kPlSockAddrIn4AddrOffset;
    std::string text = plInetNtop(family, first.storage + offset);
    return XoString(text.c_str());
}

MavLogServer::MavLogServer(const XoString& serverIdText, const XoString& hostText,
                           int32_t portNumber, int32_t kindValue)
    : serverId(serverIdText), host(hostText), port(portNumber), kind(kindValue) {
    std::vector<PlResolvedAddress> found;
    // On failure addresses stays empty, and pump() then never tries to connect.
    if (plResolver().resolve(host.c_str(), 0, kPlAfUnspec, found) != 0) return;
    for (PlResolvedAddress& address : found) {
        // The lookup ran with port 0, so each address gets the port here, high byte first: 1935 is
        // 0x078F, stored as 0x07, 0x8F.
        address.storage[kPlSockAddrPortOffset] = static_cast<uint8_t>((port >> 8) & 0xFF);
        address.storage[kPlSockAddrPortOffset + 1] = static_cast<uint8_t>(port & 0xFF);
        addresses.push_back(address);
    }
    connectNext();
}

MavLogServer::~MavLogServer() {
    closeSocket();
}

void MavLogServer::closeSocket() {
    plCloseSocket(socket);
    socket = -1;
    connecting = false;
}

void MavLogServer::scheduleRetry() {
    addressIndex = 0;
    // The delay is used before it is doubled: 200, 400, 800 and so on up to 25600 ms, then 30000.
    retryAt = xoTickCount64() + retryDelay;
    retryDelay = std::min(retryDelay * 2, kMaxRetryMs);
}

// Tries the addresses from addressIndex on until one connects or is connecting.
void MavLogServer::connectNext() {
    const int type = kind == kServerStream ? kPlSockStream : kPlSockDgram;
    while (addressIndex < addresses.size()) {
        const PlResolvedAddress& address = addresses[addressIndex];
        int s = plSocket(plSockAddrFamily(address.storage), type, 0);
        if (s < 0) {
            ++addressIndex;
            continue;
        }
        // Must come before the connect, which would otherwise wait for the peer.
        plSetNonBlocking(s);
        int started = plConnectStart(s, address.storage, address.length);
        if (started < 0) {
            plCloseSocket(s);
            ++addressIndex;
            continue;
        }
        socket = s;
        // Zero means the connect is still under way, and pump() finishes it; a positive result is
        // a connection made at once.
        connecting = started == 0;
        if (!connecting) retryDelay = kFirstRetryMs;
        return;
    }
    scheduleRetry();
}

// A log server sends nothing: a readable socket has been closed or reset by the peer.
bool MavLogServer::peerClosed() {
    if (plWaitReadable(socket, 0) != 1) return false;
    char scratch[256];
    long n = plReceive(socket, scratch, sizeof scratch);
    if (n > 0) return false;
    return !(n < 0 && plWouldBlock(plLastSocketError()));
}

void MavLogServer::dropConnection() {
    closeSocket();
    // A message cut in the middle goes again whole on the next connection.
    size_t boundary = sent;
    // With "s|a", zero, "s|b", zero queued and sent at 6, the walk stops at 4, just after the
    // first zero, so sending resumes at the second "s". A sent already on a boundary does not
    // move.
    while (boundary > 0 && queue[boundary - 1] != '\0')
        --boundary;
    queue.erase(0, boundary);
    sent = 0;
    scheduleRetry();
}

bool MavLogServer::pump() {
    if (socket < 0) {
        if (addresses.empty() || xoTickCount64() < retryAt) return !hasBacklog();
        connectNext();
        if (socket < 0) return !hasBacklog();
    }
    if (connecting) {
        int ready = plWaitWritable(socket, 0);
        if (ready == 0) return !hasBacklog();
        // A failed connect also makes the socket writable, so only the socket error tells success
        // from failure.
        int error = plTakeSocketError(socket);
        if (ready < 0 || error != 0) {
            closeSocket();
            ++addressIndex;
            connectNext();
            return !hasBacklog();
        }
        connecting = false;
        retryDelay = kFirstRetryMs;
    }
    if (kind != kServerStream) return true;
    // Checked before sending, because the socket may still accept bytes after the peer has closed.
    if (peerClosed()) {
        dropConnection();
        return !hasBacklog();
    }
    while (sent < queue.size()) {
        long n = plSend(socket, queue.data() + sent, queue.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && plWouldBlock(plLastSocketError())) break;
        dropConnection();
        return false;
    }
    if (sent == queue.size()) {
        queue.clear();
        sent = 0;
    } else if (sent >= queue.size() / 2 && sent > 65536) {
        queue.erase(0, sent);
        sent = 0;
    }
    return !hasBacklog();
}

bool MavLogServer::send(std::string_view line) {
    const size_t size = static_cast<size_t>(serverId.length()) + 1 + line.size() + 1;
    if (kind == kServerStream) {
        // Only unsent bytes count towards the limit. One pump() may free enough room before the
        // message is given up.
        if (queue.size() - sent + size > queueLimit) {
            pump();
            if (queue.size() - sent + size > queueLimit) {
                ++dropped;
                return false;
            }
        }
        queue.append(serverId.c_str(), static_cast<size_t>(serverId.length()));
        queue.push_back('|');
        queue.append(line);
        queue.push_back('\0');
        pump();
        return true;
    }
    // Datagrams are not queued: one that finds no finished connection after this attempt is
    // dropped and counted.
    if (socket < 0 || connecting) pump();
    if (socket < 0 || connecting) {
        ++dropped;
        return false;
    }
    datagram.assign(serverId.c_str(), static_cast<size_t>(serverId.length()));
    datagram.push_back('|');
    datagram.append(line);
    datagram.push_back('\0');
    long n = plSend(socket, datagram.data(), datagram.size());
    if (n == static_cast<long>(datagram.size())) return true;
    ++dropped;
    return false;
}
