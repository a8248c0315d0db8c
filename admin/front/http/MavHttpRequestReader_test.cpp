/*
 * Feeds hand-written HTTP text to a MavHttpRequestReader and checks the status it returns and the
 * requests it delivers. Text passes through feedAll and bytes into feed, and finished requests
 * arrive in the recording Sink declared here, whose limit can make the reader pause. Table-driven
 * tests take a fresh sink and reader for each case, because an error or a close is final for a
 * reader. The sink is declared before its reader, which keeps a reference to it.
 */
#include "admin/front/http/MavHttpRequestReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Status = MavHttpRequestReader::Status;

// Records what the reader delivers. Lowering limit makes canTakeRequest refuse once that many
// requests are held, and raising it again lets a later resume go on.
struct Sink : MavHttpRequestReader::Sink {
    std::vector<XoAdminReqRespPtr> requests;
    int continues = 0;
    size_t limit = 1000;
    bool canTakeRequest() override { return requests.size() < limit; }
    void onRequest(const XoAdminReqRespPtr& request) override { requests.push_back(request); }
    void onExpectContinue(const XoAdminReqRespPtr&) override { ++continues; }
};

// The size asked for is one more than the text, so it is not zero for an empty text either, which
// the cut test feeds at both of its ends.
XoBuffer bytes(const std::string& text) {
    XoBuffer b(static_cast<uint32_t>(text.size() + 1), nullptr);
    b.append(text.data(), static_cast<uint32_t>(text.size()));
    return b;
}

Status feedAll(MavHttpRequestReader& reader, const std::string& text) {
    return reader.feed(bytes(text));
}

// Each line in headers has to bring its own "\r\n"; the one appended last is the empty line that
// closes the header block.
std::string get(const std::string& target, const std::string& headers = "",
                const char* version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\n" + headers + "\r\n";
}

} // namespace

TEST(MavHttpRequestReader, PipelinedRequestsAreReadInOrderWhereverTheBytesAreCut) {
    // The body "body\r\n!" is exactly the 7 bytes declared and holds a line end, so a reader that
    // went by lines instead of the count would lose its place before "/x".
    std::string text = get("/admin/ping?auser=a&apswd=b", "Host: h:1111\r\n") +
                       "POST /admin/getApps?verbose=true HTTP/1.0\r\nContent-Length: 7\r\n"
                       "Connection: Keep-Alive\r\n\r\nbody\r\n!" +
                       get("/x", "", "HTTP/1.0");
    // Both ends are included: at cut 0 the first feed is empty, at text.size() the second one is.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        Sink sink;
        MavHttpRequestReader reader(sink);
        Status s1 = feedAll(reader, text.substr(0, cut));
        Status s2 = feedAll(reader, text.substr(cut));
        ASSERT_NE(s1, Status::kError) << cut;
        // The last request is HTTP/1.0 without keep-alive, hence kClosed. At the last cut the
        // first feed has already read everything, and the empty second one must not change the
        // status.
        ASSERT_EQ(s2, cut == text.size() ? s1 : Status::kClosed) << cut;
        ASSERT_EQ(sink.requests.size(), 3u) << cut;
        EXPECT_EQ(sink.requests[0]->path, "/admin/ping");
        EXPECT_EQ(sink.requests[0]->args.at("auser"), "a");
        EXPECT_TRUE(sink.requests[0]->host == XoString(u"h:1111"));
        EXPECT_TRUE(sink.requests[0]->keepAlive);
        // httpVersion holds the minor version, 0 for HTTP/1.0. Keep-alive must be asked for there,
        // while the HTTP/1.1 request above has it without a header.
        EXPECT_EQ(sink.requests[1]->httpVersion, 0);
        EXPECT_TRUE(sink.requests[1]->keepAlive);
        EXPECT_EQ(sink.requests[1]->args.at("verbose"), "true");
        EXPECT_FALSE(sink.requests[2]->keepAlive);
    }
}

TEST(MavHttpRequestReader, MalformedRequestsAreErrors) {
    // The limit counts the '\r' but not the '\n': 5 bytes of "GET /", 1009 of 'a' and 10 of "
    // HTTP/1.1\r" make 1024. The case with 1024 - 14 is one byte longer and fails.
    std::string line1024 = "GET /" + std::string(1024 - 15, 'a') + " HTTP/1.1\r";
    ASSERT_EQ(line1024.size(), 1024u);
    std::string header1024 = "X-Pad: " + std::string(1024 - 8, 'b') + "\r";
    ASSERT_EQ(header1024.size(), 1024u);
    // The boundary cases come in pairs, one at the limit and one past it. 9223372036854775808 is
    // one more than an int64_t holds, and 99999999 is above kMaxBodyBytes (16777216). A length of
    // "abc" is no error and leaves the request without a body.
    struct Case {
        std::string text;
        bool error;
        size_t requests;
    } cases[] = {
        {"get /admin/ping HTTP/1.1\r\n\r\n", true, 0},
        {"GET /admin/ping HTTP/1.2\r\n\r\n", true, 0},
        {"GET /admin/ping\r\n\r\n", true, 0},
        {"GET\r\n\r\n", true, 0},
        {"PUT /admin/ping HTTP/1.1\r\n\r\n", true, 0},
        {"GET /a%4 HTTP/1.1\r\n\r\n", true, 0},
        {line1024 + "\n\r\n", false, 1},
        {"GET /" + std::string(1024 - 14, 'a') + " HTTP/1.1\r\n\r\n", true, 0},
        {get("/", header1024 + "\n"), false, 1},
        {get("/", "X" + header1024 + "\n"), true, 0},
        {get("/", "Content-Length\r\n"), true, 0},
        {get("/", "Content-Length: -1\r\n"), true, 0},
        {get("/", "Content-Length: 9223372036854775808\r\n"), true, 0},
        {get("/", "Content-Length: 99999999\r\n"), true, 0},
        {get("/", "Content-Length: abc\r\n"), false, 1},
        {get("/", "Expect: 200-ok\r\n"), true, 0},
        {get("/", "Host\r\n"), true, 0},
        {get("/", "NoColonHere\r\n"), false, 1},
        {get("/", "A: b\nC: d\r\n"), false, 1}, // a bare LF does not end a line
    };
    for (const Case& c : cases) {
        Sink sink;
        MavHttpRequestReader reader(sink);
        Status s = feedAll(reader, c.text);
        EXPECT_EQ(s == Status::kError, c.error) << c.text.substr(0, 60);
        EXPECT_EQ(sink.requests.size(), c.requests) << c.text.substr(0, 60);
        // An error is final: later bytes are not read.
        if (c.error) {
            EXPECT_EQ(feedAll(reader, get("/")), Status::kError);
        }
    }
    Sink many;
    MavHttpRequestReader reader(many);
    std::string headers;
    // The <= gives 101 lines, one more than kMaxHeaderLines.
    for (int i = 0; i <= MavHttpRequestReader::kMaxHeaderLines; ++i)
        headers += "X: y\r\n";
    EXPECT_EQ(feedAll(reader, get("/", headers)), Status::kError);
}

// Requests that a proxy in front could read otherwise are malformed: a second Host, a
// second Content-Length of another value, a header line continued by obs-fold. Each
// request of a connection starts afresh.
TEST(MavHttpRequestReader, RequestsTwoReadersWouldReadDifferentlyAreErrors) {
    // Lengths are compared as numbers, so 3 and 03 agree. An empty Host counts as the first one,
    // and a blank at the start of the very first header line is refused too, although there is
    // nothing to continue.
    struct Case {
        std::string text;
        bool error;
        size_t requests;
    } cases[] = {
        {get("/", "Host: a\r\nHost: a\r\n"), true, 0},
        {get("/", "Host: a\r\nX: y\r\nhost: b\r\n"), true, 0},
        {get("/", "Host:\r\nHost: b\r\n"), true, 0},
        {get("/", "Host: a\r\n") + get("/", "Host: b\r\n"), false, 2},
        {get("/", "Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd", true, 0},
        {get("/", "Content-Length: 0\r\ncontent-length: 4\r\n") + "abcd", true, 0},
        {get("/", "Content-Length: 3\r\nContent-Length: 3\r\n") + "abc", false, 1},
        {get("/", "Content-Length: 3\r\nContent-Length: 03\r\n") + "abc", false, 1},
        {get("/", "Content-Length: 3\r\n") + "abc" + get("/", "Content-Length: 4\r\n") + "abcd",
         false, 2},
        {get("/", "X-A: b\r\n c\r\n"), true, 0},
        {get("/", "Host: a\r\n\tb\r\n"), true, 0},
        {get("/", " Host: a\r\n"), true, 0},
        {get("/", "\tX: y\r\n"), true, 0},
        {get("/", "X-A: b c\r\n"), false, 1},
    };
    for (const Case& c : cases) {
        Sink sink;
        MavHttpRequestReader reader(sink);
        EXPECT_EQ(feedAll(reader, c.text) == Status::kError, c.error) << c.text;
        EXPECT_EQ(sink.requests.size(), c.requests) << c.text;
        // 0 is expected for the failing cases as well: none of them is about size.
        EXPECT_EQ(reader.getOversizeStatus(), 0) << c.text;
    }
    // The host of each request is its own.
    Sink sink;
    MavHttpRequestReader reader(sink);
    feedAll(reader, get("/", "Host: a\r\n") + get("/", "Host: b\r\n"));
    ASSERT_EQ(sink.requests.size(), 2u);
    EXPECT_TRUE(sink.requests[0]->host == XoString(u"a"));
    EXPECT_TRUE(sink.requests[1]->host == XoString(u"b"));
}

TEST(MavHttpRequestReader, StrayLineEndsAndPausesDoNotStallTheNextRequest) {
    Sink sink;
    MavHttpRequestReader reader(sink);
    // Empty lines ahead of a request line are skipped, so they neither fail nor count as a
    // request.
    EXPECT_EQ(feedAll(reader, "\r\n\r\n" + get("/a")), Status::kWaiting);
    EXPECT_EQ(sink.requests.size(), 1u);

    Sink paused;
    paused.limit = 1;
    MavHttpRequestReader second(paused);
    // The sink is full after "/a", so "/b" and "/c" stay buffered until resume.
    EXPECT_EQ(feedAll(second, get("/a") + get("/b") + get("/c")), Status::kPaused);
    EXPECT_EQ(paused.requests.size(), 1u);
    EXPECT_TRUE(second.hasInput());
    paused.limit = 3;
    // The sink is full again after "/c", yet the status is kWaiting and not kPaused, since no
    // bytes are left to read.
    EXPECT_EQ(second.resume(), Status::kWaiting);
    ASSERT_EQ(paused.requests.size(), 3u);
    EXPECT_EQ(paused.requests[2]->path, "/c");
}

TEST(MavHttpRequestReader, HeadersSetTheRequestsFields) {
    Sink sink;
    MavHttpRequestReader reader(sink);
    // "connection: close" on the first request ends the reading, so the two requests behind it are
    // dropped without an error.
    feedAll(reader, get("/", "connection: close\r\nContent-Type:  text/xml\r\n") +
                        get("/", "", "HTTP/1.0") +
                        "GET / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-CONTINUE\r\n\r\n");
    ASSERT_EQ(sink.requests.size(), 1u); // a request without keep-alive is the last one
    EXPECT_FALSE(sink.requests[0]->keepAlive);
    EXPECT_EQ(sink.requests[0]->contentType, "text/xml");

    Sink more;
    MavHttpRequestReader r2(more);
    feedAll(r2, "GET / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-CONTINUE\r\n\r\n" +
                    get("/", "Expect: 100-continue\r\n") + get("/q?x=/crossdomain.xml"));
    ASSERT_EQ(more.requests.size(), 3u);
    EXPECT_TRUE(more.requests[0]->keepAlive);
    EXPECT_TRUE(more.requests[0]->expectContinue);
    EXPECT_EQ(more.continues, 1); // HTTP/1.0 gets none
    // The mark is set here by the query value; the path of this request is "/q".
    EXPECT_TRUE(more.requests[2]->crossDomain);
}

TEST(MavHttpRequestReader, TargetsAndDecoding) {
    XoAdminReqResp r;
    // The path is lowered, the later "b" replaces the earlier one, the empty field between "&&"
    // adds nothing, and "=x" becomes an argument named "x" with an empty value. That leaves a, b
    // and x.
    MavHttpRequestReader::parseTarget("/Admin/GetServerStats?b=2&a=1&b=3&&=x", r);
    EXPECT_EQ(r.path, "/admin/getserverstats");
    ASSERT_EQ(r.args.size(), 3u);
    EXPECT_EQ(r.args.at("b"), "3");
    EXPECT_EQ(r.args.at("a"), "1");
    EXPECT_EQ(r.args.at("x"), "");

    XoAdminReqResp q;
    MavHttpRequestReader::parseTarget("?"
                                      "?/p?N%41me=a+b&v=%4&w=x%zzy&==",
                                      q);
    EXPECT_EQ(q.path, "/p");
    EXPECT_EQ(q.args.at("name"), "a b");
    EXPECT_EQ(q.args.at("v"), "");
    EXPECT_EQ(q.args.at("w"), "x");

    // "%zz" converts to 0 and so ends the text, which is a success. "%-1" is read by strtol as -1
    // and stored as the byte 0xff.
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {{"%41", true, "A"},
                 {"a+b", true, "a b"},
                 {"%4", false, ""},
                 {"%zzq", true, ""},
                 {"", false, ""},
                 {"x%", false, ""},
                 {"%2f%2F", true, "//"},
                 {"%-1x", true,
                  "\xff"
                  "x"}};
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(MavHttpRequestReader::urlDecode(s), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(s, c.out) << c.in;
        }
    }
    XoAdminReqResp bad;
    // Nothing follows the question marks, so there is no path.
    EXPECT_THROW(MavHttpRequestReader::parseTarget("?"
                                                   "?",
                                                   bad),
                 WebAdminReadError);
}

// A request line past the line limit is refused with 414, a header line past it or more
// header lines than allowed with 431; other errors have no status.
TEST(MavHttpRequestReader, OversizedRequestLinesAndHeadersNameTheirStatus) {
    std::string headers;
    for (int i = 0; i <= MavHttpRequestReader::kMaxHeaderLines; ++i)
        headers += "X: y\r\n";
    // The 5000-byte case has no line end at all: the limit must act on the bytes buffered so far,
    // not on a finished line.
    struct Case {
        std::string text;
        int32_t status;
    } cases[] = {
        {"GET /" + std::string(1024 - 14, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"GET /" + std::string(5000, 'a'), 414}, // cut short: refused while it arrives
        {get("/", "X-Pad: " + std::string(1100, 'b') + "\r\n"), 431},
        {get("/", headers), 431},
        {"GET /admin/ping HTTP/1.2\r\n\r\n", 0},
        {get("/", "Content-Length: -1\r\n"), 0},
    };
    for (const Case& c : cases) {
        Sink sink;
        MavHttpRequestReader reader(sink);
        EXPECT_EQ(feedAll(reader, c.text), Status::kError) << c.text.substr(0, 40);
        EXPECT_EQ(reader.getOversizeStatus(), c.status) << c.text.substr(0, 40);
        EXPECT_TRUE(sink.requests.empty());
    }
}
