/*
 * Answers administrator commands on the applications and instances of a virtual host, partly by
 * forwarding them to server processes and partly by working on the application folders. Forwarding
 * handlers send the request while holding lock, and processReplies later turns the collected
 * replies into the one answer for the client. pendingPids tells whether anybody is still awaited;
 * when nobody could be asked, the handler answers at once or does the work itself. Commands that
 * change folders rescan the applications before they report success.
 */
#include "admin/commands/MavAppInstanceCommands.h"

#include "admin/commands/MavCommandTable.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavHostFolders.h"
#include "admin/processes/MavScopeTree.h"
#include "admin/processes/MavServerSession.h"
#include "admin/root/MavRoot.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/IRoot.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoIpcQueue.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The first argument as a string; false when there is none or it is not a string.
bool firstStringArg(const XoCommand& request, XoString& out) {
    // out is written only on success, so callers may rely on it only after true.
    if (request.getArgCount() < 1) return false;
    const XoAmfValue& arg = request.getArg(0);
    if (arg.getType() != XoAmfValue::kString) return false;
    out = XoString(arg.getString(), arg.getStringLength());
    return true;
}

// Builds the key that hasInstance is asked with: "live" and "room1" give "live/room1". An empty
// instance leaves the slash at the end.
XoString instanceText(const XoString& application, const XoString& instance) {
    XoString text = application;
    text += u'/';
    text += instance;
    return text;
}

// What lies at the path, without following a symbolic link.
fs::file_type typeAt(const XoString& path) {
    // The error_code overload keeps a file system error from throwing. A missing entry comes back
    // as not_found and another failure as a different type, which AddApp relies on before it
    // creates anything.
    std::error_code ec;
    return fs::symlink_status(xoToFsPath(path), ec).type();
}

bool isRealDirectory(const XoString& path) {
    return typeAt(path) == fs::file_type::directory;
}

// Accepts an active registration of role 1.
class Compare : public XoPrCompare {
public:
    bool test(const XoIpcRegistration& r) override { return r.state == 1 && r.role == 1; }
};

} // namespace

// Splits at the first slash: "live/room/a" gives "live" and "room/a". Both "live" and "live/" give
// an empty instance, so a caller that must tell them apart has to look at the text itself, as
// RemoveApp does.
void mavSplitInstance(const XoString& text, XoString& application, XoString& instance) {
    const int slash = text.find(u'/');
    if (slash < 0) {
        application = text;
        instance = XoString();
        return;
    }
    application = text.left(slash);
    instance = text.substr(slash + 1);
}

// Adds to mavIsPlainName a refusal of control characters (below 0x20, and 0x7F), since the names
// accepted here become folders that are created or removed.
bool mavIsSafeFolderName(const XoString& name) {
    if (!mavIsPlainName(name)) return false;
    for (int i = 0; i < name.length(); ++i) {
        const char16_t unit = name.charAt(i);
        if (unit < 0x20 || unit == 0x7F) return false;
    }
    return true;
}

// ---- AppInstCmdHandler ----

AppInstCmdHandler::AppInstCmdHandler(const XoMessagePtr& r, const IClientSessionPtr& s,
                                     const MavAdminVHostPtr& v)
    : IAdminCmdHandler(r, s), vhost(v), merged(new XoDataArray(10)) {}

bool AppInstCmdHandler::processRequest(const XoMessagePtr& message) {
    // A missing argument is accepted, but a first argument of another type than string fails
    // before any process is asked.
    if (decoded.getArgCount() > 0 && decoded.getArg(0).getType() != XoAmfValue::kString) {
        sendFailure(nullptr);
        return false;
    }
    // Held over the sending and the test of pendingPids, so the set is complete before another
    // thread that needs lock can act on it.
    XoMutexGuard g(lock);
    forwardToVHost(vhost, message);
    // With nobody pending no reply will come to finish the command, so it is finished here;
    // without replies that means a failure.
    if (pendingPids.empty()) processReplies();
    return true;
}

void AppInstCmdHandler::processReplies() {
    // processRequest may already hold lock when it calls this, so the mutex has to allow the same
    // thread to lock it again.
    XoMutexGuard g(lock);
    if (replies.empty()) {
        sendFailure(nullptr);
        return;
    }
    // A single reply goes to the client unchanged, whether it reports success or failure.
    if (replies.size() == 1) {
        sendReply(replies.front());
        return;
    }
    const bool approve = commandName.equalsIgnoreCase(u"approveDebugSession");
    uint32_t count = 0;
    bool anySuccess = false;
    zym::SingleMessagePtr remembered;
    // Gathers the successful replies that carry entries, each under its running number. If three
    // processes answer with 2, 0 and 5 entries, merged holds the first under "0" and the third
    // under "1", and count is 2.
    for (const zym::SingleMessagePtr& reply : replies) {
        XoCommand c(reply, false);
        if (!isSuccessReply(c)) continue;
        anySuccess = true;
        const XoAmfValue& data = replyData(c);
        const XoDataArray* entries = data.getDataArray();
        if (!entries) continue;
        if (entries->count() > 0) {
            merged->append(XoUtf8String::fromUInt(count).c_str(), data);
            ++count;
            // Kept so that a lone reply with entries can go out as it came instead of wrapped in
            // merged.
            remembered = reply;
        } else if (approve) {
            sendReply(reply);
            return;
        }
    }
    // When every process failed, the first reply that carries a status goes out, as it says more
    // than the bare failure. If none has one, count is 0 and the bare failure below follows.
    if (!anySuccess) {
        for (const zym::SingleMessagePtr& reply : replies)
            if (replyStatus(XoCommand(reply, false))) {
                sendReply(reply);
                return;
            }
    }
    // Also reached when processes succeeded but none returned entries; the client then gets a
    // failure.
    if (count == 0) {
        sendFailure(nullptr);
    } else if (count == 1) {
        sendReply(remembered);
    } else {
        // answer keeps the gathered array alive during sendSuccess, while the handler goes on with
        // an empty one, so a later run cannot repeat these entries.
        XoDataArrayPtr answer = merged;
        merged = XoDataArrayPtr(new XoDataArray(10));
        sendSuccess(answer.get(), XoAmfValue::kObject);
    }
}

// ---- GetActiveInstances ----

bool GetActiveInstances::processRequest(const XoMessagePtr& message) {
    // 0 stands for all processes; an argument that is not a number is ignored and leaves it at 0.
    int32_t filter = 0;
    if (decoded.getArgCount() > 0 && decoded.getArg(0).getType() == XoAmfValue::kNumber)
        filter = decoded.getArg(0).toInt();
    // Sends to each process that passes the filter; a process is pending once its send
    // went through.
    class CoreIter : public ICoreIterCallback {
    public:
        CoreIter(GetActiveInstances* handler, const XoMessagePtr& message, int32_t filter)
            : handler(handler), message(message), filter(filter) {}
        void nextCore(const MavServerSessionPtr& s) override {
            if (!s || (filter != 0 && s->getPid() != filter)) return;
            handler->forwardToSession(s, message);
        }

    private:
        GetActiveInstances* handler;
        XoMessagePtr message;
        int32_t filter;
    };
    XoMutexGuard g(lock);
    if (vhost) {
        CoreIter cores(this, message, filter);
        vhost->forEachCore(&cores);
    }
    // Without a virtual host or a matching process this sends an empty list as success, because
    // processReplies then has no reply to loop over.
    if (pendingPids.empty()) processReplies();
    return true;
}

void GetActiveInstances::processReplies() {
    XoMutexGuard g(lock);
    // Joins the lists under new running numbers, since each process numbers its own: {a, b} and
    // {c} become "0", "1" and "2". One failed or malformed reply drops the whole list, so the
    // client never gets a partial one as success.
    XoDataArrayPtr result(new XoDataArray(10));
    for (const zym::SingleMessagePtr& reply : replies) {
        XoCommand c(reply, false);
        if (!replyStatus(c)) {
            XO_CHECK(false);
            sendFailure(nullptr);
            return;
        }
        if (!isSuccessReply(c)) {
            sendReply(reply);
            return;
        }
        const XoDataArray* data = replyData(c).getDataArray();
        if (!data) {
            XO_CHECK(false);
            sendFailure(nullptr);
            return;
        }
        for (int i = 0; i < data->count(); ++i) {
            const XoAmfValue& value = data->getValue(static_cast<unsigned>(i));
            // An entry that is not a string becomes an empty string, so the number of entries
            // stays the same.
            XoAmfValue text("");
            if (value.getType() == XoAmfValue::kString) text = value;
            result->append(XoUtf8String::fromUInt(static_cast<unsigned>(result->count())).c_str(),
                           text);
        }
    }
    sendSuccess(result.get(), XoAmfValue::kEcmaArray);
}

// ---- UnloadApp ----

bool UnloadApp::processRequest(const XoMessagePtr& message) {
    XoString text, application, instance;
    if (!vhost || !firstStringArg(decoded, text)) {
        sendFailure(nullptr);
        return false;
    }
    mavSplitInstance(text, application, instance);
    const XoString vhostName = vhost->getVHostName();
    const XoString key = instanceText(application, instance);
    {
        XoMutexGuard g(lock);
        std::vector<MavServerSessionPtr> sessions;
        vhost->getAllPids(sessions);
        for (const MavServerSessionPtr& s : sessions) {
            // "live" goes to each process that has the application, "live/room1" only to those
            // that have that instance.
            const bool loaded = instance.isEmpty() ? s->hasApplication(vhostName, application)
                                                   : s->hasInstance(vhostName, key);
            // Pending, so that a process that goes away (or the sweep) ends the wait.
            if (loaded) forwardToSession(s, message);
        }
        // The command stays open and processReplies answers it later; with nobody pending it fails
        // below.
        if (!pendingPids.empty()) return true;
    }
    sendFailure(nullptr);
    return false;
}

// Asking also changes the state: a true answer reduces pendingPids to that process. With 10 and 11
// pending, a reply from 11 leaves only 11, and a later one from 10 is turned away. Without a
// session nobody is awaited.
bool UnloadApp::isAwaiting(int32_t pid) {
    XoMutexGuard g(lock);
    if (!session || pendingPids.count(pid) == 0) return false;
    // The first reply answers: nobody else is waited for once it is taken.
    pendingPids = {pid};
    return true;
}

void UnloadApp::processReplies() {
    forwardFirstReply();
}

// ---- ReloadApp ----

bool ReloadApp::processRequest(const XoMessagePtr& message) {
    XoString text, application, instance;
    if (!vhost || !firstStringArg(decoded, text)) {
        sendFailure(nullptr);
        return false;
    }
    mavSplitInstance(text, application, instance);
    // A bare application name means its default instance: "live" reloads "live/_definst_".
    if (instance.isEmpty()) instance = XoString(u"_definst_");
    // Stays empty when there is no IPC adaptor; getPids is then asked with the empty key.
    XoString key;
    if (MavAdminIpcProtocol* ipc = getIpcAdaptor())
        ipc->getProcessKey(key, vhost->getAdaptorName(), vhost->getVHostName(), application,
                           instance);
    std::vector<MavServerSessionPtr> sessions;
    vhost->getPids(application, instance, key, sessions);
    if (sessions.empty()) {
        // Nobody serves the instance: the master process is asked to load it.
        XoCommand body;
        body.setResult();
        // The receiver tells the five values apart by position, so this order must stay. The
        // buffer is filled by writeNameAndArgs, which therefore has to run before getBuffer and
        // getPosition are read below.
        body.addArg(XoAmfValue(vhost->getAdaptorName()));
        body.addArg(XoAmfValue(vhost->getVHostName()));
        body.addArg(XoAmfValue(application));
        body.addArg(XoAmfValue(instance));
        body.addArg(XoAmfValue(key));
        body.writeNameAndArgs();
        auto* root = dynamic_cast<MavRoot*>(getRoot());
        XoIpcQueue* queue = root ? root->getIpcQueue() : nullptr;
        Compare master;
        // 0 means that there is no queue or no matching process. Nothing is sent then, sessions
        // stays empty and the command fails at the end.
        const int32_t pid = queue ? queue->findProcess(master) : 0;
        if (pid != 0 && queue->sendToPid(pid, kMavLoadInstanceMessage, 0, body.getBuffer(),
                                         static_cast<uint32_t>(body.getPosition()))) {
            OwnWait waiting(*this);
            // Waits at most kLooks pauses and stops as soon as a process serves the instance. This
            // runs before lock is taken below, so the sleep does not hold up threads that need it.
            for (int look = 0; look < kLooks && sessions.empty(); ++look) {
                std::this_thread::sleep_for(std::chrono::milliseconds(getPauseMs()));
                vhost->getPids(application, instance, key, sessions);
            }
        }
    }
    bool sent = false;
    {
        XoMutexGuard g(lock);
        // Each process found is asked, and one successful send is enough to keep the command open.
        for (const MavServerSessionPtr& s : sessions)
            if (forwardToSession(s, message)) sent = true;
    }
    if (sent) return true;
    sendFailure(nullptr);
    return false;
}

void ReloadApp::processReplies() {
    forwardFirstReply();
}

// ---- RemoveApp ----

bool RemoveApp::processRequest(const XoMessagePtr& message) {
    XoString text, application, instance;
    if (!vhost || !firstStringArg(decoded, text)) {
        sendFailure(nullptr);
        return false;
    }
    mavSplitInstance(text, application, instance);
    // The application and the instance each name exactly one folder ("app/" names no
    // instance and is no application either); "admin" stays.
    const bool instanceForm = text.find(u'/') >= 0;
    if (!mavIsSafeFolderName(application) || application.equalsIgnoreCase(u"admin") ||
        (instanceForm && !mavIsSafeFolderName(instance))) {
        sendFailure(nullptr);
        return false;
    }
    const XoString vhostName = vhost->getVHostName();
    {
        XoMutexGuard g(lock);
        std::vector<MavServerSessionPtr> sessions;
        vhost->getAllPids(sessions);
        const XoString key = instanceText(application, instance);
        for (const MavServerSessionPtr& s : sessions) {
            // An instance is removed by the first process that has it, hence the break; an
            // application has to go from every process that has it loaded.
            if (!instance.isEmpty()) {
                if (!s->hasInstance(vhostName, key)) continue;
                forwardToSession(s, message);
                break;
            }
            if (s->hasApplication(vhostName, application)) forwardToSession(s, message);
        }
        // Once a process has been asked, its reply decides the result. The folders are removed
        // here only when nobody was reached.
        if (!pendingPids.empty()) return true;
    }
    if (!removeFolders(application, instance)) {
        sendFailure(nullptr);
        return false;
    }
    vhost->scanApplications();
    // replies is empty on this path, and for that case processReplies sends a plain success.
    processReplies();
    return true;
}

// Expects names that processRequest has already checked, as they are joined to paths unchanged
// here. For an application its whole folder goes, for an instance only its stream and shared
// object folders. True also when an instance had nothing to remove.
bool RemoveApp::removeFolders(const XoString& application, const XoString& instance) {
    const std::vector<XoString>& folders = vhost->getAppFolders();
    if (folders.empty()) return false;
    XoAdminInfoPtr admin = getAdminInfo();
    // Without the administrator data the configuration folder is unknown and the check in
    // removeTree could not be made, so nothing is removed.
    if (!admin) return false;
    const XoString confFolder = admin->getConfigFolder();
    // Never a folder of the configuration, whatever the application folders name.
    auto removeTree = [&confFolder](const XoString& folder) {
        XoString reason;
        if (!mavhosts::mayRemoveAppFolder(folder, confFolder, reason)) {
            DiagnosticLogger::getLogger()->log(WarningMessage(zym::msgcat::kAdministration,
                                                              zym::msg::kAppFolderKept, folder,
                                                              reason),
                                               1);
            return false;
        }
        return xoRemoveDirectoryTree(folder);
    };
    XoString appFolder;
    bool found = false;
    // The first application folder that holds a directory of that name wins. A plain file of that
    // name does not end the search, but a symbolic link does, with a failure.
    for (const XoString& folder : folders) {
        XoString path;
        if (!xoJoinPath(folder, application, path, false, false)) return false;
        const fs::file_type type = typeAt(path);
        // A link in place of the application folder is never followed.
        if (type == fs::file_type::symlink) return false;
        appFolder = path;
        if (type == fs::file_type::directory) {
            found = true;
            break;
        }
    }
    if (!found && !xoJoinPath(folders.back(), application, appFolder, false, false)) return false;
    if (instance.isEmpty()) return removeTree(appFolder);
    // Without an application folder the instance has no files, which counts as done.
    if (!isRealDirectory(appFolder)) return true;
    // For "live/room1" these are live/streams/room1 and live/sharedobjects/room1. If the second
    // cannot be removed, the first is already gone.
    for (const char16_t* kind : {u"streams", u"sharedobjects"}) {
        XoString parent, target;
        if (!xoJoinPath(appFolder, XoString(kind), parent, false, false) ||
            !xoJoinPath(parent, instance, target, false, false))
            return false;
        // The parent is tested too, because a link there would lead the removal to a tree outside
        // the application. A missing folder is simply passed over.
        if (!isRealDirectory(parent) || !isRealDirectory(target)) continue;
        if (!removeTree(target)) return false;
    }
    return true;
}

void RemoveApp::processReplies() {
    XoMutexGuard g(lock);
    // The first reply that is not a success decides the answer. An empty list falls through to
    // success, which processRequest needs after removing the folders itself.
    for (const zym::SingleMessagePtr& reply : replies) {
        XoCommand c(reply, false);
        if (!replyStatus(c)) {
            XO_CHECK(false);
            sendFailure(nullptr);
            return;
        }
        if (!isSuccessReply(c)) {
            sendReply(reply);
            return;
        }
    }
    sendSuccess();
}

// ---- AddApp ----

bool AddApp::processRequest(const XoMessagePtr&) {
    XoString name;
    if (!vhost || !firstStringArg(decoded, name) || !mavIsSafeFolderName(name)) {
        sendFailure(nullptr);
        return false;
    }
    const std::vector<XoString>& folders = vhost->getAppFolders();
    if (folders.empty()) {
        XO_CHECK(false);
        sendFailure(nullptr);
        return false;
    }
    XoString path;
    // New applications go into the first of the application folders.
    if (!xoJoinPath(folders.front(), name, path, false, false)) {
        sendFailure(nullptr);
        return false;
    }
    const fs::file_type type = typeAt(path);
    const bool exists = type == fs::file_type::directory;
    // Anything else under that name (a file, a link) stays as it is and fails the command.
    if (!exists && (type != fs::file_type::not_found || xoCreateDirectory(path) != 0)) {
        sendFailure(nullptr);
        return false;
    }
    // Runs for an existing folder as well, so that one made by other means is picked up too.
    vhost->scanApplications();
    sendSuccess();
    return true;
}

// ---- GetApps ----

bool GetApps::processRequest(const XoMessagePtr&) {
    // The defaults for missing arguments: the full list, without a rescan. Only the first two
    // arguments are looked at, and each must be a boolean.
    bool verbose = true, force = false;
    for (int i = 0; i < decoded.getArgCount() && i < 2; ++i) {
        const XoAmfValue& arg = decoded.getArg(i);
        if (arg.getType() != XoAmfValue::kBoolean || !vhost) {
            sendFailure(nullptr);
            return false;
        }
        (i == 0 ? verbose : force) = arg.getBool();
    }
    if (!vhost) {
        sendFailure(nullptr);
        return false;
    }
    // Has to come before the list or the count is taken, or the answer would show the state before
    // the rescan.
    if (force) vhost->scanApplications();
    XoDataArray* result;
    if (verbose) {
        result = vhost->getAppList();
    } else {
        result = new XoDataArray(10);
        result->append("total_apps", XoAmfValue(vhost->getAppCount()));
    }
    sendSuccess(result, XoAmfValue::kEcmaArray);
    return true;
}

// The application and instance commands.
void mavRegisterAppInstanceCommands() {
    // These commands differ only by name here: the shared handler forwards them alike, and only
    // approveDebugSession gets its own treatment when the replies are merged.
    for (const char* name :
         {"approveDebugSession", "disconnectUsers", "getGroupMembers", "getGroups", "getGroupStats",
          "getLiveStreams", "getLiveStreamStats", "getNetStreams", "getNetStreamStats",
          "getRecordedStreams", "getRecordedStreamStats", "getScriptStats", "getSharedObjects",
          "getSharedObjectStats", "getUsers", "getUserStats", "logLiveStream", "logNetStream"})
        mavRegisterCommand<AppInstCmdHandler>(name);
    mavRegisterCommand<GetActiveInstances>("getActiveInstances");
    mavRegisterCommand<UnloadApp>("unloadApp");
    mavRegisterCommand<ReloadApp>("reloadApp");
    mavRegisterCommand<RemoveApp>("removeApp");
    mavRegisterCommand<AddApp>("addApp");
    mavRegisterCommand<GetApps>("getApps");
}
