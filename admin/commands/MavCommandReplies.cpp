/*
 * Builds a success result that takes its transaction id and object encoding from the request, so
 * that the administrator can match it to the call.
 */
#include "admin/commands/MavCommandReplies.h"

#include "admin/service/MavAdminServer.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessage.h"
#include "core/XoMessageIds.h"

zym::SingleMessagePtr mavSuccessReply(const XoCommand& request, const XoAmfValue* data) {
    XoAmfValue status;
    XoDataArray* entries =
        MavAdminServer::buildStatusObject(status, true, zym::msg::kCommandSucceeded, nullptr);
    // Without data the member is left out altogether, not sent as null.
    if (data) entries->append("data", *data);
    XoCommand reply;
    reply.setResult();
    reply.setTransactionId(request.getTransactionId());
    XoAmfValue null;
    null.setNull();
    reply.setCommandObject(null);
    reply.setObjectEncoding(request.getObjectEncoding());
    reply.addArg(status);
    return zym::SingleMessagePtr(reply.toMessage());
}
