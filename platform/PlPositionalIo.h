#pragma once
#include <cstddef>
#include <cstdint>

// Reads and writes at an explicit offset, leaving the descriptor's own position alone.

// Reads until length bytes are in or the file ends: the bytes read, -1 when a read fails.
// Interrupted calls are repeated.
int64_t plReadAt(int fd, void* buffer, size_t length, int64_t offset);

// Writes until length bytes are out: the bytes written, -1 when a write fails (the error
// number set). Interrupted calls are repeated.
int64_t plWriteAt(int fd, const void* data, size_t length, int64_t offset);

// Flushes the file's data to its storage device; 0, or -1 with the error number set. A
// file that cannot be synchronised (a device, a pipe) counts as synchronised.
int plSyncData(int fd);
