#pragma once
#include "core/Message.h"
#include "core/XoBuffer.h"
#include "core/XoMessage.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "net/XoChunkEventRouter.h"
#include "net/XoChunkInStream.h"
#include "net/XoChunkOutStream.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

class MavAdminClient;
class XoAsyncIO;
class XoSocketAddress;

// The messages waiting to be chunked on one endpoint: the source of one chunk channel.
class MavAdminMsgQueue {
public:
    explicit MavAdminMsgQueue(XoChunkOutStream& chunk);
    ~MavAdminMsgQueue();
    MavAdminMsgQueue(const MavAdminMsgQueue&) = delete;
    MavAdminMsgQueue& operator=(const MavAdminMsgQueue&) = delete;

    // Appends a non-empty message; answers the payload bytes now queued.
    uint64_t push(const zym::MessagePtr& message);
    // The channel's source: the first message with its stream id and timestamp.
    static void pullNext(zym::MessagePtr& message, void* user, int32_t argument, uint32_t& streamId,
                         uint32_t& timestamp);
    // Payload bytes queued, together with the message the chunk stream is sending.
    uint64_t getQueuedBytes();
    size_t size();
    // The chunk stream wrote the last chunk of the message it took.
    void onMessageSent();

private:
    XoChunkOutStream& chunk;
    XoThreadOnlyMutex lock{false};
    std::deque<zym::MessagePtr> messages;
    uint64_t queuedBytes = 0;
    uint64_t sendingBytes = 0;
    XoChunkChannel* channel;
};

// The RTMP side of one accepted connection: its chunk streams, the queue of messages to
// send and the bytes on their way to the socket. Sends never block: encoded bytes go out
// by asynchronous writes, one at a time; what the peer has not yet taken is bounded
// (queued messages, staged and in-flight bytes together). A reply that would pass the
// bound closes the connection; a log record that would pass it is skipped. A peer that
// leaves a write unfinished, or its window closed, for longer than the send time limit
// is closed. Input is bounded in time as well: the connect must end within the connect
// time limit, and a partly received message may wait for its next complete message at
// most the message time limit.
class MavAdminClient : public XoObject, private XoChunkEventListener {
public:
    enum State : int16_t { kNew = 0, kConnected = 2, kRejecting = 4, kClosed = 5, kRejected = 6 };
    // What became of a log record offered to the connection.
    enum class RecordOutcome { kTaken, kSkipped, kRefused };

    // The plain handshake's bit of the accepted handshake modes.
    static constexpr uint8_t kHandshakePlain = 1;
    static constexpr uint32_t kOutputBlock = 4096;
    // Bytes staged for the socket before the chunk stream is asked for more.
    static constexpr uint32_t kStageLimit = 65536;
    // Unsent bytes one connection may hold; a reply is always taken by an empty queue.
    static constexpr uint64_t kDefaultBacklogLimit = 1u << 20;
    static constexpr uint32_t kDefaultSendTimeoutMs = 30000;
    // Time from the accept to the end of the connect (handshake and connect command).
    static constexpr uint32_t kDefaultConnectTimeoutMs = 10000;
    // Time that partly received input may wait without a message completing.
    static constexpr uint32_t kDefaultMessageTimeoutMs = 30000;

    MavAdminClient(XoAsyncIO* adaptor, int32_t connectionId, uint8_t handshakeModes,
                   bool disableReflection);
    ~MavAdminClient() override;

    // In state 2 or 4: queues the message and starts sending; false otherwise, or when
    // the backlog limit closed the connection.
    bool send(const zym::MessagePtr& message);
    // A log record: queued like send while the backlog stays within the bound with it;
    // otherwise skipped, and the connection stays. Refused where send answers false.
    RecordOutcome sendRecord(const zym::MessagePtr& message);
    // Moves what the chunk stream has ready towards the socket.
    void flush();
    // Not open any more; closes the connection (abortive).
    void close();
    // When not open: close, false. Otherwise starts the next read and answers whether it
    // started; a refused start makes the endpoint not open.
    bool isOpen();
    // The open flag alone (no read is started).
    bool canWrite();
    bool detach();
    void closeConnection();
    // Completion of an asynchronous write.
    void onWritten(int32_t bytes);
    // After a completed write on an open connection: starts the next one when bytes wait.
    // False ends the connection.
    bool onWriteReady();

    void setState(int16_t state);
    int16_t getState();
    bool isConnected() { return getState() == kConnected; }
    void setOpen(bool on);
    int32_t getConnectionId() const { return connectionId.load(std::memory_order_acquire); }
    XoSocketAddress* getPeerAddress();
    XoString getPeerAddressText();

    // Answers a connect with "_error" (NetConnection.Connect.Rejected, the description)
    // and "close"; with an empty description sends the request itself as the reply.
    void reject(const XoMessagePtr& request, const XoString& description);

    XoInputStream& getInput() { return input; }
    XoChunkOutStream& getChunkStream() { return chunk; }
    bool isHandshakeFailed() const { return handshakeFailed.load(); }
    void setObjectEncoding(int32_t encoding) { objectEncoding = encoding; }
    int32_t getObjectEncoding() const { return objectEncoding; }
    // Bytes queued (the message being chunked included), staged and in flight.
    uint64_t getBacklog();
    // After a batch of input: whether a message completed in it and whether a message is
    // still partly received; starts or ends the message time.
    void noteInput(bool completed, bool partial);

    // Writer of the chunk stream.
    static uint32_t writeBytes(void* user, const uint8_t* data, uint32_t length, XoObject* object,
                               uint32_t flags);
    // Event callback of both chunk streams.
    static bool onChunkEvent(void* user, int event, intptr_t a, intptr_t b);

    // Closes every endpoint past a time limit (an unfinished write, a connect, a partly
    // received message); answers how many it closed. The adaptor runs it periodically.
    static int closeStalled();
    // Process-wide limits (tests lower them).
    static void setConnectTimeoutMs(uint32_t ms);
    static uint32_t getConnectTimeoutMs();
    static void setMessageTimeoutMs(uint32_t ms);
    static uint32_t getMessageTimeoutMs();
    static void setSendTimeoutMs(uint32_t ms);
    static uint32_t getSendTimeoutMs();
    static void setBacklogLimit(uint64_t bytes);
    static uint64_t getBacklogLimit();

private:
    void onEncryptionDropped() override { handshakeFailed.store(true); }
    RecordOutcome offer(const zym::MessagePtr& message, bool isRecord);
    uint64_t backlogLocked();
    bool flushLocked();
    bool startWriteLocked();
    void markClosedLocked();
    bool isStalledLocked(uint64_t nowMs);

    std::atomic<int32_t> connectionId;
    XoThreadOnlyMutex lock{false};
    XoInputStream input;
    XoChunkOutStream chunk;
    XoChunkEventRouter router;
    XoBuffer outputBuffer;
    XoBuffer inFlight;
    bool writing = false;
    uint64_t writeStartedMs = 0;
    // When the peer's window last held output back (0: it does not).
    uint64_t windowStalledMs = 0;
    uint64_t createdMs = 0;
    // When partly received input last started waiting (0: none waits).
    uint64_t partialSinceMs = 0;
    bool open;
    int16_t state = kNew;
    std::unique_ptr<MavAdminMsgQueue> queue;
    int32_t objectEncoding = 0;
    XoAsyncIO* adaptor;
    std::atomic<bool> handshakeFailed{false};
};

using MavAdminClientPtr = XoPtr<MavAdminClient>;
