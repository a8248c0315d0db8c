/*
 * Keeps the process-wide table of substitution symbols and replaces ${...} references in
 * configuration text with its entries or with environment variables. loadSubstitutionSymbols
 * rebuilds the table from built-in symbols, zym.ini, Substitution.xml and the key-value files that
 * it names, and a later source overwrites an earlier one. Values are substituted as they are
 * stored, so they can use what was stored before them. One lock guards the table; it must be
 * recursive, because the loader holds it while find() and set() take it again.
 */
#include "config/XoConfigSymbols.h"

#include "config/XoConfigBuffer.h"
#include "config/XoConfigFileWarnings.h"
#include "config/XoConfigNode.h"
#include "core/XoException.h"
#include "core/XoMutexGuard.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoGlobals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// ---- The table ----

XoConfigSymbolMap& XoConfigSymbols::map() {
    // Never destroyed: threads may still substitute while the process exits.
    static XoConfigSymbolMap* table = new XoConfigSymbolMap();
    // Hands out the bare table without locking, so a caller must hold lock() for as long as it
    // uses the reference.
    return *table;
}

IMutex& XoConfigSymbols::lock() {
    return xoGlobals().configSymbolLock;
}

// Leaves value untouched when the name is unknown, and assigns it under the lock so that the
// caller keeps no reference into the table.
bool XoConfigSymbols::find(const XoString& name, XoString& value) {
    XoMutexGuard guard(lock());
    auto it = map().find(name);
    if (it == map().end()) return false;
    value = it->second;
    return true;
}

void XoConfigSymbols::set(const XoString& name, const XoString& value) {
    XoMutexGuard guard(lock());
    map()[name] = value;
}

void XoConfigSymbols::clear() {
    XoMutexGuard guard(lock());
    map().clear();
}

// ---- Substitution ----

namespace {

void warn(uint32_t id, const XoString& argument) {
    DiagnosticLogger::getLogger()->log(WarningMessage(kXoConfigCategory, id, argument), 2);
}

// An undefined reference in a file is reported once per version of the file.
void warnUndefined(const XoString& reference) {
    if (XoConfigFileWarnings::firstTime(kXoMsgUndefinedSymbol, reference))
        warn(kXoMsgUndefinedSymbol, reference);
}

// The replacement of one reference (the text between "${" and "}").
XoString lookUp(const XoString& ref) {
    int n = ref.length();
    // The form %NAME% reads the environment and does not fall back to the table. At least three
    // characters are needed, so %% is looked up as an ordinary symbol.
    if (n >= 3 && ref.charAt(0) == u'%' && ref.charAt(n - 1) == u'%') {
        std::string variable = xoConfigToUtf8(ref.substr(1, n - 2));
        const char* value = std::getenv(variable.c_str());
        if (!value) {
            warnUndefined(ref);
            return XoString();
        }
        return xoConfigFromUtf8(value, std::strlen(value));
    }
    XoString value;
    if (XoConfigSymbols::find(ref, value)) return value;
    warnUndefined(ref);
    return XoString();
}

int findFrom(const char16_t* s, int n, int from, const char16_t* pattern, int patternLength) {
    for (int i = from; i + patternLength <= n; ++i)
        if (std::char_traits<char16_t>::compare(s + i, pattern, patternLength) == 0) return i;
    return -1;
}

} // namespace

// Works in one pass from left to right: for a${X}b, open is 1, close is 4, the name is the one
// character at 3, and copying resumes at 5. Replacements are not scanned again, so a value
// containing ${...} cannot cause a loop. A reference without a closing brace is copied as it
// stands. Throws XoException when the result exceeds the pool's length limit.
XoString substituteSymbols(const XoString& text) {
    if (text.find(u"${") < 0) return text;
    const char16_t* s = text.c_str();
    const int n = text.length();
    std::u16string out;
    int at = 0;
    for (;;) {
        int open = findFrom(s, n, at, u"${", 2);
        int close = open < 0 ? -1 : findFrom(s, n, open + 2, u"}", 1);
        if (close < 0) {
            out.append(s + at, static_cast<size_t>(n - at));
            break;
        }
        out.append(s + at, static_cast<size_t>(open - at));
        XoString replacement = lookUp(XoString(s + open + 2, close - open - 2));
        out.append(replacement.c_str(), static_cast<size_t>(replacement.length()));
        at = close + 1;
    }
    if (out.size() > static_cast<size_t>(XoStringPool::kMaxLength))
        throw XoException(u"substituted configuration text too long");
    return XoString(out.c_str(), static_cast<int>(out.size()));
}

// Handles text that is one reference as a whole and returns other text unchanged. ${} has length 3
// and is left alone, while ${A} has length 4 and yields the name A. Environment variables are not
// consulted here.
XoString resolveSymbol(const XoString& text) {
    int n = text.length();
    if (n <= 3 || text.charAt(0) != u'$' || text.charAt(1) != u'{' || text.charAt(n - 1) != u'}')
        return text;
    XoString name = text.substr(2, n - 3);
    XoString value;
    if (XoConfigSymbols::find(name, value)) return value;
    warnUndefined(name);
    return XoString();
}

// ---- Key-value files ----

namespace {

void storeKeyValueLine(const std::string& bytes) {
    XoString line = xoConfigFromUtf8(bytes);
    line.trim();
    if (line.isEmpty() || line.charAt(0) == u'#') return;
    int equals = line.find(u'=');
    if (equals < 0) return;
    XoString key = line.left(equals);
    key.trim();
    if (key.isEmpty()) return;
    XoString value = line.substr(equals + 1);
    value.trim();
    int n = value.length();
    // Quotes are removed after trimming, so they preserve blanks at the ends of a value. An empty
    // quoted value stores nothing, whereas a key with nothing after the equals sign gets an empty
    // value.
    if (n >= 2 && value.charAt(0) == u'"' && value.charAt(n - 1) == u'"') {
        value = value.substr(1, n - 2);
        if (value.isEmpty()) return;
    }
    XoString substituted = substituteSymbols(value);
    XoConfigSymbols::set(key, substituted);
}

} // namespace

bool readKeyValueFile(const XoString& path) {
    FILE* f = xoFOpen(path, u"rb");
    if (!f) return false;
    // Lives until the function returns, so that undefined references met while lines are stored
    // are counted against this file.
    XoConfigFileWarnings::Scope scope(path);
    xoSkipUtf8Bom(f);
    std::string line;
    bool tooLong = false;
    int lineNumber = 1;
    auto finishLine = [&]() {
        if (tooLong)
            warn(kXoMsgConfigNote,
                 XoString().format(u"Line %d of key-value file %S is longer "
                                   u"than %d bytes and was skipped",
                                   lineNumber, path.c_str(), static_cast<int>(kXoKeyValueMaxLine)));
        else
            storeKeyValueLine(line);
        line.clear();
        tooLong = false;
        ++lineNumber;
    };
    char block[8192];
    for (;;) {
        size_t got = xoFRead(block, 1, sizeof block, f);
        for (size_t i = 0; i < got; ++i) {
            if (block[i] == '\n') {
                finishLine();
            } else if (!tooLong) {
                // A line of exactly the limit is kept; one more byte drops it. The rest is then
                // skipped up to the newline, so memory stays bounded and the line numbers stay
                // right.
                if (line.size() >= kXoKeyValueMaxLine) {
                    tooLong = true;
                    line.clear();
                } else {
                    line += block[i];
                }
            }
        }
        if (got < sizeof block) break; // end of file or a read error
    }
    // Handles a last line without a newline; after a final newline there is nothing left to
    // finish.
    if (!line.empty() || tooLong) finishLine();
    xoFClose(f);
    return true;
}

// Holds the lock throughout, so other threads never see a half-filled table. Returns false only
// when Substitution.xml exists but cannot be loaded, and the symbols stored before that stay in
// place.
bool loadSubstitutionSymbols(const XoString& confDir) {
    XoMutexGuard guard(XoConfigSymbols::lock());
    XoConfigSymbolMap& table = XoConfigSymbols::map();
    table.clear();

    XoString root;
    try {
        root = xoNormalizeDirectory(xoGetExecutableDir());
    } catch (const XoException&) {
        // ROOT stays empty when the program's path cannot be read.
    }
    table[u"ROOT"] = root;
    table[u"CONF"] = confDir;

    XoString ini;
    xoJoinPath(confDir, u"zym.ini", ini, false, false);
    if (xoFileExists(ini)) readKeyValueFile(ini);

    XoString path;
    xoJoinPath(confDir, u"Substitution.xml", path, false, false);
    xoNormalizeSeparators(path);
    if (!xoFileExists(path)) return true;

    XoString why;
    XoConfigNodePtr tree = XoConfigNode::load(path, true, &why);
    if (!tree) {
        warn(kXoMsgConfigNote, XoString(u"Invalid substitution file : ") + path);
        // The parser's reason goes to the diagnostic log only, at debug level.
        if (!why.isEmpty())
            DiagnosticLogger::getLogger()->log(
                InformationMessage(kXoConfigCategory, kXoMsgConfigNote, path + u": " + why),
                kXoConfigDebugLevel);
        return false;
    }
    // Every symbol of the file is stored before any of them is used, so a symbol of the
    // file cannot refer to another one of the same file.
    XoConfigNodePtr symbols = tree->getChild(u"Symbols");
    if (symbols) {
        for (const XoConfigNode* s : symbols->getAllChildren())
            if (!s->hasChildren()) table[s->getName()] = substituteSymbols(s->getValue());
    }
    // Read again so that the key-value file paths may use the new symbols.
    tree = XoConfigNode::load(path, true);
    // The symbols from the first read are already stored, so a failed second read still counts as
    // success.
    if (!tree) return true;
    for (const XoConfigNode* k : tree->getChildren(u"KeyValueFile")) {
        XoString file;
        readNodeString(k, file);
        file.trim();
        if (file.isEmpty()) continue;
        xoNormalizeSeparators(file);
        if (!xoIsAbsolutePath(file)) {
            XoString joined;
            xoJoinPath(confDir, file, joined, true, true);
            file = joined;
        }
        // A key-value file that is missing or cannot be opened costs a warning, and the remaining
        // ones are still read.
        if (!xoFileExists(file) || !readKeyValueFile(file))
            warn(kXoMsgConfigNote, XoString(u"Failed to process key-value file : ") + file);
    }
    return true;
}
