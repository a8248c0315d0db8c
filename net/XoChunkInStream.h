#pragma once
#include "core/Message.h"
#include "core/XoBuffer.h"
#include "core/XoMessage.h"
#include "core/XoThreadOnlyMutex.h"

#include <cstdint>
#include <memory>

class RC4;

// Events of an RTMP connection's chunk streams, raised as (user, event, a, b) to the
// owner. The input side raises 1-3, 5-11, 13 and 15, the output side 12 and 14.
enum XoChunkEvent : int {
    kChunkEventSendAck = 1,       // a: XoMessage* with the 4-byte count to acknowledge
    kChunkEventAck = 2,           // a: XoMessage*, the peer's Acknowledgement
    kChunkEventNoAcks = 3,        // version 0-2 or negative: no acknowledgements
    kChunkEventUserControl = 5,   // a: XoMessage*, a User Control message
    kChunkEventVersion = 6,       // a: the version byte (signed)
    kChunkEventC1 = 7,            // a: const uint8_t* C1, b: milliseconds C1 took
    kChunkEventC2 = 8,            // a: const uint8_t* C2
    kChunkEventPeerBandwidth = 9, // a: XoMessage*, Set Peer Bandwidth
    kChunkEventWindowSize = 10,   // a: the peer's Window Acknowledgement Size
    kChunkEventType7 = 11,        // a: XoMessage* of type 7
    kChunkEventInputKey = 12,     // a: const uint8_t* 32-byte key for input decryption
    kChunkEventSetup = 13,        // a: const uint8_t* set-up block, b: const uint32_t* skip
    kChunkEventEncryptionDropped = 14,
    kChunkEventSetupFlags = 15, // a: const uint8_t* scheme flags, b: const uint8_t* version
};

// The owner's event callback; a and b carry integers or pointers as listed above.
using XoChunkEventFn = bool (*)(void* user, int event, intptr_t a, intptr_t b);

// Hands a channel its next message: an empty pointer when there is none, else the
// message with its message stream id and timestamp.
using XoChunkSourceFn = void (*)(zym::MessagePtr& message, void* user, int32_t argument,
                                 uint32_t& streamId, uint32_t& timestamp);

// One chunk stream of an RTMP connection. The input and output sides keep separate lists
// of them; input records use the message-in fields, output records the source and
// scheduling fields.
class XoChunkChannel {
public:
    static constexpr int kHeaderSize = 15; // fmt-0 message header + extended timestamp
    // Message header bytes after the basic header, by chunk format (0 to 3).
    static constexpr uint32_t kMessageHeaderLength[4] = {11, 7, 3, 0};

    XoChunkChannel();
    XoChunkChannel(const XoChunkChannel&) = delete;
    XoChunkChannel& operator=(const XoChunkChannel&) = delete;
    ~XoChunkChannel();

    void setSource(XoChunkSourceFn callback, void* user) {
        source = callback;
        sourceUser = user;
    }
    // The source-exhausted mark, under the channel's lock.
    bool isExhausted();
    void clearExhausted();

    uint32_t getId() const noexcept { return id; }
    int32_t getWeight() const noexcept { return weight; }

    // Fields of the stored header (laid out as on the wire).
    uint32_t headerTimestampField() const noexcept { return zym::Message::read24(header); }
    uint32_t headerLength() const noexcept { return zym::Message::read24(header + 3); }
    uint8_t headerType() const noexcept { return header[6]; }
    uint32_t headerStreamId() const noexcept {
        return uint32_t(header[7]) | (uint32_t(header[8]) << 8) | (uint32_t(header[9]) << 16) |
               (uint32_t(header[10]) << 24);
    }
    uint32_t headerExtendedTimestamp() const noexcept {
        return (uint32_t(header[11]) << 24) | (uint32_t(header[12]) << 16) |
               (uint32_t(header[13]) << 8) | header[14];
    }

    XoChunkChannel* next;
    XoChunkSourceFn source;
    void* sourceUser;
    int32_t sourceArgument;
    int32_t weight;
    int32_t factor;
    int32_t windowCount;
    uint8_t notReady;
    uint8_t closed;
    uint8_t sourceExhausted;
    XoThreadOnlyMutex lock;
    zym::MessagePtr messageOut;
    XoMessagePtr messageIn;
    uint8_t messageStarted;
    uint32_t outStreamId;
    uint32_t outTimestamp;
    uint32_t bytesDone;
    uint32_t id;
    uint32_t timestamp;
    uint8_t header[kHeaderSize];
};

// Turns the bytes received on one RTMP connection into messages: reads the handshake,
// then parses chunks, reassembling interleaved messages per chunk stream id and handling
// the protocol control messages of chunk stream 2. Used by one thread at a time.
//
// Hostile input is bounded: payload memory grows as bytes arrive (never reserved from a
// declared length), the payload memory of partly received messages is capped per
// connection, and so is the number of chunk streams.
class XoChunkInStream {
public:
    // Copies up to count bytes to destination; returns the count copied and sets more to
    // whether it still holds bytes.
    using ReaderFn = uint32_t (*)(void* user, uint8_t* destination, uint32_t count, bool& more);

    static constexpr uint32_t kMaxMessageLength = 0xA00000;
    static constexpr uint32_t kDefaultPendingLimit = 0x1000000;
    static constexpr uint32_t kDefaultChannelLimit = 1024;
    static constexpr uint32_t kDefaultWindow = 2500000;

    XoChunkInStream();
    XoChunkInStream(const XoChunkInStream&) = delete;
    XoChunkInStream& operator=(const XoChunkInStream&) = delete;
    ~XoChunkInStream();

    void setReader(ReaderFn callback, void* user) {
        reader = callback;
        readerUser = user;
    }
    void setEventCallback(XoChunkEventFn callback, void* user) {
        eventCallback = callback;
        eventUser = user;
    }

    // The next complete message, or an empty pointer when the reader ran dry first or the
    // stream is broken. more is set from the reader: whether it still holds bytes.
    XoMessagePtr readMessage(bool& more);

    // Raises event 1 with a new Acknowledgement body when more than (window >> shift)
    // bytes arrived since the last one.
    void sendAckIfDue(int shift);

    // Starts input decryption with the first 16 bytes of key, the keystream advanced by
    // 1536 bytes.
    void startDecryption(const uint8_t* key);

    // The message in progress of the next channel (from cursor; the head when null) other
    // than chunk stream 2 whose message-started mark is set; clears the mark.
    XoMessagePtr nextCompletedMessage(XoChunkChannel*& cursor);

    bool isBroken() const noexcept { return broken != 0; }
    void setRejectApplication(bool on) noexcept { rejectApplication = on ? 1 : 0; }
    bool getRejectApplication() const noexcept { return rejectApplication != 0; }

    // Limits per connection: payload bytes held by partly received messages, and chunk
    // streams. Exceeding either breaks the stream.
    void setPendingLimit(uint32_t bytes) noexcept { pendingLimit = bytes; }
    void setChannelLimit(uint32_t count) noexcept { channelLimit = count; }
    uint32_t getPendingBytes() const noexcept { return pendingBytes; }
    uint32_t getChannelCount() const noexcept { return channelCount; }

    int8_t getVersion() const noexcept { return version; }
    uint32_t getChunkSize() const noexcept { return chunkSize; }
    uint32_t getWindow() const noexcept { return window; }
    uint32_t getBytesReceived() const noexcept { return bytesReceived; }
    bool getAcknowledgementsOn() const noexcept { return acknowledgementsOn != 0; }

private:
    enum ParseState : uint32_t {
        kBasicHeader = 1,
        kExtendedId = 2,
        kMessageHeader = 3,
        kExtendedTimestamp = 4,
        kPayload = 5
    };

    bool raise(int event, intptr_t a = 0, intptr_t b = 0);
    void markBroken() noexcept { broken = 1; }
    void reportBroken(const XoString& text);

    // Pulls up to count bytes from the reader (decrypted); false when the stream broke.
    bool pull(uint8_t* destination, uint32_t count, uint32_t& got);
    // Reads the rest of the field of fieldNeeded bytes into destination + fieldRead;
    // true when it is complete.
    bool readField(uint8_t* destination);

    bool stepVersion();
    bool stepSetup();
    bool stepHandshake();
    bool stepChunk(XoMessagePtr& result);
    bool stepPayload(XoMessagePtr& result);
    bool startMessage();
    bool growPayload(XoMessage* message, uint32_t need);
    void dropMessageIn(XoChunkChannel* channel);
    XoChunkChannel* findChannel(uint32_t id) const;
    bool handleControl(XoMessage* message, XoMessagePtr& result);
    void badControl(XoMessage* message);

    XoChunkChannel* channels;
    XoChunkChannel* current;
    ReaderFn reader;
    void* readerUser;
    uint32_t parseState;
    uint8_t basicHeader[3];
    uint32_t fieldRead;
    uint32_t fieldNeeded;
    uint32_t chunkSize;
    int8_t version;
    uint8_t versionRead;
    uint32_t c1Tick;
    uint32_t handshakeExpected;
    std::unique_ptr<uint8_t[]> receiveBlock;
    void* eventUser;
    XoChunkEventFn eventCallback;
    uint32_t window;
    uint32_t bytesAcknowledged;
    uint32_t bytesReceived;
    uint8_t acknowledgementsOn;
    uint8_t broken;
    std::unique_ptr<RC4> decryptor;
    uint8_t rejectApplication;
    bool* moreFlag;

    uint32_t pendingBytes;
    uint32_t pendingLimit;
    uint32_t channelCount;
    uint32_t channelLimit;
};

// A connection's input: a buffer of received bytes not yet parsed, the last message
// obtained and the chunk input reading from the buffer.
class XoInputStream {
public:
    XoInputStream();
    XoInputStream(const XoInputStream&) = delete;
    XoInputStream& operator=(const XoInputStream&) = delete;
    virtual ~XoInputStream();

    // Points the buffer at a batch of received bytes (a window of the block).
    void setBuffer(const XoMemoryPtr& block, uint32_t start, uint32_t end) {
        buffer.assign(block, start, end);
    }
    // Points the buffer at bytes the caller keeps alive until they are consumed.
    void setBuffer(const uint8_t* bytes, uint32_t length);
    XoBuffer& getBuffer() noexcept { return buffer; }

    // Runs the chunk input; true when a message came and the stream is not broken (the
    // message is then the current one).
    bool readMessage(bool& more, bool& broken);
    // The current message, replaced by a new empty one.
    XoMessagePtr takeMessage();
    const XoMessagePtr& getMessage() const noexcept { return message; }

    XoChunkInStream& getChunkInput() noexcept { return chunkInput; }

private:
    static uint32_t readBuffer(void* user, uint8_t* destination, uint32_t count, bool& more);

    XoBuffer buffer;
    XoMessagePtr message;
    XoChunkInStream chunkInput;
};
