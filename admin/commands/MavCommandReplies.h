#pragma once
#include "core/SingleMessage.h"
#include "core/XoAmfValue.h"

class XoCommand;

// The plain success reply to request: a "_result" under its transaction id whose status
// object has level "status", the success code, a timestamp and, when data is given, "data".
zym::SingleMessagePtr mavSuccessReply(const XoCommand& request, const XoAmfValue* data);
