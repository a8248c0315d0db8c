/*
 * Exercises a process message queue through two small subclasses: one records what it receives,
 * the other sends each message back to its sender. Most tests create the queue in this process,
 * send to themselves and compare the recorded messages; a few edit the shared segment by hand to
 * imitate a dead process or damaged records. The two-process tests start this same program again,
 * and environment variables tell that copy which part to play. Each test works under its own name
 * prefix, and after the test body the fixture checks that no named object of that prefix is left.
 */
#include "runtime/XoIpcQueue.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "platform/PlThread.h"
#include "runtime/XoProcessTestSupport_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kAssertId = zym::msg::kInternalCheckFailed;
constexpr int32_t kEcho = 500; // the helper's answer: value = the type it received
// Never echoed, so stopping the helper adds nothing to the messages a test has counted.
constexpr int32_t kQuit = 999;

// A private copy of one delivered message. The bytes are copied because the pointer given to
// onMessage is valid only during the call, and hasData keeps a null pointer distinguishable from
// an empty string.
struct Received {
    int32_t sender;
    int32_t type;
    int32_t value;
    std::string data;
    bool hasData;
};

// Keeps what it receives.
class RecordingQueue : public XoIpcQueue {
public:
    using XoIpcQueue::XoIpcQueue;
    // Stops the receiver while lock, changed and got still exist. They are destroyed before the
    // base destructor runs, so leaving the detach to the base would let a late message reach dead
    // members.
    ~RecordingQueue() override { detach(); }

    void onMessage(int32_t sender, int32_t type, int32_t value, const void* data,
                   uint32_t length) override {
        // Runs on the receiver thread while the test thread reads got, hence the lock here and in
        // the two readers below.
        std::lock_guard<std::mutex> g(lock);
        got.push_back({sender, type, value,
                       data ? std::string(static_cast<const char*>(data), length) : "", !!data});
        changed.notify_all();
    }
    // True as soon as at least n messages have arrived, counting those that came before the call;
    // false when the limit runs out. It does not show that no further message follows, so tests
    // that need an exact number check the size afterwards, some after a short pause.
    bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, limit, [&] { return got.size() >= n; });
    }
    std::vector<Received> received() {
        std::lock_guard<std::mutex> g(lock);
        return got;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Received> got;
};

// The helper's queue: answers every message to its sender, until told to quit.
class EchoQueue : public XoIpcQueue {
public:
    using XoIpcQueue::XoIpcQueue;
    ~EchoQueue() override { detach(); }

    // The answer carries the received type as its value and repeats the data; the received value
    // is dropped. A message of type 10 with "to-pid" comes back as type 500, value 10, "to-pid".
    // Passing data straight on is possible because the pointer stays valid until this call
    // returns.
    void onMessage(int32_t sender, int32_t type, int32_t value, const void* data,
                   uint32_t length) override {
        if (type == kQuit) {
            quit.open();
            return;
        }
        sendToPid(sender, kEcho, type, data, length);
    }
    // Opened on the receiver thread and awaited by the helper's main thread, which then lets the
    // queue go out of scope.
    xotest::Gate quit;
};

// Accepts active registrations only, so a closing process of the role is not found.
class AcceptRole : public XoPrCompare {
public:
    explicit AcceptRole(int32_t role) : role(role) {}
    bool test(const XoIpcRegistration& r) override { return r.role == role && r.state == 1; }
    int32_t role;
};

// An unset variable becomes an empty string, since a std::string must not be built from null. A
// helper started without data therefore registers with length 0, and a missing role reads as 0.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class XoIpcQueueTest : public ::testing::Test {
protected:
    // Runs after the test body, when the queues local to it are already destroyed. The check comes
    // before the removal so that it sees what the queues themselves left behind.
    void TearDown() override {
        EXPECT_TRUE(proctest::leftovers(prefix).empty()) << "the last queue removes everything";
        proctest::removeLeftovers(prefix);
    }
    // The tag gives one test several separate base names that still begin with the prefix TearDown
    // looks at.
    XoString base(const std::string& tag = "") { return XoString((prefix + tag).c_str()); }

    const int32_t self = static_cast<int32_t>(plCurrentProcessId());
    std::string prefix = proctest::uniqueName("ipc");
};

// Searches regardless of position, because the helper's answers and the sender's own copy of a
// broadcast come from two processes and may arrive in either order.
bool has(const std::vector<Received>& got, int32_t sender, int32_t type, int32_t value,
         const std::string& data) {
    for (const Received& r : got)
        if (r.sender == sender && r.type == type && r.value == value && r.data == data) return true;
    return false;
}

} // namespace

// The part a started copy of this program plays (see XoProcessTestSupport_test.h).
TEST(XoProcessChild, Run) {
    // In an ordinary run the variable is unset and the test skips itself; only a started copy goes
    // on.
    const std::string mode = env("ZYM_CHILD_MODE");
    if (mode.empty()) GTEST_SKIP() << "runs only as a helper process";
    if (mode == "echo") {
        const std::string data = env("ZYM_CHILD_DATA");
        // The value 42 is what the parent later searches for together with the role. Leaving this
        // block destroys the queue and removes its registration before the process exits, which
        // the parent relies on when it looks for state 0.
        EchoQueue q(XoString(env("ZYM_CHILD_BASE").c_str()), 65536, 100,
                    std::atoi(env("ZYM_CHILD_ROLE").c_str()),
                    XoString(env("ZYM_CHILD_NAME").c_str()), 0, data.data(),
                    static_cast<uint32_t>(data.size()), 42);
        ASSERT_TRUE(q.start());
        // The time limit ends a helper whose parent never sends kQuit.
        EXPECT_TRUE(q.quit.wait(std::chrono::seconds(60)));
    } else if (mode == "hold") {
        XoProcessMutex m(XoString(env("ZYM_CHILD_MUTEX").c_str()));
        XoProcessCondition ready(XoString(env("ZYM_CHILD_READY").c_str()));
        // The signal follows the lock, so whoever waits for it knows the mutex is already held.
        // _Exit runs no destructors, so the mutex is never released by this code, and status 1
        // marks a helper nobody ended within the 60 seconds.
        m.lock();
        ready.signal();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::_Exit(1);
    } else if (mode == "stale") {
        XoShrMem h(XoString(env("ZYM_CHILD_BASE").c_str()), 12, 4096, true);
        h.allocate(100);
        std::_Exit(0); // ends without closing anything
    } else if (mode == "mutex") {
        XoProcessMutex m(XoString(env("ZYM_CHILD_MUTEX").c_str()));
        std::_Exit(0);
    } else {
        FAIL() << "unknown mode " << mode;
    }
}

// Expected arrival by type is 2, 1, 3, 4, 6. Type 5 goes to role 2, which nobody has; were it
// delivered, it would take place 4 ahead of the message sent by name, and the last check would
// fail.
TEST_F(XoIpcQueueTest, SendToAllReachesTheSenderAndEmptyDataArrivesAsNull) {
    RecordingQueue q(base(), 65536, 100, 1, u"solo", 0, nullptr, 0, 0);
    EXPECT_EQ(q.getProcessState(self), 1);
    // Sent before the start: kept in order, the front send first.
    EXPECT_TRUE(q.sendToPid(self, 1, 10, "abc", 3));
    EXPECT_TRUE(q.sendToPidFront(self, 2, 20, nullptr, 0));
    ASSERT_TRUE(q.start());
    q.sendToAll(3, 30, nullptr, 0);
    q.sendToRole(1, 4, 40, "role", 4);
    q.sendToRole(2, 5, 50, "other role", 10);
    EXPECT_TRUE(q.sendToName(u"SOLO", 6, 60, "name", 4));
    ASSERT_TRUE(q.waitFor(5));
    const std::vector<Received> got = q.received();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].type, 2);
    EXPECT_FALSE(got[0].hasData);
    EXPECT_EQ(got[1].type, 1);
    EXPECT_EQ(got[1].data, "abc");
    EXPECT_EQ(got[2].type, 3);
    EXPECT_FALSE(got[2].hasData);
    EXPECT_EQ(got[2].sender, self);
    EXPECT_EQ(got[3].value, 40);
    EXPECT_EQ(got[4].data, "name");
}

TEST_F(XoIpcQueueTest, SendToPidAnswersTrueOnlyWhenAMessageWasQueued) {
    RecordingQueue q(base(), 65536, 100, 1, u"solo", 0, nullptr, 0, 0);
    EXPECT_FALSE(q.sendToPid(0x7FFFFFF0, 1, 0, "x", 1));
    EXPECT_FALSE(q.sendToPid(0, 1, 0, nullptr, 0));
    EXPECT_FALSE(q.sendToPidFront(0x7FFFFFF0, 1, 0, nullptr, 0));
    EXPECT_TRUE(q.setState(2));
    EXPECT_EQ(q.getProcessState(self), 2);
    EXPECT_FALSE(q.sendToPid(self, 1, 0, nullptr, 0)) << "a closing registration takes none";
    // Sent while the registration is closing, so it must leave no message. Only the send after
    // setState(1) may arrive.
    q.sendToAll(1, 0, nullptr, 0);
    EXPECT_TRUE(q.setState(1));
    EXPECT_TRUE(q.sendToPid(self, 1, 0, nullptr, 0));
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(q.waitFor(1));
    // waitFor(1) is satisfied by the first message; the pause gives a wrongly queued second one
    // time to show up before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(q.received().size(), 1u);
}

TEST_F(XoIpcQueueTest, MailboxLimit) {
    // With limit 2 the sends 0 and 1 are taken and send 2 is refused, giving 2; limit 0 refuses
    // even the first, and -1 takes all 40. The closing send to "NOBODY" fails for limits 2 and 1
    // only if it meets the same full mailbox; a separate one would have had room.
    const struct {
        int32_t limit;
        int sent;
        int accepted;
    } cases[] = {{2, 3, 2}, {-1, 40, 40}, {0, 1, 0}, {1, 2, 1}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        RecordingQueue q(base(std::to_string(n++)), 65536, c.limit, 1, u"sender", 0, nullptr, 0, 0);
        int accepted = 0;
        for (int i = 0; i < c.sent; ++i)
            accepted += q.sendToName(u"nobody", 7, i, "held", 4);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(q.received().size(), 0u);
        // The mailbox's name is compared ignoring case.
        EXPECT_EQ(q.sendToName(u"NOBODY", 7, 0, nullptr, 0), c.limit == -1);
    }
}

TEST_F(XoIpcQueueTest, MailboxOfTheOwnNameIsDeliveredOnStart) {
    RecordingQueue q(base(), 65536, 5, 1, u"Later", 0, nullptr, 0, 0);
    // While the own registration is closing, messages to its name wait in the mailbox.
    ASSERT_TRUE(q.setState(2));
    EXPECT_TRUE(q.sendToName(u"later", 8, 1, "one", 3));
    EXPECT_TRUE(q.sendToName(u"LATER", 8, 2, "two", 3));
    ASSERT_TRUE(q.setState(1));
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(q.waitFor(2));
    const auto got = q.received();
    EXPECT_EQ(got[0].data, "one");
    EXPECT_EQ(got[1].data, "two");
    EXPECT_FALSE(q.moveMailbox(u"later")) << "the mailbox is gone";
}

TEST_F(XoIpcQueueTest, RegistrationFields) {
    // Fifteen characters and the terminating zero, so the comparison below covers all 16 bytes.
    const char data[16] = "0123456789abcde";
    RecordingQueue q(base(), 65536, 100, 3, u"Reg", 0, data, 16, 77);
    EXPECT_EQ(q.getProcessName(self), XoString(u"Reg"));
    EXPECT_EQ(q.getProcessName(0x7FFFFFF0), XoString());
    EXPECT_EQ(q.getProcessState(0x7FFFFFF0), 0);

    // length is the buffer's size going in and the data's size coming out: 10 is too small for 16
    // bytes and becomes 0, while 40 shrinks to 16.
    const struct {
        bool withBuffer;
        uint32_t length;
        bool result;
        uint32_t lengthAfter;
    } cases[] = {
        {false, 0, true, 16}, {true, 10, false, 0}, {true, 16, true, 16}, {true, 40, true, 16}};
    for (const auto& c : cases) {
        char buffer[40] = {};
        uint32_t length = c.length;
        EXPECT_EQ(q.getProcessData(self, c.withBuffer ? buffer : nullptr, length), c.result);
        EXPECT_EQ(length, c.lengthAfter);
        if (c.withBuffer && c.result) {
            EXPECT_EQ(std::memcmp(buffer, data, 16), 0);
        }
    }
    uint32_t length = 0;
    EXPECT_FALSE(q.getProcessData(0x7FFFFFF0, nullptr, length));

    EXPECT_FALSE(q.setProcessData(nullptr, 4));
    EXPECT_TRUE(q.setProcessData("xyz", 3));
    char buffer[8] = {};
    length = sizeof buffer;
    EXPECT_TRUE(q.getProcessData(self, buffer, length));
    EXPECT_EQ(std::string(buffer, length), "xyz");

    AcceptRole role3(3), role4(4);
    EXPECT_EQ(q.findProcess(role3), self);
    EXPECT_EQ(q.findProcess(role4), 0);
    // The 99 shows that getPidsByRole replaces the vector's contents, whereas getPidsByRoleValue
    // appends: its second call finds nothing and leaves the one entry in place.
    std::vector<int32_t> pids{99};
    EXPECT_EQ(q.getPidsByRole(3, pids), 1);
    EXPECT_EQ(pids, std::vector<int32_t>{self});
    std::list<int32_t> byValue;
    EXPECT_EQ(q.getPidsByRoleValue(3, 77, byValue), 1);
    EXPECT_EQ(q.getPidsByRoleValue(3, 78, byValue), 0);
    EXPECT_EQ(byValue.size(), 1u);
}

// One process registers under both base names with the same pid, so only the separate segments
// keep the two names and roles apart.
TEST_F(XoIpcQueueTest, DifferentBaseNamesDoNotMeet) {
    RecordingQueue a(base("a"), 65536, 100, 3, u"a", 0, nullptr, 0, 0);
    RecordingQueue b(base("b"), 65536, 100, 5, u"b", 0, nullptr, 0, 0);
    std::vector<int32_t> pids;
    EXPECT_EQ(a.getPidsByRole(5, pids), 0);
    EXPECT_EQ(b.getPidsByRole(3, pids), 0);
    EXPECT_EQ(a.getProcessName(self), XoString(u"a"));
    EXPECT_EQ(b.getProcessName(self), XoString(u"b"));
}

TEST_F(XoIpcQueueTest, RegistrationThatDoesNotFitThrows) {
    try {
        RecordingQueue q(base(), 200, 100, 1, u"tiny", 0, nullptr, 0, 0);
        FAIL() << "no exception";
    } catch (const XoIpcQException& e) {
        XoIpcQException copy(e);
        EXPECT_EQ(copy.code, zym::msg::kQueueRegistrationFailed);
        EXPECT_EQ(copy.text, XoString(u"tiny"));
    }
    // Also when the name no longer fits after the data.
    const std::vector<char> data(4096 - 180 - 24 - 80 - 24, 'd');
    // The data takes 3788 of the 4096 bytes, leaving 308 for everything else. A constructor that
    // throws gets no destructor call, so TearDown also checks that the failed attempts left no
    // named objects.
    EXPECT_THROW(RecordingQueue(base("x"), 4096, 100, 1, u"tiny", 0, data.data(),
                                static_cast<uint32_t>(data.size()), 0),
                 XoIpcQException);
}

// Writes a registration of another (ended) process straight into the segment.
TEST_F(XoIpcQueueTest, RegistrationOfAnEndedProcessIsRemovedWithItsQueue) {
    RecordingQueue q(base(), 65536, 100, 1, u"live", 0, nullptr, 0, 0);
    XoShrMem& heap = q.getHeap();
    auto* root = static_cast<uint8_t*>(heap.getReserved());
    // Taken before the ghost's blocks exist and compared at the end. Nothing in between is sent to
    // the live queue, so the value returns only if the ghost's registration, name and messages are
    // all freed.
    const uint32_t topBefore = xoShmLoad32(heap.getBase() + 4);
    const int32_t ghost = 0x7FFFFFF0;
    {
        // Opens the registry's named lock a second time, so the record is linked in under the same
        // lock the queue uses.
        XoProcessMutex global(base() + u"_mtx");
        XoProcessMutexGuard g(global);
        auto* r = static_cast<uint8_t*>(heap.allocate(56));
        std::memset(r, 0, 56);
        uint32_t name = 0;
        ASSERT_TRUE(xoShrMemPutString(heap, XoUtf8String("ghost"), name));
        xoShmStore32(r + 0, 1);
        xoShmStore32(r + 4, 9);
        xoShmStore32(r + 12, ghost);
        xoShmStore32(r + 16, name);
        // The ghost takes over the old head before the root is changed. In the reverse order it
        // would link to itself and the live registration would be lost.
        xoShmStore32(r + 48, xoShmLoad32(root));
        xoShmStore32(root, heap.toOffset(r));
    }
    EXPECT_EQ(q.getProcessName(ghost), XoString(u"ghost"));
    EXPECT_TRUE(q.sendToPid(ghost, 1, 0, "queued for nobody", 17));
    EXPECT_TRUE(q.sendToName(u"GHOST", 1, 0, nullptr, 0));
    q.sendToRole(9, 1, 0, "x", 1);

    // No process runs under the ghost's pid, so its messages stay queued: one sent by pid, one by
    // name and one by role make three.
    struct Count : XoIpcVisitor {
        void visit(int32_t, int32_t, int32_t, const void*, uint32_t) override { ++n; }
        int n = 0;
    } count;
    q.forEachQueued(ghost, count);
    EXPECT_EQ(count.n, 3);

    EXPECT_TRUE(q.removeProcess(ghost));
    EXPECT_EQ(q.getProcessState(ghost), 0);
    EXPECT_FALSE(q.removeProcess(ghost));
    EXPECT_EQ(xoShmLoad32(heap.getBase() + 4), topBefore) << "every block given back";
}

// Damaged records in the segment are skipped; nothing outside the segment is touched.
TEST_F(XoIpcQueueTest, DamagedRegistryIsSurvived) {
    // Declared before the queue and so destroyed after it, which lets it also catch reports made
    // while the queue closes.
    xotest::ReportCapture capture;
    RecordingQueue q(base(), 65536, -1, 1, u"live", 0, nullptr, 0, 0);
    XoShrMem& heap = q.getHeap();
    auto* root = static_cast<uint8_t*>(heap.getReserved());
    const uint32_t own = xoShmLoad32(root);
    uint8_t* reg = heap.getBase() + own;
    // A genuine block, but with 8 bytes too small for a 56-byte registration. Filled completely
    // with 'n' it also serves as a name with no terminating zero.
    uint8_t* spare = static_cast<uint8_t*>(heap.allocate(8));

    const std::vector<std::pair<const char*, std::function<void()>>> damages = {
        {"next beyond the segment", [&] { xoShmStore32(reg + 48, 0xFFFFFF00u); }},
        {"next misaligned", [&] { xoShmStore32(reg + 48, own + 2); }},
        {"next loops", [&] { xoShmStore32(reg + 48, own); }},
        {"next is too small a block", [&] { xoShmStore32(reg + 48, heap.toOffset(spare)); }},
        {"name beyond the segment", [&] { xoShmStore32(reg + 16, 0x7FFFFFF0u); }},
        {"name without its end",
         [&] {
             std::memset(spare, 'n', 8);
             xoShmStore32(reg + 16, heap.toOffset(spare));
         }},
        {"queue links wild",
         [&] {
             // Unlike the other damages, these two links are not put back after the round, so the
             // queue itself has to cope and still take the next message.
             xoShmStore32(reg + 32, 0x12345678u);
             xoShmStore32(reg + 36, 0x9ABCDEF0u);
         }},
        {"mailbox list wild", [&] { xoShmStore32(root + 8, 0xFFFFFFF0u); }},
        {"data length beyond its block", [&] { xoShmStore32(reg + 44, 0x7FFFFFFFu); }},
    };
    // Nobody has this role, so the search cannot stop early and has to walk into the damage.
    AcceptRole role(77);
    int expected = 0;
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        const uint32_t savedName = xoShmLoad32(reg + 16);
        const uint32_t savedLength = xoShmLoad32(reg + 44);
        damage();
        q.sendToAll(1, 0, "all", 3);
        q.sendToRole(1, 2, 0, nullptr, 0);
        q.sendToName(u"someone", 3, 0, "box", 3);
        q.sendToPid(self, 4, 0, nullptr, 0);
        EXPECT_EQ(q.findProcess(role), 0);
        EXPECT_EQ(q.getProcessState(12345), 0);
        (void)q.getProcessName(self);
        uint32_t length = 0;
        (void)q.getProcessData(self, nullptr, length);
        EXPECT_FALSE(q.removeProcess(12345));
        // Repair the registration; a reached queue goes on working.
        xoShmStore32(reg + 48, 0);
        xoShmStore32(reg + 16, savedName);
        xoShmStore32(reg + 44, savedLength);
        // Also drops whatever mailbox this round's send to "someone" created, so the next round
        // starts without one.
        xoShmStore32(root + 8, 0);
        ++expected;
        // The value rises from 1 to 9 over the rounds, so a message left from an earlier round
        // cannot satisfy the search below.
        EXPECT_TRUE(q.sendToPid(self, 5, expected, nullptr, 0));
        struct Find : XoIpcVisitor {
            void visit(int32_t, int32_t type, int32_t value, const void*, uint32_t) override {
                found = found || (type == 5 && value == wanted);
            }
            int32_t wanted = 0;
            bool found = false;
        } find;
        find.wanted = expected;
        q.forEachQueued(self, find);
        EXPECT_TRUE(find.found);
    }
    EXPECT_GT(capture.count(kAssertId), 0);
    ASSERT_TRUE(q.start());
    EXPECT_TRUE(q.waitFor(3));
    heap.free(spare);
}

TEST_F(XoIpcQueueTest, DamagedMessageIsDroppedAndTheNextDelivered) {
    xotest::ReportCapture capture;
    RecordingQueue q(base(), 65536, 100, 1, u"live", 0, nullptr, 0, 0);
    XoShrMem& heap = q.getHeap();
    auto* root = static_cast<uint8_t*>(heap.getReserved());
    uint8_t* reg = heap.getBase() + xoShmLoad32(root);
    // The receiver is not running yet, so both messages stay in the queue and can be edited
    // without a race.
    ASSERT_TRUE(q.sendToPid(self, 1, 0, "first", 5));
    ASSERT_TRUE(q.sendToPid(self, 2, 0, "second", 6));
    // The first message's data now claims more than its block holds.
    uint8_t* first = heap.getBase() + xoShmLoad32(reg + 32);
    // Changes only the length, from 5 to 5000; the link to the second message stays intact. As
    // 5000 is far below the segment's 65536 bytes, the length has to be compared with the block
    // itself.
    xoShmStore32(first + 16, 5000);
    ASSERT_TRUE(q.start());
    ASSERT_TRUE(q.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto got = q.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "second");
    EXPECT_GE(capture.count(kAssertId), 1);
}

// --- two processes ------------------------------------------------------------------

TEST_F(XoIpcQueueTest, TwoProcessesRegisterAndExchangeMessages) {
    RecordingQueue q(base(), 65536, 100, 1, u"parent", 0, nullptr, 0, 0);
    ASSERT_TRUE(q.start());
    const int32_t child =
        proctest::spawnChild("echo", {"ZYM_CHILD_BASE=" + prefix, "ZYM_CHILD_NAME=peer",
                                      "ZYM_CHILD_ROLE=7", "ZYM_CHILD_DATA=child-data"});
    ASSERT_GT(child, 0);
    // The helper registers before it starts its receiver. Messages sent in between simply wait in
    // its queue, so state 1 is enough to go on.
    ASSERT_TRUE(xotest::eventually([&] { return q.getProcessState(child) == 1; },
                                   std::chrono::seconds(60)));

    // Registration as the other process sees it.
    EXPECT_EQ(q.getProcessName(child), XoString(u"peer"));
    char data[32] = {};
    uint32_t length = sizeof data;
    EXPECT_TRUE(q.getProcessData(child, data, length));
    EXPECT_EQ(std::string(data, length), "child-data");
    AcceptRole role7(7);
    EXPECT_EQ(q.findProcess(role7), child);
    std::list<int32_t> byValue;
    EXPECT_EQ(q.getPidsByRoleValue(7, 42, byValue), 1);

    // To a pid, a role, everyone and a name; the helper answers each to its sender.
    EXPECT_TRUE(q.sendToPid(child, 10, 0, "to-pid", 6));
    q.sendToRole(7, 11, 0, "to-role", 7);
    q.sendToRole(8, 99, 0, "nobody", 6);
    q.sendToAll(12, 0, "to-all", 6);
    EXPECT_TRUE(q.sendToName(u"PEER", 13, 0, "to-name", 7));
    EXPECT_FALSE(q.sendToPid(0x7FFFFFF0, 14, 0, nullptr, 0));
    // Five are due: the echoes of types 10, 11, 12 and 13, and this process's own copy of type 12.
    // The sends to role 8 and to the unregistered pid add none.
    ASSERT_TRUE(q.waitFor(5));

    EXPECT_TRUE(q.sendToPid(child, kQuit, 0, nullptr, 0));
    // Waiting for the exit first makes the next check reliable, because the helper removes its
    // registration before it ends.
    EXPECT_EQ(proctest::waitChild(child), 0);
    EXPECT_EQ(q.getProcessState(child), 0) << "the helper removed its registration";

    const std::vector<Received> got = q.received();
    EXPECT_EQ(got.size(), 5u);
    EXPECT_TRUE(has(got, child, kEcho, 10, "to-pid"));
    EXPECT_TRUE(has(got, child, kEcho, 11, "to-role"));
    EXPECT_TRUE(has(got, self, 12, 0, "to-all")) << "the sender gets its own copy";
    EXPECT_TRUE(has(got, child, kEcho, 12, "to-all"));
    EXPECT_TRUE(has(got, child, kEcho, 13, "to-name"));
}

TEST_F(XoIpcQueueTest, MailboxHoldsMessagesForALateRegistrantInOrder) {
    RecordingQueue q(base(), 65536, 2, 1, u"parent", 0, nullptr, 0, 0);
    ASSERT_TRUE(q.start());
    EXPECT_TRUE(q.sendToName(u"late", 21, 0, "first", 5));
    EXPECT_TRUE(q.sendToName(u"late", 22, 0, "second", 6));
    EXPECT_FALSE(q.sendToName(u"late", 23, 0, "third", 5)) << "the mailbox holds two";

    const int32_t child = proctest::spawnChild(
        "echo", {"ZYM_CHILD_BASE=" + prefix, "ZYM_CHILD_NAME=late", "ZYM_CHILD_ROLE=2"});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(q.waitFor(2, std::chrono::seconds(60)));
    EXPECT_TRUE(q.sendToPid(child, kQuit, 0, nullptr, 0));
    EXPECT_EQ(proctest::waitChild(child), 0);

    const std::vector<Received> got = q.received();
    ASSERT_EQ(got.size(), 2u);
    // The echo's value is the type the helper received, so 21 before 22 shows that the mailbox
    // kept its order.
    EXPECT_EQ(got[0].value, 21);
    EXPECT_EQ(got[0].data, "first");
    EXPECT_EQ(got[1].value, 22);
    EXPECT_EQ(got[1].data, "second");
    // The helper has ended, so the name is unregistered again and the message goes to the mailbox.
    // With the limit still 2, it is taken only because the earlier two were moved out.
    EXPECT_TRUE(q.sendToName(u"late", 24, 0, nullptr, 0)) << "the mailbox was emptied";
}
