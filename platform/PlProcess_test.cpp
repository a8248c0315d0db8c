#include "platform/PlProcess.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

TEST(PlProcess, SplitCommandLine) {
    using Args = std::vector<std::string>;
    // An empty line gives no argument at all, but an empty pair of quotes gives one empty
    // argument. Quotes may open inside a word, so a"b c"d stays one argument, and a backslash
    // before anything but a quote is kept.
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
    // The shell ends with 7 only when the variable arrived; otherwise the failed test makes it end
    // with 1, so one number checks both the environment and the exit status.
    int32_t pid = plSpawn("/bin/sh", {"sh", "-c", "test \"$ZYM_SPAWN_TEST\" = yes && exit 7"},
                          {"ZYM_SPAWN_TEST=yes"}, false, error);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(plWaitProcess(pid, 20000, code));
    EXPECT_EQ(code, 7);

    pid = plSpawn("sleep", {"sleep", "60"}, {}, false, error); // found on PATH
    ASSERT_GT(pid, 0);
    EXPECT_EQ(plProbeProcess(pid, error), PlProcessState::alive);
    // 10 ms against a sleep of 60 s forces the time-out, which must leave the child unreaped for
    // the second wait below.
    EXPECT_FALSE(plWaitProcess(pid, 10, code));
    EXPECT_EQ(plKillProcess(pid), 0);
    ASSERT_TRUE(plWaitProcess(pid, 20000, code));
    EXPECT_EQ(code, 128 + 9);
    // The wait above reaped the child, so the pid names no process any more.
    EXPECT_EQ(plProbeProcess(pid, error), PlProcessState::gone);
    EXPECT_EQ(plKillProcess(pid), 0) << "gone already";

    EXPECT_EQ(plSpawn("/nonexistent/prog", {"prog"}, {}, false, error), 0);
    EXPECT_NE(error, 0);
}

// The process at the other end of a loopback connection: the own process holds both
// ends; a gone process, another live one and a socket without peer hold none.
namespace {

// A listening socket on a free loopback port, whose address goes to address; -1 on failure.
int loopbackListener(sockaddr_in& address) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so bind picks a free one and getsockname writes it back into
    // address, where the caller's connect needs it.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    return listener;
}

} // namespace

TEST(PlProcess, ProcessHoldingThePeerOfAConnection) {
    sockaddr_in a{};
    const int listener = loopbackListener(a);
    ASSERT_GE(listener, 0);
    // The backlog of the listener completes the connection before accept is called, so one thread
    // can play both ends.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    const int32_t own = static_cast<int32_t>(::getpid());
    EXPECT_TRUE(plProcessHoldsPeer(own, accepted));
    EXPECT_TRUE(plProcessHoldsPeer(own, client));
    // The child leaves through _exit to skip the test program's own clean-up, and is reaped so
    // that its pid is really gone and not a zombie.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    EXPECT_FALSE(plProcessHoldsPeer(gone, accepted));
    int error = 0;
    // The client socket is open in this process while sleep starts; the answer below is false only
    // because plSpawn passes on no descriptor above 2.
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

// The ids of the process at the other end of a connection, for a process that runs as
// another user (a child that gave up root for 65534 before it connected).
TEST(PlProcess, CredentialsOfTheProcessHoldingThePeer) {
    PlProcessCredentials ownIds;
    ASSERT_TRUE(plReadProcessCredentials(static_cast<int32_t>(::getpid()), ownIds));
    EXPECT_EQ(ownIds.uids[0], static_cast<uint32_t>(::getuid()));
    EXPECT_EQ(ownIds.uids[1], plEffectiveUserId());
    EXPECT_EQ(ownIds.gids[1], static_cast<uint32_t>(::getegid()));
    EXPECT_FALSE(plReadProcessCredentials(0, ownIds));
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";

    sockaddr_in a{};
    const int listener = loopbackListener(a);
    ASSERT_GE(listener, 0);
    // The child must stay alive while its ids and descriptors are examined: it blocks in read
    // until the parent closes the last write end. That is why the child first closes its own copy
    // of that end.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(hold[1]);
        const gid_t extra = 65533;
        // Groups go before the user id, since a process that has given up root may no longer
        // change them. The socket is made after that, so it belongs to user 65534. The exit codes
        // 2 and 3 tell which step failed.
        if (::setgroups(1, &extra) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
        char c;
        (void)::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    PlProcessCredentials ids;
    EXPECT_TRUE(plProcessHoldsPeer(static_cast<int32_t>(child), accepted, &ids));
    for (uint32_t id : ids.uids)
        EXPECT_EQ(id, 65534u);
    for (uint32_t id : ids.gids)
        EXPECT_EQ(id, 65534u);
    EXPECT_EQ(ids.groups, std::vector<uint32_t>{65533u});
    ::close(hold[1]);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(accepted);
    ::close(listener);
}

TEST(PlProcess, UserAndGroupIdsByNameOrNumber) {
    uint32_t id = 7;
    EXPECT_TRUE(plLookupUserId("root", id));
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(plLookupGroupId("root", id));
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(plLookupUserId("65534", id));
    EXPECT_EQ(id, 65534u);
    EXPECT_TRUE(plLookupGroupId("1234", id));
    EXPECT_EQ(id, 1234u);
    // 4294967295 is the id -1 in 32 bits, which the set-id calls take as "leave unchanged", and
    // 99999999999 does not fit at all. A refused text must leave id at its 7.
    for (const char* bad : {"", "no-such-user-zq7", "-1", "4294967295", "99999999999", "12ab"}) {
        id = 7;
        EXPECT_FALSE(plLookupUserId(bad, id)) << bad;
        EXPECT_FALSE(plLookupGroupId(bad, id)) << bad;
        EXPECT_EQ(id, 7u) << bad;
    }
}
