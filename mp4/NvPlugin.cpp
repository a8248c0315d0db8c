/*
 * Turns a host's calls on opaque stream handles into calls on Mp4Data objects. INvCreateAdaptor
 * makes the module, whose constructor reads the settings through the host's configuration.
 * openStream then hands the host an Mp4Data as a handle, the other stream slots check their
 * arguments and cast it back, and closeStream destroys it. Where guarded or a catch block
 * surrounds the work, an exception ends there and the host sees the slot's failure value.
 */
#include "mp4/NvPlugin.h"

#include "mp4/Mp4Data.h"

#include <cstring>
#include <new>

namespace zym::mp4 {

namespace {

constexpr int kNoticeLevel = 2;
constexpr int kFailureLevel = 3;
constexpr int kNoticeCategory = 1;
// openStream's answer when the context cannot be built at all.
constexpr int kCannotRead = 2;

// Undoes the conversion made when openStream stored the pointer. There is no check, so ctx must
// come from openStream and not have been closed yet.
Mp4Data* data(NvStreamHandle ctx) noexcept {
    return static_cast<Mp4Data*>(ctx);
}

// Runs body, answering fallback when it throws.
template <typename T, typename F> T guarded(T fallback, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

} // namespace

int NvServerConfig::getConfig(const char* key, char* buffer, uint32_t size) {
    // A negative answer means that the key does not exist, so without a server every key looks
    // unset.
    return server_ ? server_->getConfig(key, buffer, size) : -1;
}

void NvServerConfig::notice(const char* text) {
    if (server_) server_->log(text, kNoticeLevel, kNoticeCategory);
}

void NvServerConfig::failure(const char* text) {
    if (server_) server_->log(text, kFailureLevel, kNoticeCategory);
}

// Members are initialized in the order the class declares them, io_, config_, settings_. The
// settings are read in the body, when config_ is ready to be asked.
Mp4Module::Mp4Module(INvServerContext* server)
    : io_(server ? server->getFileIo() : nullptr), config_(server) {
    settings_.readConfig(config_);
}

uint32_t Mp4Module::getVersion() {
    return kNvAdaptorVersion;
}

int Mp4Module::openStream(const char* path, uint32_t mode, uint32_t, NvStreamHandle* out) {
    // Answered before anything is allocated; a module made without a server has no io_ and ends
    // here for every path.
    if (!path || !out || !io_) return kCannotRead;
    return guarded(kCannotRead, [&] {
        // The unique_ptr destroys the stream when open throws or answers an error. Ownership
        // passes to the host only on 0, which is also the only case that writes *out.
        auto stream = std::make_unique<Mp4Data>(path, &config_, mode, io_, settings_);
        const int result = stream->open();
        if (result == 0) *out = stream.release();
        return result;
    });
}

void Mp4Module::reserved(uint32_t, uint32_t) {}

void Mp4Module::closeStream(NvStreamHandle ctx) {
    try {
        // Deleting null does nothing, so a null handle needs no test of its own.
        delete data(ctx);
    } catch (...) {
    }
}

bool Mp4Module::deleteFile(NvStreamHandle ctx) {
    if (!ctx) return false;
    return guarded(false, [&] {
        Mp4Data& d = *data(ctx);
        // A recording is stopped before its file is removed, and a stream that is neither
        // recording nor parsed is refused. The Mp4Data lives on, so the host still has to close
        // the handle.
        if (d.isRecording())
            d.stopRecording();
        else if (!d.isParsed())
            return false;
        return io_->remove(d.file().getPath().c_str(), 0) == 0;
    });
}

uint32_t Mp4Module::getMemoryUsage(NvStreamHandle ctx) {
    if (!ctx) return 0;
    return guarded(0u, [&] { return data(ctx)->getMemoryUsage(); });
}

uint32_t Mp4Module::getDuration(NvStreamHandle ctx) {
    return ctx ? data(ctx)->getDuration() : 0;
}

uint64_t Mp4Module::getFileSize(NvStreamHandle ctx) {
    return ctx ? data(ctx)->getFileSize() : 0;
}

uint64_t Mp4Module::getMessageCount(NvStreamHandle ctx) {
    return ctx ? data(ctx)->getMessageCount() : 0;
}

uint8_t Mp4Module::getContentFlags(NvStreamHandle ctx) {
    return ctx ? data(ctx)->getContentFlags() : 0;
}

bool Mp4Module::findSegmentByIndex(NvStreamHandle ctx, uint64_t index, SegmentRange* range) {
    if (!ctx || !range) return false;
    return guarded(false, [&] { return data(ctx)->findSegmentByIndex(index, *range); });
}

bool Mp4Module::findSegmentByTime(NvStreamHandle ctx, uint32_t time, SegmentRange* range) {
    if (!ctx || !range) return false;
    return guarded(false, [&] { return data(ctx)->findSegmentByTime(time, *range); });
}

bool Mp4Module::readSegment(NvStreamHandle ctx, const SegmentRange* range, ISegmentHolder* holder) {
    if (!ctx || !range || !holder) return false;
    return guarded(false, [&] { return data(ctx)->readSegment(*range, *holder); });
}

void Mp4Module::releaseTablePage(NvStreamHandle ctx, uint32_t page) {
    if (!ctx) return;
    try {
        data(ctx)->releaseTablePage(page);
    } catch (...) {
    }
}

bool Mp4Module::writeMessage(NvStreamHandle ctx, uint8_t type, const uint8_t* message,
                             uint32_t length, uint32_t timestamp) {
    // A null message is accepted only together with length 0, as an empty message.
    if (!ctx || (!message && length != 0)) return false;
    return guarded(false,
                   [&] { return data(ctx)->writeMessage(type, message, length, timestamp); });
}

bool Mp4Module::getRecordedRange(NvStreamHandle ctx, SegmentRange* range) {
    if (!ctx || !range) return false;
    return guarded(false, [&] { return data(ctx)->getRecordedRange(*range); });
}

uint32_t Mp4Module::getAggregateMessageType() {
    return kNvAggregateMessageType;
}

bool Mp4Module::getAttribute(NvStreamHandle ctx, uint32_t kind, void* buffer, uint32_t* length) {
    if (!ctx || !length) return false;
    return guarded(false, [&] {
        Mp4Data& d = *data(ctx);
        // Copies a fixed-size value out. When the buffer is missing or short, *length becomes the
        // size needed: asking for the 8-byte file size with *length 4 answers false and 8.
        const auto put = [&](const auto value) {
            if (*length < sizeof value || !buffer) {
                *length = sizeof value;
                return false;
            }
            std::memcpy(buffer, &value, sizeof value);
            return true;
        };
        switch (kind) {
        case 1: {
            ZymFileStatus status;
            // The status is read afresh on each call. When that fails the attribute is still
            // answered, with time 0.
            const bool found = io_->stat(d.file().getPath().c_str(), &status, 0) == 0;
            return put(found ? static_cast<uint32_t>(status.modified) : uint32_t{0});
        }
        case 2:
            return put(d.getDuration());
        case 3:
            return put(d.getFileSize());
        case 4: {
            const zym::ContextMessage* meta = d.getMetaDataMessage();
            // Unlike put, this case sets *length to 0 on failure instead of naming the size
            // needed.
            if (!meta || !buffer || *length < meta->length) {
                *length = 0;
                return false;
            }
            std::memcpy(buffer, meta->payload->getData(), meta->length);
            *length = meta->length;
            return true;
        }
        default:
            // An unknown kind leaves *length as the caller set it.
            return false;
        }
    });
}

bool Mp4Module::getContexts(NvStreamHandle ctx, uint32_t kind, int64_t position,
                            IContextHolder* holder) {
    if (!ctx || !holder) return false;
    return guarded(false, [&] { return data(ctx)->getContexts(kind, position, *holder); });
}

bool Mp4Module::getAllContexts(NvStreamHandle ctx, IAllContextHolder* holder) {
    if (!ctx || !holder) return false;
    return guarded(false, [&] { return data(ctx)->getAllContexts(*holder); });
}

} // namespace zym::mp4

extern "C" __attribute__((visibility("default"))) bool INvCreateAdaptor(INvServerContext* server,
                                                                        INvStreamAdaptor** out) {
    // *out is nulled before the server is checked, so each later failure leaves null there.
    if (!out) return false;
    *out = nullptr;
    if (!server) return false;
    try {
        *out = new zym::mp4::Mp4Module(server);
        return true;
    } catch (...) {
        return false;
    }
}
