/*
 * Carries out the administrator commands that restart, stop or start a virtual host and that add
 * or remove its aliases. Each handler fetches the session's administrator, takes that
 * administrator's own host as the default target, lets the first argument replace it, and then
 * checks existence and rights before anything is sent. Restart, stop and start forward the
 * original request to the target's server sessions and then post a queue message, while the alias
 * commands only post to the queue. The queue and folders come from getServices, which a
 * mutex-guarded override can replace for the whole process.
 */
#include "admin/commands/IVHostCmdHandler.h"

#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavHostFolders.h"
#include "admin/processes/MavServerSession.h"
#include "admin/root/IAdminServer.h"
#include "config/XoConfigNode.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoMutexGuard.h"
#include "runtime/IRoot.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoGlobals.h"
#include "runtime/XoIpcQueue.h"

#include <mutex>

namespace mavctl {

namespace {

// Guards both variables below, which have to change together.
std::mutex overrideLock;
// Tested only for null and never dereferenced after it is set; the answer comes from overrideCopy,
// so the caller's struct may go away once setServicesOverride returns.
const Services* servicesOverride = nullptr;
Services overrideCopy;

} // namespace

// The override wins, then the admin server, then the root if it is a MavRoot; with none of them
// every pointer stays null, so callers must test what they use. The registry queue is filled in
// only from the admin server, and vhostMgr only by an override.
Services getServices() {
    {
        // The inner block releases the lock before the running service is asked for its queues.
        std::lock_guard<std::mutex> g(overrideLock);
        if (servicesOverride) return overrideCopy;
    }
    Services out;
    if (IAdminServer* server = IAdminServer::instance()) {
        out.ipcQueue = server->getServerRoot().getIpcQueue();
        out.registryQueue = server->getRegistryQueue();
        out.exeDir = server->getServerRoot().getExeDir();
    } else if (auto* root = dynamic_cast<MavRoot*>(getRoot())) {
        out.ipcQueue = root->getIpcQueue();
        out.exeDir = root->getExeDir();
    }
    return out;
}

void setServicesOverride(const Services* services) {
    std::lock_guard<std::mutex> g(overrideLock);
    servicesOverride = services;
    // Passing null also clears the copy, so no old queue pointers are kept.
    overrideCopy = services ? *services : Services();
}

// The bytes are copied out because the command owns its buffer and ends with this function. The
// position after writing serves as the body length.
std::vector<uint8_t> ipcBody(std::initializer_list<XoAmfValue> args) {
    XoCommand command;
    for (const XoAmfValue& a : args)
        command.addArg(a);
    command.writeNameAndArgs();
    const unsigned char* bytes = command.getBuffer();
    return std::vector<uint8_t>(bytes, bytes + command.getPosition());
}

// With own adaptor "a", the text "b" gives a and b, and "x/y" gives x and y. "x/y/z" gives x and
// "y/z", and "/y" gives an empty adaptor; vhostExists later turns both of these down because they
// are not plain names.
Target parseTarget(const XoString& text, const Target& own) {
    const int slash = text.find(u'/');
    if (slash < 0) return Target{own.adaptor, text};
    return Target{text.left(slash), text.substr(slash + 1)};
}

bool sameTarget(const Target& a, const Target& b) {
    return a.adaptor.equalsIgnoreCase(b.adaptor) && a.vhost.equalsIgnoreCase(b.vhost);
}

// Decides from level and names alone, without looking at whether the target exists. For example,
// level 2 on a/b may restart A/B, since case is ignored, but is denied a/c; level 1 may restart
// either.
Verdict checkControl(Control command, int32_t level, const Target& own, const Target& target) {
    const bool server = level == 1;
    switch (command) {
    case Control::kStopVHost:
        // Comes before the level test, so it holds for server administrators too, and it compares
        // the vhost name only, whatever the adaptor.
        if (target.vhost.equalsIgnoreCase(kXoDefaultVHostName)) return Verdict::kFailed;
        break;
    case Control::kStartVHost:
    case Control::kBroadcastServer:
        return server ? Verdict::kAllowed : Verdict::kDenied;
    default:
        break;
    }
    return server || sameTarget(own, target) ? Verdict::kAllowed : Verdict::kDenied;
}

// With pids 40 and 52 where only 52 is in state 1, the answer is 52; if neither is, it is 40.
// Callers must treat 0 as nobody to send to.
int32_t firstControlPid(XoIpcQueue& queue) {
    std::vector<int32_t> pids;
    if (queue.getPidsByRole(kControlRole, pids) == 0) return 0;
    for (int32_t pid : pids)
        if (queue.getProcessState(pid) == 1) return pid;
    return pids.front();
}

// May return null when neither source has a manager.
MavAdminVHostMgr* vhostManager(const Services& services, MavAdminIpcProtocol* ipc) {
    if (services.vhostMgr) return services.vhostMgr;
    return ipc ? ipc->getVHostMgr() : nullptr;
}

} // namespace mavctl

using mavctl::Control;
using mavctl::Target;
using mavctl::Verdict;

namespace {

bool isString(const XoAmfValue& v) {
    return v.getType() == XoAmfValue::kString;
}

bool isBoolean(const XoAmfValue& v) {
    return v.getType() == XoAmfValue::kBoolean;
}

XoString textOf(const XoAmfValue& v) {
    // Built from pointer and length, so the text does not depend on a terminator. A value of
    // another type gives an empty string, which is why the handlers test the type first.
    return isString(v) ? XoString(v.getString(), v.getStringLength()) : XoString();
}

// A name that xoJoinPath may take as one folder below the configuration.
bool isPlainName(const XoString& name) {
    // Both separators are refused, as are the two relative names, because either could lead the
    // joined path out of the folder meant for it.
    return !name.isEmpty() && name.find(u'/') < 0 && name.find(u'\\') < 0 &&
           !name.equalsIgnoreCase(u".") && !name.equalsIgnoreCase(u"..");
}

bool loads(const XoString& path) {
    // Parses the file just to learn whether it can be read; the resulting tree is dropped.
    return XoConfigNode::load(path, false) != nullptr;
}

} // namespace

IVHostCmdHandler::IVHostCmdHandler(const XoMessagePtr& request, const IClientSessionPtr& session,
                                   const MavAdminVHostPtr& vhost_)
    : IAdminCmdHandler(request, session), vhost(vhost_) {}

IVHostCmdHandler::~IVHostCmdHandler() = default;

// Copies the session under the lock and then works on the copy, so getAdminInfo runs with the lock
// released. On false nothing has been answered, and the handlers return false without sending a
// reply.
bool IVHostCmdHandler::getAdmin(IClientSessionPtr& s, XoAdminInfoPtr& admin) {
    {
        XoMutexGuard g(lock);
        s = session;
    }
    admin = s ? s->getAdminInfo() : XoAdminInfoPtr();
    return s && admin;
}

bool IVHostCmdHandler::vhostExists(const XoString& adaptor, const XoString& vhostName) {
    IClientSessionPtr s;
    XoAdminInfoPtr admin;
    if (!getAdmin(s, admin)) return false;
    // Has to precede the joins, since the names come from the command's argument and become folder
    // names.
    if (!isPlainName(adaptor) || !isPlainName(vhostName)) return false;
    XoString adaptorFolder, vhostFolder, file;
    if (!xoJoinPath(admin->getConfigFolder(), adaptor, adaptorFolder, false, false)) return false;
    if (!xoJoinPath(adaptorFolder, vhostName, vhostFolder, false, false)) return false;
    if (!xoJoinPath(adaptorFolder, XoString(u"Adaptor.xml"), file, false, false) || !loads(file))
        return false;
    if (!xoJoinPath(vhostFolder, XoString(u"Vhost.xml"), file, false, false)) return false;
    // The disabled file is considered only when Vhost.xml is absent. A Vhost.xml that is present
    // but does not load makes the host count as missing, even with a disabled file beside it.
    if (!xoFileExists(file) &&
        !xoJoinPath(vhostFolder, XoString(u"Vhost.xml.disabled"), file, false, false))
        return false;
    return loads(file);
}

// The order decides which answer is given: a forbidden stop fails first, then a missing host
// fails, and only an existing host leads to access denied. A level 2 administrator naming an
// unknown host therefore gets a failure, not a denial.
bool IVHostCmdHandler::checkTarget(Control command, const IClientSessionPtr& s,
                                   const XoAdminInfo& admin, const Target& target) {
    const Target own{admin.getAdaptor(), admin.getVHost()};
    const Verdict verdict = mavctl::checkControl(command, admin.getLevel(), own, target);
    if (verdict == Verdict::kFailed) {
        sendFailure(nullptr);
        return false;
    }
    if (!vhostExists(target.adaptor, target.vhost)) {
        sendFailure(nullptr);
        return false;
    }
    if (verdict == Verdict::kDenied) {
        sendAccessDenied();
        return false;
    }
    return true;
}

// Reports nothing back: without a manager or a known host it simply returns, and the caller goes
// on to the queue.
void IVHostCmdHandler::forward(const XoMessagePtr& message, const Target& target) {
    MavAdminVHostMgr* manager = mavctl::vhostManager(mavctl::getServices(), getIpcAdaptor());
    if (!manager) return;
    MavAdminVHostPtr host = manager->getVHost(target.adaptor, target.vhost);
    if (!host) return;
    std::vector<MavServerSessionPtr> sessions;
    host->getAllPids(sessions);
    // The host's list is filtered by vhost name, so a session carrying another name does not get
    // the request.
    for (const MavServerSessionPtr& s : sessions)
        if (s && s->getVHostName().equalsIgnoreCase(target.vhost)) s->send(message);
}

bool IVHostCmdHandler::sendToControlThenVHosts(int32_t type, const std::vector<uint8_t>& body) {
    XoIpcQueue* queue = mavctl::getServices().ipcQueue;
    if (!queue) {
        XO_CHECK(queue);
        sendFailure(nullptr);
        return false;
    }
    const int32_t pid = mavctl::firstControlPid(*queue);
    // The pid test comes first so that nothing is sent to pid 0. A failure here also keeps the
    // message from the vhost role.
    if (pid == 0 ||
        !queue->sendToPid(pid, type, 0, body.data(), static_cast<uint32_t>(body.size()))) {
        sendFailure(nullptr);
        return false;
    }
    // The result is not examined; success depends on the control process's message having been
    // queued.
    queue->sendToRole(mavctl::kVHostRole, type, 0, body.data(), static_cast<uint32_t>(body.size()));
    sendSuccess();
    return true;
}

// Unlike sendToControlThenVHosts, this picks no single control process and ignores both send
// results, so success means only that a queue was there.
bool IVHostCmdHandler::sendToBothRoles(int32_t type, const std::vector<uint8_t>& body) {
    XoIpcQueue* queue = mavctl::getServices().ipcQueue;
    if (!queue) {
        XO_CHECK(queue);
        sendFailure(nullptr);
        return false;
    }
    const auto size = static_cast<uint32_t>(body.size());
    queue->sendToRole(mavctl::kControlRole, type, 0, body.data(), size);
    queue->sendToRole(mavctl::kVHostRole, type, 0, body.data(), size);
    sendSuccess();
    return true;
}

bool RestartVHost::processRequest(const XoMessagePtr& message) {
    IClientSessionPtr s;
    XoAdminInfoPtr admin;
    if (!getAdmin(s, admin)) return false;
    Target target{admin->getAdaptor(), admin->getVHost()};
    // Without arguments the administrator's own host is restarted; arguments after the first are
    // not read.
    if (decoded.getArgCount() > 0) {
        if (!isString(decoded.getArg(0))) {
            sendFailure(nullptr);
            return false;
        }
        target = mavctl::parseTarget(textOf(decoded.getArg(0)), target);
    }
    if (!checkTarget(Control::kRestartVHost, s, *admin, target)) return false;
    XO_CHECK(mavctl::getServices().ipcQueue);
    forward(message, target);
    return sendToControlThenVHosts(mavctl::kRestartVHostMessage,
                                   mavctl::ipcBody({target.adaptor, target.vhost}));
}

bool StopVHost::processRequest(const XoMessagePtr& message) {
    IClientSessionPtr s;
    XoAdminInfoPtr admin;
    if (!getAdmin(s, admin)) return false;
    Target target{admin->getAdaptor(), admin->getVHost()};
    // Stays true unless a boolean argument says otherwise.
    bool shutdown = true;
    const int count = decoded.getArgCount();
    const XoAmfValue& first = decoded.getArg(0);
    const XoAmfValue& second = decoded.getArg(1);
    // Accepted forms are nothing, a target, a boolean, or a target and a boolean. A lone false
    // keeps the own host with shutdown false, while ("a/b", false) names both; a number alone
    // fails.
    if (count == 1 && isString(first)) {
        target = mavctl::parseTarget(textOf(first), target);
    } else if (count == 1 && isBoolean(first)) {
        shutdown = first.getBool();
    } else if (count >= 2 && isString(first) && isBoolean(second)) {
        target = mavctl::parseTarget(textOf(first), target);
        shutdown = second.getBool();
    } else if (count != 0) {
        sendFailure(nullptr);
        return false;
    }
    if (!checkTarget(Control::kStopVHost, s, *admin, target)) return false;
    forward(message, target);
    return sendToControlThenVHosts(mavctl::kStopVHostMessage,
                                   mavctl::ipcBody({target.adaptor, target.vhost, shutdown}));
}

bool StartVHost::processRequest(const XoMessagePtr& message) {
    IClientSessionPtr s;
    XoAdminInfoPtr admin;
    if (!getAdmin(s, admin)) return false;
    Target target{admin->getAdaptor(), admin->getVHost()};
    if (decoded.getArgCount() > 0) {
        if (!isString(decoded.getArg(0))) {
            sendFailure(nullptr);
            return false;
        }
        target = mavctl::parseTarget(textOf(decoded.getArg(0)), target);
    }
    // Only level 1 passes this check, even for the administrator's own host. A host with just a
    // Vhost.xml.disabled still counts as existing and can be named here.
    if (!checkTarget(Control::kStartVHost, s, *admin, target)) return false;
    forward(message, target);
    XoIpcQueue* queue = mavctl::getServices().ipcQueue;
    if (!queue) {
        XO_CHECK(queue);
        sendFailure(nullptr);
        return false;
    }
    const std::vector<uint8_t> body = mavctl::ipcBody({target.adaptor, target.vhost});
    const int32_t pid = mavctl::firstControlPid(*queue);
    // Start goes to one control process alone; the vhost role is not told.
    if (pid == 0 || !queue->sendToPid(pid, mavctl::kStartVHostMessage, 0, body.data(),
                                      static_cast<uint32_t>(body.size()))) {
        sendFailure(nullptr);
        return false;
    }
    sendSuccess();
    return true;
}

bool AddVHostAlias::processRequest(const XoMessagePtr&) {
    IClientSessionPtr s;
    XoAdminInfoPtr admin;
    if (!getAdmin(s, admin)) return false;
    Target target{admin->getAdaptor(), admin->getVHost()};
    const int count = decoded.getArgCount();
    if (count > 0) {
        if (!isString(decoded.getArg(0))) {
            sendFailure(nullptr);
            return false;
        }
        target = mavctl::parseTarget(textOf(decoded.getArg(0)), target);
    }
    // Existence, argument types and rights are tested in this order instead of through
    // checkTarget, so a wrongly typed alias fails before rights are considered.
    if (!vhostExists(target.adaptor, target.vhost)) {
        sendFailure(nullptr);
        return false;
    }
    XoString alias;
    bool persist = false;
    if ((count > 1 && !isString(decoded.getArg(1))) ||
        (count > 2 && !isBoolean(decoded.getArg(2)))) {
        sendFailure(nullptr);
        return false;
    }
    if (count > 1) alias = textOf(decoded.getArg(1));
    if (count > 2) persist = decoded.getArg(2).getBool();
    const Target own{admin->getAdaptor(), admin->getVHost()};
    if (mavctl::checkControl(Control::kAddVHostAlias, admin->getLevel(), own, target) !=
        Verdict::kAllowed) {
        sendAccessDenied();
        return false;
    }
    // A virtual-host administrator's host takes no name of another host, no name under
    // which this machine reaches the default host, and only ASCII host names.
    if (admin->getLevel() != 1) {
        // The trimmed copy serves the name checks; the queue message carries the alias as given.
        XoString name = alias;
        name.trim();
        // Filled by findNameOwner but not read; only the returned bool matters here.
        mavhosts::Host owner;
        if (mavhosts::isReservedAlias(name) ||
            mavhosts::findNameOwner(mavhosts::listHosts(admin->getConfigFolder()), name,
                                    target.adaptor, target.vhost, owner)) {
            sendAccessDenied();
            return false;
        }
    }
    return sendToBothRoles(mavctl::kAddVHostAliasMessage,
                           mavctl::ipcBody({target.adaptor, target.vhost, alias, persist}));
}

bool RemoveVHostAlias::processRequest(const XoMessagePtr&) {
    IClientSessionPtr s;
    XoAdminInfoPtr admin;
    if (!getAdmin(s, admin)) return false;
    Target target{admin->getAdaptor(), admin->getVHost()};
    const int count = decoded.getArgCount();
    if (count > 0) {
        if (!isString(decoded.getArg(0))) {
            sendFailure(nullptr);
            return false;
        }
        target = mavctl::parseTarget(textOf(decoded.getArg(0)), target);
    }
    if (!vhostExists(target.adaptor, target.vhost)) {
        sendFailure(nullptr);
        return false;
    }
    if (count > 1 && !isString(decoded.getArg(1))) {
        sendFailure(nullptr);
        return false;
    }
    // A missing alias argument is sent as an empty string, keeping the body at three values.
    const XoString alias = count > 1 ? textOf(decoded.getArg(1)) : XoString();
    const Target own{admin->getAdaptor(), admin->getVHost()};
    if (mavctl::checkControl(Control::kRemoveVHostAlias, admin->getLevel(), own, target) !=
        Verdict::kAllowed) {
        sendAccessDenied();
        return false;
    }
    // No name check is made for removal; the rights on the target are enough.
    return sendToBothRoles(mavctl::kRemoveVHostAliasMessage,
                           mavctl::ipcBody({target.adaptor, target.vhost, alias}));
}
