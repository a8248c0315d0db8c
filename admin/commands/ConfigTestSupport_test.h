/*
 * Runs a command handler in memory and turns what it sends into plain fields that a test can
 * compare. runHandler builds the request message, gives the handler a CaptureSession in place of a
 * connected one, and passes the stored messages to decodeReply. TempTree supplies the files on
 * disk, and its path() can serve as the configuration folder given to admin(). The tree must
 * outlive the handler runs that use its files, since its destructor deletes them.
 */
#pragma once
// Helpers of the command tests: a temporary folder, administrators of both levels, a
// session that keeps what it is sent, and one handler run from request to decoded reply.

#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/dispatch/IClientSession.h"
#include "admin/dispatch/XoAdminInfo.h"
#include "admin/processes/MavAdminVHost.h"
#include "admin/root/MavTestSupport_test.h"
#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cfgtest {

// A temporary folder, removed with everything in it.
class TempTree {
public:
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zymcmdXXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer with a
        // closing zero, not the constant text of the string.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        dir = ::mkdtemp(name.data());
    }
    ~TempTree() {
        // A test may have taken away rights on the top folder, which would stop the removal, so
        // the owner's rights are added back first. The error_code forms keep a failed cleanup from
        // throwing out of the destructor.
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir, ec);
    }
    // A copy would delete the same folder a second time, possibly while the other object still
    // uses it.
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    void write(const std::string& relative, const std::string& text) const {
        // relative must not begin with a slash: joining an absolute path replaces dir altogether,
        // and the file would land outside the temporary tree.
        std::filesystem::path p = dir / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    std::string read(const std::string& relative) const {
        // A missing file gives an empty string, so a test that must tell it from an empty file has
        // to check for existence itself.
        std::ifstream in(dir / relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    XoString path(const std::string& relative) const {
        return XoString((dir / relative).string().c_str());
    }

    std::filesystem::path dir;
};

// An authenticated administrator: level 1 (server) or 2 (of his virtual host).
inline XoAdminInfoPtr admin(int level, const XoString& configFolder, const char* adaptor,
                            const char* vhost) {
    XoAdminInfoPtr info(new XoAdminInfo(XoString(u"user"), XoString(u"pw"), configFolder,
                                        XoString(u"svc"), XoString(adaptor), XoString(vhost)));
    info->setAuthenticated(true);
    // Level 2 is expressed by a scope of the form adaptor/vhost, such as "_defaultRoot_/alpha".
    // For other values no scope is set.
    if (level == 2) {
        XoString scope(adaptor);
        scope += u"/";
        scope += XoString(vhost);
        info->setVHostScope(scope);
    }
    return info;
}

// A session without connection: keeps the messages it is sent.
class CaptureSession : public IClientSession {
public:
    // The base gets a null connection, which is enough here because send stores messages instead
    // of passing them on.
    explicit CaptureSession(const XoAdminInfoPtr& info) : IClientSession(nullptr) {
        setAdminInfo(info);
    }
    bool send(const zym::SingleMessagePtr& message) override {
        std::lock_guard<std::mutex> g(lock);
        sent.push_back(message);
        return true;
    }
    std::vector<zym::SingleMessagePtr> messages() {
        std::lock_guard<std::mutex> g(lock);
        // Returns a copy made under the lock, so the caller can go through it while further
        // messages arrive.
        return sent;
    }

private:
    std::mutex lock;
    std::vector<zym::SingleMessagePtr> sent;
};

// The one answer of a handler, decoded.
struct Reply {
    bool answered = false;
    int count = 0; // messages sent
    zym::SingleMessagePtr message;
    std::string name;
    double transactionId = 0;
    std::string level;
    bool hasDescription = false;
    std::string description;
    bool hasData = false;
    std::string data;                                       // a string "data"
    uint8_t dataType = XoAmfValue::kUndefined;              // its type
    std::vector<std::pair<std::string, std::string>> items; // a container "data"
    bool refused = false;                                   // the access-denied warning was logged
};

inline std::string text(const XoAmfValue& v) {
    return std::string(v.getText());
}

inline Reply decodeReply(const std::vector<zym::SingleMessagePtr>& sent) {
    Reply r;
    // Just the first message is decoded; count lets a test notice a handler that answered twice.
    r.count = static_cast<int>(sent.size());
    if (sent.empty()) return r;
    r.answered = true;
    r.message = sent.front();
    XoCommand command(r.message, false);
    r.name = text(command.getName());
    r.transactionId = command.getTransactionId().toDouble();
    const XoDataArray* status = command.getArg(0).getDataArray();
    // A reply whose first argument is no container keeps its name and transaction id, while level,
    // description and data stay at their defaults.
    if (!status) return r;
    r.level = text(status->getValue("level"));
    const XoAmfValue& description = status->getValue("description");
    r.hasDescription = description.getType() == XoAmfValue::kString;
    r.description = text(description);
    const XoAmfValue& data = status->getValue("data");
    // The type is kept beside the text so that absent data can be told from an empty string.
    r.dataType = data.getType();
    r.hasData = data.getType() != XoAmfValue::kUndefined;
    r.data = text(data);
    if (const XoDataArray* array = data.getDataArray())
        for (int i = 0; i < array->count(); ++i)
            r.items.emplace_back(array->getName(static_cast<unsigned>(i)).c_str(),
                                 text(array->getValue(static_cast<unsigned>(i))));
    return r;
}

inline XoMessagePtr request(const char* name, const std::vector<XoAmfValue>& args,
                            double transactionId = 1) {
    XoCommand command;
    command.setName(name);
    command.setTransactionId(XoAmfValue(transactionId));
    // The command object comes before the arguments and is null here, so args[0] is what a handler
    // reads as getArg(0).
    XoAmfValue null;
    null.setNull();
    command.setCommandObject(null);
    for (const XoAmfValue& a : args)
        command.addArg(a);
    return command.toMessage();
}

// Runs one handler of class Handler for the administrator and decodes its answer.
template <class Handler>
Reply runHandler(const XoAdminInfoPtr& who, const char* name, const std::vector<XoAmfValue>& args,
                 const MavAdminVHostPtr& vhost = MavAdminVHostPtr()) {
    // Created before the handler so that it is in place for warnings logged during the run.
    mavtest::ReportCapture reports;
    XoPtr<CaptureSession> session(new CaptureSession(who));
    XoMessagePtr message = request(name, args);
    // The message goes to the constructor as well as to processRequest, because handlers such as
    // ClearProxyCache ignore the parameter of the latter. The session stays held here, so its
    // messages can be read after the run.
    XoPtr<Handler> handler(new Handler(message, IClientSessionPtr(session.get()), vhost));
    handler->processRequest(message);
    Reply r = decodeReply(session->messages());
    // refused comes from the logged message ids, not from the reply, and the handler's own return
    // value is dropped.
    for (uint32_t id : reports.ids())
        if (id == zym::msg::kNeedsServerAdmin) r.refused = true;
    return r;
}

} // namespace cfgtest
