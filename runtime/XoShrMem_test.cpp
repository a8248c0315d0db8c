/*
 * Checks XoShrMem against the exact bytes it keeps in a shared segment: the tests allocate and
 * free through the public calls, then read header words, block headers and list links straight
 * from the base. Every heap here reserves 12 bytes, which puts the first block at 168 + 12 = 180
 * and its data at 204. The fixture supplies the section names, and its teardown expects no section
 * to remain, so heaps must be destroyed by the end of the test body. Later tests plant damaged
 * links and sizes, or take over a segment left by an ended child process.
 */
#include "runtime/XoShrMem.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "runtime/XoProcessTestSupport_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr uint32_t kAssertId = zym::msg::kInternalCheckFailed;
constexpr uint32_t kFullId = zym::msg::kSharedMemoryNearlyFull;

class XoShrMemTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Heaps are locals of the test body and already destroyed here, so a section still present
        // was not removed by its last user.
        EXPECT_TRUE(proctest::leftovers(prefix).empty()) << "the last user removes the segment";
        proctest::removeLeftovers(prefix);
    }

    XoString name(const std::string& tag = "") { return XoString((prefix + tag).c_str()); }

    // Reads the segment directly, past the heap's own checks, so offset must be 4-byte aligned and
    // inside the segment.
    static uint32_t word(const XoShrMem& h, uint32_t offset) {
        return xoShmLoad32(h.getBase() + offset);
    }
    static void setWord(XoShrMem& h, uint32_t offset, uint32_t v) {
        xoShmStore32(h.getBase() + offset, v);
    }
    static uint32_t top(const XoShrMem& h) { return word(h, XoShrMem::kTopField); }
    // p must be a data pointer of this heap: toOffset answers 0 for one outside, and 0 - 24 would
    // wrap to a huge offset.
    static uint32_t blockOf(XoShrMem& h, void* p) { return h.toOffset(p) - 24; }
    // Every free list, and the block list, is empty.
    static void expectNoBlocks(const XoShrMem& h) {
        EXPECT_EQ(word(h, 8), 8u);
        EXPECT_EQ(word(h, 12), 8u);
        for (uint32_t k = 0; k < 18; ++k) {
            // An empty head holds its own offset in both words; for class 2 the words at 32 and 36
            // both hold 32.
            EXPECT_EQ(word(h, 16 + 8 * k), 16 + 8 * k) << "class " << k;
            EXPECT_EQ(word(h, 20 + 8 * k), 16 + 8 * k) << "class " << k;
        }
    }

    // GoogleTest builds a new fixture object for each test, so each one asks for a prefix of its
    // own and does not join another's segment.
    std::string prefix = proctest::uniqueName("shm");
};

} // namespace

TEST_F(XoShrMemTest, FreshSegmentHeaderAndReservedArea) {
    XoShrMem h(name(), 12, 4096, true);
    ASSERT_NE(h.getBase(), nullptr);
    EXPECT_TRUE(h.isCreator());
    EXPECT_EQ(h.getBase()[0], 1);
    // 168 header bytes plus the 12 reserved ones; no block has been handed out yet.
    EXPECT_EQ(top(h), 180u);
    expectNoBlocks(h);
    EXPECT_EQ(word(h, XoShrMem::kHighestClassField), 16u);
    EXPECT_EQ(word(h, XoShrMem::kReservedOffsetField), 168u);
    EXPECT_EQ(h.getReserved(), h.getBase() + 168);
    for (int i = 168; i < 180; ++i)
        EXPECT_EQ(h.getBase()[i], 0);
    EXPECT_EQ(proctest::objectMode(prefix + "_shm_mem"), 0600);
}

TEST_F(XoShrMemTest, FirstBlockComesFromTheTopAndGoesBackToIt) {
    XoShrMem h(name(), 12, 4096, true);
    void* p = h.allocate(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h.toOffset(p), 204u);
    EXPECT_EQ(word(h, 180), 8u); // next and previous in the block list: the head
    EXPECT_EQ(word(h, 184), 8u);
    EXPECT_EQ(word(h, 196), XoShrMem::kTagAllocated);
    // 24 header bytes and 1 data byte are rounded up to a multiple of 4.
    EXPECT_EQ(word(h, 200), 28u);
    EXPECT_EQ(word(h, 8), 180u);
    EXPECT_EQ(word(h, 12), 180u);
    EXPECT_EQ(top(h), 208u);

    h.free(p);
    // The block ended at the top, so it is not put on a free list: the top drops to its start and
    // its tag is cleared.
    EXPECT_EQ(top(h), 180u);
    EXPECT_EQ(word(h, 196), 0u);
    expectNoBlocks(h);
}

TEST_F(XoShrMemTest, SizeClassBounds) {
    // A bound belongs to its own class: 128 is still class 2 and 129 is class 3. The last case is
    // the largest 32-bit multiple of 4, beyond the bounds.
    const struct {
        uint32_t size;
        int sizeClass;
    } cases[] = {{0, 0},   {1, 1},    {64, 1},       {65, 2},       {124, 2},         {128, 2},
                 {129, 3}, {4096, 7}, {2097152, 16}, {2097153, 17}, {0xFFFFFFFCu, 17}};
    for (const auto& c : cases)
        EXPECT_EQ(XoShrMem::sizeClass(c.size), c.sizeClass) << c.size;
}

// 100 bytes (block 124) and 40 bytes (block 64), the first freed into class 2; a request
// takes it whole unless at least 25 bytes would be left over.
TEST_F(XoShrMemTest, FreeBlockIsSplitOnlyWhenEnoughRemains) {
    // Requests gain the 24-byte header before the comparison: 60 needs 84 and leaves 40 of 124, so
    // the block is split; 80 needs 104 and leaves 20, too few, so all 124 go out.
    const struct {
        uint32_t request;
        uint32_t blockSize; // of the block handed out
        uint32_t restSize;  // 0: taken whole
    } cases[] = {{60, 84, 40}, {80, 124, 0}, {100, 124, 0}, {56, 80, 44}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        XoShrMem h(name(std::to_string(c.request)), 12, 4096, true);
        void* a = h.allocate(100);
        void* b = h.allocate(40);
        ASSERT_EQ(blockOf(h, a), 180u);
        ASSERT_EQ(blockOf(h, b), 304u);
        // b lies above a, so a cannot go back to the top and must enter a free list.
        h.free(a);
        EXPECT_EQ(word(h, 196), XoShrMem::kTagFree);
        EXPECT_EQ(word(h, 16 + 8 * 2), 188u) << "class 2 lists the block's free-list node";
        EXPECT_EQ(word(h, XoShrMem::kHighestClassField), 32u);

        void* c2 = h.allocate(c.request);
        EXPECT_EQ(c2, a);
        EXPECT_EQ(word(h, 200), c.blockSize);
        EXPECT_EQ(word(h, 196), XoShrMem::kTagAllocated);
        EXPECT_EQ(word(h, 32), 32u) << "class 2 is empty again";
        if (c.restSize) {
            const uint32_t rest = 180 + c.blockSize;
            EXPECT_EQ(word(h, rest + 16), XoShrMem::kTagFree);
            EXPECT_EQ(word(h, rest + 20), c.restSize);
            EXPECT_EQ(word(h, 180), rest); // block list: a, rest, b
            EXPECT_EQ(word(h, rest), 304u);
            EXPECT_EQ(word(h, 304 + 4), rest);
            EXPECT_EQ(word(h, 24), rest + 8) << "the rest is in class 1";
        } else {
            EXPECT_EQ(word(h, 180), 304u);
        }
        EXPECT_EQ(top(h), 368u);
        // A free rest between the two blocks must be absorbed along the way, or the top could not
        // end at 180.
        h.free(b);
        h.free(c2);
        EXPECT_EQ(top(h), 180u);
        expectNoBlocks(h);
    }
}

TEST_F(XoShrMemTest, FreeingTheMiddleOfThreeFreeNeighboursMergesAll) {
    XoShrMem h(name(), 12, 4096, true);
    void* x = h.allocate(40);  // block 64 at 180
    void* y = h.allocate(100); // block 124 at 244
    void* z = h.allocate(8);   // block 32 at 368
    void* w = h.allocate(8);   // keeps the merged block off the top
    // x and z are freed first, so freeing y finds a free neighbour on both sides: 64 + 124 + 32 =
    // 220 bytes in one block at 180.
    h.free(x);
    h.free(z);
    h.free(y);
    EXPECT_EQ(word(h, 180 + 16), XoShrMem::kTagFree);
    EXPECT_EQ(word(h, 180 + 20), 64u + 124u + 32u);
    // Absorbed headers lose their tags, so an old pointer to y or z no longer names a block.
    EXPECT_EQ(word(h, 244 + 16), 0u);
    EXPECT_EQ(word(h, 368 + 16), 0u);
    EXPECT_EQ(word(h, 180), blockOf(h, w)); // block list: merged, w
    EXPECT_EQ(word(h, 16 + 8 * 3), 188u);   // 220 bytes: class 3, alone
    EXPECT_EQ(word(h, 188), 16u + 8 * 3);
    for (uint32_t k : {1u, 2u})
        EXPECT_EQ(word(h, 16 + 8 * k), 16 + 8 * k);

    h.free(w);
    EXPECT_EQ(top(h), 180u);
    expectNoBlocks(h);
}

TEST_F(XoShrMemTest, SecondFreeOfABlockChangesNothing) {
    XoShrMem h(name(), 12, 4096, true);
    void* a = h.allocate(30);
    // b keeps a below the top, so that a stays as a free block whose bytes can be compared.
    void* b = h.allocate(30);
    h.free(a);
    std::vector<uint8_t> before(h.getBase(), h.getBase() + top(h));
    h.free(a);
    std::vector<uint8_t> after(h.getBase(), h.getBase() + top(h));
    EXPECT_EQ(before, after);
    h.free(b);
}

TEST_F(XoShrMemTest, AllocationThatWouldReachTheEndIsRefused) {
    XoShrMem h(name(), 12, 1024, true);
    EXPECT_EQ(h.allocate(820), nullptr); // 180 + 844 would reach 1024
    // Adding the 24 header bytes to this request overflows 32 bits to 8, which must not pass as a
    // small block.
    EXPECT_EQ(h.allocate(0xFFFFFFF0u), nullptr);
    void* p = h.allocate(816); // up to 1020
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(top(h), 1020u);
    // Even a block without data needs its 24-byte header, and just 4 bytes are left above the top.
    EXPECT_EQ(h.allocate(0), nullptr);
    h.free(p);
}

TEST_F(XoShrMemTest, WarnsOnEveryMoveOfTheTopAboveNinetyPercent) {
    xotest::ReportCapture capture;
    XoShrMem h(name(), 12, 100000, true);
    void* big = h.allocate(90000 - 180 - 24); // top exactly 90,000: not above
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(top(h), 90000u);
    EXPECT_EQ(capture.count(kFullId), 0);
    void* a = h.allocate(1);
    EXPECT_EQ(capture.count(kFullId), 1);
    void* b = h.allocate(1);
    EXPECT_EQ(capture.count(kFullId), 2);
    h.free(b); // down to 90,028: still above
    EXPECT_EQ(capture.count(kFullId), 3);
    h.free(a); // down to 90,000
    EXPECT_EQ(capture.count(kFullId), 3);
    EXPECT_EQ(capture.count(kFullId, prefix), 3);
    for (const xotest::Report& r : capture.reports())
        if (r.id == kFullId) {
            EXPECT_EQ(r.type, 2);
            EXPECT_EQ(r.category, zym::msgcat::kRuntime);
            EXPECT_TRUE(r.eventLog);
        }
    h.setWarnWhenFull(false);
    a = h.allocate(1);
    EXPECT_EQ(capture.count(kFullId), 3);
    h.free(a);
    h.free(big);
}

TEST_F(XoShrMemTest, SecondHandleJoinsWithTheCreatorsSize) {
    XoShrMem first(name(), 12, 8192, true);
    void* p = first.allocate(10);
    XoShrMem second(name(), 12, 4096, true);
    EXPECT_FALSE(second.isCreator());
    EXPECT_EQ(second.getSize(), 8192u);
    EXPECT_EQ(second.blockDataSize(first.toOffset(p)), 12u);
    void* q = second.allocate(10);
    // 10 data bytes round up to 12, so with the header the first block takes 36.
    EXPECT_EQ(second.toOffset(q), first.toOffset(p) + 36);
    // Each handle may map the section at its own address, so a pointer crosses between them as an
    // offset.
    second.free(second.toPointer(first.toOffset(p)));
    EXPECT_EQ(first.blockDataSize(first.toOffset(p)), 0u);
    second.free(q);
    EXPECT_EQ(top(first), 180u);
}

TEST_F(XoShrMemTest, TextsRoundTripAndBadOffsetsAreRefused) {
    XoShrMem h(name(), 12, 4096, true);
    uint32_t offset = 0;
    ASSERT_TRUE(xoShrMemPutXoString(h, XoString(u"n\u00e4me"), offset));
    XoString back;
    EXPECT_TRUE(xoShrMemGetString(h, offset, back));
    EXPECT_EQ(back, XoString(u"n\u00e4me"));

    XoUtf8String text;
    EXPECT_FALSE(xoShrMemGetUtf8(h, 0, text));
    // 4000 lies inside the segment but above the top, where no block can start; the next offset
    // lies far beyond the segment.
    EXPECT_FALSE(xoShrMemGetUtf8(h, 4000, text));
    EXPECT_FALSE(xoShrMemGetUtf8(h, 0xFFFFFFF0u, text));
    // An unterminated block is no text.
    std::memset(h.toPointer(offset), 'x', h.blockDataSize(offset));
    EXPECT_FALSE(xoShrMemGetUtf8(h, offset, text));
    h.free(h.toPointer(offset));
}

TEST_F(XoShrMemTest, PointersOutsideTheSegmentAreReportedAndIgnored) {
    xotest::ReportCapture capture;
    XoShrMem h(name(), 12, 4096, true);
    void* p = h.allocate(16);
    const uint32_t before = top(h);
    int local = 0;
    h.free(&local);
    h.free(h.getBase() + 100);         // inside the header
    h.free(static_cast<char*>(p) + 2); // misaligned
    h.free(h.getBase() + 4000);        // above the top
    EXPECT_EQ(top(h), before);
    EXPECT_EQ(word(h, blockOf(h, p) + 16), XoShrMem::kTagAllocated);
    EXPECT_GE(capture.count(kAssertId), 4);
    EXPECT_EQ(h.toPointer(5000), nullptr);
    EXPECT_EQ(h.toOffset(&local), 0u);
    EXPECT_EQ(h.blockData(h.toOffset(p), 17), nullptr);
    EXPECT_EQ(h.blockData(h.toOffset(p), 16), p);
    h.free(p);
}

// A damaged segment: every operation stays inside the segment, reports and gives up.
TEST_F(XoShrMemTest, DamagedSegmentNeverLeadsOutside) {
    // Four blocks: a (free, class 2), b, c (free, class 1), d.
    struct Layout {
        uint32_t a, b, c, d;
    };
    const std::vector<std::pair<const char*, std::function<void(XoShrMem&, const Layout&)>>>
        damages = {
            {"top beyond the end", [](XoShrMem& h, const Layout&) { setWord(h, 4, 0xFFFFFF00u); }},
            {"top inside the header", [](XoShrMem& h, const Layout&) { setWord(h, 4, 12); }},
            {"highest class out of range",
             [](XoShrMem& h, const Layout&) { setWord(h, 160, 0x7FFFFFF0u); }},
            {"not initialised", [](XoShrMem& h, const Layout&) { h.getBase()[0] = 0; }},
            {"free list leads outside",
             [](XoShrMem& h, const Layout&) { setWord(h, 32, 0xFFFFFFF8u); }},
            {"free list leads into the header",
             [](XoShrMem& h, const Layout&) { setWord(h, 32, 100); }},
            {"free list loops", [](XoShrMem& h, const Layout& l) { setWord(h, l.a + 8, l.a + 8); }},
            {"free block of huge size",
             [](XoShrMem& h, const Layout& l) { setWord(h, l.a + 20, 0x7FFFFFF0u); }},
            {"free block of odd size",
             [](XoShrMem& h, const Layout& l) { setWord(h, l.a + 20, 123); }},
            {"block list leads outside",
             [](XoShrMem& h, const Layout& l) { setWord(h, l.b + 4, 0xFFFFFF00u); }},
            {"block list next misaligned",
             [](XoShrMem& h, const Layout& l) { setWord(h, l.b, l.c + 2); }},
            {"last block link broken", [](XoShrMem& h, const Layout&) { setWord(h, 12, 3); }},
            {"tag wiped", [](XoShrMem& h, const Layout& l) { setWord(h, l.b + 16, 0x1234); }},
            {"used block of huge size",
             [](XoShrMem& h, const Layout& l) { setWord(h, l.d + 20, 0xFFFFFFF0u); }},
            {"everything random",
             [](XoShrMem& h, const Layout&) {
                 uint32_t x = 12345;
                 // Starts at 4 to leave the initialised flag set, so the heap reads on into the
                 // random words. Values below 1200 all lie inside the 8192-byte segment, so a
                 // plain range check does not catch them.
                 for (uint32_t o = 4; o < 700; o += 4) {
                     x = x * 1103515245u + 12345u;
                     setWord(h, o, (x >> 3) % 1200);
                 }
             }},
        };
    xotest::ReportCapture capture;
    int n = 0;
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        XoShrMem h(name(std::to_string(n++)), 12, 8192, true);
        Layout l;
        void* pa = h.allocate(100);
        void* pb = h.allocate(40);
        void* pc = h.allocate(20);
        void* pd = h.allocate(60);
        // Blocks of 124, 64, 44 and 84 bytes lie at 180, 304, 368 and 412, with the top at 496.
        l = {blockOf(h, pa), blockOf(h, pb), blockOf(h, pc), blockOf(h, pd)};
        // b and d stay allocated so that a and c cannot merge or return to the top.
        h.free(pa);
        h.free(pc);
        damage(h, l);

        // The lowest address a data pointer may have: the first block's data at offset 204.
        const uintptr_t low = reinterpret_cast<uintptr_t>(h.getBase()) + 180 + 24;
        const uintptr_t high = reinterpret_cast<uintptr_t>(h.getBase()) + h.getSize();
        std::vector<void*> got;
        for (uint32_t request : {1u, 20u, 60u, 100u, 300u, 2000u}) {
            void* p = h.allocate(request);
            // Giving up with null is a valid answer here; only a pointer that leaves the block
            // area fails the test.
            if (!p) continue;
            EXPECT_GE(reinterpret_cast<uintptr_t>(p), low);
            EXPECT_LE(reinterpret_cast<uintptr_t>(p) + request, high);
            got.push_back(p);
        }
        h.free(pb);
        h.free(pd);
        h.free(pd);
        for (void* p : got)
            h.free(p);
        (void)h.blockDataSize(l.b + 24);
        (void)h.blockData(l.d + 24, 8);
    }
    // Counted over all the damages together; one alone need not cause a report.
    EXPECT_GT(capture.count(kAssertId), 0);
}

TEST_F(XoShrMemTest, SizeTooSmallForTheHeaderIsRaised) {
    xotest::ReportCapture capture;
    XoShrMem h(name(), 12, 100, true);
    EXPECT_EQ(h.getSize(), 180u);
    EXPECT_EQ(top(h), 180u);
    // Header and reserved area fill the segment, so there is no room; the one report counted below
    // is for the raised size.
    EXPECT_EQ(h.allocate(1), nullptr);
    EXPECT_EQ(capture.count(kAssertId), 1);
}

// A segment whose processes all ended (without closing it) is set up anew by the next
// process instead of being trusted.
TEST_F(XoShrMemTest, SegmentLeftByEndedProcessesIsSetUpAnew) {
    const int32_t child = proctest::spawnChild("stale", {"ZYM_CHILD_BASE=" + prefix});
    ASSERT_GT(child, 0);
    ASSERT_EQ(proctest::waitChild(child), 0);
    ASSERT_FALSE(proctest::leftovers(prefix + "_shm_mem").empty()) << "the child leaves it";

    XoShrMem h(name(), 12, 4096, true);
    // Being the creator shows that the section was not simply joined, though its name already
    // existed.
    EXPECT_TRUE(h.isCreator());
    EXPECT_EQ(top(h), 180u);
    expectNoBlocks(h);
}
