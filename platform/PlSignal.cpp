/*
 * Turns signals into bytes in a pipe that a waiting thread reads. Catching a signal creates the
 * pipe once and installs the handler, waiting blocks on the read end, and releasing restores the
 * default actions and writes a zero byte as end mark. The pipe is never closed, so a descriptor
 * copied under the lock stays valid after it.
 */
#include "platform/PlSignal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

const int kPlSigInt = SIGINT;
const int kPlSigQuit = SIGQUIT;
const int kPlSigTerm = SIGTERM;

namespace {

std::mutex setupLock;
int pipeFds[2] = {-1, -1};
// Copy of pipeFds[1] for the handler, which must not take setupLock.
std::atomic<int> writeFd{-1};
bool caught[NSIG] = {};

void onSignal(int signal) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const int fd = writeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

bool plCatchStopSignal(int signal) {
    // The number must fit into one byte and differ from 0, the end mark.
    if (signal <= 0 || signal >= NSIG || signal > 255) return false;
    std::lock_guard<std::mutex> guard(setupLock);
    if (pipeFds[0] < 0) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        // A full pipe drops the byte rather than blocking the handler; one pending
        // request is enough.
        ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
        writeFd.store(pipeFds[1]);
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) return false;
    caught[signal] = true;
    return true;
}

int plWaitStopSignal() {
    int fd;
    {
        // The lock is dropped before the read; otherwise a blocked wait would keep
        // plReleaseStopSignals from ever ending it.
        std::lock_guard<std::mutex> guard(setupLock);
        fd = pipeFds[0];
    }
    if (fd < 0) return -1;
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) return byte == 0 ? -1 : byte;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

void plReleaseStopSignals() {
    std::lock_guard<std::mutex> guard(setupLock);
    for (int s = 1; s < NSIG; ++s) {
        if (!caught[s]) continue;
        ::signal(s, SIG_DFL);
        caught[s] = false;
    }
    // The pipe stays for later catches; a zero byte ends the current wait.
    if (pipeFds[1] >= 0) {
        const unsigned char end = 0;
        [[maybe_unused]] ssize_t n = ::write(pipeFds[1], &end, 1);
    }
}

bool plRaiseSignal(int signal) {
    return ::kill(::getpid(), signal) == 0;
}

bool plSignalProcess(int pid, int signal) {
    return pid > 0 && ::kill(pid, signal) == 0;
}
