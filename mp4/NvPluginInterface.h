#pragma once
// The interface of the media file module as a host loads it: the one exported creation
// function and the abstract classes that cross the boundary. Host and module call each
// other only through these virtual slots, in the order declared here.
#include "mp4/IZymFileIo.h"
#include "mp4/Mp4StreamInterfaces.h"

#include <cstdint>

using zym::mp4::IAllContextHolder;
using zym::mp4::IContextHolder;
using zym::mp4::ISegmentHolder;
using zym::mp4::SegmentRange;

// A stream context as the host sees it: opaque, returned by openStream and passed back.
using NvStreamHandle = void*;

// The host's services to the module.
class INvServerContext {
public:
    INvServerContext() = default;
    INvServerContext(const INvServerContext&) = default;
    INvServerContext& operator=(const INvServerContext&) = default;
    virtual ~INvServerContext() = default;
    // Not called by the module.
    virtual void unused1() = 0;
    // Copies the value of key, NUL-terminated, into the size-byte block. 0: copied;
    // n > 0: the value needs n bytes; negative: no such key.
    virtual int getConfig(const char* key, char* buffer, uint32_t size) = 0;
    virtual void log(const char* text, int level, int category) = 0;
    virtual IZymFileIo* getFileIo() = 0;
};

// The module's stream operations. No exception leaves any slot.
class INvStreamAdaptor {
public:
    INvStreamAdaptor() = default;
    INvStreamAdaptor(const INvStreamAdaptor&) = default;
    INvStreamAdaptor& operator=(const INvStreamAdaptor&) = default;
    virtual ~INvStreamAdaptor() = default;
    virtual uint32_t getVersion() = 0;
    // mode: bit 0 record, bit 1 append. 0 stores the context in *out; otherwise the
    // error code and *out is left alone.
    virtual int openStream(const char* path, uint32_t mode, uint32_t unused,
                           NvStreamHandle* out) = 0;
    virtual void reserved(uint32_t, uint32_t) = 0;
    virtual void closeStream(NvStreamHandle ctx) = 0;
    virtual bool deleteFile(NvStreamHandle ctx) = 0;
    virtual uint32_t getMemoryUsage(NvStreamHandle ctx) = 0;
    virtual uint32_t getDuration(NvStreamHandle ctx) = 0;
    virtual uint64_t getFileSize(NvStreamHandle ctx) = 0;
    virtual uint64_t getMessageCount(NvStreamHandle ctx) = 0;
    virtual uint8_t getContentFlags(NvStreamHandle ctx) = 0;
    virtual bool findSegmentByIndex(NvStreamHandle ctx, uint64_t index, SegmentRange* range) = 0;
    virtual bool findSegmentByTime(NvStreamHandle ctx, uint32_t time, SegmentRange* range) = 0;
    virtual bool readSegment(NvStreamHandle ctx, const SegmentRange* range,
                             ISegmentHolder* holder) = 0;
    virtual void releaseTablePage(NvStreamHandle ctx, uint32_t page) = 0;
    virtual bool writeMessage(NvStreamHandle ctx, uint8_t type, const uint8_t* data,
                              uint32_t length, uint32_t timestamp) = 0;
    virtual bool getRecordedRange(NvStreamHandle ctx, SegmentRange* range) = 0;
    virtual uint32_t getAggregateMessageType() = 0;
    // kind 1 modification time, 2 duration, 3 file size, 4 onMetaData payload; *length is
    // the buffer's size on entry.
    virtual bool getAttribute(NvStreamHandle ctx, uint32_t kind, void* buffer,
                              uint32_t* length) = 0;
    virtual bool getContexts(NvStreamHandle ctx, uint32_t kind, int64_t position,
                             IContextHolder* holder) = 0;
    virtual bool getAllContexts(NvStreamHandle ctx, IAllContextHolder* holder) = 0;
};

// Declared for hosts; the module neither implements nor calls these.
class INvStreamContext {
public:
    INvStreamContext() = default;
    INvStreamContext(const INvStreamContext&) = default;
    INvStreamContext& operator=(const INvStreamContext&) = default;
    virtual ~INvStreamContext() = default;
    virtual void slot1() = 0;
    virtual void slot2() = 0;
    virtual void slot3() = 0;
    virtual void slot4() = 0;
};

class INvCodecAdaptor {
public:
    INvCodecAdaptor() = default;
    INvCodecAdaptor(const INvCodecAdaptor&) = default;
    INvCodecAdaptor& operator=(const INvCodecAdaptor&) = default;
    virtual ~INvCodecAdaptor() = default;
    virtual void slot1() = 0;
    virtual void slot2() = 0;
    virtual void slot3() = 0;
};

class INvFlowContext {
public:
    INvFlowContext() = default;
    INvFlowContext(const INvFlowContext&) = default;
    INvFlowContext& operator=(const INvFlowContext&) = default;
    virtual void slot0() = 0;

protected:
    ~INvFlowContext() = default;
};

class IZymServerContext {
public:
    IZymServerContext() = default;
    IZymServerContext(const IZymServerContext&) = default;
    IZymServerContext& operator=(const IZymServerContext&) = default;
    virtual void slot0() = 0;
    virtual void slot1() = 0;
    virtual void slot2() = 0;
    virtual ~IZymServerContext() = default;
};

// A tagged value; texts and buffers are not copied, only their pointers.
struct ZymVariant {
    enum Tag : int32_t {
        kU8 = 0,
        kU16 = 1,
        kU32 = 2,
        kI8 = 3,
        kI16 = 4,
        kI32 = 5,
        kI64 = 6,
        kFloat = 7,
        kDouble = 8,
        kString = 9,
        kBuffer = 10,
    };
    int32_t tag = kU8;
    union {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        float f;
        double d;
        const char* text;
        struct {
            const uint8_t* data;
            uint32_t length;
        } buffer;
    } value{};

    void setU8(uint8_t v) noexcept { tag = kU8, value.u8 = v; }
    void setU16(uint16_t v) noexcept { tag = kU16, value.u16 = v; }
    void setU32(uint32_t v) noexcept { tag = kU32, value.u32 = v; }
    void setI8(int8_t v) noexcept { tag = kI8, value.i8 = v; }
    void setI16(int16_t v) noexcept { tag = kI16, value.i16 = v; }
    void setI32(int32_t v) noexcept { tag = kI32, value.i32 = v; }
    void setI64(int64_t v) noexcept { tag = kI64, value.i64 = v; }
    void setFloat(float v) noexcept { tag = kFloat, value.f = v; }
    void setDouble(double v) noexcept { tag = kDouble, value.d = v; }
    void setString(const char* v) noexcept { tag = kString, value.text = v; }
    void setBuffer(const uint8_t* data, uint32_t length) noexcept {
        tag = kBuffer;
        value.buffer = {data, length};
    }
};

// The module's entry point: stores a new adaptor in *out and answers true; false and null
// in *out for a null server context or when the adaptor cannot be made.
extern "C" bool INvCreateAdaptor(INvServerContext* server, INvStreamAdaptor** out);
using NvCreateAdaptorFunction = bool (*)(INvServerContext*, INvStreamAdaptor**);

// The interface version that getVersion answers, and the message type of aggregates.
inline constexpr uint32_t kNvAdaptorVersion = 256;
inline constexpr uint32_t kNvAggregateMessageType = 22;
