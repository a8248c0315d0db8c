/*
 * Parses, sums and serialises three kinds of server counters: application totals, per-process core
 * totals and message-cache figures. Each record follows the same path: parse replaces its values
 * from a named data array, add folds another record into it, and serialize appends the entries in
 * a fixed order. Templates hold the counter list that XoAppStats and XoCoreStats have in common.
 * XoCoreStats also tracks which processes were merged, so a record is used either as one parsed
 * process or as the target of add, and writing it hands over that process list.
 */
#include "runtime/XoAppStats.h"

#include "core/XoAssert.h"
#include "runtime/XoTimeValue.h"

#include <cmath>

namespace {

// Starting size, not a limit: even the message-cache counters write 11 entries.
constexpr int kArrayCapacity = 10;

// Sums in unsigned arithmetic: 32-bit counters wrap, 64-bit counters carry.
inline void sum32(int32_t& a, int32_t b) {
    // For example, 2147483647 plus 1 becomes -2147483648; plain signed addition would be undefined
    // there.
    a = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline void sum64(int64_t& a, int64_t b) {
    a = static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int32_t read32(const XoDataArray& d, const char* name) {
    // Counters above 2147483647 arrive as unsigned values and keep their bits in the signed field,
    // so 4294967295 is held as -1.
    return static_cast<int32_t>(d.getValue(name).toUInt());
}
inline int64_t read64(const XoDataArray& d, const char* name) {
    return d.getValue(name).toInt64();
}

// Appends one entry at the index equal to the current count.
inline void put(XoDataArray& a, const char* name, const XoAmfValue& value) {
    a.setValue(static_cast<unsigned>(a.count()), XoUtf8String(name), value);
}
inline void put32(XoDataArray& a, const char* name, int32_t v) {
    put(a, name, XoAmfValue(v));
}
inline void put64(XoDataArray& a, const char* name, int64_t v) {
    // Written as a double, which is exact for integers only up to 2^53 (9007199254740992); beyond
    // that the value may be rounded.
    put(a, name, XoAmfValue(static_cast<double>(v)));
}
inline void putObject(XoDataArray& a, const char* name, XoDataArray* object) {
    put(a, name, XoAmfValue(object, XoAmfValue::kObject));
}

// The counters that XoAppStats and XoCoreStats share, read and summed alike.
template <class R> void parseShared(R& r, const XoDataArray& d) {
    // Plain assignment, so parsing into a used record replaces its shared counters instead of
    // adding to them. The fields are listed by hand here, in addShared and in the serialisers: a
    // new counter left out of one of them is lost at that stage without an error.
    r.bw_in = read32(d, "bw_in");
    r.bw_out = read32(d, "bw_out");
    r.bytes_in = read64(d, "bytes_in");
    r.bytes_out = read64(d, "bytes_out");
    r.msg_in = read32(d, "msg_in");
    r.msg_out = read32(d, "msg_out");
    r.msg_dropped = read32(d, "msg_dropped");
    r.total_connects = read32(d, "total_connects");
    r.total_disconnects = read32(d, "total_disconnects");
    r.accepted = read32(d, "accepted");
    r.rejected = read32(d, "rejected");
    r.normal_connects = read32(d, "normal_connects");
    r.virtual_connects = read32(d, "virtual_connects");
    r.group_connects = read32(d, "group_connects");
    r.service_connects = read32(d, "service_connects");
    r.service_requests = read32(d, "service_requests");
    r.admin_connects = read32(d, "admin_connects");
    r.debug_connects = read32(d, "debug_connects");
    r.total_instances_loaded = read32(d, "total_instances_loaded");
    r.total_instances_unloaded = read32(d, "total_instances_unloaded");
    r.swf_verification_attempts = read32(d, "swf_verification_attempts");
    r.swf_verification_exceptions = read32(d, "swf_verification_exceptions");
    r.swf_verification_failures = read32(d, "swf_verification_failures");
    r.swf_verification_unsupported_rejects = read32(d, "swf_verification_unsupported_rejects");
    r.swf_verification_matches = read32(d, "swf_verification_matches");
    r.swf_verification_remote_misses = read32(d, "swf_verification_remote_misses");
    r.server_bytes_in = read64(d, "server_bytes_in");
    r.server_bytes_out = read64(d, "server_bytes_out");
}

// Bandwidths are summed like the other counters, so a merged record gives the combined rate. The
// choice of sum32 or sum64 must match the field's width: byte totals need the carry, since two
// processes at 4294967295 bytes add up to 8589934590.
template <class R> void addShared(R& r, const R& o) {
    sum32(r.bw_in, o.bw_in);
    sum32(r.bw_out, o.bw_out);
    sum64(r.bytes_in, o.bytes_in);
    sum64(r.bytes_out, o.bytes_out);
    sum32(r.msg_in, o.msg_in);
    sum32(r.msg_out, o.msg_out);
    sum32(r.msg_dropped, o.msg_dropped);
    sum32(r.total_connects, o.total_connects);
    sum32(r.total_disconnects, o.total_disconnects);
    sum32(r.accepted, o.accepted);
    sum32(r.rejected, o.rejected);
    sum32(r.normal_connects, o.normal_connects);
    sum32(r.virtual_connects, o.virtual_connects);
    sum32(r.group_connects, o.group_connects);
    sum32(r.service_connects, o.service_connects);
    sum32(r.service_requests, o.service_requests);
    sum32(r.admin_connects, o.admin_connects);
    sum32(r.debug_connects, o.debug_connects);
    sum32(r.total_instances_loaded, o.total_instances_loaded);
    sum32(r.total_instances_unloaded, o.total_instances_unloaded);
    // Summed here although parseShared reads no entry for it.
    r.reserved.add(o.reserved);
    sum32(r.swf_verification_attempts, o.swf_verification_attempts);
    sum32(r.swf_verification_exceptions, o.swf_verification_exceptions);
    sum32(r.swf_verification_failures, o.swf_verification_failures);
    sum32(r.swf_verification_unsupported_rejects, o.swf_verification_unsupported_rejects);
    sum32(r.swf_verification_matches, o.swf_verification_matches);
    sum32(r.swf_verification_remote_misses, o.swf_verification_remote_misses);
    sum64(r.server_bytes_in, o.server_bytes_in);
    sum64(r.server_bytes_out, o.server_bytes_out);
}

// Both serialisers write these six entries as one block, so they share names and order in the two
// outputs.
template <class R> void putSwf(XoDataArray& a, const R& r) {
    put32(a, "swf_verification_attempts", r.swf_verification_attempts);
    put32(a, "swf_verification_exceptions", r.swf_verification_exceptions);
    put32(a, "swf_verification_failures", r.swf_verification_failures);
    put32(a, "swf_verification_unsupported_rejects", r.swf_verification_unsupported_rejects);
    put32(a, "swf_verification_matches", r.swf_verification_matches);
    put32(a, "swf_verification_remote_misses", r.swf_verification_remote_misses);
}

// Subtracts modulo 2^32, so the difference stays right after a counter has wrapped. With
// 2147483648 connects, held as -2147483648, and 2147483647 disconnects the result is still 1.
inline int32_t connected(int32_t connects, int32_t disconnects) {
    return static_cast<int32_t>(static_cast<uint32_t>(connects) -
                                static_cast<uint32_t>(disconnects));
}

} // namespace

// The wide values are summed in 64 bits and the narrow ones wrap at 32 bits, as the named counters
// do.
void XoReservedStats::add(const XoReservedStats& other) {
    for (int i = 0; i < 2; ++i)
        sum64(wide[i], other.wide[i]);
    for (int i = 0; i < 4; ++i)
        sum32(narrow[i], other.narrow[i]);
}

// ---- XoAppStats ----

XoAppStats& XoAppStats::clear() {
    bw_in = bw_out = 0;
    bytes_in = bytes_out = 0;
    msg_in = msg_out = msg_dropped = 0;
    total_connects = total_disconnects = accepted = rejected = 0;
    normal_connects = virtual_connects = group_connects = service_connects = 0;
    service_requests = admin_connects = debug_connects = 0;
    total_apps = total_instances_loaded = total_instances_unloaded = 0;
    // Assigning a fresh record replaces both the wide and the narrow values in one step.
    reserved = XoReservedStats();
    swf_verification_attempts = swf_verification_exceptions = swf_verification_failures = 0;
    swf_verification_unsupported_rejects = swf_verification_matches = 0;
    swf_verification_remote_misses = 0;
    server_bytes_in = server_bytes_out = 0;
    return *this;
}

XoAppStats& XoAppStats::parse(const XoDataArray& data) {
    parseShared(*this, data);
    // Read outside the shared list, which has only the fields that XoCoreStats also has; add sums
    // it separately for the same reason.
    total_apps = read32(data, "total_apps");
    // These two slots are cleared on each parse, so a reused record brings no earlier sums from
    // them into a later add. The other reserved values are not touched.
    reserved.narrow[2] = 0;
    reserved.narrow[3] = 0;
    return *this;
}

// Returns this record, as clear and parse do, so calls can be chained.
XoAppStats& XoAppStats::add(const XoAppStats& other) {
    addShared(*this, other);
    sum32(total_apps, other.total_apps);
    return *this;
}

// The entry order here differs from that of XoCoreStats, so the common counters are written out in
// each method. The reserved values are summed by add but do not appear in the output.
XoDataArrayPtr XoAppStats::serialize() const {
    XoDataArrayPtr out(new XoDataArray(kArrayCapacity));
    XoDataArray& a = *out;
    put64(a, "bytes_in", bytes_in);
    put64(a, "bytes_out", bytes_out);
    put32(a, "bw_in", bw_in);
    put32(a, "bw_out", bw_out);
    put32(a, "msg_in", msg_in);
    put32(a, "msg_out", msg_out);
    put32(a, "msg_dropped", msg_dropped);
    put32(a, "total_connects", total_connects);
    put32(a, "total_disconnects", total_disconnects);
    // Derived at writing time and not stored: 5 connects and 3 disconnects give 2. Parsing ignores
    // this entry, and a merged record computes it from the summed counters.
    put32(a, "connected", connected(total_connects, total_disconnects));
    put32(a, "accepted", accepted);
    put32(a, "rejected", rejected);
    put32(a, "normal_connects", normal_connects);
    put32(a, "virtual_connects", virtual_connects);
    put32(a, "group_connects", group_connects);
    put32(a, "service_connects", service_connects);
    put32(a, "service_requests", service_requests);
    put32(a, "admin_connects", admin_connects);
    put32(a, "debug_connects", debug_connects);
    put32(a, "total_apps", total_apps);
    put32(a, "total_instances_loaded", total_instances_loaded);
    put32(a, "total_instances_unloaded", total_instances_unloaded);
    putSwf(a, *this);
    put64(a, "server_bytes_in", server_bytes_in);
    put64(a, "server_bytes_out", server_bytes_out);
    return out;
}

// ---- XoCoreStats ----

XoCoreStats::XoCoreStats() : launch_time(xoNow()) {
    bw_in = bw_out = 0;
    bytes_in = bytes_out = 0;
    msg_in = msg_out = msg_dropped = 0;
    total_connects = total_disconnects = accepted = rejected = 0;
    normal_connects = virtual_connects = group_connects = service_connects = 0;
    service_requests = admin_connects = debug_connects = 0;
    total_instances_loaded = total_instances_unloaded = 0;
    swf_verification_attempts = swf_verification_exceptions = swf_verification_failures = 0;
    swf_verification_unsupported_rejects = swf_verification_matches = 0;
    swf_verification_remote_misses = 0;
    // Both ids at -1 mark a record that stands for no single process, which add requires of its
    // target.
    core_id = core_pid = -1;
    server_bytes_in = server_bytes_out = 0;
}

// Makes this the record of one process, with that process's ids and launch time in place of the
// constructor's values. It then serves as the argument of add.
XoCoreStats& XoCoreStats::parse(const XoDataArray& data) {
    launch_time = data.getValue("launch_time").toDouble();
    parseShared(*this, data);
    core_id = data.getValue("core_id").toInt();
    core_pid = data.getValue("core_pid").toInt();
    // Drops a process list left from an earlier merge, as it does not belong to the parsed
    // process.
    cores = nullptr;
    return *this;
}

XoCoreStats& XoCoreStats::add(const XoCoreStats& process) {
    // The earliest launch wins: merging processes launched at 900 and 1000 leaves 900, whatever
    // the order of the calls.
    if (process.launch_time < launch_time) launch_time = process.launch_time;
    addShared(*this, process);
    // The target must be a merged record whose ids are still those of the constructor; a parsed
    // process normally holds ids of its own.
    XO_CHECK(core_id == -1 && core_pid == -1);

    // Room for exactly the two entries written below.
    XoDataArrayPtr entry(new XoDataArray(2));
    put32(*entry, "pid", process.core_pid);
    put32(*entry, "core_id", process.core_id);
    // The list is created by the first add, and again by the first add after serialize has handed
    // it over.
    if (!cores) cores = new XoDataArray(kArrayCapacity);
    // Taken before the append, so name and index agree: the first process is "0", the second "1".
    // The process id is inside the entry and is not its key.
    XoUtf8String name = XoUtf8String::fromInt(cores->count());
    cores->setValue(static_cast<unsigned>(cores->count()), name,
                    XoAmfValue(entry.get(), XoAmfValue::kObject));
    return *this;
}

// Not const, because writing the record also gives up its process list.
XoDataArrayPtr XoCoreStats::serialize() {
    XoDataArrayPtr out(new XoDataArray(kArrayCapacity));
    XoDataArray& a = *out;
    put(a, "launch_time", XoAmfValue(launch_time, 0));
    // Computed at the moment of writing and cut to a whole number, so 12.9 becomes 12. For a
    // merged record it counts from the earliest launch.
    put64(a, "up_time", static_cast<int64_t>(std::trunc(xoNow() - launch_time)));
    put32(a, "bw_in", bw_in);
    put32(a, "bw_out", bw_out);
    put64(a, "bytes_in", bytes_in);
    put64(a, "bytes_out", bytes_out);
    put32(a, "msg_in", msg_in);
    put32(a, "msg_out", msg_out);
    put32(a, "msg_dropped", msg_dropped);
    put32(a, "total_connects", total_connects);
    put32(a, "total_disconnects", total_disconnects);
    put32(a, "connected", connected(total_connects, total_disconnects));
    put32(a, "normal_connects", normal_connects);
    put32(a, "virtual_connects", virtual_connects);
    put32(a, "group_connects", group_connects);
    put32(a, "service_connects", service_connects);
    put32(a, "service_requests", service_requests);
    put32(a, "admin_connects", admin_connects);
    put32(a, "accepted", accepted);
    put32(a, "rejected", rejected);
    put32(a, "total_instances_loaded", total_instances_loaded);
    put32(a, "total_instances_unloaded", total_instances_unloaded);
    putSwf(a, *this);
    // An empty list stands in when nothing was merged, so readers find "cores" in every output.
    XoDataArrayPtr list = cores ? cores : XoDataArrayPtr(new XoDataArray(kArrayCapacity));
    // The counters stay but the list is gone: a second serialize without a new add repeats the
    // totals with an empty "cores". The local pointer keeps the list alive until it has been
    // entered below.
    cores = nullptr;
    putObject(a, "cores", list.get());
    put64(a, "server_bytes_in", server_bytes_in);
    put64(a, "server_bytes_out", server_bytes_out);
    return out;
}

// ---- XoMsgCacheCounters / XoMsgCacheStats ----

XoMsgCacheCounters& XoMsgCacheCounters::parse(const XoDataArray& d) {
    global_size = read32(d, "global_size");
    thread_size = read32(d, "thread_size");
    size = read32(d, "size");
    reused = read32(d, "reused");
    allocated = read32(d, "allocated");
    released = read32(d, "released");
    reallocated = read32(d, "reallocated");
    bulk_allocated = read32(d, "bulk_allocated");
    bulk_released = read32(d, "bulk_released");
    huge_allocated = read32(d, "huge_allocated");
    huge_released = read32(d, "huge_released");
    return *this;
}

// The sizes are added as well as the event counts, so the merged figures describe all processes
// together.
XoMsgCacheCounters& XoMsgCacheCounters::add(const XoMsgCacheCounters& o) {
    sum32(global_size, o.global_size);
    sum32(thread_size, o.thread_size);
    sum32(size, o.size);
    sum32(reused, o.reused);
    sum32(allocated, o.allocated);
    sum32(released, o.released);
    sum32(reallocated, o.reallocated);
    sum32(bulk_allocated, o.bulk_allocated);
    sum32(bulk_released, o.bulk_released);
    sum32(huge_allocated, o.huge_allocated);
    sum32(huge_released, o.huge_released);
    return *this;
}

XoDataArrayPtr XoMsgCacheCounters::serialize() const {
    XoDataArrayPtr out(new XoDataArray(kArrayCapacity));
    XoDataArray& a = *out;
    put32(a, "global_size", global_size);
    put32(a, "thread_size", thread_size);
    put32(a, "size", size);
    put32(a, "reused", reused);
    put32(a, "allocated", allocated);
    put32(a, "released", released);
    put32(a, "reallocated", reallocated);
    put32(a, "bulk_allocated", bulk_allocated);
    put32(a, "bulk_released", bulk_released);
    put32(a, "huge_allocated", huge_allocated);
    put32(a, "huge_released", huge_released);
    return out;
}

// The counters read first belong to the outer record; "allocated", "reused" and "size" occur again
// inside the nested records with values of their own, and neither level is computed from the
// other.
XoMsgCacheStats& XoMsgCacheStats::parse(const XoDataArray& d) {
    allocated = read32(d, "allocated");
    reused = read32(d, "reused");
    size = read32(d, "size");
    thread_count = read32(d, "thread_count");
    const XoAmfValue& u = d.getValue("units");
    const XoAmfValue& b = d.getValue("bytes");
    // Reset first, because a nested record that is missing is not parsed below and would otherwise
    // keep the figures of an earlier parse.
    units = XoMsgCacheCounters();
    bytes = XoMsgCacheCounters();
    // Only the object type is accepted; a value of another type, even an array, leaves the fresh
    // counters in place.
    if (u.getType() == XoAmfValue::kObject && u.getDataArray()) units.parse(*u.getDataArray());
    if (b.getType() == XoAmfValue::kObject && b.getDataArray()) bytes.parse(*b.getDataArray());
    return *this;
}

XoMsgCacheStats& XoMsgCacheStats::add(const XoMsgCacheStats& o) {
    sum32(allocated, o.allocated);
    sum32(reused, o.reused);
    sum32(size, o.size);
    sum32(thread_count, o.thread_count);
    // The nested records are summed field by field, units with units and bytes with bytes, so the
    // two measures never mix.
    units.add(o.units);
    bytes.add(o.bytes);
    return *this;
}

XoDataArrayPtr XoMsgCacheStats::serialize() const {
    XoDataArrayPtr out(new XoDataArray(kArrayCapacity));
    XoDataArray& a = *out;
    put32(a, "allocated", allocated);
    put32(a, "reused", reused);
    put32(a, "size", size);
    put32(a, "thread_count", thread_count);
    // putObject takes a raw pointer, so these locals own the nested arrays while they are entered.
    XoDataArrayPtr u = units.serialize();
    XoDataArrayPtr b = bytes.serialize();
    putObject(a, "units", u.get());
    putObject(a, "bytes", b.get());
    return out;
}
