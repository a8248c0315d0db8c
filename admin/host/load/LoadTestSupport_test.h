#pragma once
// Helpers shared by the load tests of the running service.

#include <cstdint>
#include <fstream>
#include <string>

namespace loadtest {

// The resident memory of a process in kB; -1 when it cannot be read.
inline long residentKb(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

} // namespace loadtest
