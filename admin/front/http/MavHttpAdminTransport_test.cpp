/*
 * Runs the HTTP administration front end over real loopback sockets and checks the bytes that come
 * back. Account files are written and the HTTP transport installed before the base fixture starts,
 * then each test sends raw request text through a small blocking client and looks at the framed
 * responses. The client keeps bytes beyond the response it returns, so the answers to pipelined
 * requests come out one by one in the order they were sent. An empty buffer after the peer has
 * closed is how the tests prove that nothing further was answered.
 */
#include "admin/front/http/MavHttpAdminConnection.h"
#include "admin/front/http/MavHttpAdminTransport.h"
#include "admin/front/rtmp/MavFrontTestSupport_test.h"
#include "admin/root/MavSocketTestSupport_test.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace fronttest;

namespace {

// A blocking HTTP client of the administration port that reads whole responses.
class HttpClient {
public:
    explicit HttpClient(int port) : fd(mavtest::connectLoopbackPort(port)) {}
    ~HttpClient() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::string& text) {
        size_t at = 0;
        while (at < text.size()) {
            // A send may take part of the text, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a peer that has closed into a false result instead of a SIGPIPE
            // that would end the test program.
            ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // One response (headers and body); empty when the connection closed first.
    std::string next(int timeoutMs = 5000) {
        // The buffer is looked at before the socket, so a response that arrived together with the
        // previous one is returned without waiting. The time-out applies to each wait for more
        // bytes, not to the response as a whole.
        for (;;) {
            size_t end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                size_t at = buffer.find("Content-Length: ");
                // Without a length inside these headers the response counts as headers only, as
                // "100 Continue" does. A match past the end of the headers belongs to a later
                // response in the buffer and must not be used.
                if (at != std::string::npos && at < end)
                    length = std::stoul(buffer.substr(at + 16));
                // With the blank line found at 80 and a length of 20, 104 bytes are needed;
                // whatever follows them stays for the next call.
                if (buffer.size() >= end + 4 + length) {
                    std::string response = buffer.substr(0, end + 4 + length);
                    buffer.erase(0, end + 4 + length);
                    return response;
                }
            }
            if (!fill(timeoutMs)) return std::string();
        }
    }
    // The peer closed the connection (nothing more arrives).
    bool closedByPeer(int timeoutMs = 5000) {
        // What still arrives is added to buffer, so a test can check afterwards whether the peer
        // sent anything before closing. A time-out also ends the loop but leaves eof false, which
        // tells a silent peer from a closed one.
        while (fill(timeoutMs)) {
        }
        return eof;
    }
    std::string buffer;

private:
    bool fill(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // A receive error, such as a reset connection, counts as the end just as an orderly close
        // does.
        if (n <= 0) {
            eof = true;
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
    int fd;
    bool eof = false;
};

std::string bodyOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string elementText(const std::string& xml, const std::string& name) {
    size_t a = xml.find("<" + name + ">");
    size_t b = xml.find("</" + name + ">");
    if (a == std::string::npos || b == std::string::npos) return "<none>";
    // Skips the name and its two angle brackets: 6 characters for "code".
    a += name.size() + 2;
    return xml.substr(a, b - a);
}

// Each line in headers has to bring its own CR LF, because the blank line that ends the request is
// added directly after them.
std::string get(const std::string& target, const std::string& headers = "",
                const char* version = "HTTP/1.1") {
    return "GET " + target + " " + version + "\r\nHost: localhost\r\n" + headers + "\r\n";
}

// getServerStats is left out on purpose of the checks below: they expect it to be refused as a
// method that is not allowed.
const char* kAllowed = "getAdminContext,ping,getApps,getAdmins,reflect";

class MavHttpAdminRun : public FrontFixture {
protected:
    // The accounts and the installed transport are in place before the base class sets up. conf is
    // therefore used here before the base SetUp has run, and has to be usable from construction
    // on.
    void SetUp() override {
        writeAccounts("secret");
        MavHttpAdminTransport::installFrontEnd();
        FrontFixture::SetUp();
    }
    void TearDown() override {
        FrontFixture::TearDown();
        // The idle time-out is static and outlives the fixture, so a short one set by a test would
        // otherwise close connections of the tests after it.
        MavHttpAdminTransport::setIdleTimeoutMs(MavHttpAdminTransport::kDefaultIdleTimeoutMs);
    }
    // Replaces the whole Users.xml, so a second call in a running test changes the password or the
    // allowed commands under a live server.
    void writeAccounts(const std::string& password, const char* allowed = kAllowed) {
        writeFile(conf.dir / "Users.xml",
                  users(user("admin", clear(password)) + user("noweb", clear("pw")),
                        std::string("<AdminServer><HTTPCommands><Enable>true</Enable><Allow>") +
                            allowed +
                            "</Allow><Order>Allow,Deny</Order></HTTPCommands></AdminServer>"));
    }
    std::string context(const std::string& password) {
        return get("/admin/getAdminContext?auser=admin&apswd=" + password);
    }
};

} // namespace

TEST_F(MavHttpAdminRun, LocalCommandAnswersAnXmlDocument) {
    HttpClient c(port);
    ASSERT_TRUE(c.send(context("secret")));
    std::string r = c.next();
    // A search from the back limited to position 0 finds the text only at the very start, so this
    // is a prefix test that doesn't depend on the length value.
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: ", 0), 0u) << r;
    EXPECT_NE(r.find("Content-Type: application/xml\r\nCache-Control: no-cache\r\n"
                     "Server: Corvex/3.5.2\r\n\r\n"),
              std::string::npos);
    std::string xml = bodyOf(r);
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<result>\n", 0), 0u) << xml;
    EXPECT_EQ(elementText(xml, "admin_type"), "server");
    EXPECT_EQ(elementText(xml, "connected"), "true");

    // Answers of the checks, in their order.
    struct Case {
        std::string target;
        const char* code;
    } cases[] = {
        {"/admin/getServerStats?auser=admin&apswd=secret", "Admin.API.MethodNotAllowed"},
        {"/admin/nosuch?auser=admin&apswd=secret", "Admin.API.MethodNotAllowed"},
        {"/admin/ping?auser=admin&apswd=secret&foo=1", "Admin.API.InvalidArgument"},
        {"/adminping?auser=admin&apswd=secret", "Admin.API.InvalidURL"},
        {"/admin/getAdminContext?auser=admin&apswd=wrong", "NetConnection.Connect.Rejected"},
        {"/admin/getAdminContext?auser=nobody&apswd=x", "NetConnection.Connect.Rejected"},
    };
    // The cases share one connection, which also shows that an error answer, even a refused login,
    // leaves it open for the next request.
    for (const Case& k : cases) {
        ASSERT_TRUE(c.send(get(k.target)));
        std::string body = bodyOf(c.next());
        EXPECT_EQ(elementText(body, "code"), k.code) << k.target << "\n" << body;
        EXPECT_EQ(elementText(body, "level"), "error");
    }
}

// Three requests go out in one send, with getAdminContext between two commands that reach the
// handler. The answers have to come back in request order, whichever result is ready first.
TEST_F(MavHttpAdminRun, PipelinedRequestsAreAnsweredInOrder) {
    RecordingTable table;
    HttpClient c(port);
    std::string two = get("/admin/ping?auser=admin&apswd=secret") + context("secret") +
                      get("/admin/reflect?auser=admin&apswd=secret&arg0=[a,b]&arg1=x");
    ASSERT_TRUE(c.send(two));
    std::string first = bodyOf(c.next());
    EXPECT_EQ(elementText(first, "auser"), "admin") << first; // the handler echoed its object
    EXPECT_EQ(elementText(first, "level"), "server");
    EXPECT_EQ(elementText(bodyOf(c.next()), "admin_type"), "server");
    std::string reflected = bodyOf(c.next());
    EXPECT_NE(reflected.find("<_0>a</_0>"), std::string::npos) << reflected;
    // A list as the first free argument gets the timestamp as a further item.
    EXPECT_NE(reflected.find("<_1>b</_1>\n\t<_2>"), std::string::npos) << reflected;
}

TEST_F(MavHttpAdminRun, ConnectionCloseAndHttp10EndTheConnectionAfterTheResponse) {
    {
        HttpClient c(port);
        ASSERT_TRUE(c.send(get("/admin/getAdminContext?auser=admin&apswd=secret", "", "HTTP/1.0")));
        std::string r = c.next();
        // The length follows the status line directly: a response to HTTP/1.0 carries no
        // Connection header here.
        EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\nContent-Length: ", 0), 0u) << r;
        EXPECT_NE(r.find("Pragma: no-cache\r\n"), std::string::npos);
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        HttpClient c(port);
        // The second of three pipelined requests asks for the close, so the first response still
        // announces Keep-Alive, the second announces the close and the third request is dropped.
        ASSERT_TRUE(
            c.send(context("secret") +
                   get("/admin/getAdminContext?auser=admin&apswd=secret", "Connection: close\r\n") +
                   context("secret")));
        EXPECT_NE(c.next().find("Keep-Alive"), std::string::npos);
        EXPECT_NE(c.next().find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_TRUE(c.buffer.empty()); // the request after the last one is not answered
    }
}

TEST_F(MavHttpAdminRun, CrossDomainContinueAndMalformedRequests) {
    HttpClient c(port);
    // The policy is requested without any login arguments.
    ASSERT_TRUE(c.send(get("/crossdomain.xml")));
    std::string policy = bodyOf(c.next());
    EXPECT_EQ(policy.size(), 187u);
    EXPECT_EQ(policy.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<cross-domain-policy>", 0),
              0u);

    // Only the headers are sent at first. The interim response has to arrive while the body is
    // still owed, and the real one after its four bytes; if those were not skipped, "body" would
    // be read as the next request line and end the connection.
    ASSERT_TRUE(c.send("POST /admin/getAdminContext?auser=admin&apswd=secret HTTP/1.1\r\n"
                       "Content-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.next(), MavHttpAdminTransport::getContinueResponse());
    ASSERT_TRUE(c.send("body"));
    EXPECT_EQ(elementText(bodyOf(c.next()), "admin_type"), "server");

    // The reader accepts versions 1.0 and 1.1, so this line is malformed to it and the connection
    // closes without a response.
    ASSERT_TRUE(c.send("GET /admin/ping HTTP/1.2\r\n\r\n"));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(c.buffer.empty());

    // An account without HTTP access: closed without a response.
    writeAccounts("secret", "");
    writeFile(conf.dir / "Users.xml", users(user("admin", clear("secret"))));
    HttpClient d(port);
    ASSERT_TRUE(d.send(context("secret")));
    EXPECT_TRUE(d.closedByPeer());
    EXPECT_TRUE(d.buffer.empty());
}

TEST_F(MavHttpAdminRun, ChangedAccountFilesEndCachedLogins) {
    HttpClient c(port);
    ASSERT_TRUE(c.send(context("secret")));
    EXPECT_EQ(elementText(bodyOf(c.next()), "admin_type"), "server");
    // The successful login has left one session in the cache; the steps below try to get past it
    // with other passwords and changed files.
    EXPECT_EQ(adaptor->getHttpConnectionCache().size(), 1u);
    // A wrong password against the cached login.
    ASSERT_TRUE(c.send(context("other")));
    EXPECT_EQ(elementText(bodyOf(c.next()), "code"), "NetConnection.Connect.Rejected");

    // Sleeps 50 ms longer than the account check period, so that requests sent afterwards are
    // judged by the files as they are now.
    auto afterCheckPeriod = [] {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(MavAdminAdaptor::kAccountCheckMs + 50));
    };
    afterCheckPeriod();
    writeAccounts("other");
    afterCheckPeriod();
    // This password has a cached session from the start of the test, so its refusal shows that the
    // changed file ended that session.
    ASSERT_TRUE(c.send(context("secret")));
    EXPECT_EQ(elementText(bodyOf(c.next()), "code"), "NetConnection.Connect.Rejected");
    ASSERT_TRUE(c.send(context("other")));
    EXPECT_EQ(elementText(bodyOf(c.next()), "admin_type"), "server");

    afterCheckPeriod();
    // Now the account itself is gone. HTTP commands stay enabled, so a rejection is expected as an
    // answer rather than a close without a response.
    writeFile(conf.dir / "Users.xml",
              users(user("someoneelse", clear("x")),
                    "<AdminServer><HTTPCommands><Enable>true</Enable><Allow>ping</Allow>"
                    "</HTTPCommands></AdminServer>"));
    afterCheckPeriod();
    ASSERT_TRUE(c.send(context("other")));
    EXPECT_EQ(elementText(bodyOf(c.next()), "code"), "NetConnection.Connect.Rejected");
}

TEST_F(MavHttpAdminRun, ManyPipelinedRequestsSentWithoutReadingAreAllAnswered) {
    HttpClient c(port);
    const int count = 2000;
    // The batch is far more than the 64 requests a connection holds, so the server stops reading
    // and the send can block once the socket buffers are full. It needs its own thread for that
    // reason. Sending touches only the descriptor, never buffer, so the main thread can read at
    // the same time.
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < count; ++i)
            batch += context("secret");
        c.send(batch);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the client reads nothing yet
    int answered = 0;
    while (answered < count) {
        std::string r = c.next();
        // Leaves the loop instead of failing on the spot, because the writer has to be joined
        // before the test returns: destroying a joinable thread ends the program.
        if (r.empty()) break;
        ++answered;
    }
    writer.join();
    EXPECT_EQ(answered, count);
    // Another client is served meanwhile and afterwards.
    HttpClient other(port);
    ASSERT_TRUE(other.send(context("secret")));
    EXPECT_EQ(elementText(bodyOf(other.next()), "admin_type"), "server");
}

TEST_F(MavHttpAdminRun, IdleConnectionsAreClosed) {
    HttpClient c(port);
    ASSERT_TRUE(c.send(context("secret")));
    ASSERT_FALSE(c.next().empty());
    // This connection is idle in the middle of a request line, the other one between two requests;
    // both have to be closed.
    HttpClient partial(port);
    ASSERT_TRUE(partial.send("GET /admin/getAdminContext?auser=admin"));
    MavHttpAdminTransport::setIdleTimeoutMs(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // closeIdle covers the connections of the whole process, hence a lower bound rather than an
    // exact count.
    EXPECT_GE(MavHttpAdminTransport::closeIdle(), 2);
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(partial.closedByPeer());
}

// A request line or headers past the reader's limits are answered with 414 or 431, after
// the responses owed to the requests before them, and the connection closes.
TEST_F(MavHttpAdminRun, OversizedRequestsAreAnsweredWithTheirStatusThenClosed) {
    std::string headers;
    // The loop runs one time more than the limit, and get adds a Host line on top.
    for (int i = 0; i <= MavHttpRequestReader::kMaxHeaderLines; ++i)
        headers += "X-Many: y\r\n";
    // The cases are a request line that is too long, a single header line that is too long, and
    // too many short header lines.
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /admin/ping?x=" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long\r\n"},
        {get("/admin/ping", "X-Pad: " + std::string(2000, 'b') + "\r\n"),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {get("/admin/ping", headers), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const Case& c : cases) {
        HttpClient client(port);
        // The valid request in front shows that its response is still delivered before the
        // refusal, the one behind that reading has stopped.
        ASSERT_TRUE(client.send(context("secret") + c.request + context("secret")));
        const std::string first = client.next();
        EXPECT_EQ(elementText(bodyOf(first), "admin_type"), "server") << c.status;
        const std::string refusal = client.next();
        EXPECT_EQ(refusal.rfind(c.status, 0), 0u) << refusal;
        EXPECT_NE(refusal.find("Connection: close\r\n"), std::string::npos);
        EXPECT_NE(refusal.find("Content-Length: 0\r\n"), std::string::npos);
        // Nothing after it is read or answered.
        EXPECT_TRUE(client.closedByPeer());
        EXPECT_TRUE(client.buffer.empty());
    }
}
