/*
 * Turns per-process cache records into typed counters, merges them and writes them back as nested
 * data arrays. A SingleCoreFileCacheStats parses one reply, building object records that in turn
 * build segment records; MultiCoreFileCacheStats::addCore sums such a record into its totals and
 * keeps a copy of it. Serialising runs down the same tree, with the counters and the object list
 * written by base-class helpers that both variants share. Parsing goes by name while writing
 * appends, so the order of the put calls is the order of the output.
 */
#include "runtime/FileCacheStats.h"

#include "core/XoAmfValue.h"

namespace zym {
namespace {

// Starting size, not a limit: an object record writes 13 entries, or 14 with its segments.
constexpr int kArrayCapacity = 10;

inline int32_t read32(const XoDataArray& d, const char* name) {
    // The unsigned value is kept bit for bit in the signed counter, so 4294967295 is held as -1.
    return static_cast<int32_t>(d.getValue(name).toUInt());
}
inline int64_t read64(const XoDataArray& d, const char* name) {
    return d.getValue(name).toInt64();
}
inline void put(XoDataArray& a, const XoUtf8String& name, const XoAmfValue& value) {
    // An index equal to the count appends, so entries keep the order of the calls.
    a.setValue(static_cast<unsigned>(a.count()), name, value);
}
inline void put(XoDataArray& a, const char* name, const XoAmfValue& value) {
    put(a, XoUtf8String(name), value);
}
inline void put32(XoDataArray& a, const char* name, int32_t v) {
    put(a, name, XoAmfValue(v));
}
inline void put64(XoDataArray& a, const char* name, int64_t v) {
    // A double holds integers exactly only up to 2^53 (9007199254740992); larger counters may be
    // rounded.
    put(a, name, XoAmfValue(static_cast<double>(v)));
}
inline void sum32(int32_t& a, int32_t b) {
    // Unsigned addition wraps where signed overflow would be undefined: 2147483647 plus 1 becomes
    // -2147483648.
    a = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline void sum64(int64_t& a, int64_t b) {
    a = static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The container under a name when the value is an object or an array, else null.
const XoDataArray* listOf(const XoDataArray& d, const char* name) {
    const XoAmfValue& v = d.getValue(name);
    return XoAmfValue::isContainerType(v.getType()) ? v.getDataArray() : nullptr;
}

// Calls f for every member of a list that is itself an object or an array.
template <class F> void forEachRecord(const XoDataArray* list, F&& f) {
    // A missing list counts as empty, so callers can pass the result of listOf unchecked.
    if (!list) return;
    for (int i = 0; i < list->count(); ++i) {
        const XoAmfValue& v = list->getValue(static_cast<unsigned>(i));
        if (XoAmfValue::isContainerType(v.getType()) && v.getDataArray()) f(*v.getDataArray());
    }
}

void putObject(XoDataArray& a, const XoUtf8String& name, const XoDataArrayPtr& object) {
    put(a, name, XoAmfValue(object.get(), XoAmfValue::kObject));
}

} // namespace

FileCacheSegmentStats::FileCacheSegmentStats(const XoDataArray& d)
    : num_msgs(read32(d, "num_msgs")), bytes(read64(d, "bytes")), useCount(read32(d, "useCount")),
      hits(read32(d, "hits")) {}

XoDataArrayPtr FileCacheSegmentStats::serialize() const {
    XoDataArrayPtr out(new XoDataArray(kArrayCapacity));
    put32(*out, "num_msgs", num_msgs);
    put64(*out, "bytes", bytes);
    put32(*out, "useCount", useCount);
    put32(*out, "hits", hits);
    return out;
}

FileCacheObjectStats::FileCacheObjectStats(const XoDataArray& d, int32_t coreId) {
    // Core 0 and "clip.flv" give "0_clip.flv", which keeps the same name apart when several cores
    // report it. Serialising writes this full name, so parsing that output again would add a
    // second prefix.
    name = XoUtf8String::fromInt(coreId);
    name += "_";
    name += d.getValue("object_name").getString();
    num_segments = read32(d, "num_segments");
    num_segments_inuse = read32(d, "num_segments_inuse");
    hits = read32(d, "hits");
    misses = read32(d, "misses");
    useCount = read32(d, "useCount");
    released = read32(d, "released");
    recording = d.getValue("recording").getBool();
    bytes = read64(d, "bytes");
    bytes_inuse = read64(d, "bytes_inuse");
    overhead = read64(d, "overhead");
    num_kfs = read32(d, "num_kfs");
    kfbytes = read64(d, "kfbytes");
    // num_segments comes from its own entry and not from the length of this list, so the two can
    // differ.
    forEachRecord(listOf(d, "segments"),
                  [this](const XoDataArray& s) { segments.emplace_back(s); });
}

XoDataArrayPtr FileCacheObjectStats::serialize() const {
    XoDataArrayPtr out(new XoDataArray(kArrayCapacity));
    XoDataArray& a = *out;
    put(a, "object_name", XoAmfValue(name.c_str()));
    put32(a, "num_segments", num_segments);
    put32(a, "num_segments_inuse", num_segments_inuse);
    put32(a, "hits", hits);
    put32(a, "misses", misses);
    put32(a, "useCount", useCount);
    put32(a, "released", released);
    put(a, "recording", XoAmfValue(recording));
    put64(a, "bytes", bytes);
    put64(a, "bytes_inuse", bytes_inuse);
    put64(a, "overhead", overhead);
    put32(a, "num_kfs", num_kfs);
    put64(a, "kfbytes", kfbytes);
    if (!segments.empty()) {
        XoDataArrayPtr list(new XoDataArray(kArrayCapacity));
        // The count before each append names the entry, giving "0", "1" and so on.
        for (const FileCacheSegmentStats& s : segments)
            putObject(*list, XoUtf8String::fromInt(list->count()), s.serialize());
        putObject(a, XoUtf8String("segments"), list);
    }
    return out;
}

// Both serialisers call this first, so the totals and each process's entry begin with the same
// eight entries.
void FileCacheStats::writeCounters(XoDataArray& a) const {
    put32(a, "num_objs", num_objs);
    put32(a, "num_segments", num_segments);
    put32(a, "num_segments_inuse", num_segments_inuse);
    put32(a, "hits", hits);
    put32(a, "misses", misses);
    put64(a, "bytes", bytes);
    put64(a, "bytes_inuse", bytes_inuse);
    put32(a, "released", released);
}

void FileCacheStats::writeObjects(XoDataArray& a) const {
    if (objects.empty()) return;
    XoDataArrayPtr list(new XoDataArray(kArrayCapacity));
    for (const FileCacheObjectStats& o : objects)
        putObject(*list, XoUtf8String::fromInt(list->count()), o.serialize());
    putObject(a, XoUtf8String("objects"), list);
}

SingleCoreFileCacheStats::SingleCoreFileCacheStats(const XoDataArray& d) {
    num_objs = read32(d, "num_objs");
    num_segments = read32(d, "num_segments");
    num_segments_inuse = read32(d, "num_segments_inuse");
    hits = read32(d, "hits");
    misses = read32(d, "misses");
    bytes = read64(d, "bytes");
    bytes_inuse = read64(d, "bytes_inuse");
    released = read32(d, "released");
    // Must be set before the objects are read, since the lambda passes it on as their name prefix.
    core_id = d.getValue("core_id").toInt();
    forEachRecord(listOf(d, "objects"),
                  [this](const XoDataArray& o) { objects.emplace_back(o, core_id); });
}

XoDataArrayPtr SingleCoreFileCacheStats::serialize() const {
    XoDataArrayPtr out(new XoDataArray(kArrayCapacity));
    writeCounters(*out);
    if (core_id != -1) put32(*out, "core_id", core_id);
    writeObjects(*out);
    return out;
}

void MultiCoreFileCacheStats::addCore(int32_t pid, const SingleCoreFileCacheStats& process) {
    sum32(num_objs, process.num_objs);
    sum32(num_segments, process.num_segments);
    sum32(num_segments_inuse, process.num_segments_inuse);
    sum32(hits, process.hits);
    sum32(misses, process.misses);
    sum32(released, process.released);
    sum64(bytes, process.bytes);
    sum64(bytes_inuse, process.bytes_inuse);
    objects.insert(objects.end(), process.objects.begin(), process.objects.end());
    // Nothing looks for duplicates: a pid added twice is counted twice and gets two entries.
    cores.emplace_back(pid, process);
}

XoDataArrayPtr MultiCoreFileCacheStats::serialize() const {
    XoDataArrayPtr out(new XoDataArray(kArrayCapacity));
    writeCounters(*out);
    // Written even when no process was added, unlike "objects". Each object appears twice in the
    // output, once within its process's entry here and once in the merged list below.
    XoDataArrayPtr list(new XoDataArray(kArrayCapacity));
    for (const auto& [pid, process] : cores)
        putObject(*list, XoUtf8String::fromInt(pid), process.serialize());
    putObject(*out, XoUtf8String("cores"), list);
    writeObjects(*out);
    return out;
}

} // namespace zym
