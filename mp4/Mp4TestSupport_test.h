/*
 * Gives tests a file service that reads from a byte vector, and helpers that build such bytes. A
 * test sets the public switches before the code under test runs, then checks the recorded reads
 * and the call counters. Writing, path lookups and directory calls fail with -1.
 */
#pragma once
#include "mp4/IZymFileIo.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zym::mp4::test {

// A file service over bytes in memory, with descriptor 7. Records every read; reads can be
// made to fail or to deliver fewer bytes than asked.
class MemoryFileIo : public IZymFileIo {
public:
    struct Read {
        int64_t offset;
        uint32_t count;
    };

    explicit MemoryFileIo(std::vector<uint8_t> bytes = {}) : bytes(std::move(bytes)) {}

    int open(const char* path, int, uint32_t, ZymFileStatus* status) override {
        if (!path) return -1;
        if (status) status->size = static_cast<int64_t>(bytes.size());
        ++opens;
        return kFd;
    }
    // Counted even for a wrong descriptor, so a test can spot a surplus close.
    int close(int fd, uint32_t) override {
        ++closes;
        return fd == kFd ? 0 : -1;
    }
    int64_t read(int fd, int64_t offset, void* buffer, uint32_t count) override {
        // A negative descriptor comes back as the result and is not recorded; reads that fail
        // below are.
        if (fd < 0) return fd;
        reads.push_back({offset, count});
        if (failReads || !buffer || offset < 0) return -1;
        if (offset >= static_cast<int64_t>(bytes.size())) return 0;
        // Cut at the end of the bytes: 4 asked at offset 8 of 10 deliver 2.
        uint32_t n = static_cast<uint32_t>(
            std::min<uint64_t>(count, bytes.size() - static_cast<uint64_t>(offset)));
        if (readLimit && n > readLimit) n = readLimit;
        std::memcpy(buffer, bytes.data() + offset, n);
        // Only the reported count grows; the buffer holds n bytes. At the end of the file the
        // result stays 0.
        return n + overReport;
    }
    int64_t write(int, int64_t, const void*, uint32_t) override { return -1; }
    int fstat(int fd, ZymFileStatus* status, uint32_t) override {
        // Counted before the failure checks, so failed calls are included.
        ++fstats;
        if (fd < 0) return fd;
        if (failStat) return -1;
        status->size = static_cast<int64_t>(bytes.size());
        return 0;
    }
    int stat(const char*, ZymFileStatus*, uint32_t) override { return -1; }
    int remove(const char*, uint32_t) override { return -1; }
    int makeDirectories(const char*) override { return -1; }
    int listDirectory(const XoString&, std::vector<XoString>&) override { return -1; }

    static constexpr int kFd = 7;
    std::vector<uint8_t> bytes;
    std::vector<Read> reads;
    bool failReads = false;
    bool failStat = false;
    uint32_t readLimit = 0;  // deliver at most this many bytes a read (0: no limit)
    uint32_t overReport = 0; // claim this many bytes more than delivered
    int opens = 0;
    int closes = 0;
    int fstats = 0;
};

// Bytes 0, 1, 2, ... (mod 256).
inline std::vector<uint8_t> countingBytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i);
    return v;
}

// Most significant byte first, as MP4 boxes store numbers: 0x01020304 appends 1, 2, 3, 4.
inline void putBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

inline void putBe64(std::vector<uint8_t>& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

} // namespace zym::mp4::test
