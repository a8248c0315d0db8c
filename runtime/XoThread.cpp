/*
 * Takes a thread's identity from the thread that runs the constructor, and copies it field by
 * field.
 */
#include "runtime/XoThread.h"

#include "platform/PlThread.h"

XoThread::XoThread() : threadId(plCurrentThreadId()), processId(plCurrentProcessId()) {}

// The atomic user value has no copy constructor, so its value is read and stored.
XoThread::XoThread(const XoThread& other)
    : ZymThreadMutexDelegate(), threadId(other.threadId), processId(other.processId),
      userValue(other.getUserValue()) {}

XoThread& XoThread::operator=(const XoThread& other) {
    threadId = other.threadId;
    processId = other.processId;
    setUserValue(other.getUserValue());
    return *this;
}

XoThread::~XoThread() = default;
