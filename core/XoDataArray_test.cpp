/*
 * Exercises the container from the outside: lookup, padding, sharing of nested containers,
 * comparison, reordering and release across threads. Arrays are held by XoDataArrayPtr, so
 * dropping the last pointer runs the release and destructor path. The threaded test also drives
 * the block caches with arrays of many sizes.
 */
#include "core/XoDataArray.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(XoDataArray, LookupByNameIgnoresCaseAndFindsFirst) {
    XoDataArrayPtr a(new XoDataArray(10));
    a->append("Name", XoAmfValue(1));
    a->append("name", XoAmfValue(2));
    // Both names match when case is ignored; the earlier entry wins.
    EXPECT_EQ(a->getValue("NAME").toInt(), 1);
    EXPECT_EQ(a->getValue("other").getType(), XoAmfValue::kUndefined);
    // The cast selects the overload taking a name, since a bare null could also mean an index.
    EXPECT_EQ(a->getValue(static_cast<const char*>(nullptr)).getType(), XoAmfValue::kUndefined);
    EXPECT_EQ(a->getValue(5u).getType(), XoAmfValue::kUndefined);
    EXPECT_STREQ(a->getName(7).c_str(), "");
}

TEST(XoDataArray, SetValuePadsWithEmptyEntries) {
    XoDataArrayPtr a(new XoDataArray(1));
    EXPECT_TRUE(a->setValue(5, XoUtf8String("five"), XoAmfValue(5)));
    ASSERT_EQ(a->count(), 6);
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_TRUE(a->getName(i).isEmpty());
        EXPECT_EQ(a->getValue(i).getType(), XoAmfValue::kUndefined);
    }
    // An index inside the array replaces the padding entry, so the count stays 6.
    a->setValue(0, XoUtf8String("zero"), XoAmfValue(0));
    EXPECT_EQ(a->count(), 6);
    EXPECT_STREQ(a->getName(0).c_str(), "zero");

    // From 6 entries, reaching index 8 adds 6, 7 and 8, which makes 9.
    a->valueAt(8) = XoAmfValue("eight");
    EXPECT_EQ(a->count(), 9);
    a->nameAt(9) = "nine";
    EXPECT_EQ(a->count(), 10);
    EXPECT_STREQ(a->getName(9).c_str(), "nine");
}

TEST(XoDataArray, CopyAndCopyFromShareNestedContainers) {
    XoDataArrayPtr inner(new XoDataArray(1));
    XoDataArrayPtr a(new XoDataArray(2));
    a->setKind(8);
    a->append("in", XoAmfValue(inner.get(), XoAmfValue::kObject));
    XoDataArrayPtr copy(new XoDataArray(*a));
    EXPECT_EQ(copy->getKind(), 8);
    // The same pointer, not an equal copy: a change made through one array shows in the other.
    EXPECT_EQ(copy->getValue(0u).getDataArray(), inner.get());
    EXPECT_TRUE(copy->equals(*a));

    XoDataArrayPtr target(new XoDataArray(1));
    target->append("x", XoAmfValue(1));
    target->append("kept", XoAmfValue(2));
    // The source has one entry, so only index 0 is overwritten and "kept" survives at index 1.
    target->copyFrom(*a);
    EXPECT_EQ(target->getKind(), 8);
    EXPECT_EQ(target->count(), 2);
    EXPECT_STREQ(target->getName(0).c_str(), "in");
    EXPECT_STREQ(target->getName(1).c_str(), "kept");
    EXPECT_FALSE(target->equals(*a));
}

TEST(XoDataArray, EqualsComparesNamesAndKindNotValues) {
    XoDataArrayPtr a(new XoDataArray(1)), b(new XoDataArray(1));
    a->append("x", XoAmfValue(1));
    b->append("x", XoAmfValue(2));
    EXPECT_TRUE(a->equals(*b));
    // The other array still has the default kind 6, which is enough to make them differ.
    b->setKind(3);
    EXPECT_FALSE(a->equals(*b));
}

TEST(XoDataArray, NonPositiveCapacityIsReported) {
    xotest::ReportCapture capture;
    // The bad capacity is reported, yet the array exists and is simply empty.
    XoDataArrayPtr a(new XoDataArray(0));
    EXPECT_EQ(capture.count(zym::msg::kInternalCheckFailed, "XoCSerializer", "2308"), 1);
    EXPECT_EQ(a->count(), 0);
}

TEST(XoDataArray, RotateTailMovesEntriesToTheFront) {
    XoDataArrayPtr a(new XoDataArray(4));
    for (const char* n : {"k", "0", "1"})
        a->append(n, XoAmfValue(n));
    a->rotateTail(2);
    EXPECT_STREQ(a->getName(0).c_str(), "0");
    EXPECT_STREQ(a->getName(1).c_str(), "1");
    // Values travel with their names: "k" moved from index 0 to 2.
    EXPECT_STREQ(a->getValue(2).getString(), "k");
}

// Containers and their entry storage come from per-thread caches of freed blocks: arrays
// made on one thread may be given up on another, and grow past the cached sizes.
TEST(XoDataArray, ArraysMadeOnOneThreadAreFreedOnAnother) {
    std::vector<XoDataArrayPtr> arrays;
    std::thread maker([&arrays] {
        for (int i = 0; i < 100; ++i) {
            // Reserved room runs from 1 to 20 entries and the fill from 0 to 39, which covers both
            // cached sizes, storage beyond them and growth from one to the next.
            XoDataArrayPtr a(new XoDataArray(1 + i % 20));
            for (int k = 0; k < i % 40; ++k)
                a->append("value", XoAmfValue(k));
            arrays.push_back(a);
        }
        // These 30 are freed on the thread that made them; the remaining 70 are freed by the main
        // thread.
        for (int i = 0; i < 30; ++i)
            arrays[size_t(i)] = XoDataArrayPtr();
    });
    // The vector has no lock, so the main thread may touch it only after the join.
    maker.join();
    for (size_t i = 30; i < arrays.size(); ++i) {
        ASSERT_EQ(arrays[i]->count(), int(i % 40));
        // When i is a multiple of 40 the array is empty and has no last value to check.
        if (i % 40) {
            EXPECT_EQ(arrays[i]->getValue(unsigned(i % 40 - 1)).toInt(), int(i % 40 - 1));
        }
        arrays[i] = XoDataArrayPtr();
    }
    // Made after the releases above, so it may reuse a freed block and must still behave as new.
    XoDataArrayPtr again(new XoDataArray(4));
    again->append("value", XoAmfValue("text"));
    EXPECT_STREQ(again->getValue("VALUE").getString(), "text");
}
