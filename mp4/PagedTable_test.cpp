/*
 * Exercises PagedTable over small in-memory files: how repage cuts the entry ranges, which entries
 * the current page answers for, what loading, releasing, copying and failed reads leave behind,
 * and how raw big-endian bytes become typed entries. A typical case builds a SizeTableFile, calls
 * setUp, which loads the whole table as one page, and then repage, after which a page has to be
 * selected before its entries can be read. Failures are compared as codes through errorCode, and
 * the list of reads kept by MemoryFileIo shows whether the file was touched.
 */
#include "mp4/Mp4TestSupport_test.h"
#include "mp4/PagedTable.h"
#include "mp4/StreamParseError.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

using namespace zym::mp4;
using zym::mp4::test::MemoryFileIo;
using zym::mp4::test::putBe32;
using zym::mp4::test::putBe64;
using zym::streams::StreamParseError;

namespace {

constexpr int64_t kTableOffset = 16; // a few bytes of something else before the table

// Gives 0 when f does not throw, so an expected error that never comes shows up as a mismatch.
// Exceptions of other types pass through to the test framework.
int errorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const StreamParseError& e) {
        return e.code;
    }
    return 0;
}

// Neighbouring entries differ (entry 29 is 88, entry 30 is 91), so a read that is off by one fails
// the comparison.
uint32_t sizeOf(uint32_t i) {
    return i * 3 + 1;
}

// A file with a 4-byte table of count entries sizeOf(i) at kTableOffset and 8 bytes after.
struct SizeTableFile {
    explicit SizeTableFile(uint32_t count) {
        std::vector<uint8_t> bytes(kTableOffset, 0xEE);
        for (uint32_t i = 0; i < count; ++i)
            putBe32(bytes, sizeOf(i));
        // The tail has room for exactly two more 4-byte entries, which the tests of the file-end
        // limit count on.
        bytes.resize(bytes.size() + 8, 0xEE);
        io.bytes = std::move(bytes);
        file = std::make_unique<Mp4File>("t.mp4", &io, 0, Mp4Settings{});
        file->open();
        file->getSize();
    }
    // Declared before file so that it is destroyed after the Mp4File that was given its address.
    MemoryFileIo io;
    std::unique_ptr<Mp4File> file;
};

std::vector<std::pair<uint32_t, uint32_t>> pageRanges(const PagedTable<uint32_t>& t) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t i = 0; i < t.pageCount(); ++i)
        out.emplace_back(t.page(i).first, t.page(i).end);
    return out;
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// A page starts at its boundary, or at 0 for the first, and ends two entries past the next
// boundary, capped at the count. With 100 entries and boundaries 30 and 60 the ends are 32, 62 and
// 100; with boundary 99 the end 101 is cut to 100. The 0xFFFFFFFF case shows that adding the two
// must not wrap round to 1.
TEST(PagedTable, RepageCutsWithATwoEntryOverlap) {
    const struct {
        uint32_t count;
        std::vector<uint32_t> boundaries;
        Ranges expected;
    } cases[] = {
        {100, {30, 60}, {{0, 32}, {30, 62}, {60, 100}}},
        {100, {99}, {{0, 100}, {99, 100}}},
        {100, {98}, {{0, 100}, {98, 100}}},
        {100, {}, {{0, 100}}},
        {100, {0}, {{0, 2}, {0, 100}}},
        {100, {100}, {{0, 100}, {100, 100}}},
        {1, {0}, {{0, 1}, {0, 1}}},
        // A boundary past the table leaves a page that cannot be loaded.
        {10, {20}, {{0, 10}, {20, 10}}},
        {10, {0xFFFFFFFFu}, {{0, 10}, {0xFFFFFFFFu, 10}}},
    };
    for (const auto& c : cases) {
        SizeTableFile f(c.count);
        PagedTable<uint32_t> t;
        t.setUp(c.count, f.file.get(), kTableOffset);
        t.repage(c.boundaries);
        EXPECT_EQ(pageRanges(t), c.expected) << c.count;
        // Repaging drops both the loaded data and the selection, so nothing can be read until
        // selectPage is called.
        EXPECT_EQ(t.currentPage(), -1);
        EXPECT_EQ(t.loadedBytes(), 0u);
    }
}

TEST(PagedTable, EntriesAcrossPageEdges) {
    constexpr uint32_t kCount = 1000;
    SizeTableFile f(kCount);
    PagedTable<uint32_t> t;
    t.setUp(kCount, f.file.get(), kTableOffset);
    // The parse-time page holds everything.
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(t.getEntry(i), sizeOf(i));

    std::vector<uint32_t> boundaries;
    for (uint32_t b = 7; b < kCount; b += 7)
        boundaries.push_back(b);
    t.repage(boundaries);
    EXPECT_EQ(errorCode([&] { t.getEntry(0); }), zym::streams::kTableReadError);
    for (uint32_t p = 0; p < t.pageCount(); ++p) {
        t.selectPage(p);
        const auto& page = t.page(p);
        // Every entry of the page, the two past its boundary included, and nothing else.
        for (uint32_t i = page.first; i < page.end; ++i)
            ASSERT_EQ(t.getEntry(i), sizeOf(i)) << "page " << p;
        // Page 0 has no entry before it, and first - 1 would wrap to the largest uint32_t.
        if (page.first > 0) {
            EXPECT_EQ(errorCode([&] { t.getEntry(page.first - 1); }),
                      zym::streams::kTableReadError);
        }
        EXPECT_EQ(errorCode([&] { t.getEntry(page.end); }), zym::streams::kTableReadError);
        if (p + 1 < t.pageCount()) {
            // Seven entries to the next boundary plus the overlap of two: the page starting at 7
            // ends at 16, while the next one starts at 14.
            EXPECT_EQ(page.end, std::min(kCount, page.first + 9));
        }
        t.releasePage(p);
    }
    EXPECT_EQ(t.loadedBytes(), 0u);
}

TEST(PagedTable, IndexErrors) {
    SizeTableFile f(100);
    PagedTable<uint32_t> t;
    t.setUp(100, f.file.get(), kTableOffset);
    t.repage({30, 60});
    t.selectPage(0);
    t.selectPage(1);
    // Page 0 is loaded but not current.
    EXPECT_TRUE(t.page(0).data);
    // Lookup goes by the current page alone: entry 5 lies in page 0, which is still loaded, but
    // page 1 covers 30 to 61. Entry 30 is in both pages and is answered by page 1.
    EXPECT_EQ(errorCode([&] { t.getEntry(5); }), zym::streams::kTableReadError);
    EXPECT_EQ(t.getEntry(30), sizeOf(30));
    EXPECT_EQ(errorCode([&] { t.selectPage(3); }), zym::streams::kTableReadError);
    EXPECT_EQ(t.currentPage(), 1); // unchanged by the failed selection
    EXPECT_EQ(errorCode([&] { t.releasePage(3); }), zym::streams::kTableReadError);
    // Releasing the current page leaves it current but empty.
    t.releasePage(1);
    EXPECT_EQ(errorCode([&] { t.getEntry(30); }), zym::streams::kTableReadError);
}

// A count of zero gives one page that is current and has a non-null data pointer, so it counts as
// loaded although it holds no entries, and the file is not read for it.
TEST(PagedTable, EmptyTable) {
    SizeTableFile f(0);
    PagedTable<uint32_t> t;
    t.setUp(0, f.file.get(), kTableOffset);
    EXPECT_TRUE(t.isSetUp());
    EXPECT_EQ(pageRanges(t), (Ranges{{0, 0}}));
    EXPECT_EQ(t.currentPage(), 0);
    EXPECT_TRUE(t.page(0).data);
    EXPECT_EQ(errorCode([&] { t.getEntry(0); }), zym::streams::kTableReadError);
    EXPECT_TRUE(f.io.reads.empty());
}

TEST(PagedTable, TableWithoutAFileIsAbsent) {
    PagedTable<uint32_t> t;
    EXPECT_FALSE(t.isSetUp());
    // Before setUp, selecting and releasing do nothing whatever the index, whereas a table that is
    // set up throws for an index out of range. Reading an entry throws in both states.
    t.selectPage(0);
    t.releasePage(5);
    EXPECT_EQ(t.currentPage(), -1);
    EXPECT_EQ(errorCode([&] { t.getEntry(0); }), zym::streams::kTableReadError);
}

TEST(PagedTable, ReleasedPagesAreReadAgain) {
    SizeTableFile f(100);
    PagedTable<uint32_t> t;
    t.setUp(100, f.file.get(), kTableOffset);
    t.repage({50});
    t.selectPage(1);
    const size_t reads = f.io.reads.size();
    t.selectPage(1); // loaded: no read
    EXPECT_EQ(f.io.reads.size(), reads);
    t.releasePage(1);
    f.file->releaseBuffers(); // so that the page cannot come from a window
    t.selectPage(1);
    EXPECT_GT(f.io.reads.size(), reads);
    EXPECT_EQ(t.getEntry(99), sizeOf(99));
}

TEST(PagedTable, LoadingLeavesTheFilePositionAlone) {
    SizeTableFile f(100);
    ASSERT_EQ(f.file->seek(5, 1), 5);
    PagedTable<uint32_t> t;
    t.setUp(100, f.file.get(), kTableOffset);
    EXPECT_EQ(f.file->getPosition(), 5);
    // Position 5 lies in the filler before the table, so reading 0xEE shows that the real read
    // position was kept, not just the reported one.
    EXPECT_EQ(f.file->readUInt(1), 0xEEu);
}

TEST(PagedTable, AFailedLoadLeavesThePageUnloaded) {
    SizeTableFile f(100);
    PagedTable<uint32_t> t;
    t.setUp(100, f.file.get(), kTableOffset);
    t.repage({50});
    // The buffers have to go first, or the page could be served from memory and the failing read
    // would never happen.
    f.file->releaseBuffers();
    f.io.failReads = true;
    // Keeps anything printed during the failed read out of the test's output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorCode([&] { t.selectPage(1); }), zym::streams::kFileReadError);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(t.page(1).data);
    EXPECT_EQ(errorCode([&] { t.getEntry(60); }), zym::streams::kTableReadError);
    // The failure is not remembered: the page stayed unloaded, so selecting it again simply
    // retries the read.
    f.io.failReads = false;
    t.selectPage(1);
    EXPECT_EQ(t.getEntry(60), sizeOf(60));
}

TEST(PagedTable, EntriesBeyondTheFileAreRefusedBeforeAnyAllocation) {
    // The file has 16 + 400 + 8 = 424 bytes, so 103 entries from offset 16 would end at 428. For
    // 0x80000000 entries the length is 2^33 bytes, which would come out as 0 in 32-bit arithmetic,
    // so the check has to be made in 64 bits.
    const struct {
        uint32_t count;
        int64_t offset;
    } cases[] = {
        {0xFFFFFFFFu, kTableOffset}, // a count no file of this size can hold
        {103, kTableOffset},         // 12 bytes more than the file holds
        {1, 1000},                   // the table starts after the end
        {1, -4},                     // and before the start
        {1, INT64_MAX - 2},          // and far beyond, without overflowing
        {0x80000000u, 100},          // entries past the end, only the start inside
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        SizeTableFile f(100);
        PagedTable<uint32_t> t;
        EXPECT_EQ(errorCode([&] { t.setUp(c.count, f.file.get(), c.offset); }),
                  zym::streams::kFileReadError);
        EXPECT_FALSE(t.page(0).data);
        EXPECT_TRUE(f.io.reads.empty());
    }
    // The last entry ending exactly at the end of the file is fine.
    SizeTableFile f(100);
    PagedTable<uint32_t> t;
    // 16 + 102 * 4 = 424, exactly the file's length; entries 100 and 101 are the filler bytes
    // after the table.
    t.setUp(102, f.file.get(), kTableOffset);
    EXPECT_EQ(t.getEntry(99), sizeOf(99));
    EXPECT_EQ(t.getEntry(101), 0xEEEEEEEEu);
}

TEST(PagedTable, CopiesShareThePages) {
    SizeTableFile f(100);
    PagedTable<uint32_t> t;
    t.setUp(100, f.file.get(), kTableOffset);
    PagedTable<uint32_t> copy = t;
    // Copying a table duplicates its page list but shares the loaded data. Releasing a page in one
    // copy drops only that copy's reference, so the other can still read it.
    EXPECT_EQ(copy.page(0).data.get(), t.page(0).data.get());
    copy.releasePage(0);
    EXPECT_EQ(t.getEntry(10), sizeOf(10));
    EXPECT_EQ(errorCode([&] { copy.getEntry(10); }), zym::streams::kTableReadError);
}

// Each entry type from its file layout.
TEST(PagedTable, EntryLayouts) {
    std::vector<uint8_t> bytes(8, 0);
    // stsc at 8: two entries.
    for (uint32_t v : {1u, 5u, 1u, 7u, 3u, 2u})
        putBe32(bytes, v);
    // stco at 32: two 4-byte offsets.
    putBe32(bytes, 0x10);
    putBe32(bytes, 0xFFFFFFF0u);
    // co64 at 40: two 8-byte offsets.
    putBe64(bytes, 0x123456789Au);
    putBe64(bytes, 0x7FFFFFFFFFFFFFFFu);
    // stts at 56 and ctts at 64: one entry each.
    putBe32(bytes, 100);
    putBe32(bytes, 1024);
    putBe32(bytes, 3);
    putBe32(bytes, 0xFFFFFFFEu);
    // sdtp at 72.
    for (uint8_t v : {0x20, 0x10, 0x00})
        bytes.push_back(v);
    MemoryFileIo io(bytes);
    Mp4File file("t.mp4", &io, 0, Mp4Settings{});
    file.open();
    file.getSize();

    PagedTable<SampleToChunk> stsc;
    stsc.setUp(2, &file, 8);
    EXPECT_EQ(stsc.getEntry(0).firstChunk, 0u); // kept 0-based
    EXPECT_EQ(stsc.getEntry(0).samplesPerChunk, 5u);
    EXPECT_EQ(stsc.getEntry(0).descriptionIndex, 1u);
    // The file holds 7, and one is taken off the chunk number on loading.
    EXPECT_EQ(stsc.getEntry(1).firstChunk, 6u);
    EXPECT_EQ(stsc.getEntry(1).samplesPerChunk, 3u);
    EXPECT_EQ(stsc.getEntry(1).descriptionIndex, 2u);

    PagedTable<int64_t> stco;
    stco.setUp(2, &file, 32, 4);
    EXPECT_EQ(stco.getEntry(0), 0x10);
    EXPECT_EQ(stco.getEntry(1), int64_t{0xFFFFFFF0u}); // widened, never negative
    PagedTable<int64_t> co64;
    co64.setUp(2, &file, 40, 8);
    EXPECT_EQ(co64.getEntry(0), 0x123456789A);
    EXPECT_EQ(co64.getEntry(1), INT64_MAX);
    EXPECT_EQ(co64.entryWidth(), 8u);
    PagedTable<int64_t> odd;
    // The width argument is the size of an entry in the file; 4 and 8 are accepted above, while 6
    // is refused before any entry can be misread.
    EXPECT_EQ(errorCode([&] { odd.setUp(2, &file, 40, 6); }), zym::streams::kTableReadError);

    PagedTable<TimeToSample> stts;
    stts.setUp(1, &file, 56);
    EXPECT_EQ(stts.getEntry(0).count, 100u);
    EXPECT_EQ(stts.getEntry(0).delta, 1024u);
    PagedTable<CompositionOffset> ctts;
    ctts.setUp(1, &file, 64);
    EXPECT_EQ(ctts.getEntry(0).count, 3u);
    // All 32 bits come through unchanged; taken as a signed number they would be -2.
    EXPECT_EQ(ctts.getEntry(0).offset, 0xFFFFFFFEu);
    PagedTable<uint8_t> sdtp;
    sdtp.setUp(3, &file, 72);
    EXPECT_EQ(sdtp.getEntry(0), 0x20);
    EXPECT_EQ(sdtp.getEntry(2), 0x00);
    // Counts the size of the entries in memory, which is one byte each here and
    // sizeof(SampleToChunk) for the table below.
    EXPECT_EQ(sdtp.loadedBytes(), 3u);
    EXPECT_EQ(stsc.loadedBytes(), 2 * sizeof(SampleToChunk));
}

// Widening a chunk-offset page of many entries in place, across the page's whole length.
TEST(PagedTable, WideningManyOffsets) {
    constexpr uint32_t kCount = 5000;
    std::vector<uint8_t> bytes;
    // Every value has its top bit set, so sign extension would turn it negative, and all of them
    // differ, so an entry overwritten before it was widened would show.
    for (uint32_t i = 0; i < kCount; ++i)
        putBe32(bytes, 0x80000000u + i * 977);
    MemoryFileIo io(bytes);
    Mp4File file("t.mp4", &io, 0, Mp4Settings{});
    file.open();
    file.getSize();
    PagedTable<int64_t> stco;
    stco.setUp(kCount, &file, 0, 4);
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(stco.getEntry(i), int64_t{0x80000000u} + int64_t{i} * 977) << i;
    stco.repage({1000, 2500});
    // Page 1 begins at byte 4 * 1000 of the file although its entries take 8 bytes each in memory,
    // so the file offset has to follow the entry width and not the size of the type.
    stco.selectPage(1);
    for (uint32_t i = 1000; i < 2502; ++i)
        ASSERT_EQ(stco.getEntry(i), int64_t{0x80000000u} + int64_t{i} * 977) << i;
}

} // namespace
