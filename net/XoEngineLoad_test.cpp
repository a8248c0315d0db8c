// Load and fault test of the engine through an echo adaptor on 127.0.0.1: many concurrent
// connections exchanging messages, a peer that stops reading, peers that reset while the
// server writes to them, and a stop with connections open. Run it alone with
// --gtest_filter='Load*'.

#include "core/XoTestSupport_test.h"
#include "net/XoEngineTestSupport_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <vector>

using namespace enginetest;
using xotest::eventually;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 1000;
constexpr int kClientThreads = 4;
constexpr int kMessages = 16;
constexpr uint32_t kMaxMessage = 8192;
constexpr int kKeptOpen = 100; // connections still open when the adaptor stops
constexpr int kResetPeers = 50;
// 64 MiB, meant to be more than the sockets and the server take in while the peer reads nothing;
// otherwise the sender would finish early and the "still stuck" check would fail.
constexpr uint64_t kSlowBytes = 64ull << 20;
constexpr auto kPhaseLimit = std::chrono::seconds(240);

// The byte at offset of connection c's stream.
inline uint8_t patternByte(uint32_t c, uint64_t offset) {
    // The first term alone repeats every 256 bytes; the shifted term changes the sequence every
    // 512, so displaced blocks show up. For c = 0, offsets 0, 1 and 512 give 0, 131 and 1.
    return static_cast<uint8_t>(offset * 131 + c * 7 + (offset >> 9));
}

inline uint32_t messageSize(uint32_t c, int m) {
    // Sizes are reproducible and lie in 1 to 8192; the unsigned products may wrap. For c = 0,
    // message 0 has 1 byte; message 1 hashes to 40503, becomes 40499 after the shift and gives 1 +
    // 7731 = 7732.
    uint32_t h = c * 2654435761u ^ static_cast<uint32_t>(m) * 40503u;
    h ^= h >> 13;
    return 1 + h % kMaxMessage;
}

void fillPattern(uint32_t c, uint64_t offset, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = patternByte(c, offset + i);
}

// A driver thread serves many sockets, so a send or recv that blocked on one would stall the
// others.
void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// One client connection exchanging messages one at a time and checking every echoed byte.
struct Client {
    int fd = -1;
    uint32_t index = 0;
    int message = 0;
    uint64_t offset = 0; // stream offset of the current message
    uint32_t size = 0;
    uint32_t sent = 0;
    uint32_t received = 0;
    std::vector<uint8_t> out;
    bool done = false;
    // Stays set once raised, but the client carries on, so corruption and a lost connection are
    // counted separately.
    bool corrupt = false;

    // Builds the message from index, message and offset, so offset and message must already have
    // moved on when this is called for the next one.
    void prepare() {
        size = messageSize(index, message);
        out.resize(size);
        fillPattern(index, offset, out.data(), size);
        sent = received = 0;
    }
};

// Each driver thread writes its own instance without a lock, and the test adds them up after the
// joins. The drivers leave corrupt at 0; it is counted from the clients' flags.
struct PhaseResult {
    uint64_t bytes = 0;
    uint64_t messages = 0;
    int corrupt = 0;
    int failed = 0;
    int unfinished = 0;
};

// Drives a share of the clients with poll until each has exchanged all its messages.
void driveClients(std::vector<Client*> clients, PhaseResult& result, Clock::time_point deadline) {
    std::vector<pollfd> fds;
    // Parallel to fds: entry i of both belongs to the same client. Both are rebuilt each round
    // because finished clients drop out.
    std::vector<Client*> active;
    std::vector<uint8_t> in(65536);
    for (Client* c : clients)
        c->prepare();
    while (Clock::now() < deadline) {
        fds.clear();
        active.clear();
        for (Client* c : clients) {
            if (c->done) continue;
            short events = POLLIN;
            // Asked for only while bytes remain to be sent; an idle socket is nearly always
            // writable and would make poll return at once, turning the loop into a spin.
            if (c->sent < c->size) events |= POLLOUT;
            fds.push_back(pollfd{c->fd, events, 0});
            active.push_back(c);
        }
        if (active.empty()) return;
        // The 200 ms limit lets the loop look at the deadline even when no socket has events. An
        // interrupted poll simply starts a new round.
        if (::poll(fds.data(), fds.size(), 200) < 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            Client& c = *active[i];
            if (fds[i].revents & POLLOUT) {
                // A partial send is continued in a later round, and an error is left for recv to
                // report. MSG_NOSIGNAL keeps a closed peer from killing the process with SIGPIPE.
                ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.size - c.sent, MSG_NOSIGNAL);
                if (n > 0) c.sent += static_cast<uint32_t>(n);
            }
            // poll reports hang-ups and errors unasked, so they must lead to a recv; ignored, they
            // would come back at once in every round.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(c.fd, in.data(), in.size(), 0);
                if (n <= 0) {
                    if (n < 0 && errno == EAGAIN) continue;
                    c.done = true; // the server ended it: a failure
                    ++result.failed;
                    continue;
                }
                for (ssize_t k = 0; k < n; ++k)
                    if (in[k] != patternByte(c.index, c.offset + c.received + k)) c.corrupt = true;
                c.received += static_cast<uint32_t>(n);
                // The next message is not sent before this one is complete, so an echo longer than
                // the message can't be legitimate.
                if (c.received > c.size) c.corrupt = true;
                if (c.received >= c.size) {
                    result.bytes += c.size;
                    ++result.messages;
                    // The stream position runs on across messages: client 0 sends 1 byte at offset
                    // 0, then 7732 bytes at offset 1, and its third message starts at 7733.
                    c.offset += c.size;
                    if (++c.message == kMessages)
                        c.done = true;
                    else
                        c.prepare();
                }
            }
        }
    }
    for (Client* c : clients)
        if (!c->done) ++result.unfinished;
}

TEST(LoadEcho, ConcurrentEchoWithSlowAndResettingPeersAndAStop) {
    rlim_t limit = raiseDescriptorLimit();
    // Both ends of a connection live in this process, hence the factor 2: 2 * 1050 + 200 = 2300,
    // where the 200 leaves room for the slow peer and other descriptors.
    int needed = 2 * (kConnections + kResetPeers) + 200;
    if (limit < static_cast<rlim_t>(needed))
        GTEST_SKIP() << "descriptor limit " << limit << " is below " << needed;

    xotest::ReportCapture capture;
    // Counted before the adaptor exists, as the baseline for the leak check at the end.
    int descriptorsBefore = openDescriptors();

    auto adaptor = std::make_unique<EchoAdaptor>();
    adaptor->ioThreads = 4;
    adaptor->maxIoThreads = 8;
    adaptor->tableSize = 2048;
    adaptor->buckets = 16;
    int port = adaptor->addLoopbackListener();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(adaptor->start());

    // ---- Connections ----
    std::vector<Client> clients(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        clients[i].index = static_cast<uint32_t>(i);
        clients[i].fd = connectLoopback(port);
        ASSERT_GE(clients[i].fd, 0) << "connection " << i;
        setNonBlocking(clients[i].fd);
    }
    // Waits until the server has a context for each of the 1000 clients, so the exchange starts
    // with the full load in place.
    ASSERT_TRUE(eventually([&] { return adaptor->contexts.load() == kConnections; },
                           std::chrono::seconds(60)));

    // ---- A peer that sends but does not read ----
    const uint32_t slowIndex = 100000;
    int slow = connectLoopback(port);
    ASSERT_GE(slow, 0);
    std::atomic<uint64_t> slowSent{0};
    // Needs its own thread: writeAll stalls once the unread echo backs up, and goes on when the
    // test reads it later. slowSent advances after a whole chunk, so it can trail the bytes really
    // sent.
    std::thread slowSender([&] {
        std::vector<uint8_t> chunk(65536);
        while (slowSent.load() < kSlowBytes) {
            uint64_t at = slowSent.load();
            size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kSlowBytes - at));
            fillPattern(slowIndex, at, chunk.data(), n);
            if (!writeAll(slow, chunk.data(), n)) return;
            slowSent += n;
        }
    });

    // ---- Peers that reset while the server writes to them ----
    std::atomic<int> resetsDone{0};
    // Each peer sends up to 1 MiB for at most 300 ms, then reads at most 16 KiB and resets, which
    // leaves echo data in flight. A failed connect is skipped and shows up as a short resetsDone.
    std::thread resetter([&] {
        std::vector<uint8_t> chunk(65536, 0xA5);
        for (int i = 0; i < kResetPeers; ++i) {
            int s = connectLoopback(port);
            if (s < 0) continue;
            setNonBlocking(s);
            auto until = Clock::now() + std::chrono::milliseconds(300);
            size_t total = 0;
            while (total < (1u << 20) && Clock::now() < until) {
                ssize_t n = ::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    total += static_cast<size_t>(n);
                } else {
                    pollfd p{s, POLLOUT, 0};
                    ::poll(&p, 1, 20);
                }
            }
            pollfd p{s, POLLIN, 0};
            ::poll(&p, 1, 1000);
            ::recv(s, chunk.data(), 16384, 0); // take a little of the echo, then reset
            resetAndClose(s);
            ++resetsDone;
        }
    });

    // ---- The exchange ----
    auto started = Clock::now();
    std::vector<PhaseResult> results(kClientThreads);
    std::vector<std::thread> drivers;
    for (int t = 0; t < kClientThreads; ++t) {
        std::vector<Client*> share;
        // Deals the clients out in turn: thread 0 gets 0, 4, 8 and so on, 250 clients per thread.
        // The pointers stay valid because the vector was created at full size.
        for (int i = t; i < kConnections; i += kClientThreads)
            share.push_back(&clients[i]);
        drivers.emplace_back(driveClients, share, std::ref(results[t]), started + kPhaseLimit);
    }
    for (auto& d : drivers)
        d.join();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Must precede the check of resetsDone, which is final only when this thread has ended.
    resetter.join();

    PhaseResult total;
    for (const PhaseResult& r : results) {
        total.bytes += r.bytes;
        total.messages += r.messages;
        total.failed += r.failed;
        total.unfinished += r.unfinished;
    }
    for (const Client& c : clients)
        total.corrupt += c.corrupt ? 1 : 0;
    EXPECT_EQ(0, total.failed);
    EXPECT_EQ(0, total.unfinished);
    EXPECT_EQ(0, total.corrupt);
    EXPECT_EQ(uint64_t(kConnections) * kMessages, total.messages);
    EXPECT_EQ(kResetPeers, resetsDone.load());
    // The slow peer was still stuck while every other connection was served.
    EXPECT_LT(slowSent.load(), kSlowBytes);

    double megabytes = double(total.bytes) / (1024.0 * 1024.0);
    std::printf("[ LoadEcho ] %d connections, %llu messages, %.1f MiB echoed in %.2f s: "
                "%.1f MiB/s, %.0f messages/s (each way)\n",
                kConnections, static_cast<unsigned long long>(total.messages), megabytes, seconds,
                megabytes / seconds, double(total.messages) / seconds);
    ::testing::Test::RecordProperty("echo_mib_per_s", std::to_string(megabytes / seconds));
    ::testing::Test::RecordProperty("echo_messages_per_s",
                                    std::to_string(double(total.messages) / seconds));

    // ---- The slow peer reads everything back, byte-exact ----
    {
        std::vector<uint8_t> in(65536);
        uint64_t got = 0;
        bool exact = true;
        while (got < kSlowBytes) {
            ssize_t n = ::recv(slow, in.data(), in.size(), 0);
            if (n <= 0) break;
            for (ssize_t k = 0; k < n; ++k)
                if (in[k] != patternByte(slowIndex, got + k)) exact = false;
            got += static_cast<uint64_t>(n);
        }
        // Joined after the read loop, because the sender can't finish until its echo has been
        // drained.
        slowSender.join();
        EXPECT_EQ(kSlowBytes, got);
        EXPECT_TRUE(exact);
    }

    // ---- Connections end: the resetting peers have, most main ones close now ----
    EXPECT_TRUE(eventually([&] { return adaptor->closes.load() >= kResetPeers; },
                           std::chrono::seconds(30)));
    for (int i = kKeptOpen; i < kConnections; ++i) {
        ::close(clients[i].fd);
        clients[i].fd = -1;
    }
    // 50 reset peers and 900 closed clients make 950; the slow peer is still connected and must
    // not be counted.
    EXPECT_TRUE(
        eventually([&] { return adaptor->closes.load() == kResetPeers + kConnections - kKeptOpen; },
                   std::chrono::seconds(30)));

    // ---- Stop with connections still open ----
    int opened = adaptor->contexts.load();
    // 1000 clients, the slow peer and 50 reset peers: 1051. With 950 already closed, stop has to
    // close the remaining 101.
    EXPECT_EQ(kConnections + 1 + kResetPeers, opened);
    EXPECT_TRUE(adaptor->stop());
    EXPECT_EQ(opened, adaptor->closes.load());
    EXPECT_EQ(opened, adaptor->getStats().opened.load());
    EXPECT_EQ(opened, adaptor->getStats().closed.load());
    {
        std::lock_guard<std::mutex> g(adaptor->sessionLock);
        // The totals would also match if one session closed twice and another not at all, so each
        // is checked. The loop ends at the first mismatch to keep the output short.
        for (const EchoSessionPtr& s : adaptor->sessions) {
            EXPECT_EQ(1, s->closes.load()) << s->id;
            if (s->closes.load() != 1) break;
        }
    }
    for (int i = 0; i < kKeptOpen; ++i) {
        char byte;
        // 0 means an orderly end of stream: the echo was fully read before, and the server has
        // closed its side. MSG_DONTWAIT turns a connection left open into a failure instead of a
        // hang.
        EXPECT_EQ(0, ::recv(clients[i].fd, &byte, 1, MSG_DONTWAIT)) << i;
        ::close(clients[i].fd);
    }
    ::close(slow);

    // The adaptor has to be destroyed before counting, so that descriptors it still owns are not
    // taken for leaks.
    adaptor.reset();
    EXPECT_TRUE(eventually([&] { return openDescriptors() == descriptorsBefore; },
                           std::chrono::seconds(10)))
        << "before " << descriptorsBefore << ", after " << openDescriptors();
}

} // namespace
