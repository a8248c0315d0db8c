/*
 * Serves reads at arbitrary file positions out of one cached stretch of the file. A positioned
 * read stores the refill mode, seeks, then copies: first what the window already holds, then
 * either a large read directly into the caller's memory or a refill of the window. A failure of
 * the file service travels as an exception inside the class and ends the copying loop, so a plain
 * read just returns a short count. The checked layer above it turns that count into a report and,
 * if wanted, an exception.
 */
#include "mp4/AutoFileBuffer.h"

#include "core/XoException.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using zym::util::FileReadException;

AutoFileBuffer::AutoFileBuffer(uint32_t capacity, IZymFileIo* io)
    : capacity_(capacity ? capacity : 1), io_(io) {
    allocate();
}

void AutoFileBuffer::allocate() {
    buffer_.reset(new (std::nothrow) unsigned char[capacity_]);
    if (!buffer_) throw XoOutOfMemory();
}

void AutoFileBuffer::release() {
    // Without a descriptor, read returns 0 until a seek names one again.
    descriptor_ = -1;
    fill_ = 0;
    cursor_ = 0;
    position_ = 0;
    buffer_.reset();
}

bool AutoFileBuffer::seek(int descriptor, int64_t position) {
    bool emptied = true;
    if (descriptor == descriptor_ && fill_ > 0 && position >= windowStart_ &&
        position < windowStart_ + fill_) {
        cursor_ = static_cast<uint32_t>(position - windowStart_);
        emptied = false;
    } else {
        fill_ = 0;
        cursor_ = 0;
    }
    descriptor_ = descriptor;
    position_ = position;
    return emptied;
}

uint32_t AutoFileBuffer::readFromFile(int64_t offset, void* to, uint32_t count) {
    // A missing service counts as a failed read. A count above the request is refused too, since
    // the callers would take it as the number of bytes present in their buffer.
    int64_t got = io_ ? io_->read(descriptor_, offset, to, count) : -1;
    if (got <= 0 || got > count) throw FileReadException();
    return static_cast<uint32_t>(got);
}

// Reads a new window holding the position; wanted is what the caller still needs from it
// (below the capacity).
void AutoFileBuffer::refill(uint32_t wanted) {
    int64_t start = position_;
    if (mode_ == kCentred) {
        const uint32_t half = capacity_ / 2;
        start = position_ <= half ? 0 : position_ - half;
    } else if (mode_ == kBackward) {
        // With a capacity of 1000, a 10-byte read at 2500 ends at 2510, so the window starts at
        // 1510 and can then serve reads further back.
        const int64_t end = position_ + wanted;
        start = end <= capacity_ ? 0 : end - capacity_;
    }
    // Emptied before the read, so that an exception leaves no window claiming bytes that the
    // buffer may have lost.
    fill_ = 0;
    cursor_ = 0;
    const uint32_t got = readFromFile(start, buffer_.get(), capacity_);
    windowStart_ = start;
    fill_ = got;
    if (position_ - start >= got) {
        // The file ends before the position.
        fill_ = 0;
        throw FileReadException();
    }
    cursor_ = static_cast<uint32_t>(position_ - start);
}

uint32_t AutoFileBuffer::read(void* buffer, uint32_t count) {
    if (descriptor_ < 0 || !buffer || !buffer_) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    uint32_t copied = 0;
    auto take = [&] {
        const uint32_t n = std::min(count - copied, fill_ - cursor_);
        std::memcpy(out + copied, buffer_.get() + cursor_, n);
        cursor_ += n;
        position_ += n;
        copied += n;
    };
    take();
    try {
        // Each turn copies at least one byte or throws: a refill leaves the cursor on a held byte,
        // and a direct read that delivers nothing is a failure.
        while (copied < count) {
            const uint32_t remaining = count - copied;
            if (remaining >= capacity_) {
                // Straight into the caller's buffer; the window restarts after it.
                fill_ = 0;
                cursor_ = 0;
                windowStart_ = position_;
                const uint32_t got = readFromFile(position_, out + copied, remaining);
                position_ += got;
                copied += got;
                windowStart_ = position_;
            } else {
                refill(remaining);
                take();
            }
        }
    } catch (const FileReadException&) {
    }
    return copied;
}

uint32_t AutoFileBuffer::readChecked(void* buffer, uint32_t count, bool quiet, unsigned line,
                                     const char* sourceFile, bool noThrow) {
    const uint32_t got = read(buffer, count);
    if (got < count && !quiet) {
        // Saved first, because the formatting and output calls below may change errno.
        const int error = errno;
        char numbers[160];
        std::snprintf(numbers, sizeof numbers, "%u bytes, got %u file descriptor %d in file ",
                      count, got, descriptor_);
        std::string text =
            got > 0 ? "FLV file read underrun, wanted " : "FLV file read failed, wanted ";
        text += numbers;
        text += sourceFile ? sourceFile : "";
        text += " line ";
        text += std::to_string(line);
        text += " error-code ";
        text += std::to_string(error);
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (!noThrow) throw FileReadException();
    }
    return got;
}

uint32_t AutoFileBuffer::readAtFile(int descriptor, int64_t position, void* buffer, uint32_t count,
                                    bool quiet, unsigned line, const char* sourceFile, bool noThrow,
                                    int mode) {
    if (position < 0) {
        if (noThrow) return 0;
        throw FileReadException();
    }
    if (!buffer_) allocate();
    // Must precede the read, as refill consults it. The seek keeps a window that holds the
    // position, so a read running past its end still uses the held part.
    mode_ = mode;
    seek(descriptor, position);
    return readChecked(buffer, count, quiet, line, sourceFile, noThrow);
}
