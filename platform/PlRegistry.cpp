/*
 * Keeps text values in one file that is read whole on each look-up or change: the folder is
 * locked, the lines are parsed into entries, and the list is searched or altered and written back.
 * Nothing is cached, so a change by another process is seen by the next call. A writer holds the
 * exclusive lock from before the read until after the rename, so two writers cannot lose each
 * other's change; a reader lets go once the entries are in memory. The state shared between
 * threads here is the folder setting, guarded by a mutex.
 */
#include "platform/PlRegistry.h"

#include "platform/PlFile.h"
#include "platform/PlUniqueFd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

std::mutex settingLock;
// Empty means not set, which sends plStateDirectory on to the environment.
std::string stateSetting;

// One line of the file with its fields unescaped.
struct Entry {
    std::string key;
    std::string name;
    uint32_t type = 0;
    std::string data;
};

// Independent of the locale; bytes outside A to Z stay as they are, so accented letters match only
// in the same case.
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Whether key is parent itself or lies below it.
bool atOrBelow(const std::string& key, const std::string& parent) {
    if (key.size() < parent.size()) return false;
    if (!sameText(key.substr(0, parent.size()), parent)) return false;
    // The prefix alone is not enough: R\svc\sub lies below R\svc, but R\svc2 does not, as the
    // character after the prefix is no backslash. The size test above keeps this index in range.
    return key.size() == parent.size() || key[parent.size()] == '\\';
}

// Afterwards the field holds no raw tab or line end, so readAll and parseLine can split the text
// before they unescape it.
void escapeInto(std::string& out, const std::string& field) {
    for (char c : field) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
}

// Works on the bytes from "from" up to but not including "to". A backslash at the end or before an
// unknown letter fails, and out then holds only the part decoded so far.
bool unescape(const std::string& in, size_t from, size_t to, std::string& out) {
    out.clear();
    for (size_t i = from; i < to; ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == to) return false;
        switch (in[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        default:
            return false;
        }
    }
    return true;
}

// key \t name \t type \t data; false for anything else.
bool parseLine(const std::string& text, size_t from, size_t to, Entry& e) {
    // The first three tabs bound the fields. With K, N, 1 and x the tabs stand at 1, 3 and 5, so
    // the data starts at 6. A further raw tab is taken as part of the data.
    size_t tabs[3];
    size_t at = from;
    for (size_t& t : tabs) {
        while (at < to && text[at] != '\t')
            ++at;
        if (at == to) return false;
        t = at++;
    }
    std::string type;
    if (!unescape(text, from, tabs[0], e.key) || !unescape(text, tabs[0] + 1, tabs[1], e.name) ||
        !unescape(text, tabs[1] + 1, tabs[2], type) || !unescape(text, tabs[2] + 1, to, e.data))
        return false;
    if (type != "1" && type != "2") return false;
    e.type = type == "1" ? kPlRegSz : kPlRegExpandSz;
    return !e.key.empty();
}

bool makeFolders(const std::string& path) {
    if (path.empty()) return false;
    // Starts at 1 so that the leading slash of an absolute path does not yield an empty part; /a/b
    // makes /a and then /a/b.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // EEXIST also comes for a plain file of that name, so the result is checked to be a folder.
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// The state folder's lock file with its flock, held while the answer lives; closed when
// the lock could not be taken.
PlUniqueFd lockFolder(const std::string& folder, PlFileLock kind) {
    // The lock has a file of its own because each write renames a new file over the registry, and
    // a lock on the old one would no longer exclude anybody. The folder must exist already:
    // opening creates only the file.
    PlUniqueFd fd(
        plOpen((folder + "/registry.lock").c_str(), kPlOpenReadWrite | kPlOpenCreate, 0600));
    if (fd.isOpen() && plLockFile(fd.get(), kind) != 0) fd.reset();
    return fd;
}

// Every well-formed entry of the file; a missing file holds none. False when the file
// cannot be read or exceeds the size bound.
bool readAll(const std::string& folder, std::vector<Entry>& out) {
    out.clear();
    std::string text;
    {
        PlUniqueFd fd(plOpen((folder + "/registry").c_str(), kPlOpenReadOnly, 0));
        if (!fd.isOpen()) return errno == ENOENT;
        char buffer[8192];
        for (;;) {
            const int64_t n = plRead(fd.get(), buffer, sizeof buffer);
            // The negative case is tested first, as the cast would turn it into a huge size. The
            // bound is checked before the append; a file of exactly the limit still passes.
            if (n < 0 || text.size() + static_cast<size_t>(n) > kPlRegistryMaxFile) return false;
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        // A last line without a line end counts as well.
        if (end == std::string::npos) end = text.size();
        Entry e;
        // Skipped lines do not enter the list, so the next successful write leaves them out of the
        // file.
        if (parseLine(text, from, end, e)) out.push_back(std::move(e));
        from = end + 1;
    }
    return true;
}

// The caller must hold the exclusive lock. On failure the old file stays as it was.
bool writeAll(const std::string& folder, const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& e : entries) {
        escapeInto(text, e.key);
        text += '\t';
        escapeInto(text, e.name);
        text += e.type == kPlRegSz ? "\t1\t" : "\t2\t";
        escapeInto(text, e.data);
        text += '\n';
    }
    if (text.size() > kPlRegistryMaxFile) return false;
    const std::string target = folder + "/registry";
    // The temporary file lies in the same folder because rename replaces a file atomically only
    // within one file system.
    const std::string temporary = target + ".tmp." + std::to_string(::getpid());
    PlUniqueFd fd(
        plOpen(temporary.c_str(), kPlOpenWriteOnly | kPlOpenCreate | kPlOpenTruncate, 0600));
    if (!fd.isOpen()) return false;
    bool ok = true;
    // A write may take fewer bytes than offered, so it goes on from where it stopped; 0 counts as
    // a failure, or the loop might never end.
    for (size_t done = 0; ok && done < text.size();) {
        const int64_t n = plWrite(fd.get(), text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file. The close comes first in its condition so that it also runs after an
    // earlier failure.
    ok = ok && plFlushToDisk(fd.get()) == 0;
    ok = plClose(fd.release()) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) plUnlink(temporary.c_str());
    return ok;
}

} // namespace

std::string plStateDirectory() {
    {
        std::lock_guard<std::mutex> g(settingLock);
        if (!stateSetting.empty()) return stateSetting;
    }
    const char* v = std::getenv("ZYM_STATE_DIR");
    // This variable is taken as it stands, even when relative; the two below count only when they
    // hold an absolute path.
    if (v && *v) return v;
    v = std::getenv("XDG_STATE_HOME");
    if (v && *v == '/') return std::string(v) + "/zym";
    v = std::getenv("HOME");
    if (v && *v == '/') return std::string(v) + "/.local/state/zym";
    return "/var/lib/zym";
}

void plSetStateDirectory(const std::string& path) {
    std::lock_guard<std::mutex> g(settingLock);
    stateSetting = path;
}

bool plRegistryRead(const std::string& key, const std::string& name, std::string& data,
                    uint32_t& type) {
    const std::string folder = plStateDirectory();
    std::vector<Entry> entries;
    {
        const PlUniqueFd lock = lockFolder(folder, PlFileLock::shared);
        if (!lock.isOpen() || !readAll(folder, entries)) return false;
    }
    for (const Entry& e : entries) {
        if (sameText(e.key, key) && sameText(e.name, name)) {
            data = e.data;
            type = e.type;
            return true;
        }
    }
    return false;
}

bool plRegistryWrite(const std::string& key, const std::string& name, uint32_t type,
                     const std::string& data) {
    if (key.empty() || (type != kPlRegSz && type != kPlRegExpandSz)) return false;
    const std::string folder = plStateDirectory();
    if (!makeFolders(folder)) return false;
    // Declared at function level so that it lasts until writeAll has returned.
    const PlUniqueFd lock = lockFolder(folder, PlFileLock::exclusive);
    std::vector<Entry> entries;
    if (!lock.isOpen() || !readAll(folder, entries)) return false;
    bool replaced = false;
    for (Entry& e : entries) {
        // Only type and data change: writing CONF over Conf keeps the spelling Conf and the place
        // in the file.
        if (sameText(e.key, key) && sameText(e.name, name)) {
            e.type = type;
            e.data = data;
            replaced = true;
            break;
        }
    }
    if (!replaced) entries.push_back(Entry{key, name, type, data});
    return writeAll(folder, entries);
}

bool plRegistryDeleteKey(const std::string& key) {
    if (key.empty()) return false;
    const std::string folder = plStateDirectory();
    // The folder is not created here, so a missing one makes the lock and the deletion fail.
    const PlUniqueFd lock = lockFolder(folder, PlFileLock::exclusive);
    std::vector<Entry> entries;
    if (!lock.isOpen() || !readAll(folder, entries)) return false;
    std::vector<Entry> kept;
    for (Entry& e : entries)
        if (!atOrBelow(e.key, key)) kept.push_back(std::move(e));
    // Entries were moved from, but their count still tells whether one was dropped; if not, the
    // file is left untouched.
    if (kept.size() == entries.size()) return false;
    return writeAll(folder, kept);
}

bool plRegistryListSubkeys(const std::string& key, std::vector<std::string>& subkeys) {
    subkeys.clear();
    if (key.empty()) return false;
    const std::string folder = plStateDirectory();
    std::vector<Entry> entries;
    {
        const PlUniqueFd lock = lockFolder(folder, PlFileLock::shared);
        if (!lock.isOpen() || !readAll(folder, entries)) return false;
    }
    bool exists = false;
    for (const Entry& e : entries) {
        if (!atOrBelow(e.key, key)) continue;
        exists = true;
        // The key itself, or the key with a bare backslash after it, proves that it exists but
        // names no child.
        if (e.key.size() <= key.size() + 1) continue;
        std::string child = e.key.substr(key.size() + 1);
        // For key R the entry R\svc\sub leaves svc\sub, which is cut to svc; without a further
        // backslash the whole rest stays.
        child = child.substr(0, child.find('\\'));
        bool seen = false;
        for (const std::string& s : subkeys)
            seen = seen || sameText(s, child);
        // Children that differ only in case are listed once, in the spelling met first.
        if (!seen && !child.empty()) subkeys.push_back(child);
    }
    return exists;
}
