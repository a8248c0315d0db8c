#pragma once
#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/dispatch/XoAdminInfo.h"
#include "admin/processes/MavAdminVHost.h"
#include "config/XoConfigNode.h"
#include "core/XoString.h"

#include <map>
#include <vector>

class XoDataArray;

// Base of the configuration commands: finds the file that a key (getConfig, setConfig) or
// a scope (getConfig2, setConfig2) names under the administrator's configuration folder,
// checks the administrator's rights on it, walks the key inside the file, and answers.
//
// Rights: a server administrator (level 1) may reach every file; any other administrator
// only the files of his own adaptor and virtual host below the adaptor level (Vhost.xml,
// Application.xml, the vhost's Users.xml). A refusal is raised as XoInvalidAdminPriv by the
// resolvers and answered with the access-denied reply.
class IConfigCmd : public IAdminCmdHandler {
public:
    IConfigCmd(const XoMessagePtr& request, const IClientSessionPtr& session,
               const MavAdminVHostPtr& vhost);
    ~IConfigCmd() override;

    // The file that the leading elements of key name ("/" as scope: Server.xml, the whole
    // key walking inside it), loaded; remaining receives the elements to walk inside the
    // file and path the file's path. Empty without a session, for a key that names no
    // file, or when the file does not load. Throws XoInvalidAdminPriv.
    XoConfigNodePtr resolveKey(const XoString& key, const XoString& scope,
                               std::vector<XoString>& remaining, XoString& path);
    // The folder of an application of a virtual host: the first folder of the vhost's
    // AppsDir list that holds a folder of that name. For a virtual-host administrator only
    // folders inside the server's tree that hold neither the configuration, the program
    // nor another host count.
    bool findApplicationDir(const XoString& adaptor, const XoString& vhost,
                            const XoString& application, XoString& out);

    // The elements of a key or scope: separated by "/", runs of "/" counting as one.
    static std::vector<XoString> splitKey(const XoString& key);
    // Whether folder (resolved, symbolic links followed) lies strictly inside the
    // configuration folder or the server's root folder (the ROOT symbol).
    static bool isInsideServerTree(const XoString& folder, const XoString& configFolder);

protected:
    // What every configuration command reads of its session first. False without one.
    bool readSession();
    bool isServerAdmin() const { return admin && admin->getLevel() == 1; }
    // What a change of a virtual host's file (Vhost.xml, Vhost.xml.disabled) may not do:
    // give the host an alias that another host has (kRefused; kDenied for a virtual-host
    // administrator), and, from a virtual-host administrator, name application folders
    // outside his host's folder, move the proxy cache out of the folder it was in, or take
    // a name under which this machine reaches the default host or one that is no ASCII host
    // name (kDenied).
    struct HostSettings {
        XoString appsDir;
        XoString cacheFolder;
        std::vector<XoString> aliases;
    };
    enum class HostCheck { kAllowed, kDenied, kRefused };
    static bool isHostFile(const XoString& path);
    static HostSettings hostSettingsOf(XoConfigNode* root);
    HostCheck checkHostFile(XoConfigNode* root, const HostSettings& before,
                            const XoString& path) const;
    // The accounts of a virtual host's Users.xml (not the server's), for the check that no
    // change there gives a User the name of a server administrator, as addAdmin refuses
    // it: per user name, the stored XML of its User elements under the root's UserLists.
    // Empty for any other file.
    using AccountUsers = std::map<XoString, XoString>;
    AccountUsers accountUsersOf(XoConfigNode* root, const XoString& path) const;
    // The first server administrator's name whose User the change added to the file or
    // changed there (before: accountUsersOf the file as loaded); empty when none.
    XoString serverNameTaken(XoConfigNode* root, const AccountUsers& before, const XoString& path);
    // Throws XoInvalidAdminPriv unless the administrator may reach that adaptor / vhost.
    void checkAdaptor(const XoString& adaptor) const;
    void checkVHost(const XoString& vhost) const;
    void requireServerAdmin() const;
    XoString configFolder() const;
    // path = folder / name; false for a name that is no plain file or folder name.
    static bool joinName(const XoString& folder, const XoString& name, XoString& path);

    // The node that elements lead to from root (name or name:value each); with create,
    // missing elements are appended. Null when one is missing (or, with create, names no
    // element).
    static XoConfigNode* walk(XoConfigNode* root, const std::vector<XoString>& elements,
                              bool create);
    // The text of a leaf or the XML of a subtree (with stored, the texts as written, not
    // substituted); password elements emptied for an account file.
    static XoString answerText(XoConfigNode* node, const XoString& path, bool stored);

    enum class Applied { kDone, kRoot, kRejected };
    // Sets value on node: an XML element is appended, text becomes the node's text; an
    // empty value removes the node (removeEmpty) or empties it. kRoot for an empty value
    // on a node without parent, kRejected for a value that is neither.
    static Applied applyValue(XoConfigNode* node, const XoString& value, bool removeEmpty);

    // Writes the tree over its file; false when the file could not be replaced.
    static bool saveTree(const XoConfigNodePtr& root, const XoString& path);

    MavAdminVHostPtr vhost;
    XoAdminInfoPtr admin;
};

// The newer commands: the file is named by a separate scope argument.
class IConfigCmd2 : public IConfigCmd {
public:
    using IConfigCmd::IConfigCmd;

    // The file that scope names, loaded; path receives its path. Empty for a scope that
    // names no file or a file that does not load. Throws XoInvalidAdminPriv.
    XoConfigNodePtr resolveScope(const XoString& scope, XoString& path);
};

// getConfig(key, ["/"]): the text or XML of one element.
class GetConfig : public IConfigCmd {
public:
    GetConfig(const XoMessagePtr& request, const IClientSessionPtr& session,
              const MavAdminVHostPtr& vhost);
    bool processRequest(const XoMessagePtr& message) override;

private:
    const char* notice;
};

// setConfig(key, value, ["/"]): changes one element and writes the file.
class SetConfig : public IConfigCmd {
public:
    SetConfig(const XoMessagePtr& request, const IClientSessionPtr& session,
              const MavAdminVHostPtr& vhost);
    bool processRequest(const XoMessagePtr& message) override;

private:
    const char* notice;
};

// getConfig2(key, scope).
class GetConfig2 : public IConfigCmd2 {
public:
    using IConfigCmd2::IConfigCmd2;
    bool processRequest(const XoMessagePtr& message) override;
};

// setConfig2(key, value, scope).
class SetConfig2 : public IConfigCmd2 {
public:
    using IConfigCmd2::IConfigCmd2;
    bool processRequest(const XoMessagePtr& message) override;
};
