/*
 * Takes log lines from many threads and has one writer thread carry them to files and log servers.
 * A configure call registers a log under its key; a write call formats the line into that log and
 * puts the log into the collecting set, which writerPass() takes over and flushes. The logger's
 * lock guards the registry and both sets. Each log has its own fileLock and lock, and where both
 * are held fileLock is taken first.
 */
#include "config/MavLogger.h"

#include "config/MavLogNames.h"
#include "config/MavLogServer.h"
#include "core/XoAssert.h"
#include "core/XoMutexGuard.h"
#include "core/XoTextUtils.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoThreadStart.h"
#include "runtime/XoTimeValue.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

std::atomic<MavStopRequest> stopRequest{nullptr};
std::atomic<void*> stopContext{nullptr};

const XoString& diagnosticKey() {
    static const XoString key(u"_diagnostic");
    return key;
}

const XoString& authEventKey() {
    static const XoString key(u"_authEvent");
    return key;
}

// The argument is the logger itself, which has to outlive the thread; stop() waits for run() to
// report its end.
uint32_t writerRoutine(void* argument) {
    static_cast<MavLogger*>(argument)->run();
    return 0;
}

} // namespace

IFileLogger* installFileLogger(MavLogger* logger) {
    return DiagnosticLogger::getLogger()->setFileLogger(logger);
}

// ---- MavLogConfig: the writer's part ----

bool MavLogConfig::hasServerBacklog() const {
    return serverBacklog.load(std::memory_order_relaxed);
}

bool MavLogConfig::flush(int32_t retryNumber, int32_t retrySleep, int32_t recordsNumber) {
    // flushingLines is filled before fileLock is taken and read afterwards, so two threads must
    // not flush the same log at once.
    collectPending(flushingLines);
    const bool haveLines = !flushingLines.empty();
    XoMutexGuard fileGuard(fileLock);
    if (!haveLines) {
        // Without new lines there is still work for the server: queued bytes move on and a pending
        // connection advances. The result tells the writer whether to come back.
        if (logServer) serverBacklog.store(!logServer->pump(), std::memory_order_relaxed);
        return false;
    }
    // Held from before the file is opened until after it is closed, so holders of the same mutex
    // use the file one after another.
    if (processMutex) processMutex->lock();
    int fd = openLogFile(retryNumber, retrySleep);
    if (fd >= 0 || logServer) {
        // The lines go to the file in one write: the same bytes as line by line.
        if (fd >= 0) writeLine(fd, std::string_view(flushingLines.data()), false);
        // The server gets the lines one by one, since each becomes a message of its own, and it
        // gets them even when the file could not be opened.
        if (logServer)
            for (size_t i = 0; i < flushingLines.count(); ++i)
                writeLine(-1, flushingLines.line(i), true);
        if (fd >= 0)
            xoCloseFile(fd);
        else
            checkBacklog(recordsNumber);
    } else {
        checkBacklog(recordsNumber);
    }
    if (processMutex) processMutex->unlock();
    // Must stay after checkBacklog(), which counts these lines.
    flushingLines.clear();
    std::lock_guard<MavLinesLock> guard(linesLock);
    fieldsLineQueued = false;
    dateLineQueued = false;
    // True only when the file was opened; a call without lines also answers false.
    return fd >= 0;
}

void MavLogConfig::checkBacklog(int32_t recordsNumber) {
    // A log that writes no file cannot have a file backlog: it gets a maximum size of 0 and never
    // asks for a stop here.
    if (!fileEnabled) {
        XoMutexGuard guard(lock);
        setMaxSize(0);
        return;
    }
    // A negative recordsNumber turns the stop off. With 100, a batch of 99 lines passes quietly,
    // while 100 lines log an error and request the stop.
    if (recordsNumber < 0 || flushingLines.count() < static_cast<size_t>(recordsNumber)) return;
    DiagnosticLogger::getLogger()->log(ErrorMessage(kCategoryRuntime, kIdLogBacklog), 3);
    MavLogger::requestStop();
}

// ---- MavLogger ----

MavLogger::MavLogger() : logTemplate(new MavLogConfig()) {
    initLogNameTables();
}

MavLogger::~MavLogger() {
    bool running;
    {
        XoMutexGuard guard(lock);
        // writerRunning counts too: a stop() that gave up waiting leaves started false while the
        // thread still runs. The guard ends before stop() below, which takes the same lock.
        running = started || writerRunning;
    }
    if (running) stop();
}

void MavLogger::setStopRequest(MavStopRequest request, void* context) {
    // The context is stored first and requestStop() loads it last, so a thread that sees the new
    // request does not pair it with the context from before.
    stopContext.store(context);
    stopRequest.store(request);
}

void MavLogger::requestStop() {
    MavStopRequest request = stopRequest.load();
    if (request) request(stopContext.load());
}

void MavLogger::setBaseFolder(const XoString& folder) {
    logTemplate->setBaseFolder(folder);
}

MavLogConfigPtr MavLogger::getLog(const XoString& key) {
    // The empty key stands for the template. An unknown key gives an empty pointer.
    if (key.isEmpty()) return logTemplate;
    XoMutexGuard guard(lock);
    auto it = registry.find(key);
    return it == registry.end() ? MavLogConfigPtr() : it->second;
}

void MavLogger::setTerminatingCharacters(const XoString& text) {
    XoMutexGuard guard(lock);
    terminatingCharacters = text;
}

XoString MavLogger::getTerminatingCharacters() {
    XoMutexGuard guard(lock);
    return terminatingCharacters;
}

void MavLogger::setUpdateInterval(int32_t ms) {
    updateInterval = ms <= 0 ? kDefaultUpdateInterval : ms;
}

bool MavLogger::isStarted() {
    XoMutexGuard guard(lock);
    return started;
}

// ---- Configuration ----

MavLogConfigPtr MavLogger::configureLog(const XoString& key, const XoString& folder) {
    // Stays empty when the folder is empty, which tells the configure methods to stop after the
    // log has been unregistered.
    MavLogConfigPtr log;
    XoString terminatorText;
    {
        XoMutexGuard guard(lock);
        auto it = registry.find(key);
        if (folder.isEmpty()) {
            if (it == registry.end()) return log;
            if (it->second.get() == diagnosticLog.load()) diagnosticLog.store(nullptr);
            // writeDiagnostic() uses a plain pointer without the lock and may still be working
            // with this log, so the retired list keeps the object alive.
            retired.push_back(it->second);
            registry.erase(it);
            return log;
        }
        // A new log starts as a copy of the template at this moment. A key already known keeps its
        // object, so pointers held elsewhere stay valid.
        if (it == registry.end()) it = registry.emplace(key, new MavLogConfig(*logTemplate)).first;
        log = it->second;
        if (key == diagnosticKey()) diagnosticLog.store(log.get());
        terminatorText = terminatingCharacters;
    }
    // The logger's lock has been released by now, so the two locks are not nested here.
    XoMutexGuard guard(log->lock);
    log->setUtc(utc);
    log->setTerminator(terminatorText);
    return log;
}

void MavLogger::configureServerAccess(const XoString& folder) {
    XoString terminatorText = getTerminatingCharacters();
    // The template itself is configured, so logs registered later start from these settings. Its
    // fileLock stays held through the load.
    XoMutexGuard fileGuard(logTemplate->fileLock);
    {
        XoMutexGuard guard(logTemplate->lock);
        logTemplate->setUtc(utc);
        logTemplate->setTerminator(terminatorText);
    }
    logTemplate->loadAccess(folder, XoString(u"_server_wide_log_mtx"));
}

void MavLogger::configureVHostAccess(const XoString& key, const XoString& folder) {
    MavLogConfigPtr log = configureLog(key, folder);
    if (!log) return;
    XoMutexGuard fileGuard(log->fileLock);
    log->loadAccess(folder, key + u"_log_mtx");
    XoConfigNodePtr root;
    {
        XoMutexGuard guard(log->lock);
        // The pointer is copied under the lock, and the copy keeps the tree alive while the
        // directory is read below without it.
        root = log->configRoot;
    }
    log->readVHostDirectory(getConfigChild(root, XoString(u"Access")), key);
}

void MavLogger::configureAuthEvent(const XoString& folder) {
    MavLogConfigPtr log = configureLog(authEventKey(), folder);
    if (!log) return;
    XoMutexGuard fileGuard(log->fileLock);
    log->loadAuthEvent(folder, XoString(u"_auth_log_mtx"));
}

void MavLogger::configureAuthMessage(const XoString& key, const XoString& folder) {
    MavLogConfigPtr log = configureLog(key, folder);
    if (!log) return;
    XoMutexGuard fileGuard(log->fileLock);
    log->loadAuthMessage(folder, XoString());
}

void MavLogger::configureFileIO(const XoString& key, const XoString& folder) {
    MavLogConfigPtr log = configureLog(key, folder);
    if (!log) return;
    XoMutexGuard fileGuard(log->fileLock);
    log->loadFileIO(folder, XoString());
}

void MavLogger::configureDiagnostic(const XoString& processName, const XoString& folder) {
    XoString mutexName;
    // "edge" gives the mutex name "_edge_log_mtx", in the spelling the caller used. Other
    // processes pass an empty name.
    if (processName.equalsIgnoreCase(u"edge") || processName.equalsIgnoreCase(u"core"))
        mutexName = XoString(u"_") + processName + u"_log_mtx";
    MavLogConfigPtr log = configureLog(diagnosticKey(), folder);
    if (!log) return;
    XoMutexGuard fileGuard(log->fileLock);
    log->loadDiagnostic(processName, folder, mutexName);
}

void MavLogger::configureApplication(const XoString& key, const XoString& folder) {
    // The sub-path is the key's text after its third "/".
    XoString subPath;
    int slashes = 0;
    for (int i = 0; i < key.length(); ++i) {
        // For the key "a/b/c/d/e" the third slash is at index 5, which leaves "d/e".
        if (key.charAt(i) == u'/' && ++slashes == 3) {
            subPath = key.substr(i + 1);
            break;
        }
    }
    // A key with fewer than three slashes breaks the precondition; a third slash with nothing
    // after it passes.
    XO_CHECK(slashes >= 3);
    MavLogConfigPtr log = configureLog(key, folder);
    if (!log) return;
    XoMutexGuard fileGuard(log->fileLock);
    log->loadApplication(folder, XoString());
    std::vector<XoString> pieces;
    xoSplitToVector(subPath, pieces, u'/', false);
    XoString relative;
    for (XoString& piece : pieces) {
        // Each piece is cleaned separately, so the slashes of the key still separate folders:
        // "d/e" becomes "d/e/" when its names need no change.
        xoSanitizeFileName(piece);
        relative += piece;
        relative += u'/';
    }
    XoString joined;
    {
        // Runs after loadApplication(), because the sub-path is added to the directory the log has
        // by then.
        XoMutexGuard guard(log->lock);
        xoJoinPath(log->directory, relative, joined, false, false);
        log->directory = xoNormalizeDirectory(joined);
    }
    // The folders are created outside the log's lock, so threads that need it do not wait for the
    // file system.
    xoCreateDirectories(joined);
}

// ---- Writing ----

void MavLogger::queueForWriter(MavLogConfig* log, bool wakeNow) {
    // Read before the exchange: a log already queued costs no write to a shared line.
    if (!log->inCollecting.load(std::memory_order_relaxed) && !log->inCollecting.exchange(true)) {
        // Only the caller whose exchange found false gets here, so a log is inserted once until
        // writerPass() clears the flag.
        XoMutexGuard guard(lock);
        collecting->insert(MavLogConfigPtr(log));
    }
    if (wakeNow) wake.signal();
}

void MavLogger::writeLine(MavLogConfig* log, const XoString& text, int32_t level, uint32_t category,
                          uint32_t code) {
    // A maximum size of 0 switches the log off, and the line is not even formatted.
    if (log->maxSizeSeen.load(std::memory_order_relaxed) == 0) return;
    // The line has to be in the log before the log is queued; otherwise the writer could flush too
    // early and leave the line without a pass.
    int32_t queued = log->formatDiagnostic(text, level, category, code);
    // With a maxQueueSize of 100, the line that makes 101 wakes the writer. Later ones do not,
    // until writerPass() clears wakeSent.
    bool wakeNow =
        queued > log->maxQueueSize.load(std::memory_order_relaxed) && !log->wakeSent.exchange(true);
    queueForWriter(log, wakeNow);
}

void MavLogger::writeDiagnostic(const XoString& text, int32_t level, uint32_t category,
                                uint32_t code) {
    if (!diagnosticEnabled) return;
    // Read without the lock, so that the busiest path avoids both the lock and the registry
    // search.
    MavLogConfig* log = diagnosticLog.load(std::memory_order_acquire);
    if (log) writeLine(log, text, level, category, code);
}

void MavLogger::writeAdaptorDiagnostic(const XoString& logName, const XoString& text, int32_t level,
                                       uint32_t category, uint32_t code) {
    bool enabled = logName.equalsIgnoreCase(u"AuthAdaptor")   ? authAdaptorEnabled.load()
                   : logName.equalsIgnoreCase(u"FileAdaptor") ? fileAdaptorEnabled.load()
                                                              : otherAdaptorEnabled.load();
    // An empty name must stop here, because getLog() would answer it with the template.
    if (!enabled || logName.isEmpty()) return;
    MavLogConfigPtr log = getLog(logName);
    if (log) writeLine(log.get(), text, level, category, code);
}

void MavLogger::writeAuthEvent(int32_t eventIndex, MavLogFieldSource* source, void* value1,
                               void* value2, void* value3, void* value4) {
    if (!authEventEnabled) return;
    MavLogConfigPtr log;
    {
        XoMutexGuard guard(lock);
        auto it = registry.find(authEventKey());
        if (it == registry.end()) return;
        log = it->second;
    }
    if (log->maxSizeSeen.load(std::memory_order_relaxed) == 0) return;
    log->formatEvent(eventIndex, source, value1, value2, value3, value4);
    // An event wakes the writer at once instead of waiting for the queue to fill.
    queueForWriter(log.get(), true);
}

bool MavLogger::quoteField(XoString& text, bool force) {
    // A space and the configured delimiter are the characters that count as special.
    XoString specials(u" ");
    bool quote;
    {
        XoMutexGuard guard(logTemplate->lock);
        specials += logTemplate->delimiter;
        quote = logTemplate->quoteFields;
    }
    // xoEscapeQuotes() runs whatever quoteFields says. False therefore means only that no
    // surrounding quotes were added, not that the text is unchanged.
    if (!xoEscapeQuotes(text, specials, force) || !quote) return false;
    text = XoString(u"\"") + text + u"\"";
    return true;
}

bool MavLogger::escapeField(XoString& text) {
    bool escape;
    {
        XoMutexGuard guard(logTemplate->lock);
        escape = logTemplate->escapeFields;
    }
    if (!escape) return false;
    text.urlEncode();
    return true;
}

// ---- Writer ----

void MavLogger::start() {
    {
        XoMutexGuard guard(lock);
        // A writer that has not finished blocks a new start even after stop(), so two threads
        // never share the flushing set.
        if (started || writerRunning) return;
        // Both flags are set before the thread exists: run() would otherwise see a stopped logger
        // and end its loop at once.
        started = true;
        writerRunning = true;
    }
    if (xoCreateThread(nullptr, &writerRoutine, this, 0) != 0) return;
    {
        XoMutexGuard guard(lock);
        // Without a thread nobody else would clear these flags; left set, they would block later
        // starts and make stop() wait in vain.
        started = false;
        writerRunning = false;
    }
    DiagnosticLogger::getLogger()->log(
        ErrorMessage(kCategoryNetworkIo, kIdThreadNotStarted, XoString(u"MavLogger::start")), 3);
}

void MavLogger::stop() {
    XoMutexGuard guard(lock);
    started = false;
    wake.signal();
    // The wait gives up the lock meanwhile, which run() needs to clear writerRunning. The number
    // of waits is bounded, so a writer stuck in a flush cannot hold the caller for ever.
    for (int32_t i = 0; i < kStopWaits && writerRunning; ++i)
        writerEnded.timedWait(lock, kStopWaitMs);
}

void MavLogger::writerPass() {
    std::vector<MavLogConfigPtr> work;
    {
        XoMutexGuard guard(lock);
        // With keepLogs the set survives the pass, so new logs are merged into it and earlier ones
        // are visited again. Otherwise the swap hands the writers the set emptied at the end of
        // the last pass.
        if (!keepLogs || flushingSet->empty()) {
            std::swap(collecting, flushingSet);
        } else {
            flushingSet->insert(collecting->begin(), collecting->end());
            collecting->clear();
        }
        for (const MavLogConfigPtr& log : *flushingSet) {
            // Cleared before the flush, not after: a line added from now on queues its log again,
            // while one added earlier is already there for the flush below to collect.
            log->inCollecting.store(false);
            log->wakeSent.store(false);
        }
        // The copy lets the flushes run without the logger's lock, which queueForWriter() takes
        // below, and its pointers keep unregistered logs alive meanwhile.
        work.assign(flushingSet->begin(), flushingSet->end());
    }
    const int32_t retries = retryNumber, sleepMs = retrySleep, records = recordsNumber;
    for (const MavLogConfigPtr& log : work) {
        log->flush(retries, sleepMs, records);
        // Lines that the log server has not taken yet keep the log on the writer's list.
        if (log->hasServerBacklog()) queueForWriter(log.get(), false);
    }
    // From time to time the files of this pass's logs are opened and closed again, even when they
    // had no lines.
    if (xoTickCount() - sweepMark > kSweepIntervalMs) {
        sweepMark = xoTickCount();
        for (const MavLogConfigPtr& log : work) {
            // The same order as in flush(): fileLock first, then the process mutex.
            XoMutexGuard fileGuard(log->fileLock);
            if (log->processMutex) log->processMutex->lock();
            int fd = log->openLogFile(retries, sleepMs);
            if (fd == -1)
                log->checkBacklog(records);
            else
                xoCloseFile(fd);
            if (log->processMutex) log->processMutex->unlock();
        }
    }
    if (!keepLogs) {
        XoMutexGuard guard(lock);
        flushingSet->clear();
    }
}

void MavLogger::run() {
    // Serves only the timed wait, which needs a locked mutex; no other thread uses it.
    XoThreadOnlyMutex privateMutex(false);
    privateMutex.lock();
    sweepMark = xoTickCount();
    while (isStarted()) {
        // The interval is read anew each round, so a change applies from the next wait. The
        // timeout brings a pass even when no line sent a signal.
        wake.timedWait(privateMutex, static_cast<uint32_t>(updateInterval.load()));
        writerPass();
    }
    // Lines queued after the last exchange of the sets are written too.
    writerPass();
    privateMutex.unlock();
    // Signalled with the lock held, so stop() cannot return, and the logger cannot be destroyed by
    // its caller, before the signal is done.
    XoMutexGuard guard(lock);
    writerRunning = false;
    writerEnded.signal();
}
