#pragma once
// Builders of FLV and AMF0 bytes for the checker's tests.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// AMF0 values, written by hand so that tests control every byte.
class Amf0 {
public:
    Amf0& str(const std::string& text) {
        out.push_back(2);
        u16(static_cast<uint16_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
        return *this;
    }
    Amf0& num(double value) {
        out.push_back(0);
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        return *this;
    }
    Amf0& boolean(bool value) {
        out.push_back(1);
        out.push_back(value ? 1 : 0);
        return *this;
    }
    Amf0& ecma(uint32_t count) {
        out.push_back(8);
        for (int i = 3; i >= 0; --i)
            out.push_back(static_cast<uint8_t>(count >> (8 * i)));
        return *this;
    }
    Amf0& object() {
        out.push_back(3);
        return *this;
    }
    // A property name inside an object or ECMA array.
    Amf0& key(const std::string& name) {
        u16(static_cast<uint16_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        return *this;
    }
    Amf0& end() {
        out.insert(out.end(), {0, 0, 9});
        return *this;
    }
    Bytes bytes() const { return out; }

private:
    void u16(uint16_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    Bytes out;
};

// onMetaData as an ECMA array with the given duration and canSeekToEnd.
inline Bytes metadataBody(double duration, bool canSeekToEnd) {
    return Amf0()
        .str("onMetaData")
        .ecma(2)
        .key("duration")
        .num(duration)
        .key("canSeekToEnd")
        .boolean(canSeekToEnd)
        .end()
        .bytes();
}

// An FLV file: header, first back pointer, tags each with its back pointer.
class FlvBuilder {
public:
    explicit FlvBuilder(uint8_t flags = 0x05, uint32_t dataOffset = 9) {
        out = {'F', 'L', 'V', 1, flags};
        u32(dataOffset);
        while (out.size() < dataOffset)
            out.push_back(0);
        u32(0);
    }
    // A tag; backDelta is added to the correct back pointer.
    FlvBuilder& tag(uint8_t type, uint32_t timestamp, const Bytes& data, int64_t backDelta = 0) {
        const auto size = static_cast<uint32_t>(data.size());
        out.push_back(type);
        u24(size);
        u24(timestamp & 0xFFFFFF);
        out.push_back(static_cast<uint8_t>(timestamp >> 24));
        u24(0);
        out.insert(out.end(), data.begin(), data.end());
        u32(static_cast<uint32_t>(int64_t(size) + 11 + backDelta));
        return *this;
    }
    FlvBuilder& audio(uint32_t timestamp, size_t size = 8) {
        return tag(8, timestamp, Bytes(size, 0xAF));
    }
    FlvBuilder& video(uint32_t timestamp, size_t size = 16) {
        return tag(9, timestamp, Bytes(size, 0x17));
    }
    // An AVC end-of-sequence tag as ffmpeg ends a stream with it.
    FlvBuilder& endOfSequence(uint32_t timestamp) {
        return tag(9, timestamp, {0x17, 0x02, 0, 0, 0});
    }
    FlvBuilder& metadata(double duration, bool canSeekToEnd = true) {
        return tag(18, 0, metadataBody(duration, canSeekToEnd));
    }
    FlvBuilder& raw(std::initializer_list<uint8_t> bytes) {
        out.insert(out.end(), bytes);
        return *this;
    }
    // A tag header whose data size runs past what follows.
    FlvBuilder& headerOnly(uint8_t type, uint32_t timestamp, uint32_t dataSize) {
        out.push_back(type);
        u24(dataSize);
        u24(timestamp & 0xFFFFFF);
        out.push_back(static_cast<uint8_t>(timestamp >> 24));
        u24(0);
        return *this;
    }
    Bytes bytes() const { return out; }
    size_t size() const { return out.size(); }

private:
    void u24(uint32_t v) {
        out.push_back(static_cast<uint8_t>(v >> 16));
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        out.push_back(static_cast<uint8_t>(v >> 24));
        u24(v & 0xFFFFFF);
    }
    Bytes out;
};
