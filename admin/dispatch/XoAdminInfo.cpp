/*
 * Holds what is known of one administrator's login and checks passwords against their stored form.
 * The class derives a level from the authenticated flag and the virtual-host scope, and tests a
 * peer address against its allow and deny lists. The password functions keep no state between
 * calls: hash() writes the text that verify() later reads, and verifyEvenly() wraps the same check
 * with extra derivation so that its cost depends less on the account.
 */
#include "admin/dispatch/XoAdminInfo.h"

#include "core/Base64.h"
#include "net/XoCommBridge.h"
#include "net/XoSocketAddress.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <vector>

XoAdminInfo::XoAdminInfo(const XoString& user_, const XoString& password_,
                         const XoString& configFolder_, const XoString& serviceName_,
                         const XoString& adaptor_, const XoString& vhost_)
    : configFolder(configFolder_), serviceName(serviceName_), adaptor(adaptor_), vhost(vhost_),
      user(user_), password(password_) {}

XoAdminInfo::~XoAdminInfo() = default;

// The level is a kind, not a rank: 0 is not authenticated, 1 is the whole server, 2 is limited to
// a virtual host. A set scope counts for nothing until authenticated is true.
int32_t XoAdminInfo::getLevel() const {
    if (!authenticated) return 0;
    return vhostScope.isEmpty() ? 1 : 2;
}

const char* XoAdminInfo::getTypeName() const {
    switch (getLevel()) {
    case 1:
        return "server";
    case 2:
        return "vhost";
    default:
        return "unknown";
    }
}

bool XoAdminInfo::isAllowed(XoSocketAddress* peer) const {
    return isAddressAllowed(peer, addressSet.getAllow(), addressSet.getDeny(),
                            addressSet.getOrder(), nullptr);
}

namespace mavpassword {

namespace {

// Raw bytes of a standard Base64 text; false when it does not decode.
bool decodeBase64(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.empty()) return false;
    Base64 codec(true);
    int32_t length = static_cast<int32_t>(text.size());
    // length goes in as the size of the text and comes back as the number of decoded bytes.
    std::unique_ptr<unsigned char[]> bytes(codec.decode(text.c_str(), &length));
    if (!bytes || length <= 0) return false;
    out.assign(bytes.get(), bytes.get() + length);
    return true;
}

std::string encodeBase64(const uint8_t* bytes, size_t count) {
    Base64 codec(true);
    int32_t length = static_cast<int32_t>(count);
    std::unique_ptr<char[]> text(codec.encode(bytes, &length));
    return text ? std::string(text.get(), static_cast<size_t>(length)) : std::string();
}

bool derive(const std::string& password, const std::vector<uint8_t>& salt, uint32_t iterations,
            uint8_t* out, size_t length) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(length), out) == 1;
}

// The count of "iterations$salt$hash"; 0 when it is not one of at most nine digits.
uint64_t roundsOf(const std::string& stored) {
    size_t first = stored.find('$');
    // Nine digits at most keep the value below 2^32, so neither strtoull nor the later cast to
    // uint32_t can overflow. For "1000$..." the first "$" is at 4 and the result is 1000; "$..."
    // gives 0.
    if (first == std::string::npos || first == 0 || first > 9) return 0;
    for (size_t i = 0; i < first; ++i)
        if (stored[i] < '0' || stored[i] > '9') return 0;
    return std::strtoull(stored.substr(0, first).c_str(), nullptr, 10);
}

// "iterations$salt$hash" against the password; derived counts the rounds spent.
bool verifyPbkdf2(const std::string& stored, const std::string& password,
                  uint64_t* derived = nullptr) {
    size_t first = stored.find('$');
    // A missing first "$" is carried over as npos; npos + 1 would wrap to 0 and search from the
    // start.
    size_t second = first == std::string::npos ? first : stored.find('$', first + 1);
    if (second == std::string::npos) return false;
    uint64_t iterations = roundsOf(stored);
    // The upper bound limits the processor time that one stored entry can cost.
    if (iterations < 1 || iterations > kMaxIterations) return false;
    std::vector<uint8_t> salt, expected;
    if (!decodeBase64(stored.substr(first + 1, second - first - 1), salt) ||
        !decodeBase64(stored.substr(second + 1), expected))
        return false;
    // The upper bound keeps the derivation inside actual[]; the lower one rejects a truncated
    // hash, which would be easier to match.
    if (expected.size() < kMinHashBytes || expected.size() > kMaxHashBytes) return false;
    uint8_t actual[kMaxHashBytes];
    // Set only once the entry has parsed, so a malformed one leaves the caller's count as it was.
    if (derived) *derived = iterations;
    if (!derive(password, salt, static_cast<uint32_t>(iterations), actual, expected.size()))
        return false;
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    return CRYPTO_memcmp(actual, expected.data(), expected.size()) == 0;
}

} // namespace

bool equalConstantTime(const std::string& a, const std::string& b) {
    // Digests of both sides: the comparison runs over 32 bytes whatever the lengths.
    uint8_t da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
    unsigned int na = 0, nb = 0;
    if (EVP_Digest(a.data(), a.size(), da, &na, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(b.data(), b.size(), db, &nb, EVP_sha256(), nullptr) != 1 || na != nb)
        return false;
    // Both comparisons always run: no early answer on the length.
    const bool sameDigest = CRYPTO_memcmp(da, db, na) == 0;
    const bool sameLength = a.size() == b.size();
    return sameDigest && sameLength;
}

// Forms other than PBKDF2 report 0, as checking them derives nothing.
uint64_t storedRounds(const std::string& stored, const XoString& encrypt) {
    return encrypt.equalsIgnoreCase(kPbkdf2Form) ? roundsOf(stored) : 0;
}

// The encrypt value picks the form: PBKDF2 text, "true" for a Base64 password, and otherwise the
// password as plain text. An empty stored value matches nothing, not even an empty password.
bool verify(const std::string& stored, const XoString& encrypt, const std::string& password) {
    if (stored.empty()) return false;
    if (encrypt.equalsIgnoreCase(kPbkdf2Form)) return verifyPbkdf2(stored, password);
    if (encrypt.equalsIgnoreCase(u"true")) {
        std::vector<uint8_t> decoded;
        if (!decodeBase64(stored, decoded) || decoded.empty()) return false;
        return equalConstantTime(std::string(decoded.begin(), decoded.end()), password);
    }
    return equalConstantTime(stored, password);
}

bool verifyEvenly(const std::string& stored, const XoString& encrypt, const std::string& password) {
    uint64_t derived = 0;
    const bool match = encrypt.equalsIgnoreCase(kPbkdf2Form)
                           ? !stored.empty() && verifyPbkdf2(stored, password, &derived)
                           : verify(stored, encrypt, password);
    // Tops the work up to kDefaultIterations. An entry with 1000 rounds fewer gets 1000 dummy
    // rounds, and an empty, malformed or non-PBKDF2 one gets the full number. An entry above the
    // default gets none and still takes longer.
    if (derived < kDefaultIterations)
        deriveDummy(static_cast<uint32_t>(kDefaultIterations - derived));
    return match;
}

void deriveDummy(uint32_t iterations) {
    // A fixed salt will do here because the derived bytes are thrown away; only the time spent
    // counts.
    static const std::vector<uint8_t> salt(kSaltBytes, 0x5a);
    uint8_t out[32];
    (void)derive("dummy password", salt, iterations, out, sizeof out);
}

// Returns an empty string on failure, so callers must check before storing it; verify() would
// refuse every password against it. The fresh random salt makes two hashes of the same password
// differ.
std::string hash(const std::string& password, uint32_t iterations) {
    if (iterations < 1 || iterations > kMaxIterations) return std::string();
    std::vector<uint8_t> salt(kSaltBytes);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::string();
    uint8_t digest[32];
    if (!derive(password, salt, iterations, digest, sizeof digest)) return std::string();
    std::string out = std::to_string(iterations);
    // "$" is not in the standard Base64 alphabet, so the two separators stay unambiguous when the
    // text is split again.
    out += '$';
    out += encodeBase64(salt.data(), salt.size());
    out += '$';
    out += encodeBase64(digest, sizeof digest);
    return out;
}

} // namespace mavpassword
