#pragma once
#include "core/XoDataArray.h"
#include "core/XoString.h"
#include "runtime/XoProcessMutex.h"
#include "runtime/XoShrMem.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>

// One process's traffic and connection counters, byte for byte as kept in the statistics
// segment: 168 bytes, 32- and 64-bit fields little-endian at the offsets below.
struct XoServerStatsRecord {
    static constexpr uint32_t kSize = 168;

    static constexpr uint32_t kMsgIn = 0;
    static constexpr uint32_t kMsgOut = 4;
    static constexpr uint32_t kMsgDropped = 8;
    static constexpr uint32_t kBytesIn = 16;  // 64-bit
    static constexpr uint32_t kBytesOut = 24; // 64-bit
    static constexpr uint32_t kReads = 32;
    static constexpr uint32_t kWrites = 36;
    static constexpr uint32_t kTotalConnects = 40;
    static constexpr uint32_t kTotalDisconnects = 44;
    static constexpr uint32_t kNormalConnects = 48; // connections open now
    static constexpr uint32_t kVirtualConnects = 52;
    static constexpr uint32_t kGroupConnects = 56;
    static constexpr uint32_t kServiceConnects = 60;
    static constexpr uint32_t kServiceRequests = 64;
    static constexpr uint32_t kAdminConnects = 68;
    static constexpr uint32_t kDebugConnects = 72;
    static constexpr uint32_t kBwIn = 76;
    static constexpr uint32_t kBwOut = 80;
    static constexpr uint32_t kWorkingThreads = 84;
    static constexpr uint32_t kTotalThreads = 88;
    static constexpr uint32_t kSwfVerificationAttempts = 92;
    static constexpr uint32_t kSwfVerificationExceptions = 96;
    static constexpr uint32_t kSwfVerificationFailures = 100;
    static constexpr uint32_t kSwfVerificationUnsupportedRejects = 104;
    static constexpr uint32_t kSwfVerificationMatches = 108;
    static constexpr uint32_t kSwfVerificationRemoteMisses = 112;
    static constexpr uint32_t kServerBytesIn = 120;  // 64-bit
    static constexpr uint32_t kServerBytesOut = 128; // 64-bit
    static constexpr uint32_t kCpuUsage = 136;
    static constexpr uint32_t kPhysicalMem = 140;
    static constexpr uint32_t kMemoryUsage = 148;
    static constexpr uint32_t kLaunchTime = 152; // signed 64-bit, seconds since 1970
    static constexpr uint32_t kNumCores = 160;
    static constexpr uint32_t kLive = 164; // one byte: non-zero while the process publishes

    uint8_t bytes[kSize] = {};

    uint32_t get32(uint32_t offset) const;
    void set32(uint32_t offset, uint32_t value);
    uint64_t get64(uint32_t offset) const;
    void set64(uint32_t offset, uint64_t value);
    bool isLive() const { return bytes[kLive] != 0; }
    void clear() { std::memset(bytes, 0, kSize); }
    bool operator==(const XoServerStatsRecord& other) const {
        return std::memcmp(bytes, other.bytes, kSize) == 0;
    }

    // Adds the other record's summed fields, each modulo its width: the 32-bit fields at
    // 0, 4, 8 and 32 to 112, the 64-bit fields at 16, 24, 120 and 128; the full addition
    // also the 32-bit fields at 136 and 140.
    void add(const XoServerStatsRecord& other, bool full);
};

// This process's view of the server statistics segment that the server processes share:
// an XoShrMem heap of 2 MiB with an 8-byte header {server-wide record, first entry} and
// one 56-byte entry per registered process, each linking a record and the UTF-16 name of
// the process's own mutex. Links are byte offsets from the segment's base.
//
// Locks: the statistics mutex (segment name + "__mtx") guards the header, the entries and
// the server-wide record; each process's mutex (statistics mutex name + "." + pid) guards
// its record. The statistics mutex is taken first, then at most one process mutex; the
// heap's own lock inside the statistics mutex.
//
// The segment is shared with processes outside this program and read as hostile: every
// offset read from it must name an allocated block large enough, names are bounded, and
// list walks end at a loop or a bound.
class XoServerStats {
public:
    static constexpr const char16_t* kDefaultName = u"__MAV__serverstats";
    static constexpr uint32_t kSegmentSize = 0x200000;
    static constexpr uint32_t kHeaderSize = 8;
    static constexpr uint32_t kEntrySize = 56;
    // Entry fields.
    static constexpr uint32_t kEntryInUse = 0;
    static constexpr uint32_t kEntryKind = 4;
    static constexpr uint32_t kEntryZero = 8;
    static constexpr uint32_t kEntryPid = 12;
    static constexpr uint32_t kEntryMutexName = 16;
    static constexpr uint32_t kEntryRecord = 40;
    static constexpr uint32_t kEntryRecordSize = 44;
    static constexpr uint32_t kEntryNext = 48;
    // Process kinds: records of kinds 2 and 3 are summed, kind 2 is also counted.
    static constexpr int32_t kKindCounted = 2;
    static constexpr int32_t kKindSummed = 3;
    static constexpr int32_t kKindAdmin = 4;
    // Longest mutex name read from an entry, in UTF-16 units.
    static constexpr uint32_t kMaxMutexName = 256;
    // Entries with an unfitting name that are remembered as reported.
    static constexpr size_t kMaxReportedEntries = 64;

    // Registers the calling process with the kind in the segment of that name, creating
    // the segment when no live process has it. When the heap has no room the process is
    // left unregistered (isRegistered false; publish then does nothing).
    explicit XoServerStats(int32_t kind, const XoString& name = kDefaultName);
    // Unregisters this registration, folding its counters into the server-wide record;
    // the last registration frees the server-wide record.
    virtual ~XoServerStats();
    XoServerStats(const XoServerStats&) = delete;
    XoServerStats& operator=(const XoServerStats&) = delete;

    // Adds the server-wide record (its field 140 left out) and the records of every
    // process of kind 2 and 3 to out (full addition); count grows by one per process of
    // kind 2. First the entries of processes that have ended without unregistering are
    // removed, as their own unregistration would have: an entry whose mutex name fits is
    // folded into the server-wide record, one whose name does not is only unlinked.
    void collect(XoServerStatsRecord& out, int32_t& count);
    // Adds the records of the processes of kind 2 whose live flag is set (and, with
    // withServerWide, the whole server-wide record) to out; count grows by one for each.
    void collectCores(XoServerStatsRecord& out, int32_t& count, bool withServerWide);
    // Copies the record into this process's record, under its mutex, when it differs from
    // the one published last.
    void publish(const XoServerStatsRecord& record);
    // Zeroes the server-wide record and every process's record.
    void reset();
    // Unregisters the first entry of the process id: its record is folded into the
    // server-wide record (current connections closed, rates and usage figures dropped)
    // and its blocks are freed. False when no entry has that id.
    bool removeProcess(int32_t pid);

    bool isRegistered() const { return entry != nullptr; }
    const XoShrMem& getSegment() const { return heap; }

    // The 29 named counters of a record ("connected" is total connects minus total
    // disconnects), as a new array (reference count 0).
    static XoDataArray* serverStatsToArray(const XoServerStatsRecord& record);
    // launchTime, uptime, cpus, cpu_Usage (at most 100 per processor), num_cores,
    // memory_Usage, physical_Mem and io (serverStatsToArray) as a new array.
    static XoDataArray* serverInfoToArray(const XoServerStatsRecord& record);
    static XoDataArray* serverInfoToArray(const XoServerStatsRecord& record, uint32_t cpus,
                                          double now);

private:
    // With the statistics mutex held.
    bool removeEntry(int32_t pid, uint32_t entryOffset, bool fold = true);
    uint8_t* entryAt(uint32_t offset) const;
    uint8_t* recordAt(uint32_t offset) const;
    // The server-wide record, made (zeroed) when the header names none; null when the
    // header names an unreadable block or the heap is full.
    uint8_t* ensureWideRecord();
    bool readMutexName(uint32_t offset, XoString& out) const;
    // The entry's mutex name when it is the form every process makes: the statistics
    // mutex's name, "." and the entry's process id. Another name is reported (once per
    // entry) and answers false: it must never be opened.
    bool entryMutexName(const uint8_t* entry, uint32_t entryOffset, XoString& out);
    // With the statistics mutex held: removes the entries of processes that have ended.
    void removeEndedProcesses();
    uint32_t walkLimit() const;
    // Calls visit(kind, record) for each entry whose kind wanted accepts, under that
    // process's mutex; the walk ends at a bad link or after walkLimit entries.
    template <typename Wanted, typename Visit> void forEachRecord(Wanted wanted, Visit visit);

    XoShrMem heap;
    XoProcessMutex statsLock;
    uint8_t* header = nullptr;
    uint8_t* entry = nullptr;
    std::unique_ptr<XoProcessMutex> ownLock;
    XoServerStatsRecord lastPublished;
    int32_t ownPid = 0;
    // The statistics mutex's name and ".": the start of every process mutex's name.
    XoString mutexPrefix;
    // Entries whose mutex name did not fit, reported once each (bounded).
    std::set<uint32_t> reportedEntries;
};
