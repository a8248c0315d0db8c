#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sounder {

// The blocking IPv4 TCP socket of one client link.
class ClientSocket {
public:
    ClientSocket() = default;
    ~ClientSocket();
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // Makes a new IPv4 stream socket (any previous one is released first).
    bool create();
    // Connects to host:port (empty, null or "localhost": 127.0.0.1; a dotted address as it
    // is; any other name by the system's host lookup, first address). Unless keepNagle is
    // set, TCP_NODELAY goes on and the send buffer becomes 262144 bytes. The wait for the
    // connection ends early, failing, when *cancel turns true.
    bool connect(const char* host, int port, bool keepNagle = false,
                 const std::atomic<bool>* cancel = nullptr);
    // Bytes sent, or -1.
    long send(const uint8_t* bytes, size_t length);
    // Bytes received, or -1 (also when the peer closed the connection).
    long receive(uint8_t* buffer, size_t length);
    // Ends both directions, waking a thread blocked in send or receive; the descriptor
    // stays until close, so no other thread can meet a reused number.
    void shutdown();
    void close();
    bool isOpen() const { return fd >= 0; }

    static constexpr int kSendBuffer = 0x40000;

private:
    int fd = -1;
};

// The IPv4 address of host as connect resolves it (network order); false when unknown.
bool resolveIpv4(const char* host, uint32_t& address);

} // namespace sounder
