#pragma once
#include "config/MavLogConfig.h"
#include "config/MavLogConstants.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/IFileLogger.h"
#include "runtime/XoConditionSignal.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

// What the logger calls when a log's unwritten lines reach the records number: the
// process root's stop request.
using MavStopRequest = void (*)(void* context);

// The file-logging service of a process: the log registry, the process-wide logging
// settings, the write operations that any thread may call, and one writer thread that
// writes the queued lines to the log files and log servers in batches.
class MavLogger : public IFileLogger, public MavLogConstants {
public:
    MavLogger();
    MavLogger(const MavLogger&) = delete;
    MavLogger& operator=(const MavLogger&) = delete;
    // Stops the writer when it still runs.
    ~MavLogger() override;

    void start() override;
    // Ends the writer after it has written every line queued before the call.
    void stop() override;

    void setAuthEventEnabled(bool on) override { authEventEnabled = on; }
    bool isAuthEventEnabled() override { return authEventEnabled; }
    void setAuthAdaptorLogEnabled(bool on) override { authAdaptorEnabled = on; }
    bool isAuthAdaptorLogEnabled() override { return authAdaptorEnabled; }
    void setFileAdaptorLogEnabled(bool on) override { fileAdaptorEnabled = on; }
    bool isFileAdaptorLogEnabled() override { return fileAdaptorEnabled; }
    void setSpareLogEnabled(bool on) override { spareEnabled = on; }
    bool isSpareLogEnabled() override { return spareEnabled; }
    void setDiagnosticEnabled(bool on) override { diagnosticEnabled = on; }
    bool isDiagnosticEnabled() override { return diagnosticEnabled; }
    void setOtherAdaptorLogEnabled(bool on) override { otherAdaptorEnabled = on; }
    bool isOtherAdaptorLogEnabled() override { return otherAdaptorEnabled; }
    void setUtc(bool on) override { utc = on; }
    bool isUtc() override { return utc; }
    void setTerminatingCharacters(const XoString& text) override;
    XoString getTerminatingCharacters() override;
    void setEventContext(int32_t value) override { eventContext = value; }
    int32_t getEventContext() override { return eventContext; }

    void configureAuthEvent(const XoString& folder) override;
    void configureAuthMessage(const XoString& key, const XoString& folder) override;
    void configureFileIO(const XoString& key, const XoString& folder) override;
    void configureVHostAccess(const XoString& key, const XoString& folder) override;
    void configureServerAccess(const XoString& folder) override;
    void configureDiagnostic(const XoString& processName, const XoString& folder) override;
    void configureApplication(const XoString& key, const XoString& folder) override;

    void writeAuthEvent(int32_t eventIndex, MavLogFieldSource* source, void* value1, void* value2,
                        void* value3, void* value4) override;
    void writeDiagnostic(const XoString& text, int32_t level, uint32_t category,
                         uint32_t code) override;
    void writeAdaptorDiagnostic(const XoString& logName, const XoString& text, int32_t level,
                                uint32_t category, uint32_t code) override;
    bool quoteField(XoString& text, bool force) override;
    bool escapeField(XoString& text) override;

    void setUpdateInterval(int32_t ms) override;
    void setRetryNumber(int32_t count) override { retryNumber = count; }
    void setRetrySleep(int32_t ms) override { retrySleep = ms; }
    void setRecordsNumber(int32_t count) override { recordsNumber = count; }
    void setKeepLogs(bool on) override { keepLogs = on; }

    bool isStarted();
    // The writer loop; the writer thread runs it.
    void run();

    // The folder that relative log directories are resolved against; empty: the
    // program's folder. Set before the logs are configured.
    void setBaseFolder(const XoString& folder);
    // The log registered under key (the template for an empty key), or null.
    MavLogConfigPtr getLog(const XoString& key);
    MavLogConfigPtr getTemplate() { return logTemplate; }

    // The process-wide stop request used by the backlog check.
    static void setStopRequest(MavStopRequest request, void* context);
    static void requestStop();

private:
    MavLogConfigPtr configureLog(const XoString& key, const XoString& folder);
    void queueForWriter(MavLogConfig* log, bool wake);
    void writeLine(MavLogConfig* log, const XoString& text, int32_t level, uint32_t category,
                   uint32_t code);
    void writerPass();

    XoThreadOnlyMutex lock{false};
    std::atomic<bool> authEventEnabled{true};
    std::atomic<bool> authAdaptorEnabled{true};
    std::atomic<bool> fileAdaptorEnabled{true};
    std::atomic<bool> spareEnabled{true};
    std::atomic<bool> diagnosticEnabled{true};
    std::atomic<bool> otherAdaptorEnabled{true};
    std::atomic<bool> utc{false};
    std::atomic<int32_t> eventContext{0};
    bool started = false;
    MavLogConfigPtr logTemplate;
    std::map<XoString, MavLogConfigPtr> registry;
    std::set<MavLogConfigPtr> logSets[2];
    std::set<MavLogConfigPtr>* collecting = &logSets[0];
    std::set<MavLogConfigPtr>* flushingSet = &logSets[1];
    XoConditionSignal wake;
    XoConditionSignal writerEnded;
    bool writerRunning = false;
    std::atomic<int32_t> updateInterval{kDefaultUpdateInterval};
    XoString terminatingCharacters{u"\r\n"};
    std::atomic<int32_t> retryNumber{0};
    std::atomic<int32_t> retrySleep{kDefaultRetrySleep};
    std::atomic<int32_t> recordsNumber{-1};
    std::atomic<bool> keepLogs{false};
    uint32_t sweepMark = 0;
    // The diagnostic log, read by writeDiagnostic without the lock. A log that leaves the
    // registry stays alive in `retired` until the logger ends, so that a writer that has
    // just read the pointer never sees it freed.
    std::atomic<MavLogConfig*> diagnosticLog{nullptr};
    std::vector<MavLogConfigPtr> retired;
};

// Installs a file logger as the process logger's file logger (null: none) and returns
// the one installed before. The caller keeps it alive while it is installed.
IFileLogger* installFileLogger(MavLogger* logger);
