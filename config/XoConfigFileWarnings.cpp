/*
 * Remembers, per file path, the version last seen and hashes of the warnings already given for it,
 * and answers whether a warning is new. Scope objects set a per-thread current path that firstTime
 * passes on to firstTimeFor, where one mutex guards the table and its eviction order for all
 * threads.
 */
#include "config/XoConfigFileWarnings.h"

#include "platform/PlFile.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace {

thread_local const XoConfigFileWarnings::Scope* currentScope = nullptr;

// A missing file leaves the other fields at zero, so two failed examinations compare equal and
// form one version.
struct Version {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;
    int32_t modifiedNs = 0;
    bool missing = false; // the file could not be examined
    bool operator==(const Version& o) const {
        return std::tie(device, inode, size, modified, modifiedNs, missing) ==
               std::tie(o.device, o.inode, o.size, o.modified, o.modifiedNs, o.missing);
    }
};

struct Seen {
    Version version;
    std::set<uint64_t> warnings; // hashes of id and argument
};

std::mutex tableLock;
// Allocated once and never freed, so a warning raised while static objects are being destroyed
// still finds the table. Callers hold tableLock.
std::map<std::string, Seen>& table() {
    static auto* files = new std::map<std::string, Seen>();
    return *files;
}
// The files in the order they were first seen, for dropping the oldest.
std::deque<std::string>& order() {
    static auto* names = new std::deque<std::string>();
    return *names;
}

// The id is mixed in last by XOR, so one argument under two ids gives two different keys.
uint64_t warningKey(uint32_t id, const XoString& argument) {
    const std::u16string_view text(argument.c_str(), static_cast<size_t>(argument.length()));
    return (std::hash<std::u16string_view>{}(text)*1000003u) ^ id;
}

} // namespace

XoConfigFileWarnings::Scope::Scope(const XoString& path_) : outer(currentScope), path(path_) {
    currentScope = this;
}

// Scopes must end in the reverse order of their creation on the same thread, or currentScope would
// point at a dead one.
XoConfigFileWarnings::Scope::~Scope() {
    currentScope = outer;
}

bool XoConfigFileWarnings::firstTime(uint32_t id, const XoString& argument) {
    if (!currentScope) return true;
    return firstTimeFor(currentScope->path, id, argument);
}

bool XoConfigFileWarnings::firstTimeFor(const XoString& path, uint32_t id,
                                        const XoString& argument) {
    const std::string file = path.toUtf8().c_str();
    if (file.empty()) return true;
    PlFileStatus status;
    Version now;
    if (plStat(file.c_str(), status) == 0)
        now = Version{status.device,   status.inode,      status.size,
                      status.modified, status.modifiedNs, false};
    else
        now.missing = true;
    const uint64_t key = warningKey(id, argument);

    std::lock_guard<std::mutex> g(tableLock);
    auto& files = table();
    auto it = files.find(file);
    if (it == files.end()) {
        // table() and order() hold the same paths. With 1024 files known, a new one drops the
        // first seen, however recently that one was used.
        while (files.size() >= kMaxFiles && !order().empty()) {
            files.erase(order().front());
            order().pop_front();
        }
        it = files.emplace(file, Seen{now, {}}).first;
        order().push_back(file);
    } else if (!(it->second.version == now)) {
        it->second = Seen{now, {}};
    }
    std::set<uint64_t>& warned = it->second.warnings;
    if (warned.count(key)) return false;
    // Beyond what is remembered of one version of a file, further warnings about it wait
    // for its next version.
    if (warned.size() >= kMaxPerFile) return false;
    warned.insert(key);
    return true;
}

void XoConfigFileWarnings::reset() {
    std::lock_guard<std::mutex> g(tableLock);
    table().clear();
    order().clear();
}
