/*
 * Keeps the counters of several server processes in one shared memory segment and adds them up.
 * Constructing an XoServerStats links an entry for the process at the head of a list, publish
 * copies new figures into that entry's record, and collect or collectCores walk the list and sum
 * the records. When an entry is removed, by its owner, by process id or because its process has
 * ended, its totals normally move into a server-wide record, so the sums outlive the process. The
 * segment holds byte offsets, which are turned into pointers through the heap and checked for null
 * before use. The last part turns a record into named arrays.
 */
#include "config/XoServerStats.h"

#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "platform/PlProcess.h"
#include "platform/PlThread.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoSystemInfo.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

// ---- XoServerStatsRecord ----

namespace {

// Summed 32-bit fields of the record addition, and those that only the full one adds.
constexpr uint32_t kSummed64[] = {XoServerStatsRecord::kBytesIn, XoServerStatsRecord::kBytesOut,
                                  XoServerStatsRecord::kServerBytesIn,
                                  XoServerStatsRecord::kServerBytesOut};

using xo_shm::ld;
using xo_shm::st;

} // namespace

// Puts the value together byte by byte, lowest first, so the result does not depend on the
// machine's byte order or on alignment: bytes 01 02 00 00 give 513. The offset must leave four
// bytes inside the record.
uint32_t XoServerStatsRecord::get32(uint32_t offset) const {
    const uint8_t* p = bytes + offset;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void XoServerStatsRecord::set32(uint32_t offset, uint32_t value) {
    uint8_t* p = bytes + offset;
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The low half lies first, the high half four bytes on, so eight bytes must remain after the
// offset.
uint64_t XoServerStatsRecord::get64(uint32_t offset) const {
    return static_cast<uint64_t>(get32(offset)) | static_cast<uint64_t>(get32(offset + 4)) << 32;
}

void XoServerStatsRecord::set64(uint32_t offset, uint64_t value) {
    set32(offset, static_cast<uint32_t>(value));
    set32(offset + 4, static_cast<uint32_t>(value >> 32));
}

// Fields not named here, such as launch time, memory usage, core count and the live byte, keep the
// value of the record added to. Sums wrap: 4294967295 + 2 gives 1.
void XoServerStatsRecord::add(const XoServerStatsRecord& other, bool full) {
    for (uint32_t f : {kMsgIn, kMsgOut, kMsgDropped})
        set32(f, get32(f) + other.get32(f));
    // Covers the 21 adjacent 32-bit fields from offset 32 to 112, rates and thread counts
    // included. A field placed in this range is summed without further change, so it must be 32
    // bits wide and make sense as a sum.
    for (uint32_t f = kReads; f <= kSwfVerificationRemoteMisses; f += 4)
        set32(f, get32(f) + other.get32(f));
    for (uint32_t f : kSummed64)
        set64(f, get64(f) + other.get64(f));
    if (full) {
        set32(kCpuUsage, get32(kCpuUsage) + other.get32(kCpuUsage));
        set32(kPhysicalMem, get32(kPhysicalMem) + other.get32(kPhysicalMem));
    }
}

// ---- XoServerStats ----

XoServerStats::XoServerStats(int32_t kind, const XoString& name)
    : heap(name, kHeaderSize, kSegmentSize, false), statsLock(name + u"__mtx"),
      ownPid(static_cast<int32_t>(plCurrentProcessId())), mutexPrefix(name + u"__mtx.") {
    // Held until the entry is linked, so that two processes starting together cannot both create
    // the server-wide record or overwrite each other's link in the header.
    XoProcessMutexGuard guard(statsLock);
    heap.open(name, kHeaderSize, kSegmentSize);
    header = static_cast<uint8_t*>(heap.getReserved());
    // Without a header the object stays unregistered; the other methods test header or entry and
    // return.
    if (!header) return;

    ensureWideRecord();

    // The name is the prefix and the process id: with the default segment name and process 41 it
    // is __MAV__serverstats__mtx.41. entryMutexName rebuilds this form and compares, so both
    // places must change together.
    XoString mutexName = mutexPrefix;
    mutexName += XoString::fromInt(ownPid);
    ownLock = std::make_unique<XoProcessMutex>(mutexName);

    const uint32_t nameUnits = static_cast<uint32_t>(mutexName.length());
    auto* block = static_cast<uint8_t*>(heap.allocate(kEntrySize));
    // Two bytes per UTF-16 unit and two for the terminator; the 26 units of the example name take
    // 54 bytes.
    auto* nameBlock = static_cast<uint8_t*>(heap.allocate(2 * nameUnits + 2));
    auto* record = static_cast<uint8_t*>(heap.allocate(XoServerStatsRecord::kSize));
    // All three blocks or none: a partial set is given back, so no entry is linked without its
    // name and record.
    if (!block || !nameBlock || !record) {
        heap.free(block);
        heap.free(nameBlock);
        heap.free(record);
        return;
    }
    const char16_t* units = mutexName.c_str();
    // Runs one step past the last unit to write the terminator, without which readMutexName
    // rejects the name.
    for (uint32_t i = 0; i <= nameUnits; ++i) {
        const char16_t u = i < nameUnits ? units[i] : 0;
        nameBlock[2 * i] = static_cast<uint8_t>(u);
        nameBlock[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    // The record can be summed by others before the first publish, so it must not hold old heap
    // contents.
    std::memset(record, 0, XoServerStatsRecord::kSize);

    st(block, kEntryMutexName, heap.toOffset(nameBlock));
    st(block, kEntryPid, static_cast<uint32_t>(ownPid));
    st(block, kEntryInUse, 1);
    st(block, kEntryKind, static_cast<uint32_t>(kind));
    st(block, kEntryZero, 0);
    st(block, kEntryRecordSize, XoServerStatsRecord::kSize);
    st(block, kEntryRecord, heap.toOffset(record));
    // The new entry takes over the old head before the header points to it. Linking comes last,
    // when all fields are filled, so the list does not lead to an unfinished entry.
    st(block, kEntryNext, ld(header, 4));
    st(header, 4, heap.toOffset(block));
    entry = block;
}

XoServerStats::~XoServerStats() {
    {
        XoProcessMutexGuard guard(statsLock);
        if (header) {
            // Removed by offset and not just by process id, so a second registration of the same
            // process keeps its own entry.
            if (entry) removeEntry(ownPid, heap.toOffset(entry));
            entry = nullptr;
            // An empty list means this was the last registration. The header field is cleared
            // along with the block, so that ensureWideRecord makes a new record instead of
            // following a stale offset.
            if (ld(header, 4) == 0) {
                heap.free(recordAt(ld(header, 0)));
                st(header, 0, 0);
            }
        }
        // Only now, since removeEntry uses this mutex while it copies the record. The block ends
        // before heap.close(), so the statistics mutex is released first.
        ownLock.reset();
    }
    heap.close();
}

// Null means a broken link, and callers end their walk on it.
uint8_t* XoServerStats::entryAt(uint32_t offset) const {
    return static_cast<uint8_t*>(heap.blockData(offset, kEntrySize));
}

uint8_t* XoServerStats::recordAt(uint32_t offset) const {
    return static_cast<uint8_t*>(heap.blockData(offset, XoServerStatsRecord::kSize));
}

uint8_t* XoServerStats::ensureWideRecord() {
    uint8_t* wide = recordAt(ld(header, 0));
    // Allocates only when the header holds 0. A non-zero offset that cannot be read is left as it
    // is and answers null.
    if (!wide && ld(header, 0) == 0) {
        wide = static_cast<uint8_t*>(heap.allocate(XoServerStatsRecord::kSize));
        if (wide) {
            std::memset(wide, 0, XoServerStatsRecord::kSize);
            st(header, 0, heap.toOffset(wide));
        }
    }
    return wide;
}

uint32_t XoServerStats::walkLimit() const {
    return heap.walkLimit(kEntrySize);
}

bool XoServerStats::readMutexName(uint32_t offset, XoString& out) const {
    const uint32_t size = heap.blockDataSize(offset);
    if (size < 2) return false;
    const uint8_t* p = heap.getBase() + offset;
    // Bounded by the block's real size and by 256 units plus a terminator, whichever is smaller: a
    // 54-byte block allows 27 units. A name with no terminator within the limit is refused, as is
    // an empty one.
    const uint32_t limit = std::min(size / 2, kMaxMutexName + 1);
    char16_t units[kMaxMutexName + 1];
    for (uint32_t i = 0; i < limit; ++i) {
        units[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
        if (units[i] == 0) {
            if (i == 0) return false;
            out = XoString(units, static_cast<int>(i));
            return true;
        }
    }
    return false;
}

// Out may have been filled even when the answer is false, so callers use it only after true.
bool XoServerStats::entryMutexName(const uint8_t* e, uint32_t entryOffset, XoString& out) {
    const int32_t pid = static_cast<int32_t>(ld(e, kEntryPid));
    XoString expected = mutexPrefix;
    expected += XoString::fromInt(pid);
    if (pid > 0 && readMutexName(ld(e, kEntryMutexName), out) && out == expected) return true;
    // The set remembers entries by offset, and insert tells whether this one is new. Once 64 are
    // remembered, further ones are refused without a report.
    if (reportedEntries.size() < kMaxReportedEntries && reportedEntries.insert(entryOffset).second)
        DiagnosticLogger::getLogger()->report(WarningMessage(zym::msgcat::kRuntime,
                                                             zym::msg::kStatsEntryMutexName,
                                                             XoString::fromInt(pid), expected));
    return false;
}

void XoServerStats::removeEndedProcesses() {
    struct Ended {
        uint32_t offset;
        int32_t pid;
    };
    // Gathered first and removed afterwards, because removeEntry relinks the list and frees blocks
    // that this walk would still be reading.
    std::vector<Ended> ended;
    XoShmWalk walk(walkLimit());
    for (uint32_t at = ld(header, 4); at != 0;) {
        const uint8_t* e = entryAt(at);
        if (!e || !walk.step(at)) break; // the walks that follow report it
        const int32_t pid = static_cast<int32_t>(ld(e, kEntryPid));
        int error = 0;
        // An id of zero or less cannot belong to a running process and is not probed. Otherwise
        // only a definite "gone" counts, so an entry stays when the probe gives any other state.
        if (pid != ownPid && (pid <= 0 || plProbeProcess(pid, error) == PlProcessState::gone))
            ended.push_back({at, pid});
        at = ld(e, kEntryNext);
    }
    for (const Ended& gone : ended) {
        // Looked up again, since the removals before it may have freed blocks.
        const uint8_t* e = entryAt(gone.offset);
        XoString name;
        const bool fits = e && entryMutexName(e, gone.offset, name);
        if (!removeEntry(gone.pid, gone.offset, fits)) continue;
        // A later entry may be given the same offset and must be able to cause its own report.
        reportedEntries.erase(gone.offset);
        if (fits)
            DiagnosticLogger::getLogger()->log(InformationMessage(zym::msgcat::kRuntime,
                                                                  zym::msg::kStatsEntryRemoved,
                                                                  XoString::fromInt(gone.pid)),
                                               1);
    }
}

template <typename Wanted, typename Visit>
void XoServerStats::forEachRecord(Wanted wanted, Visit visit) {
    XoShmWalk walk(walkLimit());
    for (uint32_t at = ld(header, 4); at != 0;) {
        const uint8_t* e = entryAt(at);
        if (!e || !walk.step(at)) {
            xoReportAssert(__FILE__, __LINE__);
            break;
        }
        // The next link is read before the visit, while "here" keeps this entry's own offset for
        // the name check.
        const uint32_t here = at;
        at = ld(e, kEntryNext);
        const int32_t kind = static_cast<int32_t>(ld(e, kEntryKind));
        // Decided before any mutex is opened, so entries of other kinds cost no locking.
        if (!wanted(kind)) continue;
        XoString mutexName;
        uint8_t* record = recordAt(ld(e, kEntryRecord));
        // The name is checked before the mutex is created from it; an entry that fails is skipped
        // and the walk goes on.
        if (!record || !entryMutexName(e, here, mutexName)) continue;
        XoProcessMutex processLock(mutexName);
        XoProcessMutexGuard recordGuard(processLock);
        visit(kind, record);
    }
}

void XoServerStats::collect(XoServerStatsRecord& out, int32_t& count) {
    XoProcessMutexGuard guard(statsLock);
    if (!header) return;
    // Must come before the sums: it moves the totals of ended processes into the server-wide
    // record, which is read next, so they are counted once and not lost.
    removeEndedProcesses();
    XoServerStatsRecord copy;
    if (const uint8_t* wide = recordAt(ld(header, 0))) {
        std::memcpy(copy.bytes, wide, XoServerStatsRecord::kSize);
        // removeEntry clears CPU and memory usage in the server-wide record but not this field, so
        // it still holds amounts of processes that are gone. Only the registered processes should
        // contribute here.
        copy.set32(XoServerStatsRecord::kPhysicalMem, 0);
        out.add(copy, true);
    }
    forEachRecord([](int32_t kind) { return kind == kKindCounted || kind == kKindSummed; },
                  [&](int32_t kind, const uint8_t* record) {
                      std::memcpy(copy.bytes, record, XoServerStatsRecord::kSize);
                      out.add(copy, true);
                      if (kind == kKindCounted) ++count;
                  });
}

void XoServerStats::collectCores(XoServerStatsRecord& out, int32_t& count, bool withServerWide) {
    XoProcessMutexGuard guard(statsLock);
    if (!header) return;
    // Unlike collect, this does not remove ended processes first, and it leaves physical memory in
    // the server-wide part.
    XoServerStatsRecord copy;
    if (withServerWide) {
        if (const uint8_t* wide = recordAt(ld(header, 0))) {
            std::memcpy(copy.bytes, wide, XoServerStatsRecord::kSize);
            out.add(copy, true);
        }
    }
    forEachRecord([](int32_t kind) { return kind == kKindCounted; },
                  [&](int32_t, const uint8_t* record) {
                      std::memcpy(copy.bytes, record, XoServerStatsRecord::kSize);
                      // The live byte is read from the copy made under the process mutex, so flag
                      // and figures belong together. The return skips just this record.
                      if (!copy.isLive()) return;
                      out.add(copy, true);
                      ++count;
                  });
}

void XoServerStats::publish(const XoServerStatsRecord& record) {
    // Compared with the last record passed in, not with the segment, so unchanged figures take no
    // lock. After a reset the shared record therefore stays zero until a different record is
    // published.
    if (record == lastPublished) return;
    lastPublished = record;
    if (!entry || !ownLock) return;
    // Readers hold this same mutex while they copy, so they do not see a half-written record.
    XoProcessMutexGuard guard(*ownLock);
    if (uint8_t* own = recordAt(ld(entry, kEntryRecord)))
        std::memcpy(own, record.bytes, XoServerStatsRecord::kSize);
}

void XoServerStats::reset() {
    XoProcessMutexGuard guard(statsLock);
    if (!header) return;
    if (uint8_t* wide = recordAt(ld(header, 0))) std::memset(wide, 0, XoServerStatsRecord::kSize);
    // Takes in all kinds, admin too. The live byte is zeroed as well, so collectCores passes over
    // a process until it publishes again.
    forEachRecord(
        [](int32_t) { return true; },
        [](int32_t, uint8_t* record) { std::memset(record, 0, XoServerStatsRecord::kSize); });
}

bool XoServerStats::removeProcess(int32_t pid) {
    XoProcessMutexGuard guard(statsLock);
    if (!header) return false;
    // Offset 0 selects by process id; it cannot be an entry, as 0 marks the end of the list.
    return removeEntry(pid, 0);
}

// Unlinks the first entry of pid (entryOffset 0) or the entry at entryOffset. Without fold
// (an entry whose mutex name does not fit) it is only unlinked: its record is not trusted
// and its blocks may be shared with other entries.
bool XoServerStats::removeEntry(int32_t pid, uint32_t entryOffset, bool fold) {
    XoShmWalk walk(walkLimit());
    uint8_t* previous = nullptr;
    uint8_t* found = nullptr;
    for (uint32_t at = ld(header, 4); at != 0;) {
        uint8_t* e = entryAt(at);
        if (!e || !walk.step(at)) {
            xoReportAssert(__FILE__, __LINE__);
            return false;
        }
        // A given offset decides alone; the id is compared only when the offset is 0.
        if (entryOffset != 0 ? at == entryOffset : static_cast<int32_t>(ld(e, kEntryPid)) == pid) {
            found = e;
            break;
        }
        previous = e;
        at = ld(e, kEntryNext);
    }
    if (!found) return false;
    // With no previous entry the removed one was the head, so the header's link changes instead.
    if (previous)
        st(previous, kEntryNext, ld(found, kEntryNext));
    else
        st(header, 4, ld(found, kEntryNext));
    if (!fold) return true;

    // Starts zeroed, so an unreadable record adds nothing to the totals.
    XoServerStatsRecord copy;
    uint8_t* record = recordAt(ld(found, kEntryRecord));
    const uint32_t nameOffset = ld(found, kEntryMutexName);
    if (record) {
        // Copied under the record's lock: this process's own, else the one the entry names;
        // an entry whose name does not read is copied as it is.
        XoProcessMutex* recordLock = found == entry ? ownLock.get() : nullptr;
        // Declared before the guard so that it is destroyed after it: the mutex must outlive the
        // lock held on it.
        std::optional<XoProcessMutex> namedLock;
        XoString mutexName;
        if (!recordLock && entryMutexName(found, heap.toOffset(found), mutexName))
            recordLock = &namedLock.emplace(mutexName);
        std::optional<XoProcessMutexGuard> recordGuard;
        if (recordLock) recordGuard.emplace(*recordLock);
        std::memcpy(copy.bytes, record, XoServerStatsRecord::kSize);
    }
    // Closes the connections still open: 10 connects and 7 disconnects become 10 and 10, so the
    // server-wide "connected" does not grow by 3 that nobody would ever close.
    copy.set32(XoServerStatsRecord::kTotalDisconnects,
               copy.get32(XoServerStatsRecord::kTotalConnects));
    for (uint32_t f : {XoServerStatsRecord::kNormalConnects, XoServerStatsRecord::kVirtualConnects,
                       XoServerStatsRecord::kGroupConnects, XoServerStatsRecord::kServiceConnects,
                       XoServerStatsRecord::kAdminConnects, XoServerStatsRecord::kDebugConnects})
        copy.set32(f, 0);

    uint8_t* wide = ensureWideRecord();
    if (wide) {
        XoServerStatsRecord sum;
        std::memcpy(sum.bytes, wide, XoServerStatsRecord::kSize);
        sum.add(copy, true);
        // These are momentary figures that mean nothing once a process has ended, so they are held
        // at zero while the running totals stay.
        for (uint32_t f : {XoServerStatsRecord::kBwIn, XoServerStatsRecord::kBwOut,
                           XoServerStatsRecord::kWorkingThreads, XoServerStatsRecord::kTotalThreads,
                           XoServerStatsRecord::kCpuUsage, XoServerStatsRecord::kMemoryUsage})
            sum.set32(f, 0);
        std::memcpy(wide, sum.bytes, XoServerStatsRecord::kSize);
    }

    // The blocks go last, after the record has been copied and its mutex released.
    if (nameOffset != 0) heap.free(heap.blockData(nameOffset, 2));
    heap.free(record);
    heap.free(found);
    // This may be the object's own entry, for instance through removeProcess with its own id;
    // clearing it makes publish do nothing and keeps the destructor from removing it twice.
    if (found == entry) entry = nullptr;
    return true;
}

// ---- Named arrays ----

XoDataArray* XoServerStats::serverStatsToArray(const XoServerStatsRecord& r) {
    using R = XoServerStatsRecord;
    auto* a = new XoDataArray(10);
    auto u32 = [&](const char* key, uint32_t field) {
        a->append(key, XoAmfValue(static_cast<double>(r.get32(field))));
    };
    // Read as signed, so a value with the top bit set appears negative. A double holds whole
    // numbers exactly up to 2^53.
    auto s64 = [&](const char* key, uint32_t field) {
        a->append(key, XoAmfValue(static_cast<double>(static_cast<int64_t>(r.get64(field)))));
    };
    u32("msg_in", R::kMsgIn);
    u32("msg_out", R::kMsgOut);
    u32("msg_dropped", R::kMsgDropped);
    s64("bytes_in", R::kBytesIn);
    s64("bytes_out", R::kBytesOut);
    u32("reads", R::kReads);
    u32("writes", R::kWrites);
    u32("bw_in", R::kBwIn);
    u32("bw_out", R::kBwOut);
    u32("total_connects", R::kTotalConnects);
    u32("total_disconnects", R::kTotalDisconnects);
    // Subtracted in 32 bits, which stays right after the connect total has wrapped: 2 - 4294967295
    // gives 3.
    a->append("connected", XoAmfValue(static_cast<double>(r.get32(R::kTotalConnects) -
                                                          r.get32(R::kTotalDisconnects))));
    u32("normal_connects", R::kNormalConnects);
    u32("virtual_connects", R::kVirtualConnects);
    u32("group_connects", R::kGroupConnects);
    u32("service_connects", R::kServiceConnects);
    u32("service_requests", R::kServiceRequests);
    u32("admin_connects", R::kAdminConnects);
    u32("debug_connects", R::kDebugConnects);
    u32("total_threads", R::kTotalThreads);
    u32("working_threads", R::kWorkingThreads);
    u32("swf_verification_attempts", R::kSwfVerificationAttempts);
    u32("swf_verification_exceptions", R::kSwfVerificationExceptions);
    u32("swf_verification_failures", R::kSwfVerificationFailures);
    u32("swf_verification_unsupported_rejects", R::kSwfVerificationUnsupportedRejects);
    u32("swf_verification_matches", R::kSwfVerificationMatches);
    u32("swf_verification_remote_misses", R::kSwfVerificationRemoteMisses);
    s64("server_bytes_in", R::kServerBytesIn);
    s64("server_bytes_out", R::kServerBytesOut);
    return a;
}

// Supplies the real processor count and clock; the other overload takes both as arguments, so its
// result depends on nothing else.
XoDataArray* XoServerStats::serverInfoToArray(const XoServerStatsRecord& record) {
    return serverInfoToArray(record, XoSysUtil::getCPUCount(), xoNow());
}

XoDataArray* XoServerStats::serverInfoToArray(const XoServerStatsRecord& r, uint32_t cpus,
                                              double now) {
    using R = XoServerStatsRecord;
    auto* a = new XoDataArray(10);
    const double launch = static_cast<double>(static_cast<int64_t>(r.get64(R::kLaunchTime)));
    a->append("launchTime", XoAmfValue(launch, 0));
    a->append("uptime", XoAmfValue(std::trunc(now - launch)));
    a->append("cpus", XoAmfValue(static_cast<double>(cpus)));
    // The usage is a sum over processes and may exceed the machine: with 4 processors a sum of 450
    // is shown as 400. The product is 64 bits wide so that it cannot overflow.
    const uint64_t cap = 100ull * cpus;
    a->append("cpu_Usage",
              XoAmfValue(static_cast<double>(std::min<uint64_t>(r.get32(R::kCpuUsage), cap))));
    a->append("num_cores", XoAmfValue(static_cast<double>(r.get32(R::kNumCores))));
    a->append("memory_Usage", XoAmfValue(static_cast<double>(r.get32(R::kMemoryUsage))));
    a->append("physical_Mem", XoAmfValue(static_cast<double>(r.get32(R::kPhysicalMem))));
    a->append("io", XoAmfValue(serverStatsToArray(r), XoAmfValue::kObject));
    return a;
}
