/*
 * Turns spec strings into bytes, bytes into comparable text, and entry lists into values, and runs
 * each conversion on a serializer that lives for one call. No reference table or error flag
 * outlasts a call, so a test that needs either keeps its own XoCSerializer.
 */
#pragma once
// Helpers shared by the AMF tests: byte vectors written as hex with quoted text, value
// builders and one-call encoders and decoders.

#include "core/XoAmfSerializer.h"
#include "core/XoAmfValue.h"
#include "core/XoDataArray.h"

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace amftest {

using Bytes = std::vector<uint8_t>;

// "02 00 02 'ab' 05": hex byte pairs, text between single quotes taken byte for byte.
inline Bytes hex(const std::string& spec) {
    Bytes out;
    for (size_t i = 0; i < spec.size();) {
        char c = spec[i];
        // Quotes are tested before hex digits, so the letters in 'ab' stay text. The text can't
        // contain a quote itself, and a missing closing one throws.
        if (c == '\'') {
            size_t close = spec.find('\'', i + 1);
            if (close == std::string::npos) throw std::invalid_argument("open quote");
            out.insert(out.end(), spec.begin() + long(i) + 1, spec.begin() + long(close));
            i = close + 1;
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            out.push_back(static_cast<uint8_t>(std::stoi(spec.substr(i, 2), nullptr, 16)));
            i += 2;
        } else {
            // Other characters are skipped, so blanks just group the digits: 003C and 00 3C give
            // the same bytes.
            ++i;
        }
    }
    return out;
}

inline std::string show(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        if (!s.empty()) s += ' ';
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

using Entries = std::initializer_list<std::pair<const char*, XoAmfValue>>;

// A container value of the given type holding the entries in order.
inline XoAmfValue container(uint8_t type, Entries entries, uint8_t hint = XoAmfValue::kUndefined) {
    // The array has kind 10 whatever the type. The AMF0 writer goes by the type, so this one
    // builder yields markers 03, 08, 0A and 10. The returned value is the array's sole owner.
    XoDataArray* array = new XoDataArray(10);
    for (const auto& e : entries)
        array->append(e.first, e.second);
    XoAmfValue v(array, type);
    v.setAmf3Hint(hint);
    return v;
}

inline XoAmfValue object(Entries entries) {
    return container(XoAmfValue::kObject, entries);
}

inline XoAmfValue withHint(XoAmfValue v, uint8_t hint) {
    v.setAmf3Hint(hint);
    return v;
}

inline Bytes written(const XoParser& p) {
    return Bytes(p.getBuffer(), p.getBuffer() + p.getPosition());
}

inline Bytes encodeAmf0(const XoAmfValue& v, int encoding = 0) {
    XoCSerializer w;
    w.setObjectEncoding(encoding);
    w.writeValue(v, false);
    return written(w);
}

inline Bytes encodeAmf3(const XoAmfValue& v) {
    XoCSerializer w;
    // serializeAmf3 reads as well as writes, so it takes a value it may change; the copy lets v
    // stay const.
    XoAmfValue copy(v);
    w.serializeAmf3(copy);
    return written(w);
}

inline XoAmfValue decodeAmf0(const Bytes& b, bool throwing = true) {
    XoCSerializer r(b.data(), int(b.size()), throwing);
    XoAmfValue v;
    r.readValue(v, false);
    return v;
}

inline XoAmfValue decodeAmf3(const Bytes& b, bool throwing = true) {
    XoCSerializer r(b.data(), int(b.size()), throwing);
    XoAmfValue v;
    r.serializeAmf3(v);
    return v;
}

// The entry of a container value by index.
inline const XoAmfValue& at(const XoAmfValue& v, unsigned i) {
    // The reference points into v's array, so copy the entry if v is a temporary and the entry is
    // needed after the statement.
    return v.getDataArray()->getValue(i);
}

inline std::string nameAt(const XoAmfValue& v, unsigned i) {
    return v.getDataArray()->getName(i).c_str();
}

} // namespace amftest
