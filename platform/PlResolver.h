#pragma once
#include "platform/PlSocket.h"

#include <cstdint>
#include <string>
#include <vector>

// Name resolution (getaddrinfo and getnameinfo of the system) behind a replaceable
// resolver, so that tests can answer look-ups themselves.

// One resolved address: the socket address at the start of 128 zeroed bytes.
struct PlResolvedAddress {
    uint8_t storage[kPlSockAddrStorageSize] = {};
    int length = 0;
};

enum PlResolveFlags : int {
    kPlResolvePassive = 1,     // for binding: the empty host gives the wildcard address
    kPlResolveCanonName = 2,   // ask for the canonical name (it is not returned)
    kPlResolveNumericHost = 4, // numeric texts only, no name service
};

class PlResolver {
public:
    virtual ~PlResolver() = default;
    // Addresses of host (null: none) for stream sockets, in the resolver's order, at most
    // kPlMaxResolvedAddresses of them. family 0 takes every family. Returns 0 or the
    // resolver's error number (never 0 for a failure); out is emptied first.
    virtual int resolve(const char* host, int flags, int family,
                        std::vector<PlResolvedAddress>& out) = 0;
    // Numeric text (numeric) or the registered name (a name is required) of the first
    // length bytes of storage. Returns 0 or the resolver's error number.
    virtual int nameOf(const uint8_t* storage, int length, bool numeric, std::string& out) = 0;
};

constexpr size_t kPlMaxResolvedAddresses = 64;

// The system's resolver.
PlResolver& plSystemResolver();
// The resolver in use: the system's unless another one is installed.
PlResolver& plResolver();
// Installs a resolver (null: the system's again) and returns the one installed before.
// The caller keeps it alive while installed.
PlResolver* plSetResolver(PlResolver* resolver);
