/*
 * Checks the reader's bytes, positions and number of source calls over small in-memory sources.
 * The windows here stay below two pages, so each refill starts exactly at the position and the
 * expected counts can be worked out by hand.
 */
#include "tools/assayer/FlvReader.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Counts the reads that reach the source.
struct CountingSource : FlvMemorySource {
    using FlvMemorySource::FlvMemorySource;
    int64_t readAt(int64_t offset, void* buffer, size_t count) override {
        ++reads;
        return FlvMemorySource::readAt(offset, buffer, count);
    }
    int reads = 0;
};

// Values wrap after 255, so bytes[552] is 40.
std::vector<uint8_t> sequence(size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t(0));
    return v;
}

TEST(FlvReader, ReadsAcrossWindowsWithOneSourceReadPerWindow) {
    const auto bytes = sequence(1000);
    CountingSource source(bytes.data(), bytes.size());
    FlvReader reader(source, 100);
    std::vector<uint8_t> got(7);
    // The read at 98 takes 2 bytes from the first window and 5 from the next. Refills happen at 0,
    // 100 and so on to 600, which makes 7.
    for (size_t at = 0; at + 7 <= 700; at += 7) {
        ASSERT_TRUE(reader.read(got.data(), 7));
        ASSERT_EQ(got, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + 7));
    }
    EXPECT_EQ(reader.position(), 700);
    EXPECT_EQ(source.reads, 7);
}

TEST(FlvReader, SkipsSeeksAndLargeReads) {
    const auto bytes = sequence(1000);
    CountingSource source(bytes.data(), bytes.size());
    FlvReader reader(source, 100);
    uint8_t b = 0;
    ASSERT_TRUE(reader.read(&b, 1));
    reader.skip(50); // inside the window
    ASSERT_TRUE(reader.read(&b, 1));
    EXPECT_EQ(b, 51);
    EXPECT_EQ(source.reads, 1);
    reader.skip(500); // past it: the next read starts there
    ASSERT_TRUE(reader.read(&b, 1));
    EXPECT_EQ(b, bytes[552]);
    reader.seek(560); // inside the new window
    ASSERT_TRUE(reader.read(&b, 1));
    EXPECT_EQ(b, bytes[560]);
    EXPECT_EQ(source.reads, 2);
    std::vector<uint8_t> large(300);
    // Position 10 lies before the window at 552, so the window is dropped; 300 bytes exceed its
    // capacity and go directly to the source.
    reader.seek(10);
    ASSERT_TRUE(reader.read(large.data(), large.size()));
    EXPECT_EQ(large, std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 310));
    EXPECT_EQ(reader.position(), 310);
}

TEST(FlvReader, ShortAtTheEnd) {
    const auto bytes = sequence(50);
    FlvMemorySource source(bytes.data(), bytes.size());
    for (size_t capacity : {size_t(16), size_t(100)}) {
        FlvReader reader(source, capacity);
        std::vector<uint8_t> got(60);
        EXPECT_FALSE(reader.read(got.data(), 60));
        // A failed read leaves the position undefined, so the test sets it anew. From 45 the
        // source has just 5 bytes left.
        reader.seek(45);
        EXPECT_TRUE(reader.read(got.data(), 5));
        EXPECT_FALSE(reader.read(got.data(), 1));
    }
}

} // namespace
