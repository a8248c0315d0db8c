#pragma once
#include "core/XoString.h"
#include "core/XoUtf8String.h"
#include "platform/PlResolver.h"
#include "platform/PlSocket.h"

#include <cstdint>
#include <vector>

class DNSCache;

// One IPv4 or IPv6 socket address with the further addresses that a name resolution gave,
// the texts derived from it and the outcome of the last resolution or look-up. A value
// with one owner at a time; copies copy everything, the further addresses too.
//
// IPv6 mode (XoNetworkEnv) chooses the resolver path: in IPv6 mode every family is
// resolved and printed; otherwise every address is IPv4 and numeric texts follow the
// classic dotted rule (plInetAddr).
class XoSocketAddress {
public:
    enum ResolveMode { kNumeric = 0, kByName = 1, kForBinding = 2 };
    enum { kPeerName = 0, kLocalName = 1 };

    // Zero storage, status -1, length 128.
    XoSocketAddress();
    // The peer (which 0) or local (1) name of a socket for family AF_INET or AF_INET6;
    // status 0 when the call succeeded, else -1 (another family gives -1 too).
    XoSocketAddress(int socket, int which, int family);
    // resolve(host, mode, port).
    XoSocketAddress(const XoString& host, int mode, int port);
    // Copies 128 bytes of raw storage; the length follows the family.
    XoSocketAddress(const uint8_t* raw, const XoString& host, int status);
    // One resolver answer with the port set.
    XoSocketAddress(const PlResolvedAddress& result, const XoString& host, int port, int status);
    XoSocketAddress(const XoSocketAddress& other);
    XoSocketAddress& operator=(const XoSocketAddress& other);
    XoSocketAddress(XoSocketAddress&&) noexcept = default;
    XoSocketAddress& operator=(XoSocketAddress&&) noexcept = default;
    ~XoSocketAddress();

    // Copies 128 bytes of raw storage: status -1, length by family (16 or 28; unchanged for
    // another family). The texts are emptied.
    void assignRaw(const uint8_t* raw);

    // Clears the value and resolves host: mode 0 numeric only, 1 by name, 2 by name for
    // binding. True when the resolution succeeded (the status is then 0).
    bool resolve(const XoString& host, int mode, int port);
    // Numeric parse of text with port; 0 or the error (also the status).
    int parseNumeric(const XoUtf8String& text, int port);
    // Resolution by name; passive asks for addresses to bind to. 0 or the error.
    int resolveName(const XoUtf8String& text, int port, bool passive);

    // The n-th address: 0 is this value, n >= 1 the further ones; null past the end.
    XoSocketAddress* at(int n);
    const XoSocketAddress* at(int n) const;
    int count() const { return 1 + static_cast<int>(more.size()); }

    int getFamily() const { return plSockAddrFamily(storage); }
    int getLength() const { return length; }
    int getStatus() const { return status; }
    const uint8_t* data() const { return storage; }
    uint8_t* data() { return storage; }
    const XoString& getHostText() const { return hostText; }

    // Port in host order for AF_INET and AF_INET6; -1 for another family or past the end.
    int getPort(int n = 0) const;
    // Stores the port (low 16 bits) for AF_INET and AF_INET6; always true.
    bool setPort(int port);

    // Numeric text, computed once and kept; empty on failure (tried again next time) or
    // past the end.
    XoString getAddressText(int n = 0);
    // Host name by reverse look-up, kept once found; empty on failure or past the end.
    // The name is whatever the address's owner registered: see getConfirmedHostName.
    XoString getHostName(int n = 0);
    // The reverse name, only when a forward look-up of it gives this address back; else
    // empty. Loopback gives "localhost".
    XoString getConfirmedHostName();
    // Text for log lines: the numeric text followed by the family suffix.
    XoString getLogText();

    bool isLoopback() const;    // 127.0.0.1 exactly, or ::1
    bool isUnspecified() const; // 0.0.0.0 or ::
    bool isV4Mapped() const;    // ::ffff:a.b.c.d
    bool isV4Compatible() const;
    bool isMulticast() const;
    bool isLinkLocal() const;
    bool isSiteLocal() const;

    // Addresses only, never ports. Different families are equal only when both are
    // unspecified.
    bool equals(const XoSocketAddress& other) const;
    // When other is an IPv4-mapped IPv6 address this becomes the plain IPv4 address with
    // other's port and status 0; otherwise false and nothing changes.
    bool fromV4Mapped(const XoSocketAddress& other);
    // Loopback, or the address that a numeric Localhost setting names.
    bool isLocalAddress() const;

    // Tests of one Allow/Deny entry against this peer address.
    bool matchesPrefix(const XoSocketAddress& pattern) const;
    bool matchesAddressText(const XoString& pattern);
    // Numeric entries match by address or prefix; name entries by the peer's confirmed
    // host name (through cache when given). A name never matches "localhost" (or a name
    // under .localhost) for a peer that is not loopback.
    bool matchesPattern(const XoString& pattern, DNSCache* cache);

private:
    void clear();
    void clearTexts();
    void setLengthByFamily();

    uint8_t storage[kPlSockAddrStorageSize];
    XoString hostText;
    XoString nameText;
    XoString addressText;
    int32_t status;
    int32_t length;
    std::vector<XoSocketAddress> more;
    // Outcome of the forward check of nameText: -1 not made, 0 failed, 1 confirmed.
    int8_t nameConfirmed = -1;
};

// ---- Host and address texts ----

// Splits "host:port" ("[v6]:port" in IPv6 mode). False without a port (port untouched).
bool splitHostPort(const XoString& text, XoString& host, XoString& port);
bool splitHostPort(const XoUtf8String& text, XoUtf8String& host, XoUtf8String& port);
bool parseHostPort(const XoString& text, XoString& host, int& port);
// Removes a leading "[" and a final "]"; false (text unchanged) without the "[".
bool stripBrackets(XoString& text);
bool stripBrackets(XoUtf8String& text);
bool isNumericAddress(const XoString& text);
bool isLoopbackText(const XoString& text);
bool isUnspecifiedText(const XoString& text);
// Reverse name of a numeric address text; empty when it does not parse or has no name.
XoString hostNameOf(const XoString& addressText);
// As hostNameOf, but only a name whose forward look-up gives the address back.
XoString confirmedHostNameOf(const XoString& addressText);
// First numeric text of the name's addresses (of family, when not 0); empty on failure.
XoString resolveToAddressText(const XoString& name, int family);
// Numeric text of a socket address with its port when not 0 ("[::1]:80", "1.2.3.4:80").
XoString addressToText(const uint8_t* storage);
// Four groups of 1 to 3 decimal digits, each at most 255, separated by "."; a group
// beginning with 0 is the single digit 0.
bool isDottedQuad(const char* text);
// The registrable part of a host name: the last two labels under a generic top-level
// domain, the last three under another; empty for numeric or too short names.
XoString registrableDomain(const XoString& host);
// name equals pattern (ignoring case), or ends with it as whole labels.
bool matchesDomain(const XoString& name, const XoString& pattern);
// "localhost" or a name under ".localhost" (ignoring case, a final "." allowed).
bool isLocalhostDomain(const XoString& name);
// The first line "key=value" of a text file, lines trimmed, exact comparison.
bool fileHasSetting(const char* path, const char* key, const char* value);

// ---- Socket options: false with the system's error text on failure ----

bool getSocketOption(int socket, int level, int option, void* value, int& length,
                     XoString& errorText);
bool setSocketOption(int socket, int level, int option, const void* value, int length,
                     XoString& errorText);
bool setIntOption(int socket, int level, int option, int32_t value, XoString& errorText);
bool getByteOption(int socket, int level, int option, uint8_t& value, XoString& errorText);
bool setByteOption(int socket, int level, int option, uint8_t value, XoString& errorText);
