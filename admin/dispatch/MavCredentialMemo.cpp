/*
 * Keeps a bounded map from keyed login digests to an account stamp and the outcomes of password
 * comparisons, so that a later check can replay an outcome instead of deriving again. A caller
 * recalls the outcomes under a login's digest, hands them with the memo to MavPasswordCheck, and
 * can store what that check collected through remember. Outdated entries go when a lookup meets
 * them, not by a timer. One mutex guards the map and the use counter; the key is fixed at
 * construction, so digests are made without it.
 */
#include "admin/dispatch/MavCredentialMemo.h"

#include "admin/dispatch/XoAdminInfo.h"
#include "core/XoUtf8String.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace {

std::string utf8(const XoString& text) {
    return text.toUtf8().c_str();
}

} // namespace

MavCredentialMemo::MavCredentialMemo() {
    // Any result but 1 means the key was not filled, so construction fails rather than leave a
    // memo with a predictable key.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("no random bytes for the credential memo");
}

MavCredentialMemo::Digest
MavCredentialMemo::digest(std::initializer_list<std::string_view> parts) const {
    std::string framed;
    for (std::string_view part : parts) {
        const uint64_t n = part.size();
        // The length goes first as eight big-endian bytes. Without it "ab","c" and "a","bc" would
        // both be hashed as "abc" and share a digest.
        for (int shift = 56; shift >= 0; shift -= 8)
            framed.push_back(static_cast<char>(n >> shift));
        framed.append(part);
    }
    Digest out{};
    unsigned int length = 0;
    (void)HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(framed.data()), framed.size(), out.data(),
               &length);
    OPENSSL_cleanse(framed.data(), framed.size());
    return out;
}

MavCredentialMemo::Digest MavCredentialMemo::loginKey(const XoString& loginText,
                                                      const XoString& vhostName,
                                                      const XoString& password) const {
    std::string secret = utf8(password);
    // The leading word keeps login digests apart from the "compare" digests made under the same
    // key.
    Digest d = digest({"login", utf8(loginText), utf8(vhostName), secret});
    OPENSSL_cleanse(secret.data(), secret.size());
    return d;
}

// The pointer leads into the map, so callers finish with it before they release the lock.
MavCredentialMemo::Entry* MavCredentialMemo::currentLocked(const Digest& login) {
    auto it = logins.find(login);
    if (it == logins.end()) return nullptr;
    if (!it->second.stamp.isCurrent()) {
        logins.erase(it);
        return nullptr;
    }
    // A lookup through knows renews the entry just as recall does; remember evicts by the lowest
    // number.
    it->second.used = ++useCounter;
    return &it->second;
}

bool MavCredentialMemo::knows(const Digest& login) {
    std::lock_guard<std::mutex> g(lock);
    return currentLocked(login) != nullptr;
}

bool MavCredentialMemo::recall(const Digest& login, Outcomes& outcomes) {
    std::lock_guard<std::mutex> g(lock);
    const Entry* entry = currentLocked(login);
    if (!entry) return false;
    outcomes = entry->outcomes;
    return true;
}

void MavCredentialMemo::remember(const Digest& login, MavAccountStamp stamp, Outcomes outcomes) {
    if (outcomes.size() > kMaxOutcomes) outcomes.resize(kMaxOutcomes);
    std::lock_guard<std::mutex> g(lock);
    // Replacing a login that is already held needs no room, so nothing is evicted for it.
    if (logins.size() >= kMaxLogins && !logins.count(login)) {
        auto oldest =
            std::min_element(logins.begin(), logins.end(), [](const auto& a, const auto& b) {
                return a.second.used < b.second.used;
            });
        logins.erase(oldest);
    }
    Entry& entry = logins[login];
    entry.stamp = std::move(stamp);
    entry.outcomes = std::move(outcomes);
    entry.used = ++useCounter;
}

void MavCredentialMemo::forget(const Digest& login) {
    std::lock_guard<std::mutex> g(lock);
    logins.erase(login);
}

size_t MavCredentialMemo::size() {
    std::lock_guard<std::mutex> g(lock);
    return logins.size();
}

// ---- One login's comparisons ----

MavPasswordCheck::MavPasswordCheck(const MavCredentialMemo* memo,
                                   MavCredentialMemo::Outcomes remembered)
    : memo(memo), remembered(std::move(remembered)) {}

bool MavPasswordCheck::verify(const XoString& path, const XoString& user, const std::string& stored,
                              const XoString& encrypt, const std::string& password) {
    ++compared;
    if (!memo) {
        ++derivations;
        return mavpassword::verifyEvenly(stored, encrypt, password);
    }
    // The stored text is part of the digest, so a changed stored password matches no remembered
    // outcome and is derived anew.
    const MavCredentialMemo::Digest d =
        memo->digest({"compare", utf8(path), utf8(user), utf8(encrypt), stored, password});
    for (const auto& [digest, match] : remembered) {
        if (CRYPTO_memcmp(digest.data(), d.data(), d.size()) != 0) continue;
        // A replayed outcome is collected too; otherwise remembering this login again would lose
        // it.
        outcomes.emplace_back(d, match);
        return match;
    }
    ++derivations;
    const bool match = mavpassword::verifyEvenly(stored, encrypt, password);
    outcomes.emplace_back(d, match);
    return match;
}

void MavPasswordCheck::spend() {
    ++compared;
    ++derivations;
    mavpassword::deriveDummy();
}

void MavPasswordCheck::padFailure() {
    // Counts spend as well as verify, so this belongs after the login's comparisons.
    if (compared != 0) return;
    ++derivations;
    mavpassword::deriveDummy();
}
