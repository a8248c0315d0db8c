/*
 * Exercises the account commands against real files in a temporary configuration folder. run
 * builds a request and a session holding an administrator of the chosen level, lets the handler
 * process it, and returns the handler's result with the reply the session caught. The tests then
 * read Users.xml again or try a login to see the effect. Scope, rights, paths and the file
 * template are tested first, the commands next, and the last test sends them through a running
 * service. Within a test, later steps often build on files left by earlier ones.
 */
#include "admin/commands/AddAdmin.h"
#include "admin/commands/ChangePswd.h"
#include "admin/commands/MavAccountFile.h"
#include "admin/commands/MavCommandTestSupport_test.h"
#include "admin/commands/RemoveAdmin.h"
#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/dispatch/XoAdminInfo.h"
#include "core/Base64.h"
#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "runtime/DiagnosticMessage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The result owns its copy of the bytes, so it does not depend on how long the value from toUtf8
// lives.
std::string u8(const XoString& s) {
    return s.toUtf8().c_str();
}

XoString wide(const std::string& s) {
    return XoString(s.c_str());
}

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed by the end of the statement and the text can be read back
// at once.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell a missing file
// from an empty one has to ask fs::exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes the expected text from the message catalogue, so the tests check which message was chosen
// and with what argument, not its wording.
std::string catalogueText(uint32_t id, const std::string& argument) {
    return u8(DiagnosticMessage(1, 0, id, wide(argument)).getText());
}

// A configuration folder: server administrator "admin" (password "secret"), virtual host
// "vh1" of _defaultRoot_ with administrator "valpha" ("vpw"), virtual host "vh2" without an
// account file, and "adp2/beta" with "betaadmin" ("bpw").
class ConfFolder {
public:
    ConfFolder() {
        // mkdtemp writes the unique name over the X characters in place, so it needs a writable
        // buffer that ends in a zero. That is why the string is copied into a vector and the zero
        // added by hand.
        std::string pattern = (fs::temp_directory_path() / "zymaccountsXXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        dir = ::mkdtemp(name.data());
        writeFile(dir / "Server.xml", "<Root><Server><AdminServer/></Server></Root>");
        // The two users cover two stored forms, clear text and Base64. Later tests log in as b64
        // with "s3cret" and check that its entry is unchanged after commands have rewritten the
        // file around it.
        writeFile(dir / "Users.xml",
                  "<Root>\n<UserList>\n<User name=\"admin\"><Password>secret</Password></User>\n"
                  "<User name=\"b64\"><Password encrypt=\"true\">czNjcmV0</Password></User>\n"
                  "</UserList>\n<AdminServer><HTTPCommands><Enable>true</Enable>"
                  "<Allow>ping</Allow></HTTPCommands></AdminServer>\n</Root>\n");
        writeFile(dir / "_defaultRoot_" / "Adaptor.xml", "<Root/>");
        // nopass has no Password element at all, which lets the changePswd test check that the
        // element is created and not merely updated.
        writeFile(dir / "_defaultRoot_" / "vh1" / "Users.xml",
                  "<Root><UserList><User name=\"valpha\"><Password>vpw</Password></User>"
                  "<User name=\"nopass\"><Allow/></User></UserList></Root>");
        fs::create_directories(dir / "_defaultRoot_" / "vh2");
        writeFile(dir / "adp2" / "Adaptor.xml", "<Root/>");
        writeFile(dir / "adp2" / "beta" / "Users.xml",
                  "<Root><UserList><User name=\"betaadmin\"><Password>bpw</Password></User>"
                  "</UserList></Root>");
    }
    ~ConfFolder() {
        // The overload with an error code does not report a failed removal by throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    XoString folder() const { return wide(dir.string()); }
    fs::path serverUsers() const { return dir / "Users.xml"; }
    fs::path vhostUsers(const std::string& vhost, const std::string& adaptor = "_defaultRoot_") {
        return dir / adaptor / vhost / "Users.xml";
    }
    // Every account file of the folder and its bytes.
    std::map<std::string, std::string> snapshot() const {
        // Keyed by path, so the order in which the folder is walked does not matter. Two snapshots
        // are equal when the same Users.xml files exist with the same bytes; a file that was added
        // or removed shows up as well as a changed one.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename() == "Users.xml")
                out[e.path().string()] = readFile(e.path());
        return out;
    }
    // Whether the login of user with password (to the virtual host vhost) succeeds.
    bool logsIn(const std::string& user, const std::string& password,
                const std::string& vhost = "") const {
        // An empty result and an exception both count as a refused login, since the tests ask just
        // whether the password works.
        try {
            return bool(MavAdminAdaptor::loginAdmin(folder(), wide(user), wide(password),
                                                    wide(vhost), false));
        } catch (...) {
            return false;
        }
    }

    fs::path dir;
};

// Keeps the messages instead of sending them and reports success to the handler. The tests look at
// sent after processRequest has returned, which relies on the commands answering before they
// return.
class FakeSession : public IClientSession {
public:
    FakeSession() : IClientSession(nullptr) {}
    bool send(const zym::SingleMessagePtr& message) override {
        std::lock_guard<std::mutex> g(lock);
        sent.push_back(message);
        return true;
    }
    std::vector<zym::SingleMessagePtr> sent;
    std::mutex lock;
};

// Server administrator (level 1) or administrator of _defaultRoot_/vh1 (level 2).
XoAdminInfoPtr administrator(const ConfFolder& conf, int level) {
    // The level is not stored as a number; setVHostScope is what limits the second administrator
    // to vh1. The first gets no such scope, so its commands without a scope argument work on the
    // server's file. No login takes place here, so the identity holds even after a test has
    // changed or removed that account.
    XoAdminInfoPtr admin(new XoAdminInfo(
        wide(level == 1 ? "admin" : "valpha"), XoString(u"x"), conf.folder(), XoString(u"ZYM"),
        XoString(u"_defaultRoot_"), XoString(level == 1 ? u"_defaultVHost_" : u"vh1")));
    admin->setAuthenticated(true);
    if (level == 2) admin->setVHostScope(XoString(u"vh1"));
    return admin;
}

// The transaction id is always 7, and the tests expect the same 7 in the reply. The command object
// is null and separate from the arguments, so the first entry of args is what the handler reads as
// argument 0, the user name.
XoMessagePtr request(const std::string& name, const std::vector<XoAmfValue>& args) {
    XoCommand c;
    c.setName(name.c_str());
    c.setTransactionId(XoAmfValue(7.0));
    XoAmfValue null;
    null.setNull();
    c.setCommandObject(null);
    for (const XoAmfValue& a : args)
        c.addArg(a);
    return c.toMessage();
}

struct Reply {
    bool sent = false;
    double transaction = 0;
    std::string level, code, description;
    bool hasDescription = false;
};

// Anything but exactly one message leaves sent false. A test that expects sent therefore also
// fails when a command answers twice.
Reply replyOf(FakeSession& session) {
    Reply r;
    if (session.sent.size() != 1) return r;
    XoCommand c(session.sent[0], false);
    r.sent = true;
    r.transaction = c.getTransactionId().toDouble();
    const XoDataArray* status = c.getArg(0).getDataArray();
    if (!status) return r;
    r.level = status->getValue("level").getString();
    r.code = status->getValue("code").getString();
    const XoAmfValue& d = status->getValue("description");
    // Kept apart from the text because a description that is absent and one that is present but
    // empty would both read as "".
    r.hasDescription = d.getType() == XoAmfValue::kString;
    r.description = d.getString();
    return r;
}

struct Outcome {
    bool result;
    Reply reply;
};

// Runs one account command as the administrator of that level.
Outcome run(const ConfFolder& conf, int level, const std::string& name,
            const std::vector<XoAmfValue>& args) {
    // Held under its own type so that sent can be read after the run; the handler gets the same
    // object through the base-class pointer s.
    XoPtr<FakeSession> session(new FakeSession());
    session->setAdminInfo(administrator(conf, level));
    XoMessagePtr message = request(name, args);
    IClientSessionPtr s(session.get());
    // The casts give the three branches one common pointer type, which the conditional operator
    // needs. A name other than the first two falls through to ChangePswd, so a misspelt command in
    // a test would run that one.
    XoPtr<IAdminCmdHandler> handler(
        name == "addAdmin"      ? static_cast<IAdminCmdHandler*>(new AddAdmin(message, s, {}))
        : name == "removeAdmin" ? static_cast<IAdminCmdHandler*>(new RemoveAdmin(message, s, {}))
                                : static_cast<IAdminCmdHandler*>(new ChangePswd(message, s, {})));
    Outcome out;
    out.result = handler->processRequest(message);
    out.reply = replyOf(*session);
    return out;
}

XoAmfValue str(const char* s) {
    return XoAmfValue(s);
}

// The stored form of a user's password in a file: (encrypt attribute, text).
std::pair<std::string, std::string> storedPassword(const fs::path& file, const std::string& user) {
    // Loads the file afresh, so it sees what was really written. The raw value is read because the
    // symbol test expects "${ADMIN_PW}" back as it stands. A missing user or element gives a
    // marker text, which makes a failed comparison say what was absent.
    XoConfigNodePtr root = XoConfigNode::load(wide(file.string()));
    XoConfigNode* entry =
        mavaccounts::findUser(getConfigChild(root, XoString(u"UserList")).get(), wide(user));
    if (!entry) return {"<no user>", ""};
    XoConfigNodePtr password = getConfigChild(entry, XoString(u"Password"));
    if (!password) return {"<no password>", ""};
    return {u8(password->getAttribute(XoString(u"encrypt"))), u8(password->getRawValue())};
}

const std::string kSuccess = "NetConnection.Call.Success";
const std::string kFailed = "NetConnection.Call.Failed";

// ---- Scope, rights and paths ----

TEST(AccountScope, ScopeArgumentSelectsTheFile) {
    struct Case {
        XoAmfValue scope;
        bool present;
        std::string adaptor, vhost;
    };
    // The names own and ownvh show what parseScope leaves alone. No argument changes neither,
    // "vhx" replaces the vhost only, and "server" in any case clears both. Blanks around the text
    // are dropped first, so "  /  " becomes a lone slash with two empty names. The cut is at the
    // first slash: "a/b/c" gives a and b/c.
    const Case cases[] = {
        {XoAmfValue(), false, "own", "ownvh"},
        {str(""), true, "", ""},
        {str("  /  "), true, "", ""},
        {str("SERVER"), true, "", ""},
        {str(" Server\t"), true, "", ""},
        {XoAmfValue(3.0), true, "", ""}, // not a string: empty
        {str("vhx"), true, "own", "vhx"},
        {str(" ad/vhx "), true, "ad", "vhx"},
        {str("ad/"), true, "ad", ""},
        {str("/vhx"), true, "", "vhx"},
        {str("a/b/c"), true, "a", "b/c"},
    };
    for (const Case& c : cases) {
        // Set anew for each row, because parseScope writes its result into these two variables.
        XoString adaptor(u"own"), vhost(u"ownvh");
        mavaccounts::parseScope(c.present ? &c.scope : nullptr, adaptor, vhost);
        EXPECT_EQ(u8(adaptor), c.adaptor) << c.scope.getString();
        EXPECT_EQ(u8(vhost), c.vhost) << c.scope.getString();
    }
}

TEST(AccountScope, RightsAndFilePaths) {
    ConfFolder conf;
    XoAdminInfoPtr server = administrator(conf, 1), vadmin = administrator(conf, 2);
    struct Rights {
        const char* adaptor;
        const char* vhost;
        bool serverMay, vhostMay;
    };
    // A vhost administrator needs both names to match, ignoring case, so vh1 under adp2 is
    // refused. An empty vhost is refused even under the own adaptor: the path table below shows
    // that such a scope leads to the server's own file.
    const Rights rights[] = {
        {"_defaultRoot_", "vh1", true, true},
        {"_DEFAULTROOT_", "VH1", true, true},
        {"_defaultRoot_", "vh2", true, false},
        {"adp2", "vh1", true, false},
        {"", "", true, false},
        {"_defaultRoot_", "", true, false},
    };
    for (const Rights& r : rights) {
        EXPECT_EQ(mavaccounts::isScopeAllowed(*server, wide(r.adaptor), wide(r.vhost)),
                  r.serverMay);
        EXPECT_EQ(mavaccounts::isScopeAllowed(*vadmin, wide(r.adaptor), wide(r.vhost)), r.vhostMay)
            << r.adaptor << "/" << r.vhost;
    }

    struct Path {
        const char* adaptor;
        const char* vhost;
        const char* relative; // null: refused
    };
    // One empty name is enough to select the server's file. A name that is a dot entry or holds a
    // slash or backslash is refused, as it could lead out of the two-level layout, yet "a..b"
    // passes because the dots are only part of it. Folders need not exist: vh9 keeps the spelling
    // given, while its adaptor takes the spelling found on disk.
    const Path paths[] = {
        {"", "", "Users.xml"},
        {"ad", "", "Users.xml"},
        {"", "vh", "Users.xml"},
        {"ad", "vh", "ad/vh/Users.xml"},
        {"ad", "..", nullptr},
        {"..", "vh", nullptr},
        {"ad", "b/c", nullptr},
        {"ad", "b\\c", nullptr},
        {"ad", ".", nullptr},
        {"/etc", "vh", nullptr},
        {"ad", "a..b", "ad/a..b/Users.xml"},
        // Existing folders are found ignoring case.
        {"_DEFAULTROOT_", "VH1", "_defaultRoot_/vh1/Users.xml"},
        {"_defaultroot_", "vh9", "_defaultRoot_/vh9/Users.xml"},
    };
    for (const Path& p : paths) {
        XoString out;
        bool ok = mavaccounts::filePath(conf.folder(), wide(p.adaptor), wide(p.vhost), out);
        EXPECT_EQ(ok, p.relative != nullptr) << p.adaptor << "/" << p.vhost;
        // Joining a null relative path would crash, so a row whose refusal did not happen is
        // reported by the check above and goes no further.
        if (ok && p.relative) {
            EXPECT_EQ(u8(out), (conf.dir / p.relative).string());
        }
    }
}

TEST(AccountFile, TemplateTextAndMode) {
    // With an empty name the root element has no name attribute at all, rather than an empty one.
    EXPECT_EQ(mavaccounts::fileTemplate(XoString()),
              "<Root>\n\t<AdminServer>\n\t\t<HTTPCommands>\n\t\t\t<Enable>true</Enable>\n"
              "\t\t\t<Allow>ping</Allow>\n\t\t\t<Deny>all</Deny>\n\t\t\t<Order>Deny,Allow</Order>\n"
              "\t\t</HTTPCommands>\n\t</AdminServer>\n</Root>");
    // Markup characters must be escaped or the file could not be loaded again. The accented letter
    // is not escaped but written as its two UTF-8 bytes, c3 a9.
    std::string named = mavaccounts::fileTemplate(XoString(u"a&b<c>\"d\u00e9"));
    EXPECT_EQ(named.substr(0, named.find('\n')), "<Root name=\"a&amp;b&lt;c&gt;&quot;d\xc3\xa9\">");

    ConfFolder conf;
    fs::path file = conf.dir / "new" / "Users.xml";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(mavaccounts::createFile(wide(file.string()), XoString(u"v")));
    EXPECT_EQ(readFile(file), mavaccounts::fileTemplate(XoString(u"v")));
    // Masking with all and comparing for equality means read and write for the owner and nothing
    // else; one extra bit for group or others fails the test.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    XoConfigNodePtr root = mavaccounts::loadFile(wide(file.string()));
    ASSERT_TRUE(root);
    EXPECT_EQ(u8(root->getAttribute(XoString(u"name"))), "v");
}

// ---- Stored passwords ----

TEST(AccountFile, StoredPasswordsAreSaltedHashesExceptSymbolReferences) {
    ConfFolder conf;
    // Two users share a password so that the salt can be seen to differ. Only a text with both
    // "${" and "}" counts as a symbol reference; open and close each lack one end and must be
    // hashed like any other password.
    const std::pair<const char*, const char*> accounts[] = {{"one", "same-Password"},
                                                            {"two", "same-Password"},
                                                            {"sym", "${ADMIN_PW}"},
                                                            {"open", "${ADMIN_PW"},
                                                            {"close", "ADMIN_PW}"}};
    for (const auto& [name, password] : accounts) {
        Outcome r = run(conf, 1, "addAdmin", {str(name), str(password)});
        ASSERT_TRUE(r.result) << name << " " << r.reply.description;
    }
    auto one = storedPassword(conf.serverUsers(), "one");
    auto two = storedPassword(conf.serverUsers(), "two");
    EXPECT_EQ(one.first, "pbkdf2");
    EXPECT_EQ(two.first, "pbkdf2");
    EXPECT_NE(one.second, two.second); // salted
    Base64 codec(true);
    // The encoded form is searched for too, so that a password merely turned into Base64 would not
    // pass as hashed.
    std::string base64 = codec.encodeString(XoUtf8String("same-Password")).c_str();
    for (const auto& stored : {one, two}) {
        EXPECT_EQ(stored.second.find("same-Password"), std::string::npos);
        EXPECT_EQ(stored.second.find(base64), std::string::npos);
        EXPECT_TRUE(mavpassword::verify(stored.second, XoString(u"pbkdf2"), "same-Password"));
        EXPECT_FALSE(mavpassword::verify(stored.second, XoString(u"pbkdf2"), "same-password"));
    }
    // A reference is kept as written, with encrypt set to false, because a hash would hold the
    // text of the reference and nothing could be looked up from it.
    EXPECT_EQ(storedPassword(conf.serverUsers(), "sym"),
              (std::pair<std::string, std::string>{"false", "${ADMIN_PW}"}));
    EXPECT_EQ(storedPassword(conf.serverUsers(), "open").first, "pbkdf2");
    EXPECT_EQ(storedPassword(conf.serverUsers(), "close").first, "pbkdf2");
    // Searches the whole file, which also covers places outside the Password element.
    EXPECT_EQ(readFile(conf.serverUsers()).find("same-Password"), std::string::npos);
    EXPECT_TRUE(conf.logsIn("one", "same-Password"));
    EXPECT_FALSE(conf.logsIn("one", "same-passwort"));
    // The file stays readable by its owner only.
    EXPECT_EQ(fs::status(conf.serverUsers()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// ---- The commands ----

TEST(AccountCommands, AddAdminWritesTheFileOfTheScope) {
    ConfFolder conf;
    // Server administrator, no scope: the server's file; the new user logs in.
    Outcome r = run(conf, 1, "addAdmin", {str("newadmin"), str("pw1")});
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.reply.level, "status");
    EXPECT_EQ(r.reply.code, kSuccess);
    EXPECT_EQ(r.reply.transaction, 7.0);
    EXPECT_FALSE(r.reply.hasDescription);
    EXPECT_TRUE(conf.logsIn("newadmin", "pw1"));
    EXPECT_TRUE(conf.logsIn("newadmin", "pw1", "vh1")); // a server administrator anywhere
    XoConfigNodePtr root = XoConfigNode::load(wide(conf.serverUsers().string()));
    XoConfigNode* entry =
        mavaccounts::findUser(getConfigChild(root, XoString(u"UserList")).get(), u"newadmin");
    ASSERT_TRUE(entry);
    std::vector<std::string> children;
    for (XoConfigNode* c : entry->getAllChildren())
        children.push_back(u8(c->getName()) + "=" + u8(c->getValue()));
    EXPECT_EQ(children.back(), "Order=Deny,Allow");
    // The stored hash changes with its salt on every run, so the entry is cut to its first nine
    // characters: eight for the name Password and one for the equals sign.
    children.front() = children.front().substr(0, 9);
    EXPECT_EQ(children,
              (std::vector<std::string>{"Password=", "Allow=", "Deny=", "Order=Deny,Allow"}));
    // What the file held before stays (the Base64 user still logs in).
    EXPECT_TRUE(conf.logsIn("b64", "s3cret"));

    // A vhost named alone: that vhost of the administrator's adaptor.
    r = run(conf, 1, "addAdmin", {str("vnew"), str("pw2"), str("vh1")});
    EXPECT_TRUE(r.result);
    EXPECT_EQ(storedPassword(conf.vhostUsers("vh1"), "vnew").first, "pbkdf2");
    EXPECT_TRUE(conf.logsIn("vnew", "pw2", "vh1"));
    // The same name and password fail at vh2, so an account written to one vhost's file is worth
    // nothing at its neighbour.
    EXPECT_FALSE(conf.logsIn("vnew", "pw2", "vh2"));

    // An adaptor and vhost; a vhost without Users.xml gets the template first.
    r = run(conf, 1, "addAdmin", {str("v2admin"), str("pw3"), str("_defaultRoot_/vh2")});
    EXPECT_TRUE(r.result);
    std::string text = readFile(conf.vhostUsers("vh2"));
    // A position of 0 means that the file begins with this element, not merely that it contains
    // it.
    EXPECT_EQ(text.find("<Root name=\"vh2\">"), 0u) << text;
    XoConfigNodePtr created = XoConfigNode::load(wide(conf.vhostUsers("vh2").string()));
    ASSERT_TRUE(created);
    EXPECT_EQ(u8(getConfigValue(findConfigNode(created, XoString(u"AdminServer/HTTPCommands")),
                                XoString(u"Allow"))),
              "ping");
    std::vector<std::string> order;
    for (XoConfigNode* c : created->getAllChildren())
        order.push_back(u8(c->getName()));
    // The template has no UserList, so adding the first user has to append one after AdminServer
    // and leave the existing element in place.
    EXPECT_EQ(order, (std::vector<std::string>{"AdminServer", "UserList"}));
    EXPECT_TRUE(conf.logsIn("v2admin", "pw3", "vh2"));
    EXPECT_EQ(fs::status(conf.vhostUsers("vh2")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Scope " / " and "SERVER" by a server administrator: the server's file.
    EXPECT_TRUE(run(conf, 1, "addAdmin", {str("s1"), str("p"), str(" / ")}).result);
    EXPECT_TRUE(run(conf, 1, "addAdmin", {str("s2"), str("p"), str("SERVER")}).result);
    EXPECT_EQ(storedPassword(conf.serverUsers(), "s1").first, "pbkdf2");
    EXPECT_EQ(storedPassword(conf.serverUsers(), "s2").first, "pbkdf2");
}

TEST(AccountCommands, RefusalsAnswerAndLeaveEveryFileAlone) {
    ConfFolder conf;
    struct Case {
        int level;
        std::string command;
        std::vector<XoAmfValue> args;
        bool hasDescription;
        std::string description;
    };
    // Rows without a description are bad arguments or removals that find no such user. "vh1/x" is
    // read as adaptor vh1 and vhost x, which has no account file, hence Invalid user. "../vh1"
    // splits into ".." and vh1 and is refused as a path. The scope "_defaultRoot_/.." expects a
    // description that is present but empty.
    const std::vector<Case> cases = {
        {1, "addAdmin", {}, false, ""},
        {1, "addAdmin", {str("x")}, false, ""},
        {1, "addAdmin", {XoAmfValue(1.0), str("p")}, false, ""},
        {1, "addAdmin", {str("x"), XoAmfValue(true)}, false, ""},
        {1, "removeAdmin", {}, false, ""},
        {1, "removeAdmin", {XoAmfValue()}, false, ""},
        {1, "changePswd", {str("admin")}, false, ""},
        {1, "addAdmin", {str("x"), str("")}, true, "Invalid password"},
        {1, "changePswd", {str("admin"), str("")}, true, "Invalid password"},
        {1,
         "addAdmin",
         {str("admin"), str("p")},
         true,
         catalogueText(zym::msg::kServerAdminExists, "admin")},
        // A server user at vhost scope, although the vhost file does not hold it.
        {1,
         "addAdmin",
         {str("b64"), str("p"), str("vh1")},
         true,
         catalogueText(zym::msg::kServerAdminExists, "b64")},
        {1, "addAdmin", {str("valpha"), str("p"), str("vh1")}, true, "User already exists"},
        {1, "changePswd", {str("ghost"), str("p")}, true, "Invalid user"},
        {1, "changePswd", {str("Admin"), str("p")}, true, "Invalid user"}, // names are exact
        {1, "changePswd", {str("admin"), str("p"), str("vh2")}, true, "Invalid user"},
        {1, "changePswd", {str("valpha"), str("p"), str("vh1/x")}, true, "Invalid user"},
        {1, "removeAdmin", {str("ghost")}, false, ""},
        {1, "removeAdmin", {str("ghost"), str("vh1")}, false, ""},
        {1, "removeAdmin", {str("valpha"), str("vh2")}, false, ""},
        {1, "removeAdmin", {str("valpha"), str("../vh1")}, false, ""},
        {1, "addAdmin", {str("x"), str("p"), str("_defaultRoot_/..")}, true, ""},
        // A vhost administrator outside its own vhost.
        {2,
         "addAdmin",
         {str("x"), str("p"), str("vh2")},
         true,
         catalogueText(zym::msg::kNeedsServerAdmin, "addAdmin")},
        {2,
         "changePswd",
         {str("admin"), str("p"), str("server")},
         true,
         catalogueText(zym::msg::kNeedsServerAdmin, "changePswd")},
        {2,
         "removeAdmin",
         {str("betaadmin"), str("adp2/beta")},
         true,
         catalogueText(zym::msg::kNeedsServerAdmin, "removeAdmin")},
    };
    // Taken once for the whole table. Since no case may change a file, every case starts from the
    // same state and their order does not matter.
    const auto before = conf.snapshot();
    for (const Case& c : cases) {
        // The row number comes from the distance between addresses, which works because the vector
        // is contiguous and c is a reference; with a copy of the row it would be meaningless.
        std::string label = c.command + " #" + std::to_string(&c - cases.data());
        Outcome r = run(conf, c.level, c.command, c.args);
        EXPECT_FALSE(r.result) << label;
        EXPECT_TRUE(r.reply.sent) << label;
        EXPECT_EQ(r.reply.level, "error") << label;
        EXPECT_EQ(r.reply.code, kFailed) << label;
        EXPECT_EQ(r.reply.transaction, 7.0) << label;
        EXPECT_EQ(r.reply.hasDescription, c.hasDescription) << label;
        EXPECT_EQ(r.reply.description, c.description) << label;
        EXPECT_EQ(conf.snapshot(), before) << label;
    }
    // Several rows name vh2, which has no account file. A refused or fruitless command must not
    // leave a fresh template behind.
    EXPECT_FALSE(fs::exists(conf.vhostUsers("vh2")));
}

TEST(AccountCommands, ChangePasswordThenRemove) {
    ConfFolder conf;
    // A clear entry: the old password stops working, the new one works, stored hashed.
    ASSERT_TRUE(conf.logsIn("admin", "secret"));
    Outcome r = run(conf, 1, "changePswd", {str("admin"), str("n3w")});
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.reply.code, kSuccess);
    EXPECT_FALSE(conf.logsIn("admin", "secret"));
    EXPECT_TRUE(conf.logsIn("admin", "n3w"));
    EXPECT_EQ(storedPassword(conf.serverUsers(), "admin").first, "pbkdf2");
    // The Base64 entry beside it is not rewritten.
    EXPECT_EQ(storedPassword(conf.serverUsers(), "b64"),
              (std::pair<std::string, std::string>{"true", "czNjcmV0"}));

    // A user without a Password element gets one.
    EXPECT_TRUE(run(conf, 1, "changePswd", {str("nopass"), str("np"), str("vh1")}).result);
    EXPECT_EQ(storedPassword(conf.vhostUsers("vh1"), "nopass").first, "pbkdf2");
    EXPECT_TRUE(conf.logsIn("nopass", "np", "vh1"));

    // A vhost administrator may name its own vhost in another case.
    EXPECT_TRUE(run(conf, 2, "changePswd", {str("valpha"), str("v2"), str("VH1")}).result);
    EXPECT_TRUE(conf.logsIn("valpha", "v2", "vh1"));
    EXPECT_FALSE(conf.logsIn("valpha", "vpw", "vh1"));
    // No scope argument is given, so the account goes to the administrator's own vhost, vh1, and
    // not to the server's file.
    EXPECT_TRUE(run(conf, 2, "addAdmin", {str("vsub"), str("vs")}).result);
    EXPECT_TRUE(conf.logsIn("vsub", "vs", "vh1"));

    // removeAdmin: that user only, and the login then fails.
    r = run(conf, 2, "removeAdmin", {str("vsub")});
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.reply.level, "status");
    EXPECT_FALSE(conf.logsIn("vsub", "vs", "vh1"));
    EXPECT_TRUE(conf.logsIn("valpha", "v2", "vh1"));
    // The account removed is the one the request runs under, which is allowed. The check on b64
    // below shows that the rest of the list survives.
    EXPECT_TRUE(run(conf, 1, "removeAdmin", {str("admin"), str("server")}).result);
    EXPECT_FALSE(conf.logsIn("admin", "n3w"));
    EXPECT_TRUE(conf.logsIn("b64", "s3cret"));
    // writeFile created this file with whatever mode the umask left, so the owner-only mode has to
    // come from the commands' own writing.
    EXPECT_EQ(fs::status(conf.serverUsers()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AccountCommands, WritersWithoutASessionDoNothing) {
    ConfFolder conf;
    const auto before = conf.snapshot();
    // The request itself is well formed, so the refusals below come from the missing session and
    // not from the arguments.
    XoMessagePtr message = request("addAdmin", {str("x"), str("p")});
    XoPtr<AddAdmin> add(new AddAdmin(message, IClientSessionPtr(), MavAdminVHostPtr()));
    XoUtf8String error;
    EXPECT_FALSE(add->processRequest(message));
    // The writers are called directly, past the checks in processRequest, and must still refuse:
    // without a session there is no administrator whose folder they could write to.
    EXPECT_FALSE(add->writeUser(XoString(), XoString(), u"x", u"p", error));
    XoPtr<RemoveAdmin> remove(new RemoveAdmin(message, IClientSessionPtr(), MavAdminVHostPtr()));
    EXPECT_FALSE(remove->removeUser(XoString(), XoString(), u"admin"));
    XoPtr<ChangePswd> change(new ChangePswd(message, IClientSessionPtr(), MavAdminVHostPtr()));
    EXPECT_FALSE(change->writePassword(XoString(), XoString(), u"admin", u"p", error));
    EXPECT_EQ(conf.snapshot(), before);
}

TEST(AccountCommands, AnAnswerIsSentOnce) {
    ConfFolder conf;
    XoPtr<FakeSession> session(new FakeSession());
    session->setAdminInfo(administrator(conf, 1));
    XoMessagePtr message = request("addAdmin", {str("once"), str("p")});
    XoPtr<AddAdmin> add(
        new AddAdmin(message, IClientSessionPtr(session.get()), MavAdminVHostPtr()));
    EXPECT_TRUE(add->processRequest(message));
    // A second run finds the handler answered and does not touch the file.
    const auto before = conf.snapshot();
    // The snapshot already contains the user "once", so an attempt to write again, or to report an
    // existing user, would show in the file or in the count of messages.
    EXPECT_FALSE(add->processRequest(message));
    // A late failure must be dropped too; otherwise the client would get two answers to one
    // transaction.
    add->sendFailure("late");
    EXPECT_EQ(session->sent.size(), 1u);
    EXPECT_EQ(conf.snapshot(), before);
}

// ---- Through the dispatcher's table ----

class AccountDispatch : public cmdtest::CommandFixture {
protected:
    // Whether an RTMP login of user with password is accepted.
    bool rtmpLogin(const char* user, const char* password) {
        // Opens a new connection for each attempt, so an earlier login cannot influence the
        // result. The steps depend on each other and stop at the first that fails, which means
        // that a broken connection also counts as not accepted.
        fronttest::AdminClient client(adminPort);
        std::unique_ptr<XoCommand> reply;
        return client.handshake() && client.connect(user, password) && client.nextCommand(reply) &&
               fronttest::member(*reply, "code") == "NetConnection.Connect.Success";
    }
};

TEST_F(AccountDispatch, AccountCommandsRunFromTheTable) {
    startService();
    auto reply = call("addAdmin", {str("viartmp"), str("r-pw")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(cmdtest::code(*reply), kSuccess);
    EXPECT_TRUE(rtmpLogin("viartmp", "r-pw"));
    EXPECT_FALSE(rtmpLogin("viartmp", "r-px"));
    // Tries the same account over HTTP. Not finding the rejection text means the login was
    // accepted; the next line uses a password wrong in its last letter and must find it.
    EXPECT_EQ(http("ping?auser=viartmp&apswd=r-pw").find("Connect.Rejected"), std::string::npos);
    EXPECT_NE(http("ping?auser=viartmp&apswd=r-px").find("Connect.Rejected"), std::string::npos);

    reply = call("changePswd", {str("viartmp"), str("r-new")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    // The service has been running since the start of the test, so a changed password must take
    // effect without a restart.
    EXPECT_FALSE(rtmpLogin("viartmp", "r-pw"));
    EXPECT_TRUE(rtmpLogin("viartmp", "r-new"));

    reply = call("removeAdmin", {str("viartmp")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_FALSE(rtmpLogin("viartmp", "r-new"));
    EXPECT_TRUE(registryEmpty());

    // A virtual-host administrator: its own accounts only.
    fronttest::AdminClient* vadmin = admin("vadmin", "vpw");
    ASSERT_TRUE(vadmin);
    // The scope names the administrator's own vhost in capitals and must still be recognised as
    // its own.
    reply =
        call(*vadmin, "changePswd", {str("vadmin"), str("v-new"), str("_DEFAULTVHOST_")}, 10000, 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_TRUE(rtmpLogin("vadmin", "v-new"));
    // The session of the old password ends with the change: a new one asks next.
    vadmin = admin("vadmin", "v-new");
    ASSERT_TRUE(vadmin);
    // Read after the vhost administrator's own change, so the comparison below concerns the
    // refused request alone.
    const std::string before = readFile(conf.dir / "Users.xml");
    // Aims at an account in the server's file, outside this administrator's vhost, so it must be
    // answered with the refusal that names the command.
    reply = call(*vadmin, "changePswd", {str("admin"), str("x"), str("server")}, 10000, 4);
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::description(*reply),
              catalogueText(zym::msg::kNeedsServerAdmin, "changePswd"));
    EXPECT_EQ(readFile(conf.dir / "Users.xml"), before);
    EXPECT_TRUE(registryEmpty());
}

} // namespace
