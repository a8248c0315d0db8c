/*
 * Maps event and field numbers to their log texts and back, and holds ready-made field values for
 * a record. Two constant arrays, where position is the number, are copied once into string arrays
 * and name maps; the lookups read that one shared, unchanging instance. MavLogRecord stands apart
 * from the tables: it stores texts by field number and asks its fallback source for those left
 * empty.
 */
#include "config/MavLogNames.h"

#include "runtime/DiagnosticLogger.h"

#include <map>

namespace {

struct EventEntry {
    const char16_t* name;
    const char16_t* category;
};

// Position is the event number, so an entry must not be inserted, moved or dropped: the empty rows
// 29 and 30 keep filenametransform at 31. The array size comes from the constant, so a missing row
// would compile and leave null pointers at the end.
constexpr EventEntry kEvents[MavLogConstants::kEventCount] = {
    {u"connect-pending", u"session"},
    {u"connect", u"session"},
    {u"disconnect", u"session"},
    {u"connect-continue", u"session"},
    {u"publish", u"stream"},
    {u"unpublish", u"stream"},
    {u"publish-continue", u"stream"},
    {u"play", u"stream"},
    {u"play-continue", u"stream"},
    {u"pause", u"stream"},
    {u"unpause", u"stream"},
    {u"client-pause", u"stream"},
    {u"client-unpause", u"stream"},
    {u"seek", u"stream"},
    {u"seek", u"stream"},
    {u"stop", u"stream"},
    {u"record", u"stream"},
    {u"recordstop", u"stream"},
    {u"server-start", u"server"},
    {u"server-stop", u"server"},
    {u"vhost-start", u"vhost"},
    {u"vhost-stop", u"vhost"},
    {u"registry-start", u"registry"},
    {u"registry-stop", u"registry"},
    {u"service-start", u"registry"},
    {u"service-stop", u"registry"},
    {u"app-start", u"application"},
    {u"app-stop", u"application"},
    {u"service-request", u"registry"},
    {u"", u""},
    {u"", u""},
    {u"filenametransform", u"authorization"},
    {u"loadsegment", u"stream"},
    {u"action", u"authorization"},
    {u"codecchange", u"stream"},
    {u"auth-connect", u"authorization"},
    {u"auth-play", u"authorization"},
    {u"auth-publish", u"authorization"},
    {u"auth-seek", u"authorization"},
    {u"auth-record", u"authorization"},
};

// Position is the field number here too; c-ip, for example, is 16.
constexpr const char16_t* kFields[MavLogConstants::kFieldCount] = {
    u"x-event",
    u"x-category",
    u"date",
    u"time",
    u"tz",
    u"x-ctx",
    u"s-ip",
    u"x-pid",
    u"x-cpu-load",
    u"x-mem-load",
    u"x-adaptor",
    u"x-vhost",
    u"x-app",
    u"x-appinst",
    u"x-duration",
    u"x-status",
    u"c-ip",
    u"c-proto",
    u"s-uri",
    u"cs-uri-stem",
    u"cs-uri-query",
    u"c-referrer",
    u"c-user-agent",
    u"c-client-id",
    u"cs-bytes",
    u"sc-bytes",
    u"c-connect-type",
    u"x-sname",
    u"x-sname-query",
    u"x-suri-query",
    u"x-suri-stem",
    u"x-suri",
    u"x-file-name",
    u"x-file-ext",
    u"x-file-size",
    u"x-file-length",
    u"x-spos",
    u"c-spos",
    u"cs-stream-bytes",
    u"sc-stream-bytes",
    u"x-service-name",
    u"x-sc-qos-bytes",
    u"x-comment",
    u"x-eid",
    u"x-sid",
    u"x-trans-sname",
    u"x-trans-sname-query",
    u"x-trans-file-ext",
    u"x-codec-type",
    u"x-codec",
    u"x-plugin",
    u"x-page-url",
    u"x-smax-rec-size",
    u"x-smax-rec-duration",
};

struct Tables {
    XoString eventNames[MavLogConstants::kEventCount];
    XoString eventCategories[MavLogConstants::kEventCount];
    XoString fieldNames[MavLogConstants::kFieldCount];
    std::map<XoString, int32_t> eventMap;
    std::map<XoString, int32_t> fieldMap;
    // Gives lookups outside the table something to refer to that outlives the call, since they
    // return references.
    XoString empty;

    Tables() {
        for (int32_t i = 0; i < MavLogConstants::kEventCount; ++i) {
            eventNames[i] = kEvents[i].name;
            eventCategories[i] = kEvents[i].category;
            eventMap[eventNames[i]] = i; // a later index replaces an earlier one
        }
        for (int32_t i = 0; i < MavLogConstants::kFieldCount; ++i) {
            fieldNames[i] = kFields[i];
            fieldMap[fieldNames[i]] = i;
        }
    }
};

const Tables& tables() {
    // Built on first use, under the language's guarantee that only one thread initialises a local
    // static. After that it is const, so lookups need no lock.
    static const Tables instance;
    return instance;
}

int32_t findIn(const std::map<XoString, int32_t>& map, const XoString& name) {
    // find leaves the map unchanged for an unknown name, where operator[] would add it with index
    // 0, a valid number.
    auto it = map.find(name);
    return it == map.end() ? -1 : it->second;
}

} // namespace

void initLogNameTables() {
    tables();
}

const XoString& mavEventName(int32_t index) {
    const Tables& t = tables();
    return index >= 0 && index < MavLogConstants::kEventCount ? t.eventNames[index] : t.empty;
}

const XoString& mavEventCategory(int32_t index) {
    const Tables& t = tables();
    return index >= 0 && index < MavLogConstants::kEventCount ? t.eventCategories[index] : t.empty;
}

const XoString& mavFieldName(int32_t index) {
    const Tables& t = tables();
    return index >= 0 && index < MavLogConstants::kFieldCount ? t.fieldNames[index] : t.empty;
}

int32_t mavFindEvent(const XoString& name) {
    return findIn(tables().eventMap, name);
}

int32_t mavFindField(const XoString& name) {
    return findIn(tables().fieldMap, name);
}

// MavLogRecord

void MavLogRecord::setField(int32_t fieldIndex, const XoString& text, bool escape) {
    if (fieldIndex < 0 || fieldIndex >= kFieldCount) return;
    // The logger calls below edit the text in place, so they get a copy of the caller's string.
    XoString value = text;
    if (escape) {
        DiagnosticLogger* logger = DiagnosticLogger::getLogger();
        // Escaping comes first, so quoteField judges the text as it will be stored.
        logger->escapeField(value);
        logger->quoteField(value, false);
    }
    fields[fieldIndex] = value;
}

bool MavLogRecord::getField(int32_t eventIndex, int32_t fieldIndex, XoString& out, void* value1,
                            void* value2, void* value3, void* value4) {
    if (fieldIndex < 0 || fieldIndex >= kFieldCount) return false;
    // Overwrites out even when the stored text is empty. A field number outside the range returns
    // earlier and leaves out untouched.
    out = fields[fieldIndex];
    // The event number and the four values matter only to the fallback. Its return value is not
    // used: whether out holds text afterwards decides the answer. The fallback is a plain pointer
    // that the record does not delete, so it has to stay alive as long as the record is asked.
    if (out.isEmpty() && fallback)
        fallback->getField(eventIndex, fieldIndex, out, value1, value2, value3, value4);
    return !out.isEmpty();
}
