/*
 * Turns command text into AMF values, prints messages and events as JSON lines, and runs a
 * blocking RTMP client over one TCP socket. Typed text goes through splitWords and parseValues to
 * parseAt; in the other direction messageJson decodes a message and appendJson walks its values.
 * In the client, outgoing messages wait in a queue, the output stream pulls them through
 * nextMessage, writeBytes collects the chunk bytes in pending, and flush sends them. Incoming
 * bytes go from receive to feed, which collects complete messages and flushes replies. open must
 * succeed before send or receive can, and a failed transfer closes the socket.
 */
#include "tools/testpeers/PeerSupport.h"

#include "core/Message.h"
#include "core/XoDataArray.h"
#include "core/XoException.h"
#include "core/XoThrowable.h"
#include "net/XoCrypto.h"
#include "net/XoHandshake.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace peer {

namespace {

// Length of the UTF-8 sequence at text[i] when it is valid, else 0.
size_t utf8Length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n = 0;
    uint32_t cp = 0;
    // Lead bytes C0 and C1 are left out because they could only start overlong forms of values
    // below 0x80.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, and this check keeps the loop
    // below from reading past it.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The lead byte alone does not rule out every bad form. E0 80 80 has the right shape but gives
    // 0, which is below 0x800 and so overlong; ED A0 80 gives the surrogate D800; F4 90 80 80
    // gives 0x110000, past the last code point.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Writes any cp it is given without a check, so the caller must keep surrogates and values above
// 0x10FFFF out. Example: 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skipBlanks(std::string_view& text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
}

XoAmfValue newContainer(uint8_t type) {
    return XoAmfValue(new XoDataArray, type);
}

// Declared early because parseContainer and parseAt call each other.
bool parseAt(std::string_view& text, XoAmfValue& out, std::string& error, int depth, bool topLevel);

// Expects text to start at the opening quote, which may be single or double; the same character
// must close the string. On success text stands just after the closing quote. On failure it has
// been partly consumed, so the caller cannot retry from it.
bool parseString(std::string_view& text, XoAmfValue& out, std::string& error) {
    const char quote = text.front();
    text.remove_prefix(1);
    std::string value;
    while (!text.empty() && text.front() != quote) {
        char c = text.front();
        text.remove_prefix(1);
        if (c != '\\') {
            value += c;
            continue;
        }
        // A backslash as the very last character leaves text empty, so the check after the loop
        // reports an unterminated string.
        if (text.empty()) break;
        c = text.front();
        text.remove_prefix(1);
        switch (c) {
        case 'b':
            value += '\b';
            break;
        case 'f':
            value += '\f';
            break;
        case 'n':
            value += '\n';
            break;
        case 'r':
            value += '\r';
            break;
        case 't':
            value += '\t';
            break;
        case 'u': {
            // Reads the four digits of an escape from a terminated copy, since strtoul needs a
            // terminator and text has none. The characters are consumed only on success.
            auto hex4 = [&](uint32_t& cp) {
                if (text.size() < 4) return false;
                char digits[5] = {text[0], text[1], text[2], text[3], 0};
                char* end = nullptr;
                cp = static_cast<uint32_t>(std::strtoul(digits, &end, 16));
                if (end != digits + 4) return false;
                text.remove_prefix(4);
                return true;
            };
            uint32_t cp = 0;
            if (!hex4(cp)) {
                error = "bad \\u escape";
                return false;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF && text.size() >= 6 && text[0] == '\\' &&
                text[1] == 'u') {
                text.remove_prefix(2);
                uint32_t low = 0;
                if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                    error = "bad surrogate pair";
                    return false;
                }
                // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                // A lone surrogate has no valid UTF-8 form, so the replacement character stands in
                // for it.
                cp = 0xFFFD;
            }
            appendUtf8(value, cp);
            break;
        }
        default:
            // Any other escaped character stands for itself, which covers quotes, the backslash
            // and the slash.
            value += c;
            break;
        }
    }
    if (text.empty()) {
        error = "unterminated string";
        return false;
    }
    text.remove_prefix(1);
    out.setString(value);
    return true;
}

// Objects {key: value, ...} (keys quoted or bare) and arrays [value, ...].
bool parseContainer(std::string_view& text, XoAmfValue& out, std::string& error, int depth) {
    const bool isObject = text.front() == '{';
    const char close = isObject ? '}' : ']';
    text.remove_prefix(1);
    // The container is put into out before its entries are read, so after a failure out holds the
    // entries parsed so far and should not be used.
    out = newContainer(isObject ? XoAmfValue::kObject : XoAmfValue::kStrictArray);
    XoDataArray* array = out.getDataArray();
    skipBlanks(text);
    if (!text.empty() && text.front() == close) {
        text.remove_prefix(1);
        return true;
    }
    for (;;) {
        std::string key;
        if (isObject) {
            skipBlanks(text);
            // Leaves the loop for the "unterminated container" error at the end, as does the same
            // check after a value.
            if (text.empty()) break;
            if (text.front() == '"' || text.front() == '\'') {
                XoAmfValue k;
                if (!parseString(text, k, error)) return false;
                key = std::string(k.getText());
            } else {
                // A bare key runs up to a colon or a blank, so any other character, even a comma
                // or a bracket, becomes part of it.
                while (!text.empty() && text.front() != ':' && !isBlank(text.front())) {
                    key += text.front();
                    text.remove_prefix(1);
                }
            }
            skipBlanks(text);
            if (text.empty() || text.front() != ':') {
                error = "expected ':' after a key";
                return false;
            }
            text.remove_prefix(1);
        }
        XoAmfValue value;
        if (!parseAt(text, value, error, depth + 1, false)) return false;
        // Array entries are appended under an empty name; only object entries carry a key.
        array->append(key.c_str(), std::move(value));
        skipBlanks(text);
        if (text.empty()) break;
        if (text.front() == ',') {
            text.remove_prefix(1);
            continue;
        }
        if (text.front() == close) {
            text.remove_prefix(1);
            return true;
        }
        error = "expected ',' or a closing bracket";
        return false;
    }
    error = "unterminated container";
    return false;
}

bool parseAt(std::string_view& text, XoAmfValue& out, std::string& error, int depth,
             bool topLevel) {
    skipBlanks(text);
    if (text.empty()) {
        error = "missing value";
        return false;
    }
    // Bounds the recursion through parseContainer. The outermost value has depth 0, and a value at
    // exactly kMaxJsonDepth is still accepted.
    if (depth > kMaxJsonDepth) {
        error = "nested too deeply";
        return false;
    }
    const char c = text.front();
    if (c == '"' || c == '\'') return parseString(text, out, error);
    if (c == '{' || c == '[') return parseContainer(text, out, error, depth);
    // A word: up to a blank, or inside a container also up to a delimiter.
    size_t n = 0;
    // At top level a,b is one word, while inside [a,b] the comma ends the first word and the
    // bracket ends the second.
    while (n < text.size() && !isBlank(text[n]) &&
           (topLevel || (text[n] != ',' && text[n] != '}' && text[n] != ']')))
        ++n;
    std::string word(text.substr(0, n));
    text.remove_prefix(n);
    if (word == "true" || word == "false") {
        out.setBool(word == "true");
    } else if (word == "null") {
        out.setNull();
    } else if (word == "undefined") {
        out.clear();
    } else {
        char* end = nullptr;
        const double number = std::strtod(word.c_str(), &end);
        // strtod alone would also take words such as nan and inf, so the first and last characters
        // are checked too. 1e3, -2 and 5. become numbers, while -inf and 12ab stay strings. The
        // empty test comes first because back() needs a character.
        const bool numeric =
            !word.empty() && end == word.c_str() + word.size() &&
            (std::isdigit(static_cast<unsigned char>(word.back())) || word.back() == '.') &&
            (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' ||
             word[0] == '+' || word[0] == '.');
        if (numeric)
            out.setNumber(number);
        else
            out.setString(word);
    }
    return true;
}

// KEY=VALUE with a plain key.
bool isKeyValue(const std::string& word, size_t& equals) {
    equals = word.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    for (size_t i = 0; i < equals; ++i) {
        const char c = word[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.' &&
            c != '@')
            return false;
    }
    return true;
}

// A local static is built on first use, in a thread-safe way, so printing works even during the
// start-up of other static objects.
std::mutex& outputLock() {
    static std::mutex lock;
    return lock;
}

void hexByte(std::string& out, uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 15];
}

} // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8Length(text, i);
        // Each invalid byte is replaced on its own and the scan moves on by one, so a broken
        // sequence never swallows the valid text after it and the output stays valid UTF-8.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text.data() + i, n);
            i += n;
            continue;
        }
        ++i;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                hexByte(out, c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void appendJsonNumber(std::string& out, double value) {
    char text[40];
    // JSON has no form for NaN or the infinities.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Below 2^53 a whole number is exact in a double and fits a long long, so 3.0 prints as 3 and
    // large ids get no exponent. Other values get 17 significant digits, enough to read the same
    // double back: 0.1 prints as 0.10000000000000001.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    else
        std::snprintf(text, sizeof text, "%.17g", value);
    out += text;
}

void appendJson(std::string& out, const XoAmfValue& value, int depth) {
    switch (value.getType()) {
    case XoAmfValue::kNumber:
        appendJsonNumber(out, value.toDouble());
        return;
    case XoAmfValue::kBoolean:
        out += value.getBool() ? "true" : "false";
        return;
    case XoAmfValue::kString:
    case XoAmfValue::kXml:
        appendJsonString(out, value.getText());
        return;
    case XoAmfValue::kDate:
        // Dates and byte arrays are wrapped in a one-member object so that a reader can tell them
        // from plain numbers and strings.
        out += "{\"date\":";
        appendJsonNumber(out, value.getDate());
        out += '}';
        return;
    case XoAmfValue::kInt64: {
        char text[32];
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.toInt64()));
        out += text;
        return;
    }
    case XoAmfValue::kByteArray: {
        out += "{\"bytes\":\"";
        for (char b : value.getBytes())
            hexByte(out, static_cast<uint8_t>(b));
        out += "\"}";
        return;
    }
    default:
        break;
    }
    const XoDataArray* array = value.getDataArray();
    // Null, undefined and other values without an array end here. The depth test bounds the
    // recursion, so a container nested at kMaxJsonDepth prints as null instead of its contents.
    if (!array || depth >= kMaxJsonDepth) {
        out += "null";
        return;
    }
    bool asArray = value.getType() == XoAmfValue::kStrictArray;
    if (!asArray) {
        // The reader keeps a strict array as an ECMA array of the default kind named by
        // index; a container of unnamed entries is a list too.
        bool unnamed = array->count() > 0;
        bool indexed =
            value.getType() == XoAmfValue::kEcmaArray && array->getKind() == XoDataArray::kDefault;
        // Both flags must hold for every entry, so the loop stops once both are false. Names 0, 1,
        // 2 in that order print as a list; 0, 2 print as an object. With no entries the loop does
        // not run: an empty default ECMA array prints as [] and an empty object as {}.
        for (int i = 0; i < array->count() && (unnamed || indexed); ++i) {
            const XoUtf8String& name = array->getName(static_cast<unsigned>(i));
            unnamed = unnamed && name.length() == 0;
            indexed = indexed && std::to_string(i) == name.c_str();
        }
        asArray = unnamed || indexed;
    }
    out += asArray ? '[' : '{';
    for (int i = 0; i < array->count(); ++i) {
        if (i) out += ',';
        if (!asArray) {
            const XoUtf8String& name = array->getName(static_cast<unsigned>(i));
            appendJsonString(out, std::string_view(name.c_str(), size_t(name.length())));
            out += ':';
        }
        appendJson(out, array->getValue(static_cast<unsigned>(i)), depth + 1);
    }
    out += asArray ? ']' : '}';
}

std::string messageJson(const XoMessagePtr& message) {
    std::string out;
    // Clears bits 0x80 and 0x20 before the type is compared and printed, so 0x34 is treated as
    // 0x14, which is 20.
    const uint8_t type = message->getType() & 0x5F;
    char number[64];
    const bool command = type == zym::Message::kAmf0Command || type == zym::Message::kAmf3Command;
    const bool data = type == zym::Message::kAmf0Data || type == 15;
    if (!command && !data) {
        std::snprintf(number, sizeof number, "{\"media\":%u,\"stream\":%u,\"ts\":%u,\"size\":%u}",
                      unsigned(type), unsigned(message->getStreamId()),
                      unsigned(message->getTimestamp()), unsigned(message->getLength()));
        return number;
    }
    // Decoding may throw after part of the line has been built. The handler assigns to out instead
    // of appending, so the half-written JSON is dropped and the caller still gets one complete
    // object.
    try {
        XoCommand decoded(zym::SingleMessagePtr(message), false);
        out += "{\"cmd\":";
        appendJson(out, decoded.getName());
        if (command) {
            out += ",\"txn\":";
            appendJson(out, decoded.getTransactionId());
        }
        std::snprintf(number, sizeof number, ",\"stream\":%u,\"type\":%u",
                      unsigned(message->getStreamId()), unsigned(type));
        out += number;
        if (command) {
            out += ",\"object\":";
            appendJson(out, decoded.getCommandObject());
        }
        out += ",\"args\":[";
        for (int i = 0; i < decoded.getArgCount(); ++i) {
            if (i) out += ',';
            appendJson(out, decoded.getArg(i));
        }
        out += "]}";
    } catch (const XoThrowable&) {
        std::snprintf(number, sizeof number, "{\"undecodable\":%u,\"stream\":%u,\"size\":%u}",
                      unsigned(type), unsigned(message->getStreamId()),
                      unsigned(message->getLength()));
        out = number;
    }
    return out;
}

// Reads one value and leaves the rest of text to the caller, unlike parseValues, which rejects
// text left over after a plain value.
bool parseValue(std::string_view& text, XoAmfValue& out, std::string& error) {
    return parseAt(text, out, error, 0, true);
}

// Splits at blanks that lie outside quotes and brackets, and keeps the quotes and brackets in the
// words because parseAt needs them to choose the type. The line play "a b" {x: 1} gives three
// words: play, "a b" and {x: 1}. An unclosed quote or bracket makes the rest of the line one word,
// and the parser then reports it.
std::vector<std::string> splitWords(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    int nesting = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            word += c;
            // The character after a backslash is taken along, so an escaped double quote does not
            // end the quoted part.
            if (c == '\\' && quote == '"' && i + 1 < line.size())
                word += line[++i];
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (isBlank(c) && nesting == 0) {
            if (inWord) words.push_back(std::move(word));
            // The word has just been moved from, so it is cleared to give it a known empty state.
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        word += c;
        // A quote may open in the middle of a word, which keeps name="a b" together. Both bracket
        // kinds share one counter; matching them is left to parseContainer. A stray closing
        // bracket does not take the counter below zero.
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '{' || c == '[')
            ++nesting;
        else if ((c == '}' || c == ']') && nesting > 0)
            --nesting;
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

// A run of KEY=VALUE words is gathered into one object, and every other word is a value of its
// own. The text connect app=live n=1 x gives "connect", {app: "live", n: 1} and "x". On failure
// out keeps the values added before the bad word.
bool parseValues(std::string_view text, std::vector<XoAmfValue>& out, std::string& error) {
    XoDataArray* pairs = nullptr;
    for (const std::string& word : splitWords(text)) {
        size_t equals = 0;
        if (isKeyValue(word, equals)) {
            if (!pairs) {
                out.push_back(newContainer(XoAmfValue::kObject));
                // Points into the last element of out. It is used only while that object stays
                // last: a plain word resets it before anything else is pushed.
                pairs = out.back().getDataArray();
            }
            std::string_view rest(word);
            rest.remove_prefix(equals + 1);
            XoAmfValue value;
            // parseAt reports an empty text as a missing value, so KEY= is handled here and means
            // the empty string.
            if (rest.empty()) {
                value.setString("");
            } else if (!parseAt(rest, value, error, 0, true)) {
                return false;
            }
            pairs->append(word.substr(0, equals).c_str(), std::move(value));
            continue;
        }
        // Ends the run of pairs; a later KEY=VALUE starts a new object.
        pairs = nullptr;
        std::string_view rest(word);
        XoAmfValue value;
        if (!parseAt(rest, value, error, 0, true)) return false;
        skipBlanks(rest);
        // Catches words such as "a"b, where the quoted string ends before the word does.
        if (!rest.empty()) {
            error = "unexpected text after a value: " + std::string(rest);
            return false;
        }
        out.push_back(std::move(value));
    }
    return true;
}

// Returns a reference, so the container must outlive its use. The shared undefined value is static
// for the same reason, and lets lookups be chained through values that are not containers.
const XoAmfValue& member(const XoAmfValue& container, const char* name) {
    static const XoAmfValue undefined;
    const XoDataArray* array = container.getDataArray();
    return array ? array->getValue(name) : undefined;
}

// The lock covers text, newline and flush together, so lines from several threads do not mix, and
// a program reading through a pipe sees each line at once.
void printLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(outputLock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printEvent(const char* name, const std::string& detail) {
    std::string line = "{\"event\":";
    appendJsonString(line, name);
    if (!detail.empty()) {
        line += ",\"detail\":";
        appendJsonString(line, detail);
    }
    line += '}';
    printLine(line);
}

std::string lower(std::string text) {
    // tolower is undefined for negative values, which a plain char may hold for bytes above 0x7F,
    // hence the cast.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---- RtmpClient ----

RtmpClient::Streams::Streams(RtmpClient& owner)
    : out(0), router(input.getChunkInput(), out, &owner), commands(new XoChunkChannel) {
    // The output stream does not touch the socket: writeBytes only appends to pending, and
    // nextMessage feeds the command channel from the queue whenever the stream asks for more.
    out.setWriter(&RtmpClient::writeBytes, &owner);
    commands->setSource(&RtmpClient::nextMessage, &queue);
    out.addChannel(commands, 10, 2);
}

RtmpClient::Streams::~Streams() {
    // The stream destroys closed channels with itself.
    out.closeChannel(commands);
}

RtmpClient::RtmpClient() {
    readBuffer.resize(65536);
}

RtmpClient::~RtmpClient() {
    close();
}

// May be called repeatedly. With fd at -1, flush, sendMessage and receive return false until open
// succeeds again.
void RtmpClient::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

uint32_t RtmpClient::writeBytes(void* user, const uint8_t* data, uint32_t length, XoObject*,
                                uint32_t) {
    auto* self = static_cast<RtmpClient*>(user);
    // Accepts all bytes every time, so the stream never sees a short write; partial sends are
    // dealt with in flush.
    self->pending.insert(self->pending.end(), data, data + length);
    return length;
}

void RtmpClient::nextMessage(zym::MessagePtr& message, void* user, int32_t, uint32_t& streamId,
                             uint32_t& timestamp) {
    auto* queue = static_cast<std::deque<Queued>*>(user);
    // Leaving message untouched tells the caller that nothing is waiting.
    if (queue->empty()) return;
    message = queue->front().message;
    streamId = queue->front().streamId;
    timestamp = 0;
    queue->pop_front();
}

bool RtmpClient::open(const std::string& host, int port, int timeoutMs, std::string& error) {
    close();
    // Each connection gets new streams, so chunk state and messages still queued from an earlier
    // one do not leak into it.
    streams = std::make_unique<Streams>(*this);
    pending.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (status != 0 || !list) {
        error = "cannot resolve " + host;
        return false;
    }
    // Set in advance for the case that every address fails. It stays in place on success too, so
    // error has meaning only when open returns false.
    error = "cannot connect to " + host + ":" + service;
    // Tries the addresses in order until one connects. The timeout applies to each attempt and
    // then again to the handshake, so two silent addresses with 1000 ms take about two seconds.
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        int s =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        int r = ::connect(s, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int soError = 0;
            socklen_t length = sizeof soError;
            // A socket also becomes writable when the connection attempt fails, so SO_ERROR
            // decides. On a timeout r stays nonzero and the next address is tried.
            if (::poll(&p, 1, timeoutMs) == 1 &&
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError == 0)
                r = 0;
        }
        if (r != 0) {
            ::close(s);
            continue;
        }
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The socket blocks again from here on. This limit makes a send to a peer that has stopped
        // reading fail after five seconds instead of hanging, and flush then closes the
        // connection.
        timeval limit{5, 0};
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        fd = s;
    }
    ::freeaddrinfo(list);
    if (fd < 0) return false;
    if (!handshake(timeoutMs, error)) {
        close();
        return false;
    }
    return true;
}

bool RtmpClient::handshake(int timeoutMs, std::string& error) {
    // C0 and C1: version 3, time 0, zero, random bytes (no digest: the plain handshake).
    std::vector<uint8_t> hello(1 + kXoHandshakeBlockSize, 0);
    hello[0] = 3;
    // The random part starts at 9: one version byte, four bytes of time and four of zero come
    // before it.
    xoRandomBytes(hello.data() + 9, kXoHandshakeBlockSize - 8);
    pending = hello;
    if (!flush()) {
        error = "handshake: send failed";
        return false;
    }
    // S0, S1 and S2; any further bytes are the first chunks.
    constexpr size_t kReply = 1 + 2 * kXoHandshakeBlockSize;
    std::vector<uint8_t> reply;
    // One deadline covers the whole reply, and the wait is recomputed before each poll, so a peer
    // that sends a byte at a time cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (reply.size() < kReply) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            error = "handshake: timed out";
            return false;
        }
        ssize_t n = ::recv(fd, readBuffer.data(), readBuffer.size(), 0);
        if (n <= 0) {
            error = "handshake: closed by peer";
            return false;
        }
        reply.insert(reply.end(), readBuffer.begin(), readBuffer.begin() + n);
    }
    if (reply[0] != 3) {
        error = "handshake: version " + std::to_string(reply[0]);
        return false;
    }
    // C2 echoes S1.
    pending.assign(reply.begin() + 1, reply.begin() + 1 + kXoHandshakeBlockSize);
    if (!flush()) {
        error = "handshake: send failed";
        return false;
    }
    // The chunk input skips its own handshake for version 4.
    std::vector<uint8_t> first{4};
    // One recv may return more than the reply. With 20 bytes past S2, first holds 21: the version
    // byte and those 20. Dropping them would lose the start of the chunk stream.
    first.insert(first.end(), reply.begin() + kReply, reply.end());
    std::vector<XoMessagePtr> early;
    // No command has been sent yet, so a complete message at this point counts as an error.
    if (!feed(first.data(), static_cast<uint32_t>(first.size()), early) || !early.empty()) {
        error = "handshake: unexpected data";
        return false;
    }
    return true;
}

bool RtmpClient::flush() {
    if (fd < 0) return false;
    // First drains the output stream into pending, until it reports no progress, and then sends
    // the lot. The order matters: messages just queued become bytes only in this loop.
    bool progress = true;
    while (progress && streams)
        streams->out.writeNext(progress);
    size_t off = 0;
    while (off < pending.size()) {
        ssize_t n = ::send(fd, pending.data() + off, pending.size() - off, MSG_NOSIGNAL);
        // After a failure part of a chunk may already be out, so the stream cannot be resumed: the
        // remaining bytes are dropped and the connection is closed.
        if (n <= 0) {
            pending.clear();
            close();
            return false;
        }
        off += size_t(n);
    }
    pending.clear();
    return true;
}

bool RtmpClient::send(XoCommand& command, uint32_t streamId) {
    return sendMessage(command.toMessage(), streamId);
}

bool RtmpClient::sendMessage(const XoMessagePtr& message, uint32_t streamId) {
    // Also guards the next line, since streams exists once open has set fd. A true result means
    // the system took the bytes, not that the peer has read them.
    if (fd < 0) return false;
    streams->queue.push_back({zym::MessagePtr(message), streamId});
    return flush();
}

bool RtmpClient::feed(const uint8_t* data, uint32_t length, std::vector<XoMessagePtr>& messages) {
    XoInputStream& input = streams->input;
    // The bytes are passed by pointer, so data must stay valid and unchanged for the whole call.
    input.setBuffer(data, length);
    bool more = false, broken = false;
    try {
        while (input.readMessage(more, broken)) {
            XoMessagePtr m = input.takeMessage();
            if (m->getPayload() && m->getPayload()->getAbortMark()) continue;
            messages.push_back(std::move(m));
        }
    } catch (const XoThrowable&) {
        // A decoding exception is handled like a broken stream. Messages completed before it stay
        // in the caller's list even though the result is false.
        broken = true;
    }
    if (broken || input.getChunkInput().isBroken()) {
        close();
        return false;
    }
    // The acknowledgement has to be requested before the flush, which sends it together with
    // anything else waiting in the output stream.
    input.getChunkInput().sendAckIfDue(1);
    return flush();
}

bool RtmpClient::receive(int timeoutMs, std::vector<XoMessagePtr>& messages) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    // True means only that the connection is still usable: an interrupted wait and a timeout both
    // return it with no messages added. Callers must look at the list.
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    const ssize_t n = ::recv(fd, readBuffer.data(), readBuffer.size(), 0);
    // Zero means the peer closed its side in an orderly way, which ends the connection just as an
    // error does.
    if (n <= 0) {
        close();
        return false;
    }
    // One call reads at most one buffer, 65536 bytes, which may complete no message, one or
    // several.
    return feed(readBuffer.data(), static_cast<uint32_t>(n), messages);
}

} // namespace peer
