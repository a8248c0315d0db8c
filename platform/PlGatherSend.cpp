/*
 * Passes a caller's list of ranges straight to sendmsg, capped at the system's limit and repeated
 * when a signal interrupts it.
 */
#include "platform/PlGatherSend.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <sys/socket.h>
#include <sys/uio.h>

// These checks permit the cast in plSendGather, which hands the PlIoBuf array over as iovec
// records without copying.
static_assert(sizeof(PlIoBuf) == sizeof(iovec));
static_assert(offsetof(PlIoBuf, base) == offsetof(iovec, iov_base));
static_assert(offsetof(PlIoBuf, length) == offsetof(iovec, iov_len));

uint32_t plGatherLimit() noexcept {
    return IOV_MAX;
}

int64_t plSendGather(int fd, const PlIoBuf* bufs, uint32_t count, int* error) noexcept {
    msghdr header{};
    header.msg_iov = reinterpret_cast<iovec*>(const_cast<PlIoBuf*>(bufs));
    header.msg_iovlen = plGatherBatch(count);
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &header, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (error) *error = errno;
        return -1;
    }
    if (error) *error = 0;
    return sent;
}
