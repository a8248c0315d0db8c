/*
 * Finds the adaptor and virtual-host folders by looking at the disk and answers their names as a
 * numbered array. A request first passes admit, which checks the rights and yields the
 * configuration folder; a static listing function then builds the sorted names and sendNames
 * replies. Both listings share listConfigFolders and differ in the folder they scan and in the
 * marker files they ask for.
 */
#include "admin/commands/GetAdaptors.h"

#include "admin/processes/MavScopeTree.h"
#include "config/XoConfigNode.h"
#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "platform/PlDirectory.h"
#include "runtime/XoFileUtils.h"

#include <algorithm>
#include <string>

GetAdaptors::GetAdaptors(const XoMessagePtr& request, const IClientSessionPtr& session,
                         const MavAdminVHostPtr& vhost_)
    : IAdminCmdHandler(request, session), vhost(vhost_) {}

std::vector<XoString> GetAdaptors::listConfigFolders(const XoString& folder,
                                                     const std::vector<XoString>& markers) {
    std::vector<XoString> out;
    std::vector<PlDirectoryEntry> entries;
    int error = 0;
    // A folder that cannot be listed looks the same to the caller as one without matches, so the
    // commands answer success with an empty array.
    if (folder.isEmpty() || !plListDirectory(folder.toUtf8().c_str(), entries, error)) return out;
    for (const PlDirectoryEntry& entry : entries) {
        if (!entry.isDirectory) continue;
        const XoString name(entry.name.c_str());
        XoString dir;
        if (!mavIsPlainName(name) || !xoJoinPath(folder, name, dir, false, false)) continue;
        bool counted = true;
        for (const XoString& marker : markers) {
            XoString file;
            // The marker is parsed, not just looked for, so a malformed file excludes its folder
            // too. A folder with a good Vhost.xml but no Application.xml fails in the second
            // round.
            if (!xoJoinPath(dir, marker, file, false, false) || !XoConfigNode::load(file, true)) {
                counted = false;
                break;
            }
        }
        if (counted) out.push_back(name);
    }
    // The file system's order differs between platforms: by name, ignoring case first.
    std::sort(out.begin(), out.end(), [](const XoString& a, const XoString& b) {
        const int c = a.compareIgnoreCase(b);
        // Names that differ only in case, such as "beta" and "Beta", tie in the first comparison;
        // the exact one settles them, as std::sort does not keep the order of equal items.
        return c != 0 ? c < 0 : a.compare(b) < 0;
    });
    return out;
}

std::vector<XoString> GetAdaptors::listAdaptorFolders(const XoString& configFolder) {
    return listConfigFolders(configFolder, {XoString(u"Adaptor.xml")});
}

std::vector<XoString> GetAdaptors::listVHostFolders(const XoString& configFolder,
                                                    const XoString& adaptor) {
    XoString folder;
    // The adaptor may come straight from the request; a name such as ".." must not lead out of the
    // configuration folder.
    if (!mavIsPlainName(adaptor) || !xoJoinPath(configFolder, adaptor, folder, false, false))
        return {};
    return listConfigFolders(folder, {XoString(u"Vhost.xml"), XoString(u"Application.xml")});
}

// configFolder is set only when the result is true. Without a session nothing is sent here.
bool GetAdaptors::admit(XoString& configFolder) {
    XoAdminInfoPtr admin = getAdminInfo();
    if (!admin) return false;
    if (admin->getLevel() != 1) {
        sendAccessDenied();
        return false;
    }
    configFolder = admin->getConfigFolder();
    return true;
}

void GetAdaptors::sendNames(const std::vector<XoString>& names) {
    auto* array = new XoDataArray(10);
    for (size_t i = 0; i < names.size(); ++i)
        array->append(std::to_string(i).c_str(), XoAmfValue(names[i]));
    sendSuccess(array, XoAmfValue::kEcmaArray);
}

bool GetAdaptors::processRequest(const XoMessagePtr&) {
    XoString configFolder;
    if (!admit(configFolder)) return false;
    sendNames(listAdaptorFolders(configFolder));
    return true;
}

bool GetVHosts::processRequest(const XoMessagePtr&) {
    XoString configFolder;
    if (!admit(configFolder)) return false;
    XoString adaptor;
    if (vhost) adaptor = vhost->getAdaptorName();
    if (decoded.getArgCount() > 0) {
        const XoAmfValue& arg = decoded.getArg(0);
        // Checked after admit, so a caller without the rights gets the refusal whatever the
        // argument is.
        if (arg.getType() != XoAmfValue::kString) {
            sendFailure(nullptr);
            return false;
        }
        // An argument replaces the default even when it is empty: getVHosts("") lists nothing and
        // does not fall back to the administrator's adaptor.
        adaptor = arg.getString() ? XoString(arg.getString(), arg.getStringLength()) : XoString();
    } else if (adaptor.isEmpty()) {
        // Reached only without an argument and when the virtual host gave no adaptor name.
        if (XoAdminInfoPtr admin = getAdminInfo()) adaptor = admin->getAdaptor();
    }
    sendNames(listVHostFolders(configFolder, adaptor));
    return true;
}
