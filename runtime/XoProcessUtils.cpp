/*
 * Wraps the platform calls for environment variables and for starting, ending and probing
 * processes. Arguments are checked first, so that bad names and ids never reach the platform, and
 * platform error codes become plain answers. Failures of ending and probing are also logged, while
 * a failed start shows only as 0.
 */
#include "runtime/XoProcessUtils.h"

#include "core/XoMessageIds.h"
#include "core/XoUtf8String.h"
#include "platform/PlProcess.h"
#include "runtime/DiagnosticLogger.h"

#include <cstring>

bool xoEnvNameValid(const XoOemString& name, bool checkEquals) {
    const char* text = name.c_str();
    if (!*text) return false;
    return !checkEquals || !std::strchr(text, '=');
}

bool xoSetEnv(const XoOemString& name, const XoOemString& value) {
    // An empty value is refused rather than taken as a removal; xoUnsetEnv is the way to remove a
    // variable.
    if (!xoEnvNameValid(name, true) || !*value.c_str()) return false;
    return plSetEnv(name.c_str(), value.c_str());
}

bool xoUnsetEnv(const XoOemString& name) {
    if (!xoEnvNameValid(name, true)) return false;
    return plUnsetEnv(name.c_str());
}

XoOemString xoGetEnv(const XoOemString& name) {
    if (!xoEnvNameValid(name, true)) return XoOemString();
    return XoOemString(plGetEnv(name.c_str()));
}

int32_t xoSpawnDetached(const XoString& program, const XoString& commandLine) {
    std::vector<std::string> args = plSplitCommandLine(commandLine.toUtf8().c_str());
    std::string file = program.toUtf8().c_str();
    if (file.empty() && args.empty()) return 0;
    int error = 0;
    return plSpawn(file, args, {}, true, error);
}

bool xoKillProcess(int32_t pid) {
    // POSIX kill reads 0 and negative ids as groups of processes, so they are turned away here.
    if (pid <= 0) return false;
    int error = plKillProcess(pid);
    if (error == 0) return true;
    DiagnosticLogger::getLogger()->log(
        ErrorMessage(zym::msgcat::kRuntime, zym::msg::kProcessEndFailed, XoString::fromInt(error)),
        3);
    return false;
}

bool xoIsProcessAlive(int32_t pid, int32_t* error) {
    // Cleared first, so that false with *error at 0 means the process is gone or the id is
    // invalid, and false with another value means the probe failed.
    if (error) *error = 0;
    if (pid <= 0) return false;
    int code = 0;
    switch (plProbeProcess(pid, code)) {
    case PlProcessState::alive:
        return true;
    case PlProcessState::gone:
        return false;
    case PlProcessState::unknown:
        break;
    }
    if (error) *error = code;
    DiagnosticLogger::getLogger()->log(
        ErrorMessage(zym::msgcat::kRuntime, zym::msg::kProcessCheckFailed, XoString::fromInt(pid),
                     XoString::fromInt(code)),
        3);
    return false;
}
