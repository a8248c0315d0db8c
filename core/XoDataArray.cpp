/*
 * Keeps named values in one vector, finds them by position or by scanning names, and frees nested
 * containers without deep recursion. Writes past the end go through growTo, which pads with empty
 * entries, while reads past the end give a shared empty name or the array's undefined value.
 * Destruction works through a per-thread list: a dying array queues children it holds the last
 * reference to, and the outermost destructor drains the list. References handed out point into the
 * vector, so growth can invalidate them.
 */
#include "core/XoDataArray.h"

#include "core/XoAscii.h"
#include "core/XoAssert.h"
#include "core/XoCoreGlobals.h"

#include <algorithm>

namespace {

// Case-insensitive equality of a name with a 0-terminated text, ASCII letters folded.
bool equalsNoCase(const XoUtf8String& name, const char* text) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(name.c_str());
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
    for (;; ++a, ++b) {
        // The mismatch test comes first, so a shorter text ends the loop at its 0: "na" against
        // "name" stops at 0 against 'm'.
        if (xoAsciiLower(*a) != xoAsciiLower(*b)) return false;
        if (*a == 0) return true;
    }
}

} // namespace

XoDataArray::XoDataArray(int capacity) {
    if (capacity <= 0) {
        xoReportAssert("XoCSerializer", 2308);
        return;
    }
    reserve(capacity);
}

void* XoDataArray::operator new(size_t bytes) {
    // A derived class of another size goes to the general heap. Operator delete makes the same
    // size test, so a block returns to where it came from.
    if (bytes != sizeof(XoDataArray)) return ::operator new(bytes);
    return xo_block_cache::allocate(xo_block_cache::kArray, sizeof(XoDataArray));
}

void XoDataArray::operator delete(void* p, size_t bytes) noexcept {
    if (bytes != sizeof(XoDataArray))
        ::operator delete(p);
    else
        xo_block_cache::release(xo_block_cache::kArray, p, sizeof(XoDataArray));
}

int32_t XoDataArray::release() {
    if (std::atomic_ref<int32_t>(refCount).load(std::memory_order_acquire) == 1) {
        delete this;
        return 0;
    }
    return XoObject::release();
}

// The base is built afresh, so the copy does not take over the source's reference count.
XoDataArray::XoDataArray(const XoDataArray& other)
    : XoObject(), entries(other.entries), kind(other.kind) {}

namespace {

// Containers whose last reference goes with an array being destroyed wait here, linked
// through themselves, and the outermost destructor releases them one after the other:
// chains of shared containers (which references on the wire can make as long as the
// input allows) are freed in a loop, never by recursion.
thread_local XoDataArray* pendingHead = nullptr;
// Tells a destructor running inside another one on this thread from the outermost.
thread_local bool releasing = false;

} // namespace

XoDataArray::~XoDataArray() {
    undefinedValue.clear();
    const bool outermost = !releasing;
    releasing = true;
    for (Entry& e : entries) {
        // Detaching takes the reference out of the value, so clearing the entries below cannot
        // release the child recursively.
        XoDataArray* child = e.value.detachDataArray();
        if (!child) continue;
        if (child->getRefCount() > 1) {
            child->release(); // not the last reference: it cannot die here
        } else {
            child->pendingNext = pendingHead;
            pendingHead = child;
        }
    }
    entries.clear();
    // A nested destructor leaves its queued children to the outermost loop. For a chain A, B, C: A
    // queues B, the loop releases B, B queues C and returns, and the loop then releases C.
    if (!outermost) return;
    while (XoDataArray* next = pendingHead) {
        // The head must move on first: release may delete this node and push its children onto the
        // list.
        pendingHead = next->pendingNext;
        next->release();
    }
    releasing = false;
}

void XoDataArray::reserve(int n) {
    if (n > 0) entries.reserve(static_cast<size_t>(n));
}

void XoDataArray::growTo(size_t n) {
    if (entries.size() < n) entries.resize(n);
}

bool XoDataArray::setValue(unsigned index, const XoUtf8String& name, const XoAmfValue& value) {
    if (index < entries.size()) {
        entries[index].name = name;
        entries[index].value = value;
        return true;
    }
    // Index 5 in an empty array first makes entries 0 to 4, then appends the new one as 5.
    growTo(index);
    entries.emplace_back(name, value);
    return true;
}

void XoDataArray::append(const char* name, const XoAmfValue& value) {
    entries.emplace_back(xoAmfName(name, -1), XoAmfValue(value));
}

void XoDataArray::append(const char* name, XoAmfValue&& value) {
    entries.emplace_back(xoAmfName(name, -1), std::move(value));
}

const XoAmfValue& XoDataArray::getValue(const char* name) const noexcept {
    if (!name) return undefinedValue;
    for (const Entry& e : entries)
        if (equalsNoCase(e.name, name)) return e.value;
    return undefinedValue;
}

const XoUtf8String& XoDataArray::getName(unsigned index) const noexcept {
    return index < entries.size() ? entries[index].name : xoCoreGlobals().emptyUtf8;
}

XoAmfValue& XoDataArray::valueAt(unsigned index) {
    // Widened before adding 1, so that with a 64-bit size_t the largest index does not wrap to 0.
    growTo(size_t(index) + 1);
    return entries[index].value;
}

XoUtf8String& XoDataArray::nameAt(unsigned index) {
    growTo(size_t(index) + 1);
    return entries[index].name;
}

void XoDataArray::copyFrom(const XoDataArray& other) {
    if (&other == this) return;
    kind = other.kind;
    // Entries beyond the other's count stay as they were; the array never shrinks here.
    for (size_t i = 0; i < other.entries.size(); ++i)
        setValue(static_cast<unsigned>(i), other.entries[i].name, other.entries[i].value);
}

bool XoDataArray::equals(const XoDataArray& other) const noexcept {
    if (entries.size() != other.entries.size() || kind != other.kind) return false;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!(entries[i].name == other.entries[i].name)) return false;
    return true;
}

void XoDataArray::rotateTail(int tail) {
    // A tail of nothing or of the whole array would change no order, and a larger one would start
    // before the first entry.
    if (tail <= 0 || static_cast<size_t>(tail) >= entries.size()) return;
    size_t head = entries.size() - static_cast<size_t>(tail);
    std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(head),
                entries.end());
}
