/*
 * Records what the logger sends out, so that tests can compare it afterwards. The three doubles
 * turn their arguments into plain structs with UTF-8 strings, add them to a Seen list of their own
 * and hand out a copy through events or lines.
 */
#pragma once
// Test doubles of the process logger's outlets: an event-log outlet, a sink and a
// file logger that record what reaches them.

#include "runtime/DiagnosticLogger.h"

#include <mutex>
#include <string>
#include <vector>

namespace diagtest {

// Goes through c_str, so a text ends at its first zero character.
inline std::string utf8(const XoString& text) {
    return text.toUtf8().c_str();
}

// What a double has seen, safe to add to from any thread.
template <class T> class Seen {
public:
    void add(T item) {
        std::lock_guard<std::mutex> g(lock);
        items.push_back(std::move(item));
    }
    // Returns a copy made under the lock, so a test can walk it while other threads still add.
    std::vector<T> all() {
        std::lock_guard<std::mutex> g(lock);
        return items;
    }

private:
    std::mutex lock;
    std::vector<T> items;
};

struct Event {
    uint16_t eventType;
    uint16_t category;
    uint32_t id;
    std::vector<std::string> args;
};

class CapturingOutlet : public IEventLogOutlet {
public:
    void reportEvent(uint16_t eventType, uint16_t category, uint32_t id,
                     const DiagnosticMessage& message) override {
        // The inserts are copied, since the message is only lent for the call.
        Event e{eventType, category, id, {}};
        for (const XoString& a : message.getArguments())
            e.args.push_back(utf8(a));
        seen.add(std::move(e));
    }
    std::vector<Event> events() { return seen.all(); }

private:
    Seen<Event> seen;
};

// Built by position in the doubles below, so the order of the members matters; a sink gets no
// category or code and leaves them 0.
struct Line {
    std::string logName;
    std::string text;
    int32_t level;
    uint32_t category = 0;
    uint32_t code = 0;
};

class CapturingSink : public DiagnosticLoggerSink {
public:
    void write(const XoString& logName, const char16_t* text, int32_t level) override {
        seen.add(Line{utf8(logName), utf8(XoString(text)), level});
    }
    std::vector<Line> lines() { return seen.all(); }

private:
    Seen<Line> seen;
};

class CapturingFileLogger : public NullFileLogger {
public:
    void writeDiagnostic(const XoString& text, int32_t level, uint32_t category,
                         uint32_t code) override {
        seen.add(Line{"", utf8(text), level, category, code});
    }
    void writeAdaptorDiagnostic(const XoString& logName, const XoString& text, int32_t level,
                                uint32_t category, uint32_t code) override {
        seen.add(Line{utf8(logName), utf8(text), level, category, code});
    }
    void setUtc(bool on) override { utc = on; }
    bool isUtc() override { return utc; }
    std::vector<Line> lines() { return seen.all(); }

private:
    Seen<Line> seen;
    bool utc = false;
};

} // namespace diagtest
