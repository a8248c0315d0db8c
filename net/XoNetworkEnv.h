#pragma once
#include "core/XoString.h"
#include "core/XoUtf8String.h"

#include <atomic>
#include <cstdint>

// The process's view of the network: whether IPv6 is in use (IPv6 mode), the loopback and
// host texts, and the host settings Localhost and PublicIP. One instance, xoNetworkEnv(),
// exists for the whole run. init and the setters belong to start-up, before other threads
// use the network; afterwards the object is only read.
class XoNetworkEnv {
public:
    XoNetworkEnv();
    XoNetworkEnv(const XoNetworkEnv&) = delete;
    XoNetworkEnv& operator=(const XoNetworkEnv&) = delete;

    // Called once at start-up with the host's IPv6 setting, before any socket is made:
    // detects the IPv6 stack, sets the mode and reads the host name and its addresses.
    void init(bool ipv6Wanted);
    // The mode part of init alone, with the stack's presence given by the caller.
    void setIPv6Mode(bool wanted, bool installed);

    // The socket layer started; always true here (no start-up step can fail).
    bool isStarted() const { return startupResult == 0; }
    bool isIPv6Enabled() const { return ipv6Enabled.load(std::memory_order_relaxed); }
    bool isIPv6Installed() const { return ipv6Installed; }
    // Ends the process with exit code 111 when the socket layer did not start.
    void exitIfWinsockFailed() const;

    // The Localhost setting, or "localhost" when it is empty.
    XoString getLocalhostName() const;
    XoUtf8String getLocalhostNameUtf8() const;
    // Equal, ignoring case, to "localhost" or to getLocalhostName.
    bool isLocalhostName(const XoString& text) const;
    // "::1" for AF_INET6, "127.0.0.1" for another non-zero family; family 0 by mode.
    const XoString& getLoopbackName(int family) const;
    // The host's first address of the family; family 0 gives the default form
    // ("192.168.1.5", in IPv6 mode followed by "[fe80::1]").
    const XoString& getHostAddress(int family) const;
    // "/v4", "/v6" or "/other": appended to an address in log texts.
    const XoString& familySuffix(int family) const;
    const XoString& getAnyText6() const { return anyText6; }
    // The constant "localhost".
    const XoString& getLocalhostText() const { return localhostText; }
    const XoUtf8String& getLocalhostTextUtf8() const { return localhostTextUtf8; }
    const XoString& getHostName() const { return hostName; }
    const XoString& getPublicIP() const { return publicIPSetting; }

    void setLocalhost(const XoString& text);
    void setPublicIP(const XoString& text);

private:
    static XoString hostAddressOf(const XoString& hostName, int family);

    bool ipv6Installed = false;
    std::atomic<bool> ipv6Enabled{false};
    int32_t startupResult = 0;
    XoString localhostText;
    XoUtf8String localhostTextUtf8;
    XoString anyText6;
    XoString suffixV4;
    XoString suffixV6;
    XoString suffixOther;
    XoString loopbackText4;
    XoString loopbackText6;
    XoString localhostSetting;
    XoUtf8String localhostSettingUtf8;
    XoString publicIPSetting;
    XoString hostName;
    XoString hostAddress4;
    XoString hostAddress6;
    XoString hostAddressDefault;
};

// The process-wide network environment. Built during static start-up (in the network
// library, which the runtime's process globals cannot reach) and never destroyed, so
// threads that outlive the entry function may still read it.
XoNetworkEnv& xoNetworkEnv();
