/*
 * Builds administration commands from request arguments, guided by a table of method signatures.
 * The constructor parses the signature text into the table, which the shared instance then offers
 * as const. buildCommand looks up the method, checks the argument names, then adds required,
 * optional and free arguments in that order, so the signature and not the request decides their
 * positions. Each value goes through addArgument to scanValue, which picks its type from the text.
 * A failing step writes an error status into the command and throws ProcessingException, which
 * buildCommand turns into false.
 */
#include "admin/front/http/XoAdminAPI.h"

#include "core/XoCommand.h"
#include "core/XoDataArray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Entries end with ';', a parameter is a type and a name, and '|' separates alternatives. What
// stands before the first bracket is required, the rest optional. A blank or comma has to stand
// between '(' and the first '[' unless required parameters do: parse drops empty sections, so in
// "f([string a])" the parameter a would count as required. In "[],[bool verbose" the comma does
// this job.
constexpr const char kSignatures[] =
    "addAdmin( string user|username, string pass|password, [string scope] );"
    "addApp( string app|appName );"
    "addVHostAlias( string vhost, string alias, bool persist );"
    "approveDebugSession( string appInst, number pin|debugPIN );"
    "broadcastMsg( string scope, string method, [...] );"
    "changePswd( string user|username, string pass|password, [string scope] );"
    "clearProxyCache( [string scope] );"
    "disconnectUsers( string appInst, list clients );"
    "gc();"
    "getActiveInstances( [number pid|processID] );"
    "getActiveVHosts( [string adaptor] );"
    "getActiveVHostStats( [bool verbose] );"
    "getAdaptors();"
    "getAdminContext([], [string adminname, string adaptorname, string vhostname]);"
    "getAdmins([], [string adaptorName]);"
    "getApps([],[bool verbose, bool force]);"
    "getAppStats( string app|appName );"
    "getConfig( string key|configKey, [string scope] );"
    "getConfig2( string key|configKey, string scope );"
    "getFileCacheStats( [ bool verbose, [bool segment] ], [string file] );"
    "getGroupMembers( string appInst, string gid|groupid );"
    "getGroups(string appInst);"
    "getGroupStats( string appInst, string gid|groupid );"
    "getInstanceStats( string appInst );"
    "getIOStats();"
    "getLiveStreams( string appInst );"
    "getLiveStreamStats( string appInst, string stream );"
    "getMsgCacheStats();"
    "getNetStreams( string appInst );"
    "getNetStreamStats( string appInst, list sids|streamids );"
    "getRecordedStreams( string appInst );"
    "getRecordedStreamStats( string appInst, string stream );"
    "getScriptStats( string appInst );"
    "getServerStats();"
    "getServices();"
    "getSharedObjects( string appInst );"
    "getSharedObjectStats( string appInst, string so|sharedObject, bool pers|persistent );"
    "getUsers( string appInst );"
    "getUserStats( string appInst, number uid|userid );"
    "getVHosts( [string adaptor] );"
    "getVHostStats( [string adaptor, string vhost] );"
    "logLiveStream( string appInst, string stream, list mode );"
    "logNetStream( string appInst, string clientid, number streamid, list mode );"
    "ping();"
    "reloadApp( string appInst );"
    "removeAdmin( string user|username, [string scope] );"
    "removeApp( string app|appName );"
    "removeVHostAlias( string vhost, string alias );"
    "restartVHost( [string vhost] );"
    "setConfig( string key|configKey, string value, [string scope] );"
    "setConfig2( string key|configKey, string value, string scope );"
    "startServer( [string mode] );"
    "startVHost( string vhost );"
    "stopServer( [string mode] );"
    "stopVHost( [string vhost], [bool shutdown] );"
    "unloadApp( string appInst );"
    "reflect( [...] );";

bool isSpaceOrLineEnd(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && isSpaceOrLineEnd(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpaceOrLineEnd(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// The pieces of text between any of the characters of cuts; empty pieces dropped.
std::vector<std::string_view> cut(std::string_view text, const char* cuts) {
    // The pieces are views into text, whose characters must outlive them.
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        // The end of the text acts as a last cut and is tested first, so text[i] is not read
        // there. strchr also finds the closing 0 of cuts, so a 0 byte in the text cuts as well.
        if (i == text.size() || std::strchr(cuts, text[i])) {
            if (i > start) out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Changes ASCII letters only, whatever the locale.
std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The "timestamp" of this API's answers is added by the caller.
const char* const kStatusError = "error";

} // namespace

// Built before main: the HTTP side only reads it.
static const XoAdminAPI& builtInTable = XoAdminAPI::instance();

XoAdminAPI::XoAdminAPI() : XoAdminAPI(kSignatures) {}

XoAdminAPI::XoAdminAPI(const char* signatures) {
    parse(signatures);
}

const XoAdminAPI& XoAdminAPI::instance() {
    // Built on the first call, which the static reference above makes before main; the language
    // makes this initialization happen once even with several threads.
    static const XoAdminAPI table;
    return table;
}

const char* XoAdminAPI::getBuiltInSignatures() {
    return kSignatures;
}

void XoAdminAPI::parse(const char* signatures) {
    // Owns the characters that the views below point into. A null signature text gives an empty
    // table.
    std::string text(signatures ? signatures : "");
    for (std::string_view entry : cut(text, ";")) {
        std::vector<std::string_view> parts = cut(entry, "()");
        if (parts.empty()) continue;
        Method method;
        method.name = trimmed(parts[0]);
        // Drops an entry of blanks, such as one left after the last ';'.
        if (method.name.empty()) continue;
        if (parts.size() > 1) {
            // Brackets are cut points and are not matched, so nested ones come out flat: in
            // getFileCacheStats verbose, segment and file are simply three optional parameters.
            std::vector<std::string_view> sections = cut(parts[1], "[]");
            for (size_t s = 0; s < sections.size() && !method.freeArguments; ++s) {
                bool optional = s > 0;
                for (std::string_view spec : cut(sections[s], ",")) {
                    std::vector<std::string_view> words = cut(spec, " \t");
                    // A blank spec, like the one between the last comma and '[' in addAdmin, still
                    // yields a parameter without names; addParameters passes over it.
                    Parameter parameter;
                    if (!words.empty()) {
                        bool free = false;
                        for (std::string_view alt : cut(words[0], "|")) {
                            std::string t = trimmed(alt);
                            // "..." has this meaning in an optional section only.
                            if (optional && t == "...") free = true;
                            if (!t.empty()) parameter.types.insert(t);
                        }
                        if (free) {
                            // Leaves the specs of this section, and the loop condition above then
                            // ends the sections: whatever follows "..." is ignored, and "..."
                            // itself is not stored as a parameter.
                            method.freeArguments = true;
                            break;
                        }
                    }
                    if (words.size() > 1) {
                        // Kept uncut, as "user|username", for the missing-argument message.
                        parameter.namesText = std::string(words[1]);
                        for (std::string_view alt : cut(words[1], "|")) {
                            std::string n = trimmed(alt);
                            if (!n.empty()) parameter.names.insert(n);
                        }
                    }
                    (optional ? method.optional : method.required).push_back(std::move(parameter));
                }
            }
        }
        std::string key = method.name;
        // emplace leaves an existing entry as it is, so without the erase a repeated method would
        // keep its first signature instead of the last.
        methods.erase(key);
        methods.emplace(std::move(key), std::move(method));
    }
}

// The result points into the table and is good as long as the table is; null for an unknown name.
const XoAdminAPI::Method* XoAdminAPI::find(const std::string& name) const {
    auto it = methods.find(name);
    return it == methods.end() ? nullptr : &it->second;
}

void XoAdminAPI::setErrorStatus(XoCommand& command, const char* code,
                                const std::string& description) {
    command.setError();
    // Drops arguments added before the failure, so the answer does not carry half a call.
    command.clearArgs();
    command.addStatus(XoUtf8String(kStatusError), XoUtf8String(code),
                      XoUtf8String(description.c_str(), static_cast<int>(description.size())),
                      nullptr);
}

// False has two meanings: an error, with its status in the command, or the method "reflect", whose
// command is complete and without error. A caller has to look at the command to tell them apart.
bool XoAdminAPI::buildCommand(const XoUtf8String& name, const Arguments& args,
                              XoCommand& command) const {
    std::string requested(name.c_str(), static_cast<size_t>(name.length()));
    const Method* method = find(requested);
    if (!method) {
        setErrorStatus(command, "Admin.API.InvalidMethod", requested + " - No such method found!");
        return false;
    }
    command.setName(requested.c_str());
    try {
        // Runs before anything is added, so an unknown name is reported ahead of a missing
        // parameter or an unreadable value.
        checkArgumentNames(*method, args, command);
        addParameters(method->required, args, command, true);
        addParameters(method->optional, args, command, false);
        if (method->freeArguments) {
            // Stops at the first gap: with arg0 and arg2 given, only arg0 is added.
            for (int i = 0; i < kMaxFreeArguments; ++i)
                if (!addArgument("arg" + std::to_string(i), args, command)) break;
        }
    } catch (const ProcessingException&) {
        // The thrower has already set the status.
        return false;
    }
    return strcasecmp(requested.c_str(), "reflect") != 0;
}

void XoAdminAPI::checkArgumentNames(const Method& method, const Arguments& args,
                                    XoCommand& command) const {
    for (const auto& [argName, value] : args) {
        const char* n = argName.c_str();
        // Login and virtual host arguments may accompany any method and are not among its
        // parameters.
        if (!strcasecmp(n, "auser") || !strcasecmp(n, "apswd") || !strcasecmp(n, "_mav_vhost"))
            continue;
        if (argName.size() >= 4 && !strncasecmp(n, "arg", 3)) {
            const char* rest = n + 3;
            // atoi gives 0 for "0" and for text without a number, hence the second test. "arg0"
            // and "arg12" pass for every method, though they are added only for one with free
            // arguments; "argx" must be a declared name.
            if (std::atoi(rest) != 0 || std::strcmp(rest, "0") == 0) continue;
        }
        bool known = false;
        for (const std::vector<Parameter>* list : {&method.required, &method.optional})
            for (const Parameter& p : *list)
                for (const std::string& alt : p.names)
                    if (!strcasecmp(alt.c_str(), n)) known = true;
        if (known) continue;
        setErrorStatus(command, "Admin.API.InvalidArgument", argName + " - Invalid parameter!");
        throw ProcessingException();
    }
}

// The first alternative present is taken and the others are ignored, so user and username together
// add one argument. An absent optional parameter adds nothing, not even a placeholder.
void XoAdminAPI::addParameters(const std::vector<Parameter>& list, const Arguments& args,
                               XoCommand& command, bool mandatory) const {
    for (const Parameter& p : list) {
        // Without this, the nameless required parameter that parse makes from a blank spec would
        // fail calls as missing.
        if (p.names.empty()) continue;
        bool found = false;
        for (const std::string& alt : p.names)
            if (addArgument(alt, args, command)) {
                found = true;
                break;
            }
        if (!found && mandatory) {
            setErrorStatus(command, "Admin.API.MissingArgument",
                           "Expecting " + p.namesText + " - Parameter not found!");
            throw ProcessingException();
        }
    }
}

// False means that the argument is absent; one that is present but unreadable throws. The name is
// lowered because the request reader stores argument names in lower case: appInst is found as
// "appinst".
bool XoAdminAPI::addArgument(const std::string& name, const Arguments& args, XoCommand& command) {
    auto it = args.find(lowered(name));
    if (it == args.end()) return false;
    std::vector<char> text(it->second.begin(), it->second.end());
    text.push_back('\0');
    char* cursor = text.data();
    XoAmfValue value;
    // The limit lies behind the closing 0, which scanValue treats as the end of the text. An empty
    // value is therefore refused, not passed on as an empty string.
    if (!scanValue(cursor, text.data() + text.size(), value)) {
        // scanValue leaves the cursor where it gave up, so "[1,2" is reported as "1,2 - Unable to
        // parse!".
        std::string rest = cursor ? std::string(cursor) : std::string();
        setErrorStatus(command, "Admin.API.MisformattedData", rest + " - Unable to parse!");
        throw ProcessingException();
    }
    command.addArg(value);
    return true;
}

// The first character that is not a blank decides the type; the type declared in the signature is
// not consulted. On success the cursor is not moved behind the value, so it cannot be used to read
// a second one.
bool XoAdminAPI::scanValue(char*& cursor, const char* limit, XoAmfValue& out) {
    if (!cursor || cursor >= limit || *cursor == 0) return false;
    while (cursor < limit && isSpaceOrLineEnd(*cursor))
        ++cursor;
    if (cursor >= limit) return false;
    char first = *cursor;
    if (first == '"' || first == '\'') {
        ++cursor;
        std::string text;
        char* p = cursor;
        // A missing closing quote is accepted, and text after the closing one is ignored.
        while (p < limit && *p && *p != first) {
            if (*p != '\\') {
                text += *p++;
                continue;
            }
            ++p;                              // the escaped character
            if (p >= limit || *p == 0) break; // a lone backslash at the end
            char c = *p;
            if (c == 'n') {
                text += '\n';
                ++p;
            } else if (c == 'r') {
                text += '\r';
                ++p;
            } else if (c == 't') {
                text += '\t';
                ++p;
            } else if (c >= '0' && c <= '3') {
                if (p + 1 >= limit || p[1] == 0) return false; // cut short
                // An octal byte: "\101" gives "101", which is 65 or 'A'. A first digit of at most
                // 3 keeps three digits within 255.
                char digits[4] = {c, p[1], p + 2 < limit ? p[2] : '\0', 0};
                text += static_cast<char>(std::strtol(digits, nullptr, 8) & 0xFF);
                p += digits[2] ? 3 : 2;
            } else {
                text += c;
                ++p;
            }
        }
        out.setString(text);
        return true;
    }
    // strtod takes the leading number and ignores the rest of the token: "12abc" is 12, a lone "-"
    // is 0. Digits meant as a string need quotes.
    if (first == '+' || first == '-' || (first >= '0' && first <= '9')) {
        std::string token;
        for (char* p = cursor; p < limit && *p && !isSpaceOrLineEnd(*p); ++p)
            token += *p;
        out.setNumber(std::strtod(token.c_str(), nullptr));
        return true;
    }
    if (first == '[') {
        ++cursor;
        char* close = cursor;
        // The first ']' ends the list, even inside quotes or a nested list.
        while (close < limit && *close && *close != ']')
            ++close;
        if (close >= limit || *close != ']') return false;
        std::vector<XoUtf8String> pieces;
        // Empty pieces are dropped, so "[a,,b]" has two elements.
        splitString(XoUtf8String(cursor, static_cast<int>(close - cursor)), pieces, ',', false);
        // "[]" is an empty list: an array of room 1 holding nothing.
        auto* array = new XoDataArray(std::max(1, static_cast<int>(pieces.size())));
        XoAmfValue list(array, XoAmfValue::kStrictArray);
        for (const XoUtf8String& piece : pieces) {
            // Elements are trimmed but not scanned: "[1, true]" holds the strings "1" and "true".
            std::string t = trimmed(std::string_view(piece.c_str(), piece.length()));
            array->append("", XoAmfValue(t.c_str()));
        }
        out = list;
        return true;
    }
    if (first == '{') {
        // Objects are not read; the step past the brace keeps it out of the error message.
        ++cursor;
        return false;
    }
    // A text of blanks ends up here, since skipping them stopped at the closing 0.
    if (first == 0) return false;
    // An unquoted word runs to the end of the text and keeps its inner blanks, so "a b" is one
    // string.
    std::string rest;
    for (char* p = cursor; p < limit && *p; ++p)
        rest += *p;
    std::string word = trimmed(rest);
    if (!strcasecmp(word.c_str(), "true"))
        out.setBool(true);
    else if (!strcasecmp(word.c_str(), "false"))
        out.setBool(false);
    else
        out.setString(word);
    return true;
}

// Replaces what out held and returns the number of pieces. With keepEmpty "a,,b" gives "a", "" and
// "b", without it "a" and "b". A leading or trailing delimiter yields no empty piece in either
// mode.
int splitString(const XoUtf8String& text, std::vector<XoUtf8String>& out, char delimiter,
                bool keepEmpty) {
    out.clear();
    const char* s = text.c_str();
    int n = text.length();
    int pos = 0;
    while (pos < n) {
        if (s[pos] == delimiter) {
            if (keepEmpty)
                ++pos;
            else
                while (pos < n && s[pos] == delimiter)
                    ++pos;
        }
        if (pos >= n) break;
        int next = pos;
        while (next < n && s[next] != delimiter)
            ++next;
        out.emplace_back(s + pos, next - pos);
        // Stays on the delimiter, which the next round skips.
        pos = next;
    }
    return static_cast<int>(out.size());
}

// Works in place and needs writable text. The result may point past the start of text, so whoever
// owns the buffer must keep the original pointer. Null is returned as it is.
char* trimBlanks(char* text) {
    if (!text) return text;
    while (isSpaceOrLineEnd(*text))
        ++text;
    size_t n = std::strlen(text);
    // The test of n comes first: a text of blanks is empty by now, and text[n - 1] would lie
    // outside it.
    while (n > 0 && isSpaceOrLineEnd(text[n - 1]))
        text[--n] = 0;
    return text;
}
