/*
 * Does the work the account commands have in common before they touch a file: it checks the number
 * and types of the arguments, settles the target scope and tests it against the administrator's
 * rights. A step that fails asks for the answer itself before returning false, so the caller has
 * nothing left to send.
 */
#include "admin/commands/MavAccountCommand.h"

#include "admin/commands/MavAccountFile.h"
#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"

MavAccountCommand::MavAccountCommand(const XoMessagePtr& request, const IClientSessionPtr& session,
                                     const MavAdminVHostPtr& vhost_)
    : IAdminCmdHandler(request, session), vhost(vhost_) {}

MavAccountCommand::~MavAccountCommand() = default;

XoString MavAccountCommand::configFolder() {
    XoAdminInfoPtr admin = getAdminInfo();
    return admin ? admin->getConfigDir() : XoString();
}

bool MavAccountCommand::readRequest(int strings, int scopeIndex, XoString& user, XoString& password,
                                    XoString& adaptor, XoString& vhostName) {
    const XoCommand& request = getRequest();
    // A short argument list makes ok false before the loop starts, so getArg is not asked for an
    // argument that is absent.
    bool ok = request.getArgCount() >= strings;
    for (int i = 0; ok && i < strings; ++i)
        ok = request.getArg(i).getType() == XoAmfValue::kString;
    if (!ok) {
        sendFailure(nullptr);
        return false;
    }
    const XoAmfValue& first = request.getArg(0);
    user = XoString(first.getString(), first.getStringLength());
    if (strings > 1) {
        const XoAmfValue& second = request.getArg(1);
        password = XoString(second.getString(), second.getStringLength());
    }

    XoAdminInfoPtr admin = getAdminInfo();
    if (!admin) {
        XO_CHECK(admin);
        sendFailure(nullptr);
        return false;
    }
    // The scope starts as the administrator's own, and parseScope overwrites what the argument
    // names: "vh2" replaces the vhost and keeps the adaptor.
    adaptor = admin->getAdaptor();
    vhostName = admin->getVHostScope();
    if (request.getArgCount() > scopeIndex)
        mavaccounts::parseScope(&request.getArg(scopeIndex), adaptor, vhostName);
    if (!mavaccounts::isScopeAllowed(*admin, adaptor, vhostName)) {
        sendAccessDenied();
        return false;
    }
    return true;
}
