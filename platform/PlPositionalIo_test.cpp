/*
 * Runs the positional calls on one temporary file, covering holes, reads at and past the end,
 * negative and very large offsets, and a closed descriptor.
 */
#include "platform/PlFile.h"
#include "platform/PlPositionalIo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(PlPositionalIo, WritesAndReadsAtOffsetsWithoutMovingTheDescriptor) {
    const int fd = plCreateTempFile("zym-pio-");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plWriteAt(fd, "tail", 4, 6), 4); // leaves a hole of six zero bytes
    EXPECT_EQ(plWriteAt(fd, "he", 2, 0), 2);
    EXPECT_EQ(plSeek(fd, 0, 1), 0);
    char buffer[16] = {};
    EXPECT_EQ(plReadAt(fd, buffer, sizeof buffer, 0), 10); // up to the end
    // The length is given explicitly because the text holds zero bytes, where a plain string
    // literal would end.
    EXPECT_EQ(std::string(buffer, 10), std::string("he\0\0\0\0tail", 10));
    EXPECT_EQ(plReadAt(fd, buffer, 4, 10), 0);
    EXPECT_EQ(plReadAt(fd, buffer, 4, int64_t{1} << 40), 0);
    errno = 0;
    EXPECT_EQ(plWriteAt(fd, "x", 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plReadAt(fd, buffer, 1, -1), -1);
    // Offsets beyond 32 bits.
    const int64_t far = (int64_t{1} << 32) + 3;
    // This offset is 4294967299; cut to 32 bits it would become 3 and overwrite the first bytes.
    EXPECT_EQ(plWriteAt(fd, "far", 3, far), 3);
    EXPECT_EQ(plReadAt(fd, buffer, 8, far), 3);
    EXPECT_EQ(std::string(buffer, 3), "far");
    plClose(fd);
    EXPECT_EQ(plWriteAt(fd, "x", 1, 0), -1);
}

} // namespace
