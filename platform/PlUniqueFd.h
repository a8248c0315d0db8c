#pragma once

// Sole owner of one file descriptor: closes it when destroyed or reset. -1 is no
// descriptor.
class PlUniqueFd {
public:
    PlUniqueFd() noexcept = default;
    explicit PlUniqueFd(int fd) noexcept : fd(fd) {}
    PlUniqueFd(PlUniqueFd&& other) noexcept : fd(other.release()) {}
    PlUniqueFd& operator=(PlUniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    PlUniqueFd(const PlUniqueFd&) = delete;
    PlUniqueFd& operator=(const PlUniqueFd&) = delete;
    ~PlUniqueFd() { reset(); }

    int get() const noexcept { return fd; }
    bool isOpen() const noexcept { return fd >= 0; }
    // Gives up ownership without closing.
    int release() noexcept {
        int owned = fd;
        fd = -1;
        return owned;
    }
    // Closes the descriptor held, then owns newFd.
    void reset(int newFd = -1) noexcept;

private:
    int fd = -1;
};
