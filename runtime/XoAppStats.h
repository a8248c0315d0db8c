#pragma once
#include "core/XoAmfValue.h"
#include "core/XoDataArray.h"

#include <cstdint>

// Statistics records read from the named counters that server processes report, summed
// over processes and written back as data arrays. Entries are looked up ignoring case;
// an absent or mistyped entry reads as 0. 32-bit counters wrap when summed and are
// written as signed numbers; 64-bit counters are written as signed 64-bit numbers.

// Counters that no data array carries: they are only zeroed, copied and summed.
struct XoReservedStats {
    int64_t wide[2] = {0, 0};
    int32_t narrow[4] = {0, 0, 0, 0};

    void add(const XoReservedStats& other);
};

// Traffic and connection counters of an application, an instance or a virtual host.
class XoAppStats {
public:
    XoAppStats() { clear(); }

    XoAppStats& clear();
    // Reads every named counter; of the reserved block only the last two 32-bit counters
    // are zeroed, the rest is kept.
    XoAppStats& parse(const XoDataArray& data);
    XoAppStats& add(const XoAppStats& other);
    // 30 entries, from bytes_in to server_bytes_out, with "connected" in place of the
    // disconnect difference.
    XoDataArrayPtr serialize() const;

    int32_t bw_in, bw_out;
    int64_t bytes_in, bytes_out;
    int32_t msg_in, msg_out, msg_dropped;
    int32_t total_connects, total_disconnects, accepted, rejected;
    int32_t normal_connects, virtual_connects, group_connects, service_connects, service_requests,
        admin_connects, debug_connects;
    int32_t total_apps, total_instances_loaded, total_instances_unloaded;
    XoReservedStats reserved;
    int32_t swf_verification_attempts, swf_verification_exceptions, swf_verification_failures,
        swf_verification_unsupported_rejects, swf_verification_matches,
        swf_verification_remote_misses;
    int64_t server_bytes_in, server_bytes_out;
};

// One server process's statistics, or their sum with the list of the processes summed.
class XoCoreStats {
public:
    // Launch time now, counters 0, core id and pid -1, no process list.
    XoCoreStats();
    XoCoreStats(const XoCoreStats&) = delete;
    XoCoreStats& operator=(const XoCoreStats&) = delete;

    // Reads the counters, the launch time and the ids; the process list is dropped and the
    // reserved block kept.
    XoCoreStats& parse(const XoDataArray& data);
    // Folds one process record into this sum and lists the process under "cores".
    XoCoreStats& add(const XoCoreStats& process);
    // 31 entries; "cores" hands the process list over to the result.
    XoDataArrayPtr serialize();

    const XoDataArray* getCores() const noexcept { return cores.get(); }

    double launch_time;
    int32_t bw_in, bw_out;
    int64_t bytes_in, bytes_out;
    int32_t msg_in, msg_out, msg_dropped;
    int32_t total_connects, total_disconnects, accepted, rejected;
    int32_t normal_connects, virtual_connects, group_connects, service_connects, service_requests,
        admin_connects, debug_connects;
    int32_t total_instances_loaded, total_instances_unloaded;
    XoReservedStats reserved;
    int32_t swf_verification_attempts, swf_verification_exceptions, swf_verification_failures,
        swf_verification_unsupported_rejects, swf_verification_matches,
        swf_verification_remote_misses;
    int32_t core_id, core_pid;
    int64_t server_bytes_in, server_bytes_out;

private:
    XoDataArrayPtr cores;
};

// Counters of one message pool.
struct XoMsgCacheCounters {
    int32_t global_size = 0, thread_size = 0, size = 0, reused = 0, allocated = 0, released = 0,
            reallocated = 0, bulk_allocated = 0, bulk_released = 0, huge_allocated = 0,
            huge_released = 0;

    XoMsgCacheCounters& parse(const XoDataArray& data);
    XoMsgCacheCounters& add(const XoMsgCacheCounters& other);
    XoDataArrayPtr serialize() const;
};

// Message-pool statistics: four counters and the pool's units and bytes.
struct XoMsgCacheStats {
    int32_t allocated = 0, reused = 0, size = 0, thread_count = 0;
    XoMsgCacheCounters units, bytes;

    // "units" and "bytes" that are not objects read as zeros.
    XoMsgCacheStats& parse(const XoDataArray& data);
    XoMsgCacheStats& add(const XoMsgCacheStats& other);
    XoDataArrayPtr serialize() const;
};
