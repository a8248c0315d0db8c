/*
 * Checks the text-to-address rule of plInetAddr and the passing of an open descriptor along with a
 * fixed-size record over a socket pair.
 */
#include "platform/PlSocket.h"

#include <gtest/gtest.h>

TEST(PlSocket, InetAddrKeepsTheClassicRule) {
    struct Case {
        const char* text;
        uint32_t bytes; // in memory order: first byte lowest
    } cases[] = {
        {"1.2.3.4", 0x04030201u},
        {"127.1", 0x0100007Fu},
        {"0x7f.1", 0x0100007Fu},
        {"192.168", 0xA80000C0u},
        {"255.255.255.255", kPlInaddrNone},
        {"1.2.3.4 x", kPlInaddrNone},
        {"1.2.3.4\t", kPlInaddrNone},
        {"host", kPlInaddrNone},
        {"192.168.", kPlInaddrNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plInetAddr(c.text), c.bytes) << c.text;
}

TEST(PlSocket, DescriptorRecordsMustBeExact) {
    int pair[2];
    ASSERT_TRUE(plSocketPair(pair));
    int spare = plSocket(kPlAfInet, kPlSockStream, 0);
    ASSERT_GE(spare, 0);
    char record[16] = "record";
    char in[16] = {};

    struct Case {
        size_t sent;
        bool withDescriptor;
        bool accepted;
    } cases[] = {{16, true, true}, {15, true, false}, {16, false, false}};
    // Receiving must succeed only for the full 16 bytes with a descriptor; 15 bytes or a missing
    // descriptor must give a negative result.
    for (const Case& c : cases) {
        if (c.withDescriptor)
            ASSERT_TRUE(plSendWithDescriptor(pair[0], record, c.sent, spare));
        else
            ASSERT_EQ(plSend(pair[0], record, c.sent), static_cast<long>(c.sent));
        int received = plReceiveWithDescriptor(pair[1], in, sizeof in);
        EXPECT_EQ(received >= 0, c.accepted) << c.sent;
        if (received >= 0) {
            // spare is still open, so the received copy needs a number of its own.
            EXPECT_NE(received, spare);
            EXPECT_STREQ(in, "record");
            plCloseSocket(received);
        }
    }
    plCloseSocket(spare);
    plCloseSocket(pair[0]);
    plCloseSocket(pair[1]);
}
