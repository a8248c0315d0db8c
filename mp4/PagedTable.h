#pragma once
#include "core/XoException.h"
#include "mp4/Mp4File.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zym::mp4 {

// Entries of the sample tables as held in memory.
struct SampleToChunk {
    uint32_t firstChunk; // 0-based: the file's 1-based value less 1
    uint32_t samplesPerChunk;
    uint32_t descriptionIndex;
};
struct TimeToSample {
    uint32_t count;
    uint32_t delta;
};
struct CompositionOffset {
    uint32_t count;
    uint32_t offset; // as stored
};

namespace detail {

inline uint32_t loadBe32(const unsigned char* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint64_t loadBe64(const unsigned char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Turns count entries of big-endian 32-bit words, read into the entries' own storage, into
// the entries.
template <class Entry> void decodeWords(Entry* entries, size_t count) noexcept {
    static_assert(sizeof(Entry) % 4 == 0);
    constexpr size_t kWords = sizeof(Entry) / 4;
    auto* bytes = reinterpret_cast<unsigned char*>(entries);
    for (size_t i = 0; i < count * kWords; ++i) {
        const uint32_t v = loadBe32(bytes + 4 * i);
        std::memcpy(bytes + 4 * i, &v, 4);
    }
}

// Raised as error 28 (kept out of line so that the fetch stays small).
[[noreturn]] void throwTableError();
[[noreturn]] void throwTableReadError();

} // namespace detail

// Layout of one entry type in the file: its width and the decoding of entries read, in the
// file's layout, into their own storage.
template <class Entry> struct PagedTableEntry;

template <> struct PagedTableEntry<SampleToChunk> {
    static constexpr uint32_t kWidth = 12;
    static bool acceptsWidth(uint32_t w) noexcept { return w == kWidth; }
    static void decode(SampleToChunk* e, size_t n, uint32_t) noexcept {
        detail::decodeWords(e, n);
        for (size_t i = 0; i < n; ++i)
            e[i].firstChunk -= 1;
    }
};
template <> struct PagedTableEntry<uint32_t> {
    static constexpr uint32_t kWidth = 4;
    static bool acceptsWidth(uint32_t w) noexcept { return w == kWidth; }
    static void decode(uint32_t* e, size_t n, uint32_t) noexcept { detail::decodeWords(e, n); }
};
template <> struct PagedTableEntry<int64_t> {
    static constexpr uint32_t kWidth = 4;
    static bool acceptsWidth(uint32_t w) noexcept { return w == 4 || w == 8; }
    static void decode(int64_t* e, size_t n, uint32_t width) noexcept {
        auto* bytes = reinterpret_cast<unsigned char*>(e);
        if (width == 8) {
            for (size_t i = 0; i < n; ++i)
                e[i] = static_cast<int64_t>(detail::loadBe64(bytes + 8 * i));
        } else {
            // Widened from the back: entry i lands on bytes that words below i never use.
            for (size_t i = n; i-- > 0;)
                e[i] = detail::loadBe32(bytes + 4 * i);
        }
    }
};
template <> struct PagedTableEntry<TimeToSample> {
    static constexpr uint32_t kWidth = 8;
    static bool acceptsWidth(uint32_t w) noexcept { return w == kWidth; }
    static void decode(TimeToSample* e, size_t n, uint32_t) noexcept { detail::decodeWords(e, n); }
};
template <> struct PagedTableEntry<CompositionOffset> {
    static constexpr uint32_t kWidth = 8;
    static bool acceptsWidth(uint32_t w) noexcept { return w == kWidth; }
    static void decode(CompositionOffset* e, size_t n, uint32_t) noexcept {
        detail::decodeWords(e, n);
    }
};
template <> struct PagedTableEntry<uint8_t> {
    static constexpr uint32_t kWidth = 1;
    static bool acceptsWidth(uint32_t w) noexcept { return w == kWidth; }
    static void decode(uint8_t*, size_t, uint32_t) noexcept {}
};

// One sample table of a track: where its entries lie in the file, and pages of entries
// loaded from the file when selected and dropped when released. Page data is shared by
// the copies of a table. Every index error is StreamParseError 28.
template <class Entry> class PagedTable {
public:
    using Traits = PagedTableEntry<Entry>;
    static_assert(sizeof(Entry) >= Traits::kWidth, "entries are read into their own storage");

    struct Page {
        std::shared_ptr<Entry[]> data; // none while not loaded
        uint32_t first = 0;
        uint32_t end = 0; // one past the last entry
    };

    // One page over all count entries at offset, selected and so loaded. The file is not
    // owned. width: bytes per entry in the file (4 or 8 for chunk offsets).
    void setUp(uint32_t count, Mp4File* file, int64_t offset, uint32_t width = Traits::kWidth) {
        if (!Traits::acceptsWidth(width)) detail::throwTableError();
        pages_.clear();
        current_ = -1;
        clearView();
        file_ = file;
        count_ = count;
        offset_ = offset;
        width_ = width;
        pages_.push_back(Page{nullptr, 0, count});
        selectPage(0);
    }

    // Pages of pageEntries entries each over all count entries at offset, none loaded and
    // none current, so that a long table never sits in memory whole. The entries must lie
    // inside the file (file read error otherwise).
    void setUpPaged(uint32_t count, Mp4File* file, int64_t offset, uint32_t pageEntries,
                    uint32_t width = Traits::kWidth) {
        if (!Traits::acceptsWidth(width) || pageEntries == 0) detail::throwTableError();
        const int64_t size = file->getSize();
        if (offset < 0 || offset > size || static_cast<int64_t>(count) * width > size - offset)
            detail::throwTableReadError();
        pages_.clear();
        current_ = -1;
        clearView();
        file_ = file;
        count_ = count;
        offset_ = offset;
        width_ = width;
        pages_.reserve(count / pageEntries + 1);
        for (uint32_t first = 0; first < count || first == 0; first += pageEntries) {
            const uint32_t end =
                static_cast<uint32_t>(std::min<uint64_t>(count, uint64_t{first} + pageEntries));
            pages_.push_back(Page{nullptr, first, end});
            if (end == count) break;
        }
    }

    // The entry at index from whichever page holds it: the current page when it does,
    // else the page holding it is made current and loaded, and the page left is
    // released (a walk through the table holds one page at a time).
    const Entry& entryFollowing(uint32_t index) {
        if (index - viewFirst_ < viewCount_) return view_[index - viewFirst_];
        return turnToPageOf(index);
    }

    // Pages cut at the ascending boundaries, each reaching two entries past its boundary
    // (capped at the entry count); none loaded, none current.
    void repage(const uint32_t* boundaries, size_t n) {
        pages_.clear();
        current_ = -1;
        clearView();
        pages_.reserve(n + 1);
        uint32_t previous = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t end = std::min<uint64_t>(count_, uint64_t{boundaries[i]} + 2);
            pages_.push_back(Page{nullptr, previous, static_cast<uint32_t>(end)});
            previous = boundaries[i];
        }
        pages_.push_back(Page{nullptr, previous, count_});
    }
    void repage(const std::vector<uint32_t>& boundaries) {
        repage(boundaries.data(), boundaries.size());
    }

    // Makes the page current, loading it when it holds no data. Nothing without a file.
    void selectPage(uint32_t index) {
        if (!file_) return;
        if (index >= pages_.size()) detail::throwTableError();
        current_ = static_cast<int32_t>(index);
        clearView();
        loadPage();
    }

    // The entry at index, which must lie in the current, loaded page.
    const Entry& getEntry(uint32_t index) const {
        if (index - viewFirst_ >= viewCount_) detail::throwTableError();
        return view_[index - viewFirst_];
    }

    // Drops the page's data; selecting it again reads it again. Nothing without a file.
    void releasePage(uint32_t index) {
        if (!file_) return;
        if (index >= pages_.size()) detail::throwTableError();
        pages_[index].data.reset();
        if (static_cast<int32_t>(index) == current_) clearView();
    }

    // Reads the current page's entries from the file; the file's position is unchanged
    // afterwards. A page whose load fails stays unloaded.
    void loadPage() { loadPage(nullptr, 0); }

    // Bytes of entry data held by the loaded pages.
    uint64_t loadedBytes() const noexcept {
        uint64_t total = 0;
        for (const Page& p : pages_)
            if (p.data) total += uint64_t{p.end - p.first} * sizeof(Entry);
        return total;
    }

    bool isSetUp() const noexcept { return file_ != nullptr; }
    uint32_t entryCount() const noexcept { return count_; }
    uint32_t entryWidth() const noexcept { return width_; }
    int64_t firstEntryOffset() const noexcept { return offset_; }
    size_t pageCount() const noexcept { return pages_.size(); }
    int32_t currentPage() const noexcept { return current_; }
    const Page& page(size_t index) const { return pages_.at(index); }

private:
    static constexpr int64_t kChunk = int64_t{1} << 30;

    // loadPage into storage of capacity entries when it is large enough.
    void loadPage(std::shared_ptr<Entry[]> storage, size_t capacity) {
        if (!file_ || current_ < 0) detail::throwTableError();
        Page& p = pages_[static_cast<size_t>(current_)];
        if (p.data) {
            setView(p);
            return;
        }
        if (p.end < p.first) detail::throwTableError();
        // The entries must lie inside the file: a count from the file never sizes memory
        // beyond what the file holds.
        const int64_t size = file_->getSize();
        if (offset_ < 0 || offset_ > size) detail::throwTableReadError();
        const size_t n = p.end - p.first;
        const int64_t bytes = static_cast<int64_t>(n) * width_;
        const int64_t start = offset_ + static_cast<int64_t>(p.first) * width_;
        if (start > size || bytes > size - start) detail::throwTableReadError();
        std::shared_ptr<Entry[]> data;
        if (storage && capacity >= n)
            data = std::move(storage);
        else
            data.reset(new (std::nothrow) Entry[n ? n : 1]);
        if (!data) throw XoOutOfMemory();
        const int64_t back = file_->getPosition();
        if (n > 0) {
            if (file_->seek(start, 1) != start) detail::throwTableReadError();
            auto* to = reinterpret_cast<unsigned char*>(data.get());
            for (int64_t done = 0; done < bytes;) {
                const int64_t chunk = std::min<int64_t>(bytes - done, kChunk);
                file_->read(to + done, chunk);
                done += chunk;
            }
            Traits::decode(data.get(), n, width_);
            file_->seek(back, 1);
        }
        p.data = std::move(data);
        setView(p);
    }

    // entryFollowing outside the current page.
    const Entry& turnToPageOf(uint32_t index) {
        if (!file_ || index >= count_) detail::throwTableError();
        // The last page whose first entry is at or below the index.
        size_t lo = 0;
        size_t hi = pages_.size();
        while (hi - lo > 1) {
            const size_t mid = (lo + hi) / 2;
            if (pages_[mid].first <= index)
                lo = mid;
            else
                hi = mid;
        }
        if (index < pages_[lo].first || index >= pages_[lo].end) detail::throwTableError();
        const int32_t left = current_;
        // The page left goes; its storage takes the new page's entries when no copy of
        // the table shares it, so that a walk allocates no new storage per page.
        std::shared_ptr<Entry[]> storage;
        size_t capacity = 0;
        if (left >= 0 && static_cast<size_t>(left) != lo && !pages_[lo].data) {
            Page& l = pages_[static_cast<size_t>(left)];
            if (l.data.use_count() == 1) {
                capacity = l.end - l.first;
                storage = std::move(l.data);
            }
        }
        current_ = static_cast<int32_t>(lo);
        clearView();
        loadPage(std::move(storage), capacity);
        if (left >= 0 && left != current_) pages_[static_cast<size_t>(left)].data.reset();
        return getEntry(index);
    }

    // The entries of the current page while it is loaded: what getEntry reads, without
    // a look at the page list.
    void setView(const Page& p) noexcept {
        view_ = p.data.get();
        viewFirst_ = p.first;
        viewCount_ = p.end - p.first;
    }
    void clearView() noexcept {
        view_ = nullptr;
        viewFirst_ = 0;
        viewCount_ = 0;
    }

    Mp4File* file_ = nullptr;
    uint32_t count_ = 0;
    std::vector<Page> pages_;
    int32_t current_ = -1;
    int64_t offset_ = 0;
    uint32_t width_ = Traits::kWidth;
    const Entry* view_ = nullptr;
    uint32_t viewFirst_ = 0;
    uint32_t viewCount_ = 0; // 0 while no page is current and loaded
};

extern template class PagedTable<SampleToChunk>;
extern template class PagedTable<uint32_t>;
extern template class PagedTable<int64_t>;
extern template class PagedTable<TimeToSample>;
extern template class PagedTable<CompositionOffset>;
extern template class PagedTable<uint8_t>;

} // namespace zym::mp4
