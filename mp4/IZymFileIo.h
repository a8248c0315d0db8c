#pragma once
#include "core/XoString.h"

#include <cstdint>
#include <vector>

// File status as the module reads it.
struct ZymFileStatus {
    int64_t size = 0;     // bytes
    int64_t modified = 0; // seconds since 1970
    uint32_t mode = 0;    // type and permission bits
};

// Open flags and permission bits in the C run-time numbering in which they cross the
// module's boundary. Only the file service's implementation translates them.
constexpr int kZymOpenReadOnly = 0x0000;
constexpr int kZymOpenWriteOnly = 0x0001;
constexpr int kZymOpenReadWrite = 0x0002;
constexpr int kZymOpenAppend = 0x0008;
constexpr int kZymOpenCreate = 0x0100;
constexpr int kZymOpenTruncate = 0x0200;
constexpr int kZymOpenExclusive = 0x0400;
constexpr int kZymOpenBinary = 0x8000;
constexpr uint32_t kZymPermissionRead = 0x0100;
constexpr uint32_t kZymPermissionWrite = 0x0080;

// The module's file service: every file-system access of the module goes through it.
// Paths are UTF-8. Failures are results (-1 or the negative descriptor), never exceptions.
class IZymFileIo {
public:
    virtual ~IZymFileIo() = default;

    // A descriptor, or -1. The permission counts only with kZymOpenCreate; the status, when
    // given, is filled from the new descriptor.
    virtual int open(const char* path, int flags, uint32_t permission, ZymFileStatus* status) = 0;
    virtual int close(int fd, uint32_t context) = 0;
    // Bytes read at the offset (0 at the end of the file), -1 on failure or a null buffer,
    // fd itself when it is negative. Never more than count.
    virtual int64_t read(int fd, int64_t offset, void* buffer, uint32_t count) = 0;
    virtual int64_t write(int fd, int64_t offset, const void* data, uint32_t count) = 0;
    virtual int fstat(int fd, ZymFileStatus* status, uint32_t context) = 0;
    // 0 when the file exists (status filled), else -1.
    virtual int stat(const char* path, ZymFileStatus* status, uint32_t context) = 0;
    // 0 when the file was deleted, else -1.
    virtual int remove(const char* path, uint32_t context) = 0;
    // Creates every folder of the path; the result of the last creation (an existing last
    // folder gives -1).
    virtual int makeDirectories(const char* path) = 0;
    // Appends the names in the folder (not "." and ".."); 0, or -1 when it cannot be read.
    virtual int listDirectory(const XoString& directory, std::vector<XoString>& names) = 0;
};
