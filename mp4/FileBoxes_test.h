#pragma once
// The top-level boxes of a file in memory, for the tests that cut files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zymtest {

// Start and type of every top-level box, the 64-bit size form included; the walk stops at
// a size below a header.
inline std::vector<std::pair<size_t, std::string>> topLevelBoxes(const std::vector<uint8_t>& b) {
    std::vector<std::pair<size_t, std::string>> out;
    size_t at = 0;
    while (at + 8 <= b.size()) {
        uint64_t size = uint64_t{b[at]} << 24 | uint64_t{b[at + 1]} << 16 |
                        uint64_t{b[at + 2]} << 8 | b[at + 3];
        if (size == 1 && at + 16 <= b.size()) {
            size = 0;
            for (size_t i = 8; i < 16; ++i)
                size = size << 8 | b[at + i];
        }
        out.emplace_back(at, std::string(b.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                         b.begin() + static_cast<std::ptrdiff_t>(at + 8)));
        if (size < 8) break;
        at += size;
    }
    return out;
}

} // namespace zymtest
