// The connection tests and the administration query of the check tool.
#include "tools/sounder/CheckAmf0.h"
#include "tools/sounder/ServerCheck.h"
#include "tools/sounder/engine/ClientText.h"
#include "tools/sounder/engine/MavNetConnection.h"

#include <iostream>

namespace sounder {

namespace {

// A server's text for the console, its control characters replaced.
std::string printable(const char* text) {
    // A null text becomes an empty string. The cast to unsigned char keeps bytes from 0x80 up out
    // of the control range, so UTF-8 passes unchanged, while "a\nb" becomes "a?b".
    std::string out = text ? text : "";
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

} // namespace

// The sink adds its own connection to the event, because that pointer is the key under which
// findRecord looks up the test's record.
void MyNCSink::onStatus(const char* code, const char* level, const char* description,
                        const char* details) {
    check.onConnectionStatus(code, level, description, details, connection);
}

void MyNCSink::onCommand(const char* name, const uint8_t* bytes, size_t length, IRetValue* ret) {
    check.onServerCall(name, bytes, length, ret);
}

void MyResultHandler::onResult(const uint8_t* bytes, size_t length) {
    check.onQueryResult(bytes, length);
}

void MyResultHandler::onStatus(const char* code, const char* level, const char* description) {
    check.onQueryStatus(code, level, description);
}

void MyNSSink::onStatus(const char* code, const char* level, const char* description,
                        const char* details) {
    check.onStreamStatus(code, level, description, details, connection);
}

void MyNSSink::onData(const char* name, const uint8_t* bytes, size_t length) {
    check.onStreamData(name, bytes, length);
}

void MyNSSink::onMessage(uint32_t timestamp, uint8_t type, const uint8_t* bytes, size_t length) {
    check.onStreamMessage(timestamp, type, bytes, length);
}

// Enters a record for a new connection without connecting it, so that the record can already be
// found when the first status arrives. Gives null during the teardown or when the factory yields
// no connection; nothing is entered then.
CheckConnection* ServerCheck::newCheckConnection(const std::string& application, bool admin) {
    if (closing) return nullptr;
    auto record = std::make_unique<CheckConnection>();
    record->application = application;
    record->admin = admin;
    auto sink = std::make_unique<MyNCSink>(*this);
    INetConnection* connection = connectionFactory(sink.get());
    if (!connection) return nullptr;
    record->resultHandler = std::make_unique<MyResultHandler>(*this);
    // The factory needs the sink before the connection exists, so the link back is made
    // afterwards, still ahead of any connect call from here.
    sink->connection = connection;
    record->connectionSink = std::move(sink);
    record->state = Connecting;
    record->connection = connection;
    // Taken before the move empties the unique_ptr. The record itself stays where it is, so this
    // pointer holds for as long as the map keeps the entry.
    CheckConnection* entered = record.get();
    ClientLockGuard hold(lock);
    connections[connection] = std::move(record);
    return entered;
}

void ServerCheck::startTest() {
    std::string application;
    {
        // The name is copied under the lock and the lock released, so that connecting does not
        // hold up other threads.
        ClientLockGuard hold(lock);
        application = app;
    }
    startTestOf(application);
}

// True means that a connection was made and connect was called. Whether the server accepts it is
// told later through onConnectionStatus.
bool ServerCheck::startTestOf(const std::string& application) {
    CheckConnection* record = newCheckConnection(application, false);
    if (!record) return false;
    connectApp(record->connection, application);
    return true;
}

void ServerCheck::startAdminTest() {
    CheckConnection* record = newCheckConnection({}, true);
    if (record && mode == CheckMode::AllApps) connectAdmin(record->connection);
}

void ServerCheck::connectApp(INetConnection* connection, const std::string& application) {
    connection->setAudioCodecs(103);
    connection->setVideoCodecs(12);
    std::string url = "rtmp://";
    url.append(host).append(":").append(port).append("/").append(application);
    if (!query.empty()) url.append("?").append(query);
    logEvent("Connect", url.c_str());
    connection->connect(url.c_str(), nullptr, 0);
    touch();
    timingActive = true;
}

// Writes the user name and then the password directly behind it, starting at the offset the first
// write returned. The last offset is the length of both; a zero from the first write skips the
// second and is passed on.
size_t ServerCheck::adminArguments(uint8_t* buffer, size_t size) {
    size_t at = writeAmf0String(adminUser, buffer, size, 0);
    return at ? writeAmf0String(adminPassword, buffer, size, at) : 0;
}

void ServerCheck::connectAdmin(INetConnection* connection) {
    connection->setAudioCodecs(103);
    connection->setVideoCodecs(12);
    std::string url = "rtmp://";
    url.append(host).append(":").append(adminPort).append("/admin");
    uint8_t buffer[kArgumentBuffer];
    // The options refuse a user name and password that do not fit.
    const size_t length = adminArguments(buffer, sizeof buffer);
    connection->connect(url.c_str(), buffer, length);
    touch();
    timingActive = true;
}

// The credentials go with this call as well as with the connect. The answer comes back through the
// handler to onQueryResult, which hands it to readFirstValue.
void ServerCheck::queryActiveInstances(INetConnection* connection, OnResultHandler* handler) {
    uint8_t buffer[kArgumentBuffer];
    const size_t length = adminArguments(buffer, sizeof buffer);
    connection->call("getActiveInstances", buffer, length, handler);
}

// The lock covers the lookup alone. The caller uses the record after it is released and so relies
// on the entry staying in the map. An unknown connection gives null.
CheckConnection* ServerCheck::findRecord(INetConnection* connection) {
    ClientLockGuard hold(lock);
    auto it = connections.find(connection);
    return it == connections.end() ? nullptr : it->second.get();
}

// In AllApps mode each event goes to allAppsConnectionStatus. In the other modes a failure sets
// the result of the whole run, and the first good status either completes the run or starts the
// streams.
void ServerCheck::onConnectionStatus(const char* code, const char* level, const char* description,
                                     const char* details, INetConnection* connection) {
    touch();
    logEvent(code, description);
    CheckConnection* record = findRecord(connection);
    if (!record) return;
    // Read once, so that all the branches below decide on the same mode.
    const CheckMode current = mode;
    if (current == CheckMode::AllApps) {
        allAppsConnectionStatus(*record, code, level, description, details);
        return;
    }
    if (sameText(level, "error")) {
        record->state = Failed;
        setResult(-3, "Connection fail");
        return;
    }
    if (sameText(code, "NetConnection.Connect.Closed") ||
        sameText(code, "NetConnection.Connect.Failed")) {
        setResult(-3, "Connection fail");
        return;
    }
    // Only the event that moves the state from Connecting to Ready goes on. Later statuses on the
    // same connection stop here, so the streams are not created twice.
    uint8_t expected = Connecting;
    if (!record->state.compare_exchange_strong(expected, Ready)) return;
    if (current == CheckMode::Connect)
        setResult(0, "Program complete successful");
    else
        createStreams(connection);
}

// Handles the two kinds of connection in an all-applications run. A failed administration
// connection goes to adminFailed, while a failed application connection ends that application's
// test and moves on to the next.
void ServerCheck::allAppsConnectionStatus(CheckConnection& record, const char* code,
                                          const char* level, const char* description,
                                          const char* details) {
    const bool error = sameText(level, "error");
    const bool closed = sameText(code, "NetConnection.Connect.Closed") ||
                        sameText(code, "NetConnection.Connect.Failed");
    if (record.admin) {
        if (error) {
            record.state = Failed;
            logEvent(code, description);
            adminFailed(code, description, details);
        } else if (closed && appsPhase == 0) {
            // Before the first value has been read, appsPhase is still 0 and a close means there
            // is no list to work from. After that a close changes nothing here, since the state
            // has left Connecting.
            adminFailed(code, "the connection closed before the instance list came", details);
        } else {
            // The order of the two exchanges matters: the pending query is taken only by the event
            // that made the connection Ready. A repeated status fails the first exchange and
            // leaves the flag alone.
            uint8_t expected = Connecting;
            bool pending = true;
            if (record.state.compare_exchange_strong(expected, Ready) &&
                adminQueryPending.compare_exchange_strong(pending, false))
                queryActiveInstances(record.connection, record.resultHandler.get());
        }
        return;
    }
    // Once an application's test has ended, its connection's events are only logged.
    if (record.ended) return;
    if (error || closed) {
        // The test cannot go on: a connection failure.
        if (error) {
            record.state = Failed;
            logEvent(code, description);
        }
        endAppTest(record, -3, "Connection fail");
        nextApp();
        return;
    }
    uint8_t expected = Connecting;
    if (record.state.compare_exchange_strong(expected, Ready)) createStreams(record.connection);
}

void ServerCheck::adminFailed(const char* code, const char* description, const char* details) {
    // The close of the teardown, or of a run already ended, is no failure of the service.
    if (closing || resultFixed) return;
    // With all three texts given, the message ends in "failed: code: description (details)". An
    // empty or null description or details is left out with its punctuation.
    std::string text = "sounder: the administration service at " + host + ":" + adminPort +
                       " failed: " + printable(code);
    if (description && *description) text.append(": ").append(printable(description));
    if (details && *details) text.append(" (").append(printable(details)).append(")");
    std::cerr << text << std::endl;
    setResult(-3, "Connection fail");
}

void ServerCheck::createStreams(INetConnection* connection) {
    CheckConnection* record = findRecord(connection);
    if (!record) return;
    // The sinks are the reader thread's until the connection is released; the stream
    // pointers are also read by the teardown.
    record->playSink = std::make_unique<MyNSSink>(*this, connection);
    // The stream is given a bare pointer to the sink; the record owns it, so
    // releaseCheckConnection must let go of the connection before it frees the sink.
    INetStream* play = connection->createStream(record->playSink.get());
    {
        ClientLockGuard hold(lock);
        record->playStream = play;
    }
    // Both sinks carry the same connection, so the events of the play and publish streams reach
    // one record and drive one state.
    record->publishSink = std::make_unique<MyNSSink>(*this, connection);
    INetStream* publish = connection->createStream(record->publishSink.get());
    {
        ClientLockGuard hold(lock);
        record->publishStream = publish;
    }
    touch();
}

void ServerCheck::onServerCall(const char* name, const uint8_t* bytes, size_t length,
                               IRetValue* ret) {
    touch();
    // Done before the null check on ret, so that a list sent as a server call is collected even
    // when no answer is wanted.
    readFirstValue(bytes, length);
    if (!ret) return;
    const char* answer = nullptr;
    if (sameText(name, "GoodMorning"))
        answer = "Top of the morning!";
    else if (sameText(name, "GoodEvening"))
        answer = "And a very good evening to you too!";
    else if (sameText(name, "GoodNight"))
        answer = "GoodNight everybody";
    if (!answer) {
        // An unknown name gets an error answer that carries the name; a null name is sent as empty
        // text.
        ret->setError("HandleOnCommand", name ? name : "", "can't find", "");
        return;
    }
    uint8_t buffer[kArgumentBuffer];
    const size_t at = writeAmf0String(answer, buffer, sizeof buffer, 0);
    ret->setResult(buffer, at);
}

void ServerCheck::onQueryResult(const uint8_t* bytes, size_t length) {
    touch();
    readFirstValue(bytes, length);
}

void ServerCheck::onQueryStatus(const char*, const char*, const char*) {
    touch();
}

void ServerCheck::onStreamData(const char*, const uint8_t* bytes, size_t length) {
    touch();
    readFirstValue(bytes, length);
}

void ServerCheck::onStreamMessage(uint32_t, uint8_t, const uint8_t*, size_t) {
    touch();
}

// Server calls, query answers and stream data all come through here. In AllApps mode the first
// value that can be read is searched for application names, and later ones are ignored.
void ServerCheck::readFirstValue(const uint8_t* bytes, size_t length) {
    if (!bytes) length = 0;
    const uint8_t* cursor = bytes;
    ptrdiff_t remaining = static_cast<ptrdiff_t>(length);
    std::unique_ptr<Amf0Item> value;
    const int marker = readAmf0Value(cursor, remaining, value);
    // AMF0 markers 5 and 6 are null and undefined. They carry no value but still count as an
    // answer, so a null list moves appsPhase on with no application added.
    if (!value && marker != 5 && marker != 6) return;
    if (mode != CheckMode::AllApps) return;
    // Held from the test of appsPhase to its increase, so that two threads cannot both collect.
    // addApp takes the same lock again, which works because it is re-entrant.
    ClientLockGuard hold(lock);
    if (appsPhase != 0) return;
    collectApps(marker, value.get(), 0);
    appsPhase = appsPhase + 1;
}

// Walks AMF0 objects (3) and ECMA arrays (8) and adds the strings (2) stored under numeric names.
// For {"live": {"0": "a", "1": "b"}} the outer property only leads inwards, and "a" and "b" are
// added. Nesting past depth 64 is ignored.
void ServerCheck::collectApps(int marker, const Amf0Item* value, int depth) {
    if (!value || (marker != 3 && marker != 8) || depth > 64) return;
    for (const Amf0Property& p : value->properties) {
        collectApps(p.marker, p.value.get(), depth + 1);
        if (isAllDigits(p.name.c_str()) && p.marker == 2 && p.value) addApp(p.value->text);
    }
}

// "12" passes; "1a", "-1", empty and null do not.
bool ServerCheck::isAllDigits(const char* text) {
    if (!text || !*text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// Keeps the order of arrival and drops empty and repeated names, so an application listed under
// several instances is entered once.
void ServerCheck::addApp(const std::string& text) {
    if (text.empty()) return;
    ClientLockGuard hold(lock);
    for (const std::string& a : pendingApps)
        if (a == text) return;
    pendingApps.push_back(text);
}

// The order is streams, connection, pause, sinks: the connection's side holds bare pointers to the
// sinks, so they must outlive it. A record without a connection only frees its sinks and handler.
void ServerCheck::releaseCheckConnection(CheckConnection* record) {
    if (record->connection) {
        INetStream *play, *publish;
        {
            // The pointers are copied under the lock and the streams deleted without it, so a
            // callback that needs the lock is not blocked meanwhile.
            ClientLockGuard hold(lock);
            play = record->playStream;
            publish = record->publishStream;
        }
        if (play) record->connection->deleteStream(play);
        if (publish) record->connection->deleteStream(publish);
        connectionRelease(record->connection);
        sleeper(1000);
    }
    record->connectionSink.reset();
    record->publishSink.reset();
    record->playSink.reset();
    record->resultHandler.reset();
}

} // namespace sounder
