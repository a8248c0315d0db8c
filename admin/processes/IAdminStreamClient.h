#pragma once
#include "admin/channel/MavAdminClient.h"
#include "core/SingleMessage.h"
#include "core/XoPtr.h"
#include "core/XoUtf8String.h"

#include <cstdint>

class MavAdminStream;
class XoCommand;

// An administrator's RTMP session as its log streams reach it: what it is sent and the
// subscriptions it keeps. The RTMP administration session implements it
// (admin/front/rtmp/MavClientSession.h); XoPtr holds it through the session's own
// reference count.
class IAdminStreamClient {
public:
    virtual int32_t addRef() = 0;
    virtual int32_t release() = 0;
    // Queues a message for the administrator.
    virtual bool send(const zym::SingleMessagePtr& message) = 0;
    // Queues a log record unless the connection's unsent output is at its bound, where
    // the record is skipped and the connection stays.
    virtual MavAdminClient::RecordOutcome sendRecord(const zym::SingleMessagePtr& message) = 0;
    // The administrator and the peer address of the session, as messages name it.
    virtual void describe(XoString& user, XoString& peer) = 0;
    // Answers the request with an error status object (code and description from the
    // catalogue); always true.
    virtual bool sendError(const XoCommand& request, const XoUtf8String& text,
                           uint32_t descriptionId, uint32_t codeId) = 0;
    // Subscribes the session to the stream under the stream id; false when it takes no
    // further subscription.
    virtual bool addStream(const XoPtr<MavAdminStream>& stream, uint32_t streamId,
                           int32_t durationMs) = 0;
    // Ends the subscription under the id; nothing when there is none.
    virtual bool removeStream(uint32_t streamId) = 0;
    // The connection's endpoint; empty once it is gone.
    virtual MavAdminClientPtr getEndpoint() = 0;

protected:
    ~IAdminStreamClient() = default;
};

using IAdminStreamClientPtr = XoPtr<IAdminStreamClient>;
