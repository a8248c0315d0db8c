/*
 * Checks through a test client that an RTMP login gets a success status, and that the reply names
 * object encoding 3 when the client asked for 3, while the other tried requests, including one
 * without the property, are answered with 0.
 */
#include "admin/service/MavClientSession.h"
#include "admin/service/MavFrontTestSupport_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using fronttest::AdminClient;
using fronttest::member;
using fronttest::nameOf;

using RtmpSession = fronttest::FrontFixture;

TEST_F(RtmpSession, ConnectIsAnsweredWithTheObjectEncoding) {
    struct Case {
        int encoding; // -1: no property
        int answered;
    } cases[] = {{-1, 0}, {0, 0}, {3, 3}, {5, 0}};
    // A fresh client per case keeps one login's encoding from carrying over into the next.
    for (const Case& c : cases) {
        AdminClient client(port);
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.connect("admin", "secret", "rtmp://127.0.0.1:1111/admin", c.encoding));
        std::unique_ptr<XoCommand> reply;
        ASSERT_TRUE(client.nextCommand(reply)) << c.encoding;
        EXPECT_EQ(nameOf(*reply), "_result");
        EXPECT_EQ(reply->getTransactionId().toInt(), 1);
        EXPECT_EQ(member(*reply, "level"), "status");
        EXPECT_EQ(member(*reply, "code"), "NetConnection.Connect.Success");
        EXPECT_EQ(member(*reply, "description"), "Connection succeeded.");
        EXPECT_EQ(member(*reply, "objectEncoding"), std::to_string(c.answered)) << c.encoding;
    }
}

} // namespace
