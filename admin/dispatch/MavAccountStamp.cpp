#include "admin/dispatch/MavAccountStamp.h"

#include "platform/PlFile.h"

namespace {

XoString join(const XoString& folder, const XoString& name) {
    XoString out = folder;
    if (out.isEmpty() || out.charAt(out.length() - 1) != u'/') out += u'/';
    out += name;
    return out;
}

// The file as it is now.
MavAccountStamp::File statusOf(const XoString& path) {
    MavAccountStamp::File f;
    PlFileStatus s{};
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
    stamp.paths.push_back(join(configFolder, XoString(u"Users.xml")));
    if (!adaptor.isEmpty() && !vhost.isEmpty()) {
        XoString folder = join(join(configFolder, adaptor), vhost);
        stamp.paths.push_back(join(folder, XoString(u"Users.xml")));
        stamp.paths.push_back(join(folder, XoString(u"Vhost.xml.disabled")));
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
