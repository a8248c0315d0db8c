/*
 * Holds at most one loaded library: load() releases the previous one first, and getSymbol() works
 * only while a module is held.
 */
#include "runtime/XoDynamicLibrary.h"

#include "platform/PlLibrary.h"

#include <string>

namespace {

void keepError(XoString& lastError, const std::string& text) {
    // An empty text leaves the earlier message in place.
    if (!text.empty()) lastError = XoString(text.c_str());
}

} // namespace

bool XoDynamicLibrary::load(const XoString& name, bool fullPath) {
    // Comes before the name check, so even a rejected name leaves no library loaded.
    unload();
    if (!fullPath && (name.find(u'/') >= 0 || name.find(u'\\') >= 0)) {
        lastError = XoString(u"a library name without a path is expected");
        return false;
    }
    std::string error;
    module = plLoadLibrary(name.toUtf8().c_str(), error);
    if (!module) keepError(lastError, error);
    return module != nullptr;
}

void* XoDynamicLibrary::getSymbol(const XoString& name) {
    if (!module) return nullptr;
    std::string error;
    void* address = plLibrarySymbol(module, name.toUtf8().c_str(), error);
    if (!address) keepError(lastError, error);
    return address;
}

bool XoDynamicLibrary::unload() {
    if (module) {
        plFreeLibrary(module);
        // Clearing the pointer makes a repeated unload() harmless.
        module = nullptr;
    }
    return true;
}
