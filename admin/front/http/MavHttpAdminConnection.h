#pragma once
#include "admin/dispatch/IClientSession.h"
#include "admin/dispatch/MavAccountStamp.h"
#include "admin/front/http/XoAdminReqResp.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"

#include <cstdint>
#include <map>
#include <utility>

class MavAdminAdaptor;

// The HTTP administrator session of one (login, virtual host): the administrator of its
// login, and the dispatched requests that wait for their replies by transaction id. Any
// connection that presents the same login, virtual host and password uses it.
class MavHttpAdminConnection : public IClientSession {
public:
    explicit MavHttpAdminConnection(MavAdminAdaptor* adaptor);
    ~MavHttpAdminConnection() override;

    // Stores the administrator and makes a new session ready; false when it was ready.
    bool setAdminInfo(const XoAdminInfoPtr& admin);
    // The password equals the one of the login (compared in constant time).
    bool checkPassword(const XoString& password);
    // Dispatches the request's command; a session that is not ready yet answers it with
    // a failure.
    bool submit(const XoAdminReqRespPtr& request);
    // Registers a request whose reply comes through send (the locally started commands).
    void expectReply(const XoAdminReqRespPtr& request);
    // Forgets a request that will get no reply through send; true when it was waiting.
    bool forget(uint32_t transactionId);

    // A reply: completes the request of its transaction id; false when none waits.
    bool send(const zym::SingleMessagePtr& message) override;

    void setAccountStamp(MavAccountStamp stamp);
    // The account files still are as the login read them (looked at for every request,
    // so that a changed password stops working at once).
    bool isLoginCurrent();
    size_t getWaitingCount();

private:
    enum class State { kNew, kReady };

    XoThreadOnlyMutex lock{true};
    State state = State::kNew;
    std::map<uint32_t, XoAdminReqRespPtr> pendingById;
    MavAccountStamp accountStamp;
};

using MavHttpAdminConnectionPtr = XoPtr<MavHttpAdminConnection>;
