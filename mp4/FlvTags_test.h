#pragma once
// The tags of an FLV file, for the tests that record what ffmpeg wrote.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zymtest {

struct FlvTag {
    uint8_t type;
    uint32_t timestamp;
    std::vector<uint8_t> payload;
};

// Every whole tag after the header, in file order; none for a file that is not FLV.
inline std::vector<FlvTag> readFlvTags(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::vector<FlvTag> tags;
    if (b.size() < 13 || b[0] != 'F') return tags;
    size_t pos = (uint32_t{b[5]} << 24 | uint32_t{b[6]} << 16 | uint32_t{b[7]} << 8 | b[8]) + 4;
    while (pos + 11 <= b.size()) {
        const uint32_t size = uint32_t{b[pos + 1]} << 16 | uint32_t{b[pos + 2]} << 8 | b[pos + 3];
        const uint32_t ts = uint32_t{b[pos + 7]} << 24 | uint32_t{b[pos + 4]} << 16 |
                            uint32_t{b[pos + 5]} << 8 | b[pos + 6];
        if (pos + 11 + size > b.size()) break;
        tags.push_back(
            {b[pos], ts,
             std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(pos + 11),
                                  b.begin() + static_cast<std::ptrdiff_t>(pos + 11 + size))});
        pos += 11 + size + 4;
    }
    return tags;
}

} // namespace zymtest
