#pragma once
#include "config/XoConfigNode.h"
#include "core/XoMessageIds.h"
#include "core/XoString.h"

#include <cstdint>

// How a reader that treats a configuration file it cannot use as absent reports it.
struct XoConfigLoadReport {
    uint32_t category = zym::msgcat::kConfiguration;
    uint32_t id = zym::msg::kConfigFileUnreadable;
    // A missing file is an error too (reported once until the file appears).
    bool missingIsError = false;
};

// Loads a configuration file (allowDotDot as XoConfigNode::load). A file that is there
// but is not a regular file, cannot be opened or read, or does not parse, is reported
// with the report's id (the full path and the reader's reason, with line and column for
// XML faults) once per version of the file, and gives null; so is a missing file when
// the report says so. reason, when given, receives the reason (empty when loaded).
XoConfigNodePtr xoLoadConfigFile(const XoString& path, bool allowDotDot,
                                 const XoConfigLoadReport& report = {}, XoString* reason = nullptr);
