/*
 * Turns host texts, resolver answers and socket names into IPv4 or IPv6 addresses, then prints
 * them, compares them and matches them against address and domain patterns. The IPv6 mode, read at
 * each call, chooses between the resolver path and the plain IPv4 path. A resolution fills the
 * storage, the status and the further addresses; text and name look-ups read the storage, keep
 * their results and may write the status again, so read the status right after the call it
 * concerns. Several free functions parse into a temporary address and question that, while the
 * option helpers pair a failed call with the system's error text.
 */
#include "net/XoSocketAddress.h"

#include "core/XoTextUtils.h"
#include "net/XoDnsCache.h"
#include "net/XoNetworkEnv.h"
#include "runtime/DiagnosticLogger.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kIn4 = kPlSockAddrIn4AddrOffset;
constexpr int kIn6 = kPlSockAddrIn6AddrOffset;

bool ipv6Mode() {
    return xoNetworkEnv().isIPv6Enabled();
}

bool allZero(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

XoString fromUtf8(const std::string& text) {
    return XoString(text.c_str(), static_cast<int>(text.size()));
}

} // namespace

// ---- XoSocketAddress ----

XoSocketAddress::XoSocketAddress() : status(-1), length(kPlSockAddrStorageSize) {
    std::memset(storage, 0, sizeof storage);
}

// Any value of which other than kPeerName asks for the local name. Another family returns early
// with the zero storage and status -1 of the default constructor.
XoSocketAddress::XoSocketAddress(int socket, int which, int family) : XoSocketAddress() {
    if (family != kPlAfInet && family != kPlAfInet6) return;
    int size = kPlSockAddrStorageSize;
    bool ok = which == kPeerName ? plGetPeerName(socket, storage, &size)
                                 : plGetSockName(socket, storage, &size);
    if (!ok) {
        // The failed call may have written part of the storage; zeroing it keeps a half-filled
        // address from being read as a real one.
        std::memset(storage, 0, sizeof storage);
        return;
    }
    status = 0;
    setLengthByFamily();
}

XoSocketAddress::XoSocketAddress(const XoString& host, int mode, int port) : XoSocketAddress() {
    resolve(host, mode, port);
}

XoSocketAddress::XoSocketAddress(const uint8_t* raw, const XoString& host, int status_)
    : XoSocketAddress() {
    std::memcpy(storage, raw, sizeof storage);
    hostText = host;
    status = status_;
    setLengthByFamily();
}

XoSocketAddress::XoSocketAddress(const PlResolvedAddress& result, const XoString& host, int port,
                                 int status_)
    : XoSocketAddress() {
    std::memcpy(storage, result.storage, sizeof storage);
    hostText = host;
    status = status_;
    setLengthByFamily();
    // The port comes after the copy because setPort looks at the family in the storage and stores
    // nothing for an unknown one.
    setPort(port);
}

XoSocketAddress::XoSocketAddress(const XoSocketAddress& other)
    : hostText(other.hostText), nameText(other.nameText), addressText(other.addressText),
      status(other.status), length(other.length), more(other.more),
      nameConfirmed(other.nameConfirmed) {
    std::memcpy(storage, other.storage, sizeof storage);
}

// Everything is taken from other before the swap. The old list, which may contain other, moves
// into copy and is destroyed only on return.
XoSocketAddress& XoSocketAddress::operator=(const XoSocketAddress& other) {
    if (this == &other) return *this;
    std::vector<XoSocketAddress> copy(other.more); // other may live in more
    std::memcpy(storage, other.storage, sizeof storage);
    hostText = other.hostText;
    nameText = other.nameText;
    addressText = other.addressText;
    status = other.status;
    length = other.length;
    nameConfirmed = other.nameConfirmed;
    more.swap(copy);
    return *this;
}

XoSocketAddress::~XoSocketAddress() = default;

void XoSocketAddress::clear() {
    std::memset(storage, 0, sizeof storage);
    hostText.clear();
    clearTexts();
    status = -1;
    length = kPlSockAddrStorageSize;
    more.clear();
}

// Both texts and the confirmation derive from the address bytes, so they have to be dropped
// together when the bytes change. A leftover nameConfirmed of 1 would vouch for the name of the
// former address.
void XoSocketAddress::clearTexts() {
    nameText.clear();
    addressText.clear();
    nameConfirmed = -1;
}

// An unknown family leaves the length as it was, which in a fresh object is the full storage size.
void XoSocketAddress::setLengthByFamily() {
    int family = getFamily();
    if (family == kPlAfInet)
        length = kPlSockAddrIn4Size;
    else if (family == kPlAfInet6)
        length = kPlSockAddrIn6Size;
}

void XoSocketAddress::assignRaw(const uint8_t* raw) {
    std::memcpy(storage, raw, sizeof storage);
    clearTexts();
    status = -1;
    setLengthByFamily();
}

// Clearing first drops the further addresses and texts of an earlier resolution, so a failed one
// cannot leave them behind. An unknown mode fails with status -1.
bool XoSocketAddress::resolve(const XoString& host, int mode, int port) {
    clear();
    hostText = host;
    XoUtf8String text = host.toUtf8();
    int result;
    switch (mode) {
    case kNumeric:
        result = parseNumeric(text, port);
        break;
    case kByName:
        result = resolveName(text, port, false);
        break;
    case kForBinding:
        result = resolveName(text, port, true);
        break;
    default:
        status = -1;
        return false;
    }
    return result == 0 && status == 0;
}

// Empty text is accepted and gives the wildcard address of the current mode with the port set;
// callers for whom empty is not an address must test for it themselves, as isNumericAddress does.
int XoSocketAddress::parseNumeric(const XoUtf8String& text, int port) {
    status = 0;
    if (ipv6Mode()) {
        if (text.isEmpty()) {
            std::memset(storage, 0, sizeof storage);
            plSetSockAddrFamily(storage, kPlAfInet6);
            length = kPlSockAddrIn6Size;
            clearTexts();
            setPort(port);
            return 0;
        }
        std::vector<PlResolvedAddress> list;
        int result = plResolver().resolve(text.c_str(), kPlResolveNumericHost | kPlResolveCanonName,
                                          kPlAfUnspec, list);
        status = result;
        if (result != 0) return result;
        // An empty answer counts as success but stores no address, so in a fresh object the family
        // stays 0. isNumericAddress checks the family for this reason.
        if (list.empty()) return 0;
        XoString host(text.c_str());
        *this = XoSocketAddress(list.front(), host, port, 0);
        return 0;
    }
    std::memset(storage, 0, sizeof storage);
    clearTexts();
    more.clear();
    plSetSockAddrFamily(storage, kPlAfInet);
    length = kPlSockAddrIn4Size;
    uint32_t address = 0;
    if (!text.isEmpty()) address = plInetAddr(text.c_str());
    std::memcpy(storage + kIn4, &address, 4);
    setPort(port);
    // Family, length and port are already stored at this point, so after a refused text only the
    // status and the result tell that the address is not usable.
    if (address == kPlInaddrNone) {
        status = -1;
        return -1;
    }
    return 0;
}

// In IPv6 mode the first answer becomes this value and the others go into more. In IPv4 mode only
// the first answer is used, so count() is then 1.
int XoSocketAddress::resolveName(const XoUtf8String& text, int port, bool passive) {
    status = 0;
    if (ipv6Mode()) {
        if (text.isEmpty()) {
            // The empty host stands for both wildcards.
            XoSocketAddress any4;
            plSetSockAddrFamily(any4.storage, kPlAfInet);
            any4.length = kPlSockAddrIn4Size;
            any4.status = 0;
            any4.setPort(port);
            std::memset(storage, 0, sizeof storage);
            plSetSockAddrFamily(storage, kPlAfInet6);
            length = kPlSockAddrIn6Size;
            clearTexts();
            setPort(port);
            more.clear();
            // The IPv6 wildcard is this value and the IPv4 one is at(1), both with the same port.
            // A caller that binds or prints has to go through count() to see both.
            more.push_back(any4);
            return 0;
        }
        std::vector<PlResolvedAddress> list;
        int result =
            plResolver().resolve(text.c_str(), passive ? kPlResolvePassive : 0, kPlAfUnspec, list);
        status = result;
        if (result != 0) return result;
        if (list.empty()) {
            status = -1;
            return -1;
        }
        XoString host(text.c_str());
        // The further answers are gathered aside because the assignment to *this replaces more as
        // well; they are swapped in after it. With three answers, list[1] and list[2] become at(1)
        // and at(2).
        std::vector<XoSocketAddress> rest;
        for (size_t i = 1; i < list.size(); ++i)
            rest.emplace_back(list[i], host, port, status);
        *this = XoSocketAddress(list.front(), host, port, status);
        more.swap(rest);
        return status;
    }
    std::memset(storage, 0, sizeof storage);
    clearTexts();
    more.clear();
    if (!text.isEmpty()) {
        std::vector<PlResolvedAddress> list;
        int result =
            plResolver().resolve(text.c_str(), passive ? kPlResolvePassive : 0, kPlAfInet, list);
        if (result != 0 || list.empty()) {
            status = -1;
            return -1;
        }
        // Only the four address bytes are taken from the answer; family, length and port are set
        // below, the same way as for an empty host, whose address stays 0.0.0.0.
        std::memcpy(storage + kIn4, list.front().storage + kIn4, 4);
    }
    plSetSockAddrFamily(storage, kPlAfInet);
    length = kPlSockAddrIn4Size;
    setPort(port);
    return status;
}

// The further addresses are counted from 1, so at(2) is more[1]. The pointer leads into this
// object and its list, and is valid only until the next resolution or assignment.
XoSocketAddress* XoSocketAddress::at(int n) {
    if (n == 0) return this;
    if (n < 0 || n > static_cast<int>(more.size())) return nullptr;
    return &more[n - 1];
}

const XoSocketAddress* XoSocketAddress::at(int n) const {
    return const_cast<XoSocketAddress*>(this)->at(n);
}

int XoSocketAddress::getPort(int n) const {
    const XoSocketAddress* a = at(n);
    if (!a) return -1;
    int family = a->getFamily();
    if (family != kPlAfInet && family != kPlAfInet6) return -1;
    const uint8_t* p = a->storage + kPlSockAddrPortOffset;
    // The port is stored high byte first whatever the machine's byte order: the bytes 0x1F and
    // 0x90 give 31 * 256 + 144 = 8080.
    return (p[0] << 8) | p[1];
}

// Without a known family nothing is stored although the result is true, so the family must be set
// first. Higher bits are cut off: 65616 is stored as 80. The kept texts hold no port and stay
// valid.
bool XoSocketAddress::setPort(int port) {
    int family = getFamily();
    if (family == kPlAfInet || family == kPlAfInet6) {
        storage[kPlSockAddrPortOffset] = static_cast<uint8_t>((port >> 8) & 0xFF);
        storage[kPlSockAddrPortOffset + 1] = static_cast<uint8_t>(port & 0xFF);
    }
    return true;
}

// A text once found is returned without touching the status. The IPv6 wildcard and loopback take
// their texts from the network environment; other addresses in the IPv6 branch are printed by the
// resolver in its numeric form. A failure keeps nothing, so the next call tries again.
XoString XoSocketAddress::getAddressText(int n) {
    if (n != 0) {
        XoSocketAddress* a = at(n);
        return a ? a->getAddressText(0) : XoString();
    }
    if (!addressText.isEmpty()) return addressText;
    int family = getFamily();
    if (ipv6Mode() && family != kPlAfInet) {
        if (isUnspecified() && family == kPlAfInet6) {
            addressText = xoNetworkEnv().getAnyText6();
        } else if (isLoopback()) {
            addressText = xoNetworkEnv().getLoopbackName(family);
        } else {
            std::string text;
            int result = plResolver().nameOf(storage, kPlSockAddrIn6Size, true, text);
            if (result != 0) {
                status = result;
                return XoString();
            }
            addressText = fromUtf8(text);
        }
        status = 0;
        return addressText;
    }
    std::string text = plInetNtop(kPlAfInet, storage + kIn4);
    if (text.empty()) {
        status = -1;
        return XoString();
    }
    addressText = fromUtf8(text);
    status = 0;
    return addressText;
}

// In IPv6 mode the IPv6 wildcard gives an empty name with status 0, since it names no host, and
// the IPv6 loopback gives the localhost text without a look-up. An empty result therefore doesn't
// always mean an error; the status tells the two apart.
XoString XoSocketAddress::getHostName(int n) {
    if (n != 0) {
        XoSocketAddress* a = at(n);
        return a ? a->getHostName(0) : XoString();
    }
    if (!nameText.isEmpty()) return nameText;
    status = 0;
    int family = getFamily();
    std::string name;
    if (ipv6Mode() && family != kPlAfInet) {
        if (isUnspecified() && family == kPlAfInet6) return XoString();
        if (isLoopback()) {
            nameText = xoNetworkEnv().getLocalhostText();
            return nameText;
        }
        int result = plResolver().nameOf(storage, kPlSockAddrIn6Size, false, name);
        if (result != 0) {
            status = result;
            return XoString();
        }
    } else {
        // The look-up gets a clean IPv4 address holding just the four address bytes, so neither
        // the port nor another family in the storage can affect it.
        uint8_t v4[kPlSockAddrStorageSize] = {};
        plSetSockAddrFamily(v4, kPlAfInet);
        std::memcpy(v4 + kIn4, storage + kIn4, 4);
        if (plResolver().nameOf(v4, kPlSockAddrIn4Size, false, name) != 0) {
            status = -1;
            return XoString();
        }
    }
    nameText = fromUtf8(name);
    return nameText;
}

XoString XoSocketAddress::getConfirmedHostName() {
    // A failed check is remembered and answered at once until the texts are cleared. A reverse
    // look-up that finds no name leaves nameConfirmed at -1, so that one is tried again.
    if (nameConfirmed == 0) return XoString();
    XoString name = getHostName(0);
    if (name.isEmpty() || nameConfirmed == 1) return name;
    // The reverse record belongs to whoever owns the address block; only a forward
    // look-up of the name that leads back to this address shows the name is really its.
    std::vector<PlResolvedAddress> list;
    XoUtf8String text = name.toUtf8();
    int family = ipv6Mode() ? kPlAfUnspec : kPlAfInet;
    bool confirmed = false;
    if (!text.isEmpty() && plResolver().resolve(text.c_str(), 0, family, list) == 0) {
        for (const PlResolvedAddress& r : list) {
            XoSocketAddress candidate(r, XoString(), 0, 0);
            XoSocketAddress plain;
            const XoSocketAddress& c = plain.fromV4Mapped(candidate) ? plain : candidate;
            // The families are compared as well because equals() takes the wildcards of two
            // different families for the same address.
            if (c.getFamily() == getFamily() && equals(c)) {
                confirmed = true;
                break;
            }
        }
    }
    nameConfirmed = confirmed ? 1 : 0;
    return confirmed ? name : XoString();
}

// When the address cannot be printed, the family suffix alone remains.
XoString XoSocketAddress::getLogText() {
    XoString text = getAddressText(0);
    text += xoNetworkEnv().familySuffix(getFamily());
    return text;
}

bool XoSocketAddress::isLoopback() const {
    int family = getFamily();
    if (family == kPlAfInet) {
        const uint8_t* a = storage + kIn4;
        return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
    }
    if (family == kPlAfInet6) return allZero(storage + kIn6, 15) && storage[kIn6 + 15] == 1;
    return false;
}

bool XoSocketAddress::isUnspecified() const {
    int family = getFamily();
    if (family == kPlAfInet) return allZero(storage + kIn4, 4);
    if (family == kPlAfInet6) return allZero(storage + kIn6, 16);
    return false;
}

bool XoSocketAddress::isV4Mapped() const {
    if (getFamily() != kPlAfInet6) return false;
    const uint8_t* a = storage + kIn6;
    return allZero(a, 10) && a[10] == 0xFF && a[11] == 0xFF;
}

bool XoSocketAddress::isV4Compatible() const {
    if (getFamily() != kPlAfInet6) return false;
    const uint8_t* a = storage + kIn6;
    // :: and ::1 also begin with twelve zero bytes, so they have to be excluded by name.
    return allZero(a, 12) && !isUnspecified() && !isLoopback();
}

bool XoSocketAddress::isMulticast() const {
    return getFamily() == kPlAfInet6 && storage[kIn6] == 0xFF;
}

bool XoSocketAddress::isLinkLocal() const {
    // The mask keeps the top two bits of the second byte, so the test covers the first ten bits:
    // FE80 to FEBF pass, while FEC0 gives 0xC0 and belongs to isSiteLocal.
    return getFamily() == kPlAfInet6 && storage[kIn6] == 0xFE && (storage[kIn6 + 1] & 0xC0) == 0x80;
}

bool XoSocketAddress::isSiteLocal() const {
    return getFamily() == kPlAfInet6 && storage[kIn6] == 0xFE && (storage[kIn6 + 1] & 0xC0) == 0xC0;
}

// Two values without a known family are not equal, not even a value and itself, so an address that
// was never set matches nothing.
bool XoSocketAddress::equals(const XoSocketAddress& other) const {
    int family = getFamily();
    if (family != other.getFamily()) return isUnspecified() && other.isUnspecified();
    if (family == kPlAfInet) return std::memcmp(storage + kIn4, other.storage + kIn4, 4) == 0;
    if (family == kPlAfInet6) return std::memcmp(storage + kIn6, other.storage + kIn6, 16) == 0;
    return false;
}

bool XoSocketAddress::fromV4Mapped(const XoSocketAddress& other) {
    if (!other.isV4Mapped()) return false;
    uint8_t address[4];
    // Address and port are read before the storage is zeroed, because other may be this very
    // object.
    std::memcpy(address, other.storage + kIn6 + 12, 4);
    int port = other.getPort(0);
    std::memset(storage, 0, sizeof storage);
    plSetSockAddrFamily(storage, kPlAfInet);
    std::memcpy(storage + kIn4, address, 4);
    setPort(port);
    length = kPlSockAddrIn4Size;
    hostText.clear();
    clearTexts();
    status = 0;
    return true;
}

// The setting is parsed as a number only. If it holds a host name the parse fails and nothing but
// loopback counts as local.
bool XoSocketAddress::isLocalAddress() const {
    if (isLoopback()) return true;
    XoSocketAddress local;
    if (local.parseNumeric(xoNetworkEnv().getLocalhostNameUtf8(), 0) != 0 || local.status != 0)
        return false;
    return equals(local);
}

// Trailing zero bytes of the pattern act as a wildcard, in steps of 96, 64 and 32 bits. For the
// pattern 2001:db8:: and the address 2001:db8:1::5, the first 12 and 8 bytes differ but the first
// 4 agree, so it matches. IPv4 patterns have no such form and must be equal.
bool XoSocketAddress::matchesPrefix(const XoSocketAddress& pattern) const {
    if (equals(pattern)) return true;
    if (getFamily() != kPlAfInet6 || pattern.getFamily() != kPlAfInet6) return false;
    const uint8_t* a = storage + kIn6;
    const uint8_t* p = pattern.storage + kIn6;
    if (allZero(p + 12, 4) && std::memcmp(a, p, 12) == 0) return true;
    if (allZero(p + 8, 8) && std::memcmp(a, p, 8) == 0) return true;
    if (allZero(p + 4, 12) && std::memcmp(a, p, 4) == 0) return true;
    return false;
}

bool XoSocketAddress::matchesAddressText(const XoString& pattern) {
    XoString text = getAddressText(0);
    int n = pattern.length();
    if (n == 0 || text.length() < n) return false;
    if (text.left(n) != pattern) return false;
    char16_t separator = getFamily() == kPlAfInet ? u'.' : u':';
    return pattern.charAt(n - 1) == separator || text.charAt(n) == separator;
}

bool XoSocketAddress::matchesPattern(const XoString& entry, DNSCache* cache) {
    XoString pattern = entry;
    stripBrackets(pattern);
    if (pattern.isEmpty()) return false;
    if (isNumericAddress(pattern)) {
        XoSocketAddress r(pattern, kNumeric, 0);
        if (r.status == 0) {
            // An entry of the other family is refused here and doesn't reach the text comparison.
            if (r.getFamily() != getFamily()) return false;
            if (matchesPrefix(r)) return true;
        }
        return matchesAddressText(pattern);
    }
    // A partial numeric form that the parser refuses is never taken for a name.
    if (matchesAddressText(pattern)) return false;
    bool loopback = isLoopback();
    // Refusing a localhost entry here also saves the name look-up. The test is made again on the
    // name found, since a remote address may have a reverse name under localhost that a different
    // pattern would fit.
    if (!loopback && isLocalhostDomain(pattern)) return false;
    XoString name =
        cache ? cache->lookupName(getAddressText(0), XoString()) : getConfirmedHostName();
    if (name.isEmpty()) return false;
    name.toLower();
    if (!loopback && isLocalhostDomain(name)) return false;
    return matchesDomain(name, pattern);
}

// ---- Host and address texts ----

bool stripBrackets(XoString& text) {
    if (text.charAt(0) != u'[') return false;
    text.erase(0, 1);
    int n = text.length();
    if (n > 0 && text.charAt(n - 1) == u']') text.erase(n - 1, 1);
    return true;
}

bool stripBrackets(XoUtf8String& text) {
    if (text.charAt(0) != '[') return false;
    int n = text.length();
    // count is what remains after the opening bracket, less one for a closing bracket. For "[::1]"
    // it goes from 4 to 3, and substr(1, 3) gives "::1"; for "[" alone it is 0 and the text
    // becomes empty.
    int count = n - 1;
    if (count > 0 && text.charAt(n - 1) == ']') --count;
    text = text.substr(1, count);
    return true;
}

// In IPv6 mode "]:" is looked for first, since the colons inside the brackets belong to the
// address. In "[::1]:80" it is found at 4, the separator is 5, and the parts are "::1" and "80".
// Text without brackets is cut at its first colon, so an IPv6 address has to come in brackets.
bool splitHostPort(const XoString& text, XoString& host, XoString& port) {
    bool ipv6 = ipv6Mode();
    int separator = -1;
    if (ipv6) {
        int closing = text.find(u"]:");
        if (closing >= 0) {
            separator = closing + 1;
        } else if (text.find(u']') >= 0) {
            host = text;
            host.trim();
            stripBrackets(host);
            host.trim();
            return false;
        } else {
            separator = text.find(u':');
        }
    } else {
        separator = text.find(u':');
    }
    if (separator < 0) {
        host = text;
        host.trim();
        if (ipv6) {
            stripBrackets(host);
            host.trim();
        }
        return false;
    }
    // Both parts are cut into locals before an output is written, so host or port may be the same
    // object as text.
    XoString portText = text.substr(separator + 1);
    XoString hostText = text.left(separator);
    hostText.trim();
    if (ipv6) {
        stripBrackets(hostText);
        hostText.trim();
    }
    portText.trim();
    host = hostText;
    port = portText;
    return true;
}

bool splitHostPort(const XoUtf8String& text, XoUtf8String& host, XoUtf8String& port) {
    XoString h;
    XoString p;
    bool result = splitHostPort(XoString(text.c_str(), text.length()), h, p);
    host = h.toUtf8();
    // port is written only on success, which keeps the promise of the other overload that it stays
    // untouched without a port.
    if (result) port = p.toUtf8();
    return result;
}

bool parseHostPort(const XoString& text, XoString& host, int& port) {
    XoString portText;
    if (!splitHostPort(text, host, portText)) return false;
    port = portText.toInt();
    return true;
}

// Empty text is refused first because parseNumeric would take it for the wildcard address.
bool isNumericAddress(const XoString& text) {
    if (text.isEmpty()) return false;
    XoSocketAddress a;
    return a.parseNumeric(text.toUtf8(), 0) == 0 && a.getStatus() == 0 && a.getFamily() != 0;
}

bool isLoopbackText(const XoString& text) {
    XoSocketAddress a;
    return a.parseNumeric(text.toUtf8(), 0) == 0 && a.getStatus() == 0 && a.isLoopback();
}

// Empty text counts as unspecified here, since parseNumeric turns it into the wildcard;
// isNumericAddress answers false for the same text.
bool isUnspecifiedText(const XoString& text) {
    XoSocketAddress a;
    return a.parseNumeric(text.toUtf8(), 0) == 0 && a.getStatus() == 0 && a.isUnspecified();
}

XoString hostNameOf(const XoString& addressText) {
    XoSocketAddress a;
    if (a.parseNumeric(addressText.toUtf8(), 0) != 0 || a.getStatus() != 0) return XoString();
    return a.getHostName(0);
}

XoString confirmedHostNameOf(const XoString& addressText) {
    XoSocketAddress a;
    if (a.parseNumeric(addressText.toUtf8(), 0) != 0 || a.getStatus() != 0) return XoString();
    return a.getConfirmedHostName();
}

// Goes through the addresses in the resolver's order. One of another family, or one that cannot be
// printed, is passed over instead of ending the search.
XoString resolveToAddressText(const XoString& name, int family) {
    XoSocketAddress a(name, XoSocketAddress::kByName, 0);
    if (a.getStatus() != 0) return XoString();
    for (int i = 0; i < a.count(); ++i) {
        XoSocketAddress* each = a.at(i);
        if (family != 0 && each->getFamily() != family) continue;
        XoString text = each->getAddressText(0);
        if (!text.isEmpty()) return text;
    }
    return XoString();
}

// Works on the bytes alone, whatever the IPv6 mode. Brackets are added only together with a port,
// where they keep the address's colons apart from the one before the port.
XoString addressToText(const uint8_t* storage) {
    int family = plSockAddrFamily(storage);
    std::string text;
    if (family == kPlAfInet)
        text = plInetNtop(kPlAfInet, storage + kIn4);
    else if (family == kPlAfInet6)
        text = plInetNtop(kPlAfInet6, storage + kIn6);
    if (text.empty()) return XoString();
    int port = (storage[kPlSockAddrPortOffset] << 8) | storage[kPlSockAddrPortOffset + 1];
    if (port == 0) return fromUtf8(text);
    std::string full;
    if (family == kPlAfInet6) {
        full += '[';
        full += text;
        full += ']';
    } else {
        full = text;
    }
    full += ':';
    full += std::to_string(port);
    return fromUtf8(full);
}

bool isDottedQuad(const char* text) {
    if (!text) return false;
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (*p != '.') return false;
            ++p;
        }
        int digits = 0;
        int value = 0;
        const char* first = p;
        // Up to four digits are read so that a group such as 1234 is seen as too long. The bound
        // also keeps value at 9999 or less, so a long run of digits cannot overflow it.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        if (*first == '0' && digits > 1) return false;
    }
    return *p == 0;
}

XoString registrableDomain(const XoString& host) {
    if (host.isEmpty() || isNumericAddress(host)) return XoString();
    std::vector<XoString> labels;
    xoSplitToVector(host, labels, u'.', false);
    if (labels.empty()) return XoString();
    static const char16_t* const kGeneric[] = {u"com",  u"edu",    u"net",  u"org", u"gov",
                                               u"mil",  u"int",    u"aero", u"biz", u"coop",
                                               u"info", u"museum", u"name"};
    bool generic = false;
    for (const char16_t* g : kGeneric)
        if (labels.back().equalsIgnoreCase(g)) generic = true;
    size_t take = 0;
    if (generic && labels.size() >= 2)
        take = 2;
    else if (!generic && labels.size() >= 3)
        take = 3;
    if (take == 0) return XoString();
    XoString result;
    for (size_t i = labels.size() - take; i < labels.size(); ++i) {
        if (!result.isEmpty()) result += u'.';
        result += labels[i];
    }
    return result;
}

bool matchesDomain(const XoString& name, const XoString& pattern) {
    if (pattern.isEmpty() || name.isEmpty()) return false;
    if (name.equalsIgnoreCase(pattern)) return true;
    int position = name.rfind(pattern);
    if (position < 0) return false;
    if (position > 0 && name.charAt(position - 1) != u'.') return false;
    return position + pattern.length() == name.length();
}

bool isLocalhostDomain(const XoString& name) {
    XoString n = name;
    n.trim();
    n.toLower();
    int length = n.length();
    // A final dot only marks the name as complete in DNS, so "localhost." has to count as the same
    // name.
    if (length > 0 && n.charAt(length - 1) == u'.') n.erase(length - 1, 1);
    if (n == u"localhost") return true;
    int suffix = n.length() - 10; // ".localhost"
    return suffix >= 0 && n.substr(suffix) == u".localhost";
}

// Spaces are trimmed at the ends of a line but not around the "=", so "key = value" does not match
// "key=value". The first "=" ends the key, and the value may contain more of them.
bool fileHasSetting(const char* path, const char* key, const char* value) {
    if (!path || !key || !value) return false;
    FILE* file = std::fopen(path, "re");
    if (!file) return false;
    std::string line;
    bool found = false;
    int c;
    auto check = [&]() {
        size_t b = line.find_first_not_of(" \t\r\n\f\v");
        size_t e = line.find_last_not_of(" \t\r\n\f\v");
        std::string t = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
        size_t eq = t.find('=');
        if (eq != std::string::npos && eq > 0 && t.compare(0, eq, key) == 0 &&
            t.compare(eq + 1, std::string::npos, value) == 0)
            found = true;
        line.clear();
    };
    while (!found && (c = std::fgetc(file)) != EOF) {
        if (c == '\n')
            check();
        else if (line.size() < 65536)
            line += static_cast<char>(c);
    }
    // The last line may lack a line break, in which case the loop has not checked it yet.
    if (!found && !line.empty()) check();
    std::fclose(file);
    return found;
}

// ---- Socket options ----

namespace {

// Reads the last socket error, so it has to be called straight after the failed call, before
// another one can replace that error.
XoString systemErrorText() {
    int error = plLastSocketError();
    return DiagnosticLogger::getLogger()->getSystemErrorText(static_cast<uint32_t>(error));
}

} // namespace

// length is the room in value on entry and is passed on by address for the call to update.
// errorText is written only on failure and keeps its former content otherwise.
bool getSocketOption(int socket, int level, int option, void* value, int& length,
                     XoString& errorText) {
    if (plGetSockOpt(socket, level, option, value, &length)) return true;
    errorText = systemErrorText();
    return false;
}

bool setSocketOption(int socket, int level, int option, const void* value, int length,
                     XoString& errorText) {
    if (plSetSockOpt(socket, level, option, value, length)) return true;
    errorText = systemErrorText();
    return false;
}

bool setIntOption(int socket, int level, int option, int32_t value, XoString& errorText) {
    return setSocketOption(socket, level, option, &value, sizeof value, errorText);
}

// For options whose value is a single byte: the length passed is 1, where setIntOption passes the
// four bytes of an int32_t.
bool getByteOption(int socket, int level, int option, uint8_t& value, XoString& errorText) {
    int length = 1;
    return getSocketOption(socket, level, option, &value, length, errorText);
}

bool setByteOption(int socket, int level, int option, uint8_t value, XoString& errorText) {
    return setSocketOption(socket, level, option, &value, 1, errorText);
}
