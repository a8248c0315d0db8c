#pragma once
#include "core/XoString.h"

#include <cstdint>

class MavLogFieldSource;

// The file logger behind the process logger: the access, authorisation-event,
// diagnostic and application logs, written by one writer thread of its own. The
// process logger forwards its file-log operations here; until the configured
// file logger is installed (DiagnosticLogger::setFileLogger) a NullFileLogger
// takes them.
class IFileLogger {
public:
    virtual ~IFileLogger() = default;

    virtual void start() = 0;
    virtual void stop() = 0;

    virtual void setAuthEventEnabled(bool on) = 0;
    virtual bool isAuthEventEnabled() = 0;
    virtual void setAuthAdaptorLogEnabled(bool on) = 0;
    virtual bool isAuthAdaptorLogEnabled() = 0;
    virtual void setFileAdaptorLogEnabled(bool on) = 0;
    virtual bool isFileAdaptorLogEnabled() = 0;
    virtual void setSpareLogEnabled(bool on) = 0;
    virtual bool isSpareLogEnabled() = 0;
    virtual void setDiagnosticEnabled(bool on) = 0;
    virtual bool isDiagnosticEnabled() = 0;
    virtual void setOtherAdaptorLogEnabled(bool on) = 0;
    virtual bool isOtherAdaptorLogEnabled() = 0;
    virtual void setUtc(bool on) = 0;
    virtual bool isUtc() = 0;
    virtual void setTerminatingCharacters(const XoString& text) = 0;
    virtual XoString getTerminatingCharacters() = 0;
    virtual void setEventContext(int32_t value) = 0;
    virtual int32_t getEventContext() = 0;

    // Create, re-read or (with an empty folder) remove a log; the folder holds Logger.xml.
    virtual void configureAuthEvent(const XoString& folder) = 0;
    virtual void configureAuthMessage(const XoString& key, const XoString& folder) = 0;
    virtual void configureFileIO(const XoString& key, const XoString& folder) = 0;
    virtual void configureVHostAccess(const XoString& key, const XoString& folder) = 0;
    virtual void configureServerAccess(const XoString& folder) = 0;
    virtual void configureDiagnostic(const XoString& processName, const XoString& folder) = 0;
    virtual void configureApplication(const XoString& key, const XoString& folder) = 0;

    // The four values are the caller's own, handed to the field source unchanged.
    virtual void writeAuthEvent(int32_t eventIndex, MavLogFieldSource* source, void* value1,
                                void* value2, void* value3, void* value4) = 0;
    virtual void writeDiagnostic(const XoString& text, int32_t level, uint32_t category,
                                 uint32_t code) = 0;
    // A line of the log named logName ("AuthAdaptor", "FileAdaptor" or an application log).
    virtual void writeAdaptorDiagnostic(const XoString& logName, const XoString& text,
                                        int32_t level, uint32_t category, uint32_t code) = 0;
    virtual bool quoteField(XoString& text, bool force) = 0;
    virtual bool escapeField(XoString& text) = 0;

    virtual void setUpdateInterval(int32_t ms) = 0;
    virtual void setRetryNumber(int32_t count) = 0;
    virtual void setRetrySleep(int32_t ms) = 0;
    virtual void setRecordsNumber(int32_t count) = 0;
    virtual void setKeepLogs(bool on) = 0;
};

// Stands in while no file logger is installed: writes nothing, keeps nothing and
// answers the file logger's defaults (every log enabled, local time, CR LF, 0).
class NullFileLogger : public IFileLogger {
public:
    void start() override {}
    void stop() override {}

    void setAuthEventEnabled(bool) override {}
    bool isAuthEventEnabled() override { return true; }
    void setAuthAdaptorLogEnabled(bool) override {}
    bool isAuthAdaptorLogEnabled() override { return true; }
    void setFileAdaptorLogEnabled(bool) override {}
    bool isFileAdaptorLogEnabled() override { return true; }
    void setSpareLogEnabled(bool) override {}
    bool isSpareLogEnabled() override { return true; }
    void setDiagnosticEnabled(bool) override {}
    bool isDiagnosticEnabled() override { return true; }
    void setOtherAdaptorLogEnabled(bool) override {}
    bool isOtherAdaptorLogEnabled() override { return true; }
    void setUtc(bool) override {}
    bool isUtc() override { return false; }
    void setTerminatingCharacters(const XoString&) override {}
    XoString getTerminatingCharacters() override { return XoString(u"\r\n"); }
    void setEventContext(int32_t) override {}
    int32_t getEventContext() override { return 0; }

    void configureAuthEvent(const XoString&) override {}
    void configureAuthMessage(const XoString&, const XoString&) override {}
    void configureFileIO(const XoString&, const XoString&) override {}
    void configureVHostAccess(const XoString&, const XoString&) override {}
    void configureServerAccess(const XoString&) override {}
    void configureDiagnostic(const XoString&, const XoString&) override {}
    void configureApplication(const XoString&, const XoString&) override {}

    void writeAuthEvent(int32_t, MavLogFieldSource*, void*, void*, void*, void*) override {}
    void writeDiagnostic(const XoString&, int32_t, uint32_t, uint32_t) override {}
    void writeAdaptorDiagnostic(const XoString&, const XoString&, int32_t, uint32_t,
                                uint32_t) override {}
    bool quoteField(XoString&, bool) override { return false; }
    bool escapeField(XoString&) override { return false; }

    void setUpdateInterval(int32_t) override {}
    void setRetryNumber(int32_t) override {}
    void setRetrySleep(int32_t) override {}
    void setRecordsNumber(int32_t) override {}
    void setKeepLogs(bool) override {}
};
