#include "admin/channel/MavAdminClient.h"

#include "core/XoCommand.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

zym::MessagePtr command(const char* name) {
    XoCommand c;
    c.setName(name);
    c.setTransactionId(XoAmfValue(1));
    return zym::MessagePtr(c.toMessage());
}

TEST(AdminEndpoint, WithoutConnectionNothingIsOpenOrSent) {
    MavAdminClientPtr endpoint(new MavAdminClient(nullptr, 0, 1, false));
    EXPECT_EQ(endpoint->getState(), MavAdminClient::kNew);
    EXPECT_FALSE(endpoint->canWrite());
    EXPECT_FALSE(endpoint->isOpen());
    EXPECT_EQ(endpoint->getState(), MavAdminClient::kClosed);
    endpoint->setState(MavAdminClient::kConnected);
    EXPECT_FALSE(endpoint->send(command("x")));
    EXPECT_EQ(endpoint->getBacklog(), 0u);
    EXPECT_TRUE(endpoint->getPeerAddressText().isEmpty());
}

TEST(AdminEndpoint, SendNeedsTheConnectedOrRejectingState) {
    // Open but never written to a socket: the queued message stays in the backlog.
    MavAdminClientPtr endpoint(new MavAdminClient(nullptr, 7, 1, false));
    for (int16_t state :
         {MavAdminClient::kNew, MavAdminClient::kClosed, MavAdminClient::kRejected}) {
        endpoint->setState(state);
        EXPECT_FALSE(endpoint->send(command("x"))) << state;
    }
    endpoint->detach();
}

TEST(AdminEndpoint, WholeWritesGrowTheOutputBlock) {
    MavAdminClientPtr endpoint(new MavAdminClient(nullptr, 0, 1, false));
    std::vector<uint8_t> bytes(10000, 0x5A);
    // A partial write takes what fits in the 4096-byte block.
    EXPECT_EQ(MavAdminClient::writeBytes(endpoint.get(), bytes.data(), 5000, nullptr, 0),
              MavAdminClient::kOutputBlock);
    // A whole write makes room: the unsent bytes, the new ones and 1024 more.
    EXPECT_EQ(MavAdminClient::writeBytes(endpoint.get(), bytes.data(), 10000, nullptr,
                                         XoChunkOutStream::kWriteAll),
              10000u);
    EXPECT_EQ(endpoint->getBacklog(), MavAdminClient::kOutputBlock + 10000u);
}

} // namespace
