// A small RTMPT server for the tunnel tests: each HTTP session is bridged to a TCP
// connection to an RTMP server (the backend), so the tunnel carries a real RTMP exchange.
//   rtmpt_test_server LOG BACKEND_PORT [--hang-after N] [--session-length N]
//                     [--tls CERT_FILE KEY_FILE]
// Listens on an ephemeral loopback port and prints it on the first line of stdout. Every
// request's method and path go to LOG, one a line. With --hang-after N the server reads
// requests after the N-th but answers none of them; an "h" on stdin makes it stop
// answering too.
// --session-length sets the length of the session ids it gives out (default 8, at most 40).
// --tls serves HTTPS with that certificate chain and key (PEM); a failed TLS handshake is
// logged with its reason. Ends on SIGTERM or when stdin closes.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxHeader = 8192;
constexpr size_t kMaxBody = 1 << 20;

struct Session {
    int backend = -1;
    std::mutex mutex;
    std::vector<uint8_t> pending; // bytes from the backend not yet answered
    bool closed = false;
    int idleAnswers = 0;
};

std::mutex sessionsMutex;
std::map<std::string, std::shared_ptr<Session>> sessions;
std::mutex logMutex;
FILE* logFile = nullptr;
int backendPort = 0;
long hangAfter = -1;
size_t sessionLength = 8;
std::atomic<long> requests{0};
std::atomic<bool> hangAll{false};
std::atomic<unsigned> sessionCounter{0};
SSL_CTX* tls = nullptr;

// A client connection, plain or under TLS.
struct Peer {
    int fd;
    SSL* ssl = nullptr;
    long read(char* into, size_t size) {
        return ssl ? SSL_read(ssl, into, static_cast<int>(size)) : ::recv(fd, into, size, 0);
    }
    long write(const char* bytes, size_t size) {
        return ssl ? SSL_write(ssl, bytes, static_cast<int>(size))
                   : ::send(fd, bytes, size, MSG_NOSIGNAL);
    }
};

void logLine(const std::string& line) {
    std::lock_guard<std::mutex> hold(logMutex);
    std::fprintf(logFile, "%s\n", line.c_str());
    std::fflush(logFile);
}

void backendReader(std::shared_ptr<Session> s) {
    uint8_t buffer[4096];
    for (;;) {
        ssize_t n = ::recv(s->backend, buffer, sizeof buffer, 0);
        std::lock_guard<std::mutex> hold(s->mutex);
        if (n <= 0) {
            s->closed = true;
            return;
        }
        s->pending.insert(s->pending.end(), buffer, buffer + n);
    }
}

bool sendAll(Peer& peer, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        long n = peer.write(bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool answer(Peer& peer, int status, const std::string& body) {
    std::string r = status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    r.append("Content-Type: application/x-fcs\r\nCache-Control: no-cache\r\nConnection: "
             "Keep-Alive\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n\r\n")
        .append(body);
    return sendAll(peer, r);
}

std::shared_ptr<Session> find(const std::string& id) {
    std::lock_guard<std::mutex> hold(sessionsMutex);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
}

// One tunnel request: its answer's body (status 404 when the session is unknown).
int handle(const std::string& path, const std::string& body, std::string& out) {
    if (path == "/open/1") {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(backendPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return 404;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto s = std::make_shared<Session>();
        s->backend = fd;
        std::string id = std::to_string(100000 + sessionCounter++);
        while (id.size() < sessionLength)
            id.push_back(static_cast<char>('a' + id.size() % 26));
        id.resize(sessionLength);
        {
            std::lock_guard<std::mutex> hold(sessionsMutex);
            sessions[id] = s;
        }
        std::thread(backendReader, s).detach();
        out = id + "\n";
        return 200;
    }
    // /command/session/counter
    size_t a = path.find('/', 1);
    size_t b = a == std::string::npos ? a : path.find('/', a + 1);
    if (b == std::string::npos) return 404;
    std::string command = path.substr(0, a);
    std::shared_ptr<Session> s = find(path.substr(a + 1, b - a - 1));
    if (!s) return 404;
    if (command == "/close") {
        ::shutdown(s->backend, SHUT_RDWR);
        out = std::string(1, '\0');
        return 200;
    }
    if (command == "/send") {
        size_t at = 0;
        while (at < body.size()) {
            ssize_t n = ::send(s->backend, body.data() + at, body.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    } else if (command != "/idle") {
        return 404;
    }
    // Give the backend a moment to answer what was just sent.
    if (command == "/send") usleep(5000);
    std::lock_guard<std::mutex> hold(s->mutex);
    // The first byte: bit 0 set, the poll interval in steps of 32 ms above it; it grows
    // while the session stays idle.
    int step = s->pending.empty() ? std::min(4, ++s->idleAnswers) : (s->idleAnswers = 0);
    out.assign(1, static_cast<char>(1 | step << 1));
    out.append(s->pending.begin(), s->pending.end());
    s->pending.clear();
    return 200;
}

void client(int fd) {
    Peer peer{fd};
    std::string buffer;
    char chunk[4096];
    if (tls) {
        peer.ssl = SSL_new(tls);
        if (!peer.ssl || !SSL_set_fd(peer.ssl, fd) || SSL_accept(peer.ssl) != 1) {
            char reason[256] = "no reason given";
            if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, reason, sizeof reason);
            logLine(std::string("TLS handshake failed: ") + reason);
            goto done;
        }
    }
    for (;;) {
        size_t headerEnd;
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHeader) goto done;
            long n = peer.read(chunk, sizeof chunk);
            if (n <= 0) goto done;
            buffer.append(chunk, static_cast<size_t>(n));
        }
        {
            std::string head = buffer.substr(0, headerEnd);
            size_t length = 0;
            for (size_t p = head.find("\r\n"); p != std::string::npos;
                 p = head.find("\r\n", p + 2)) {
                if (strncasecmp(head.c_str() + p + 2, "Content-Length:", 15) == 0)
                    length = std::strtoul(head.c_str() + p + 17, nullptr, 10);
            }
            if (length > kMaxBody) goto done;
            while (buffer.size() < headerEnd + 4 + length) {
                long n = peer.read(chunk, sizeof chunk);
                if (n <= 0) goto done;
                buffer.append(chunk, static_cast<size_t>(n));
            }
            std::string body = buffer.substr(headerEnd + 4, length);
            buffer.erase(0, headerEnd + 4 + length);
            size_t sp1 = head.find(' ');
            size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
            if (sp2 == std::string::npos) goto done;
            std::string method = head.substr(0, sp1);
            std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
            logLine(method + " " + path);
            long number = ++requests;
            if (hangAll || (hangAfter >= 0 && number > hangAfter)) continue; // read, never answered
            std::string out;
            int status = method == "POST" ? handle(path, body, out) : 404;
            if (!answer(peer, status, out)) goto done;
        }
    }
done:
    if (peer.ssl) {
        SSL_shutdown(peer.ssl);
        SSL_free(peer.ssl);
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rtmpt_test_server LOG BACKEND_PORT [--hang-after N] "
                             "[--session-length N] [--tls CERT_FILE KEY_FILE]\n");
        return 2;
    }
    logFile = std::fopen(argv[1], "w");
    if (!logFile) return 2;
    backendPort = std::atoi(argv[2]);
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--hang-after") == 0) hangAfter = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--session-length") == 0)
            sessionLength = std::min<size_t>(40, std::strtoul(argv[i + 1], nullptr, 10));
        if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            tls = SSL_CTX_new(TLS_server_method());
            if (!tls || SSL_CTX_use_certificate_chain_file(tls, argv[i + 1]) != 1 ||
                SSL_CTX_use_PrivateKey_file(tls, argv[i + 2], SSL_FILETYPE_PEM) != 1) {
                std::fprintf(stderr, "rtmpt_test_server: cannot use %s and %s\n", argv[i + 1],
                             argv[i + 2]);
                return 2;
            }
            ++i;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 16) != 0)
        return 1;
    socklen_t size = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    std::printf("%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return 1;
        if (p[1].revents) {
            char c;
            if (::read(0, &c, 1) <= 0) return 0;
            if (c == 'h') hangAll = true;
        }
        if (p[0].revents & POLLIN) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0) std::thread(client, fd).detach();
        }
    }
}
