#pragma once
#include "core/SingleMessage.h"
#include "core/XoAmfValue.h"

#include <cstdint>
#include <string>

class XoAdminReqResp;

// The XML result documents of the HTTP administration API.
//
// Text is escaped as XML requires (and characters that XML cannot carry are dropped); a
// string that is itself a well-formed XML element (a configuration subtree) goes in as
// markup. Element names are the property names, with characters that XML names do not
// allow replaced by '_'; names that do not begin with a letter or '_' are written
// "_name", or with adminElem as <elem name="name">.

// The XML of one value at indentation indent, appended to out.
void appendXmlValue(std::string& out, const XoAmfValue& value, const std::string& indent,
                    bool adminElem);
// The document of a reply message (argument 0 of the command inside <result>): the
// "Unimplemented" document when the message is no command or has no argument, the "too
// large" document when the text is longer than maxResponseMegabytes.
std::string buildResultDocument(const zym::SingleMessagePtr& reply, bool adminElem,
                                int32_t maxResponseMegabytes);
std::string buildResultDocument(const XoAdminReqResp& request, bool adminElem,
                                int32_t maxResponseMegabytes);

enum class XoAdminFixedDocument { kUnimplemented, kTooLarge };
std::string buildFixedDocument(XoAdminFixedDocument which);

// Text escaped for element content or attribute values.
void appendXmlText(std::string& out, std::string_view text);
// The local time in the "%c" form.
std::string localTimeText(double seconds);
