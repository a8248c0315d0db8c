/*
 * Turns the command line into one of three outcomes: a systemd unit installed or removed, usage
 * text printed, or the administration server run. serviceMain acts on install, remove and help
 * while it scans the arguments, but starts a run only after the scan, so later options still
 * count. The console and service runs differ in their signal handlers and then meet in runServer.
 * Progress goes to the service manager through ReportStatusToSCMgr, which the shared console flag
 * turns into a successful no-op. The shared exit code collects the result, and endProcess hands it
 * to the system.
 */
#include "admin/host/MavServiceEntry.h"

#include "admin/host/MavAdminServer.h"
#include "admin/root/MavSignals.h"
#include "config/XoServerConfig.h"
#include "core/XoMessageIds.h"
#include "core/XoTextUtils.h"
#include "core/XoThrowable.h"
#include "platform/PlErrorText.h"
#include "platform/PlFile.h"
#include "platform/PlProcess.h"
#include "platform/PlServiceNotify.h"
#include "platform/PlSignal.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoProcessUtils.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mav {
namespace {

constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
constexpr const char* kDefaultServiceControl = "systemctl";
// Bounds each wait in runControl. The stop command in removeService has its own one-second polling
// instead.
constexpr uint32_t kControlTimeoutMs = 120 * 1000;
// Exit code of an -install or -remove that failed.
constexpr int32_t kCommandFailed = 1;

// Set during the argument scan, before a server starts.
bool consoleMode = false;
// Stays 0 until an install or remove fails or the server's run returns. A run's result replaces an
// earlier command's failure.
std::atomic<int32_t> exitCode{0};
// True once the termination handler is in place; without it serviceRun neither starts the server
// nor reports a stop.
std::atomic<bool> statusRegistered{false};

void flushOut() {
    std::fflush(stdout);
}

// A variable that is set but empty counts as unset, so the result is empty only if the fallback
// is.
std::string setting(const char* name, const char* fallback) {
    const char* value = plGetEnv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

std::string serviceControl() {
    return setting("ZYM_SERVICE_CONTROL", kDefaultServiceControl);
}

std::string unitDir() {
    return setting("ZYM_UNIT_DIR", kDefaultUnitDir);
}

// Adds the slash only when the folder lacks one, so "/etc/systemd/system" and ZymAdmin give
// "/etc/systemd/system/ZymAdmin.service". The name is not checked here; callers must pass
// validName before touching the file.
std::string unitPath(const XoString& name) {
    std::string dir = unitDir();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + name.toUtf8().c_str() + ".service";
}

// A unit name is a file name in the unit folder: no separators, no leading dot.
bool validName(const XoString& name) {
    // The empty test comes first so that charAt(0) is reached only when there is a character to
    // read.
    return !name.isEmpty() && name.find(u'/') < 0 && name.charAt(0) != u'.';
}

// Runs the service-control program with the arguments and waits for it; its exit code,
// or -1 (error set) when it could not be run.
int runControl(const std::vector<std::string>& arguments, int& error) {
    const std::string program = serviceControl();
    // The argument list starts with the program itself, as argv[0] of the child.
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    error = 0;
    const int32_t pid = plSpawn(program, args, {}, false, error);
    if (pid == 0) return -1;
    int code = -1;
    // A child that outlives the limit is killed and waited for again so that it is collected. Its
    // exit code is then dropped in favour of ETIMEDOUT, which tells the caller that the command
    // never finished.
    if (!plWaitProcess(pid, kControlTimeoutMs, code)) {
        plKillProcess(pid);
        plWaitProcess(pid, kControlTimeoutMs, code);
        error = ETIMEDOUT;
        return -1;
    }
    return code;
}

// The text of a failed control run: the system's text, or the command and its exit code.
XoString controlFailure(const std::vector<std::string>& arguments, int code, int error) {
    // A negative code is runControl's sign that there is no exit code to show, so only the error
    // says what happened. Otherwise the text reads like "systemctl enable ZymAdmin exited with 1".
    if (code < 0) return lastErrorText(error);
    std::string text = serviceControl();
    for (const std::string& a : arguments)
        text += " " + a;
    text += " exited with " + std::to_string(code);
    return XoString(text.c_str());
}

// Only exit code 0 means active. A control program that could not be run or timed out also gives
// false.
bool isActive(const XoString& name) {
    int error = 0;
    return runControl({"is-active", "--quiet", name.toUtf8().c_str()}, error) == 0;
}

void stopFileLogger() {
    DiagnosticLogger::getLogger()->stop();
}

void reportRunning() {
    ReportStatusToSCMgr(kRunning, 0, 0);
}

void consoleCtrlHandler(int) {
    xoPrintf(u"Stopping %S.\n", kDisplayName);
    flushOut();
    requestServiceStop();
}

// Requests the stop first, then asks the manager for up to 60 seconds, sent as 60000000
// microseconds, to complete it.
void serviceCtrlHandler(int) {
    requestServiceStop();
    ReportStatusToSCMgr(kStopPending, 0, 60000);
}

// Common part of both runs. A failed status report skips the steps after it and leaves the exit
// code untouched, while the logger is shut down either way. In console mode the reports succeed,
// so they hold nothing back.
void runServer(int argc, char** argv) {
    if (ReportStatusToSCMgr(kStartPending, 0, 10000)) {
        // Puts the chosen path in XO_CONF_FILE before the server object is constructed.
        resolveConfigPath(argc, argv);
        // The server stays for the life of the process as its root object.
        MavAdminServer* server = new MavAdminServer();
        // Asks for another 10 seconds, since constructing the server may have used up part of the
        // first extension.
        if (ReportStatusToSCMgr(kStartPending, 0, 10000)) {
            // Running is reported once start-up succeeded, not before.
            MavRoot::setStartedHook(&reportRunning);
            // The hook must be set before this call, because start-up happens inside it.
            exitCode = server->run(argc, argv);
        }
    }
    DiagnosticLogger::shutdown();
}

void runConsole(int argc, char** argv) {
    xoPrintf(u"Console mode : %S.\n", kDisplayName);
    flushOut();
    DiagnosticLogger::setConsoleEcho(true);
    // Installed before the server starts, so that an interrupt or quit during start-up is already
    // turned into a stop request.
    mavSetSignalAction(kPlSigInt, &consoleCtrlHandler, true);
    mavSetSignalAction(kPlSigQuit, &consoleCtrlHandler, true);
    runServer(argc, argv);
}

// The service run: without a termination handler the manager could not stop the server in an
// orderly way, so a failed registration is logged and nothing is started.
void serviceRun(int argc, char** argv) {
    statusRegistered = mavSetSignalAction(kPlSigTerm, &serviceCtrlHandler, true);
    if (!statusRegistered) {
        DiagnosticLogger::getLogger()->report(ErrorMessage(
            zym::msgcat::kServiceHost, zym::msg::kServiceCallFailed,
            XoString(u"service_main:RegisterServiceCtrlHandler"), lastErrorText(plLastError())));
    } else if (ReportStatusToSCMgr(kStartPending, 0, 10000)) {
        runServer(argc, argv);
        stopFileLogger();
    }
    // Sent even when the start report failed and the server never ran; only a failed handler
    // registration suppresses it.
    if (statusRegistered) ReportStatusToSCMgr(kStopped, 0, 0);
}

// _Exit runs no exit handlers or static destructors, so the server object, which is never deleted,
// is not torn down under threads that may still use it. It need not flush streams either, hence
// the explicit flush of all output streams.
[[noreturn]] void endProcess(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace

XoString lastErrorText(int error) {
    const std::string text = plErrorText(error);
    if (text.empty()) return XoString();
    XoString result;
    // The code is shown in hexadecimal: error 22 ends in "(0x16)".
    result.format(u"%s (0x%x)", text.c_str(), static_cast<unsigned>(error));
    return result;
}

// Builds newline-separated NAME=value assignments for the systemd notification protocol and sends
// them as one message.
bool ReportStatusToSCMgr(int32_t state, int32_t win32ExitCode, int32_t waitHintMs) {
    // Callers treat false as a reason not to start, so console mode must answer true although
    // nothing is sent.
    if (consoleMode) return true;
    std::string lines;
    switch (state) {
    case kStartPending:
        lines = "STATUS=Starting";
        break;
    case kStopPending:
        lines = "STOPPING=1\nSTATUS=Stopping";
        break;
    // READY=1 is what completes the start of a Type=notify unit, the type installService writes.
    // The start-pending report carries only text, so the manager keeps waiting.
    case kRunning:
        lines = "READY=1\nSTATUS=Running";
        break;
    case kPaused:
        lines = "STATUS=Paused";
        break;
    // Takes kStopped and also any state without a case of its own.
    default:
        lines = "STATUS=Stopped";
        break;
    }
    // The hint is in milliseconds and the protocol wants microseconds: 10000 becomes 10000000.
    // Widening to 64 bits first keeps hints above 2147483 from overflowing. A hint of zero or less
    // adds no extension.
    if (waitHintMs > 0)
        lines += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<int64_t>(waitHintMs) * 1000);
    const int result = plServiceNotify(lines);
    // A negative result is a negated error number, so the sign is turned back for the text.
    if (result < 0) {
        DiagnosticLogger::getLogger()->report(ErrorMessage(
            zym::msgcat::kServiceHost, zym::msg::kServiceCallFailed,
            XoString(u"ReportStatusToSCMgr:SetServiceStatus"), lastErrorText(-result)));
        return false;
    }
    return true;
}

void requestServiceStop() {
    // The signal handlers call this, and an exception must not leave them; an XoThrowable from the
    // request is therefore dropped.
    try {
        MavRoot::requestStop();
    } catch (const XoThrowable&) {
    }
}

// The topic is compared without regard to case but has no dash: "-help install" shows the details,
// while "-help -install" falls through to the general text.
void printUsage(const XoString& topic) {
    if (topic.equalsIgnoreCase(u"install")) {
        xoPrintf(u"-install   Registers service with Service Control Manager.\n\n");
        xoPrintf(u"%S -install\n\n", kServiceName);
    } else if (topic.equalsIgnoreCase(u"remove")) {
        xoPrintf(u"-remove    Unregisters service from Service Control Manager.\n\n");
        xoPrintf(u"%S -remove\n\n", kServiceName);
    } else if (topic.equalsIgnoreCase(u"console")) {
        xoPrintf(u"-console   Run the application in console mode.\n\n");
        xoPrintf(u"%S -console\n\n", kServiceName);
    } else {
        xoPrintf(u"%S\n\n", kDisplayName);
        xoPrintf(u"%S [-install] | [-remove] | [-console] | [-help]\n", kServiceName);
        xoPrintf(u"-install   Registers service with Service Control Manager.\n");
        xoPrintf(u"-remove    Unregisters service from Service Control Manager.\n");
        xoPrintf(u"-console   Run the application in console mode.\n");
        xoPrintf(u"-help      Display this message. Try -help <cmd name> for command details.\n");
    }
    flushOut();
}

// Checks come before anything is written, and a failure after the unit file is created deletes it
// again, so a failed install leaves no unit file unless the deletion itself fails.
bool installService(const XoString& name, const XoString& displayName, const XoString& configPath,
                    const XoString& description) {
    std::string exe;
    int error = 0;
    if (!plExecutablePath(exe, error)) {
        xoPrintf(u"Unable to install %S - %S\n", displayName.c_str(), lastErrorText(error).c_str());
        flushOut();
        return false;
    }
    // The quotes keep an executable path with spaces as one word in ExecStart. The configuration
    // argument is appended outside them.
    XoString quoted(u"\"");
    quoted += XoString(exe.c_str());
    quoted += u'"';
    XoString binaryPath = quoted;
    binaryPath += makeConfArgument(configPath);

    if (!xoIsDirectory(XoString(unitDir().c_str()))) {
        xoPrintf(u"OpenSCManager failed - %S\n", lastErrorText(ENOENT).c_str());
        flushOut();
        return false;
    }
    if (!validName(name)) {
        xoPrintf(u"CreateService failed - %S\n", lastErrorText(EINVAL).c_str());
        flushOut();
        return false;
    }
    const std::string path = unitPath(name);
    const XoString unit(path.c_str());
    // The "x" mode refuses an existing file, so a second install under the same name fails rather
    // than overwriting the unit. It also means the clean-up below deletes only a file created
    // here.
    FILE* file = xoFOpen(unit, u"wx");
    if (!file) {
        xoPrintf(u"CreateService failed - %S\n", lastErrorText(plLastError()).c_str());
        flushOut();
        return false;
    }
    XoString text;
    text += u"[Unit]\nDescription=";
    text += description;
    text += u"\n\n[Service]\nType=notify\nExecStart=";
    text += binaryPath;
    text += u"\n\n[Install]\nWantedBy=multi-user.target\n";
    // The length must be taken from the UTF-8 bytes, which can outnumber the characters in a path
    // or description.
    const XoUtf8String bytes = text.toUtf8();
    const size_t length = static_cast<size_t>(bytes.length());
    const bool written = xoFWrite(bytes.c_str(), 1, length, file) == length;
    // Closed even after a short write, and checked separately because buffered data may fail only
    // when the close flushes it.
    const bool closed = xoFClose(file);
    if (!written || !closed) {
        // The error is read before the deletion, which could replace it.
        const int writeError = plLastError();
        xoDeleteFile(unit);
        xoPrintf(u"CreateService failed - %S\n", lastErrorText(writeError).c_str());
        flushOut();
        return false;
    }
    // The reload comes first so that the manager knows the new unit when it is enabled. The second
    // step is not run if the first fails.
    const std::vector<std::vector<std::string>> steps{{"daemon-reload"},
                                                      {"enable", name.toUtf8().c_str()}};
    for (const auto& step : steps) {
        const int code = runControl(step, error);
        if (code != 0) {
            xoDeleteFile(unit);
            xoPrintf(u"CreateService failed - %S\n", controlFailure(step, code, error).c_str());
            flushOut();
            return false;
        }
    }
    xoPrintf(u"Executable path : %S.\n", quoted.c_str());
    xoPrintf(u"%S installed.\n", displayName.c_str());
    // The unit may come before its configuration; say where the service will look.
    const XoString confFile = serviceConfigPath(configPath);
    // Only a warning: the install still succeeds.
    if (!xoIsRegularFile(confFile))
        xoPrintf(u"Warning: there is no configuration file at %S; the service will not start "
                 u"until there is one.\n",
                 confFile.c_str());
    flushOut();
    return true;
}

bool removeService(const XoString& name) {
    if (!xoIsDirectory(XoString(unitDir().c_str()))) {
        xoPrintf(u"OpenSCManager failed - %S\n", lastErrorText(ENOENT).c_str());
        flushOut();
        return false;
    }
    const XoString unit(unitPath(name).c_str());
    // Both cases print the same message and differ in the error: EINVAL for an unusable name,
    // ENOENT for a unit that is not there.
    if (!validName(name) || !xoIsRegularFile(unit)) {
        xoPrintf(u"OpenService failed - %S\n",
                 lastErrorText(validName(name) ? ENOENT : EINVAL).c_str());
        flushOut();
        return false;
    }
    const std::string unitName = name.toUtf8().c_str();
    bool ok = true;
    // A unit that will not stop makes the result false but does not hold back the disable and the
    // deletion.
    if (isActive(name)) {
        xoPrintf(u"Stopping %S.", name.c_str());
        flushOut();
        const std::string program = serviceControl();
        int error = 0;
        // Spawned directly rather than through runControl, so that a dot can be printed for each
        // second of waiting. If the spawn fails, pid is 0 and the loop is skipped.
        const int32_t pid = plSpawn(program, {program, "stop", unitName}, {}, false, error);
        int code = 0;
        while (pid != 0 && !plWaitProcess(pid, 1000, code)) {
            xoPrintf(u".");
            flushOut();
        }
        // The state is asked for again because the stop command's own exit code is not used.
        if (!isActive(name)) {
            xoPrintf(u"\n%S stopped.\n", name.c_str());
        } else {
            xoPrintf(u"\n%S failed to stop.\n", name.c_str());
            ok = false;
        }
        flushOut();
    }
    int error = 0;
    // Done while the unit file still exists, so that its enablement links go before the file does.
    // The result is ignored and the removal continues.
    runControl({"disable", unitName}, error);
    // The stored configuration goes only once the file is gone, and the reload then makes the
    // manager forget the unit.
    if (xoDeleteFile(unit)) {
        deleteRegistryConfig(name);
        runControl({"daemon-reload"}, error);
        xoPrintf(u"%S removed.\n", name.c_str());
    } else {
        xoPrintf(u"DeleteService failed - %S\n", lastErrorText(plLastError()).c_str());
        ok = false;
    }
    flushOut();
    return ok;
}

// The loop keeps going after a match, so the last path wins. A trailing "-conf" without a value is
// logged, and a path found earlier still stands: "-conf a -conf" uses a.
void resolveConfigPath(int argc, char** argv) {
    XoString path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-conf") != 0) continue;
        if (i + 1 >= argc) {
            DiagnosticLogger::getLogger()->report(
                ErrorMessage(zym::msgcat::kServiceHost, zym::msg::kNoConfigPath));
            break;
        }
        // The increment consumes the value, so a value is never itself read as an option.
        path = XoString(argv[++i]);
    }
    if (path.isEmpty()) {
        // serviceMain may already have stored a command-line path in this variable.
        path = xoGetEnv(XoOemString("XO_CONF_FILE")).toXoString();
        if (path.isEmpty()) path = getDefaultConfigPath();
        // With no path from any source, the environment is left as it was.
        if (path.isEmpty()) {
            DiagnosticLogger::getLogger()->report(
                ErrorMessage(zym::msgcat::kRuntime, zym::msg::kNoConfigPath));
            return;
        }
    }
    xoNormalizeSeparators(path);
    xoSetEnv(XoOemString("XO_CONF_FILE"), XoOemString(path));
}

int serviceMain(int argc, char** argv) {
    MavRoot::setLocale();
    // Cleared by install, remove, help and a "-conf" without its value, so that these do not go on
    // to run the service.
    bool dispatch = true;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-install") == 0) {
            XoString name(kServiceName);
            XoString configPath;
            // The next argument is taken as the name and the one after as the configuration path,
            // whatever they look like. Skipping two may move the index past the end, which just
            // ends the loop.
            if (i + 1 < argc) {
                name = XoString(argv[i + 1]);
                if (i + 2 < argc) configPath = XoString(argv[i + 2]);
                i += 2;
            }
            XoString description(kDescriptionPrefix);
            description += kProductName;
            if (configPath.isEmpty()) configPath = getDefaultConfigPath();
            if (!installService(name, XoString(kDisplayName), configPath, description))
                exitCode = kCommandFailed;
            dispatch = false;
        } else if (std::strcmp(a, "-remove") == 0) {
            if (!removeService(i + 1 < argc ? XoString(argv[i + 1]) : XoString(kServiceName)))
                exitCode = kCommandFailed;
            ++i;
            dispatch = false;
        } else if (std::strcmp(a, "-debug") == 0 || std::strcmp(a, "-console") == 0) {
            // Only a flag: the scan goes on, so "-console -conf path" and "-conf path -console"
            // work alike.
            consoleMode = true;
        } else if (std::strcmp(a, "-conf") == 0) {
            if (i + 1 >= argc) {
                printUsage(XoString());
                dispatch = false;
            } else {
                xoSetEnv(XoOemString("XO_CONF_FILE"), XoOemString(argv[i + 1]));
            }
            ++i;
        } else if (std::strcmp(a, "-help") == 0 || std::strcmp(a, "/help") == 0 ||
                   std::strcmp(a, "-?") == 0 || std::strcmp(a, "/?") == 0) {
            printUsage(i + 1 < argc ? XoString(argv[i + 1]) : XoString());
            ++i;
            dispatch = false;
        }
    }
    // Tested before dispatch, so console mode runs the server even when another option, such as
    // help, was handled in the same command line.
    if (consoleMode) {
        runConsole(argc, argv);
        stopFileLogger();
        endProcess(exitCode);
    }
    if (dispatch) {
        xoPrintf(u"%S -console  to run as a console application\n", kServiceName);
        xoPrintf(u"\nStartServiceCtrlDispatcher being called.\n");
        xoPrintf(u"This may take several seconds.  Please wait.\n");
        flushOut();
        serviceRun(argc, argv);
        // The service manager sees the run's result.
        endProcess(exitCode);
    }
    // Reached when only commands were handled; their exit code is 0 or kCommandFailed.
    stopFileLogger();
    endProcess(exitCode);
}

} // namespace mav
