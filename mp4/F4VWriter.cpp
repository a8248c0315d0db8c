/*
 * Sorts incoming messages by kind, reads the codec from the first byte of an audio or video body,
 * and passes the result to the container as a sample of one track. One of the two begin methods
 * has to bind the stream, log and settings before the first write, and close ends the recording.
 * The file header is put off until the first write, so a recording without messages gets none.
 * Codec and last timestamp are remembered between calls, the latter separately for audio, video
 * and data.
 */
#include "mp4/F4VWriter.h"

#include <string>

using namespace Quillet_New;

void F4VWriter::TabbedLog::log(int level, const char* text) {
    // A null target silences the writer, which is also the state between construction and the
    // first begin call.
    if (!target_) return;
    std::string line = "\t";
    line += text;
    target_->log(level, line.c_str());
}

F4VWriter::F4VWriter() : log_(std::make_unique<TabbedLog>(nullptr)) {}

F4VWriter::~F4VWriter() {
    log_.reset();
}

bool F4VWriter::beginNew(Quillet::IVWriteStream* stream, zym::mp4::IRecordingLog* log,
                         zym::mp4::Mp4BoxParser* parser, const zym::mp4::Mp4Settings& settings) {
    stream_ = stream;
    parser_ = parser;
    log_ = std::make_unique<TabbedLog>(log);
    settings_ = settings;
    // The container receives a bare pointer to the log, so the new TabbedLog has to exist before
    // this call and stay alive while the container may log.
    container_.bind(stream, log_.get());
    active_ = true;
    headerWritten_ = false;
    return stream || log;
}

bool F4VWriter::beginAppend(Quillet::IVWriteStream* stream, zym::mp4::IRecordingLog* log,
                            zym::mp4::Mp4BoxParser* parser, const zym::mp4::Mp4Settings& settings) {
    beginNew(stream, log, parser, settings);
    // Undoes the activation made by beginNew, so a failed resume leaves the writer inactive.
    active_ = false;
    if (container_.resume(parser, settings) != 0) return false;
    // The resumed file already has its header, and this keeps the first write from adding another.
    headerWritten_ = true;
    active_ = true;
    return true;
}

bool F4VWriter::write(const uint8_t* data, uint32_t timestamp, int kind, uint32_t length) {
    if (length > 0 && !data) return false;
    if (!headerWritten_) {
        headerWritten_ = true;
        container_.writeHeader(parser_, settings_);
    }
    if (!active_) return true;
    int track = 0;
    uint32_t codec = 0;
    uint32_t flag = 0;
    uint32_t* last = nullptr;
    switch (kind) {
    case kAudio: {
        // An empty audio message skips the timestamp check and goes on under the codec of the last
        // audio message, AAC before the first one.
        if (length == 0) {
            container_.addSample(kSampleAudio, 0, audioCodec_, data, 0, timestamp);
            return true;
        }
        const uint8_t b = data[0];
        static constexpr int kCodes[16] = {-1,
                                           -1,
                                           kAudioMp3,
                                           -1,
                                           kAudioNellymoser16k,
                                           kAudioNellymoser8k,
                                           kAudioNellymoser,
                                           -1,
                                           -1,
                                           -1,
                                           kAudioAac,
                                           kAudioSpeex,
                                           -1,
                                           -1,
                                           -1,
                                           -1};
        // The codec is the high nibble: 0xAF gives 10, AAC. The range admits nibbles 2 to 11, and
        // the table then refuses 3, 7, 8 and 9.
        if (b < 32 || b > 191 || kCodes[b >> 4] < 0) {
            log(zym::mp4::kRecordingLogError, kUnknownAudioText);
            return false;
        }
        audioCodec_ = static_cast<uint32_t>(kCodes[b >> 4]);
        codec = audioCodec_;
        flag = audioCodec_ == kAudioAac && length > 1 && data[1] != 0 ? 1 : 0;
        track = kSampleAudio;
        last = &lastAudio_;
        break;
    }
    case kVideo: {
        if (length == 0) return true;
        switch (data[0] & 15) {
        case 2:
            videoCodec_ = kVideoH263Code;
            break;
        case 4:
        case 5:
            videoCodec_ = kVideoVp6Code;
            break;
        case 7:
            videoCodec_ = kVideoAvcCode;
            break;
        default:
            log(zym::mp4::kRecordingLogError, kUnknownVideoText);
            return false;
        }
        codec = videoCodec_;
        // For AVC the second byte 0 gives flag 0, 2 gives 2, and another value or a missing byte
        // gives 1.
        if (codec == kVideoAvcCode) flag = length < 2 ? 1 : data[1] == 0 ? 0 : data[1] == 2 ? 2 : 1;
        track = kSampleVideo;
        last = &lastVideo_;
        break;
    }
    case kAmf0Data:
    case kAmf3Data:
        if (length == 0) return true;
        track = kind == kAmf0Data ? kSampleAmf0 : kSampleAmf3;
        last = &lastData_;
        break;
    default:
        return false;
    }
    // Equal timestamps pass. A dropped message still counts as taken, so the caller sees true.
    if (timestamp < *last) {
        log(zym::mp4::kRecordingLogNotice, kBackwardText);
        return true;
    }
    const int result = container_.addSample(track, length, codec, data, flag, timestamp);
    *last = timestamp;
    if (result != 0) {
        log(zym::mp4::kRecordingLogError, CF4VContainerWithMoof::kUnknownError);
        return false;
    }
    return true;
}

uint32_t F4VWriter::close() {
    active_ = false;
    if (!headerWritten_) return Quillet::kVOk;
    return container_.close();
}
