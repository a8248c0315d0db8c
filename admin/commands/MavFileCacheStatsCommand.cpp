/*
 * Gathers file cache statistics: the request is broadcast, and each reply is merged under the
 * process id carried by its command object. When the broadcast reports false, the replies step
 * runs at once.
 */
#include "admin/commands/MavStatsCommands.h"

#include "core/XoAssert.h"
#include "core/XoMutexGuard.h"

bool GetFileCacheStats::processRequest(const XoMessagePtr& message) {
    XoMutexGuard g(lock);
    if (!broadcast(message)) {
        processReplies();
        return false;
    }
    return true;
}

void GetFileCacheStats::processReplies() {
    XoMutexGuard g(lock);
    for (const zym::SingleMessagePtr& reply : replies) {
        XoAmfValue value;
        if (!mavCheckStatsReply(*this, reply, value)) return;
        const XoDataArray* data = value.getDataArray();
        XoCommand decodedReply(reply, false);
        const XoAmfValue& object = decodedReply.getCommandObject();
        const int32_t pid = object.getType() == XoAmfValue::kObject && object.getDataArray()
                                ? object.getDataArray()->getValue("pid").toInt()
                                : 0;
        // A missing or non-object command object also ends up as 0, so one reply without an id
        // fails the whole request.
        if (pid == 0) {
            XO_CHECK(false);
            sendFailure(nullptr);
            return;
        }
        merged.addCore(pid, zym::SingleCoreFileCacheStats(*data));
    }
    XoDataArrayPtr out = merged.serialize();
    sendSuccess(out.get());
}
