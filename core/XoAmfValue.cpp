/*
 * Implements a tagged script value for AMF data, plus the shared texts its strings and names draw
 * on. A text is looked up in a table of protocol names built at compile time and goes to the
 * string pool only when that fails; decimal indexes have lazily filled tables of their own.
 * Setters of shared contents acquire the new before clearing the old, then write tag and payload.
 * The constructors defined here start from the undefined value, so the setters and the destructor
 * find a valid type.
 */
#include "core/XoAmfValue.h"

#include "core/XoAssert.h"
#include "core/XoBuffer.h"
#include "core/XoDataArray.h"
#include "core/XoMemory.h"
#include "core/XoString.h"
#include "core/XoUtf8String.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// ---- shared static texts ----

constexpr std::string_view kWellKnown[] = {
    // the codec's own names
    "constructor",
    "size",
    "fixed",
    "closure",
    "value",
    "key",
    "weak",
    "xml",
    "time",
    "bytes",
    "Object",
    // command names
    "_result",
    "_error",
    "@getStats",
    "closeStream",
    "connect",
    "createStream",
    "deleteStream",
    "initStream",
    "loadSegment",
    "onMCastJoin",
    "onStatus",
    "pause",
    "pauseRaw",
    "play",
    "play2",
    "publish",
    "receiveAudio",
    "receiveVideo",
    "seek",
    "onMetaData",
    "@setDataFrame",
    "onBWDone",
    "close",
    "releaseStream",
    "FCPublish",
    "FCUnpublish",
    "getStreamLength",
    // connect objects and replies
    "app",
    "flashVer",
    "swfUrl",
    "tcUrl",
    "fpad",
    "capabilities",
    "audioCodecs",
    "videoCodecs",
    "videoFunction",
    "pageUrl",
    "objectEncoding",
    "type",
    "nonprivate",
    "mode",
    "data",
    "version",
    "user",
    "password",
    "name",
    "args",
    // status objects
    "level",
    "code",
    "description",
    "details",
    "clientid",
    "status",
    "error",
    "warning",
    "application",
    "NetConnection.Connect.Success",
    "NetConnection.Connect.Rejected",
    "NetConnection.Connect.Closed",
    "NetConnection.Call.Failed",
    // stream metadata
    "duration",
    "width",
    "height",
    "videodatarate",
    "framerate",
    "videocodecid",
    "audiodatarate",
    "audiosamplerate",
    "audiosamplesize",
    "stereo",
    "audiocodecid",
    "encoder",
    "filesize",
    "keyframes",
    "times",
    "filepositions",
    "hasVideo",
    "hasAudio",
    "hasMetadata",
    "hasKeyframes",
    "hasCuePoints",
    "lasttimestamp",
    "lastkeyframetimestamp",
    "lastkeyframelocation",
    "datasize",
    "videosize",
    "audiosize",
    "metadatacreator",
    "creationdate",
    "canSeekToEnd",
    "audiodelay",
    "cuePoints",
};

constexpr size_t kLongestWellKnown = 40;
constexpr uint32_t kIndexChunk = 1024;
constexpr uint32_t kIndexNames = 65536;
constexpr size_t kIndexStride = 10; // 4 header bytes, up to 5 digits, the terminator

// Writes a block of the string pool's static kind: 24-bit length, kind, text, 0.
constexpr void writeStaticBlock(char* at, std::string_view text) {
    size_t n = text.size();
    at[0] = static_cast<char>(n >> 16);
    at[1] = static_cast<char>(n >> 8);
    at[2] = static_cast<char>(n);
    at[3] = static_cast<char>(XoStringPool::kStatic);
    for (size_t i = 0; i < n; ++i)
        at[4 + i] = text[i];
    at[4 + n] = 0;
}

// Little-endian loads of 8 and 4 bytes, also usable by the compiler.
constexpr uint64_t loadBytes(const char* p, size_t n) noexcept {
    // The table is filled through the loop at compile time and searched through the memcpy path at
    // run time, so both must yield the same number for the same bytes. The fast path treats any n
    // but 8 as 4.
    if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
        if (n == 8) {
            uint64_t v;
            std::memcpy(&v, p, 8);
            return v;
        }
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// What a text is looked up by: its first and last 8 bytes (4 when shorter; for 1 to 3
// bytes the first, middle and last). Up to 16 bytes the two words hold every byte, so
// equal lengths and words mean equal texts.
struct TextKey {
    uint64_t head;
    uint64_t tail;
};

// Needs n of at least 1, since p[n - 1] is read. The two loads may overlap: "level" gives "leve"
// and "evel". In the short form "ab" gives a, b, b.
constexpr TextKey textKey(const char* p, size_t n) noexcept {
    if (n >= 8) return {loadBytes(p, 8), loadBytes(p + n - 8, 8)};
    if (n >= 4) return {loadBytes(p, 4), loadBytes(p + n - 4, 4)};
    const uint64_t v = uint64_t(static_cast<unsigned char>(p[0])) |
                       uint64_t(static_cast<unsigned char>(p[n / 2])) << 8 |
                       uint64_t(static_cast<unsigned char>(p[n - 1])) << 16;
    return {v, v};
}

// Slot of a key in the well-known index: the top bits of two multiplied words.
constexpr uint32_t slotOf(const TextKey& k, size_t n, uint64_t seed, int bits) noexcept {
    // The length is mixed in because keys of different lengths can agree: "a" and "aa" both give
    // the letter three times. With 12 bits the shift is 52, which leaves a slot from 0 to 4095.
    const uint64_t h = ((k.head + n) * 0x9e3779b97f4a7c15ull) ^ (k.tail * seed);
    return static_cast<uint32_t>(h >> (64 - bits));
}

constexpr size_t wellKnownBytes() {
    size_t n = 0;
    for (std::string_view t : kWellKnown)
        n += t.size() + 5;
    return n;
}

// The well-known texts as static blocks with a collision-free index (the compiler looks
// for a seed that gives every text a slot of its own), all built at compile time:
// read-only, never freed, usable before and after every other static. A look-up is one
// slot, one entry and one comparison; entry 0 matches nothing and fills free slots.
struct WellKnownTable {
    static constexpr int kBits = 12;
    struct Known {
        TextKey key;
        uint16_t offset; // of the text, behind its header
        uint8_t length;  // 0: no text
    };
    char blocks[wellKnownBytes()];
    Known known[std::size(kWellKnown) + 1];
    uint8_t slots[size_t(1) << kBits];
    uint64_t seed;
};

// A collision ends the attempt with the slots half filled, so each attempt begins by zeroing them.
// Slots hold i + 1, as 0 stands for free. The seed is kept because findWellKnown() must hash with
// the same one.
constexpr bool placeAll(WellKnownTable& t, uint64_t seed) {
    for (uint8_t& s : t.slots)
        s = 0;
    for (size_t i = 0; i < std::size(kWellKnown); ++i) {
        const uint32_t slot =
            slotOf(t.known[i + 1].key, kWellKnown[i].size(), seed, WellKnownTable::kBits);
        if (t.slots[slot]) return false;
        t.slots[slot] = static_cast<uint8_t>(i + 1);
    }
    t.seed = seed;
    return true;
}

constexpr WellKnownTable buildWellKnown() {
    WellKnownTable t{};
    size_t at = 0;
    for (size_t i = 0; i < std::size(kWellKnown); ++i) {
        std::string_view text = kWellKnown[i];
        writeStaticBlock(t.blocks + at, text);
        // The offset skips the four header bytes. "constructor" has 11 letters, so its offset is
        // 4, the next block begins at 16 and "size" gets offset 20.
        t.known[i + 1] = {textKey(text.data(), text.size()), static_cast<uint16_t>(at + 4),
                          static_cast<uint8_t>(text.size())};
        at += text.size() + 5;
    }
    // The first seed is odd and the step even, so every seed tried is odd and multiplying by it
    // loses no bits of the tail. Names that share length, first 8 and last 8 bytes would collide
    // under every seed, so no two such names may be listed.
    for (uint64_t seed = 0xc2b2ae3d27d4eb4full; !placeAll(t, seed); seed += 0x9e3779b97f4a7c16ull) {
    }
    return t;
}

// Guards the table's narrow fields: 16-bit offsets and 8-bit entry numbers. Duplicates must be
// caught before the table is built, because equal texts collide under every seed and the search
// could not end.
constexpr bool wellKnownFits() {
    for (size_t i = 0; i < std::size(kWellKnown); ++i) {
        if (kWellKnown[i].empty() || kWellKnown[i].size() > kLongestWellKnown) return false;
        for (size_t j = 0; j < i; ++j)
            if (kWellKnown[i] == kWellKnown[j]) return false;
    }
    return wellKnownBytes() < 65536 && std::size(kWellKnown) < 255;
}
static_assert(wellKnownFits(), "well-known texts: non-empty, unique, short, few");

constexpr WellKnownTable kWellKnownTable = buildWellKnown();

// Equality of n bytes (1 to 40) without a library call; never reads past either end.
inline bool sameBytes(const char* a, const char* b, size_t n) noexcept {
    // For n = 13 the loop compares bytes 0 to 7 and the final load bytes 5 to 12. For n = 8 the
    // loop does not run and the final load covers everything.
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (loadBytes(a + i, 8) != loadBytes(b + i, 8)) return false;
        return loadBytes(a + n - 8, 8) == loadBytes(b + n - 8, 8);
    }
    if (n >= 4)
        return loadBytes(a, 4) == loadBytes(b, 4) &&
               loadBytes(a + n - 4, 4) == loadBytes(b + n - 4, 4);
    // 1 to 3 bytes: first, middle and last cover them all.
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

inline char* findWellKnown(const char* p, size_t n) noexcept {
    // For n = 0 the subtraction wraps to the largest size_t, so an empty text is refused without
    // touching p, which may then be null.
    if (n - 1 >= kLongestWellKnown) return nullptr; // also n == 0
    const TextKey k = textKey(p, n);
    const WellKnownTable& t = kWellKnownTable;
    const WellKnownTable::Known& e = t.known[t.slots[slotOf(k, n, t.seed, WellKnownTable::kBits)]];
    // One branch tests both words and the length. A free slot leads to entry 0, whose length 0
    // cannot equal n, so it fails here too.
    if ((e.key.head ^ k.head) | (e.key.tail ^ k.tail) | (e.length ^ n)) return nullptr;
    // The key covers 16 bytes, so a longer name still needs its middle compared.
    // "lastkeyframetimestamp" has 21 bytes, which leaves the 5 from offset 8 on.
    if (n > 16 && !sameBytes(t.blocks + e.offset + 8, p + 8, n - 16)) return nullptr;
    return const_cast<char*>(t.blocks + e.offset);
}

// One pointer for each run of 1024 indexes, 64 in all, null until indexText() first needs that
// run. A stored chunk is never replaced or freed, since strings may point into it.
std::atomic<char*> indexChunks[kIndexNames / kIndexChunk];

// The caller must keep index below kIndexNames. Index 1500 falls in chunk 1, which starts at 1024,
// at place 476, so its text begins at byte 476 * 10 + 4 = 4764.
char* indexText(uint32_t index) {
    std::atomic<char*>& slot = indexChunks[index / kIndexChunk];
    char* chunk = slot.load(std::memory_order_acquire);
    if (!chunk) {
        char* fresh = new char[kIndexChunk * kIndexStride];
        uint32_t first = index / kIndexChunk * kIndexChunk;
        for (uint32_t i = 0; i < kIndexChunk; ++i) {
            char digits[12];
            auto r = std::to_chars(digits, digits + sizeof digits, first + i);
            writeStaticBlock(fresh + i * kIndexStride,
                             std::string_view(digits, size_t(r.ptr - digits)));
        }
        // The chunk is published only when fully written, and the exchange pairs with the acquire
        // load above, so a thread that sees the pointer also sees the digits. A failed exchange
        // puts the winner's pointer into chunk, which is then used instead.
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
            chunk = fresh;
        else
            delete[] fresh; // another thread was first
    }
    return chunk + (index % kIndexChunk) * kIndexStride + 4;
}

// A string over a static block. XoUtf8String is one pointer to its text (checked below),
// and a static block is never written or freed through it.
XoUtf8String overStaticText(char* text) {
    static_assert(std::is_standard_layout_v<XoUtf8String> && sizeof(XoUtf8String) == sizeof(char*));
    XoUtf8String s;
    *reinterpret_cast<char**>(&s) = text;
    return s;
}

// Truncation toward zero as the x86 conversion does it: NaN and values outside the range
// give the smallest integer, never undefined behaviour.
int64_t truncateToInt64(double d) noexcept {
    if (d > -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
    return INT64_MIN;
}

int32_t truncateToInt32(double d) noexcept {
    // The lower bound lies one below the smallest int32, because -2147483648.5 still truncates to
    // a value that fits.
    if (d > -2147483649.0 && d < 2147483648.0) return static_cast<int32_t>(d);
    return INT32_MIN;
}

int compareNumbers(double a, double b) noexcept {
    if (a < b) return -1;
    return a != b ? 1 : 0; // NaN on either side: 1
}

} // namespace

// A negative length means the text runs to its terminating zero, with null counting as empty.
// Listed names come back as the table's own block; anything else, the empty text included, goes to
// the pool.
char* xoAmfInternText(const char* bytes, int length) {
    if (length < 0) length = bytes ? static_cast<int>(std::strlen(bytes)) : 0;
    if (char* t = findWellKnown(bytes, static_cast<size_t>(length))) return t;
    return XoStringPool::internUtf8(bytes, length);
}

XoUtf8String xoAmfName(const char* bytes, int length) {
    if (length < 0) length = bytes ? static_cast<int>(std::strlen(bytes)) : 0;
    if (char* t = findWellKnown(bytes, static_cast<size_t>(length))) return overStaticText(t);
    return XoUtf8String(bytes, length);
}

XoUtf8String xoAmfIndexName(uint32_t index) {
    if (index < kIndexNames) return overStaticText(indexText(index));
    char digits[12];
    auto r = std::to_chars(digits, digits + sizeof digits, index);
    return XoUtf8String(digits, static_cast<int>(r.ptr - digits));
}

XoAmfValue::XoAmfValue(const char* text) : XoAmfValue() {
    setString(text, -1);
}

XoAmfValue::XoAmfValue(const wchar_t* text) : XoAmfValue() {
    XoUtf8String utf8(XoString{text});
    setString(utf8.c_str(), utf8.length());
}

XoAmfValue::XoAmfValue(const XoString& text) : XoAmfValue() {
    XoUtf8String utf8 = text.toUtf8();
    setString(utf8.c_str(), utf8.length());
}

XoAmfValue::XoAmfValue(long long v) noexcept : XoAmfValue() {
    setInt64(v);
}

XoAmfValue::XoAmfValue(const double& seconds, int timeZone) noexcept : XoAmfValue() {
    setDate(seconds * 1000, timeZone);
}

XoAmfValue::XoAmfValue(XoDataArray* array, unsigned char containerType) noexcept : XoAmfValue() {
    setContainer(array, containerType);
}

XoAmfValue::XoAmfValue(const XoBuffer& buffer) : XoAmfValue() {
    // The value takes its own reference in setByteArray(), so it does not depend on the buffer
    // staying alive. A buffer without a block still yields a byte array, with a null block and an
    // empty range.
    XoMemory* block = buffer.getMemory().get();
    if (block)
        setByteArray(block, buffer.getStart(), buffer.getEnd());
    else
        setByteArray(nullptr, 0, 0);
}

XoAmfValue::XoAmfValue(const XoAmfValue& other) : XoAmfValue() {
    switch (other.type) {
    case kString:
    case kXml:
        // Static texts are shared as they are; any other gets one more use.
        if (XoStringPool::kind(other.u.text) == XoStringPool::kStatic)
            u.text = other.u.text;
        else
            u.text = XoStringPool::internUtf8(other.u.text, XoStringPool::length(other.u.text));
        break;
    case kObject:
    case kEcmaArray:
    case kStrictArray:
    case kTypedObject:
    case kAmf3Container:
        u.array = other.u.array;
        if (u.array) u.array->addRef();
        break;
    case kByteArray:
        u.block = other.u.block;
        if (u.block) u.block->addRef();
        word1 = other.word1;
        word2 = other.word2;
        break;
    case kNumber:
    case kBoolean:
    case kDate:
    case kInt64:
        u = other.u;
        word1 = other.word1;
        word2 = other.word2;
        break;
    default:
        break;
    }
    // The type is written last. Until then the value counts as undefined, so if internUtf8()
    // throws, the destructor does not release a text that was never acquired.
    type = other.type;
    hint = other.hint;
}

// Ownership moves with the payload, so no reference count changes. Assignment relies on this: it
// swaps with its by-value argument, whose destructor then gives back the old contents.
void XoAmfValue::swap(XoAmfValue& other) noexcept {
    std::swap(type, other.type);
    std::swap(hint, other.hint);
    std::swap(u, other.u);
    std::swap(word1, other.word1);
    std::swap(word2, other.word2);
}

// Run by clear() for the owning types; the type itself stays set until clear() resets it. Arrays
// and blocks may be null and are tested first.
void XoAmfValue::releaseContents() noexcept {
    switch (type) {
    case kString:
    case kXml:
        XoStringPool::releaseUtf8(u.text);
        break;
    case kObject:
    case kEcmaArray:
    case kStrictArray:
    case kTypedObject:
    case kAmf3Container:
        if (u.array) u.array->release();
        break;
    case kByteArray:
        if (u.block) u.block->release();
        break;
    default:
        break;
    }
    u.raw = 0;
    word1 = word2 = 0;
}

void XoAmfValue::setDate(double milliseconds, int timeZone) noexcept {
    clear();
    setTag(kDate);
    u.number = milliseconds;
    word1 = static_cast<uint32_t>(timeZone);
}

void XoAmfValue::setInt64(int64_t v) noexcept {
    clear();
    setTag(kInt64);
    // clear() leaves a plain number's payload in place, and low covers just 32 of the 64 bits, so
    // the rest is zeroed first.
    u.raw = 0;
    u.low = static_cast<uint32_t>(static_cast<uint64_t>(v));
    word1 = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
}

// Getting the new text before releasing the old also allows bytes to point into the value's own
// text.
void XoAmfValue::setString(const char* bytes, int length, uint8_t textType) {
    char* text = xoAmfInternText(bytes, length); // may throw: old contents kept
    clear();
    setTag(textType);
    u.text = text;
}

void XoAmfValue::adoptString(char* text) {
    setString(text, -1);
    delete[] text;
}

void XoAmfValue::setContainer(XoDataArray* array, uint8_t containerType) noexcept {
    // The new reference comes before clear(), because the value may already hold this very array.
    // A count of 1 then goes 1, 2, 1 instead of dropping to 0 in between. setByteArray() keeps the
    // same order.
    if (array) array->addRef();
    clear();
    setTag(containerType);
    u.array = array;
}

void XoAmfValue::setByteArray(XoMemory* block, uint32_t start, uint32_t end) noexcept {
    if (block) block->addRef();
    clear();
    setTag(kByteArray);
    u.block = block;
    word1 = start;
    word2 = end;
}

int32_t XoAmfValue::toInt() const noexcept {
    switch (type) {
    case kNumber:
        return truncateToInt32(u.number);
    case kBoolean:
        return u.boolean;
    case kString:
        return xoReadInt32(u.text);
    default:
        return 0;
    }
}

uint32_t XoAmfValue::toUInt() const noexcept {
    switch (type) {
    case kNumber:
        // Going through 64 bits lets values wrap modulo 2^32: -1.0 becomes 4294967295 and
        // 4294967301.0 becomes 5. NaN gives INT64_MIN, whose low half is 0.
        return static_cast<uint32_t>(truncateToInt64(u.number));
    case kBoolean:
        return u.boolean;
    case kString:
        return static_cast<uint32_t>(xoReadInt32(u.text));
    default:
        return 0;
    }
}

double XoAmfValue::toDouble() const noexcept {
    switch (type) {
    case kNumber:
        return u.number;
    case kBoolean:
        return u.boolean;
    case kString:
        return xoReadDouble(u.text);
    case kDate:
        return u.number / 1000;
    default:
        return 0;
    }
}

int64_t XoAmfValue::toInt64() const noexcept {
    switch (type) {
    case kNumber:
        return truncateToInt64(u.number);
    case kBoolean:
        return u.boolean;
    case kString:
        // The string passes through a double, so "7.9" gives 7, and whole numbers above 2^53 may
        // be rounded.
        return truncateToInt64(xoReadDouble(u.text));
    case kInt64:
        return static_cast<int64_t>((static_cast<uint64_t>(word1) << 32) | u.low);
    default:
        return 0;
    }
}

std::string_view XoAmfValue::getBytes() const noexcept {
    if (type != kByteArray || !u.block || word2 <= word1 || word2 > u.block->getCapacity())
        return {};
    // This is a view into the block, not a copy, so it is valid only while the block lives. Start
    // 2 and end 6 give 4 bytes.
    return {reinterpret_cast<const char*>(u.block->getData()) + word1, size_t(word2 - word1)};
}

XoBuffer XoAmfValue::toBuffer() const {
    if (type != kByteArray) {
        xoReportAssert("XoCSerializer", 2107);
        return XoBuffer();
    }
    return XoBuffer(XoMemoryPtr(u.block), word1, word2);
}

// The target may be this value itself: each case has read what it needs before setString() clears
// the old contents.
void XoAmfValue::toStringValue(XoAmfValue& out) const {
    switch (type) {
    case kNumber: {
        XoUtf8String text = XoUtf8String::fromDouble(u.number);
        out.setString(text.c_str(), text.length());
        break;
    }
    case kBoolean:
        out.setString(u.boolean ? "true" : "false", -1);
        break;
    case kString:
    case kXml:
        if (&out != this) out.setString(u.text, XoStringPool::length(u.text));
        break;
    case kObject:
    case kEcmaArray:
    case kStrictArray:
    case kTypedObject:
    case kAmf3Container: {
        char text[32];
        int n = std::snprintf(text, sizeof text, "%p", static_cast<void*>(u.array));
        out.setString(text, n > 0 ? n : 0);
        break;
    }
    default:
        out.setString("", 0);
        break;
    }
}

// The result is also 2 for 64-bit integers and byte arrays, even for a value against itself, so
// equals() is false for them.
int XoAmfValue::compare(const XoAmfValue& other) const noexcept {
    if (type != other.type) return 2;
    switch (type) {
    case kBoolean:
        return u.boolean < other.u.boolean ? -1 : u.boolean > other.u.boolean ? 1 : 0;
    case kString:
    case kXml: {
        int na = XoStringPool::length(u.text);
        int nb = XoStringPool::length(other.u.text);
        // memcmp orders by unsigned bytes, so 0xff sorts after "a". When the common part is equal
        // the shorter text comes first: "ab" before "abc".
        int c = std::memcmp(u.text, other.u.text, static_cast<size_t>(na < nb ? na : nb));
        if (c) return c < 0 ? -1 : 1;
        return na < nb ? -1 : na > nb ? 1 : 0;
    }
    case kNull:
    case kUndefined:
        return 0;
    case kObject:
    case kEcmaArray:
    case kStrictArray:
    case kTypedObject:
    case kAmf3Container:
        // Containers compare by address: 0 means the same array, not equal contents.
        return u.array < other.u.array ? -1 : u.array > other.u.array ? 1 : 0;
    case kDate:
        if (word1 != other.word1) return 2;
        return compareNumbers(u.number, other.u.number);
    case kNumber:
        return compareNumbers(u.number, other.u.number);
    default:
        return 2;
    }
}
