#pragma once

// Stop signals delivered to a thread instead of a handler: the handler only writes the
// signal number into a pipe (async-signal-safe); a thread of the caller reads it with
// plWaitStopSignal and acts outside signal context.

// Signal numbers of the console and service stop requests.
extern const int kPlSigInt;  // Ctrl-C
extern const int kPlSigQuit; // Ctrl-Break
extern const int kPlSigTerm; // service stop

// Routes the signal into the pipe (created on the first call). False when the pipe or
// the handler cannot be set up.
bool plCatchStopSignal(int signal);
// Blocks until a caught signal arrives; its number, or -1 once plReleaseStopSignals ran.
int plWaitStopSignal();
// Puts the default action back for every caught signal and ends the current wait.
void plReleaseStopSignals();
// Sends the signal to the own process (tests).
bool plRaiseSignal(int signal);
// Sends the signal to another process; false (error set) when it cannot be sent.
bool plSignalProcess(int pid, int signal);
