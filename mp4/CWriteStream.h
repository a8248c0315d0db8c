#pragma once
#include "mp4/IZymFileIo.h"
#include "mp4/RecordingLog.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Quillet {

// Result codes of the write stream.
inline constexpr uint32_t kVOk = 0;
inline constexpr uint32_t kVNotOpen = 7;
inline constexpr uint32_t kVNoFileService = 8;
// A write to the file failed; the first such failure sticks for the stream's life.
inline constexpr uint32_t kVWriteFailed = 0xc0080002;
inline constexpr uint32_t kVNullOutput = 0xc0080001;
inline constexpr uint32_t kVNoInterface = 0x400d0004;

class IVUnknown {
public:
    virtual uint32_t queryInterface(uint32_t interfaceId, void** out) = 0;
    virtual int32_t addRef() = 0;
    virtual int32_t release() = 0;

protected:
    virtual ~IVUnknown() = default;
};

// A seekable output of big-endian numbers and byte blocks.
class IVWriteStream : public IVUnknown {
public:
    // True when the stream was closed and could not be opened.
    virtual bool open() = 0;
    virtual uint32_t close() = 0;
    virtual bool isOpen() const = 0;
    virtual uint32_t getPosition(int64_t* position) const = 0;
    virtual uint32_t setPosition(int64_t position) = 0;
    virtual uint32_t writeInt8(int8_t value) = 0;
    virtual uint32_t writeUInt8(uint8_t value) = 0;
    virtual uint32_t writeUInt16(uint16_t value) = 0;
    virtual uint32_t writeInt32(int32_t value) = 0;
    virtual uint32_t writeUInt32(uint32_t value) = 0;
    virtual uint32_t writeUInt32Alias(uint32_t value) = 0;
    virtual uint32_t writeUInt32Block(uint32_t value) = 0;
    virtual uint32_t writeUInt64(uint64_t value) = 0;
    virtual uint32_t writeZeros(uint64_t count) = 0;
    virtual uint32_t writeBytesAlias(uint32_t length, const void* data) = 0;
    virtual uint32_t writeBytes(uint32_t length, const void* data) = 0;
    virtual uint32_t flush() = 0;
    ~IVWriteStream() override = default;
};

} // namespace Quillet

// The recording writer's buffered output: a 4096-byte buffer in front of the file service.
// The position is always the buffer's file offset plus the buffered bytes, whether or not
// they reached the file. The first failed file write sticks: it is logged once, and every
// later flush and close returns it; the position goes on advancing so that the boxes'
// recorded offsets stay consistent. The error outlives a close and a new open, so that a
// writer that opens the file per operation still sees it. One thread at a time.
class CWriteStream : public Quillet::IVWriteStream {
public:
    static constexpr uint32_t kBufferSize = 4096;

    // The service is not owned unless setOwnsService is called; log may be null.
    CWriteStream(IZymFileIo* io, const char* fileName, zym::mp4::IRecordingLog* log = nullptr);
    CWriteStream(const CWriteStream&) = delete;
    CWriteStream& operator=(const CWriteStream&) = delete;
    ~CWriteStream() override;

    uint32_t queryInterface(uint32_t interfaceId, void** out) override;
    int32_t addRef() override;
    // Destroys the stream when the count drops to 0 or below.
    int32_t release() override;
    bool open() override;
    // Flushes, closes the descriptor and returns the first write failure (kVWriteFailed)
    // when there was one; kVNoFileService without a service.
    uint32_t close() override;
    bool isOpen() const override { return descriptor_ != -1; }
    uint32_t getPosition(int64_t* position) const override;
    uint32_t setPosition(int64_t position) override;
    uint32_t writeInt8(int8_t value) override { return writeUInt8(static_cast<uint8_t>(value)); }
    uint32_t writeUInt8(uint8_t value) override { return writeBytes(1, &value); }
    uint32_t writeUInt16(uint16_t value) override;
    uint32_t writeInt32(int32_t value) override {
        return writeUInt32(static_cast<uint32_t>(value));
    }
    uint32_t writeUInt32(uint32_t value) override;
    uint32_t writeUInt32Alias(uint32_t value) override { return writeUInt32(value); }
    uint32_t writeUInt32Block(uint32_t value) override;
    uint32_t writeUInt64(uint64_t value) override;
    uint32_t writeZeros(uint64_t count) override;
    uint32_t writeBytesAlias(uint32_t length, const void* data) override {
        return writeBytes(length, data);
    }
    uint32_t writeBytes(uint32_t length, const void* data) override;
    uint32_t flush() override;

    // 0: numbers big-endian (the default); 1: host order.
    void setByteOrder(uint32_t order) noexcept { byteOrder_ = order; }
    void setCloseOnDestroy(bool on) noexcept { closeOnDestroy_ = on; }
    void setOwnsService(bool on) noexcept { ownsService_ = on; }
    bool openFailed() const noexcept { return openFailed_; }
    // kVOk, or kVWriteFailed after a failed file write.
    uint32_t lastError() const noexcept { return error_; }
    const std::string& fileName() const noexcept { return fileName_; }

private:
    uint32_t buffered() const noexcept { return static_cast<uint32_t>(write_ - buffer_.get()); }
    uint32_t writeToFile(const void* data, uint32_t length);
    uint32_t writeOrdered(uint64_t value, int bytes);

    int32_t refCount_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    uint8_t* write_;
    uint8_t* end_;
    uint32_t byteOrder_ = 0;
    IZymFileIo* io_;
    zym::mp4::IRecordingLog* log_;
    std::string fileName_;
    int64_t fileOffset_ = 0;
    bool closeOnDestroy_ = false;
    bool ownsService_ = false;
    bool openFailed_ = false;
    int descriptor_ = -1;
    uint32_t error_ = Quillet::kVOk;
};
