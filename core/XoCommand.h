#pragma once
#include "core/SingleMessage.h"
#include "core/XoAmfSerializer.h"
#include "core/XoAmfValue.h"
#include "core/XoBlockCache.h"
#include "core/XoUtf8String.h"

#include <cstdint>
#include <vector>

class XoMessagePtr;

// A remote call or data message in decoded form: a name, a transaction id, a command
// object and arguments. A command made for sending is a writer that encodes itself; a
// command made from received bytes is a reader that decodes itself at construction.
//
// Bodies: type 20 (AMF0 command) name, transaction id, command object, arguments; type 17
// the same behind one 0 byte; type 18 (AMF0 data) name and arguments; type 15 the same
// behind one 0 byte. IPC command bodies are a type-18 body without a message.
class XoCommand : public XoCSerializer {
public:
    // Codes of the known command names (index in a table sorted ignoring case).
    enum Code : int32_t {
        kUnknown = 0,
        kGetStats = 1,
        kCloseStream = 2,
        kConnect = 3,
        kCreateStream = 4,
        kDeleteStream = 5,
        kInitStream = 6,
        kLoadSegment = 7,
        kOnMCastJoin = 8,
        kOnStatus = 9,
        kPause = 10,
        kPauseRaw = 11,
        kPlay = 12,
        kPlay2 = 13,
        kPublish = 14,
        kReceiveAudio = 15,
        kReceiveVideo = 16,
        kSeek = 17,
    };

    // A writer: "_result", transaction id 0, command object null, no arguments.
    XoCommand();
    // Decodes the body of a message (its masked type decides the layout).
    XoCommand(const zym::SingleMessagePtr& message, bool throwOnUnderrun);
    // Decodes raw bytes as a body of the given type; an AMF3 body (15, 17) must start
    // with a 0 byte, else the command stays empty.
    XoCommand(int type, const unsigned char* bytes, int count, bool throwOnUnderrun);
    // Copies the decoded parts into a fresh writer (containers shared).
    XoCommand(const XoCommand& other);
    XoCommand& operator=(const XoCommand&) = delete;
    ~XoCommand() override;

    // The command code of a name: index in the sorted table, 0 when not in it.
    static int32_t lookupCode(std::string_view name) noexcept;

    void setName(const char* text);
    void setResult() { setName("_result"); }
    void setError() { setName("_error"); }
    void setTransactionId(const XoAmfValue& value) { transactionId = value; }
    void setCommandCode(int32_t code) noexcept { commandCode = code; }

    int32_t getCommandCode() const noexcept { return commandCode; }
    const XoAmfValue& getName() const noexcept { return name; }
    const XoAmfValue& getTransactionId() const noexcept { return transactionId; }
    const XoAmfValue& getCommandObject() const noexcept { return commandObject; }
    void setCommandObject(const XoAmfValue& value) { commandObject = value; }
    // The argument, or a shared undefined value when index is not below the count.
    const XoAmfValue& getArg(int index) const noexcept;
    int getArgCount() const noexcept { return static_cast<int>(args.size()); }
    // Up to four arguments are kept in storage from a per-thread cache.
    using ArgList =
        std::vector<XoAmfValue, xo_block_cache::Allocator<XoAmfValue, xo_block_cache::kArgs, 4>>;
    const ArgList& getArgs() const noexcept { return args; }

    void addArg(const XoAmfValue& value) { args.push_back(value); }
    void clearArgs() noexcept { args.clear(); }
    // Appends a property to the command object (made an object first when it is not a
    // container).
    void addObjectProperty(const char* propertyName, const XoAmfValue& value);
    // Appends a property to argument 0 (made an object, respectively an ECMA array, when
    // there are no arguments); reported and dropped when argument 0 is not a container.
    void addArgProperty(const char* propertyName, const XoAmfValue& value);
    void addArgEcmaProperty(const char* propertyName, const XoAmfValue& value);
    // A status object as argument 0: "level", "code", then "description" when not empty
    // and "details" whenever given.
    void addStatus(const XoUtf8String& level, const XoUtf8String& code,
                   const XoUtf8String& description, const char* details);

    // Encodes into a new message: type 17 when the object encoding is 3, else 20.
    XoMessagePtr toMessage();
    // Encodes name and arguments into a new message: type 15 or 18.
    XoMessagePtr toDataMessage();
    // Encodes name, transaction id, command object and arguments into the own buffer.
    void writeAll();
    // Encodes name and arguments into the own buffer (the body of an IPC command).
    void writeNameAndArgs();

    // Decodes a body from the current position (done by the reading constructors).
    void decode(int type, int end);

private:
    void addContainerProperty(const char* propertyName, const XoAmfValue& value,
                              uint8_t containerType, int line);
    XoMessagePtr encodeInto(int type, bool command);

    int32_t commandCode = 0;
    XoAmfValue name;
    XoAmfValue transactionId;
    XoAmfValue commandObject;
    ArgList args;
};
