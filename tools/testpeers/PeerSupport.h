#pragma once
// Shared parts of the test peers: JSON text of AMF values, a JSON-ish reader of values
// for scripts, one-line output shared between threads, and a blocking RTMP client
// connection over the project's chunk streams.

#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoMessage.h"
#include "net/XoChunkEventRouter.h"
#include "net/XoChunkInStream.h"
#include "net/XoChunkOutStream.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

// Containers nested deeper than this are written as null.
constexpr int kMaxJsonDepth = 32;

// A JSON string: quotes, backslash and control characters escaped, invalid UTF-8
// replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view text);
// A number as JSON: integers without a fraction, NaN and infinities as null.
void appendJsonNumber(std::string& out, double value);
// An AMF value: objects and ECMA arrays as objects, strict arrays as arrays, null and
// undefined as null, dates as {"date":ms}, byte arrays as {"bytes":"hex"}.
void appendJson(std::string& out, const XoAmfValue& value, int depth = 0);

// One received message as a JSON object: {"cmd":name,"txn":id,"stream":s,"type":t,
// "object":...,"args":[...]} for commands (no "txn" and "object" for data messages),
// {"media":type,"stream":s,"ts":t,"size":n} for other messages.
std::string messageJson(const XoMessagePtr& message);

// JSON-ish values in script text: JSON (objects, arrays, strings, numbers, true, false,
// null), undefined, and bare words as strings. parseValue reads one value from the front
// of text (after blanks) and advances it; false with error set on malformed input.
bool parseValue(std::string_view& text, XoAmfValue& out, std::string& error);
// Space-separated values; a run of KEY=VALUE words becomes one object (VALUE JSON-ish).
bool parseValues(std::string_view text, std::vector<XoAmfValue>& out, std::string& error);
// Splits a line at blanks outside quotes, braces and brackets.
std::vector<std::string> splitWords(std::string_view line);

// The member of an object or ECMA array (ignoring case), else an undefined value.
const XoAmfValue& member(const XoAmfValue& container, const char* name);

// Writes whole lines to stdout, flushed, one writer at a time.
void printLine(const std::string& line);
// {"event":name,"detail":detail} (no detail when empty) as one line.
void printEvent(const char* name, const std::string& detail = {});
// ASCII letters in lower case.
std::string lower(std::string text);

// One RTMP connection from the client side: plain handshake, then the chunk streams of
// the project (the input is told version 4 once the handshake is done by hand). Blocking
// socket; every wait is bounded by its caller's timeout.
class RtmpClient : private XoChunkEventListener {
public:
    RtmpClient();
    ~RtmpClient() override;
    RtmpClient(const RtmpClient&) = delete;
    RtmpClient& operator=(const RtmpClient&) = delete;

    // TCP connect and plain handshake within timeoutMs; false with error set.
    bool open(const std::string& host, int port, int timeoutMs, std::string& error);
    bool isOpen() const { return fd >= 0; }
    void close();
    int socket() const { return fd; }

    // Encodes and writes the command on the message stream; false when the write failed.
    bool send(XoCommand& command, uint32_t streamId);
    bool sendMessage(const XoMessagePtr& message, uint32_t streamId);

    // Waits up to timeoutMs for bytes and appends the complete messages that came.
    // False when the connection closed or broke (it is then closed).
    bool receive(int timeoutMs, std::vector<XoMessagePtr>& messages);
    // Reads what the socket holds without waiting; same results as receive.
    bool receiveReady(std::vector<XoMessagePtr>& messages) { return receive(0, messages); }

private:
    struct Queued {
        zym::MessagePtr message;
        uint32_t streamId;
    };
    // The chunk streams of one connection.
    struct Streams {
        explicit Streams(RtmpClient& owner);
        ~Streams();
        XoInputStream input;
        XoChunkOutStream out;
        XoChunkEventRouter router;
        XoChunkChannel* commands;
        std::deque<Queued> queue;
    };
    static uint32_t writeBytes(void* user, const uint8_t* data, uint32_t length, XoObject*,
                               uint32_t);
    static void nextMessage(zym::MessagePtr& message, void* user, int32_t, uint32_t& streamId,
                            uint32_t& timestamp);
    bool handshake(int timeoutMs, std::string& error);
    bool feed(const uint8_t* data, uint32_t length, std::vector<XoMessagePtr>& messages);
    bool flush();

    int fd = -1;
    std::unique_ptr<Streams> streams;
    std::vector<uint8_t> pending;
    std::vector<uint8_t> readBuffer;
};

} // namespace peer
