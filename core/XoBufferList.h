#pragma once
#include "core/XoBuffer.h"

#include <cstdint>
#include <deque>

// Received byte windows in arrival order, from which a line-oriented reader takes whole
// lines and body bytes without copying them (a line split over windows is joined in
// the carry buffer).
class XoBufferList {
public:
    static constexpr uint32_t kDefaultLineLimit = 1024;

    // Answers of readLine.
    enum : int { kLine = 0, kNoLine = -1, kLineTooLong = -2 };

    // lineLimit: most bytes a line may hold before its final LF (its CR included); also
    // the size of a new carry block.
    explicit XoBufferList(uint32_t lineLimit = kDefaultLineLimit) : lineLimit(lineLimit) {}

    // Queues a received window (an empty one is ignored).
    void append(const XoBuffer& window);

    // Takes the next CR LF line into out, without its terminator and with a 0 byte where
    // the CR stood. A bare LF is an ordinary byte. Returns kLine, kNoLine (no complete
    // line yet; the bytes seen so far wait in the carry) or kLineTooLong.
    int readLine(XoBuffer& out);

    // Takes up to max bytes of the first window; returns the count (0 when empty).
    uint32_t takeBytes(XoBuffer& out, uint32_t max);

    // Takes the bytes up to and including lineEnd (a pointer into the first window, at
    // the line's final byte) together with the carry, and leaves the line in out without
    // its terminator (CR LF, or LF when crlfRequired is false), a 0 byte written in its
    // place. Emptied windows stay queued.
    void takeLine(XoBuffer& out, const uint8_t* lineEnd, bool crlfRequired);

    // Unread bytes in windows and carry together.
    int64_t getByteCount() const noexcept { return byteCount; }
    bool isEmpty() const noexcept { return byteCount == 0; }
    uint32_t getLineLimit() const noexcept { return lineLimit; }
    size_t getPieceCount() const noexcept { return pieces.size(); }
    const XoBuffer& getCarry() const noexcept { return carry; }
    void clear() noexcept;

private:
    void dropEmptyFront() noexcept;
    // The carry's block may take more bytes in place: it has room and no one else holds
    // the block (a window of it may still be filled by its reader).
    bool carryHasRoom(uint32_t n) const noexcept;
    void moveToCarry(XoBuffer& piece);

    std::deque<XoBuffer> pieces;
    XoBuffer carry;
    uint32_t lineLimit;
    int64_t byteCount = 0;
};
