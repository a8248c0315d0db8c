/*
 * Keeps the context messages of a stream grouped by track and hands them out as a data array.
 * Records are found by a linear search on the track id and stay in the order in which the tracks
 * first appeared. Since add opens a record only when none matches, a track id occurs in one record
 * at most, and the other methods rely on that.
 */
#include "mp4/TrackContexts.h"

#include "core/XoAmfValue.h"

#include <algorithm>

namespace zym {

void TrackContexts::add(ContextMessage&& message) {
    for (Record& r : records_) {
        if (r.trackId == message.trackId) {
            r.messages.push_back(std::move(message));
            return;
        }
    }
    // The record is made from the id first and the message moved in afterwards, so the id is read
    // while the message is still whole.
    records_.push_back(Record{message.trackId, {}});
    records_.back().messages.push_back(std::move(message));
}

// A record that loses its last message stays in the list, so empty() can be false with no message
// left. Position -1 removes the file-level messages of all tracks.
void TrackContexts::removeAt(int64_t position) {
    for (Record& r : records_)
        std::erase_if(r.messages,
                      [position](const ContextMessage& m) { return m.position == position; });
}

bool TrackContexts::dropTrailingEnd(uint32_t trackId) {
    for (Record& r : records_) {
        if (r.trackId != trackId || r.messages.empty()) continue;
        if (r.messages.back().contextType != ContextMessage::kEndOfSequence) return false;
        r.messages.pop_back();
        return true;
    }
    return false;
}

XoDataArray* TrackContexts::toDataArray() const {
    XoPtr<XoDataArray> all(new XoDataArray());
    for (const Record& r : records_) {
        for (const ContextMessage& m : r.messages) {
            XoDataArray* one = new XoDataArray(6);
            XoAmfValue object(one, XoAmfValue::kObject);
            one->append("messageType", XoAmfValue(static_cast<unsigned int>(m.messageType)));
            one->append("time", XoAmfValue(static_cast<unsigned int>(m.time)));
            XoAmfValue buffer;
            buffer.setByteArray(m.payload.get(), 0, m.length);
            one->append("buffer", buffer);
            XoAmfValue position;
            position.setInt64(m.position);
            one->append("position", position);
            one->append("trackID", XoAmfValue(static_cast<unsigned int>(m.trackId)));
            one->append("contextType", XoAmfValue(static_cast<unsigned int>(m.contextType)));
            all->append("", object);
        }
    }
    // The added reference is the caller's: it keeps the array alive when the local pointer lets go
    // of its own at the return.
    XoDataArray* out = all.get();
    out->addRef();
    return out;
}

uint64_t TrackContexts::memoryUsage() const noexcept {
    // An estimate with fixed overheads, counting the bytes used and not the buffer capacity: one
    // track with one message of 100 bytes gives 20 + 20 + 156 = 196.
    uint64_t total = 20;
    for (const Record& r : records_) {
        total += 20;
        for (const ContextMessage& m : r.messages)
            total += uint64_t{m.length} + 56;
    }
    return total;
}

} // namespace zym
