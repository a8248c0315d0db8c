#pragma once
// A loopback port that refuses connections: a socket bound to it and never listening keeps
// the number, on IPv4 and IPv6 alike, for as long as the object lives.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sounder::test {

struct ClosedPort {
    int fd = -1;
    int port = 0;

    ClosedPort() {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            socklen_t size = sizeof a;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
                port = ntohs(a.sin6_port);
                return;
            }
            ::close(fd);
        }
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // no IPv6 here
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            port = ntohs(a.sin_port);
    }
    ~ClosedPort() {
        if (fd >= 0) ::close(fd);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
};

} // namespace sounder::test
