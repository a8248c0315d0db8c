#pragma once
#include "core/XoDataArray.h"
#include "core/XoMemory.h"

#include <cstdint>
#include <vector>

namespace zym {

// One stored context message: a private copy of the message bytes and where it applies.
struct ContextMessage {
    static constexpr uint32_t kInForce = 1;       // a configuration or data message
    static constexpr uint32_t kEndOfSequence = 2; // an end of sequence

    uint32_t contextType = kInForce;
    uint32_t time = 0; // ms
    uint8_t messageType = 0;
    XoMemoryPtr payload;
    uint32_t length = 0;   // bytes used of the payload
    int64_t position = -1; // message index; -1 for file-level messages
    uint32_t trackId = 0;
};

// The context messages of a stream, per track in the order they were stored.
class TrackContexts {
public:
    struct Record {
        uint32_t trackId = 0;
        std::vector<ContextMessage> messages;
    };

    // Appends the message to its track's record (a new record at the end for a new track).
    void add(ContextMessage&& message);
    // Removes every message at the position, in every record.
    void removeAt(int64_t position);
    // Removes the track's last message when it is an end of sequence; true when one was.
    bool dropTrailingEnd(uint32_t trackId);
    // The track's last message; null when it has none.
    const ContextMessage* lastOf(uint32_t trackId) const noexcept {
        for (const Record& r : records_)
            if (r.trackId == trackId) return r.messages.empty() ? nullptr : &r.messages.back();
        return nullptr;
    }
    // Per record: kind 1, the last message below the position when it is in force; kind
    // 2, the first above it when it is an end of sequence. Calls out for each, in record
    // order; the count found.
    template <class Fn> int find(uint32_t kind, int64_t position, Fn&& out) const {
        int found = 0;
        for (const Record& r : records_) {
            const ContextMessage* pick = nullptr;
            if (kind == 1) {
                for (const ContextMessage& m : r.messages)
                    if (m.position < position) pick = &m;
                if (pick && pick->contextType != ContextMessage::kInForce) pick = nullptr;
            } else if (kind == 2) {
                for (const ContextMessage& m : r.messages) {
                    if (m.position > position) {
                        pick = &m;
                        break;
                    }
                }
                if (pick && pick->contextType != ContextMessage::kEndOfSequence) pick = nullptr;
            }
            if (pick) {
                out(*pick);
                ++found;
            }
        }
        return found;
    }
    // Every message as an object of messageType, time, buffer, position, trackID and
    // contextType, in stored order, under empty names.
    XoDataArray* toDataArray() const;
    uint64_t memoryUsage() const noexcept;
    bool empty() const noexcept { return records_.empty(); }
    const std::vector<Record>& records() const noexcept { return records_; }

private:
    std::vector<Record> records_;
};

} // namespace zym
