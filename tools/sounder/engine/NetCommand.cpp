/*
 * Builds RTMP command and data messages out of AMF0 values. A NetCommand starts with default
 * parts, the setters replace or extend them, and encodeCommand() or encodeData() writes them in
 * order into one packet. initialise() brings a used builder back to its starting state.
 */
#include "tools/sounder/engine/NetCommand.h"

#include "tools/sounder/engine/Amf0Stream.h"

namespace sounder {

// A null text becomes the empty string, so optional texts can be passed straight through.
Amf0Value textValue(const char* text) {
    Amf0Value v;
    v.setString(text ? text : "");
    return v;
}

Amf0Value numberValue(double n) {
    Amf0Value v;
    v.setNumber(n);
    return v;
}

Amf0Value booleanValue(bool b) {
    Amf0Value v;
    v.setBoolean(b);
    return v;
}

Amf0Value nullValue() {
    Amf0Value v;
    v.setNull();
    return v;
}

void NetCommand::initialise() {
    name = textValue("_result");
    transaction = numberValue(0);
    object = nullValue();
    arguments.clear();
    raw.clear();
    hasRaw = false;
}

void NetCommand::setName(const char* text) {
    name = textValue(text);
}

void NetCommand::setTransactionId(double id) {
    transaction = numberValue(id);
}

void NetCommand::setRawArguments(const uint8_t* bytes, size_t length) {
    raw.assign(bytes, bytes + (bytes ? length : 0));
    // An empty but non-null block counts as raw too and hides the added arguments.
    hasRaw = bytes != nullptr;
}

void NetCommand::addArgument(const Amf0Value& value) {
    arguments.push_back(value);
}

void NetCommand::addObjectProperty(const char* property, const Amf0Value& value) {
    if (!object.isContainer())
        object.setContainer(std::make_shared<Amf0Object>(), Amf0Value::Object);
    object.container()->append(property, value);
}

void NetCommand::addArgProperty(const char* property, const Amf0Value& value) {
    if (arguments.empty()) {
        Amf0Value o;
        o.setContainer(std::make_shared<Amf0Object>(), Amf0Value::Object);
        arguments.push_back(o);
    }
    // container() is null for a plain first argument, and the property is then dropped.
    if (Amf0Object* o = arguments.front().container()) o->append(property, value);
}

// The order is part of the format here: readStatusParts() matches properties by position, so
// level, code and description must stay in this sequence.
void NetCommand::addStatusObject(const char* level, const char* code, const char* description,
                                 const char* details) {
    addArgProperty("level", textValue(level));
    addArgProperty("code", textValue(code));
    if (description && *description) addArgProperty("description", textValue(description));
    if (details) addArgProperty("details", textValue(details));
}

std::unique_ptr<RtmpPacket> NetCommand::encode(bool command) {
    Amf0Stream s;
    s.serialize(name);
    if (command) {
        s.serialize(transaction);
        s.serialize(object);
    }
    if (hasRaw)
        s.writeBytes(raw.data(), raw.size());
    else
        for (Amf0Value& a : arguments)
            s.serialize(a);
    // An AMF0 error or an oversized message gives null, which callers have to test for.
    if (s.error() || s.length() > RtmpPacket::kMaxLength) return nullptr;
    return RtmpPacket::make(command ? RtmpPacket::Command : RtmpPacket::Data, s.data(),
                            static_cast<uint32_t>(s.length()));
}

std::unique_ptr<RtmpPacket> NetCommand::encodeCommand() {
    return encode(true);
}

std::unique_ptr<RtmpPacket> NetCommand::encodeData() {
    return encode(false);
}

} // namespace sounder
