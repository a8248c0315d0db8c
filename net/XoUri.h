#pragma once
#include "core/XoException.h"
#include "core/XoString.h"

#include <cstdint>
#include <vector>

// A malformed proxy URI; carries the whole URI.
class InvalidProxyUri : public XoException {
public:
    explicit InvalidProxyUri(const XoString& uri);
    InvalidProxyUri(const InvalidProxyUri& other);
    InvalidProxyUri& operator=(const InvalidProxyUri& other) = default;
    ~InvalidProxyUri() override;

    XoString uri;
};

// h = h * 16777619 XOR c for each byte c, taken as a signed 8-bit value widened to 32 bits;
// modulo 2^32. Null or empty text hashes to 0.
uint32_t hashString(const char* text);

// "rtmp", "rtmpt", "rtmpe", "rtmpte", ignoring case.
bool isRtmpScheme(const XoString& scheme);
// "http", "https", ignoring case.
bool isHttpScheme(const XoString& scheme);

// The host used by the host-less forms "scheme:/path" and "scheme::port/path"; empty
// unless set, which makes those forms fail.
XoString xoDefaultUrlHost();
void xoSetDefaultUrlHost(const XoString& host);

// Splits scheme://host[:port]/application[/instance...]. Every output is optional and is
// written only on success; *port is read first as the default (-1 without a port output).
// The instance is "_definst_" when nothing follows the application, empty when there is
// no application. rest receives the path after the authority.
bool parseServerUrl(const XoString& url, XoString* scheme, XoString* host, int32_t* port,
                    XoString* application, XoString* instance, XoString* rest, bool* hostless);

// Unwraps proxy-URL "?" target-URL (hops may chain). False, with every output set to uri,
// when uri is not a proxy URI; throws InvalidProxyUri for a malformed one.
bool parseProxyUri(const XoString& uri, XoString* target, XoString* finalTarget,
                   XoString* finalPath);

// The number given to the query parameter "_mav_debugreq_"; 0 when absent or without "=".
int32_t getDebugRequest(const XoString& url);

// Replaces every run of decimal digits by its value formatted with "%05d".
XoString xoPadDigitRuns(const XoString& text);

// The non-empty tokens between the separators "/" and ",".
std::vector<XoString> splitVersion(const XoString& text);

// Needs four tokens; true when major < the second token, or major equals it and the third
// token is at least minor.
bool isVersionAtLeast(const XoString& text, int32_t major, int32_t minor);
