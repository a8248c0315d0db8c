/*
 * Pure virtual contracts between the user of a connection and the engine beneath it, holding no
 * state themselves. Requests go down through a connection and the streams and shared objects
 * obtained from it; answers and events come back through sinks and handlers that the user
 * implements. The engine's reader thread enters at the message handler, where an answer is
 * identified by a transaction number instead of a handler object. Incoming payloads are a const
 * pointer with a length, a form that passes no ownership, so a receiver that needs the bytes later
 * copies them.
 */
#pragma once
#include <cstddef>
#include <cstdint>

namespace sounder {

// Only pointers to these are used before their definitions further down, so the names suffice.
// IRetValue needs no entry because onCommand introduces it by writing the class keyword in its
// parameter.
class INetStream;
class INetStreamSink;
class ISharedObject;
class ISharedObjectSink;

// What the user of a connection is told.
class INetConnectionSink {
public:
    virtual ~INetConnectionSink() = default;
    // Absent parts are null.
    virtual void onStatus(const char* code, const char* level, const char* description,
                          const char* details) = 0;
    // A call from the server; ret is null when the server expects no answer.
    virtual void onCommand(const char* name, const uint8_t* bytes, size_t length,
                           class IRetValue* ret) = 0;
};

// The answer to one call.
class OnResultHandler {
public:
    virtual ~OnResultHandler() = default;
    // Neither this nor onStatus names the call it answers, so a handler shared by several calls
    // cannot tell them apart from the arguments.
    virtual void onResult(const uint8_t* bytes, size_t length) = 0;
    virtual void onStatus(const char* code, const char* level, const char* description) = 0;
};

// The answer the user gives to a server call.
class IRetValue {
public:
    virtual ~IRetValue() = default;
    virtual void setResult(const uint8_t* bytes, size_t length) = 0;
    // Level comes before code here, the reverse of the onStatus methods. Both are const char*, so
    // swapped arguments compile without a warning.
    virtual void setError(const char* level, const char* code, const char* description,
                          const char* details) = 0;
};

class INetConnection {
public:
    virtual ~INetConnection() = default;
    // args: raw AMF0 argument bytes (may be null). The handler stays the caller's.
    virtual bool call(const char* name, const uint8_t* args, size_t length,
                      OnResultHandler* handler) = 0;
    virtual bool close() = 0;
    virtual bool connect(const char* url, const uint8_t* args, size_t length) = 0;
    virtual bool setConnectProperty(const char* name, const char* value) = 0;
    // size: in, the buffer's size; out, the size needed (0 when not connected).
    virtual bool getUri(char* buffer, size_t& size) = 0;
    virtual void setAudioCodecs(int codecs) = 0;
    virtual void setVideoCodecs(int codecs) = 0;
    virtual bool isConnected() = 0;
    virtual INetStream* createStream(INetStreamSink* sink) = 0;
    // Takes back the raw pointer that createStream gave out; releaseSharedObject does the same for
    // getSharedObject.
    virtual bool deleteStream(INetStream* stream) = 0;
    virtual ISharedObject* getSharedObject(const char* name, int persistent,
                                           ISharedObjectSink* sink) = 0;
    virtual bool releaseSharedObject(ISharedObject* object) = 0;
    // Pure, so a concrete connection has to define it even if it does nothing.
    virtual bool reservedOperation(void* a, void* b, void* c) = 0;
};

// What the engine calls on the connection from its reader thread.
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    virtual void onStreamMessage(uint32_t streamId, uint32_t timestamp, uint8_t type,
                                 const uint8_t* bytes, size_t length) = 0;
    virtual void onSharedObjectMessage(uint32_t timestamp, uint8_t type, const uint8_t* bytes,
                                       size_t length) = 0;
    virtual void onStatus(const char* code, const char* level, const char* description,
                          const char* details) = 0;
    virtual void onCommand(const char* name, int64_t transaction, const uint8_t* bytes,
                           size_t length) = 0;
    // The number is all that links this answer, or an onError, to its request, so the receiver has
    // to remember which handler belongs to which transaction.
    virtual void onResult(int64_t transaction, const uint8_t* bytes, size_t length) = 0;
    virtual void onError(int64_t transaction, const uint8_t* bytes, size_t length) = 0;
    virtual void onUserControl(uint32_t streamId, int event) = 0;
};

class INetStreamSink {
public:
    virtual ~INetStreamSink() = default;
    virtual void onStatus(const char* code, const char* level, const char* description,
                          const char* details) = 0;
    // The empty body lets a sink leave this out, yet it remains a virtual function declared
    // between onStatus and onData.
    virtual void reserved() {}
    virtual void onData(const char* name, const uint8_t* bytes, size_t length) = 0;
    virtual void onMessage(uint32_t timestamp, uint8_t type, const uint8_t* bytes,
                           size_t length) = 0;
};

class INetStream {
public:
    virtual ~INetStream() = default;
    virtual bool closeStream() = 0;
    virtual bool publish(const char* name, const char* type) = 0;
    virtual bool unpublish() = 0;
    // Neighbouring parameters share a type, start with duration and reset with second, so
    // exchanging them goes unnoticed by the compiler.
    virtual bool play(const char* name, double start, double duration, bool reset, bool second) = 0;
    virtual bool seek(double time) = 0;
    virtual bool pause(bool flag) = 0;
    virtual bool receiveMessages(int type, bool flag) = 0;
    virtual bool setBufferTime(double seconds) = 0;
    virtual double getBufferTime() = 0;
    virtual double getTime() = 0;
    virtual bool send(const char* handler, const uint8_t* args, size_t length) = 0;
    // The timestamp is a double here but a uint32_t in onMessage. An implementation that narrows
    // it must check the range first, since converting a negative value such as -1.0 or one above
    // 4294967295 is undefined in C++.
    virtual bool writeMedia(double timestamp, uint8_t type, const uint8_t* bytes,
                            size_t length) = 0;
};

class ISharedObjectSink {
public:
    virtual ~ISharedObjectSink() = default;
    virtual void reserved1() {}
    virtual void reserved2() {}
    virtual void onSendMessage(const char* handler, const uint8_t* bytes, size_t length) = 0;
    // value: the property's value as one AMF0 value.
    virtual void onSync(const char* code, const char* name, const uint8_t* value,
                        size_t length) = 0;
};

class ISharedObject {
public:
    virtual ~ISharedObject() = default;
    virtual bool connect() = 0;
    virtual bool reservedOperation() = 0;
    // Size is passed by value, so unlike getUri this can report a length only through its return
    // value.
    virtual size_t getProperty(const char* name, uint8_t* buffer, size_t size) = 0;
    virtual bool setProperty(const char* name, const uint8_t* bytes, size_t length) = 0;
    virtual bool send(const char* handler, const uint8_t* args, size_t length) = 0;
};

} // namespace sounder
