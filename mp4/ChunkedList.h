/*
 * Stores records in a vector of fixed-capacity vectors and finds each one by splitting its index
 * into a chunk number and a slot. Appending opens a new chunk when the last is full, and the
 * iterators hold only the list and an index, so they go through the same lookup. Copies are built
 * by appending, which gives them the same chunk layout.
 */
#pragma once
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace zym::mp4 {

// A list that grows in chunks of 2^kChunkBits records: appending never moves a record, so
// references stay valid while the list grows, and a long list costs neither the copy of a
// reallocation nor more spare room than its last chunk.
template <class T, unsigned kChunkBits = 8> class ChunkedList {
    static constexpr size_t kChunk = size_t{1} << kChunkBits;
    static constexpr size_t kMask = kChunk - 1;

    template <class List, class Value> class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        Iterator() = default;
        Iterator(List* list, size_t index) : list_(list), index_(index) {}
        reference operator*() const { return (*list_)[index_]; }
        pointer operator->() const { return &(*list_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            ++index_;
            return was;
        }
        // Only the indexes are compared, so the result has meaning just for iterators of the same
        // list.
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        List* list_ = nullptr;
        size_t index_ = 0;
    };

public:
    using value_type = T;
    using iterator = Iterator<ChunkedList, T>;
    using const_iterator = Iterator<const ChunkedList, const T>;

    ChunkedList() = default;
    // Copying chunks_ itself could lose the reserved room of the last chunk, and a later append
    // would then move its records.
    ChunkedList(const ChunkedList& other) { append(other); }
    ChunkedList& operator=(const ChunkedList& other) {
        // Without this test a self-assignment would clear the records it is about to copy.
        if (this != &other) {
            clear();
            append(other);
        }
        return *this;
    }
    ChunkedList(ChunkedList&&) noexcept = default;
    ChunkedList& operator=(ChunkedList&&) noexcept = default;

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // With 8 chunk bits, record 300 is slot 44 of chunk 1. The index is not checked and must be
    // below size().
    T& operator[](size_t i) noexcept { return chunks_[i >> kChunkBits][i & kMask]; }
    const T& operator[](size_t i) const noexcept { return chunks_[i >> kChunkBits][i & kMask]; }
    T& front() noexcept { return (*this)[0]; }
    const T& front() const noexcept { return (*this)[0]; }
    T& back() noexcept { return (*this)[size_ - 1]; }
    const T& back() const noexcept { return (*this)[size_ - 1]; }

    iterator begin() noexcept { return iterator(this, 0); }
    iterator end() noexcept { return iterator(this, size_); }
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, size_); }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    template <class... Args> T& emplace_back(Args&&... args) {
        // The shift binds tighter than the comparison: 256 records in one chunk give 256 == 256,
        // so a chunk is added. An empty list gives 0 == 0 and gets its first chunk the same way.
        if (size_ == chunks_.size() << kChunkBits) {
            chunks_.emplace_back();
            // Reserved whole, so that no record of the chunk moves.
            chunks_.back().reserve(kChunk);
        }
        T& added = chunks_.back().emplace_back(std::forward<Args>(args)...);
        ++size_;
        return added;
    }
    void clear() noexcept {
        chunks_.clear();
        size_ = 0;
    }

private:
    void append(const ChunkedList& other) {
        for (const T& value : other)
            push_back(value);
    }

    // When this outer vector grows it moves the inner vectors, whose heap blocks, and so the
    // records, stay where they are.
    std::vector<std::vector<T>> chunks_;
    size_t size_ = 0;
};

} // namespace zym::mp4
