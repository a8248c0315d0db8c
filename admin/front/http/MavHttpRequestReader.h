#pragma once
#include "admin/front/http/XoAdminReqResp.h"
#include "core/XoBufferList.h"

#include <cstdint>
#include <string>
#include <string_view>

// The HTTP/1.0 and 1.1 request reader of the administration API: bytes in, request
// records out, no socket of its own. Requests follow each other on one connection
// (pipelining); each complete one (request line, headers, discarded body) goes to the
// sink. Everything is bounded: lines by the line limit, headers by count, bodies by size.
// What a proxy in front could read otherwise is malformed: a second Host header, a second
// Content-Length of another value, a header line continued by obs-fold (a line beginning
// with a blank).
class MavHttpRequestReader {
public:
    class Sink {
    public:
        virtual ~Sink() = default;
        // False while the sink holds as many requests as it takes: reading pauses before
        // the next request line, its bytes stay buffered.
        virtual bool canTakeRequest() = 0;
        // A complete request. What it throws (WebAdminDisabled, any failure) ends the
        // reading with kError.
        virtual void onRequest(const XoAdminReqRespPtr& request) = 0;
        // An HTTP/1.1 request asked for "100 Continue" before its body.
        virtual void onExpectContinue(const XoAdminReqRespPtr& request) = 0;
    };

    enum class Status {
        kWaiting, // every complete request was taken; more bytes are needed
        kPaused,  // the sink takes no more requests now; bytes wait in the buffer
        kClosed,  // a request without keep-alive was the last one; later bytes are dropped
        kError,   // malformed request (or WebAdminDisabled): close without a response, but
                  // see getOversizeStatus
    };

    static constexpr uint32_t kLineLimit = 1024;
    static constexpr int32_t kMaxHeaderLines = 100;
    // Larger declared bodies close the connection (the body is never used).
    static constexpr int64_t kMaxBodyBytes = 16 << 20;

    explicit MavHttpRequestReader(Sink& sink) : sink(sink), input(kLineLimit) {}

    // Queues the received window and reads what it completes.
    Status feed(const XoBuffer& window);
    // Reads from what is buffered (after a pause).
    Status resume();
    bool hasInput() const { return !input.isEmpty(); }
    // After kError: the status that answers it when the request line (414) or the headers
    // (431: a line or their count) passed the reader's limits; 0 for any other error.
    int32_t getOversizeStatus() const { return oversizeStatus; }
    int64_t getBufferedBytes() const { return input.getByteCount(); }

    // In-place URL decoding of one query or path field: '+' is a blank, "%hh" a byte
    // (strtol base 16 on the two characters), a decoded 0 ends the text. False for an
    // empty text or a '%' without two characters after it.
    static bool urlDecode(std::string& text);
    // Path and query arguments of a request target into the record; throws
    // WebAdminReadError for a missing or undecodable path.
    static void parseTarget(std::string_view target, XoAdminReqResp& request);

private:
    enum class Stage { kRequestLine, kHeaders, kBody };

    Status run();
    // True when a request line was read; false when more bytes are needed or an empty
    // line was skipped (skipped is set then).
    bool readRequestLine(bool& skipped);
    bool readHeaders();
    bool skipBody();
    void onHeader(std::string_view line);

    Sink& sink;
    XoBufferList input;
    Stage stage = Stage::kRequestLine;
    int64_t bodyRemaining = 0;
    int32_t headerLines = 0;
    // Headers of the current request that may come only once (Content-Length again only
    // with the same value).
    bool hostSeen = false;
    bool lengthSeen = false;
    bool closed = false;
    bool failed = false;
    int32_t oversizeStatus = 0;
    XoAdminReqRespPtr current;
};
