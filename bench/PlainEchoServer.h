// The floor for bench_echo: a plain echo server on 127.0.0.1 with two worker threads, each
// with its own level-triggered epoll set. Both sets watch the listening socket; whichever
// worker accepts a connection owns it from then on. A readable connection is read once into
// the worker's 64 KB buffer and what was read is sent straight back; what the socket does not
// take is kept and flushed on EPOLLOUT before the connection is read again.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

class PlainEchoServer {
public:
    PlainEchoServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (listener_ < 0 || stop_ < 0) return;
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listener_, 4096) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < kWorkers; ++i)
            threads_.emplace_back([this] { run(); });
    }

    ~PlainEchoServer() {
        if (stop_ >= 0) {
            uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
        }
        for (auto& t : threads_)
            t.join();
        if (listener_ >= 0) ::close(listener_);
        if (stop_ >= 0) ::close(stop_);
    }

    PlainEchoServer(const PlainEchoServer&) = delete;
    PlainEchoServer& operator=(const PlainEchoServer&) = delete;

    // The listening port, 0 when the server could not start.
    int port() const { return port_; }

private:
    static constexpr int kWorkers = 2;

    struct Conn {
        int fd = -1;
        std::vector<uint8_t> pending; // bytes read but not yet sent back
        size_t offset = 0;            // first unsent byte of pending
    };

    void run() {
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr; // the listener
        ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
        ev.data.ptr = &stop_;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_, &ev);

        std::vector<Conn*> conns; // owned by this worker; closed ones are nulled
        std::vector<uint8_t> buffer(65536);
        epoll_event events[256];
        for (bool running = true; running;) {
            int n = ::epoll_wait(ep, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                void* p = events[i].data.ptr;
                if (p == &stop_) {
                    running = false;
                } else if (p == nullptr) {
                    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr,
                                                 SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        int one = 1; // as the engine does for accepted sockets
                        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        Conn* c = new Conn{fd, {}, 0};
                        epoll_event cev{};
                        cev.events = EPOLLIN;
                        cev.data.ptr = c;
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
                        conns.push_back(c);
                    }
                } else if (!serve(ep, *static_cast<Conn*>(p), buffer, events[i].events)) {
                    Conn* c = static_cast<Conn*>(p);
                    ::close(c->fd); // also leaves the epoll set
                    c->fd = -1;
                }
            }
        }
        for (Conn* c : conns) {
            if (c->fd >= 0) ::close(c->fd);
            delete c;
        }
        ::close(ep);
    }

    // Echoes what is ready on c; false when the connection is done.
    static bool serve(int ep, Conn& c, std::vector<uint8_t>& buffer, uint32_t events) {
        if (c.fd < 0) return true; // closed earlier in this batch
        if (events & (EPOLLERR | EPOLLHUP)) return false;
        const uint8_t* data;
        size_t size;
        if (c.offset < c.pending.size()) {
            data = c.pending.data() + c.offset;
            size = c.pending.size() - c.offset;
        } else {
            ssize_t r = ::recv(c.fd, buffer.data(), buffer.size(), 0);
            if (r == 0) return false;
            if (r < 0) return errno == EAGAIN || errno == EINTR;
            data = buffer.data();
            size = static_cast<size_t>(r);
        }
        ssize_t w = ::send(c.fd, data, size, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno != EAGAIN && errno != EINTR) return false;
            w = 0;
        }
        const size_t sent = static_cast<size_t>(w);
        const bool wasPending = c.offset < c.pending.size();
        if (wasPending) {
            c.offset += sent;
        } else if (sent < size) {
            c.pending.assign(data + sent, data + size);
            c.offset = 0;
        }
        const bool nowPending = c.offset < c.pending.size();
        if (wasPending != nowPending) {
            epoll_event ev{};
            ev.events = nowPending ? EPOLLOUT : EPOLLIN;
            ev.data.ptr = &c;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
        return true;
    }

    int listener_ = -1;
    int stop_ = -1;
    int port_ = 0;
    std::vector<std::thread> threads_;
};
