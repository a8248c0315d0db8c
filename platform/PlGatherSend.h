#pragma once
#include <cstddef>
#include <cstdint>

// One range of a gathered send: the layout of the system's scatter/gather record.
struct PlIoBuf {
    void* base;
    size_t length;
};

// Most ranges that one gathered send takes.
uint32_t plGatherLimit() noexcept;

// Ranges that the next send of count ranges covers: min(count, plGatherLimit()).
inline uint32_t plGatherBatch(uint32_t count) noexcept {
    uint32_t limit = plGatherLimit();
    return count < limit ? count : limit;
}

// Sends the first plGatherBatch(count) ranges on a socket in one call, without raising
// SIGPIPE. Returns the bytes sent (possibly fewer than asked), or -1 with the system's
// error number in *error. A caller drops the bytes sent from the front of its list and
// calls again for the rest.
int64_t plSendGather(int fd, const PlIoBuf* bufs, uint32_t count, int* error) noexcept;
