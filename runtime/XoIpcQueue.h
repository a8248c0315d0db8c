#pragma once
#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoConditionSignal.h"
#include "runtime/XoProcessMutex.h"
#include "runtime/XoShrMem.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

// The registration of a queue could not be made; carries the queue's name and
// kQueueRegistrationFailed.
class XoIpcQException : public XoException {
public:
    XoIpcQException(const XoString& text, uint32_t code);
    XoIpcQException(const XoIpcQException& other);
    XoIpcQException& operator=(const XoIpcQException& other) = default;
    ~XoIpcQException() override;

    XoString text;
    uint32_t code;
};

// A copy of one registration of the shared process registry, as searches see it.
struct XoIpcRegistration {
    int32_t state = 0; // 1 active, 2 closing
    int32_t role = 0;
    int32_t value = 0;
    int32_t pid = 0;
    uint32_t nameOffset = 0;
    int64_t creationTime = 0; // seconds since 1970
    uint32_t dataOffset = 0;
    uint32_t dataLength = 0;
    uint32_t next = 0;
};

// The predicate of a registry search; each search derives its own.
class XoPrCompare {
public:
    virtual ~XoPrCompare() = default;
    virtual bool test(const XoIpcRegistration& registration) = 0;
};

// Sees the messages waiting in a process's queue (forEachQueued).
class XoIpcVisitor {
public:
    virtual ~XoIpcVisitor() = default;
    virtual void visit(int32_t senderPid, int32_t type, int32_t value, const void* data,
                       uint32_t length) = 0;
};

// Messages between the processes of one installation on one machine. All queues of one
// base name B share the segment B + "_shm_mem" (an XoShrMem heap), in which each process
// registers itself and owns a queue of messages. Named objects: B + "_mtx" guards the
// registry and the mailboxes, B + "_mtx." + pid a process's queue, B + "_cnd." + pid wakes
// that process. Lock order: B + "_mtx", then one process lock, then the heap's lock.
//
// Shared records (32-bit little-endian words; links are segment offsets, 0 for none):
//   root (the segment's 12 reserved bytes): first registration, 0, first mailbox
//   registration (56): state, role, value, pid, name, 0, time (64-bit), first message,
//     last message, data, data length, next, 0
//   message (24): sender pid, type, value, data, data length, next
//   mailbox (20): name, first message, last message, message count, next
// Everything read from the segment is checked before use; damaged records are skipped
// with a failed-check report.
//
// A process runs one receiver thread that hands its messages to onMessage. Messages for
// a name nobody has registered wait in that name's mailbox until a process of that name
// starts.
class XoIpcQueue {
public:
    static constexpr uint32_t kRegistrationCode = zym::msg::kQueueRegistrationFailed;

    // Opens the segment (segmentSize bytes when it is new) and registers this process
    // (state 1) with its role, name, value and a copy of the attached data. queueLimit is
    // the most messages a mailbox may hold (-1: no limit). spare is not used.
    // Throws XoIpcQException when the registration cannot be allocated.
    XoIpcQueue(const XoString& baseName, uint32_t segmentSize, int32_t queueLimit, int32_t role,
               const XoString& name, int32_t spare, const void* data, uint32_t dataLength,
               int32_t value);
    XoIpcQueue(const XoIpcQueue&) = delete;
    XoIpcQueue& operator=(const XoIpcQueue&) = delete;
    // Detaches when that has not been done, and clears the mailboxes when no process is
    // registered any more. A subclass detaches in its own destructor, so that no message
    // reaches onMessage while it is being destroyed.
    virtual ~XoIpcQueue();

    // Called on the receiver thread for each message, under no lock of the queue; data
    // (null when there is none) points into the segment and is valid during the call.
    virtual void onMessage(int32_t senderPid, int32_t type, int32_t value, const void* data,
                           uint32_t length) = 0;

    // Moves the mailbox of the own name into the own queue and starts the receiver.
    // False when the receiver could not be started.
    bool start();
    // Marks the registration closing, stops the receiver (waiting up to 60 s) and
    // removes the registration with what it owns. Always true.
    bool detach();

    // To the first active registration of the pid; true when the message was queued.
    bool sendToPid(int32_t pid, int32_t type, int32_t value, const void* data, uint32_t length);
    // The same, at the front of its queue.
    bool sendToPidFront(int32_t pid, int32_t type, int32_t value, const void* data,
                        uint32_t length);
    // A copy to every active registration (the own one included); a receiver for whom no
    // copy can be allocated is skipped.
    void sendToAll(int32_t type, int32_t value, const void* data, uint32_t length);
    // A copy to every active registration of the role.
    void sendToRole(int32_t role, int32_t type, int32_t value, const void* data, uint32_t length);
    // To the first active registration of the name (ignoring case), else into the mailbox
    // of that name; false when the mailbox is full or there is no room.
    bool sendToName(const XoString& name, int32_t type, int32_t value, const void* data,
                    uint32_t length);
    // Moves the mailbox of the name into the own queue; true when a message moved.
    bool moveMailbox(const XoString& name);

    // Removes the first registration of the pid with all it owns; false when none.
    bool removeProcess(int32_t pid);
    // The pid of the first registration (list order) the predicate accepts, else 0.
    int32_t findProcess(XoPrCompare& predicate);
    // 1 active, 2 closing, 0 not registered.
    int32_t getProcessState(int32_t pid);
    XoString getProcessName(int32_t pid);
    // With a null buffer sets length to the data's size (true). With a buffer too small
    // length becomes 0 (false); else the data is copied and length set. False when the
    // pid is not registered or has no data.
    bool getProcessData(int32_t pid, void* buffer, uint32_t& length);
    // The pids of every registration of the role (any state), in list order; the count.
    int32_t getPidsByRole(int32_t role, std::vector<int32_t>& pids);
    // Appends the pids of the registrations of the role and value; the number appended.
    int32_t getPidsByRoleValue(int32_t role, int32_t value, std::list<int32_t>& pids);

    bool setState(int32_t state);
    // Replaces the own attached data; false for empty data or no room.
    bool setProcessData(const void* data, uint32_t length);
    // Visits the messages waiting for the pid, under its process lock.
    void forEachQueued(int32_t pid, XoIpcVisitor& visitor);

    int32_t getPid() const { return ownPid; }
    const XoString& getName() const { return name; }
    // The segment, for inspection.
    XoShrMem& getHeap() { return heap; }

private:
    bool sendToPidAt(int32_t pid, int32_t type, int32_t value, const void* data, uint32_t length,
                     bool front);
    // The named objects of another process, opened on first use.
    struct Peer {
        std::unique_ptr<XoProcessMutex> lock;
        std::unique_ptr<XoProcessCondition> wake;
    };
    struct PeerRef {
        XoProcessMutex* lock = nullptr;
        XoProcessCondition* wake = nullptr;
    };

    static uint32_t receiverEntry(void* self);
    void receiveLoop();

    // With the global lock held.
    template <class Visit> uint32_t walkRegistrations(Visit&& visit);
    template <class Visit> uint32_t walkMailboxes(Visit&& visit);
    uint8_t* registrationAt(uint32_t offset) const;
    uint8_t* messageAt(uint32_t offset) const;
    uint8_t* ownRecord() const;
    bool nameMatches(uint32_t nameOffset, const XoString& wanted) const;
    uint32_t buildMessage(int32_t type, int32_t value, const void* data, uint32_t length);
    void freeMessage(uint32_t message);
    void freeMessageChain(uint32_t first);
    void freeOffset(uint32_t offset);
    bool appendToQueue(uint32_t registration, int32_t pid, uint32_t message, bool front);
    void appendLocked(uint8_t* registration, uint32_t message, bool front);
    void freeRegistration(uint32_t offset, int32_t pid);
    bool unlinkRegistration(uint32_t offset, uint32_t previous);
    PeerRef peerOf(int32_t pid);
    void freeMailboxes();

    XoShrMem heap;
    XoProcessMutex globalLock;
    XoProcessMutex ownLock;
    XoProcessCondition ownWake;
    uint8_t* root = nullptr;
    std::atomic<uint32_t> ownRegistration{0};

    XoThreadOnlyMutex peersLock{true};
    std::map<int32_t, Peer> peers;
    XoString baseName;

    XoString name;
    int32_t ownPid;
    std::atomic<bool> stopping{false};
    std::atomic<bool> receiverRunning{false};
    int32_t queueLimit;

    bool detached = false;
    std::atomic<uint32_t> receiverThread{0};
    XoThreadOnlyMutex stopLock{true};
    XoConditionSignal stopSignal;
};
