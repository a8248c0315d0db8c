#pragma once
#include <cstdint>
#include <list>
#include <utility>

// A list that keeps its own element count: append at the end, removal at the front.
template <class T> class XoList {
public:
    XoList() = default;
    XoList(const XoList&) = default;
    XoList& operator=(const XoList&) = default;
    virtual ~XoList() = default;

    void append(const T& value) {
        items.push_back(value);
        ++count;
    }
    void append(T&& value) {
        items.push_back(std::move(value));
        ++count;
    }
    // Takes the front element; the list must not be empty.
    T removeFront() {
        T value = std::move(items.front());
        items.pop_front();
        --count;
        return value;
    }
    // Moves every element of other to the end of this list; other is left empty.
    void takeAll(XoList& other) {
        items.splice(items.end(), other.items);
        count += other.count;
        other.count = 0;
    }
    void clear() {
        items.clear();
        count = 0;
    }

    int32_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& front() { return items.front(); }

    auto begin() { return items.begin(); }
    auto end() { return items.end(); }
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }

protected:
    std::list<T> items;
    int32_t count = 0;
};
