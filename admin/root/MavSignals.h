#pragma once

// The stop signals of the process. Handlers only pass the signal on (async-signal-safe);
// a watcher thread runs the action of each signal outside signal context.

using MavSignalAction = void (*)(int signal);

// Sets the action of a signal and starts catching it. Without replace an action that is
// already set stays (the console's handler comes before the root's).
bool mavSetSignalAction(int signal, MavSignalAction action, bool replace);
// SIGINT and SIGTERM request the root's stop unless another action is set.
void mavCatchRootSignals();
// Default actions back for every caught signal; the watcher thread ends.
void mavReleaseSignals();
