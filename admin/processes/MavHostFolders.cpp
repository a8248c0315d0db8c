/*
 * Reads the configuration tree to tell which hosts exist, which names and aliases lead to them,
 * and which folders must be kept out of application use or removal. Nothing is cached between
 * calls: the lookups start from a host list in a fixed order, and that order decides which host
 * wins a disputed alias. Folder checks resolve both paths and then compare them component by
 * component. Host names pass through one normalising step, so the loopback, syntax and alias
 * checks judge the same text.
 */
#include "admin/processes/MavHostFolders.h"

#include "config/XoConfigFileLoad.h"
#include "config/XoConfigFileWarnings.h"
#include "config/XoConfigSymbols.h"
#include "core/XoMessageIds.h"
#include "net/XoNetworkEnv.h"
#include "platform/PlDirectory.h"
#include "platform/PlResolver.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileUtils.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace mavhosts {

namespace {

// Levels below an application folder that the removal check enters; deeper trees are not
// removed.
constexpr int kMaxRemovalDepth = 64;

// Ignores case first and uses the exact comparison only to break ties, so "Live" and "live" get a
// fixed order. Equal names answer false, as std::sort requires.
bool nameBefore(const XoString& a, const XoString& b) {
    const int c = a.compareIgnoreCase(b);
    return c != 0 ? c < 0 : a.compare(b) < 0;
}

// The sub-folders of a folder, ordered by name.
std::vector<XoString> sortedFolders(const XoString& folder) {
    std::vector<XoString> out;
    std::vector<PlDirectoryEntry> entries;
    int error = 0;
    // A folder that cannot be listed gives an empty result, the same as one without sub-folders.
    if (!plListDirectory(folder.toUtf8().c_str(), entries, error)) return out;
    for (const PlDirectoryEntry& e : entries)
        if (e.isDirectory) out.emplace_back(e.name.c_str());
    // The system may list entries in any order; sorting makes the choice between hosts that claim
    // the same alias repeatable.
    std::sort(out.begin(), out.end(), nameBefore);
    return out;
}

// A file that is there but does not load counts as absent, and is reported.
XoConfigNodePtr loadIfFile(const XoString& path) {
    return xoLoadConfigFile(path, false);
}

// The path resolved as far as it exists, the rest normalised as written.
bool resolved(const XoString& path, fs::path& out) {
    if (path.isEmpty()) return false;
    std::error_code ec;
    // Symbolic links in the existing part are followed, so two spellings of one folder become the
    // same path, and a path whose last parts do not exist yet can still be compared.
    out = fs::weakly_canonical(xoToFsPath(path), ec);
    return !ec && !out.empty();
}

// Whether outer is inner or one of its ancestors (both resolved).
bool isPrefix(const fs::path& outer, const fs::path& inner) {
    // Compares whole components, not text: /srv/app is no prefix of /srv/apps, though the string
    // is. Equal paths count as a prefix.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue; // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Two folders that hold each other are the same one. The answer is false if either path cannot be
// resolved.
bool sameFolder(const XoString& a, const XoString& b) {
    return holds(a, b) && holds(b, a);
}

void warnAlias(const Host& host, const XoString& alias, const Host& owner) {
    XoString what = owner.adaptor;
    what += u'/';
    what += owner.vhost;
    // Aliases are worked out anew on each lookup, so this check keeps the same file and alias from
    // being reported again and again.
    if (!XoConfigFileWarnings::firstTimeFor(host.file, zym::msg::kAliasIgnored, alias)) return;
    DiagnosticLogger::getLogger()->log(WarningMessage(zym::msgcat::kConfiguration,
                                                      zym::msg::kAliasIgnored, alias, host.file,
                                                      what),
                                       1);
}

bool containsIgnoringCase(const std::vector<XoString>& names, const XoString& name) {
    for (const XoString& n : names)
        if (n.equalsIgnoreCase(name)) return true;
    return false;
}

// The DNS limits for a whole name in text form and for one label between dots.
constexpr size_t kMaxHostNameBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

// The address of a numeric host text: 4 bytes (IPv4, also when mapped into or compatible
// with IPv6) or 16 (IPv6) into bytes; the answer is the count, 0 for a text that is none.
int numericAddress(const std::string& text, uint8_t (&bytes)[16]) {
    if (text.empty()) return 0;
    std::vector<PlResolvedAddress> found;
    // Either family, whatever the service's IPv6 setting.
    if (plResolver().resolve(text.c_str(), kPlResolveNumericHost, kPlAfUnspec, found) != 0 ||
        found.empty())
        return 0;
    const uint8_t* storage = found.front().storage;
    if (plSockAddrFamily(storage) == kPlAfInet) {
        // Only the first 4 bytes are written and the rest of the array stays unset, so callers
        // must go by the returned count.
        std::memcpy(bytes, storage + kPlSockAddrIn4AddrOffset, 4);
        return 4;
    }
    if (plSockAddrFamily(storage) != kPlAfInet6) return 0;
    const uint8_t* a = storage + kPlSockAddrIn6AddrOffset;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const uint8_t kZero[12] = {};
    const bool compatible = std::memcmp(a, kZero, 12) == 0 &&
                            (a[12] | a[13] | a[14]) != 0; // not :: nor ::1 (::0.0.0.n)
    if (std::memcmp(a, kMapped, 12) == 0 || compatible) {
        std::memcpy(bytes, a + 12, 4);
        return 4;
    }
    std::memcpy(bytes, a, 16);
    return 16;
}

// normalizeHostName's text; a numeric address also as count bytes into bytes.
std::string normalized(const XoString& name, uint8_t (&bytes)[16], int& count) {
    // The order of steps matters: blanks, brackets and port go first, then case and trailing dots,
    // and only the bare text is tried as an address. " Example.COM.:80" becomes "example.com".
    XoString trimmed = name;
    trimmed.trim();
    std::string text = trimmed.toUtf8().c_str();
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // Takes what stands between the brackets and drops a port behind them: "[::1]:1935" has
        // its closing bracket at 4, so 3 characters from position 1 give "::1". Without a closing
        // bracket the rest of the text is used.
        text = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // Exactly one colon separates a host from a port. Two or more mean a bare IPv6 address,
        // which must be left whole.
        text.resize(text.find(':'));
    }
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    count = numericAddress(text, bytes);
    if (count) text = plInetNtop(count == 4 ? kPlAfInet : kPlAfInet6, bytes);
    return text;
}

// Upper case is missing because normalized has already lowered it. Bytes of non-ASCII letters
// match no range and are refused.
bool isLabelByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

std::vector<Host> listHosts(const XoString& confFolder) {
    std::vector<Host> out;
    if (confFolder.isEmpty()) return out;
    for (const XoString& adaptor : sortedFolders(confFolder)) {
        const XoString adaptorFolder = xoFolderChild(confFolder, adaptor);
        // A folder without a loadable Adaptor.xml is no adaptor, and its sub-folders are not
        // looked at.
        if (!loadIfFile(xoFolderChild(adaptorFolder, XoString(u"Adaptor.xml")))) continue;
        for (const XoString& vhost : sortedFolders(adaptorFolder)) {
            Host host{adaptor, vhost, xoFolderChild(adaptorFolder, vhost), XoString()};
            // The first file found wins, so a host with both files counts as enabled. With
            // neither, the host is still listed but its file stays empty; callers that need a
            // configured host must test for that.
            for (const char16_t* leaf : {u"Vhost.xml", u"Vhost.xml.disabled"}) {
                const XoString file = xoFolderChild(host.folder, XoString(leaf));
                if (xoIsRegularFile(file)) {
                    host.file = file;
                    break;
                }
            }
            out.push_back(std::move(host));
        }
    }
    return out;
}

bool holds(const XoString& folder, const XoString& path) {
    fs::path outer, inner;
    return resolved(folder, outer) && resolved(path, inner) && isPrefix(outer, inner);
}

// Both folders may be the same one; the list is only walked for a match, so a duplicate does no
// harm.
std::vector<XoString> programFolders() {
    std::vector<XoString> out;
    XoString root;
    if (XoConfigSymbols::find(XoString(u"ROOT"), root) && !root.isEmpty()) out.push_back(root);
    const XoString program = xoGetExecutableDir();
    if (!program.isEmpty()) out.push_back(program);
    return out;
}

// Returns the folder that stands in the way, or an empty string if there is none. For the
// configuration /srv/conf, the application folder /srv is refused because it holds the
// configuration, while /srv/apps beside it passes this first test.
XoString appsDirConflict(const XoString& appFolder, const XoString& hostFolder,
                         const XoString& confFolder, const std::vector<Host>& hosts) {
    if (holds(appFolder, confFolder)) return confFolder;
    for (const XoString& program : programFolders())
        if (holds(appFolder, program)) return program;
    for (const Host& host : hosts) {
        if (host.file.isEmpty() || !holds(appFolder, host.folder)) continue;
        // The host's own folder is allowed, since it serves as the default application folder.
        // With h1 as the own host, the adaptor folder above h1 and h2 is still refused, and h2 is
        // the folder returned.
        if (!sameFolder(host.folder, hostFolder)) return host.folder;
    }
    return XoString();
}

// ---- Names ----

std::vector<XoString> aliasesOf(const XoConfigNodePtr& vhostRoot) {
    std::vector<XoString> out;
    XoConfigNodePtr list = getConfigChild(vhostRoot, XoString(u"AliasList"));
    if (!list) return out;
    for (XoConfigNode* alias : list->getChildren(XoString(u"Alias"))) {
        XoString text;
        readNodeString(alias, text);
        // Trimming comes before the test, so an alias of blanks is dropped. Order and duplicates
        // are kept.
        text.trim();
        if (!text.isEmpty()) out.push_back(text);
    }
    return out;
}

// Host names go before aliases, over all adaptors, so no alias can hide a real host. The two
// output names are written only when the answer is true.
bool resolveName(const XoString& confFolder, const XoString& name, XoString& adaptor,
                 XoString& vhost) {
    if (name.isEmpty()) return false;
    const std::vector<Host> hosts = listHosts(confFolder);
    for (const Host& host : hosts) {
        if (host.vhost.equalsIgnoreCase(name)) {
            adaptor = host.adaptor;
            vhost = host.vhost;
            return true;
        }
    }
    // Aliases given out so far, with their host.
    std::map<XoString, const Host*, XoStringLessNoCase> given;
    for (const Host& host : hosts) {
        const XoString file = xoFolderChild(host.folder, XoString(u"Vhost.xml"));
        if (!(host.file == file)) continue; // a disabled host answers to no alias
        for (const XoString& alias : aliasesOf(loadIfFile(file))) {
            // An alias is lost if it is the name of a listed host or if an earlier host already
            // has it. If h1 and h2 both list "www", it belongs to h1, which comes first.
            const Host* owner = nullptr;
            for (const Host& other : hosts)
                if (other.vhost.equalsIgnoreCase(alias)) {
                    owner = &other;
                    break;
                }
            if (!owner) {
                auto it = given.find(alias);
                // A host that repeats its own alias is no conflict; the later emplace then leaves
                // the first entry in place.
                if (it != given.end() && it->second != &host) owner = it->second;
            }
            if (owner) {
                if (owner != &host) warnAlias(host, alias, *owner);
                // Skipping cannot lose the answer: if this alias were the wanted name, the host
                // name loop or the earlier host's alias would have returned already.
                continue;
            }
            // The stored pointers stay valid because hosts is not changed after it is filled.
            given.emplace(alias, &host);
            if (alias.equalsIgnoreCase(name)) {
                adaptor = host.adaptor;
                vhost = host.vhost;
                return true;
            }
        }
    }
    return false;
}

// Tells whether a name is already used by a host other than the given one. Unlike resolveName it
// also reads the aliases of disabled hosts, so their names count as taken too. owner is set only
// when the answer is true.
bool findNameOwner(const std::vector<Host>& hosts, const XoString& name, const XoString& adaptor,
                   const XoString& vhost, Host& owner) {
    if (name.isEmpty() || name.equalsIgnoreCase(vhost)) return false;
    auto isOwn = [&](const Host& h) {
        return h.adaptor.equalsIgnoreCase(adaptor) && h.vhost.equalsIgnoreCase(vhost);
    };
    for (const Host& host : hosts) {
        if (isOwn(host) || !host.vhost.equalsIgnoreCase(name)) continue;
        owner = host;
        return true;
    }
    for (const Host& host : hosts) {
        if (isOwn(host) || host.file.isEmpty()) continue;
        if (containsIgnoringCase(aliasesOf(loadIfFile(host.file)), name)) {
            owner = host;
            return true;
        }
    }
    return false;
}

XoString normalizeHostName(const XoString& name) {
    uint8_t bytes[16];
    int count = 0;
    return XoString(normalized(name, bytes, count).c_str());
}

bool isLoopbackName(const XoString& name) {
    uint8_t a[16];
    int count = 0;
    const std::string text = normalized(name, a, count);
    if (count == 4) return a[0] == 127 || (a[0] | a[1] | a[2] | a[3]) == 0;
    if (count == 16) {
        static const uint8_t kZero[15] = {};
        return std::memcmp(a, kZero, 15) == 0 && a[15] <= 1; // :: and ::1
    }
    if (text.empty()) return false;
    const std::string suffix = ".localhost";
    // The leading dot and the size test let "a.localhost" match, but neither "mylocalhost" nor a
    // bare ".localhost".
    if (text == "localhost" ||
        (text.size() > suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0))
        return true;
    return xoNetworkEnv().isLocalhostName(XoString(text.c_str()));
}

bool isAsciiHostName(const XoString& name) {
    uint8_t bytes[16];
    int count = 0;
    const std::string text = normalized(name, bytes, count);
    // Must come before the label check, which would refuse the colons of an IPv6 address.
    if (count) return true;
    if (text.empty() || text.size() > kMaxHostNameBytes) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string::npos ? text.size() : dot;
        const size_t length = end - start;
        // The zero length test comes first because the two character tests need at least one byte.
        // "a..b" fails here on its empty middle label.
        if (length == 0 || length > kMaxLabelBytes || text[start] == '-' || text[end - 1] == '-')
            return false;
        for (size_t i = start; i < end; ++i)
            if (!isLabelByte(text[i])) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

bool isReservedAlias(const XoString& alias) {
    XoString text = alias;
    text.trim();
    if (text.isEmpty()) return false;
    // Reserved are names for the machine itself and texts that are no ASCII host name; a blank
    // alias was answered with false above.
    return isLoopbackName(text) || !isAsciiHostName(text);
}

// ---- Removal ----

bool mayRemoveAppFolder(const XoString& folder, const XoString& confFolder, XoString& reason) {
    // Refuses the configuration folder and anything above it. An unknown configuration folder is
    // refused too, with an empty reason.
    if (confFolder.isEmpty() || holds(folder, confFolder)) {
        reason = confFolder;
        return false;
    }
    static const char* const kConfigurationFiles[] = {"Server.xml", "Adaptor.xml", "Vhost.xml",
                                                      "Vhost.xml.disabled", "Users.xml"};
    std::error_code ec;
    // By default the iterator does not follow links to directories, so the contents of a linked
    // folder do not count.
    fs::recursive_directory_iterator it(xoToFsPath(folder), fs::directory_options::none, ec);
    // A folder that is already gone may be removed. Other errors refuse and leave reason
    // unchanged.
    if (ec) return ec == std::errc::no_such_file_or_directory;
    for (const fs::recursive_directory_iterator end; it != end;) {
        const fs::path entry = it->path();
        const std::string leaf = entry.filename().string();
        // Depth 0 is directly inside the folder, where Application.xml is the application's own
        // file. One level down, as in live/sub/Application.xml, it marks another application and
        // blocks the removal.
        bool configuration =
            it.depth() >= kMaxRemovalDepth || (leaf == "Application.xml" && it.depth() > 0);
        // These names block the removal at any depth, including directly inside the folder.
        for (const char* file : kConfigurationFiles)
            if (leaf == file) configuration = true;
        if (configuration) {
            reason = XoString(entry.c_str());
            return false;
        }
        // A failed increment turns the iterator into the end iterator, so the reason below uses
        // the path copied at the top of the loop.
        it.increment(ec);
        if (ec) {
            // What cannot be looked into is not removed either.
            reason = XoString(entry.c_str());
            return false;
        }
    }
    return true;
}

} // namespace mavhosts
