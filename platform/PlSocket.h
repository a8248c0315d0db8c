#pragma once
#include "platform/PlGatherSend.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// BSD sockets as the network layer needs them. Descriptors are plain ints, -1 when none.
// A failing call returns -1 or false and leaves its error number in plLastSocketError().
// Every descriptor made here is close-on-exec.

constexpr int kPlInvalidSocket = -1;

// Address families, socket types, levels and options: the system's numbers (the source
// checks them against the system headers), so that the values can be stored and compared
// without those headers.
constexpr int kPlAfUnspec = 0;
constexpr int kPlAfInet = 2;
constexpr int kPlAfInet6 = 10;
constexpr int kPlSockStream = 1;
constexpr int kPlSockDgram = 2;

constexpr int kPlSolSocket = 1;
constexpr int kPlSoReuseAddr = 2;
constexpr int kPlSoType = 3;
constexpr int kPlSoSndBuf = 7;
constexpr int kPlSoRcvBuf = 8;
constexpr int kPlSoKeepAlive = 9;
constexpr int kPlSoDomain = 39;
constexpr int kPlIpProtoIp = 0;
constexpr int kPlIpTos = 1;
constexpr int kPlIpProtoTcp = 6;
constexpr int kPlTcpNoDelay = 1;
constexpr int kPlIpProtoIpv6 = 41;
constexpr int kPlIpv6V6Only = 26;

// Layout of a socket address in its 128-byte storage: the family as a 16-bit value in the
// machine's order at offset 0, the port in network order at offset 2, the IPv4 address at
// offset 4 (16 bytes in all) or the IPv6 address at offset 8 (28 bytes in all).
constexpr int kPlSockAddrStorageSize = 128;
constexpr int kPlSockAddrIn4Size = 16;
constexpr int kPlSockAddrIn6Size = 28;
constexpr int kPlSockAddrPortOffset = 2;
constexpr int kPlSockAddrIn4AddrOffset = 4;
constexpr int kPlSockAddrIn6AddrOffset = 8;

inline int plSockAddrFamily(const uint8_t* storage) {
    uint16_t family;
    std::memcpy(&family, storage, sizeof family);
    return family;
}
inline void plSetSockAddrFamily(uint8_t* storage, int family) {
    uint16_t value = static_cast<uint16_t>(family);
    std::memcpy(storage, &value, sizeof value);
}

int plSocket(int family, int type, int protocol);
// Closes the descriptor; -1 is ignored.
void plCloseSocket(int socket);
// Shuts both directions; wakes a thread blocked in plAccept on a listening socket.
bool plShutdownSocket(int socket);
bool plBind(int socket, const uint8_t* address, int length);
bool plListen(int socket, int backlog);
// Blocks until a connection arrives; the peer goes to storage (128 bytes, *length in/out).
int plAccept(int listening, uint8_t* storage, int* length);
// For tests: called at the start of every plAccept; answering true with error set makes
// that accept fail with the error (plLastSocketError) without calling the system.
// Null removes the hook.
using PlAcceptHook = bool (*)(int& error);
void plSetAcceptHook(PlAcceptHook hook);
// Blocking connect.
bool plConnect(int socket, const uint8_t* address, int length);
bool plGetPeerName(int socket, uint8_t* storage, int* length);
bool plGetSockName(int socket, uint8_t* storage, int* length);
bool plGetSockOpt(int socket, int level, int option, void* value, int* length);
bool plSetSockOpt(int socket, int level, int option, const void* value, int length);
// Bytes sent or received, -1 on failure; 0 received is the end of the stream.
long plSend(int socket, const void* data, size_t size);
long plReceive(int socket, void* data, size_t size);
// Datagrams with an address (interrupted calls are repeated): bytes sent or received, -1
// on failure with the error in `error` (0 on success). fromLength: room in, length out.
int64_t plSendTo(int socket, const PlIoBuf* bufs, uint32_t count, const uint8_t* to, int toLength,
                 int& error);
int64_t plReceiveFrom(int socket, void* data, size_t size, uint8_t* from, int& fromLength,
                      int& error);
// Failures of a datagram send that only say the socket or its peer has gone.
bool plIsQuietDatagramError(int error);
// Non-blocking clients (with plSetNonBlocking, plWaitWritable and plWouldBlock of
// PlCompletionQueue.h). Starts a connect on a non-blocking socket: 1 connected, 0 in progress (wait
// until writable, then plTakeSocketError), -1 failed.
int plConnectStart(int socket, const uint8_t* address, int length);
// The socket's pending error (0 none), which it clears; -1 when it cannot be read.
int plTakeSocketError(int socket);
// Waits up to timeoutMs for the socket to become readable: 1 ready, 0 timed out, -1 error.
int plWaitReadable(int socket, int timeoutMs);

int plLastSocketError();
// Failures of accept that belong to one connection that went away; the next accept can
// follow at once.
bool plIsTransientAcceptError(int error);

// A connected pair of local record sockets for passing descriptors within the machine.
bool plSocketPair(int (&fds)[2]);
// Sends size bytes as one record with a copy of descriptor fd attached.
bool plSendWithDescriptor(int channel, const void* data, size_t size, int fd);
// Receives one record of exactly size bytes with one descriptor attached; returns the
// descriptor (now this process's) or -1. A record of another size, without a descriptor
// or with more than one is refused, and every descriptor that came with it is closed.
int plReceiveWithDescriptor(int channel, void* data, size_t size);

// IPv4 dotted text in network byte order; kPlInaddrNone when the text is no address
// (the classic rule: "127.1" and "0x7f.1" are addresses, 255.255.255.255 reads as none;
// a text with white space is none).
constexpr uint32_t kPlInaddrNone = 0xFFFFFFFFu;
uint32_t plInetAddr(const char* text);
// Numeric text of a 4- or 16-byte address; empty on failure.
std::string plInetNtop(int family, const uint8_t* address);

// The machine's host name; empty when it cannot be read.
std::string plHostName();
// An IPv6 stack is present (an interface has an IPv6 address) and not switched off.
bool plIPv6Installed();
