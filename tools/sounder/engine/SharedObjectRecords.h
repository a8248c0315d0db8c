#pragma once
#include "tools/sounder/ClientLock.h"
#include "tools/sounder/engine/Amf0Value.h"
#include "tools/sounder/engine/NetInterfaces.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sounder {

class NetConnectionCore;

struct SharedObjectSlot {
    enum Flags : uint32_t { Unconfirmed = 1, InStep = 4 };
    std::string name;
    Amf0Value value;
    uint32_t changes = 0;
    uint32_t flags = InStep;
};

// The state of one remote shared object, shared by every object of the same name, URL and
// persistence on a connection.
struct SharedObjectRecord {
    std::string name;
    std::string url;
    bool persistent = false;
    uint32_t headerFlags = 0;
    bool skipping = true; // until the server's use-success event
    ISharedObjectSink* sink = nullptr;
    std::vector<SharedObjectSlot> slots; // newest first

    SharedObjectSlot* find(const std::string& property);
};

// The core's list of records. One lock guards the list and every record in it: the
// application threads and the reader thread both read and change them.
class SharedObjectRecords {
public:
    std::shared_ptr<SharedObjectRecord> acquire(const char* name, const std::string& url,
                                                bool persistent, ISharedObjectSink* sink);
    void forget();
    // An incoming shared-object message (type 19) of the connection at url.
    void receive(const uint8_t* bytes, size_t length, const std::string& url);
    ClientLock& lock() { return guard; }

private:
    ClientLock guard;
    std::vector<std::shared_ptr<SharedObjectRecord>> records;
};

bool isValidSharedObjectName(const char* name);

class MavSharedObject : public ISharedObject {
public:
    MavSharedObject(NetConnectionCore& core, const char* name, int persistent,
                    ISharedObjectSink* sink);

    bool connect() override;
    bool reservedOperation() override { return false; }
    size_t getProperty(const char* name, uint8_t* buffer, size_t size) override;
    bool setProperty(const char* name, const uint8_t* bytes, size_t length) override;
    bool send(const char* handler, const uint8_t* args, size_t length) override;

    bool hasRecord() const { return record != nullptr; }

private:
    // Queues one event in a message with the record's header.
    void sendEvent(uint32_t version, uint8_t type, const uint8_t* data, size_t length);

    NetConnectionCore& core;
    std::shared_ptr<SharedObjectRecord> record;
};

} // namespace sounder
