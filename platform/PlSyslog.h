#pragma once

// The system log: records go to the local syslog daemon under one ident.

enum class PlSyslogLevel { Error, Warning, Notice, Info };

// Opens the system log under ident (copied; at most 63 bytes kept), tagging each
// record with the process id. Records written before the first open carry the
// program name.
void plSyslogOpen(const char* ident);

// Writes one record; the text is taken literally (no format directives). A
// failure is ignored.
void plSyslogWrite(PlSyslogLevel level, const char* text);
