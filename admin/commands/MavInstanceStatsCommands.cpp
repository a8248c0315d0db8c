/*
 * Answers two statistics commands from the replies of server processes. getInstanceStats forwards
 * the request to one virtual host and turns several replies with data into a list, a summed entry
 * first and one entry per instance after it; getAppStats asks just the processes that run an
 * instance of the named application and adds their figures up. In both, processRequest sends under
 * the lock and processReplies builds the answer from the gathered replies. The second method takes
 * the same lock again, so the lock has to allow a nested entry by its thread.
 */
#include "admin/commands/MavStatsCommands.h"

#include "admin/processes/MavServerSession.h"
#include "core/XoAssert.h"
#include "core/XoDataArray.h"
#include "core/XoMutexGuard.h"

namespace {

// The status object of a decoded reply when it is an object, else null.
const XoDataArray* objectStatus(const XoCommand& reply) {
    const XoAmfValue& v = reply.getArg(0);
    return v.getType() == XoAmfValue::kObject ? v.getDataArray() : nullptr;
}

bool isSuccess(const XoDataArray& status) {
    return XoUtf8String(status.getValue("code").getString())
        .equalsIgnoreCase(IAdminCmdHandler::kSuccessCode);
}

// The count before the call is the index of the new element, so elements keep the order in which
// they are appended.
void append(XoDataArray& a, const char* name, const XoAmfValue& value) {
    a.setValue(static_cast<unsigned>(a.count()), XoUtf8String(name), value);
}

} // namespace

// ---- getInstanceStats ----

GetInstanceStats::GetInstanceStats(const XoMessagePtr& r, const IClientSessionPtr& s,
                                   const MavAdminVHostPtr& v)
    : IAdminCmdHandler(r, s), vhost(v), result(new XoDataArray(10)) {}

bool GetInstanceStats::processRequest(const XoMessagePtr& message) {
    const int n = decoded.getArgCount();
    // Both arguments are optional, but one that is present must be a string.
    if ((n > 0 && decoded.getArg(0).getType() != XoAmfValue::kString) ||
        (n > 1 && decoded.getArg(1).getType() != XoAmfValue::kString)) {
        sendFailure(nullptr);
        return false;
    }
    XoMutexGuard g(lock);
    // With nothing forwarded no reply will come to trigger the next step, so it runs here; without
    // replies it sends a failure.
    if (!forwardToVHost(vhost, message)) processReplies();
    return true;
}

void GetInstanceStats::processReplies() {
    XoMutexGuard g(lock);
    if (replies.empty()) {
        sendFailure(nullptr);
        return;
    }
    // A lone reply goes back as it came, whether it reports success or failure.
    if (replies.size() == 1) {
        sendReply(replies.front());
        return;
    }
    bool anySuccess = false;
    int count = 0;
    zym::SingleMessagePtr remembered;
    XoAmfValue firstData;
    for (const zym::SingleMessagePtr& reply : replies) {
        XoCommand c(reply, false);
        const XoDataArray* status = objectStatus(c);
        if (!status || !isSuccess(*status)) continue;
        anySuccess = true;
        const XoAmfValue& data = status->getValue("data");
        // A success without data still sets anySuccess, which keeps the error replies from being
        // sent below, but it adds nothing to the sums or the list.
        if (!data.getDataArray() || data.getDataArray()->count() == 0) continue;
        datas.push_back(data);
        if (count == 0) firstData = data;
        XoAppStats one;
        sum.add(one.parse(*data.getDataArray()));
        ++count;
        remembered = reply;
    }
    // A failure is passed on when no reply succeeded, and then just the first one that carries a
    // status object.
    if (!anySuccess) {
        for (const zym::SingleMessagePtr& reply : replies) {
            XoCommand c(reply, false);
            const XoDataArray* status = objectStatus(c);
            if (status && !isSuccess(*status)) {
                sendReply(reply);
                return;
            }
        }
    }
    // Reached when the successful replies were all empty, or when none succeeded and none had a
    // status object to pass on.
    if (count == 0) {
        sendFailure(nullptr);
        return;
    }
    // Data from a single process needs no summary, so its own reply is passed on whole.
    if (count == 1) {
        sendReply(remembered);
        return;
    }
    writeSummary(*firstData.getDataArray());
    writeInstances();
    // out takes over the finished list before result is replaced, so a later run starts from an
    // empty list.
    XoDataArrayPtr out = result;
    result = new XoDataArray(10);
    sendSuccess(out.get());
}

void GetInstanceStats::writeSummary(const XoDataArray& firstData) {
    // The first reply's "name" up to its last ':'.
    std::string name(firstData.getValue("name").getText());
    const size_t colon = name.rfind(':');
    // "chat:room:7" becomes "chat:room"; a name without a colon stays whole.
    if (colon != std::string::npos) name.resize(colon);

    XoDataArrayPtr all = sum.serialize();
    XoDataArrayPtr summary(new XoDataArray(10));
    XoAmfValue nameValue;
    nameValue.setString(name);
    append(*summary, "name", nameValue);
    static const char* const kFields[] = {"bytes_in",
                                          "bytes_out",
                                          "bw_in",
                                          "bw_out",
                                          "msg_in",
                                          "msg_out",
                                          "msg_dropped",
                                          "total_connects",
                                          "total_disconnects",
                                          "connected",
                                          "accepted",
                                          "rejected",
                                          "normal_connects",
                                          "virtual_connects",
                                          "group_connects",
                                          "service_connects",
                                          "service_requests",
                                          "admin_connects",
                                          "debug_connects",
                                          "total_instances_loaded",
                                          "total_instances_unloaded",
                                          "server_bytes_in",
                                          "server_bytes_out"};
    for (const char* field : kFields)
        append(*summary, field, all->getValue(field));
    // The count before insertion serves as both index and name, so in an empty result the summary
    // is "0" and the instances follow as "1", "2" and so on.
    result->setValue(static_cast<unsigned>(result->count()), XoUtf8String::fromInt(result->count()),
                     XoAmfValue(summary.get(), XoAmfValue::kObject));
}

void GetInstanceStats::writeInstances() {
    static const char* const kFields[] = {"name",    "launch_time", "pid",   "core_id",
                                          "up_time", "mode",        "debug", "script"};
    for (const XoAmfValue& data : datas) {
        const XoDataArray& d = *data.getDataArray();
        XoDataArrayPtr entry(new XoDataArray(10));
        for (const char* field : kFields)
            append(*entry, field, d.getValue(field));
        result->setValue(static_cast<unsigned>(result->count()),
                         XoUtf8String::fromInt(result->count()),
                         XoAmfValue(entry.get(), XoAmfValue::kObject));
    }
    datas.clear();
}

// ---- getAppStats ----

bool GetAppStats::processRequest(const XoMessagePtr& message) {
    if (decoded.getArgCount() < 1 || decoded.getArg(0).getType() != XoAmfValue::kString) {
        XO_CHECK(false);
        sendFailure(nullptr);
        return false;
    }
    std::string prefix(decoded.getArg(0).getText());
    const size_t slash = prefix.find('/');
    if (slash != std::string::npos) prefix.resize(slash);
    // "chat/room1" is cut to "chat" and then becomes "chat/"; the closing slash keeps "chat" from
    // also matching an instance of "chat2".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    const XoString wanted(prefix.c_str(), static_cast<int>(prefix.size()));

    XoMutexGuard g(lock);
    if (vhost) {
        std::vector<MavServerSessionPtr> sessions;
        vhost->getAllPids(sessions);
        for (const MavServerSessionPtr& s : sessions) {
            if (!s) continue;
            const MavServerSession::InstanceSet instances = s->getInstances(vhost->getVHostName());
            for (const XoString& key : instances) {
                if (key.length() >= wanted.length() && key.left(wanted.length()) == wanted) {
                    forwardToSession(s, message);
                    // One matching instance is enough: the process gets the request once, however
                    // many instances of the application it runs.
                    break;
                }
            }
        }
    }
    // When no process was asked, the answer goes out now, as a success over a sum to which nothing
    // was added.
    if (pendingPids.empty()) processReplies();
    return true;
}

void GetAppStats::processReplies() {
    XoMutexGuard g(lock);
    for (const zym::SingleMessagePtr& reply : replies) {
        XoAmfValue value;
        if (!mavCheckStatsReply(*this, reply, value)) return;
        const XoDataArray* data = value.getDataArray();
        XoCoreStats one;
        sum.add(one.parse(*data));
    }
    XoDataArrayPtr out = sum.serialize();
    sendSuccess(out.get());
}
