/*
 * Routes diagnostic messages to the registered sinks, an optional echo on standard error, the file
 * logger and, for reported messages, the event log. log, logTo and report first offer the message
 * to the report sink, which takes it alone if installed; otherwise deliver or deliverTo does the
 * work. The sink list, the registry and the process logger pointer share the global logger lock,
 * which is released before a sink is written to. The outlet, the file logger and the echo flag are
 * switched atomically instead.
 */
#include "runtime/DiagnosticLogger.h"

#include "runtime/XoGlobals.h"

#include "core/XoMutexGuard.h"
#include "core/XoReportSeam.h"
#include "core/XoThreadOnlyMutex.h"
#include "platform/PlErrorText.h"
#include "platform/PlFile.h"
#include "platform/PlSyslog.h"
#include "runtime/XoMessageCatalogue.h"

#include <cstdio>
#include <string>

namespace {

constinit NullFileLogger nullFileLogger; // usable from static constructors
// Made on first use and not deleted, so pointers from getLogger stay valid.
NTEventLogger* processLogger = nullptr;  // guarded by the global logger lock
std::atomic<bool> consoleEcho{false};

// The report seam's route: records reported from below the logger become messages of the
// process logger.
void toProcessLogger(const XoReportRecord& record) {
    std::vector<XoString> args;
    // At most four inserts are taken over; a null one becomes an empty text, so those after it
    // keep their position.
    for (int i = 0; i < record.argc && i < 4; ++i)
        args.emplace_back(record.args[i] ? record.args[i] : "");
    DiagnosticMessage message(record.type, record.category, record.id, args);
    if (record.eventLog)
        DiagnosticLogger::getLogger()->report(message);
    else
        DiagnosticLogger::getLogger()->log(message, record.type);
}

// Installed during static start-up, before the entry function reports anything.
const bool g_routed = (xoSetReportRoute(&toProcessLogger), true);

// The event log on this platform: one system-log record per reported message.
class SyslogEventOutlet : public IEventLogOutlet {
public:
    SyslogEventOutlet() { plSyslogOpen(NTEventLogger::kEventSource); }

    // With category text C, message text T and id 17 the record reads "C: T [0x00000011]". Without
    // a message text, inserts a and b give "C: message 0x00000011: a; b".
    void reportEvent(uint16_t eventType, uint16_t category, uint32_t id,
                     const DiagnosticMessage& message) override {
        char code[32];
        std::snprintf(code, sizeof code, "0x%08x", id);
        XoString text = message.getText();
        std::string line = message.getCategoryText().toUtf8().c_str();
        line += ": ";
        if (!text.isEmpty()) {
            line += text.toUtf8().c_str();
            line += " [";
            line += code;
            line += "]";
        } else {
            // No catalogue text: the id and the inserts still tell what happened.
            line += "message ";
            line += code;
            const char* separator = ": ";
            for (const XoString& arg : message.getArguments()) {
                line += separator;
                line += arg.toUtf8().c_str();
                separator = "; ";
            }
        }
        plSyslogWrite(levelOf(eventType), line.c_str());
    }

private:
    // Takes the numbers that eventTypeOf returns; 4 and 0 end up as Info.
    static PlSyslogLevel levelOf(uint16_t eventType) {
        switch (eventType) {
        case 1:
            return PlSyslogLevel::Error;
        case 2:
            return PlSyslogLevel::Warning;
        case 8:
            return PlSyslogLevel::Notice;
        default:
            return PlSyslogLevel::Info;
        }
    }
};

// The key tried when no sink is registered under a log name: the name up to and
// including its fourth "/" (nothing when it has fewer) and "logs/application/?".
XoString fallbackKey(const XoString& logName) {
    int slashes = 0;
    int cut = 0;
    for (int i = 0, n = logName.length(); i < n; ++i) {
        // For "a/b/c/d/e" the fourth slash is at index 7, so cut is 8 and the key
        // "a/b/c/d/logs/application/?"; "a/b" leaves cut at 0 and gives just "logs/application/?".
        if (logName.charAt(i) == u'/' && ++slashes == 4) {
            cut = i + 1;
            break;
        }
    }
    return logName.left(cut) + u"logs/application/?";
}

} // namespace

// DiagnosticLogger

DiagnosticLogger::DiagnosticLogger()
    : registry(std::make_unique<std::map<XoString, DiagnosticLoggerSinkPtr>>()),
      fileLogger(&nullFileLogger) {}

DiagnosticLogger::~DiagnosticLogger() = default;

// One lock serves all loggers of the process, not one for each object.
IMutex& DiagnosticLogger::globalLock() {
    return xoGlobals().loggerLock;
}

NTEventLogger* DiagnosticLogger::getLogger() {
    // The lock keeps two first callers from making two loggers. The constructor runs before
    // processLogger is set, so it must not call getLogger.
    XoMutexGuard guard(globalLock());
    if (!processLogger) processLogger = new NTEventLogger();
    return processLogger;
}

void DiagnosticLogger::shutdown() {
    // Does not create a logger just to empty it, and lets go of the lock before removeAllSinks
    // takes it. The logger object itself stays in place.
    NTEventLogger* logger;
    {
        XoMutexGuard guard(globalLock());
        logger = processLogger;
    }
    if (logger) logger->removeAllSinks();
}

void DiagnosticLogger::setConsoleEcho(bool on) {
    consoleEcho.store(on, std::memory_order_relaxed);
}

bool DiagnosticLogger::isConsoleEcho() {
    return consoleEcho.load(std::memory_order_relaxed);
}

// Returns true when a report sink took the message, whereupon log, logTo and report stop. The
// record holds the message's own type and at most four inserts; the level and log name of the call
// are not passed on.
bool DiagnosticLogger::intercepted(const DiagnosticMessage& message, bool reported) {
    XoReportSink sink = xoReportSink();
    if (!sink) return false;
    // The record only points into these texts, so they must live until the sink returns.
    XoUtf8String texts[4];
    XoReportRecord record;
    record.type = message.getType();
    record.category = message.getCategory();
    record.id = message.getId();
    record.eventLog = reported;
    for (const XoString& arg : message.getArguments()) {
        if (record.argc == 4) break;
        texts[record.argc] = arg.toUtf8();
        record.args[record.argc] = texts[record.argc].c_str();
        ++record.argc;
    }
    sink(record);
    return true;
}

void DiagnosticLogger::echo(const XoString& text) {
    if (!isConsoleEcho() || text.isEmpty()) return;
    // Text and newline go out in one fwrite, so that lines of several threads do not mix.
    XoUtf8String line = text.toUtf8();
    line += '\n';
    std::fwrite(line.c_str(), 1, static_cast<size_t>(line.length()), stderr);
    std::fflush(stderr);
}

void DiagnosticLogger::log(const DiagnosticMessage& message, int32_t level) {
    if (intercepted(message, false)) return;
    deliver(message, level);
}

void xoLogMessage(const DiagnosticMessage& message, int32_t level) {
    DiagnosticLogger::getLogger()->log(message, level);
}

void DiagnosticLogger::logTo(const XoString& logName, const DiagnosticMessage& message,
                             int32_t level) {
    if (intercepted(message, false)) return;
    deliverTo(logName, message, level);
}

// Writes to the sinks added with addSink, the console and the file logger, in that order. The
// shared pointers copied under the lock keep a sink alive through its write even if removeSink
// runs meanwhile, so a sink can still get a message just after its removal.
void DiagnosticLogger::deliver(const DiagnosticMessage& message, int32_t level) {
    std::vector<DiagnosticLoggerSinkPtr> copy;
    {
        XoMutexGuard guard(globalLock());
        copy = sinks;
    }
    const XoString text = message.getText();
    const XoString noName;
    // Removed sinks leave null entries.
    for (const DiagnosticLoggerSinkPtr& sink : copy)
        if (sink) sink->write(noName, text.c_str(), level);
    echo(text);
    writeDiagnostic(text, level, message.getCategory(), message.getEventCode());
}

// Writes to at most one sink, found in the registry by name or fallbackKey; those added with
// addSink get nothing here. The sink is called after the lock is released and gets the name asked
// for, not the fallback key.
void DiagnosticLogger::deliverTo(const XoString& logName, const DiagnosticMessage& message,
                                 int32_t level) {
    DiagnosticLoggerSinkPtr sink;
    {
        XoMutexGuard guard(globalLock());
        // Null once removeAllSinks has run.
        if (registry) {
            auto it = registry->find(logName);
            if (it == registry->end()) it = registry->find(fallbackKey(logName));
            if (it != registry->end()) sink = it->second;
        }
    }
    const XoString text = message.getText();
    if (sink) sink->write(logName, text.c_str(), level);
    echo(text);
    writeAdaptorDiagnostic(logName, text, level, message.getCategory(), message.getEventCode());
}

// A null sink removes the entry, any other adds or replaces it; the former sink is returned. After
// removeAllSinks nothing is registered any more.
DiagnosticLoggerSinkPtr DiagnosticLogger::setSink(const XoString& logName,
                                                  const DiagnosticLoggerSinkPtr& sink) {
    // Holds on to the former sink, so that replacing or erasing the entry does not destroy it
    // under the lock.
    DiagnosticLoggerSinkPtr previous;
    XoMutexGuard guard(globalLock());
    if (!registry) return previous;
    auto it = registry->find(logName);
    if (it != registry->end()) previous = it->second;
    if (sink) {
        (*registry)[logName] = sink;
        sink->registered.store(true, std::memory_order_relaxed);
    } else if (it != registry->end()) {
        registry->erase(it);
        if (previous) previous->registered.store(false, std::memory_order_relaxed);
    }
    return previous;
}

// The index returned stays valid when other sinks are removed, since removeSink only clears its
// slot: after removing 1 of 0, 1 and 2, the next sink gets 3.
int32_t DiagnosticLogger::addSink(const DiagnosticLoggerSinkPtr& sink) {
    XoMutexGuard guard(globalLock());
    sinks.push_back(sink);
    if (sink) sink->registered.store(true, std::memory_order_relaxed);
    return static_cast<int32_t>(sinks.size()) - 1;
}

void DiagnosticLogger::removeSink(int32_t index) {
    XoMutexGuard guard(globalLock());
    if (index < 0 || static_cast<size_t>(index) >= sinks.size()) return;
    if (sinks[index]) sinks[index]->registered.store(false, std::memory_order_relaxed);
    sinks[index] = nullptr;
}

void DiagnosticLogger::removeAllSinks() {
    // Released after the lock, so that a sink's destructor may log.
    std::unique_ptr<std::map<XoString, DiagnosticLoggerSinkPtr>> oldRegistry;
    std::vector<DiagnosticLoggerSinkPtr> oldSinks;
    // Declared last and so destroyed first: the lock is free before the old containers go.
    XoMutexGuard guard(globalLock());
    // Leaves registry null, which setSink and deliverTo check for; addSink works on, counting from
    // 0 again.
    oldRegistry.swap(registry);
    oldSinks.swap(sinks);
}

// nullFileLogger stands for no file logger: callers hand in and get back null, while the stored
// pointer is not null. Neither logger is deleted here, and settings made on the former are not
// carried over.
IFileLogger* DiagnosticLogger::setFileLogger(IFileLogger* logger) {
    IFileLogger* previous = fileLogger.exchange(logger ? logger : &nullFileLogger);
    return previous == &nullFileLogger ? nullptr : previous;
}

// Forwarding to the file logger

void DiagnosticLogger::start() {
    // The methods from here to setKeepLogs ask getFileLogger anew on every call. Settings made
    // before setFileLogger therefore go to the earlier logger, or to nullFileLogger when none was
    // set.
    getFileLogger().start();
}
void DiagnosticLogger::stop() {
    getFileLogger().stop();
}
void DiagnosticLogger::setAuthEventEnabled(bool on) {
    getFileLogger().setAuthEventEnabled(on);
}
bool DiagnosticLogger::isAuthEventEnabled() {
    return getFileLogger().isAuthEventEnabled();
}
void DiagnosticLogger::setAuthAdaptorLogEnabled(bool on) {
    getFileLogger().setAuthAdaptorLogEnabled(on);
}
bool DiagnosticLogger::isAuthAdaptorLogEnabled() {
    return getFileLogger().isAuthAdaptorLogEnabled();
}
void DiagnosticLogger::setFileAdaptorLogEnabled(bool on) {
    getFileLogger().setFileAdaptorLogEnabled(on);
}
bool DiagnosticLogger::isFileAdaptorLogEnabled() {
    return getFileLogger().isFileAdaptorLogEnabled();
}
void DiagnosticLogger::setSpareLogEnabled(bool on) {
    getFileLogger().setSpareLogEnabled(on);
}
bool DiagnosticLogger::isSpareLogEnabled() {
    return getFileLogger().isSpareLogEnabled();
}
void DiagnosticLogger::setDiagnosticEnabled(bool on) {
    getFileLogger().setDiagnosticEnabled(on);
}
bool DiagnosticLogger::isDiagnosticEnabled() {
    return getFileLogger().isDiagnosticEnabled();
}
void DiagnosticLogger::setOtherAdaptorLogEnabled(bool on) {
    getFileLogger().setOtherAdaptorLogEnabled(on);
}
bool DiagnosticLogger::isOtherAdaptorLogEnabled() {
    return getFileLogger().isOtherAdaptorLogEnabled();
}
void DiagnosticLogger::setUtc(bool on) {
    getFileLogger().setUtc(on);
}
bool DiagnosticLogger::isUtc() {
    return getFileLogger().isUtc();
}
void DiagnosticLogger::setTerminatingCharacters(const XoString& text) {
    getFileLogger().setTerminatingCharacters(text);
}
void DiagnosticLogger::setEventContext(int32_t value) {
    getFileLogger().setEventContext(value);
}
int32_t DiagnosticLogger::getEventContext() {
    return getFileLogger().getEventContext();
}
void DiagnosticLogger::configureAuthEvent(const XoString& folder) {
    getFileLogger().configureAuthEvent(folder);
}
void DiagnosticLogger::configureAuthMessage(const XoString& key, const XoString& folder) {
    getFileLogger().configureAuthMessage(key, folder);
}
void DiagnosticLogger::configureFileIO(const XoString& key, const XoString& folder) {
    getFileLogger().configureFileIO(key, folder);
}
void DiagnosticLogger::configureVHostAccess(const XoString& key, const XoString& folder) {
    getFileLogger().configureVHostAccess(key, folder);
}
void DiagnosticLogger::configureServerAccess(const XoString& folder) {
    getFileLogger().configureServerAccess(folder);
}
void DiagnosticLogger::configureDiagnostic(const XoString& processName, const XoString& folder) {
    getFileLogger().configureDiagnostic(processName, folder);
}
void DiagnosticLogger::configureApplication(const XoString& key, const XoString& folder) {
    getFileLogger().configureApplication(key, folder);
}
void DiagnosticLogger::writeAuthEvent(int32_t eventIndex, MavLogFieldSource* source, void* value1,
                                      void* value2, void* value3, void* value4) {
    getFileLogger().writeAuthEvent(eventIndex, source, value1, value2, value3, value4);
}
void DiagnosticLogger::writeDiagnostic(const XoString& text, int32_t level, uint32_t category,
                                       uint32_t code) {
    getFileLogger().writeDiagnostic(text, level, category, code);
}
void DiagnosticLogger::writeAdaptorDiagnostic(const XoString& logName, const XoString& text,
                                              int32_t level, uint32_t category, uint32_t code) {
    getFileLogger().writeAdaptorDiagnostic(logName, text, level, category, code);
}
bool DiagnosticLogger::quoteField(XoString& text, bool force) {
    // The string is passed by reference, so the file logger can change it in place.
    return getFileLogger().quoteField(text, force);
}
bool DiagnosticLogger::escapeField(XoString& text) {
    return getFileLogger().escapeField(text);
}
void DiagnosticLogger::setUpdateInterval(int32_t ms) {
    getFileLogger().setUpdateInterval(ms);
}
void DiagnosticLogger::setRetryNumber(int32_t count) {
    getFileLogger().setRetryNumber(count);
}
void DiagnosticLogger::setRetrySleep(int32_t ms) {
    getFileLogger().setRetrySleep(ms);
}
void DiagnosticLogger::setRecordsNumber(int32_t count) {
    getFileLogger().setRecordsNumber(count);
}
void DiagnosticLogger::setKeepLogs(bool on) {
    getFileLogger().setKeepLogs(on);
}

// NTEventLogger

NTEventLogger::NTEventLogger()
    : ownOutlet(std::make_unique<SyslogEventOutlet>()), eventSource(ownOutlet.get()) {}

// The outlet is only borrowed: ownOutlet stays empty, and the caller must keep the outlet alive
// while reports can reach it. Null is allowed and means no event log.
NTEventLogger::NTEventLogger(IEventLogOutlet* outlet) : eventSource(outlet) {}

NTEventLogger::~NTEventLogger() = default;

// The outlet returned may be the logger's ownOutlet, which remains its property and must not be
// deleted by the caller.
IEventLogOutlet* NTEventLogger::setEventLogOutlet(IEventLogOutlet* outlet) {
    return eventSource.exchange(outlet);
}

// Feeds levelOf in the syslog outlet: message type 3 becomes event type 1 and then Error, 2
// becomes Warning, 1 goes through 4 to Info and 0 through 8 to Notice. Other types give 0 and end
// up as Info.
uint16_t NTEventLogger::eventTypeOf(int32_t messageType) {
    switch (messageType) {
    case 0:
        return 8;
    case 1:
        return 4;
    case 2:
        return 2;
    case 3:
        return 1;
    default:
        return 0;
    }
}

// Writes to the event log first and then delivers with the message type as level. A logName picks
// the one sink registered for it; without a name, the sinks from addSink are served.
void NTEventLogger::report(const DiagnosticMessage& message, const char16_t* logName) {
    if (intercepted(message, true)) return;
    // Loaded once, so that the test and the call see the same outlet. The category is cut to its
    // low 16 bits: 0x12345 arrives as 0x2345.
    if (IEventLogOutlet* outlet = eventSource.load())
        outlet->reportEvent(eventTypeOf(message.getType()),
                            static_cast<uint16_t>(message.getCategory() & 0xFFFFu), message.getId(),
                            message);
    if (logName)
        deliverTo(XoString(logName), message, message.getType());
    else
        deliver(message, message.getType());
}

XoString NTEventLogger::getMessageFilePath() {
    return xoMessageFilePath();
}

XoString NTEventLogger::getLastErrorText() {
    return getSystemErrorText(plLastError());
}

// Code 2 with text T gives "T 2"; with no text known, the number stands alone.
XoString NTEventLogger::getSystemErrorText(uint32_t code) {
    std::string text = plErrorText(static_cast<int>(code));
    XoString number = XoString::fromUInt(code);
    if (text.empty()) return number;
    XoString result(text.c_str());
    result += u' ';
    result += number;
    return result;
}
