/*
 * Wraps the dynamic loader, clearing any older dlerror text before each lookup so that a reported
 * error belongs to that call.
 */
#include "platform/PlLibrary.h"

#include <dlfcn.h>

namespace {

void takeError(std::string& error) {
    if (const char* text = ::dlerror()) error = text;
}

} // namespace

void* plLoadLibrary(const char* path, std::string& error) {
    if (!path) return nullptr;
    ::dlerror();
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) takeError(error);
    return library;
}

void* plLibrarySymbol(void* library, const char* name, std::string& error) {
    if (!library || !name) return nullptr;
    ::dlerror();
    void* address = ::dlsym(library, name);
    if (!address) takeError(error);
    return address;
}

void plFreeLibrary(void* library) {
    if (library) ::dlclose(library);
}
