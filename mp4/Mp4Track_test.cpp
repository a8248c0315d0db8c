/*
 * Checks the track record from outside: its default state, the byte figure it reports, and what
 * copying it and releasing its table pages do. The table tests fill a MemoryFileIo, open an
 * Mp4File on it and call getSize before a table is set up on that file. They then read entries
 * through the table, or drop pages by number and look at which pages still hold data.
 */
#include "mp4/Mp4TestSupport_test.h"
#include "mp4/Mp4Track.h"
#include "mp4/StreamParseError.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zym::mp4;
using zym::mp4::test::MemoryFileIo;
using zym::mp4::test::putBe32;

namespace {

TEST(Mp4Track, Defaults) {
    Mp4Track t;
    EXPECT_FALSE(t.video || t.audio || t.text || t.data || t.described || t.growing);
    // Matrix values are 16.16 fixed point, so 0x10000 is 1.0 and these four defaults form the
    // identity matrix.
    EXPECT_EQ(t.matrixA, 0x10000);
    EXPECT_EQ(t.matrixB, 0);
    EXPECT_EQ(t.matrixC, 0);
    EXPECT_EQ(t.matrixD, 0x10000);
    EXPECT_TRUE(t.needsTables);
    EXPECT_FALSE(t.stsc.isSetUp() || t.stsz.isSetUp() || t.stco.isSetUp() || t.stts.isSetUp() ||
                 t.ctts.isSetUp() || t.stss.isSetUp() || t.sdtp.isSetUp());
    EXPECT_FALSE(t.editList);
    EXPECT_EQ(t.mediaTimescale, 0u);
    EXPECT_EQ(t.trackId, 0u);
    EXPECT_EQ(t.protection.originalFormat, 0u);
    EXPECT_TRUE(t.protection.license.empty());
    // The first character lands in the highest byte: 'm' is 0x6D, 'o' 0x6F, 'v' 0x76.
    EXPECT_EQ(fourCc("moov"), 0x6D6F6F76u);
}

TEST(Mp4Track, MemoryFigure) {
    Mp4Track t;
    const uint64_t base = sizeof(Mp4Track);
    EXPECT_EQ(t.memoryUsage(), base);

    SampleEntry text(fourCc("tx3g"));
    text.fontCount = 3;
    text.fonts = std::make_shared<SampleEntry::FontRecord[]>(3);
    t.descriptions.push_back(text);
    t.descriptions.emplace_back(fourCc("avc1"));
    // Each font record counts as 260 bytes. The avc1 entry has no fonts and adds its own size
    // only.
    const uint64_t withDescriptions = base + 2 * sizeof(SampleEntry) + 3 * 260;
    EXPECT_EQ(t.memoryUsage(), withDescriptions);

    TrackFragment f;
    TrackRun full;
    full.sampleCount = 10;
    full.durations.resize(10);
    full.sizes.resize(10);
    full.flags.resize(10);
    full.compositionOffsets.resize(10);
    TrackRun sizesOnly;
    sizesOnly.sampleCount = 5;
    sizesOnly.sizes.resize(5);
    f.runs = {full, sizesOnly};
    t.fragments.push_back(f);
    t.fragments.emplace_back(); // a fragment whose runs are not loaded
    // The full run adds 10 * 14 = 140 bytes and the other 5 * 4 = 20, so absent columns cost
    // nothing. The empty fragment adds just its own size.
    EXPECT_EQ(t.memoryUsage(), withDescriptions + 2 * sizeof(TrackFragment) + 2 * sizeof(TrackRun) +
                                   (10 * (4 + 4 + 2 + 4)) + 5 * 4);

    // Table pages are not part of the figure.
    MemoryFileIo io(std::vector<uint8_t>(400, 0));
    Mp4File file("t.mp4", &io, 0, Mp4Settings{});
    file.open();
    file.getSize();
    const uint64_t before = t.memoryUsage();
    t.stsz.setUp(100, &file, 0);
    EXPECT_EQ(t.memoryUsage(), before);
    // 100 entries of 4 bytes each, which is the whole of the 400-byte file.
    EXPECT_EQ(t.tableBytes(), 400u);
}

TEST(Mp4Track, CopiesShareTablesAndEditListAndCopyTheRest) {
    std::vector<uint8_t> bytes;
    // Word i holds i + 1, so a value read back tells which offset it came from.
    for (uint32_t i = 0; i < 64; ++i)
        putBe32(bytes, i + 1);
    MemoryFileIo io(bytes);
    Mp4File file("t.mp4", &io, 0, Mp4Settings{});
    file.open();
    file.getSize();

    Mp4Track t;
    t.trackId = 2;
    t.stsz.setUp(64, &file, 0);
    t.stco.setUp(16, &file, 0, 8);
    t.editList = std::make_shared<EditList>();
    t.editList->entries.push_back({1000, -1, 0x10000});
    SampleEntry avc(fourCc("avc1"));
    avc.configurationSize = 4;
    avc.configuration = std::make_shared<uint8_t[]>(4);
    t.descriptions.push_back(avc);
    t.fragments.emplace_back();

    Mp4Track copy = t;
    EXPECT_EQ(copy.trackId, 2u);
    EXPECT_EQ(copy.stsz.page(0).data.get(), t.stsz.page(0).data.get());
    // With 8-byte entries, entry 1 covers words 2 and 3, which hold 3 and 4.
    EXPECT_EQ(copy.stco.getEntry(1), int64_t{0x0000000300000004});
    EXPECT_EQ(copy.editList.get(), t.editList.get());
    EXPECT_EQ(copy.descriptions[0].configuration.get(), t.descriptions[0].configuration.get());

    // The vectors themselves are copied, so growing or clearing them in the copy must not show in
    // the original.
    copy.descriptions.emplace_back(fourCc("mp4a"));
    copy.fragments.clear();
    EXPECT_EQ(t.descriptions.size(), 1u);
    EXPECT_EQ(t.fragments.size(), 1u);

    // Releasing pages in one record leaves the other's pages in place.
    copy.releaseTablePage(0);
    EXPECT_EQ(t.stsz.getEntry(63), 64u);
    // A released page is not loaded again by getEntry, which throws instead.
    EXPECT_THROW(copy.stsz.getEntry(63), zym::streams::StreamParseError);
}

TEST(Mp4Track, ReleasingAPageReachesEveryTableThatHasIt) {
    std::vector<uint8_t> bytes(1200, 0);
    MemoryFileIo io(bytes);
    Mp4File file("t.mp4", &io, 0, Mp4Settings{});
    file.open();
    file.getSize();
    Mp4Track t;
    t.stsc.setUp(20, &file, 0);
    t.stsz.setUp(100, &file, 0);
    t.stts.setUp(10, &file, 0);
    t.sdtp.setUp(100, &file, 0);
    // Cuts the 100 entries before 40 and before 80, giving pages 0, 1 and 2.
    t.stsz.repage({40, 80});
    t.stsz.selectPage(2);
    t.sdtp.repage({50});
    t.sdtp.selectPage(1);
    // stsc and stts have one page, stsz three, sdtp two; ctts, stss and stco none.
    t.releaseTablePage(2);
    EXPECT_TRUE(t.stsc.page(0).data);
    EXPECT_FALSE(t.stsz.page(2).data);
    EXPECT_TRUE(t.sdtp.page(1).data);
    t.releaseTablePage(0);
    EXPECT_FALSE(t.stsc.page(0).data);
    EXPECT_FALSE(t.stts.page(0).data);
    t.releaseTablePage(1);
    EXPECT_FALSE(t.sdtp.page(1).data);
    // Pages 2, 0 and 1 are gone by now, so no table may still count bytes.
    EXPECT_EQ(t.tableBytes(), 0u);
}

} // namespace
