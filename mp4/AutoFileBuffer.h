#pragma once
#include "core/XoThrowable.h"
#include "mp4/IZymFileIo.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace zym::util {

// A read of the file service returned nothing or failed, or a read was asked for at a
// negative position.
class FileReadException : public XoThrowable {};

} // namespace zym::util

// A read-ahead window over one open descriptor: small reads are served from one large read
// of the window's capacity. Reads of at least a capacity go straight into the caller's
// buffer. Used from one thread at a time.
class AutoFileBuffer {
public:
    // Read-ahead modes: where a refill places the window around the position.
    static constexpr int kForward = 0;  // the window starts at the position
    static constexpr int kCentred = 1;  // the position sits in the middle
    static constexpr int kBackward = 2; // the window ends where the read ends

    // A capacity of 0 counts as 1. The file service is not owned.
    AutoFileBuffer(uint32_t capacity, IZymFileIo* io);
    AutoFileBuffer(const AutoFileBuffer&) = delete;
    AutoFileBuffer& operator=(const AutoFileBuffer&) = delete;

    // Forgets the descriptor and the window and frees the buffer (allocated again by the
    // next readAt).
    void release();
    // Moves to the position; true when the window had to be emptied.
    bool seek(int descriptor, int64_t position);
    // Copies up to count bytes from the position on; the bytes copied (short at the end of
    // the file or when the file service fails).
    uint32_t read(void* buffer, uint32_t count);
    // seek, then read. On a short read and unless quiet: prints the underrun (or failure)
    // report naming sourceFile and line on standard output and, unless noThrow, throws
    // FileReadException. A negative position gives 0 with noThrow, else the exception.
    uint32_t readAt(int descriptor, int64_t position, void* buffer, uint32_t count, bool quiet,
                    unsigned line, const char* sourceFile, bool noThrow, int mode) {
        if (buffer) {
            if (const unsigned char* held = take(descriptor, position, count, mode)) {
                std::memcpy(buffer, held, count);
                return count;
            }
        }
        return readAtFile(descriptor, position, buffer, count, quiet, line, sourceFile, noThrow,
                          mode);
    }
    // When the window holds count bytes at the position: readAt without the copy, the
    // bytes in the window (valid until its next refill or release). Else null, and nothing
    // changes.
    const unsigned char* take(int descriptor, int64_t position, uint32_t count, int mode) noexcept {
        if (descriptor < 0 || descriptor != descriptor_ || position < windowStart_ ||
            position - windowStart_ >= fill_ || count > fill_ - (position - windowStart_))
            return nullptr;
        mode_ = mode;
        cursor_ = static_cast<uint32_t>(position - windowStart_);
        const unsigned char* held = buffer_.get() + cursor_;
        cursor_ += count;
        position_ = position + count;
        return held;
    }
    // 2 when the window holds all of [position, position + length), 1 when it holds part
    // of it (or the range ends exactly at one of its ends), 0 when none.
    int coverage(int64_t position, int64_t length) const noexcept {
        const int64_t end = position + length;
        const int64_t windowEnd = windowStart_ + fill_;
        if (end < windowStart_ || position >= windowEnd) return 0;
        if (position < windowStart_ || end >= windowEnd) return 1;
        return 2;
    }
    // coverage(position, length) == 2, for a length that is not negative.
    bool holds(int64_t position, int64_t length) const noexcept {
        return position >= windowStart_ && position + length < windowStart_ + fill_;
    }

    uint32_t capacity() const noexcept { return capacity_; }
    int64_t windowStart() const noexcept { return windowStart_; }
    uint32_t windowFill() const noexcept { return fill_; }
    int64_t position() const noexcept { return position_; }
    bool hasBuffer() const noexcept { return buffer_ != nullptr; }

private:
    uint32_t readAtFile(int descriptor, int64_t position, void* buffer, uint32_t count, bool quiet,
                        unsigned line, const char* sourceFile, bool noThrow, int mode);
    void refill(uint32_t wanted);
    uint32_t readFromFile(int64_t offset, void* to, uint32_t count);
    uint32_t readChecked(void* buffer, uint32_t count, bool quiet, unsigned line,
                         const char* sourceFile, bool noThrow);
    void allocate();

    int descriptor_ = -1;
    uint32_t fill_ = 0;
    uint32_t cursor_ = 0;
    int64_t position_ = 0;
    int64_t windowStart_ = 0;
    uint32_t capacity_;
    std::unique_ptr<unsigned char[]> buffer_;
    int mode_ = kForward;
    IZymFileIo* io_;
};
