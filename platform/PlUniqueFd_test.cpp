/*
 * Checks against real pipe descriptors that PlUniqueFd closes what it owns once and hands
 * ownership over on release and move.
 */
#include "platform/PlUniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

bool isOpen(int fd) {
    // errno counts only after a failed fcntl; EBADF is the answer for a number that is not open.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Both ends of a new pipe.
void makePipe(int (&ends)[2]) {
    ASSERT_EQ(::pipe(ends), 0);
}

} // namespace

TEST(PlUniqueFd, ClosesWhatItOwnsExactlyOnce) {
    int ends[2];
    makePipe(ends);
    ::close(ends[1]);
    {
        PlUniqueFd owner(ends[0]);
        EXPECT_TRUE(owner.isOpen());
        EXPECT_EQ(owner.get(), ends[0]);
    }
    EXPECT_FALSE(isOpen(ends[0]));

    // The new pipe may get the same numbers again, so the check above must come before it.
    makePipe(ends);
    PlUniqueFd first(ends[0]);
    first.reset(ends[1]); // closes the read end, owns the write end
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_TRUE(isOpen(ends[1]));
    first.reset(ends[1]); // the same descriptor again: kept open
    EXPECT_TRUE(isOpen(ends[1]));
    first.reset();
    EXPECT_FALSE(first.isOpen());
    EXPECT_FALSE(isOpen(ends[1]));
}

TEST(PlUniqueFd, ReleaseAndMoveHandOwnershipOver) {
    int ends[2];
    makePipe(ends);
    int released;
    {
        PlUniqueFd owner(ends[0]);
        released = owner.release();
        EXPECT_EQ(owner.get(), -1);
    }
    EXPECT_EQ(released, ends[0]);
    EXPECT_TRUE(isOpen(ends[0]));
    ::close(ends[0]);

    PlUniqueFd a(ends[1]);
    PlUniqueFd b(std::move(a));
    // The move constructor releases its source, which is left with -1.
    EXPECT_FALSE(a.isOpen());
    EXPECT_EQ(b.get(), ends[1]);
    PlUniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), ends[1]);
    EXPECT_TRUE(isOpen(ends[1]));
    // Moving in an empty owner resets c to -1 and closes the write end.
    c = PlUniqueFd();
    EXPECT_FALSE(isOpen(ends[1]));
}
