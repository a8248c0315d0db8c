#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Other processes and the own environment.

// Splits a command line into arguments: blanks separate them, double quotes group
// blanks into one argument (the quotes are dropped), and a backslash before a double
// quote makes it literal.
std::vector<std::string> plSplitCommandLine(const std::string& commandLine);

// Starts a program (searched on PATH when it holds no "/"); args[0] is its own name.
// extraEnvironment holds "NAME=value" texts that override the inherited environment.
// No descriptor but 0, 1 and 2 is inherited. A detached program runs in a session of
// its own with its standard streams on /dev/null and is reaped without a wait.
// Returns the process id, 0 when the start failed (error set).
int32_t plSpawn(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnvironment, bool detached, int& error);

// Waits up to timeoutMs for a started (not detached) child to end and reaps it;
// exitCode is its exit status, or 128 + the signal that ended it. False on a time-out.
bool plWaitProcess(int32_t pid, uint32_t timeoutMs, int& exitCode);

enum class PlProcessState { alive, gone, unknown };

// Whether the process exists. A process of another user counts as alive, a zombie as
// gone; any other failure answers unknown with the error number set.
PlProcessState plProbeProcess(int32_t pid, int& error);

// The user and group ids a process runs under, as /proc/PID/status lists them.
struct PlProcessCredentials {
    // Real, effective, saved and file-system ids.
    uint32_t uids[4] = {};
    uint32_t gids[4] = {};
    // Supplementary groups (at most kMaxGroups are read).
    std::vector<uint32_t> groups;
    static constexpr size_t kMaxGroups = 65536;
};

// Reads the ids of a live process; false when its status cannot be read or lacks them.
bool plReadProcessCredentials(int32_t pid, PlProcessCredentials& out);

// Whether process pid, alive, holds open the socket at the other end of the connected TCP
// socket `socket`, so that both ends belong to this machine. For a process whose
// descriptors may not be read (another user's), the other end must be a socket of this
// machine owned by the user the process runs as. False when that cannot be shown (a gone
// process, a peer on another machine). With credentials, the process's ids as read
// before its descriptors were searched.
bool plProcessHoldsPeer(int32_t pid, int socket, PlProcessCredentials* credentials = nullptr);

// The effective user id of this process.
uint32_t plEffectiveUserId();
// The id of a user or group given by name or as a decimal id; false when there is none
// of that name (a decimal id is taken as it is).
bool plLookupUserId(const std::string& name, uint32_t& id);
bool plLookupGroupId(const std::string& name, uint32_t& id);

// Ends the process at once (SIGKILL). 0 on success, also when the process is gone
// already; else the error number.
int plKillProcess(int32_t pid);

// The environment of the own process. plGetEnv answers null when the variable is unset.
bool plSetEnv(const char* name, const char* value);
bool plUnsetEnv(const char* name);
const char* plGetEnv(const char* name);
