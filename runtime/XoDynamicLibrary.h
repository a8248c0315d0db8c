#pragma once
#include "core/XoString.h"

// A shared library loaded at run time, its functions looked up by name. Failures are
// returned and explained by lastError; nothing is thrown or logged. Not locked.
class XoDynamicLibrary {
public:
    XoDynamicLibrary() = default;
    XoDynamicLibrary(const XoDynamicLibrary&) = delete;
    XoDynamicLibrary& operator=(const XoDynamicLibrary&) = delete;
    ~XoDynamicLibrary() { unload(); }

    // fullPath: the name is used as it stands. Otherwise the library is taken from the
    // system's library folders only, so a name holding a separator is refused.
    bool load(const XoString& name, bool fullPath);
    // The address of a function, or null (with lastError set) when it is not found.
    // Null without a loaded library.
    void* getSymbol(const XoString& name);
    // Releases the library; harmless when none is loaded. Always true.
    bool unload();

    bool isLoaded() const { return module != nullptr; }
    // The system's text for the last failed load or look-up; empty until one failed.
    const XoString& getLastError() const { return lastError; }

private:
    void* module = nullptr;
    XoString lastError;
};
