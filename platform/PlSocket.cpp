/*
 * Wraps the Linux socket calls so that callers see only plain ints, byte arrays and the constants
 * of the header. Addresses pass through as raw bytes in the system's own layout, which the
 * assertions below pin at compile time. Most calls leave their error in errno, where
 * plLastSocketError finds it, while the datagram calls also hand it out directly. Descriptor
 * passing builds on a pair of local record sockets, whose record boundaries let the receiver check
 * each message as a whole.
 */
#include "platform/PlSocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static_assert(kPlAfUnspec == AF_UNSPEC && kPlAfInet == AF_INET && kPlAfInet6 == AF_INET6);
static_assert(kPlSockStream == SOCK_STREAM && kPlSockDgram == SOCK_DGRAM);
static_assert(kPlSolSocket == SOL_SOCKET && kPlSoReuseAddr == SO_REUSEADDR &&
              kPlSoType == SO_TYPE && kPlSoSndBuf == SO_SNDBUF && kPlSoRcvBuf == SO_RCVBUF &&
              kPlSoKeepAlive == SO_KEEPALIVE && kPlSoDomain == SO_DOMAIN);
static_assert(kPlIpProtoIp == IPPROTO_IP && kPlIpTos == IP_TOS && kPlIpProtoTcp == IPPROTO_TCP &&
              kPlTcpNoDelay == TCP_NODELAY && kPlIpProtoIpv6 == IPPROTO_IPV6 &&
              kPlIpv6V6Only == IPV6_V6ONLY);
// Callers build and read addresses as bytes at these sizes and offsets, so a mismatch has to stop
// the build rather than garble addresses.
static_assert(sizeof(sockaddr_storage) == kPlSockAddrStorageSize);
static_assert(sizeof(sockaddr_in) == kPlSockAddrIn4Size);
static_assert(sizeof(sockaddr_in6) == kPlSockAddrIn6Size);
static_assert(offsetof(sockaddr_in, sin_port) == kPlSockAddrPortOffset &&
              offsetof(sockaddr_in6, sin6_port) == kPlSockAddrPortOffset);
static_assert(offsetof(sockaddr_in, sin_addr) == kPlSockAddrIn4AddrOffset);
static_assert(offsetof(sockaddr_in6, sin6_addr) == kPlSockAddrIn6AddrOffset);
// plSockAddrFamily and plSetSockAddrFamily copy exactly two bytes at offset 0.
static_assert(sizeof(sa_family_t) == 2 && offsetof(sockaddr, sa_family) == 0);
// Lets plInetAddr return the result of inet_addr unchanged.
static_assert(INADDR_NONE == kPlInaddrNone);

// Setting close-on-exec in the call itself leaves no moment in which another thread could fork and
// exec with the descriptor inherited.
int plSocket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void plCloseSocket(int socket) {
    if (socket < 0) return;
    // Clean-up after a failed call must not replace the error that plLastSocketError is about to
    // report.
    int saved = errno;
    ::close(socket);
    errno = saved;
}

bool plShutdownSocket(int socket) {
    return ::shutdown(socket, SHUT_RDWR) == 0;
}

bool plBind(int socket, const uint8_t* address, int length) {
    return ::bind(socket, reinterpret_cast<const sockaddr*>(address),
                  static_cast<socklen_t>(length)) == 0;
}

bool plListen(int socket, int backlog) {
    return ::listen(socket, backlog) == 0;
}

namespace {
// Atomic because a test may change the hook while another thread is accepting.
std::atomic<PlAcceptHook> acceptHook{nullptr};
} // namespace

void plSetAcceptHook(PlAcceptHook hook) {
    acceptHook = hook;
}

// An interrupted accept is not repeated here; it returns -1 with EINTR, which
// plIsTransientAcceptError counts among the errors to carry on from. *length changes only on
// success.
int plAccept(int listening, uint8_t* storage, int* length) {
    if (PlAcceptHook hook = acceptHook.load()) {
        int error = 0;
        if (hook(error)) {
            errno = error;
            return -1;
        }
    }
    socklen_t size = static_cast<socklen_t>(*length);
    int result = ::accept4(listening, reinterpret_cast<sockaddr*>(storage), &size, SOCK_CLOEXEC);
    if (result >= 0) *length = static_cast<int>(size);
    return result;
}

bool plConnect(int socket, const uint8_t* address, int length) {
    int result;
    do {
        result = ::connect(socket, reinterpret_cast<const sockaddr*>(address),
                           static_cast<socklen_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// *length holds the room on entry and the address length on success; a failure leaves it as it
// was. plGetSockName and plGetSockOpt follow the same rule.
bool plGetPeerName(int socket, uint8_t* storage, int* length) {
    socklen_t size = static_cast<socklen_t>(*length);
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(storage), &size) != 0) return false;
    *length = static_cast<int>(size);
    return true;
}

bool plGetSockName(int socket, uint8_t* storage, int* length) {
    socklen_t size = static_cast<socklen_t>(*length);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(storage), &size) != 0) return false;
    *length = static_cast<int>(size);
    return true;
}

bool plGetSockOpt(int socket, int level, int option, void* value, int* length) {
    socklen_t size = static_cast<socklen_t>(*length);
    if (::getsockopt(socket, level, option, value, &size) != 0) return false;
    *length = static_cast<int>(size);
    return true;
}

bool plSetSockOpt(int socket, int level, int option, const void* value, int length) {
    return ::setsockopt(socket, level, option, value, static_cast<socklen_t>(length)) == 0;
}

// MSG_NOSIGNAL makes a vanished peer show up as EPIPE instead of a SIGPIPE that would end the
// process. A stream socket may take fewer than size bytes, so the caller has to send the rest.
long plSend(int socket, const void* data, size_t size) {
    ssize_t n;
    do {
        n = ::send(socket, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long plReceive(int socket, void* data, size_t size) {
    ssize_t n;
    do {
        n = ::recv(socket, data, size, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

int64_t plSendTo(int socket, const PlIoBuf* bufs, uint32_t count, const uint8_t* to, int toLength,
                 int& error) {
    msghdr m{};
    // sendmsg only reads the address and the buffers, so casting const away changes nothing. The
    // cast of bufs relies on PlIoBuf having the layout of iovec.
    m.msg_name = const_cast<uint8_t*>(to);
    // With a length of 0 no address is given, which suits a connected socket.
    m.msg_namelen = static_cast<socklen_t>(toLength > 0 ? toLength : 0);
    m.msg_iov = reinterpret_cast<iovec*>(const_cast<PlIoBuf*>(bufs));
    m.msg_iovlen = count;
    ssize_t n;
    do {
        n = ::sendmsg(socket, &m, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    return n;
}

// A datagram longer than size is cut and its remainder lost, with no sign of it in the result.
// fromLength is written only on success.
int64_t plReceiveFrom(int socket, void* data, size_t size, uint8_t* from, int& fromLength,
                      int& error) {
    socklen_t length = static_cast<socklen_t>(fromLength > 0 ? fromLength : 0);
    ssize_t n;
    do {
        n = ::recvfrom(socket, data, size, 0, reinterpret_cast<sockaddr*>(from), &length);
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    if (n >= 0) fromLength = static_cast<int>(length);
    return n;
}

bool plIsQuietDatagramError(int error) {
    return error == EPIPE || error == ENOTSOCK || error == ECONNABORTED || error == ECONNRESET;
}

// An interrupted wait answers 0 like a timeout, so a caller with a deadline has to work out the
// remaining time itself. Hang-ups and socket errors also answer 1, and the next receive then
// reports them. A negative timeout waits without limit.
int plWaitReadable(int socket, int timeoutMs) {
    pollfd p{socket, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

int plConnectStart(int socket, const uint8_t* address, int length) {
    int result = ::connect(socket, reinterpret_cast<const sockaddr*>(address),
                           static_cast<socklen_t>(length));
    if (result == 0) return 1;
    // After EINTR the kernel goes on connecting in the background, so it counts as in progress
    // just like EINPROGRESS.
    return errno == EINPROGRESS || errno == EINTR ? 0 : -1;
}

int plTakeSocketError(int socket) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    return error;
}

int plLastSocketError() {
    return errno;
}

// Linux hands network errors already pending on the new connection to accept, hence codes such as
// EHOSTUNREACH here. Running out of descriptors (EMFILE, ENFILE) answers false: the connection
// stays queued, and an immediate retry would most likely fail again.
bool plIsTransientAcceptError(int error) {
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

bool plSocketPair(int (&fds)[2]) {
    // SOCK_SEQPACKET keeps each send a separate record, which the size check in
    // plReceiveWithDescriptor depends on.
    return ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0;
}

// The kernel gives the receiver a duplicate, so the caller still owns fd and has to close it.
bool plSendWithDescriptor(int channel, const void* data, size_t size, int fd) {
    iovec part{const_cast<void*>(data), size};
    // CMSG_SPACE counts the padding after the data, while CMSG_LEN below leaves it out. The
    // alignment is needed because the buffer is accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ssize_t n;
    do {
        n = ::sendmsg(channel, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

int plReceiveWithDescriptor(int channel, void* data, size_t size) {
    // Room for more than the one descriptor expected, so that surplus ones arrive where they can
    // be counted and closed.
    constexpr int kMaxDescriptors = 16;
    iovec part{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;

    int received[kMaxDescriptors];
    int count = 0;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        // The header's share is taken off to get the payload: on a 64-bit system one descriptor
        // gives 20 - 16 = 4 bytes, so the loop runs once.
        size_t bytes = h->cmsg_len - CMSG_LEN(0);
        for (size_t i = 0; i + sizeof(int) <= bytes && count < kMaxDescriptors; i += sizeof(int))
            std::memcpy(&received[count++], CMSG_DATA(h) + i, sizeof(int));
    }
    // The flags matter because a longer record is cut to size and would pass the length test
    // alone. A closed channel reads as 0 bytes and is refused too when size is above 0.
    bool good = static_cast<size_t>(n) == size && count == 1 &&
                (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    if (good) return received[0];
    for (int i = 0; i < count; ++i)
        plCloseSocket(received[i]);
    // Set last, so that a refused record reports EPROTO.
    errno = EPROTO;
    return -1;
}

uint32_t plInetAddr(const char* text) {
    // The system parser stops at white space and ignores what follows; refuse such texts.
    for (const char* p = text; *p; ++p)
        if (*p == ' ' || (*p >= '\t' && *p <= '\r')) return kPlInaddrNone;
    return ::inet_addr(text);
}

std::string plInetNtop(int family, const uint8_t* address) {
    // Sized for the longest IPv6 text with its terminator, so IPv4 fits as well.
    char buffer[INET6_ADDRSTRLEN];
    if (!::inet_ntop(family, address, buffer, sizeof buffer)) return std::string();
    return buffer;
}

std::string plHostName() {
    char buffer[8096];
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::string();
    // gethostname need not terminate a name it had to cut; the byte held back from it guarantees
    // an end.
    buffer[sizeof buffer - 1] = 0;
    return buffer;
}

// Only a readable value of 1 switches IPv6 off; if the setting is missing or unreadable, the
// address list decides.
bool plIPv6Installed() {
    FILE* disabled = std::fopen("/proc/sys/net/ipv6/conf/all/disable_ipv6", "re");
    if (disabled) {
        int value = 0;
        bool read = std::fscanf(disabled, "%d", &value) == 1;
        std::fclose(disabled);
        if (read && value == 1) return false;
    }
    FILE* interfaces = std::fopen("/proc/net/if_inet6", "re");
    if (!interfaces) return false;
    char line[256];
    // The list has one line per address, so a first line is proof enough; the loopback address
    // counts too.
    bool any = std::fgets(line, sizeof line, interfaces) != nullptr;
    std::fclose(interfaces);
    return any;
}
