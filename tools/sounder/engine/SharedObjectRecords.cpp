/*
 * Keeps local copies of remote shared objects and carries their property changes to and from the
 * server. A MavSharedObject takes its record from the connection's SharedObjectRecords, so a local
 * set changes the shared slot at once and queues a request. The server's answer arrives in
 * receive(), which settles or overwrites that same slot and reports the outcome to the record's
 * sink. A new record ignores incoming events until a use-success event arrives, which is what the
 * request queued by connect() asks for.
 */
#include "tools/sounder/engine/SharedObjectRecords.h"

#include "tools/sounder/engine/Amf0Stream.h"
#include "tools/sounder/engine/NetConnectionCore.h"

#include <cstring>

namespace sounder {

namespace {

// The values are the type byte of an event on the wire. Use, RequestChange and RequestRemove are
// only sent, SendMessage goes both ways, and the rest are only looked for in receive().
enum Event : uint8_t {
    Use = 1,
    RequestChange = 3,
    Change = 4,
    Success = 5,
    SendMessage = 6,
    Status = 7,
    Clear = 8,
    Remove = 9,
    RequestRemove = 10,
    UseSuccess = 11,
};

// One onSync call, held back until the lock is released. The code points at a string literal, so
// nothing has to free it.
struct Notification {
    const char* code;
    std::string name;
    Amf0Value value;
};

// Writes a two-byte length, high byte first, then the text: 300 bytes of text start with 0x01
// 0x2C. Longer text is cut to 65535 bytes so that the prefix and the body still agree.
void putShortText(std::vector<uint8_t>& out, const std::string& text) {
    size_t n = text.size() > 0xFFFF ? 0xFFFF : text.size();
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    // High byte first: 0x01020304 is written as 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

} // namespace

// The pointer leads into the slots vector, so it is good only until the next insert, erase or
// clear, and only while the lock is held.
SharedObjectSlot* SharedObjectRecord::find(const std::string& property) {
    for (SharedObjectSlot& s : slots)
        if (s.name == property) return &s;
    return nullptr;
}

bool isValidSharedObjectName(const char* name) {
    if (!name || !*name) return false;
    static const char refused[] = {7,  8,  9,  10, 12, 13, 27, 34, 35, 38,
                                   39, 44, 58, 59, 60, 62, 63, 92, 126};
    // The table has no terminating zero, so the search below is bounded by its size.
    size_t n = std::strlen(name);
    for (size_t i = 0; i < n; ++i) {
        if (std::memchr(refused, name[i], sizeof refused)) return false;
        // Refuses an empty path part: "a//b" fails at index 2. The test on i keeps the look back
        // inside the name.
        if (i > 0 && name[i] == '/' && name[i - 1] == '/') return false;
    }
    if (std::strncmp(name, "../", 3) == 0) return false;
    // A leading "/.." is refused only when another slash follows: "/../a" fails, "/.." alone
    // passes.
    if (std::strncmp(name, "/..", 3) == 0 && std::strchr(name + 3, '/')) return false;
    return true;
}

// Finding and adding happen under one lock, so two threads asking for the same object get the same
// record. An existing record comes back unchanged and keeps the sink of the caller that created
// it. The name must not be null; the constructor below checks that first.
std::shared_ptr<SharedObjectRecord> SharedObjectRecords::acquire(const char* name,
                                                                 const std::string& url,
                                                                 bool persistent,
                                                                 ISharedObjectSink* sink) {
    ClientLockGuard hold(guard);
    for (auto& r : records)
        if (r->name == name && r->url == url && r->persistent == persistent) return r;
    auto r = std::make_shared<SharedObjectRecord>();
    r->name = name;
    r->url = url;
    r->persistent = persistent;
    // The same bit that receive() tests in an incoming header to tell persistent objects apart.
    r->headerFlags = persistent ? 2 : 0;
    r->sink = sink;
    records.push_back(r);
    return r;
}

// Empties only the list. A MavSharedObject still holding a record keeps it alive, but receive() no
// longer finds it and the next acquire() makes a fresh one.
void SharedObjectRecords::forget() {
    ClientLockGuard hold(guard);
    records.clear();
}

void SharedObjectRecords::receive(const uint8_t* bytes, size_t length, const std::string& url) {
    // Notes and messages are gathered under the lock and delivered after it, because the methods a
    // sink may want to call on a MavSharedObject take this same lock.
    std::vector<Notification> notes;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> messages;
    ISharedObjectSink* sink = nullptr;
    {
        ClientLockGuard hold(guard);
        Amf0Stream in(bytes, length);
        std::string name;
        in.readShortText(name);
        // The header has the layout that sendEvent() writes: name, version, flags and one more
        // number. The version is read only to move past it.
        in.readU32();
        bool persistent = (in.readU32() & 2) != 0;
        in.readU32();
        if (in.error()) return;
        std::shared_ptr<SharedObjectRecord> r;
        // acquire() never adds a second record with the same three keys, so at most one candidate
        // matches.
        for (auto& candidate : records)
            if (candidate->name == name && candidate->url == url &&
                candidate->persistent == persistent)
                r = candidate;
        if (!r) return;
        sink = r->sink;
        size_t at = in.position();
        // An event starts with a type byte and a four-byte size. Since take is capped below, at
        // never passes length and the unsigned subtraction can't wrap; fewer than five leftover
        // bytes are ignored.
        while (length - at >= 5) {
            uint8_t type = bytes[at];
            uint32_t size = RtmpPacket::get32(bytes + at + 1);
            at += 5;
            // A size larger than the rest of the message is cut to it: size 100 with 20 bytes left
            // takes 20 and ends the loop.
            size_t take = size < length - at ? size : length - at;
            const uint8_t* data = bytes + at;
            at += take;
            Amf0Stream event(data, take);
            // The position has already moved on, so skipping is a plain continue. Events that
            // follow a use-success in the same message are applied.
            if (r->skipping && type != UseSuccess) continue;
            switch (type) {
            case Change: {
                std::string property;
                event.readShortText(property);
                Amf0Value value;
                event.serialize(value);
                SharedObjectSlot* slot = r->find(property);
                Notification note{"change", property, {}};
                if (slot) {
                    // The note gets the value from before the overwrite. In the reject case that
                    // is the local value the server did not accept.
                    note.value = slot->value;
                    slot->value = value;
                    ++slot->changes;
                    if (slot->flags & SharedObjectSlot::Unconfirmed) {
                        note.code = "reject";
                        slot->flags = SharedObjectSlot::InStep;
                    }
                } else {
                    SharedObjectSlot created;
                    created.name = property;
                    created.value = value;
                    r->slots.insert(r->slots.begin(), std::move(created));
                }
                notes.push_back(std::move(note));
                break;
            }
            case Success:
                // One success event may name several properties, so names are read until the data
                // runs out or fails to parse.
                while (event.remaining() > 0 && !event.error()) {
                    std::string property;
                    event.readShortText(property);
                    SharedObjectSlot* slot = r->find(property);
                    if (!slot) continue;
                    if (slot->flags & SharedObjectSlot::Unconfirmed) {
                        notes.push_back({"success", property, slot->value});
                        // A pending null is a removal that setProperty() asked for, so its
                        // confirmation ends the slot. The note is made first, and the continue is
                        // needed because slot no longer points at this property after the erase.
                        if (slot->value.kind() == Amf0Value::Null) {
                            r->slots.erase(r->slots.begin() + (slot - r->slots.data()));
                            continue;
                        }
                    }
                    slot->flags = SharedObjectSlot::InStep;
                }
                break;
            case SendMessage:
                if (sink) {
                    std::string handler;
                    event.readShortText(handler);
                    if (!event.error())
                        messages.emplace_back(
                            handler, std::vector<uint8_t>(data + event.position(), data + take));
                }
                break;
            // Slots with an outstanding request go too; a late success for one finds no slot and
            // is passed over.
            case Clear:
                r->slots.clear();
                break;
            case Remove: {
                std::string property;
                event.readShortText(property);
                if (r->find(property)) notes.push_back({"delete", property, {}});
                break;
            }
            case UseSuccess:
                r->skipping = false;
                break;
            default: // status and unknown events: skipped
                break;
            }
        }
    }
    // The sink is called with no lock held.
    if (!sink) return;
    for (auto& m : messages)
        sink->onSendMessage(m.first.c_str(), m.second.data(), m.second.size());
    // Newest note first: changes to A, B and C in one message reach the sink as C, B, A, after any
    // messages.
    for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
        Amf0Stream out;
        out.serialize(it->value);
        sink->onSync(it->code, it->name.c_str(), out.data(), out.length());
    }
}

// A bad name or persistence value leaves the record null, and the public methods that use the
// record test for that first.
MavSharedObject::MavSharedObject(NetConnectionCore& core, const char* name, int persistent,
                                 ISharedObjectSink* sink)
    : core(core) {
    if (!isValidSharedObjectName(name) || (persistent != 0 && persistent != 1)) return;
    record = core.sharedObjects().acquire(name, core.url().str(), persistent == 1, sink);
}

// The caller must hold the records lock and have a record. For the name "abc" an event without
// data takes 22 bytes: 5 for the name, 12 for three numbers, 1 for the type and 4 for the size.
void MavSharedObject::sendEvent(uint32_t version, uint8_t type, const uint8_t* data,
                                size_t length) {
    std::vector<uint8_t> m;
    putShortText(m, record->name);
    putU32(m, version);
    putU32(m, record->headerFlags);
    putU32(m, 0);
    m.push_back(type);
    putU32(m, static_cast<uint32_t>(length));
    if (length) m.insert(m.end(), data, data + length);
    if (m.size() > RtmpPacket::kMaxLength) return;
    core.commandQueue().push(
        RtmpPacket::make(RtmpPacket::SharedObject, m.data(), static_cast<uint32_t>(m.size())));
}

// True means that the request was queued, not that the server has answered.
bool MavSharedObject::connect() {
    if (!record) return false;
    ClientLockGuard hold(core.sharedObjects().lock());
    sendEvent(0, Use, nullptr, 0);
    return true;
}

// Copies the serialized value, including a local one not yet confirmed. Any failure returns 0, and
// a buffer that is too small is left untouched.
size_t MavSharedObject::getProperty(const char* name, uint8_t* buffer, size_t size) {
    if (!record || !name || !buffer || size == 0) return 0;
    ClientLockGuard hold(core.sharedObjects().lock());
    SharedObjectSlot* slot = record->find(name);
    if (!slot) return 0;
    Amf0Stream out;
    out.serialize(slot->value);
    if (out.length() > size) return 0;
    std::memcpy(buffer, out.data(), out.length());
    return out.length();
}

bool MavSharedObject::setProperty(const char* name, const uint8_t* bytes, size_t length) {
    if (!bytes || !name) return false;
    if (!record) return true;
    // Decoding needs only the caller's bytes, so it is done before the lock is taken.
    Amf0Stream in(bytes, length);
    Amf0Value value;
    in.serialize(value);
    ClientLockGuard hold(core.sharedObjects().lock());
    SharedObjectSlot* slot = record->find(name);
    if (slot) {
        slot->value = value;
        ++slot->changes;
    } else {
        SharedObjectSlot created;
        created.name = name;
        created.value = value;
        record->slots.insert(record->slots.begin(), std::move(created));
        // The insert may move the whole vector, so the pointer is taken afterwards.
        slot = &record->slots.front();
    }
    if (slot->flags & SharedObjectSlot::Unconfirmed) return true;
    // InStep stays set beside it, giving 4 | 1 = 5, until receive() puts the flags back to 4.
    slot->flags |= SharedObjectSlot::Unconfirmed;
    std::vector<uint8_t> data;
    putShortText(data, slot->name);
    // Setting null asks for removal and sends only the name. The slot stays, holding null, until
    // the success event erases it.
    if (value.kind() == Amf0Value::Null) {
        sendEvent(slot->changes, RequestRemove, data.data(), data.size());
    } else {
        Amf0Stream out;
        out.serialize(slot->value);
        data.insert(data.end(), out.data(), out.data() + out.length());
        sendEvent(slot->changes, RequestChange, data.data(), data.size());
    }
    return true;
}

// The arguments are appended as they are, so they must already be serialized. No slot is involved.
bool MavSharedObject::send(const char* handler, const uint8_t* args, size_t length) {
    if (!record || !handler) return false;
    std::vector<uint8_t> data;
    putShortText(data, handler);
    if (args) data.insert(data.end(), args, args + length);
    ClientLockGuard hold(core.sharedObjects().lock());
    sendEvent(0, SendMessage, data.data(), data.size());
    return true;
}

} // namespace sounder
