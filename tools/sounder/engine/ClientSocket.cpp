/*
 * Opens one IPv4 TCP descriptor and moves bytes over it. create comes before connect, which turns
 * the host text into an address, waits for the handshake in short polls and hands back a blocking
 * descriptor for send and receive. Those two retry after a signal and report failure as -1.
 * shutdown leaves the descriptor number in place, while close gives it up and may be repeated.
 */
#include "tools/sounder/engine/ClientSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sounder {

bool resolveIpv4(const char* host, uint32_t& address) {
    if (!host || !*host || std::strcmp(host, "localhost") == 0) {
        address = htonl(INADDR_LOOPBACK);
        return true;
    }
    in_addr dotted{};
    if (inet_pton(AF_INET, host, &dotted) == 1) {
        address = dotted.s_addr;
        return true;
    }
    // The IPv4 hint is what makes the cast to sockaddr_in below valid.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

ClientSocket::~ClientSocket() {
    close();
}

bool ClientSocket::create() {
    close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd >= 0;
}

bool ClientSocket::connect(const char* host, int port, bool keepNagle,
                           const std::atomic<bool>* cancel) {
    if (fd < 0 || port < 0 || port > 0xFFFF) return false;
    uint32_t address = 0;
    if (!resolveIpv4(host, address)) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = address;
    // Blocking as seen by the caller; waited for in slices so that a stop can end it.
    int flags = fcntl(fd, F_GETFL);
    // The old flags are kept so that blocking mode can be restored once connected. A failed return
    // leaves fd open, and create replaces it before another attempt.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno != EINPROGRESS) return false;
    while (rc != 0) {
        if (cancel && cancel->load()) return false;
        pollfd p{fd, POLLOUT, 0};
        // The 50 ms slice bounds how long a cancel goes unnoticed. A timeout or an interrupted
        // poll just starts another pass.
        int n = ::poll(&p, 1, 50);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        int error = 0;
        socklen_t size = sizeof error;
        // Writability only says that the attempt has ended; SO_ERROR tells a refused connection
        // from a made one.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
        rc = 0;
    }
    if (fcntl(fd, F_SETFL, flags) < 0) return false;
    if (!keepNagle) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int size = kSendBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return true;
}

long ClientSocket::send(const uint8_t* bytes, size_t length) {
    if (fd < 0) return -1;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // could end the process. The count may be below length, so the caller sends the remainder.
        ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

long ClientSocket::receive(uint8_t* buffer, size_t length) {
    if (fd < 0) return -1;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, length, 0);
        if (n < 0 && errno == EINTR) continue;
        return n <= 0 ? -1 : static_cast<long>(n);
    }
}

void ClientSocket::shutdown() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ClientSocket::close() {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second close do nothing, as when the destructor follows an explicit one.
    fd = -1;
}

} // namespace sounder
