/*
 * Starts or restarts a system service by running an external control program, and learns the
 * unit's state from that program's exit codes. startService drives the sequence: check the name,
 * stop and wait if asked, then start and wait. Each command is a separate process spawned by
 * runControl, and the calling thread blocks until the sequence ends.
 */
#include "admin/dispatch/MavServiceControl.h"

#include "platform/PlProcess.h"
#include "platform/PlThread.h"

namespace mavservice {

namespace {

constexpr const char* kDefaultProgram = "systemctl";
constexpr size_t kMaxUnitName = 255;

std::string controlProgram() {
    const char* value = plGetEnv("ZYM_SERVICE_CONTROL");
    return value && *value ? std::string(value) : std::string(kDefaultProgram);
}

bool isActive(const std::string& unit, const Limits& limits) {
    // Only exit code 0 means active; the -1 of a command that did not run or timed out reads as
    // not active.
    return runControl({"is-active", unit}, limits.commandTimeoutMs) == 0;
}

// Polls until the service is (or is no longer) active.
bool waitFor(const std::string& unit, bool active, uint32_t polls, const Limits& limits) {
    // With polls = 30 and pollMs = 1000 this makes up to 31 queries and 30 sleeps, about 30
    // seconds plus the time the queries take.
    for (uint32_t i = 0; i <= polls; ++i) {
        if (isActive(unit, limits) == active) return true;
        if (i < polls) plSleepMs(limits.pollMs);
    }
    return false;
}

} // namespace

bool isValidUnitName(const std::string& name) {
    // A leading "-" would let the control program read the name as an option.
    if (name.empty() || name.size() > kMaxUnitName || name[0] == '-' || name[0] == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == ':' || c == '-' || c == '_' || c == '.' || c == '@' || c == '\\';
        if (!ok) return false;
    }
    return true;
}

int runControl(const std::vector<std::string>& arguments, uint32_t timeoutMs) {
    const std::string program = controlProgram();
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    int error = 0;
    int32_t pid = plSpawn(program, args, {}, false, error);
    if (pid == 0) return -1;
    int code = -1;
    if (!plWaitProcess(pid, timeoutMs, code)) {
        // The second wait lets the killed process end; its code is dropped and the caller gets -1.
        plKillProcess(pid);
        plWaitProcess(pid, timeoutMs, code);
        return -1;
    }
    return code;
}

bool startService(const std::string& unit, bool restart, const Limits& limits) {
    if (!isValidUnitName(unit)) return false;
    if (restart && isActive(unit, limits)) {
        if (runControl({"stop", unit}, limits.commandTimeoutMs) != 0) return false;
        // The start must follow the stopped state: starting a unit that is still active would
        // leave the old process running.
        if (!waitFor(unit, false, limits.stopPolls, limits)) return false;
    }
    // Starting a running service succeeds and leaves it running.
    if (runControl({"start", unit}, limits.commandTimeoutMs) != 0) return false;
    return waitFor(unit, true, limits.startPolls, limits);
}

} // namespace mavservice
