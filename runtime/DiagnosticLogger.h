#pragma once
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "runtime/DiagnosticMessage.h"
#include "runtime/IFileLogger.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class IMutex;
class NTEventLogger;

// A pluggable destination of logged messages, registered with the process logger by
// name (setSink) or by position (addSink).
class DiagnosticLoggerSink : public XoObject {
public:
    // logName is empty for messages not addressed to a named log.
    virtual void write(const XoString& logName, const char16_t* text, int32_t level) = 0;

    // Set while the logger holds the sink in its registry or sink list.
    bool isRegistered() const { return registered.load(std::memory_order_relaxed); }

private:
    friend class DiagnosticLogger;
    std::atomic<bool> registered{false};
};

using DiagnosticLoggerSinkPtr = XoPtr<DiagnosticLoggerSink>;

// Where reported messages become system event-log entries.
class IEventLogOutlet {
public:
    virtual ~IEventLogOutlet() = default;
    // eventType: 1 error, 2 warning, 4 information, 8 audit success, 0 success.
    // Failures are the outlet's own business; nothing is reported back.
    virtual void reportEvent(uint16_t eventType, uint16_t category, uint32_t id,
                             const DiagnosticMessage& message) = 0;
};

// The process logger's front. Messages go to registered sinks, to standard error while
// console echo is on, and to the file logger; NTEventLogger adds the event log, which
// only `report` reaches. Any thread may log; sinks are called without the logger's lock,
// so a sink may itself log.
class DiagnosticLogger {
public:
    DiagnosticLogger(const DiagnosticLogger&) = delete;
    DiagnosticLogger& operator=(const DiagnosticLogger&) = delete;
    virtual ~DiagnosticLogger();

    // Writes the message to the event log, then logs it (logTo when logName is given,
    // else log) with the message type as level.
    virtual void report(const DiagnosticMessage& message, const char16_t* logName = nullptr) = 0;
    // Path of the message catalogue file.
    virtual XoString getMessageFilePath() = 0;
    // getSystemErrorText of the calling thread's last system error.
    virtual XoString getLastErrorText() = 0;
    // The system's text of an error number, a blank and the number; the number alone
    // when the system has no text.
    virtual XoString getSystemErrorText(uint32_t code) = 0;

    // Forwarded to the file logger.
    virtual void start();
    virtual void stop();
    virtual void setAuthEventEnabled(bool on);
    virtual bool isAuthEventEnabled();
    virtual void setAuthAdaptorLogEnabled(bool on);
    virtual bool isAuthAdaptorLogEnabled();
    virtual void setFileAdaptorLogEnabled(bool on);
    virtual bool isFileAdaptorLogEnabled();
    virtual void setSpareLogEnabled(bool on);
    virtual bool isSpareLogEnabled();
    virtual void setDiagnosticEnabled(bool on);
    virtual bool isDiagnosticEnabled();
    virtual void setOtherAdaptorLogEnabled(bool on);
    virtual bool isOtherAdaptorLogEnabled();
    virtual void setUtc(bool on);
    virtual bool isUtc();
    virtual void setTerminatingCharacters(const XoString& text);
    virtual void setEventContext(int32_t value);
    virtual int32_t getEventContext();
    virtual void configureAuthEvent(const XoString& folder);
    virtual void configureAuthMessage(const XoString& key, const XoString& folder);
    virtual void configureFileIO(const XoString& key, const XoString& folder);
    virtual void configureVHostAccess(const XoString& key, const XoString& folder);
    virtual void configureServerAccess(const XoString& folder);
    virtual void configureDiagnostic(const XoString& processName, const XoString& folder);
    virtual void configureApplication(const XoString& key, const XoString& folder);
    virtual void writeAuthEvent(int32_t eventIndex, MavLogFieldSource* source, void* value1,
                                void* value2, void* value3, void* value4);
    virtual void writeDiagnostic(const XoString& text, int32_t level, uint32_t category,
                                 uint32_t code);
    virtual void writeAdaptorDiagnostic(const XoString& logName, const XoString& text,
                                        int32_t level, uint32_t category, uint32_t code);
    virtual bool quoteField(XoString& text, bool force);
    virtual bool escapeField(XoString& text);

    void setUpdateInterval(int32_t ms);
    void setRetryNumber(int32_t count);
    void setRetrySleep(int32_t ms);
    void setRecordsNumber(int32_t count);
    void setKeepLogs(bool on);

    // The process logger, created by the first call; never destroyed.
    static NTEventLogger* getLogger();
    // Removes every sink of the process logger (nothing when there is none).
    static void shutdown();

    static void setConsoleEcho(bool on);
    static bool isConsoleEcho();

    // To the sinks added by position, to standard error and to the diagnostic file log;
    // never to the event log.
    void log(const DiagnosticMessage& message, int32_t level);
    // To the sink registered under logName (else under the name's prefix up to its fourth
    // "/" followed by "logs/application/?"), to standard error and to the named file log.
    void logTo(const XoString& logName, const DiagnosticMessage& message, int32_t level);

    // Registers sink under logName (a null sink removes the entry); returns the sink
    // registered before. Does nothing and returns null after removeAllSinks.
    DiagnosticLoggerSinkPtr setSink(const XoString& logName, const DiagnosticLoggerSinkPtr& sink);
    // Appends an entry (a null one too); returns its index.
    int32_t addSink(const DiagnosticLoggerSinkPtr& sink);
    // Empties the entry; the other indices stay valid. An index out of range is ignored.
    void removeSink(int32_t index);
    // Drops the registry for good and empties the sink list.
    void removeAllSinks();

    // Installs the file logger (null: back to the null one) and returns the previous one.
    // The caller owns it and keeps it alive for as long as any thread may log.
    IFileLogger* setFileLogger(IFileLogger* logger);
    IFileLogger& getFileLogger() const { return *fileLogger.load(std::memory_order_acquire); }

protected:
    DiagnosticLogger();

    // Guards the creation of the process logger and every logger's sinks.
    static IMutex& globalLock();
    // Hands the message to the report seam's installed sink (xoSetReportSink), with
    // whether it was reported (true) or only logged; true when a sink took it, and then
    // it reaches no outlet.
    static bool intercepted(const DiagnosticMessage& message, bool reported);

    // log and logTo past the interceptor.
    void deliver(const DiagnosticMessage& message, int32_t level);
    void deliverTo(const XoString& logName, const DiagnosticMessage& message, int32_t level);

private:
    static void echo(const XoString& text);

    std::unique_ptr<std::map<XoString, DiagnosticLoggerSinkPtr>> registry;
    std::vector<DiagnosticLoggerSinkPtr> sinks;
    std::atomic<IFileLogger*> fileLogger;
};

// The process logger. The event log is the system log under the ident "Zym (Admin)"
// unless another outlet is installed.
class NTEventLogger : public DiagnosticLogger {
public:
    // With the system-log outlet.
    NTEventLogger();
    // With the given outlet (not owned; null: no event log). For tests and tools; the
    // process uses getLogger.
    explicit NTEventLogger(IEventLogOutlet* outlet);
    ~NTEventLogger() override;

    void report(const DiagnosticMessage& message, const char16_t* logName = nullptr) override;
    XoString getMessageFilePath() override;
    XoString getLastErrorText() override;
    XoString getSystemErrorText(uint32_t code) override;

    // Installs the event-log outlet (not owned; null: no event log); returns the previous
    // one. The caller keeps it alive while installed.
    IEventLogOutlet* setEventLogOutlet(IEventLogOutlet* outlet);

    // Event type of a message type: 0 -> 8, 1 -> 4, 2 -> 2, 3 -> 1, any other -> 0.
    static uint16_t eventTypeOf(int32_t messageType);

    static constexpr const char* kEventSource = "Zym (Admin)";

private:
    std::unique_ptr<IEventLogOutlet> ownOutlet;
    std::atomic<IEventLogOutlet*> eventSource;
};

// Logs message on the process logger (getLogger()->log), at level 1 unless given.
void xoLogMessage(const DiagnosticMessage& message, int32_t level = 1);
