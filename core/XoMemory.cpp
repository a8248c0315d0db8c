/*
 * Manages the bytes under a reference-counted block: takes, replaces and frees them through a
 * stored free function, and hands a pooled block back on release. A null free function means that
 * the block has nothing to free, so data, capacity and freeFn have to change together.
 */
#include "core/XoMemory.h"

#include "core/XoPool.h"

#include <cstring>
#include <new>

XoMemory::XoMemory() noexcept
    : data(nullptr), capacity(0), length(0), abortMark(0), pool(nullptr), reuseCount(0),
      next(nullptr), freeFn(nullptr) {}

XoMemory::XoMemory(uint32_t size, XoPool<XoMemory>* owner) : XoMemory() {
    data = allocate(size, &freeFn, false);
    capacity = size;
    pool = owner;
    // This reference stands for the pool, so a pooled block held by one pointer counts 2.
    if (pool) addRef();
}

XoMemory::XoMemory(void* bytes, uint32_t size, FreeFn free) noexcept
    : data(static_cast<uint8_t*>(bytes)), capacity(size), length(0), abortMark(0), pool(nullptr),
      reuseCount(0), next(nullptr), freeFn(free) {}

XoMemory::~XoMemory() {
    if (freeFn) freeFn(data);
}

int32_t XoMemory::release() {
    return xoReleasePooled(this, &refCount, pool, reuseCount, &XoPool<XoMemory>::recycleMemory);
}

uint8_t* XoMemory::allocate(uint32_t n, FreeFn* free, bool noThrow) {
    *free = &XoMemory::freeArray;
    if (noThrow) return new (std::nothrow) uint8_t[n];
    return new uint8_t[n];
}

void XoMemory::freeArray(void* bytes) noexcept {
    delete[] static_cast<uint8_t*>(bytes);
}

void XoMemory::reserve(uint32_t n) {
    if (capacity >= n) return;
    if (freeFn) freeFn(data);
    // The fields are cleared first because allocate may throw; the destructor would otherwise free
    // the old bytes a second time.
    data = nullptr;
    capacity = 0;
    freeFn = nullptr;
    FreeFn free;
    data = allocate(n, &free, false);
    capacity = n;
    freeFn = free;
}

bool XoMemory::resize(uint32_t n, bool keep) {
    if (n == capacity) return true;
    FreeFn free;
    // Allocating before freeing keeps the old bytes intact when this fails.
    uint8_t* fresh = allocate(n, &free, true);
    if (!fresh) return false;
    if (keep && data) std::memcpy(fresh, data, n < capacity ? n : capacity);
    if (freeFn) freeFn(data);
    data = fresh;
    capacity = n;
    freeFn = free;
    return true;
}

XoMemoryPtr::XoMemoryPtr(uint32_t size, XoPool<XoMemory>* pool)
    : XoPtr<XoMemory>(pool ? pool->newMemory(size) : new XoMemory(size, nullptr)) {}
