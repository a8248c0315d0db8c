#pragma once
#include "admin/dispatch/MavAccountStamp.h"
#include "core/XoString.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The credentials that logged in since the service started, so that logging in again
// skips the password derivation and nothing else. Nothing of a password is kept: a login
// is remembered by an HMAC-SHA256 digest of its login text, virtual-host name and password
// under a key made at random when the memo is made and never stored; with it go the
// account files' stamp and the outcome of each password comparison the login made, each
// under a digest of the file, user, stored text and password. A remembered login is
// forgotten as soon as a file of its stamp changes. Bounded: the login used least
// recently makes room.
class MavCredentialMemo {
public:
    static constexpr size_t kMaxLogins = 1024;
    // Comparisons kept per login (a login compares at most two stored passwords).
    static constexpr size_t kMaxOutcomes = 4;

    using Digest = std::array<uint8_t, 32>;
    using Outcomes = std::vector<std::pair<Digest, bool>>;

    MavCredentialMemo();
    MavCredentialMemo(const MavCredentialMemo&) = delete;
    MavCredentialMemo& operator=(const MavCredentialMemo&) = delete;

    // The keyed digest of the texts, each framed by its length.
    Digest digest(std::initializer_list<std::string_view> parts) const;
    Digest loginKey(const XoString& loginText, const XoString& vhostName,
                    const XoString& password) const;

    // The login is remembered and its account files are as they were (a login whose files
    // changed is forgotten here).
    bool knows(const Digest& login);
    // The comparisons remembered for the login; false (and forgotten) when its files
    // changed.
    bool recall(const Digest& login, Outcomes& outcomes);
    void remember(const Digest& login, MavAccountStamp stamp, Outcomes outcomes);
    void forget(const Digest& login);
    size_t size();

private:
    struct Entry {
        MavAccountStamp stamp;
        Outcomes outcomes;
        uint64_t used = 0;
    };
    // Under the lock: the entry of the login when its files are unchanged.
    Entry* currentLocked(const Digest& login);

    std::array<uint8_t, 32> key{};
    std::mutex lock;
    std::map<Digest, Entry> logins;
    uint64_t useCounter = 0;
};

// How one login compares passwords: remembered outcomes first, else a derivation, each
// costing the same (mavpassword::verifyEvenly). What it derived is kept for the memo.
class MavPasswordCheck {
public:
    // Without a memo every comparison derives.
    explicit MavPasswordCheck(const MavCredentialMemo* memo = nullptr,
                              MavCredentialMemo::Outcomes remembered = {});

    bool verify(const XoString& path, const XoString& user, const std::string& stored,
                const XoString& encrypt, const std::string& password);
    // A stored password that is refused unread costs a derivation all the same.
    void spend();
    // The login failed without comparing a password (no file holds the user): one
    // derivation is made all the same.
    void padFailure();

    uint32_t getDerivations() const { return derivations; }
    // The outcomes of this login, remembered and derived, for the memo.
    const MavCredentialMemo::Outcomes& getOutcomes() const { return outcomes; }

private:
    const MavCredentialMemo* memo;
    MavCredentialMemo::Outcomes remembered;
    MavCredentialMemo::Outcomes outcomes;
    uint32_t compared = 0;
    uint32_t derivations = 0;
};
