/*
 * Sums a track's memory in two separate accounts, its records and its loaded table pages, and
 * frees one page number across its seven tables.
 */
#include "mp4/Mp4Track.h"

namespace zym::mp4 {

uint64_t Mp4Track::memoryUsage() const noexcept {
    uint64_t total = sizeof(Mp4Track);
    for (const SampleEntry& e : descriptions)
        total += sizeof(SampleEntry) + uint64_t{e.fontCount} * sizeof(SampleEntry::FontRecord);
    for (const TrackFragment& f : fragments) {
        total += sizeof(TrackFragment);
        // A fragment whose runs are not loaded has an empty list and adds its record only.
        for (const TrackRun& r : f.runs)
            total += sizeof(TrackRun) + r.arrayBytes();
    }
    return total;
}

uint64_t Mp4Track::tableBytes() const noexcept {
    return stsc.loadedBytes() + stsz.loadedBytes() + stco.loadedBytes() + stts.loadedBytes() +
           ctts.loadedBytes() + stss.loadedBytes() + sdtp.loadedBytes();
}

namespace {

template <class Table> void releaseIfPresent(Table& table, uint32_t page) {
    // The tables differ in page count, so a page valid for one may lie past the end of another.
    if (page < table.pageCount()) table.releasePage(page);
}

} // namespace

void Mp4Track::releaseTablePage(uint32_t page) {
    releaseIfPresent(stsc, page);
    releaseIfPresent(stsz, page);
    releaseIfPresent(stco, page);
    releaseIfPresent(stts, page);
    releaseIfPresent(ctts, page);
    releaseIfPresent(stss, page);
    releaseIfPresent(sdtp, page);
}

} // namespace zym::mp4
