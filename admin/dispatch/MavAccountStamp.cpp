/*
 * Records the existence, inode, size and modification time of a login's account files and later
 * tells whether any of them changed. take fills paths and files in step, and isCurrent reads each
 * status again and compares it by index, so the two vectors must keep the same order and length.
 */
#include "admin/dispatch/MavAccountStamp.h"

#include "platform/PlFile.h"
#include "runtime/XoFileUtils.h"

namespace {

// The file as it is now.
MavAccountStamp::File statusOf(const XoString& path) {
    MavAccountStamp::File f;
    PlFileStatus s{};
    // A failed stat leaves the defaults, so two absences compare equal, while a file that appears
    // or vanishes makes the stamp stale.
    if (plStat(path.toUtf8().c_str(), s) == 0) {
        f.exists = true;
        f.inode = s.inode;
        f.size = s.size;
        f.modified = s.modified;
        f.modifiedNs = s.modifiedNs;
    }
    return f;
}

} // namespace

MavAccountStamp MavAccountStamp::take(const XoString& configFolder, const XoString& adaptor,
                                      const XoString& vhost) {
    MavAccountStamp stamp;
    stamp.paths.push_back(xoFolderChild(configFolder, XoString(u"Users.xml")));
    if (!adaptor.isEmpty() && !vhost.isEmpty()) {
        XoString folder = xoFolderChild(xoFolderChild(configFolder, adaptor), vhost);
        stamp.paths.push_back(xoFolderChild(folder, XoString(u"Users.xml")));
        stamp.paths.push_back(xoFolderChild(folder, XoString(u"Vhost.xml.disabled")));
    }
    for (const XoString& path : stamp.paths)
        stamp.files.push_back(statusOf(path));
    return stamp;
}

bool MavAccountStamp::isCurrent() const {
    for (size_t i = 0; i < paths.size(); ++i)
        if (!(statusOf(paths[i]) == files[i])) return false;
    return true;
}
