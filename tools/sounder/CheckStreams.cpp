// The play and publish tests of the check tool and its publishing thread.
#include "tools/sounder/CheckClip.h"
#include "tools/sounder/PublishPacing.h"
#include "tools/sounder/ServerCheck.h"
#include "tools/sounder/engine/ClientText.h"

#include <cstring>
#include <iostream>

namespace sounder {

namespace {

constexpr const char* kUnreadable = "File could not be read";

// The fields of an 11-byte FLV tag header.
struct TagHeader {
    uint8_t type;
    uint32_t dataSize;
    uint32_t timestamp;
};

// Sizes and timestamps are 24-bit big-endian, with the timestamp's top byte stored last, in h[7].
// Bytes 00 03 E8 00 from h[4] give 1000, and a 01 in h[7] would add 16777216. The stream id in the
// last three bytes is not read.
TagHeader readTagHeader(const uint8_t* h) {
    return {h[0], uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3],
            uint32_t(h[7]) << 24 | uint32_t(h[4]) << 16 | uint32_t(h[5]) << 8 | h[6]};
}

// Room for a tag's data and trailer behind an 11-byte header.
void fitBody(std::vector<uint8_t>& buffer, uint32_t dataSize) {
    // A tag of 4096 bytes needs 4111, so the initial buffer of 4096 grows to that. The buffer is
    // never made smaller here.
    if (size_t(dataSize) + 4 + 11 > buffer.size()) buffer.resize(size_t(dataSize) + 15);
}

} // namespace

// Errors are settled here according to the mode and do not reach playTest or publishTest, which
// see only the other events.
void ServerCheck::onStreamStatus(const char* code, const char* level, const char* description,
                                 const char* details, INetConnection* connection) {
    touch();
    logEvent(code, description);
    CheckConnection* record = findRecord(connection);
    if (!record) return;
    const CheckMode current = mode;
    // Once an application's test has ended, its streams' events are only logged.
    if (current == CheckMode::AllApps && record->ended) return;
    if (sameText(level, "error")) {
        if (current == CheckMode::Play) {
            setResult(-5, "Play fail");
        } else if (current == CheckMode::Publish) {
            setResult(-6, "Publish fail");
        } else if (current == CheckMode::AllApps) {
            logEvent(code, description);
            // An error once the recording's play-back was asked for is the play-back's.
            const uint8_t state = record->state;
            if (state == PlaybackRequested || state == Playing)
                endAppTest(*record, -5, "Play fail");
            else
                endAppTest(*record, -6, "Publish fail");
            nextApp();
        }
        return;
    }
    if (current == CheckMode::Play)
        playTest(*record, code, level, description);
    else if (current == CheckMode::Publish || current == CheckMode::AllApps)
        publishTest(*record, code, level, description);
}

// Moves one step per event: Ready asks for the stream, Requested waits for its start, Playing
// waits for its stop and then completes the run. Events that do not fit the current state are
// ignored.
void ServerCheck::playTest(CheckConnection& record, const char* code, const char*,
                           const char* description) {
    touch();
    if (mode != CheckMode::Play) return;
    switch (record.state.load()) {
    case Ready:
        if (record.playStream && sameText(code, "Success") &&
            sameText(description, "StreamCreated")) {
            // Set before play is called, so that a start event arriving at once finds Requested. A
            // second StreamCreated, from the publish stream, then no longer matches and does not
            // play again.
            record.state = Requested;
            record.playStream->play(playName.c_str(), playStart, playDuration, true, false);
        }
        break;
    case Requested:
        if (sameText(code, "NetStream.Play.Start")) record.state = Playing;
        break;
    case Playing:
        if (sameText(code, "NetStream.Play.Stop")) {
            record.state = Ready;
            // Ends the loops that watch this flag, publishLoop and pause, before the result is
            // set.
            running = false;
            setResult(0, "Program complete successful");
        }
        break;
    default:
        break;
    }
}

// The path is Ready, Requested, Publishing, PlaybackRequested, Playing and back to Ready. Media is
// not sent from here: the start event only raises a flag for the publishing thread.
void ServerCheck::publishTest(CheckConnection& record, const char* code, const char*,
                              const char* description) {
    // Events that come before createStreams has stored the publish stream are dropped, since no
    // step here could act on them.
    if (!record.publishStream) return;
    touch();
    const bool allApplications = mode == CheckMode::AllApps;
    switch (record.state.load()) {
    case Ready:
        if (sameText(code, "Success") && sameText(description, "StreamCreated")) {
            record.state = Requested;
            if (allApplications) {
                // Published as a recording, because the later steps play it back under the same
                // name.
                record.publishStream->publish(publishName.c_str(), "record");
            } else if (publishDuration == 0) {
                // A duration of zero asks for no media: creating the stream is enough to complete
                // the run.
                running = false;
                setResult(0, "Program complete successful");
            } else {
                record.publishStream->publish(publishName.c_str(), publishType.c_str());
            }
        }
        break;
    case Requested:
        if (sameText(code, "NetStream.Publish.Start")) {
            // The state must change before the flag is raised. publishPending takes the flag and
            // skips records that are not yet Publishing, so the other order could lose the
            // request.
            record.state = Publishing;
            publishRequested = true;
        }
        break;
    case Publishing: {
        // The publishing thread may close an unconfirmed publish at the same moment: the
        // state moves once.
        uint8_t expected = Publishing;
        if (sameText(code, "NetStream.Record.Stop")) {
            // closeUnconfirmedPublishes attempts the same exchange; whichever side wins asks for
            // the play-back, and the other does nothing.
            if (record.state.compare_exchange_strong(expected, PlaybackRequested))
                playRecording(record);
        } else if (sameText(code, "NetStream.Play.Stop")) {
            record.state.compare_exchange_strong(expected, Ready);
        } else if (sameText(code, "NetStream.Unpublish.Success")) {
            record.state.compare_exchange_strong(expected, PlaybackRequested);
        }
        break;
    }
    case PlaybackRequested:
        if (sameText(code, "NetStream.Play.Start")) record.state = Playing;
        break;
    case Playing:
        if (sameText(code, "NetStream.Play.Stop")) {
            record.state = Ready;
            if (allApplications) {
                record.publishStream->publish(publishName.c_str(), "live");
                sleeper(100);
                record.publishStream->unpublish();
                endAppTest(record, 0, nullptr);
                nextApp();
            } else {
                running = false;
                setResult(0, "Program complete successful");
            }
        }
        break;
    default:
        break;
    }
}

void ServerCheck::publishThreadRoutine(void* self) {
    static_cast<ServerCheck*>(self)->publishLoop();
}

// Sleeps in steps of at most 100 ms and checks running between them: 250 ms becomes 100, 100 and
// 50, and a stopped run is noticed within about one step.
void ServerCheck::pause(uint32_t ms) {
    while (ms > 0 && running) {
        const uint32_t step = ms < 100 ? ms : 100;
        sleeper(step);
        ms -= step;
    }
}

// Blocks the calling thread for a second before the play request. That thread is the one
// delivering the event or the publishing thread, depending on the caller.
void ServerCheck::playRecording(CheckConnection& record) {
    sleeper(1000);
    if (record.playStream) record.playStream->play(publishName.c_str(), 0, -1, true, false);
}

void ServerCheck::publishLoop() {
    while (running) {
        pause(1000);
        // The flag is cleared as it is read, before the work. A publish that starts while media is
        // being sent raises it again and is served on the next turn.
        if (publishRequested.exchange(false)) publishPending();
        closeUnconfirmedPublishes();
    }
}

void ServerCheck::publishPending() {
    std::vector<CheckConnection*> records;
    {
        // Only the pointers are gathered under the lock. Sending a file can last as long as the
        // clip, and event handlers need the lock in findRecord meanwhile.
        ClientLockGuard hold(lock);
        for (auto& entry : connections)
            records.push_back(entry.second.get());
    }
    // Records live until the teardown, which ends this thread first.
    for (CheckConnection* record : records) {
        // The flag does not say which connection raised it, so all records are checked, and
        // mediaSent keeps one already served from being sent again.
        if (record->state != Publishing || !record->publishStream || record->ended ||
            record->mediaSent)
            continue;
        // A failed send ends the round with the stream neither marked as sent nor unpublished.
        if (!sendPublishData(record->publishStream)) break;
        record->mediaSent = true;
        record->publishStream->unpublish();
        // Starts the countdown of closeUnconfirmedPublishes, which runs in this same turn. A count
        // of 3 would therefore expire on the third pass, about two pauses later.
        record->unpublishWait = kUnpublishWaitTurns;
    }
}

void ServerCheck::closeUnconfirmedPublishes() {
    std::vector<CheckConnection*> records;
    {
        ClientLockGuard hold(lock);
        for (auto& entry : connections)
            if (entry.second->unpublishWait > 0) records.push_back(entry.second.get());
    }
    for (CheckConnection* record : records) {
        if (!running) return;
        // A state other than Publishing means the server's confirmation came, so the countdown is
        // dropped.
        if (record->state != Publishing || record->ended) {
            record->unpublishWait = 0;
            continue;
        }
        if (--record->unpublishWait > 0) continue;
        // Neither the end of the publish nor of the recording was confirmed (a server may
        // take the unpublish for a new publish): the stream is closed, as a publisher
        // ends a publish, and the recording played back.
        uint8_t expected = Publishing;
        if (!record->state.compare_exchange_strong(expected, PlaybackRequested)) continue;
        record->publishStream->closeStream();
        playRecording(*record);
    }
}

bool ServerCheck::sendPublishData(INetStream* stream) {
    if (mode == CheckMode::AllApps) return publishClip(checkClip, checkClipLength, stream);
    FILE* file = std::fopen(pubFile.c_str(), "rb");
    if (!file) {
        setResult(-2, "File not found");
        return false;
    }
    filePublishing = true;
    const bool sent = publishFile(file, stream);
    std::fclose(file);
    filePublishing = false;
    return sent;
}

// Sends the tags back to back without pacing. The first 13 bytes are the 9-byte FLV header and the
// 4-byte size field behind it. A clip of 48 bytes holds one tag of 20: 13 + 11 + 20 + 4. A cut-off
// last tag ends the loop, still with true.
bool ServerCheck::publishClip(const uint8_t* bytes, size_t length, INetStream* stream) {
    if (length < 13) return false;
    std::vector<uint8_t> buffer(4096);
    size_t at = 13;
    // The subtraction cannot wrap: a header is skipped only when 11 bytes are left, and a body
    // only after its length was checked.
    while (length - at > 10) {
        const TagHeader tag = readTagHeader(bytes + at);
        at += 11;
        const size_t body = size_t(tag.dataSize) + 4;
        fitBody(buffer, tag.dataSize);
        if (length - at < body) break;
        std::memcpy(buffer.data(), bytes + at, body);
        at += body;
        stream->writeMedia(tag.timestamp, tag.type, buffer.data(), tag.dataSize);
    }
    return true;
}

// True leads the caller to unpublish, false leaves the stream as it is. A file that ends inside a
// tag counts as ended normally, and the partial tag is not sent.
bool ServerCheck::publishFile(FILE* file, INetStream* stream) {
    uint8_t header[13];
    if (std::fread(header, 1, sizeof header, file) < sizeof header) return false;
    std::vector<uint8_t> buffer(4096);
    PublishPacing pacing(timeoutMs);
    for (;;) {
        uint8_t h[11];
        const size_t got = std::fread(h, 1, sizeof h, file);
        if (got < sizeof h) {
            if (!std::ferror(file)) break; // the end of the file
            // A read error: the file cannot be published.
            setResult(-2, kUnreadable);
            return false;
        }
        const TagHeader tag = readTagHeader(h);
        const std::optional<uint32_t> wait = pacing.next(tag.timestamp);
        if (!wait) {
            // The tag is not sent and the stream stays published: the silence that follows
            // ends the run as a timeout.
            std::cerr << "sounder: " << pubFile << ": a tag stamped " << tag.timestamp
                      << " ms lies more than the timeout from the tags before it; the "
                         "publishing stops there\n";
            return false;
        }
        fitBody(buffer, tag.dataSize);
        const size_t body = size_t(tag.dataSize) + 4;
        // The read takes the 4-byte trailer too, which puts the file at the next header;
        // writeMedia is given only the tag's data.
        if (std::fread(buffer.data(), 1, body, file) < body) {
            if (std::ferror(file)) {
                setResult(-2, kUnreadable);
                return false;
            }
            break;
        }
        stream->writeMedia(tag.timestamp, tag.type, buffer.data(), tag.dataSize);
        touch();
        pause(*wait);
        if (!running) break;
        // -1000 means no limit. The tag that reaches the duration has already been sent: with
        // 5000, a tag stamped 5000 is the last. The 64-bit comparison keeps large unsigned
        // timestamps from turning negative.
        if (publishDuration != -1000 && int64_t(tag.timestamp) >= int64_t(publishDuration)) break;
    }
    return true;
}

} // namespace sounder
