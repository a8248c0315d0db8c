/*
 * Swaps the owned descriptor, closing the old one unless it is given again.
 */
#include "platform/PlUniqueFd.h"

#include <unistd.h>

void PlUniqueFd::reset(int newFd) noexcept {
    if (fd >= 0 && fd != newFd) ::close(fd);
    fd = newFd;
}
