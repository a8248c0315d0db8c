#pragma once
#include <cstddef>
#include <cstdint>

// Text-block store of XoString (16-bit units) and XoUtf8String (bytes).
//
// A string holds a pointer to the first unit of a block whose 4-byte header lies just
// before it: the length as 24 bits big-endian, then the kind byte. A zero unit always
// follows the text. Private blocks belong to exactly one string and are allocated in
// whole 32-unit slots; the shared empty text is static and never written or freed.
// The pooled kind (shared texts with a use count) exists in the header layout, but the
// pool limit is 0: no text is ever pooled, so every non-empty text is private.
//
// Every operation that would make a text of kMaxLength + 1 units or more throws
// XoException and leaves the old text as it was.
class XoStringPool {
public:
    static constexpr int kMaxLength = 0xFFFFFF;

    enum Kind : int { kPooled = 0, kPrivate = 1, kStatic = 3 };

    // Texts longer than this are never pooled.
    static constexpr int limit() noexcept { return 0; }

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
    static void releaseUtf8(char* text) noexcept;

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

private:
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
