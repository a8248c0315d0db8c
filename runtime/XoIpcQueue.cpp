/*
 * Passes messages between processes through a shared memory segment. A root record heads two
 * linked lists: registrations, each with its own message queue, and mailboxes, which hold messages
 * for names that no active registration carries. Links are offsets into the segment, with 0 as the
 * end. A sender finds its target under the global lock, builds the message, appends it under the
 * target process's lock and signals that process; the receiver thread there takes the whole queue
 * under its own lock and calls onMessage without it. Where both locks are needed, the global one
 * is taken first.
 */
#include "runtime/XoIpcQueue.h"

#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "platform/PlThread.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoThreadStart.h"
#include "runtime/XoTimeValue.h"

#include <cstring>

namespace {

// Root record (the segment's reserved area).
constexpr uint32_t kRootSize = 12;
// Byte offsets within a record, here and below. Processes that share a segment must agree on them,
// so a changed layout cannot be mixed with the old one.
constexpr uint32_t kRootFirstRegistration = 0;
constexpr uint32_t kRootFirstMailbox = 8;

// Registration.
constexpr uint32_t kRegistrationSize = 56;
constexpr uint32_t kRegState = 0;
constexpr uint32_t kRegRole = 4;
constexpr uint32_t kRegValue = 8;
constexpr uint32_t kRegPid = 12;
constexpr uint32_t kRegName = 16;
// Eight bytes, kept as two 32-bit halves: the low one at 24, the high one at 28.
constexpr uint32_t kRegTime = 24;
// The two queue ends change under the lock of the registered process, not under the global lock
// alone, because its receiver empties the queue without the global lock.
constexpr uint32_t kRegFirst = 32;
constexpr uint32_t kRegLast = 36;
constexpr uint32_t kRegData = 40;
constexpr uint32_t kRegDataLength = 44;
constexpr uint32_t kRegNext = 48;

// Message.
constexpr uint32_t kMessageSize = 24;
constexpr uint32_t kMsgSender = 0;
constexpr uint32_t kMsgType = 4;
constexpr uint32_t kMsgValue = 8;
constexpr uint32_t kMsgData = 12;
constexpr uint32_t kMsgLength = 16;
constexpr uint32_t kMsgNext = 20;

// Mailbox.
constexpr uint32_t kMailboxSize = 20;
constexpr uint32_t kBoxName = 0;
constexpr uint32_t kBoxFirst = 4;
constexpr uint32_t kBoxLast = 8;
// Compared with queueLimit in sendToName; the queue of a registration has no such count.
constexpr uint32_t kBoxCount = 12;
constexpr uint32_t kBoxNext = 16;

// Sends reach only registrations in this state. getProcessState answers 0 for an unknown pid, so 0
// is not usable as a state of its own.
constexpr int32_t kActive = 1;
constexpr int32_t kClosing = 2;

using xo_shm::ld;
using xo_shm::lds;
using xo_shm::st;

// Suffix of the names of this process's lock and condition. peerOf must build the same text from a
// pid, or two processes would open different objects.
XoString pidText() {
    return XoString::fromUInt(plCurrentProcessId());
}

// Copies the fields out of the segment for a predicate. The offsets in the copy are only good
// while the global lock is held, since the blocks behind them can be freed afterwards.
XoIpcRegistration snapshot(const uint8_t* r) {
    XoIpcRegistration s;
    s.state = lds(r, kRegState);
    s.role = lds(r, kRegRole);
    s.value = lds(r, kRegValue);
    s.pid = lds(r, kRegPid);
    s.nameOffset = ld(r, kRegName);
    s.creationTime = static_cast<int64_t>(static_cast<uint64_t>(ld(r, kRegTime)) |
                                          static_cast<uint64_t>(ld(r, kRegTime + 4)) << 32);
    s.dataOffset = ld(r, kRegData);
    s.dataLength = ld(r, kRegDataLength);
    s.next = ld(r, kRegNext);
    return s;
}

// visit(offset, record, previous offset) for each record of the list that starts at the
// root's field, until it answers true; returns the offset it stopped at, 0 at the end. A
// bad link ends the walk. With the global lock held.
template <class Visit>
uint32_t walkChain(const XoShrMem& heap, const uint8_t* root, uint32_t rootField,
                   uint32_t recordSize, uint32_t nextField, Visit& visit) {
    if (!root) return 0;
    // Bounds the walk, so that damaged links leading back into the list cannot keep it going with
    // the global lock held.
    XoShmWalk walk(heap.walkLimit(recordSize));
    uint32_t previous = 0;
    uint32_t offset = ld(root, rootField);
    while (offset != 0) {
        auto* record = static_cast<uint8_t*>(heap.blockData(offset, recordSize));
        if (!record || !walk.step(offset)) {
            xoReportAssert(__FILE__, __LINE__);
            return 0;
        }
        // The record is not touched again after a true answer, so a visitor may free it if it then
        // answers true. After false the next link is still read from it.
        if (visit(offset, record, previous)) return offset;
        previous = offset;
        offset = ld(record, nextField);
    }
    return 0;
}

} // namespace

// --- exception ----------------------------------------------------------------------

XoIpcQException::XoIpcQException(const XoString& text, uint32_t code) : text(text), code(code) {}

XoIpcQException::XoIpcQException(const XoIpcQException& other)
    : XoException(other), text(other.text), code(other.code) {}

XoIpcQException::~XoIpcQException() = default;

// --- construction -------------------------------------------------------------------

XoIpcQueue::XoIpcQueue(const XoString& baseName, uint32_t segmentSize, int32_t queueLimit,
                       int32_t role, const XoString& name, int32_t spare, const void* data,
                       uint32_t dataLength, int32_t value)
    : heap(baseName, kRootSize, segmentSize, false), globalLock(baseName + u"_mtx"),
      ownLock(baseName + u"_mtx." + pidText()), ownWake(baseName + u"_cnd." + pidText()),
      baseName(baseName), name(name), ownPid(static_cast<int32_t>(plCurrentProcessId())),
      queueLimit(queueLimit) {
    XO_CHECK(!name.isEmpty());
    // Held to the end of the constructor, so other processes see either no registration or a
    // complete one. Once the lock is released messages can queue up, but nothing delivers them
    // before start().
    XoProcessMutexGuard guard(globalLock);
    heap.open(baseName, kRootSize, segmentSize);
    root = static_cast<uint8_t*>(heap.getReserved());

    uint32_t dataOffset = 0;
    if (data && dataLength > 0) {
        void* copy = heap.allocate(dataLength);
        if (!copy) throw XoIpcQException(name, kRegistrationCode);
        std::memcpy(copy, data, dataLength);
        dataOffset = heap.toOffset(copy);
    }
    auto* r = static_cast<uint8_t*>(heap.allocate(kRegistrationSize));
    uint32_t nameOffset = 0;
    if (!r || !xoShrMemPutXoString(heap, name, nameOffset)) {
        // The blocks are given back by hand because a constructor that throws gets no destructor
        // call.
        heap.free(r);
        freeOffset(dataOffset);
        throw XoIpcQException(name, kRegistrationCode);
    }
    // Zeroed queue ends mean an empty queue, and a zero data offset means no data.
    std::memset(r, 0, kRegistrationSize);
    st(r, kRegData, dataOffset);
    st(r, kRegDataLength, dataOffset ? dataLength : 0);
    const auto now = static_cast<uint64_t>(static_cast<int64_t>(xoNow()));
    st(r, kRegTime, static_cast<uint32_t>(now));
    st(r, kRegTime + 4, static_cast<uint32_t>(now >> 32));
    st(r, kRegPid, static_cast<uint32_t>(ownPid));
    st(r, kRegName, nameOffset);
    st(r, kRegRole, static_cast<uint32_t>(role));
    st(r, kRegValue, static_cast<uint32_t>(value));
    st(r, kRegState, kActive);
    const uint32_t offset = heap.toOffset(r);
    // The new record goes to the head: with the root at 400 and the new record at 900, 900 links
    // to 400 and the root becomes 900. Walks therefore meet the newest registration first.
    st(r, kRegNext, ld(root, kRootFirstRegistration));
    st(root, kRootFirstRegistration, offset);
    ownRegistration = offset;
}

XoIpcQueue::~XoIpcQueue() {
    if (!detached) detach();
    {
        XoProcessMutexGuard guard(globalLock);
        // Mailboxes belong to no process. They stay while anyone is registered, and the queue that
        // finds the list empty frees them.
        if (root && ld(root, kRootFirstRegistration) == 0) freeMailboxes();
    }
    XoMutexGuard g(peersLock);
    peers.clear();
}

// --- records ------------------------------------------------------------------------

uint8_t* XoIpcQueue::registrationAt(uint32_t offset) const {
    return static_cast<uint8_t*>(heap.blockData(offset, kRegistrationSize));
}

uint8_t* XoIpcQueue::messageAt(uint32_t offset) const {
    return static_cast<uint8_t*>(heap.blockData(offset, kMessageSize));
}

// The own registration, while it is still the own one.
uint8_t* XoIpcQueue::ownRecord() const {
    // Another process can take this registration out with removeProcess, after which the block may
    // hold something else. The pid comparison tells that case apart from a record that is still
    // valid.
    uint8_t* r = registrationAt(ownRegistration.load());
    return r && lds(r, kRegPid) == ownPid ? r : nullptr;
}

template <class Visit> uint32_t XoIpcQueue::walkRegistrations(Visit&& visit) {
    return walkChain(heap, root, kRootFirstRegistration, kRegistrationSize, kRegNext, visit);
}

template <class Visit> uint32_t XoIpcQueue::walkMailboxes(Visit&& visit) {
    return walkChain(heap, root, kRootFirstMailbox, kMailboxSize, kBoxNext, visit);
}

// Compares a name in the segment with a wide name, ignoring case, without allocating for
// names of ordinary length.
bool XoIpcQueue::nameMatches(uint32_t nameOffset, const XoString& wanted) const {
    // The block size limits the search for the terminating zero. A text that fills its block
    // without one is treated as no match.
    const uint32_t room = heap.blockDataSize(nameOffset);
    if (room == 0) return false;
    const char* text = reinterpret_cast<const char*>(heap.getBase() + nameOffset);
    const size_t length = strnlen(text, room);
    if (length == room) return false;
    char16_t units[256];
    if (xoUtf8ToWide(text, static_cast<int>(length), units, 256) > 0)
        return wanted.compareIgnoreCase(units) == 0;
    // UTF-8 text gives at most one UTF-16 unit per byte, so fewer than 255 bytes always fit the
    // 256 units with their terminator. A failed conversion of such a name is not a matter of room
    // and counts as no match.
    return length >= 255 && wanted.equalsIgnoreCase(XoString(text, static_cast<int>(length)));
}

// Returns the offset of a message that is in no queue yet, or 0 with nothing left allocated. The
// caller owns it until it is linked and must free it if that fails.
uint32_t XoIpcQueue::buildMessage(int32_t type, int32_t value, const void* data, uint32_t length) {
    if (length > 0 && !data) {
        // A length without data is flagged, and the message is then built without data.
        XO_CHECK(false);
        length = 0;
    }
    auto* m = static_cast<uint8_t*>(heap.allocate(kMessageSize));
    if (!m) return 0;
    st(m, kMsgSender, static_cast<uint32_t>(ownPid));
    st(m, kMsgType, static_cast<uint32_t>(type));
    st(m, kMsgValue, static_cast<uint32_t>(value));
    st(m, kMsgData, 0);
    st(m, kMsgLength, 0);
    st(m, kMsgNext, 0);
    if (length > 0) {
        void* copy = heap.allocate(length);
        if (!copy) {
            heap.free(m);
            return 0;
        }
        std::memcpy(copy, data, length);
        st(m, kMsgData, heap.toOffset(copy));
        st(m, kMsgLength, length);
    }
    return heap.toOffset(m);
}

// Offset 0 stands for "no block", so optional parts can be passed without a test.
void XoIpcQueue::freeOffset(uint32_t offset) {
    if (offset) heap.free(heap.toPointer(offset));
}

void XoIpcQueue::freeMessage(uint32_t message) {
    if (uint8_t* m = messageAt(message)) {
        // The data goes first, since its offset is read from the message block.
        freeOffset(ld(m, kMsgData));
        heap.free(m);
    }
}

void XoIpcQueue::freeMessageChain(uint32_t first) {
    XoShmWalk walk(heap.walkLimit(kMessageSize));
    while (first != 0) {
        uint8_t* m = messageAt(first);
        if (!m || !walk.step(first)) {
            xoReportAssert(__FILE__, __LINE__);
            return;
        }
        // Read before the block is freed. At a bad link the function stops and leaves the
        // remaining messages alone.
        const uint32_t next = ld(m, kMsgNext);
        freeMessage(first);
        first = next;
    }
}

// With the registration's process lock held.
void XoIpcQueue::appendLocked(uint8_t* r, uint32_t message, bool front) {
    uint8_t* m = messageAt(message);
    if (!m) return;
    const uint32_t first = ld(r, kRegFirst);
    uint8_t* last = first ? messageAt(ld(r, kRegLast)) : nullptr;
    if (first && !last) xoReportAssert(__FILE__, __LINE__); // a damaged queue is dropped
    if (!last) {
        st(m, kMsgNext, 0);
        st(r, kRegFirst, message);
        st(r, kRegLast, message);
    } else if (front) {
        st(m, kMsgNext, first);
        st(r, kRegFirst, message);
    } else {
        st(m, kMsgNext, 0);
        st(last, kMsgNext, message);
        st(r, kRegLast, message);
    }
}

// With the global lock held: appends under the process's lock and wakes it.
bool XoIpcQueue::appendToQueue(uint32_t registration, int32_t pid, uint32_t message, bool front) {
    // A false answer means that the message was not linked, so the caller still owns it and has to
    // free it.
    const PeerRef peer = peerOf(pid);
    if (!peer.lock) return false;
    XoProcessMutexGuard guard(peer.lock);
    uint8_t* r = registrationAt(registration);
    if (!r) return false;
    appendLocked(r, message, front);
    // Signalled on each append, because the receiver looks at its queue only after its wait
    // returns.
    peer.wake->signal();
    return true;
}

// The named objects of a process: the own ones for the own pid, else those of the peers
// map, opened on first use and kept until the queue goes.
XoIpcQueue::PeerRef XoIpcQueue::peerOf(int32_t pid) {
    if (pid <= 0) return {};
    if (pid == ownPid) return {&ownLock, &ownWake};
    XoMutexGuard g(peersLock);
    auto it = peers.find(pid);
    if (it == peers.end()) {
        const XoString id = XoString::fromInt(pid);
        Peer peer;
        peer.lock.reset(new XoProcessMutex(baseName + u"_mtx." + id));
        peer.wake.reset(new XoProcessCondition(baseName + u"_cnd." + id));
        it = peers.emplace(pid, std::move(peer)).first;
    }
    return {it->second.lock.get(), it->second.wake.get()};
}

// With the global lock held: takes the registration out of the list.
bool XoIpcQueue::unlinkRegistration(uint32_t offset, uint32_t previous) {
    uint8_t* r = registrationAt(offset);
    if (!r) return false;
    const uint32_t next = ld(r, kRegNext);
    if (previous == 0) {
        st(root, kRootFirstRegistration, next);
    } else {
        uint8_t* p = registrationAt(previous);
        if (!p) return false;
        st(p, kRegNext, next);
    }
    return true;
}

// With the global lock held, after unlinking: frees the registration, its name, its data
// and its queued messages (taken off under the process's lock).
void XoIpcQueue::freeRegistration(uint32_t offset, int32_t pid) {
    uint8_t* r = registrationAt(offset);
    if (!r) return;
    uint32_t first = 0;
    // Emptying the queue under the process's lock gives the chain a single owner: either the
    // receiver has already taken it or it is freed here.
    if (const PeerRef peer = peerOf(pid); peer.lock) {
        XoProcessMutexGuard guard(peer.lock);
        first = ld(r, kRegFirst);
        st(r, kRegFirst, 0);
        st(r, kRegLast, 0);
    }
    freeMessageChain(first);
    freeOffset(ld(r, kRegName));
    freeOffset(ld(r, kRegData));
    // Freed last, because the name and data offsets are read from this block.
    heap.free(r);
}

// Needs the global lock and a valid root.
void XoIpcQueue::freeMailboxes() {
    XoShmWalk walk(heap.walkLimit(kMailboxSize));
    uint32_t offset = ld(root, kRootFirstMailbox);
    // Cleared before the loop, so that stopping early at a bad link leaves an empty list and not a
    // head that points to a freed box.
    st(root, kRootFirstMailbox, 0);
    while (offset != 0) {
        auto* box = static_cast<uint8_t*>(heap.blockData(offset, kMailboxSize));
        if (!box || !walk.step(offset)) break;
        const uint32_t next = ld(box, kBoxNext);
        freeMessageChain(ld(box, kBoxFirst));
        freeOffset(ld(box, kBoxName));
        heap.free(box);
        offset = next;
    }
}

// --- receiving ----------------------------------------------------------------------

bool XoIpcQueue::start() {
    // Fetches what was sent to this name while no active registration had it, so those messages
    // are queued before the receiver first looks.
    moveMailbox(name);
    if (stopping || receiverRunning) return !stopping;
    // Set before the thread exists. Set afterwards, it could overwrite the false that a quickly
    // ending receiver has stored, and detach would wait for a thread that is gone.
    receiverRunning = true;
    uint32_t id = xoCreateThread(nullptr, &XoIpcQueue::receiverEntry, this, 1);
    if (id == 0) {
        receiverRunning = false;
        stopping = true;
    } else {
        receiverThread = id;
    }
    return !stopping;
}

uint32_t XoIpcQueue::receiverEntry(void* self) {
    static_cast<XoIpcQueue*>(self)->receiveLoop();
    return 0;
}

void XoIpcQueue::receiveLoop() {
    const uint32_t limit = heap.walkLimit(kMessageSize);
    while (!stopping) {
        uint32_t first = 0;
        {
            XoProcessMutexGuard guard(ownLock);
            if (ownWake.wait(ownLock) == XoProcessCondition::kFailed) {
                // Without its wake-up the receiver polls rather than spins.
                ownLock.unlock();
                // The lock is given up during the pause so that senders can append. The queue is
                // then examined as after a normal wake-up.
                plSleepMs(50);
                ownLock.lock();
            }
            // Messages still queued at this point are not delivered; detach frees them together
            // with the registration.
            if (stopping) break;
            if (uint8_t* r = ownRecord()) {
                // Takes the whole queue in one step by copying its head and clearing both ends.
                // Senders can start a new queue while this batch is delivered.
                first = ld(r, kRegFirst);
                st(r, kRegFirst, 0);
                st(r, kRegLast, 0);
            }
        }
        // The taken messages are linked among themselves and belong to this thread now.
        XoShmWalk walk(limit);
        // The batch is delivered to its end even if stopping is set meanwhile.
        while (first != 0) {
            uint8_t* m = messageAt(first);
            if (!m || !walk.step(first)) {
                xoReportAssert(__FILE__, __LINE__);
                break;
            }
            const uint32_t next = ld(m, kMsgNext);
            const uint32_t dataOffset = ld(m, kMsgData);
            const uint32_t length = dataOffset ? ld(m, kMsgLength) : 0;
            // Asks for a block that holds the stated length, so a damaged offset or length does
            // not reach onMessage.
            const void* data = dataOffset ? heap.blockData(dataOffset, length) : nullptr;
            if (dataOffset && !data) {
                xoReportAssert(__FILE__, __LINE__); // damaged message: dropped
            } else {
                try {
                    // Runs without the own lock, so a handler may send messages, even to its own
                    // process. The data points into the segment and is freed after the call, so a
                    // handler that needs it longer must copy it.
                    onMessage(lds(m, kMsgSender), lds(m, kMsgType), lds(m, kMsgValue), data,
                              length);
                } catch (const XoThrowable&) {
                    DiagnosticLogger::getLogger()->report(ErrorMessage(zym::msgcat::kRuntime,
                                                                       zym::msg::kExceptionCaught,
                                                                       u"XoIpcQueue::receiveLoop"));
                }
            }
            freeMessage(first);
            first = next;
        }
    }
    // The flag changes under stopLock, the lock detach holds while testing it, so the signal
    // cannot fall between that test and the wait.
    XoMutexGuard g(stopLock);
    receiverRunning = false;
    stopSignal.signal();
}

// Closes in a fixed order: mark the registration so that no send picks it, stop the receiver, wait
// for it, and only then unlink and free the record. Later calls find detached set and do nothing.
bool XoIpcQueue::detach() {
    if (detached) return true;
    detached = true;
    {
        XoProcessMutexGuard guard(globalLock);
        // The send functions test the state under this same lock, so once it is released no
        // further send chooses this registration.
        if (uint8_t* r = ownRecord()) st(r, kRegState, kClosing);
    }
    {
        XoProcessMutexGuard guard(ownLock);
        if (!stopping) {
            stopping = true;
            // Gets the receiver out of its wait; it tests stopping before it touches the queue.
            ownWake.signal();
        }
    }
    // When a handler calls detach, the receiver thread is the caller and would be waiting for its
    // own end.
    if (receiverThread.load() != plCurrentThreadId()) {
        XoMutexGuard g(stopLock);
        // The flag is tested again after each wake-up, and the number of rounds limits how long a
        // slow handler can hold up the caller.
        for (int round = 0; round < 60 && receiverRunning; ++round)
            stopSignal.timedWait(stopLock, 1000u);
    }
    XoProcessMutexGuard guard(globalLock);
    // From here on ownRecord() finds no registration.
    const uint32_t own = ownRegistration.exchange(0);
    // Found by its offset and pid: a registration of an earlier process with the same pid
    // is not this one's.
    walkRegistrations([&](uint32_t offset, uint8_t* r, uint32_t previous) {
        if (offset != own || lds(r, kRegPid) != ownPid) return false;
        if (unlinkRegistration(offset, previous)) freeRegistration(offset, ownPid);
        // The record may be freed by now, so the walk has to end here.
        return true;
    });
    if (root && ld(root, kRootFirstRegistration) == 0) heap.noOp();
    return true;
}

// --- sending ------------------------------------------------------------------------

bool XoIpcQueue::sendToPid(int32_t pid, int32_t type, int32_t value, const void* data,
                           uint32_t length) {
    return sendToPidAt(pid, type, value, data, length, false);
}

bool XoIpcQueue::sendToPidFront(int32_t pid, int32_t type, int32_t value, const void* data,
                                uint32_t length) {
    return sendToPidAt(pid, type, value, data, length, true);
}

// The global lock is held from the search to the append, so the target cannot be unlinked in
// between. True means queued, not yet handled; a pid without an active registration gives false.
bool XoIpcQueue::sendToPidAt(int32_t pid, int32_t type, int32_t value, const void* data,
                             uint32_t length, bool front) {
    if (pid <= 0) return false;
    XoProcessMutexGuard guard(globalLock);
    const uint32_t target = walkRegistrations([&](uint32_t, uint8_t* r, uint32_t) {
        return lds(r, kRegPid) == pid && lds(r, kRegState) == kActive;
    });
    if (!target) return false;
    const uint32_t message = buildMessage(type, value, data, length);
    if (!message) return false;
    if (appendToQueue(target, pid, message, front)) return true;
    freeMessage(message);
    return false;
}

// Each active registration gets a message and data block of its own, since each receiver frees
// what it takes. The sender's own registration is included. A copy that cannot be built or
// appended is skipped without telling the caller.
void XoIpcQueue::sendToAll(int32_t type, int32_t value, const void* data, uint32_t length) {
    XoProcessMutexGuard guard(globalLock);
    walkRegistrations([&](uint32_t offset, uint8_t* r, uint32_t) {
        if (lds(r, kRegState) != kActive) return false;
        if (const uint32_t message = buildMessage(type, value, data, length))
            if (!appendToQueue(offset, lds(r, kRegPid), message, false)) freeMessage(message);
        return false;
    });
}

void XoIpcQueue::sendToRole(int32_t role, int32_t type, int32_t value, const void* data,
                            uint32_t length) {
    XoProcessMutexGuard guard(globalLock);
    walkRegistrations([&](uint32_t offset, uint8_t* r, uint32_t) {
        // False carries the walk on to the next registration, both for records passed over here
        // and after an append.
        if (lds(r, kRegState) != kActive || lds(r, kRegRole) != role) return false;
        if (const uint32_t message = buildMessage(type, value, data, length))
            if (!appendToQueue(offset, lds(r, kRegPid), message, false)) freeMessage(message);
        return false;
    });
}

// Prefers an active registration with this name and otherwise stores the message in a mailbox,
// creating one if needed. A registration that is closing does not count, so messages for it go to
// the mailbox.
bool XoIpcQueue::sendToName(const XoString& target, int32_t type, int32_t value, const void* data,
                            uint32_t length) {
    XoProcessMutexGuard guard(globalLock);
    const uint32_t message = buildMessage(type, value, data, length);
    if (!message) return false;
    int32_t pid = 0;
    const uint32_t registration = walkRegistrations([&](uint32_t, uint8_t* r, uint32_t) {
        if (lds(r, kRegState) != kActive || !nameMatches(ld(r, kRegName), target)) return false;
        pid = lds(r, kRegPid);
        return true;
    });
    if (registration) {
        if (appendToQueue(registration, pid, message, false)) return true;
        // A failed append is final: the message does not fall back to a mailbox.
        freeMessage(message);
        return false;
    }

    uint32_t offset = walkMailboxes(
        [&](uint32_t, uint8_t* box, uint32_t) { return nameMatches(ld(box, kBoxName), target); });
    // No match leaves the offset at 0, for which blockData must give null; that leads to the
    // creation of a box.
    auto* box = static_cast<uint8_t*>(heap.blockData(offset, kMailboxSize));
    if (!box) {
        box = static_cast<uint8_t*>(heap.allocate(kMailboxSize));
        uint32_t nameOffset = 0;
        if (!box || !xoShrMemPutXoString(heap, target, nameOffset)) {
            heap.free(box);
            freeMessage(message);
            return false;
        }
        // Zeroing gives the new box an empty queue and a count of 0.
        std::memset(box, 0, kMailboxSize);
        st(box, kBoxName, nameOffset);
        st(box, kBoxNext, ld(root, kRootFirstMailbox));
        st(root, kRootFirstMailbox, heap.toOffset(box));
    }
    const uint32_t count = ld(box, kBoxCount);
    // A limit of -1 means no limit. With a limit of 3, counts 0, 1 and 2 let the message in and 3
    // refuses it. The wider signed type keeps a negative limit from turning into a huge unsigned
    // number.
    if (queueLimit != -1 && static_cast<int64_t>(count) >= queueLimit) {
        freeMessage(message);
        return false;
    }
    // The global lock is enough here: no receiver reads a mailbox, and its messages reach a
    // process only through moveMailbox.
    uint8_t* m = messageAt(message);
    uint8_t* last = ld(box, kBoxFirst) ? messageAt(ld(box, kBoxLast)) : nullptr;
    st(m, kMsgNext, 0);
    if (last) {
        st(last, kMsgNext, message);
    } else {
        if (ld(box, kBoxFirst)) xoReportAssert(__FILE__, __LINE__); // damaged: dropped
        st(box, kBoxFirst, message);
    }
    st(box, kBoxLast, message);
    st(box, kBoxCount, count + 1);
    return true;
}

// Moves the messages waiting under a name to the end of the own queue and removes the box. False
// covers a missing registration, a missing box and a box from which nothing was moved.
bool XoIpcQueue::moveMailbox(const XoString& boxName) {
    XoProcessMutexGuard guard(globalLock);
    if (!ownRecord()) return false;
    uint32_t previous = 0;
    const uint32_t offset = walkMailboxes([&](uint32_t, uint8_t* box, uint32_t before) {
        // Keeps the offset of the box before the match, which is needed to unlink it; 0 means that
        // the match is the head.
        previous = before;
        return nameMatches(ld(box, kBoxName), boxName);
    });
    auto* box = static_cast<uint8_t*>(heap.blockData(offset, kMailboxSize));
    if (!box) return false;
    if (previous == 0) {
        st(root, kRootFirstMailbox, ld(box, kBoxNext));
    } else if (auto* p = static_cast<uint8_t*>(heap.blockData(previous, kMailboxSize))) {
        st(p, kBoxNext, ld(box, kBoxNext));
    }

    int moved = 0;
    {
        XoProcessMutexGuard own(ownLock);
        uint8_t* r = ownRecord();
        XoShmWalk walk(heap.walkLimit(kMessageSize));
        uint32_t message = ld(box, kBoxFirst);
        while (message != 0 && r) {
            uint8_t* m = messageAt(message);
            if (!m || !walk.step(message)) {
                xoReportAssert(__FILE__, __LINE__);
                break;
            }
            // Has to be read before appendLocked, which sets the message's link to 0.
            const uint32_t next = ld(m, kMsgNext);
            appendLocked(r, message, false);
            ownWake.signal();
            ++moved;
            message = next;
        }
    }
    // Only the name and the box are freed; the moved messages now belong to the queue.
    freeOffset(ld(box, kBoxName));
    heap.free(box);
    return moved > 0;
}

// --- registry -----------------------------------------------------------------------

bool XoIpcQueue::removeProcess(int32_t pid) {
    XoProcessMutexGuard guard(globalLock);
    uint32_t previous = 0;
    const uint32_t offset = walkRegistrations([&](uint32_t, uint8_t* r, uint32_t before) {
        previous = before;
        return lds(r, kRegPid) == pid;
    });
    if (!offset || !unlinkRegistration(offset, previous)) return false;
    // Without this, the own offset would go on naming a freed block.
    if (offset == ownRegistration.load()) ownRegistration = 0;
    freeRegistration(offset, pid);
    return true;
}

// Returns the pid of the first match, or 0 for none. The predicate runs with the global lock held,
// so a slow one holds up every send.
int32_t XoIpcQueue::findProcess(XoPrCompare& predicate) {
    XoProcessMutexGuard guard(globalLock);
    int32_t pid = 0;
    walkRegistrations([&](uint32_t, uint8_t* r, uint32_t) {
        if (!predicate.test(snapshot(r))) return false;
        pid = lds(r, kRegPid);
        return true;
    });
    return pid;
}

int32_t XoIpcQueue::getProcessState(int32_t pid) {
    XoProcessMutexGuard guard(globalLock);
    int32_t state = 0;
    walkRegistrations([&](uint32_t, uint8_t* r, uint32_t) {
        if (lds(r, kRegPid) != pid) return false;
        state = lds(r, kRegState);
        return true;
    });
    return state;
}

XoString XoIpcQueue::getProcessName(int32_t pid) {
    XoProcessMutexGuard guard(globalLock);
    XoString out;
    walkRegistrations([&](uint32_t, uint8_t* r, uint32_t) {
        if (lds(r, kRegPid) != pid) return false;
        xoShrMemGetString(heap, ld(r, kRegName), out);
        return true;
    });
    return out;
}

// A null buffer asks for the size. For 40 bytes of data that gives 40 and true; a buffer of 16
// gives length 0 and false; one of 64 receives the 40 bytes and the length becomes 40. Without a
// registration or data the answer is false and the length stays as it was. The lock is released
// between two calls, so the size may have changed by the second.
bool XoIpcQueue::getProcessData(int32_t pid, void* buffer, uint32_t& length) {
    XoProcessMutexGuard guard(globalLock);
    bool result = false;
    walkRegistrations([&](uint32_t, uint8_t* r, uint32_t) {
        if (lds(r, kRegPid) != pid) return false;
        const uint32_t n = ld(r, kRegDataLength);
        const void* data = n ? heap.blockData(ld(r, kRegData), n) : nullptr;
        if (!data) return true;
        if (!buffer) {
            length = n;
            result = true;
        } else if (length < n) {
            length = 0;
        } else {
            std::memcpy(buffer, data, n);
            length = n;
            result = true;
        }
        return true;
    });
    return result;
}

// Replaces the contents of the vector and counts registrations in any state, closing ones
// included.
int32_t XoIpcQueue::getPidsByRole(int32_t wanted, std::vector<int32_t>& pids) {
    pids.clear();
    XoProcessMutexGuard guard(globalLock);
    walkRegistrations([&](uint32_t, uint8_t* r, uint32_t) {
        if (lds(r, kRegRole) == wanted) pids.push_back(lds(r, kRegPid));
        return false;
    });
    return static_cast<int32_t>(pids.size());
}

// Adds to the list without clearing it, so the result counts only the pids added by this call.
int32_t XoIpcQueue::getPidsByRoleValue(int32_t wanted, int32_t wantedValue,
                                       std::list<int32_t>& pids) {
    XoProcessMutexGuard guard(globalLock);
    int32_t added = 0;
    walkRegistrations([&](uint32_t, uint8_t* r, uint32_t) {
        if (lds(r, kRegRole) == wanted && lds(r, kRegValue) == wantedValue) {
            pids.push_back(lds(r, kRegPid));
            ++added;
        }
        return false;
    });
    return added;
}

// Any value other than kActive takes this process out of the reach of sends, while its
// registration and queued messages stay.
bool XoIpcQueue::setState(int32_t state) {
    XoProcessMutexGuard guard(globalLock);
    uint8_t* r = ownRecord();
    if (!r) {
        XO_CHECK(false);
        return false;
    }
    st(r, kRegState, static_cast<uint32_t>(state));
    return true;
}

// Null or empty data is refused, so this cannot be used to remove the data.
bool XoIpcQueue::setProcessData(const void* data, uint32_t length) {
    if (!data || length == 0) return false;
    XoProcessMutexGuard guard(globalLock);
    uint8_t* r = ownRecord();
    if (!r) {
        XO_CHECK(false);
        return false;
    }
    // The new copy is made before the old block is released, so a failed allocation leaves the
    // previous data in place.
    void* copy = heap.allocate(length);
    if (!copy) return false;
    std::memcpy(copy, data, length);
    const uint32_t old = ld(r, kRegData);
    st(r, kRegData, heap.toOffset(copy));
    st(r, kRegDataLength, length);
    freeOffset(old);
    return true;
}

// Shows the queued messages of a process without removing them. Both locks are held throughout, so
// neither senders nor the receiver can change the queue, and the data pointers are good only
// during each visit.
void XoIpcQueue::forEachQueued(int32_t pid, XoIpcVisitor& visitor) {
    XoProcessMutexGuard guard(globalLock);
    const uint32_t offset =
        walkRegistrations([&](uint32_t, uint8_t* r, uint32_t) { return lds(r, kRegPid) == pid; });
    // An unknown pid gets no named objects opened for it.
    const PeerRef peer = offset ? peerOf(pid) : PeerRef{};
    if (!peer.lock) return;
    XoProcessMutexGuard queueGuard(peer.lock);
    uint8_t* r = registrationAt(offset);
    XoShmWalk walk(heap.walkLimit(kMessageSize));
    uint32_t message = r ? ld(r, kRegFirst) : 0;
    while (message != 0) {
        uint8_t* m = messageAt(message);
        if (!m || !walk.step(message)) break;
        const uint32_t dataOffset = ld(m, kMsgData);
        const uint32_t length = dataOffset ? ld(m, kMsgLength) : 0;
        const void* data = dataOffset ? heap.blockData(dataOffset, length) : nullptr;
        // A message without data is shown with a null pointer and length 0; one whose data block
        // is damaged is passed over and the walk goes on.
        if (!dataOffset || data)
            visitor.visit(lds(m, kMsgSender), lds(m, kMsgType), lds(m, kMsgValue), data, length);
        message = ld(m, kMsgNext);
    }
}
