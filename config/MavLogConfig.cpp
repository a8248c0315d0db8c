/*
 * Holds the settings of one log and gathers the lines that threads queue for it. A load call takes
 * its section of Logger.xml and hands it to the element readers, which replace the constructor's
 * defaults. readDirectory, readVHostDirectory and readLogServer take `lock` themselves and are
 * called without it, while the other readers run under the caller's lock. Queued lines go into
 * shards, one per group of threads, each line with a log-wide ticket. The writer then calls
 * collectPending, which empties the shards and merges their lines back into ticket order.
 */
#include "config/MavLogConfig.h"

#include "config/MavLogNames.h"
#include "config/MavLogServer.h"
#include "config/XoConfigFileLoad.h"
#include "core/XoMutexGuard.h"
#include "core/XoTextUtils.h"
#include "platform/PlTime.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoCronEntry.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoTimeValue.h"

#include <cstdio>
#include <mutex>

namespace {

// Null selects the real clocks. One pointer serves all logs, and relaxed order is enough because
// no other data is published with it.
std::atomic<MavLogConfig::Clock> logClock{nullptr};

// Event indexes in force until an Events element names at least one known event.
const int32_t kDefaultEvents[] = {0, 1, 2, 4, 5, 7, 9, 10, 15, 16, 17, 24, 25, 31, 32, 33, 34, 39};
const int32_t kDefaultFields[] = {1, 0, 2, 3, 15, 16, 24, 25, 26, 27, 34, 35, 38, 39, 40};
// Columns of the logs set up by loadLineLog, which do not read a Fields element.
const int32_t kLineFields[] = {MavLogConstants::kFieldDate,    MavLogConstants::kFieldTime,
                               MavLogConstants::kFieldPid,     MavLogConstants::kFieldStatus,
                               MavLogConstants::kFieldContext, MavLogConstants::kFieldComment};

} // namespace

void MavLogConfig::setClock(Clock clock) {
    logClock.store(clock, std::memory_order_relaxed);
}

double MavLogConfig::now() {
    // Loaded once into a local, so a concurrent setClock(nullptr) cannot slip in between the test
    // and the call.
    Clock clock = logClock.load(std::memory_order_relaxed);
    return clock ? clock() : xoNow();
}

double MavLogConfig::coarseNow() {
    Clock clock = logClock.load(std::memory_order_relaxed);
    return clock ? clock() : plCoarseNow();
}

// Starts with a daily rotation schedule at hour 0, minute 0 of the current day: created at
// 15:42:30, the log gets 00:00:30. A Daily schedule in Logger.xml later moves the hour and minute.
MavLogConfig::MavLogConfig()
    : directory(u"logs"), pattern(u"access.[YYYYMMDDNN].log"),
      events(std::begin(kDefaultEvents), std::end(kDefaultEvents)),
      fields(std::begin(kDefaultFields), std::end(kDefaultFields)) {
    double t = now();
    zym::util::XoTimeValue schedule(t);
    schedule.setField(zym::util::XoTimeValue::kHour, 0);
    schedule.setField(zym::util::XoTimeValue::kMinute, 0);
    // setField drops the fraction; the seconds stay those of now.
    scheduleTime = schedule.seconds();
    lastRecordTime = t;
    // Set through the setters, which also fill the byte form and the mirror. Assigning the strings
    // alone would leave terminatorBytes empty, and collectPending would run lines together.
    setDelimiter(XoString(u"\t"));
    setTerminator(XoString(u"\r\n"));
}

// Copies the template's settings under its lock. The queued lines, tickets, log server, process
// mutex and state file name are not copied, so the new log starts with an empty queue and needs
// its own mutex and state file name before it shares files with other processes.
MavLogConfig::MavLogConfig(const MavLogConfig& other) : XoObject() {
    XoMutexGuard guard(const_cast<XoThreadOnlyMutex&>(other.lock));
    utc = other.utc;
    utcSeen.store(utc);
    directory = other.directory;
    pattern = other.pattern;
    setMaxSize(other.maxSize);
    rotationInterval = other.rotationInterval;
    scheduleTime = other.scheduleTime;
    cronExpression = other.cronExpression;
    history = other.history;
    rename = other.rename;
    events = other.events;
    fields = other.fields;
    configRoot = other.configRoot;
    setDelimiter(other.delimiter);
    rotationType = other.rotationType;
    tokens = other.tokens;
    quoteFields = other.quoteFields;
    escapeFields = other.escapeFields;
    escapeSeen.store(escapeFields);
    fieldsHeader = other.fieldsHeader;
    {
        // The byte forms belong to linesLock, which is taken inside `lock` as the lock order
        // demands. The block ends before setTerminator takes the new log's own linesLock.
        std::lock_guard<MavLinesLock> otherLines(const_cast<MavLinesLock&>(other.linesLock));
        fieldsHeaderBytes = other.fieldsHeaderBytes;
        fieldNamesBytes = other.fieldNamesBytes;
    }
    setTerminator(other.terminator);
    baseFolder = other.baseFolder;
    lastRecordTime = now();
}

// Defined here because the header only declares MavLogServer, and destroying the unique_ptr needs
// the complete type.
MavLogConfig::~MavLogConfig() = default;

// Changes the setting and its mirror together. Write operations read only the mirror, without the
// lock, so assigning maxSize directly would leave them with the old limit.
void MavLogConfig::setMaxSize(uint64_t kb) {
    maxSize = kb;
    maxSizeSeen.store(kb, std::memory_order_relaxed);
}

void MavLogConfig::setUtc(bool on) {
    utc = on;
    utcSeen.store(on, std::memory_order_relaxed);
}

void MavLogConfig::setTerminator(const XoString& text) {
    terminator = text;
    // Converted before the lock is taken, so that the spinning lock covers just a short copy.
    XoUtf8String bytes = text.toUtf8();
    std::lock_guard<MavLinesLock> guard(linesLock);
    terminatorBytes.assign(bytes.c_str(), static_cast<size_t>(bytes.length()));
}

void MavLogConfig::setDelimiter(const XoString& text) {
    delimiter = text;
    // The mirror holds one UTF-16 unit, so a longer delimiter counts there by its first unit,
    // although the string keeps the whole text.
    delimiterUnit = text.charAt(0);
    delimiterSeen.store(delimiterUnit, std::memory_order_relaxed);
}

size_t MavLogConfig::pendingLines() {
    // With nextTicket at 12 and collectedTicket at 9, three lines are pending.
    return static_cast<size_t>(nextTicket.load() - collectedTicket.load());
}

// Numbers each thread once, on its first call for whichever log, and uses that number for all
// logs. A thread therefore stays in one shard, which keeps its lines together; with 16 shards,
// threads 0 and 16 share shard 0.
MavLogShard& MavLogConfig::threadShard() {
    static std::atomic<uint32_t> threadCount{0};
    thread_local const uint32_t slot = threadCount.fetch_add(1, std::memory_order_relaxed);
    return shards[slot % kShardCount];
}

// The caller must hold the shard's lock, as collectPending swaps these lists under it. Tickets
// have to increase within a shard, because the merge looks only at the first line left in each.
// Appending "ab" with ticket 7 and "cde" with ticket 9 to an empty shard gives ends (2, 7) and (5,
// 9). The terminator is added later, by collectPending.
void MavLogConfig::appendLine(MavLogShard& shard, std::string_view text, uint64_t ticket) {
    shard.bytes.append(text);
    shard.ends.emplace_back(shard.bytes.size(), ticket);
}

// For one caller at a time: the taken lists are read outside the shard locks during the merge.
void MavLogConfig::collectPending(MavLogLines& out) {
    // Stored before the shards are emptied, so a line that draws its ticket during the collection
    // still counts as pending, even if this pass takes it. Storing it afterwards would write off
    // lines left in shards that were already swapped.
    collectedTicket.store(nextTicket.load());
    std::string terminatorText;
    {
        // One copy serves the whole batch, and linesLock is free again before a shard lock is
        // taken.
        std::lock_guard<MavLinesLock> guard(linesLock);
        terminatorText = terminatorBytes;
    }
    MavLogShard* full[kShardCount];
    size_t next[kShardCount] = {};
    size_t count = 0;
    for (MavLogShard& shard : shards) {
        {
            // Exchanging the lists keeps the lock short however many lines wait. The taken lists
            // must be empty here, or old lines would return to the shard and be written twice.
            std::lock_guard<MavLinesLock> guard(shard.lock);
            shard.bytes.swap(shard.takenBytes);
            shard.ends.swap(shard.takenEnds);
        }
        if (!shard.takenEnds.empty()) full[count++] = &shard;
    }
    // Each shard's lines are in ticket order: merge them.
    for (;;) {
        // Picks the lowest ticket among the first unread lines. Shards holding tickets {3, 8} and
        // {5} give 3, 5, 8. If best keeps the value count, each shard is used up and the merge
        // ends.
        size_t best = count;
        uint64_t bestTicket = UINT64_MAX;
        for (size_t i = 0; i < count; ++i) {
            if (next[i] < full[i]->takenEnds.size() &&
                full[i]->takenEnds[next[i]].second < bestTicket) {
                best = i;
                bestTicket = full[i]->takenEnds[next[i]].second;
            }
        }
        if (best == count) break;
        MavLogShard& shard = *full[best];
        size_t index = next[best]++;
        // Only ends are stored, so a line starts where the previous one stopped: with ends 2 and
        // 5, the second line is bytes 2 to 4.
        size_t start = index == 0 ? 0 : shard.takenEnds[index - 1].first;
        out.append(
            std::string_view(shard.takenBytes).substr(start, shard.takenEnds[index].first - start),
            terminatorText);
    }
    // Makes the lists ready for the next swap. Clearing keeps their memory, which then goes back
    // to the shards.
    for (size_t i = 0; i < count; ++i) {
        full[i]->takenBytes.clear();
        full[i]->takenEnds.clear();
    }
}

void MavLogConfig::setBaseFolder(const XoString& folder) {
    XoMutexGuard guard(lock);
    baseFolder = folder;
}

// If the program's folder cannot be determined, the result is an empty string and not an
// exception.
XoString MavLogConfig::getBaseFolder() const {
    if (!baseFolder.isEmpty()) return baseFolder;
    try {
        return xoGetExecutableDir();
    } catch (const XoException&) {
        return XoString();
    }
}

void MavLogConfig::createProcessMutex(const XoString& name) {
    // Drops the old mutex first. The assignment alone would build the new one while the old still
    // existed, possibly under the same name.
    processMutex.reset();
    processMutex = std::make_unique<XoProcessMutex>(name);
}

// ---- Sections ----

bool MavLogConfig::loadSection(const XoString& folder, const XoString& mutexName,
                               const XoString& stateName, const XoString& sectionName,
                               XoConfigNodePtr& section) {
    {
        // The state file name and the process mutex are set before the file is read, so they are
        // in place even when loading fails and the log runs on defaults.
        XoMutexGuard guard(lock);
        stateFileName = stateName;
    }
    if (!mutexName.isEmpty()) createProcessMutex(mutexName);
    XoString path;
    xoJoinPath(folder, XoString(u"Logger.xml"), path, false, false);
    XoConfigNodePtr root = xoLoadConfigFile(path, true);
    if (!root) return false;
    // Taken only after the file has been read, so disk work does not hold up users of the
    // settings. A true result means that the file was read; the section itself may still be null.
    XoMutexGuard guard(lock);
    configRoot = root;
    section = getConfigChild(root, sectionName);
    return true;
}

// The caller holds the lock. Other text, or no Time element, leaves the setting unchanged.
void MavLogConfig::readTime(const XoConfigNodePtr& section) {
    XoString text = getConfigValue(section, XoString(u"Time"));
    if (text.equalsIgnoreCase(u"utc") || text.equalsIgnoreCase(u"gmt"))
        setUtc(true);
    else if (text.equalsIgnoreCase(u"local"))
        setUtc(false);
}

// Returns true even when Logger.xml cannot be read, since the log then works with its defaults;
// loadLineLog reports that case as false.
bool MavLogConfig::loadEventLog(const XoString& folder, const XoString& mutexName,
                                const char16_t* sectionName, const char16_t* stateName) {
    XoConfigNodePtr section;
    bool loaded =
        loadSection(folder, mutexName, XoString(stateName), XoString(sectionName), section);
    if (loaded) {
        readDirectory(section);
        XoMutexGuard guard(lock);
        XoConfigNodePtr fileName = getConfigChild(section, XoString(u"FileName"));
        if (fileName) {
            XoString text = fileName->getValue();
            if (!text.isEmpty()) pattern = text;
            XoString enable = fileName->getAttribute(XoString(u"enable"));
            // A FileName element without the attribute enables the file; a value other than "true"
            // disables it.
            fileEnabled = enable.isEmpty() || enable.equalsIgnoreCase(u"true");
        }
    }
    if (loaded) {
        // Takes the lock itself once the new server is built, so it has to run before the guard
        // below.
        readLogServer(section);
        XoMutexGuard guard(lock);
        readTime(section);
        readRotation(section);
        readEvents(section);
        readFields(section);
        readDelimiter(section);
        // Built after the columns and the delimiter have been read, so that the header line
        // matches the records.
        buildFieldsHeader();
        if (getConfigValue(section, XoString(u"QuoteFields")).equalsIgnoreCase(u"enable"))
            quoteFields = true;
        if (getConfigValue(section, XoString(u"EscapeFields")).equalsIgnoreCase(u"enable")) {
            escapeFields = true;
            escapeSeen.store(true);
        }
    } else {
        resolveDirectory();
    }
    // The faulty pattern is copied out under the lock and reported after its release, so the
    // diagnostic logger is not called with this log's lock held.
    XoString failedPattern;
    {
        XoMutexGuard guard(lock);
        if (!parseFileNamePattern()) {
            failedPattern = pattern;
            setDefaultFileNameTokens();
        }
    }
    if (!failedPattern.isEmpty()) {
        XoString text;
        text.format(u"syntax error in %S", failedPattern.c_str());
        DiagnosticLogger::getLogger()->log(WarningMessage(kCategoryRuntime, kIdConfigValue, text),
                                           2);
    }
    return true;
}

bool MavLogConfig::loadAccess(const XoString& folder, const XoString& mutexName) {
    return loadEventLog(folder, mutexName, u"Access", u"access.rot");
}

bool MavLogConfig::loadAuthEvent(const XoString& folder, const XoString& mutexName) {
    return loadEventLog(folder, mutexName, u"AuthEvent", u"authEvent.rot");
}

bool MavLogConfig::loadLineLog(const XoString& processName, const XoString& folder,
                               const XoString& mutexName, const char16_t* sectionName,
                               const char16_t* stateName, const XoString& fixedPattern) {
    {
        // The file name pattern comes from the caller and not from the section, and no events are
        // selected, as these logs hold plain lines.
        XoMutexGuard guard(lock);
        stateFileName = stateName;
        pattern = fixedPattern;
        parseFileNamePattern();
        events.clear();
        fields.assign(std::begin(kLineFields), std::end(kLineFields));
    }
    XoConfigNodePtr section;
    bool loaded =
        loadSection(folder, mutexName, XoString(stateName), XoString(sectionName), section);
    if (!loaded) {
        // The log stays usable after a failed load: it gets a directory and a fields header, and
        // the caller learns of the failure from the result.
        resolveDirectory();
        XoMutexGuard guard(lock);
        // The fields header follows the columns of a diagnostic line.
        buildFieldsHeader();
        return false;
    }
    {
        XoMutexGuard guard(lock);
        readTime(section);
    }
    readDirectory(section);
    {
        XoMutexGuard guard(lock);
        readRotation(section);
        readMaxQueueSize(section);
    }
    // With a process name, the log server is read from the child element of that name, while
    // directory, rotation and queue size come from the section that the processes share.
    readLogServer(processName.isEmpty() ? section : getConfigChild(section, processName));
    XoMutexGuard guard(lock);
    buildFieldsHeader();
    return true;
}

bool MavLogConfig::loadAuthMessage(const XoString& folder, const XoString& mutexName) {
    return loadLineLog(XoString(), folder, mutexName, u"AuthMessage", u"authMessage.rot",
                       XoString(u"authMessage.[NN].log"));
}

bool MavLogConfig::loadFileIO(const XoString& folder, const XoString& mutexName) {
    return loadLineLog(XoString(), folder, mutexName, u"FileIO", u"fileio.rot",
                       XoString(u"fileio.[NN].log"));
}

bool MavLogConfig::loadApplication(const XoString& folder, const XoString& mutexName) {
    return loadLineLog(XoString(), folder, mutexName, u"Application", u"application.rot",
                       XoString(u"application.[NN].log"));
}

bool MavLogConfig::loadDiagnostic(const XoString& processName, const XoString& folder,
                                  const XoString& mutexName) {
    // For the process name "Alpha" this gives the files "Alpha.[NN].log" and the state file
    // "Alpha.rot". The temporary behind c_str() lives until the call returns.
    return loadLineLog(processName, folder, mutexName, u"Diagnostic",
                       (processName + u".rot").c_str(), processName + u".[NN].log");
}

// ---- Element readers ----

void MavLogConfig::readDirectory(const XoConfigNodePtr& section) {
    XoString text = getConfigValue(section, XoString(u"Directory"), u"logs");
    XoString base = getBaseFolder();
    XoString resolved;
    xoJoinPath(base, text, resolved, true, false);
    // The folder is settled and created before the lock is taken, so a slow disk does not block
    // readers of the settings.
    resolved = xoNormalizeDirectory(resolved);
    xoCreateDirectories(resolved + u"/");
    XoMutexGuard guard(lock);
    directory = resolved;
}

void MavLogConfig::resolveDirectory() {
    XoString current;
    {
        XoMutexGuard guard(lock);
        current = directory;
    }
    XoString resolved;
    // An absolute directory is used as it stands; an empty one falls back to "logs" below the base
    // folder.
    if (xoIsAbsolutePath(current)) {
        resolved = current;
    } else {
        xoJoinPath(getBaseFolder(), current.isEmpty() ? XoString(u"logs") : current, resolved, true,
                   false);
        resolved = xoNormalizeDirectory(resolved);
    }
    xoCreateDirectories(resolved + u"/");
    XoMutexGuard guard(lock);
    directory = resolved;
}

// Appends the key to the directory already resolved, so it must run after that and once per log:
// "/data/logs" with key "site" becomes "/data/logs/site", and a second call would nest again. With
// path="absolute" the directory stays shared. If the join fails, the directory is also left
// unchanged.
void MavLogConfig::readVHostDirectory(const XoConfigNodePtr& section, const XoString& key) {
    XoConfigNodePtr element = getConfigChild(section, XoString(u"Directory"));
    if (element && element->getAttribute(XoString(u"path")).equalsIgnoreCase(u"absolute")) return;
    XoString folder;
    {
        XoMutexGuard guard(lock);
        // The key may name sub-folders, never a way out of the log folder.
        XoString joined;
        if (xoJoinPath(directory, key, joined, false, false))
            directory = xoNormalizeDirectory(joined);
        folder = directory;
    }
    xoNormalizeSeparators(folder);
    xoCreateDirectories(folder + u"/");
}

void MavLogConfig::readRotation(const XoConfigNodePtr& section) {
    XoConfigNodePtr rotation = getConfigChild(section, XoString(u"Rotation"));
    uint32_t size32 = 0;
    // Set only when a number was read, so a missing MaxSize keeps the present limit.
    if (readConfigUInt(getConfigChild(rotation, XoString(u"MaxSize")), size32)) setMaxSize(size32);
    XoConfigNodePtr schedule = getConfigChild(rotation, XoString(u"Schedule"));
    if (schedule) {
        XoString type = schedule->getAttribute(XoString(u"type"));
        if (type.equalsIgnoreCase(u"Duration")) {
            rotationType = kRotateInterval;
            readConfigULong(schedule, rotationInterval);
        } else if (type.equalsIgnoreCase(u"Daily")) {
            rotationType = kRotateDaily;
            XoString text = schedule->getValue();
            text.trim();
            if (!text.isEmpty() && text.length() <= 5) {
                // -1 marks a part that sscanf did not read, and the range tests below then skip
                // it. "7:05" sets hour 7 and minute 5, "7" sets the hour alone, and "25:10" sets
                // only the minute.
                int hour = -1, minute = -1;
                std::sscanf(text.toUtf8().c_str(), "%d:%d", &hour, &minute);
                zym::util::XoTimeValue t(scheduleTime);
                if (hour >= 1 && hour <= 23) t.setField(zym::util::XoTimeValue::kHour, hour);
                if (minute >= 1 && minute <= 59)
                    t.setField(zym::util::XoTimeValue::kMinute, minute);
                scheduleTime = t.seconds();
            }
        } else if (type.equalsIgnoreCase(u"Cron")) {
            XoString text = schedule->getValue();
            if (!text.isEmpty()) cronExpression = text;
            // The type changes only for a valid expression; otherwise the earlier kind of rotation
            // stays in force.
            if (XoCronEntry(cronExpression).isValid()) rotationType = kRotateCron;
        }
    }
    readConfigULong(getConfigChild(rotation, XoString(u"History")), history);
    XoString renameText = getConfigValue(rotation, XoString(u"Rename"));
    // A missing Rename element turns renaming on, whatever the value was before; text other than
    // "true" turns it off.
    rename = renameText.isEmpty() || renameText.equalsIgnoreCase(u"true");
}

void MavLogConfig::readDelimiter(const XoConfigNodePtr& section) {
    XoString text = getConfigValue(section, XoString(u"Delimiter"));
    if (text.isEmpty()) return;
    // Quotes around the delimiter are removed, which lets a space be given visibly: ' ' in quotes
    // has length 3 and leaves the space.
    if (text.length() > 2 && text.charAt(0) == u'\'' && text.charAt(text.length() - 1) == u'\'')
        text = text.substr(1, text.length() - 2);
    char16_t c = text.charAt(0);
    // Space to '~' passes. A tab does not, so it cannot be chosen here and remains only as the
    // default. A refused character keeps the current delimiter.
    bool printable = c > 0x20 ? c < 0x7F : c == 0x20;
    bool letterOrDigit =
        (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    bool excluded = c == u'"' || c == u'\'' || c == u'-' || c == u'.' || c == u':' || c == u'\\';
    if (printable && !letterOrDigit && !excluded) setDelimiter(XoString(c));
}

void MavLogConfig::readMaxQueueSize(const XoConfigNodePtr& section) {
    // Zero or a negative number selects the default size, while a missing element keeps the
    // current one.
    int32_t value = maxQueueSize;
    if (readConfigInt(getConfigChild(section, XoString(u"MaxQueueSize")), value))
        maxQueueSize = value <= 0 ? kDefaultMaxQueueSize : value;
}

void MavLogConfig::readLogServer(const XoConfigNodePtr& element) {
    XoConfigNodePtr server = getConfigChild(element, XoString(u"LogServer"));
    // Without enable="true" the method changes nothing, so a server set earlier stays.
    if (!server || !server->getAttribute(XoString(u"enable")).equalsIgnoreCase(u"true")) return;
    XoString host(u"localhost");
    int32_t port = kDefaultLogServerPort;
    mavParseHostPort(getConfigValue(server, XoString(u"HostPort"), u"localhost"), host, port);
    int32_t kind = server->getAttribute(XoString(u"type")).equalsIgnoreCase(u"tcp")
                       ? kServerStream
                       : kServerDatagram;
    XoString serverId = getConfigValue(server, XoString(u"ServerID"));
    if (serverId.isEmpty()) serverId = mavHostAddressText();
    auto created = std::make_unique<MavLogServer>(serverId, host, port, kind);
    int32_t interval = getConfigInt(server, XoString(u"DisplayFieldsHeader"),
                                    kDefaultHeaderInterval, INT32_MIN, INT32_MAX, false);
    // Zero is kept as given; only negative values fall back to the default.
    if (interval < 0) interval = kDefaultHeaderInterval;
    // Declared outside the locked block so that the replaced server is destroyed after the lock is
    // released; its destructor then cannot hold up other users of the settings.
    std::unique_ptr<MavLogServer> old;
    {
        XoMutexGuard guard(lock);
        old = std::move(logServer);
        logServer = std::move(created);
        headerInterval = interval;
        recordsSinceHeader = 0;
    }
}

void MavLogConfig::readEvents(const XoConfigNodePtr& section) {
    std::vector<XoString> pieces;
    xoSplitToVector(getConfigValue(section, XoString(u"Events")), pieces, u';', false);
    std::set<int32_t> selected;
    for (XoString& piece : pieces) {
        piece.trim();
        // Selects all events and ends the scan, so later pieces no longer matter.
        if (piece == u"*") {
            for (int32_t i = 0; i < kEventCount; ++i)
                selected.insert(i);
            break;
        }
        if (piece.isEmpty()) {
            selected.insert(kEventUnnamed);
            continue;
        }
        int32_t index = mavFindEvent(piece);
        if (index < 0) continue;
        selected.insert(index);
        // Selecting the seek event also brings in its companion kEventSeekFirst.
        if (index == kEventSeek) selected.insert(kEventSeekFirst);
    }
    // Unknown names are skipped, and if nothing was recognized the current selection stays.
    if (!selected.empty()) events = std::move(selected);
}

void MavLogConfig::readFields(const XoConfigNodePtr& section) {
    std::vector<XoString> pieces;
    xoSplitToVector(getConfigValue(section, XoString(u"Fields")), pieces, u';', false);
    std::vector<int32_t> list;
    bool all = false;
    for (XoString& piece : pieces) {
        piece.trim();
        if (piece == u"*") {
            // Drops the columns collected so far, so that "*" after other names does not list them
            // twice.
            list.clear();
            for (int32_t i = 0; i < kFieldCount; ++i)
                list.push_back(i);
            all = true;
            break;
        }
        int32_t index = mavFindField(piece);
        if (index >= 0) list.push_back(index);
    }
    // Unless "*" was given, the comment column ends the list: "a;b" with two known names gives
    // three columns. The result replaces the defaults even when no name was recognized.
    if (!all) list.push_back(kFieldComment);
    fields = std::move(list);
}
