#pragma once
// Loopback socket helpers of the service's tests.

#include "platform/PlPortTestSupport_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mavtest {

// A port for a program under test: nothing is bound to it and it stays reserved for this
// test process until it ends (porttest::reservePort).
inline int freeLoopbackPort() {
    return porttest::reservePort();
}

// A connected socket to the loopback port, or -1.
inline int connectLoopbackPort(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

} // namespace mavtest
