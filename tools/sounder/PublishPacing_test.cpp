#include "tools/sounder/PublishPacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace sounder {
namespace {

constexpr int kStall = -1;

// Each row: the timeout, the timestamps of consecutive tags and the wait after each (kStall:
// the publishing stops at that tag).
TEST(PublishPacingTest, WaitsFollowTheTimelineAndNeverExceedTheTimeout) {
    struct Row {
        const char* name;
        uint32_t timeoutMs;
        std::vector<uint32_t> timestamps;
        std::vector<int> waits;
    } rows[] = {
        {"ordinary gaps of audio and video",
         15000,
         {0, 0, 23, 40, 46, 80, 1000},
         {0, 0, 23, 17, 6, 34, 920}},
        {"a file longer than the timeout", 100, {0, 100, 200, 300, 400}, {0, 100, 100, 100, 100}},
        {"a gap of exactly the timeout", 1000, {0, 40, 1040, 1080}, {0, 40, 1000, 40}},
        {"a gap longer than the timeout", 1000, {0, 40, 1041, 1080}, {0, 40, kStall}},
        {"a first tag far from 0", 1000, {5000, 5040}, {kStall}},
        {"bytes of an MP4 file read as tags", 15000, {0x69736f6d}, {kStall}},
        {"garbage after ordinary tags", 15000, {0, 40, 0x73c6a1f0}, {0, 40, kStall}},
        // Slightly out of order: no wait, and the next tag waits only past the highest.
        {"a small step back", 1000, {0, 40, 30, 50, 80}, {0, 40, 0, 10, 30}},
        {"a step back of exactly the timeout",
         1000,
         {0, 900, 1800, 800, 1820},
         {0, 900, 900, 0, 20}},
        {"a step back longer than the timeout", 1000, {0, 900, 1800, 799}, {0, 900, 900, kStall}},
        {"a timestamp wrapped to the top", 15000, {0, 40, 0xFFFFFFF0}, {0, 40, kStall}},
        {"a timeout of 0", 0, {0, 0, 0, 1}, {0, 0, 0, kStall}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PublishPacing pacing(row.timeoutMs);
        std::vector<int> waits;
        for (uint32_t timestamp : row.timestamps) {
            const std::optional<uint32_t> wait = pacing.next(timestamp);
            waits.push_back(wait ? static_cast<int>(*wait) : kStall);
            if (!wait) break;
            EXPECT_LE(*wait, row.timeoutMs);
        }
        EXPECT_EQ(waits, row.waits);
    }
}

} // namespace
} // namespace sounder
