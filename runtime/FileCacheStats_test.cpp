/*
 * Checks the path from one process's reply data through the single-core record and the merge to
 * the serialised output. processData builds the replies, while namesOf and child read the result
 * back so that entry order, nesting and values can be compared. The second test covers an empty
 * merge and the rule for when "core_id" is written.
 */
#include "runtime/FileCacheStats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zym::MultiCoreFileCacheStats;
using zym::SingleCoreFileCacheStats;

XoDataArrayPtr makeArray() {
    return XoDataArrayPtr(new XoDataArray(10));
}

std::vector<std::string> namesOf(const XoDataArray& a) {
    std::vector<std::string> out;
    for (int i = 0; i < a.count(); ++i)
        out.emplace_back(a.getName(unsigned(i)).c_str());
    return out;
}

const XoDataArray& child(const XoDataArray& a, const char* name) {
    const XoDataArray* c = a.getValue(name).getDataArray();
    EXPECT_NE(c, nullptr) << name;
    // A reference must be returned even after the failed expectation, which does not stop the
    // test; a static array outlives the call.
    static XoDataArray empty;
    return c ? *c : empty;
}

// One process's reply data: one object with one segment, plus a value that is no object.
XoDataArrayPtr processData(int coreId, bool withCoreId, double bytes) {
    XoDataArrayPtr segment = makeArray();
    segment->append("num_msgs", XoAmfValue(3));
    // The upper-case name must still be found when the parser asks for "bytes"; the first test
    // expects the 100 back.
    segment->append("BYTES", XoAmfValue(100.0));
    XoDataArrayPtr segments = makeArray();
    segments->append("0", XoAmfValue(segment.get(), XoAmfValue::kObject));
    XoDataArrayPtr object = makeArray();
    object->append("object_name", XoAmfValue("clip.flv"));
    object->append("recording", XoAmfValue(true));
    object->append("segments", XoAmfValue(segments.get(), XoAmfValue::kObject));
    XoDataArrayPtr objects = makeArray();
    objects->append("0", XoAmfValue(object.get(), XoAmfValue::kObject));
    // The parser has to skip this value, so each process yields one object although its list holds
    // two values.
    objects->append("1", XoAmfValue("not an object"));
    XoDataArrayPtr d = makeArray();
    d->append("num_objs", XoAmfValue(1));
    d->append("bytes", XoAmfValue(bytes));
    if (withCoreId) d->append("core_id", XoAmfValue(coreId));
    // The list is an ECMA array while its members are objects; the parser must accept both kinds
    // as containers.
    d->append("objects", XoAmfValue(objects.get(), XoAmfValue::kEcmaArray));
    return d;
}

TEST(FileCacheStats, MergesProcessesKeyedByPidWithPrefixedObjectNames) {
    // 4294967295 is the largest unsigned 32-bit value, so the 1 from the second process shows that
    // the byte total carries past 32 bits to 4294967296.
    SingleCoreFileCacheStats a(*processData(0, true, 4294967295.0));
    SingleCoreFileCacheStats b(*processData(1, true, 1.0));
    // Stops the test here if the list is empty, before the next line indexes it.
    ASSERT_EQ(a.objects.size(), 1u);
    EXPECT_TRUE(a.objects[0].recording);
    MultiCoreFileCacheStats merged;
    merged.addCore(4100, a);
    merged.addCore(4200, b);
    XoDataArrayPtr out = merged.serialize();

    // Names are compared by position, so a changed order of the put calls fails here.
    EXPECT_EQ(namesOf(*out), (std::vector<std::string>{
                                 "num_objs", "num_segments", "num_segments_inuse", "hits", "misses",
                                 "bytes", "bytes_inuse", "released", "cores", "objects"}));
    EXPECT_EQ(out->getValue("bytes").toDouble(), 4294967296.0);
    EXPECT_EQ(out->getValue("num_objs").toInt(), 2);
    EXPECT_EQ(namesOf(child(*out, "cores")), (std::vector<std::string>{"4100", "4200"}));
    const XoDataArray& core = child(child(*out, "cores"), "4200");
    EXPECT_EQ(core.getValue("core_id").toInt(), 1);
    const XoDataArray& objects = child(*out, "objects");
    ASSERT_EQ(objects.count(), 2);
    EXPECT_STREQ(objects.getValue(0u).getDataArray()->getValue("object_name").getString(),
                 "0_clip.flv");
    EXPECT_STREQ(objects.getValue(1u).getDataArray()->getValue("object_name").getString(),
                 "1_clip.flv");
    // Segments are written under the process's entry and under the merged objects.
    const XoDataArray& seg = child(child(*objects.getValue(0u).getDataArray(), "segments"), "0");
    EXPECT_EQ(namesOf(seg), (std::vector<std::string>{"num_msgs", "bytes", "useCount", "hits"}));
    EXPECT_EQ(seg.getValue("bytes").toDouble(), 100);
    EXPECT_EQ(child(core, "objects").count(), 1);
}

TEST(FileCacheStats, EmptyMergeAndCoreIdRules) {
    MultiCoreFileCacheStats none;
    XoDataArrayPtr out = none.serialize();
    // Eight counters plus the empty "cores" list; "objects" is left out.
    EXPECT_EQ(out->count(), 9);
    EXPECT_EQ(child(*out, "cores").count(), 0);
    EXPECT_EQ(out->getValue("objects").getType(), XoAmfValue::kUndefined);

    // A missing core_id reads as 0 and is written; only -1 leaves it out.
    SingleCoreFileCacheStats missing(*processData(0, false, 0));
    EXPECT_EQ(missing.serialize()->getValue("core_id").getType(), XoAmfValue::kNumber);
    SingleCoreFileCacheStats minusOne(*processData(-1, true, 0));
    EXPECT_EQ(minusOne.serialize()->getValue("core_id").getType(), XoAmfValue::kUndefined);
}

} // namespace
