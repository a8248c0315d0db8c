#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// Where the FLV checker's bytes come from: a file, a memory block, a test's fake.
class IFlvSource {
public:
    virtual ~IFlvSource() = default;
    // Bytes in the source; fixed while it is checked.
    virtual int64_t size() const = 0;
    // Reads up to count bytes at offset (not negative): the bytes read, 0 at the end of
    // the source (fewer than count may come back before it); -1 when the read fails.
    virtual int64_t readAt(int64_t offset, void* buffer, size_t count) = 0;
    // Reads count bytes at offset, calling readAt until they are in; false when the
    // source ends or fails first.
    bool readFully(int64_t offset, void* buffer, size_t count);
};

// A source over bytes that the caller keeps alive.
class FlvMemorySource : public IFlvSource {
public:
    FlvMemorySource(const void* bytes, size_t count)
        : bytes(static_cast<const uint8_t*>(bytes)), count(count) {}
    int64_t size() const override { return static_cast<int64_t>(count); }
    int64_t readAt(int64_t offset, void* buffer, size_t wanted) override;

private:
    const uint8_t* bytes;
    size_t count;
};

// Sequential reading through one window of the source: small reads are served from
// the window, which is refilled with one large read at a time, from the start of the page
// of the file that holds the position on (windows of at least two pages). Skips inside the
// window move the cursor; longer skips start the next window further on. A read larger
// than the window goes to the source directly.
class FlvReader {
public:
    static constexpr size_t kDefaultCapacity = 128 * 1024;
    static constexpr std::align_val_t kPage{4096};

    // The window holds capacity bytes, or the whole source when it is smaller.
    explicit FlvReader(IFlvSource& source, size_t capacity = kDefaultCapacity);
    FlvReader(const FlvReader&) = delete;
    FlvReader& operator=(const FlvReader&) = delete;

    int64_t position() const noexcept { return windowStart + static_cast<int64_t>(cursor); }
    // Moves to an absolute position (not negative); the window is kept when it holds it.
    void seek(int64_t offset) noexcept;
    // Copies count bytes from the position on; false when the source ends or fails first
    // (the position is then undefined).
    bool read(void* out, size_t count);
    // Moves count bytes ahead without reading them.
    void skip(uint64_t count) noexcept {
        if (count <= fill - cursor)
            cursor += static_cast<size_t>(count);
        else
            skipPastWindow(count);
    }
    // The next count bytes when the window already holds them (the position stays), else
    // null: a look without a copy.
    const uint8_t* peek(size_t count) const noexcept {
        return fill - cursor >= count ? window.get() + cursor : nullptr;
    }
    // Bytes the window holds from the position on.
    size_t available() const noexcept { return fill - cursor; }

private:
    void skipPastWindow(uint64_t count) noexcept;

    IFlvSource& source;
    size_t capacity;
    // Page-aligned, as the reads into it start at page boundaries of the file.
    struct AlignedDelete {
        void operator()(uint8_t* p) const noexcept { ::operator delete[](p, kPage); }
    };
    std::unique_ptr<uint8_t[], AlignedDelete> window;
    int64_t windowStart = 0; // source offset of window[0]
    size_t fill = 0;         // valid bytes in the window
    size_t cursor = 0;       // next byte inside the window
};
