#pragma once
// Helpers of the file-logger tests: a folder of their own, a settable clock, Logger.xml
// fixtures and file reading.

#include "config/MavLogConfig.h"
#include "config/MavLogger.h"
#include "config/XoConfigTestSupport_test.h"
#include "runtime/XoTimeValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace logtest {

namespace fs = std::filesystem;

inline std::atomic<double> fakeNow{0};
inline double fakeClock() {
    return fakeNow.load();
}

// Seconds since 1970 of a local calendar time (month 1-12).
inline double localTime(int year, int month, int day, int hour, int minute, int second = 0) {
    return zym::util::XoTimeValue(year, static_cast<short>(month - 1), static_cast<short>(day),
                                  static_cast<short>(hour), static_cast<short>(minute),
                                  static_cast<short>(second))
        .seconds();
}

using configtest::readFile;
using configtest::writeFile;

inline XoString wide(const std::string& text) {
    return XoString(text.c_str());
}

inline std::string narrow(const XoString& text) {
    return text.toUtf8().c_str();
}

inline std::vector<std::string> splitLines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size())
        lines.push_back(text.substr(start, at - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Waits up to timeoutMs for the condition.
inline bool eventually(const std::function<bool()>& condition, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A fresh folder per test (conf/ for Logger.xml, the base folder for "logs"); the clock
// is the fake one while fakeTime is set.
class LogTest : public configtest::FolderTest {
protected:
    LogTest() : FolderTest("log") {}
    void SetUp() override {
        FolderTest::SetUp();
        fs::create_directories(dir / "conf");
        fs::create_directories(dir / "bin");
    }
    void TearDown() override {
        MavLogConfig::setClock(nullptr);
        FolderTest::TearDown();
    }
    void useFakeClock(double t) {
        fakeNow = t;
        MavLogConfig::setClock(&fakeClock);
    }
    void writeLoggerXml(const std::string& body) {
        writeFile(dir / "conf" / "Logger.xml", "<Logger>" + body + "</Logger>");
    }
    XoString confFolder() const { return wide((dir / "conf").string()); }
    XoString baseFolder() const { return wide((dir / "bin").string() + "/"); }
    fs::path logs() const { return dir / "bin" / "logs"; }
};

// LogTest with a logger based in the test's folder, stopped after the test.
class LoggerFixture : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        logger.setBaseFolder(baseFolder());
    }
    void TearDown() override {
        logger.stop();
        LogTest::TearDown();
    }

    MavLogger logger;
};

} // namespace logtest
