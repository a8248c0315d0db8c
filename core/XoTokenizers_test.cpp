/*
 * Drives each tokenizer over header-like text until it returns null and compares the collected
 * tokens. The table pairs a tokenizer with its input, covering quotes, brackets, comments and
 * unclosed parts.
 */
#include "core/XoTokenizers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(XoTokenizers, TokenizersSplitHeaderText) {
    using Tokenizer = char* (*)(char**);
    struct Case {
        Tokenizer next;
        const char* input;
        std::vector<std::string> tokens;
    };
    // Escapes stay in the token: "a\"b" yields its inner text with the backslash. A backslash as
    // the very last character must not carry the scan past the terminating 0.
    const Case cases[] = {
        {xoNextToken, "name=\"x y\"; other=1", {"name", "x y", "other", "1"}},
        {xoNextToken, "  a , b ;c", {"a", "b", "c"}},
        {xoNextToken, "<http://h/p> (comment) rel", {"http://h/p", "rel"}},
        {xoNextToken, "\"a\\\"b\" c", {"a\\\"b", "c"}},
        {xoNextToken, "a (never closed", {"a"}},
        {xoNextToken, "(x\\) still) b", {"b"}},
        {xoNextToken, "\"open", {"open"}},
        {xoNextToken, "\"trailing\\", {"trailing\\"}},
        {xoNextToken, "", {}},
        {xoNextWord, "  one two\tthree ", {"one", "two", "three"}},
        {xoNextCommaToken, "a b, c;d", {"a b", " c", "d"}},
        {xoNextSemicolonToken, "a=1; b,2", {"a=1", " b,2"}},
        {xoNextListEntry, " a, \"b, c\" d ,<e,f>,(g,h)i", {"a", "\"b, c\" d ", "<e,f>", "(g,h)i"}},
        {xoNextListEntry, ",, \"unclosed, x", {"\"unclosed, x"}},
    };
    for (const Case& c : cases) {
        // The tokenizers write into their input, so each case works on a writable copy that
        // includes the terminating 0.
        std::vector<char> buffer(c.input, c.input + std::strlen(c.input) + 1);
        char* cursor = buffer.data();
        std::vector<std::string> tokens;
        // The bound turns a tokenizer that fails to advance into a failed comparison instead of an
        // endless loop.
        for (int i = 0; i < 20; ++i) {
            char* t = c.next(&cursor);
            if (!t) break;
            tokens.emplace_back(t);
        }
        EXPECT_EQ(tokens, c.tokens) << c.input;
        // An exhausted cursor must go on giving null.
        EXPECT_EQ(c.next(&cursor), nullptr);
    }
    char* none = nullptr;
    EXPECT_EQ(xoNextToken(&none), nullptr);
    EXPECT_EQ(xoNextListEntry(nullptr), nullptr);
}
