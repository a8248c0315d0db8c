/*
 * Answers three statistics commands. The server-wide and traffic commands reply at once from the
 * shared statistics, and only after confirming that a server runs. The message-cache command
 * broadcasts its request and adds up what the processes report. Every process reply passes one
 * common check, which sends the failure answer itself, so a caller that gets false must stop
 * without answering again.
 */
#include "admin/commands/MavStatsCommands.h"

#include "admin/root/IAdminServer.h"
#include "admin/root/MavRoot.h"
#include "config/XoServerStats.h"
#include "core/XoAssert.h"
#include "core/XoDataArray.h"
#include "core/XoMutexGuard.h"
#include "runtime/IRoot.h"
#include "runtime/XoIpcQueue.h"
#include "runtime/XoSystemInfo.h"

#include <cstring>

namespace {

// The summed records of the shared statistics; false when the service has none.
bool collectServerStats(XoServerStatsRecord& record, int32_t& count) {
    record.clear();
    count = 0;
    IAdminServer* server = IAdminServer::instance();
    XoServerStats* stats = server ? server->getServerStats() : nullptr;
    if (!stats) return false;
    stats->collect(record, count);
    return true;
}

} // namespace

// data is cleared first, so it stays empty on every false return. A status code other than
// success, compared ignoring case, forwards the process's reply as it came.
bool mavCheckStatsReply(IAdminCmdHandler& handler, const zym::SingleMessagePtr& reply,
                        XoAmfValue& data) {
    data.clear();
    XoCommand decoded(reply, false);
    const XoAmfValue& status = decoded.getArg(0);
    if (decoded.getArgCount() < 1 || !status.getDataArray()) {
        XO_CHECK(false);
        handler.sendFailure(nullptr);
        return false;
    }
    const XoAmfValue& code = status.getDataArray()->getValue("code");
    if (!XoUtf8String(code.getString()).equalsIgnoreCase(IAdminCmdHandler::kSuccessCode)) {
        handler.sendReply(reply);
        return false;
    }
    const XoAmfValue& value = status.getDataArray()->getValue("data");
    if (!value.getDataArray()) {
        XO_CHECK(false);
        handler.sendFailure(nullptr);
        return false;
    }
    // decoded ends with this function, so the container is handed over by assignment.
    data = value;
    return true;
}

// ---- getServerStats ----

int64_t GetServerStats::getLaunchTime() const {
    // findProcess returns only an id, so the predicate keeps the creation time of the registration
    // it accepts.
    class Compare : public XoPrCompare {
    public:
        bool test(const XoIpcRegistration& r) override {
            if (r.state != 1 || r.role != 1) return false;
            creationTime = r.creationTime;
            return true;
        }
        int64_t creationTime = 0;
    };
    auto* root = dynamic_cast<MavRoot*>(getRoot());
    XoIpcQueue* queue = root ? root->getIpcQueue() : nullptr;
    if (!queue) return 0;
    Compare compare;
    return queue->findProcess(compare) != 0 ? compare.creationTime : 0;
}

bool GetServerStats::processRequest(const XoMessagePtr&) {
    const int64_t launch = getLaunchTime();
    // Zero doubles as the sign that no active server process is registered.
    if (launch == 0) {
        sendFailure(nullptr);
        return false;
    }
    XoServerStatsRecord record;
    int32_t count = 0;
    // This must precede the setters below, because it clears the record. Its result can be
    // ignored: without statistics the cleared record and a count of 0 are sent.
    collectServerStats(record, count);
    IAdminServer* server = IAdminServer::instance();
    record.set32(XoServerStatsRecord::kBwIn,
                 static_cast<uint32_t>(server ? server->getBandwidthIn() : 0));
    record.set32(XoServerStatsRecord::kBwOut,
                 static_cast<uint32_t>(server ? server->getBandwidthOut() : 0));
    record.set32(XoServerStatsRecord::kMemoryUsage, XoSysUtil::getMemoryLoad());
    record.set64(XoServerStatsRecord::kLaunchTime, static_cast<uint64_t>(launch));
    record.set32(XoServerStatsRecord::kNumCores, static_cast<uint32_t>(count));
    sendSuccess(XoServerStats::serverInfoToArray(record));
    return true;
}

// ---- getIOStats ----

bool GetIOStats::processRequest(const XoMessagePtr&) {
    if (!isServerRunning()) {
        sendFailure(nullptr);
        return false;
    }
    XoServerStatsRecord record;
    int32_t count = 0;
    collectServerStats(record, count);
    sendSuccess(XoServerStats::serverStatsToArray(record));
    return true;
}

// ---- getMsgCacheStats ----

bool GetMsgCacheStats::processRequest(const XoMessagePtr& message) {
    XoMutexGuard g(lock);
    // When broadcast returns false the answer is built here, with lock already held;
    // processReplies takes it again, so lock has to be re-entrant.
    if (!broadcast(message)) processReplies();
    return true;
}

void GetMsgCacheStats::processReplies() {
    XoMutexGuard g(lock);
    for (const zym::SingleMessagePtr& reply : replies) {
        XoAmfValue value;
        // The first bad reply has already been answered, so the partial sum is dropped.
        if (!mavCheckStatsReply(*this, reply, value)) return;
        const XoDataArray* data = value.getDataArray();
        XoMsgCacheStats one;
        sum.add(one.parse(*data));
    }
    XoDataArrayPtr out = sum.serialize();
    sendSuccess(out.get());
}
