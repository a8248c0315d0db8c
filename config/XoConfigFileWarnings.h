#pragma once
#include "core/XoString.h"

#include <cstddef>
#include <cstdint>

// Warnings about what a configuration file holds (an undefined symbol, an ignored entry)
// come back at every load of the file, and some files are loaded at every login or
// command. Each such warning is logged once per version of its file (device, inode, size
// and modification time), so that repeated loads cannot flood the log.
class XoConfigFileWarnings {
public:
    // Files remembered (beyond them the oldest is forgotten, so its warnings may come once
    // more) and warnings per version of a file (beyond them the file's further warnings
    // wait for its next version).
    static constexpr size_t kMaxFiles = 1024;
    static constexpr size_t kMaxPerFile = 256;

    // Marks, for the calling thread, the file whose texts are being read; scopes nest.
    class Scope {
    public:
        explicit Scope(const XoString& path);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        friend class XoConfigFileWarnings;
        const Scope* outer;
        XoString path;
    };

    // True when the warning (id and argument) about the file of the calling thread's
    // current scope is new for this version of the file: the caller then logs it. Always
    // true outside a scope. A file that cannot be examined (a missing one) counts as one
    // version until it can.
    static bool firstTime(uint32_t id, const XoString& argument);
    // The same for a named file (always true for an empty path).
    static bool firstTimeFor(const XoString& path, uint32_t id, const XoString& argument);
    // Forgets everything (tests).
    static void reset();
};
