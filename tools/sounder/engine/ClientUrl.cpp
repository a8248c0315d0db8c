#include "tools/sounder/engine/ClientUrl.h"

#include <cstring>
#include <string>

namespace sounder {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

bool isPrivateIpv4(const char* text, size_t length) {
    int parts[4] = {};
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= length || text[at] != '.') return false;
            ++at;
        }
        size_t digits = 0;
        int value = 0;
        while (at < length && text[at] >= '0' && text[at] <= '9') {
            // The digit limit refuses "0003" although its value is 3, and keeps value below 1000
            // so it cannot overflow.
            if (++digits > 3) return false;
            value = value * 10 + (text[at++] - '0');
        }
        if (digits == 0 || value > 255) return false;
        parts[i] = value;
    }
    if (at != length) return false;
    return parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
           (parts[0] == 192 && parts[1] == 168);
}

void ClientUrl::decodeFilePath(const char* p) {
    if (*p == '/' && p[1] != '/') ++p;
    std::string out;
    bool barDone = false;
    for (; *p; ++p) {
        char c = *p;
        if (c == '|' && !barDone) {
            barDone = true;
            out.push_back(':');
        } else if (c == '/') {
            out.push_back('\\');
        } else if (c == '%') {
            int high = hexDigitValue(p[1]);
            // p[2] is read only when p[1] is a hex digit, so a text ending right after "%" is not
            // read past its terminator. "%20" gives 2 * 16 + 0 = 32, a space.
            int low = high < 0 ? -1 : hexDigitValue(p[2]);
            if (low < 0) break;
            out.push_back(static_cast<char>(high * 16 + low));
            p += 2;
        } else {
            out.push_back(c);
        }
    }
    pathPart.assign(out.c_str());
}

void ClientUrl::findServer() {
    const std::string& p = pathPart.str();
    if (p.size() <= 2 || !isSeparator(p[0]) || !isSeparator(p[1])) return;
    size_t end = 2;
    while (end < p.size() && !isSeparator(p[end]))
        ++end;
    std::string server = p.substr(2, end - 2);
    if (server.find('.') == std::string::npos || isPrivateIpv4(server.data(), server.size()))
        return;
    urlKind = NetworkPath;
    hostPart.assign(server.c_str());
    // p refers to the text inside pathPart, so the tail is copied out before pathPart is
    // overwritten.
    std::string rest = p.substr(end);
    pathPart.assign(rest.c_str());
}

void ClientUrl::parse(const char* text) {
    if (!text) text = "";
    full.assign(text);
    portNumber = 80;
    hostPart.assign("");
    pathPart.assign("");
    const char* rest = nullptr;
    if (const char* p = startsWithNoCase(text, "file://")) {
        urlKind = LocalFile;
        decodeFilePath(p);
    } else {
        if ((rest = startsWithNoCase(text, "http://")) ||
            (rest = startsWithNoCase(text, "https://"))) {
            urlKind = Web;
        } else if ((rest = startsWithNoCase(text, "rtmp://")) ||
                   (rest = startsWithNoCase(text, "rtmpt://")) ||
                   (rest = startsWithNoCase(text, "rtmps://"))) {
            urlKind = Rtmp;
            portNumber = -1;
        } else if ((rest = startsWithNoCase(text, "ftp://"))) {
            urlKind = Ftp;
        }
        if (rest) {
            const char* slash = std::strchr(rest, '/');
            size_t hostLength = slash ? static_cast<size_t>(slash - rest) : std::strlen(rest);
            std::string hostText(rest, hostLength);
            size_t lastColon = std::string::npos;
            for (size_t i = 0; i < hostText.size(); ++i) {
                if (hostText[i] != ':') continue;
                // Each colon sets the port again and the host is cut at the last one: "a:1:2"
                // gives 1, then 2, and leaves host "a:1". Nothing after the colon gives port 0.
                portNumber = static_cast<int>(parseDecimal(hostText.c_str() + i + 1));
                lastColon = i;
            }
            if (lastColon != std::string::npos) hostText.resize(lastColon);
            hostPart.assign(hostText.c_str());
            pathPart.assign(slash ? slash : "");
        } else {
            pathPart.assign(text);
        }
    }
    findServer();
    const std::string& p = pathPart.str();
    // The length test keeps tail inside the text; ".mfp" alone, 4 characters, still qualifies. A
    // NetworkPath keeps its kind whatever its ending.
    if (urlKind == LocalFile && p.size() > 3) {
        const char* tail = p.c_str() + p.size() - 4;
        if (equalsNoCase(tail, ".mfp")) urlKind = MfpFile;
    }
}

} // namespace sounder
