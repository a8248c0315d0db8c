#include "runtime/XoThreadStart.h"

#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoThreadSlots.h"
#include "core/XoThrowable.h"
#include "platform/PlThread.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/DiagnosticMessage.h"

#include <cxxabi.h>
#include <exception>
#include <new>

namespace {

// Serialises the first slot-table set-up of starting threads. Never destroyed.
XoThreadOnlyMutex& initLock() {
    static XoThreadOnlyMutex* lock = new XoThreadOnlyMutex(true);
    return *lock;
}

void threadMain(void* record) {
    xoThreadEntry(static_cast<XoThreadStartRecord*>(record));
}

constexpr char16_t kEntryName[] = u"__XoThreadEntry";
constexpr char16_t kUnknownException[] = u"an exception of unknown type";

// Any exception that escapes a thread's routine is reported with the entry's name; one
// from the standard library adds its what() text, any other a generic text.
void reportEscapedException(const XoString& detail = XoString()) {
    XoString where(kEntryName);
    if (!detail.isEmpty()) where += XoString(u": ") + detail;
    DiagnosticLogger::getLogger()->report(
        ErrorMessage(zym::msgcat::kRuntime, zym::msg::kExceptionCaught, where));
}

void sleepMs(double ms) {
    if (!(ms > 0)) ms = 0; // also NaN
    if (ms > 4294967294.0) ms = 4294967294.0;
    plSleepMs(static_cast<uint32_t>(ms));
}

} // namespace

XoThreadRegistry& xoThreadRegistry() {
    static XoThreadRegistry* registry = new XoThreadRegistry;
    return *registry;
}

uint32_t xoCreateThread(void* reserved, XoThreadRoutine routine, void* argument, uint32_t flag) {
    auto* record = new (std::nothrow) XoThreadStartRecord{routine, argument, flag, 0};
    if (!record) return 0;
    uint32_t id = plStartThread(&threadMain, record);
    if (id == 0) delete record;
    return id;
}

uint32_t xoThreadEntry(XoThreadStartRecord* record) {
    XoThreadRegistry& registry = xoThreadRegistry();
    XoThreadPtr thread(new XoThread);
    xoInitThread(thread);
    xoRegisterThread(thread, reinterpret_cast<uintptr_t>(record->argument));
    xoAtomicIncrement(&registry.liveThreads);

    record->exitCode = 0;
    try {
        uint32_t result = record->routine(record->argument);
        if (!xoGetThreadSlot(kXoCurrentFiberSlot)) record->exitCode = result;
    } catch (const XoThrowable&) {
        reportEscapedException();
    } catch (const abi::__forced_unwind&) {
        throw; // thread cancellation must unwind to the end
    } catch (const std::exception& e) {
        const char* what = e.what();
        XoString text(what ? what : "");
        reportEscapedException(text.isEmpty() ? XoString(kUnknownException) : text);
    } catch (...) {
        reportEscapedException(XoString(kUnknownException));
    }

    xoAtomicDecrement(&registry.liveThreads);
    xoUnregisterThread(thread);
    // Slot 6's cleanup converts the thread back from a fiber.
    xoClearThreadSlots();

    uint32_t exitCode = record->exitCode;
    delete record;
    thread = nullptr;
    return exitCode;
}

bool xoInitThread(const XoThreadPtr& thread) {
    XoMutexGuard guard(initLock());
    xoThreadSlotTable();
    xoSetThreadSlot(kXoCurrentWorkerSlot, thread.get(), nullptr);
    return true;
}

void xoRegisterThread(XoThreadPtr thread, uintptr_t group) {
    XoThreadRegistry& r = xoThreadRegistry();
    XoMutexGuard guard(r.registryLock);
    r.threadGroups[thread] = group;
    r.groupThreads[group][thread->getThreadId()] = thread;
}

void xoUnregisterThread(XoThreadPtr thread) {
    XoThreadRegistry& r = xoThreadRegistry();
    XoMutexGuard guard(r.registryLock);
    auto found = r.threadGroups.find(thread);
    if (found == r.threadGroups.end()) return;
    auto group = r.groupThreads.find(found->second);
    if (group != r.groupThreads.end()) {
        group->second.erase(thread->getThreadId());
        if (group->second.empty()) r.groupThreads.erase(group);
    }
    r.threadGroups.erase(found);
}

bool xoSetThreadUserValue(uint32_t threadId, int64_t value) {
    XoThreadRegistry& r = xoThreadRegistry();
    XoMutexGuard guard(r.registryLock);
    for (auto& [group, threads] : r.groupThreads) {
        auto found = threads.find(threadId);
        if (found != threads.end()) {
            found->second->setUserValue(value);
            return true;
        }
    }
    return false;
}

void xoListThreads(std::set<XoThreadPtr>& out, uintptr_t group) {
    XoThreadRegistry& r = xoThreadRegistry();
    XoMutexGuard guard(r.registryLock);
    for (auto& [key, threads] : r.groupThreads) {
        if (group != 0 && key != group) continue;
        for (auto& [id, thread] : threads)
            out.insert(thread);
    }
}

int32_t xoLiveThreadCount() {
    return xoAtomicRead(&xoThreadRegistry().liveThreads);
}

void xoYield() {
    plSleepMs(0);
}

void xoSleep(double milliseconds) {
    sleepMs(milliseconds);
}

void xoSleep(XoSpan100ns span) {
    sleepMs(static_cast<double>(span.count() / 10 / 1000));
}

void xoSleepSeconds(double seconds) {
    sleepMs(seconds * 1000);
}
