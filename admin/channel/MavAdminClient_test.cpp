#include "admin/channel/MavAdminClient.h"

#include "core/XoCommand.h"

#include <gtest/gtest.h>

#include <string>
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

// A command whose payload is about bytes long.
zym::MessagePtr sized(const char* name, size_t bytes) {
    XoCommand c;
    c.setName(name);
    c.setTransactionId(XoAmfValue(0));
    const std::string text(bytes, 'x');
    c.addArg(XoAmfValue(text.c_str()));
    return zym::MessagePtr(c.toMessage());
}

// Log records are skipped at the output bound and the connection stays; a reply beyond it
// still closes the connection. What is unsent never passes the bound, except for one reply
// taken by a connection with nothing unsent.
TEST(AdminEndpoint, RecordsAreSkippedAtTheBoundRepliesBeyondItClose) {
    struct Restore {
        uint64_t saved = MavAdminClient::getBacklogLimit();
        ~Restore() { MavAdminClient::setBacklogLimit(saved); }
    } restore;
    constexpr uint64_t kLimit = 10000;
    MavAdminClient::setBacklogLimit(kLimit);
    using Outcome = MavAdminClient::RecordOutcome;
    // Open but never written to a socket: what is queued stays in the backlog.
    MavAdminClientPtr endpoint(new MavAdminClient(nullptr, 7, 1, false));
    endpoint->setState(MavAdminClient::kConnected);
    // A lone record beyond the bound is skipped as well.
    EXPECT_EQ(endpoint->sendRecord(sized("onLog", kLimit + 1)), Outcome::kSkipped);
    EXPECT_EQ(endpoint->getBacklog(), 0u);
    const zym::MessagePtr record = sized("onLog", 3000);
    int taken = 0;
    for (int i = 0; i < 10; ++i) {
        const Outcome outcome = endpoint->sendRecord(record);
        EXPECT_NE(outcome, Outcome::kRefused);
        taken += outcome == Outcome::kTaken;
        EXPECT_LE(endpoint->getBacklog(), kLimit);
    }
    EXPECT_EQ(taken, static_cast<int>(kLimit / record->getLength()));
    EXPECT_TRUE(endpoint->canWrite());
    // A reply that fits is taken; one beyond the bound closes the connection.
    const uint64_t room = kLimit - endpoint->getBacklog();
    ASSERT_GT(room, 40u);
    EXPECT_TRUE(endpoint->send(sized("_result", room - 40)));
    EXPECT_LE(endpoint->getBacklog(), kLimit);
    EXPECT_FALSE(endpoint->send(sized("_result", 100)));
    EXPECT_FALSE(endpoint->canWrite());
    EXPECT_EQ(endpoint->sendRecord(record), Outcome::kRefused);
    endpoint->detach();
}

} // namespace
