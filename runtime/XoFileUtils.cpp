/*
 * Gives file work an interface of XoString paths over the platform layer, the C streams and
 * std::filesystem. Paths are turned into UTF-8 just before each call. The status tests and figures
 * go through xoStat or, for a descriptor, plFileStatus. Failures come back as return values, while
 * xoGetExecutableDir and xoRemoveDirectoryTreeOrThrow throw. xoDirName falls back on the former,
 * so it can throw too.
 */
#include "runtime/XoFileUtils.h"

#include "core/XoException.h"
#include "core/XoFormat.h"

#include <cstdarg>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

XoUtf8String narrow(const XoString& path) {
    // Callers pass the result's c_str() straight on: the temporary lives until the end of that
    // full expression, so the pointer must not be kept.
    return path.toUtf8();
}

char16_t lastUnit(const XoString& s) {
    // 0 stands for an empty text and matches no separator, so callers need no test of their own.
    return s.isEmpty() ? 0 : s.charAt(s.length() - 1);
}

int lastSeparator(const XoString& path) {
    const char16_t* s = path.c_str();
    for (int i = path.length() - 1; i >= 0; --i)
        if (xoIsSeparator(s[i])) return i;
    return -1;
}

// A ".." that is a whole component: bounded by the start, the end or separators.
bool hasDotDotComponent(const XoString& path) {
    const char16_t* s = path.c_str();
    const int n = path.length();
    // In "a/../b" the dots at 2 and 3 lie between separators and count. "a..b" has neither bound,
    // and "..." fails at 0 for its end and at 1 for its start.
    for (int i = 0; i + 1 < n; ++i) {
        if (s[i] != u'.' || s[i + 1] != u'.') continue;
        const bool opens = i == 0 || xoIsSeparator(s[i - 1]);
        const bool closes = i + 2 == n || xoIsSeparator(s[i + 2]);
        if (opens && closes) return true;
    }
    return false;
}

bool removeTree(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // Asks about the entry itself, so a link to a folder is unlinked and not entered.
        const fs::file_status status = it->symlink_status(sec);
        if (!sec && status.type() == fs::file_type::directory)
            removeTree(it->path());
        else
            plUnlink(it->path().c_str());
    }
    // Failures inside the loop are not collected: an entry left behind keeps the folder from being
    // empty, and this call then fails.
    return plRemoveDirectory(dir.c_str()) == 0;
}

} // namespace

// ---- path text ----

bool xoIsSeparator(char16_t unit) {
    return unit == u'/' || unit == u'\\';
}

bool xoIsAbsolutePath(const XoString& path) {
    // Only a forward slash counts here, although xoIsSeparator takes a backslash as well.
    return path.charAt(0) == u'/';
}

XoString xoLeafName(const XoString& path) {
    const int at = lastSeparator(path);
    // Text that ends in a separator gives an empty name: "a/b/" has nothing after its last one.
    return at < 0 ? path : path.substr(at + 1);
}

XoString xoDirName(const XoString& path) {
    const int at = lastSeparator(path);
    // A bare name is taken to lie beside the executable. That result ends in a slash, while
    // "a/b.txt" gives "a" without one.
    if (at < 0) return xoGetExecutableDir();
    // For "/x" the part before the separator is empty, so the root is named outright.
    if (at == 0) return XoString(u"/");
    return path.left(at);
}

XoString xoNormalizeDirectory(const XoString& path) {
    // Takes off one separator only, "a//" becoming "a/", and leaves a lone "/" alone because it is
    // the root.
    if (path.length() > 1 && xoIsSeparator(lastUnit(path))) return path.left(path.length() - 1);
    return path;
}

int xoNormalizeSeparators(XoString& path) {
    path.replace(u'\\', u'/');
    // Units are exchanged one for one, so the length is the same as before.
    return path.length();
}

XoString xoToSlashPath(const XoString& path) {
    XoString out = path;
    // Drops what has no place in a slash path: "\\host\share" becomes "host/share" and "C:\dir"
    // becomes "C/dir". Only leading backslashes are dropped, so "//host" stays as it is.
    if (out.charAt(0) == u'\\' && out.charAt(1) == u'\\')
        out.erase(0, 2);
    else if (out.charAt(1) == u':')
        out.erase(1, 1);
    out.replace(u'\\', u'/');
    return out;
}

XoString& xoSanitizeFileName(XoString& name) {
    // Each unit is replaced by one underscore, so "a:b?.txt" becomes "a_b_.txt" and the length
    // stays.
    for (char16_t c : {u'\\', u'/', u':', u'*', u'?', u'"', u'<', u'>', u'|'})
        name.replace(c, u'_');
    return name;
}

bool xoJoinPath(const XoString& base, const XoString& relative, XoString& out, bool allowAbsolute,
                bool allowDotDot) {
    const bool absolute = xoIsAbsolutePath(relative);
    if (allowAbsolute && absolute) {
        // An allowed absolute path takes the place of the base and is copied as it stands, without
        // the steps below.
        out = relative;
        return true;
    }
    // Written before the refusals below, so a refused join leaves the base with its closing
    // separator in out. relative must not be the same object as out, as it is read after this.
    out = base;
    if (!base.isEmpty() && !xoIsSeparator(lastUnit(base))) out += u'/';
    if (!allowDotDot && hasDotDotComponent(relative)) return false;
    if (!allowAbsolute && absolute) return false;
    if (!relative.isEmpty())
        out += xoIsSeparator(relative.charAt(0)) ? relative.substr(1) : relative;
    xoNormalizeSeparators(out);
    return true;
}

XoString xoJoinedPath(const XoString& base, const XoString& relative) {
    XoString out;
    // The result is not looked at: joining "/data" with "../x" is refused and yields "/data/".
    xoJoinPath(base, relative, out, false, false);
    return out;
}

XoString xoFolderChild(const XoString& folder, const XoString& name) {
    XoString out = folder;
    // An empty folder also gets the slash, so the child of "" is "/name". The name is added
    // unchanged.
    if (out.isEmpty() || out.charAt(out.length() - 1) != u'/') out += u'/';
    out += name;
    return out;
}

bool xoFullPath(XoString& out, const XoString& path) {
    // Cleared first, so a failure leaves out empty. path must not be the same object, or it would
    // be emptied too.
    out.clear();
    if (path.isEmpty()) return false;
    std::error_code ec;
    fs::path full = fs::absolute(xoToFsPath(path), ec);
    if (ec) return false;
    // Works on the text alone, so the file need not exist and links are not resolved:
    // "/a/link/../b" becomes "/a/b" wherever the link leads.
    XoString text = xoFromFsPath(full.lexically_normal());
    if (text.isEmpty() || text.length() >= 4096) return false;
    out = text;
    return true;
}

// ---- tests and figures ----

int xoStat(const XoString& path, XoFileStat& out) {
    return plStat(narrow(path).c_str(), out);
}
int xoStat32(const XoString& path, XoFileStat& out) {
    return xoStat(path, out);
}

bool xoFileExists(const XoString& path) {
    XoFileStat s;
    return xoStat(path, s) == 0;
}

bool xoIsRegularFile(const XoString& path) {
    XoFileStat s;
    // The mode holds permission bits besides the file type, so it is masked before comparing.
    return xoStat(path, s) == 0 && (s.mode & kPlModeTypeMask) == kPlModeRegular;
}

bool xoIsDirectory(const XoString& path) {
    const XoString dir = xoNormalizeDirectory(path);
    XoFileStat s;
    if (xoStat(dir, s) != 0) return xoAccess(dir, 0) == 0;
    return (s.mode & kPlModeTypeMask) == kPlModeDirectory;
}

bool xoIsReadOnly(const XoString& path) {
    XoFileStat s;
    // Looks at the owner's bits and not at what the caller may do: 0444 is read-only, while 0644
    // is not, nor is 0000, which lacks the read bit.
    return xoStat(path, s) == 0 && (s.mode & kPlModeOwnerRead) && !(s.mode & kPlModeOwnerWrite);
}

int64_t xoFileSize(const XoString& path) {
    XoFileStat s;
    // 0 means an empty file as well as one whose status could not be read.
    return xoStat(path, s) == 0 ? s.size : 0;
}

int64_t xoFileSize(int fd) {
    XoFileStat s;
    return plFileStatus(fd, s) == 0 ? s.size : 0;
}

uint32_t xoFileMTime(const XoString& path) {
    XoFileStat s;
    return xoStat(path, s) == 0 ? static_cast<uint32_t>(s.modified) : 0;
}

uint32_t xoFileMTime(int fd) {
    XoFileStat s;
    return plFileStatus(fd, s) == 0 ? static_cast<uint32_t>(s.modified) : 0;
}

int xoAccess(const XoString& path, int mode) {
    return plAccess(narrow(path).c_str(), mode);
}

// ---- descriptor I/O ----

int xoOpenFile(const XoString& path, int flags, uint32_t permission) {
    // The permission only matters for a file that may be created; otherwise 0 is passed.
    return plOpen(narrow(path).c_str(), flags, (flags & kXoOpenCreate) ? permission : 0);
}

int xoCloseFile(int fd) {
    return plClose(fd);
}

int64_t xoSeek64(int fd, int64_t offset, int origin) {
    return plSeek(fd, offset, origin);
}

int64_t xoReadFully(int fd, void* buffer, size_t length) {
    char* p = static_cast<char*>(buffer);
    size_t done = 0;
    // A read may deliver less than asked, so it is repeated: 6 and then 4 bytes fill a request for
    // 10. If the file ends after 6, the result is 6. An error gives -1 even when some bytes have
    // already arrived.
    while (done < length) {
        const int64_t r = plRead(fd, p + done, length - done);
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

int64_t xoWriteFully(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        const int64_t r = plWrite(fd, p + done, length - done);
        if (r < 0) return -1;
        // A write that takes nothing ends the loop, which would otherwise repeat without progress;
        // the caller sees the short count.
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

int64_t xoExtendFile(int fd, int64_t offset) {
    if (fd == -1 || offset < 0) return -1;
    if (plSeek(fd, offset, 0) != offset) return -1;
    const char zero = 0;
    // One zero byte at the offset stretches the file: offset 99 gives at least 100 bytes. A byte
    // already there is overwritten, and the file position ends up behind it.
    if (plWrite(fd, &zero, 1) != 1) return -1;
    return offset;
}

bool xoSetSparse(int fd) {
    XoFileStat s;
    return plFileStatus(fd, s) == 0;
}

int xoCreateTempFile() {
    return plCreateTempFile("zym");
}

// ---- stream I/O ----

FILE* xoFOpen(const XoString& path, const char16_t* mode) {
    if (!mode) return nullptr;
    std::string m;
    for (const char16_t* p = mode; *p; ++p) {
        // Accepts ASCII only and at most 17 units, as the size is tested before each one is added.
        if (*p >= 0x80 || m.size() > 16) return nullptr;
        m.push_back(static_cast<char>(*p));
    }
    m.push_back('e'); // not inherited by started programs
    return std::fopen(narrow(path).c_str(), m.c_str());
}

bool xoFClose(FILE* stream) {
    // This and the wrappers below accept a null stream and answer as for a failure, without
    // calling the C library.
    return stream && std::fclose(stream) == 0;
}

int64_t xoFTell(FILE* stream) {
    return stream ? plStreamTell(stream) : -1;
}

bool xoFSeek(FILE* stream, int64_t offset, int origin) {
    return stream && plStreamSeek(stream, offset, origin) == 0;
}

size_t xoFRead(void* buffer, size_t size, size_t count, FILE* stream) {
    return stream ? std::fread(buffer, size, count, stream) : 0;
}

size_t xoFWrite(const void* data, size_t size, size_t count, FILE* stream) {
    return stream ? std::fwrite(data, size, count, stream) : 0;
}

bool xoFEof(FILE* stream) {
    // A null stream counts as ended, so a loop that reads until the end stops. For a real one the
    // C library sets the flag only after a read has hit the end.
    return !stream || std::feof(stream);
}
int xoFGetc(FILE* stream) {
    return stream ? std::fgetc(stream) : -1;
}
int xoFPutc(int c, FILE* stream) {
    return stream ? std::fputc(c, stream) : -1;
}
int xoFUngetc(int c, FILE* stream) {
    return stream ? std::ungetc(c, stream) : -1;
}
int xoFFlush(FILE* stream) {
    return stream ? std::fflush(stream) : -1;
}

char16_t xoFReadChar(FILE* stream, bool utf8) {
    if (!stream) return 0xFFFF;
    const int first = std::fgetc(stream);
    if (first == EOF) return 0xFFFF;
    // Without UTF-8 each byte is a character of its own: 0xE9 becomes U+00E9.
    if (!utf8) return static_cast<char16_t>(first);
    unsigned char bytes[3] = {static_cast<unsigned char>(first), 0, 0};
    // Called without an output, to learn from the first byte how long the sequence should be. The
    // rest is read and decoded below, so the bytes C3 A9 give U+00E9.
    const int size = xoUtf8DecodeUnit(bytes, 3, nullptr);
    if (size == 2 || size == 3) {
        const int64_t mark = plStreamTell(stream);
        const size_t got = std::fread(bytes + 1, 1, static_cast<size_t>(size - 1), stream);
        char16_t unit = 0;
        if (got == static_cast<size_t>(size - 1) && xoUtf8DecodeUnit(bytes, got + 1, &unit) == size)
            return unit;
        // The sequence was cut short or malformed, so the bytes after the first are put back to be
        // read as characters of their own. A stream that cannot tell its position is left where it
        // is.
        if (mark >= 0) plStreamSeek(stream, mark, 0);
    }
    // Reached by ASCII, which passes unchanged, and by a byte that starts no valid sequence. The
    // latter is sign-extended, so 0xE9 becomes 0xFFE9 and differs from a decoded U+00E9.
    return static_cast<char16_t>(static_cast<signed char>(first));
}

void xoSkipUtf8Bom(FILE* stream) {
    if (!stream) return;
    unsigned char bom[3] = {0, 0, 0};
    if (std::fread(bom, 1, 3, stream) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)
        return;
    // Goes to the start of the stream and not to where it was, so call this before anything else
    // is read.
    plStreamSeek(stream, 0, 0);
}

void xoSkipUtf8BomInBuffer(const unsigned char*& cursor, size_t& length) {
    // The length is tested before the bytes are read. Cursor and length move together, so a buffer
    // holding just the mark ends with length 0.
    if (cursor && length > 2 && cursor[0] == 0xEF && cursor[1] == 0xBB && cursor[2] == 0xBF) {
        cursor += 3;
        length -= 3;
    }
}

bool xoAppendLine(const char* path, const char* format, ...) {
    if (!path || !format) return false;
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = xoVFormatUtf8(line, sizeof line, format, args);
    va_end(args);
    // The newline needs room too, so 1022 bytes of text is the longest accepted; a longer line is
    // refused, not cut. This comes before the file is opened, so a refused line creates no file.
    if (n < 0 || n + 1 >= static_cast<int>(sizeof line)) return false;
    // Takes the place of the closing zero, so from here on the line is written by its length.
    line[n] = '\n';
    FILE* f = std::fopen(path, "a+e");
    if (!f) return false;
    const bool written =
        std::fwrite(line, 1, static_cast<size_t>(n) + 1, f) == static_cast<size_t>(n) + 1;
    // The file is closed first, also after a failed write. Closing flushes the buffer, so its
    // failure means the line may not have arrived.
    return std::fclose(f) == 0 && written;
}

// ---- files and folders ----

bool xoDeleteFile(const XoString& path) {
    return plUnlink(narrow(path).c_str()) == 0;
}

bool xoRemoveDirectory(const XoString& path) {
    return plRemoveDirectory(narrow(path).c_str()) == 0;
}

int xoCreateDirectory(const XoString& path) {
    return plMakeDirectory(narrow(path).c_str());
}

bool xoCreateDirectories(const XoString& path) {
    XoString copy = path;
    xoNormalizeSeparators(copy);
    if (copy.isEmpty()) return false;
    fs::path target = xoToFsPath(copy);
    // The closing slash decides: "a/b/" creates a/b, while in "a/b/c.txt" the last part is taken
    // for a file name and only a/b is created.
    if (lastUnit(copy) != u'/') target = target.parent_path();
    std::string text = target.string();
    // Stops at one character, so the root stays "/".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    if (text.empty()) return true; // a bare file name: its folder is the current one
    std::error_code ec;
    fs::create_directories(text, ec);
    if (ec) return false;
    return fs::is_directory(text, ec);
}

bool xoRemoveDirectoryTree(const XoString& path) {
    const fs::path dir = xoToFsPath(path);
    std::error_code ec;
    // A link in place of the folder is not followed into what it points at.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return false;
    return removeTree(dir);
}

void xoRemoveDirectoryTreeOrThrow(const XoString& path) {
    const fs::path dir = xoToFsPath(path);
    std::error_code ec;
    fs::remove_all(dir, ec);
    // A folder that is already gone counts as removed. Unlike xoRemoveDirectoryTree, this also
    // removes a plain file or a link found at the path.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("remove_all", dir, ec);
}

int xoRename(const XoString& from, const XoString& to) {
    // On POSIX systems an existing file at the new name is replaced without notice.
    return std::rename(narrow(from).c_str(), narrow(to).c_str()) == 0 ? 0 : -1;
}

bool xoCopyFile(const XoString& from, const XoString& to, bool failIfExists) {
    std::error_code ec;
    fs::copy_file(xoToFsPath(from), xoToFsPath(to),
                  failIfExists ? fs::copy_options::none : fs::copy_options::overwrite_existing, ec);
    return !ec;
}

bool xoSetFileTime(const XoString& path) {
    return plSetFileTimes(narrow(path).c_str(), nullptr) == 0;
}

bool xoTouchFile(int fd) {
    return plTouchFile(fd) == 0;
}

XoString xoGetExecutableDir() {
    std::string file;
    int error = 0;
    if (!plExecutablePath(file, error)) {
        XoString text(u"GetModuleFileName failed. Error was ");
        text += XoString::fromInt(error);
        throw XoException(text);
    }
    const size_t at = file.rfind('/');
    // Keeps the last slash, so "/opt/app/run" gives "/opt/app/" and a file name can be added
    // directly. Without a slash the result is empty.
    file.erase(at == std::string::npos ? 0 : at + 1);
    return XoString(file.c_str(), static_cast<int>(file.size()));
}

// ---- conversions with std::filesystem ----

fs::path xoToFsPath(const XoString& path) {
    return fs::path(narrow(path).c_str());
}
fs::path xoToFsPath(const XoUtf8String& path) {
    return fs::path(path.c_str());
}
XoString xoFromFsPath(const fs::path& path) {
    // Takes the path's own narrow text, which is what std::filesystem stores on POSIX systems.
    return XoString(path.c_str());
}
XoUtf8String xoUtf8FromFsPath(const fs::path& path) {
    return XoUtf8String(path.c_str());
}
