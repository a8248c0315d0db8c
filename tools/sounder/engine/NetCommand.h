#pragma once
#include "tools/sounder/engine/Amf0Value.h"
#include "tools/sounder/engine/RtmpPacket.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace sounder {

// One command or data message being built.
class NetCommand {
public:
    NetCommand() { initialise(); }

    // Name "_result", transaction id 0, null command object, no arguments.
    void initialise();
    void setName(const char* name);
    void setTransactionId(double id);
    // Raw AMF0 argument bytes (copied); they replace the argument values on encoding.
    void setRawArguments(const uint8_t* bytes, size_t length);
    void addArgument(const Amf0Value& value);
    // Turns the command object into an object when it is no container, then appends.
    void addObjectProperty(const char* name, const Amf0Value& value);
    // Inserts an object as the first argument when there is none; appends to a container
    // first argument; otherwise nothing.
    void addArgProperty(const char* name, const Amf0Value& value);
    // "level", "code", "description" (only when not empty), "details" (only when given).
    void addStatusObject(const char* level, const char* code, const char* description,
                         const char* details);

    // Type 20 on stream 0: name, id, command object, then raw bytes or the arguments.
    std::unique_ptr<RtmpPacket> encodeCommand();
    // Type 18: name, then raw bytes or the arguments.
    std::unique_ptr<RtmpPacket> encodeData();

private:
    std::unique_ptr<RtmpPacket> encode(bool command);

    Amf0Value name;
    Amf0Value transaction;
    Amf0Value object;
    std::vector<Amf0Value> arguments;
    std::vector<uint8_t> raw;
    bool hasRaw = false;
};

// A string value.
Amf0Value textValue(const char* text);
Amf0Value numberValue(double n);
Amf0Value booleanValue(bool b);
Amf0Value nullValue();

} // namespace sounder
