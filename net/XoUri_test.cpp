/*
 * Runs the URI helpers over tables of inputs and expected results, with separate checks for null
 * outputs, thrown errors and split tokens. Many rows put their input into the failure text,
 * through SCOPED_TRACE or a streamed message, so that a broken row can be told from its
 * neighbours. The default URL host is the one setting that outlasts a test: the parseServerUrl
 * table needs it empty, and the host-less test sets it and clears it again.
 */
#include "net/XoUri.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies the text while the temporary conversion result still exists, so that gtest compares
// contents and prints readable values.
std::string utf8(const XoString& s) {
    return s.toUtf8().c_str();
}

TEST(XoUri, HashStringSignExtendsBytes) {
    // The products wrap modulo 2^32. For "ab", 0x61 * 16777619 is 0x610098B3, and XOR 0x62 gives
    // 0x610098D1. Byte E9 is widened with its sign to FFFFFFE9, giving 0x9EFF675A; unsigned
    // widening would give 0x6100985A.
    const uint32_t ab = (0x61u * 16777619u) ^ 0x62u;
    const uint32_t e9 = (0x61u * 16777619u) ^ 0xFFFFFFE9u;
    struct Case {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0},       {"a", 0x61},           {"ab", ab},
        {"a\xE9", e9}, {"\x80", 0xFFFFFF80u}, {"a\xE9z", (e9 * 16777619u) ^ 0x7Au},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hashString(c.text), c.hash) << c.text;
    EXPECT_EQ(hashString(nullptr), 0u);
}

TEST(XoUri, Schemes) {
    for (const char16_t* s : {u"rtmp", u"RTMPT", u"rtmpe", u"RtmpTE"})
        EXPECT_TRUE(isRtmpScheme(s));
    // rtmps is refused here, although the proxy test accepts it as the scheme of a final target.
    for (const char16_t* s : {u"rtmps", u"http", u""})
        EXPECT_FALSE(isRtmpScheme(s));
    for (const char16_t* s : {u"http", u"HTTPS"})
        EXPECT_TRUE(isHttpScheme(s));
    EXPECT_FALSE(isHttpScheme(u"rtmp"));
}

TEST(XoUri, ParseServerUrl) {
    // A row that expects failure gives only the URL and false; its null strings must not reach the
    // comparisons below.
    struct Case {
        const char16_t* url;
        bool ok;
        const char* scheme = nullptr;
        const char* host = nullptr;
        int32_t port = 0;
        const char* app = nullptr;
        const char* instance = nullptr;
        const char* rest = nullptr;
    } cases[] = {
        {u"rtmp://host/app", true, "rtmp", "host", 1935, "app", "_definst_", "app"},
        {u"rtmp://host/app/inst/x", true, "rtmp", "host", 1935, "app", "inst/x", "app/inst/x"},
        {u"rtmp://host", true, "rtmp", "host", 1935, "", "", ""},
        {u"rtmp://host/", true, "rtmp", "host", 1935, "", "", ""},
        {u"rtmpt://host:8080/app/", true, "rtmpt", "host", 8080, "app", "_definst_", "app/"},
        {u"rtmp://host:x/app", true, "rtmp", "host", -1, "app", "_definst_", "app"},
        {u"rtmp://[::1]:99/a", true, "rtmp", "::1", 99, "a", "_definst_", "a"},
        {u"rtmp:///app", false},
        {u"://host/app", false},
        {u"host/app", false},
        {u"rtmp:/app", false}, // no default host
        {u"rtmp::1935/app", false},
    };
    for (const Case& c : cases) {
        // No expected value is "-", so an output that was left unwritten shows up.
        XoString scheme(u"-"), host(u"-"), app(u"-"), instance(u"-"), rest(u"-");
        // Read as the default: rows without a port expect 1935 back, while the unreadable port
        // ":x" must give -1 instead.
        int32_t port = 1935;
        bool hostless = true;
        bool ok = parseServerUrl(c.url, &scheme, &host, &port, &app, &instance, &rest, &hostless);
        SCOPED_TRACE(utf8(c.url));
        // Ends the test on a mismatch, because a failure row that parsed after all would go on to
        // compare with null pointers.
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(utf8(scheme), "-"); // outputs untouched on failure
            EXPECT_EQ(port, 1935);
            continue;
        }
        EXPECT_EQ(utf8(scheme), c.scheme);
        EXPECT_EQ(utf8(host), c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(utf8(app), c.app);
        EXPECT_EQ(utf8(instance), c.instance);
        EXPECT_EQ(utf8(rest), c.rest);
        EXPECT_FALSE(hostless);
    }
    EXPECT_TRUE(parseServerUrl(u"rtmp://h/a", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr));
}

TEST(XoUri, HostlessFormsUseTheDefaultHost) {
    xoSetDefaultUrlHost(u"def");
    XoString host, app, instance;
    int32_t port = 1935;
    bool hostless = false;
    EXPECT_TRUE(
        parseServerUrl(u"rtmp:/app/i", nullptr, &host, &port, &app, &instance, nullptr, &hostless));
    EXPECT_EQ(utf8(host), "def");
    EXPECT_EQ(port, 1935);
    EXPECT_EQ(utf8(app), "app");
    EXPECT_EQ(utf8(instance), "i");
    EXPECT_TRUE(hostless);
    // The port enters as 1935, left by the call above, and the 1936 of the URL must replace it.
    EXPECT_TRUE(
        parseServerUrl(u"rtmp::1936/app", nullptr, &host, &port, &app, nullptr, nullptr, nullptr));
    EXPECT_EQ(port, 1936);
    EXPECT_EQ(utf8(app), "app");
    // The table of parseServerUrl expects "rtmp:/app" to fail, which holds only while no default
    // host is set, whatever order the tests run in.
    xoSetDefaultUrlHost(XoString());
}

TEST(XoUri, ParseProxyUri) {
    struct Case {
        const char16_t* uri;
        bool ok;
        const char* target;
        const char* finalTarget;
        const char* finalPath;
    } cases[] = {
        {u"rtmp://proxy/?rtmp://server/app", true, "rtmp://server/app", "rtmp://server/app", "app"},
        {u"rtmpe://p1/?rtmp://p2/?rtmpt://server/app/inst", true,
         "rtmp://p2/?rtmpt://server/app/inst", "rtmpt://server/app/inst", "app/inst"},
        {u"rtmp://proxy/?RTMPS://server/app", true, "RTMPS://server/app", "RTMPS://server/app",
         "app"},
        {u"rtmp://server/app?x=1", false, "rtmp://server/app?x=1", "rtmp://server/app?x=1",
         "rtmp://server/app?x=1"},
        {u"rtmp://server/app", false, "rtmp://server/app", "rtmp://server/app",
         "rtmp://server/app"},
    };
    // In the chained row the first hop p1 is removed to give target, and p2 as well to give
    // finalTarget; finalPath is then "app/inst". A "?" followed by plain parameters does not make
    // a proxy URI.
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(c.uri));
        XoString target, finalTarget, finalPath;
        // The comparisons go on after a false result too, since the outputs are then defined as
        // the whole input.
        EXPECT_EQ(parseProxyUri(c.uri, &target, &finalTarget, &finalPath), c.ok);
        EXPECT_EQ(utf8(target), c.target);
        EXPECT_EQ(utf8(finalTarget), c.finalTarget);
        EXPECT_EQ(utf8(finalPath), c.finalPath);
    }
}

TEST(XoUri, MalformedProxyUrisThrow) {
    for (const char16_t* uri : {
             u"rtmp://proxy?rtmp://server/app",      // no "/" before "?"
             u"http://proxy/?rtmp://server/app",     // not a hop scheme
             u"rtmp://proxy/app/?rtmp://server/app", // hop with an application
             u"rtmp:///?rtmp://server/app",          // hop without a host
             u"rtmp://proxy/?rtmp://server",         // target without a path
             u"rtmp://proxy/?rtmp://server/",        // target with an empty path
             u"rtmp://proxy/?rtmp://p2?rtmp://s/a",  // malformed inner hop
         }) {
        SCOPED_TRACE(utf8(uri));
        try {
            parseProxyUri(uri, nullptr, nullptr, nullptr);
            // Reached only when the call returns normally; it does not stop the loop, so the other
            // URIs are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const InvalidProxyUri& e) {
            // Only presence is checked, so the test does not fix which URI is carried when an
            // inner hop is malformed.
            EXPECT_FALSE(e.uri.isEmpty());
        }
    }
}

TEST(XoUri, GetDebugRequest) {
    // The name counts only at the start of a parameter: in "x=_mav_debugreq_=5" it is part of the
    // value of x, so the result is 0.
    struct Case {
        const char16_t* url;
        int32_t value;
    } cases[] = {
        {u"rtmp://h/a?_mav_debugreq_=3&x=1", 3},
        {u"rtmp://h/a?x=1&_mav_debugreq_=42", 42},
        {u"rtmp://h/a?_mav_debugreq_&x=1", 0},
        {u"rtmp://h/a?x=_mav_debugreq_=5", 0},
        {u"rtmp://h/a", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(getDebugRequest(c.url), c.value) << utf8(c.url);
}

TEST(XoUri, PadDigitRuns) {
    // The width is a minimum: 7 becomes 00007, but the six digits of 123456 stay as they are. In
    // "v1.10" the dot separates two runs, each padded by itself.
    struct Case {
        const char16_t* in;
        const char* out;
    } cases[] = {
        {u"a7b123456", "a00007b123456"}, {u"", ""}, {u"abc", "abc"}, {u"12", "00012"},
        {u"v1.10", "v00001.00010"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(xoPadDigitRuns(c.in)), c.out);
}

TEST(XoUri, Versions) {
    std::vector<XoString> tokens = splitVersion(u"/X//9,0,,124/");
    // Must hold before tokens[3] is read. Leading, doubled and trailing separators add no empty
    // tokens.
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(utf8(tokens[0]), "X");
    EXPECT_EQ(utf8(tokens[3]), "124");

    // For "X/9,0,124", major 8 passes whatever the minor, because 8 < 9; major 9 passes with minor
    // 0 but not 1. "X/9,0" has three tokens and fails even for major 1.
    struct Case {
        const char16_t* text;
        int32_t major, minor;
        bool result;
    } cases[] = {
        {u"X/9,0,124", 9, 0, true},   {u"X/9,0,124", 8, 5, true}, {u"X/9,0,124", 9, 1, false},
        {u"X/9,0,124", 10, 0, false}, {u"X/9,0", 1, 0, false},    {u"", 0, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isVersionAtLeast(c.text, c.major, c.minor), c.result) << utf8(c.text);
}

} // namespace
