/*
 * Checks the batch limit, the resend loop a caller has to write, and error reporting, using
 * connected local socket pairs.
 */
#include "platform/PlGatherSend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

TEST(PlGatherSend, BatchesAreCutAtTheSystemLimit) {
    EXPECT_EQ(plGatherLimit(), static_cast<uint32_t>(IOV_MAX));
    EXPECT_EQ(plGatherBatch(0), 0u);
    EXPECT_EQ(plGatherBatch(5), 5u);
    EXPECT_EQ(plGatherBatch(IOV_MAX + 1), static_cast<uint32_t>(IOV_MAX));
}

// A list of more ranges than one send takes goes out in several sends, in order.
TEST(PlGatherSend, LongListsGoOutInSeveralSends) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // With an IOV_MAX of 1024 this is 2148 ranges, which need at least three sends: 1024, 1024 and
    // 100.
    const uint32_t count = 2 * IOV_MAX + 100;
    std::string bytes;
    for (uint32_t i = 0; i < count; ++i)
        bytes += static_cast<char>('a' + i % 26);
    // Built after the string is complete, because growing the string could move the bytes the
    // ranges point to.
    std::vector<PlIoBuf> bufs(count);
    for (uint32_t i = 0; i < count; ++i)
        bufs[i] = {&bytes[i], 1};

    // Nothing is read until this loop ends, so the whole list has to fit into the socket's buffer
    // or a send would block forever.
    uint32_t first = 0;
    int sends = 0;
    while (first < count) {
        int error = -1;
        int64_t sent = plSendGather(fds[0], bufs.data() + first, count - first, &error);
        ASSERT_GT(sent, 0) << error;
        EXPECT_EQ(error, 0);
        EXPECT_LE(sent, static_cast<int64_t>(IOV_MAX)); // one byte per range here
        first += static_cast<uint32_t>(sent);
        ++sends;
    }
    EXPECT_GE(sends, 3);

    std::string received(count, '\0');
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::read(fds[1], &received[got], count - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(received, bytes);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(PlGatherSend, ErrorsComeBackWithTheirNumber) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    char byte = 'x';
    PlIoBuf buf{&byte, 1};
    int error = 0;
    // The peer is closed, so a send without MSG_NOSIGNAL would raise SIGPIPE and end the test
    // program.
    EXPECT_EQ(plSendGather(fds[0], &buf, 1, &error), -1); // no SIGPIPE
    EXPECT_EQ(error, EPIPE);
    ::close(fds[0]);
}
