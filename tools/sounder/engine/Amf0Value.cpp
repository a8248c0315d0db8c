/*
 * Implements the tagged value and the ordered entry list that containers hold. Setters clear the
 * old content before setting the new kind, and text passes through setOwnedText, which copies
 * before it frees. Copying builds a separate value and moves it in, so a source inside the
 * target's own container survives long enough. Readers go by the kind, so number, flag and zone
 * fields may keep stale contents after a clear.
 */
#include "tools/sounder/engine/Amf0Value.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace sounder {

namespace {
// Recognised by address, so it must never reach delete[]; each place that frees text compares
// against it first.
char sharedEmpty[1] = {0};
} // namespace

const char* Amf0Value::emptyText() {
    return sharedEmpty;
}

Amf0Value& Amf0Value::operator=(const Amf0Value& other) {
    copy(other);
    return *this;
}

Amf0Value::Amf0Value(Amf0Value&& other) noexcept
    : valueKind(other.valueKind), timeZone(other.timeZone), flag(other.flag),
      numberValue(other.numberValue), text(other.text), textLength(other.textLength),
      box(std::move(other.box)) {
    // Without this both values would own the same buffer and free it twice.
    other.text = nullptr;
    other.valueKind = Undefined;
}

Amf0Value& Amf0Value::operator=(Amf0Value&& other) noexcept {
    if (this != &other) {
        // Frees the old content only after taking the new (other may live inside it).
        std::shared_ptr<Amf0Object> oldBox = std::move(box);
        char* oldText = valueKind == String ? text : nullptr;
        valueKind = other.valueKind;
        timeZone = other.timeZone;
        flag = other.flag;
        numberValue = other.numberValue;
        text = other.text;
        textLength = other.textLength;
        box = std::move(other.box);
        // other may be an entry of the container held by oldBox, which is released only when this
        // block ends, after the last use of other.
        other.text = nullptr;
        other.valueKind = Undefined;
        if (oldText && oldText != sharedEmpty) delete[] oldText;
    }
    return *this;
}

void Amf0Value::clear() {
    if (valueKind == String && text && text != sharedEmpty) delete[] text;
    text = nullptr;
    textLength = 0;
    box.reset();
    valueKind = Undefined;
}

void Amf0Value::setNull() {
    clear();
    valueKind = Null;
}

void Amf0Value::setNumber(double value) {
    clear();
    valueKind = Number;
    numberValue = value;
}

void Amf0Value::setBoolean(bool value) {
    clear();
    valueKind = Boolean;
    flag = value;
}

void Amf0Value::setOwnedText(const char* bytes, size_t length) {
    // The new text is copied before the old one goes (it may be the source).
    char* copied = sharedEmpty;
    // Null and zero length both give the shared text. Otherwise one byte is added for a
    // terminator, while embedded NULs are kept and counted in the length.
    if (bytes && length != 0) {
        copied = new char[length + 1];
        std::memcpy(copied, bytes, length);
        copied[length] = 0;
    }
    // Runs after the allocation, so if new throws, the old value is still intact.
    clear();
    valueKind = String;
    text = copied;
    textLength = copied == sharedEmpty ? 0 : static_cast<uint32_t>(length);
}

void Amf0Value::setString(const char* bytes) {
    setOwnedText(bytes, bytes ? std::strlen(bytes) : 0);
}

void Amf0Value::setString(const char* bytes, size_t length) {
    setOwnedText(bytes, length);
}

// The buffer is copied, not adopted. Null gives empty text, as delete[] on null does nothing. It
// must not be this value's own text, which setString has already freed.
void Amf0Value::setStringTaking(char* owned) {
    setString(owned);
    delete[] owned;
}

// A null pointer is accepted: the kind is then a container kind, but container() returns null.
void Amf0Value::setContainer(std::shared_ptr<Amf0Object> container, Kind kind) {
    clear();
    if (kind != Object && kind != EcmaArray && kind != StrictArray && kind != TypedObject)
        kind = EcmaArray;
    valueKind = kind;
    box = std::move(container);
}

void Amf0Value::setDate(double milliseconds, int16_t zone) {
    clear();
    valueKind = Date;
    numberValue = milliseconds;
    timeZone = zone;
}

void Amf0Value::copy(const Amf0Value& other) {
    if (this == &other) return;
    Amf0Value fresh;
    fresh.copyFrom(other);
    *this = std::move(fresh);
}

// Frees nothing itself, so the target must hold no text or container. A copied container is
// shared: changes made through one value show in the other.
void Amf0Value::copyFrom(const Amf0Value& other) {
    valueKind = other.valueKind;
    timeZone = other.timeZone;
    flag = other.flag;
    numberValue = other.numberValue;
    if (other.valueKind == String) {
        // setOwnedText calls clear() and then sets the kind, so it should find an empty value
        // here.
        valueKind = Undefined;
        setOwnedText(other.text, other.textLength);
    } else if (other.isContainer()) {
        box = other.box;
    }
}

double Amf0Value::asNumber() const {
    switch (valueKind) {
    case Number:
        return numberValue;
    case Boolean:
        return flag ? 1 : 0;
    case String:
        // Reads the leading number and ignores the rest: "12.5" gives 12.5, and text with no
        // leading number gives 0.
        return std::strtod(text, nullptr);
    case Date:
        // Milliseconds to seconds, so 2500 gives 2.5; the zone is not applied.
        return numberValue / 1000;
    default:
        return 0;
    }
}

bool Amf0Object::setAt(size_t index, const char* name, const Amf0Value& value) {
    if (index == entries.size()) {
        append(name, value);
        return true;
    }
    if (index > entries.size()) return false;
    entries[index].name.assign(name ? name : "");
    entries[index].value = value;
    return true;
}

// The entry is copied before the vector grows, so value may refer to an element of this list. The
// returned reference lasts only until a later append moves the entries.
Amf0Value& Amf0Object::append(const char* name, const Amf0Value& value) {
    entries.push_back(Entry{name ? name : "", value});
    return entries.back().value;
}

Amf0Value& Amf0Object::append(std::string&& name) {
    entries.push_back(Entry{std::move(name), Amf0Value()});
    return entries.back().value;
}

// Scans in order, so the earliest of several equal names wins; name must not be null.
const Amf0Value* Amf0Object::find(const char* name) const {
    for (const Entry& e : entries)
        if (e.name == name) return &e.value;
    return nullptr;
}

} // namespace sounder
