/*
 * Parses received RTMP bytes in resumable steps: XoInputStream holds the buffer, and its chunk
 * input pulls from it through a reader callback. Each step handles the version byte, then a
 * handshake or set-up block if the version has one, then chunk fields, until a message is ready,
 * the reader runs dry or the stream breaks. Progress is kept in members, so input may stop at any
 * byte and the next call resumes there. Messages of chunk stream 2 are consumed here and mostly
 * become events, while others go to the caller. Once set, the broken mark is never cleared.
 */
#include "net/XoChunkInStream.h"

#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoPool.h"
#include "core/XoTextUtils.h"
#include "net/XoCrypto.h"
#include "net/XoHandshake.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kSetupBlockSize = 40;
// C1 and C2 together. handshakeExpected counts down from this, and its value tells which of the
// two blocks is being read.
constexpr uint32_t kHandshakeBytes = 2 * kXoHandshakeBlockSize;
// First payload block of a message; it grows as bytes arrive.
constexpr uint32_t kInitialPayload = 4096;
// Charged on top of the payload capacity, so that even messages with tiny payloads count towards
// pendingLimit.
constexpr uint32_t kMessageCost = 128; // bookkeeping of a message, counted as pending bytes

} // namespace

// ---- XoChunkChannel ----

XoChunkChannel::XoChunkChannel()
    : next(nullptr), source(nullptr), sourceUser(nullptr), sourceArgument(0), weight(1),
      factor(10000), windowCount(0), notReady(0), closed(0), sourceExhausted(0), lock(true),
      messageOut(), messageIn(nullptr), messageStarted(0), outStreamId(0), outTimestamp(0),
      bytesDone(0), id(0), timestamp(0) {
    // A new channel may start with a chunk of format 1 to 3, whose shorter header leaves fields
    // out; those must then read as zero.
    std::memset(header, 0, sizeof header);
}

XoChunkChannel::~XoChunkChannel() = default;

bool XoChunkChannel::isExhausted() {
    XoMutexGuard guard(lock);
    return sourceExhausted != 0;
}

void XoChunkChannel::clearExhausted() {
    XoMutexGuard guard(lock);
    sourceExhausted = 0;
}

// ---- XoChunkInStream ----

XoChunkInStream::XoChunkInStream()
    : channels(nullptr), current(nullptr), reader(nullptr), readerUser(nullptr),
      parseState(kBasicHeader), basicHeader{0, 0, 0}, fieldRead(0), fieldNeeded(1), chunkSize(128),
      version(0), versionRead(0), c1Tick(0), handshakeExpected(kHandshakeBytes),
      receiveBlock(new uint8_t[kXoHandshakeBlockSize]), eventUser(nullptr), eventCallback(nullptr),
      window(kDefaultWindow), bytesAcknowledged(0), bytesReceived(0), acknowledgementsOn(1),
      broken(0), rejectApplication(0), moreFlag(nullptr), pendingBytes(0),
      pendingLimit(kDefaultPendingLimit), channelCount(0), channelLimit(kDefaultChannelLimit) {}

// Defined here because the decryptor's unique_ptr needs the complete RC4 type, which the header
// only forward-declares. The stream owns its channels, and deleting one releases its partly
// received message.
XoChunkInStream::~XoChunkInStream() {
    while (channels) {
        XoChunkChannel* next = channels->next;
        delete channels;
        channels = next;
    }
}

// Without a callback the event is dropped and the result is false; the callers here ignore the
// result.
bool XoChunkInStream::raise(int event, intptr_t a, intptr_t b) {
    return eventCallback ? eventCallback(eventUser, event, a, b) : false;
}

void XoChunkInStream::reportBroken(const XoString& text) {
    DiagnosticLogger::getLogger()->report(
        ErrorMessage(zym::msgcat::kRtmpInput, zym::msg::kConnectionDropped, text));
    markBroken();
}

// Every received byte passes through here, so decryption and the byte count for acknowledgements
// happen in one place. Returning true with got at 0 means the reader had nothing, which is not an
// error; false means the stream broke.
bool XoChunkInStream::pull(uint8_t* destination, uint32_t count, uint32_t& got) {
    got = 0;
    if (count == 0 || !reader) return true;
    bool more = false;
    uint32_t n = reader(readerUser, destination, count, more);
    if (moreFlag) *moreFlag = more;
    // A count above the request means that the reader wrote past the destination.
    if (n > count) {
        xoReportAssert(__FILE__, __LINE__);
        markBroken();
        return false;
    }
    // Decrypts in place, so the output must be exactly as long as the input for the callers'
    // offsets to hold.
    if (n > 0 && decryptor) {
        uint32_t produced = n;
        if (!decryptor->decrypt(destination, n, destination, produced) || produced != n) {
            xoReportAssert(__FILE__, __LINE__);
            markBroken();
            return false;
        }
    }
    bytesReceived += n;
    got = n;
    return true;
}

// False means either that the reader ran dry or that the stream broke; the broken mark tells them
// apart. After running dry, the two counters keep the position for the next call. A field of 0
// bytes is complete at once, which lets stepChunk pass through states that have nothing to read.
bool XoChunkInStream::readField(uint8_t* destination) {
    while (fieldNeeded > 0) {
        uint32_t got = 0;
        if (!pull(destination + fieldRead, fieldNeeded, got) || got == 0) return false;
        fieldRead += got;
        fieldNeeded -= got;
    }
    return true;
}

// Runs steps until one yields a message or cannot go on. A step returns true when the next one may
// run, even without a message, and false when it needs more bytes or the stream broke. On a stream
// that is already broken, more is left untouched.
XoMessagePtr XoChunkInStream::readMessage(bool& more) {
    XoMessagePtr result(nullptr);
    if (broken) return result;
    more = true;
    // Lets pull pass on the reader's answer. It points at the caller's variable, so it is cleared
    // before returning.
    moreFlag = &more;
    while (!result && !broken) {
        bool complete;
        if (!versionRead)
            complete = stepVersion();
        else if (version == 5 && handshakeExpected > 0)
            complete = stepSetup();
        else if (version >= 3 && handshakeExpected > 0)
            complete = stepHandshake();
        else
            complete = stepChunk(result);
        if (!complete) break;
    }
    moreFlag = nullptr;
    // A step may break the stream after filling result, and such a message is not handed out.
    if (broken) return XoMessagePtr(nullptr);
    return result;
}

bool XoChunkInStream::stepVersion() {
    uint8_t byte = 0;
    uint32_t got = 0;
    if (!pull(&byte, 1, got) || got == 0) return false;
    // The byte is taken as signed: 0xFF becomes -1, passes the upper limit below and is treated
    // like versions 0 to 2, with no handshake and no acknowledgements.
    version = static_cast<int8_t>(byte);
    versionRead = 1;
    if (version > 8) {
        XoString text;
        text.format(u"bad chunk version %d on input stream %p", int(version),
                    static_cast<const void*>(this));
        reportBroken(text);
        return false;
    }
    if (version >= 3) {
        // Versions 4 and 7 go straight to chunks. Zero expected bytes makes readMessage skip the
        // handshake, so the block is no longer needed.
        if (version == 4 || version == 7) {
            handshakeExpected = 0;
            receiveBlock.reset();
        } else if (version == 5) {
            xoReportAssert(__FILE__, __LINE__);
            handshakeExpected = kSetupBlockSize;
        }
        raise(kChunkEventVersion, version);
    } else {
        handshakeExpected = 0;
        receiveBlock.reset();
        raise(kChunkEventVersion, version);
        acknowledgementsOn = 0;
        raise(kChunkEventNoAcks);
    }
    return true;
}

// Collects the 40-byte block across calls, then starts decryption with the 16 bytes at offset 16,
// so what follows the block is decrypted. The events lend pointers into the block and to a local
// variable, valid only until the callback returns.
bool XoChunkInStream::stepSetup() {
    uint8_t* block = receiveBlock.get();
    uint32_t done = kSetupBlockSize - handshakeExpected;
    uint32_t got = 0;
    if (!pull(block + done, handshakeExpected, got)) return false;
    handshakeExpected -= got;
    if (handshakeExpected > 0) return false;
    raise(kChunkEventSetupFlags, reinterpret_cast<intptr_t>(block + 36),
          reinterpret_cast<intptr_t>(block + 37));
    startDecryption(block + 16);
    if (!decryptor) xoReportAssert(__FILE__, __LINE__);
    // Little-endian: bytes 0x10, 0x01, 0, 0 give 272.
    uint32_t skip = uint32_t(block[32]) | (uint32_t(block[33]) << 8) | (uint32_t(block[34]) << 16) |
                    (uint32_t(block[35]) << 24);
    raise(kChunkEventSetup, reinterpret_cast<intptr_t>(block), reinterpret_cast<intptr_t>(&skip));
    std::memset(block, 0, kSetupBlockSize);
    receiveBlock.reset();
    return !broken;
}

// Reads C1 while more than one block is still expected, then C2 into the same memory, so a
// callback that needs C1 later must copy it during its event. If 1000 bytes of C1 come first, 2072
// remain expected; the next call continues at offset 1000 and asks for 536.
bool XoChunkInStream::stepHandshake() {
    uint8_t* block = receiveBlock.get();
    if (!block) {
        xoReportAssert(__FILE__, __LINE__);
        markBroken();
        return false;
    }
    uint32_t got = 0;
    if (handshakeExpected > kXoHandshakeBlockSize) {
        uint32_t done = kHandshakeBytes - handshakeExpected;
        if (!pull(block + done, handshakeExpected - kXoHandshakeBlockSize, got)) return false;
        // c1Tick first holds the start time, taken when the first bytes of C1 arrive, and later
        // the elapsed time.
        if (done == 0 && got > 0) c1Tick = xoTickCount();
        handshakeExpected -= got;
        if (handshakeExpected > kXoHandshakeBlockSize) return false;
        // Unsigned subtraction stays right when the tick counter wraps, and the mask keeps the
        // result non-negative as a signed 32-bit value.
        c1Tick = (xoTickCount() - c1Tick) & 0x7FFFFFFFu;
        raise(kChunkEventC1, reinterpret_cast<intptr_t>(block), c1Tick);
        return !broken;
    }
    uint32_t done = kXoHandshakeBlockSize - handshakeExpected;
    if (!pull(block + done, handshakeExpected, got)) return false;
    handshakeExpected -= got;
    if (handshakeExpected > 0) return false;
    raise(kChunkEventC2, reinterpret_cast<intptr_t>(block));
    receiveBlock.reset();
    // The callback may have broken the stream, for example through startDecryption.
    return !broken;
}

// A linear search, whose length channelLimit bounds.
XoChunkChannel* XoChunkInStream::findChannel(uint32_t id) const {
    for (XoChunkChannel* c = channels; c; c = c->next)
        if (c->id == id) return c;
    return nullptr;
}

// Advances one chunk field per call. Each state reads the field that its predecessor sized through
// fieldNeeded, then sets up the next, so parseState, fieldRead and fieldNeeded must change
// together.
bool XoChunkInStream::stepChunk(XoMessagePtr& result) {
    switch (parseState) {
    case kBasicHeader: {
        // stepPayload clears current at the end of a chunk, so a channel still set here means that
        // the state is inconsistent.
        if (current) {
            xoReportAssert(__FILE__, __LINE__);
            markBroken();
            return false;
        }
        if (!readField(basicHeader)) return false;
        uint8_t code = basicHeader[0] & 0x3f;
        parseState = kExtendedId;
        fieldRead = 0;
        // The low six bits are the chunk stream id itself, unless they are 0 (one more byte
        // follows) or 1 (two more bytes follow).
        fieldNeeded = code == 0 ? 1 : code == 1 ? 2 : 0;
        return true;
    }
    case kExtendedId: {
        if (!readField(basicHeader + 1)) return false;
        uint8_t code = basicHeader[0] & 0x3f;
        // Code 0 with byte 10 gives id 74; code 1 with bytes 10 and 1 gives 64 + 10 + 256 = 330.
        uint32_t id = code == 0   ? 64u + basicHeader[1]
                      : code == 1 ? 64u + basicHeader[1] + 256u * basicHeader[2]
                                  : code;
        XoChunkChannel* channel = findChannel(id);
        if (!channel) {
            if (channelCount >= channelLimit) {
                XoString text;
                text.format(u"too many chunk streams on input stream %p",
                            static_cast<const void*>(this));
                reportBroken(text);
                return false;
            }
            channel = new XoChunkChannel;
            channel->id = id;
            channel->next = channels;
            channels = channel;
            ++channelCount;
        }
        current = channel;
        uint8_t fmt = basicHeader[0] >> 6;
        // Format 0 carries an absolute timestamp, the others a delta. Clearing the sum lets
        // startMessage add the field in both cases.
        if (fmt == 0) channel->timestamp = 0;
        parseState = kMessageHeader;
        fieldRead = 0;
        // A shorter header overwrites only the front of the stored one: format 2 replaces the
        // timestamp field and keeps length, type and stream id from before, and format 3 keeps
        // everything.
        fieldNeeded = XoChunkChannel::kMessageHeaderLength[fmt];
        return true;
    }
    case kMessageHeader:
        if (!readField(current->header)) return false;
        parseState = kExtendedTimestamp;
        fieldRead = 0;
        // The test uses the stored field, so a format 3 chunk also carries the 4 extra bytes when
        // the last header on its channel had 0xFFFFFF.
        fieldNeeded = current->headerTimestampField() == 0xFFFFFF ? 4 : 0;
        return true;
    case kExtendedTimestamp: {
        if (!readField(current->header + 11)) return false;
        if (!current->messageIn) {
            // No message in progress means that this chunk begins one; otherwise it continues the
            // channel's message, whose declared length may not change.
            if (!startMessage()) return false;
        } else if (current->headerLength() != current->messageIn->getSize()) {
            // A new length in the middle of a message.
            markBroken();
            return false;
        }
        uint32_t size = current->messageIn->getSize();
        // Keeps the unsigned subtraction below from wrapping.
        if (current->bytesDone > size) {
            markBroken();
            return false;
        }
        parseState = kPayload;
        fieldRead = 0;
        // A 300-byte message at chunk size 128 comes as 128, 128 and 44 bytes. The size is looked
        // up for each chunk, so a change also applies to messages already in progress.
        fieldNeeded = std::min(size - current->bytesDone, chunkSize);
        return true;
    }
    case kPayload:
        return stepPayload(result);
    default:
        xoReportAssert(__FILE__, __LINE__);
        markBroken();
        return false;
    }
}

// Creates the channel's message from its stored header. Only the first payload block is allocated,
// whatever length is declared; growPayload adds the rest as data arrives.
bool XoChunkInStream::startMessage() {
    XoChunkChannel* channel = current;
    uint32_t length = channel->headerLength();
    if (length > kMaxMessageLength) {
        markBroken();
        return false;
    }
    uint32_t initial = std::min(length, kInitialPayload);
    XoMessage* message = nullptr;
    try {
        XoPool<XoMessage>* pool = XoMessage::getMessagePool();
        message = pool ? pool->newMessage(initial) : new XoMessage(initial, nullptr);
    } catch (const std::bad_alloc&) {
        message = nullptr;
    }
    if (!message) {
        markBroken();
        return false;
    }
    channel->messageIn = message;
    // pendingBytes holds capacity plus kMessageCost for each message in progress. growPayload and
    // dropMessageIn must keep to the same formula, or the total drifts.
    uint32_t cost = message->getPayloadCapacity() + kMessageCost;
    pendingBytes += cost;
    if (pendingBytes > pendingLimit) {
        XoString text;
        text.format(u"too much partly received data on input stream %p",
                    static_cast<const void*>(this));
        reportBroken(text);
        return false;
    }
    channel->messageStarted = 1;
    uint32_t field = channel->headerTimestampField();
    // Format 0 with 1000 gives 1000, a following message with delta 40 gives 1040, and one after
    // it in format 3 reuses the stored 40 and gives 1080.
    channel->timestamp += field == 0xFFFFFF ? channel->headerExtendedTimestamp() : field;
    channel->bytesDone = 0;
    message->getHeader()[0] = channel->headerType();
    message->moveFilterBit();
    message->setTimestamp(channel->timestamp);
    message->setStreamId(channel->headerStreamId() & 0xFFFFFF);
    message->setSize(length, false);
    // The size is the declared length, while the payload length counts the bytes received so far
    // and advances with each finished chunk.
    message->getPayload()->setLength(0);
    return true;
}

// Doubles the capacity, or goes to need if that is more, but aims no higher than the declared
// size: capacity 4096 with a 10000-byte message aims at 8192. Doubling keeps the number of
// reallocations small for long messages.
bool XoChunkInStream::growPayload(XoMessage* message, uint32_t need) {
    uint32_t capacity = message->getPayloadCapacity();
    uint32_t size = message->getSize();
    uint64_t target = std::max<uint64_t>(need, uint64_t(capacity) * 2);
    if (target > size) target = size;
    uint32_t grown = XoMessage::roundCapacity(static_cast<uint32_t>(target));
    // Without new room the payload loop would ask the reader for 0 bytes and never get further.
    if (grown <= capacity) {
        xoReportAssert(__FILE__, __LINE__);
        markBroken();
        return false;
    }
    // Checked before resizing, so the memory is not taken when it would exceed the limit; the
    // 64-bit sum cannot wrap.
    if (uint64_t(pendingBytes) + (grown - capacity) > pendingLimit) {
        XoString text;
        text.format(u"too much partly received data on input stream %p",
                    static_cast<const void*>(this));
        reportBroken(text);
        return false;
    }
    if (!message->resize(static_cast<uint32_t>(target))) {
        markBroken();
        return false;
    }
    // Charges the capacity really obtained, which is what dropMessageIn gives back.
    pendingBytes += message->getPayloadCapacity() - capacity;
    return true;
}

// Returns the message's charge and releases the channel's reference. A caller that still wants the
// message must take its own reference first.
void XoChunkInStream::dropMessageIn(XoChunkChannel* channel) {
    if (!channel->messageIn) return;
    uint32_t cost = channel->messageIn->getPayloadCapacity() + kMessageCost;
    pendingBytes = pendingBytes > cost ? pendingBytes - cost : 0;
    channel->messageIn = nullptr;
}

// Reads the rest of the current chunk's payload, then closes the chunk. Only when the whole
// message is there does it go to handleControl or to the caller. An empty message skips the loop
// and completes at once.
bool XoChunkInStream::stepPayload(XoMessagePtr& result) {
    XoChunkChannel* channel = current;
    XoMessage* message = channel->messageIn.get();
    while (fieldNeeded > 0) {
        // bytesDone covers finished chunks and fieldRead the current one, so after an interruption
        // the write position is still right.
        uint32_t offset = channel->bytesDone + fieldRead;
        if (offset >= message->getPayloadCapacity() && !growPayload(message, offset + 1))
            return false;
        uint32_t room = message->getPayloadCapacity() - offset;
        uint32_t got = 0;
        if (!pull(message->getPayloadData() + offset, std::min(fieldNeeded, room), got) || got == 0)
            return false;
        fieldRead += got;
        fieldNeeded -= got;
    }
    channel->bytesDone += fieldRead;
    message->getPayload()->setLength(channel->bytesDone);
    // The chunk is over even if its message is not: the next chunk may belong to another channel,
    // so the parser goes back to the basic header before anything else is decided.
    current = nullptr;
    parseState = kBasicHeader;
    fieldRead = 0;
    fieldNeeded = 1;
    std::memset(basicHeader, 0, sizeof basicHeader);
    if (channel->bytesDone != message->getSize()) return true;

    XoMessagePtr done(channel->messageIn);
    dropMessageIn(channel);
    if (channel->id == 2) return handleControl(done.get(), result);
    // Applies to completed messages outside chunk stream 2; control messages are still handled.
    if (rejectApplication) {
        markBroken();
        return false;
    }
    result = std::move(done);
    return true;
}

// Reports the message header as hex and breaks the stream; the body is not logged.
void XoChunkInStream::badControl(XoMessage* message) {
    XoString dump = xoHexDump(message->getHeader(), zym::Message::kHeaderSize);
    XoString text;
    text.format(u"bad protocol message on input stream %p: %S", static_cast<const void*>(this),
                dump.c_str());
    reportBroken(text);
}

// Handles a complete message of chunk stream 2. The result stays empty except for type 2, which
// hands out the message it aborts. Events lend the message only for the duration of the callback.
bool XoChunkInStream::handleControl(XoMessage* message, XoMessagePtr& result) {
    const uint8_t* body = message->getPayloadData();
    uint32_t size = message->getSize();
    uint8_t type = message->getType();
    // Indexed by message type, so the range test must come first. Type 6 with 4 bytes is refused
    // because it needs 5. The bodies are read below without further checks, except for the ping
    // events.
    static constexpr uint32_t kMinimumSize[8] = {0, 4, 4, 4, 2, 4, 5, 0};
    if (type < 1 || type > 7 || size < kMinimumSize[type]) {
        badControl(message);
        return false;
    }
    switch (type) {
    case 1: {
        uint32_t value = zym::Message::read32(body);
        if (value == 0 || value > 0x7FFFFFFF) {
            XoString text;
            text.format(u"bad chunk size %u on input stream %p", value,
                        static_cast<const void*>(this));
            reportBroken(text);
            return false;
        }
        chunkSize = value;
        break;
    }
    case 2: {
        XoChunkChannel* channel = findChannel(zym::Message::read32(body));
        // An unknown channel, or one with nothing in progress, is ignored. Otherwise the partial
        // message goes to the caller with its abort mark set, and the channel's next chunk starts
        // a new message.
        if (channel && channel->messageIn) {
            channel->messageIn->getPayload()->setAbortMark(1);
            result = channel->messageIn;
            dropMessageIn(channel);
        }
        break;
    }
    case 3:
        raise(kChunkEventAck, reinterpret_cast<intptr_t>(message));
        break;
    case 4: {
        uint32_t event = (uint32_t(body[0]) << 8) | body[1];
        // Ping request and response carry a 4-byte timestamp after the 2-byte event type.
        if ((event == 6 || event == 7) && size < 6) {
            badControl(message);
            return false;
        }
        raise(kChunkEventUserControl, reinterpret_cast<intptr_t>(message));
        break;
    }
    case 5:
        window = zym::Message::read32(body);
        raise(kChunkEventWindowSize, static_cast<intptr_t>(window));
        // Uses half the new window as the threshold: for a window of 5000, an acknowledgement is
        // due once more than 2500 bytes are outstanding.
        sendAckIfDue(1);
        break;
    case 6:
        raise(kChunkEventPeerBandwidth, reinterpret_cast<intptr_t>(message));
        break;
    case 7:
        raise(kChunkEventType7, reinterpret_cast<intptr_t>(message));
        break;
    }
    return !broken;
}

void XoChunkInStream::sendAckIfDue(int shift) {
    // Shifting a 32-bit value by 32 or more is undefined, hence the range test.
    if (!acknowledgementsOn || shift < 0 || shift > 31) return;
    if (bytesReceived - bytesAcknowledged <= (window >> shift)) return;
    // Restarts the counter from the unacknowledged count well before 32 bits run out. With the
    // default window this happens once bytesReceived exceeds 4001531839. The sum is 64-bit so that
    // it cannot wrap itself.
    if (uint64_t(bytesReceived) + uint64_t(window) * 10 > 0xEFFFFFFFu) {
        uint32_t difference = bytesReceived - bytesAcknowledged;
        bytesReceived = difference;
        bytesAcknowledged = difference;
    }
    bytesAcknowledged = bytesReceived;
    XoMessagePtr ack(nullptr);
    try {
        ack = new XoMessage(4, nullptr);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (!ack->appendU32(bytesReceived)) return;
    raise(kChunkEventSendAck, reinterpret_cast<intptr_t>(ack.get()));
}

// Accepts one key per stream; a second one is reported and ignored, so the running cipher keeps
// its keystream position.
void XoChunkInStream::startDecryption(const uint8_t* key) {
    if (!key || decryptor) {
        xoReportAssert(__FILE__, __LINE__);
        return;
    }
    decryptor.reset(new RC4(key, 16, false));
    if (!decryptor->isReady()) {
        markBroken();
        return;
    }
    // RC4 is stateful, so decrypting a throwaway block moves the keystream forward before the
    // first real byte is decrypted.
    uint8_t scratch[kXoHandshakeBlockSize] = {};
    uint32_t produced = sizeof scratch;
    if (!decryptor->decrypt(scratch, sizeof scratch, scratch, produced)) markBroken();
}

// Returns each message in progress at most once, since the mark is set only when a message starts;
// its payload may still be incomplete. The cursor also becomes null after a hit on the last
// channel, and the next call then starts at the head again. Because the marks are cleared,
// repeated calls still end with an empty pointer.
XoMessagePtr XoChunkInStream::nextCompletedMessage(XoChunkChannel*& cursor) {
    XoChunkChannel* c = cursor ? cursor : channels;
    for (; c; c = c->next) {
        if (c->id != 2 && c->messageIn && c->messageStarted) {
            c->messageStarted = 0;
            cursor = c->next;
            return c->messageIn;
        }
    }
    cursor = nullptr;
    return XoMessagePtr(nullptr);
}

// ---- XoInputStream ----

XoInputStream::XoInputStream() : buffer(), message(nullptr), chunkInput() {
    // The chunk input keeps this address, so the object has to stay where it is; copying is
    // deleted.
    chunkInput.setReader(&XoInputStream::readBuffer, this);
}

XoInputStream::~XoInputStream() = default;

void XoInputStream::setBuffer(const uint8_t* bytes, uint32_t length) {
    // The cast is needed for XoMemory's parameter type. Decryption works on the destination of
    // pull, not on these bytes.
    XoMemoryPtr block(new XoMemory(const_cast<uint8_t*>(bytes), length, nullptr));
    buffer.assign(block, 0, length);
}

uint32_t XoInputStream::readBuffer(void* user, uint8_t* destination, uint32_t count, bool& more) {
    XoBuffer& buffer = static_cast<XoInputStream*>(user)->buffer;
    uint32_t n = buffer.read(destination, 0, count);
    // Taken after the read, so it tells what is left.
    more = buffer.size() > 0;
    return n;
}

bool XoInputStream::readMessage(bool& more, bool& broken) {
    // The chunk input leaves more alone when it is already broken, so it needs a value first.
    more = false;
    XoMessagePtr next = chunkInput.readMessage(more);
    broken = chunkInput.isBroken();
    // Without a new message the previous one stays current.
    if (!next) return false;
    message = std::move(next);
    return !broken;
}

XoMessagePtr XoInputStream::takeMessage() {
    XoMessagePtr taken(std::move(message));
    // Makes sure that getMessage yields an empty pointer until the next message arrives.
    message = nullptr;
    return taken;
}
