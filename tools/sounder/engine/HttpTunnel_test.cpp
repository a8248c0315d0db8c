/*
 * Drives the tunnel over loopback sockets against a small scripted HTTP server, then checks the
 * request paths, the bodies and what the tunnel hands back. The server thread takes one scripted
 * reply per request, in order, so a test scripts its replies in the order the tunnel will post.
 * Paths and bodies are shared between that thread and the test under one mutex. The timeout test
 * uses a bare listening socket instead, because it needs a peer that never replies.
 */
#include "tools/sounder/engine/HttpTunnel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace sounder;

namespace {

// An HTTP server that answers each POST with the next scripted body (status 200) and
// records the paths; a scripted status other than 200 answers with that status.
struct ScriptedHttp {
    struct Reply {
        int status;
        std::string body;
    };
    int listener = -1, port = 0;
    std::mutex mutex;
    std::deque<Reply> replies;
    std::vector<std::string> paths, bodies;
    std::atomic<bool> quit{false};
    std::thread thread;

    // The zeroed port lets the system pick a free one, which getsockname then reads back. The
    // socket is listening before the thread starts, so a test can connect as soon as the
    // constructor returns.
    ScriptedHttp() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 8);
        socklen_t size = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { run(); });
    }
    // The shutdown wakes a blocked accept, and the join comes before the close so the thread never
    // uses a closed descriptor. A connection being served ends only when the client hangs up, so
    // tests declare the server before the tunnel: the tunnel is then destroyed first and the join
    // can finish.
    ~ScriptedHttp() {
        quit = true;
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    void script(std::initializer_list<Reply> r) {
        std::lock_guard<std::mutex> hold(mutex);
        replies.insert(replies.end(), r);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> hold(mutex);
        return paths;
    }
    void run() {
        while (!quit) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            serve(fd);
            ::close(fd);
        }
    }
    // Serves several requests on one kept-alive connection; bytes read past one request stay in
    // the string for the next.
    void serve(int fd) {
        std::string in;
        char buffer[4096];
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                in.append(buffer, static_cast<size_t>(n));
            }
            std::string head = in.substr(0, end);
            size_t length = 0;
            size_t at = head.find("Content-Length: ");
            // 16 is the length of "Content-Length: ". The search is case-sensitive, and a request
            // without the header counts as having no body.
            if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
            while (in.size() < end + 4 + length) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                in.append(buffer, static_cast<size_t>(n));
            }
            // The reply once the script is empty, such as for a close request: a lone first byte
            // with bit 0 set, which does not end the reading.
            Reply r{200, std::string(1, '\x01')};
            {
                std::lock_guard<std::mutex> hold(mutex);
                size_t sp = head.find(' ');
                // For "POST /open/1 HTTP/1.1" the spaces are at 4 and 12, so 7 characters from 5
                // are kept: "/open/1". It is recorded before the reply goes out, so a test sees it
                // once its call returns.
                paths.push_back(head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1));
                bodies.push_back(in.substr(end + 4, length));
                if (!replies.empty()) {
                    r = replies.front();
                    replies.pop_front();
                }
            }
            in.erase(0, end + 4 + length);
            std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                              " X\r\nContent-Length: " + std::to_string(r.body.size()) +
                              "\r\n\r\n" + r.body;
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) <= 0) return;
        }
    }
};

// n times 's', then a line feed when asked (appends: GCC 12 misjudges a + b here).
std::string sessionText(size_t n, bool lineFeed) {
    std::string s(n, 's');
    if (lineFeed) s.push_back('\n');
    return s;
}

// The limit is kMaxSessionId: 31 characters and a line feed open, 32 do not. A bad status fails
// even when the body holds a good id.
TEST(HttpTunnelTest, OpenTakesTheSessionIdBeforeTheLineFeed) {
    struct Case {
        int status;
        std::string body;
        bool opens;
        const char* session;
        const char* failure; // why the open failed
    } cases[] = {
        {200, "abc\n", true, "abc", ""},
        {200, sessionText(31, true), true, "sssssssssssssssssssssssssssssss", ""},
        {200, sessionText(32, true), false, "", "no session id in the answer"},
        {200, sessionText(32, false), false, "", "no session id in the answer"},
        {200, "\n", false, "", "no session id in the answer"},
        {200, "abc", false, "", "no session id in the answer"},
        {404, "abc\n", false, "", "HTTP status 404"},
        {500, "", false, "", "HTTP status 500"},
    };
    for (const Case& c : cases) {
        ScriptedHttp server;
        server.script({{c.status, c.body}});
        HttpTunnel tunnel;
        tunnel.request().setTimeout(5000);
        EXPECT_EQ(tunnel.open("127.0.0.1", server.port, false), c.opens) << c.body;
        EXPECT_EQ(tunnel.sessionId(), c.session);
        EXPECT_EQ(tunnel.failure(), c.failure);
        // The tunnel is still open here, so its close request is not in the list yet.
        EXPECT_EQ(server.seen(), std::vector<std::string>{"/open/1"});
        // Declared after the tunnel, so it is released first. The tunnel's destructor may post a
        // close, which the server thread can record only with this mutex free.
        std::lock_guard<std::mutex> hold(server.mutex);
        EXPECT_EQ(server.bodies[0], std::string(1, '\0'));
    }
}

TEST(HttpTunnelTest, RequestsCountFromZeroAndTheFirstByteSetsThePollInterval) {
    ScriptedHttp server;
    // 0x09 has bit 0 set, so reading goes on, and it gives an interval of 128. It is not data: the
    // reads return "hel" and then "lo".
    server.script({{200, "S1\n"}, {200, "\x09hello"}, {200, "\x08"}});
    HttpTunnel tunnel;
    ASSERT_TRUE(tunnel.open(nullptr, server.port, false));
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(tunnel.send(data, 3), 3);
    tunnel.idle(); // an answer is still queued: no poll
    uint8_t buffer[16];
    EXPECT_EQ(tunnel.read(buffer, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "hel");
    EXPECT_EQ(tunnel.pollInterval(), 128u);
    EXPECT_EQ(tunnel.read(buffer, sizeof buffer), 2);
    // The queue is empty now, so this one does post. It shares the counter with send, hence
    // /idle/S1/1 after /send/S1/0.
    tunnel.idle();
    // An answer whose first byte has bit 0 clear ends the reading.
    EXPECT_EQ(tunnel.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"/open/1", "/send/S1/0", "/idle/S1/1"}));
    {
        std::lock_guard<std::mutex> hold(server.mutex);
        EXPECT_EQ(server.bodies[1], std::string("\x01\x02\x03", 3));
    }
    // After a failure nothing more is posted, not even the close.
    EXPECT_EQ(tunnel.send(data, 3), -1);
    tunnel.close();
    EXPECT_EQ(server.seen().size(), 3u);
    EXPECT_EQ(tunnel.read(buffer, sizeof buffer), 0); // no session
}

TEST(HttpTunnelTest, CloseAndAbort) {
    ScriptedHttp server;
    server.script({{200, "X\n"}});
    HttpTunnel tunnel;
    ASSERT_TRUE(tunnel.open("localhost", server.port, false));
    // The abort makes the next read return -1 with nothing queued, but does not break the tunnel:
    // the close is still posted, with counter 0.
    tunnel.abortRead();
    uint8_t buffer[4];
    EXPECT_EQ(tunnel.read(buffer, sizeof buffer), -1);
    tunnel.close();
    EXPECT_EQ(server.seen(), (std::vector<std::string>{"/open/1", "/close/X/0"}));
    EXPECT_EQ(tunnel.sessionId(), "");
    EXPECT_EQ(tunnel.send(buffer, 1), -1);
}

TEST(HttpTunnelTest, ServerThatStopsAnsweringFailsWithinTheTimeout) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 8); // accepted by the system, never answered
    socklen_t size = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    HttpTunnel tunnel;
    tunnel.request().setTimeout(300);
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(tunnel.open("127.0.0.1", ntohs(a.sin_port), false));
    auto took = std::chrono::steady_clock::now() - began;
    // The connect succeeds, so the 300 ms run out waiting for the answer. The wide bound leaves
    // room for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(3));
    ::close(listener);
}

} // namespace
