#pragma once
#include "core/XoList.h"

#include <utility>

// First-in first-out queue.
template <class T> class XoQueue : public XoList<T> {
public:
    void push(const T& value) { this->append(value); }
    void push(T&& value) { this->append(std::move(value)); }
    // Takes the front element; the queue must not be empty.
    T pop() { return this->removeFront(); }
};
