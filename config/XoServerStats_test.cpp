/*
 * Runs the shared statistics segment through real processes and checks what a collector sees. The
 * fixture starts this same program again as helpers, whose settings travel in ZYM_CHILD_
 * environment variables; the helper test at the end registers, publishes a record built from a
 * seed and signals ready, and the parent then collects, ends the helper by signal or kill, and
 * collects again. Expected sums are recomputed from the seeds, so parent and helper must build
 * records with the same function. Other tests map the segment themselves and read or damage raw
 * bytes at fixed offsets, and the last group checks how a record turns into named arrays.
 */
#include "config/XoServerStats.h"

#include "core/XoAmfValue.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "platform/PlProcess.h"
#include "platform/PlShm.h"
#include "platform/PlSystem.h"
#include "platform/PlThread.h"
#include "runtime/XoProcessMutex.h"
#include "runtime/XoProcessTestSupport_test.h"
#include "runtime/XoProcessUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Work for the "load" helper mode; its return value becomes the exit status of the helper process.
extern "C" int xoServerConfigChildLoad(); // XoServerConfig_test.cpp

namespace {

using R = XoServerStatsRecord;

// An unset variable reads as an empty string, which is how the helper test tells an ordinary run
// from a helper run.
std::string env(const char* name) {
    const char* v = plGetEnv(name);
    return v ? v : "";
}

XoString text(const std::string& s) {
    return XoString(s.c_str());
}

// ---- The Part's record layout, written out independently of XoServerStatsRecord ----

struct Field {
    const char* key; // null: a field that never reaches the array
    uint32_t offset;
    // Width 0 marks the "connected" entry, which has no bytes of its own in the record and gets
    // its expected value separately.
    int width; // 4 or 8
};

// Every field of the record with its offset and width, in the order of the array.
const Field kArrayFields[] = {
    {"msg_in", 0, 4},
    {"msg_out", 4, 4},
    {"msg_dropped", 8, 4},
    {"bytes_in", 16, 8},
    {"bytes_out", 24, 8},
    {"reads", 32, 4},
    {"writes", 36, 4},
    {"bw_in", 76, 4},
    {"bw_out", 80, 4},
    {"total_connects", 40, 4},
    {"total_disconnects", 44, 4},
    {"connected", 0, 0}, // computed
    {"normal_connects", 48, 4},
    {"virtual_connects", 52, 4},
    {"group_connects", 56, 4},
    {"service_connects", 60, 4},
    {"service_requests", 64, 4},
    {"admin_connects", 68, 4},
    {"debug_connects", 72, 4},
    {"total_threads", 88, 4},
    {"working_threads", 84, 4},
    {"swf_verification_attempts", 92, 4},
    {"swf_verification_exceptions", 96, 4},
    {"swf_verification_failures", 100, 4},
    {"swf_verification_unsupported_rejects", 104, 4},
    {"swf_verification_matches", 108, 4},
    {"swf_verification_remote_misses", 112, 4},
    {"server_bytes_in", 120, 8},
    {"server_bytes_out", 128, 8},
};

// Writes the low byte first whatever the machine's byte order or the alignment of p: 0x11223344
// with width 4 becomes 44 33 22 11.
void putLE(uint8_t* p, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLE(const uint8_t* p, int width) {
    uint64_t v = 0;
    // Starts at the highest byte so that each shift makes room for the next lower one; 44 33 22 11
    // reads back as 0x11223344.
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// The record a helper process publishes for a seed: every field distinct.
R seeded(uint32_t seed) {
    R r;
    // Seed 2 puts 2040 at offset 40 and 2044 at 44, so a sum that picks the wrong field or misses
    // a process gives a different number.
    for (uint32_t f = 0; f < 152; f += 4)
        r.set32(f, seed * 1000 + f);
    // These four are 64 bits wide and replace the two words the loop left there. Seed 1 gives
    // 8589934608 at offset 16, which is above 32 bits, so a sum that drops the upper half shows.
    for (uint32_t f : {16u, 24u, 120u, 128u})
        r.set64(f, (static_cast<uint64_t>(seed) << 33) + f);
    // The loop stops before 152, so the rest of the record is set by hand: a 64-bit value here, a
    // 32-bit one at 160 and a single flag byte at 164.
    r.set64(152, 1700000000 + seed);
    r.set32(160, seed);
    r.bytes[164] = 1;
    return r;
}

// ---- Helper processes ----

class StatsTest : public ::testing::Test {
protected:
    // Shared objects are found by name across processes, so each test gets its own prefix to keep
    // its segment, mutexes and conditions apart from those of other tests.
    void SetUp() override { prefix = proctest::uniqueName("st"); }
    // Helpers that were killed cannot clean up after themselves, so whatever still carries the
    // prefix is removed here.
    void TearDown() override { proctest::removeLeftovers(prefix); }

    XoString name() const { return text(prefix); }
    std::string childName(int i, const char* what) const {
        return prefix + "_" + what + std::to_string(i);
    }

    // Starts a helper that registers with the kind, publishes seeded(seed) and reports
    // ready; mode "publish" then waits for its quit signal, "hold" holds its own mutex.
    int32_t start(int i, const std::string& mode, int kind, uint32_t seed) {
        // The child learns its base name, kind, seed and both condition names from these strings.
        // The names come from childName, for example the prefix followed by "_r1" for the ready
        // condition of helper 1, so waitReady and quit must be given the same number i.
        const int32_t pid = proctest::spawnChild(
            mode, {"ZYM_CHILD_BASE=" + prefix, "ZYM_CHILD_KIND=" + std::to_string(kind),
                   "ZYM_CHILD_SEED=" + std::to_string(seed), "ZYM_CHILD_READY=" + childName(i, "r"),
                   "ZYM_CHILD_QUIT=" + childName(i, "q")});
        // A failed start is recorded but does not end the test here; the ASSERT on waitReady in
        // the callers does that.
        EXPECT_GT(pid, 0);
        return pid;
    }
    bool waitReady(int i) {
        // This mutex exists just because a condition wait needs one. The helper signals without
        // taking it, and may do so before the wait begins, so the tests count on a signal being
        // kept until someone waits for it.
        XoProcessMutex m(text(childName(i, "m")));
        XoProcessCondition ready(text(childName(i, "r")));
        if (!m.lock()) return false;
        // The wait has a limit, so a helper that fails before it gets ready turns into a false
        // result and not into a test that hangs.
        const int woke = ready.wait(m, 60000);
        m.unlock();
        return woke == XoProcessCondition::kSignalled;
    }
    void quit(int i) {
        // Opens the condition by name; the helper created it before it signalled ready, so call
        // waitReady(i) first.
        XoProcessCondition q(text(childName(i, "q")));
        q.signal();
    }

    std::string prefix;
};

// Sum over seeds of a field, modulo its width.
uint64_t sumOf(const std::vector<uint32_t>& seeds, uint32_t offset, int width) {
    uint64_t s = 0;
    for (uint32_t seed : seeds) {
        // The seed's record is rebuilt here and read through getLE at a raw offset, so the
        // expected value does not depend on the getters of the record class.
        R r = seeded(seed);
        s += getLE(r.bytes + offset, width);
    }
    // A 4-byte field wraps at 2^32 in the segment, so the wide sum is cut down the same way.
    return width == 4 ? s & 0xFFFFFFFFu : s;
}

TEST_F(StatsTest, ChildProcessesPublishAndCollectSumsAndCountsAndFoldsThem) {
    XoServerStats admin(XoServerStats::kKindAdmin, name());
    admin.publish(seeded(9)); // kind 4: never summed
    const int32_t first = start(1, "publish", 2, 1);
    const int32_t second = start(2, "publish", 2, 2);
    const int32_t third = start(3, "publish", 3, 3);
    const int32_t fourth = start(4, "publish", 4, 4);
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(waitReady(i)) << i;

    R out;
    // Starts at 5 to show that collect adds to the caller's count: the two kind-2 helpers make it
    // 7, while kinds 3 and 4 add nothing.
    int32_t count = 5;
    admin.collect(out, count);
    EXPECT_EQ(count, 7);
    // Helper 3 is of kind 3 and helper 4 of kind 4, so seeds 1 to 3 are summed and seeds 4 and 9
    // are not. At offset 0 that is 1000 + 2000 + 3000 = 6000.
    const std::vector<uint32_t> summed = {1, 2, 3};
    for (uint32_t f : {0u, 4u, 8u})
        EXPECT_EQ(out.get32(f), sumOf(summed, f, 4)) << f;
    for (uint32_t f = 32; f <= 112; f += 4)
        EXPECT_EQ(out.get32(f), sumOf(summed, f, 4)) << f;
    for (uint32_t f : {16u, 24u, 120u, 128u})
        EXPECT_EQ(out.get64(f), sumOf(summed, f, 8)) << f;
    EXPECT_EQ(out.get32(136), sumOf(summed, 136, 4));
    EXPECT_EQ(out.get32(140), sumOf(summed, 140, 4));
    // The helpers publish nonzero values at these offsets, yet the collected record leaves them 0;
    // 152 and 156 are the two halves of one 64-bit field. The live flag, set in each helper's
    // record, is not carried over either.
    for (uint32_t f : {12u, 116u, 144u, 148u, 152u, 156u, 160u})
        EXPECT_EQ(out.get32(f), 0u) << f;
    EXPECT_FALSE(out.isLive());

    // collectCores: the live kind-2 processes only.
    R cores;
    int32_t coreCount = 0;
    admin.collectCores(cores, coreCount, false);
    // Kind 3 is left out here although collect sums it, so the count is 2 and the sum at offset 0
    // is 3000.
    EXPECT_EQ(coreCount, 2);
    EXPECT_EQ(cores.get32(0), sumOf({1, 2}, 0, 4));

    // The first process ends: its record is folded into the server-wide one.
    quit(1);
    // Waiting for the exit matters: a helper unregisters when its statistics object is destroyed,
    // so once it is gone its record has been folded.
    EXPECT_EQ(proctest::waitChild(first), 0);
    R after;
    count = 0;
    admin.collect(after, count);
    EXPECT_EQ(count, 1);
    const R one = seeded(1);
    // Still 6000: the 1000 of the first helper now comes from the server-wide record instead of
    // its own entry.
    EXPECT_EQ(after.get32(R::kMsgIn), out.get32(R::kMsgIn));
    EXPECT_EQ(after.get64(R::kBytesIn), out.get64(R::kBytesIn));
    EXPECT_EQ(after.get32(R::kTotalConnects), out.get32(R::kTotalConnects));
    // Its connections count as closed, its current figures as gone.
    EXPECT_EQ(after.get32(R::kTotalDisconnects),
              sumOf({2, 3}, 44, 4) + one.get32(R::kTotalConnects));
    // Current figures of the first helper are dropped on folding, so what remains is the sum over
    // seeds 2 and 3. Offset 64 is missing from the list on purpose: service requests are a running
    // total and are checked below.
    for (uint32_t f : {48u, 52u, 56u, 60u, 68u, 72u, 76u, 80u, 84u, 88u, 136u, 140u})
        EXPECT_EQ(after.get32(f), sumOf({2, 3}, f, 4)) << f;
    EXPECT_EQ(after.get32(R::kServiceRequests), out.get32(R::kServiceRequests));

    for (int i = 2; i <= 4; ++i)
        quit(i);
    EXPECT_EQ(proctest::waitChild(second), 0);
    EXPECT_EQ(proctest::waitChild(third), 0);
    EXPECT_EQ(proctest::waitChild(fourth), 0);
    R last;
    count = 0;
    admin.collect(last, count);
    // 1000 + 2000 + 3000 + 4000 = 10000, with the kind-4 helper now included. The 9000 published
    // by admin stays out, as admin is still registered.
    EXPECT_EQ(count, 0);
    // Every process that unregisters is folded, whatever its kind.
    EXPECT_EQ(last.get32(R::kMsgIn), sumOf({1, 2, 3, 4}, 0, 4));
    EXPECT_EQ(last.get32(R::kNormalConnects), 0u);
}

TEST_F(StatsTest, ProcessKilledWhileHoldingItsMutexDoesNotHangTheCollector) {
    // Shared ownership, here and for the result below, because the failure path detaches the
    // collector thread and returns; the thread may then go on using both after this function has
    // ended.
    auto admin = std::make_shared<XoServerStats>(XoServerStats::kKindAdmin, name());
    const int32_t child = start(1, "hold", 2, 5);
    ASSERT_TRUE(waitReady(1));

    struct Result {
        xotest::Gate done;
        R out;
        int32_t count = 0;
    };
    auto result = std::make_shared<Result>();
    std::thread collector([admin, result] {
        admin->collect(result->out, result->count);
        result->done.open();
    });
    // The record's mutex is held: collect waits for it.
    EXPECT_FALSE(result->done.wait(std::chrono::milliseconds(300)));
    // Killing the holder leaves the mutex locked by a process that no longer exists. The collector
    // has to get past that state and go on.
    EXPECT_TRUE(xoKillProcess(child));
    // 128 plus the signal number is how an end by signal is reported; 9 is SIGKILL, which gives
    // the process no chance to unregister.
    EXPECT_EQ(proctest::waitChild(child), 128 + 9);
    if (!result->done.wait(std::chrono::seconds(20))) {
        collector.detach();
        FAIL() << "collect still waits for the mutex of a killed process";
    }
    collector.join();
    // The collect that was already waiting still counts the dead process and reads its record, so
    // count is 1 and the value is 5000.
    EXPECT_EQ(result->count, 1);
    EXPECT_EQ(result->out.get32(R::kMsgIn), seeded(5).get32(R::kMsgIn));

    // The dead process's entry stays until it is removed (here) or the next collect sweeps
    // it.
    EXPECT_TRUE(admin->removeProcess(child));
    EXPECT_FALSE(admin->removeProcess(child));
    // After the removal the process no longer counts, but its 5000 is kept because removal folds
    // the record into the server-wide one.
    R out;
    int32_t count = 0;
    admin->collect(out, count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out.get32(R::kMsgIn), seeded(5).get32(R::kMsgIn));
}

TEST_F(StatsTest, SegmentOfDeadProcessesIsResetAndTheLastUserRemovesIt) {
    // The kill leaves a segment behind with an entry in it and no live user, which is the starting
    // point this test needs.
    const int32_t child = start(1, "publish", 2, 6);
    ASSERT_TRUE(waitReady(1));
    EXPECT_TRUE(xoKillProcess(child));
    EXPECT_EQ(proctest::waitChild(child), 128 + 9);
    {
        XoServerStats admin(XoServerStats::kKindAdmin, name());
        // The segment existed already, yet admin is its creator: with no live user left it is set
        // up afresh, so the values of seed 6 are gone and the collected record equals an empty
        // one.
        EXPECT_TRUE(admin.getSegment().isCreator());
        R out;
        int32_t count = 0;
        admin.collect(out, count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(out, R());
        EXPECT_EQ(proctest::objectMode(prefix + "_shm_mem"), 0600);
    }
    // The inner block has ended and admin with it. It was the last user, so the segment, its mutex
    // and the common mutex must no longer exist, which objectMode answers with -1.
    EXPECT_EQ(proctest::objectMode(prefix + "_shm_mem"), -1);
    EXPECT_EQ(proctest::objectMode(prefix + "_shm_mtx"), -1);
    EXPECT_EQ(proctest::objectMode(prefix + "__mtx"), -1);
}

// ---- The bytes in the segment, read at the Part's offsets through a mapping of its own ----

class SegmentReader {
public:
    explicit SegmentReader(const std::string& name) {
        // Maps the segment without going through the statistics class. The mapping must find an
        // existing segment, so a registered user has to be alive; callers check that with
        // joined().
        result = shm.open(name + "_shm_mem", 4096, 4096, nullptr, nullptr, nullptr);
        base = static_cast<uint8_t*>(shm.data());
    }
    bool joined() const { return result == PlShm::Result::joined; }
    uint32_t u32(uint32_t offset) const { return static_cast<uint32_t>(getLE(base + offset, 4)); }
    // The reserved area: the heap keeps its offset at 164.
    uint32_t header() const { return u32(164); }
    // Data bytes of the heap block whose data starts at offset: its 24-byte block header
    // holds the block size (header included) at 20.
    uint32_t blockBytes(uint32_t offset) const { return u32(offset - 24 + 20) - 24; }
    // Gives a writable pointer into the live segment, which the tests use to change bytes behind
    // the back of the statistics class.
    uint8_t* at(uint32_t offset) const { return base + offset; }

private:
    PlShm shm;
    PlShm::Result result;
    uint8_t* base = nullptr;
};

TEST_F(StatsTest, LayoutOfHeaderEntriesAndRecordsIsByteExact) {
    // The order of these two matters for the list walk below: core registers last and so stands
    // first.
    XoServerStats admin(XoServerStats::kKindAdmin, name());
    XoServerStats core(XoServerStats::kKindCounted, name());
    R record;
    record.set32(R::kMsgIn, 0x11223344);
    record.set64(R::kBytesIn, 0x0102030405060708ull);
    record.set32(R::kAdminConnects, 0xA1A2A3A4);
    record.set32(R::kDebugConnects, 0xB1B2B3B4);
    record.set64(R::kServerBytesOut, 0xF1F2F3F4F5F6F7F8ull);
    record.set32(R::kCpuUsage, 0x0000C0C1);
    // A negative value fills all eight bytes, FE followed by seven FF, so a write of the lower
    // half alone would show.
    record.set64(R::kLaunchTime, static_cast<uint64_t>(-2));
    record.set32(R::kNumCores, 8);
    record.bytes[R::kLive] = 1;
    core.publish(record);

    SegmentReader seg(prefix);
    ASSERT_TRUE(seg.joined());
    const uint32_t h = seg.header();
    EXPECT_EQ(h, 168u);
    // The header holds two offsets: the server-wide record first, then the first entry of the
    // process list. Links are offsets and not pointers because each process may map the segment at
    // a different address.
    const uint32_t wide = seg.u32(h);
    const uint32_t first = seg.u32(h + 4);
    ASSERT_NE(wide, 0u);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(seg.blockBytes(wide), 168u);

    const uint32_t pid = plCurrentProcessId();
    const std::string mutexName = prefix + "__mtx." + std::to_string(pid);
    // New entries go to the front: the kind-2 entry first, then the service's.
    const uint32_t expectedKinds[] = {2, 4};
    // Words of an entry as read below: kind at 4, process id at 12, offset of the mutex name at
    // 16, offset of the record at 40, record size at 44 and offset of the next entry at 48, where
    // 0 ends the list.
    uint32_t entry = first;
    for (uint32_t kind : expectedKinds) {
        SCOPED_TRACE(kind);
        ASSERT_NE(entry, 0u);
        EXPECT_EQ(seg.blockBytes(entry), 56u);
        EXPECT_EQ(seg.u32(entry + 0), 1u);
        EXPECT_EQ(seg.u32(entry + 4), kind);
        EXPECT_EQ(seg.u32(entry + 8), 0u);
        EXPECT_EQ(seg.u32(entry + 12), pid);
        EXPECT_EQ(seg.u32(entry + 44), 168u);
        // The mutex name: UTF-16LE with a terminating zero, in a block of 2n + 2 bytes.
        const uint32_t nameAt = seg.u32(entry + 16);
        ASSERT_NE(nameAt, 0u);
        // Block sizes are rounded up to a multiple of 4. A name of 20 characters needs 42 bytes
        // and gets (42 + 3) / 4 * 4 = 44.
        EXPECT_EQ(seg.blockBytes(nameAt), (2 * mutexName.size() + 2 + 3) / 4 * 4);
        std::vector<uint8_t> expectedName;
        for (char c : mutexName) {
            expectedName.push_back(static_cast<uint8_t>(c));
            expectedName.push_back(0);
        }
        expectedName.insert(expectedName.end(), {0, 0});
        EXPECT_EQ(std::vector<uint8_t>(seg.at(nameAt), seg.at(nameAt) + expectedName.size()),
                  expectedName);
        const uint32_t rec = seg.u32(entry + 40);
        ASSERT_NE(rec, 0u);
        EXPECT_EQ(seg.blockBytes(rec), 168u);
        if (kind == 2) {
            // Starts from zeros, so a stray byte in a gap or in a field that was not set makes the
            // comparison fail as well.
            std::vector<uint8_t> golden(168, 0);
            const uint8_t msgIn[] = {0x44, 0x33, 0x22, 0x11};
            const uint8_t bytesIn[] = {8, 7, 6, 5, 4, 3, 2, 1};
            const uint8_t admins[] = {0xA4, 0xA3, 0xA2, 0xA1};
            const uint8_t debugs[] = {0xB4, 0xB3, 0xB2, 0xB1};
            const uint8_t serverOut[] = {0xF8, 0xF7, 0xF6, 0xF5, 0xF4, 0xF3, 0xF2, 0xF1};
            const uint8_t cpu[] = {0xC1, 0xC0, 0, 0};
            const uint8_t launch[] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            std::memcpy(&golden[0], msgIn, 4);
            std::memcpy(&golden[16], bytesIn, 8);
            std::memcpy(&golden[68], admins, 4);
            std::memcpy(&golden[72], debugs, 4);
            std::memcpy(&golden[128], serverOut, 8);
            std::memcpy(&golden[136], cpu, 4);
            std::memcpy(&golden[152], launch, 8);
            golden[160] = 8;
            golden[164] = 1;
            EXPECT_EQ(std::vector<uint8_t>(seg.at(rec), seg.at(rec) + 168), golden);
        } else {
            // admin is registered but has not published, so its record must still be all zero.
            EXPECT_EQ(std::vector<uint8_t>(seg.at(rec), seg.at(rec) + 168),
                      std::vector<uint8_t>(168, 0));
        }
        entry = seg.u32(entry + 48);
    }
    EXPECT_EQ(entry, 0u);

    // Publishing the same record again writes nothing: a change made behind its back stays.
    const uint32_t coreRecord = seg.u32(first + 40);
    // The byte was 0x44, the low byte of the published value. Publishing the same record must
    // leave the 0x55 in place.
    seg.at(coreRecord)[0] = 0x55;
    core.publish(record);
    EXPECT_EQ(seg.at(coreRecord)[0], 0x55);
    // One changed field is enough to have the record written again, unchanged fields included, so
    // byte 0 returns to 0x44.
    record.set32(R::kMsgOut, 1);
    core.publish(record);
    EXPECT_EQ(seg.at(coreRecord)[0], 0x44);
    EXPECT_EQ(seg.at(coreRecord)[4], 1);
}

// The in-process cases: several registrations of this one process, newest at the front,
// so removeProcess of the own id takes the newest.
TEST_F(StatsTest, EdgeCases) {
    XoServerStats admin(XoServerStats::kKindAdmin, name());
    const int32_t self = static_cast<int32_t>(plCurrentProcessId());
    R out;
    // Starts at 3 and must stay 3, since the one counted registration is removed before collect
    // runs.
    int32_t count = 3;

    // A folded process: totals close its connections, the server-wide field 140 is left
    // out of collect.
    {
        XoServerStats core(XoServerStats::kKindCounted, name());
        R r;
        r.set32(R::kTotalConnects, 10);
        r.set32(R::kTotalDisconnects, 4);
        r.set32(R::kNormalConnects, 6);
        r.set32(R::kPhysicalMem, 77);
        r.set32(R::kCpuUsage, 50);
        r.set32(R::kBwIn, 9);
        core.publish(r);
        // No entry has this id, so nothing may be removed; the next call then still finds core at
        // the front.
        EXPECT_FALSE(admin.removeProcess(self + 1000000));
        EXPECT_TRUE(admin.removeProcess(self)); // the newest: core
    }
    admin.collect(out, count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(out.get32(R::kTotalConnects), 10u);
    // The process had 10 connects and 4 disconnects, so 6 were open. Folding closes them:
    // disconnects become 10 and the 6 normal connects drop to 0.
    EXPECT_EQ(out.get32(R::kTotalDisconnects), 10u);
    EXPECT_EQ(out.get32(R::kNormalConnects), 0u);
    EXPECT_EQ(out.get32(R::kPhysicalMem), 0u);
    EXPECT_EQ(out.get32(R::kCpuUsage), 0u);
    EXPECT_EQ(out.get32(R::kBwIn), 0u);
    {
        XoDataArrayPtr a(XoServerStats::serverStatsToArray(out));
        // Computed as connects minus disconnects, 10 - 10.
        EXPECT_EQ(a->getValue("connected").toDouble(), 0);
    }
    // With the server-wide record: field 140 counts in collectCores.
    R cores;
    int32_t coreCount = 0;
    // No process of kind 2 is left, so the 77 can come from nowhere but the server-wide record,
    // which the last argument brings in.
    admin.collectCores(cores, coreCount, true);
    EXPECT_EQ(coreCount, 0);
    EXPECT_EQ(cores.get32(R::kPhysicalMem), 77u);

    // Kind 3 is summed, not counted; kind 4 is neither.
    XoServerStats edge(XoServerStats::kKindSummed, name());
    XoServerStats other(XoServerStats::kKindAdmin, name());
    R r;
    r.set32(R::kMsgIn, 5);
    edge.publish(r);
    other.publish(r);
    admin.publish(r);
    // All three publish 5; a result of 5 shows that edge alone was summed. The 10 connects are
    // those folded earlier.
    out.clear();
    count = 0;
    admin.collect(out, count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out.get32(R::kMsgIn), 5u);
    EXPECT_EQ(out.get32(R::kTotalConnects), 10u);

    // After reset every record reads 0, registrations stay.
    admin.reset();
    out.clear();
    admin.collect(out, count);
    EXPECT_EQ(out, R());
    // A registration that survived the reset can publish again at once, and its values reach the
    // next collect.
    edge.publish(seeded(1));
    admin.collect(out, count);
    EXPECT_EQ(out.get32(R::kMsgIn), seeded(1).get32(R::kMsgIn));
}

TEST_F(StatsTest, FullHeapRefusesTheRegistrationAndBadLinksEndTheWalk) {
    XoServerStats admin(XoServerStats::kKindAdmin, name());
    {
        // Another user of the heap takes every block.
        XoShrMem heap(name(), XoServerStats::kHeaderSize, XoServerStats::kSegmentSize, true);
        // Running out of room is intended here, so the heap is told not to warn about it.
        heap.setWarnWhenFull(false);
        std::vector<void*> taken;
        // Takes blocks of each size until none is left, then halves the size, from 2^20 down to 4.
        // This also uses up the small gaps, so no room remains for an entry, a name or a record.
        for (uint32_t n = 1u << 20; n >= 4; n /= 2)
            while (void* p = heap.allocate(n))
                taken.push_back(p);
        {
            XoServerStats late(XoServerStats::kKindCounted, name());
            // Registration fails without an exception, and publish and collect must still be
            // callable afterwards with the failed one not counted.
            EXPECT_FALSE(late.isRegistered());
            late.publish(seeded(2));
            R out;
            int32_t count = 0;
            admin.collect(out, count);
            EXPECT_EQ(count, 0);
        }
        // The blocks have to go back before core registers below, since it allocates from the same
        // heap.
        for (void* p : taken)
            heap.free(p);
    }

    // An entry that links to itself, and one whose name is not a block.
    XoServerStats core(XoServerStats::kKindCounted, name());
    core.publish(seeded(3));
    SegmentReader seg(prefix);
    const uint32_t first = seg.u32(seg.header() + 4);
    const uint32_t next = seg.u32(first + 48);
    // Makes the first entry its own successor. A walk that trusted the link would not end; collect
    // has to stop, report the failed check and still have counted core at least once.
    putLE(seg.at(first + 48), first, 4);
    xotest::ReportCapture capture;
    R out;
    int32_t count = 0;
    admin.collect(out, count);
    EXPECT_GE(capture.count(zym::msg::kInternalCheckFailed), 1);
    EXPECT_GE(count, 1);

    // The link is mended before the name is damaged, so the second collect meets one fault at a
    // time.
    putLE(seg.at(first + 48), next, 4);
    const uint32_t nameAt = seg.u32(first + 16);
    putLE(seg.at(first + 16), 12345, 4);
    // With a name offset that is no heap block the entry is passed over, hence a count of 0.
    out.clear();
    count = 0;
    admin.collect(out, count);
    EXPECT_EQ(count, 0);
    // Put back so that the list is whole again when core and admin are destroyed.
    putLE(seg.at(first + 16), nameAt, 4);
}

// Points the entry of pid at a mutex name of the caller's making, as a process of the
// same user could; answers the entry's offset (0 when none has that pid).
uint32_t plantMutexName(const std::string& prefix, int32_t pid, const std::string& name) {
    // Joins the existing heap under the same name, so the name block comes from the same segment
    // in which the entry lives.
    XoShrMem heap(text(prefix), XoServerStats::kHeaderSize, XoServerStats::kSegmentSize, true);
    SegmentReader seg(prefix);
    for (uint32_t at = seg.u32(seg.header() + 4); at != 0; at = seg.u32(at + 48)) {
        if (static_cast<int32_t>(seg.u32(at + 12)) != pid) continue;
        // Two bytes for each character plus two for the terminating zero. Without room the entry
        // keeps its old name and the answer is 0 as well.
        auto* block = static_cast<uint8_t*>(heap.allocate(2 * name.size() + 2));
        if (!block) return 0;
        // Runs one step past the last character to write the terminator; each character is widened
        // to UTF-16LE by a zero high byte.
        for (size_t i = 0; i <= name.size(); ++i) {
            block[2 * i] = i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
            block[2 * i + 1] = 0;
        }
        putLE(seg.at(at + 16), heap.toOffset(block), 4);
        return at;
    }
    return 0;
}

// A process that ended without unregistering leaves at the next collect: folded as its own
// unregistration would have, its mutex object gone with it.
TEST_F(StatsTest, EntriesOfEndedProcessesLeaveAtTheNextCollect) {
    XoServerStats admin(XoServerStats::kKindAdmin, name());
    const int32_t ended = start(1, "publish", 2, 7);
    const int32_t alive = start(2, "publish", 2, 8);
    ASSERT_TRUE(waitReady(1));
    ASSERT_TRUE(waitReady(2));
    R before;
    int32_t count = 0;
    admin.collect(before, count);
    EXPECT_EQ(count, 2);
    // Process mutexes are named after the base and the process id, which lets the test look for
    // the mutex object before and after the sweep.
    const std::string mutexName = prefix + "__mtx." + std::to_string(ended);
    EXPECT_EQ(proctest::objectMode(mutexName), 0600);
    EXPECT_TRUE(xoKillProcess(ended));
    EXPECT_EQ(proctest::waitChild(ended), 128 + 9);

    // Capturing starts after the first collect and before the one that sweeps, and it keeps
    // counting until the end of the test.
    xotest::ReportCapture reports;
    R after;
    count = 0;
    admin.collect(after, count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(reports.count(zym::msg::kStatsEntryRemoved, std::to_string(ended)), 1);
    // Totals stay, as for a process that unregisters; its current figures leave.
    EXPECT_EQ(after.get64(R::kBytesIn), before.get64(R::kBytesIn));
    EXPECT_EQ(after.get32(R::kTotalConnects), before.get32(R::kTotalConnects));
    // 8044 from the live helper plus the 7040 connects of the ended one, now counted as closed,
    // gives 15084.
    EXPECT_EQ(after.get32(R::kTotalDisconnects),
              seeded(8).get32(R::kTotalDisconnects) + seeded(7).get32(R::kTotalConnects));
    for (uint32_t f : {R::kNormalConnects, R::kBwIn, R::kWorkingThreads, R::kCpuUsage})
        EXPECT_EQ(after.get32(f), seeded(8).get32(f)) << f;
    EXPECT_EQ(proctest::objectMode(mutexName), -1);
    EXPECT_FALSE(admin.removeProcess(ended));
    R again;
    admin.collect(again, count);
    // The capture is cumulative, so a count that is still 1 shows that the second collect found
    // nothing left to remove.
    EXPECT_EQ(reports.count(zym::msg::kStatsEntryRemoved), 1);
    quit(2);
    EXPECT_EQ(proctest::waitChild(alive), 0);
}

// An entry whose mutex name is not the form every process makes is skipped without
// opening that name (the segment's own name here, which no mutex can open) and reported
// once; when its process has ended it is unlinked without adding its record.
TEST_F(StatsTest, EntryWithAnotherMutexNameIsSkippedAndNeverOpened) {
    XoServerStats admin(XoServerStats::kKindAdmin, name());
    const int32_t planted = start(1, "publish", 2, 3);
    // Kind 3 is summed but not counted, so with the planted entry skipped the count must be 0
    // while the sum is still 4000.
    const int32_t honest = start(2, "publish", 3, 4);
    ASSERT_TRUE(waitReady(1));
    ASSERT_TRUE(waitReady(2));
    ASSERT_NE(plantMutexName(prefix, planted, prefix + "_shm_mem"), 0u);

    xotest::ReportCapture reports;
    R skipped;
    // Several rounds, because the report is due once for the entry and not once for each collect
    // that skips it.
    for (int round = 0; round < 3; ++round) {
        skipped.clear();
        int32_t count = 0;
        admin.collect(skipped, count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(skipped.get32(R::kMsgIn), seeded(4).get32(R::kMsgIn));
    }
    EXPECT_EQ(reports.count(zym::msg::kStatsEntryMutexName, std::to_string(planted)), 1);
    admin.reset(); // skips it as well
    skipped.clear();
    int32_t zeroed = 0;
    // Taken after the reset as the reference for the comparison below.
    admin.collect(skipped, zeroed);

    EXPECT_TRUE(xoKillProcess(planted));
    EXPECT_EQ(proctest::waitChild(planted), 128 + 9);
    R out;
    int32_t count = 0;
    admin.collect(out, count);
    // Had the record of the ended process been folded, its seed 3 would have added 3000 at offset
    // 0 and the two records would differ.
    EXPECT_EQ(out, skipped);
    // Already unlinked by the collect above, and without the report that goes with an ordinary
    // removal.
    EXPECT_FALSE(admin.removeProcess(planted));
    EXPECT_EQ(reports.count(zym::msg::kStatsEntryRemoved), 0);
    quit(2);
    EXPECT_EQ(proctest::waitChild(honest), 0);
}

// ---- The named arrays ----

TEST(ServerStatsArrays, StatsArrayHasThe29FieldsInOrder) {
    uint8_t raw[168];
    // Each byte differs from the others: the values run from 0x11 to 0xB8 without wrapping, so a
    // field read at the wrong offset gives a wrong number.
    for (uint32_t i = 0; i < 168; ++i)
        raw[i] = static_cast<uint8_t>(0x11 + i);
    // Sentinels where nothing is read.
    putLE(raw + 12, 0xDEAD0012u, 4);
    putLE(raw + 116, 0xDEAD0116u, 4);
    putLE(raw + 144, 0xDEAD0144u, 4);
    // 3 connects, 5 disconnects.
    putLE(raw + 40, 3, 4);
    putLE(raw + 44, 5, 4);
    // A 64-bit field with the top bit set reads as a signed number.
    putLE(raw + 128, 0xFFFFFFFFFFFFFFF0ull, 8);
    R record;
    std::memcpy(record.bytes, raw, 168);

    XoDataArrayPtr a(XoServerStats::serverStatsToArray(record));
    // The pointer takes over the reference the new array comes with; a count of 2 would mean that
    // the array is never freed.
    EXPECT_EQ(a->getRefCount(), 1);
    ASSERT_EQ(a->count(), 29);
    for (int i = 0; i < 29; ++i) {
        const Field& f = kArrayFields[i];
        SCOPED_TRACE(f.key);
        EXPECT_STREQ(a->getName(i).c_str(), f.key);
        const XoAmfValue& v = a->getValue(static_cast<unsigned>(i));
        EXPECT_EQ(v.getType(), XoAmfValue::kNumber);
        // Fields of 4 bytes are read as unsigned and those of 8 bytes as signed. The computed one
        // is 3 connects minus 5 disconnects, which wraps in 32 bits to 2^32 - 2 = 4294967294.
        double expected = 0;
        if (f.width == 4)
            expected = static_cast<double>(getLE(raw + f.offset, 4));
        else if (f.width == 8)
            expected = static_cast<double>(static_cast<int64_t>(getLE(raw + f.offset, 8)));
        else
            expected = 4294967294.0;
        EXPECT_EQ(v.toDouble(), expected);
        EXPECT_NE(v.toDouble(), static_cast<double>(0xDEAD0012u));
        EXPECT_NE(v.toDouble(), static_cast<double>(0xDEAD0116u));
        EXPECT_NE(v.toDouble(), static_cast<double>(0xDEAD0144u));
    }
    EXPECT_EQ(a->getValue("server_bytes_out").toDouble(), -16.0);
}

TEST(ServerStatsArrays, InfoArray) {
    struct Case {
        uint32_t cpus;
        uint32_t cpuField;
        double cpuUsage;
    };
    // CPU usage is capped at 100 for each processor: with 2 processors 1000 becomes 200, while 150
    // and the exact limit 200 pass unchanged; with 1 processor the largest field value becomes
    // 100.
    const Case cases[] = {{2, 1000, 200}, {2, 150, 150}, {2, 200, 200}, {1, 0xFFFFFFFF, 100}};
    for (const Case& c : cases) {
        R r;
        r.set32(R::kCpuUsage, c.cpuField);
        r.set32(R::kPhysicalMem, 4096);
        r.set32(R::kMemoryUsage, 37);
        r.set64(R::kLaunchTime, 1700000000);
        r.set32(R::kNumCores, 6);
        r.set32(R::kMsgIn, 12);
        // The time is passed in, which makes the uptime predictable: 1700000100.75 - 1700000000 is
        // 100.75, and the fraction is cut off to give 100.
        XoDataArrayPtr a(XoServerStats::serverInfoToArray(r, c.cpus, 1700000100.75));
        ASSERT_EQ(a->count(), 8);
        const char* keys[] = {"launchTime", "uptime",       "cpus",         "cpu_Usage",
                              "num_cores",  "memory_Usage", "physical_Mem", "io"};
        for (int i = 0; i < 8; ++i)
            EXPECT_STREQ(a->getName(i).c_str(), keys[i]);
        EXPECT_EQ(a->getValue(0u).getType(), XoAmfValue::kDate);
        // The record holds seconds, while the date value counts milliseconds.
        EXPECT_EQ(a->getValue(0u).getDate(), 1700000000.0 * 1000);
        EXPECT_EQ(a->getValue("uptime").toDouble(), 100);
        EXPECT_EQ(a->getValue("cpus").toDouble(), c.cpus);
        EXPECT_EQ(a->getValue("cpu_Usage").toDouble(), c.cpuUsage);
        EXPECT_EQ(a->getValue("num_cores").toDouble(), 6);
        EXPECT_EQ(a->getValue("memory_Usage").toDouble(), 37);
        EXPECT_EQ(a->getValue("physical_Mem").toDouble(), 4096);
        const XoAmfValue& io = a->getValue("io");
        EXPECT_EQ(io.getType(), XoAmfValue::kObject);
        // The nested object holds the full statistics array, so it has the same 29 fields.
        ASSERT_NE(io.getDataArray(), nullptr);
        EXPECT_EQ(io.getDataArray()->count(), 29);
        EXPECT_EQ(io.getDataArray()->getValue("msg_in").toDouble(), 12);
    }
    // The one-argument form takes the machine's processor count.
    R r;
    r.set32(R::kCpuUsage, 0xFFFFFFFF);
    XoDataArrayPtr a(XoServerStats::serverInfoToArray(r));
    EXPECT_EQ(a->getValue("cpu_Usage").toDouble(), 100.0 * a->getValue("cpus").toDouble());
    EXPECT_EQ(a->getValue("cpus").toDouble(), plProcessorCount());
}

} // namespace

// Plays the part that ZYM_CHILD_MODE names when this program runs as a helper process.
TEST(XoProcessChild, Run) {
    const std::string mode = env("ZYM_CHILD_MODE");
    // In an ordinary test run no mode is set and this test steps aside.
    if (mode.empty()) GTEST_SKIP() << "runs only as a helper process";
    // Leaves at once with the result as exit status, before any statistics object is made.
    if (mode == "load") std::_Exit(xoServerConfigChildLoad());
    const XoString base = text(env("ZYM_CHILD_BASE"));
    XoServerStats stats(std::atoi(env("ZYM_CHILD_KIND").c_str()), base);
    ASSERT_TRUE(stats.isRegistered());
    // Comes before the mutex is taken and before ready is signalled, so the record is complete
    // once the parent goes on.
    stats.publish(seeded(static_cast<uint32_t>(std::atoi(env("ZYM_CHILD_SEED").c_str()))));
    std::unique_ptr<XoProcessMutex> held;
    if (mode == "hold") {
        // Same name as the mutex that guards this process's record, so a collector that reaches
        // the entry has to wait.
        XoString own = base + u"__mtx.";
        own += XoString::fromInt(static_cast<int>(plCurrentProcessId()));
        held = std::make_unique<XoProcessMutex>(own);
        ASSERT_TRUE(held->lock());
    }
    // Both conditions are created before the ready signal, so the parent finds the quit condition
    // in place when it comes to signal it.
    XoProcessCondition ready(text(env("ZYM_CHILD_READY")));
    XoProcessCondition quit(text(env("ZYM_CHILD_QUIT")));
    XoProcessMutex waitLock(text(env("ZYM_CHILD_QUIT") + "_m"));
    ready.signal();
    if (mode == "hold") {
        // The parent is expected to kill the process during this sleep. If it does not, the helper
        // ends by itself with status 1, and _Exit skips the destructors, so it does not unregister
        // on this path either.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::_Exit(1);
    }
    ASSERT_TRUE(waitLock.lock());
    // After the quit signal the function returns normally and stats is destroyed, which
    // unregisters the process and folds its record.
    EXPECT_EQ(quit.wait(waitLock, 60000), XoProcessCondition::kSignalled);
    waitLock.unlock();
}
