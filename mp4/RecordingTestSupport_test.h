/*
 * Replaces the file service under CWriteStream with a byte vector and gathers its log lines, so
 * tests can inspect what was written. A test writes boxes to MemoryStream::stream, then calls
 * flushed(), which pushes pending data through MemoryWriteIo::write and returns the vector.
 * Setting `missing` or `limit` on the io member makes opening or writing fail.
 */
#pragma once
#include "mp4/CWriteStream.h"
#include "mp4/IZymFileIo.h"
#include "mp4/RecordingLog.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zym::mp4::test {

// A file service that writes into bytes in memory (descriptor 9). Writes can be made to
// fail from a given byte count on; every write is recorded.
class MemoryWriteIo : public IZymFileIo {
public:
    struct Write {
        int64_t offset;
        uint32_t count;
    };

    int open(const char* path, int, uint32_t, ZymFileStatus*) override {
        return path && !missing ? kFd : -1;
    }
    // Calls are counted even for a foreign descriptor, so a test can detect a double close.
    int close(int fd, uint32_t) override {
        ++closes;
        return fd == kFd ? 0 : -1;
    }
    int64_t read(int, int64_t offset, void* buffer, uint32_t count) override {
        // Reading at or past the end yields 0 rather than an error, and a read that crosses the
        // end is cut short.
        if (offset < 0 || static_cast<uint64_t>(offset) >= bytes.size()) return 0;
        const auto n = static_cast<uint32_t>(
            std::min<uint64_t>(count, bytes.size() - static_cast<uint64_t>(offset)));
        std::memcpy(buffer, bytes.data() + offset, n);
        return n;
    }
    int64_t write(int fd, int64_t offset, const void* data, uint32_t count) override {
        if (fd != kFd || offset < 0) return -1;
        // The request is recorded before the limit applies, so failed writes are listed too, with
        // the count that was asked for.
        writes.push_back({offset, count});
        uint64_t end = static_cast<uint64_t>(offset) + count;
        // A full device: bytes up to the limit land, the write reports failure.
        const bool full = end > limit;
        // With limit 100, a write of 20 bytes at 90 stores 90 to 99 and returns -1. If the offset
        // is already at or past the limit, nothing is copied.
        if (full) end = limit;
        if (end > static_cast<uint64_t>(offset)) {
            // Writing beyond the current end fills the gap with zeros.
            if (end > bytes.size()) bytes.resize(end);
            std::memcpy(bytes.data() + offset, data, end - static_cast<uint64_t>(offset));
        }
        return full ? -1 : count;
    }
    int fstat(int, ZymFileStatus* status, uint32_t) override {
        status->size = static_cast<int64_t>(bytes.size());
        return 0;
    }
    int stat(const char*, ZymFileStatus*, uint32_t) override { return -1; }
    int remove(const char*, uint32_t) override { return -1; }
    int makeDirectories(const char*) override { return -1; }
    int listDirectory(const XoString&, std::vector<XoString>&) override { return -1; }

    static constexpr int kFd = 9;
    std::vector<uint8_t> bytes;
    std::vector<Write> writes;
    uint64_t limit = UINT64_MAX;
    bool missing = false;
    int closes = 0;
};

class CapturedLog : public IRecordingLog {
public:
    struct Line {
        int level;
        std::string text;
    };
    void log(int level, const char* text) override { lines.push_back({level, text}); }
    std::vector<Line> lines;
};

// An open stream over a MemoryWriteIo.
struct MemoryStream {
    MemoryStream() : stream(&io, "memory.f4v", &log) { stream.open(); }
    // Everything written so far.
    const std::vector<uint8_t>& flushed() {
        // Data may still be held in the stream, so it is flushed before the bytes are read. The
        // result refers to the live vector, and later writes change it.
        stream.flush();
        return io.bytes;
    }
    // The stream receives pointers to io and log, so both are declared before it: they are built
    // first and destroyed last.
    MemoryWriteIo io;
    CapturedLog log;
    CWriteStream stream;
};

} // namespace zym::mp4::test
