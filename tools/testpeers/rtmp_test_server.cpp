// A test-only RTMP endpoint on a loopback port, for interoperability tests with outside
// clients. It feeds the received bytes into the chunk input, routes the chunk events as
// the service's connection endpoint does, answers connect, createStream, publish, play
// and other calls, and can record the received audio, video and data messages as FLV
// tags. Plain blocking sockets; connections are served one after another.
//
//   rtmp_test_server [--port N] [--port-file FILE] [--flags N] [--strict]
//                    [--record FILE] [--play FILE] [--log FILE] [--connections N]
//                    [--timeout SECONDS] [--dump FILE] [--send COMMAND]... [--json]
//                    [--answer COMMAND]... [--concurrent]
//
// --dump writes every received byte to FILE (seeds for the fuzz target).
// --send 'NAME [--object=JSON] [ARG...]' sends that command (transaction id 1, 2, ...) once
// a connect is answered; --json logs every received command as a JSON line.
// --answer 'NAME [--object=JSON] [ARG...]' answers a call of NAME with a "_result" of that
// command object and those arguments. --concurrent serves each connection in a child
// process of its own, so that connections overlap.

#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoException.h"
#include "core/XoMessage.h"
#include "net/XoChunkEventRouter.h"
#include "net/XoChunkInStream.h"
#include "net/XoChunkOutStream.h"
#include "tools/testpeers/PeerSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Parses the command line, listens, and gives each accepted socket to a Connection that runs a
// poll loop. Received blocks go through the chunk input, and the messages it yields are turned by
// respond into entries in two deques, one for commands and one for media. The output stream pulls
// from those deques through nextMessage and hands finished chunk bytes to writeBytes, which
// collects them in pending. Only flush moves pending to the socket, once after each received
// block, so a queued answer does not leave before that. Playback hangs on the same path: media is
// queued when the output stream hands back the start status message.
struct Options {
    // With 0 the system picks a free port, which main reads back with getsockname and publishes.
    int port = 0;
    std::string portFile;
    // Parsed with base 0, so 12, 0x0C and 014 mean the same. Connection narrows it to uint8_t, so
    // only the low eight bits count.
    int flags = 0x0C;
    bool strict = false;
    std::string record;
    std::string play;
    std::string log;
    int connections = 1;
    // Covers the whole run: main computes one deadline from it, shared by the accept loop and the
    // connections.
    int timeout = 60;
    std::string dump;
    std::vector<std::string> send;
    std::vector<std::string> answers;
    bool json = false;
    bool concurrent = false;
};

FILE* logFile = stderr;

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(logFile, format, args);
    va_end(args);
    std::fputc('\n', logFile);
    // Flushing after each line leaves nothing buffered for a forked child to lose, since the child
    // ends with _Exit, which does not flush stdio.
    std::fflush(logFile);
}

// Used both for log lines and to match command names. Numbers keep six significant digits, so
// 1234567 reads as 1.23457e+06; types not tested here, such as objects, read as "?".
std::string text(const XoAmfValue& v) {
    if (XoAmfValue::isStringType(v.getType())) return std::string(v.getText());
    if (v.getType() == XoAmfValue::kNumber) {
        char b[64];
        std::snprintf(b, sizeof b, "%g", v.toDouble());
        return b;
    }
    if (v.getType() == XoAmfValue::kBoolean) return v.getBool() ? "true" : "false";
    if (v.getType() == XoAmfValue::kNull) return "null";
    return "?";
}

// FLV file written tag by tag.
class FlvWriter {
public:
    bool open(const std::string& path) {
        out.open(path, std::ios::binary | std::ios::trunc);
        // Nine header bytes and a zero previous-tag size, 13 in all. The flags byte 5 is 4 for
        // audio plus 1 for video, and the big-endian 9 is the header length.
        static const uint8_t header[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        return bool(out);
    }
    void tag(uint8_t type, uint32_t timestamp, const uint8_t* data, uint32_t size) {
        if (!out) return;
        // The initializer zeroes the ten bytes after the type; size and timestamp are then written
        // into the same array.
        uint8_t h[11] = {type};
        zym::Message::setSize(h, size);
        zym::Message::setTimestamp(h, timestamp);
        out.write(reinterpret_cast<const char*>(h), sizeof h);
        out.write(reinterpret_cast<const char*>(data), size);
        // The trailing size counts the 11 header bytes but not itself: 200 bytes of payload give
        // 211, stored big-endian as 00 00 00 D3.
        uint32_t total = size + 11;
        uint8_t t[4] = {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8),
                        uint8_t(total)};
        out.write(reinterpret_cast<const char*>(t), 4);
        out.flush();
    }

private:
    std::ofstream out;
};

// Holds the payload alone; the 11 header bytes and the trailing size are stripped on reading.
struct FlvTag {
    uint8_t type;
    uint32_t timestamp;
    std::vector<uint8_t> data;
};

// An unreadable file, a short one or one without the FLV signature gives an empty list. A tag cut
// off at the end is dropped and the ones before it are kept.
std::vector<FlvTag> readFlv(const std::string& path) {
    std::vector<FlvTag> tags;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    if (all.size() < 13 || all[0] != 'F' || all[1] != 'L' || all[2] != 'V') return tags;
    // Bytes 5 to 8 hold the header length, and 4 more skip the first previous-tag size. For the
    // usual length of 9, the first tag starts at 13.
    size_t pos =
        (uint32_t(all[5]) << 24 | uint32_t(all[6]) << 16 | uint32_t(all[7]) << 8 | all[8]) + 4;
    while (pos + 11 <= all.size()) {
        const uint8_t* h = &all[pos];
        uint32_t size = zym::Message::getSize(h);
        uint32_t ts = zym::Message::getTimestamp(h);
        // The trailing size must fit as well, so a last tag with a full payload but no size field
        // after it is left out.
        if (pos + 11 + size + 4 > all.size()) break;
        // The mask keeps the five type bits and drops the upper three, which are not part of the
        // FLV tag type.
        tags.push_back({uint8_t(h[0] & 0x1f), ts, std::vector<uint8_t>(h + 11, h + 11 + size)});
        pos += 11 + size + 4;
    }
    return tags;
}

// A short made-up stream for play when no file is given: two seconds of audio and video.
std::vector<FlvTag> syntheticStream() {
    std::vector<FlvTag> tags;
    // Both ends are included, so there are 51 steps and 102 tags, with video ahead of audio at
    // each timestamp.
    for (uint32_t ms = 0; ms <= 2000; ms += 40) {
        // Sizes vary from frame to frame: 1500 bytes at 0 ms, 2180 at 680 ms, 1520 at 720 ms. The
        // fill byte wraps at 256, so 280 ms fills with 24.
        FlvTag video{9, ms, std::vector<uint8_t>(1500 + ms % 700, uint8_t(ms))};
        // 1000 is a multiple of the 40 ms step, so key frames fall at 0, 1000 and 2000 ms.
        video.data[0] = ms % 1000 == 0 ? 0x12 : 0x22; // H.263 key / inter frame
        tags.push_back(std::move(video));
        // The shift makes the fill byte grow by 5 a step, and it ends at 250, so it does not wrap.
        FlvTag audio{8, ms, std::vector<uint8_t>(200, uint8_t(ms >> 3))};
        audio.data[0] = 0x2e; // MP3, 44 kHz, 16-bit, stereo
        tags.push_back(std::move(audio));
    }
    return tags;
}

// Stream id and timestamp sit beside the message because nextMessage hands them to the output
// stream as separate results.
struct Queued {
    zym::MessagePtr message;
    uint32_t streamId;
    uint32_t timestamp;
};

// One connection: the chunk streams, their event router and the answers to commands.
class Connection : private XoChunkEventListener {
public:
    // The output stream, the router and the channels get raw pointers to this object or its
    // deques, so it must stay at one address. The options are kept by reference and must outlive
    // it.
    Connection(int fd, const Options& options)
        : fd(fd), options(options), out(static_cast<uint8_t>(options.flags)),
          router(input.getChunkInput(), out, this) {
        out.setWriter(&Connection::writeBytes, this);
        out.setStrictHandshake(options.strict);
        commands = new XoChunkChannel;
        commands->setSource(&Connection::nextMessage, &commandQueue);
        out.addChannel(commands, 10, 2);
        media = new XoChunkChannel;
        media->setSource(&Connection::nextMessage, &mediaQueue);
        out.addChannel(media, 10, 3);
        // If the file cannot be opened, recording stays false and the connection runs on without
        // it.
        if (!options.record.empty()) recording = recorder.open(options.record);
        if (!options.dump.empty()) dump.open(options.dump, std::ios::binary | std::ios::trunc);
    }
    // The socket is not closed here; main owns it and closes it once this object is gone.
    ~Connection() {
        // The stream destroys closed channels with itself.
        out.closeChannel(commands);
        out.closeChannel(media);
    }

    // Returns when the peer closed, the stream broke or the deadline passed.
    void run(std::chrono::steady_clock::time_point deadline) {
        std::vector<uint8_t> buffer(65536);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // The short wait brings an idle connection back to the deadline check about ten times
            // a second.
            int r = ::poll(&p, 1, 100);
            if (r < 0) break;
            if (r == 0) continue;
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            // Zero is an orderly close and a negative count an error; both end the connection with
            // the same log line.
            if (n <= 0) {
                note("closed by peer");
                break;
            }
            // Written before parsing, so the dump also holds the bytes that make the input break.
            if (dump) dump.write(reinterpret_cast<const char*>(buffer.data()), n);
            input.setBuffer(buffer.data(), static_cast<uint32_t>(n));
            bool more = false, broken = false;
            bool dropped = false;
            // broken is looked at only after the loop, so messages completed ahead of the bad
            // bytes are still handled. Their answers are not sent, though, because that path
            // leaves before flush.
            while (!dropped && input.readMessage(more, broken)) {
                XoMessagePtr m = input.takeMessage();
                dropped = !handle(m);
            }
            if (dropped) break;
            if (broken) {
                note("input broken");
                break;
            }
            // Comes before flush so that anything it puts on the output leaves in the same round.
            input.getChunkInput().sendAckIfDue(1);
            if (!flush()) break;
        }
        note("connection done: messages=%u audio=%u video=%u encrypted=%d dropped=%d", messages,
             audioCount, videoCount, out.isEncrypting() ? 1 : 0, out.isEncryptionDropped() ? 1 : 0);
    }

private:
    // Takes all the bytes it is given by copying them to pending, so the output stream does not
    // see a short write. The socket is left to sendPending.
    static uint32_t writeBytes(void* user, const uint8_t* data, uint32_t length, XoObject*,
                               uint32_t) {
        auto* self = static_cast<Connection*>(user);
        self->pending.insert(self->pending.end(), data, data + length);
        return length;
    }

    // Source callback of both channels; user is the deque given to setSource. An empty queue
    // leaves message untouched, which is how the callback reports that there is nothing to send.
    static void nextMessage(zym::MessagePtr& message, void* user, int32_t, uint32_t& streamId,
                            uint32_t& timestamp) {
        auto* queue = static_cast<std::deque<Queued>*>(user);
        if (queue->empty()) return;
        message = queue->front().message;
        streamId = queue->front().streamId;
        timestamp = queue->front().timestamp;
        queue->pop_front();
    }

    void onPeerVersion(int version) override { note("version %d", version); }
    void onEncryptionDropped() override { note("encryption dropped"); }

    // Calls writeNext until it reports no more progress. Media queued along the way is picked up
    // by the same loop; false means the socket failed and ends run.
    bool flush() {
        bool progress = true;
        while (progress) {
            zym::MessagePtr done = out.writeNext(progress);
            // The null test matters: playStart is null while no play is waiting, and a null done
            // would compare equal to it and queue the media.
            if (done && done == playStart) {
                playStart = nullptr;
                queueMedia();
            }
            // Sending as soon as more than 1048576 bytes have gathered keeps pending from growing
            // to the size of a long media file.
            if (pending.size() > (1u << 20)) {
                if (!sendPending()) return false;
            }
        }
        return sendPending();
    }

    // Loops because send may take only part of the data. On failure the rest is discarded and
    // false travels up through flush to run.
    bool sendPending() {
        if (!pending.empty()) note("sending %zu bytes", pending.size());
        size_t off = 0;
        while (off < pending.size()) {
            ssize_t n = ::send(fd, pending.data() + off, pending.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                pending.clear();
                return false;
            }
            off += size_t(n);
        }
        pending.clear();
        return true;
    }

    // Without a queue argument the message goes to commandQueue. The returned pointer lets
    // startPlay recognise this very message when it has been written.
    zym::MessagePtr queueCommand(XoCommand& command, uint32_t streamId,
                                 std::deque<Queued>* queue = nullptr) {
        zym::MessagePtr m(command.toMessage());
        (queue ? queue : &commandQueue)->push_back({m, streamId, 0});
        return m;
    }

    // Transaction id 0 marks a command that expects no answer. The queue argument lets queueMedia
    // place a status behind the media.
    zym::MessagePtr status(const char* code, const char* description, uint32_t streamId,
                           std::deque<Queued>* queue = nullptr) {
        XoCommand reply;
        reply.setName("onStatus");
        reply.setTransactionId(XoAmfValue(0));
        XoAmfValue null;
        null.setNull();
        reply.setCommandObject(null);
        reply.addStatus(XoUtf8String("status"), XoUtf8String(code), XoUtf8String(description),
                        nullptr);
        return queueCommand(reply, streamId, queue);
    }

    // Repeats the request's transaction id, by which the client matches the answer to its call.
    void result(const XoCommand& request, const XoAmfValue& argument, uint32_t streamId) {
        XoCommand reply;
        reply.setResult();
        reply.setTransactionId(request.getTransactionId());
        XoAmfValue null;
        null.setNull();
        reply.setCommandObject(null);
        reply.addArg(argument);
        queueCommand(reply, streamId);
    }

    // Handles one received message; false when it breaks the connection (a command that
    // does not decode), which then ends.
    bool handle(const XoMessagePtr& m) {
        // Only XoBreakConnection is turned into a false result; an exception of another type
        // passes on through run.
        try {
            respond(m);
        } catch (const XoBreakConnection& e) {
            note("undecodable message 0x%08x: connection dropped", unsigned(e.messageId));
            return false;
        }
        return true;
    }

    // Filters in stages: aborted messages, then media and data, then whatever is not a command.
    // What remains is dispatched by name. The message counter is raised first, so it includes
    // aborted and ignored messages.
    void respond(const XoMessagePtr& m) {
        ++messages;
        uint8_t type = m->getType();
        if (m->getPayload() && m->getPayload()->getAbortMark()) {
            note("aborted message on stream %u", m->getStreamId());
            return;
        }
        // AMF0 data messages are recorded like audio and video but have no counter of their own.
        if (type == zym::Message::kAudio || type == zym::Message::kVideo ||
            type == zym::Message::kAmf0Data) {
            if (type == zym::Message::kAudio) ++audioCount;
            if (type == zym::Message::kVideo) ++videoCount;
            if (recording)
                recorder.tag(type, m->getTimestamp(), m->getPayloadData(), m->getLength());
            return;
        }
        if (type != zym::Message::kAmf0Command && type != zym::Message::kAmf3Command) return;
        // Logged before XoCommand is built from the message, so the line does not depend on that
        // step.
        if (options.json) note("received %s", peer::messageJson(m).c_str());
        XoCommand command(zym::SingleMessagePtr(m), false);
        std::string name = text(command.getName());
        uint32_t streamId = m->getStreamId();
        if (name == "connect") {
            // The command object may carry no data array; a default value then stands in for the
            // app name.
            std::string app = text(command.getCommandObject().getDataArray()
                                       ? command.getCommandObject().getDataArray()->getValue("app")
                                       : XoAmfValue());
            std::string args;
            for (int i = 0; i < command.getArgCount(); ++i) {
                if (i) args += ',';
                args += text(command.getArg(i));
            }
            note("connect app=%s args=%s", app.c_str(), args.c_str());
            out.sendWindowAckSize(2500000);
            out.setBandwidth(0, 2500000, 2);
            // At 4096 bytes a chunk, a 10000-byte message takes three chunks; at RTMP's initial
            // 128 it takes 79.
            out.sendChunkSize(4096);
            XoCommand reply;
            reply.setResult();
            reply.setTransactionId(command.getTransactionId());
            reply.addObjectProperty("capabilities", XoAmfValue(31));
            reply.addStatus(XoUtf8String("status"), XoUtf8String("NetConnection.Connect.Success"),
                            XoUtf8String("Connection succeeded."), nullptr);
            // An objectEncoding of 0 tells the client that the connection uses AMF0.
            reply.addArgProperty("objectEncoding", XoAmfValue(0));
            queueCommand(reply, 0);
            // Must follow the queued reply: commandQueue is first in, first out, so the client
            // gets the answer to connect ahead of the scripted commands.
            sendScripted();
        } else if (name == "createStream") {
            note("call createStream");
            // Each createStream call gets stream id 1, the same id that play falls back to.
            result(command, XoAmfValue(1), 0);
        } else if (name == "publish") {
            note("publish %s", text(command.getArg(0)).c_str());
            // The published name is only logged, so any name is accepted; the status goes back on
            // the stream the call came in on.
            status("NetStream.Publish.Start", "Publishing.", streamId);
        } else if (name == "play") {
            note("play %s", text(command.getArg(0)).c_str());
            // A play sent on stream 0 is answered on stream 1.
            startPlay(streamId ? streamId : 1);
        } else if (name == "getStreamLength") {
            note("call getStreamLength");
            result(command, XoAmfValue(0), 0);
        } else if (name == "_result" || name == "_error") {
            // Answers must stop here. In the last branch, one with a positive transaction id would
            // itself be answered with a "_result".
            note("answer %s", name.c_str());
        } else if (name == "deleteStream" || name == "closeStream" || name == "FCUnpublish") {
            // These calls get no answer. They and the names above are tested before the --answer
            // lines, so such a line has no effect for them.
            note("call %s", name.c_str());
        } else if (const std::string* answer = scriptedAnswer(name)) {
            note("call %s", name.c_str());
            XoCommand reply;
            if (buildScripted(*answer, reply)) {
                // Comes after buildScripted, which sets the command name to the scripted NAME; in
                // the other order the reply would go out under the name of the call.
                reply.setResult();
                reply.setTransactionId(command.getTransactionId());
                queueCommand(reply, 0);
            }
        } else {
            note("call %s", name.c_str());
            // A call with transaction id 0 wants no answer, so it is only logged.
            double id = command.getTransactionId().toDouble();
            if (id > 0) {
                XoDataArray* info = new XoDataArray;
                info->append("name", XoAmfValue(name.c_str()));
                info->append("answer", XoAmfValue(42));
                result(command, XoAmfValue(info, XoAmfValue::kObject), 0);
            }
        }
    }

    // The --answer line for a call of name, if any.
    const std::string* scriptedAnswer(const std::string& name) const {
        // The first match wins, so a later line with the same NAME is not used. The result points
        // into options.answers, not to a copy.
        for (const std::string& line : options.answers) {
            std::vector<std::string> words = peer::splitWords(line);
            if (!words.empty() && words[0] == name) return &line;
        }
        return nullptr;
    }

    // A command from NAME [--object=JSON] [ARG...]; false for an empty line.
    bool buildScripted(const std::string& line, XoCommand& command) {
        std::vector<std::string> words = peer::splitWords(line);
        if (words.empty()) return false;
        command.setName(words[0].c_str());
        XoAmfValue object;
        object.setNull();
        size_t i = 1;
        std::string error;
        // The object is recognised only as the second word; 9 is the length of "--object=".
        // Further back it would be read as an argument.
        if (i < words.size() && words[i].compare(0, 9, "--object=") == 0) {
            std::string_view view(words[i]);
            view.remove_prefix(9);
            // A parse failure is only logged; the command is still built and goes out.
            if (!peer::parseValue(view, object, error)) note("bad script: %s", error.c_str());
            ++i;
        }
        command.setCommandObject(object);
        // Joins the remaining words into one text again, because parseValues reads the whole
        // argument list from a single string.
        std::string rest;
        for (; i < words.size(); ++i) {
            rest += words[i];
            rest += ' ';
        }
        std::vector<XoAmfValue> args;
        if (!peer::parseValues(rest, args, error)) note("bad script: %s", error.c_str());
        for (const XoAmfValue& a : args)
            command.addArg(a);
        return true;
    }

    // The commands of --send, each as NAME [--object=JSON] [ARG...].
    void sendScripted() {
        // Starts afresh with each connect. A line without words is skipped before the increment,
        // so it uses up no id and the next command follows on without a gap.
        double transactionId = 0;
        for (const std::string& line : options.send) {
            XoCommand command;
            if (!buildScripted(line, command)) continue;
            command.setTransactionId(XoAmfValue(++transactionId));
            note("send %s", peer::splitWords(line)[0].c_str());
            queueCommand(command, 0);
        }
    }

    // Media follows once the start status is out; the stop status ends the media queue.
    void startPlay(uint32_t streamId) {
        // Stream Begin user control event: two bytes of event type 0, then the stream id
        // big-endian. Stream 1 gives 00 00 00 00 00 01.
        uint8_t begin[6] = {0,
                            0,
                            uint8_t(streamId >> 24),
                            uint8_t(streamId >> 16),
                            uint8_t(streamId >> 8),
                            uint8_t(streamId)};
        out.sendUserControl(begin, 6);
        // Kept because queueMedia runs later, from flush, where the play call is no longer at
        // hand.
        playStream = streamId;
        playStart = status("NetStream.Play.Start", "Playing.", streamId);
    }

    // Puts the whole stream in the queue at once. There is no pacing: tags leave as fast as the
    // socket takes them, and only their timestamps carry the timing. A play file that yields no
    // tags leads straight to the stop status.
    void queueMedia() {
        uint32_t streamId = playStream;
        std::vector<FlvTag> tags = options.play.empty() ? syntheticStream() : readFlv(options.play);
        for (const FlvTag& t : tags) {
            XoMessagePtr m(new XoMessage(uint32_t(t.data.size()), nullptr));
            m->append(t.data.data(), uint32_t(t.data.size()));
            m->setType(t.type);
            m->setTimestamp(t.timestamp);
            mediaQueue.push_back({zym::MessagePtr(m), streamId, t.timestamp});
        }
        // Goes on the media queue because commandQueue feeds another channel, where the status
        // could overtake the media still waiting.
        status("NetStream.Play.Stop", "Stopped.", streamId, &mediaQueue);
        note("queued %zu tags", tags.size());
    }

    int fd;
    const Options& options;
    // input and out must stay declared ahead of router, whose initializer uses both; members are
    // built in declaration order.
    XoInputStream input;
    XoChunkOutStream out;
    XoChunkEventRouter router;
    XoChunkChannel* commands;
    XoChunkChannel* media;
    std::deque<Queued> commandQueue;
    std::deque<Queued> mediaQueue;
    // Chunk bytes already produced by the output stream but not yet sent.
    std::vector<uint8_t> pending;
    FlvWriter recorder;
    std::ofstream dump;
    bool recording = false;
    // The start status still on its way out, compared by identity in flush; null when no play is
    // waiting.
    zym::MessagePtr playStart;
    uint32_t playStream = 0;
    unsigned messages = 0, audioCount = 0, videoCount = 0;
};

// Stops at the first unknown option and returns false, upon which main prints the usage and exits
// with 2.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the value, so the loop does not read it as an option. The next word is
        // taken whatever it looks like: "--log --json" logs to a file named --json. At the end of
        // the line it yields empty text and does not run past argv.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            o.port = std::atoi(value());
        else if (a == "--port-file")
            o.portFile = value();
        else if (a == "--flags")
            o.flags = static_cast<int>(std::strtol(value(), nullptr, 0));
        else if (a == "--strict")
            o.strict = true;
        else if (a == "--record")
            o.record = value();
        else if (a == "--play")
            o.play = value();
        else if (a == "--log")
            o.log = value();
        else if (a == "--connections")
            o.connections = std::atoi(value());
        else if (a == "--timeout")
            o.timeout = std::atoi(value());
        else if (a == "--dump")
            o.dump = value();
        else if (a == "--send")
            o.send.push_back(value());
        else if (a == "--json")
            o.json = true;
        else if (a == "--answer")
            o.answers.push_back(value());
        else if (a == "--concurrent")
            o.concurrent = true;
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: rtmp_test_server [--port N] [--port-file FILE] [--flags N] "
                             "[--strict] [--record FILE] [--play FILE] [--log FILE] "
                             "[--connections N] [--timeout SECONDS] [--dump FILE] "
                             "[--send COMMAND]... [--json] [--answer COMMAND]... "
                             "[--concurrent]\n");
        return 2;
    }
    if (!options.log.empty()) {
        // Append mode keeps earlier runs and puts lines from concurrent children at the end of the
        // file. If it cannot be opened, logging stays on stderr.
        logFile = std::fopen(options.log.c_str(), "a");
        if (!logFile) logFile = stderr;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
        std::perror("rtmp_test_server: bind");
        return 1;
    }
    // getsockname overwrites address with the bound one, which gives the real port when 0 was
    // asked for.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    if (!options.portFile.empty()) {
        // Written under another name and then renamed, so a process waiting for the port file does
        // not find it empty or half written. The socket already listens by then, so a reader can
        // connect at once.
        std::string temporary = options.portFile + ".tmp";
        FILE* f = std::fopen(temporary.c_str(), "w");
        if (f) {
            std::fprintf(f, "%d\n", port);
            std::fclose(f);
            std::rename(temporary.c_str(), options.portFile.c_str());
        }
    }
    std::printf("listening on 127.0.0.1:%d\n", port);
    // Stdout is block buffered on a pipe; without the flush a waiting parent would not see the
    // port.
    std::fflush(stdout);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout);
    // served grows only after a successful accept, so timeouts and failed accepts do not use up
    // the connection count.
    for (int served = 0; served < options.connections;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            note("timed out waiting for a connection");
            break;
        }
        pollfd p{listener, POLLIN, 0};
        // Waits for the time left but at most 200 ms: with 50 ms left it waits 50, with 30000 it
        // waits 200 and checks the deadline again.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        note("accepted connection %d", served + 1);
        ++served;
        if (options.concurrent) {
            // The child inherits the options and the absolute deadline, so it stops at the same
            // moment as the parent would.
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(listener);
                {
                    // The inner scope destroys the Connection before _Exit, which runs no
                    // destructors; otherwise dump bytes still buffered in the ofstream would be
                    // lost.
                    Connection connection(fd, options);
                    connection.run(deadline);
                }
                ::close(fd);
                // Ends the child here, so that it neither returns to the accept loop nor runs the
                // exit handlers inherited from the parent.
                std::_Exit(0);
            }
            // After a failed fork the parent just closes the socket, and the connection still
            // counts as served.
            if (child < 0) note("fork failed");
            ::close(fd);
            // Collects children that have already finished, without waiting for the others, so
            // they do not pile up as zombies.
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            continue;
        }
        {
            // Runs in this process until the connection ends; further clients wait in the listen
            // backlog meanwhile. The scope destroys the Connection before its socket is closed.
            Connection connection(fd, options);
            connection.run(deadline);
        }
        ::close(fd);
    }
    ::close(listener);
    // The children end with their peers or at the deadline.
    while (::wait(nullptr) > 0) {
    }
    return 0;
}
