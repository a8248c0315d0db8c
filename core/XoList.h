#pragma once
#include <cstdint>
#include <list>
#include <utility>

// A list with a 32-bit element count: append at the end, removal at the front.
template <class T> class XoList {
public:
    XoList() = default;
    XoList(const XoList&) = default;
    XoList& operator=(const XoList&) = default;
    virtual ~XoList() = default;

    void append(const T& value) { items.push_back(value); }
    void append(T&& value) { items.push_back(std::move(value)); }
    // Takes the front element; the list must not be empty.
    T removeFront() {
        T value = std::move(items.front());
        items.pop_front();
        return value;
    }
    // Moves every element of other to the end of this list; other is left empty.
    void takeAll(XoList& other) { items.splice(items.end(), other.items); }
    void clear() { items.clear(); }

    int32_t size() const { return static_cast<int32_t>(items.size()); }
    bool empty() const { return items.empty(); }
    T& front() { return items.front(); }

    auto begin() { return items.begin(); }
    auto end() { return items.end(); }
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }

protected:
    std::list<T> items;
};
