// Echo throughput of the I/O engine on 127.0.0.1: an echo adaptor serves `connections`
// clients, each of which sends one message of `size` bytes per iteration and reads the echo
// back (all clients in flight at once, driven by poll from one thread).

#include "core/XoReportSeam.h"
#include "net/XoEngineTestSupport_test.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <vector>

namespace {

void quiet(const XoReportRecord&) {}

struct EchoServer {
    EchoServer() {
        xoSetReportSink(&quiet);
        enginetest::raiseDescriptorLimit();
        adaptor = std::make_unique<enginetest::EchoAdaptor>();
        adaptor->ioThreads = 2;
        adaptor->maxIoThreads = 4;
        adaptor->tableSize = 2048;
        port = adaptor->addLoopbackListener();
        started = port > 0 && adaptor->start();
    }
    ~EchoServer() {
        adaptor->stop();
        adaptor.reset();
        xoSetReportSink(nullptr);
    }

    std::unique_ptr<enginetest::EchoAdaptor> adaptor;
    int port = 0;
    bool started = false;
};

void BM_Echo(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int connections = static_cast<int>(state.range(1));
    EchoServer server;
    if (!server.started) {
        state.SkipWithError("the echo adaptor did not start");
        return;
    }
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        int fd = enginetest::connectLoopback(server.port);
        if (fd < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        fds.push_back(fd);
    }
    std::vector<uint8_t> out(size, 0x3c), in(65536);
    std::vector<size_t> sent(fds.size()), received(fds.size());
    std::vector<pollfd> polls(fds.size());

    for (auto _ : state) {
        std::fill(sent.begin(), sent.end(), 0);
        std::fill(received.begin(), received.end(), 0);
        size_t open = fds.size();
        while (open > 0) {
            for (size_t i = 0; i < fds.size(); ++i)
                polls[i] = pollfd{fds[i], static_cast<short>(received[i] < size ? POLLIN : 0), 0};
            for (size_t i = 0; i < fds.size(); ++i)
                if (sent[i] < size) {
                    ssize_t n = ::send(fds[i], out.data() + sent[i], size - sent[i], MSG_NOSIGNAL);
                    if (n > 0) sent[i] += static_cast<size_t>(n);
                    if (sent[i] < size) polls[i].events |= POLLOUT;
                }
            if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(polls[i].revents & POLLIN) || received[i] >= size) continue;
                ssize_t n = ::recv(fds[i], in.data(), in.size(), 0);
                if (n <= 0) continue;
                received[i] += static_cast<size_t>(n);
                if (received[i] >= size) --open;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size) * int64_t(fds.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(fds.size()));
    for (int fd : fds)
        ::close(fd);
}

BENCHMARK(BM_Echo)
    ->ArgNames({"size", "connections"})
    ->Args({64, 1})
    ->Args({4096, 1})
    ->Args({65536, 1})
    ->Args({4096, 100})
    ->Args({4096, 1000})
    ->Args({65536, 100})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
