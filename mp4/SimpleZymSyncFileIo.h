/*
 * Declares the file service that runs each request to completion in the calling thread. The
 * descriptor returned by open() is passed to read, write and fstat, and close() ends its use.
 */
#pragma once
#include "mp4/IZymFileIo.h"

// The synchronous file service over the platform's descriptor calls. No state.
class SimpleZymSyncFileIo : public IZymFileIo {
public:
    // Returns a negative value on failure; status may be null when the caller does not need it.
    int open(const char* path, int flags, uint32_t permission, ZymFileStatus* status) override;
    int close(int fd, uint32_t context) override;
    int64_t read(int fd, int64_t offset, void* buffer, uint32_t count) override;
    int64_t write(int fd, int64_t offset, const void* data, uint32_t count) override;
    int fstat(int fd, ZymFileStatus* status, uint32_t context) override;
    int stat(const char* path, ZymFileStatus* status, uint32_t context) override;
    int remove(const char* path, uint32_t context) override;
    int makeDirectories(const char* path) override;
    int listDirectory(const XoString& directory, std::vector<XoString>& names) override;
};
