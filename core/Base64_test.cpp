#include "core/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

std::string encode(const std::string& in) {
    Base64 codec(true);
    int32_t n = static_cast<int32_t>(in.size());
    std::unique_ptr<char[]> out(codec.encode(in.data(), &n));
    EXPECT_EQ(n, static_cast<int32_t>((in.size() + 2) / 3 * 4));
    EXPECT_EQ(std::strlen(out.get()), static_cast<size_t>(n));
    return out.get();
}

// Decoded bytes, or "<null>" with length 0.
std::string decode(const char* text) {
    Base64 codec(true);
    int32_t n = 0;
    std::unique_ptr<unsigned char[]> out(codec.decode(text, &n));
    if (!out) {
        EXPECT_EQ(n, 0);
        return "<null>";
    }
    return std::string(reinterpret_cast<char*>(out.get()), static_cast<size_t>(n));
}

TEST(Base64, Encode) {
    struct {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foobarb", "Zm9vYmFyYg=="},
                 {std::string("\xFF\xFE\x00", 3), "//4A"}};
    for (auto& c : cases)
        EXPECT_EQ(encode(c.in), c.out) << c.in;

    Base64 codec(true);
    int32_t n = -3;
    std::unique_ptr<char[]> empty(codec.encode("x", &n));
    EXPECT_STREQ(empty.get(), "");
    EXPECT_EQ(n, 0);
    n = 5;
    EXPECT_EQ(codec.encode(nullptr, &n), nullptr);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(codec.encode("x", nullptr), nullptr);
}

TEST(Base64, Decode) {
    struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"Zg", "f"},
        {"Zg=", "f"},
        {"Zg==", "f"},
        {"Zm9vYmFy", "foobar"},
        {"Zm8", "fo"},
        {"", ""},
        {"Z", "<null>"},
        {"=Zg", "<null>"},
        {"Z=g=", "<null>"},
        {"Zm9v=", "<null>"},
        {"Zm$vYmFy", "f"},
        {"Zg==Zm9v", "f"},
        {"Zm9v Zm9v", "<null>"},
        {"__-A", "\xFF"},
    };
    for (auto& c : cases)
        EXPECT_EQ(decode(c.in), c.out) << c.in;

    std::string long344(344, 'A');
    EXPECT_EQ(decode(long344.c_str()), std::string(258, '\0'));

    Base64 codec(true);
    int32_t n = 7;
    EXPECT_EQ(codec.decode(nullptr, &n), nullptr);
    EXPECT_EQ(n, 7);
}

TEST(Base64, DecodeSymbol) {
    Base64 standard(true), second(false);
    for (Base64* codec : {&standard, &second}) {
        EXPECT_EQ(codec->decodeSymbol('A'), 0);
        EXPECT_EQ(codec->decodeSymbol('a'), 26);
        EXPECT_EQ(codec->decodeSymbol('0'), 52);
        EXPECT_EQ(codec->decodeSymbol('+'), 62);
        EXPECT_EQ(codec->decodeSymbol('/'), 63);
        EXPECT_EQ(codec->decodeSymbol('_'), 63);
        EXPECT_EQ(codec->decodeSymbol('='), 64);
        EXPECT_EQ(codec->decodeSymbol(' '), 127);
        EXPECT_EQ(codec->decodeSymbol('-'), 127);
        for (int c = 128; c < 256; ++c)
            EXPECT_EQ(codec->decodeSymbol(static_cast<unsigned char>(c)), 127);
    }
}

TEST(Base64, SecondAlphabetAndIds) {
    Base64 second(false);
    int32_t n = 3;
    std::unique_ptr<char[]> out(second.encode("\xFB\xFF\xBF", &n));
    EXPECT_STREQ(out.get(), "-_-_");

    const unsigned char id[6] = {0xFF, 0x00, 0x80, 0x12, 0x34, 0x56};
    char symbols[8];
    EXPECT_TRUE(Base64::packId(id, symbols, 2));
    EXPECT_EQ(std::string(symbols, 4), "y_AA"); // values 50, 63, 0, 0
    unsigned char back[6];
    EXPECT_TRUE(Base64::unpackId(symbols, back, 2));
    EXPECT_EQ(0, std::memcmp(back, id, 6));
    EXPECT_FALSE(Base64::unpackId("ab+d", back, 1));
}

TEST(Base64, Strings) {
    Base64 codec(true);
    XoUtf8String encoded = codec.encodeString(XoUtf8String("secret"));
    EXPECT_EQ(encoded, "c2VjcmV0");
    EXPECT_EQ(codec.decodeString(encoded), "secret");
    EXPECT_EQ(codec.decodeString(XoUtf8String("YQBi")), "a"); // up to the first zero byte
    EXPECT_TRUE(codec.decodeString(XoUtf8String("=")).isEmpty());
}

} // namespace
