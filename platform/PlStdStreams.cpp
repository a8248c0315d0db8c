/*
 * Points standard output at the null device by replacing descriptor 1.
 */
#include "platform/PlStdStreams.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

bool plDiscardStandardOutput() {
    // Text already buffered still goes to the old output.
    std::fflush(stdout);
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fd == STDOUT_FILENO || ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
    if (fd != STDOUT_FILENO) ::close(fd);
    return ok;
}
