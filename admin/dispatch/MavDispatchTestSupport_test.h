#pragma once
// Helpers of the dispatcher tests: a command handler that records what it is given and
// answers by the command's name, its installation over the whole dispatch table, and the
// members of a reply.

#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/dispatch/IClientSession.h"
#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMutexGuard.h"

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fronttest {

// A command handler for the dispatcher tests: keeps the forwarded command and answers
// by the command's name: "throw..." names (through the test's table) throw, others
// answer with the forwarded command object.
class RecordingHandler : public IAdminCmdHandler {
public:
    RecordingHandler(const XoMessagePtr& request, const IClientSessionPtr& session)
        : IAdminCmdHandler(request, session) {}
    bool processRequest(const XoMessagePtr& message) override;

    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    struct Seen {
        std::string name;
        XoMessagePtr forwarded{nullptr};
        std::thread::id thread;
        uint32_t requestId = 0;
    };
    static std::vector<Seen>& seen() {
        static std::vector<Seen> v;
        return v;
    }
    // What processRequest does, by command name (lower case); the default answers.
    using Behaviour = void (*)(RecordingHandler& handler, const XoCommand& forwarded);
    static std::map<std::string, Behaviour>& behaviours() {
        static std::map<std::string, Behaviour> m;
        return m;
    }
    static IAdminCmdHandler* make(const XoMessagePtr& request, const IClientSessionPtr& session,
                                  const MavAdminVHostPtr&) {
        return new RecordingHandler(request, session);
    }
    // The session the handler answers, empty once it has answered.
    IClientSessionPtr currentSession() {
        XoMutexGuard g(getLock());
        return session;
    }
    // A message to the session outside the final reply.
    bool sendRaw(const zym::SingleMessagePtr& message) {
        IClientSessionPtr s = currentSession();
        return s && s->send(message);
    }
    // The forwarded command object as the reply's argument.
    void answer(const XoCommand& forwarded) {
        XoCommand reply;
        reply.setResult();
        reply.setTransactionId(getRequest().getTransactionId());
        XoAmfValue null;
        null.setNull();
        reply.setCommandObject(null);
        reply.addArg(forwarded.getCommandObject());
        sendReply(zym::SingleMessagePtr(reply.toMessage()));
    }
};

inline std::string lowerName(const XoString& name) {
    std::string s = name.toUtf8().c_str();
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline bool RecordingHandler::processRequest(const XoMessagePtr& message) {
    XoCommand forwarded(zym::SingleMessagePtr(message), false);
    std::string name = lowerName(getCommandName());
    Behaviour behaviour = nullptr;
    {
        std::lock_guard<std::mutex> g(lock());
        seen().push_back({name, message, std::this_thread::get_id(), getRequestId()});
        auto it = behaviours().find(name);
        if (it != behaviours().end()) behaviour = it->second;
    }
    if (behaviour)
        behaviour(*this, forwarded);
    else
        answer(forwarded);
    return true;
}

// Installs the recording handler for every command of the dispatch table while it lives.
struct RecordingTable {
    RecordingTable() {
        size_t count = 0;
        const IClientSession::CommandRow* rows = IClientSession::getCommandRows(count);
        for (size_t i = 0; i < count; ++i)
            IClientSession::setHandlerFactory(rows[i].name, &RecordingHandler::make);
        std::lock_guard<std::mutex> g(RecordingHandler::lock());
        RecordingHandler::seen().clear();
        RecordingHandler::behaviours().clear();
    }
    ~RecordingTable() {
        size_t count = 0;
        const IClientSession::CommandRow* rows = IClientSession::getCommandRows(count);
        for (size_t i = 0; i < count; ++i)
            IClientSession::setHandlerFactory(rows[i].name, nullptr);
        std::lock_guard<std::mutex> g(RecordingHandler::lock());
        RecordingHandler::seen().clear();
        RecordingHandler::behaviours().clear();
    }
    std::vector<RecordingHandler::Seen> seen() {
        std::lock_guard<std::mutex> g(RecordingHandler::lock());
        return RecordingHandler::seen();
    }
    void on(const std::string& lowerCaseName, RecordingHandler::Behaviour behaviour) {
        std::lock_guard<std::mutex> g(RecordingHandler::lock());
        RecordingHandler::behaviours()[lowerCaseName] = behaviour;
    }
};

// Text of a member of the first argument's object (or of its "data" object).
inline std::string member(const XoCommand& c, const char* name, bool inData = false) {
    const XoDataArray* object = c.getArg(0).getDataArray();
    if (object && inData) object = object->getValue("data").getDataArray();
    if (!object) return "<none>";
    const XoAmfValue& v = object->getValue(name);
    if (v.getType() == XoAmfValue::kString) return std::string(v.getText());
    if (v.getType() == XoAmfValue::kNumber) return std::to_string(v.toInt());
    if (v.getType() == XoAmfValue::kUndefined) return "<none>";
    return "<other>";
}

inline std::string nameOf(const XoCommand& c) {
    return std::string(c.getName().getText());
}

} // namespace fronttest
