/*
 * Transfers loop over pread or pwrite, moving both the buffer pointer and the file offset on by
 * the bytes done so far, so that partial transfers add up to one result. No state is kept between
 * calls.
 */
#include "platform/PlPositionalIo.h"

#include <cerrno>
#include <unistd.h>

int64_t plReadAt(int fd, void* buffer, size_t length, int64_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already read in earlier rounds are not reported once a later round fails.
            return -1;
        }
        // The end of the file is no error: asking for 16 bytes of a 10-byte file returns 10.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t plWriteAt(int fd, const void* data, size_t length, int64_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    const auto* in = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, in + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int plSyncData(int fd) {
    int r;
    do {
        r = ::fdatasync(fd);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EINVAL || errno == EROFS)) return 0;
    return r;
}
