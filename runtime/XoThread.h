#pragma once
#include "core/XoPtr.h"
#include "runtime/ZymThreadMutexDelegate.h"

#include <atomic>
#include <cstdint>

// The identity of a thread started through xoCreateThread: its thread and
// process id, a user value, and (as a ZymThreadMutexDelegate) its worker for the
// locks. Comparisons order by thread id.
class XoThread : public ZymThreadMutexDelegate {
public:
    // Records the calling thread's id and the process id.
    XoThread();
    // Copies the three fields; the copy's delegate part is a new one.
    XoThread(const XoThread& other);
    XoThread& operator=(const XoThread& other);
    ~XoThread() override;

    int workerType() override { return 0; }

    uint32_t getThreadId() const { return threadId; }
    uint32_t getProcessId() const { return processId; }
    int64_t getUserValue() const { return userValue.load(std::memory_order_relaxed); }
    void setUserValue(int64_t value) { userValue.store(value, std::memory_order_relaxed); }

    bool operator==(const XoThread& o) const { return threadId == o.threadId; }
    bool operator!=(const XoThread& o) const { return threadId != o.threadId; }
    bool operator<(const XoThread& o) const { return threadId < o.threadId; }
    bool operator>(const XoThread& o) const { return threadId > o.threadId; }

private:
    uint32_t threadId;
    uint32_t processId;
    std::atomic<int64_t> userValue{0};
};

using XoThreadPtr = XoPtr<XoThread>;
