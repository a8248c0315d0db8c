#pragma once
#include "config/XoConfigNode.h"
#include "core/XoString.h"

#include <vector>

// The virtual hosts as the configuration folder lays them out, and the rules that keep
// one host's folders and names apart from the others': which application folders a host
// may use, which folders the application commands may remove, and which host a name (a
// folder name or an alias) belongs to.
namespace mavhosts {

// One folder of an adaptor folder (a folder of the configuration folder whose Adaptor.xml
// loads).
struct Host {
    XoString adaptor;
    XoString vhost;
    XoString folder;
    // Vhost.xml, else Vhost.xml.disabled, when the folder holds either: a configured host.
    XoString file;
};

// Every folder of every adaptor folder; adaptors and their folders ordered by name
// ignoring case (then exactly), which is the order in which names are given out.
std::vector<Host> listHosts(const XoString& confFolder);

// Whether folder is path or one of its ancestors, both resolved (links followed, parts
// that do not exist taken as written). False when either is empty.
bool holds(const XoString& folder, const XoString& path);

// The folders of the program: the ROOT symbol's and the running program's.
std::vector<XoString> programFolders();

// What an application folder of the host in hostFolder must not hold: the configuration
// folder, a folder of the program or another configured host's folder. Empty when it
// holds none of them, else the first one it holds.
XoString appsDirConflict(const XoString& appFolder, const XoString& hostFolder,
                         const XoString& confFolder, const std::vector<Host>& hosts);

// ---- Names ----

// The AliasList/Alias texts of a Vhost.xml tree, trimmed; empty ones left out.
std::vector<XoString> aliasesOf(const XoConfigNodePtr& vhostRoot);

// The host that a name belongs to (compared ignoring case): the first host whose folder
// has that name, else the first host whose Vhost.xml has it as an alias. An alias that is
// a host's folder name or an alias of a host before it is ignored, with a warning logged
// once per version of its file.
bool resolveName(const XoString& confFolder, const XoString& name, XoString& adaptor,
                 XoString& vhost);

// A host other than (adaptor, vhost) that has name already, as its folder name or as an
// alias (of its Vhost.xml or Vhost.xml.disabled). The host's own folder name is its own.
bool findNameOwner(const std::vector<Host>& hosts, const XoString& name, const XoString& adaptor,
                   const XoString& vhost, Host& owner);

// The form in which the alias checks read a host name: trimmed, without brackets, port
// (after the one ':' of a name or the "]" of an IPv6 literal) and trailing dots, ASCII
// letters in lower case; a numeric address (every form the system's numeric parse takes,
// such as 127.1) as its canonical text, an IPv4-mapped or -compatible IPv6 address as the
// IPv4 address.
XoString normalizeHostName(const XoString& name);

// Whether name, in any spelling, is one under which a client of this machine reaches the
// default host: "localhost" or a name under ".localhost", the Localhost setting, 127.0.0.0/8,
// ::1 and the unspecified addresses 0.0.0.0 and ::.
bool isLoopbackName(const XoString& name);

// Whether name is an ASCII host name once normalised: a numeric address, or dot-separated
// labels of 1 to 63 letters, digits, '-' and '_' (not beginning or ending with '-'), 253
// bytes at most.
bool isAsciiHostName(const XoString& name);

// What a virtual-host administrator may not give his host as an alias: a loopback name in
// any spelling, or a text that is no ASCII host name (a look-alike of another name). The
// empty text is none.
bool isReservedAlias(const XoString& alias);

// ---- Removal ----

// Whether the application commands may remove folder: it is not the configuration folder
// or one of its ancestors, and nothing in it (links not followed) is a file of the
// configuration: Server.xml, Adaptor.xml, Vhost.xml, Vhost.xml.disabled or Users.xml at any
// level, Application.xml below its top level (an application keeps its own at the top).
// reason receives what keeps it.
bool mayRemoveAppFolder(const XoString& folder, const XoString& confFolder, XoString& reason);

} // namespace mavhosts
