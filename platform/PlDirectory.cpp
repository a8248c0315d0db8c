#include "platform/PlDirectory.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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
