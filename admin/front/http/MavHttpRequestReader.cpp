/*
 * Cuts a byte stream into HTTP requests, fills a request object from each and hands it to the sink
 * once its body has been skipped. New input is appended and then run through the stages request
 * line, headers and body; the stage, the current request and the remaining body length are
 * members, so a request may arrive in pieces of any size. The sink can hold back the next request,
 * in which case the bytes stay buffered until resume. Parse errors are thrown and become an error
 * status in one place, after which nothing more is parsed.
 */
#include "admin/front/http/MavHttpRequestReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <strings.h>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The lengths are compared first, so a mere prefix doesn't match and the comparison stays inside
// the view, which has no terminating 0.
bool equalsIgnoreCase(std::string_view a, const char* b) {
    size_t n = std::strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// The next word of text at runs of blanks; empty at the end.
std::string_view nextWord(std::string_view& text) {
    // The word is also cut off the caller's view: "GET /a HTTP/1.1" gives "GET" and leaves " /a
    // HTTP/1.1" for the next call.
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    size_t j = i;
    while (j < text.size() && !isBlank(text[j]))
        ++j;
    std::string_view word = text.substr(i, j - i);
    text.remove_prefix(j);
    return word;
}

// Only ASCII letters change, whatever the locale; bytes of UTF-8 sequences stay as they are.
void lowerCase(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The line's text up to its first 0 byte (the reader writes one where the CR stood).
std::string_view lineText(const XoBuffer& line) {
    const char* p = reinterpret_cast<const char*>(line.readPtr());
    return std::string_view(p, p ? strnlen(p, line.size()) : 0);
}

} // namespace

// Decodes in place, which works because the write position never passes the read position: "a+%41"
// becomes "a A". Empty text and an escape cut short, such as "a%4", give false, and text may then
// be half decoded, so callers reject, skip or clear it.
bool MavHttpRequestReader::urlDecode(std::string& text) {
    if (text.empty()) return false;
    size_t out = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            if (text.size() - i < 3) return false;
            char digits[3] = {text[i + 1], text[i + 2], 0};
            // Two characters that are no hex digits give 0, which ends the text below just as
            // "%00" does.
            c = static_cast<char>(std::strtol(digits, nullptr, 16) & 0xFF);
            i += 2;
        }
        if (c == 0) break;
        text[out++] = c;
    }
    text.resize(out);
    return true;
}

// "/Admin/Ping?AUser=Bob&x" gives the path "/admin/ping" and the arguments auser = "Bob" and x =
// "". Path and names are lower-cased, values keep their case.
void MavHttpRequestReader::parseTarget(std::string_view target, XoAdminReqResp& request) {
    size_t i = 0;
    while (i < target.size() && target[i] == '?')
        ++i;
    size_t end = target.find('?', i);
    std::string path(target.substr(i, end == std::string_view::npos ? end : end - i));
    if (!urlDecode(path)) throw WebAdminReadError();
    lowerCase(path);
    request.path = std::move(path);
    if (end == std::string_view::npos) return;
    std::string_view rest = target.substr(end + 1);
    while (!rest.empty()) {
        // Pairs are split before they are decoded, so an escaped "&" or "=" stays part of its name
        // or value.
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
        // Leading "=" signs are dropped, and a pair made up only of them is skipped. The next "="
        // separates, so "a=b=c" gives the value "b=c".
        while (!pair.empty() && pair.front() == '=')
            pair.remove_prefix(1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string name(pair.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // A name that does not decode is dropped; a value that does not decode is empty.
        if (!urlDecode(name)) continue;
        if (!urlDecode(value)) value.clear();
        lowerCase(name);
        // A repeated name overwrites the earlier value, also when the two differ only in case.
        request.args[std::move(name)] = std::move(value);
    }
}

MavHttpRequestReader::Status MavHttpRequestReader::feed(const XoBuffer& window) {
    // Bytes that arrive after the last request or after an error are not even buffered.
    if (closed || failed) return closed ? Status::kClosed : Status::kError;
    input.append(window);
    return run();
}

MavHttpRequestReader::Status MavHttpRequestReader::resume() {
    if (closed || failed) return closed ? Status::kClosed : Status::kError;
    return run();
}

MavHttpRequestReader::Status MavHttpRequestReader::run() {
    try {
        for (;;) {
            if (stage == Stage::kRequestLine) {
                if (input.isEmpty()) return Status::kWaiting;
                // Asked before a request line is taken from the input, so a pause falls between
                // two requests and loses nothing.
                if (!sink.canTakeRequest()) return Status::kPaused;
                bool skipped = false;
                if (!readRequestLine(skipped)) {
                    if (skipped) continue; // a stray CR LF between requests
                    return Status::kWaiting;
                }
                stage = Stage::kHeaders;
                headerLines = 0;
            }
            if (stage == Stage::kHeaders) {
                if (!readHeaders()) return Status::kWaiting;
                stage = Stage::kBody;
            }
            if (!skipBody()) return Status::kWaiting;
            // The reader is back in its state between requests before the sink runs, and no longer
            // holds the request it passes on.
            XoAdminReqRespPtr request = std::move(current);
            current = nullptr;
            stage = Stage::kRequestLine;
            if (!request->keepAlive) closed = true;
            sink.onRequest(request);
            if (closed) {
                // Requests pipelined behind the last one are thrown away unread.
                input.clear();
                return Status::kClosed;
            }
        }
    } catch (const XoThrowable&) {
        // Malformed input, an administrator without HTTP access, or a failure while the
        // request was handled: the connection goes.
    } catch (const std::exception&) {
    }
    // Both handlers end up here. oversizeStatus keeps its value, which tells a request past the
    // limits from other errors.
    failed = true;
    input.clear();
    current = nullptr;
    return Status::kError;
}

// False has two meanings: with skipped set an empty line was consumed and the caller goes on at
// once, otherwise the line isn't complete yet. The per-request body and duplicate checks start
// afresh here.
bool MavHttpRequestReader::readRequestLine(bool& skipped) {
    bodyRemaining = 0;
    hostSeen = false;
    lengthSeen = false;
    XoBuffer line;
    int got = input.readLine(line);
    if (got == XoBufferList::kLineTooLong) {
        oversizeStatus = 414;
        throw WebAdminReadError();
    }
    if (got != XoBufferList::kLine) return false;
    std::string_view text = lineText(line);
    if (text.empty()) {
        skipped = true;
        return false;
    }
    current = XoAdminReqRespPtr(new XoAdminReqResp);
    std::string_view method = nextWord(text);
    if (method != "GET" && method != "POST") throw WebAdminReadError();
    if (text.find("/crossdomain.xml") != std::string_view::npos) current->crossDomain = true;
    std::string_view target = nextWord(text);
    if (target.empty()) throw WebAdminReadError();
    parseTarget(target, *current);
    std::string_view version = nextWord(text);
    // The version sets only the default for keepAlive; a Connection header read later can change
    // it.
    if (version == "HTTP/1.0") {
        current->httpVersion = 0;
        current->keepAlive = false;
    } else if (version == "HTTP/1.1") {
        current->httpVersion = 1;
        current->keepAlive = true;
    } else {
        throw WebAdminReadError();
    }
    return true;
}

// True once the blank line is reached. After false the next call goes on with the following line;
// headerLines is a member, so the limit holds across calls.
bool MavHttpRequestReader::readHeaders() {
    for (;;) {
        XoBuffer line;
        int got = input.readLine(line);
        if (got == XoBufferList::kLineTooLong) {
            oversizeStatus = 431;
            throw WebAdminReadError();
        }
        if (got != XoBufferList::kLine) return false;
        std::string_view text = lineText(line);
        if (text.empty()) return true;
        // Exactly kMaxHeaderLines lines pass; the next one is refused.
        if (++headerLines > kMaxHeaderLines) {
            oversizeStatus = 431;
            throw WebAdminReadError();
        }
        onHeader(text);
    }
}

// The line must not be empty, since its first character is read; readHeaders ends at an empty line
// before calling this.
void MavHttpRequestReader::onHeader(std::string_view line) {
    // obs-fold: the continuation of the line before, or a header of its own, depending on
    // the reader.
    if (isBlank(line.front())) throw WebAdminReadError();
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    bool hasValue = colon != std::string_view::npos;
    std::string_view value;
    if (hasValue) {
        value = line.substr(colon + 1);
        while (!value.empty() && isBlank(value.front()))
            value.remove_prefix(1);
        while (!value.empty() && isBlank(value.back()))
            value.remove_suffix(1);
    }
    enum { kOther, kLength, kConnection, kExpect, kType, kHost } which = kOther;
    if (equalsIgnoreCase(name, "Content-Length"))
        which = kLength;
    else if (equalsIgnoreCase(name, "Connection"))
        which = kConnection;
    else if (equalsIgnoreCase(name, "Expect"))
        which = kExpect;
    else if (equalsIgnoreCase(name, "Content-Type"))
        which = kType;
    else if (equalsIgnoreCase(name, "Host"))
        which = kHost;
    if (which == kOther) return;
    if (!hasValue) throw WebAdminReadError();
    switch (which) {
    case kLength: {
        // atol's reading, with an overflow refused rather than wrapped.
        std::string digits(value);
        // strtoll sets errno only on failure, so an older value has to be cleared first.
        errno = 0;
        long long n = std::strtoll(digits.c_str(), nullptr, 10);
        if (errno == ERANGE || n < 0 || n > kMaxBodyBytes) throw WebAdminReadError();
        // A repeated length is accepted if it is the same. bodyRemaining still holds the first
        // value, as the body isn't touched before the headers end.
        if (lengthSeen && n != bodyRemaining) throw WebAdminReadError();
        lengthSeen = true;
        bodyRemaining = n;
        break;
    }
    case kConnection:
        if (equalsIgnoreCase(value, "Keep-Alive"))
            current->keepAlive = true;
        else if (equalsIgnoreCase(value, "Close"))
            current->keepAlive = false;
        break;
    case kExpect:
        if (!equalsIgnoreCase(value, "100-Continue")) throw WebAdminReadError();
        current->expectContinue = true;
        // The sink gets the request while its body is still to come; an HTTP/1.0 request is only
        // marked.
        if (current->httpVersion == 1) sink.onExpectContinue(current);
        break;
    case kType:
        current->contentType.assign(value);
        break;
    case kHost:
        // The host picks the virtual host, and so the accounts of the login.
        if (hostSeen) throw WebAdminReadError();
        hostSeen = true;
        current->host = XoString(std::string(value).c_str());
        break;
    default:
        break;
    }
}

// Body bytes are taken off and discarded. With a length of 10 and 4 bytes present, 6 remain and
// false is returned; the next input goes on from there.
bool MavHttpRequestReader::skipBody() {
    while (bodyRemaining > 0 && !input.isEmpty()) {
        XoBuffer bytes;
        // takeBytes counts in 32 bits, so a larger remainder is taken in several rounds.
        uint32_t max =
            bodyRemaining > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(bodyRemaining);
        uint32_t n = input.takeBytes(bytes, max);
        if (n == 0) break;
        bodyRemaining -= n;
    }
    return bodyRemaining <= 0;
}
