#pragma once
#include <cstddef>
#include <string>

namespace sounder {

// An owned narrow text.
class ClientString {
public:
    ClientString() = default;
    explicit ClientString(const char* text) { assign(text); }
    // Copies text (null gives the empty text).
    void assign(const char* text);
    // Copies at most maximum characters of text.
    void assign(const char* text, size_t maximum);
    void assign(const ClientString& other) { value = other.value; }
    const char* c_str() const { return value.c_str(); }
    size_t length() const { return value.size(); }
    size_t capacity() const { return value.size() + 1; }
    const std::string& str() const { return value; }

private:
    std::string value;
};

// 0-15 for a hexadecimal digit, else -1.
int hexDigitValue(char c);
// The position in text just after prefix when text starts with it ignoring ASCII case,
// else null (also for null inputs).
const char* startsWithNoCase(const char* text, const char* prefix);
// ASCII case-insensitive equality; false for null inputs.
bool equalsNoCase(const char* a, const char* b);
// Whether text is exactly expected; false when text is null.
bool sameText(const char* text, const char* expected);
// An optional "-" then decimal digits up to the first other character; 0 without digits.
long long parseDecimal(const char* text);
bool isAsciiLetter(char c);

} // namespace sounder
