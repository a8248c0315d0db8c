#pragma once
// A shell command for the interop tests: its exit status and its output.

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace zymtest {

struct Result {
    int status = -1;
    std::string out; // standard output and error together
};

inline Result shell(const std::string& command) {
    Result r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.out.append(buffer, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace zymtest
