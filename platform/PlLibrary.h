#pragma once
#include <string>

// Shared libraries loaded at run time. A failure returns null and puts the system's
// description of it into error (left as it was when the system gives none).

// A name without "/" is searched in the system's library folders, never the current one.
void* plLoadLibrary(const char* path, std::string& error);
void* plLibrarySymbol(void* library, const char* name, std::string& error);
void plFreeLibrary(void* library);
