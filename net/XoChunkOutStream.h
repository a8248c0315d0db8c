#pragma once
#include "core/XoMessage.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "net/XoChunkInStream.h"

#include <cstdint>
#include <deque>
#include <memory>

class DiffieHellman;
class RC4;

// The sending half of an RTMP connection and the keeper of the server side of the
// handshake. Producers attach chunk channels whose sources hand out messages; each
// writeNext call writes at most one chunk (or one handshake step) through the writer.
// Channels are chosen by a weighted scheduler over the last 100 chunks, protocol control
// messages first; chunk headers are compressed against the previous header of the same
// chunk stream; the peer's window is obeyed; output is encrypted after an encrypted
// handshake. Every public operation takes the stream's lock.
class XoChunkOutStream {
public:
    // Takes up to length bytes; returns the count taken. object is the message of a
    // payload piece (the writer may keep a reference instead of copying) or the block of
    // an encrypted piece.
    using WriterFn = uint32_t (*)(void* user, const uint8_t* data, uint32_t length,
                                  XoObject* object, uint32_t flags);

    // Writer flags.
    static constexpr uint32_t kWriteOwnBlock = 0x02; // the stream's own bytes: may be changed
    static constexpr uint32_t kWriteHeader = 0x04;
    static constexpr uint32_t kWriteAll = 0x80; // the writer must take every byte

    // Scheme flags given at construction.
    static constexpr uint8_t kSchemeOne = 0x02;
    static constexpr uint8_t kSchemeTwo = 0x04;
    static constexpr uint8_t kSchemeTwoUpgrade = 0x08; // scheme 2, and version 8 allowed

    static constexpr int kControlWeight = 1000;
    static constexpr uint32_t kDefaultWindow = 2500000;
    static constexpr uint32_t kMaxChannelId = 65599;
    // Queued low-priority control messages (ping answers) beyond which new ones are dropped.
    static constexpr size_t kMaxLowQueue = 256;
    // Largest keystream skip a set-up block may ask for.
    static constexpr uint32_t kMaxKeystreamSkip = 0x100000;

    explicit XoChunkOutStream(uint8_t schemeFlags);
    XoChunkOutStream(const XoChunkOutStream&) = delete;
    XoChunkOutStream& operator=(const XoChunkOutStream&) = delete;
    ~XoChunkOutStream();

    void setWriter(WriterFn callback, void* user);
    void setEventCallback(XoChunkEventFn callback, void* user);

    // Attaches a channel (the stream owns it from now on): stores weight and source
    // argument and gives it the lowest free id from 3 (from XoChunkChannelIdBase for an
    // encrypted version). False when no id is left.
    bool addChannel(XoChunkChannel* channel, int32_t weight, int32_t sourceArgument);
    // Marks the channel closed; the scheduler later destroys it, sending an Abort for an
    // unfinished message. The caller must not touch the channel afterwards.
    void closeChannel(XoChunkChannel* channel);

    // Protocol control messages: 1, 2 and 5 go to the high-priority queue, user control
    // and type 7 to the low-priority one. False when the message could not be queued.
    bool sendChunkSize(uint32_t size);
    bool sendAbort(uint32_t id);
    bool sendWindowAckSize(uint32_t window);
    bool sendUserControl(const uint8_t* data, uint32_t length);
    bool sendType7(const uint8_t* data, uint32_t length);
    bool queueUserControl(const XoMessagePtr& message);
    bool queueType7(const XoMessagePtr& message);

    // Reacts to the peer's Set Peer Bandwidth (window) and sends ours (bandwidth, with
    // the limit type) when bandwidth is above 0.
    void setBandwidth(uint32_t window, uint32_t bandwidth, int limitType);
    void setBandwidths(uint32_t window, uint32_t bandwidth);

    // The input side's events (see XoChunkEvent); false for events it does not handle.
    bool onInputEvent(int event, intptr_t a, intptr_t b);

    // One step: a chunk, S0 and S1, or the rest of S2. Returns the message whose last
    // chunk it wrote; progress tells whether the writer took any byte.
    zym::MessagePtr writeNext(bool& progress);

    void pause();
    void resume();
    bool isStalled();
    void setStallMultiplier(uint32_t multiplier);

    // ---- handshake ----
    bool setVersion(int version);
    void onPeerC1(const uint8_t* c1, uint32_t elapsedMilliseconds);
    void onPeerC2(const uint8_t* c2);
    bool writeS0S1(int version);
    void startEncryption(const uint8_t* key, uint32_t skip);
    void dropEncryption();
    void setSchemeFlags(uint8_t flags);
    // A C2 that merely echoes S1 is refused unless it carries the digest.
    void setStrictHandshake(bool on);
    void setClientMode(bool on);
    XoString getSchemeName();
    static bool isEncryptedVersion(int version) noexcept { return version == 6 || version == 8; }
    // HMAC-SHA256 of S2 and of C2 keyed with the shared secret; null without one.
    const uint8_t* getS2Hash();
    const uint8_t* getC2Hash();

    // ---- state, for owners and tests ----
    int getHandshakeState();
    int getVersion();
    uint32_t getChunkSize();
    uint32_t getPeerWindow();
    uint32_t getSendLimit();
    uint32_t getBytesSent();
    bool isEncrypting();
    bool isEncryptionDropped();
    bool isPeerDigestValid();

private:
    enum WriteState {
        kWriteBasicHeader = 2,
        kWriteMessageHeader = 3,
        kWriteExtended = 4,
        kWritePayload = 5
    };

    static void controlSource(zym::MessagePtr& message, void* user, int32_t argument,
                              uint32_t& streamId, uint32_t& timestamp);

    bool raise(int event, intptr_t a = 0, intptr_t b = 0);
    bool queueControl(uint8_t type, const uint8_t* body, uint32_t length, bool high);
    bool queueMessage(const XoMessagePtr& message, uint8_t type, bool high);
    void removeClosedChannels();
    void resetWindow();
    void takeFromSource(XoChunkChannel* channel);
    XoChunkChannel* schedule();
    XoChunkChannel* chooseControl();
    void chooseHeader(XoChunkChannel* channel);
    bool writePiece(const uint8_t* data, uint32_t flags, XoObject* object, bool& progress);
    uint32_t writeRaw(const uint8_t* data, uint32_t length, XoObject* object, uint32_t flags);
    zym::MessagePtr writeChunk(bool& progress);
    void writeS2(bool& progress);
    void onAcknowledgement(const uint8_t* body);
    void buildS2(const uint8_t* c1, uint32_t elapsed, uint32_t c1DigestPosition);
    bool checkC2(const uint8_t* c2, const uint8_t* key32);
    bool secretUsable();

    XoChunkChannel* channels;
    XoChunkChannel* current;
    XoChunkChannel* control;
    WriterFn writer;
    void* writerUser;
    uint32_t window[100];
    uint32_t windowPosition;
    int32_t totalWeight;
    uint32_t writeState;
    uint8_t basicHeader[3];
    uint32_t basicHeaderLength;
    uint8_t fmt;
    uint32_t pieceWritten;
    uint32_t pieceLength;
    uint32_t chunkSize;
    std::deque<XoMessagePtr> highQueue;
    std::deque<XoMessagePtr> lowQueue;
    uint8_t s0s1Written; // 0 not yet, else 1 + the result
    XoChunkEventFn eventCallback;
    void* eventUser;
    uint8_t flowControl;
    uint32_t peerWindow;   // W
    uint32_t acknowledged; // A
    uint32_t sent;         // S
    uint8_t ackPending;
    uint32_t sentAtLastAck;
    uint32_t sendLimit; // L
    uint32_t lastAckTick;
    uint8_t handshakeState;
    std::unique_ptr<uint8_t[]> s2;
    uint32_t s2Remaining;
    uint8_t version;
    uint8_t clientMode;
    uint32_t defaultBandwidths[2];
    uint8_t lastLimitHard;
    uint32_t stallMultiplier; // M
    XoThreadOnlyMutex lock;
    uint8_t schemeFlags;
    uint8_t encryptionDropped;
    uint8_t peerDigestValid;
    std::unique_ptr<DiffieHellman> dh;
    uint8_t keyArea[384]; // own public key, peer public key, shared secret
    uint8_t secretReady;
    std::unique_ptr<RC4> rc4Out;
    uint8_t s1[1536];
    uint32_t s1DigestPosition;
    uint8_t paused;
    uint8_t strict;
    uint8_t s2Hash[32];
    uint8_t c2Hash[32];
    uint8_t hasS2Hash;
    uint8_t hasC2Hash;
    uint8_t stalled;
    XoMemoryPtr scratch; // encrypted copies of pieces
};
