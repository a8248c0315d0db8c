/*
 * Holds the parts of a reported message and turns them into text on request. A message stores only
 * its id, type, category and inserts; getText and getCategoryText look the wording up each time in
 * one catalogue shared by the process. getMap builds that catalogue on the first lookup from a
 * path given by the process logger, so the first text asked for also creates that logger if need
 * be.
 */
#include "runtime/DiagnosticMessage.h"

#include "core/XoMutexGuard.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoMessageCatalogue.h"

#include <utility>

DiagnosticMessage::DiagnosticMessage(int32_t type, uint32_t category, uint32_t id)
    : id(id), type(type), category(category) {}

DiagnosticMessage::DiagnosticMessage(int32_t type, uint32_t category, uint32_t id,
                                     const XoString& a)
    : id(id), type(type), category(category), arguments{a} {}

DiagnosticMessage::DiagnosticMessage(int32_t type, uint32_t category, uint32_t id,
                                     const XoString& a, const XoString& b)
    : id(id), type(type), category(category), arguments{a, b} {}

DiagnosticMessage::DiagnosticMessage(int32_t type, uint32_t category, uint32_t id,
                                     const XoString& a, const XoString& b, const XoString& c)
    : id(id), type(type), category(category), arguments{a, b, c} {}

DiagnosticMessage::DiagnosticMessage(int32_t type, uint32_t category, uint32_t id,
                                     const XoString& a, const XoString& b, const XoString& c,
                                     const XoString& d)
    : id(id), type(type), category(category), arguments{a, b, c, d} {}

DiagnosticMessage::DiagnosticMessage(int32_t type, uint32_t category, uint32_t id,
                                     const std::vector<XoString>& arguments)
    : id(id), type(type), category(category), arguments(arguments) {}

DiagnosticMessage::~DiagnosticMessage() = default;

// Exchanges the type as well, so an ErrorMessage swapped with an InformationMessage afterwards
// reports type 1.
void DiagnosticMessage::swap(DiagnosticMessage& other) noexcept {
    std::swap(id, other.id);
    std::swap(type, other.type);
    std::swap(category, other.category);
    arguments.swap(other.arguments);
}

XoString DiagnosticMessage::catalogueText(uint32_t id) {
    // Type 1 and category 0 are fillers; getText uses only the id and the arguments.
    return DiagnosticMessage(1, 0, id).getText();
}

XoString DiagnosticMessage::catalogueText(uint32_t id, const XoString& argument) {
    return DiagnosticMessage(1, 0, id, argument).getText();
}

XoString DiagnosticMessage::getText() const {
    XoString raw = getMap().text(id);
    // Without a catalogue text the arguments are dropped too, and the caller gets an empty string.
    if (raw.isEmpty()) return raw;
    return Format(raw).format(arguments);
}

XoString DiagnosticMessage::getCategoryText() const {
    // 0x103E7, for example, is looked up as 0x3E7, and without a catalogue text comes out as
    // "999".
    const uint32_t number = category & 0xFFFFu;
    XoString text = getMap().text(number);
    if (text.isEmpty()) text = XoString::fromUInt(number);
    return text;
}

IResourceMap& DiagnosticMessage::getMap() {
    static XoThreadOnlyMutex* lock = new XoThreadOnlyMutex(true); // built once, never destroyed
    static ResourceMap* catalogue = nullptr;
    // A message logged while this thread builds the catalogue (a failed check on the
    // way, say) gets an empty one rather than building it again.
    static thread_local bool building = false;
    static ResourceMap* empty = new ResourceMap(XoString());
    // The guard is taken before building is tested, so a nested call from the building thread
    // relies on the lock letting its owner in again. Other threads wait here until the build is
    // over.
    XoMutexGuard guard(lock);
    if (!catalogue) {
        if (building) return *empty;
        building = true;
        try {
            catalogue = new ResourceMap(DiagnosticLogger::getLogger()->getMessageFilePath());
        } catch (...) {
            // catalogue is still null after a failure, so with the flag cleared the next call
            // tries the build again instead of getting the empty map.
            building = false;
            throw;
        }
        building = false;
    }
    // The reference is used after the guard is released, which works because catalogue is not
    // replaced or deleted once set.
    return *catalogue;
}
