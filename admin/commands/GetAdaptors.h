#pragma once
#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/processes/MavAdminVHost.h"
#include "core/XoString.h"

#include <vector>

// getAdaptors() and getVHosts([adaptor]): the adaptor folders of the configuration folder
// and the virtual-host folders of one adaptor, read from the disk on every call, sorted by
// name. Server administrators only.
class GetAdaptors : public IAdminCmdHandler {
public:
    GetAdaptors(const XoMessagePtr& request, const IClientSessionPtr& session,
                const MavAdminVHostPtr& vhost);
    bool processRequest(const XoMessagePtr& message) override;

    // The sub-folders of folder whose every marker file loads as XML, sorted by name
    // (ignoring case first); empty when the folder cannot be listed.
    static std::vector<XoString> listConfigFolders(const XoString& folder,
                                                   const std::vector<XoString>& markers);
    static std::vector<XoString> listAdaptorFolders(const XoString& configFolder);
    // Empty for an adaptor name that is no plain folder name.
    static std::vector<XoString> listVHostFolders(const XoString& configFolder,
                                                  const XoString& adaptor);

protected:
    // The access check shared with getVHosts; false when the command has answered or has
    // no session.
    bool admit(XoString& configFolder);
    // Answers the names as "data": an ECMA array "0", "1", ... of strings.
    void sendNames(const std::vector<XoString>& names);

    MavAdminVHostPtr vhost;
};

class GetVHosts : public GetAdaptors {
public:
    using GetAdaptors::GetAdaptors;
    bool processRequest(const XoMessagePtr& message) override;
};
