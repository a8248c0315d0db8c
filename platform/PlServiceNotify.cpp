/*
 * Passes the state to systemd, keeping NOTIFY_SOCKET set for later calls.
 */
#include "platform/PlServiceNotify.h"

#include <systemd/sd-daemon.h>

int plServiceNotify(const std::string& state) {
    return ::sd_notify(0, state.c_str());
}
