#pragma once
#include <atomic>
#include <cstdint>

// Atomic helpers over a 32-bit signed word.
inline int32_t xoAtomicIncrement(int32_t* p) {
    return std::atomic_ref<int32_t>(*p).fetch_add(1, std::memory_order_acq_rel) + 1;
}
inline int32_t xoAtomicDecrement(int32_t* p) {
    return std::atomic_ref<int32_t>(*p).fetch_sub(1, std::memory_order_acq_rel) - 1;
}
inline int32_t xoAtomicRead(int32_t* p) {
    return std::atomic_ref<int32_t>(*p).fetch_add(0, std::memory_order_acq_rel);
}
inline int32_t xoAtomicExchangeZero(int32_t* p) {
    return std::atomic_ref<int32_t>(*p).exchange(0, std::memory_order_acq_rel);
}

// Base of every shared object: an intrusive reference count that starts at 0.
// The first XoPtr that takes the object owns it; the last one to let go deletes it.
class XoObject {
public:
    XoObject() : refCount(0) {}
    XoObject(const XoObject&) : refCount(0) {}
    XoObject& operator=(const XoObject&) { return *this; } // the count is never copied

    virtual int32_t getRefCount() const { return xoAtomicRead(const_cast<int32_t*>(&refCount)); }
    virtual int32_t addRef() { return xoAtomicIncrement(&refCount); }
    virtual int32_t release() {
        int32_t n = xoAtomicDecrement(&refCount);
        if (n > 0) return n;
        delete this;
        return 0;
    }
    virtual XoObject* self() { return this; }
    virtual ~XoObject() = default;
    virtual bool check() const { return true; }
    virtual void hook() {}

protected:
    int32_t refCount;
};
