#include "mp4/Mp4TestSupport_test.h"
#include "mp4/PagedTable.h"
#include "mp4/StreamParseError.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace zym::mp4;
using zym::mp4::test::MemoryFileIo;
using zym::mp4::test::putBe32;
using zym::streams::StreamParseError;

namespace {

struct TableFile {
    explicit TableFile(uint32_t count) {
        std::vector<uint8_t> bytes(8, 0xEE);
        for (uint32_t i = 0; i < count; ++i)
            putBe32(bytes, i * 5 + 2);
        io.bytes = std::move(bytes);
        file = std::make_unique<Mp4File>("t.mp4", &io, 0, Mp4Settings{});
        file->open();
        file->getSize();
    }
    MemoryFileIo io;
    std::unique_ptr<Mp4File> file;
};

// Pages set up unloaded, read when an entry needs them, one at a time.
TEST(PagedTableFollowing, PagesReadOnDemandOneAtATime) {
    TableFile f(25);
    PagedTable<uint32_t> t;
    t.setUpPaged(25, f.file.get(), 8, 10);
    ASSERT_EQ(t.pageCount(), 3u);
    EXPECT_EQ(t.page(2).first, 20u);
    EXPECT_EQ(t.page(2).end, 25u);
    EXPECT_EQ(t.loadedBytes(), 0u);
    EXPECT_EQ(t.currentPage(), -1);
    for (uint32_t i = 0; i < 25; ++i) {
        ASSERT_EQ(t.entryFollowing(i), i * 5 + 2) << i;
        ASSERT_LE(t.loadedBytes(), 10u * 4) << i;
    }
    // Backwards across pages too.
    EXPECT_EQ(t.entryFollowing(3), 17u);
    EXPECT_EQ(t.currentPage(), 0);
    EXPECT_EQ(t.loadedBytes(), 10u * 4);
    try {
        t.entryFollowing(25);
        FAIL();
    } catch (const StreamParseError& e) {
        EXPECT_EQ(e.code, 28);
    }
    // Entries that would pass the end of the file are refused at set-up.
    PagedTable<uint32_t> beyond;
    try {
        beyond.setUpPaged(26, f.file.get(), 8, 10);
        FAIL();
    } catch (const StreamParseError& e) {
        EXPECT_EQ(e.code, 5);
    }
    // An empty table has one empty page.
    PagedTable<uint32_t> empty;
    empty.setUpPaged(0, f.file.get(), 8, 10);
    EXPECT_EQ(empty.pageCount(), 1u);
}

// A page that a copy of the table still holds keeps its entries while the table walks on,
// and a page released from under the walk is read again.
TEST(PagedTableFollowing, SharedAndReleasedPagesKeepTheirEntries) {
    TableFile f(30);
    PagedTable<uint32_t> t;
    t.setUpPaged(30, f.file.get(), 8, 10);
    ASSERT_EQ(t.entryFollowing(5), 27u);
    const PagedTable<uint32_t> copy = t;
    for (uint32_t i = 10; i < 30; ++i)
        ASSERT_EQ(t.entryFollowing(i), i * 5 + 2) << i;
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(copy.getEntry(i), i * 5 + 2) << i;
    t.releasePage(2);
    try {
        t.getEntry(25);
        FAIL();
    } catch (const StreamParseError& e) {
        EXPECT_EQ(e.code, 28);
    }
    EXPECT_EQ(t.entryFollowing(25), 127u);
    EXPECT_EQ(t.entryFollowing(0), 2u);
}

} // namespace
