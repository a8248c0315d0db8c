#pragma once
#include "core/XoObject.h"

#include <type_traits>
#include <utility>

// Intrusive smart pointer over XoObject descendants. References are taken and
// dropped through the pointee's virtual addRef/release, so pooled classes can
// redefine what "release" means.
template <class T> class XoPtr {
    template <class U> friend class XoPtr;

public:
    XoPtr() noexcept : ptr(nullptr) {}
    XoPtr(std::nullptr_t) noexcept : ptr(nullptr) {}
    XoPtr(T* p) : ptr(p) {
        if (ptr) ptr->addRef();
    }
    XoPtr(const XoPtr& other) : ptr(other.ptr) {
        if (ptr) ptr->addRef();
    }
    XoPtr(XoPtr&& other) noexcept : ptr(other.ptr) { other.ptr = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    XoPtr(const XoPtr<U>& other) : ptr(other.ptr) {
        if (ptr) ptr->addRef();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    XoPtr(XoPtr<U>&& other) noexcept : ptr(other.ptr) {
        other.ptr = nullptr;
    }
    ~XoPtr() {
        if (ptr) ptr->release();
    }

    // The new reference is taken before the old one is dropped, so assigning from
    // a pointer that lives inside the old pointee (p = p->next) is safe.
    XoPtr& operator=(const XoPtr& other) {
        if (this != &other) reset(other.ptr);
        return *this;
    }
    XoPtr& operator=(XoPtr&& other) noexcept {
        if (this != &other) {
            T* old = ptr;
            ptr = other.ptr;
            other.ptr = nullptr;
            if (old) old->release();
        }
        return *this;
    }
    XoPtr& operator=(T* p) {
        reset(p);
        return *this;
    }
    XoPtr& operator=(std::nullptr_t) {
        reset(nullptr);
        return *this;
    }

    void reset(T* p = nullptr) {
        if (p) p->addRef();
        T* old = ptr;
        ptr = p;
        if (old) old->release();
    }

    T* get() const noexcept { return ptr; }
    T* operator->() const noexcept { return ptr; }
    T& operator*() const noexcept { return *ptr; }
    explicit operator bool() const noexcept { return ptr != nullptr; }
    bool operator!() const noexcept { return ptr == nullptr; }

    // Hands the reference over to the caller without releasing it.
    T* detach() noexcept {
        T* p = ptr;
        ptr = nullptr;
        return p;
    }

    friend bool operator==(const XoPtr& a, const XoPtr& b) noexcept { return a.ptr == b.ptr; }
    friend bool operator==(const XoPtr& a, const T* b) noexcept { return a.ptr == b; }
    friend bool operator==(const XoPtr& a, std::nullptr_t) noexcept { return a.ptr == nullptr; }
    friend bool operator<(const XoPtr& a, const XoPtr& b) noexcept { return a.ptr < b.ptr; }

protected:
    T* ptr;
};

using XoObjectPtr = XoPtr<XoObject>;
