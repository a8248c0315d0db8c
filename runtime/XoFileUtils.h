#pragma once
#include "core/XoString.h"
#include "core/XoUtf8String.h"
#include "platform/PlFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

// Paths are XoString texts with "/" as the separator; "\" counts as a separator too and
// becomes "/" wherever a path is built. A path is absolute when it starts with "/".

// ---- Path text ----

bool xoIsSeparator(char16_t unit);
bool xoIsAbsolutePath(const XoString& path);
// The text after the last separator; the whole path when it has none.
XoString xoLeafName(const XoString& path);
// The text before the last separator ("/" for a separator at the start); the program's
// folder when there is no separator.
XoString xoDirName(const XoString& path);
// Drops one trailing separator unless the path is the root "/".
XoString xoNormalizeDirectory(const XoString& path);
// Turns every "\" into "/"; returns the length.
int xoNormalizeSeparators(XoString& path);
// Drops a leading "\\" or the ':' of a drive prefix, then turns every "\" into "/".
XoString xoToSlashPath(const XoString& path);
// Turns each \ / : * ? " < > | into "_", in place; returns name.
XoString& xoSanitizeFileName(XoString& name);

// Appends relative to base (with a "/" between them) into out; the guard for names that
// come from outside. When allowAbsolute is set an absolute relative path is taken
// unchanged. Refused (false, out holding base and its separator): a ".." component
// ("..", "../x", "a/../b", "a/.."; "\" counts as a separator) unless allowDotDot, and an
// absolute relative path unless allowAbsolute. "a..b" is accepted. The result uses "/".
bool xoJoinPath(const XoString& base, const XoString& relative, XoString& out, bool allowAbsolute,
                bool allowDotDot);
// xoJoinPath refusing absolute relative paths and ".." components: the joined path, or
// base and its separator when refused.
XoString xoJoinedPath(const XoString& base, const XoString& relative);
// folder, a "/" unless folder ends in one, then name, with nothing checked or converted
// (an empty folder gives "/name").
XoString xoFolderChild(const XoString& folder, const XoString& name);
// The absolute, normalised form of path; false (out empty) on failure.
bool xoFullPath(XoString& out, const XoString& path);

// ---- Tests and figures ----

using XoFileStat = PlFileStatus;

bool xoFileExists(const XoString& path);
bool xoIsRegularFile(const XoString& path);
// Whether the path (a trailing separator ignored) names a folder.
bool xoIsDirectory(const XoString& path);
// Readable and not writable by its owner.
bool xoIsReadOnly(const XoString& path);
int64_t xoFileSize(const XoString& path); // 0 on failure
int64_t xoFileSize(int fd);
uint32_t xoFileMTime(const XoString& path); // low 32 bits of the modification time; 0 on failure
uint32_t xoFileMTime(int fd);
// 0, or -1 when the file's status cannot be read.
int xoStat(const XoString& path, XoFileStat& out);
int xoStat32(const XoString& path, XoFileStat& out);
// mode: 0 existence, 2 write, 4 read, 6 both. 0 when granted, else -1.
int xoAccess(const XoString& path, int mode);

// ---- Descriptor I/O ----

// Open flags (the C run-time numbering).
constexpr int kXoOpenReadOnly = kPlOpenReadOnly;
constexpr int kXoOpenWriteOnly = kPlOpenWriteOnly;
constexpr int kXoOpenReadWrite = kPlOpenReadWrite;
constexpr int kXoOpenAppend = kPlOpenAppend;
constexpr int kXoOpenTemporary = kPlOpenTemporary; // the file goes when it is closed
constexpr int kXoOpenCreate = kPlOpenCreate;
constexpr int kXoOpenTruncate = kPlOpenTruncate;
constexpr int kXoOpenExclusive = kPlOpenExclusive;
constexpr int kXoOpenBinary = kPlOpenBinary;
constexpr uint32_t kXoPermissionRead = 0x100;  // owner may read
constexpr uint32_t kXoPermissionWrite = 0x080; // owner may write

// A descriptor, or -1 with the C library's error number set. The permission is used only
// with kXoOpenCreate. Descriptors are not inherited by started programs.
int xoOpenFile(const XoString& path, int flags, uint32_t permission);
int xoCloseFile(int fd);
// origin 0 start, 1 current, 2 end; the new position or -1.
int64_t xoSeek64(int fd, int64_t offset, int origin);
// Reads until length bytes are in or the end is reached; -1 when a read fails.
int64_t xoReadFully(int fd, void* buffer, size_t length);
// Writes all bytes; -1 when a write fails.
int64_t xoWriteFully(int fd, const void* data, size_t length);
// Writes one zero byte at offset; the offset, or -1.
int64_t xoExtendFile(int fd, int64_t offset);
// Files are sparse where the file system allows it; true for an open descriptor.
bool xoSetSparse(int fd);
// A nameless file for reading and writing in the temporary folder, gone when closed; -1.
int xoCreateTempFile();

// ---- Stream I/O (a null stream is tolerated everywhere) ----

FILE* xoFOpen(const XoString& path, const char16_t* mode);
bool xoFClose(FILE* stream);
int64_t xoFTell(FILE* stream); // -1 for a null stream
bool xoFSeek(FILE* stream, int64_t offset, int origin);
size_t xoFRead(void* buffer, size_t size, size_t count, FILE* stream);
size_t xoFWrite(const void* data, size_t size, size_t count, FILE* stream);
bool xoFEof(FILE* stream); // true for a null stream
int xoFGetc(FILE* stream); // -1 for a null stream, like the three below
int xoFPutc(int c, FILE* stream);
int xoFUngetc(int c, FILE* stream);
int xoFFlush(FILE* stream);
// One unit: with utf8 a 2- or 3-byte sequence is decoded (on failure the stream goes back
// behind the first byte), any other byte comes as a signed character (0x80 and up as
// 0xFF80 and up); without utf8 one byte as its unit. 0xFFFF at the end.
char16_t xoFReadChar(FILE* stream, bool utf8);
// Stays behind a UTF-8 byte-order mark; otherwise goes back to offset 0.
void xoSkipUtf8Bom(FILE* stream);
// Moves past a byte-order mark at cursor (when more than 2 bytes remain).
void xoSkipUtf8BomInBuffer(const unsigned char*& cursor, size_t& length);
// Formats a line (narrow, see xoFormatUtf8; at most 1023 bytes with its line end) and
// appends it with "\n" to the file; false when it does not fit or cannot be written.
bool xoAppendLine(const char* path, const char* format, ...);

// ---- Files and folders ----

bool xoDeleteFile(const XoString& path);
// Removes an empty folder.
bool xoRemoveDirectory(const XoString& path);
// 0 on success, -1 on failure.
int xoCreateDirectory(const XoString& path);
// Creates the folder of path and its missing parents: path itself when it ends in a
// separator, else its parent (path names a file). False on any failure.
bool xoCreateDirectories(const XoString& path);
// Removes the folder with everything inside it (symbolic links are removed, never
// followed); true when the folder itself is gone.
bool xoRemoveDirectoryTree(const XoString& path);
// As xoRemoveDirectoryTree; a path that does not exist is no error, any other failure
// throws std::filesystem::filesystem_error.
void xoRemoveDirectoryTreeOrThrow(const XoString& path);
// 0, or -1; an existing target is replaced.
int xoRename(const XoString& from, const XoString& to);
bool xoCopyFile(const XoString& from, const XoString& to, bool failIfExists);
// Sets access and modification time to now.
bool xoSetFileTime(const XoString& path);
bool xoTouchFile(int fd);
// The folder of the running program, with a trailing "/". Throws XoException when the
// program's path cannot be read.
XoString xoGetExecutableDir();

// ---- Conversions with std::filesystem ----

std::filesystem::path xoToFsPath(const XoString& path);
std::filesystem::path xoToFsPath(const XoUtf8String& path);
XoString xoFromFsPath(const std::filesystem::path& path);
XoUtf8String xoUtf8FromFsPath(const std::filesystem::path& path);
