#pragma once
#include "core/XoString.h"

#include <cstdint>

// The entry of ZymAdmin: install and remove the system service, print usage, or run the
// administration server in the console or as the service (in the foreground, reporting
// to the service manager).
//
// The service is a systemd unit. Settings (environment):
//   ZYM_UNIT_DIR         the unit folder (default /etc/systemd/system);
//   ZYM_SERVICE_CONTROL  the service-control program (default systemctl), run without a
//                        shell with the arguments daemon-reload, enable, disable, stop,
//                        is-active.

namespace mav {

constexpr const char16_t* kServiceName = u"ZymAdmin";
constexpr const char16_t* kDisplayName = u"Vantor Media Administration Server";
constexpr const char16_t* kDescriptionPrefix = u"Administrative service for ";
constexpr const char16_t* kProductName = u"Oradel Vantor Media Server";

// Service states in the service manager's numbering.
enum ServiceState { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4, kPaused = 7 };

// The program's main: the exit code (the run's result when the server ran).
int serviceMain(int argc, char** argv);

// Both print their outcome and answer false when they failed (the program then exits 1).
bool installService(const XoString& name, const XoString& displayName, const XoString& configPath,
                    const XoString& description);
bool removeService(const XoString& name);
void printUsage(const XoString& topic);
// XO_CONF_FILE from the last "-conf path", else the variable itself, else the default.
void resolveConfigPath(int argc, char** argv);
// The system text of the error followed by " (0x<code>)"; empty when there is none.
XoString lastErrorText(int error);
// One status report; true in console mode and outside a service manager.
bool ReportStatusToSCMgr(int32_t state, int32_t win32ExitCode, int32_t waitHintMs);
void requestServiceStop();

} // namespace mav
