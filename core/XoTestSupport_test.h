#pragma once
// Helpers shared by the tests of every folder: a capturing report sink, a one-shot gate
// and a bounded wait for a condition that nothing signals.

#include "core/XoReportSeam.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xotest {

struct Report {
    int type;
    uint32_t category;
    uint32_t id;
    std::vector<std::string> args;
    bool eventLog;
};

// Installs a sink that records every report until destroyed.
class ReportCapture {
public:
    ReportCapture() {
        {
            std::lock_guard<std::mutex> g(state().lock);
            state().reports.clear();
        }
        previous = xoSetReportSink(&ReportCapture::sink);
    }
    ~ReportCapture() { xoSetReportSink(previous); }

    std::vector<Report> reports() {
        std::lock_guard<std::mutex> g(state().lock);
        return state().reports;
    }
    int count(uint32_t id, const std::string& firstArg = "", const std::string& secondArg = "") {
        int n = 0;
        for (const Report& r : reports())
            if (r.id == id && (firstArg.empty() || (!r.args.empty() && r.args[0] == firstArg)) &&
                (secondArg.empty() || (r.args.size() > 1 && r.args[1] == secondArg)))
                ++n;
        return n;
    }
    bool waitForCount(uint32_t id, int n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(state().lock);
        return state().changed.wait_for(g, limit, [&] {
            int found = 0;
            for (const Report& r : state().reports)
                if (r.id == id) ++found;
            return found >= n;
        });
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Report> reports;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void sink(const XoReportRecord& r) {
        Report copy{r.type, r.category, r.id, {}, r.eventLog};
        for (int i = 0; i < r.argc && i < 4; ++i)
            copy.args.emplace_back(r.args[i] ? r.args[i] : "");
        std::lock_guard<std::mutex> g(state().lock);
        state().reports.push_back(std::move(copy));
        state().changed.notify_all();
    }

    XoReportSink previous;
};

// A gate that opens once and stays open.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> g(lock);
        isOpen = true;
        changed.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, limit, [this] { return isOpen; });
    }
    bool opened() {
        std::lock_guard<std::mutex> g(lock);
        return isOpen;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool isOpen = false;
};

// Polls a condition that no signal announces (a thread leaving a registry, a
// count that drops), up to a generous limit.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The order in which threads or fibers reached their steps.
class Order {
public:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(lock);
        items.push_back(s);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(lock);
        return items;
    }

private:
    std::mutex lock;
    std::vector<std::string> items;
};

} // namespace xotest
