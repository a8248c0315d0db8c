/*
 * Collects writes in a fixed buffer and passes them to the file service at explicit offsets. The
 * logical position is the file offset of the buffer's start plus the bytes buffered, and both
 * flushing and repositioning keep to that sum. The first failed write is remembered for the life
 * of the stream and returned by later flushes and by close, while the offset still advances, so
 * later data lands where it belongs. The file must be opened before anything is written.
 */
#include "mp4/CWriteStream.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

using namespace Quillet;

CWriteStream::CWriteStream(IZymFileIo* io, const char* fileName, zym::mp4::IRecordingLog* log)
    : buffer_(new uint8_t[kBufferSize]), write_(buffer_.get()), end_(buffer_.get() + kBufferSize),
      io_(io), log_(log), fileName_(fileName ? fileName : "") {}

CWriteStream::~CWriteStream() {
    // The flush needs the service and may report through the log, so the service is deleted last
    // and the log must outlive the stream.
    if (isOpen()) flush();
    if ((closeOnDestroy_ || ownsService_) && isOpen() && io_) io_->close(descriptor_, 0);
    if (ownsService_) delete io_;
}

uint32_t CWriteStream::queryInterface(uint32_t, void**) {
    return kVNoInterface;
}

int32_t CWriteStream::addRef() {
    return ++refCount_;
}

int32_t CWriteStream::release() {
    // Kept in a local, because the object and its counter are gone after the delete, which also
    // flushes whatever is buffered.
    const int32_t count = --refCount_;
    if (count <= 0) delete this;
    return count;
}

// True means failure; a stream that is already open is left alone and gives false.
bool CWriteStream::open() {
    if (isOpen()) return false;
    if (!io_) {
        openFailed_ = true;
        return true;
    }
    descriptor_ = io_->open(fileName_.c_str(), kZymOpenReadWrite | kZymOpenBinary,
                            kZymPermissionRead | kZymPermissionWrite, nullptr);
    if (descriptor_ < 0) descriptor_ = -1;
    openFailed_ = descriptor_ == -1;
    return openFailed_;
}

uint32_t CWriteStream::close() {
    if (!io_) return kVNoFileService;
    if (!isOpen()) return error_;
    flush();
    io_->close(descriptor_, 0);
    descriptor_ = -1;
    return error_;
}

uint32_t CWriteStream::getPosition(int64_t* position) const {
    if (!position) return kVNullOutput;
    *position = fileOffset_ + buffered();
    return kVOk;
}

uint32_t CWriteStream::setPosition(int64_t position) {
    // Moving to the current position costs no flush.
    if (position == fileOffset_ + buffered()) return kVOk;
    uint32_t result = kVOk;
    if (isOpen()) result = flush();
    write_ = buffer_.get();
    fileOffset_ = position;
    return result;
}

// Order 1 writes the machine's own byte order, anything else big-endian: 0x0102 in two bytes gives
// 01 02 in big-endian, and 02 01 in order 1 on a little-endian machine.
uint32_t CWriteStream::writeOrdered(uint64_t value, int bytes) {
    uint8_t out[8];
    if (byteOrder_ == 1) {
        std::memcpy(out, &value, sizeof value);
        // On a big-endian machine the low-order bytes sit at the end of the eight.
        if constexpr (std::endian::native == std::endian::big)
            return writeBytes(static_cast<uint32_t>(bytes), out + 8 - bytes);
    } else {
        for (int i = 0; i < bytes; ++i)
            out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
    return writeBytes(static_cast<uint32_t>(bytes), out);
}

uint32_t CWriteStream::writeUInt16(uint16_t value) {
    return writeOrdered(value, 2);
}

uint32_t CWriteStream::writeUInt32(uint32_t value) {
    return writeOrdered(value, 4);
}

uint32_t CWriteStream::writeUInt32Block(uint32_t value) {
    return writeOrdered(value, 4);
}

uint32_t CWriteStream::writeUInt64(uint64_t value) {
    return writeOrdered(value, 8);
}

uint32_t CWriteStream::writeZeros(uint64_t count) {
    static const uint8_t kZeros[512] = {};
    uint32_t result = kVOk;
    while (count > 0) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, sizeof kZeros));
        const uint32_t r = writeBytes(n, kZeros);
        // Other failures do not stop the loop, so the position still moves by the full count; the
        // first one is returned. A count of 1200 goes out as 512, 512 and 176.
        if (r == kVNotOpen) return r;
        if (result == kVOk) result = r;
        count -= n;
    }
    return result;
}

uint32_t CWriteStream::writeBytes(uint32_t length, const void* data) {
    if (!isOpen()) return kVNotOpen;
    if (length == 0) return kVOk;
    if (!data) return kVNullOutput;
    const auto* in = static_cast<const uint8_t*>(data);
    const auto room = static_cast<uint32_t>(end_ - write_);
    if (length <= room) {
        std::memcpy(write_, in, length);
        write_ += length;
        return kVOk;
    }
    // The buffer is topped up before it is flushed, which keeps the bytes in file order. The rest
    // goes directly to the file if it exceeds half the buffer, and otherwise fits the now empty
    // buffer.
    std::memcpy(write_, in, room);
    write_ += room;
    in += room;
    length -= room;
    uint32_t result = flush();
    if (length > kBufferSize / 2) {
        const uint32_t direct = writeToFile(in, length);
        // Advanced only after the write, which takes its offset from this field, and advanced even
        // when that write failed.
        fileOffset_ += length;
        return result != kVOk ? result : direct;
    }
    std::memcpy(write_, in, length);
    write_ += length;
    return result;
}

uint32_t CWriteStream::flush() {
    if (!isOpen()) return kVNotOpen;
    const uint32_t n = buffered();
    if (n > 0) writeToFile(buffer_.get(), n);
    fileOffset_ += n;
    write_ = buffer_.get();
    return error_;
}

uint32_t CWriteStream::writeToFile(const void* data, uint32_t length) {
    if (!io_) return kVNoFileService;
    const int64_t written = io_->write(descriptor_, fileOffset_, data, length);
    // A partial write counts as a failure and is not continued.
    if (written == static_cast<int64_t>(length)) return kVOk;
    // Only the first failure is logged, so a full disk does not repeat the message for each flush.
    if (error_ == kVOk) {
        error_ = kVWriteFailed;
        if (log_) {
            char text[640];
            // Cutting the name at 512 characters leaves room in the 640 for the numbers and the
            // end of the sentence.
            std::snprintf(text, sizeof text,
                          "Write of %u bytes at offset %lld of %.512s failed; the recording "
                          "is incomplete",
                          length, static_cast<long long>(fileOffset_), fileName_.c_str());
            log_->log(zym::mp4::kRecordingLogError, text);
        }
    }
    return kVWriteFailed;
}
