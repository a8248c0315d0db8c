#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define XO_BLOCK_CACHE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define XO_BLOCK_CACHE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define XO_BLOCK_CACHE_POISON(p, n) ((void)(p), (void)(n))
#define XO_BLOCK_CACHE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// Per-thread lists of freed blocks of a few fixed sizes, for the small objects that the
// codec makes and gives up at a high rate (short texts, containers, their entry arrays).
// A block freed on one thread may be reused by another; each list keeps at most
// kMaxBlocks, and a thread's lists are emptied when it ends. Blocks come from the global
// operator new and go back to the global operator delete.
namespace xo_block_cache {

// The size classes: the byte size of each block (a block is at least this large).
enum Class : int {
    kText36 = 0,  // private text block, 32 bytes of units
    kText68 = 1,  // 64 bytes of units
    kText132 = 2, // 128 bytes of units
    kArray = 3,   // one data array object
    kEntries4 = 4,
    kEntries16 = 5,
    kArgs = 6, // a command's first argument values
    kClassCount = 7,
};

constexpr uint32_t kMaxBlocks = 64;

struct Lists {
    void* head[kClassCount];
    uint32_t count[kClassCount];
    size_t bytes[kClassCount]; // size of the blocks of each list (set by the first free)
    bool armed;                // the flusher of this thread is registered
    bool closed;               // the thread is ending: nothing is kept any more
};

// Trivially destructible, so that it stays usable while other thread objects go away.
inline thread_local Lists lists{};

struct Flusher {
    bool touched = false;
    ~Flusher() {
        Lists& l = lists;
        l.closed = true;
        for (int c = 0; c < kClassCount; ++c) {
            while (void* p = l.head[c]) {
                XO_BLOCK_CACHE_UNPOISON(p, l.bytes[c]);
                l.head[c] = *static_cast<void**>(p);
                ::operator delete(p);
            }
            l.count[c] = 0;
        }
    }
};
inline thread_local Flusher flusher;

[[gnu::noinline]] inline void arm() {
    flusher.touched = true; // registers the flusher of this thread
    lists.armed = true;
}

// A block of at least `bytes` bytes (the class size, the same for every call of a class).
inline void* allocate(Class c, size_t bytes) {
    Lists& l = lists;
    if (void* p = l.head[c]) {
        XO_BLOCK_CACHE_UNPOISON(p, bytes);
        l.head[c] = *static_cast<void**>(p);
        --l.count[c];
        return p;
    }
    return ::operator new(bytes);
}

// Gives back a block of the class's size obtained from allocate (or from operator new
// with at least that size).
inline void release(Class c, void* p, size_t bytes) noexcept {
    Lists& l = lists;
    if (l.count[c] >= kMaxBlocks || l.closed) {
        ::operator delete(p);
        return;
    }
    if (!l.armed) arm();
    l.bytes[c] = bytes;
    *static_cast<void**>(p) = l.head[c];
    l.head[c] = p;
    ++l.count[c];
    XO_BLOCK_CACHE_POISON(p, bytes);
}

// Arrays of up to N elements come from class C; larger ones from std::allocator.
template <class T, Class C, size_t N> struct Allocator {
    using value_type = T;
    template <class U> struct rebind { using other = Allocator<U, C, N>; };
    Allocator() noexcept = default;
    template <class U> Allocator(const Allocator<U, C, N>&) noexcept {}
    static constexpr size_t kBytes = N * sizeof(T);
    T* allocate(size_t n) {
        if (n <= N) return static_cast<T*>(xo_block_cache::allocate(C, kBytes));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n <= N)
            xo_block_cache::release(C, p, kBytes);
        else
            std::allocator<T>().deallocate(p, n);
    }
    template <class U> bool operator==(const Allocator<U, C, N>&) const noexcept { return true; }
};

} // namespace xo_block_cache
