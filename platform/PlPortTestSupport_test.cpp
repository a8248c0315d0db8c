// The test-port allocator: reservations hold across processes and languages, die with their
// owner, and stay outside the ephemeral range.

#include "platform/PlPortTestSupport_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// A child process that reserves count ports, writes them to the parent and holds them until
// it is killed.
struct Holder {
    // Above 0 while the child runs; -1 when the pipe or the fork failed, and again after kill().
    pid_t pid = -1;
    int ports = -1;

    explicit Holder(int count) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            // With count 0 the child reserves nothing and serves purely as a live process that
            // others can name as owner.
            for (int i = 0; i < count; ++i) {
                // Stays 0 when reservePort() throws, so the parent still reads one number per
                // request and can recognise the failure.
                int port = 0;
                try {
                    port = porttest::reservePort();
                } catch (...) {
                }
                if (::write(out[1], &port, sizeof port) != sizeof port) ::_exit(1);
            }
            // The child must not return from the constructor, or it would go on running the
            // parent's tests. SIGKILL also skips static destructors, so its reservation files stay
            // behind.
            for (;;)
                ::pause();
        }
        ::close(out[1]);
        ports = out[0];
    }
    std::vector<int> take(int count) {
        std::vector<int> got;
        int port = 0;
        // Blocks until count numbers have come. The parent closed its write end, so a child that
        // exits early ends the pipe and the result is shorter.
        while (static_cast<int>(got.size()) < count &&
               ::read(ports, &port, sizeof port) == sizeof port)
            got.push_back(port);
        return got;
    }
    // Ends the child without any clean-up of its own.
    void kill() {
        // Waiting for the child is part of ending it: a zombie still has its /proc stat entry with
        // the same start time and would count as a living holder. Resetting pid makes a second
        // call, from the destructor, do nothing.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Holder() {
        kill();
        ::close(ports);
    }
};

// Runs the Python allocator with args; its exit code, and its output in out.
int python(const std::string& args, std::string& out) {
    const std::string interpreter =
        ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // Error output is joined to the result so that a failed expectation can print it.
    const std::string command = interpreter + " '" ZYM_TEST_PORTS_PY "' " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[256];
    out.clear();
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    const int status = ::pclose(pipe);
    // A command that a signal ended has no exit code and gives -1, as a failed popen does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(TestPorts, OutsideTheEphemeralRangeFreeAndHeldByThisProcess) {
    const auto [first, last] = porttest::ephemeralRange();
    const std::string self = porttest::processIdentity(::getpid());
    ASSERT_FALSE(self.empty());
    std::set<int> seen;
    for (int i = 0; i < 20; ++i) {
        // A reservation is a file and not a bound socket, so portIsFree() stays true below, while
        // a second claim fails even in the process that holds the port.
        const int port = porttest::reservePort();
        EXPECT_TRUE(port >= porttest::kFirstPort && port <= 65535) << port;
        EXPECT_TRUE(port < first || port > last) << port << " in " << first << "-" << last;
        EXPECT_TRUE(seen.insert(port).second) << port;
        EXPECT_TRUE(porttest::portIsFree(port)) << port;
        EXPECT_EQ(porttest::readHolder(porttest::folder() + "/" + std::to_string(port)), self);
        EXPECT_FALSE(porttest::reservePort(port)) << "held already";
    }
    const int given = *seen.begin();
    // Releasing removes the file, which readHolder() reports as an empty line.
    porttest::releasePort(given);
    EXPECT_TRUE(porttest::readHolder(porttest::folder() + "/" + std::to_string(given)).empty());
}

TEST(TestPorts, ConcurrentProcessesNeverShareAPort) {
    constexpr int kChildren = 8, kEach = 25;
    std::vector<std::unique_ptr<Holder>> children;
    for (int i = 0; i < kChildren; ++i)
        children.push_back(std::make_unique<Holder>(kEach));
    std::vector<int> all;
    // The parent competes with its children here, so 8 * 25 + 25 = 225 reservations have to
    // differ.
    for (int i = 0; i < kEach; ++i)
        all.push_back(porttest::reservePort());
    for (auto& child : children) {
        ASSERT_GT(child->pid, 0);
        const std::vector<int> got = child->take(kEach);
        EXPECT_EQ(static_cast<int>(got.size()), kEach);
        all.insert(all.end(), got.begin(), got.end());
    }
    // A 0 stands for a reservation that failed in a child.
    EXPECT_EQ(std::count(all.begin(), all.end(), 0), 0);
    std::set<int> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size());
}

TEST(TestPorts, ADeadOwnersPortIsTakenOver) {
    Holder child(1);
    ASSERT_GT(child.pid, 0);
    const std::vector<int> got = child.take(1);
    ASSERT_EQ(got.size(), 1u);
    const int port = got[0];
    ASSERT_GT(port, 0);
    EXPECT_FALSE(porttest::reservePort(port)) << "its owner lives";
    std::string out;
    // The Python allocator has to respect a reservation made by the C++ one, and answers with exit
    // code 1.
    EXPECT_EQ(
        python("--owner " + std::to_string(::getpid()) + " --port " + std::to_string(port), out), 1)
        << out;
    // The file is still there after this; the next claim succeeds because its recorded owner no
    // longer runs.
    child.kill();
    EXPECT_TRUE(porttest::reservePort(port)) << "its owner ended without giving it up";
}

// The Python allocator (used by the shell tests too) keeps the same reservations.
TEST(TestPorts, PythonReservationsHoldForTheirOwner) {
    Holder owner(0); // a live process for the Python reservation
    ASSERT_GT(owner.pid, 0);
    std::string out;
    ASSERT_EQ(python("--owner " + std::to_string(owner.pid), out), 0) << out;
    // The allocator prints the port; atoi gives 0 for other text, which fails the range check
    // below.
    const int port = std::atoi(out.c_str());
    const auto [first, last] = porttest::ephemeralRange();
    EXPECT_TRUE(port >= porttest::kFirstPort && (port < first || port > last)) << out;
    // Both allocators must write the same "pid starttime" line, or neither could tell whether the
    // other's owner lives.
    EXPECT_EQ(porttest::readHolder(porttest::folder() + "/" + std::to_string(port)),
              porttest::processIdentity(owner.pid));
    EXPECT_FALSE(porttest::reservePort(port));
    owner.kill();
    EXPECT_TRUE(porttest::reservePort(port));
}

// A number something is bound to is not handed out, reserved or not.
TEST(TestPorts, ABoundPortIsNotReserved) {
    // The port in the address stays 0, so the kernel picks a free one and getsockname() tells
    // which. Binding is enough to make it taken; the socket needs no listen().
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const int port = ntohs(a.sin_port);
    EXPECT_FALSE(porttest::portIsFree(port));
    EXPECT_FALSE(porttest::reservePort(port));
    ::close(s);
}
