/*
 * Runs PlShm against real shared-memory objects, with two PlShm objects in one process acting as
 * two users. That works because a flock belongs to the open file description, so each open counts
 * as a separate holder. The helpers look at an object from outside through its file under
 * /dev/shm, and fill leaves a byte pattern that shows whose set-up ran.
 */
#include "platform/PlShm.h"

#include "platform/PlFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// The process id keeps parallel test runs apart, the counter the names within one run.
std::string uniqueName(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "zt" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + tag;
}

bool exists(const std::string& name) {
    PlFileStatus status;
    return plStat(("/dev/shm" + plShmObjectName(name)).c_str(), status) == 0;
}

int mode(const std::string& name) {
    PlFileStatus status;
    if (plStat(("/dev/shm" + plShmObjectName(name)).c_str(), status) != 0) return -1;
    return static_cast<int>(status.mode & 0777);
}

void fill(void* base, size_t size, void* context) {
    std::memset(base, *static_cast<int*>(context), size);
}

} // namespace

// The expected names hold only while ZYM_SHM_NAMESPACE adds nothing. In "a/b c" the slash is byte
// 0x2F and the space 0x20, hence %2F and %20.
TEST(PlShm, ObjectNames) {
    const struct {
        std::string name;
        std::string object;
    } cases[] = {
        {"__MAV___shm_mem", "/zym.__MAV___shm_mem"},
        {"a_mtx.1234", "/zym.a_mtx.1234"},
        {"a/b c", "/zym.a%2Fb%20c"},
        {"100%", "/zym.100%25"},
        {"\xc3\xa4", "/zym.%C3%A4"},
        {"", "/zym."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plShmObjectName(c.name), c.object) << c.name;

    // The names differ only in their last character, past the 183 characters that are kept, so
    // only the hash at the end tells them apart.
    const std::string longA(300, 'a');
    std::string longB(299, 'a');
    longB += 'b';
    EXPECT_LE(plShmObjectName(longA).size(), 200u);
    EXPECT_NE(plShmObjectName(longA), plShmObjectName(longB));
}

TEST(PlShm, CreatorSetsUpJoinersShareAndTheLastRemoves) {
    const std::string name = uniqueName("life");
    int byte = 0x11;
    PlShm first, second;
    ASSERT_EQ(first.open(name, 4096, 16, &fill, nullptr, &byte), PlShm::Result::created);
    EXPECT_EQ(mode(name), 0600);
    // A second run of the set-up would overwrite the 0x11 bytes with 0x22.
    byte = 0x22;
    ASSERT_EQ(second.open(name, 8192, 16, &fill, nullptr, &byte), PlShm::Result::joined);
    EXPECT_EQ(second.size(), 4096u) << "a joiner keeps the creator's size";
    EXPECT_EQ(static_cast<unsigned char*>(second.data())[100], 0x11) << "set up once";
    static_cast<char*>(first.data())[7] = 'x';
    EXPECT_EQ(static_cast<char*>(second.data())[7], 'x');

    first.close();
    EXPECT_TRUE(exists(name)) << "still in use";
    second.close();
    EXPECT_FALSE(exists(name));
}

TEST(PlShm, JoinedObjectBelowTheMinimumIsRefused) {
    const std::string name = uniqueName("small");
    PlShm first, second;
    ASSERT_EQ(first.open(name, 64, 64, nullptr, nullptr, nullptr), PlShm::Result::created);
    // The first call finds 64 bytes where it needs 128; the second is refused before any object is
    // opened.
    EXPECT_EQ(second.open(name, 4096, 128, nullptr, nullptr, nullptr), PlShm::Result::openFailed);
    EXPECT_EQ(second.open(name, 16, 32, nullptr, nullptr, nullptr), PlShm::Result::openFailed)
        << "size below the minimum";
}

// An object nobody holds (its users died) is emptied and set up again, and its mode is
// put back to 0600.
TEST(PlShm, LeftOverObjectIsReset) {
    const std::string name = uniqueName("stale");
    const std::string object = plShmObjectName(name);
    {
        int fd = plOpen(("/dev/shm" + object).c_str(), kPlOpenReadWrite | kPlOpenCreate, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(plWrite(fd, "garbage garbage", 15), 15);
        plClose(fd);
    }
    int byte = 0;
    PlShm shm;
    // Nobody holds a lock on the file, so open gets the exclusive lock at once and cuts the 15
    // bytes away before sizing it to 256.
    ASSERT_EQ(shm.open(name, 256, 16, &fill, nullptr, &byte), PlShm::Result::created);
    EXPECT_EQ(shm.size(), 256u);
    EXPECT_EQ(static_cast<char*>(shm.data())[0], 0);
    EXPECT_EQ(mode(name), 0600);
    shm.close();
    EXPECT_FALSE(exists(name));
}

// A live object that never becomes ready (its creator died half-way while others hold
// it, or it is of another kind) is given up after a bounded number of tries.
TEST(PlShm, ObjectThatNeverBecomesReadyFails) {
    const std::string name = uniqueName("ready");
    PlShm holder, other;
    ASSERT_EQ(holder.open(name, 64, 16, nullptr, nullptr, nullptr), PlShm::Result::created);
    auto never = [](const void*, size_t, void*) { return false; };
    // The holder's shared lock forces every try down the joining path; 100 tries with pauses of 1
    // to 4 ms take at least a quarter of a second.
    EXPECT_EQ(other.open(name, 64, 16, nullptr, never, nullptr), PlShm::Result::openFailed);
    EXPECT_FALSE(other.isOpen());
}
