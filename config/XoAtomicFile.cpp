/*
 * Replaces a file by renaming a finished temporary file over it; both share a folder because a
 * rename cannot cross file systems. The first failing step skips the later ones, and from the
 * write onwards a common exit removes the temporary file and reports that step's errno.
 */
#include "config/XoAtomicFile.h"

#include "platform/PlFile.h"
#include "platform/PlThread.h"
#include "runtime/XoFileUtils.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

void setError(XoString* error, const char16_t* what) {
    if (!error) return;
    // Taken before the strings are built, since their allocations may change errno.
    int code = errno;
    *error = XoString(what) + u": " + XoString(std::strerror(code));
}

} // namespace

bool xoReplaceFile(const XoString& path, const void* data, size_t size, uint32_t permission,
                   XoString* error) {
    int slash = path.rfind(u'/');
    // "a" gives ".", "/a" gives "/" and "x/y/a" gives "x/y".
    XoString folder = slash < 0 ? XoString(u".") : slash == 0 ? XoString(u"/") : path.left(slash);
    XoString leaf = slash < 0 ? path : path.substr(slash + 1);
    if (leaf.isEmpty()) {
        if (error) *error = u"no file name in the path";
        return false;
    }

    // A file that may not be written is not replaced either, nor one marked read-only
    // (its owner may not write it), which the superuser could otherwise write.
    if (xoFileExists(path) && (xoAccess(path, 2) != 0 || xoIsReadOnly(path))) {
        setError(error, u"the file may not be written");
        return false;
    }

    static std::atomic<uint32_t> counter{0};
    XoString temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        XoString name;
        // Process id and counter keep names apart between processes and threads: conf/app.xml may
        // become conf/.app.xml.12.0.tmp. The leaf is cut to 64 characters to limit the name's
        // length.
        name.format(u"%S/.%S.%u.%u.tmp", folder.c_str(), leaf.left(64).c_str(),
                    plCurrentProcessId(), counter.fetch_add(1));
        temp = folder == u"/" ? name.substr(1) : name;
        fd = xoOpenFile(temp, kXoOpenWriteOnly | kXoOpenCreate | kXoOpenExclusive | kXoOpenBinary,
                        permission & 0777);
        // Only a name already taken is worth another attempt, which uses the next counter value.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        setError(error, u"cannot create a temporary file");
        return false;
    }

    const char16_t* failure = nullptr;
    // With size 0 nothing is written, but the empty file is still flushed.
    if (size > 0 && xoWriteFully(fd, data, size) != static_cast<int64_t>(size))
        failure = u"cannot write the temporary file";
    else if (plFlushToDisk(fd) != 0)
        failure = u"cannot flush the temporary file";
    // Closing and deleting can overwrite errno, so the first failure's code is kept.
    int savedErrno = errno;
    if (xoCloseFile(fd) != 0 && !failure) {
        failure = u"cannot close the temporary file";
        savedErrno = errno;
    }
    if (!failure && xoRename(temp, path) != 0) {
        failure = u"cannot rename the temporary file over the file";
        savedErrno = errno;
    }
    if (failure) {
        xoDeleteFile(temp);
        errno = savedErrno;
        setError(error, failure);
        return false;
    }

    int dir = xoOpenFile(folder, kXoOpenReadOnly, 0);
    if (dir >= 0) {
        plFlushToDisk(dir); // the rename reaches the disk; a failure here changes nothing read
        xoCloseFile(dir);
    }
    return true;
}
