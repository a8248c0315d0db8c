/*
 * Answers look-ups through getaddrinfo and getnameinfo, copying the results into fixed-size
 * records so that callers never handle the system's list. Callers reach a resolver through
 * plResolver, which reads one atomic pointer and falls back to the system resolver while that is
 * null.
 */
#include "platform/PlResolver.h"

#include <atomic>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

// Equal values let resolve hand the flags on without translating them.
static_assert(kPlResolvePassive == AI_PASSIVE && kPlResolveCanonName == AI_CANONNAME &&
              kPlResolveNumericHost == AI_NUMERICHOST);

namespace {

class SystemResolver final : public PlResolver {
public:
    int resolve(const char* host, int flags, int family,
                std::vector<PlResolvedAddress>& out) override {
        out.clear();
        addrinfo hints{};
        hints.ai_flags = flags & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST);
        hints.ai_family = family;
        // One answer per address: without a socket type every address comes once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int result = ::getaddrinfo(host, nullptr, &hints, &list);
        if (result != 0) return result;
        for (addrinfo* p = list; p && out.size() < kPlMaxResolvedAddresses; p = p->ai_next) {
            // A longer address would overrun storage; skipped ones do not count towards the limit.
            if (!p->ai_addr || p->ai_addrlen == 0 || p->ai_addrlen > kPlSockAddrStorageSize)
                continue;
            PlResolvedAddress a;
            std::memcpy(a.storage, p->ai_addr, p->ai_addrlen);
            a.length = static_cast<int>(p->ai_addrlen);
            out.push_back(a);
        }
        ::freeaddrinfo(list);
        return 0;
    }

    int nameOf(const uint8_t* storage, int length, bool numeric, std::string& out) override {
        out.clear();
        char host[NI_MAXHOST];
        // Without NI_NAMEREQD an address that has no name would come back as digits instead of an
        // error.
        int result = ::getnameinfo(reinterpret_cast<const sockaddr*>(storage),
                                   static_cast<socklen_t>(length), host, sizeof host, nullptr, 0,
                                   numeric ? NI_NUMERICHOST : NI_NAMEREQD);
        if (result != 0) return result;
        host[sizeof host - 1] = 0;
        out = host;
        return 0;
    }
};

std::atomic<PlResolver*> installed{nullptr};

} // namespace

PlResolver& plSystemResolver() {
    static SystemResolver resolver;
    return resolver;
}

PlResolver& plResolver() {
    // Pairs with the exchange in plSetResolver, so that a thread seeing the pointer also sees the
    // finished object.
    PlResolver* r = installed.load(std::memory_order_acquire);
    return r ? *r : plSystemResolver();
}

PlResolver* plSetResolver(PlResolver* resolver) {
    PlResolver* previous = installed.exchange(resolver, std::memory_order_acq_rel);
    // Never null, so the caller can pass the answer back to restore the earlier state.
    return previous ? previous : &plSystemResolver();
}
