#pragma once
#include "core/XoOemString.h"
#include "core/XoString.h"

#include <cstdint>

// The own environment and other processes. Process ids are 32-bit; 0 and negative ids
// are never valid.

// False for an empty name; with checkEquals also for a name holding "=".
bool xoEnvNameValid(const XoOemString& name, bool checkEquals);
// Sets a variable: the name must be valid and the value non-empty.
bool xoSetEnv(const XoOemString& name, const XoOemString& value);
bool xoUnsetEnv(const XoOemString& name);
// The value, or the empty text when the variable is unset or the name is invalid.
XoOemString xoGetEnv(const XoOemString& name);

// Starts a program in a session of its own, with no inherited descriptors; the command
// line holds the program's own name first (program empty: that name, searched on PATH).
// Returns the new process id, 0 when the start failed.
int32_t xoSpawnDetached(const XoString& program, const XoString& commandLine);

// Ends the process at once. True when it ended or was already gone; a refusal is logged
// (kProcessEndFailed) and answers false.
bool xoKillProcess(int32_t pid);

// True while the process exists (a process of another user included); false for a gone
// or zombie process and for pid <= 0. Any other failure is stored in *error, logged
// (kProcessCheckFailed) and answers false.
bool xoIsProcessAlive(int32_t pid, int32_t* error = nullptr);
