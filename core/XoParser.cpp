/*
 * Moves big-endian items in and out of one byte buffer, with position as the shared cursor and
 * capacity as its limit. The writer flag decides ownership: a writer allocates, grows and frees
 * the buffer, while a reader only borrows it and must not outlive the bytes. Reads that lack bytes
 * end in underrun; writes first reserve room, which may move the buffer. The AMF3 layer adds
 * variable-length integers and a string table whose entries are offsets, not pointers, so they
 * stay valid when the buffer moves.
 */
#include "core/XoParser.h"

#include "core/XoAssert.h"
#include "core/XoException.h"
#include "core/XoMessage.h"

#include <algorithm>
#include <climits>
#include <new>

XoParser::XoParser() {
    // Must come first: clear leaves the object in reader mode, so the writer flag is set after it.
    // It does not touch throwFlag, which each constructor sets itself.
    clear();
    writer = 1;
    throwFlag = false;
}

XoParser::XoParser(const unsigned char* bytes, int count, bool throwOnUnderrun) {
    clear();
    throwFlag = throwOnUnderrun;
    buffer = const_cast<unsigned char*>(bytes);
    capacity = bytes && count > 0 ? count : 0;
}

XoParser::XoParser(const zym::Message& message, bool throwOnUnderrun) {
    clear();
    throwFlag = throwOnUnderrun;
    attach(message);
}

void XoParser::attach(const zym::Message& message) {
    // A writer is left alone because its destructor would delete[] the payload's bytes. The
    // constructor therefore calls clear before attach.
    if (writer) return;
    const XoMemory* payload = message.getPayload().get();
    if (!payload || !payload->getData()) return;
    // The declared size, but never more than the bytes the block holds.
    uint32_t size = std::min(message.getSize(), payload->getLength());
    size = std::min(size, payload->getCapacity());
    buffer = payload->getData();
    capacity = static_cast<int32_t>(size);
    // The test on capacity keeps it from dropping to -1 when the payload holds no bytes although
    // the message declares some.
    if (isAmf3Type(message) && message.getSize() != 0 && capacity > 0) {
        ++buffer;
        --capacity;
    }
}

XoParser::~XoParser() {
    if (writer) delete[] buffer;
}

void XoParser::clear() {
    error = 0;
    writer = 0;
    buffer = nullptr;
    position = 0;
    capacity = 0;
    tagCode = 0;
    mark = 0;
    longTag = false;
    objectEncoding = 0;
}

bool XoParser::isAmf3Type(const zym::Message& message) noexcept {
    unsigned t = message.getType();
    return t == 15 || t == 16 || t == 17;
}

void XoParser::wrongMode(int line) {
    xoReportAssert("xoparser", line);
}

void XoParser::underrun() {
    if (throwFlag) throw XoBreakConnection(kUndecodable);
    xoReportAssert("xoparser", 109);
    error = 1;
    position = capacity;
}

char* XoParser::readString(int kind) {
    checkReader(348);
    int n = 0;
    // After an underrun that does not throw, this is "" with length 0, so the caller still gets a
    // terminated text to free.
    const char* p = readStringRef(n, kind);
    char* text = new char[static_cast<size_t>(n) + 1];
    std::memcpy(text, p, static_cast<size_t>(n));
    text[n] = 0;
    return text;
}

unsigned char* XoParser::readBytes(int n, bool copy) {
    checkReader(429);
    // Compares n with what is left instead of adding it to position, a sum that could overflow for
    // a large n.
    if (n < 0 || n > capacity - position) {
        underrun();
        return nullptr;
    }
    unsigned char* p = buffer + position;
    position += n;
    if (!copy) return p;
    unsigned char* c = new unsigned char[n ? static_cast<size_t>(n) : 1];
    std::memcpy(c, p, static_cast<size_t>(n));
    return c;
}

// Doubles the buffer up to 0x10000 bytes and adds 0x10000 at a time beyond that, with at least
// 256. If that is still too little it takes the need plus 1024: an empty writer asked for 1000
// bytes gets 2024. Only the bytes before position are carried over, and pointers into the old
// buffer become invalid.
void XoParser::grow(int n) {
    if (!writer) {
        xoReportAssert("xoparser", 165);
        return;
    }
    if (n < 0) return;
    int64_t needed = int64_t(position) + n;
    if (needed <= capacity) return;
    if (needed > INT32_MAX) throw XoOutOfMemory();
    int64_t next = capacity > 0x10000 ? int64_t(capacity) + 0x10000 : int64_t(capacity) * 2;
    if (next < 256) next = 256;
    if (next < needed) next = needed + 1024;
    if (next > INT32_MAX) next = INT32_MAX;
    unsigned char* area = new (std::nothrow) unsigned char[static_cast<size_t>(next)];
    // Thrown before the old buffer is released, so the writer keeps its content.
    if (!area) throw XoOutOfMemory();
    if (position > 0) std::memcpy(area, buffer, static_cast<size_t>(position));
    delete[] buffer;
    buffer = area;
    capacity = static_cast<int32_t>(next);
}

void XoParser::writeString(std::string_view text, int kind) {
    if (!checkWriter(392)) return;
    size_t n = text.size();
    if (kind == 2) {
        if (n > 0xFFFF) {
            xoReportAssert("xoparser", 395);
            n = 0xFFFF;
        }
        // Reserves prefix and text together, so the copy below needs no check of its own.
        reserve(static_cast<int>(2 + n));
        writeU16(static_cast<uint16_t>(n));
    } else if (kind == 12) {
        // Keeps 4 + n within the int that reserve takes.
        if (n > static_cast<size_t>(INT32_MAX - 4)) throw XoOutOfMemory();
        reserve(static_cast<int>(4 + n));
        writeU32(static_cast<uint32_t>(n));
    } else {
        xoReportAssert("xoparser", 411);
        return;
    }
    if (n) {
        std::memcpy(buffer + position, text.data(), n);
        position += static_cast<int32_t>(n);
    }
}

void XoParser::writeBytes(const void* bytes, int n) {
    if (!checkWriter(416) || n <= 0) return;
    if (!bytes) {
        xoReportAssert("xoparser", 416);
        return;
    }
    reserve(n);
    std::memcpy(buffer + position, bytes, static_cast<size_t>(n));
    position += n;
}

void XoParser::beginTag(int code, bool longForm) {
    if (tagCode != 0) xoReportAssert("xoparser", 117);
    if (!checkWriter(118)) return;
    // mark remembers where the header goes; the zeros hold its place, 2 bytes for the short form
    // and 6 for the long one. A tagCode of 0 means that no tag is open, so tags do not nest.
    mark = position;
    tagCode = code;
    longTag = longForm;
    writeU16(0);
    if (longForm) writeU32(0);
}

void XoParser::endTag() {
    if (!checkWriter(131)) return;
    int32_t end = position;
    // Steps back to overwrite the placeholder, then returns to the end. The bytes are already
    // there, so these writes cannot trigger grow, which would keep only what precedes position.
    position = mark;
    if (longTag) {
        writeU16(static_cast<uint16_t>(tagCode * 64 + 63));
        // The length leaves out the header: with mark 10 and end 36 it is 36 - 10 - 6 = 20.
        writeU32(static_cast<uint32_t>(end - mark - 6));
    } else {
        int32_t length = end - mark - 2;
        // 63 in the low six bits marks the long form, which leaves 62 as the largest short length.
        if (length > 62) xoReportAssert("xoparser", 141);
        writeU16(static_cast<uint16_t>((tagCode << 6) | length));
    }
    position = end;
    tagCode = 0;
}

// ---- XoAmf3Parser ----

XoAmf3Parser::~XoAmf3Parser() = default;

// Each of the first three bytes gives 7 bits, and its top bit says that another follows; a fourth
// gives all 8, for 29 in total. 82 2C is 2 * 128 + 44 = 300, and FF FF FF FF is 0x1FFFFFFF.
uint32_t XoAmf3Parser::readU29Slow() {
    uint32_t first = readU8();
    if (first < 0x80) return first;
    uint32_t second = readU8();
    if (second < 0x80) return (first & 0x7f) << 7 | second;
    uint32_t third = readU8();
    uint32_t a = ((first & 0x7f) << 7 | (second & 0x7f)) << 7;
    if (third < 0x80) return a | third;
    uint32_t fourth = readU8();
    return ((third & 0x7f) | a) << 8 | fourth;
}

void XoAmf3Parser::writeU29Slow(uint32_t v) {
    if (!checkWriter(210)) return;
    if (v > 0x1FFFFFFF) {
        xoReportAssert("xoparser", 210);
        v &= 0x1FFFFFFF;
    }
    reserve(4);
    unsigned char* p = buffer + position;
    if (v < 0x80) {
        p[0] = static_cast<unsigned char>(v);
        position += 1;
    } else if (v < 0x4000) {
        p[0] = static_cast<unsigned char>((v >> 7) | 0x80);
        p[1] = static_cast<unsigned char>(v & 0x7f);
        position += 2;
    } else if (v < 0x200000) {
        p[0] = static_cast<unsigned char>((v >> 14) | 0x80);
        p[1] = static_cast<unsigned char>((v >> 7) | 0x80);
        p[2] = static_cast<unsigned char>(v & 0x7f);
        position += 3;
    } else {
        // The shifts are 22, 15 and 8 because the last byte carries 8 bits, not 7: 0x200000
        // becomes 80 C0 80 00.
        p[0] = static_cast<unsigned char>((v >> 22) | 0x80);
        p[1] = static_cast<unsigned char>((v >> 15) | 0x80);
        p[2] = static_cast<unsigned char>((v >> 8) | 0x80);
        p[3] = static_cast<unsigned char>(v);
        position += 4;
    }
}

std::string_view XoAmf3Parser::readInlineText(uint32_t h) {
    uint32_t n = h >> 1;
    if (n > static_cast<uint32_t>(remaining())) {
        underrun();
        return {};
    }
    const char* p = reinterpret_cast<const char*>(buffer + position);
    position += static_cast<int32_t>(n);
    return {p, n};
}

// The low bit of the header picks the form: 07 is an inline text of 3 bytes, 04 refers to table
// entry 2. Entries are numbered in order of arrival, so each non-empty inline string must be
// entered or later references would name the wrong text.
std::string_view XoAmf3Parser::readString() {
    uint32_t h = readU29();
    if (h & 1) {
        if (h == 1) return {};
        uint32_t offset = static_cast<uint32_t>(position);
        std::string_view text = readInlineText(h);
        if (text.empty()) return {}; // underrun
        // The hash stays 0 because findString scans a reader's table without it.
        strings.push_back({offset, static_cast<uint32_t>(text.size()), 0});
        return text;
    }
    uint32_t index = h >> 1;
    if (index >= strings.size()) {
        underrun();
        return {};
    }
    return getTableString(static_cast<int>(index));
}

std::string_view XoAmf3Parser::getTableString(int index) const noexcept {
    if (index < 0 || static_cast<size_t>(index) >= strings.size()) return {};
    const StringEntry& e = strings[static_cast<size_t>(index)];
    return {reinterpret_cast<const char*>(buffer + e.offset), e.length};
}

uint32_t XoAmf3Parser::hashBytes(std::string_view text) noexcept {
    uint32_t h = 2166136261u; // FNV-1a
    for (unsigned char c : text)
        h = (h ^ c) * 16777619u;
    return h;
}

// count must be a power of two, since the mask in indexString and findString relies on it, and
// larger than the number of strings so that probing finds a free slot.
void XoAmf3Parser::rebuildIndex(size_t count) {
    slots.assign(count, 0);
    for (uint32_t i = 0; i < strings.size(); ++i)
        indexString(i);
}

void XoAmf3Parser::indexString(uint32_t entry) {
    size_t mask = slots.size() - 1;
    size_t i = strings[entry].hash & mask;
    while (slots[i] != 0)
        i = (i + 1) & mask;
    slots[i] = entry + 1;
}

int XoAmf3Parser::findString(std::string_view text) const {
    if (text.empty()) return -1;
    if (!writer || slots.empty()) {
        for (size_t i = 0; i < strings.size(); ++i)
            if (getTableString(static_cast<int>(i)) == text) return static_cast<int>(i);
        return -1;
    }
    uint32_t h = hashBytes(text);
    size_t mask = slots.size() - 1;
    // Probes from the hash's home slot and stops at the first free one. The index is kept at most
    // half full, so a free slot exists and the loop ends.
    for (size_t i = h & mask; slots[i] != 0; i = (i + 1) & mask) {
        const StringEntry& e = strings[slots[i] - 1];
        if (e.hash == h && e.length == text.size() &&
            std::memcmp(buffer + e.offset, text.data(), text.size()) == 0)
            return static_cast<int>(slots[i] - 1);
    }
    return -1;
}

void XoAmf3Parser::writeString(std::string_view text) {
    if (text.empty()) {
        writeU29(1);
        return;
    }
    int index = findString(text);
    if (index >= 0) {
        writeU29(static_cast<uint32_t>(index) << 1);
        return;
    }
    writeInlineString(text);
    // writeInlineString put no such text into the buffer in these cases, so there are no bytes for
    // an entry to point at.
    if (!writer || text.size() > 0x0FFFFFFF) return;
    uint32_t length = static_cast<uint32_t>(text.size());
    // Taken back from the end, because the header before the text varies from 1 to 4 bytes.
    strings.push_back({static_cast<uint32_t>(position) - length, length, hashBytes(text)});
    // Starts at 64 slots and doubles when more than half would be used: the 33rd string moves it
    // to 128. The rebuild already covers the string just added.
    if (strings.size() * 2 > slots.size())
        rebuildIndex(slots.empty() ? 64 : slots.size() * 2);
    else
        indexString(static_cast<uint32_t>(strings.size() - 1));
}

void XoAmf3Parser::writeInlineString(std::string_view text) {
    if (!checkWriter(392)) return;
    size_t n = text.size();
    if (n > 0x0FFFFFFF) {
        xoReportAssert("xoparser", 392); // beyond a 29-bit length: written empty
        writeU29(1);
        return;
    }
    // Four bytes is the longest header, so neither it nor the text can outgrow this room.
    reserve(static_cast<int>(n + 4));
    writeU29(static_cast<uint32_t>(n << 1 | 1));
    if (n) {
        std::memcpy(buffer + position, text.data(), n);
        position += static_cast<int32_t>(n);
    }
}

// Offsets rise in the order strings were written, so those to forget form the tail and the
// surviving indexes stay valid. Needed before new bytes overwrite the dropped ones, as findString
// compares against the buffer.
void XoAmf3Parser::dropStringsFrom(int writePosition) {
    size_t keep = strings.size();
    while (keep > 0 && strings[keep - 1].offset >= static_cast<uint32_t>(writePosition))
        --keep;
    if (keep == strings.size()) return;
    strings.resize(keep);
    // Clearing single slots could cut a probe chain and hide strings stored further along, so the
    // index is refilled at the same size.
    if (!slots.empty()) rebuildIndex(slots.size());
}
