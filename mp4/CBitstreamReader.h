#pragma once
#include <cstddef>
#include <cstdint>

// Reads bits, most significant first, from a byte range. Reading past the end yields
// 1-bits and sets the exhausted flag, which stays set.
class CBitstreamReader {
public:
    CBitstreamReader(const uint8_t* data, size_t size) noexcept
        : data_(data), size_(data ? size : 0) {}
    virtual ~CBitstreamReader() = default;

    uint32_t readBit() noexcept;
    // n up to 32 bits as an unsigned value.
    uint32_t readBits(uint32_t n) noexcept;
    uint32_t peek32() noexcept;
    // Clamped to the range; moving past the end sets the exhausted flag.
    void skipBits(uint64_t n) noexcept;

    bool exhausted() const noexcept { return exhausted_; }
    // Bits left before the end.
    uint64_t bitsLeft() const noexcept { return size_ * 8 - bitPosition(); }
    uint64_t bitPosition() const noexcept { return byte_ * 8 + bit_; }
    // Skips to the next byte boundary.
    void alignToByte() noexcept {
        if (bit_ != 0) skipBits(8 - bit_);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t byte_ = 0;
    uint32_t bit_ = 0; // 0 to 7 within the current byte
    bool exhausted_ = false;
};
