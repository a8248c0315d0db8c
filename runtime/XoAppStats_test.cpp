/*
 * Feeds named counters to the statistics records as data arrays, parses and sums them, then checks
 * the serialized result by entry name, order, type and value. Small helpers build the input arrays
 * and read the output, and two name lists fix the complete output order for application and
 * process records. The tests concentrate on the edges: absent or mistyped entries, 32-bit wrap
 * beside 64-bit carry, and the process list that leaves its sum when that sum is serialized.
 */
#include "runtime/XoAppStats.h"

#include "runtime/XoTimeValue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gathers the names by position, so a single vector comparison catches a missing, extra, renamed
// or moved entry.
std::vector<std::string> namesOf(const XoDataArray& a) {
    std::vector<std::string> out;
    for (int i = 0; i < a.count(); ++i)
        out.emplace_back(a.getName(unsigned(i)).c_str());
    return out;
}

// The type check does not stop the test: an entry of another type records a failure under its
// name, and its converted value is still returned for the caller's own comparison.
double numberOf(const XoDataArray& a, const char* name) {
    const XoAmfValue& v = a.getValue(name);
    EXPECT_EQ(v.getType(), XoAmfValue::kNumber) << name;
    return v.toDouble();
}

// Appends in the order listed and passes each name as written, which lets a test supply odd letter
// case or leave entries out.
XoDataArrayPtr arrayOf(std::initializer_list<std::pair<const char*, XoAmfValue>> entries) {
    XoDataArrayPtr a(new XoDataArray(10));
    for (const auto& [name, value] : entries)
        a->append(name, value);
    return a;
}

// The order matters as much as the names, since the vectors are compared element by element.
// "connected" is tenth, directly after the two counters it is computed from.
const std::vector<std::string> kAppOrder = {"bytes_in",
                                            "bytes_out",
                                            "bw_in",
                                            "bw_out",
                                            "msg_in",
                                            "msg_out",
                                            "msg_dropped",
                                            "total_connects",
                                            "total_disconnects",
                                            "connected",
                                            "accepted",
                                            "rejected",
                                            "normal_connects",
                                            "virtual_connects",
                                            "group_connects",
                                            "service_connects",
                                            "service_requests",
                                            "admin_connects",
                                            "debug_connects",
                                            "total_apps",
                                            "total_instances_loaded",
                                            "total_instances_unloaded",
                                            "swf_verification_attempts",
                                            "swf_verification_exceptions",
                                            "swf_verification_failures",
                                            "swf_verification_unsupported_rejects",
                                            "swf_verification_matches",
                                            "swf_verification_remote_misses",
                                            "server_bytes_in",
                                            "server_bytes_out"};

// This is not the application order with extras: the bandwidth entries precede the byte entries,
// "accepted" and "rejected" follow "admin_connects", and "cores" sits before the server byte
// counters. The fields debug_connects, core_id and core_pid have no entry of their own here.
const std::vector<std::string> kCoreOrder = {"launch_time",
                                             "up_time",
                                             "bw_in",
                                             "bw_out",
                                             "bytes_in",
                                             "bytes_out",
                                             "msg_in",
                                             "msg_out",
                                             "msg_dropped",
                                             "total_connects",
                                             "total_disconnects",
                                             "connected",
                                             "normal_connects",
                                             "virtual_connects",
                                             "group_connects",
                                             "service_connects",
                                             "service_requests",
                                             "admin_connects",
                                             "accepted",
                                             "rejected",
                                             "total_instances_loaded",
                                             "total_instances_unloaded",
                                             "swf_verification_attempts",
                                             "swf_verification_exceptions",
                                             "swf_verification_failures",
                                             "swf_verification_unsupported_rejects",
                                             "swf_verification_matches",
                                             "swf_verification_remote_misses",
                                             "cores",
                                             "server_bytes_in",
                                             "server_bytes_out"};

TEST(XoAppStats, SerializesThirtyEntriesInOrderWithSignedCounters) {
    XoAppStats s;
    // More disconnects than connects must give a negative difference, 5 - 7 = -2, not a huge
    // unsigned number.
    s.total_connects = 5;
    s.total_disconnects = 7;
    // As a signed 32-bit number this bit pattern is -2147483648; written as unsigned it would come
    // out as +2147483648.
    s.msg_in = static_cast<int32_t>(0x80000000u);
    // 2^40 is 1099511627776, too wide for 32 bits but held exactly by a double, so the test can
    // compare for equality.
    s.bytes_in = int64_t(1) << 40;
    s.server_bytes_out = -3;
    XoDataArrayPtr a = s.serialize();
    EXPECT_EQ(namesOf(*a), kAppOrder);
    EXPECT_EQ(numberOf(*a, "connected"), -2);
    EXPECT_EQ(numberOf(*a, "msg_in"), -2147483648.0);
    EXPECT_EQ(numberOf(*a, "bytes_in"), 1099511627776.0);
    EXPECT_EQ(numberOf(*a, "server_bytes_out"), -3);
}

TEST(XoAppStats, ParseReadsByNameIgnoringCaseAndMissingOrOddEntriesAsZero) {
    // One conversion per entry: an upper-case name still finds its counter, the text "77" becomes
    // 77, true becomes 1, and an object with a null array reads as 0.
    XoDataArrayPtr in =
        arrayOf({{"BYTES_IN", XoAmfValue(1234.0)},
                 {"msg_out", XoAmfValue("77")},
                 {"accepted", XoAmfValue(true)},
                 {"rejected", XoAmfValue(static_cast<XoDataArray*>(nullptr), XoAmfValue::kObject)},
                 {"total_apps", XoAmfValue(4294967295.0)}});
    XoAppStats s;
    // The input has no msg_in, so this 9 must be overwritten with 0; a parse that skipped absent
    // names would leave it behind.
    s.msg_in = 9;
    // narrow[0] belongs to the part that parse() keeps and narrow[3] to the part it zeroes, so
    // they end as 5 and 0.
    s.reserved.narrow[0] = 5;
    s.reserved.narrow[3] = 6;
    s.parse(*in);
    EXPECT_EQ(s.bytes_in, 1234);
    EXPECT_EQ(s.msg_out, 77);
    EXPECT_EQ(s.accepted, 1);
    EXPECT_EQ(s.rejected, 0);
    EXPECT_EQ(s.msg_in, 0);
    // 4294967295 is 2^32 - 1. Its low 32 bits are all ones, which read as -1 in a signed counter.
    EXPECT_EQ(s.total_apps, -1);
    EXPECT_EQ(s.reserved.narrow[0], 5);
    EXPECT_EQ(s.reserved.narrow[3], 0);
}

TEST(XoAppStats, SumsCarryInto64BitsAndWrap32Bits) {
    XoAppStats a, b;
    // The low half is full, so adding 1 must carry into the upper half and give 4294967296; a sum
    // made in 32 bits would give 0.
    a.bytes_in = 0xFFFFFFFF;
    b.bytes_in = 1;
    // INT32_MAX + 1 is expected to wrap to INT32_MIN. Signed overflow is undefined in C++, so
    // add() cannot rely on plain signed addition for this.
    a.msg_in = INT32_MAX;
    b.msg_in = 1;
    a.reserved.wide[1] = 0xFFFFFFFF;
    b.reserved.wide[1] = 1;
    a.add(b);
    EXPECT_EQ(a.bytes_in, int64_t(1) << 32);
    EXPECT_EQ(a.msg_in, INT32_MIN);
    EXPECT_EQ(a.reserved.wide[1], int64_t(1) << 32);
    // clear() resets the reserved block as well, whereas parse() keeps part of it.
    a.clear();
    EXPECT_EQ(a.bytes_in, 0);
    EXPECT_EQ(a.reserved.wide[1], 0);
}

TEST(XoCoreStats, EmptySumHasZeroCountersAndAnEmptyProcessList) {
    XoCoreStats sum;
    XoDataArrayPtr a = sum.serialize();
    EXPECT_EQ(namesOf(*a), kCoreOrder);
    EXPECT_EQ(a->getValue("launch_time").getType(), XoAmfValue::kDate);
    // The launch time is taken when the sum is constructed, so the up time is close to 0; the
    // bound of 2 leaves slack for a slow run.
    EXPECT_LE(numberOf(*a, "up_time"), 2);
    EXPECT_EQ(numberOf(*a, "bytes_in"), 0);
    const XoAmfValue& cores = a->getValue("cores");
    ASSERT_EQ(cores.getType(), XoAmfValue::kObject);
    // With no process added, "cores" is still an object with an empty array behind it. The
    // assertion is fatal because the next check dereferences the pointer.
    ASSERT_NE(cores.getDataArray(), nullptr);
    EXPECT_EQ(cores.getDataArray()->count(), 0);
}

TEST(XoCoreStats, AddListsProcessesInOrderAndKeepsTheEarliestLaunch) {
    XoCoreStats sum;
    const double now = xoNow();
    for (int i = 0; i < 3; ++i) {
        // The launch times lie 100, 110 and 120 before now, so the earliest comes last; keeping
        // the first or the latest one would fail the check below.
        XoDataArrayPtr in = arrayOf({{"launch_time", XoAmfValue(now - 100 - i * 10, 0)},
                                     {"core_pid", XoAmfValue(1000 + i)},
                                     {"core_id", XoAmfValue(i)},
                                     {"Bytes_Out", XoAmfValue(10.0)}});
        XoCoreStats process;
        process.parse(*in);
        EXPECT_EQ(process.core_pid, 1000 + i);
        sum.add(process);
    }
    // The sum keeps its own -1, because the ids of the added processes go into the list and not
    // into the sum.
    EXPECT_EQ(sum.core_pid, -1);
    // Three processes with 10 each make 30, which also shows that "Bytes_Out" was matched despite
    // its capitals.
    EXPECT_EQ(sum.bytes_out, 30);
    EXPECT_NEAR(sum.launch_time, now - 120, 0.01);

    XoDataArrayPtr a = sum.serialize();
    // This is a plain pointer into the array held by a, so a must stay alive for as long as it is
    // used.
    const XoDataArray* cores = a->getValue("cores").getDataArray();
    ASSERT_NE(cores, nullptr);
    ASSERT_EQ(cores->count(), 3);
    for (int i = 0; i < 3; ++i) {
        // The entries are named "0", "1" and "2", in the order in which the processes were added.
        EXPECT_EQ(std::string(cores->getName(unsigned(i)).c_str()), std::to_string(i));
        const XoDataArray* entry = cores->getValue(unsigned(i)).getDataArray();
        ASSERT_NE(entry, nullptr);
        // A listed process carries its two ids only; its counters are found in the sum alone.
        EXPECT_EQ(namesOf(*entry), (std::vector<std::string>{"pid", "core_id"}));
        EXPECT_EQ(entry->getValue("pid").toInt(), 1000 + i);
        EXPECT_EQ(entry->getValue("core_id").toInt(), i);
    }
    EXPECT_GE(numberOf(*a, "up_time"), 120);

    // The list went with the first answer; a second one starts empty.
    XoDataArrayPtr again = sum.serialize();
    EXPECT_EQ(again->getValue("cores").getDataArray()->count(), 0);
    // The second call must leave the first result untouched: it still holds its three entries.
    EXPECT_EQ(cores->count(), 3);
}

TEST(XoMsgCacheStats, ParsesSumsAndSerializesAndReadsMissingPartsAsZero) {
    XoDataArrayPtr units = arrayOf({{"size", XoAmfValue(3)}, {"huge_released", XoAmfValue(4)}});
    XoDataArrayPtr in = arrayOf({{"allocated", XoAmfValue(1)},
                                 {"thread_count", XoAmfValue(2)},
                                 {"units", XoAmfValue(units.get(), XoAmfValue::kObject)},
                                 {"bytes", XoAmfValue("not an object")}});
    XoMsgCacheStats a, b;
    // Both records parse the same input, so each sum is twice the entry: 1 gives 2, 2 gives 4, and
    // in the units 3 gives 6 and 4 gives 8.
    a.parse(*in);
    b.parse(*in);
    a.add(b);
    EXPECT_EQ(a.allocated, 2);
    EXPECT_EQ(a.thread_count, 4);
    EXPECT_EQ(a.units.size, 6);
    EXPECT_EQ(a.units.huge_released, 8);
    // The input has text under "bytes", so both records read zeros there and the sum stays 0.
    EXPECT_EQ(a.bytes.size, 0);

    XoDataArrayPtr out = a.serialize();
    EXPECT_EQ(namesOf(*out), (std::vector<std::string>{"allocated", "reused", "size",
                                                       "thread_count", "units", "bytes"}));
    const XoDataArray* u = out->getValue("units").getDataArray();
    ASSERT_NE(u, nullptr);
    // All eleven counters are written, although the input named only two of them.
    EXPECT_EQ(namesOf(*u),
              (std::vector<std::string>{"global_size", "thread_size", "size", "reused", "allocated",
                                        "released", "reallocated", "bulk_allocated",
                                        "bulk_released", "huge_allocated", "huge_released"}));
    EXPECT_EQ(numberOf(*u, "size"), 6);
}

} // namespace
