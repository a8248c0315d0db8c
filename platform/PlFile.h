#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Files of the system. Paths are narrow UTF-8 texts. Failures return -1 (or false) with
// the C library's error number set, as the calls below them do.

// Status of a file (symbolic links followed).
struct PlFileStatus {
    int64_t size = 0;
    int64_t modified = 0;   // seconds since 1970
    int32_t modifiedNs = 0; // nanoseconds within that second
    int64_t accessed = 0;
    int64_t changed = 0;
    uint32_t mode = 0; // type and permission bits, see below
    uint32_t links = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
};

constexpr uint32_t kPlModeTypeMask = 0170000;
constexpr uint32_t kPlModeDirectory = 0040000;
constexpr uint32_t kPlModeRegular = 0100000;
constexpr uint32_t kPlModeOwnerRead = 0400;
constexpr uint32_t kPlModeOwnerWrite = 0200;

int plStat(const char* path, PlFileStatus& out);
int plFileStatus(int fd, PlFileStatus& out);

// Access test: 0 existence, 2 write, 4 read, 6 read and write.
int plAccess(const char* path, int mode);

// Open flags in the C run-time numbering; plOpen translates them. The temporary flag
// removes the file's name at once, so the file goes when its descriptor is closed.
constexpr int kPlOpenReadOnly = 0x0000;
constexpr int kPlOpenWriteOnly = 0x0001;
constexpr int kPlOpenReadWrite = 0x0002;
constexpr int kPlOpenAppend = 0x0008;
constexpr int kPlOpenTemporary = 0x0040;
constexpr int kPlOpenNoInherit = 0x0080;
constexpr int kPlOpenCreate = 0x0100;
constexpr int kPlOpenTruncate = 0x0200;
constexpr int kPlOpenExclusive = 0x0400;
constexpr int kPlOpenText = 0x4000;
constexpr int kPlOpenBinary = 0x8000;

// Descriptors are never inherited by started programs. permission: 0600 style bits.
int plOpen(const char* path, int flags, uint32_t permission);
int plClose(int fd);
// origin 0 start, 1 current, 2 end.
int64_t plSeek(int fd, int64_t offset, int origin);
// One read or write (interrupted calls are repeated): the byte count, 0 at the end, -1.
int64_t plRead(int fd, void* buffer, size_t length);
int64_t plWrite(int fd, const void* data, size_t length);

// Waits until the file's data (or a folder's entries) are on the disk; 0 or -1.
int plFlushToDisk(int fd);

// Advisory locks on a whole open file, shared or exclusive, held until the last descriptor
// of that open file is closed. A lock of the other kind already held through the same
// descriptor is converted (not atomically). Interrupted waits are repeated.
enum class PlFileLock { shared, exclusive };
// Waits for the lock; 0 or -1.
int plLockFile(int fd, PlFileLock kind);
// Takes the lock only when nobody holds a conflicting one; 0, or -1 (EWOULDBLOCK when
// another holds one).
int plTryLockFile(int fd, PlFileLock kind);

int plUnlink(const char* path);
int plRemoveDirectory(const char* path);
int plMakeDirectory(const char* path);

// The folder for temporary files: TMPDIR when set and absolute, else /tmp.
std::string plTempDirectory();
// A new, nameless file for reading and writing in the temporary folder; it goes when the
// descriptor is closed. -1 on failure.
int plCreateTempFile(const char* prefix);

// The path of the running program's file; false (error set) when it cannot be read.
bool plExecutablePath(std::string& out, int& error);

// Sets the access and modification times (seconds since 1970); null means now.
int plSetFileTimes(const char* path, const int64_t* accessedModified);
int plTouchFile(int fd);

int64_t plStreamTell(FILE* stream);
int plStreamSeek(FILE* stream, int64_t offset, int origin);

int plLastError();
