#pragma once
#include "core/SingleMessage.h"
#include "core/XoException.h"
#include "core/XoMessage.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

// One HTTP administration request and, once present, its result.
class XoAdminReqResp : public XoObject {
public:
    XoAdminReqResp();
    ~XoAdminReqResp() override;

    // Non-zero once result is set; raised after result with an atomic increment.
    std::atomic<int32_t> completed{0};
    XoString host;
    int32_t httpVersion = 1;
    bool keepAlive = true;
    bool expectContinue = false;
    bool crossDomain = false;
    std::string contentType;
    // Decoded, lower-case request path.
    std::string path;
    // Query arguments: lower-case decoded name to decoded value.
    std::map<std::string, std::string> args;
    XoMessagePtr message;
    zym::SingleMessagePtr result;
    // The transport that read the request and the session that serves it.
    XoObjectPtr transport;
    XoObjectPtr session;
    // Unique among live requests, never 0; it goes into the command as its transaction
    // id and comes back with the reply.
    const uint32_t transactionId;

    void complete(const zym::SingleMessagePtr& reply) {
        result = reply;
        completed.fetch_add(1, std::memory_order_acq_rel);
    }
    bool isCompleted() const { return completed.load(std::memory_order_acquire) != 0; }
};

using XoAdminReqRespPtr = XoPtr<XoAdminReqResp>;

// A malformed HTTP request: the connection is closed without a response.
class WebAdminReadError : public XoException {
public:
    WebAdminReadError() = default;
};

// The administrator may not use the HTTP administration API: the connection is closed
// without a response.
class WebAdminDisabled : public XoException {
public:
    WebAdminDisabled() = default;
};
