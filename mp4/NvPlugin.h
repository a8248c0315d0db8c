#pragma once
#include "mp4/Mp4Settings.h"
#include "mp4/NvPluginInterface.h"

namespace zym::mp4 {

// The module's configuration and notices, taken from the host's server context.
class NvServerConfig : public IMp4ConfigSource {
public:
    explicit NvServerConfig(INvServerContext* server) noexcept : server_(server) {}
    int getConfig(const char* key, char* buffer, uint32_t size) override;
    void notice(const char* text) override;
    void failure(const char* text) override;

private:
    INvServerContext* server_;
};

// The stream adaptor of the module: checks each stream context and hands the operation to
// its Mp4Data. Every slot catches and answers with a result code or false.
class Mp4Module final : public INvStreamAdaptor {
public:
    // server and its file service outlive the module. Without a server the module has the
    // built-in settings and no file service, and opens no stream.
    explicit Mp4Module(INvServerContext* server);

    const Mp4Settings& settings() const noexcept { return settings_; }

    uint32_t getVersion() override;
    int openStream(const char* path, uint32_t mode, uint32_t unused, NvStreamHandle* out) override;
    void reserved(uint32_t, uint32_t) override;
    void closeStream(NvStreamHandle ctx) override;
    bool deleteFile(NvStreamHandle ctx) override;
    uint32_t getMemoryUsage(NvStreamHandle ctx) override;
    uint32_t getDuration(NvStreamHandle ctx) override;
    uint64_t getFileSize(NvStreamHandle ctx) override;
    uint64_t getMessageCount(NvStreamHandle ctx) override;
    uint8_t getContentFlags(NvStreamHandle ctx) override;
    bool findSegmentByIndex(NvStreamHandle ctx, uint64_t index, SegmentRange* range) override;
    bool findSegmentByTime(NvStreamHandle ctx, uint32_t time, SegmentRange* range) override;
    bool readSegment(NvStreamHandle ctx, const SegmentRange* range,
                     ISegmentHolder* holder) override;
    void releaseTablePage(NvStreamHandle ctx, uint32_t page) override;
    bool writeMessage(NvStreamHandle ctx, uint8_t type, const uint8_t* data, uint32_t length,
                      uint32_t timestamp) override;
    bool getRecordedRange(NvStreamHandle ctx, SegmentRange* range) override;
    uint32_t getAggregateMessageType() override;
    bool getAttribute(NvStreamHandle ctx, uint32_t kind, void* buffer, uint32_t* length) override;
    bool getContexts(NvStreamHandle ctx, uint32_t kind, int64_t position,
                     IContextHolder* holder) override;
    bool getAllContexts(NvStreamHandle ctx, IAllContextHolder* holder) override;

private:
    IZymFileIo* io_;
    NvServerConfig config_;
    Mp4Settings settings_;
};

} // namespace zym::mp4
