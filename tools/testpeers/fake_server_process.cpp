// A stand-in for a media-server process on the administration service's IPC port, for
// tests. It connects over RTMP, sends "connect" with its scope and pid, optionally
// registers on the service's IPC queue, answers forwarded commands by a script, pushes
// onLog, onAppLoad and onAppUnload when told on stdin, and prints one JSON line per
// received command or IPC message.
//
//   fake_server_process [--host H] [--port N] [--scope S] [--pid V] [--connect-name NAME]
//       [--no-connect]
//       [--role N [--name NAME] [--ipc-base B] [--ipc-size-kb N] [--ipc-queue-limit N]
//        [--ipc-value N] [--ipc-data TEXT] [--ipc-state N]] [--reconnect] [--appdir DIR]
//       [--script FILE]
//       [--on RULE]...
//       [--no-stdin] [--timeout SECONDS] [--connect-timeout MS]
//       [--stats-bytes-in N [--stats-mutex-name NAME]]
//
// --reconnect: IPC message 103 makes a process that is not connected connect again, and a
// first connect that fails leaves the process running.
// --stats-bytes-in publishes a record in the shared server statistics (a counted server
// process) with bytes_in N, bytes_out 2N and total_connects 1, kept until the end.
// --stats-mutex-name then makes the entry name another mutex, as a hostile process of the
// same user could.
//
// Rules (--on, or one per line of --script; '#' starts a comment):
//   NAME ACTION [--delay=MS|MIN-MAX] [--name=REPLY] [--reqid=V] [--pid=N] [--object=JSON]
//               [--no-object] [ARG...]
//   NAME is a command name (ignoring case) or * for any other. ACTION: reply, ignore,
//   disconnect, crash (abort), or one of the status replies ok, fail, echo. A reply is
//   REPLY ("_result" by default) with the request's transaction id, a command object
//   holding the request's "reqid", "pid" and the --object members (null with
//   --no-object), and the ARGs (JSON-ish values; a run of KEY=VALUE words makes one
//   object). Commands without a rule get a bare reply.
//   Status replies put a status object first, then the ARGs:
//     ok   [--data=JSON]   level "status", code "NetConnection.Call.Success", "data" the
//                          JSON value (an empty object when not given)
//     fail [--code=TEXT] [--description=TEXT]   level "error", code TEXT (default
//                          "NetConnection.Call.Failed")
//     echo                 as ok, "data" {"cmd":request name,"pid":pid,"args":[request
//                          arguments]}
// --pid: a number (default the own pid), a JSON-ish value such as '"4711"' sent as it is,
// or none to leave "pid" out of the connect. --connect-name sends the connect under
// another name (e.g. CONNECT, or onLog to open with something else).
// Stdin, one action a line:
//   onLog [stream=NAME] LEVEL TEXT...   onLog {JSON object}
//   onAppLoad APP/INST [APPDIR]          onAppLoad rtmp://adaptor/vhost/app/inst [APPDIR]
//   onAppUnload APP/INST                 send NAME [--object=JSON] [ARG...]
//   logburst COUNT [stream=NAME] [size=BYTES]   COUNT onLog records with "n" 1..COUNT and
//                                        a text of BYTES bytes (default 100); one
//                                        {"sent":"logburst","count":N} line at the end
//   post TYPE TO [NAME ARG...]           an IPC message (value 0) on the own queue (needs
//                                        --role) to TO: a pid, role=N, name=NAME or all;
//                                        with NAME the data is an AMF0 data message
//   disconnect    connect [SCOPE]    quit
// Output lines: {"ready":...} once connected (and registered), {"cmd":...} for every
// received command, {"ipc":type,"value":v,"from":pid,"size":n} for every IPC message,
// {"sent":NAME} for every command sent, {"event":...} for connection changes.
// Ends on stdin EOF, SIGTERM or SIGINT, and after --timeout seconds (default 600).
// Exit codes: 0 normal end, 1 connect or registration failure, 2 no connect reply in time.

#include "config/XoServerStats.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoString.h"
#include "core/XoThrowable.h"
#include "runtime/XoIpcQueue.h"
#include "runtime/XoProcessMutex.h"
#include "runtime/XoShrMem.h"
#include "tools/testpeers/PeerSupport.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Set by the signal handler and polled by the loops in run() and connect(), so a signal ends the
// process through the normal shutdown path with exit code 0, even when it arrives during the wait
// for the connect reply.
std::atomic<bool> stopRequested{false};
// Raised by PeerQueue::onMessage and taken by run(), which does the connecting itself, so the
// socket is never touched from the queue callback.
std::atomic<bool> reconnectRequested{false};

// Does nothing but store to the atomic, because very little else is permitted inside a signal
// handler; printing and closing are left to run().
void onSignal(int) {
    stopRequested = true;
}

// kReply and the three status actions share one path in perform(), where kOk, kFail and kEcho only
// add a status object as first argument. kIgnore sends nothing, and kDisconnect and kCrash act on
// the connection or the process instead of answering.
enum class Action { kReply, kIgnore, kDisconnect, kCrash, kOk, kFail, kEcho };

// One scripted answer, filled by parseRule() and not changed afterwards. The has... flags tell an
// option that was not given from one given with an empty or zero value, so --pid=0 really sends 0
// instead of falling back to the process's own pid.
struct Rule {
    std::string command;
    // Held in lower case, because findRule() lowers the incoming name before it compares; a
    // mixed-case value here would never match.
    Action action = Action::kReply;
    int delayMs = 0;
    int delayMaxMs = -1; // a range MIN-MAX when not negative
    std::string replyName = "_result";
    bool hasReqid = false;
    XoAmfValue reqid;
    bool hasPid = false;
    int pid = 0;
    // Its members are added to the command object after "reqid" and "pid". Without --object there
    // is no data array behind it and perform() adds nothing.
    XoAmfValue object;
    bool noObject = false;
    std::vector<XoAmfValue> args;
    bool hasData = false;
    XoAmfValue data;
    std::string code = "NetConnection.Call.Failed";
    std::string description;
};

// Two pid values are kept on purpose. pidValue goes into the connect exactly as given, whatever
// its type, or is left out when undefined; pid is the integer used in replies, the echo data and
// the ready line.
struct Options {
    std::string host = "127.0.0.1";
    int port = 11110;
    std::string scope = "_defaultRoot_:_defaultVHost_";
    int pid = static_cast<int>(::getpid());
    XoAmfValue pidValue{static_cast<int>(::getpid())}; // as sent in the connect
    std::string connectName = "connect";
    bool connect = true;
    int role = 0;
    std::string name = "Core";
    std::string ipcBase = "__MAV__";
    uint32_t ipcSizeKb = 100;
    int ipcQueueLimit = 100;
    int ipcValue = 0;
    std::string ipcData; // attached to the registration when not empty
    int ipcState = 0;    // the registration's state when not 0 (2: closing)
    bool reconnect = false;
    std::string appdir;
    std::vector<Rule> rules;
    bool useStdin = true;
    int timeoutSeconds = 600;
    int connectTimeoutMs = 5000;
    // Negative means no statistics record at all, so 0 is a usable value that publishes a record
    // with zero bytes.
    long long statsBytesIn = -1;
    std::string statsMutexName;
};

// Options of the form --key=VALUE at the front of words; the rest stays in words.
bool takeOption(std::vector<std::string>& words, size_t& i, const char* key, std::string& value) {
    // The equals sign is part of the prefix, so "--data=1" matches the key "data" but "--data"
    // alone does not. A word shorter than the prefix simply compares unequal.
    const std::string prefix = std::string("--") + key + "=";
    if (i < words.size() && words[i].compare(0, prefix.size(), prefix) == 0) {
        value = words[i].substr(prefix.size());
        // The index moves only on a match, so a caller can try one key after another at the same
        // word and go on from where the options stop.
        ++i;
        return true;
    }
    return false;
}

// Accepts only a value that has a data array behind it; a plain number or string parses but is
// turned down with its own error text. On failure out may already hold the parsed value, so
// callers must go by the return value.
bool parseObject(const std::string& text, XoAmfValue& out, std::string& error) {
    std::string_view view(text);
    if (!peer::parseValue(view, out, error)) return false;
    if (!out.getDataArray()) {
        error = "not an object: " + text;
        return false;
    }
    return true;
}

// Reads two fixed words, then options in any order, then arguments. For "foo reply --delay=100-300
// --name=bar 1 2" it gives command "foo", delayMs 100, delayMaxMs 300, replyName "bar" and the
// arguments parsed from "1 2 ". On failure the rule is half filled and must be dropped.
bool parseRule(const std::string& line, Rule& rule, std::string& error) {
    std::vector<std::string> words = peer::splitWords(line);
    if (words.size() < 2) {
        error = "a rule needs a command name and an action";
        return false;
    }
    rule.command = peer::lower(words[0]);
    const std::string action = peer::lower(words[1]);
    if (action == "reply")
        rule.action = Action::kReply;
    else if (action == "ignore" || action == "noreply")
        rule.action = Action::kIgnore;
    else if (action == "disconnect")
        rule.action = Action::kDisconnect;
    else if (action == "crash")
        rule.action = Action::kCrash;
    else if (action == "ok")
        rule.action = Action::kOk;
    else if (action == "fail")
        rule.action = Action::kFail;
    else if (action == "echo")
        rule.action = Action::kEcho;
    else {
        error = "unknown action " + words[1];
        return false;
    }
    size_t i = 2;
    // Each pass takes one option and the first word that is none ends the loop. An option written
    // after an argument is therefore read as argument text, and a repeated option overwrites the
    // earlier one.
    for (bool more = true; more;) {
        std::string value;
        more = true;
        if (takeOption(words, i, "delay", value)) {
            rule.delayMs = std::max(0, std::atoi(value.c_str()));
            // atoi stops at the dash, so "100-300" has already set delayMs to 100 and only the
            // part behind the dash is read here. The maximum is raised to at least the minimum:
            // "300-100" becomes 300 to 300, which keeps the modulus in onMessage() at 1 or more.
            const size_t dash = value.find('-');
            if (dash != std::string::npos)
                rule.delayMaxMs = std::max(rule.delayMs, std::atoi(value.c_str() + dash + 1));
        } else if (takeOption(words, i, "name", value)) {
            rule.replyName = value;
        } else if (takeOption(words, i, "reqid", value)) {
            std::string_view view(value);
            if (!peer::parseValue(view, rule.reqid, error)) return false;
            rule.hasReqid = true;
        } else if (takeOption(words, i, "pid", value)) {
            rule.pid = std::atoi(value.c_str());
            rule.hasPid = true;
        } else if (takeOption(words, i, "object", value)) {
            if (!parseObject(value, rule.object, error)) return false;
        } else if (takeOption(words, i, "data", value)) {
            std::string_view view(value);
            if (!peer::parseValue(view, rule.data, error)) return false;
            rule.hasData = true;
        } else if (takeOption(words, i, "code", value)) {
            rule.code = value;
        } else if (takeOption(words, i, "description", value)) {
            rule.description = value;
        } else if (i < words.size() && words[i] == "--no-object") {
            rule.noObject = true;
            ++i;
        } else {
            more = false;
        }
    }
    // The remaining words are joined again because parseValues() reads running text, in which a
    // value or a run of KEY=VALUE words may span several words.
    std::string rest;
    for (; i < words.size(); ++i) {
        rest += words[i];
        rest += ' ';
    }
    return peer::parseValues(rest, rule.args, error);
}

// Appends to the rules already collected, so --script and --on build one list in command-line
// order. That order matters because findRule() takes the first match. The first bad line ends the
// load with false, and parseOptions() then fails as a whole.
bool loadScript(const std::string& path, std::vector<Rule>& rules) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "fake_server_process: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Carriage return counts as blank, so empty lines of a file with CRLF endings are skipped
        // too. A '#' is recognised only as the first non-blank character; further along the line
        // it belongs to the rule.
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        Rule rule;
        std::string error;
        if (!parseRule(line, rule, error)) {
            std::fprintf(stderr, "fake_server_process: %s: %s\n", path.c_str(), error.c_str());
            return false;
        }
        rules.push_back(std::move(rule));
    }
    return true;
}

// Later options overwrite earlier ones, except --script and --on, which add up. An unknown option
// or a bad rule returns false, and main() then prints the usage text and exits.
bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances i past the value it returns, so it must be called exactly once per option. When
        // the option is the last word it returns an empty string, which the numeric options turn
        // into 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--host")
            o.host = value();
        else if (a == "--port")
            o.port = std::atoi(value().c_str());
        else if (a == "--scope")
            o.scope = value();
        else if (a == "--pid") {
            const std::string text = value();
            std::string_view view(text);
            std::string error;
            // A cleared value is what connect() recognises as undefined, and it then leaves "pid"
            // out of the command object.
            if (text == "none")
                o.pidValue.clear();
            else if (!peer::parseValue(view, o.pidValue, error))
                return false;
            o.pid = o.pidValue.toInt();
        } else if (a == "--connect-name")
            o.connectName = value();
        else if (a == "--no-connect")
            o.connect = false;
        else if (a == "--role")
            o.role = std::atoi(value().c_str());
        else if (a == "--name")
            o.name = value();
        else if (a == "--ipc-base")
            o.ipcBase = value();
        else if (a == "--ipc-size-kb")
            o.ipcSizeKb = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
        else if (a == "--ipc-queue-limit")
            o.ipcQueueLimit = std::atoi(value().c_str());
        else if (a == "--ipc-value")
            o.ipcValue = std::atoi(value().c_str());
        else if (a == "--ipc-data")
            o.ipcData = value();
        else if (a == "--ipc-state")
            o.ipcState = std::atoi(value().c_str());
        else if (a == "--reconnect")
            o.reconnect = true;
        else if (a == "--appdir")
            o.appdir = value();
        else if (a == "--script") {
            if (!loadScript(value(), o.rules)) return false;
        } else if (a == "--on") {
            Rule rule;
            std::string error;
            if (!parseRule(value(), rule, error)) {
                std::fprintf(stderr, "fake_server_process: --on: %s\n", error.c_str());
                return false;
            }
            o.rules.push_back(std::move(rule));
        } else if (a == "--no-stdin")
            o.useStdin = false;
        else if (a == "--timeout")
            o.timeoutSeconds = std::atoi(value().c_str());
        else if (a == "--connect-timeout")
            o.connectTimeoutMs = std::atoi(value().c_str());
        else if (a == "--stats-bytes-in")
            o.statsBytesIn = std::atoll(value().c_str());
        else if (a == "--stats-mutex-name")
            o.statsMutexName = value();
        else
            return false;
    }
    // The size is multiplied by 1024 in 32 bits when the queue is made. 0x3FFFFF KB gives
    // 4294966272 bytes, which still fits, while 0x400000 KB would wrap round to 0, so anything
    // above the limit falls back to 100.
    if (o.ipcSizeKb == 0 || o.ipcSizeKb > 0x3FFFFF) o.ipcSizeKb = 100;
    return true;
}

// The process's registration on the service's queue; prints what arrives.
class PeerQueue : public XoIpcQueue {
public:
    // Copies nothing from the options for later use; everything goes straight to the base class.
    // An empty --ipc-data is passed as a null pointer with length 0.
    PeerQueue(const Options& o)
        : XoIpcQueue(XoString(o.ipcBase.c_str()), o.ipcSizeKb * 1024u, o.ipcQueueLimit, o.role,
                     XoString(o.name.c_str()), -1, o.ipcData.empty() ? nullptr : o.ipcData.data(),
                     static_cast<uint32_t>(o.ipcData.size()), o.ipcValue) {}
    // Detaches here and not in the base class, because once this destructor has ended a virtual
    // call to onMessage no longer reaches this class.
    ~PeerQueue() override { detach(); }

    // Prints every message as one JSON line, with an "amf" array added when the payload decodes
    // and its first value is a string. Message 103 only raises a flag for run().
    void onMessage(int32_t sender, int32_t type, int32_t value, const void* data,
                   uint32_t length) override {
        char text[128];
        std::snprintf(text, sizeof text, "{\"ipc\":%d,\"value\":%d,\"from\":%d,\"size\":%u",
                      int(type), int(value), int(sender), unsigned(length));
        std::string line = text;
        // A payload that decodes as an AMF0 data message is shown decoded.
        if (data && length > 0 && length < (1u << 24)) {
            // The payload is whatever the sender put there, so a decoding failure is an ordinary
            // case: the exception is swallowed and the line goes out with type, value, sender and
            // size only. Payloads of 16 MiB and more are not tried.
            try {
                XoCommand decoded(18, static_cast<const unsigned char*>(data),
                                  static_cast<int>(length), false);
                if (decoded.getName().getType() == XoAmfValue::kString) {
                    line += ",\"amf\":[";
                    peer::appendJson(line, decoded.getName());
                    for (int i = 0; i < decoded.getArgCount(); ++i) {
                        line += ',';
                        peer::appendJson(line, decoded.getArg(i));
                    }
                    line += ']';
                }
            } catch (const XoThrowable&) {
            }
        }
        line += '}';
        peer::printLine(line);
        if (type == 103) reconnectRequested = true;
    }
};

// Points this process's entry of the server statistics at a mutex name of its own making.
bool plantMutexName(const std::string& text) {
    // Needs the process's own entry to be in the segment already, so main() calls this only after
    // it has created and published its statistics.
    const XoString segment(XoServerStats::kDefaultName);
    XoShrMem heap(segment, XoServerStats::kHeaderSize, XoServerStats::kSegmentSize, true);
    XoProcessMutex statsLock(segment + u"__mtx");
    // The lock is held from the first read of the list head to the final store, so the entry found
    // cannot be unlinked in between by a process that honours the same mutex.
    XoProcessMutexGuard guard(statsLock);
    const auto* header = static_cast<const uint8_t*>(heap.getReserved());
    if (!header) return false;
    const uint32_t own = static_cast<uint32_t>(::getpid());
    uint32_t at = xoShmLoad32(header + 4);
    // The entries form a list linked by segment offsets, with 0 as its end. The step limit keeps a
    // damaged list that loops back on itself from holding the lock forever.
    for (int steps = 0; at != 0 && steps < 10000; ++steps) {
        auto* e = static_cast<uint8_t*>(heap.blockData(at, XoServerStats::kEntrySize));
        if (!e) return false;
        if (xoShmLoad32(e + XoServerStats::kEntryPid) == own) {
            const XoString name(text.c_str());
            const auto units = static_cast<uint32_t>(name.length());
            // Room for each UTF-16 unit at two bytes plus a two-byte terminator. The name "ab"
            // takes 6 bytes, written low byte first: 61 00 62 00 00 00 in hex.
            auto* block = static_cast<uint8_t*>(heap.allocate(2 * units + 2));
            if (!block) return false;
            for (uint32_t i = 0; i <= units; ++i) {
                const char16_t u = i < units ? name.c_str()[i] : 0;
                block[2 * i] = static_cast<uint8_t>(u);
                block[2 * i + 1] = static_cast<uint8_t>(u >> 8);
            }
            // Linked only after the block is completely written, and as an offset instead of a
            // pointer, because each process may map the segment at a different address.
            xoShmStore32(e + XoServerStats::kEntryMutexName, heap.toOffset(block));
            return true;
        }
        at = xoShmLoad32(e + XoServerStats::kEntryNext);
    }
    return false;
}

// An answer waiting for its time. It copies what it needs from the request, which is gone when the
// answer is sent. The rule is a bare pointer into the server's own options.rules, null when no
// rule matched, so that vector must not change while answers are pending.
struct Delayed {
    Clock::time_point due;
    const Rule* rule;
    XoAmfValue txn;
    XoAmfValue reqid;
    std::string name;
    std::vector<XoAmfValue> args; // kept for echo
};

// Runs everything from one loop in run(). A message from the socket is printed, matched to a rule
// and queued as a Delayed; runDue() picks it up when its time has come and perform() sends or
// acts. Stdin lines go through command() straight to the senders. A connection made later, by
// stdin or by IPC message 103, uses the same connect() and backlog as the first one.
class FakeServer {
public:
    // Takes its own copy of the options, since it fills in the working directory as default appdir
    // and later changes the scope. From the scope "a:b:c" the adaptor is "a" and the vhost "b";
    // missing parts become empty strings.
    explicit FakeServer(const Options& o) : options(o) {
        const std::vector<std::string> parts = splitScope(o.scope);
        adaptor = parts.size() > 0 ? parts[0] : "";
        vhost = parts.size() > 1 ? parts[1] : "";
        if (options.appdir.empty()) {
            char cwd[4096];
            if (::getcwd(cwd, sizeof cwd)) options.appdir = cwd;
        }
    }

    int run() {
        const auto end = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
        // Registration comes before the connect, so the process is already on the queue when the
        // service receives its connect command.
        if (options.role != 0) {
            try {
                queue = std::make_unique<PeerQueue>(options);
            } catch (const XoThrowable&) {
                peer::printEvent("ipc-failed");
                return 1;
            }
            if (!queue->start()) {
                peer::printEvent("ipc-failed");
                return 1;
            }
            if (options.ipcState != 0) queue->setState(options.ipcState);
        }
        if (options.connect) {
            const int result = connect();
            // With --reconnect a refused process stays, as a server process does, until
            // the service calls it in again.
            if (result != 0 && (!options.reconnect || stopRequested))
                return stopRequested ? 0 : result;
        }
        ready();
        std::string stdinLine;
        bool stdinOpen = options.useStdin;
        while (!stopRequested && Clock::now() < end) {
            // The exchange stands first so that the request is used up in any case. A message 103
            // that arrives while the connection is open is thereby dropped, and does not cause a
            // surprise reconnect when the connection closes later.
            if (reconnectRequested.exchange(false) && options.reconnect && !client.isOpen()) {
                if (connect() == 0) peer::printEvent("reconnected");
            }
            // Must run before the poll: these messages have already been read from the socket, so
            // poll would not report it readable on their account and they would wait for unrelated
            // traffic.
            handleBacklog();
            pollfd p[2];
            int count = 0;
            // The slots depend on what is open. With stdin in use the socket is entry 1, with
            // --no-stdin it is entry 0, and -1 marks a descriptor that is not polled in this pass.
            int stdinIndex = -1, socketIndex = -1;
            if (stdinOpen) {
                stdinIndex = count;
                p[count++] = {0, POLLIN, 0};
            }
            if (client.isOpen()) {
                socketIndex = count;
                p[count++] = {client.socket(), POLLIN, 0};
            }
            // The 50 ms limit lets the loop notice due answers, the stop and reconnect flags and
            // the end time without traffic, so a delayed answer can go out up to about 50 ms late.
            // With nothing open it is a plain sleep. A signal makes it return -1, and the checks
            // for r > 0 then keep revents from being read.
            const int r = ::poll(p, static_cast<nfds_t>(count), 50);
            if (r > 0 && socketIndex >= 0 &&
                (p[socketIndex].revents & (POLLIN | POLLHUP | POLLERR)))
                readSocket();
            if (r > 0 && stdinIndex >= 0 &&
                (p[stdinIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
                // End of input ends the process, so a test can stop it by closing the pipe. With
                // --no-stdin the loop runs until a signal or the timeout.
                if (!readStdin(stdinLine)) stdinOpen = false;
                if (quit) break;
                if (!stdinOpen) break;
            }
            runDue();
        }
        client.close();
        queue.reset();
        return 0;
    }

private:
    // Cuts at every colon and keeps empty parts: "a::c" gives "a", "" and "c", and an empty scope
    // gives one empty part.
    static std::vector<std::string> splitScope(const std::string& scope) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            const size_t colon = scope.find(':', start);
            parts.push_back(
                scope.substr(start, colon == std::string::npos ? colon : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return parts;
    }

    // Comes after registration and the first connect, so a test that waits for this line knows
    // both results. "pid" is the number the process claims and "ospid" the real one; they differ
    // with --pid.
    void ready() {
        if (readyPrinted) return;
        readyPrinted = true;
        char text[160];
        std::snprintf(text, sizeof text,
                      "{\"ready\":true,\"pid\":%d,\"ospid\":%d,\"connected\":%s,"
                      "\"registered\":%s}",
                      options.pid, int(::getpid()), client.isOpen() ? "true" : "false",
                      queue ? "true" : "false");
        peer::printLine(text);
    }

    // Connects, sends "connect" and waits for its answer. 0 when answered with _result.
    int connect() {
        std::string error;
        if (!client.open(options.host, options.port, options.connectTimeoutMs, error)) {
            peer::printEvent("connect-failed", error);
            return 1;
        }
        XoCommand command;
        command.setName(options.connectName.c_str());
        command.setTransactionId(XoAmfValue(1));
        command.addObjectProperty("scope", XoAmfValue(options.scope.c_str()));
        // Sent with the type it was given, so a string pid stays a string on the wire.
        if (options.pidValue.getType() != XoAmfValue::kUndefined)
            command.addObjectProperty("pid", options.pidValue);
        if (!client.send(command, 0)) {
            peer::printEvent("connect-failed", "send failed");
            return 1;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(options.connectTimeoutMs);
        // Messages that arrive before the answer are printed but never matched to rules. Each
        // receive waits at most 50 ms, so a stop request is noticed soon; run() then turns the
        // result into exit code 0.
        while (Clock::now() < deadline && !stopRequested) {
            std::vector<XoMessagePtr> messages;
            const bool open = client.receive(50, messages);
            for (size_t i = 0; i < messages.size(); ++i) {
                peer::printLine(peer::messageJson(messages[i]));
                std::string name;
                if (isReply(messages[i], name)) {
                    if (name == "_result") {
                        // With a batch of A, _result, B and C the answer is at index 1, so the
                        // backlog receives B and C from index 2 on. Without this they would be
                        // lost, as they are already off the socket.
                        peer::printEvent("connected");
                        // What came behind the answer is handled by the main loop.
                        backlog.assign(messages.begin() + static_cast<long>(i) + 1, messages.end());
                        return 0;
                    }
                    client.close();
                    peer::printEvent("connect-refused");
                    return 1;
                }
            }
            if (!open) {
                peer::printEvent("connect-failed", "closed by peer");
                return 1;
            }
        }
        client.close();
        peer::printEvent("connect-timeout");
        return 2;
    }

    // True only for a command message named _result or _error. The transaction id is not compared,
    // so the first such message counts as the answer to the connect.
    static bool isReply(const XoMessagePtr& m, std::string& name) {
        // The mask drops bits 0x80 and 0x20 before the comparison. Types 20 and 17, the AMF0 and
        // AMF3 commands of RTMP, pass through it unchanged.
        const uint8_t type = m->getType() & 0x5F;
        if (type != 20 && type != 17) return false;
        try {
            XoCommand c(zym::SingleMessagePtr(m), false);
            name = std::string(c.getName().getText());
        } catch (const XoThrowable&) {
            return false;
        }
        return name == "_result" || name == "_error";
    }

    // Swaps the list out first, so the member is empty before the first message is handled and
    // nothing is handled twice.
    void handleBacklog() {
        std::vector<XoMessagePtr> messages;
        messages.swap(backlog);
        for (const XoMessagePtr& m : messages)
            onMessage(m);
    }

    // Messages read together with the end of the connection are still printed and matched before
    // the close is reported. Answers left after that are dropped, so a later connection does not
    // receive answers to requests of the old one.
    void readSocket() {
        std::vector<XoMessagePtr> messages;
        const bool open = client.receiveReady(messages);
        for (const XoMessagePtr& m : messages)
            onMessage(m);
        if (!open) {
            pendingReplies.clear();
            peer::printEvent("closed");
        }
    }

    // Every message is printed, but only commands can lead to an answer. Even an answer without
    // delay goes through pendingReplies; the runDue() at the end sends it at once, since a steady
    // clock has reached its due time by then.
    void onMessage(const XoMessagePtr& m) {
        peer::printLine(peer::messageJson(m));
        const uint8_t type = m->getType() & 0x5F;
        if (type != 20 && type != 17) return;
        try {
            XoCommand request(zym::SingleMessagePtr(m), false);
            const std::string name(request.getName().getText());
            // Answers and notices are not requests.
            if (name == "_result" || name == "_error" || name == "onStatus" || name == "close")
                return;
            const Rule* rule = findRule(name);
            // A range is inclusive at both ends. For 100-300 the remainder is taken modulo 201,
            // giving 0 to 200, so the delay lies between 100 and 300 ms.
            int delay = rule ? rule->delayMs : 0;
            if (rule && rule->delayMaxMs >= 0)
                delay += static_cast<int>(random() % (rule->delayMaxMs - rule->delayMs + 1));
            Delayed d{
                Clock::now() + std::chrono::milliseconds(delay),   rule, request.getTransactionId(),
                peer::member(request.getCommandObject(), "reqid"), name, {}};
            // The arguments are copied only for echo, the one action that sends them back.
            if (rule && rule->action == Action::kEcho)
                for (int i = 0; i < request.getArgCount(); ++i)
                    d.args.push_back(request.getArg(i));
            pendingReplies.push_back(std::move(d));
        } catch (const XoThrowable&) {
        }
        runDue();
    }

    // Two passes let a rule with the exact name win over "*" even when "*" was given first. Among
    // rules with the same name the first one wins and the others have no effect. Null means no
    // rule at all, which perform() treats as a bare reply.
    const Rule* findRule(const std::string& name) const {
        const std::string key = peer::lower(name);
        for (const Rule& r : options.rules)
            if (r.command == key) return &r;
        for (const Rule& r : options.rules)
            if (r.command == "*") return &r;
        return nullptr;
    }

    // Walks the whole list because it is in order of arrival, not of due time: a request with a
    // short delay may be answered before an earlier one with a long delay. Answers that are due in
    // the same pass keep their order of arrival.
    void runDue() {
        const auto now = Clock::now();
        for (size_t i = 0; i < pendingReplies.size();) {
            if (pendingReplies[i].due > now) {
                ++i;
                continue;
            }
            // The entry is moved out and erased before it is performed, because a disconnect rule
            // clears pendingReplies inside perform(). The index stays where it is, as the next
            // entry has moved into this place, and the size is read afresh on each round.
            Delayed d = std::move(pendingReplies[i]);
            pendingReplies.erase(pendingReplies.begin() + static_cast<long>(i));
            perform(d);
        }
    }

    // Builds the answer in a fixed order: name and transaction id, command object, status object
    // if the action has one, then the rule's own arguments. Disconnect, crash and ignore return
    // before any answer is built.
    void perform(const Delayed& d) {
        const Action action = d.rule ? d.rule->action : Action::kReply;
        if (action == Action::kIgnore) return;
        if (action == Action::kCrash) {
            peer::printEvent("crash");
            std::abort();
        }
        if (action == Action::kDisconnect) {
            client.close();
            // The other waiting answers belong to the connection just closed, so they go with it.
            pendingReplies.clear();
            peer::printEvent("disconnected");
            return;
        }
        XoCommand reply;
        reply.setName(d.rule ? d.rule->replyName.c_str() : "_result");
        reply.setTransactionId(d.txn);
        // A --reqid of the rule replaces the one from the request. If neither gives a value the
        // member is left out, so a request without "reqid" gets an answer without it.
        const XoAmfValue& reqid = d.rule && d.rule->hasReqid ? d.rule->reqid : d.reqid;
        if (d.rule && d.rule->noObject) {
            XoAmfValue null;
            null.setNull();
            reply.setCommandObject(null);
        } else {
            if (reqid.getType() != XoAmfValue::kUndefined) reply.addObjectProperty("reqid", reqid);
            reply.addObjectProperty(
                "pid", XoAmfValue(d.rule && d.rule->hasPid ? d.rule->pid : options.pid));
        }
        // Only a rule can carry one of these three actions, which is why statusOf() may use d.rule
        // without a null check.
        if (action == Action::kOk || action == Action::kFail || action == Action::kEcho)
            reply.addArg(statusOf(d));
        if (d.rule) {
            if (const XoDataArray* extra = d.rule->object.getDataArray())
                for (int i = 0; i < extra->count(); ++i)
                    reply.addObjectProperty(extra->getName(static_cast<unsigned>(i)).c_str(),
                                            extra->getValue(static_cast<unsigned>(i)));
            for (const XoAmfValue& a : d.rule->args)
                reply.addArg(a);
        }
        sendCommand(reply);
    }

    // The status object of an ok, fail or echo rule.
    XoAmfValue statusOf(const Delayed& d) const {
        // Members are appended through this raw pointer after the array has been wrapped, and the
        // wrapping value is what gets returned. This relies on the value referring to this very
        // array and not to a copy of it.
        auto* status = new XoDataArray(5);
        XoAmfValue value(status, XoAmfValue::kObject);
        const Rule& rule = *d.rule;
        if (rule.action == Action::kFail) {
            status->append("level", XoAmfValue("error"));
            status->append("code", XoAmfValue(rule.code.c_str()));
            if (!rule.description.empty())
                status->append("description", XoAmfValue(rule.description.c_str()));
            return value;
        }
        status->append("level", XoAmfValue("status"));
        status->append("code", XoAmfValue("NetConnection.Call.Success"));
        if (rule.action == Action::kEcho) {
            auto* data = new XoDataArray(3);
            data->append("cmd", XoAmfValue(d.name.c_str()));
            data->append("pid", XoAmfValue(options.pid));
            auto* args = new XoDataArray(static_cast<int>(d.args.size()) + 1);
            // The arguments are stored under their index as name, "0", "1" and so on, and the
            // array is then marked as a strict array. A request with the arguments "a" and 5 comes
            // back as "args":["a",5].
            for (size_t i = 0; i < d.args.size(); ++i)
                args->append(std::to_string(i).c_str(), d.args[i]);
            data->append("args", XoAmfValue(args, XoAmfValue::kStrictArray));
            status->append("data", XoAmfValue(data, XoAmfValue::kObject));
        } else if (rule.hasData) {
            status->append("data", rule.data);
        } else {
            status->append("data", XoAmfValue(new XoDataArray(1), XoAmfValue::kObject));
        }
        return value;
    }

    // Prints one line for each command whether or not it went out; a closed connection or a failed
    // send shows as "failed":true and is not treated as an error by the callers.
    void sendCommand(XoCommand& command) {
        const std::string name(command.getName().getText());
        std::string line = "{\"sent\":";
        peer::appendJsonString(line, name);
        if (!client.isOpen() || !client.send(command, 0)) line += ",\"failed\":true";
        line += '}';
        peer::printLine(line);
    }

    // One line of stdin per call; false at EOF.
    bool readStdin(std::string& partial) {
        char buffer[4096];
        // Reads once per call, because a second read could block when poll() has reported just one
        // portion of input. A read error is treated like end of input, and text after the last
        // newline is never run.
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) return false;
        partial.append(buffer, static_cast<size_t>(n));
        size_t newline;
        // One read may bring several lines or only part of one. With "quit" followed by "onLog
        // info x" the loop stops after the first, and an unfinished tail stays in partial for the
        // next call.
        while ((newline = partial.find('\n')) != std::string::npos) {
            const std::string line = partial.substr(0, newline);
            partial.erase(0, newline + 1);
            command(line);
            if (quit) return true;
        }
        // A line without an end is bounded.
        if (partial.size() > (1u << 20)) partial.clear();
        return true;
    }

    std::string appUri(const std::string& target) const {
        if (target.find("://") != std::string::npos) return target;
        std::string uri = "rtmp://";
        uri += adaptor;
        uri += '/';
        uri += vhost;
        uri += '/';
        uri += target;
        return uri;
    }

    // The verb is matched without regard to case. A known verb with too few words falls through to
    // the last branch and is reported as bad-input together with the line; bad input never ends
    // the process.
    void command(const std::string& line) {
        std::vector<std::string> words = peer::splitWords(line);
        if (words.empty()) return;
        const std::string verb = peer::lower(words[0]);
        if (verb == "quit") {
            quit = true;
        } else if (verb == "disconnect") {
            client.close();
            pendingReplies.clear();
            peer::printEvent("disconnected");
        } else if (verb == "connect") {
            // The new scope is stored even when the connection is already open, and then applies
            // to the next connect. A failed attempt prints its own event inside connect(), so only
            // success is reported here.
            if (words.size() >= 2) options.scope = words[1];
            if (!client.isOpen() && connect() == 0) peer::printEvent("reconnected");
        } else if (verb == "logburst" && words.size() >= 2) {
            logBurst(words);
        } else if (verb == "post" && words.size() >= 3) {
            post(line, words);
        } else if (verb == "onlog") {
            // onLog() gets the text as typed and not the split words, because a JSON object may
            // itself contain blanks.
            const size_t blank = line.find_first_of(" \t");
            onLog(blank == std::string::npos ? std::string() : line.substr(blank));
        } else if ((verb == "onappload" || verb == "onappunload") && words.size() >= 2) {
            XoCommand c;
            c.setName(verb == "onappload" ? "onAppLoad" : "onAppUnload");
            // These commands are notices, and in RTMP transaction id 0 says that no answer is
            // expected.
            c.setTransactionId(XoAmfValue(0));
            c.addObjectProperty("appuri", XoAmfValue(appUri(words[1]).c_str()));
            if (verb == "onappload")
                c.addObjectProperty(
                    "appdir",
                    XoAmfValue(words.size() >= 3 ? words[2].c_str() : options.appdir.c_str()));
            sendCommand(c);
        } else if (verb == "send" && words.size() >= 2) {
            XoCommand c;
            c.setName(words[1].c_str());
            c.setTransactionId(XoAmfValue(0));
            size_t i = 2;
            std::string value, error;
            // Only a word directly after the name is taken as --object; further along it would be
            // parsed as an argument. Any parse error below returns before sendCommand(), so
            // nothing is sent half built.
            if (takeOption(words, i, "object", value)) {
                XoAmfValue object;
                if (!parseObject(value, object, error)) {
                    peer::printEvent("bad-input", error);
                    return;
                }
                c.setCommandObject(object);
            } else {
                XoAmfValue null;
                null.setNull();
                c.setCommandObject(null);
            }
            std::string rest;
            for (; i < words.size(); ++i) {
                rest += words[i];
                rest += ' ';
            }
            std::vector<XoAmfValue> args;
            if (!peer::parseValues(rest, args, error)) {
                peer::printEvent("bad-input", error);
                return;
            }
            for (const XoAmfValue& a : args)
                c.addArg(a);
            sendCommand(c);
        } else {
            peer::printEvent("bad-input", line);
        }
    }

    // Sends in one go without returning to the main loop, so delayed answers and incoming messages
    // wait until it ends. It bypasses sendCommand() to print one line for the burst instead of one
    // per record.
    void logBurst(const std::vector<std::string>& words) {
        const long count = std::strtol(words[1].c_str(), nullptr, 10);
        std::string stream = "/logs/system";
        size_t size = 100;
        for (size_t i = 2; i < words.size(); ++i) {
            if (words[i].compare(0, 7, "stream=") == 0) stream = words[i].substr(7);
            // The text is capped at 1 MiB: size=5000000 gives 1048576 bytes, and a size that is no
            // number gives an empty text.
            if (words[i].compare(0, 5, "size=") == 0)
                size = std::min<size_t>(std::strtoul(words[i].c_str() + 5, nullptr, 10), 1u << 20);
        }
        const std::string text(size, 'x');
        long sent = 0;
        // Ends early when the connection closes or a send fails, and the line printed below gives
        // the number really sent. A test can compare that count with the last "n" received. A
        // count of 0 or less sends nothing.
        for (long n = 1; n <= count && client.isOpen(); ++n) {
            XoCommand c;
            c.setName("onLog");
            c.setTransactionId(XoAmfValue(0));
            c.addObjectProperty("stream", XoAmfValue(stream.c_str()));
            c.addObjectProperty("n", XoAmfValue(static_cast<double>(n)));
            c.addObjectProperty("text", XoAmfValue(text.c_str()));
            if (!client.send(c, 0)) break;
            ++sent;
        }
        peer::printLine("{\"sent\":\"logburst\",\"count\":" + std::to_string(sent) + "}");
    }

    // post TYPE TO [NAME ARG...]
    void post(const std::string& line, const std::vector<std::string>& words) {
        if (!queue) {
            peer::printEvent("bad-input", "post needs --role");
            return;
        }
        const int type = std::atoi(words[1].c_str());
        const std::string& to = words[2];
        // Declared outside the branch because the queue calls below read from its buffer, which
        // has to live until they have returned.
        XoCommand c;
        bool withData = words.size() >= 4;
        if (withData) {
            c.setName(words[3].c_str());
            // The arguments are the text after the fourth word.
            size_t at = 0;
            // Skips four words in the raw line. In "post 104 role=2 foo 1 2" at ends on 4, 8, 15
            // and 19, so " 1 2" is parsed as arguments. When nothing follows the name, at becomes
            // npos and the message carries the name alone.
            for (int w = 0; w < 4 && at != std::string::npos; ++w) {
                at = line.find_first_not_of(" \t", at);
                at = at == std::string::npos ? at : line.find_first_of(" \t", at);
            }
            std::vector<XoAmfValue> args;
            std::string error;
            if (at != std::string::npos && !peer::parseValues(line.substr(at), args, error)) {
                peer::printEvent("bad-input", error);
                return;
            }
            for (const XoAmfValue& a : args)
                c.addArg(a);
            c.writeNameAndArgs();
        }
        // Read only after writeNameAndArgs() has filled the buffer; the position is then the
        // number of bytes written. Without NAME the message has a null payload of length 0.
        const void* data = withData ? c.getBuffer() : nullptr;
        const uint32_t length = withData ? static_cast<uint32_t>(c.getPosition()) : 0;
        // Stays true for "all" and "role=", where no result is taken from the queue. Only the
        // sends to a name or a pid can print "ok":false.
        bool ok = true;
        if (to == "all")
            queue->sendToAll(type, 0, data, length);
        else if (to.compare(0, 5, "role=") == 0)
            queue->sendToRole(std::atoi(to.c_str() + 5), type, 0, data, length);
        else if (to.compare(0, 5, "name=") == 0)
            ok = queue->sendToName(XoString(to.c_str() + 5), type, 0, data, length);
        else
            ok = queue->sendToPid(std::atoi(to.c_str()), type, 0, data, length);
        peer::printLine("{\"posted\":" + std::to_string(type) +
                        ",\"ok\":" + (ok ? "true" : "false") + "}");
    }

    // onLog {JSON}, or onLog [stream=NAME] LEVEL TEXT...
    void onLog(const std::string& rest) {
        XoCommand c;
        c.setName("onLog");
        c.setTransactionId(XoAmfValue(0));
        const size_t start = rest.find_first_not_of(" \t");
        std::string error;
        // An opening brace selects the JSON form, whose object becomes the whole command object.
        // None of the defaults below are added to it, so a test can leave out members or send odd
        // ones.
        if (start != std::string::npos && rest[start] == '{') {
            XoAmfValue object;
            if (!parseObject(rest.substr(start), object, error)) {
                peer::printEvent("bad-input", error);
                return;
            }
            c.setCommandObject(object);
        } else {
            std::vector<std::string> words = peer::splitWords(rest);
            std::string stream = "/logs/system";
            // The order of words is fixed: "stream=/x warn disk full" gives the stream "/x", the
            // level "warn" and the text "disk full". The first word after the stream is taken as
            // the level whatever it is, and with no words at all the record has level "info" and
            // an empty text.
            size_t i = 0;
            if (i < words.size() && words[i].compare(0, 7, "stream=") == 0)
                stream = words[i++].substr(7);
            const std::string level = i < words.size() ? words[i++] : "info";
            std::string text;
            for (; i < words.size(); ++i) {
                if (!text.empty()) text += ' ';
                text += words[i];
            }
            c.addObjectProperty("stream", XoAmfValue(stream.c_str()));
            c.addObjectProperty("level", XoAmfValue(level.c_str()));
            c.addObjectProperty("text", XoAmfValue(text.c_str()));
        }
        sendCommand(c);
    }

    // An own copy, so the rules that pending answers point to live as long as the server. The
    // scope is the one member changed after construction.
    Options options;
    std::string adaptor;
    std::string vhost;
    peer::RtmpClient client;
    // Null without --role; post() checks this, and the ready line reports it as "registered".
    std::unique_ptr<PeerQueue> queue;
    std::vector<Delayed> pendingReplies;
    // Filled only by a successful connect() and emptied at the start of the next pass of the main
    // loop.
    std::vector<XoMessagePtr> backlog;
    bool readyPrinted = false;
    bool quit = false;
};

} // namespace

int main(int argc, char** argv) {
    ::srandom(static_cast<unsigned>(::getpid()));
    // Built with the defaults, then changed in place by parseOptions(); the server takes its copy
    // at the end, so nothing set here later would reach it.
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: fake_server_process [--host H] [--port N] [--scope S] [--pid V] "
                     "[--connect-name NAME] "
                     "[--no-connect] [--role N] [--name NAME] [--ipc-base B] [--ipc-size-kb N] "
                     "[--ipc-queue-limit N] [--ipc-value N] [--ipc-data TEXT] [--ipc-state N] "
                     "[--reconnect] "
                     "[--appdir DIR] [--script FILE] [--on RULE]... [--no-stdin] "
                     "[--timeout SECONDS] [--connect-timeout MS] [--stats-bytes-in N "
                     "[--stats-mutex-name NAME]]\n");
        // Keeps a bad command line apart from 0, 1 and 2, the codes that run() returns.
        return 64;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // A write to a socket whose peer has gone then fails with an error that the send path can
    // report, instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Declared before the server and so destroyed after it, which keeps the statistics record in
    // place for the whole run.
    std::unique_ptr<XoServerStats> stats;
    if (options.statsBytesIn >= 0) {
        stats = std::make_unique<XoServerStats>(XoServerStats::kKindCounted);
        XoServerStatsRecord record;
        const auto bytes = static_cast<uint64_t>(options.statsBytesIn);
        record.set64(XoServerStatsRecord::kBytesIn, bytes);
        // With --stats-bytes-in 500 the record shows 500 bytes in, 1000 bytes out and 1 connect,
        // so a test can tell the two byte counters apart.
        record.set64(XoServerStatsRecord::kBytesOut, 2 * bytes);
        record.set32(XoServerStatsRecord::kTotalConnects, 1);
        stats->publish(record);
        // Comes after the publish, because the function looks for the entry with this process's
        // pid. A failure ends the process with 1 before it registers or connects.
        if (!options.statsMutexName.empty() && !plantMutexName(options.statsMutexName)) {
            peer::printEvent("stats-failed");
            return 1;
        }
    }
    FakeServer server(options);
    return server.run();
}
