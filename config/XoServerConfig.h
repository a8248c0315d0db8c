#pragma once
#include "config/XoConfigNode.h"
#include "core/XoString.h"

#include <cstdint>

// Where the server's configuration lives: Server.xml, found through the variable
// XO_CONF_FILE or in the program folder's conf/, and Admin.xml beside it. The process
// root owns the one instance and calls load once at start-up.
class XoServerConfig {
public:
    XoServerConfig();
    ~XoServerConfig();
    XoServerConfig(const XoServerConfig&) = delete;
    XoServerConfig& operator=(const XoServerConfig&) = delete;

    // Finds and loads Server.xml, the substitution symbols of its folder first, then
    // Admin.xml beside it when that exists. Reports and answers false when Server.xml is
    // missing (kConfigFileMissing) or when one of the files does not load (kConfigFileLoadFailed).
    bool load();

    // 0: the Server.xml root. 1: the Admin.xml root when it was loaded, else the
    // Server.xml root. Any other value is reported while Admin.xml is loaded and gives
    // the Server.xml root.
    XoConfigNodePtr getRoot(int32_t which) const;
    // Writes the Server.xml tree back to its file; false when nothing is loaded.
    bool save() const;
    // The node at the path in Server.xml, else in Admin.xml; null when in neither.
    XoConfigNodePtr findKey(const XoString& path) const;
    // The root of the file that holds or would hold the key: the tree where findKey
    // finds it, else Admin.xml for paths naming UserList or HTTPCommands, else Server.xml.
    XoConfigNodePtr getKeyRoot(const XoString& path) const;

    const XoString& getServerPath() const { return serverPath; }
    const XoString& getAdminPath() const { return adminPath; }
    const XoString& getConfDir() const { return confDir; }

private:
    XoConfigNodePtr serverRoot;
    XoConfigNodePtr adminRoot;
    XoString serverPath;
    XoString adminPath;
    XoString confDir;
};

// The program's folder (with its trailing "/") followed by "conf/Server.xml"; empty when
// the program's path cannot be read.
XoString getDefaultConfigPath();

// The service configuration record: the value "Conf" of the registry key kXoServiceKey
// followed by "\" and the service name (see platform/PlRegistry.h for the store).
extern const char16_t* const kXoServiceKey;

// Reads the service's "Conf" value into buffer (size in bytes; on return the bytes the
// value needs, its terminating zero included). A name holding a separator is first cut
// to its leaf before the last ".exe". False when the value is missing, not text, or does
// not fit (buffer[0] is then 0 when size allowed one character).
bool readRegistryConfig(const XoString& name, char16_t* buffer, uint32_t& size);
// Stores "Conf" = path for the service (an expandable text).
bool writeRegistryConfig(const XoString& name, const XoString& path);
// Deletes the service's key; true when it was deleted.
bool deleteRegistryConfig(const XoString& name);

// The argument that carries a configuration path on the service's command line:
// ` -conf "<absolute path>"` (a relative path taken from the program's folder), or the
// empty text for an empty path, the default path and paths of 4 characters or fewer.
XoString makeConfArgument(const XoString& path);
// The configuration file that a service installed with path reads: the absolute path of
// makeConfArgument, or the default path when that carries none.
XoString serviceConfigPath(const XoString& path);
