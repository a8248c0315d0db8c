#pragma once
#include <cstdint>

// The lock interface through which every class holds its locks.
class IMutex {
public:
    virtual bool lock() = 0;
    virtual bool unlock() = 0;
    virtual void* nativeHandle() = 0;
    virtual uint32_t setSpinCount(uint32_t count) = 0;

protected:
    ~IMutex() = default;
};
