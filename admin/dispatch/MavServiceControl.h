#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Starting and restarting the media server's system service for the "startServer"
// command. The service-control program (ZYM_SERVICE_CONTROL, default systemctl) runs
// without a shell, with the arguments is-active, stop or start and the unit name, which
// must pass isValidUnitName.
namespace mavservice {

// Letters, digits and ":-_.@\", at most 255, not starting with "-" or ".".
bool isValidUnitName(const std::string& name);

struct Limits {
    uint32_t stopPolls = 130; // one-second waits for the stopped state
    uint32_t startPolls = 30; // one-second waits for the running state
    uint32_t pollMs = 1000;
    uint32_t commandTimeoutMs = 120000;
};

// With restart, a running service is stopped first; then the service is started and
// waited for. False when a step failed, timed out or the name is not valid.
bool startService(const std::string& unit, bool restart, const Limits& limits = Limits());

// The program's exit code, or -1 when it could not run or did not end in time.
int runControl(const std::vector<std::string>& arguments, uint32_t timeoutMs);

} // namespace mavservice
