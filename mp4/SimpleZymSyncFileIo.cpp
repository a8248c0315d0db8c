/*
 * Carries out file requests by checking their arguments and passing them to the platform's
 * descriptor and path calls. Reads and writes take an explicit offset, so callers need not seek.
 * Failures come back as negative values, and platform status records are copied field by field
 * into the service's own type.
 */
#include "mp4/SimpleZymSyncFileIo.h"

#include "platform/PlDirectory.h"
#include "platform/PlFile.h"
#include "platform/PlPositionalIo.h"

#include <string>
#include <utility>

// open() hands its flags to plOpen unchanged, which works only while both sets of constants agree.
// A difference stops the build here.
static_assert(kZymOpenWriteOnly == kPlOpenWriteOnly && kZymOpenReadWrite == kPlOpenReadWrite &&
              kZymOpenAppend == kPlOpenAppend && kZymOpenCreate == kPlOpenCreate &&
              kZymOpenTruncate == kPlOpenTruncate && kZymOpenExclusive == kPlOpenExclusive &&
              kZymOpenBinary == kPlOpenBinary);

namespace {

// The run-time permission bits apply to everybody; the process's umask narrows them.
uint32_t toPlatformPermission(uint32_t permission) {
    // Read and write together give 0666; execute bits are not set.
    uint32_t mode = 0;
    if (permission & kZymPermissionRead) mode |= 0444;
    if (permission & kZymPermissionWrite) mode |= 0222;
    return mode;
}

void copyStatus(const PlFileStatus& from, ZymFileStatus& to) {
    to.size = from.size;
    to.modified = from.modified;
    to.mode = from.mode;
}

} // namespace

int SimpleZymSyncFileIo::open(const char* path, int flags, uint32_t permission,
                              ZymFileStatus* status) {
    if (!path) return -1;
    // Permissions matter only when a file may be created, so otherwise the mode is 0.
    const uint32_t mode = (flags & kZymOpenCreate) ? toPlatformPermission(permission) : 0;
    int fd = plOpen(path, flags, mode);
    if (fd >= 0 && status) {
        PlFileStatus s;
        // A failed status query does not fail the open: the descriptor is still returned and
        // *status keeps its previous contents.
        if (plFileStatus(fd, s) == 0) copyStatus(s, *status);
    }
    return fd;
}

int SimpleZymSyncFileIo::close(int fd, uint32_t) {
    return plClose(fd);
}

int64_t SimpleZymSyncFileIo::read(int fd, int64_t offset, void* buffer, uint32_t count) {
    // A negative descriptor is returned as it is, so the result of a failed open passes through to
    // the caller.
    if (fd < 0) return fd;
    if (!buffer || offset < 0) return -1;
    return plReadAt(fd, buffer, count, offset);
}

int64_t SimpleZymSyncFileIo::write(int fd, int64_t offset, const void* data, uint32_t count) {
    if (fd < 0) return fd;
    if (!data || offset < 0) return -1;
    return plWriteAt(fd, data, count, offset);
}

int SimpleZymSyncFileIo::fstat(int fd, ZymFileStatus* status, uint32_t) {
    if (fd < 0) return fd;
    if (!status) return -1;
    PlFileStatus s;
    if (plFileStatus(fd, s) != 0) return -1;
    copyStatus(s, *status);
    return 0;
}

int SimpleZymSyncFileIo::stat(const char* path, ZymFileStatus* status, uint32_t) {
    if (!path || !status) return -1;
    PlFileStatus s;
    if (plStat(path, s) != 0) return -1;
    copyStatus(s, *status);
    return 0;
}

int SimpleZymSyncFileIo::remove(const char* path, uint32_t) {
    return path && plUnlink(path) == 0 ? 0 : -1;
}

// Creates the path one level at a time: "/a//b/" leads to calls for "/a" and then "/a/b". Only the
// last call's result is returned, so failures on earlier levels, such as a directory that exists,
// do not stop the walk.
int SimpleZymSyncFileIo::makeDirectories(const char* path) {
    if (!path || !*path) return -1;
    // Components between runs of "/"; an absolute path keeps its root.
    std::string prefix = path[0] == '/' ? "/" : "";
    int result = -1;
    bool any = false;
    const char* p = path;
    while (*p) {
        while (*p == '/')
            ++p;
        const char* start = p;
        while (*p && *p != '/')
            ++p;
        // Trailing slashes leave an empty component, which ends the walk. A path of slashes alone
        // creates nothing and returns -1.
        if (p == start) break;
        prefix.append(start, static_cast<size_t>(p - start));
        result = plMakeDirectory(prefix.c_str());
        any = true;
        prefix += '/';
    }
    return any ? result : -1;
}

int SimpleZymSyncFileIo::listDirectory(const XoString& directory, std::vector<XoString>& names) {
    std::vector<PlDirectoryEntry> entries;
    int error = 0;
    if (!plListDirectory(directory.toUtf8().c_str(), entries, error)) return -1;
    for (const auto& e : entries) {
        XoString name(e.name.c_str()); // empty when the name is not UTF-8
        // Unconvertible names are dropped without failing the listing. Results are appended, so
        // names already in the vector stay.
        if (!name.isEmpty()) names.push_back(std::move(name));
    }
    return 0;
}
