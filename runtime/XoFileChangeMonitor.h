#pragma once
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "runtime/XoFileUtils.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

// Told when a watched file has become newer.
class XoFileChangeHandler : public XoObject {
public:
    virtual void onFileChanged(const XoString& path) = 0;
};

using XoFileChangeHandlerPtr = XoPtr<XoFileChangeHandler>;

// One watch: the path as given, the caller's value, the handler and the file's
// status when it was last looked at (zeroed when the file could not be read).
class XoFileChangeCtx : public XoObject {
public:
    XoFileChangeCtx(const XoString& path, uint32_t userValue,
                    const XoFileChangeHandlerPtr& handler);

    XoString path;
    uint32_t userValue;
    XoFileChangeHandlerPtr handler;
    XoFileStat lastStat;
};

using XoFileChangeCtxPtr = XoPtr<XoFileChangeCtx>;

// Polls watched files from a thread of its own and calls a watch's handler when its
// file's modification time (to the nanosecond) has moved forward. Paths are keyed
// ignoring letter case. A file that cannot be read at a poll loses its watch without
// a call. Handlers run outside the monitor's lock and may add or remove watches.
class XoFileChangeMonitor {
public:
    // An interval of 0 starts no polling thread: watches are accepted and never polled.
    explicit XoFileChangeMonitor(uint32_t intervalSeconds);
    explicit XoFileChangeMonitor(std::chrono::milliseconds interval);
    XoFileChangeMonitor(const XoFileChangeMonitor&) = delete;
    XoFileChangeMonitor& operator=(const XoFileChangeMonitor&) = delete;
    // Stops the monitor when that was not done. A polling thread that outlives the
    // stop's wait (a handler that does not return) is reported and keeps what it
    // uses alive until it ends.
    virtual ~XoFileChangeMonitor();

    // Takes the file's status now; replaces a watch whose path differs only in case.
    // False once stopped or when the polling thread could not start.
    bool addWatch(const XoString& path, uint32_t userValue, const XoFileChangeHandlerPtr& handler);
    // False once stopped or when the polling thread could not start.
    bool removeWatch(const XoString& path);
    // Removes every watch, wakes the polling thread and waits up to 60 s for it to
    // end. Only the first call does anything.
    void stop();

    bool isRunning() const;
    size_t getWatchCount();

private:
    class State;

    void startThread();
    static uint32_t poll(void* state);

    XoPtr<State> state;
};
