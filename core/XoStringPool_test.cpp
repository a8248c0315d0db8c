#include "core/XoStringPool.h"

#include "core/XoMessageIds.h"
#include "core/XoString.h"
#include "core/XoTestSupport_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kGcReport = zym::msg::kText;

std::vector<std::string> gcLines(xotest::ReportCapture& reports) {
    std::vector<std::string> lines;
    for (const xotest::Report& r : reports.reports()) {
        if (r.id != kGcReport) continue;
        EXPECT_EQ(r.type, 1);
        EXPECT_EQ(r.category, zym::msgcat::kRuntime);
        EXPECT_TRUE(r.eventLog);
        EXPECT_EQ(r.args.size(), 1u);
        lines.push_back(r.args.empty() ? "" : r.args[0]);
    }
    return lines;
}

// Ten distinct texts of ten bytes: "text-0000" style, padded.
std::string text10(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "text-%05d", i);
    return buf;
}

std::atomic<uint64_t> g_ticks{0};
uint64_t steppingClock() {
    return g_ticks += 1000;
}

xotest::Gate* g_entered = nullptr;
xotest::Gate* g_proceed = nullptr;
std::atomic<bool> g_holdNext{false};
uint64_t holdingClock() {
    if (g_holdNext.exchange(false)) {
        g_entered->open();
        g_proceed->wait();
    }
    return 0;
}

} // namespace

TEST(XoStringPool, LimitFromTheEnvironmentText) {
    struct Case {
        const char* value;
        int limit;
    };
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"abc", 0},
        {"-5", 0},
        {" 64", 64},
        {"+12x", 12},
        {"1024", 1024},
        {"2000", XoStringPool::kMaxLimit},
        {"99999999999999999999", XoStringPool::kMaxLimit},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XoStringPool::parseLimit(c.value), c.limit) << (c.value ? c.value : "null");
    EXPECT_EQ(XoStringPool(1 << 30).getLimit(), XoStringPool::kMaxLimit);
    EXPECT_EQ(XoStringPool(-3).getLimit(), 0);
}

TEST(XoStringPool, EqualTextsShareOneCountedBlock) {
    XoStringPool pool(64);
    char* a = pool.internPooled("0123456789", 10);
    char* b = pool.internPooled("0123456789abc", 10);
    EXPECT_EQ(a, b);
    EXPECT_EQ(XoStringPool::kind(a), XoStringPool::kPooled);
    EXPECT_EQ(XoStringPool::length(a), 10);
    EXPECT_EQ(a[10], 0);
    EXPECT_EQ(pool.useCount(a), 2);
    XoStringPool::BucketFigures f = pool.bucketFigures(false, 10);
    EXPECT_EQ(f.inserts, 1u);
    EXPECT_EQ(f.hits, 1u);
    EXPECT_EQ(f.totalLength, 10u);

    char16_t* w = pool.internPooled(u"0123456789", 10); // wide texts have their own buckets
    EXPECT_EQ(pool.useCount(w), 1);
    EXPECT_EQ(pool.bucketFigures(true, 10).inserts, 1u);

    pool.releasePooled(a);
    pool.releasePooled(b);
    EXPECT_EQ(pool.useCount(a), 0); // idle, still held
    char* again = pool.internPooled("0123456789", 10);
    EXPECT_EQ(again, a);
    EXPECT_EQ(pool.bucketFigures(false, 10).hits, 2u);
    pool.releasePooled(again);
    pool.releasePooled(w);
}

TEST(XoStringPool, CollectionFreesIdleTextsAndReportsOnce) {
    xotest::ReportCapture reports;
    XoStringPool pool(64);
    EXPECT_EQ(pool.gc(), 0u); // nothing idle: nothing logged
    EXPECT_TRUE(gcLines(reports).empty());

    std::vector<char*> texts;
    for (int i = 0; i < 4; ++i)
        texts.push_back(pool.internPooled(text10(i).c_str(), 10));
    for (int i = 0; i < 3; ++i)
        pool.releasePooled(texts[i]);
    EXPECT_EQ(pool.gc(), 30u);
    std::vector<std::string> lines = gcLines(reports);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::MatchesRegex(R"(String Pool GC\(UTF-8\): [0-9]+ms)"))
        << lines[0];
    EXPECT_EQ(pool.bucketFigures(false, 10).entries, 1u);
    EXPECT_EQ(pool.useCount(texts[3]), 1);

    char16_t* w = pool.internPooled(u"wide", 4);
    pool.releasePooled(w);
    pool.releasePooled(texts[3]);
    EXPECT_EQ(pool.gc(), 14u); // narrow and wide lengths added together
    lines = gcLines(reports);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind("String Pool GC(UCS-2): ", 0), 0u);
}

TEST(XoStringPool, SlowBucketsAreReportedLineByLine) {
    for (int entries : {99, 100}) {
        SCOPED_TRACE(entries);
        xotest::ReportCapture reports;
        XoStringPool pool(16);
        pool.setClock(&steppingClock); // every look at the clock: 1000 ms later
        for (int i = 0; i < entries; ++i)
            pool.releasePooled(pool.internPooled(text10(i).c_str(), 10));
        EXPECT_EQ(pool.gc(), 10u * entries);
        std::vector<std::string> lines = gcLines(reports);
        if (entries == 99) { // the clock is only read after every 100th entry
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("String Pool GC(UTF-8): ", 0), 0u);
            continue;
        }
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "String Pool GC(UTF-8):");
        EXPECT_THAT(lines[1],
                    testing::MatchesRegex(R"(     10: 100/100 \(1500/1500 bytes\) in [0-9]+ms)"))
            << lines[1];
        EXPECT_THAT(lines[2],
                    testing::MatchesRegex(R"(  Total: 100/100 \(1500/1500 bytes\) in [0-9]+ms)"))
            << lines[2];
    }
}

TEST(XoStringPool, ASecondCollectionReturnsAtOnce) {
    XoStringPool pool(16);
    pool.releasePooled(pool.internPooled("idle", 4));
    xotest::Gate entered, proceed;
    g_entered = &entered;
    g_proceed = &proceed;
    pool.setClock(&holdingClock);
    g_holdNext = true;
    uint64_t first = 0;
    std::thread runner([&] { first = pool.gc(); });
    ASSERT_TRUE(entered.wait());
    EXPECT_EQ(pool.gc(), 0u);
    proceed.open();
    runner.join();
    EXPECT_EQ(first, 4u);
}

TEST(XoStringPool, ResetForgetsTextsInUseWithoutFreeingThem) {
    XoStringPool pool(16);
    char* used = pool.internPooled("kept", 4);
    pool.releasePooled(pool.internPooled("idle", 4));
    pool.reset();
    EXPECT_EQ(pool.bucketFigures(false, 4).entries, 0u);
    EXPECT_EQ(pool.bucketFigures(false, 4).totalLength, 0u);
    EXPECT_EQ(std::memcmp(used, "kept", 5), 0); // still readable
    char* fresh = pool.internPooled("kept", 4);
    EXPECT_NE(fresh, used);
    pool.releasePooled(used); // a forgotten block: the newer one keeps its use
    EXPECT_EQ(pool.useCount(fresh), 1);
    pool.releasePooled(fresh);
    ::operator delete(used - 4); // forgotten blocks belong to no one; the test frees it
}

namespace {

// Runs in the child process: 0 when strings share their pooled texts as they should.
int sharedTextsChild() {
    bool ok = XoStringPool::limit() == 64;
    XoString a(u"abcdefghij");
    XoString b(u"abcdefghij");
    XoString c(a);
    ok = ok && a.c_str() == b.c_str() && a.c_str() == c.c_str();
    ok = ok && XoStringPool::kind(a.c_str()) == XoStringPool::kPooled;
    ok = ok && XoStringPool::instance()->useCount(a.c_str()) == 3;
    XoUtf8String n1("short"), n2("short");
    ok = ok && n1.c_str() == n2.c_str();
    std::u16string long65(65, u'x');
    XoString big(long65.c_str());
    ok = ok && XoStringPool::kind(big.c_str()) == XoStringPool::kPrivate;
    a.toUpper(); // edited in a private copy
    ok = ok && XoStringPool::kind(a.c_str()) == XoStringPool::kPrivate;
    ok = ok && b == u"abcdefghij" && a == u"ABCDEFGHIJ";
    return ok ? 0 : 1;
}

} // namespace

// Strings share pooled texts when ZYM_STRING_POOL is set at start: checked in a child
// process that starts with the variable, so that this process keeps pooling off.
TEST(XoStringPoolDeathTest, StringsSharePooledTextsWhenEnabled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("ZYM_STRING_POOL", "64", 1);
    EXPECT_EXIT(std::exit(sharedTextsChild()), testing::ExitedWithCode(0), "");
    ::unsetenv("ZYM_STRING_POOL");
}

// Short private texts come from a per-thread cache of freed blocks: blocks made on one
// thread and given up on another, blocks whose length shrank, and threads that end with
// cached blocks all keep their texts intact.
TEST(XoStringPool, ShortPrivateBlocksMoveBetweenThreads) {
    std::vector<char*> texts;
    std::thread maker([&texts] {
        for (int i = 0; i < 200; ++i) {
            std::string t(size_t(1 + i % 120), char('a' + i % 26));
            char* p = XoStringPool::reserveUtf8(XoStringPool::emptyUtf8(), int(t.size()));
            std::memcpy(p, t.data(), t.size());
            texts.push_back(p);
        }
        // Some blocks freed here stay in this thread's cache until it ends.
        for (int i = 0; i < 50; ++i)
            XoStringPool::releaseUtf8(texts[size_t(i)]);
    });
    maker.join();
    for (size_t i = 50; i < texts.size(); ++i) {
        int n = int(1 + i % 120);
        ASSERT_EQ(XoStringPool::length(texts[i]), n);
        EXPECT_EQ(std::string(texts[i]), std::string(size_t(n), char('a' + i % 26)));
        if (i % 3 == 0) XoStringPool::setLength(texts[i], n / 2); // a smaller slot on release
        XoStringPool::releaseUtf8(texts[i]);
    }
    // Blocks cached by this thread are handed out again, wide and narrow alike.
    for (int round = 0; round < 3; ++round) {
        std::vector<char16_t*> wide;
        for (int i = 0; i < 100; ++i) {
            char16_t* w = XoStringPool::reserveWide(XoStringPool::emptyWide(), 1 + i % 60);
            for (int k = 0; k <= i % 60; ++k)
                w[k] = u'x';
            wide.push_back(w);
        }
        for (char16_t* w : wide) {
            EXPECT_EQ(w[XoStringPool::length(w) - 1], u'x');
            XoStringPool::releaseWide(w);
        }
    }
}
