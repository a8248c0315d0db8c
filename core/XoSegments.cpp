/*
 * Allocates the parallel range and block arrays of a gather buffer, replaces them when more room
 * is asked for, and routes the release of the object through its pool.
 */
#include "core/XoSegments.h"

#include "core/XoPool.h"

#include <new>
#include <utility>

XoSegments::XoSegments(uint32_t n, XoPool<XoSegments>* owner)
    : capacity(0), count(0), bufs(nullptr), blocks(nullptr), pool(owner), reuseCount(0),
      next(nullptr) {
    makeArrays(n);
    try {
        scratch = new XoMemory(kScratchSize, nullptr);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the arrays are freed by hand.
        freeArrays();
        throw;
    }
    if (pool) addRef();
}

XoSegments::~XoSegments() {
    freeArrays();
}

void XoSegments::makeArrays(uint32_t n) {
    // Multiplied in 64 bits, since a 32-bit product could wrap and pass the test.
    if (uint64_t(n) * sizeof(XoIoBuf) > 0xFFFFFFFFull) throw std::bad_alloc();
    XoIoBuf* b = new XoIoBuf[n]();
    XoMemory** m = new (std::nothrow) XoMemory*[n]();
    if (!m) {
        delete[] b;
        throw std::bad_alloc();
    }
    bufs = b;
    blocks = m;
    capacity = n;
}

void XoSegments::freeArrays() noexcept {
    delete[] bufs;
    delete[] blocks;
    bufs = nullptr;
    blocks = nullptr;
    capacity = 0;
}

int32_t XoSegments::release() {
    return xoReleasePooled(this, &refCount, pool, reuseCount, &XoPool<XoSegments>::recycleSegments);
}

void XoSegments::reserve(uint32_t n) {
    if (capacity >= n) return;
    // Freed first: if makeArrays throws, the object is left consistent, with null arrays and
    // capacity 0.
    freeArrays();
    makeArrays(n);
}

void XoSegments::swapScratch(XoSegments& other) noexcept {
    XoMemoryPtr mine(std::move(scratch));
    scratch = std::move(other.scratch);
    other.scratch = std::move(mine);
}

XoSegmentsPtr::XoSegmentsPtr(uint32_t capacity, XoPool<XoSegments>* pool)
    : XoPtr<XoSegments>(pool ? pool->newSegments(capacity) : new XoSegments(capacity, nullptr)) {}
