/*
 * Turns the first argument of an admin reply into an XML document, or gives a fixed error document
 * when there is nothing to print or the text is too long. buildResultDocument unpacks the message
 * and hands the value to appendXmlValue, which calls itself for nested objects and arrays. All
 * helpers append to one string owned by the caller, and the size limit is checked only after the
 * whole text is built. No state is kept between calls.
 */
#include "admin/front/http/XoAdminXml.h"

#include "admin/front/http/XoAdminReqResp.h"
#include "config/XoConfigNode.h"
#include "core/Message.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "runtime/XoTimeValue.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Bytes from 0x80 up count as name characters, so UTF-8 sequences are not torn apart. The
// parameter is unsigned because isalnum is undefined for negative values.
bool isNameChar(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80;
}

void appendName(std::string& out, std::string_view name) {
    for (char c : name)
        out += isNameChar(static_cast<unsigned char>(c)) ? c : '_';
}

// A string that is one well-formed XML element, without declaration or document type.
bool isMarkup(std::string_view text) {
    size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    // The length check comes first, so that the character after "<" can be read.
    if (i + 1 >= text.size() || text[i] != '<') return false;
    unsigned char next = static_cast<unsigned char>(text[i + 1]);
    // Turns away declarations, document types and comments, which begin with "<?" or "<!" and
    // could not stand inside the result element.
    if (!(std::isalpha(next) || next == '_')) return false;
    // The parser gets a C string that ends at the first zero byte. Without this check only the
    // part before it would be parsed, but the whole text would go out as markup.
    if (text.find('\0') != std::string_view::npos) return false;
    return bool(XoConfigNode::parse(XoString(std::string(text).c_str())));
}

void appendNumber(std::string& out, double v) {
    char text[64];
    // The range is tested before the cast, because converting a double outside the int32_t range
    // is undefined. NaN fails the comparisons too and takes the "%f" form.
    bool integral =
        v >= INT32_MIN && v <= INT32_MAX && v == static_cast<double>(static_cast<int32_t>(v));
    std::snprintf(text, sizeof text, integral ? "%.0f" : "%f", v);
    out += text;
}

} // namespace

std::string localTimeText(double seconds) {
    // Rounds down, also before 1970: -0.5 becomes -1, where a plain cast would give 0.
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm parts{};
    if (!localtime_r(&t, &parts)) return std::string();
    char text[128];
    size_t n = std::strftime(text, sizeof text, "%c", &parts);
    return std::string(text, n);
}

void appendXmlText(std::string& out, std::string_view text) {
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // XML 1.0 carries no other control characters.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
            out += ch;
        }
    }
}

void appendXmlValue(std::string& out, const XoAmfValue& value, const std::string& indent,
                    bool adminElem) {
    switch (value.getType()) {
    case XoAmfValue::kNumber:
        appendNumber(out, value.toDouble());
        return;
    case XoAmfValue::kBoolean:
        out += value.getBool() ? "true" : "false";
        return;
    case XoAmfValue::kString: {
        std::string_view text = value.getText();
        // The parse runs for each string that begins like an element; all other text leaves
        // isMarkup early and is escaped.
        if (isMarkup(text))
            out += text;
        else
            appendXmlText(out, text);
        return;
    }
    case XoAmfValue::kDate:
        out += localTimeText(value.getDate() / 1000 + value.getTimeZone() * 60.0);
        return;
    case XoAmfValue::kObject:
    case XoAmfValue::kEcmaArray:
    case XoAmfValue::kStrictArray:
    case XoAmfValue::kTypedObject:
        break;
    // Null and other types without a text form leave the element empty.
    default:
        return;
    }
    const XoDataArray* array = value.getDataArray();
    std::string child = indent;
    child += '\t';
    // A container starts on a new line and ends with its own indent, so the closing tag that the
    // caller adds lines up with the opening one. Scalars stay on the line of their tags.
    out += '\n';
    bool strict = value.getType() == XoAmfValue::kStrictArray;
    for (int i = 0; array && i < array->count(); ++i) {
        // Declared outside the branch below because name may point into it until the closing tag
        // is written.
        std::string index;
        std::string_view name(
            array->getName(static_cast<unsigned>(i)).c_str(),
            static_cast<size_t>(array->getName(static_cast<unsigned>(i)).length()));
        if (strict && name.empty()) {
            index = std::to_string(i);
            name = index;
        }
        // An empty name gives 0 and so counts as not plain; it is written as "_" or as an elem
        // with an empty name attribute.
        unsigned char first = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
        bool plain = std::isalpha(first) || first == '_';
        out += child;
        out += '<';
        if (plain) {
            appendName(out, name);
        } else if (adminElem) {
            out += "elem name=\"";
            appendXmlText(out, name);
            out += '"';
        } else {
            out += '_';
            appendName(out, name);
        }
        out += '>';
        appendXmlValue(out, array->getValue(static_cast<unsigned>(i)), child, adminElem);
        out += "</";
        // Must choose the same branch as the opening tag, or the document is not well-formed. The
        // attribute is not repeated here.
        if (plain) {
            appendName(out, name);
        } else if (adminElem) {
            out += "elem";
        } else {
            out += '_';
            appendName(out, name);
        }
        out += ">\n";
    }
    out += indent;
}

std::string buildFixedDocument(XoAdminFixedDocument which) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<result>\n"
                      "   <level>error</level>\n"
                      "   <code>NetConnection.Call.Failed</code>\n"
                      "   <timestamp>";
    appendXmlText(out, localTimeText(xoNow()));
    out += "</timestamp>\n   <description>";
    out += which == XoAdminFixedDocument::kTooLarge ? "XML Response is too large."
                                                    : "Unimplemented MAV Web Admin API.";
    out += "</description>\n</result>\n";
    return out;
}

std::string buildResultDocument(const zym::SingleMessagePtr& reply, bool adminElem,
                                int32_t maxResponseMegabytes) {
    std::string out;
    if (reply) {
        const uint8_t type = reply->getTypeByte() & zym::Message::kTypeMask;
        if (type == zym::Message::kAmf0Command || type == zym::Message::kAmf3Command ||
            type == zym::Message::kAmf0Data || type == zym::Message::kAmf3Data) {
            XoCommand command(reply, false);
            if (command.getArgCount() > 0) {
                out = kDeclaration;
                out += "<result>";
                appendXmlValue(out, command.getArg(0), std::string(), adminElem);
                out += "</result>\n";
            }
        }
    }
    // Still empty for a null reply, a message of another type and a command without arguments, so
    // one check covers all three.
    if (out.empty()) return buildFixedDocument(XoAdminFixedDocument::kUnimplemented);
    // Values below 1 count as 1. The cast comes before the shift because 4096 << 20 is 2^32 and
    // does not fit 32 bits.
    uint64_t limit = uint64_t(maxResponseMegabytes < 1 ? 1 : maxResponseMegabytes) << 20;
    // The limit covers the whole document with its declaration and tags; a text of exactly that
    // size still passes.
    if (out.size() > limit) return buildFixedDocument(XoAdminFixedDocument::kTooLarge);
    return out;
}

// A request that has no result yet passes a null reply and so gets the "Unimplemented" document.
std::string buildResultDocument(const XoAdminReqResp& request, bool adminElem,
                                int32_t maxResponseMegabytes) {
    return buildResultDocument(request.result, adminElem, maxResponseMegabytes);
}
