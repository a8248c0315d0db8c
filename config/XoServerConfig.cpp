/*
 * Locates and loads the server's configuration trees, answers key look-ups across them, and keeps
 * the configuration path of an installed service in the registry store and on its command line.
 * load settles the path of Server.xml first, derives the folder from it, fills the symbol table
 * for that folder and only then reads the files, so their references can be resolved. The look-ups
 * work on the two roots that load leaves behind. The install helpers are free functions that need
 * no loaded configuration.
 */
#include "config/XoServerConfig.h"

#include "config/XoConfigFileLoad.h"
#include "config/XoConfigSymbols.h"
#include "core/XoAssert.h"
#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoOemString.h"
#include "core/XoTextUtils.h"
#include "platform/PlRegistry.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoProcessUtils.h"

#include <cstring>
#include <string>

const char16_t* const kXoServiceKey = u"Software\\Oradel\\Vantor Media Server\\1";

namespace {

void reportError(uint32_t id, const XoString& argument) {
    DiagnosticLogger::getLogger()->report(ErrorMessage(zym::msgcat::kRuntime, id, argument));
}

// The program's folder with its trailing "/"; empty when it cannot be read.
XoString programFolder() {
    // The exception becomes an empty text here, so callers test for empty and need no handler of
    // their own.
    try {
        return xoGetExecutableDir();
    } catch (const XoException&) {
        return XoString();
    }
}

// The name is appended as it stands, so a program path has to be cut to its leaf beforehand, as
// readRegistryConfig does.
std::string serviceKey(const XoString& name) {
    XoString key(kXoServiceKey);
    key += u'\\';
    key += name;
    return key.toUtf8().c_str();
}

const XoConfigNode* treeRoot(const XoConfigNode* node) {
    while (node && node->getParent())
        node = node->getParent();
    return node;
}

} // namespace

// ---- XoServerConfig ----

XoServerConfig::XoServerConfig() = default;

XoServerConfig::~XoServerConfig() = default;

bool XoServerConfig::load() {
    serverPath = xoGetEnv("XO_CONF_FILE").toXoString();
    if (!serverPath.isEmpty()) {
        xoNormalizeSeparators(serverPath);
        XoString full;
        // If the full path cannot be formed, the relative one is kept and the existence check
        // below decides.
        if (!xoIsAbsolutePath(serverPath) && xoFullPath(full, serverPath)) serverPath = full;
    } else {
        XoString dir;
        xoJoinPath(programFolder(), u"conf", dir, false, false);
        xoJoinPath(dir, u"Server.xml", serverPath, false, false);
    }
    if (!xoFileExists(serverPath)) {
        reportError(zym::msg::kConfigFileMissing, serverPath);
        return false;
    }
    // The folder is kept without its trailing slash: /etc/zym/Server.xml gives /etc/zym, and the
    // slash is added again for Admin.xml.
    const int cut = serverPath.rfind(u'/');
    confDir = cut >= 0 ? serverPath.left(cut) : serverPath;
    // A malformed Substitution.xml does not stop the load.
    loadSubstitutionSymbols(confDir);
    // A file that does not load is reported with its path and the reader's reason here,
    // and by its name below.
    serverRoot = xoLoadConfigFile(serverPath, true);

    adminPath = confDir + u"/Admin.xml";
    // A missing Admin.xml is accepted and leaves adminRoot null, but one that exists must load.
    if (xoFileExists(adminPath)) {
        adminRoot = xoLoadConfigFile(adminPath, true);
        if (!adminRoot) {
            reportError(zym::msg::kConfigFileLoadFailed, u"Admin.xml");
            return false;
        }
    }
    // Tested only after Admin.xml was tried, so the read errors of both files are reported. If
    // both fail, only Admin.xml is also named by the message above.
    if (!serverRoot) {
        reportError(zym::msg::kConfigFileLoadFailed, u"Server.xml");
        return false;
    }
    return true;
}

XoConfigNodePtr XoServerConfig::getRoot(int32_t which) const {
    if (which == 0 || !adminRoot) return serverRoot;
    if (which == 1) return adminRoot;
    xoReportAssert("XoServerConfig", __LINE__);
    return serverRoot;
}

bool XoServerConfig::save() const {
    return serverRoot && serverRoot->save(serverPath);
}

XoConfigNodePtr XoServerConfig::findKey(const XoString& path) const {
    // Server.xml is searched first and therefore wins when both files hold the path.
    XoConfigNodePtr node = findConfigNode(serverRoot, path);
    return node ? node : findConfigNode(adminRoot, path);
}

XoConfigNodePtr XoServerConfig::getKeyRoot(const XoString& path) const {
    XoConfigNodePtr node = findKey(path);
    if (node) {
        // The tree is recognised by comparing root pointers, so the caller gets the member that
        // already owns it.
        const XoConfigNode* root = treeRoot(node.get());
        if (root == serverRoot.get()) return serverRoot;
        if (root == adminRoot.get()) return adminRoot;
        xoReportAssert("XoServerConfig", __LINE__);
        return XoConfigNodePtr(const_cast<XoConfigNode*>(root));
    }
    // No such node exists yet, so the names in the path decide. Only the element part of each step
    // is compared, ignoring case, and the result is null while Admin.xml is not loaded.
    std::vector<XoString> parts;
    xoSplitToVector(path, parts, u'/', false);
    for (const XoString& part : parts) {
        XoString element;
        XoString nameValue;
        splitConfigKey(part, element, nameValue);
        if (element.equalsIgnoreCase(u"UserList") || element.equalsIgnoreCase(u"HTTPCommands"))
            return adminRoot;
    }
    return serverRoot;
}

// ---- Helpers of the service's install and remove commands ----

XoString getDefaultConfigPath() {
    const XoString dir = programFolder();
    // Without this the result would be the relative path conf/Server.xml, which could name a
    // different file.
    if (dir.isEmpty()) return XoString();
    return dir + u"conf/Server.xml";
}

bool readRegistryConfig(const XoString& name, char16_t* buffer, uint32_t& size) {
    if (buffer && size >= sizeof(char16_t)) buffer[0] = 0;
    XoString service = name;
    // For example, /opt/bin/zymd.exe becomes zymd, while a name without a separator is used
    // unchanged, even if it ends in .exe.
    if (service.rfind(u'\\') >= 0 || service.rfind(u'/') >= 0) {
        service = xoLeafName(service);
        const int exe = service.rfind(u".exe");
        if (exe >= 0) service = service.left(exe);
    }
    std::string data;
    uint32_t type = 0;
    if (!plRegistryRead(serviceKey(service), "Conf", data, type)) return false;
    if (type != kPlRegSz && type != kPlRegExpandSz) return false;
    const XoString value(data.c_str(), static_cast<int>(data.size()));
    // Two bytes for each UTF-16 unit and two for the terminating zero, so "abc" needs 8. The sum
    // is made in 64 bits so that it cannot wrap before the comparison.
    const uint64_t needed = 2ull * static_cast<uint64_t>(value.length()) + 2;
    if (!buffer || needed > size) {
        // A caller can pass a null buffer to learn the size, allocate it and call again. When the
        // value is missing or not text, size is left as it was.
        size = static_cast<uint32_t>(needed);
        return false;
    }
    std::memcpy(buffer, value.c_str(), 2ull * static_cast<uint64_t>(value.length()));
    buffer[value.length()] = 0;
    size = static_cast<uint32_t>(needed);
    return true;
}

bool writeRegistryConfig(const XoString& name, const XoString& path) {
    return plRegistryWrite(serviceKey(name), "Conf", kPlRegExpandSz, path.toUtf8().c_str());
}

bool deleteRegistryConfig(const XoString& name) {
    return plRegistryDeleteKey(serviceKey(name));
}

namespace {

// The absolute path that the service's command line carries for path; empty when it
// carries none (an empty or the default path, or one of 4 characters or fewer).
XoString confArgumentPath(const XoString& path) {
    if (path.isEmpty() || path == getDefaultConfigPath()) return XoString();
    XoString s = path;
    s.trim();
    // The length test keeps a lone quote, which is both first and last character, from counting as
    // a pair. A quoted conf/x.xml of 12 characters shrinks to 10.
    if (s.length() >= 2 && s.charAt(0) == u'"' && s.charAt(s.length() - 1) == u'"') {
        s = s.substr(1, s.length() - 2);
        s.trim();
    }
    // The limit applies after quotes and outer spaces are gone, so a quoted a.xm counts as 4
    // characters and carries no path.
    if (s.length() < 5) return XoString();
    xoNormalizeSeparators(s);
    XoString full;
    xoJoinPath(programFolder(), s, full, true, true);
    return full;
}

} // namespace

XoString makeConfArgument(const XoString& path) {
    const XoString full = confArgumentPath(path);
    if (full.isEmpty()) return XoString();
    // The leading space lets the text be appended directly to a command line, and the quotes keep
    // a path with spaces in one argument. Quotes around the given path were already removed, so
    // they are not doubled.
    XoString argument(u" -conf \"");
    argument += full;
    argument += u'"';
    return argument;
}

XoString serviceConfigPath(const XoString& path) {
    // Using the same helper as makeConfArgument keeps this path and the command line in agreement.
    const XoString full = confArgumentPath(path);
    return full.isEmpty() ? getDefaultConfigPath() : full;
}
