/*
 * Answers three administrator queries about virtual hosts: one host's combined statistics, the
 * statistics of the active hosts, and the active hosts' names. Each processRequest checks argument
 * types and the caller's level, then forwards the request to server processes while holding the
 * handler's lock. The base class calls processReplies once the last awaited process has answered;
 * when nothing could be sent, processRequest calls it directly. It merges the replies into one
 * answer. The lock is taken again inside these nested calls, so it has to be re-entrant.
 */
#include "admin/commands/MavStatsCommands.h"

#include "admin/dispatch/XoAdminInfo.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavServerSession.h"
#include "config/XoConfigNode.h"
#include "core/XoDataArray.h"
#include "core/XoMessage.h"
#include "core/XoMutexGuard.h"
#include "runtime/XoFileUtils.h"

#include <strings.h>

namespace {

// Index and name are both the count before the insertion: an array holding two members gets a
// third at index 2 named "2", so the numbering has no gaps while members are added only this way.
void appendNumbered(XoDataArray& a, const XoAmfValue& value) {
    a.setValue(static_cast<unsigned>(a.count()), XoUtf8String::fromInt(a.count()), value);
}

// Walks hosts and sends the request to each of their processes once.
class HostSessionsIter : public IVHostIterCallback {
public:
    using Send = bool (*)(void*, const MavServerSessionPtr&);
    HostSessionsIter(void* handler, Send send) : handler(handler), send(send) {}
    void nextVHost(const MavAdminVHostPtr& host) override {
        if (!host) return;
        std::vector<MavServerSessionPtr> sessions;
        host->getAllPids(sessions);
        for (const MavServerSessionPtr& s : sessions)
            send(handler, s);
    }

private:
    void* handler;
    Send send;
};

} // namespace

// ---- getVHostStats ----

bool GetVHostStats::readProxyMode(const XoString& adaptorName, const XoString& vhostName) {
    XoAdminInfoPtr admin = getAdminInfo();
    if (!admin) return false;
    XoString folder;
    XoString file;
    XoConfigNodePtr tree;
    // The path grows step by step: configuration folder, adaptor, host, file. A step that fails
    // leaves tree null, which ends in the same failure reply as a file without a Proxy/Mode node.
    if (xoJoinPath(admin->getConfigDir(), adaptorName, folder, false, false) &&
        xoJoinPath(folder, vhostName, folder, false, false) &&
        xoJoinPath(folder, XoString(u"Vhost.xml"), file, false, false))
        tree = XoConfigNode::load(file, false);
    XoConfigNodePtr proxy = tree ? tree->getChild(XoString(u"Proxy")) : nullptr;
    XoConfigNodePtr node = proxy ? proxy->getChild(XoString(u"Mode")) : nullptr;
    if (!node) {
        sendFailure(nullptr);
        return false;
    }
    const XoString text = node->getValue();
    // Only "remote", in any letter case, replaces mode, and it is kept as spelled in the file.
    // Other text still counts as success and leaves mode as it was.
    if (text.equalsIgnoreCase(u"remote")) mode = text.toUtf8().c_str();
    return true;
}

bool GetVHostStats::processRequest(const XoMessagePtr& message) {
    XoAdminInfoPtr admin = getAdminInfo();
    if (!admin) return false;
    const int n = decoded.getArgCount();
    if ((n > 0 && decoded.getArg(0).getType() != XoAmfValue::kString) ||
        (n > 1 && decoded.getArg(1).getType() != XoAmfValue::kString)) {
        sendFailure(nullptr);
        return false;
    }
    // Missing names default to the administrator's own adaptor and host. The access check below
    // runs on the final names, so omitted arguments pass it.
    XoString adaptorName = admin->getAdaptor();
    XoString vhostName = admin->getVHost();
    if (n > 0) adaptorName = XoString(decoded.getArg(0).getString());
    if (n > 1) vhostName = XoString(decoded.getArg(1).getString());
    // A virtual-host administrator asks about his own host only.
    if (admin->getLevel() != 1 && (!adaptorName.equalsIgnoreCase(admin->getAdaptor()) ||
                                   !vhostName.equalsIgnoreCase(admin->getVHost()))) {
        sendAccessDenied();
        return false;
    }

    // With two or more arguments the original message goes out as it came. With one, only the host
    // name is filled in; with none, both names are.
    XoMessagePtr forward = message;
    if (n < 2) {
        // The processes get both names: the request is rebuilt with them.
        XoCommand request(zym::SingleMessagePtr(message), false);
        XoCommand rebuilt;
        rebuilt.setName(request.getName().getString());
        rebuilt.setTransactionId(request.getTransactionId());
        rebuilt.setCommandObject(request.getCommandObject());
        rebuilt.addArg(XoAmfValue(adaptorName));
        rebuilt.addArg(XoAmfValue(vhostName));
        forward = rebuilt.toMessage();
    }
    // This comes before any send: a host without a readable mode is answered with a failure while
    // no process has been asked yet.
    if (!readProxyMode(adaptorName, vhostName)) return false;

    MavAdminIpcProtocol* ipc = getIpcAdaptor();
    MavAdminVHostPtr target =
        ipc && ipc->getVHostMgr() ? ipc->getVHostMgr()->getVHost(adaptorName, vhostName) : nullptr;
    // Holding the lock over the whole fan-out keeps addReply out until every pid is recorded.
    // Otherwise a quick first process could empty pendingPids, and the answer would go out with
    // one reply out of several.
    XoMutexGuard g(lock);
    if (!forwardToVHost(target, forward)) processReplies();
    return true;
}

void GetVHostStats::processReplies() {
    XoMutexGuard g(lock);
    for (const zym::SingleMessagePtr& reply : replies) {
        XoAmfValue value;
        // The data array is dereferenced below without a test, so mavCheckStatsReply must return
        // true only for a value that holds one.
        if (!mavCheckStatsReply(*this, reply, value)) return;
        const XoDataArray* data = value.getDataArray();
        XoAppStats one;
        sum.add(one.parse(*data));
    }
    XoDataArrayPtr out = sum.serialize();
    XoAmfValue modeValue;
    modeValue.setString(mode);
    out->setValue(static_cast<unsigned>(out->count()), XoUtf8String("mode"), modeValue);
    sendSuccess(out.get());
}

// ---- getActiveVHostStats ----

bool GetActiveVHostStats::LessIgnoringCase::operator()(const std::string& a,
                                                       const std::string& b) const {
    // Under this ordering "Live" and "live" are equivalent, as neither sorts before the other, so
    // a set ordered by it keeps just one of them.
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

GetActiveVHostStats::GetActiveVHostStats(const XoMessagePtr& r, const IClientSessionPtr& s,
                                         const MavAdminVHostPtr& v)
    : IAdminCmdHandler(r, s), vhost(v), result(new XoDataArray(10)) {}

bool GetActiveVHostStats::processRequest(const XoMessagePtr& message) {
    if (decoded.getArgCount() > 0) {
        if (decoded.getArg(0).getType() != XoAmfValue::kBoolean) {
            sendFailure(nullptr);
            return false;
        }
        perApplication = decoded.getArg(0).getBool();
    }
    XoAdminInfoPtr admin = getAdminInfo();
    XoMutexGuard g(lock);
    if (admin && admin->getLevel() != 1) {
        // A virtual-host administrator: the processes of his host, about his host.
        ownVHost = admin->getVHost();
        // ownVHost is set before the send because collect filters by it; while it is empty,
        // collect lets every host through.
        if (!forwardToVHost(ownVHostOf(*admin), message)) processReplies();
        return true;
    }
    if (!broadcast(message)) processReplies();
    return true;
}

MavAdminVHostPtr GetActiveVHostStats::ownVHostOf(const XoAdminInfo& admin) {
    if (vhost) return vhost;
    MavAdminIpcProtocol* ipc = getIpcAdaptor();
    return ipc && ipc->getVHostMgr()
               ? ipc->getVHostMgr()->getVHost(admin.getAdaptor(), admin.getVHost())
               : MavAdminVHostPtr();
}

// Adds one host entry of one reply to the running totals. The host name sits at index 0 and the
// applications' statistics arrays follow from index 1. Entries with the same name from different
// processes add to the same sums record.
void GetActiveVHostStats::collect(const XoDataArray& entry) {
    const XoString name(entry.getValue(0u).getString());
    if (!ownVHost.isEmpty() && !name.equalsIgnoreCase(ownVHost)) return;
    const std::u16string key(name.c_str(), static_cast<size_t>(name.length()));
    // The lookups create both records, so a host that reports no applications still appears in the
    // answer, and writeVHosts finds an apps list for each key of sums.
    XoAppStats& total = sums[key];
    std::vector<XoAmfValue>& list = apps[key];
    for (int i = 1; i < entry.count(); ++i) {
        const XoAmfValue& value = entry.getValue(static_cast<unsigned>(i));
        if (!value.getDataArray()) continue;
        XoAppStats one;
        // Added before the name is checked: an application without a usable app_name still counts
        // in the host's totals, but is neither entered in appNames nor listed.
        total.add(one.parse(*value.getDataArray()));
        const XoAmfValue& appName = value.getDataArray()->getValue("app_name");
        if (appName.getType() != XoAmfValue::kString || appName.getText().empty()) continue;
        appNames.insert(std::string(appName.getText()));
        // Records are not merged: an application reported by two processes yields two records
        // here, but one name in appNames.
        list.push_back(XoAmfValue(value.getDataArray(), XoAmfValue::kObject));
    }
}

// Turns each record of sums into a host object: vhost_name at index 0, Aggregate at index 1, then,
// if asked for, the application records from index 2 on under the names "0", "1" and so on.
void GetActiveVHostStats::writeVHosts() {
    static const char* const kAggregate[] = {"bytes_in",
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
                                             "total_apps",
                                             "swf_verification_attempts",
                                             "swf_verification_exceptions",
                                             "swf_verification_failures",
                                             "swf_verification_unsupported_rejects",
                                             "swf_verification_matches",
                                             "swf_verification_remote_misses",
                                             "server_bytes_in",
                                             "server_bytes_out"};
    // Counts distinct names over everything collected, so an application reported by two processes
    // adds one.
    const int32_t totalApps = static_cast<int32_t>(appNames.size());
    for (auto& [key, total] : sums) {
        XoDataArrayPtr host(new XoDataArray(10));
        XoAmfValue name(XoString(key.c_str(), static_cast<int>(key.size())));
        host->setValue(0, XoUtf8String("vhost_name"), name);
        XoDataArrayPtr all = total.serialize();
        XoDataArrayPtr aggregate(new XoDataArray(10));
        for (const char* field : kAggregate) {
            const XoAmfValue value = std::string_view(field) == "total_apps" ? XoAmfValue(totalApps)
                                                                             : all->getValue(field);
            aggregate->setValue(static_cast<unsigned>(aggregate->count()), XoUtf8String(field),
                                value);
        }
        host->setValue(1, XoUtf8String("Aggregate"),
                       XoAmfValue(aggregate.get(), XoAmfValue::kObject));
        if (perApplication) {
            int index = 0;
            for (const XoAmfValue& record : apps[key])
                host->setValue(static_cast<unsigned>(host->count()), XoUtf8String::fromInt(index++),
                               record);
        }
        appendNumbered(*result, XoAmfValue(host.get(), XoAmfValue::kObject));
    }
    sums.clear();
    apps.clear();
}

void GetActiveVHostStats::processReplies() {
    XoMutexGuard g(lock);
    bool anyEntry = false;
    for (const zym::SingleMessagePtr& reply : replies) {
        XoAmfValue value;
        if (!mavCheckStatsReply(*this, reply, value)) return;
        const XoDataArray* data = value.getDataArray();
        for (int i = 0; i < data->count(); ++i) {
            const XoAmfValue& entry = data->getValue(static_cast<unsigned>(i));
            if (!entry.getDataArray()) continue;
            collect(*entry.getDataArray());
        }
    }
    // collect may have filtered out every entry, so the test is on sums and not on the number of
    // replies. With none left, the success carries no data member.
    anyEntry = !sums.empty();
    if (!anyEntry) {
        sendSuccess();
        return;
    }
    writeVHosts();
    // The handler swaps in a fresh array, so later additions to result cannot change the data
    // being sent; out keeps the old array alive during the call.
    XoDataArrayPtr out = result;
    result = new XoDataArray(10);
    sendSuccess(out.get());
}

// ---- getActiveVHosts ----

GetActiveVHosts::GetActiveVHosts(const XoMessagePtr& r, const IClientSessionPtr& s,
                                 const MavAdminVHostPtr& v)
    : IAdminCmdHandler(r, s), vhost(v), result(new XoDataArray(10)) {}

bool GetActiveVHosts::processRequest(const XoMessagePtr& message) {
    const int n = decoded.getArgCount();
    if ((n > 0 && decoded.getArg(0).getType() != XoAmfValue::kString) ||
        (n > 1 && decoded.getArg(1).getType() != XoAmfValue::kString)) {
        sendFailure(nullptr);
        return false;
    }
    const XoString filter = n > 0 ? XoString(decoded.getArg(0).getString()) : XoString();
    XoAdminInfoPtr admin = getAdminInfo();
    const bool own = admin && admin->getLevel() != 1;
    if (own && !filter.isEmpty() && !filter.equalsIgnoreCase(admin->getAdaptor())) {
        sendAccessDenied();
        return false;
    }
    struct Target {
        GetActiveVHosts* handler;
        XoMessagePtr message;
    } target{this, message};
    // Send is a plain function pointer, so the lambda cannot capture; handler and message travel
    // through target. As target is a local, the walk has to end before this function returns.
    HostSessionsIter hosts(&target, [](void* t, const MavServerSessionPtr& s) {
        auto* tt = static_cast<Target*>(t);
        return tt->handler->forwardToSession(s, tt->message);
    });
    XoMutexGuard g(lock);
    MavAdminIpcProtocol* ipc = getIpcAdaptor();
    if (own) {
        // A virtual-host administrator: the processes of his host, about his host.
        ownVHost = admin->getVHost();
        MavAdminVHostPtr host = vhost;
        if (!host && ipc && ipc->getVHostMgr())
            host = ipc->getVHostMgr()->getVHost(admin->getAdaptor(), admin->getVHost());
        hosts.nextVHost(host);
    } else if (ipc && ipc->getVHostMgr()) {
        ipc->getVHostMgr()->forEachAdaptorVHost(&hosts, filter);
    }
    if (pendingPids.empty()) processReplies();
    return true;
}

// Reduces a reply value to the own host's names; false means nothing is left. A single value
// passes or fails as a whole, while an array is filtered by member: {"0": "alpha", "1": "beta"}
// with ownVHost "Beta" gives {"1": "beta"}, keeping the member name and the array type.
bool GetActiveVHosts::keepOwn(const XoAmfValue& value, XoAmfValue& out) const {
    auto isOwn = [this](const XoAmfValue& v) {
        const std::string_view text = v.getText();
        return XoString(text.data(), static_cast<int>(text.size())).equalsIgnoreCase(ownVHost);
    };
    const XoDataArray* members = value.getDataArray();
    if (!members) {
        if (!isOwn(value)) return false;
        out = value;
        return true;
    }
    XoDataArrayPtr kept(new XoDataArray(10));
    for (int i = 0; i < members->count(); ++i) {
        const XoAmfValue& m = members->getValue(static_cast<unsigned>(i));
        if (isOwn(m)) kept->append(members->getName(static_cast<unsigned>(i)).c_str(), m);
    }
    if (kept->count() == 0) return false;
    out = XoAmfValue(kept.get(), value.getType());
    return true;
}

// Returns true when the value can be skipped, being an array that brings no new name; an empty one
// is skipped too. {a, b} gives false and is appended, then {b} gives true, then {b, c} gives false
// and is appended whole, b included. A value of a non-array type always gives false.
bool GetActiveVHosts::addNames(const XoAmfValue& value) {
    const uint8_t type = value.getType();
    if (type != XoAmfValue::kObject && type != XoAmfValue::kEcmaArray &&
        type != XoAmfValue::kStrictArray && type != XoAmfValue::kTypedObject)
        return false;
    const XoDataArray* members = value.getDataArray();
    if (!members) return true;
    bool grew = false;
    for (int i = 0; i < members->count(); ++i) {
        const XoAmfValue& m = members->getValue(static_cast<unsigned>(i));
        // The loop does not stop at the first new name, since the rest must be recorded too for
        // later comparisons.
        if (names.insert(std::string(m.getText())).second) grew = true;
    }
    return !grew;
}

void GetActiveVHosts::processReplies() {
    XoMutexGuard g(lock);
    bool appended = false;
    for (const zym::SingleMessagePtr& reply : replies) {
        XoAmfValue value;
        if (!mavCheckStatsReply(*this, reply, value)) return;
        const XoDataArray* data = value.getDataArray();
        for (int i = 0; i < data->count(); ++i) {
            // This is a separate copy that hides the outer value. data points into the outer one,
            // so replacing this copy with kept leaves the iteration intact.
            XoAmfValue value = data->getValue(static_cast<unsigned>(i));
            if (!ownVHost.isEmpty()) {
                XoAmfValue kept;
                if (!keepOwn(value, kept)) continue;
                value = kept;
            }
            if (addNames(value)) continue;
            appendNumbered(*result, value);
            appended = true;
        }
    }
    if (!appended) {
        sendSuccess();
        return;
    }
    XoDataArrayPtr out = result;
    result = new XoDataArray(10);
    sendSuccess(out.get());
}
