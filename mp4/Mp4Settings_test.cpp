/*
 * Checks the settings readers against in-memory hosts. Most tests put texts into a FakeConfig, run
 * readConfig through readWith and compare the resulting fields, then look at the notices or the
 * recorded questions where these matter. The last test calls readMp4ConfigValue directly with a
 * host that breaks the getConfig contract. Expected numbers such as 4194304 or 51200 in the
 * refusal cases are the defaults of Mp4Settings, which show that the field was left alone.
 */
#include "mp4/Mp4Settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace zym::mp4;

namespace {

// A host configuration: answers by the contract of getConfig and records every question.
using Values = std::map<std::string, std::string>;

class FakeConfig : public IMp4ConfigSource {
public:
    explicit FakeConfig(std::map<std::string, std::string> values) : values(std::move(values)) {}

    int getConfig(const char* key, char* buffer, uint32_t size) override {
        // Recorded before the lookup, so questions for absent keys and the first, too small
        // attempt are kept as well.
        asked.push_back({key, size});
        auto it = values.find(key);
        if (it == values.end()) return -1;
        // The NUL counts: a value of 63 characters fits the first block of 64 bytes, one of 64
        // characters needs 65 and is asked for again.
        const uint32_t needed = static_cast<uint32_t>(it->second.size()) + 1;
        if (needed > size) return static_cast<int>(needed);
        std::memcpy(buffer, it->second.c_str(), needed);
        return 0;
    }
    void notice(const char* text) override { notices.emplace_back(text); }

    std::map<std::string, std::string> values;
    std::vector<std::pair<std::string, uint32_t>> asked;
    std::vector<std::string> notices;
};

// Takes the host by reference, so the caller can inspect its questions and notices afterwards.
Mp4Settings readWith(FakeConfig& config) {
    Mp4Settings s;
    s.readConfig(config);
    return s;
}

TEST(Mp4Settings, Defaults) {
    const Mp4Settings s;
    EXPECT_EQ(s.videoReadSize, 153600u);
    EXPECT_EQ(s.audioReadSize, 51200u);
    EXPECT_EQ(s.otherReadSize, 1024u);
    EXPECT_TRUE(s.aggregationEnabled);
    EXPECT_EQ(s.maxAggregateSize, 65536u);
    EXPECT_EQ(s.maxTracks, 64u);
    EXPECT_EQ(s.maxSampleSize, 4194304u);
    EXPECT_FALSE(s.allowAnyAvcProfile);
    EXPECT_FALSE(s.allowAnyAacProfile);
    EXPECT_EQ(s.maxEditEntries, 100u);
    EXPECT_EQ(s.maxDataDescriptions, 10u);
    EXPECT_EQ(s.maxAudioDescriptions, 10u);
    EXPECT_EQ(s.maxVideoDescriptions, 10u);
    EXPECT_FALSE(s.checker.showWarnings || s.checker.warningsAsErrors || s.checker.fixMetadata ||
                 s.checker.fixVideoStall || s.checker.verbose);
    EXPECT_EQ(s.checker.durationMargin, 2u);

    // A host without any key must give the same record as no reading at all, and no notice.
    FakeConfig empty(Values{});
    const Mp4Settings read = readWith(empty);
    EXPECT_EQ(read.videoReadSize, 153600u);
    EXPECT_EQ(read.maxSampleSize, 4194304u);
    EXPECT_TRUE(empty.notices.empty());
}

// The specific keys are set too, to show that the deprecated one wins: 3000 / 3 = 1000, not 9000.
TEST(Mp4Settings, DeprecatedReadSizeSplitsInThree) {
    FakeConfig config(Values{{kMp4KeyDeprecatedReadSize, "3000"},
                             {kMp4KeyVideoReadSize, "9000"},
                             {kMp4KeyAudioReadSize, "9000"}});
    const Mp4Settings s = readWith(config);
    EXPECT_EQ(s.videoReadSize, 1000u);
    EXPECT_EQ(s.audioReadSize, 1000u);
    EXPECT_EQ(s.otherReadSize, 1000u);
    ASSERT_EQ(config.notices.size(), 1u);
    EXPECT_EQ(config.notices[0],
              "Using deprecated Mp4AutoBufferReadSize.  Use instead specific video/audio/other "
              "configs.  Splitting evenly into vid/aud/other auto buffers.");
    // The video key must not even be asked for once the deprecated value is in use.
    for (const auto& q : config.asked)
        EXPECT_NE(q.first, kMp4KeyVideoReadSize);
}

TEST(Mp4Settings, SpecificReadSizesUnlessTheDeprecatedKeyTakesOver) {
    // Four ways to stay on the specific keys: the minimum itself, a number below it, a negative
    // that counts as 0 and so falls below it, and a text that is no number.
    for (const char* deprecated : {"1024", "500", "-3", "x"}) {
        SCOPED_TRACE(deprecated);
        FakeConfig config(Values{{kMp4KeyDeprecatedReadSize, deprecated},
                                 {kMp4KeyVideoReadSize, "200000"},
                                 {kMp4KeyAudioReadSize, "1023"}, // below the minimum
                                 {kMp4KeyOtherReadSize, "1024"}});
        const Mp4Settings s = readWith(config);
        EXPECT_EQ(s.videoReadSize, 200000u);
        EXPECT_EQ(s.audioReadSize, 51200u);
        EXPECT_EQ(s.otherReadSize, 1024u);
        EXPECT_TRUE(config.notices.empty());
    }
}

TEST(Mp4Settings, NumbersWithinTheirBounds) {
    // maxSampleSize has a minimum of 0 and a maximum of 16777216, so one key covers both edges.
    // "-5" becomes 0 and is accepted, "4294967296" is refused before it could wrap to 0, and the
    // longest number saturates and is then refused as too large.
    const struct {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"16777216", 16777216},
        {"16777217", 4194304},
        {"-5", 0},
        {"0", 0},
        {" 12 ", 12},
        {"+7", 7},
        {"abc", 4194304},
        {"12abc", 4194304},
        {"", 4194304},
        {"4294967296", 4194304},
        {"99999999999999999999999", 4194304},
    };
    for (const auto& c : cases) {
        FakeConfig config(Values{{kMp4KeyMaxSampleSize, c.text}});
        EXPECT_EQ(readWith(config).maxSampleSize, c.expected) << '"' << c.text << '"';
    }
    // The largest 32-bit number is still accepted where the maximum is open, and 0 is a valid
    // limit that differs from the default of 100.
    FakeConfig unbounded(Values{{kMp4KeyMaxTracks, "4294967295"}, {kMp4KeyMaxEditEntries, "0"}});
    const Mp4Settings s = readWith(unbounded);
    EXPECT_EQ(s.maxTracks, 4294967295u);
    EXPECT_EQ(s.maxEditEntries, 0u);
}

// The recording limits are reserved in every recording: a value above its ceiling is used
// as the ceiling, with a notice that names the key.
TEST(Mp4Settings, RecordingLimitsStopAtTheirCeilings) {
    // The member pointer lets one loop check four different fields. A value equal to its ceiling
    // gives no notice, nor does a negative one, which becomes 0; "lots" keeps the default of 100.
    // The 20-digit number saturates in the parser and still ends at 100 with a notice.
    const struct {
        const char* key;
        const char* text;
        uint32_t Mp4Settings::*field;
        uint32_t expected;
        bool notice;
    } cases[] = {
        {kMp4KeyMaxEditEntries, "100000", &Mp4Settings::maxEditEntries, 1000, true},
        {kMp4KeyMaxEditEntries, "5000000000", &Mp4Settings::maxEditEntries, 1000, true},
        {kMp4KeyMaxEditEntries, "1000", &Mp4Settings::maxEditEntries, 1000, false},
        {kMp4KeyMaxEditEntries, "-3", &Mp4Settings::maxEditEntries, 0, false},
        {kMp4KeyMaxEditEntries, "lots", &Mp4Settings::maxEditEntries, 100, false},
        {kMp4KeyMaxVideoDescriptions, "101", &Mp4Settings::maxVideoDescriptions, 100, true},
        {kMp4KeyMaxAudioDescriptions, "99999999999999999999", &Mp4Settings::maxAudioDescriptions,
         100, true},
        {kMp4KeyMaxDataDescriptions, "100", &Mp4Settings::maxDataDescriptions, 100, false},
        {kMp4KeyMaxDataDescriptions, "4", &Mp4Settings::maxDataDescriptions, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text);
        FakeConfig config(Values{{c.key, c.text}});
        // The temporary record lives until the comparison is done; the notices stay in config for
        // the checks below.
        EXPECT_EQ(readWith(config).*c.field, c.expected);
        if (c.notice) {
            ASSERT_EQ(config.notices.size(), 1u);
            EXPECT_NE(config.notices[0].find(c.key), std::string::npos) << config.notices[0];
            // The notice has to state the value really used, not just the one configured.
            EXPECT_NE(config.notices[0].find(std::to_string(c.expected) + " is used"),
                      std::string::npos)
                << config.notices[0];
        } else {
            EXPECT_TRUE(config.notices.empty());
        }
    }
}

TEST(Mp4Settings, BooleansSwitchOnlyOnTheExactWord) {
    // aggregationEnabled starts true and allowAnyAvcProfile false, so each can be moved by one
    // word only. Only the first row changes them; other spellings, digits, a trailing blank and
    // the word for the present state leave both as they were.
    const struct {
        const char* aggregation;
        const char* avc;
        bool expectedAggregation;
        bool expectedAvc;
    } cases[] = {
        {"false", "true", false, true}, {"False", "True", true, false},  {"0", "1", true, false},
        {"true", "false", true, false}, {"false ", "TRUE", true, false},
    };
    for (const auto& c : cases) {
        FakeConfig config(
            Values{{kMp4KeyEnableAggregation, c.aggregation}, {kMp4KeyAnyAvcProfile, c.avc}});
        const Mp4Settings s = readWith(config);
        EXPECT_EQ(s.aggregationEnabled, c.expectedAggregation) << c.aggregation;
        EXPECT_EQ(s.allowAnyAvcProfile, c.expectedAvc) << c.avc;
    }
}

TEST(Mp4Settings, ALongValueIsAskedForAgainWithTheNeededSize) {
    // 190 blanks, four digits and five blanks make 199 characters, 200 bytes with the NUL. The
    // parser skips the blanks on both sides.
    std::string longValue(199, ' ');
    longValue.replace(190, 4, "2048");
    FakeConfig config(Values{{kMp4KeyMaxAggregateSize, longValue}});
    EXPECT_EQ(readWith(config).maxAggregateSize, 2048u);
    std::vector<uint32_t> sizes;
    for (const auto& q : config.asked)
        if (q.first == kMp4KeyMaxAggregateSize) sizes.push_back(q.second);
    // Exactly two questions: the first block of 64, then the size the host named.
    EXPECT_EQ(sizes, (std::vector<uint32_t>{64, 200}));
}

// A host that answers inconsistently never overruns the block.
class ShiftingConfig : public IMp4ConfigSource {
public:
    int getConfig(const char*, char* buffer, uint32_t size) override {
        // Claims to need 100 bytes whatever size was offered, which leads the reader to a second
        // call with a block of 100.
        if (++calls == 1) return 100;
        std::memset(buffer, '7', size); // fills the block without a terminator
        return 0;
    }
    void notice(const char*) override {}
    int calls = 0;
};

TEST(Mp4Settings, UnterminatedAnswersStayInsideTheBlock) {
    ShiftingConfig config;
    std::string value;
    ASSERT_TRUE(readMp4ConfigValue(config, "k", value));
    // All 100 bytes are taken and nothing past them, although no NUL ends them.
    EXPECT_EQ(value, std::string(100, '7'));
}

} // namespace
