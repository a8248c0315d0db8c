#pragma once
// Helpers of the tests that need a second process: the test program starts itself with
// a filter that selects only XoProcessChild.Run (in XoIpcQueue_test.cpp), which plays
// the part named by ZYM_CHILD_MODE. Names of shared objects are unique per test run.

#include "platform/PlFile.h"
#include "platform/PlProcess.h"
#include "platform/PlShm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace proctest {

// A name no other test (or parallel run) uses: "zt<pid>_<n><tag>".
inline std::string uniqueName(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "zt" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + tag;
}

// Starts this test program as a helper in the given mode; "NAME=value" settings are
// handed to it through the environment. Returns its pid (0 on failure).
inline int32_t spawnChild(const std::string& mode, std::vector<std::string> settings) {
    std::string self;
    int error = 0;
    if (!plExecutablePath(self, error)) return 0;
    settings.push_back("ZYM_CHILD_MODE=" + mode);
    return plSpawn(self, {self, "--gtest_filter=XoProcessChild.Run", "--gtest_brief=1"}, settings,
                   false, error);
}

// The child's exit code; -1 when it did not end in time (it is then killed and reaped).
inline int waitChild(int32_t pid, uint32_t timeoutMs = 60000) {
    int code = -1;
    if (plWaitProcess(pid, timeoutMs, code)) return code;
    plKillProcess(pid);
    plWaitProcess(pid, 10000, code);
    return -1;
}

// Shared-memory objects whose names start with the prefix that are still in place.
inline std::vector<std::string> leftovers(const std::string& prefix) {
    std::vector<std::string> found;
    const std::string objectPrefix = plShmObjectName(prefix).substr(1);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        std::string name = entry.path().filename().string();
        if (name.compare(0, objectPrefix.size(), objectPrefix) == 0) found.push_back(name);
    }
    return found;
}

// Removes what a test left behind, so that a failed test does not leave litter.
inline void removeLeftovers(const std::string& prefix) {
    for (const std::string& name : leftovers(prefix)) {
        std::error_code ec;
        std::filesystem::remove("/dev/shm/" + name, ec);
    }
}

// Permission bits of the shared-memory object of a system-wide name, -1 when absent.
inline int objectMode(const std::string& name) {
    PlFileStatus status;
    if (plStat(("/dev/shm" + plShmObjectName(name)).c_str(), status) != 0) return -1;
    return static_cast<int>(status.mode & 0777);
}

} // namespace proctest
