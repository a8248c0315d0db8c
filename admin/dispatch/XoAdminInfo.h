#pragma once
#include "core/XoException.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "net/XoPermissionSet.h"

#include <cstdint>
#include <string>

class XoSocketAddress;

// A logged-in administrator: who, for which adaptor and virtual host, and from which
// addresses (and, for HTTP logins, with which commands). Not changed after the login, so
// it is read without a lock.
class XoAdminInfo : public XoObject {
public:
    XoAdminInfo(const XoString& user, const XoString& password, const XoString& configFolder,
                const XoString& serviceName, const XoString& adaptor, const XoString& vhost);
    ~XoAdminInfo() override;

    // 0 not authenticated, 1 server administrator, 2 virtual-host administrator.
    int32_t getLevel() const;
    // "unknown", "server" or "vhost".
    const char* getTypeName() const;
    // The address rules of the account against the peer; a loopback peer and empty rules
    // pass. A null peer fails.
    bool isAllowed(XoSocketAddress* peer) const;

    const XoString& getUser() const { return user; }
    const XoString& getPassword() const { return password; }
    const XoString& getConfigFolder() const { return configFolder; }
    const XoString& getConfigDir() const { return configFolder; }
    const XoString& getServiceName() const { return serviceName; }
    const XoString& getAdaptor() const { return adaptor; }
    const XoString& getVHost() const { return vhost; }
    const XoString& getVHostScope() const { return vhostScope; }
    bool isAuthenticated() const { return authenticated; }
    bool isHttpEnabled() const { return httpEnabled; }
    const XoPermissionSet& getAddressSet() const { return addressSet; }
    const XoPermissionSet& getMethodSet() const { return methodSet; }

    // Filled by the login while the record is not yet shared.
    void setAuthenticated(bool on) { authenticated = on; }
    void setVHostScope(const XoString& scope) { vhostScope = scope; }
    void setHttpEnabled(bool on) { httpEnabled = on; }
    XoPermissionSet& addresses() { return addressSet; }
    XoPermissionSet& methods() { return methodSet; }

private:
    XoString configFolder;
    XoString serviceName;
    XoString adaptor;
    XoString vhost;
    bool httpEnabled = false;
    XoString user;
    XoString password;
    bool authenticated = false;
    XoString vhostScope;
    XoPermissionSet addressSet;
    XoPermissionSet methodSet;
};

using XoAdminInfoPtr = XoPtr<XoAdminInfo>;

// A login to a virtual host that carries the disabled marker.
class VHostDisabled : public XoException {
public:
    VHostDisabled() = default;
};

// An operation that needs a server administrator, asked for by another administrator.
class XoInvalidAdminPriv : public XoException {
public:
    XoInvalidAdminPriv() = default;
};

// Stored passwords of Users.xml. The form is chosen by the Password element's encrypt
// attribute: "true" is Base64 of the password, kPbkdf2Form a salted PBKDF2-HMAC-SHA256
// hash written as "iterations$salt$hash" (salt and hash in Base64), anything else the
// password in clear. An empty stored text never matches. Comparisons take the same time
// whatever the texts hold.
namespace mavpassword {

inline constexpr const char16_t* kPbkdf2Form = u"pbkdf2";
inline constexpr uint32_t kDefaultIterations = 100000;
// Bounds on what a stored hash may ask for: no more rounds than the service writes itself,
// so that a failed login never costs more than that.
inline constexpr uint32_t kMaxIterations = kDefaultIterations;
inline constexpr size_t kMinHashBytes = 16;
inline constexpr size_t kMaxHashBytes = 64;
inline constexpr size_t kSaltBytes = 16;

bool verify(const std::string& stored, const XoString& encrypt, const std::string& password);
// verify for a login: every check costs one derivation of kDefaultIterations rounds
// whatever the stored form (clear, Base64, a hash of fewer rounds or a malformed one), so
// that a failure takes the same time for every account.
bool verifyEvenly(const std::string& stored, const XoString& encrypt, const std::string& password);
// One derivation of that many rounds whose result is not used: what a failed login costs
// when no stored password was compared.
void deriveDummy(uint32_t iterations = kDefaultIterations);
// The hashing rounds a stored text of the PBKDF2 form asks for; 0 for another form or a
// text whose count is not a number of at most nine digits.
uint64_t storedRounds(const std::string& stored, const XoString& encrypt);
// A new stored text of the PBKDF2 form (random salt); empty when hashing failed.
std::string hash(const std::string& password, uint32_t iterations = kDefaultIterations);
// Equal byte strings, in a time that does not depend on where they differ.
bool equalConstantTime(const std::string& a, const std::string& b);

} // namespace mavpassword
