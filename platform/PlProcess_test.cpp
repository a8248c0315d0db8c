#include "platform/PlProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

TEST(PlProcess, SplitCommandLine) {
    using Args = std::vector<std::string>;
    const struct {
        std::string line;
        Args args;
    } cases[] = {
        {"", {}},
        {"  prog  a\tb ", {"prog", "a", "b"}},
        {"sh -c \"sleep 60\"", {"sh", "-c", "sleep 60"}},
        {"a\"b c\"d", {"ab cd"}},
        {"x \"\" y", {"x", "", "y"}},
        {"say \\\"hi\\\"", {"say", "\"hi\""}},
        {"path\\to\\prog", {"path\\to\\prog"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plSplitCommandLine(c.line), c.args) << c.line;
}

TEST(PlProcess, SpawnWaitAndEnvironment) {
    int error = 0;
    int32_t pid = plSpawn("/bin/sh", {"sh", "-c", "test \"$ZYM_SPAWN_TEST\" = yes && exit 7"},
                          {"ZYM_SPAWN_TEST=yes"}, false, error);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(plWaitProcess(pid, 20000, code));
    EXPECT_EQ(code, 7);

    pid = plSpawn("sleep", {"sleep", "60"}, {}, false, error); // found on PATH
    ASSERT_GT(pid, 0);
    EXPECT_EQ(plProbeProcess(pid, error), PlProcessState::alive);
    EXPECT_FALSE(plWaitProcess(pid, 10, code));
    EXPECT_EQ(plKillProcess(pid), 0);
    ASSERT_TRUE(plWaitProcess(pid, 20000, code));
    EXPECT_EQ(code, 128 + 9);
    EXPECT_EQ(plProbeProcess(pid, error), PlProcessState::gone);
    EXPECT_EQ(plKillProcess(pid), 0) << "gone already";

    EXPECT_EQ(plSpawn("/nonexistent/prog", {"prog"}, {}, false, error), 0);
    EXPECT_NE(error, 0);
}

// The process at the other end of a loopback connection: the own process holds both
// ends; a gone process, another live one and a socket without peer hold none.
TEST(PlProcess, ProcessHoldingThePeerOfAConnection) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    const int32_t own = static_cast<int32_t>(::getpid());
    EXPECT_TRUE(plProcessHoldsPeer(own, accepted));
    EXPECT_TRUE(plProcessHoldsPeer(own, client));
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    EXPECT_FALSE(plProcessHoldsPeer(gone, accepted));
    int error = 0;
    int32_t other = plSpawn("sleep", {"sleep", "30"}, {}, false, error);
    ASSERT_GT(other, 0);
    EXPECT_FALSE(plProcessHoldsPeer(other, accepted));
    plKillProcess(other);
    int code = 0;
    plWaitProcess(other, 10000, code);
    EXPECT_FALSE(plProcessHoldsPeer(own, listener));
    EXPECT_FALSE(plProcessHoldsPeer(0, accepted));
    ::close(client);
    ::close(accepted);
    ::close(listener);
}
