/*
 * Cuts lines and plain byte runs out of queued windows, sharing their blocks where it can.
 * readLine scans the front piece; if no line ends there, the piece moves to the carry and the scan
 * goes on with the next one, otherwise takeLine joins the carry with the line's tail. takeBytes
 * first puts the carry back at the front of the queue, so lines and raw bytes can be read in turn
 * without losing order. The byte count covers carry and pieces together, so moving bytes between
 * them leaves it as it is.
 */
#include "core/XoBufferList.h"

#include "core/XoAssert.h"

#include <cstring>

void XoBufferList::append(const XoBuffer& window) {
    if (window.size() == 0) return;
    pieces.push_back(window);
    byteCount += window.size();
}

void XoBufferList::clear() noexcept {
    pieces.clear();
    carry.clear();
    byteCount = 0;
}

void XoBufferList::dropEmptyFront() noexcept {
    while (!pieces.empty() && pieces.front().size() == 0)
        pieces.pop_front();
}

bool XoBufferList::carryHasRoom(uint32_t n) const noexcept {
    return carry.getMemory() && n < carry.space() && carry.getMemory()->getRefCount() == 1;
}

void XoBufferList::moveToCarry(XoBuffer& piece) {
    uint32_t n = piece.size();
    if (carry.size() == 0) {
        // Nothing is copied: the carry shares the piece's block, and the reference count drops
        // once readLine pops the emptied piece.
        carry = piece;
    } else if (carryHasRoom(n)) {
        carry.append(piece.readPtr(), n);
    } else {
        // The scan admits up to lineLimit + 1 bytes before it gives up, so the new block
        // is sized by what it must hold when that is more than the limit.
        uint64_t need = uint64_t(carry.size()) + n;
        uint32_t size = need > lineLimit ? static_cast<uint32_t>(need) : lineLimit;
        XoBuffer joined(size, nullptr);
        joined.append(carry.readPtr(), carry.size());
        joined.append(piece.readPtr(), n);
        carry = std::move(joined);
    }
    piece.consume(n);
}

int XoBufferList::readLine(XoBuffer& out) {
    dropEmptyFront();
    while (!pieces.empty()) {
        XoBuffer& piece = pieces.front();
        const uint8_t* bytes = piece.readPtr();
        uint32_t length = piece.size();
        uint64_t carried = carry.size();
        // Bytes examined before a line may no longer end: n = carried + i must stay
        // within the limit for the byte at i to be looked at.
        uint64_t allowed = carried <= lineLimit ? lineLimit - carried + 1 : 0;
        // With limit 16 and 5 bytes carried, allowed is 12: an LF at i = 11 has exactly 16 bytes
        // before it.
        uint32_t window = allowed < length ? static_cast<uint32_t>(allowed) : length;
        uint32_t i = 0;
        while (i < window) {
            const void* hit = std::memchr(bytes + i, '\n', window - i);
            if (!hit) break;
            i = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - bytes);
            // The CR may have been the last byte of an earlier piece and now end the carry.
            uint8_t before = i > 0 ? bytes[i - 1] : (carried ? carry.at(-1) : 0);
            if (before == '\r') {
                takeLine(out, bytes + i, true);
                return kLine;
            }
            ++i;
        }
        // Nothing is consumed here, so a repeated call gives the same answer.
        if (window < length) return kLineTooLong;
        moveToCarry(piece);
        dropEmptyFront();
    }
    return kNoLine;
}

uint32_t XoBufferList::takeBytes(XoBuffer& out, uint32_t max) {
    if (carry.size() > 0) pieces.push_front(std::move(carry));
    carry.clear();
    dropEmptyFront();
    if (pieces.empty()) {
        out.clear();
        return 0;
    }
    XoBuffer& piece = pieces.front();
    uint32_t k = max < piece.size() ? max : piece.size();
    out.assign(piece.getMemory(), piece.getStart(), piece.getStart() + k);
    piece.consume(k);
    byteCount -= k;
    if (piece.size() == 0) pieces.pop_front();
    return k;
}

void XoBufferList::takeLine(XoBuffer& out, const uint8_t* lineEnd, bool crlfRequired) {
    if (pieces.empty() || lineEnd < pieces.front().readPtr() ||
        lineEnd >= pieces.front().writePtr()) {
        xoReportAssert(__FILE__, __LINE__);
        out.clear();
        return;
    }
    XoBuffer& piece = pieces.front();
    uint32_t a = static_cast<uint32_t>(lineEnd - piece.readPtr()) + 1;
    if (carry.size() == 0) {
        out.assign(piece.getMemory(), piece.getStart(), piece.getStart());
        out.setEnd(piece.getStart() + a);
        piece.consume(a);
    } else {
        if (carryHasRoom(a)) {
            carry.append(piece.readPtr(), a);
            out = carry;
        } else {
            XoBuffer joined(carry.size() + a, nullptr);
            joined.append(carry.readPtr(), carry.size());
            joined.append(piece.readPtr(), a);
            out = std::move(joined);
        }
        piece.consume(a);
        carry.clear();
    }
    // The size still includes the terminator and any carried bytes, all of which leave the list.
    uint32_t size = out.size();
    byteCount -= size;

    uint32_t cut;
    if (!crlfRequired) {
        if (size >= 2 && out.at(-2) == '\r') {
            cut = 2;
        } else {
            if (out.at(-1) != '\n') xoReportAssert(__FILE__, __LINE__);
            cut = 1;
        }
    } else {
        if (size < 2 || out.at(-2) != '\r') xoReportAssert(__FILE__, __LINE__);
        cut = size < 2 ? size : 2;
    }
    uint32_t at = out.getEnd() - cut;
    // The terminator's bytes were already consumed from the list, so the 0 overwrites no unread
    // byte, even in a shared block.
    out.getData()[at] = 0;
    out.setEnd(at);
}
