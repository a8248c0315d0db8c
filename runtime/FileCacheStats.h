#pragma once
#include "core/XoDataArray.h"
#include "core/XoUtf8String.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// File-cache statistics that server processes report: per-process records read from a
// reply's data, merged over processes and written back as data arrays. Entries are read
// by name ignoring case; absent ones read as 0.
namespace zym {

struct FileCacheSegmentStats {
    int32_t num_msgs = 0;
    int64_t bytes = 0;
    int32_t useCount = 0;
    int32_t hits = 0;

    explicit FileCacheSegmentStats(const XoDataArray& data);
    XoDataArrayPtr serialize() const;
};

struct FileCacheObjectStats {
    // Reads one cached object; its name becomes "<core id>_<object_name>".
    FileCacheObjectStats(const XoDataArray& data, int32_t coreId);
    XoDataArrayPtr serialize() const;

    XoUtf8String name;
    int32_t hits = 0, misses = 0, useCount = 0, released = 0, num_kfs = 0;
    int64_t kfbytes = 0;
    bool recording = false;
    std::vector<FileCacheSegmentStats> segments;
    int32_t num_segments = 0, num_segments_inuse = 0;
    int64_t bytes = 0, bytes_inuse = 0, overhead = 0;
};

class FileCacheStats {
public:
    FileCacheStats() = default;
    FileCacheStats(const FileCacheStats&) = default;
    FileCacheStats& operator=(const FileCacheStats&) = delete;
    virtual ~FileCacheStats() = default;
    virtual XoDataArrayPtr serialize() const = 0;

    void writeCounters(XoDataArray& array) const;
    // Appends "objects" unless there are none.
    void writeObjects(XoDataArray& array) const;

    int32_t num_objs = 0, num_segments = 0, num_segments_inuse = 0, hits = 0, misses = 0;
    int64_t bytes = 0, bytes_inuse = 0;
    int32_t released = 0;
    std::vector<FileCacheObjectStats> objects;
};

class SingleCoreFileCacheStats : public FileCacheStats {
public:
    // Reads one process's reply data; values of "objects" that are not objects are skipped.
    explicit SingleCoreFileCacheStats(const XoDataArray& data);
    SingleCoreFileCacheStats(const SingleCoreFileCacheStats&) = default;
    // The counters, "core_id" unless it is -1, then the objects.
    XoDataArrayPtr serialize() const override;

    int32_t core_id = -1;
};

class MultiCoreFileCacheStats : public FileCacheStats {
public:
    // Sums the process's counters, appends copies of its objects and lists it under pid.
    void addCore(int32_t pid, const SingleCoreFileCacheStats& process);
    // The totals, "cores" keyed by process id, then every object of every process.
    XoDataArrayPtr serialize() const override;

    std::vector<std::pair<int32_t, SingleCoreFileCacheStats>> cores;
};

} // namespace zym
