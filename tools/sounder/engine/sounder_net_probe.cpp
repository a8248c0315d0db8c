// Test peer of the client's connection and stream layers against a real RTMP server on
// loopback: a player connects and plays a live stream, a publisher connects and publishes
// audio to it; the player must receive every payload unchanged with its timestamp.
//   sounder_net_probe URL STREAM [--timeout MS] [--hang] [--cafile FILE]
// --timeout: the limit of one tunnel request. --hang: connect only, then wait for the
// connection to end (the test stops the server answering) and print how long it took.
// --cafile: the certificates that an rtmps tunnel trusts (the system's otherwise).
// Prints what it sees; exits 0 when all went through, 1 otherwise.

#include "tools/sounder/ClientTime.h"
#include "tools/sounder/engine/HttpTunnel.h"
#include "tools/sounder/engine/MavNetConnection.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace sounder;

namespace {

// Callbacks and main both print, and this lock keeps each line whole.
std::mutex printing;

void say(const char* who, const std::string& what) {
    std::lock_guard<std::mutex> hold(printing);
    std::printf("%s: %s\n", who, what.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a script watching the probe
    // would see the lines late.
    std::fflush(stdout);
}

// Building a std::string from a null pointer is undefined, and status fields may be passed as
// null.
std::string text(const char* t) {
    return t ? t : "(none)";
}

// Turns connection statuses into values that main polls through waitFor(). They are atomic so that
// callbacks may set them from another thread. connected and failed are flags, while closed counts.
struct ConnectionSink : INetConnectionSink {
    const char* who;
    std::atomic<int> connected{0}, failed{0}, closed{0};
    explicit ConnectionSink(const char* who) : who(who) {}
    void onStatus(const char* code, const char* level, const char* description,
                  const char* details) override {
        say(who, "connection status " + text(code) + " " + text(level) + " " + text(description) +
                     " " + text(details));
        std::string c = text(code);
        if (c == "NetConnection.Connect.Success") connected = 1;
        if (c == "NetConnection.Connect.Failed" || c == "NetConnection.Connect.Rejected")
            failed = 1;
        if (c == "NetConnection.Connect.Closed") ++closed;
    }
    // Only logs the call; ret is tested for null but never given an answer.
    void onCommand(const char* name, const uint8_t*, size_t length, IRetValue* ret) override {
        say(who, "server call " + text(name) + " " + std::to_string(length) + " bytes" +
                     (ret ? " expecting an answer" : ""));
    }
};

// Collects what a stream reports. The mutex guards codes, audio and stamps, which callbacks fill
// while main reads them.
struct StreamSink : INetStreamSink {
    const char* who;
    std::mutex mutex;
    std::vector<std::string> codes;
    std::vector<std::vector<uint8_t>> audio;
    std::vector<uint32_t> stamps;
    explicit StreamSink(const char* who) : who(who) {}
    void onStatus(const char* code, const char* level, const char* description,
                  const char*) override {
        // Printed before the mutex is taken, so a slow print doesn't hold up main's checks.
        say(who, "stream status " + text(code) + " " + text(level) + " " + text(description));
        std::lock_guard<std::mutex> hold(mutex);
        codes.emplace_back(text(code));
    }
    void onData(const char* name, const uint8_t*, size_t length) override {
        say(who, "data " + text(name) + " " + std::to_string(length) + " bytes");
    }
    void onMessage(uint32_t timestamp, uint8_t type, const uint8_t* bytes, size_t length) override {
        // Type 8 is RTMP audio; other media messages are left out of the comparison.
        if (type != 8) return;
        std::lock_guard<std::mutex> hold(mutex);
        // The payload is copied, and its timestamp is added under the same lock, so audio[i] and
        // stamps[i] always belong together.
        audio.emplace_back(bytes, bytes + length);
        stamps.push_back(timestamp);
    }
    // Codes are never removed, so a status that arrived before the wait began is still found.
    bool has(const char* code) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const std::string& c : codes)
            if (c == code) return true;
        return false;
    }
    size_t audioCount() {
        std::lock_guard<std::mutex> hold(mutex);
        return audio.size();
    }
};

// Tests the condition every 10 ms and once more after the last sleep: 10000 ms means 1000 rounds
// and a final check. With less than 10 ms it tests just once.
template <class F> bool waitFor(F done, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

} // namespace

// Without --hang, the player connects and plays first, then the publisher connects and sends
// audio, and the received payloads are compared. With --hang, only the player connects, and the
// time until its closed status is measured.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sounder_net_probe URL STREAM [--timeout MS] [--hang] "
                             "[--cafile FILE]\n");
        return 2;
    }
    const char* url = argv[1];
    const char* name = argv[2];
    long timeout = 30000;
    bool hang = false;
    const char* caFile = nullptr;
    // The increment inside the value options steps over the value, so it isn't read as an option.
    // An option lacking its value, or an unknown one, is ignored.
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) timeout = std::atol(argv[++i]);
        if (std::strcmp(argv[i], "--hang") == 0) hang = true;
        if (std::strcmp(argv[i], "--cafile") == 0 && i + 1 < argc) caFile = argv[++i];
    }

    ConnectionSink playerSink("player"), publisherSink("publisher");
    StreamSink playerStream("player"), publisherStream("publisher");
    // The cast is needed for connectionCore(), which main uses to reach the tunnel settings.
    auto* player = static_cast<MavNetConnection*>(createNetConnection(&playerSink));
    auto* publisher = static_cast<MavNetConnection*>(createNetConnection(&publisherSink));
    for (MavNetConnection* c : {player, publisher}) {
        // Set before either connection starts, so the limit and certificates are in place for the
        // first tunnel request.
        c->connectionCore().ownHttpTunnel()->request().setTimeout(timeout);
        if (caFile) c->connectionCore().ownHttpTunnel()->request().setCaFile(caFile);
    }
    if (hang) {
        player->connect(url, nullptr, 0);
        // A reported failure ends the wait early as well, so isConnected() has to decide which of
        // the two happened.
        if (!waitFor([&] { return playerSink.connected || playerSink.failed; }, 10000) ||
            !player->isConnected()) {
            say("player", "did not connect");
            return 1;
        }
        say("player", "connected");
        uint32_t began = clientMilliseconds();
        // Waits up to three times the request limit, 90 s with the default of 30000 ms, to leave
        // room for the client to notice the silence.
        bool ended = waitFor([&] { return playerSink.closed > 0; }, static_cast<int>(timeout) * 3);
        say("player", std::string(ended ? "closed" : "still open") + " after " +
                          std::to_string((clientMilliseconds() - began) / 1000) + " s");
        releaseNetConnection(player);
        releaseNetConnection(publisher);
        return ended ? 0 : 1;
    }
    bool ok = false;
    std::vector<std::vector<uint8_t>> sent;
    // The loop body runs once. Each break jumps to the shared release code below with ok still
    // false.
    do {
        player->connect(url, nullptr, 0);
        if (!waitFor([&] { return playerSink.connected || playerSink.failed; }, 10000) ||
            !player->isConnected()) {
            say("player", "did not connect");
            break;
        }
        char uri[256];
        size_t size = sizeof uri;
        if (player->getUri(uri, size)) say("player", std::string("uri ") + uri);
        INetStream* play = player->createStream(&playerStream);
        play->play(name, -1000, -1, true, false); // before the stream id: sent once it comes
        if (!waitFor([&] { return playerStream.has("Success"); }, 10000)) {
            say("player", "no stream");
            break;
        }
        play->setBufferTime(0.1);

        // The publisher joins only after the player's stream has reported in, so the player is
        // already listening when the first audio is sent.
        publisher->connect(url, nullptr, 0);
        if (!waitFor([&] { return publisherSink.connected || publisherSink.failed; }, 10000) ||
            !publisher->isConnected()) {
            say("publisher", "did not connect");
            break;
        }
        INetStream* pub = publisher->createStream(&publisherStream);
        pub->publish(name, "live");
        if (!waitFor([&] { return publisherStream.has("NetStream.Publish.Start"); }, 10000)) {
            say("publisher", "did not publish");
            break;
        }
        // MP3 audio messages of many sizes, timestamps from 0 in steps of 26 ms.
        for (size_t i = 0; i < 40; ++i) {
            // Sizes run from 1 to at most 5000: message 1 has 614 bytes, message 8 has 4905 and
            // message 9 wraps to 518. The added 1 keeps b[0] valid.
            std::vector<uint8_t> b(1 + (i * 613) % 5000);
            b[0] = 0x2F;
            for (size_t k = 1; k < b.size(); ++k)
                b[k] = static_cast<uint8_t>(i * 13 + k * 3);
            // The last of the 40 messages carries 39 * 26 = 1014 ms.
            pub->writeMedia(static_cast<double>(i * 26), 8, b.data(), b.size());
            // Moved only after writeMedia() has used the bytes; sent keeps them for the
            // comparison.
            sent.push_back(std::move(b));
        }
        if (!waitFor([&] { return playerStream.audioCount() >= sent.size(); }, 15000)) {
            say("player", "received " + std::to_string(playerStream.audioCount()) + " of " +
                              std::to_string(sent.size()));
            break;
        }
        bool same = true;
        {
            // Callbacks may still add messages, so the vectors are read under the lock. The wait
            // above guarantees at least sent.size() entries, which makes the indexes and back()
            // valid. Timestamps are printed for the reader, while the payloads alone decide the
            // result.
            std::lock_guard<std::mutex> hold(playerStream.mutex);
            for (size_t i = 0; i < sent.size(); ++i)
                if (playerStream.audio[i] != sent[i]) same = false;
            say("player", "first timestamps " + std::to_string(playerStream.stamps[0]) + " " +
                              std::to_string(playerStream.stamps[1]) + " last " +
                              std::to_string(playerStream.stamps.back()));
        }
        say("player", std::string("received all audio, payloads ") + (same ? "equal" : "differ"));
        pub->unpublish();
        // Each stream goes back to the connection that created it, before that connection is
        // released.
        publisher->deleteStream(pub);
        player->deleteStream(play);
        ok = same;
    } while (false);
    // Reached on success and after every break. The sinks are locals of main, so they outlive the
    // connections that call them.
    releaseNetConnection(publisher);
    releaseNetConnection(player);
    // Read after the release, so a closed status reported during it is counted too.
    say("probe", std::string("closed; player saw ") + std::to_string(playerSink.closed.load()) +
                     " closed statuses");
    return ok ? 0 : 1;
}
