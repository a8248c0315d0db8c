/*
 * Keeps one buffer of source bytes so that small sequential reads rarely reach the source. read()
 * copies from the window until cursor meets fill, then refills it around position(), or hands a
 * remainder of at least one window straight to readFully(). seek() and skipPastWindow() touch no
 * source bytes, so a move beyond the end shows only as a failed read later. The position is the
 * sum of windowStart and cursor, which change together.
 */
#include "tools/assayer/FlvReader.h"

#include <algorithm>
#include <cstring>

int64_t FlvMemorySource::readAt(int64_t offset, void* buffer, size_t wanted) {
    if (offset < 0) return -1;
    if (static_cast<uint64_t>(offset) >= count) return 0;
    size_t n = std::min(wanted, count - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes + offset, n);
    return static_cast<int64_t>(n);
}

bool IFlvSource::readFully(int64_t offset, void* buffer, size_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        int64_t got = readAt(offset, out, count);
        if (got <= 0) return false;
        const auto n = std::min(static_cast<size_t>(got), count);
        out += n;
        offset += static_cast<int64_t>(n);
        count -= n;
    }
    return true;
}

namespace {

constexpr int64_t kPageBytes = 4096;

} // namespace

// Asking for 100 bytes over a 50-byte source gives a window of 50; an empty source still gets 16.
FlvReader::FlvReader(IFlvSource& source, size_t capacity)
    : source(source),
      capacity(std::max<size_t>(
          std::min<uint64_t>(capacity, static_cast<uint64_t>(std::max<int64_t>(source.size(), 0))),
          16)),
      window(new (kPage) uint8_t[this->capacity]) {}

void FlvReader::seek(int64_t offset) noexcept {
    // The window's end counts as inside: cursor then equals fill and the next read refills.
    if (offset >= windowStart && offset - windowStart <= static_cast<int64_t>(fill)) {
        cursor = static_cast<size_t>(offset - windowStart);
        return;
    }
    windowStart = offset;
    fill = 0;
    cursor = 0;
}

bool FlvReader::read(void* out, size_t count) {
    auto* dst = static_cast<uint8_t*>(out);
    while (count > 0) {
        size_t avail = fill - cursor;
        if (avail == 0) {
            int64_t at = position();
            if (count >= capacity) {
                if (!source.readFully(at, dst, count)) return false;
                windowStart = at + static_cast<int64_t>(count);
                fill = cursor = 0;
                return true;
            }
            // At position 5000 the read starts at 4096 and the cursor at 904, so 904 bytes or
            // fewer bring nothing new and fail.
            const int64_t start = capacity >= 2 * kPageBytes ? at & ~int64_t{kPageBytes - 1} : at;
            int64_t got = source.readAt(start, window.get(), capacity);
            if (got <= at - start) return false;
            windowStart = start;
            fill = std::min(static_cast<size_t>(got), capacity);
            cursor = static_cast<size_t>(at - start);
            avail = fill - cursor;
        }
        size_t n = std::min(avail, count);
        std::memcpy(dst, window.get() + cursor, n);
        cursor += n;
        dst += n;
        count -= n;
    }
    return true;
}

void FlvReader::skipPastWindow(uint64_t count) noexcept {
    windowStart = position() + static_cast<int64_t>(count);
    fill = cursor = 0;
}
