#pragma once
#include <string>

// Status reports to the service manager (systemd's notification socket). Outside a
// managed service there is no socket and nothing is sent.

// Sends the state lines (for example "READY=1"). 1 when sent, 0 when the process is
// not run by a service manager, a negative error number when sending failed.
int plServiceNotify(const std::string& state);
