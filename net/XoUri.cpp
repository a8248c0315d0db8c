/*
 * Takes server URLs, chained proxy URIs and version strings apart as plain text. parseServerUrl
 * tells three URL forms apart and writes its outputs only on success; parseProxyUri uses it to
 * check each hop and calls itself until the last target is reached. URLs that name no host fall
 * back to a process-wide default host, which a mutex guards. Malformed server URLs give false,
 * whereas a malformed proxy chain throws InvalidProxyUri.
 */
#include "net/XoUri.h"

#include <cstdio>
#include <mutex>

namespace {

// Must list the same schemes as kTargetPrefixes: a target that is itself a proxy URI becomes the
// next hop and is then checked against this list.
const char16_t* const kHopSchemes[] = {u"rtmp", u"rtmpe", u"rtmpt", u"rtmpte", u"rtmps", u"rtmpd"};
const char16_t* const kTargetPrefixes[] = {u"rtmp://",   u"rtmpe://", u"rtmpt://",
                                           u"rtmpte://", u"rtmps://", u"rtmpd://"};
// Used when a URL names an application but no instance.
const char16_t kDefaultInstance[] = u"_definst_";

std::mutex defaultHostLock;
// Hands out a reference to the shared string, so callers hold defaultHostLock for as long as they
// use it.
XoString& defaultHost() {
    static XoString host;
    return host;
}

bool startsWithIgnoreCase(const XoString& text, const char16_t* prefix) {
    XoString p(prefix);
    return text.length() >= p.length() && text.left(p.length()).equalsIgnoreCase(p);
}

bool isHopScheme(const XoString& scheme) {
    for (const char16_t* s : kHopSchemes)
        if (scheme.equalsIgnoreCase(s)) return true;
    return false;
}

bool isTarget(const XoString& text) {
    for (const char16_t* p : kTargetPrefixes)
        if (startsWithIgnoreCase(text, p)) return true;
    return false;
}

// host[:port] or [v6-host][:port]; a port that reads as 0 becomes -1.
void splitAuthority(const XoString& authority, XoString& host, int32_t& port) {
    // Staying at -1 means no port was given, and the caller's port value is then left alone.
    int colon = -1;
    if (authority.charAt(0) == u'[') {
        int close = authority.find(u']');
        // For "[::1]:80" the bracket closes at 4, giving host "::1" and the colon at 5. Without a
        // closing bracket the whole text becomes the host.
        if (close > 0) {
            host = authority.substr(1, close - 1);
            if (authority.charAt(close + 1) == u':') colon = close + 1;
        } else {
            host = authority;
        }
    } else {
        colon = authority.find(u':');
        // More than one colon: an IPv6 address without brackets and no port.
        if (colon >= 0 && authority.rfind(u':') != colon) colon = -1;
        host = colon >= 0 ? authority.left(colon) : authority;
    }
    if (colon >= 0) {
        port = authority.substr(colon + 1).toInt();
        // parseServerUrl refuses port 0, so this turns "host:0" into "no port" instead of a
        // failure.
        if (port == 0) port = -1;
    }
}

} // namespace

InvalidProxyUri::InvalidProxyUri(const XoString& u) : XoException(u), uri(u) {}

InvalidProxyUri::InvalidProxyUri(const InvalidProxyUri& other)
    : XoException(other), uri(other.uri) {}

InvalidProxyUri::~InvalidProxyUri() = default;

// Multiplies before the xor, starting from 0, so null and empty text both give 0 and "ab" gives
// 0x610098D1. Bytes from 0x80 up are sign-extended through int8_t, which keeps the result the same
// whether char is signed or not.
uint32_t hashString(const char* text) {
    uint32_t h = 0;
    if (!text) return h;
    for (const char* p = text; *p; ++p)
        h = (h * 16777619u) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
    return h;
}

// Narrower than the hop list: rtmps and rtmpd are valid hops but are not accepted here.
bool isRtmpScheme(const XoString& scheme) {
    return scheme.equalsIgnoreCase(u"rtmp") || scheme.equalsIgnoreCase(u"rtmpt") ||
           scheme.equalsIgnoreCase(u"rtmpe") || scheme.equalsIgnoreCase(u"rtmpte");
}

bool isHttpScheme(const XoString& scheme) {
    return scheme.equalsIgnoreCase(u"http") || scheme.equalsIgnoreCase(u"https");
}

// The copy is made while the lock is held, so a later change of the default cannot disturb the
// caller.
XoString xoDefaultUrlHost() {
    std::lock_guard<std::mutex> g(defaultHostLock);
    return defaultHost();
}

void xoSetDefaultUrlHost(const XoString& host) {
    std::lock_guard<std::mutex> g(defaultHostLock);
    defaultHost() = host;
}

bool parseServerUrl(const XoString& url, XoString* schemeOut, XoString* hostOut, int32_t* portOut,
                    XoString* applicationOut, XoString* instanceOut, XoString* restOut,
                    bool* hostlessOut) {
    XoString scheme, host, rest, application, instance(kDefaultInstance);
    // The port is an input too: the caller's value stands when the URL has none, and a caller's 0
    // then makes the parse fail.
    int32_t port = portOut ? *portOut : -1;
    bool hostless;

    int at;
    if ((at = url.find(u"://")) >= 0) {
        scheme = url.left(at);
        rest = url.substr(at + 3);
        int slash = rest.find(u'/');
        XoString authority = slash >= 0 ? rest.left(slash) : rest;
        rest = slash >= 0 ? rest.substr(slash + 1) : XoString();
        if (authority.isEmpty()) return false;
        splitAuthority(authority, host, port);
        hostless = false;
    } else if ((at = url.find(u":/")) >= 0) {
        scheme = url.left(at);
        rest = url.substr(at + 2);
        host = xoDefaultUrlHost();
        hostless = true;
    } else if ((at = url.find(u"::")) >= 0) {
        scheme = url.left(at);
        rest = url.substr(at + 2);
        host = xoDefaultUrlHost();
        int slash = rest.find(u'/');
        port = (slash >= 0 ? rest.left(slash) : rest).toInt();
        rest = slash >= 0 ? rest.substr(slash + 1) : XoString();
        hostless = true;
    } else {
        return false;
    }

    // Kept whole for restOut. For "app/inst/x" the application is "app", the instance is "inst/x"
    // and restOut receives all of it.
    XoString path = rest;
    int slash = rest.find(u'/');
    application = slash >= 0 ? rest.left(slash) : rest;
    rest = slash >= 0 ? rest.substr(slash + 1) : XoString();
    // Without an application the default instance is dropped too; parseProxyUri relies on both
    // being empty for a bare hop.
    if (application.isEmpty())
        instance.clear();
    else if (!rest.isEmpty())
        instance = rest;

    if (scheme.isEmpty() || host.isEmpty() || port == 0) return false;
    if (schemeOut) *schemeOut = scheme;
    if (hostOut) *hostOut = host;
    if (portOut) *portOut = port;
    if (applicationOut) *applicationOut = application;
    if (instanceOut) *instanceOut = instance;
    if (restOut) *restOut = path;
    if (hostlessOut) *hostlessOut = hostless;
    return true;
}

bool parseProxyUri(const XoString& uri, XoString* targetOut, XoString* finalTargetOut,
                   XoString* finalPathOut) {
    int question = uri.find(u'?');
    if (question < 0 || !isTarget(uri.substr(question + 1))) {
        if (targetOut) *targetOut = uri;
        if (finalTargetOut) *finalTargetOut = uri;
        if (finalPathOut) *finalPathOut = uri;
        return false;
    }

    XoString scheme, host, application, instance;
    // A hop is just scheme, host and optional port, with a slash right before the question mark.
    // The short-circuit keeps question - 1 from going negative, as an empty hop already fails to
    // parse.
    if (!parseServerUrl(uri.left(question), &scheme, &host, nullptr, &application, &instance,
                        nullptr, nullptr) ||
        !isHopScheme(scheme) || host.isEmpty() || !application.isEmpty() || !instance.isEmpty() ||
        uri.charAt(question - 1) != u'/')
        throw InvalidProxyUri(uri);

    XoString target = uri.substr(question + 1);
    if (target.isEmpty()) throw InvalidProxyUri(uri);

    XoString finalTarget, finalPath;
    // A malformed inner hop throws with the inner URI, not the full one. On false both outputs
    // hold the whole target, so the path is worked out below.
    if (!parseProxyUri(target, nullptr, &finalTarget, &finalPath)) {
        finalTarget = target;
        // scheme://host/path: skip the ":" and one more character, a leading "/", then
        // the host.
        int colon = target.find(u':');
        if (colon < 0) throw InvalidProxyUri(uri);
        XoString path = target.substr(colon + 2);
        if (path.charAt(0) == u'/') path = path.substr(1);
        if (path.isEmpty()) throw InvalidProxyUri(uri);
        int slash = path.find(u'/');
        if (slash < 0) throw InvalidProxyUri(uri);
        path = path.substr(slash + 1);
        if (path.isEmpty()) throw InvalidProxyUri(uri);
        finalPath = path;
    }
    if (targetOut) *targetOut = target;
    if (finalTargetOut) *finalTargetOut = finalTarget;
    if (finalPathOut) *finalPathOut = finalPath;
    return true;
}

// The leading "?" or "&" keeps the name from matching inside a longer one. For
// "?x=1&_mav_debugreq_=7&y=2" the result is 7; a missing parameter or equals sign gives 0.
int32_t getDebugRequest(const XoString& url) {
    int at = url.find(u"?_mav_debugreq_");
    if (at < 0) at = url.find(u"&_mav_debugreq_");
    if (at < 0) return 0;
    XoString parameter = url.substr(at + 1);
    int amp = parameter.find(u'&');
    if (amp >= 0) parameter = parameter.left(amp);
    int eq = parameter.find(u'=');
    if (eq < 0) return 0;
    return parameter.substr(eq + 1).toInt();
}

// Pads each run of digits to five places, so "a12b3" becomes "a00012b00003" and plain text
// comparison follows the numbers. Five is a minimum width, not a limit.
XoString xoPadDigitRuns(const XoString& text) {
    XoString out;
    XoString digits;
    auto flush = [&] {
        if (digits.isEmpty()) return;
        char formatted[32];
        std::snprintf(formatted, sizeof formatted, "%05d", digits.toInt());
        out += formatted;
        digits.clear();
    };
    const char16_t* p = text.c_str();
    for (int i = 0, n = text.length(); i < n; ++i) {
        if (p[i] >= u'0' && p[i] <= u'9') {
            digits += p[i];
        } else {
            flush();
            out += p[i];
        }
    }
    // A run at the very end has no following character to trigger the flush.
    flush();
    return out;
}

std::vector<XoString> splitVersion(const XoString& text) {
    std::vector<XoString> tokens;
    const char16_t* p = text.c_str();
    int start = 0, n = text.length();
    // Runs one step past the last character to close the final token; i == n is tested first, so
    // p[n] is not examined. Empty tokens are skipped.
    for (int i = 0; i <= n; ++i) {
        if (i == n || p[i] == u'/' || p[i] == u',') {
            if (i > start) tokens.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return tokens;
}

bool isVersionAtLeast(const XoString& text, int32_t major, int32_t minor) {
    std::vector<XoString> tokens = splitVersion(text);
    // Four tokens are required although only the second and third are compared. "X/9,0,115" passes
    // for 9.0, and also for 8.5 because a larger major number settles it without the minor.
    if (tokens.size() < 4) return false;
    int32_t v1 = tokens[1].toInt();
    int32_t v2 = tokens[2].toInt();
    return major < v1 || (major == v1 && v2 >= minor);
}
