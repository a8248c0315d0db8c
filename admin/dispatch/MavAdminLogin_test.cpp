/*
 * Checks how an administrator is let in, from one stored password up to a whole login over account
 * files on disk. The first tests call the password functions and the name and URL parsers
 * directly; the later ones share a fixture that holds a ConfTree and log in against its folder.
 * Such a login splits the name into service, adaptor and user, picks the virtual host, reads that
 * host's Users.xml and the server's, and then compares the password. The tests also count key
 * derivations and captured reports, so a change that keeps the results but alters cost or logging
 * still fails.
 */
#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/dispatch/XoAdminInfo.h"
#include "admin/root/MavConfTestSupport_test.h"
#include "admin/root/MavTestSupport_test.h"
#include "config/XoConfigFileWarnings.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "net/XoSocketAddress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fronttest::ConfTree;

// The copy into the returned string is made before the temporary UTF-8 object goes away, so the
// caller never holds a pointer into it.
std::string u8(const XoString& s) {
    return s.toUtf8().c_str();
}

// Binary mode keeps line ends as they are, so the text can be written back unchanged. A file that
// can't be opened gives an empty string, not an error.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The encrypt word selects how the stored text is read, and its case doesn't matter. With "true"
// the stored text is decoded first, so czNjcmV0 matches s3cret but not itself. With "pbkdf2" the
// text must have three parts, rounds$salt$hash. The row with zero rounds borrows the hash part of
// a valid entry, so a short or missing hash can't be what makes it fail.
TEST(AdminPassword, StoredFormsAgainstTheClientsPassword) {
    const std::string hashed = ConfTree::hashOf("hashed");
    struct Case {
        std::string stored;
        const char16_t* encrypt;
        std::string password;
        bool match;
    } cases[] = {
        {"secret", u"", "secret", true},
        {"secret", u"", "Secret", false},
        {"secret", u"", "secret ", false},
        {"czNjcmV0", u"true", "s3cret", true},
        {"czNjcmV0", u"TRUE", "s3cret", true},
        {"czNjcmV0", u"true", "czNjcmV0", false},
        {"c2VjcmV0", u"yes", "c2VjcmV0", true}, // any other value is clear text
        {"c2VjcmV0", u"yes", "secret", false},
        {"!!!", u"true", "", false}, // does not decode
        {hashed, u"pbkdf2", "hashed", true},
        {hashed, u"PBKDF2", "hashed", true},
        {hashed, u"pbkdf2", "hashe", false},
        {hashed, u"", "hashed", false},
        {"1000$c2FsdA==", u"pbkdf2", "x", false}, // no hash part
        {"0$c2FsdA==$" + hashed.substr(hashed.rfind('$') + 1), u"pbkdf2", "hashed", false},
        {"99999999$c2FsdA==$AAAAAAAAAAAAAAAAAAAAAA==", u"pbkdf2", "x", false}, // too many rounds
        {"1000$c2FsdA==$AAAA", u"pbkdf2", "x", false},                         // hash too short
        {"", u"", "", false}, // empty never matches
        {"", u"true", "", false},
        {"", u"pbkdf2", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mavpassword::verify(c.stored, XoString(c.encrypt), c.password), c.match)
            << c.stored << " / " << u8(XoString(c.encrypt)) << " / " << c.password;
}

// Two hashes of one password must differ, yet both must verify, because the salt is stored inside
// the text and read back from there.
TEST(AdminPassword, HashesAreSaltedAndVerify) {
    std::string a = mavpassword::hash("pw", 1000);
    std::string b = mavpassword::hash("pw", 1000);
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    // A reverse search limited to position 0 can match at the start alone, so this is a prefix
    // test: the round count comes first, ended by a dollar sign.
    EXPECT_EQ(a.rfind("1000$", 0), 0u);
    EXPECT_TRUE(mavpassword::verify(a, XoString(u"pbkdf2"), "pw"));
    EXPECT_TRUE(mavpassword::verify(b, XoString(u"pbkdf2"), "pw"));
    // Zero rounds give an empty string instead of a weak hash, and verify matches an empty stored
    // password with nothing.
    EXPECT_TRUE(mavpassword::hash("pw", 0).empty());
    EXPECT_TRUE(mavpassword::equalConstantTime("abc", "abc"));
    EXPECT_FALSE(mavpassword::equalConstantTime("abc", "abd"));
    // Texts of different length compare as unequal even where one is the start of the other.
    EXPECT_FALSE(mavpassword::equalConstantTime("abc", "abcd"));
}

// A stored hash that asks for more rounds than the service writes itself is refused
// without hashing, with a warning that names the account and its file; at that count the
// account logs in.
TEST(AdminLogin, HashRoundsAboveWhatTheServiceWritesAreRefused) {
    ConfTree conf;
    const std::string atBound = mavpassword::hash("pw", mavpassword::kDefaultIterations);
    ASSERT_FALSE(atBound.empty());
    // Only the text before the first dollar sign is replaced; salt and hash stay those of "pw".
    // The find result serves as the length because the replacement starts at 0. The test itself
    // thus never runs five million rounds to build the entry.
    std::string above = atBound;
    above.replace(0, above.find('$'), "5000000");
    const auto path = conf.dir / "_defaultRoot_" / "_defaultVHost_" / "Users.xml";
    fronttest::writeFile(
        path,
        fronttest::users(
            fronttest::user("bound", "<Password encrypt=\"pbkdf2\">" + atBound + "</Password>") +
            fronttest::user("above", "<Password encrypt=\"pbkdf2\">" + above + "</Password>")));
    const XoString file(path.string().c_str());
    // Has to exist before the first check, so that a warning raised by either account is recorded.
    mavtest::ReportCapture capture;
    XoAdminInfoPtr bound(new XoAdminInfo(XoString(u"bound"), XoString(u"pw"), conf.folder(),
                                         XoString(), XoString(), XoString()));
    // The file is checked directly, without the name parsing and host lookup of a full login, so
    // the result depends on this one entry.
    EXPECT_TRUE(MavAdminAdaptor::checkUsersFile(*bound, file, false));
    XoAdminInfoPtr refused(new XoAdminInfo(XoString(u"above"), XoString(u"pw"), conf.folder(),
                                           XoString(), XoString(), XoString()));
    EXPECT_FALSE(MavAdminAdaptor::checkUsersFile(*refused, file, false));
    // Counted by message id, so other reports can't disturb the result. The account at the bound
    // must add none, which is why one warning is expected for two checks.
    int warnings = 0;
    for (const auto& r : capture.records()) {
        if (r.id != zym::msg::kPasswordRoundsRefused) continue;
        ++warnings;
        // The arguments are the account, its file, the count found in the entry and the highest
        // count accepted, in that order.
        EXPECT_EQ((std::vector<std::string>{"above", u8(file), "5000000", "100000"}), r.args);
    }
    EXPECT_EQ(1, warnings);
    EXPECT_FALSE(mavpassword::verify(above, XoString(u"pbkdf2"), "pw"));
    // storedRounds reads the count from the text even when verify refuses the entry, which lets a
    // caller name the number in a warning. For an encoding without rounds, such as "true", it
    // gives 0.
    EXPECT_EQ(5000000u, mavpassword::storedRounds(above, XoString(u"PBKDF2")));
    EXPECT_EQ(0u, mavpassword::storedRounds(above, XoString(u"true")));
}

// A login name has the form service:adaptor/user, with defaults for absent parts. The first slash
// ends the adaptor, so a/b/c gives adaptor "a" and user "b/c". Spaces around the adaptor are
// dropped but those of the user are kept. An empty adaptor takes the default in "/admin", yet
// stays empty after a named service, as in "svc:/admin".
TEST(AdminLogin, LoginNameParts) {
    struct Case {
        const char16_t* text;
        const char* service;
        const char* adaptor;
        const char* user;
    } cases[] = {
        {u"admin", "ZYM", "_defaultRoot_", "admin"},  {u"svc:adp/admin", "svc", "adp", "admin"},
        {u"/admin", "ZYM", "_defaultRoot_", "admin"}, {u" adp /admin", "ZYM", "adp", "admin"},
        {u"adp/ admin", "ZYM", "adp", " admin"},      {u":adp/admin", "ZYM", "adp", "admin"},
        {u"svc:/admin", "svc", "", "admin"},          {u"a/b/c", "ZYM", "a", "b/c"},
    };
    for (const Case& c : cases) {
        // New strings for each case, so a part that the parser failed to set shows up as empty and
        // not as the value of the case before.
        XoString service, adaptor, user;
        MavAdminAdaptor::parseAdminName(XoString(c.text), service, adaptor, user);
        EXPECT_EQ(u8(service), c.service) << u8(XoString(c.text));
        EXPECT_EQ(u8(adaptor), c.adaptor) << u8(XoString(c.text));
        EXPECT_EQ(u8(user), c.user) << u8(XoString(c.text));
    }
}

// The _mav_vhost query value wins over the host of the URL unless it is empty. Percent escapes are
// decoded before the port is cut off, so alpha%3a1111 becomes alpha:1111 and then alpha. A text
// without a scheme, or an empty one, gives localhost.
TEST(AdminLogin, VirtualHostNameOfTheTcUrl) {
    struct Case {
        const char16_t* url;
        const char* vhost;
    } cases[] = {
        {u"rtmp://alpha:1111/admin", "alpha"},
        {u"rtmp://alpha/admin", "alpha"},
        {u"rtmp://alpha:1111/admin?_mav_vhost=beta&x=1", "beta"},
        {u"rtmp://alpha:1111/admin?x=1", "alpha"},
        {u"rtmp://alpha:1111/admin?_mav_vhost=", "alpha"},
        {u"rtmp://alpha%3a1111/admin", "alpha"},
        {u"rtmp://alpha:1111/admin?_mav_vhost=%62eta", "beta"},
        {u"alpha/admin", "localhost"},
        {u"", "localhost"},
        {u"rtmp://alpha", "alpha"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(u8(MavAdminAdaptor::vhostFromTcUrl(XoString(c.url))), c.vhost)
            << u8(XoString(c.url));
}

class AccountFiles : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each one starts with its own
    // ConfTree and may rewrite the files below conf.dir.
    ConfTree conf;
};

// Host names are matched without regard to case, and a name that no host has, such as nowhere,
// leads to _defaultVHost_. Account names do keep their case: Admin fails where admin logs in. A
// server administrator gets in through any enabled host tried here, while alphaadmin fails at
// localhost because its entry belongs to alpha.
TEST_F(AccountFiles, LoginTable) {
    // result: "" no administrator, "disabled" VHostDisabled, else "type adaptor vhost".
    struct Case {
        const char* login;
        const char* password;
        const char* vhostName;
        const char* result;
    } cases[] = {
        {"admin", "secret", "localhost", "server _defaultRoot_ _defaultVHost_"},
        {"admin", "wrong", "localhost", ""},
        {"admin", "", "localhost", ""},
        {"b64user", "s3cret", "localhost", "server _defaultRoot_ _defaultVHost_"},
        {"b64yes", "secret", "localhost", ""},
        {"b64yes", "c2VjcmV0", "localhost", "server _defaultRoot_ _defaultVHost_"},
        {"hashuser", "hashed", "localhost", "server _defaultRoot_ _defaultVHost_"},
        {"hashuser", "hashe", "localhost", ""},
        {"nopass", "", "localhost", ""},    // no stored password logs nobody in
        {"emptypass", "", "localhost", ""}, // nor does an empty one
        {"dup", "one", "localhost", "server _defaultRoot_ _defaultVHost_"},
        {"dup", "two", "localhost", ""}, // only the first entry of a name counts
        {"Admin", "secret", "localhost", ""},
        {"vadmin", "vpw", "nowhere", "vhost _defaultRoot_ _defaultVHost_"},
        {"alphaadmin", "apw", "alpha", "vhost _defaultRoot_ alpha"},
        {"alphaadmin", "apw", "ALPHA", "vhost _defaultRoot_ alpha"},
        {"alphaadmin", "apw", "alpha.example.com", "vhost _defaultRoot_ alpha"},
        {"alphaadmin", "apw", "localhost", ""},
        {"admin", "secret", "alpha", "server _defaultRoot_ alpha"},
        {"adp2/betaadmin", "bpw", "beta", "vhost adp2 beta"},
        // Found by its alias under adp2, whatever adaptor the login name gave.
        {"betaadmin", "bpw", "b-alias", "vhost adp2 beta"},
        {"other/betaadmin", "bpw", "b-alias", "vhost adp2 beta"},
        {"svc:adp2/admin", "secret", "x", "server adp2 _defaultVHost_"},
        {"nosuch/admin", "secret", "localhost", ""},
        {"../admin", "secret", "localhost", ""},
        {"plain/gammaadmin", "gpw", "gamma", ""}, // not an adaptor folder
        {"admin", "secret", "closed", "disabled"},
        {"closedadmin", "cpw", "closed", "disabled"},
    };
    for (const Case& c : cases) {
        // Stays empty when loginAdmin returns no record, which is how the table writes a refused
        // login.
        std::string result;
        // loginAdmin reports a disabled host by throwing, so it can't be mistaken for a wrong
        // password. checkLogin, used further down, returns the same outcome as a flag.
        try {
            XoAdminInfoPtr admin =
                MavAdminAdaptor::loginAdmin(conf.folder(), XoString(c.login), XoString(c.password),
                                            XoString(c.vhostName), false);
            if (admin)
                result = std::string(admin->getTypeName()) + " " + u8(admin->getAdaptor()) + " " +
                         u8(admin->getVHost());
        } catch (const VHostDisabled&) {
            result = "disabled";
        }
        EXPECT_EQ(result, c.result) << c.login << " / " << c.password << " @ " << c.vhostName;
    }
}

// Every failed login costs one derivation whatever made it fail, so that its time tells
// nothing of the account; the dummy one runs only when no file holds the user, so that a
// server administrator logging in through a host does not pay for the host file's miss.
TEST_F(AccountFiles, EveryFailedLoginCostsOneDerivation) {
    struct Case {
        const char* login;
        const char* password;
        const char* vhostName;
        bool in;
    } cases[] = {
        {"admin", "wrong", "localhost", false},         // clear text
        {"b64user", "wrong", "localhost", false},       // Base64
        {"hashuser", "hashe", "localhost", false},      // PBKDF2
        {"emptypass", "", "localhost", false},          // an empty stored password
        {"nobody", "x", "localhost", false},            // in no file
        {"nosuch/admin", "secret", "localhost", false}, // no such adaptor folder
        {"../admin", "secret", "localhost", false},
        {"admin", "secret", "localhost", true},
        {"admin", "secret", "alpha", true}, // not in the host's file: no dummy derivation
        {"alphaadmin", "apw", "alpha", true},
    };
    for (const Case& c : cases) {
        // A new counter for each case, so the 1 expected below is the cost of this login alone.
        // Successful logins with clear text passwords are held to it too: admin with the right
        // password also costs one derivation.
        MavPasswordCheck check;
        XoAdminInfoPtr admin =
            MavAdminAdaptor::loginAdmin(conf.folder(), XoString(c.login), XoString(c.password),
                                        XoString(c.vhostName), false, &check);
        EXPECT_EQ(bool(admin), c.in) << c.login << " @ " << c.vhostName;
        EXPECT_EQ(1u, check.getDerivations()) << c.login << " @ " << c.vhostName;
    }
}

// A login made before compares its passwords from the memo, without a derivation; every
// other step still runs. A failed one is not remembered, and a change of a file on the
// login's way forgets it, so a changed password stops working at once.
TEST_F(AccountFiles, ALoginMadeBeforeSkipsOnlyTheDerivationUntilItsFilesChange) {
    // The memo belongs to this object, so all logins of the test must go through the same adaptor.
    // The static loginAdmin used by the other tests has no such memory between calls.
    MavAdminAdaptor adaptor;
    auto login = [&](const char* user, const char* password, const char* vhostName) {
        return adaptor.checkLogin(conf.folder(), XoString(user), XoString(password),
                                  XoString(vhostName), true);
    };
    // A reference to the adaptor's own memo, so knows() sees the entries that checkLogin makes.
    MavCredentialMemo& memo = adaptor.getCredentialMemo();
    // The host name is part of the memo key. The first login through alpha therefore costs a
    // derivation again, although the same user and password were just remembered for localhost.
    for (const char* vhostName : {"localhost", "alpha"}) {
        MavAdminAdaptor::Login first = login("hashuser", "hashed", vhostName);
        ASSERT_TRUE(first.admin) << vhostName;
        EXPECT_EQ(1u, first.derivations);
        MavAdminAdaptor::Login again = login("hashuser", "hashed", vhostName);
        ASSERT_TRUE(again.admin);
        // No derivation was made, but the record is still built afresh from the files, so its type
        // and host must equal those of the first login.
        EXPECT_EQ(0u, again.derivations);
        EXPECT_STREQ(again.admin->getTypeName(), "server");
        EXPECT_EQ(u8(again.admin->getVHost()), u8(first.admin->getVHost()));
        EXPECT_TRUE(memo.knows(
            memo.loginKey(XoString(u"hashuser"), XoString(vhostName), XoString(u"hashed"))));
    }
    MavAdminAdaptor::Login wrong = login("hashuser", "hashe", "localhost");
    EXPECT_FALSE(wrong.admin);
    // A wrong password must cost the full derivation and leave no entry; otherwise repeating it
    // would be answered faster and reveal that it was tried before.
    EXPECT_EQ(1u, wrong.derivations);
    EXPECT_FALSE(memo.knows(
        memo.loginKey(XoString(u"hashuser"), XoString(u"localhost"), XoString(u"hashe"))));

    // The host's disabled marker is on the way of a login through that host.
    fronttest::writeFile(conf.dir / "_defaultRoot_" / "alpha" / "Vhost.xml.disabled", "");
    // The login through alpha is in the memo at this point, so this shows that a remembered
    // password doesn't bypass the check for a disabled host.
    EXPECT_TRUE(login("hashuser", "hashed", "alpha").disabled);
    std::filesystem::remove(conf.dir / "_defaultRoot_" / "alpha" / "Vhost.xml.disabled");
    // With the marker gone the files are as they were at first, yet one derivation is needed: the
    // entry was dropped, not just passed over while the marker existed.
    EXPECT_EQ(1u, login("hashuser", "hashed", "alpha").derivations);

    // The server's file rewritten as it was: the login derives again.
    const auto users = conf.dir / "Users.xml";
    std::string text;
    {
        // The inner scope closes the stream before the file is removed below, since some platforms
        // refuse to remove an open file.
        std::ifstream in(users, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The new file gets the same bytes, so the derivation expected next shows that the memo goes
    // by the file on disk and not by its text.
    std::filesystem::remove(users);
    fronttest::writeFile(users, text);
    MavAdminAdaptor::Login after = login("hashuser", "hashed", "localhost");
    ASSERT_TRUE(after.admin);
    EXPECT_EQ(1u, after.derivations);
    // The login just made was remembered under the new state of the file, so the next one is free
    // again.
    EXPECT_EQ(0u, login("hashuser", "hashed", "localhost").derivations);

    // A changed password: the old one fails at once, the new one logs in.
    ASSERT_TRUE(login("admin", "secret", "localhost").admin);
    EXPECT_EQ(0u, login("admin", "secret", "localhost").derivations);
    const size_t at = text.find("secret");
    ASSERT_NE(at, std::string::npos);
    // Both words have six letters, so the file keeps its size and a check of the size alone would
    // miss the change.
    text.replace(at, 6, "public");
    std::filesystem::remove(users);
    fronttest::writeFile(users, text);
    // Were the old entry still used, this login would succeed from memory.
    EXPECT_FALSE(login("admin", "secret", "localhost").admin);
    EXPECT_TRUE(login("admin", "public", "localhost").admin);
}

// The record keeps the user part alone, without the service and adaptor in front of it. Both
// logins pass an empty host name, which ends in _defaultVHost_.
TEST_F(AccountFiles, LoggedInRecordKeepsWhatTheClientSent) {
    XoAdminInfoPtr admin = MavAdminAdaptor::loginAdmin(conf.folder(), XoString(u"svc:adp2/admin"),
                                                       XoString(u"secret"), XoString(), false);
    ASSERT_TRUE(admin);
    EXPECT_EQ(u8(admin->getUser()), "admin");
    EXPECT_EQ(u8(admin->getPassword()), "secret");
    EXPECT_EQ(u8(admin->getServiceName()), "svc");
    EXPECT_EQ(admin->getLevel(), 1);
    // A server administrator has no host scope, even though getVHost names the host it came
    // through. The virtual host administrator below is tied to its host and has level 2.
    EXPECT_TRUE(admin->getVHostScope().isEmpty());
    XoAdminInfoPtr vadmin = MavAdminAdaptor::loginAdmin(conf.folder(), XoString(u"vadmin"),
                                                        XoString(u"vpw"), XoString(), false);
    ASSERT_TRUE(vadmin);
    EXPECT_EQ(vadmin->getLevel(), 2);
    EXPECT_EQ(u8(vadmin->getVHostScope()), "_defaultVHost_");
    // Built by hand and never logged in, so no account file has given it a type; it must not pass
    // for either kind of administrator.
    XoAdminInfo unknown(XoString(u"x"), XoString(), XoString(), XoString(), XoString(), XoString());
    EXPECT_STREQ(unknown.getTypeName(), "unknown");
    EXPECT_EQ(unknown.getLevel(), 0);
}

TEST_F(AccountFiles, AddressRulesOfTheAccount) {
    XoAdminInfoPtr limited = MavAdminAdaptor::loginAdmin(conf.folder(), XoString(u"limited"),
                                                         XoString(u"lpw"), XoString(), false);
    ASSERT_TRUE(limited);
    XoAdminInfoPtr admin = MavAdminAdaptor::loginAdmin(conf.folder(), XoString(u"admin"),
                                                       XoString(u"secret"), XoString(), false);
    ASSERT_TRUE(admin);
    struct Case {
        const char16_t* peer;
        bool limitedAllowed;
    } cases[] = {{u"10.1.1.1", true}, {u"10.2.3.4", false}, {u"127.0.0.1", true}};
    for (const Case& c : cases) {
        XoSocketAddress peer(XoString(c.peer), XoSocketAddress::kNumeric, 0);
        EXPECT_EQ(limited->isAllowed(&peer), c.limitedAllowed) << u8(XoString(c.peer));
        EXPECT_TRUE(admin->isAllowed(&peer)) << u8(XoString(c.peer));
    }
    // With no address to compare, a restricted account is refused and not let in.
    EXPECT_FALSE(limited->isAllowed(nullptr));
}

// The last argument of loginAdmin marks an HTTP login. The same account gets the command rules
// with it and none without it, and they come from the file in which the account was found.
TEST_F(AccountFiles, HttpCommandListsBelongToTheFileAndOnlyToHttpLogins) {
    XoAdminInfoPtr http = MavAdminAdaptor::loginAdmin(conf.folder(), XoString(u"admin"),
                                                      XoString(u"secret"), XoString(), true);
    ASSERT_TRUE(http);
    EXPECT_TRUE(http->isHttpEnabled());
    EXPECT_TRUE(http->getMethodSet().hasRules());
    std::vector<std::string> allowed;
    for (const XoString& name : http->getMethodSet().getAllow())
        allowed.push_back(u8(name));
    // The set appends the local host name to a non-empty allow list.
    ASSERT_GE(allowed.size(), 2u);
    // Drops the appended host name, which differs between machines. The size is asserted first
    // because resize would otherwise fill a shorter list with empty strings.
    allowed.resize(2);
    EXPECT_EQ(allowed, (std::vector<std::string>{"ping", "getapps"}));

    XoAdminInfoPtr rtmp = MavAdminAdaptor::loginAdmin(conf.folder(), XoString(u"admin"),
                                                      XoString(u"secret"), XoString(), false);
    ASSERT_TRUE(rtmp);
    EXPECT_FALSE(rtmp->isHttpEnabled());
    EXPECT_FALSE(rtmp->getMethodSet().hasRules());

    // The virtual host's file has no AdminServer/HTTPCommands.
    XoAdminInfoPtr vhost = MavAdminAdaptor::loginAdmin(conf.folder(), XoString(u"vadmin"),
                                                       XoString(u"vpw"), XoString(), true);
    ASSERT_TRUE(vhost);
    EXPECT_FALSE(vhost->isHttpEnabled());
    EXPECT_FALSE(vhost->getMethodSet().hasRules());
}

TEST_F(AccountFiles, AccountReaders) {
    std::vector<XoUtf8String> names;
    // The names come in file order and unfiltered: "dup" is listed twice although a login uses its
    // first entry, and "nopass" is listed although it can't log in.
    ASSERT_TRUE(MavAdminAdaptor::listServerAdmins(conf.folder(), names));
    std::vector<std::string> got;
    for (const XoUtf8String& n : names)
        got.emplace_back(n.c_str());
    EXPECT_EQ(got, (std::vector<std::string>{"admin", "b64user", "b64yes", "hashuser", "nopass",
                                             "emptypass", "dup", "dup", "limited"}));

    XoDataArray vhosts;
    ASSERT_TRUE(
        MavAdminAdaptor::listVHostAdmins(conf.folder(), XoString(u"_defaultRoot_"), vhosts));
    EXPECT_EQ(vhosts.count(), 3);
    // The result is keyed by virtual host, and each value is again an array with the names under
    // "0", "1" and so on. The pointer is checked before use because a value that is no array would
    // have none to give.
    const XoDataArray* alpha = vhosts.getValue("alpha").getDataArray();
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->getValue("0").getText(), "alphaadmin");
    XoDataArray none;
    // An adaptor that doesn't exist counts as one without accounts: the call succeeds and adds
    // nothing. The name ".." is likewise answered without an error.
    EXPECT_TRUE(MavAdminAdaptor::listVHostAdmins(conf.folder(), XoString(u"nosuch"), none));
    EXPECT_EQ(none.count(), 0);
    EXPECT_TRUE(MavAdminAdaptor::listVHostAdmins(conf.folder(), XoString(u".."), none));
    XoDataArray broken;
    // Here the call does fail, so a caller can tell an adaptor without accounts from one whose
    // accounts could not be listed.
    EXPECT_FALSE(MavAdminAdaptor::listVHostAdmins(conf.folder(), XoString(u"adp3"), broken));

    // Looks up an account without a password. An empty host name means the server's own file; with
    // a host name, the adaptor and host select the file.
    XoAdminInfoPtr record =
        MavAdminAdaptor::findAdminRecord(conf.folder(), XoString(), XoString(u"admin"), XoString());
    ASSERT_TRUE(record);
    EXPECT_STREQ(record->getTypeName(), "server");
    record = MavAdminAdaptor::findAdminRecord(conf.folder(), XoString(u"alpha"),
                                              XoString(u"alphaadmin"), XoString(u"_defaultRoot_"));
    ASSERT_TRUE(record);
    EXPECT_STREQ(record->getTypeName(), "vhost");
    EXPECT_EQ(u8(record->getVHost()), "alpha");
    // There is no fall back to the server's file here: admin is not found under alpha, although a
    // login as admin through alpha succeeds.
    EXPECT_FALSE(MavAdminAdaptor::findAdminRecord(conf.folder(), XoString(u"alpha"),
                                                  XoString(u"admin"), XoString(u"_defaultRoot_")));
    EXPECT_FALSE(MavAdminAdaptor::findAdminRecord(conf.folder(), XoString(u".."),
                                                  XoString(u"admin"), XoString(u"_defaultRoot_")));
}

TEST_F(AccountFiles, ServerConfigurationFolderAndFailures) {
    mavtest::ReportCapture capture;
    MavAdminAdaptor adaptor;
    adaptor.setServerConfigPath(conf.serverXml());
    // The tree, folder and error are filled in by loadServerConfig. The folder is the one that
    // holds the given file, and it is what the login functions take as their first argument.
    XoConfigNodePtr tree(nullptr);
    XoString folder, error;
    ASSERT_TRUE(adaptor.loadServerConfig(tree, folder, error));
    EXPECT_EQ(u8(folder), u8(conf.folder()));
    EXPECT_TRUE(tree);

    adaptor.setServerConfigPath(XoString((conf.dir / "Missing.xml").string().c_str()));
    EXPECT_FALSE(adaptor.loadServerConfig(tree, folder, error));
    EXPECT_FALSE(error.isEmpty());
    fronttest::writeFile(conf.dir / "Bad.xml", "<Root><Server>");
    adaptor.setServerConfigPath(XoString((conf.dir / "Bad.xml").string().c_str()));
    // Cleared so that the message left by the missing file can't satisfy the check after the
    // malformed one.
    error = XoString();
    EXPECT_FALSE(adaptor.loadServerConfig(tree, folder, error));
    EXPECT_FALSE(error.isEmpty());
    // Both failures return false with an error text; the reports tell them apart, one id for a
    // missing file and another for one that doesn't parse.
    std::vector<uint32_t> ids = capture.ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), zym::msg::kConfigFileMissing), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), zym::msg::kConfigFileLoadFailed), ids.end());
}

// A server Users.xml that is missing, unreadable or malformed counts as absent: nobody
// logs in through it, and it is reported with its path and the reason once per version
// of the file (once while it is missing). A virtual host's file that does not parse is
// reported too, and counts as absent; a missing one is no fault.
TEST_F(AccountFiles, UnusableAccountFilesCountAsAbsentAndAreReportedOnce) {
    // What has been reported is remembered outside this test, so reports made earlier in the same
    // process could otherwise suppress the ones expected here.
    XoConfigFileWarnings::reset();
    const auto serverUsers = conf.dir / "Users.xml";
    const auto hostUsers = conf.dir / "_defaultRoot_" / "_defaultVHost_" / "Users.xml";
    // The sound texts are kept so that each file can be put back later, to show that a repaired
    // file works again without a restart.
    const std::string sound = readText(serverUsers);
    const std::string hostSound = readText(hostUsers);
    mavtest::ReportCapture capture;
    // The name localhost leads to _defaultVHost_, so both files changed in this test lie on the
    // way of these logins.
    auto login = [&](const char* user, const char* password) {
        return bool(MavAdminAdaptor::loginAdmin(conf.folder(), XoString(user), XoString(password),
                                                XoString(u"localhost"), false));
    };
    // The reports of an id so far, as "path|reason".
    auto reported = [&](uint32_t id) {
        std::vector<std::string> out;
        // The size check guards the access to the second argument. A report of another shape would
        // be skipped here, but the total at the end of the test still counts it.
        for (const auto& r : capture.records())
            if (r.id == id && r.args.size() == 2) out.push_back(r.args[0] + "|" + r.args[1]);
        return out;
    };
    using Texts = std::vector<std::string>;
    const std::string server = serverUsers.string();

    fronttest::writeFile(serverUsers, "<Root>\n  <UserList>\n</Root>\n");
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(login("admin", "secret"));
    std::vector<XoUtf8String> names;
    // The listing fails on the malformed file as well, but must not report it a second time.
    EXPECT_FALSE(MavAdminAdaptor::listServerAdmins(conf.folder(), names));
    // On the third line the closing Root tag meets the open UserList. The column points at the tag
    // name behind the two characters "</", hence 3.
    EXPECT_EQ(reported(zym::msg::kServerAccountsUnusable),
              (Texts{server + "|line 3, column 3: mismatched tag"}));

    std::filesystem::remove(serverUsers);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(login("admin", "secret"));
    // A missing file is a new state after the malformed one, so it is reported again, once for the
    // three logins.
    EXPECT_EQ(reported(zym::msg::kServerAccountsUnusable),
              (Texts{server + "|line 3, column 3: mismatched tag", server + "|no such file"}));

    fronttest::writeFile(serverUsers, sound);
    // The repaired file is picked up by the next login, without a reset, and adds no report.
    EXPECT_TRUE(login("admin", "secret"));
    EXPECT_EQ(reported(zym::msg::kServerAccountsUnusable).size(), 2u);

    // The virtual host's own file: malformed, reported once, and the server file still
    // serves; missing, nothing is reported.
    fronttest::writeFile(hostUsers, "<Root><UserList>text<User/></UserList></Root>");
    EXPECT_TRUE(login("admin", "secret"));
    // This account stands in the host's file alone, so it is lost while that file is malformed,
    // whereas admin still comes from the server's file.
    EXPECT_FALSE(login("vadmin", "vpw"));
    // Root takes columns 1 to 6, UserList 7 to 16 and the stray text 17 to 20, so the child
    // element that reveals the fault starts at column 21.
    EXPECT_EQ(reported(zym::msg::kConfigFileUnreadable),
              (Texts{hostUsers.string() + "|line 1, column 21: text before a child element"}));
    std::filesystem::remove(hostUsers);
    EXPECT_TRUE(login("admin", "secret"));
    EXPECT_EQ(reported(zym::msg::kConfigFileUnreadable).size(), 1u);
    fronttest::writeFile(hostUsers, hostSound);
    EXPECT_TRUE(login("vadmin", "vpw"));
    // Two reports for the server's file and one for the host's. Counting all records, whatever
    // their id, shows that the logins which succeeded reported nothing.
    EXPECT_EQ(capture.records().size(), 3u);
}

} // namespace
