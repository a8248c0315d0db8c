#include "core/XoAmfValue.h"

#include "core/XoBuffer.h"
#include "core/XoDataArray.h"
#include "core/XoMemory.h"
#include "core/XoString.h"
#include "core/XoUtf8String.h"
#include "runtime/XoAssert.h"

#include <atomic>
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
    "fmsVer",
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

// A cheap hash of the length and three bytes: misses must cost next to nothing.
constexpr uint32_t hashText(const char* p, size_t n) noexcept {
    auto at = [p](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
    return static_cast<uint32_t>(n) * 97u + at(0) * 31u + at(n / 2) * 7u + at(n - 1) * 131u;
}

constexpr size_t wellKnownBytes() {
    size_t n = 0;
    for (std::string_view t : kWellKnown)
        n += t.size() + 5;
    return n;
}

// The well-known texts as static blocks with an open-addressing index, all built by the
// compiler: read-only, never freed, usable before and after every other static.
struct WellKnownTable {
    static constexpr uint32_t kMask = 511;
    char blocks[wellKnownBytes()];
    uint16_t offset[std::size(kWellKnown)]; // of each text, behind its header
    uint8_t length[std::size(kWellKnown)];
    uint16_t slots[kMask + 1]; // entry + 1, 0 free
};

constexpr WellKnownTable buildWellKnown() {
    WellKnownTable t{};
    size_t at = 0;
    for (size_t i = 0; i < std::size(kWellKnown); ++i) {
        std::string_view text = kWellKnown[i];
        writeStaticBlock(t.blocks + at, text);
        t.offset[i] = static_cast<uint16_t>(at + 4);
        t.length[i] = static_cast<uint8_t>(text.size());
        uint32_t slot = hashText(text.data(), text.size()) & WellKnownTable::kMask;
        while (t.slots[slot])
            slot = (slot + 1) & WellKnownTable::kMask;
        t.slots[slot] = static_cast<uint16_t>(i + 1);
        at += text.size() + 5;
    }
    return t;
}

constexpr bool wellKnownFits() {
    for (size_t i = 0; i < std::size(kWellKnown); ++i) {
        if (kWellKnown[i].empty() || kWellKnown[i].size() > kLongestWellKnown) return false;
        for (size_t j = 0; j < i; ++j)
            if (kWellKnown[i] == kWellKnown[j]) return false;
    }
    return wellKnownBytes() < 65536 && std::size(kWellKnown) < WellKnownTable::kMask / 2;
}
static_assert(wellKnownFits(), "well-known texts: non-empty, unique, short, few");

constexpr WellKnownTable kWellKnownTable = buildWellKnown();

// Equality of n bytes (1 to 40) without a library call; never reads past either end.
inline bool sameBytes(const char* a, const char* b, size_t n) noexcept {
    auto load8 = [](const char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    if (n >= 8) {
        for (size_t i = 0; i + 8 < n; i += 8)
            if (load8(a + i) != load8(b + i)) return false;
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) {
        auto load4 = [](const char* p) {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        };
        return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    }
    // 1 to 3 bytes: first, middle and last cover them all.
    return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

inline char* findWellKnown(const char* p, size_t n) noexcept {
    if (n == 0 || n > kLongestWellKnown) return nullptr;
    const WellKnownTable& t = kWellKnownTable;
    for (uint32_t slot = hashText(p, n) & t.kMask; t.slots[slot]; slot = (slot + 1) & t.kMask) {
        uint32_t i = t.slots[slot] - 1u;
        const char* text = t.blocks + t.offset[i];
        if (t.length[i] == n && sameBytes(text, p, n)) return const_cast<char*>(text);
    }
    return nullptr;
}

std::atomic<char*> indexChunks[kIndexNames / kIndexChunk];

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
    if (d > -2147483649.0 && d < 2147483648.0) return static_cast<int32_t>(d);
    return INT32_MIN;
}

int compareNumbers(double a, double b) noexcept {
    if (a < b) return -1;
    return a != b ? 1 : 0; // NaN on either side: 1
}

} // namespace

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
    type = other.type;
    hint = other.hint;
}

void XoAmfValue::swap(XoAmfValue& other) noexcept {
    std::swap(type, other.type);
    std::swap(hint, other.hint);
    std::swap(u, other.u);
    std::swap(word1, other.word1);
    std::swap(word2, other.word2);
}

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
    type = kDate;
    u.number = milliseconds;
    word1 = static_cast<uint32_t>(timeZone);
}

void XoAmfValue::setInt64(int64_t v) noexcept {
    clear();
    type = kInt64;
    u.raw = 0;
    u.low = static_cast<uint32_t>(static_cast<uint64_t>(v));
    word1 = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
}

void XoAmfValue::setString(const char* bytes, int length, uint8_t textType) {
    char* text = xoAmfInternText(bytes, length); // may throw: old contents kept
    clear();
    type = textType;
    u.text = text;
}

void XoAmfValue::adoptString(char* text) {
    setString(text, -1);
    delete[] text;
}

void XoAmfValue::setContainer(XoDataArray* array, uint8_t containerType) noexcept {
    if (array) array->addRef();
    clear();
    type = containerType;
    u.array = array;
}

void XoAmfValue::setByteArray(XoMemory* block, uint32_t start, uint32_t end) noexcept {
    if (block) block->addRef();
    clear();
    type = kByteArray;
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
    return {reinterpret_cast<const char*>(u.block->getData()) + word1, size_t(word2 - word1)};
}

XoBuffer XoAmfValue::toBuffer() const {
    if (type != kByteArray) {
        xoReportAssert("XoCSerializer", 2107);
        return XoBuffer();
    }
    return XoBuffer(XoMemoryPtr(u.block), word1, word2);
}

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

int XoAmfValue::compare(const XoAmfValue& other) const noexcept {
    if (type != other.type) return 2;
    switch (type) {
    case kBoolean:
        return u.boolean < other.u.boolean ? -1 : u.boolean > other.u.boolean ? 1 : 0;
    case kString:
    case kXml: {
        int na = XoStringPool::length(u.text);
        int nb = XoStringPool::length(other.u.text);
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
