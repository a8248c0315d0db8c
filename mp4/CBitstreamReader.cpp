/*
 * Walks a byte range with a byte index and a bit index, which together form the position.
 * Single-bit reads detect the end, and longer reads build on them, with shortcuts for whole bytes.
 * Consuming exactly the last bit does not mark the reader exhausted; asking for one more does.
 */
#include "mp4/CBitstreamReader.h"

uint32_t CBitstreamReader::readBit() noexcept {
    if (byte_ >= size_) {
        exhausted_ = true;
        return 1;
    }
    const uint32_t bit = (data_[byte_] >> (7 - bit_)) & 1u;
    if (++bit_ == 8) {
        bit_ = 0;
        ++byte_;
    }
    return bit;
}

uint32_t CBitstreamReader::readBits(uint32_t n) noexcept {
    if (n > 32) n = 32;
    uint32_t value = 0;
    // Whole bytes at once where the position is aligned.
    while (n > 0) {
        // From bit 3, a read of 16 takes 5 single bits, one whole byte, then 3 single bits.
        if (bit_ == 0 && n >= 8 && byte_ < size_) {
            value = value << 8 | data_[byte_];
            ++byte_;
            n -= 8;
        } else {
            value = value << 1 | readBit();
            --n;
        }
    }
    return value;
}

uint32_t CBitstreamReader::peek32() noexcept {
    if (bit_ == 0 && size_ - byte_ >= 4) {
        const uint8_t* p = data_ + byte_;
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    // Near the end or off a byte boundary the bits are really read and the state is put back, so
    // missing bits peek as ones without setting the flag.
    const size_t byte = byte_;
    const uint32_t bit = bit_;
    const bool exhausted = exhausted_;
    const uint32_t value = readBits(32);
    byte_ = byte;
    bit_ = bit;
    exhausted_ = exhausted;
    return value;
}

void CBitstreamReader::skipBits(uint64_t n) noexcept {
    const uint64_t left = bitsLeft();
    if (n > left) {
        exhausted_ = true;
        n = left;
    }
    const uint64_t position = bitPosition() + n;
    byte_ = static_cast<size_t>(position / 8);
    bit_ = static_cast<uint32_t>(position % 8);
}
