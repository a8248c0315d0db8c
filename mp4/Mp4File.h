#pragma once
#include "mp4/AutoFileBuffer.h"
#include "mp4/IZymFileIo.h"
#include "mp4/Mp4Settings.h"

#include <cstdint>
#include <string>

namespace zym::mp4 {

// Message kinds that choose a read-ahead window.
constexpr int kMp4ReadOther = 0;
constexpr int kMp4ReadAudio = 8;
constexpr int kMp4ReadVideo = 9;

// The module's access to one file: the descriptor, a sequential read position, the cached
// file size and three read-ahead windows (video, audio, everything else) over the one
// descriptor. Used from one thread at a time.
class Mp4File {
public:
    // The longest single read.
    static constexpr int64_t kLongestRead = int64_t{1} << 31;

    Mp4File(std::string path, IZymFileIo* io, uint32_t openMode, const Mp4Settings& settings);
    Mp4File(const Mp4File&) = delete;
    Mp4File& operator=(const Mp4File&) = delete;
    ~Mp4File();

    // Opens the path for binary reading; the descriptor, -1 on failure.
    int open();
    // Takes a descriptor that the caller opened (and will not close itself).
    void setDescriptor(int fd) noexcept { descriptor_ = fd; }
    int getDescriptor() const noexcept { return descriptor_; }
    bool isOpen() const noexcept { return descriptor_ >= 0; }
    // Releases the windows' buffers and closes the descriptor.
    void close();
    // Frees the windows' buffers; the next read allocates them again.
    void releaseBuffers();

    // The file size, measured on the first call (or with refresh); a failed measurement
    // keeps the previous value.
    int64_t getSize(bool refresh = false) {
        if (size_ != 0 && !refresh) return size_;
        return measureSize(refresh);
    }
    int64_t getPosition() const noexcept { return position_; }
    std::string getPath() const { return path_; }
    uint32_t getOpenMode() const noexcept { return openMode_; }

    // origin 0 from the position, 1 from the start, 2 from the end; the new position,
    // clamped to [0, size], or -1 (closed, size 0, bad origin) with the position unchanged.
    int64_t seek(int64_t offset, int origin);
    // Reads at the position, which advances. Nothing (0) at or past the end or while closed.
    // Throws StreamParseError 17 for more than kLongestRead bytes, 5 for a short read.
    int64_t read(void* buffer, int64_t length);
    // The next n (1 to 8) bytes, big-endian. Throws StreamParseError 5 when they are not all
    // there, 17 for n outside 1 to 8.
    uint64_t readUInt(int n);
    // Bytes read at the offset through the window of the kind; the position stays. 0 at or
    // past the end or while closed; a short count is the caller's to judge.
    uint32_t readAt(int kind, void* buffer, uint32_t length, int64_t offset);
    // Whether a short read prints its report on standard output (on by default). Turning it
    // off changes nothing else: the same results and errors.
    void setReadReports(bool on) noexcept { readReports_ = on; }

    AutoFileBuffer& videoWindow() noexcept { return video_; }
    AutoFileBuffer& audioWindow() noexcept { return audio_; }
    AutoFileBuffer& otherWindow() noexcept { return other_; }

private:
    int64_t measureSize(bool refresh);
    // The first window that holds the whole range, else the window of the kind.
    AutoFileBuffer& chooseWindow(int kind, int64_t offset, int64_t length) noexcept {
        if (video_.holds(offset, length)) return video_;
        if (audio_.holds(offset, length)) return audio_;
        if (other_.holds(offset, length)) return other_;
        if (kind == kMp4ReadAudio) return audio_;
        if (kind == kMp4ReadVideo) return video_;
        return other_;
    }

    std::string path_;
    IZymFileIo* io_;
    uint32_t openMode_;
    int descriptor_ = -1;
    int64_t position_ = 0;
    int64_t size_ = 0;
    bool readReports_ = true;
    AutoFileBuffer video_;
    AutoFileBuffer audio_;
    AutoFileBuffer other_;
};

} // namespace zym::mp4
