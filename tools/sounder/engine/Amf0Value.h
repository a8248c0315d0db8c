#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace sounder {

class Amf0Object;

// A tagged AMF0 value. Strings are owned; containers are shared by pointer and live as
// long as a value or a stream's reference table refers to them.
class Amf0Value {
public:
    enum Kind : uint16_t {
        Number = 0,
        Boolean = 1,
        String = 2,
        Object = 3,
        Null = 5,
        Undefined = 6,
        EcmaArray = 8,
        StrictArray = 10,
        Date = 11,
        TypedObject = 16,
    };

    Amf0Value() = default;
    Amf0Value(const Amf0Value& other) { copyFrom(other); }
    Amf0Value& operator=(const Amf0Value& other);
    Amf0Value(Amf0Value&& other) noexcept;
    Amf0Value& operator=(Amf0Value&& other) noexcept;
    ~Amf0Value() { clear(); }

    void setUndefined() { clear(); }
    void setNull();
    void setNumber(double value);
    template <class Integer>
    requires std::is_integral_v<Integer>
    void setNumber(Integer value) { setNumber(static_cast<double>(value)); }
    void setBoolean(bool value);
    // Copies text (null or empty: the shared empty text).
    void setString(const char* text);
    void setString(const char* text, size_t length);
    // Copies text, then frees it (it must come from new[]).
    void setStringTaking(char* text);
    // Shares container as kind (one of the container kinds; EcmaArray by default).
    void setContainer(std::shared_ptr<Amf0Object> container, Kind kind = EcmaArray);
    void setDate(double milliseconds, int16_t zone);
    // Strings are duplicated, containers shared.
    void copy(const Amf0Value& other);
    // Frees an owned string, forgets a container; the kind becomes Undefined.
    void clear();

    Kind kind() const { return valueKind; }
    bool isContainer() const {
        return valueKind == Object || valueKind == EcmaArray || valueKind == StrictArray ||
               valueKind == TypedObject;
    }
    // The container of kinds 3, 8, 10 and 16, else null.
    Amf0Object* container() const { return isContainer() ? box.get() : nullptr; }
    const std::shared_ptr<Amf0Object>& sharedContainer() const { return box; }
    // -1 when not a string.
    long stringLength() const { return valueKind == String ? static_cast<long>(textLength) : -1; }
    // The text of a string, else the shared empty text; NUL-terminated.
    const char* stringText() const { return valueKind == String ? text : emptyText(); }
    double number() const { return valueKind == Number || valueKind == Date ? numberValue : 0; }
    bool boolean() const { return valueKind == Boolean && flag; }
    int16_t zone() const { return valueKind == Date ? timeZone : 0; }
    // Number as is, boolean 0 or 1, string as a decimal text, date in seconds, else 0.
    double asNumber() const;

    static const char* emptyText();

private:
    void setOwnedText(const char* bytes, size_t length);
    void copyFrom(const Amf0Value& other); // into an empty value

    Kind valueKind = Undefined;
    int16_t timeZone = 0;
    bool flag = false;
    double numberValue = 0;
    char* text = nullptr; // owned unless it is the shared empty text
    uint32_t textLength = 0;
    std::shared_ptr<Amf0Object> box;
};

// The ordered properties of an object or the elements of an array.
class Amf0Object {
public:
    struct Entry {
        std::string name;
        Amf0Value value;
    };

    size_t count() const { return entries.size(); }
    const char* nameAt(size_t index) const {
        return index < entries.size() ? entries[index].name.c_str() : nullptr;
    }
    Amf0Value* valueAt(size_t index) {
        return index < entries.size() ? &entries[index].value : nullptr;
    }
    const Amf0Value* valueAt(size_t index) const {
        return index < entries.size() ? &entries[index].value : nullptr;
    }
    // Replaces the entry at index, or appends when index is the count; false otherwise.
    bool setAt(size_t index, const char* name, const Amf0Value& value);
    Amf0Value& append(const char* name, const Amf0Value& value);
    Amf0Value& append(std::string&& name);
    void reserve(size_t n) { entries.reserve(n); }
    void popBack() { entries.pop_back(); }
    // The first entry with that name, or null.
    const Amf0Value* find(const char* name) const;

private:
    std::vector<Entry> entries;
};

} // namespace sounder
