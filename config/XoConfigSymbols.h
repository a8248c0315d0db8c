#pragma once
#include "core/XoMessageIds.h"
#include "core/XoString.h"

#include <cstddef>
#include <cstdint>
#include <map>

class IMutex;

// Message ids and category of the substitution reports.
constexpr uint32_t kXoConfigCategory = zym::msgcat::kConfiguration;
constexpr uint32_t kXoMsgUndefinedSymbol =
    zym::msg::kUndefinedConfigValue;                   // argument: the reference
constexpr uint32_t kXoMsgConfigNote = zym::msg::kText; // argument: the whole text
// Level of the lines that only help to find a fault (written to the diagnostic log).
constexpr int32_t kXoConfigDebugLevel = 4;

// Longest line of a key-value file; longer lines are skipped with a warning.
constexpr size_t kXoKeyValueMaxLine = 64 * 1024;

using XoConfigSymbolMap = std::map<XoString, XoString>;

// The process-wide symbol table (names are case-sensitive), guarded by the recursive
// configSymbolLock of the process-wide objects. Empty until the first load.
class XoConfigSymbols {
public:
    // The table itself: hold lock() while using it.
    static XoConfigSymbolMap& map();
    static IMutex& lock();

    // Locked single look-ups and changes.
    static bool find(const XoString& name, XoString& value);
    static void set(const XoString& name, const XoString& value);
    static void clear();
};

// Replaces each ${NAME} by the symbol's value and each ${%NAME%} by the environment
// variable's value. Replacements are not scanned again. An undefined name becomes empty
// and is reported (warning kUndefinedConfigValue, category kConfiguration, the text between
// the braces).
XoString substituteSymbols(const XoString& text);
// The value of the one symbol that the whole text names as ${NAME}; any other text is
// returned as it is.
XoString resolveSymbol(const XoString& text);
// Adds the key=value lines of a UTF-8 file to the table (values substituted, a pair of
// enclosing double quotes removed). Blank lines, lines starting with '#' and lines
// without a key are skipped. False only when the file cannot be opened.
bool readKeyValueFile(const XoString& path);
// Rebuilds the table for a configuration folder: ROOT (the program's folder), CONF
// (confDir), the keys of confDir/zym.ini, then the Symbols and KeyValueFile entries of
// confDir/Substitution.xml. False only when Substitution.xml exists and does not load.
bool loadSubstitutionSymbols(const XoString& confDir);
