/*
 * Turns the bodies of remote calls and data messages into a name, transaction id, command object
 * and arguments, and turns those back into bytes. The reading constructors prepare the stream and
 * run decode, which takes the values in wire order and gets the command code from lookupCode. For
 * sending, the setters and property builders fill the same members, then toMessage or
 * toDataMessage has encodeInto write them to the serializer's own buffer and append that to a
 * message. Both directions use the inherited buffer and position, so a decoded command is copied
 * into a fresh writer before it is encoded again.
 */
#include "core/XoCommand.h"

#include "core/XoAscii.h"
#include "core/XoAssert.h"
#include "core/XoDataArray.h"
#include "core/XoException.h"
#include "core/XoMessage.h"

#include <algorithm>

namespace {

// Known command names, sorted as a case-insensitive comparison sorts them; the index is
// the command code.
constexpr std::string_view kCommandNames[] = {
    "",           "@getStats",   "closeStream", "connect",      "createStream", "deleteStream",
    "initStream", "loadSegment", "onMCastJoin", "onStatus",     "pause",        "pauseRaw",
    "play",       "play2",       "publish",     "receiveAudio", "receiveVideo", "seek",
};

// Compares as if both were lower case. When one text is a prefix of the other the shorter sorts
// first: "play" against "play2" gives -1.
int compareNoCase(std::string_view a, std::string_view b) noexcept {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = xoAsciiLower(static_cast<unsigned char>(a[i]));
        unsigned char y = xoAsciiLower(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

constexpr bool namesFit() {
    for (std::string_view n : kCommandNames)
        if (n.size() > 12) return false;
    return true;
}
// The limit also keeps each name length a valid index into NamesByLength::mask, whose last slot is
// 12.
static_assert(namesFit(), "lookupCode assumes names of at most 12 bytes");

// For each length, the set of table indexes whose name has that length.
struct NamesByLength {
    uint32_t mask[13];
};

constexpr NamesByLength buildNamesByLength() {
    NamesByLength t{};
    // Index 0, the empty name, is left out because code 0 means unknown. For length 4 the bits of
    // "play" (12) and "seek" (17) are set, so the mask is 0x21000.
    for (size_t i = 1; i < std::size(kCommandNames); ++i)
        t.mask[kCommandNames[i].size()] |= uint32_t(1) << i;
    return t;
}
static_assert(std::size(kCommandNames) <= 32, "lookupCode keeps the indexes in 32 bits");

constexpr NamesByLength kNamesByLength = buildNamesByLength();

bool isAmf3Body(int type) {
    return type == 15 || type == 17;
}

} // namespace

XoCommand::XoCommand() : name("_result"), transactionId(0.0) {
    commandObject.setNull();
}

XoCommand::XoCommand(const zym::SingleMessagePtr& message, bool throwOnUnderrun)
    : XoCSerializer(nullptr, 0, throwOnUnderrun) {
    if (!message) return;
    // Unlike the raw-bytes constructor, nothing here skips the leading 0 byte of an AMF3 body;
    // after attach the position must already be behind it.
    attach(*message);
    decode(message->getType(), capacity);
    releaseOwnReferences(); // the decoded values are not shared yet
}

XoCommand::XoCommand(int type, const unsigned char* bytes, int count, bool throwOnUnderrun)
    : XoCSerializer(bytes, count, throwOnUnderrun) {
    // The short circuit consumes a byte only for types 15 and 17; other bodies start directly with
    // the name.
    if (isAmf3Body(type) && readU8() != 0) return;
    decode(type, capacity);
    releaseOwnReferences(); // the decoded values are not shared yet
}

// The base is built afresh, not copied, so buffer, position and object encoding start at their
// defaults. A copy that has to go out as AMF3 needs setObjectEncoding(3) again.
XoCommand::XoCommand(const XoCommand& other)
    : XoCSerializer(), commandCode(other.commandCode), name(other.name),
      transactionId(other.transactionId), commandObject(other.commandObject), args(other.args) {}

XoCommand::~XoCommand() = default;

int32_t XoCommand::lookupCode(std::string_view text) noexcept {
    constexpr size_t kLongestName = 12;
    if (text.empty() || text.size() > kLongestName) return kUnknown;
    // Only the names of the same length are compared.
    for (uint32_t m = kNamesByLength.mask[text.size()]; m != 0; m &= m - 1) {
        int i = __builtin_ctz(m);
        const std::string_view known = kCommandNames[i];
        if (xoAsciiLower(static_cast<unsigned char>(text[0])) !=
            xoAsciiLower(static_cast<unsigned char>(known[0])))
            continue;
        if (text == known || compareNoCase(text, known) == 0) return i; // exact case first
    }
    return kUnknown;
}

void XoCommand::decode(int type, int end) {
    commandCode = kUnknown;
    const bool command = type == 20 || type == 17;
    // An unexpected type is only reported: name and arguments are still read and the transaction
    // id is left alone. The test matches the fixed 85.
    if (!command && type != 18 && type != 15) xoReportAssert("XoCommand", 85);
    // Never past the bytes the stream holds: an underrun moves the position there.
    end = std::min(end, capacity);
    if (position < end) {
        readValue(name, false);
        commandCode = lookupCode(name.getText());
    }
    if (command) {
        // A body may stop after any part; the parts it lacks keep the value they had, undefined in
        // a newly constructed reader.
        if (position < end) {
            readValue(transactionId, false);
            if (position < end) readValue(commandObject, false);
        }
    } else if (type == 18 || type == 15) {
        transactionId.setNumber(0);
    }
    if (position < end) args.reserve(4);
    // The error flag ends the loop when underruns do not throw. It is tested after the push, so
    // the value that raised it still counts as an argument.
    while (position < end && !error) {
        XoAmfValue arg;
        readValue(arg, false);
        args.push_back(std::move(arg));
    }
}

void XoCommand::setName(const char* text) {
    name = XoAmfValue(text);
}

// The reference points into args or to the shared static, so adding or clearing arguments can
// invalidate it.
const XoAmfValue& XoCommand::getArg(int index) const noexcept {
    static const XoAmfValue undefinedArg;
    if (index < 0 || index >= getArgCount()) return undefinedArg;
    return args[static_cast<size_t>(index)];
}

void XoCommand::addObjectProperty(const char* propertyName, const XoAmfValue& value) {
    if (!commandObject.getDataArray()) {
        XoDataArray* object = new XoDataArray(10);
        commandObject.setContainer(object, XoAmfValue::kObject);
    }
    commandObject.getDataArray()->append(propertyName, value);
}

void XoCommand::addContainerProperty(const char* propertyName, const XoAmfValue& value,
                                     uint8_t containerType, int line) {
    // containerType matters only here; an argument 0 that already exists keeps its own type. The
    // line value tells the two public callers apart in reports.
    if (args.empty()) {
        XoDataArray* object = new XoDataArray(10);
        args.emplace_back(object, containerType);
    }
    XoDataArray* target = args.front().getDataArray();
    if (!target) {
        xoReportAssert("XoCommand", line);
        return;
    }
    target->append(propertyName, value);
}

void XoCommand::addArgProperty(const char* propertyName, const XoAmfValue& value) {
    addContainerProperty(propertyName, value, XoAmfValue::kObject, 250);
}

void XoCommand::addArgEcmaProperty(const char* propertyName, const XoAmfValue& value) {
    addContainerProperty(propertyName, value, XoAmfValue::kEcmaArray, 270);
}

void XoCommand::addStatus(const XoUtf8String& level, const XoUtf8String& code,
                          const XoUtf8String& description, const char* details) {
    addArgProperty("level", XoAmfValue(level.c_str()));
    addArgProperty("code", XoAmfValue(code.c_str()));
    if (!description.isEmpty()) addArgProperty("description", XoAmfValue(description.c_str()));
    if (details) addArgProperty("details", XoAmfValue(details));
}

void XoCommand::writeAll() {
    writeValue(name, false);
    writeValue(transactionId, false);
    writeValue(commandObject, false);
    for (const XoAmfValue& arg : args)
        writeValue(arg, false);
}

void XoCommand::writeNameAndArgs() {
    writeValue(name, false);
    for (const XoAmfValue& arg : args)
        writeValue(arg, false);
}

XoMessagePtr XoCommand::encodeInto(int type, bool command) {
    XoMessagePtr message;
    message->setType(static_cast<uint8_t>(type));
    message->setStreamId(0);
    message->setTimestamp(0);
    if (isAmf3Body(type)) writeU8(0);
    if (command)
        writeAll();
    else
        writeNameAndArgs();
    // Takes the buffer from its start up to position, including anything written before this call.
    if (position > 0 && !message->append(buffer, static_cast<uint32_t>(position)))
        throw XoOutOfMemory();
    return message;
}

XoMessagePtr XoCommand::toMessage() {
    return encodeInto(objectEncoding == 3 ? 17 : 20, true);
}

XoMessagePtr XoCommand::toDataMessage() {
    return encodeInto(objectEncoding == 3 ? 15 : 18, false);
}
