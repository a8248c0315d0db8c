#pragma once
// Helpers of the network tests: a scoped IPv6 mode, a resolver that answers from tables
// (so that no test asks a name server), and text conversion.

#include "net/XoNetworkEnv.h"
#include "platform/PlResolver.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace nettest {

inline std::string utf8(const XoString& text) {
    return text.toUtf8().c_str();
}

// Sets the IPv6 mode (and, when given, the Localhost setting) for one test.
class ModeGuard {
public:
    explicit ModeGuard(bool ipv6, const char* localhost = "") {
        XoNetworkEnv& env = xoNetworkEnv();
        savedEnabled = env.isIPv6Enabled();
        savedLocalhost =
            env.getLocalhostName() == env.getLocalhostText() ? XoString() : env.getLocalhostName();
        env.setIPv6Mode(ipv6, true);
        env.setLocalhost(XoString(localhost));
    }
    ~ModeGuard() {
        xoNetworkEnv().setIPv6Mode(savedEnabled, true);
        xoNetworkEnv().setLocalhost(savedLocalhost);
    }

private:
    bool savedEnabled;
    XoString savedLocalhost;
};

// Forward and reverse tables; numeric requests go to the system resolver, which answers
// them without a name server. Installed for its lifetime.
class TableResolver : public PlResolver {
public:
    static constexpr int kNoName = -2;

    TableResolver() { previous = plSetResolver(this); }
    ~TableResolver() override { plSetResolver(previous); }

    // name -> numeric texts, in answer order
    std::map<std::string, std::vector<std::string>> forward;
    // numeric text -> registered name
    std::map<std::string, std::string> reverse;
    std::atomic<int> forwardCalls{0};
    std::atomic<int> reverseCalls{0};

    int resolve(const char* host, int flags, int family,
                std::vector<PlResolvedAddress>& out) override {
        if (!host || (flags & kPlResolveNumericHost) ||
            plSystemResolver().resolve(host, flags | kPlResolveNumericHost, family, out) == 0)
            return plSystemResolver().resolve(host, flags | kPlResolveNumericHost, family, out);
        out.clear();
        ++forwardCalls;
        std::string name = host;
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        auto found = forward.find(name);
        if (found == forward.end()) return kNoName;
        for (const std::string& text : found->second) {
            std::vector<PlResolvedAddress> one;
            if (plSystemResolver().resolve(text.c_str(), kPlResolveNumericHost, family, one) == 0)
                out.insert(out.end(), one.begin(), one.end());
        }
        return out.empty() ? kNoName : 0;
    }

    int nameOf(const uint8_t* storage, int length, bool numeric, std::string& out) override {
        if (numeric) return plSystemResolver().nameOf(storage, length, true, out);
        ++reverseCalls;
        std::string text;
        int result = plSystemResolver().nameOf(storage, length, true, text);
        if (result != 0) return result;
        auto found = reverse.find(text);
        if (found == reverse.end()) return kNoName;
        out = found->second;
        return 0;
    }

private:
    PlResolver* previous;
};

} // namespace nettest
