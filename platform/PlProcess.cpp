#include "platform/PlProcess.h"

#include "platform/PlThread.h"
#include "platform/PlTime.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace {

// Detached children are reaped without waiting whenever a process call comes by.
std::mutex detachedLock;
std::vector<pid_t> detachedChildren;

void reapDetached() {
    std::lock_guard<std::mutex> g(detachedLock);
    for (size_t i = 0; i < detachedChildren.size();) {
        int status;
        pid_t r = ::waitpid(detachedChildren[i], &status, WNOHANG);
        if (r == detachedChildren[i] || (r < 0 && errno == ECHILD)) {
            detachedChildren[i] = detachedChildren.back();
            detachedChildren.pop_back();
        } else {
            ++i;
        }
    }
}

bool isZombie(int32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    // "pid (name) S ...": the name may hold blanks and parentheses; the state follows the
    // last ')'.
    const char* close = std::strrchr(text, ')');
    return close && close[1] == ' ' && close[2] == 'Z';
}

} // namespace

std::vector<std::string> plSplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> out;
    std::string current;
    bool inArgument = false, quoted = false;
    for (size_t i = 0; i < commandLine.size(); ++i) {
        char c = commandLine[i];
        if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
            current += '"';
            inArgument = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument) out.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) out.push_back(current);
    return out;
}

int32_t plSpawn(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnvironment, bool detached, int& error) {
    error = 0;
    reapDetached();
    if (program.empty() && args.empty()) {
        error = EINVAL;
        return 0;
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        size_t nameLength = eq ? static_cast<size_t>(eq - *e) : std::strlen(*e);
        bool overridden = false;
        for (const std::string& x : extraEnvironment)
            if (x.size() > nameLength && x[nameLength] == '=' &&
                x.compare(0, nameLength, *e, nameLength) == 0)
                overridden = true;
        if (!overridden) envp.push_back(*e);
    }
    for (const std::string& x : extraEnvironment)
        envp.push_back(const_cast<char*>(x.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (detached) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    const std::string& file = program.empty() ? args[0] : program;
    pid_t pid = 0;
    int r = file.find('/') == std::string::npos
                ? ::posix_spawnp(&pid, file.c_str(), &actions, &attr, argv.data(), envp.data())
                : ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (r != 0) {
        error = r;
        return 0;
    }
    if (detached) {
        std::lock_guard<std::mutex> g(detachedLock);
        detachedChildren.push_back(pid);
    }
    return pid;
}

bool plWaitProcess(int32_t pid, uint32_t timeoutMs, int& exitCode) {
    const uint64_t start = plMonotonicMs();
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status)
                                         : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        if (plMonotonicMs() - start >= timeoutMs) return false;
        plSleepMs(2);
    }
}

PlProcessState plProbeProcess(int32_t pid, int& error) {
    error = 0;
    reapDetached();
    if (pid <= 0) return PlProcessState::gone;
    if (::kill(pid, 0) == 0) return isZombie(pid) ? PlProcessState::gone : PlProcessState::alive;
    if (errno == EPERM) return PlProcessState::alive;
    if (errno == ESRCH) return PlProcessState::gone;
    error = errno;
    return PlProcessState::unknown;
}

int plKillProcess(int32_t pid) {
    if (pid <= 0) return EINVAL;
    int r = ::kill(pid, SIGKILL) == 0 || errno == ESRCH ? 0 : errno;
    reapDetached();
    return r;
}

bool plSetEnv(const char* name, const char* value) {
    return ::setenv(name, value, 1) == 0;
}

bool plUnsetEnv(const char* name) {
    return ::unsetenv(name) == 0;
}

const char* plGetEnv(const char* name) {
    return std::getenv(name);
}
