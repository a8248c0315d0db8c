#pragma once
// Helpers of the service-host tests: a root over a Server.xml text and a capture of the
// messages reported through the process logger.

#include "admin/root/MavRoot.h"
#include "core/XoReportSeam.h"

#include <mutex>
#include <string>
#include <vector>

namespace mavtest {

inline std::string utf8(const XoString& text) {
    return text.toUtf8().c_str();
}

// Records the ids of reported and logged messages while it lives.
class ReportCapture {
public:
    ReportCapture() { previous = xoSetReportSink(&ReportCapture::take); }
    ~ReportCapture() {
        xoSetReportSink(previous);
        std::lock_guard<std::mutex> g(lock());
        seen().clear();
    }
    struct Record {
        uint32_t id;
        uint32_t category;
        std::vector<std::string> args;
    };
    std::vector<Record> records() {
        std::lock_guard<std::mutex> g(lock());
        return seen();
    }
    std::vector<uint32_t> ids() {
        std::vector<uint32_t> out;
        for (const Record& r : records())
            out.push_back(r.id);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock());
        seen().clear();
    }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<Record>& seen() {
        static std::vector<Record> v;
        return v;
    }
    static void take(const XoReportRecord& r) {
        Record rec{r.id, r.category, {}};
        for (int i = 0; i < r.argc; ++i)
            rec.args.push_back(r.args[i] ? r.args[i] : "");
        std::lock_guard<std::mutex> g(lock());
        seen().push_back(std::move(rec));
    }
    XoReportSink previous;
};

// A root with the configuration given as text; process name "Admin" like the service.
class TestRoot : public MavRoot {
public:
    explicit TestRoot(const char* serverXml = "<Server/>") {
        processName = XoString(u"Admin");
        // Server.xml's top element holds Server.
        setConfigRoots(
            XoConfigNode::parse(XoString((std::string("<Root>") + serverXml + "</Root>").c_str())));
        MavRoot::resetStopState();
    }
    ~TestRoot() override { MavRoot::resetStopState(); }
    void makeScheduler() { createScheduler(); }
    void makeIpcQueue() { createIpcQueue(); }
    bool reportsLifecycle() override { return false; }
};

} // namespace mavtest
