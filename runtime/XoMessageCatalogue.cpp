/*
 * Turns a catalogue file into a map from id to text and fills the inserts of the texts it hands
 * out. xoLoadCatalogue gathers the bytes, xoParseCatalogue cuts them into lines, and parseLine
 * either stores an entry or notes a problem and lets the next line go on. NTResourceMap keeps that
 * result and runs a looked-up text through Format when arguments are given. ResourceMap forwards
 * to one such map, and getResourceMap shares a single instance, built under a lock, across the
 * process.
 */
#include "runtime/XoMessageCatalogue.h"

#include "core/XoException.h"
#include "core/XoMutexGuard.h"
#include "core/XoThreadOnlyMutex.h"
#include "platform/PlProcess.h"
#include "runtime/XoFileUtils.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit16(char16_t c) {
    return c >= u'0' && c <= u'9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The count rises before the cap is tested, so it stays exact while the list stops growing: 150
// bad lines give problemCount 150 and 100 strings.
void addProblem(XoCatalogueData& data, size_t line, const char* reason) {
    ++data.problemCount;
    if (data.problems.size() >= XoCatalogueData::kMaxProblems) return;
    data.problems.push_back("line " + std::to_string(line) + ": " + reason);
}

// Reads the key of an entry at p (up to end): the id, and p moved past the key.
// Returns a reason when the key is malformed, null on success.
const char* parseKey(const char*& p, const char* end, uint32_t& id) {
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        int digits = 0;
        uint32_t value = 0;
        for (; p < end && hexValue(*p) >= 0; ++p, ++digits) {
            // Tested before a ninth digit is shifted in, which would push the top four bits out.
            // Leading zeros count as digits: 0X0000ABCD has eight and gives 0xabcd.
            if (digits == 8) return "message id longer than 8 hexadecimal digits";
            value = value << 4 | static_cast<uint32_t>(hexValue(*p));
        }
        if (digits == 0) return "message id without digits";
        id = value;
    } else {
        static const char kCategory[] = "category";
        const size_t n = sizeof kCategory - 1;
        if (static_cast<size_t>(end - p) < n || std::memcmp(p, kCategory, n) != 0)
            return "expected 0x<message id> or category <number>";
        p += n;
        if (p == end || !isBlank(*p)) return "expected a blank after \"category\"";
        while (p < end && isBlank(*p))
            ++p;
        int digits = 0;
        uint32_t value = 0;
        for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            // Tested after each digit, so value is at most 65535 before the next multiplication
            // and cannot wrap. 70000 is refused at its fifth digit.
            if (value > 0xFFFF) return "category number above 65535";
        }
        if (digits == 0) return "category without a number";
        id = value;
    }
    // Refuses both a key that ends the line, as 0x10, and one glued to other characters, as 0x15x,
    // where the digit loop stopped at the second x.
    if (p == end || !isBlank(*p)) return "expected a blank and a text after the key";
    return nullptr;
}

void parseLine(XoCatalogueData& data, size_t lineNumber, const char* p, const char* end) {
    while (p < end && isBlank(*p))
        ++p;
    if (p == end || *p == '#') return;
    uint32_t id = 0;
    if (const char* reason = parseKey(p, end, id)) {
        addProblem(data, lineNumber, reason);
        return;
    }
    while (p < end && isBlank(*p))
        ++p;
    while (end > p && isBlank(end[-1]))
        --end;
    if (p == end) {
        addProblem(data, lineNumber, "no text");
        return;
    }
    for (const char* q = p; q < end; ++q) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
        // and pass for control characters.
        if (static_cast<unsigned char>(*q) < 0x20 && *q != '\t') {
            addProblem(data, lineNumber, "control character in the text");
            return;
        }
    }
    XoString text(p, static_cast<int>(end - p));
    if (text.isEmpty()) {
        addProblem(data, lineNumber, "text is not valid UTF-8");
        return;
    }
    // emplace leaves an existing entry alone. Ids and categories share this map, so category 258
    // and 0x102 are the same key and the later one is reported.
    if (!data.texts.emplace(id, std::move(text)).second)
        addProblem(data, lineNumber, "repeated id; the first entry is kept");
}

// Removes a trailing line break when the text holds more than the break.
XoString withoutTrailingBreak(XoString text) {
    // CR LF is looked for first so that both units go together. One break is removed at most.
    const int n = text.length();
    if (n > 2 && text.charAt(n - 2) == u'\r' && text.charAt(n - 1) == u'\n')
        text.erase(n - 2);
    else if (n > 1 && text.charAt(n - 1) == u'\n')
        text.erase(n - 1);
    return text;
}

// Applies the '-' flag, width and precision of an insert spec (the text between the
// two '!') to value.
void applySpec(const char16_t* spec, int specLength, std::u16string& value) {
    // A 0 is skipped here as a flag without effect, so 05 means width 5 filled with blanks, not
    // zeros.
    bool left = false;
    int width = -1, precision = -1;
    int i = 0;
    for (; i < specLength; ++i) {
        char16_t c = spec[i];
        if (c == u'-')
            left = true;
        else if (c != u'+' && c != u' ' && c != u'#' && c != u'0')
            break;
    }
    // Clamping after each digit keeps v from overflowing however long the number is: 99999 goes 9,
    // 99, 999, 1023, 1023.
    auto readNumber = [&](int& out) {
        if (i < specLength && spec[i] == u'*') { // taken from no argument: ignored
            ++i;
            return;
        }
        int v = 0;
        for (; i < specLength && isDigit16(spec[i]); ++i)
            v = std::min(v * 10 + (spec[i] - u'0'), Format::kMaxArgument);
        out = v;
    };
    if (i < specLength && (isDigit16(spec[i]) || spec[i] == u'*')) readNumber(width);
    if (i < specLength && spec[i] == u'.') {
        ++i;
        precision = 0;
        readNumber(precision);
    }
    // The cut must come before the padding: with 6.3, abcdef becomes abc and then gets three
    // blanks. Padding first would find six units already and add none.
    if (precision >= 0 && value.size() > static_cast<size_t>(precision)) value.resize(precision);
    if (width > 0 && value.size() < static_cast<size_t>(width)) {
        const size_t pad = static_cast<size_t>(width) - value.size();
        if (left)
            value.append(pad, u' ');
        else
            value.insert(0, pad, u' ');
    }
}

// The longest spec accepted. It limits the search for the closing '!', so one far along in the
// text does not end a spec.
constexpr int kMaxSpecUnits = 16;

} // namespace

XoCatalogueData xoParseCatalogue(const char* data, size_t size) {
    XoCatalogueData result;
    result.loaded = true;
    if (!data) return result;
    const char* p = data;
    const char* const end = data + size;
    // Left in place, a byte order mark would become part of the first line, and even a comment
    // there would be refused as a bad key.
    if (size >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    size_t lineNumber = 0;
    while (p < end) {
        ++lineNumber;
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* lineEnd = eol ? eol : end;
        const char* next = eol ? eol + 1 : end;
        if (lineEnd > p && lineEnd[-1] == '\r') --lineEnd;
        if (static_cast<size_t>(lineEnd - p) > XoCatalogueData::kMaxLineBytes)
            addProblem(result, lineNumber, "line longer than 4096 bytes");
        else if (std::memchr(p, 0, lineEnd - p))
            addProblem(result, lineNumber, "NUL byte in the line");
        else
            parseLine(result, lineNumber, p, lineEnd);
        p = next;
    }
    return result;
}

XoCatalogueData xoLoadCatalogue(const XoString& path) {
    XoCatalogueData result;
    XoUtf8String name = path.toUtf8();
    std::ifstream in;
    if (!name.isEmpty()) in.open(name.c_str(), std::ios::binary);
    if (!in) {
        result.problems.push_back("cannot open the catalogue file");
        result.problemCount = 1;
        return result;
    }
    std::string bytes;
    char block[8192];
    // The last read usually falls short and sets the fail bit, yet leaves bytes in block, which
    // gcount reports. A file of 10000 bytes arrives as 8192 and 1808.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        bytes.append(block, static_cast<size_t>(in.gcount()));
        // Tested per block, so at most one block beyond the limit is held. loaded stays false on
        // this return.
        if (bytes.size() > XoCatalogueData::kMaxFileBytes) {
            result.problems.push_back("catalogue file larger than 4 MiB");
            result.problemCount = 1;
            return result;
        }
    }
    if (in.bad()) {
        result.problems.push_back("cannot read the catalogue file");
        result.problemCount = 1;
        return result;
    }
    return xoParseCatalogue(bytes.data(), bytes.size());
}

XoString xoSrvMsgPath() {
    XoString folder;
    try {
        folder = xoGetExecutableDir();
    } catch (const XoException&) {
        // The program's folder is unknown: the name alone, relative to the working folder.
    }
    return folder + u"messages.txt";
}

XoString xoMessageFilePath() {
    const char* chosen = plGetEnv(kXoMessageFileVariable);
    if (chosen && *chosen) return XoString(chosen);
    return xoSrvMsgPath();
}

// NTResourceMap

NTResourceMap::NTResourceMap(const XoString& path) : path(path) {
    load();
}

NTResourceMap::NTResourceMap(const NTResourceMap& other) : path(other.path) {
    load();
}

NTResourceMap& NTResourceMap::operator=(const NTResourceMap& other) {
    if (this != &other) {
        path = other.path;
        load();
    }
    return *this;
}

NTResourceMap::~NTResourceMap() = default;

void NTResourceMap::load() {
    data = xoLoadCatalogue(path);
}

XoString NTResourceMap::text(uint32_t id) const {
    auto it = data.texts.find(id);
    if (it == data.texts.end()) return XoString();
    return withoutTrailingBreak(it->second);
}

// The overloads with one to three arguments end up here. The break is trimmed again after
// formatting because a closing %n becomes a line feed only then.
XoString NTResourceMap::text(uint32_t id, const std::vector<XoString>& args) const {
    XoString raw = text(id);
    if (raw.isEmpty()) return raw;
    return withoutTrailingBreak(Format(raw).format(args));
}

// An empty a still counts as an argument: %1 vanishes instead of staying in the text.
XoString NTResourceMap::text(uint32_t id, const XoString& a, const XoString& b,
                             const XoString& c) const {
    return text(id, std::vector<XoString>{a, b, c});
}

XoString NTResourceMap::text(uint32_t id, const XoString& a, const XoString& b) const {
    return text(id, std::vector<XoString>{a, b});
}

XoString NTResourceMap::text(uint32_t id, const XoString& a) const {
    return text(id, std::vector<XoString>{a});
}

// ResourceMap

ResourceMap::ResourceMap(const XoString& path) : map(std::make_unique<NTResourceMap>(path)) {}

ResourceMap::~ResourceMap() = default;

XoString ResourceMap::text(uint32_t id) const {
    return map->text(id);
}

XoString ResourceMap::text(uint32_t id, const XoString& a, const XoString& b,
                           const XoString& c) const {
    return map->text(id, a, b, c);
}

XoString ResourceMap::text(uint32_t id, const XoString& a, const XoString& b) const {
    return map->text(id, a, b);
}

XoString ResourceMap::text(uint32_t id, const XoString& a) const {
    return map->text(id, a);
}

XoString ResourceMap::text(uint32_t id, const std::vector<XoString>& args) const {
    return map->text(id, args);
}

IResourceMap* ResourceMap::getResourceMap(Module) {
    static XoThreadOnlyMutex* lock = new XoThreadOnlyMutex(true); // built once, never destroyed
    static ResourceMap* catalogue = nullptr;
    XoMutexGuard guard(lock);
    // The path is settled by the first call. A catalogue that failed to load is kept as well and
    // not tried again, so its lookups give empty texts.
    if (!catalogue) catalogue = new ResourceMap(xoMessageFilePath());
    return catalogue;
}

// Format

XoString Format::format(const std::vector<XoString>& args) const {
    const char16_t* p = pattern.c_str();
    const int n = pattern.length();
    std::u16string out;
    out.reserve(static_cast<size_t>(n));
    int i = 0;
    while (i < n) {
        // Tested once a round, so out passes the limit by less than one full insert before the
        // loop gives up.
        if (out.size() >= static_cast<size_t>(kMaxOutput)) return XoString();
        const char16_t c = p[i];
        if (c != u'%' || i + 1 == n) {
            out += c;
            ++i;
            continue;
        }
        const char16_t d = p[i + 1];
        if (d >= u'1' && d <= u'9') {
            int number = d - u'0';
            int j = i + 2;
            // Takes one more digit at most: %100 gives number 10 and leaves j at the second 0,
            // which is then copied as text.
            if (j < n && isDigit16(p[j])) number = number * 10 + (p[j++] - u'0');
            const char16_t* spec = nullptr;
            int specLength = 0;
            if (j < n && p[j] == u'!') {
                // j moves past the spec only when a closing '!' is found. Otherwise the insert
                // ends at its number, and %1!s with a gives a!s.
                for (int k = j + 1; k < n && k <= j + 1 + kMaxSpecUnits; ++k) {
                    if (p[k] == u'!') {
                        spec = p + j + 1;
                        specLength = k - j - 1;
                        j = k + 1;
                        break;
                    }
                }
            }
            if (args.empty() || static_cast<size_t>(number) > args.size()) {
                out.append(p + i, static_cast<size_t>(j - i)); // left as it stands
            } else {
                const XoString& arg = args[static_cast<size_t>(number) - 1];
                std::u16string value(arg.c_str(),
                                     static_cast<size_t>(std::min(arg.length(), kMaxArgument)));
                if (spec) applySpec(spec, specLength, value);
                out += value;
            }
            i = j;
            continue;
        }
        switch (d) {
        case u'0':
            // Ends the loop while keeping what was written; continue acts on the while and skips
            // the step of 2 below.
            i = n;
            continue;
        case u'n':
            out += u'\n';
            break;
        case u'r':
            out += u'\r';
            break;
        case u't':
            out += u'\t';
            break;
        case u'%':
        case u' ':
        case u'.':
        case u'!':
            out += d;
            break;
        default:
            out += u'%';
            out += d;
            break;
        }
        i += 2;
    }
    // Catches the last round, whose output the test at the top of the loop no longer sees.
    if (out.size() >= static_cast<size_t>(kMaxOutput)) return XoString();
    return XoString(out.c_str(), static_cast<int>(out.size()));
}
