/*
 * Serves sequential and positioned reads from three read-ahead windows over one descriptor. open()
 * or setDescriptor() comes first, and then getSize() or seek(), which measure the size: until then
 * size_ is 0 and reads find nothing. read() and readUInt() share and advance position_ and throw
 * on missing bytes, while readAt() leaves it alone and returns a count.
 */
#include "mp4/Mp4File.h"

#include "mp4/StreamParseError.h"

#include <utility>

namespace zym::mp4 {

using zym::streams::StreamParseError;

Mp4File::Mp4File(std::string path, IZymFileIo* io, uint32_t openMode, const Mp4Settings& settings)
    : path_(std::move(path)), io_(io), openMode_(openMode), video_(settings.videoReadSize, io),
      audio_(settings.audioReadSize, io), other_(settings.otherReadSize, io) {}

// Does not call close(): a descriptor still open here stays open.
Mp4File::~Mp4File() = default;

int Mp4File::open() {
    descriptor_ = io_ ? io_->open(path_.c_str(), kZymOpenBinary | kZymOpenReadOnly,
                                  kZymPermissionRead, nullptr)
                      : -1;
    return descriptor_;
}

void Mp4File::close() {
    // Makes a second close harmless.
    if (descriptor_ < 0) return;
    releaseBuffers();
    if (io_) io_->close(descriptor_, 0);
    descriptor_ = -1;
}

void Mp4File::releaseBuffers() {
    video_.release();
    audio_.release();
    other_.release();
}

int64_t Mp4File::measureSize(bool refresh) {
    // An empty file keeps size 0 and is therefore measured again on each call.
    if ((size_ == 0 || refresh) && descriptor_ >= 0 && io_) {
        ZymFileStatus status;
        if (io_->fstat(descriptor_, &status, 0) == 0 && status.size >= 0) size_ = status.size;
    }
    return size_;
}

int64_t Mp4File::seek(int64_t offset, int origin) {
    // getSize() also measures on first use, so size_ is valid below.
    if (descriptor_ < 0 || getSize() == 0) return -1;
    int64_t base;
    switch (origin) {
    case 0:
        base = position_;
        break;
    case 1:
        base = 0;
        break;
    case 2:
        base = size_;
        break;
    default:
        return -1;
    }
    // Clamped before adding, so that no offset overflows.
    int64_t target;
    if (offset >= 0)
        target = offset > size_ - base ? size_ : base + offset;
    else
        target = offset < -base ? 0 : base + offset;
    // Matters when a refresh has shrunk the file below the position: from 1000 with size 600, an
    // offset of -10 gives 990, which becomes 600.
    position_ = target > size_ ? size_ : target;
    return position_;
}

int64_t Mp4File::read(void* buffer, int64_t length) {
    if (length > kLongestRead) throw StreamParseError(zym::streams::kBoxTooLarge);
    if (length <= 0 || descriptor_ < 0 || position_ < 0 || position_ >= size_) return 0;
    // Lossless, since the length is at most 2^31.
    const auto count = static_cast<uint32_t>(length);
    AutoFileBuffer& window = chooseWindow(kMp4ReadOther, position_, length);
    const uint32_t got = window.readAt(descriptor_, position_, buffer, count, !readReports_,
                                       __LINE__, __FILE__, true, AutoFileBuffer::kForward);
    // Advances by what arrived before throwing, so a short read leaves the position after the
    // bytes delivered.
    position_ += got;
    if (got < count) throw StreamParseError(zym::streams::kFileReadError);
    return got;
}

uint64_t Mp4File::readUInt(int n) {
    if (n < 1 || n > 8) throw StreamParseError(zym::streams::kBoxTooLarge);
    unsigned char copy[8];
    const unsigned char* bytes = nullptr;
    if (descriptor_ >= 0 && position_ >= 0 && position_ < size_)
        bytes =
            chooseWindow(kMp4ReadOther, position_, n)
                .take(descriptor_, position_, static_cast<uint32_t>(n), AutoFileBuffer::kForward);
    // take() lends the bytes inside the window without a copy. If it gives null, read() fetches
    // them and moves the position itself, so only this branch adds n.
    if (bytes) {
        position_ += n;
    } else {
        // A read that starts at the end delivers nothing without an error: that is a short
        // read here too.
        if (read(copy, n) != n) throw StreamParseError(zym::streams::kFileReadError);
        bytes = copy;
    }
    uint64_t value = 0;
    for (int i = 0; i < n; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

uint32_t Mp4File::readAt(int kind, void* buffer, uint32_t length, int64_t offset) {
    if (descriptor_ < 0 || offset < 0 || offset >= size_) return 0;
    AutoFileBuffer& window = chooseWindow(kind, offset, length);
    return window.readAt(descriptor_, offset, buffer, length, !readReports_, __LINE__, __FILE__,
                         true, AutoFileBuffer::kForward);
}

} // namespace zym::mp4
