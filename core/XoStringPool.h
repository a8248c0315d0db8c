#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// Text-block store of XoString (16-bit units) and XoUtf8String (bytes), and the
// process-wide pool of shared texts.
//
// A string holds a pointer to the first unit of a block whose 4-byte header lies just
// before it: the length as 24 bits big-endian, then the kind byte. A zero unit always
// follows the text. Private blocks belong to exactly one string and are allocated in
// whole 32-unit slots; the shared empty text is static and never written or freed.
//
// Pooled blocks (kind 0) hold texts of 1 to limit() units, once per distinct content,
// shared by every string with that content and counted per use. The limit comes from
// the environment variable ZYM_STRING_POOL when the pool is made (0, pooling off, when
// it is absent; at most kMaxLimit). Idle pooled texts stay until a collection (gc)
// frees them. Each length has its own lock, one set for each unit size.
//
// Every operation that would make a text of kMaxLength + 1 units or more throws
// XoException and leaves the old text as it was.
class XoStringPool {
public:
    static constexpr int kMaxLength = 0xFFFFFF;

    enum Kind : int { kPooled = 0, kPrivate = 1, kStatic = 3 };

    // Largest pool limit; a larger ZYM_STRING_POOL value is cut to it.
    static constexpr int kMaxLimit = 1024;

    // Texts longer than this are never pooled (the process pool's limit).
    static int limit();

    // The shared empty text; it serves both unit sizes.
    static constexpr char16_t* emptyWide() noexcept {
        return const_cast<char16_t*>(emptyBlock.units);
    }
    static char* emptyUtf8() noexcept {
        return reinterpret_cast<char*>(const_cast<char16_t*>(emptyBlock.units));
    }
    static bool isSharedEmpty(const void* text) noexcept { return text == emptyBlock.units; }

    // Header access; the shared empty text reads as length 0, kind kStatic.
    static int length(const char16_t* text) noexcept { return headerLength(text); }
    static int length(const char* text) noexcept { return headerLength(text); }
    static int kind(const char16_t* text) noexcept { return headerKind(text); }
    static int kind(const char* text) noexcept { return headerKind(text); }

    // Units a private block has room for (the slot rule on its current length); 0 for
    // other kinds. In-place edits need newLength + 1 < capacity.
    static int capacity(const char16_t* text) noexcept;
    static int capacity(const char* text) noexcept;
    static constexpr int64_t capacityFor(int64_t length) noexcept {
        return (length + 1) / 32 * 32 + 32;
    }

    // A block holding a copy of length units (-1: up to the terminating 0); length 0
    // gives the shared empty text.
    static char16_t* internWide(const char16_t* text, int length);
    static char* internUtf8(const char* text, int length);

    // Gives a text up: private blocks are freed, the shared empty text is left alone.
    static void releaseWide(char16_t* text) noexcept;
    static void releaseUtf8(char* text) noexcept {
        if (headerKind(text) != kStatic) releaseUtf8Slow(text); // static texts stay
    }

    // Replaces old by length units of text (-1: up to the 0). A private block with room
    // takes them in place (text may lie inside old); otherwise the new text is interned
    // before old is released. Returns the text to keep.
    static char16_t* assignWide(char16_t* old, const char16_t* text, int length);
    static char* assignUtf8(char* old, const char* text, int length);

    // Appends count units of more (-1: up to the 0) in place when the private block has
    // room, else into a new private block (old released). more may lie inside text.
    static char16_t* appendWide(char16_t* text, const char16_t* more, int count);
    static char* appendUtf8(char* text, const char* more, int count);

    // A private text as it is; any other is copied into a new private block.
    static char16_t* makePrivateWide(char16_t* text);
    static char* makePrivateUtf8(char* text);

    // Private texts only: writes the header length and the terminator behind it.
    static void setLength(char16_t* text, int length) noexcept;
    static void setLength(char* text, int length) noexcept;

    // Private texts only: sets the length to the count of units before the first 0.
    static int recomputeLength(char16_t* text) noexcept;
    static int recomputeLength(char* text) noexcept;

    // A private block of length units whose content the caller fills (terminator
    // written); old is reused when it is private and has room, else released. The
    // previous content is not kept. Length 0 gives the shared empty text.
    static char16_t* reserveWide(char16_t* old, int length);
    static char* reserveUtf8(char* old, int length);

    // Grows a text by count units that the caller fills (terminator written), keeping
    // its content: in place when the private block has room, else into a new block.
    static char16_t* extendWide(char16_t* text, int count);
    static char* extendUtf8(char* text, int count);

    // Throws XoException when length is beyond kMaxLength.
    static void checkLength(int64_t length);

    // ---- the pool ----

    // The process pool, made by the first caller (other threads wait for it).
    static XoStringPool* instance();
    // The limit that a ZYM_STRING_POOL text gives: its leading decimal number (white
    // space and a sign allowed), 0 when absent, negative or without digits, at most
    // kMaxLimit.
    static int parseLimit(const char* value) noexcept;

    // A pool with the limit of ZYM_STRING_POOL.
    XoStringPool();
    // A pool with the given limit (cut to 0 .. kMaxLimit).
    explicit XoStringPool(int limit);
    XoStringPool(const XoStringPool&) = delete;
    XoStringPool& operator=(const XoStringPool&) = delete;
    // Forgets every pooled text (reset), then frees the buckets.
    ~XoStringPool();

    int getLimit() const noexcept { return poolLimit; }

    // The pooled block of length units (1 .. getLimit()) of text: the existing one with
    // one more use, or a new one with one use.
    char16_t* internPooled(const char16_t* text, int length);
    char* internPooled(const char* text, int length);
    // One use less of a pooled block; the block stays, even when idle, until a collection.
    // A block that this pool does not hold is left alone.
    void releasePooled(char16_t* text) noexcept;
    void releasePooled(char* text) noexcept;

    // Frees every idle pooled text; returns their total length (bytes plus units). Slow
    // buckets (100 ms or more) are reported line by line, otherwise a pass that freed
    // something is reported in one line. A collection already running makes this one
    // return 0 at once.
    uint64_t gc();
    // Forgets every pooled text; those still in use are neither freed nor counted again.
    void reset();

    // Statistics of one bucket.
    struct BucketFigures {
        uint32_t totalLength = 0;
        uint32_t hits = 0;
        uint32_t inserts = 0;
        size_t entries = 0;
    };
    BucketFigures bucketFigures(bool wide, int length);
    // Use count of a block held by this pool, -1 when it holds none at that address.
    int64_t useCount(const char16_t* text);
    int64_t useCount(const char* text);

    // The millisecond clock of the collection (plMonotonicMs unless replaced).
    using Clock = uint64_t (*)();
    void setClock(Clock clock) noexcept { tickClock = clock; }

private:
    struct Bucket;
    struct Table;
    template <class Unit> struct Units;

    template <class Unit> Unit* internIn(Table& table, const Unit* text, int length);
    template <class Unit> void releaseIn(Table& table, Unit* text) noexcept;
    template <class Unit> int64_t useCountIn(Table& table, const Unit* text);
    template <class Unit> uint64_t collect(Table& table);
    template <class Unit> void resetTable(Table& table) noexcept;
    void build();
    static void releaseUtf8Slow(char* text) noexcept;

    int poolLimit;
    std::unique_ptr<Table> narrow;
    std::unique_ptr<Table> wide;
    int32_t collecting = 0;
    Clock tickClock;

    struct EmptyBlock {
        unsigned char header[4];
        char16_t units[2];
    };
    // Header bytes: length 0, kind kStatic. Never written.
    alignas(8) static constexpr EmptyBlock emptyBlock = {{0, 0, 0, kStatic}, {0, 0}};

    static int headerLength(const void* text) noexcept {
        const unsigned char* h = static_cast<const unsigned char*>(text) - 4;
        return (int(h[0]) << 16) | (int(h[1]) << 8) | int(h[2]);
    }
    static int headerKind(const void* text) noexcept {
        return static_cast<const unsigned char*>(text)[-1];
    }
};

// Runs a collection of the process pool; returns what it freed.
uint64_t xoStringPoolGC();
// Forgets every text of the process pool (nothing when no pool exists).
void xoStringPoolReset();
