// A scripted RTMP administration client for tests. It connects (plain handshake, "connect"
// with the user and password as two extra string arguments), runs a script of steps and
// prints every received message as one JSON line.
//
//   admin_client [--host H] [--port N] [--tcurl URL] [--app APP] [--user U] [--password P]
//       [--connect-args 'VALUES'] [--object-encoding N] [--no-connect] [--timeout MS]
//       [--connect-timeout MS] [--lifetime SECONDS] [--rcvbuf BYTES] [--script FILE]
//       [--step STEP]...
//
// Steps come from --step options, else from --script, else from stdin (one a line, run as
// they arrive, for at most --lifetime seconds, default 600; '#' starts a comment):
//   call NAME [--object=JSON] [ARG...]  command on stream 0 with the next transaction id;
//                                        waits for its _result or _error
//   send NAME [--object=JSON] [ARG...]  the same without waiting
//   createStream                         call createStream; its result becomes the stream
//   play NAME [ARG...]                   play on the stream (a lone NAME gets start -1)
//   stream NAME [ARG...]                 any command on the stream, transaction id 0
//   wait MS                              prints what arrives for MS milliseconds
//   waitfor NAME [MS]                    until a message named NAME, or whose first
//                                        argument's "code" is NAME, arrives
//   close                                closes the connection and ends the script
//   plays COUNT SIZE                     COUNT plays of distinct "/logs/application/" names
//                                        of SIZE bytes, each on a stream id of its own
//                                        (1..COUNT), not waiting for answers; then a ping,
//                                        whose answer comes after theirs, and one line
//                                        {"plays":COUNT,"size":SIZE,"refused":N}
//   bench NAME COUNT INFLIGHT [ARG...]   COUNT calls with up to INFLIGHT unanswered at a
//                                        time; replies are not printed, one summary line
//                                        {"bench":NAME,"count":...,"inflight":...,
//                                        "seconds":...,"rate":...,"p50_ms":...,
//                                        "p99_ms":...,"max_ms":...,"errors":...} is (errors:
//                                        replies whose status level is not "status")
// ARGs are JSON-ish values (JSON, bare words as strings, a run of KEY=VALUE words as one
// object). --connect-args replaces the user and password arguments of the connect;
// --no-connect starts the script right after the handshake. --rcvbuf makes the socket's
// receive buffer that small (a reader that the sender fills quickly).
// Output: {"cmd":...,"txn":...,"stream":...,"type":...,"object":...,"args":[...]} per
// command or data message, {"media":...} per other message, {"event":...} for the close
// of the connection, a timeout or bad input.
// Exit codes: 0 the script ran, 1 connect or handshake failure, 2 a timeout (a reply or
// message that did not arrive in time, also because the connection closed), 64 usage.

#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoThrowable.h"
#include "tools/testpeers/PeerSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = 1111;
    std::string tcUrl;
    std::string app;
    std::string user = "admin";
    std::string password = "admin";
    bool hasConnectArgs = false;
    std::string connectArgs;
    int objectEncoding = -1;
    bool connect = true;
    int timeoutMs = 5000;
    int connectTimeoutMs = 5000;
    int lifetimeSeconds = 600;
    int receiveBuffer = 0;
    std::string script;
    std::vector<std::string> steps;
};

// Result of a step: go on, the script ended, or a timeout.
enum class Step { kNext, kEnd, kTimeout };

class AdminClient {
public:
    explicit AdminClient(const Options& o) : options(o) {}

    int run() {
        std::string error;
        if (!client.open(options.host, options.port, options.connectTimeoutMs, error)) {
            peer::printEvent("connect-failed", error);
            return 1;
        }
        if (options.receiveBuffer > 0)
            ::setsockopt(client.socket(), SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                         sizeof options.receiveBuffer);
        if (options.connect) {
            if (!sendConnect(error)) {
                peer::printEvent("connect-failed", error);
                return 1;
            }
            if (!awaitReply(1, options.connectTimeoutMs)) {
                peer::printEvent("timeout", "connect");
                return 2;
            }
        }
        if (!options.steps.empty()) {
            for (const std::string& s : options.steps) {
                const Step r = runStep(s);
                if (r == Step::kTimeout) return 2;
                if (r == Step::kEnd) return 0;
            }
            return 0;
        }
        if (!options.script.empty()) {
            std::ifstream in(options.script);
            if (!in) {
                peer::printEvent("bad-input", "cannot read " + options.script);
                return 64;
            }
            std::string line;
            while (std::getline(in, line)) {
                const Step r = runStep(line);
                if (r == Step::kTimeout) return 2;
                if (r == Step::kEnd) return 0;
            }
            return 0;
        }
        return runStdin();
    }

private:
    bool sendConnect(std::string& error) {
        std::string tcUrl = options.tcUrl;
        if (tcUrl.empty()) {
            tcUrl = "rtmp://";
            tcUrl += options.host;
            tcUrl += ':';
            tcUrl += std::to_string(options.port);
            tcUrl += "/admin";
        }
        std::string app = options.app;
        if (app.empty()) {
            const size_t scheme = tcUrl.find("://");
            const size_t slash = tcUrl.find('/', scheme == std::string::npos ? 0 : scheme + 3);
            if (slash != std::string::npos) app = tcUrl.substr(slash + 1);
        }
        XoCommand command;
        command.setName("connect");
        command.setTransactionId(XoAmfValue(1));
        command.addObjectProperty("app", XoAmfValue(app.c_str()));
        command.addObjectProperty("flashVer", XoAmfValue("LNX 10,0,32,18"));
        command.addObjectProperty("tcUrl", XoAmfValue(tcUrl.c_str()));
        command.addObjectProperty("fpad", XoAmfValue(false));
        command.addObjectProperty("capabilities", XoAmfValue(15));
        command.addObjectProperty("audioCodecs", XoAmfValue(3191));
        command.addObjectProperty("videoCodecs", XoAmfValue(252));
        command.addObjectProperty("videoFunction", XoAmfValue(1));
        if (options.objectEncoding >= 0)
            command.addObjectProperty("objectEncoding", XoAmfValue(options.objectEncoding));
        if (options.hasConnectArgs) {
            std::vector<XoAmfValue> args;
            if (!peer::parseValues(options.connectArgs, args, error)) return false;
            for (const XoAmfValue& a : args)
                command.addArg(a);
        } else {
            command.addArg(XoAmfValue(options.user.c_str()));
            command.addArg(XoAmfValue(options.password.c_str()));
        }
        if (!client.send(command, 0)) {
            error = "send failed";
            return false;
        }
        return true;
    }

    // Reads and prints messages until match accepts one (true) or ms pass or the
    // connection closes (false). Without a match function it runs the whole time.
    bool pump(int ms, const std::function<bool(const XoCommand*, const XoMessagePtr&)>& match) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        // What has arrived is read at least once, however short the time.
        for (bool first = true;; first = false) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if ((!first && left <= 0) || !client.isOpen()) return false;
            std::vector<XoMessagePtr> messages;
            const bool open =
                client.receive(static_cast<int>(std::clamp<long long>(left, 0, 100)), messages);
            bool matched = false;
            for (const XoMessagePtr& m : messages) {
                peer::printLine(peer::messageJson(m));
                if (!match || matched) continue;
                const uint8_t type = m->getType() & 0x5F;
                if (type == 20 || type == 17 || type == 18 || type == 15) {
                    try {
                        XoCommand c(zym::SingleMessagePtr(m), false);
                        matched = match(&c, m);
                    } catch (const XoThrowable&) {
                    }
                } else {
                    matched = match(nullptr, m);
                }
            }
            if (!open) peer::printEvent("closed");
            if (matched) return true;
        }
    }

    bool awaitReply(double txn, int ms, double* result = nullptr) {
        return pump(ms, [&](const XoCommand* c, const XoMessagePtr&) {
            if (!c) return false;
            const std::string_view name = c->getName().getText();
            if ((name != "_result" && name != "_error") ||
                c->getTransactionId().getType() != XoAmfValue::kNumber ||
                c->getTransactionId().toDouble() != txn)
                return false;
            if (result && name == "_result") *result = c->getArg(0).toDouble();
            return true;
        });
    }

    // Builds a command from NAME [--object=JSON] [ARG...]; false with the error printed.
    bool buildCommand(const std::vector<std::string>& words, size_t first, double txn,
                      XoCommand& command) {
        if (first >= words.size()) {
            peer::printEvent("bad-input", "missing command name");
            return false;
        }
        command.setName(words[first].c_str());
        command.setTransactionId(XoAmfValue(txn));
        XoAmfValue object;
        object.setNull();
        size_t i = first + 1;
        std::string error;
        if (i < words.size() && words[i].compare(0, 9, "--object=") == 0) {
            std::string_view text(words[i]);
            text.remove_prefix(9);
            if (!peer::parseValue(text, object, error)) {
                peer::printEvent("bad-input", error);
                return false;
            }
            ++i;
        }
        command.setCommandObject(object);
        std::string rest;
        for (; i < words.size(); ++i) {
            rest += words[i];
            rest += ' ';
        }
        std::vector<XoAmfValue> args;
        if (!peer::parseValues(rest, args, error)) {
            peer::printEvent("bad-input", error);
            return false;
        }
        for (const XoAmfValue& a : args)
            command.addArg(a);
        return true;
    }

    void send(XoCommand& command, uint32_t streamId) {
        if (!client.send(command, streamId)) {
            std::string detail(command.getName().getText());
            peer::printEvent("send-failed", detail);
        }
    }

    Step timeout(const std::string& step) {
        peer::printEvent("timeout", step);
        return Step::kTimeout;
    }

    Step runStep(const std::string& line) {
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') return Step::kNext;
        const std::vector<std::string> words = peer::splitWords(line);
        const std::string verb = peer::lower(words[0]);
        if (verb == "call" || verb == "send") {
            XoCommand command;
            const double txn = ++transactionId;
            if (!buildCommand(words, 1, txn, command)) return Step::kNext;
            send(command, 0);
            if (verb == "call" && !awaitReply(txn, options.timeoutMs)) return timeout(line);
        } else if (verb == "createstream") {
            XoCommand command;
            const double txn = ++transactionId;
            command.setName("createStream");
            command.setTransactionId(XoAmfValue(txn));
            XoAmfValue null;
            null.setNull();
            command.setCommandObject(null);
            send(command, 0);
            double id = 0;
            if (!awaitReply(txn, options.timeoutMs, &id)) return timeout(line);
            if (id > 0) streamId = static_cast<uint32_t>(id);
        } else if (verb == "play" || verb == "stream") {
            std::vector<std::string> rest(words.begin() + (verb == "play" ? 0 : 1), words.end());
            XoCommand command;
            if (!buildCommand(rest, 0, 0, command)) return Step::kNext;
            if (verb == "play" && command.getArgCount() == 1 &&
                command.getArg(0).getType() == XoAmfValue::kString)
                command.addArg(XoAmfValue(-1));
            send(command, streamId);
        } else if (verb == "wait" && words.size() >= 2) {
            pump(std::atoi(words[1].c_str()), nullptr);
        } else if (verb == "waitfor" && words.size() >= 2) {
            const std::string wanted = peer::lower(words[1]);
            const int ms = words.size() >= 3 ? std::atoi(words[2].c_str()) : options.timeoutMs;
            const bool found = pump(ms, [&](const XoCommand* c, const XoMessagePtr&) {
                if (!c) return false;
                const XoAmfValue& code = peer::member(c->getArg(0), "code");
                return peer::lower(std::string(c->getName().getText())) == wanted ||
                       peer::lower(std::string(code.getText())) == wanted;
            });
            if (!found) return timeout(line);
        } else if (verb == "plays" && words.size() >= 3) {
            if (!plays(std::atol(words[1].c_str()), std::atol(words[2].c_str())))
                return timeout(line);
        } else if (verb == "bench" && words.size() >= 4) {
            if (!bench(words)) return timeout(line);
        } else if (verb == "close") {
            client.close();
            return Step::kEnd;
        } else {
            peer::printEvent("bad-input", line);
        }
        return Step::kNext;
    }

    // plays COUNT SIZE: the answers (refusals) are counted, not printed; false when the
    // ping's answer did not come.
    bool plays(long count, long size) {
        long refused = 0;
        const double ping = ++transactionId;
        bool pinged = false;
        auto take = [&](int ms) {
            std::vector<XoMessagePtr> messages;
            const bool open = client.receive(ms, messages);
            for (const XoMessagePtr& m : messages) {
                const uint8_t type = m->getType() & 0x5F;
                if (type != 20 && type != 17) continue;
                XoCommand c(zym::SingleMessagePtr(m), false);
                if (c.getTransactionId().toDouble() == ping) {
                    pinged = true;
                    continue;
                }
                refused += peer::member(c.getArg(0), "level").getText() == "error";
            }
            return open;
        };
        const std::string prefix = "/logs/application/";
        for (long n = 1; n <= count && client.isOpen(); ++n) {
            std::string name = prefix + std::to_string(n) + "-";
            if (static_cast<long>(name.size()) < size) name.resize(static_cast<size_t>(size), 'x');
            XoCommand command;
            command.setName("play");
            command.setTransactionId(XoAmfValue(0));
            XoAmfValue null;
            null.setNull();
            command.setCommandObject(null);
            command.addArg(XoAmfValue(name.c_str()));
            command.addArg(XoAmfValue(-1));
            send(command, static_cast<uint32_t>(n));
            take(0);
        }
        XoCommand command;
        const std::vector<std::string> words{"ping"};
        if (!buildCommand(words, 0, ping, command)) return false;
        send(command, 0);
        const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
        while (!pinged && Clock::now() < deadline && take(100)) {
        }
        if (!pinged) return false;
        std::string out = "{\"plays\":";
        peer::appendJsonNumber(out, static_cast<double>(count));
        out += ",\"size\":";
        peer::appendJsonNumber(out, static_cast<double>(size));
        out += ",\"refused\":";
        peer::appendJsonNumber(out, static_cast<double>(refused));
        out += '}';
        peer::printLine(out);
        return true;
    }

    // bench NAME COUNT INFLIGHT [ARG...]; false on a timeout.
    bool bench(const std::vector<std::string>& words) {
        const long count = std::max(1L, std::atol(words[2].c_str()));
        const long inflight = std::max(1L, std::atol(words[3].c_str()));
        std::vector<std::string> call{words[1]};
        call.insert(call.end(), words.begin() + 4, words.end());
        std::map<double, Clock::time_point> outstanding;
        std::vector<double> latencies;
        latencies.reserve(static_cast<size_t>(count));
        long sent = 0;
        long errors = 0;
        const auto start = Clock::now();
        auto lastProgress = start;
        while (static_cast<long>(latencies.size()) < count) {
            while (sent < count && static_cast<long>(outstanding.size()) < inflight) {
                XoCommand command;
                const double txn = ++transactionId;
                if (!buildCommand(call, 0, txn, command)) return true;
                outstanding[txn] = Clock::now();
                send(command, 0);
                ++sent;
            }
            std::vector<XoMessagePtr> messages;
            const bool open = client.receive(100, messages);
            const auto now = Clock::now();
            for (const XoMessagePtr& m : messages) {
                const uint8_t type = m->getType() & 0x5F;
                if (type != 20 && type != 17) continue;
                XoCommand c(zym::SingleMessagePtr(m), false);
                if (c.getTransactionId().getType() != XoAmfValue::kNumber) continue;
                auto it = outstanding.find(c.getTransactionId().toDouble());
                if (it == outstanding.end()) continue;
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(now - it->second).count());
                outstanding.erase(it);
                lastProgress = now;
                const XoAmfValue& level = peer::member(c.getArg(0), "level");
                if (level.getText() != "status") ++errors;
            }
            if (!open) {
                peer::printEvent("closed");
                return false;
            }
            if (now - lastProgress > std::chrono::milliseconds(options.timeoutMs)) return false;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::sort(latencies.begin(), latencies.end());
        auto at = [&](double q) {
            const auto i = static_cast<size_t>(q * static_cast<double>(latencies.size() - 1));
            return latencies[i];
        };
        std::string out = "{\"bench\":";
        peer::appendJsonString(out, words[1]);
        out += ",\"count\":";
        peer::appendJsonNumber(out, static_cast<double>(count));
        out += ",\"inflight\":";
        peer::appendJsonNumber(out, static_cast<double>(inflight));
        out += ",\"seconds\":";
        peer::appendJsonNumber(out, seconds);
        out += ",\"rate\":";
        peer::appendJsonNumber(out, static_cast<double>(count) / seconds);
        out += ",\"p50_ms\":";
        peer::appendJsonNumber(out, at(0.50));
        out += ",\"p99_ms\":";
        peer::appendJsonNumber(out, at(0.99));
        out += ",\"max_ms\":";
        peer::appendJsonNumber(out, latencies.back());
        out += ",\"errors\":";
        peer::appendJsonNumber(out, static_cast<double>(errors));
        out += '}';
        peer::printLine(out);
        return true;
    }

    // Steps from stdin as they arrive; messages are printed meanwhile.
    int runStdin() {
        std::string partial;
        const auto end = Clock::now() + std::chrono::seconds(options.lifetimeSeconds);
        for (;;) {
            if (Clock::now() > end) {
                peer::printEvent("timeout", "lifetime");
                return 2;
            }
            pollfd p[2] = {{0, POLLIN, 0}, {client.socket(), POLLIN, 0}};
            const nfds_t count = client.isOpen() ? 2 : 1;
            if (::poll(p, count, 100) < 0) continue;
            if (count == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) pump(1, nullptr);
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) return 0;
            partial.append(buffer, static_cast<size_t>(n));
            size_t newline;
            while ((newline = partial.find('\n')) != std::string::npos) {
                const std::string line = partial.substr(0, newline);
                partial.erase(0, newline + 1);
                const Step r = runStep(line);
                if (r == Step::kTimeout) return 2;
                if (r == Step::kEnd) return 0;
            }
            if (partial.size() > (1u << 20)) partial.clear();
        }
    }

    const Options& options;
    peer::RtmpClient client;
    double transactionId = 1;
    uint32_t streamId = 0;
};

bool parseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--host")
            o.host = value();
        else if (a == "--port")
            o.port = std::atoi(value().c_str());
        else if (a == "--tcurl")
            o.tcUrl = value();
        else if (a == "--app")
            o.app = value();
        else if (a == "--user")
            o.user = value();
        else if (a == "--password")
            o.password = value();
        else if (a == "--connect-args") {
            o.connectArgs = value();
            o.hasConnectArgs = true;
        } else if (a == "--object-encoding")
            o.objectEncoding = std::atoi(value().c_str());
        else if (a == "--no-connect")
            o.connect = false;
        else if (a == "--timeout")
            o.timeoutMs = std::atoi(value().c_str());
        else if (a == "--connect-timeout")
            o.connectTimeoutMs = std::atoi(value().c_str());
        else if (a == "--lifetime")
            o.lifetimeSeconds = std::atoi(value().c_str());
        else if (a == "--rcvbuf")
            o.receiveBuffer = std::atoi(value().c_str());
        else if (a == "--script")
            o.script = value();
        else if (a == "--step")
            o.steps.push_back(value());
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: admin_client [--host H] [--port N] [--tcurl URL] [--app APP] "
                     "[--user U] [--password P] [--connect-args 'VALUES'] "
                     "[--object-encoding N] [--no-connect] [--timeout MS] [--connect-timeout MS] "
                     "[--lifetime SECONDS] [--rcvbuf BYTES] "
                     "[--script FILE] [--step STEP]...\n");
        return 64;
    }
    std::signal(SIGPIPE, SIG_IGN);
    AdminClient client(options);
    return client.run();
}
