/*
 * Turns the host's text configuration into checked numbers and switches. The number and switch
 * readers fetch their text through readMp4ConfigValue and write the field only when they accept
 * it, so whatever the field held before is the fallback. Mp4Settings::readConfig relies on this
 * and ignores their results. The deprecated read size has to be read first, because it decides
 * whether the three specific read sizes are asked for at all.
 */
#include "mp4/Mp4Settings.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace zym::mp4 {

namespace {

constexpr uint32_t kFirstBlock = 64;
// A longer value is refused rather than allocated.
constexpr uint32_t kLongestValue = 1u << 16;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A decimal integer with optional blanks around it and an optional sign; false for
// anything else. Values beyond 64 bits saturate.
bool parseInteger(const std::string& text, int64_t& out) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t digits = i;
    uint64_t value = 0;
    bool saturated = false;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so value never wraps: 1844674407370955161 followed by 5 just
        // fits in 64 bits, followed by 6 it saturates. The loop still runs on to the last digit,
        // so that text after a huge number is refused as it is after a small one.
        if (value > (std::numeric_limits<uint64_t>::max() - d) / 10)
            saturated = true;
        else
            value = value * 10 + d;
        ++i;
    }
    // Refuses an empty text, blanks alone and a sign without digits.
    if (i == digits) return false;
    while (i < n && isSpace(text[i]))
        ++i;
    if (i != n) return false;
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The same limit serves both signs, so the negation below cannot overflow; the lowest result
    // is -9223372036854775807.
    if (saturated || value > kMax) value = kMax;
    out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
}

} // namespace

bool readMp4ConfigValue(IMp4ConfigSource& source, const char* key, std::string& value) {
    std::vector<char> block(kFirstBlock, 0);
    int r = source.getConfig(key, block.data(), kFirstBlock);
    if (r < 0) return false;
    if (r > 0) {
        // Checked before the block grows, so a host's answer can't force a large allocation.
        // Exactly 65536 bytes are still accepted.
        if (static_cast<uint32_t>(r) > kLongestValue) return false;
        block.assign(static_cast<size_t>(r), 0);
        // Asked once more only: if the value has grown again in between, the answer is not 0 and
        // the read fails.
        if (source.getConfig(key, block.data(), static_cast<uint32_t>(r)) != 0) return false;
    }
    // The length is bounded by the block, so an answer without a NUL ends at the block's last
    // byte.
    value.assign(block.data(), strnlen(block.data(), block.size()));
    return true;
}

bool readMp4ConfigUInt(IMp4ConfigSource& source, const char* key, uint32_t& field, uint32_t minimum,
                       uint32_t maximum) {
    std::string text;
    int64_t number = 0;
    if (!readMp4ConfigValue(source, key, text) || !parseInteger(text, number)) return false;
    if (number < 0) number = 0;
    // Must come before the cast, which would turn 4294967296 into 0.
    if (number > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
    const auto value = static_cast<uint32_t>(number);
    if (value < minimum || value > maximum) return false;
    field = value;
    return true;
}

bool readMp4ConfigCeiled(IMp4ConfigSource& source, const char* key, uint32_t& field,
                         uint32_t ceiling) {
    std::string text;
    int64_t number = 0;
    if (!readMp4ConfigValue(source, key, text) || !parseInteger(text, number)) return false;
    // Compared in 64 bits, so 5000000000 against a ceiling of 1000 gives 1000 and not a wrapped
    // number.
    if (number > static_cast<int64_t>(ceiling)) {
        const std::string notice = std::string(key) + " of " + std::to_string(number) +
                                   " is above its ceiling: " + std::to_string(ceiling) +
                                   " is used.";
        source.notice(notice.c_str());
        number = ceiling;
    }
    field = static_cast<uint32_t>(std::max<int64_t>(number, 0));
    return true;
}

bool readMp4ConfigBool(IMp4ConfigSource& source, const char* key, bool& field) {
    std::string text;
    if (!readMp4ConfigValue(source, key, text)) return false;
    // True is returned only when the field changes; a word that matches the present state counts
    // as left alone.
    if (!field && text == "true")
        field = true;
    else if (field && text == "false")
        field = false;
    else
        return false;
    return true;
}

void Mp4Settings::readConfig(IMp4ConfigSource& source) {
    constexpr uint32_t kNoMaximum = std::numeric_limits<uint32_t>::max();
    // The minimum doubles as the mark for "not in use": an absent key, a refused value and a plain
    // "1024" all leave combined here and lead to the specific keys.
    uint32_t combined = kMp4MinReadSize;
    readMp4ConfigUInt(source, kMp4KeyDeprecatedReadSize, combined, kMp4MinReadSize, kNoMaximum);
    if (combined == kMp4MinReadSize) {
        readMp4ConfigUInt(source, kMp4KeyVideoReadSize, videoReadSize, kMp4MinReadSize, kNoMaximum);
        readMp4ConfigUInt(source, kMp4KeyAudioReadSize, audioReadSize, kMp4MinReadSize, kNoMaximum);
        readMp4ConfigUInt(source, kMp4KeyOtherReadSize, otherReadSize, kMp4MinReadSize, kNoMaximum);
    } else {
        source.notice(kMp4DeprecatedReadSizeNotice);
        // Whole division drops the remainder, and the thirds are not held to the minimum: 3000
        // gives 1000 each.
        videoReadSize = audioReadSize = otherReadSize = combined / 3;
    }
    readMp4ConfigBool(source, kMp4KeyEnableAggregation, aggregationEnabled);
    readMp4ConfigUInt(source, kMp4KeyMaxAggregateSize, maxAggregateSize, 0, kNoMaximum);
    readMp4ConfigUInt(source, kMp4KeyMaxTracks, maxTracks, 0, kNoMaximum);
    readMp4ConfigUInt(source, kMp4KeyMaxSampleSize, maxSampleSize, 0, kMp4MaxSampleSizeBound);
    readMp4ConfigBool(source, kMp4KeyAnyAvcProfile, allowAnyAvcProfile);
    readMp4ConfigBool(source, kMp4KeyAnyAacProfile, allowAnyAacProfile);
    readMp4ConfigCeiled(source, kMp4KeyMaxEditEntries, maxEditEntries, kMp4MaxEditEntriesCeiling);
    readMp4ConfigCeiled(source, kMp4KeyMaxDataDescriptions, maxDataDescriptions,
                        kMp4MaxDescriptionsCeiling);
    readMp4ConfigCeiled(source, kMp4KeyMaxAudioDescriptions, maxAudioDescriptions,
                        kMp4MaxDescriptionsCeiling);
    readMp4ConfigCeiled(source, kMp4KeyMaxVideoDescriptions, maxVideoDescriptions,
                        kMp4MaxDescriptionsCeiling);
}

} // namespace zym::mp4
