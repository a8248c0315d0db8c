/*
 * Computes the loopback and host texts once, then answers name and address lookups by family and
 * IPv6 mode. The constructor fills the constants and loopback texts; init later fixes the mode and
 * resolves the host's own addresses. The address and suffix lookups return references into the
 * single shared object, so its texts must not change once other threads read them.
 */
#include "net/XoNetworkEnv.h"

#include "net/XoSocketAddress.h"
#include "platform/PlSocket.h"

#include <cstdlib>

XoNetworkEnv::XoNetworkEnv()
    : localhostText(u"localhost"), localhostTextUtf8("localhost"), anyText6(u"::"),
      suffixV4(u"/v4"), suffixV6(u"/v6"), suffixOther(u"/other") {
    // The loopback texts need no resolver, so they are ready before init.
    const uint8_t loopback4[4] = {127, 0, 0, 1};
    // Sixteen bytes, all zero but the last, are ::1 in network byte order.
    uint8_t loopback6[16] = {};
    loopback6[15] = 1;
    std::string text4 = plInetNtop(kPlAfInet, loopback4);
    std::string text6 = plInetNtop(kPlAfInet6, loopback6);
    // A failed conversion gives way to the literal, so neither loopback text is ever empty.
    loopbackText4 = text4.empty() ? XoString(u"127.0.0.1") : XoString(text4.c_str());
    loopbackText6 = text6.empty() ? XoString(u"::1") : XoString(text6.c_str());
}

void XoNetworkEnv::init(bool wanted) {
    // The mode comes first: the isIPv6Enabled test below decides whether an IPv6 address is looked
    // up at all.
    setIPv6Mode(wanted, plIPv6Installed());
    hostName = XoString(plHostName().c_str());
    hostAddress4 = hostAddressOf(hostName, kPlAfInet);
    hostAddressDefault = hostAddress4;
    if (isIPv6Enabled()) {
        hostAddress6 = hostAddressOf(hostName, kPlAfInet6);
        if (hostAddress6.isEmpty()) hostAddress6 = loopbackText6;
        hostAddressDefault += u'[';
        hostAddressDefault += hostAddress6;
        hostAddressDefault += u']';
    }
}

void XoNetworkEnv::setIPv6Mode(bool wanted, bool installed) {
    ipv6Installed = installed;
    // Relaxed order protects only the flag and publishes no other member; the texts depend on
    // being written before other threads start.
    ipv6Enabled.store(wanted && installed, std::memory_order_relaxed);
}

void XoNetworkEnv::exitIfWinsockFailed() const {
    // _Exit skips static destructors and atexit handlers.
    if (startupResult != 0) std::_Exit(111);
}

XoString XoNetworkEnv::getLocalhostName() const {
    return localhostSetting.isEmpty() ? localhostText : localhostSetting;
}

XoUtf8String XoNetworkEnv::getLocalhostNameUtf8() const {
    return localhostSettingUtf8.isEmpty() ? localhostTextUtf8 : localhostSettingUtf8;
}

bool XoNetworkEnv::isLocalhostName(const XoString& text) const {
    return text.equalsIgnoreCase(localhostText) || text.equalsIgnoreCase(getLocalhostName());
}

const XoString& XoNetworkEnv::getLoopbackName(int family) const {
    if (family == kPlAfInet6) return loopbackText6;
    if (family != 0) return loopbackText4;
    return isIPv6Enabled() ? loopbackText6 : loopbackText4;
}

const XoString& XoNetworkEnv::getHostAddress(int family) const {
    if (family == kPlAfInet6) return hostAddress6;
    if (family != 0) return hostAddress4;
    return hostAddressDefault;
}

const XoString& XoNetworkEnv::familySuffix(int family) const {
    if (family == kPlAfInet) return suffixV4;
    if (family == kPlAfInet6) return suffixV6;
    return suffixOther;
}

void XoNetworkEnv::setLocalhost(const XoString& text) {
    // Both encodings change together, so the two localhost getters agree.
    localhostSetting = text;
    localhostSettingUtf8 = text.toUtf8();
}

void XoNetworkEnv::setPublicIP(const XoString& text) {
    publicIPSetting = text;
}

XoString XoNetworkEnv::hostAddressOf(const XoString& name, int family) {
    XoString host = name.isEmpty() ? XoString(plHostName().c_str()) : name;
    return resolveToAddressText(host, family);
}

XoNetworkEnv& xoNetworkEnv() {
    // Built on the first call, so another static initializer that gets here before
    // g_networkEnvBuilt still finds a complete object.
    static XoNetworkEnv* env = new XoNetworkEnv();
    return *env;
}

namespace {
// Built during static start-up, with the other process-wide objects.
const bool g_networkEnvBuilt = (xoNetworkEnv(), true);
} // namespace
