#pragma once
#include "core/XoString.h"

// The append-only debug log: "Vantor Media Admin Server.log" in the current folder.
constexpr char16_t kXoDebugLogPath[] = u"./Vantor Media Admin Server.log";

// Appends one line: the process id in eight digits, the local time stamp
// ("%Y-%m-%d %X >") and the text. Does nothing when the file cannot be opened.
void xoWriteDebugLog(const XoString& text);
