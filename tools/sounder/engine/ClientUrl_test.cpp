/*
 * Pins down how URL text is divided, with one table row for each shape of input. A second test
 * reuses one object to show what a new parse keeps and what it resets, and a third runs address
 * texts through isPrivateIpv4 directly.
 */
#include "tools/sounder/engine/ClientUrl.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace sounder;

namespace {

// The rows with two leading separators cover both outcomes of the server search.
// "\\server.corp\share\a.flv" moves its server into the host, while a name without a dot or a
// private address leaves the whole text as the path. The ".mfp" row is the shortest text that can
// become an MfpFile.
TEST(ClientUrlTest, PartsByTable) {
    struct Case {
        const char* text;
        ClientUrl::Kind kind;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"rtmp://host/app/inst", ClientUrl::Rtmp, "host", -1, "/app/inst"},
        {"rtmp://host:1936/app/inst", ClientUrl::Rtmp, "host", 1936, "/app/inst"},
        {"RTMPT://Host:8080/live", ClientUrl::Rtmp, "Host", 8080, "/live"},
        {"rtmps://secure.example/a", ClientUrl::Rtmp, "secure.example", -1, "/a"},
        {"rtmp://host", ClientUrl::Rtmp, "host", -1, ""},
        {"rtmp://host:", ClientUrl::Rtmp, "host", 0, ""},
        {"rtmp://a:1:2/x", ClientUrl::Rtmp, "a:1", 2, "/x"}, // every ':' sets the port
        {"rtmp://[::1]:1935/x", ClientUrl::Rtmp, "[::1]", 1935, "/x"},
        {"http://web.example/index.html", ClientUrl::Web, "web.example", 80, "/index.html"},
        {"https://web.example:8443/", ClientUrl::Web, "web.example", 8443, "/"},
        {"ftp://files/x", ClientUrl::Ftp, "files", 80, "/x"},
        {"file:///c|/media/a%20b.flv", ClientUrl::LocalFile, "", 80, "c:\\media\\a b.flv"},
        {"file://c|/x|y", ClientUrl::LocalFile, "", 80, "c:\\x|y"},
        {"file:///a%2", ClientUrl::LocalFile, "", 80, "a"}, // a cut escape ends the path
        {"file:///a%zz/b", ClientUrl::LocalFile, "", 80, "a"},
        {"file:///clip.MFP", ClientUrl::MfpFile, "", 80, "clip.MFP"},
        {"/media/clip.flv", ClientUrl::LocalFile, "", 80, "/media/clip.flv"},
        {".mfp", ClientUrl::MfpFile, "", 80, ".mfp"},
        {"x.mfp", ClientUrl::MfpFile, "", 80, "x.mfp"},
        {"\\\\server.corp\\share\\a.flv", ClientUrl::NetworkPath, "server.corp", 80,
         "\\share\\a.flv"},
        {"/\\server.corp/share", ClientUrl::NetworkPath, "server.corp", 80, "/share"},
        {"\\\\192.168.1.2\\share", ClientUrl::LocalFile, "", 80, "\\\\192.168.1.2\\share"},
        {"\\\\10.0.0.1\\s", ClientUrl::LocalFile, "", 80, "\\\\10.0.0.1\\s"},
        {"\\\\172.32.0.1\\s", ClientUrl::NetworkPath, "172.32.0.1", 80, "\\s"},
        {"\\\\server\\share", ClientUrl::LocalFile, "", 80, "\\\\server\\share"},
        {"", ClientUrl::LocalFile, "", 80, ""},
    };
    for (const Case& c : cases) {
        // Each row needs a new object: parse keeps the former kind when no scheme matches, so the
        // plain path rows depend on the initial LocalFile.
        ClientUrl url(c.text);
        EXPECT_EQ(url.kind(), c.kind) << c.text;
        EXPECT_STREQ(url.host().c_str(), c.host) << c.text;
        EXPECT_EQ(url.port(), c.port) << c.text;
        EXPECT_STREQ(url.path().c_str(), c.path) << c.text;
        // The full text stays as given, even where a cut escape shortened the path.
        EXPECT_STREQ(url.text().c_str(), c.text);
    }
}

TEST(ClientUrlTest, UnknownSchemeKeepsThePreviousKind) {
    ClientUrl url("rtmp://h/a");
    url.parse("mms://h/a");
    EXPECT_EQ(url.kind(), ClientUrl::Rtmp);
    EXPECT_EQ(url.port(), 80);
    EXPECT_STREQ(url.path().c_str(), "mms://h/a");
    // Null is parsed as the empty text.
    url.parse(nullptr);
    EXPECT_STREQ(url.text().c_str(), "");
}

// The 172 rows sit on both sides of the 16 to 31 range, with 15 and 32 just outside it. The
// malformed rows have too few or too many parts, a part above 255, a trailing letter, an empty
// part or a part of four digits, and all count as not private.
TEST(ClientUrlTest, PrivateAddresses) {
    struct Case {
        const char* text;
        bool isPrivate;
    } cases[] = {
        {"10.1.2.3", true},     {"172.16.0.1", true},   {"172.31.255.255", true},
        {"172.15.0.1", false},  {"172.32.0.1", false},  {"192.168.0.1", true},
        {"192.169.0.1", false}, {"8.8.8.8", false},     {"10.1.2", false},
        {"10.1.2.3.4", false},  {"10.1.2.256", false},  {"10.1.2.3x", false},
        {"10..2.3", false},     {"10.1.2.0003", false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPrivateIpv4(c.text, std::strlen(c.text)), c.isPrivate) << c.text;
}

} // namespace
