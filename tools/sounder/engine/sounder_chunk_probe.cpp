// Test peer of the client's chunk stream and handshake against a real RTMP server on
// loopback: two connections, a player and a publisher, each through its own handshake,
// connect and createStream; the player plays a live stream, the publisher publishes audio
// messages of many sizes to it, and the player must receive every payload unchanged.
//   sounder_chunk_probe HOST PORT APP STREAM
// Prints what it sees; exits 0 when all went through, 1 otherwise.

#include "tools/sounder/ClientTime.h"
#include "tools/sounder/engine/Amf0Stream.h"
#include "tools/sounder/engine/ClientChunkReader.h"
#include "tools/sounder/engine/ClientChunkWriter.h"
#include "tools/sounder/engine/PacketQueue.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace sounder;

namespace {

using Bytes = std::vector<uint8_t>;

Amf0Value textValue(const char* s) {
    Amf0Value v;
    v.setString(s);
    return v;
}
Amf0Value numberValue(double n) {
    Amf0Value v;
    v.setNumber(n);
    return v;
}

// One client connection: the socket, the writer and reader wired as the transport wires
// them, a command queue (stream 0) and a stream queue.
struct Connection {
    // Hands this to the writer and reader as the callback user pointer, so a Connection must stay
    // where it was built.
    Connection(const char* name, const char* host, int port)
        : name(name), writer(&Connection::output, this, &clientMilliseconds, clientMilliseconds()),
          reader(&Connection::input, this, &Connection::event, this, &clientMilliseconds),
          commands(false, nullptr), stream(true, nullptr) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host, &address.sin_addr);
        // The server may still be starting: a few tries.
        for (int i = 0; i < 50; ++i) {
            // Up to 50 tries with a pause of 100 ms after each failure, so a server that refuses
            // at once is given about five seconds.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                connected = true;
                break;
            }
            ::close(fd);
            // A socket whose connect failed can't be relied on for another attempt, so each retry
            // gets a new one.
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            usleep(100000);
        }
        // Turns off Nagle's algorithm, so small chunks and handshake parts leave without waiting
        // for earlier data to be acknowledged.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Both queues feed the same writer, which shares the one socket between them.
        commands.attach(writer, 10);
        stream.attach(writer, 10);
    }
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }

    // Returns how many bytes the socket took, which may be fewer than offered. A full socket
    // buffer returns 0 without marking the connection closed, so the writer can try again on a
    // later step.
    static size_t output(void* user, const uint8_t* bytes, size_t count) {
        auto* self = static_cast<Connection*>(user);
        // MSG_DONTWAIT matters because one thread serves both connections, and a blocking send on
        // one would stall the other. MSG_NOSIGNAL turns a write to a closed peer into an error
        // instead of a SIGPIPE that ends the process.
        ssize_t n = ::send(self->fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) self->closed = true;
            return 0;
        }
        return static_cast<size_t>(n);
    }
    // No data yet, an orderly close and a failure all return 0; the closed flag is what tells the
    // last two from the first.
    static size_t input(void* user, uint8_t* into, size_t count) {
        auto* self = static_cast<Connection*>(user);
        ssize_t n = ::recv(self->fd, into, count, MSG_DONTWAIT);
        if (n == 0) self->closed = true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) self->closed = true;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // User control messages are dealt with here. Every other event is passed on to the writer,
    // whose result goes back to the reader, because the writer has to follow what the reader sees.
    static bool event(void* user, ChunkEvent e, const uint8_t* data, size_t count, uint32_t value) {
        auto* self = static_cast<Connection*>(user);
        if (e == ChunkEvent::UserControl) {
            if (self->writer.answerPing(data, count))
                std::printf("%s: ping answered\n", self->name);
            return true;
        }
        if (e == ChunkEvent::WindowSize)
            std::printf("%s: server window acknowledgement size %u\n", self->name, value);
        // Five bytes are needed: a four-byte size and the type byte read at data[4].
        if (e == ChunkEvent::PeerBandwidth && count >= 5)
            std::printf("%s: server peer bandwidth %u type %u\n", self->name,
                        RtmpPacket::get32(data), data[4]);
        if (e == ChunkEvent::S2Received) std::printf("%s: handshake done\n", self->name);
        return self->writer.readerEvent(e, data, count, value);
    }

    // Writes what it can, reads what came; the whole messages read.
    std::vector<std::unique_ptr<RtmpPacket>> step() {
        // Runs until a call neither moves bytes nor finishes a message, which is also how the loop
        // ends when the socket is full.
        for (;;) {
            bool progress = false;
            auto done = writer.nextOutput(progress);
            if (!progress && !done) break;
        }
        std::vector<std::unique_ptr<RtmpPacket>> got;
        // A null packet alone doesn't end the loop, since a read may consume part of a message;
        // only more turning false does.
        bool more = true;
        while (more) {
            auto p = reader.read(more);
            if (p) got.push_back(std::move(p));
        }
        reader.acknowledgementCheck(1);
        // Starts from 128, the RTMP default, so a line is printed only when the server changes the
        // size.
        if (reader.incomingChunkSize() != lastChunkSize) {
            lastChunkSize = reader.incomingChunkSize();
            std::printf("%s: server chunk size %u\n", name, lastChunkSize);
        }
        return got;
    }

    // Serializes the name, the transaction id, an object or null, then the arguments. The null
    // keeps the third place filled, so arguments start at index 3: createStream goes out as
    // "createStream", 2, null.
    void command(PacketQueue& queue, const char* commandName, double transaction,
                 std::vector<Amf0Value> arguments, Amf0Value* object = nullptr) {
        Amf0Stream s;
        s.writeStringValue(commandName, std::strlen(commandName));
        s.writeNumberValue(transaction);
        if (object)
            s.serialize(*object);
        else
            s.writeNull();
        for (Amf0Value& a : arguments)
            s.serialize(a);
        queue.makeAndPush(RtmpPacket::Command, s.data(), static_cast<uint32_t>(s.length()), 0);
    }

    void connect(const char* app, const char* tcUrl) {
        auto o = std::make_shared<Amf0Object>();
        o->append("app", textValue(app));
        o->append("flashVer", textValue("LNX 9,0,124,2"));
        o->append("tcUrl", textValue(tcUrl));
        Amf0Value fpad;
        fpad.setBoolean(false);
        o->append("fpad", fpad);
        o->append("capabilities", numberValue(15));
        o->append("audioCodecs", numberValue(3575));
        o->append("videoCodecs", numberValue(252));
        // Zero asks the server for AMF0, the encoding that decodeCommand() reads.
        o->append("objectEncoding", numberValue(0));
        Amf0Value object;
        object.setContainer(o, Amf0Value::Object);
        // Transaction 1 is how the main loop recognizes the answer to connect; createStream uses
        // 2.
        command(commands, "connect", 1, {}, &object);
    }

    const char* name;
    // Members are initialized in declaration order, so the socket and the flags have their values
    // before the writer and reader get the callbacks that use them.
    int fd = -1;
    bool connected = false;
    // Set by the callbacks and tested in the main loop only after the messages of the same step
    // were handled, so the last ones before a close still count.
    bool closed = false;
    uint32_t lastChunkSize = 128;
    ClientChunkWriter writer;
    ClientChunkReader reader;
    PacketQueue commands;
    PacketQueue stream;
};

// A command's name, transaction id and the "code" of its information object.
struct Command {
    std::string name;
    double transaction = 0;
    std::string code;
    double number = 0; // the first number argument (a createStream result)
};

// Splits a command message into its values. Returns false for other message types and when the
// first value isn't a string, leaving the caller to ignore the message.
bool decodeCommand(const RtmpPacket& p, Command& c) {
    if (p.type() != RtmpPacket::Command) return false;
    Amf0Stream in(p.payload(), p.length());
    std::vector<Amf0Value> values;
    for (;;) {
        Amf0Value v;
        if (in.serialize(v) == Amf0Stream::kEnd) break;
        values.push_back(v);
    }
    if (values.empty() || values[0].kind() != Amf0Value::String) return false;
    c.name = values[0].stringText();
    if (values.size() > 1) c.transaction = values[1].number();
    // Index 2 is the command object and results follow it: "_result", 2, null, 1 gives number 1.
    // Objects are searched from index 2 on, for a status code in any of them.
    for (size_t i = 2; i < values.size(); ++i) {
        if (const Amf0Object* o = values[i].container()) {
            if (const Amf0Value* code = o->find("code")) c.code = code->stringText();
        } else if (values[i].kind() == Amf0Value::Number && i >= 3) {
            c.number = values[i].number();
        }
    }
    return true;
}

} // namespace

// Drives both connections from one thread. The player goes first: connect, createStream, play. Its
// createStream answer sets off the publisher's connect, and the publisher's start status releases
// the audio. The loop ends when as many audio messages have come in as were made, or returns 1 on
// an error, a close or the time limit.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: sounder_chunk_probe HOST PORT APP STREAM\n");
        return 2;
    }
    const char* host = argv[1];
    int port = std::atoi(argv[2]);
    const char* app = argv[3];
    const char* streamName = argv[4];
    std::string tcUrl = "rtmp://";
    tcUrl.append(host).append(":").append(argv[2]).append("/").append(app);

    // Both sockets open here and both handshakes run from the first step, but the publisher's
    // connect command is held back until the player has queued play.
    Connection player("player", host, port), publisher("publisher", host, port);
    if (!player.connected || !publisher.connected) {
        std::printf("could not connect to %s:%d\n", host, port);
        return 1;
    }
    // Connect commands are queued before the handshake: they go out right after C2.
    player.connect(app, tcUrl.c_str());

    // Audio messages of many sizes: MP3 flags, then numbered bytes.
    std::vector<Bytes> audio;
    for (size_t i = 0; i < 60; ++i) {
        // Sizes stay within 1 and 9000: message 0 has 1 byte, message 1 has 998, message 9 has
        // 8974 and message 10 wraps to 971. Most need several chunks at the default size, and b[0]
        // always exists.
        size_t n = 1 + (i * 997) % 9000;
        Bytes b(n);
        b[0] = 0x2F;
        // The value depends on both message and position, so swapped messages or a misplaced chunk
        // change the bytes. Message 1 has 38 at position 1.
        for (size_t k = 1; k < n; ++k)
            b[k] = static_cast<uint8_t>(i * 31 + k * 7);
        audio.push_back(std::move(b));
    }
    size_t received = 0;
    bool mismatch = false;
    enum { Starting, PlayerConnected, Publishing, Done } state = Starting;
    uint32_t began = clientMilliseconds();
    while (state != Done) {
        // One limit of 20 seconds covers the whole run, not each state.
        if (clientMilliseconds() - began > 20000) {
            std::printf("timed out in state %d with %zu of %zu messages\n", state, received,
                        audio.size());
            return 1;
        }
        // Only incoming data is waited for, so the 10 ms timeout is what gets queued output tried
        // again when the server is silent.
        pollfd fds[2] = {{player.fd, POLLIN, 0}, {publisher.fd, POLLIN, 0}};
        ::poll(fds, 2, 10);
        for (Connection* c : {&player, &publisher}) {
            for (auto& p : c->step()) {
                Command cmd;
                if (c == &player && p->type() == RtmpPacket::Audio && state == Publishing) {
                    // Messages are matched by order of arrival. The index and length tests come
                    // first, so memcmp never reads past either payload.
                    bool same = received < audio.size() && p->length() == audio[received].size() &&
                                std::memcmp(p->payload(), audio[received].data(), p->length()) == 0;
                    if (!same) mismatch = true;
                    ++received;
                    continue;
                }
                if (!decodeCommand(*p, cmd)) continue;
                std::printf("%s: %s %g %s\n", c->name, cmd.name.c_str(), cmd.transaction,
                            cmd.code.c_str());
                if (cmd.name == "_error") return 1;
                if (cmd.name == "_result" && cmd.transaction == 1) {
                    if (cmd.code != "NetConnection.Connect.Success") return 1;
                    c->command(c->commands, "createStream", 2, {});
                } else if (cmd.name == "_result" && cmd.transaction == 2) {
                    uint32_t id = static_cast<uint32_t>(cmd.number);
                    std::printf("%s: stream id %u\n", c->name, id);
                    // The id is set before play or publish is pushed to this queue, since those
                    // commands belong to the new stream.
                    c->stream.setStreamId(id);
                    if (c == &player) {
                        Amf0Value start;
                        start.setNumber(-1000);
                        // Transaction 0 matches neither answer tested above; progress on play and
                        // publish is reported by status codes instead.
                        c->command(c->stream, "play", 0, {textValue(streamName), start});
                        // The player waits on the idle stream until the publisher comes.
                        state = PlayerConnected;
                        publisher.connect(app, tcUrl.c_str());
                    } else {
                        c->command(c->stream, "publish", 0,
                                   {textValue(streamName), textValue("live")});
                    }
                } else if (cmd.code == "NetStream.Publish.Start" && c == &publisher) {
                    // The state changes before any audio is queued, because the player counts
                    // audio only while Publishing.
                    state = Publishing;
                    // Timestamps start at the writer's base time and rise by 23 per message: base,
                    // base + 23, base + 46.
                    uint32_t stamp = publisher.writer.baseTime();
                    for (const Bytes& b : audio) {
                        // All messages are queued at once; later steps drain them as fast as the
                        // socket accepts.
                        publisher.stream.makeAndPush(RtmpPacket::Audio, b.data(),
                                                     static_cast<uint32_t>(b.size()), stamp);
                        stamp += 23;
                    }
                }
            }
            if (c->reader.error()) {
                std::printf("%s: reader error: %s\n", c->name, c->reader.errorText().c_str());
                return 1;
            }
            if (c->closed) {
                std::printf("%s: the server closed the connection\n", c->name);
                return 1;
            }
        }
        // Counts wrong payloads as well, so a mismatch still lets the run finish and shows up in
        // the summary and the exit code.
        if (received == audio.size()) state = Done;
    }
    std::printf("publisher: outgoing chunk size %u\n", publisher.writer.outgoingChunkSize());
    std::printf("player: received %zu of %zu audio messages, %s\n", received, audio.size(),
                mismatch ? "payloads differ" : "payloads equal");
    return mismatch ? 1 : 0;
}
