/*
 * Lists folders, resolves paths and empties a folder without following links inside it. For the
 * emptying, plEmptyDirectoryBeneath walks down from base one component at a time, opening each
 * relative to the descriptor of the one before, and hands the last descriptor to emptyOpenFolder,
 * which calls itself for subfolders. Working from descriptors keeps the walk in the folders it
 * opened even if a path is renamed meanwhile. Failures come back as false with the errno value in
 * error.
 */
#include "platform/PlDirectory.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Entries are appended; what out already holds stays.
bool plListDirectory(const std::string& path, std::vector<PlDirectoryEntry>& out, int& error) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        error = errno;
        return false;
    }
    const int fd = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        PlDirectoryEntry entry;
        entry.name = name;
        // fstatat with flags 0 follows links, so a link to a folder counts as one. A dangling link
        // fails the call and is still listed, as no folder.
        struct stat st {};
        if (e->d_type == DT_DIR)
            entry.isDirectory = true;
        else if ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) &&
                 ::fstatat(fd, e->d_name, &st, 0) == 0)
            entry.isDirectory = S_ISDIR(st.st_mode);
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    error = 0;
    return true;
}

bool plRealPath(const std::string& path, std::string& out, int& error) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        error = errno;
        out.clear();
        return false;
    }
    out = resolved;
    ::free(resolved);
    error = 0;
    return true;
}

namespace {

// Owns one descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }
    void reset(int next) {
        if (fd >= 0) ::close(fd);
        fd = next;
    }
    int release() {
        int out = fd;
        fd = -1;
        return out;
    }

private:
    int fd;
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes everything inside the open folder; takes the descriptor.
bool emptyOpenFolder(int fd, dev_t device, int depthLeft, int& error) {
    // On success the descriptor belongs to dir and closedir closes it; on failure it must be
    // closed here.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        error = errno;
        ::close(fd);
        return false;
    }
    bool ok = true;
    // Names first: removing while reading may skip entries.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; errno tells them apart only if cleared
    // before.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names.emplace_back(name);
    }
    if (errno != 0) {
        error = errno;
        ok = false;
    }
    const int dfd = ::dirfd(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            error = errno;
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // With maxDepth 1, a subfolder is entered with depthLeft 0 and a folder inside that
            // one is refused. A different st_dev means another file system is mounted there.
            if (depthLeft <= 0 || st.st_dev != device) {
                error = depthLeft <= 0 ? ELOOP : EXDEV;
                ok = false;
                continue;
            }
            const int child = ::openat(dfd, name.c_str(), kFolderFlags);
            if (child < 0) {
                error = errno;
                ok = false;
                continue;
            }
            // A child that could not be emptied is not removed, and its error is kept. The loop
            // goes on with the other names, so error ends up holding the last failure.
            if (!emptyOpenFolder(child, device, depthLeft - 1, error)) {
                ok = false;
                continue;
            }
            if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                error = errno;
                ok = false;
            }
        } else if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            error = errno;
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

} // namespace

bool plEmptyDirectoryBeneath(const std::string& base, const std::vector<std::string>& components,
                             int maxDepth, int& error) {
    error = 0;
    Fd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        error = errno;
        return false;
    }
    for (const std::string& name : components) {
        // ".." would climb out of base, and in "a/b" a link at a would be followed, since
        // O_NOFOLLOW covers only the last part of a name.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            error = EINVAL;
            return false;
        }
        // A link or a file is told apart first; the open below follows nothing either way.
        struct stat st {};
        if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
            return false;
        }
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
            error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            return false;
        }
        const int next = ::openat(current.get(), name.c_str(), kFolderFlags);
        if (next < 0) {
            error = errno;
            return false;
        }
        current.reset(next);
    }
    struct stat st {};
    // The device is taken from the folder reached, so the components may cross file systems but
    // the emptying may not.
    if (::fstat(current.get(), &st) != 0) {
        error = errno;
        return false;
    }
    // release hands the descriptor over, so that current does not close it a second time.
    return emptyOpenFolder(current.release(), st.st_dev, maxDepth, error);
}
