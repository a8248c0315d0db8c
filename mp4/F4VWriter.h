#pragma once
#include "mp4/F4VContainerWithMoof.h"
#include "mp4/Mp4Settings.h"
#include "mp4/RecordingLog.h"

#include <cstdint>
#include <memory>

namespace zym::mp4 {
class Mp4BoxParser;
}

// The recording writer: checks each media message (audio 8, video 9, data 15 and 18, with
// an FLV tag body as payload) and hands it to the fragmented-F4V container. Nothing is
// thrown; refusals are logged through the host's log.
class F4VWriter {
public:
    // Message kinds of write.
    static constexpr int kAmf0Data = 0;
    static constexpr int kAmf3Data = 1;
    static constexpr int kAudio = 2;
    static constexpr int kVideo = 3;

    static constexpr const char* kUnknownAudioText = "Received an audio packet of unknown type.";
    static constexpr const char* kUnknownVideoText = "Received an video packet of unknown type.";
    static constexpr const char* kBackwardText = "Backward timestamp packet has been dropped";

    F4VWriter();
    F4VWriter(const F4VWriter&) = delete;
    F4VWriter& operator=(const F4VWriter&) = delete;
    ~F4VWriter();

    // Binds the writer to a new file; true when a stream or a log was given.
    bool beginNew(Quillet::IVWriteStream* stream, zym::mp4::IRecordingLog* log,
                  zym::mp4::Mp4BoxParser* parser, const zym::mp4::Mp4Settings& settings);
    // Binds the writer to a file written before and continues it at the stream's position
    // (its end); false, with the file unchanged, when it cannot be continued.
    bool beginAppend(Quillet::IVWriteStream* stream, zym::mp4::IRecordingLog* log,
                     zym::mp4::Mp4BoxParser* parser, const zym::mp4::Mp4Settings& settings);
    // True when the message was taken or ignored, false when it was refused.
    bool write(const uint8_t* data, uint32_t timestamp, int kind, uint32_t length);
    // A reader flush, then (before the next write) a new fragment.
    uint32_t flush() { return container_.flush(); }
    void startFragment() {
        container_.startFragment();
        active_ = true;
    }
    // Marks the writer inactive and finishes the file when its header was written.
    uint32_t close();

    bool isActive() const noexcept { return active_; }
    Quillet_New::CF4VContainerWithMoof& container() noexcept { return container_; }

private:
    // Every text of the writer goes to the host's log after a tab.
    class TabbedLog : public zym::mp4::IRecordingLog {
    public:
        explicit TabbedLog(zym::mp4::IRecordingLog* target) : target_(target) {}
        void log(int level, const char* text) override;

    private:
        zym::mp4::IRecordingLog* target_;
    };

    void log(int level, const char* text) { log_->log(level, text); }

    Quillet_New::CF4VContainerWithMoof container_;
    Quillet::IVWriteStream* stream_ = nullptr;
    zym::mp4::Mp4BoxParser* parser_ = nullptr;
    std::unique_ptr<TabbedLog> log_;
    bool active_ = false;
    uint32_t audioCodec_ = Quillet_New::kAudioAac;
    uint32_t videoCodec_ = Quillet_New::kVideoAvcCode;
    bool headerWritten_ = false;
    zym::mp4::Mp4Settings settings_;
    uint32_t lastVideo_ = 0;
    uint32_t lastAudio_ = 0;
    uint32_t lastData_ = 0;
};
