#pragma once
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoConditionSignal.h"

#include <atomic>
#include <cstdint>
#include <map>

// Receiver of the monitor's periodic events.
class IMonitor {
public:
    virtual ~IMonitor() = default;
    // type: the event's type; lastMs and periodMs: its last firing tick and its period.
    virtual void onMonitorEvent(int32_t type, uint32_t lastMs, uint32_t periodMs) = 0;
};

// A thread that wakes once a second and fires the events whose period has passed,
// in id order.
class MavMonitor {
public:
    using Clock = uint32_t (*)();

    MavMonitor();
    MavMonitor(const MavMonitor&) = delete;
    MavMonitor& operator=(const MavMonitor&) = delete;
    virtual ~MavMonitor();

    // Adds an event; answers its id (1, 2, ... in the order of the calls).
    int32_t addEvent(int32_t type, int32_t periodSeconds, IMonitor* monitor);
    int32_t addEventMs(int32_t type, uint32_t periodMs, IMonitor* monitor);
    // Starts the thread; false (and stopped) when it cannot be started.
    bool start();
    // Asks the thread to end and waits up to 60 s; true when it has ended.
    bool stop();

    // One pass over the events, as the thread makes it after each wake-up.
    void runPass();

    // Tests: the wake-up interval (1000 ms) and the millisecond tick.
    void setWakeInterval(uint32_t ms) { wakeMs = ms; }
    void setClock(Clock clock) { this->clock = clock; }
    bool isRunning() const { return threadAlive.load(); }

private:
    struct Entry {
        int32_t id = 0;
        int32_t type = 0;
        uint32_t last = 0; // tick of the last firing; 0: not yet seen
        uint32_t period = 0;
        IMonitor* monitor = nullptr;
    };

    static uint32_t threadMain(void* monitor);
    void loop();

    XoThreadOnlyMutex lock{false};
    XoConditionSignal wakeSignal;
    std::atomic<bool> stopRequested{true};
    std::atomic<bool> threadAlive{false};
    std::map<int32_t, Entry> entries;
    int32_t lastId = 0;
    uint32_t wakeMs = 1000;
    Clock clock;
};
