/*
 * Reads the source at given offsets and writes the corrected copy through plain file descriptors.
 * In both classes a descriptor of -1 means closed. A sink goes from open() through write() to
 * commit(), and an ending without a successful commit() deletes the file.
 */
#include "tools/assayer/FlvFileIo.h"

#include "platform/PlPositionalIo.h"
#include "runtime/XoFileUtils.h"

FlvFileSource::~FlvFileSource() {
    close();
}

bool FlvFileSource::open(const XoString& path) {
    close();
    fd = xoOpenFile(path, kXoOpenReadOnly | kXoOpenBinary, 0);
    if (fd < 0) return false;
    XoFileStat status;
    // A directory can also be opened for reading on POSIX systems, so the type is checked on the
    // open descriptor.
    if (plFileStatus(fd, status) != 0 || (status.mode & kPlModeTypeMask) != kPlModeRegular) {
        close();
        return false;
    }
    fileSize = status.size;
    device = status.device;
    inode = status.inode;
    return true;
}

bool FlvFileSource::isSameFile(const XoString& path) const {
    XoFileStat status;
    return fd >= 0 && xoStat(path, status) == 0 && status.device == device && status.inode == inode;
}

void FlvFileSource::close() {
    if (fd >= 0) xoCloseFile(fd);
    fd = -1;
    fileSize = 0;
}

int64_t FlvFileSource::readAt(int64_t offset, void* buffer, size_t count) {
    if (fd < 0) return -1;
    return plReadAt(fd, buffer, count, offset);
}

FlvFileSink::~FlvFileSink() {
    discard();
}

bool FlvFileSink::open(const XoString& path) {
    discard();
    this->path = path;
    failed = false;
    // Read and write for all, less the umask: what a stream opened for writing creates.
    fd = xoOpenFile(path, kXoOpenWriteOnly | kXoOpenCreate | kXoOpenTruncate | kXoOpenBinary, 0666);
    return fd >= 0;
}

bool FlvFileSink::write(const void* data, size_t count) {
    if (fd < 0 || failed) return false;
    // A short write sticks: later writes are refused and commit() fails.
    if (count > 0 && xoWriteFully(fd, data, count) != static_cast<int64_t>(count)) failed = true;
    return !failed;
}

bool FlvFileSink::commit() {
    if (fd < 0) return false;
    bool ok = !failed && plSyncData(fd) == 0;
    // The close stands left of && so that it runs even when the sync failed.
    ok = xoCloseFile(fd) == 0 && ok;
    fd = -1;
    if (!ok) xoDeleteFile(path);
    return ok;
}

void FlvFileSink::discard() {
    if (fd < 0) return;
    xoCloseFile(fd);
    fd = -1;
    xoDeleteFile(path);
}
