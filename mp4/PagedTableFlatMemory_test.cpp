/*
 * Writes a temporary file with a table of ten million big-endian 4-byte values, walks it through
 * PagedTable one page at a time and compares each entry with the formula that produced it.
 * Resident memory is sampled before the walk and again on each page while that page is still
 * loaded, and the peak may exceed the first sample by less than 4 MiB. The entry checks run in
 * every build, but the verdict on memory is skipped where residentMemoryIsMeaningful says the
 * figure tells nothing.
 */
#include "mp4/PagedTable.h"
#include "mp4/SimpleZymSyncFileIo.h"
#include "platform/PlFile.h"
#include "platform/PlPositionalIo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

using namespace zym::mp4;

namespace {

// Whether resident memory tells what the program holds: AddressSanitizer keeps freed
// blocks in its quarantine unless that is switched off; ThreadSanitizer keeps shadows.
bool residentMemoryIsMeaningful() {
#if defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    return options && std::strstr(options, "quarantine_size_mb=0");
#else
    return true;
#endif
}

// The second field of statm counts pages, hence the multiplication. A failure gives -1, which the
// test rejects for its first sample and std::max ignores for later ones.
int64_t residentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return n == 2 ? int64_t{resident} * sysconf(_SC_PAGESIZE) : -1;
}

// The product wraps modulo 2^32, and because the multiplier is odd no two indices share a value,
// so an entry read from the wrong place cannot match by chance.
uint32_t entryValue(uint32_t i) {
    return i * 2654435761u;
}

// A sample-size table of ten million entries, read through page by page: what stays in
// memory is one page, whatever the table's length.
TEST(PagedTableFlatMemory, TenMillionEntriesReadThrough) {
    constexpr uint32_t kCount = 10'000'000;
    constexpr uint32_t kPage = 65536;
    constexpr int64_t kOffset = 8;
    // A page of 65536 entries takes 256 KiB and the whole table about 40 MB, so the limit leaves
    // room for noise but not for pages that pile up.
    constexpr int64_t kAllowedGrowth = 4 << 20;

    const int fd = plCreateTempFile("zym-mp4-table-");
    ASSERT_GE(fd, 0);
    {
        std::vector<uint8_t> chunk;
        chunk.reserve(4 * kPage);
        int64_t at = kOffset;
        // The length is passed explicitly because the literal begins with zero bytes.
        ASSERT_EQ(plWriteAt(fd, "\0\0\0\0stsz", kOffset, 0), kOffset);
        for (uint32_t i = 0; i < kCount;) {
            chunk.clear();
            for (uint32_t k = 0; k < kPage && i < kCount; ++k, ++i) {
                const uint32_t v = entryValue(i);
                for (int s = 24; s >= 0; s -= 8)
                    chunk.push_back(static_cast<uint8_t>(v >> s));
            }
            ASSERT_EQ(plWriteAt(fd, chunk.data(), chunk.size(), at),
                      static_cast<int64_t>(chunk.size()));
            at += static_cast<int64_t>(chunk.size());
        }
    }

    SimpleZymSyncFileIo io;
    Mp4File file("table.mp4", &io, 0, Mp4Settings{});
    file.setDescriptor(fd);
    ASSERT_EQ(file.getSize(), kOffset + 4 * int64_t{kCount});

    PagedTable<uint32_t> table;
    table.setUp(kCount, &file, kOffset); // the parse-time load of the whole table
    EXPECT_EQ(table.getEntry(kCount - 1), entryValue(kCount - 1));
    std::vector<uint32_t> boundaries;
    for (uint32_t b = kPage; b < kCount; b += kPage)
        boundaries.push_back(b);
    table.repage(boundaries);

    // Sampled only after repage has replaced the single full page, so that growth counts what the
    // walk itself adds.
    const int64_t before = residentBytes();
    ASSERT_GT(before, 0);
    int64_t peak = before;
    uint64_t checked = 0;
    const auto started = std::chrono::steady_clock::now();
    for (uint32_t p = 0; p < table.pageCount(); ++p) {
        table.selectPage(p);
        const auto& page = table.page(p);
        for (uint32_t i = page.first; i < page.end; ++i) {
            if (table.getEntry(i) != entryValue(i)) {
                FAIL() << "entry " << i;
            }
        }
        checked += page.end - page.first;
        peak = std::max(peak, residentBytes());
        table.releasePage(p);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Each boundary lets the page before it run two entries further, so those are checked twice:
    // 152 boundaries give 10,000,304.
    EXPECT_EQ(checked, kCount + 2 * uint64_t{boundaries.size()});
    file.close();

    const int64_t growth = peak - before;
    std::printf("[ resident ] before %lld KiB, peak %lld KiB, growth %lld KiB over %zu pages "
                "read in %lld ms\n",
                static_cast<long long>(before >> 10), static_cast<long long>(peak >> 10),
                static_cast<long long>(growth >> 10), table.pageCount(),
                static_cast<long long>(elapsed.count()));
    if (!residentMemoryIsMeaningful()) {
        GTEST_SKIP() << "resident growth not judged under this sanitizer (" << (growth >> 10)
                     << " KiB)";
    }
    EXPECT_LT(growth, kAllowedGrowth);
}

} // namespace
