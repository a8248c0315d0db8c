#pragma once
#include "core/XoString.h"
#include "tools/assayer/FlvChecker.h"
#include "tools/assayer/FlvReader.h"

#include <cstdint>

// A file opened for reading as a checker source. The size is taken once at opening.
class FlvFileSource : public IFlvSource {
public:
    FlvFileSource() = default;
    FlvFileSource(const FlvFileSource&) = delete;
    FlvFileSource& operator=(const FlvFileSource&) = delete;
    ~FlvFileSource() override;

    // False when the file cannot be opened or is not a regular file.
    bool open(const XoString& path);
    void close();
    bool isOpen() const noexcept { return fd >= 0; }
    // Whether path names the open file itself (a link to it, for example).
    bool isSameFile(const XoString& path) const;

    int64_t size() const override { return fileSize; }
    int64_t readAt(int64_t offset, void* buffer, size_t count) override;

private:
    int fd = -1;
    int64_t fileSize = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
};

// The corrected copy as a file: created (or truncated) by open, written through, and
// either committed (flushed to the device and closed, every failure reported) or
// discarded (closed and removed).
class FlvFileSink : public IFlvSink {
public:
    FlvFileSink() = default;
    FlvFileSink(const FlvFileSink&) = delete;
    FlvFileSink& operator=(const FlvFileSink&) = delete;
    // Discards a file that was opened but not committed.
    ~FlvFileSink() override;

    bool open(const XoString& path);
    bool write(const void* data, size_t count) override;
    // True when every byte reached the file.
    bool commit();
    void discard();

private:
    int fd = -1;
    XoString path;
    bool failed = false;
};
