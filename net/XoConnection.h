#pragma once
#include "core/Message.h"
#include "core/XoBuffer.h"
#include "core/XoGatherBuffer.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoUtf8String.h"
#include "net/XoSocketAddress.h"
#include "platform/PlCompletionQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>

class XoIOHandle;
class XoStreamSocket;

// One direction of a connection's asynchronous I/O: the request record that the
// completion queue hands back, the owner reference that keeps the handle alive while a
// request is outstanding, and the buffer or ranges of the request.
struct XoIOContext {
    enum Direction : uint8_t { kRead = 0, kWrite = 1 };

    explicit XoIOContext(uint8_t direction);
    XoIOContext(const XoIOContext&) = delete;
    XoIOContext& operator=(const XoIOContext&) = delete;

    // The context of a completion's request record.
    static XoIOContext* of(PlOverlapped* overlapped) {
        return overlapped ? static_cast<XoIOContext*>(overlapped->context) : nullptr;
    }

    PlOverlapped overlapped;
    XoObjectPtr owner; // the handle (a posted close: the handle to remove)
    XoBuffer buffer;   // an engine read or a buffer write; empty otherwise
    XoGatherBuffer gather;
    uint8_t direction;
    std::atomic<uint8_t> readPending{0};
    std::atomic<uint8_t> writePending{0};
    PlIoBuf wsabuf{}; // the single range of a read or a plain write
    XoSocketAddress peer;
    int32_t peerLength = 0; // non-zero marks a datagram completion
    XoIOHandle* handle = nullptr;
};

// A quiet socket error is an expected end of a connection and is not reported.
bool quietSocketError(int code);

// One stream socket with its two I/O contexts, the peer's address and text, and the
// blocking helpers. The engine's handle owns it from registration on; only the engine and
// the handle issue requests. The descriptor is closed by the destructor: closing the
// connection marks the socket closed (-1), shuts it down when asked and cancels its
// outstanding requests, so that no thread can use a descriptor number given to another
// socket meanwhile.
class XoConnection : zym::util::hidden::Noncopyable {
public:
    // Small blocking waits poll in slices of this length so that a close ends them.
    static constexpr int kWaitSliceMs = 100;

    explicit XoConnection(int family);
    // Takes the socket, the peer address and the peer text of an accepted or connected
    // socket.
    explicit XoConnection(XoStreamSocket& from);
    virtual ~XoConnection();

    virtual bool isReadPending();
    virtual bool isWritePending();
    virtual void setOwner(const XoObjectPtr& owner);
    virtual void shutdownAndClose();
    virtual void closeSocket();
    virtual void getOwner(XoObjectPtr& out);

    virtual bool readAsync(void* bytes, uint32_t length);
    virtual bool readBufferAsync(XoBuffer& buffer);
    virtual bool writeToAsync(const void* bytes, uint32_t length, const XoSocketAddress& to);
    virtual bool writeGatherToAsync(XoGatherBuffer& gather, const XoSocketAddress& to);
    virtual bool writeBufferToAsync(XoBuffer& buffer, const XoSocketAddress& to);
    virtual bool writeAsync(const void* bytes, uint32_t length);
    virtual bool writeGatherAsync(XoGatherBuffer& gather);
    virtual bool writeBufferAsync(XoBuffer& buffer);
    virtual bool submitAsync(XoIOContext* context);
    virtual void reportError(const XoString& tag, int code);

    virtual int32_t recvFrom(void* bytes, int32_t size, XoSocketAddress& from);
    // Blocks until bytes arrive; the bytes read, 0 at the end of the stream or when the
    // socket is closed, -1 on an error.
    virtual int32_t readSync(void* bytes, int32_t size);
    virtual int32_t readAvailable(XoBuffer& buffer);
    virtual int32_t recv(void* bytes, int32_t size);
    virtual int32_t sendTo(const void* bytes, int32_t length, const XoSocketAddress& to);
    virtual int32_t writeGatherSyncTo(XoGatherBuffer& gather, const XoSocketAddress& to);
    virtual int32_t writeBufferSyncTo(XoBuffer& buffer, const XoSocketAddress& to);
    // Blocking sends of everything: the byte count, or 0 when nothing is to be sent, the
    // socket is closed or a send fails.
    virtual int32_t send(const void* bytes, int32_t length, int32_t spare);
    virtual int32_t writeSync(XoGatherBuffer& gather);
    virtual int32_t writeBufferSync(XoBuffer& buffer, int32_t spare);
    virtual bool isLargeConnection();
    virtual bool exportSocket(uint32_t targetProcessId, XoBuffer& out);
    // Attaches the socket to the queue with key 1; false when already attached or refused.
    virtual bool attachToPort(PlCompletionQueue* port);
    virtual bool releaseReadOwner();
    virtual bool releaseWriteOwner();

    // Waits for readability; true at once when both times are 0 or less or the socket is
    // closed.
    bool isReadable(int32_t seconds, int32_t microseconds);
    // 1 ready, 0 timed out, -1 error (negative milliseconds: no limit).
    int waitReadable(int32_t milliseconds);
    int waitWritable(int32_t milliseconds);
    bool hasNoInput();
    bool updatePeerAddress();
    void getLocalAddressText(XoUtf8String& out);

    int getSocket() const { return socket.load(std::memory_order_acquire); }
    // Takes the descriptor (before registration).
    void setSocket(int s);
    bool isSocketOpen() const { return getSocket() != kPlInvalidSocket; }
    bool isAttached() const { return port != nullptr; }

    uint16_t getListenerPort() const { return listenerPort; }
    void setListenerPort(uint16_t port) { listenerPort = port; }
    int32_t getLastWriteLength() const { return lastWriteLength; }
    XoSocketAddress& getPeerAddress() { return peer; }
    const XoString& getPeerText() const { return peerText; }
    void setPeerText(const XoString& text) { peerText = text; }
    XoIOContext* getReadContext() const { return readContext.get(); }
    XoIOContext* getWriteContext() const { return writeContext.get(); }

private:
    bool issue(XoIOContext* context);
    // Marks the socket closed; with shutdownFirst also shuts it down. False when it was
    // closed before.
    bool markClosed(bool shutdownFirst);
    // Waits a slice for the socket; false when it was closed meanwhile or poll failed.
    bool waitSlice(bool forWrite);

    std::unique_ptr<XoIOContext> readContext;
    std::unique_ptr<XoIOContext> writeContext;
    uint16_t listenerPort = 0;
    int32_t lastWriteLength = 0;
    std::atomic<int> socket{kPlInvalidSocket};
    int descriptor = kPlInvalidSocket; // closed by the destructor
    PlCompletionQueue* port = nullptr;
    PlQueueRegistration registration = 0;
    XoSocketAddress peer;
    XoString peerText;
    XoUtf8String localAddressText;
};
