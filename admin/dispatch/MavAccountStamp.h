#pragma once
#include "core/XoString.h"

#include <cstdint>
#include <vector>

// What the login read of the account files: the server's Users.xml, the virtual host's
// Users.xml and its disabled marker, each as (exists, inode, size, modification time).
// A session whose stamp no longer matches the files logs in again.
struct MavAccountStamp {
    struct File {
        bool exists = false;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t modified = 0;
        int32_t modifiedNs = 0;
        bool operator==(const File&) const = default;
    };
    std::vector<XoString> paths;
    std::vector<File> files;

    static MavAccountStamp take(const XoString& configFolder, const XoString& adaptor,
                                const XoString& vhost);
    bool isCurrent() const;
};
