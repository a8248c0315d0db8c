#pragma once
#include "tools/sounder/engine/ClientText.h"

namespace sounder {

// The parsed form of a URL.
class ClientUrl {
public:
    enum Kind { Web = 0, Ftp = 1, LocalFile = 2, Rtmp = 3, NetworkPath = 4, MfpFile = 5 };

    ClientUrl() = default;
    explicit ClientUrl(const char* text) { parse(text); }
    // Port 80, empty host and path, kind as it was; then the text's parts.
    void parse(const char* text);

    const ClientString& text() const { return full; }
    const ClientString& host() const { return hostPart; }
    const ClientString& path() const { return pathPart; }
    int port() const { return portNumber; } // -1: not given (rtmp schemes)
    Kind kind() const { return urlKind; }

private:
    void decodeFilePath(const char* p);
    void findServer();

    ClientString full, hostPart, pathPart;
    int portNumber = 80;
    Kind urlKind = LocalFile;
};

// Four dot-separated decimal numbers up to 255 and nothing after: true for 10.x.x.x,
// 172.16.x.x to 172.31.x.x and 192.168.x.x.
bool isPrivateIpv4(const char* text, size_t length);

} // namespace sounder
