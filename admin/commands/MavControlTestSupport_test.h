#pragma once
// Helpers of the control-command tests: a session that keeps what it is sent, requests
// and replies, administrators of both levels, and a root queue with test registrants
// (fake server processes registered under a role) on a queue of the test's own.

#include "admin/commands/IVHostCmdHandler.h"
#include "admin/dispatch/IClientSession.h"
#include "admin/front/rtmp/MavIpcTestSupport_test.h"
#include "admin/root/MavTestSupport_test.h"
#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "runtime/XoIpcQueue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ctltest {

inline std::string hexOf(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The hexadecimal text without blanks.
inline std::string compact(const std::string& spaced) {
    std::string out;
    for (char c : spaced)
        if (c != ' ') out += c;
    return out;
}

// A session that keeps what it is given to send.
class FakeSession : public IClientSession {
public:
    FakeSession(const XoAdminInfoPtr& admin, MavAdminAdaptor* adaptor = nullptr)
        : IClientSession(adaptor) {
        setAdminInfo(admin);
    }
    bool send(const zym::SingleMessagePtr& message) override {
        std::lock_guard<std::mutex> g(lock);
        sent.push_back(message);
        return true;
    }
    std::vector<zym::SingleMessagePtr> takeSent() {
        std::lock_guard<std::mutex> g(lock);
        return std::move(sent);
    }

private:
    std::mutex lock;
    std::vector<zym::SingleMessagePtr> sent;
};

// A server (level 1) or virtual-host (level 2) administrator of _defaultRoot_/vhost.
inline XoAdminInfoPtr admin(int level, const XoString& configFolder,
                            const XoString& vhost = XoString(u"alpha")) {
    XoAdminInfoPtr info(new XoAdminInfo(XoString(u"u"), XoString(u"p"), configFolder, XoString(),
                                        XoString(u"_defaultRoot_"), vhost));
    info->setAuthenticated(true);
    if (level == 2) info->setVHostScope(vhost);
    return info;
}

inline XoMessagePtr request(const char* name, const std::vector<XoAmfValue>& args,
                            double transaction = 7) {
    XoCommand c;
    c.setName(name);
    c.setTransactionId(XoAmfValue(transaction));
    XoAmfValue null;
    null.setNull();
    c.setCommandObject(null);
    for (const XoAmfValue& a : args)
        c.addArg(a);
    return c.toMessage();
}

// What a handler answered: "level", "code", "description" of the status object.
struct Answer {
    int count = 0;
    std::string level, code, description;
    XoAmfValue data;
};

inline std::string textOf(const XoDataArray* object, const char* name) {
    if (!object) return {};
    const XoAmfValue& v = object->getValue(name);
    return v.getType() == XoAmfValue::kString ? std::string(v.getString(), v.getStringLength())
                                              : std::string();
}

inline Answer answerOf(const std::vector<zym::SingleMessagePtr>& sent) {
    Answer a;
    a.count = static_cast<int>(sent.size());
    if (sent.empty()) return a;
    XoCommand reply(sent.back(), false);
    const XoDataArray* status = reply.getArg(0).getDataArray();
    a.level = textOf(status, "level");
    a.code = textOf(status, "code");
    a.description = textOf(status, "description");
    if (status) a.data = status->getValue("data");
    return a;
}

// Runs one handler of the command with the administrator and answers what it sent.
template <class Handler>
Answer run(const XoAdminInfoPtr& who, const char* name, const std::vector<XoAmfValue>& args) {
    XoPtr<FakeSession> session(new FakeSession(who));
    XoMessagePtr message = request(name, args);
    IAdminCmdHandlerPtr handler(
        new Handler(message, IClientSessionPtr(session.get()), MavAdminVHostPtr()));
    // As the dispatcher hands it on: the administrator and the request id added.
    XoCommand stamped(zym::SingleMessagePtr(message), false);
    auto* object = new XoDataArray(4);
    XoAmfValue objectValue(object, XoAmfValue::kObject);
    object->append("auser", XoAmfValue(who->getUser()));
    object->append("apswd", XoAmfValue(who->getPassword()));
    object->append("level", XoAmfValue(who->getTypeName()));
    object->append("reqid", XoAmfValue(static_cast<double>(handler->getRequestId())));
    XoCommand forwarded(stamped);
    forwarded.setCommandObject(objectValue);
    handler->processRequest(forwarded.toMessage());
    return answerOf(session->takeSent());
}

// A queue of the test's own, registered with role 0 like the service's root queue, with
// fake server processes registered under roles. While open, the control commands use it
// as the root queue and the registry queue.
class Registry {
protected:
    class RootQueue : public XoIpcQueue {
    public:
        explicit RootQueue(const XoString& base)
            : XoIpcQueue(base, 256 * 1024, 100, 0, XoString(u"Admin"), -1, nullptr, 0, 0) {}
        ~RootQueue() override { detach(); }
        void onMessage(int32_t, int32_t, int32_t, const void*, uint32_t) override {}
    };

    void openRegistry() {
        base = "ctl" + std::to_string(::getpid());
        queue = std::make_unique<RootQueue>(XoString(base.c_str()));
        ASSERT_TRUE(queue->start());
        services.ipcQueue = queue.get();
        mavctl::setServicesOverride(&services);
    }
    void closeRegistry() {
        mavctl::setServicesOverride(nullptr);
        registrants.clear();
        queue.reset();
    }

    // A process registered under the role on the queue (no IPC-port session); null when
    // it did not come up.
    ipctest::Child* registrant(int role, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {ZYM_FAKE_SERVER_PROCESS, "--no-connect", "--role",
                                         std::to_string(role),    "--ipc-base",   base,
                                         "--ipc-size-kb",         "256"};
        args.insert(args.end(), more.begin(), more.end());
        registrants.push_back(std::make_unique<ipctest::Child>(args));
        ipctest::Child* child = registrants.back().get();
        if (child->lineWith({"\"ready\""}).empty()) {
            ADD_FAILURE() << "registrant of role " << role << " did not come up";
            return nullptr;
        }
        return child;
    }
    // The registrant's next line for an IPC message of the type; empty when none came.
    static std::string ipcLine(ipctest::Child* child, int type, int ms = 5000) {
        return child ? child->lineWith({"\"ipc\":" + std::to_string(type) + ","}, ms)
                     : std::string();
    }
    // The registrant line of an IPC message from this process: its size and decoded body
    // ("_result" and then amf, a JSON list continued).
    static std::string ipcText(int type, const std::vector<uint8_t>& body, const std::string& amf) {
        return "{\"ipc\":" + std::to_string(type) +
               ",\"value\":0,\"from\":" + std::to_string(::getpid()) +
               ",\"size\":" + std::to_string(body.size()) + ",\"amf\":[\"_result\"" + amf + "]}";
    }

    std::string base;
    std::unique_ptr<RootQueue> queue;
    mavctl::Services services;
    std::vector<std::unique_ptr<ipctest::Child>> registrants;
};

// The registry with the IPC-port adaptors at hand (startAdaptors, useAdaptors).
class QueueFixture : public ipctest::IpcFixture, protected Registry {
protected:
    void SetUp() override { openRegistry(); }
    void TearDown() override {
        closeRegistry();
        ipctest::IpcFixture::TearDown();
    }
    void useAdaptors() {
        services.vhostMgr = ipc->getVHostMgr();
        mavctl::setServicesOverride(&services);
    }
};

} // namespace ctltest
