// The configuration commands on a temporary configuration tree, with a session that keeps
// what it is sent.

#include "admin/commands/ConfigTestSupport_test.h"
#include "admin/commands/IConfigCmd.h"
#include "admin/commands/IVHostCmdHandler.h"
#include "admin/front/http/XoAdminXml.h"
#include "config/XoConfigSymbols.h"
#include "runtime/DiagnosticMessage.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace cfgtest;

namespace {

// Server.xml, Users.xml, Logger.xml; adaptor _defaultRoot_ with the vhosts _defaultVHost_
// (applications in a folder outside the server's tree, then in ${ROOT}/applications) and
// other; adaptor adp2 with vhost beta.
class ConfigTree : public TempTree {
public:
    // The tree lives in the fixture, and gtest builds a new fixture for each test, so what one
    // test writes is gone before the next starts. Expected answers further down repeat these
    // literals, so a change here has to be carried over to the tables.
    ConfigTree() {
        // Mask is stored escaped. Asked for as a leaf it answers "1 & 2", while an answer that
        // holds it as XML keeps "1 &amp; 2"; the tests use it to tell the two kinds of answer
        // apart.
        write("conf/Server.xml", "<Root><Server><Name>srv</Name><Mask>1 &amp; 2</Mask>"
                                 "<Deep><A>1</A><B>2</B></Deep></Server></Root>");
        // The password has content here so that an answer with an empty Password element proves
        // the emptying. With an empty one in the file, the cases that read it back would pass
        // without any masking.
        write("conf/Users.xml",
              "<Root><UserList><User name=\"admin\"><Password encrypt=\"true\">c2VjcmV0</Password>"
              "<Allow>127.0.0.1</Allow></User></UserList></Root>");
        write("conf/Logger.xml", "<Root><Logging><Time>GMT</Time></Logging></Root>");
        // The name attribute is what a key addresses: HostPort:edge1 finds this element and
        // answers ":1935".
        write("conf/_defaultRoot_/Adaptor.xml",
              "<Root><Adaptor><HostPortList><HostPort name=\"edge1\">:1935</HostPort>"
              "</HostPortList></Adaptor></Root>");
        // The order of the two folders matters, since both hold an application chat with a
        // different Tag. A server administrator gets "outside" from the first one; for a
        // virtual-host administrator that folder does not count, so the search goes on to
        // ${ROOT}/applications and gives "chat".
        write("conf/_defaultRoot_/_defaultVHost_/Vhost.xml",
              "<VirtualHost><AppsDir>" + (dir / "outside").string() +
                  ";${ROOT}/applications</AppsDir><Proxy><Mode>local</Mode></Proxy>"
                  "</VirtualHost>");
        // The host's own Application.xml has no Tag, and those of the single applications have no
        // Process. A lookup that picked the wrong level therefore fails instead of giving a
        // plausible answer.
        write("conf/_defaultRoot_/_defaultVHost_/Application.xml",
              "<Application><Process><Scope>vhost</Scope></Process></Application>");
        write("conf/_defaultRoot_/_defaultVHost_/Users.xml",
              "<Root><UserList><User name=\"v\"><Password>vpw</Password></User></UserList></Root>");
        write("conf/_defaultRoot_/other/Vhost.xml", "<VirtualHost><Mode>o</Mode></VirtualHost>");
        write("conf/adp2/Adaptor.xml", "<Root><Adaptor/></Root>");
        write("conf/adp2/beta/Vhost.xml", "<VirtualHost><Mode>b</Mode></VirtualHost>");
        write("root/applications/chat/Application.xml",
              "<Application><Tag>chat</Tag></Application>");
        // Found first in AppsDir, but outside the server's tree: used for a server
        // administrator only.
        write("outside/chat/Application.xml", "<Application><Tag>outside</Tag></Application>");
        // evil has no second copy under ${ROOT}/applications, unlike chat. A virtual-host
        // administrator's search for it ends with no folder at all, which shows as a failure.
        write("outside/evil/Application.xml", "<Application><Tag>evil</Tag></Application>");
        // The symbol table is shared by the whole process, so the previous ROOT is kept here and
        // put back by the destructor. Otherwise later tests would see a ROOT inside this tree.
        hadRoot = XoConfigSymbols::find(u"ROOT", oldRoot);
        XoConfigSymbols::set(u"ROOT", XoString((dir / "root").string().c_str()));
    }
    // A ROOT that was not defined before has to be erased, not set to an empty text, because find
    // tells a missing symbol from a present one by its result.
    ~ConfigTree() {
        if (hadRoot)
            XoConfigSymbols::set(u"ROOT", oldRoot);
        else
            XoConfigSymbols::map().erase(XoString(u"ROOT"));
    }
    XoString conf() const { return XoString((dir / "conf").string().c_str()); }

    // The level alone makes the difference between the two administrators: both carry the same
    // adaptor and virtual host. Level 1 still reaches the other hosts and adp2, level 2 does not.
    XoAdminInfoPtr server() const { return admin(1, conf(), "_defaultRoot_", "_defaultVHost_"); }
    XoAdminInfoPtr vhostAdmin() const {
        return admin(2, conf(), "_defaultRoot_", "_defaultVHost_");
    }

private:
    bool hadRoot = false;
    XoString oldRoot;
};

// The handler class and the command name are given separately and nothing here ties them together,
// so a caller has to pair them, as GetConfig2 with "getConfig2".
template <class Handler>
Reply run(const XoAdminInfoPtr& who, const char* name, const std::vector<XoAmfValue>& args) {
    return runHandler<Handler>(who, name, args);
}

XoAmfValue s(const char* text) {
    return XoAmfValue(text);
}

// Failures of the older commands are compared with these texts in full, so a change of the wording
// in the handlers must be repeated here. Access-denied answers are not compared with them.
const char* const kGetNotice = "This API is deprecated; use getConfig2.";
// setConfig gives this notice for bad arguments, a key that leads to no file, the root's removal
// and a failed save, but not for a value it rejects; SetValueForms pins that difference.
const char* const kSetNotice = "This API is deprecated; use setConfig2.";

class ConfigCmdTest : public ::testing::Test {
protected:
    ConfigTree tree;
};

// Expected outcome of one call: the "data" text, a failure (with its description, or none),
// or the access-denied answer.
struct Expect {
    // The kind decides what text means. A refusal and a failure both have the level "error", so
    // they need separate kinds to be told apart.
    enum Kind { kData, kFail, kDenied } kind;
    const char* text; // data, or the failure's description (null: none)
};
// Only the pointer is kept. A text passed through c_str() must outlive the check: a local string
// does, and so does a temporary within the same full expression.
constexpr Expect data(const char* t) {
    return {Expect::kData, t};
}
// Without an argument the reply must carry no description at all, which is stricter than leaving
// the description unchecked.
constexpr Expect fail(const char* description = nullptr) {
    return {Expect::kFail, description};
}
constexpr Expect denied() {
    return {Expect::kDenied, nullptr};
}

// ASSERT_TRUE needs a function that returns void, and on failure it leaves only this function. The
// calling test goes on with its next case, and the label tells which one failed.
void check(const Reply& r, const Expect& e, const std::string& label) {
    ASSERT_TRUE(r.answered) << label;
    switch (e.kind) {
    case Expect::kData:
        EXPECT_EQ(r.level, "status") << label;
        // hasData is checked apart from the text, because an element that is present but empty
        // answers with an empty text. Comparing the text alone would not tell that from a reply
        // without data.
        EXPECT_TRUE(r.hasData) << label;
        EXPECT_EQ(r.data, e.text) << label;
        EXPECT_FALSE(r.refused) << label;
        break;
    case Expect::kFail:
        EXPECT_EQ(r.level, "error") << label;
        EXPECT_FALSE(r.refused) << label;
        // Both directions are compared: a missing notice fails the check, and so does a notice
        // where none is expected.
        EXPECT_EQ(r.hasDescription, e.text != nullptr) << label;
        if (e.text) {
            EXPECT_EQ(r.description, e.text) << label;
        }
        break;
    case Expect::kDenied:
        EXPECT_EQ(r.level, "error") << label;
        // This flag is the only thing that separates a refusal from an ordinary failure here; the
        // description of a refusal is left unchecked.
        EXPECT_TRUE(r.refused) << label;
        break;
    }
}

// Scopes are split like keys, so "", "/" and "//" have no elements and all mean Server.xml, and
// "Server//Deep/" walks Server, then Deep. The row with the changed letter case passes the rights
// check and then finds no folder, which needs a file system that distinguishes case.
TEST_F(ConfigCmdTest, GetConfig2ScopesAndRights) {
    // An empty key leads to the root, so the answer is the whole file as XML, with the ampersand
    // escaped again. It has to stay equal to what the fixture writes to Server.xml.
    const std::string all = "<Root><Server><Name>srv</Name><Mask>1 &amp; 2</Mask>"
                            "<Deep><A>1</A><B>2</B></Deep></Server></Root>";
    struct Case {
        bool server;
        const char* scope;
        const char* key;
        Expect expect;
    } cases[] = {
        {true, "/", "Server/Name", data("srv")},
        {true, "", "Server/Mask", data("1 & 2")},
        {true, "//", "Server//Deep/", data("<Deep><A>1</A><B>2</B></Deep>")},
        {true, "/", "", data(all.c_str())},
        {true, "/", "Server/Missing", fail()},
        {true, "Server", "Server/Name", fail()},
        {true, "Logger", "Logging/Time", data("GMT")},
        {true, "logger/x", "Logging/Time", fail()},
        {true, "users", "UserList/User:admin/Password", data("")},
        {true, "Users", "UserList/User:admin",
         data("<User name=\"admin\"><Password encrypt=\"true\"></Password>"
              "<Allow>127.0.0.1</Allow></User>")},
        {true, "adaptor:_defaultRoot_", "Adaptor/HostPortList/HostPort:edge1", data(":1935")},
        {true, "Adaptor:_defaultRoot_/vhost:_defaultVHost_", "Proxy/Mode", data("local")},
        {true, "adaptor:_defaultRoot_/VirtualHost:other", "Mode", data("o")},
        {true, "adaptor:_defaultRoot_/vhost:_defaultVHost_/application", "Process/Scope",
         data("vhost")},
        {true, "adaptor:_defaultRoot_/vhost:_defaultVHost_/App", "Process/Scope", data("vhost")},
        // A server administrator reaches applications wherever AppsDir puts them.
        {true, "adaptor:_defaultRoot_/vhost:_defaultVHost_/app:chat", "Tag", data("outside")},
        {true, "adaptor:_defaultRoot_/vhost:_defaultVHost_/application:evil", "Tag", data("evil")},
        {true, "adaptor:_defaultRoot_/vhost:_defaultVHost_/app:nosuch", "Tag", fail()},
        {true, "adaptor:_defaultRoot_/vhost:_defaultVHost_/Users.xml", "UserList/User:v/Password",
         data("")},
        {true, "adaptor:_defaultRoot_/vhost:_defaultVHost_/users/x", "UserList", fail()},
        {true, "adaptor:_defaultRoot_/vhost:_defaultVHost_/nosuch", "", fail()},
        {true, "adaptor:_defaultRoot_/other", "", fail()},
        {true, "adaptor:..", "", fail()},
        {true, "adaptor:_defaultRoot_/vhost:..", "", fail()},
        {true, "adaptor:", "", fail()},
        {true, "adaptor:nosuch", "", fail()},
        // A virtual-host administrator: his own vhost's files only.
        {false, "adaptor:_defaultRoot_/vhost:_defaultVHost_", "Proxy/Mode", data("local")},
        {false, "ADAPTOR:_defaultRoot_/VHOST:_defaultVHost_/APP", "Process/Scope", data("vhost")},
        // Rights compare names ignoring case; the folders are found as named.
        {false, "adaptor:_DEFAULTROOT_/vhost:_defaultvhost_", "Proxy/Mode", fail()},
        {false, "adaptor:_defaultRoot_/vhost:_defaultVHost_/app:chat", "Tag", data("chat")},
        {false, "adaptor:_defaultRoot_/vhost:_defaultVHost_/app:evil", "Tag", fail()},
        {false, "adaptor:_defaultRoot_/vhost:_defaultVHost_/Users", "UserList/User:v/Password",
         data("")},
        {false, "adaptor:_defaultRoot_/vhost:other", "Mode", denied()},
        {false, "adaptor:adp2/vhost:beta", "Mode", denied()},
        {false, "adaptor:_defaultRoot_", "", denied()},
        {false, "Users", "", denied()},
        {false, "Logger", "", denied()},
        {false, "/", "Server/Name", denied()},
        {false, "", "Server/Name", denied()},
    };
    // Each row runs a new handler on the same tree. The command only reads, so the rows do not
    // depend on their order.
    for (const Case& c : cases) {
        // The table lists the scope first for easier reading, but the command takes the key first
        // and the scope second.
        Reply r = run<GetConfig2>(c.server ? tree.server() : tree.vhostAdmin(), "getConfig2",
                                  {s(c.key), s(c.scope)});
        check(r, c.expect, std::string(c.scope) + " | " + c.key);
    }
    // Arguments: two strings.
    check(run<GetConfig2>(tree.server(), "getConfig2", {s("Server/Name")}), fail(), "one arg");
    // The right number of arguments is not enough: a number in the place of the scope is a failure
    // and is not converted to text.
    check(run<GetConfig2>(tree.server(), "getConfig2", {s("Server/Name"), XoAmfValue(1.0)}), fail(),
          "number scope");
}

// Without the "/" argument the leading elements choose the file and the rest is walked inside it.
// In Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Application:chat/Tag the first three find
// chat's Application.xml and only Tag remains. Server/Name alone names no file and fails; with "/"
// it is walked inside Server.xml.
TEST_F(ConfigCmdTest, GetConfigKeyForms) {
    struct Case {
        bool server;
        // The arguments are a list, not two fixed strings, so that a row can leave one out or give
        // one of the wrong type.
        std::vector<XoAmfValue> args;
        Expect expect;
    } cases[] = {
        {true, {s("Server/Name"), s("/")}, data("srv")},
        {true, {s("Server/Name"), s("x")}, fail(kGetNotice)},
        {true, {s("Server/Name")}, fail(kGetNotice)},
        {true, {XoAmfValue(1.0)}, fail(kGetNotice)},
        {true,
         {s("Adaptor:_defaultRoot_")},
         data("<Root><Adaptor><HostPortList><HostPort name=\"edge1\">:1935</HostPort>"
              "</HostPortList></Adaptor></Root>")},
        {true, {s("Adaptor:_defaultRoot_/Adaptor/HostPortList/HostPort:edge1")}, data(":1935")},
        {true, {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Proxy/Mode")}, data("local")},
        {true,
         {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Application/Process/Scope")},
         data("vhost")},
        {true,
         {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Application:chat/Tag")},
         data("outside")},
        {false,
         {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Application:chat/Tag")},
         data("chat")},
        {true,
         {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Application:evil/Tag")},
         data("evil")},
        {false,
         {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Application:evil/Tag")},
         fail(kGetNotice)},
        // Keywords of the key are compared exactly.
        {true, {s("adaptor:_defaultRoot_")}, fail(kGetNotice)},
        {true, {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Nothing")}, fail(kGetNotice)},
        {false, {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Proxy/Mode")}, data("local")},
        {false, {s("Adaptor:_defaultRoot_/VirtualHost:other/Mode")}, denied()},
        {false, {s("Adaptor:_defaultRoot_/Adaptor")}, denied()},
        {false, {s("Adaptor:adp2/VirtualHost:_defaultVHost_/Mode")}, denied()},
        {false, {s("Server/Name"), s("/")}, denied()},
    };
    // The rows have no name of their own, so the label is their position counted from zero: "case
    // 4" is the fifth row.
    int i = 0;
    for (const Case& c : cases)
        check(run<GetConfig>(c.server ? tree.server() : tree.vhostAdmin(), "getConfig", c.args),
              c.expect, "case " + std::to_string(i++));
}

// Every scope and key form of the writing commands: set, read back through the command
// and from the file itself.
TEST_F(ConfigCmdTest, SetRoundTripsPerScope) {
    // Sent as XML text; read back and stored as the text it stands for.
    const std::string sent = "R&amp;D &lt;1&gt; \"q\" ${ROOT}";
    // Entities are decoded once on the way in, while ${ROOT} has to come back as written for both
    // kinds of administrator, although the symbol is defined. Had it been resolved before saving,
    // the path of this tree would stand in the file in its place.
    const std::string value = "R&D <1> \"q\" ${ROOT}";
    struct Case {
        bool server;
        bool older;
        // In the rows of the older command a scope that is not null becomes the optional third
        // argument, and null leaves that argument out.
        const char* scope; // setConfig2 only
        const char* key;
        const char* file;
        // What is left of the key once the elements that chose the file are taken off.
        // Adaptor:_defaultRoot_/Adaptor/Y is found as Adaptor/Y in Adaptor.xml; where a scope
        // names the file, it equals the key.
        const char* pathInFile;
    } cases[] = {
        {true, false, "/", "Server/New:x/Leaf", "conf/Server.xml", "Server/New:x/Leaf"},
        {true, false, "Users", "UserList/User:admin/Allow", "conf/Users.xml",
         "UserList/User:admin/Allow"},
        {true, false, "Logger", "Logging/Time", "conf/Logger.xml", "Logging/Time"},
        {true, false, "adaptor:_defaultRoot_", "Adaptor/X", "conf/_defaultRoot_/Adaptor.xml",
         "Adaptor/X"},
        {true, false, "adaptor:_defaultRoot_/vhost:other", "Mode",
         "conf/_defaultRoot_/other/Vhost.xml", "Mode"},
        {false, false, "adaptor:_defaultRoot_/vhost:_defaultVHost_", "Proxy/Mode",
         "conf/_defaultRoot_/_defaultVHost_/Vhost.xml", "Proxy/Mode"},
        {false, false, "adaptor:_defaultRoot_/vhost:_defaultVHost_/app", "Process/Scope",
         "conf/_defaultRoot_/_defaultVHost_/Application.xml", "Process/Scope"},
        {false, false, "adaptor:_defaultRoot_/vhost:_defaultVHost_/app:chat", "Tag",
         "root/applications/chat/Application.xml", "Tag"},
        {false, false, "adaptor:_defaultRoot_/vhost:_defaultVHost_/Users", "UserList/User:w/Allow",
         "conf/_defaultRoot_/_defaultVHost_/Users.xml", "UserList/User:w/Allow"},
        {true, true, "/", "Server/Old", "conf/Server.xml", "Server/Old"},
        {true, true, nullptr, "Adaptor:_defaultRoot_/Adaptor/Y", "conf/_defaultRoot_/Adaptor.xml",
         "Adaptor/Y"},
        {true, true, nullptr, "Adaptor:_defaultRoot_/Z", "conf/_defaultRoot_/Adaptor.xml", "Z"},
        {false, true, nullptr, "Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Proxy/Mode",
         "conf/_defaultRoot_/_defaultVHost_/Vhost.xml", "Proxy/Mode"},
        {false, true, nullptr,
         "Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Application/Process/Scope",
         "conf/_defaultRoot_/_defaultVHost_/Application.xml", "Process/Scope"},
        {false, true, nullptr,
         "Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Application:chat/Tag",
         "root/applications/chat/Application.xml", "Tag"},
    };
    for (const Case& c : cases) {
        // A null scope is replaced by "-", since building a std::string from a null pointer is
        // undefined.
        const std::string label = std::string(c.scope ? c.scope : "-") + " | " + c.key;
        const XoAdminInfoPtr who = c.server ? tree.server() : tree.vhostAdmin();
        Reply set, get;
        if (c.older) {
            std::vector<XoAmfValue> args{s(c.key), s(sent.c_str())};
            if (c.scope) args.push_back(s(c.scope));
            set = run<SetConfig>(who, "setConfig", args);
            // Taking out the value at index 1 turns the arguments of setConfig into those of
            // getConfig: key, value, "/" becomes key, "/", and key, value becomes key alone.
            args.erase(args.begin() + 1);
            get = run<GetConfig>(who, "getConfig", args);
        } else {
            set = run<SetConfig2>(who, "setConfig2", {s(c.key), s(sent.c_str()), s(c.scope)});
            get = run<GetConfig2>(who, "getConfig2", {s(c.key), s(c.scope)});
        }
        EXPECT_EQ(set.level, "status") << label;
        // A successful change is answered without data, so the new value has to be read back by a
        // second command.
        EXPECT_FALSE(set.hasData) << label;
        check(get, data(value.c_str()), label);
        // The file holds the text as given, escaped, and loads again.
        XoConfigNodePtr file = XoConfigNode::load(tree.path(c.file));
        // The file is loaded again independently of the commands. If they answered from a tree in
        // memory, the read above could succeed although nothing had reached the disk.
        ASSERT_TRUE(file) << label;
        XoConfigNodePtr node = findConfigNode(file, XoString(c.pathInFile));
        ASSERT_TRUE(node) << label;
        // The raw value is compared because the text holds ${ROOT}: it must be in the file as a
        // reference, not as the folder it stands for.
        EXPECT_EQ(mavtest::utf8(node->getRawValue()), value) << label;
        // This looks at the bytes, which the parsed tree cannot show. The searched part ends
        // before the quotes, so the test leaves open how those are written.
        EXPECT_NE(tree.read(c.file).find("R&amp;D &lt;1&gt;"), std::string::npos) << label;
    }
    // The account file keeps its restricted permission.
    struct stat st {};
    // Two rows go through Users.xml of the two levels, but only the server's file is looked at. It
    // was rewritten by the row with the scope Users, so the mode seen here is that of the saved
    // file.
    ASSERT_EQ(::stat((tree.dir / "conf/Users.xml").c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be exactly read and write for the
    // owner, nothing for the group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The steps build on one Server.xml, so their order counts: Deep gets an Item before it is
// overwritten with text, and Name is emptied before the older command removes it.
TEST_F(ConfigCmdTest, SetValueForms) {
    const XoAdminInfoPtr who = tree.server();
    auto set2 = [&](const char* key, const char* value) {
        return run<SetConfig2>(who, "setConfig2", {s(key), s(value), s("/")});
    };
    auto get2 = [&](const char* key) {
        return run<GetConfig2>(who, "getConfig2", {s(key), s("/")});
    };
    // An XML element is appended under the target.
    EXPECT_EQ(set2("Server/Deep", "<Item>1</Item>").level, "status");
    // Appending keeps the children that were there, and the new element comes last.
    check(get2("Server/Deep"), data("<Deep><A>1</A><B>2</B><Item>1</Item></Deep>"), "append");
    // Plain text replaces the children.
    EXPECT_EQ(set2("Server/Deep", "42").level, "status");
    // Once its children are gone the element is a leaf, so the answer is the bare text 42 and no
    // longer XML with the Deep tags.
    check(get2("Server/Deep"), data("42"), "text");
    // XML text: entities decoded, a CDATA section kept as text.
    EXPECT_EQ(set2("Server/Ent", "a &amp; b").level, "status");
    check(get2("Server/Ent"), data("a & b"), "entity");
    EXPECT_EQ(set2("Server/CD", "<![CDATA[x<y]]>").level, "status");
    // The CDATA markers go and the content stays undecoded, so x<y can be sent without an entity.
    check(get2("Server/CD"), data("x<y"), "cdata");
    // Missing elements are created along the path, name:value with its attribute.
    EXPECT_EQ(set2("Server/P:one/Q/R:two", "v").level, "status");
    // Four elements were missing or partly missing under Server; the answer shows that Q, given
    // without a value, got no name attribute, while P and R got theirs. The same P:one that
    // created the element also finds it again.
    check(get2("Server/P:one"), data("<P name=\"one\"><Q><R name=\"two\">v</R></Q></P>"),
          "created");
    // An empty value empties the element; it stays.
    EXPECT_EQ(set2("Server/Name", "").level, "status");
    check(get2("Server/Name"), data(""), "emptied");
    // An emptied element is still written, which is how it differs from a removed one: reading it
    // gives an empty text, and reading a removed one fails.
    EXPECT_NE(tree.read("conf/Server.xml").find("<Name></Name>"), std::string::npos);

    // Failures leave the file as it was.
    const std::string before = tree.read("conf/Server.xml");
    // An empty key is not an error in itself for setConfig2, since it names the root, and an XML
    // element may be appended there. Only emptying the root is refused.
    check(set2("", ""), fail(), "root emptied");
    check(set2("/", ""), fail(), "root emptied by /");
    // Splitting drops empty elements, but a blank is not empty: the key has the three elements
    // Server, blank and X, and the middle one can name no element.
    check(set2("Server/ /X", "v"), fail(), "blank element");
    check(set2("Server/:v", "v"), fail(), "no element name");
    check(set2("Server/X", "<a>1</a><b>2</b>"), fail(), "two elements");
    // Neither one element nor text once wrapped.
    for (const char* value : {"t<b/>", "a&b", "x<y", "<x", "]]>", "1 < 2 && 3 > 2"})
        check(set2("Server/X", value), fail(), value);
    // The loop gives a key of 71 elements, Server and 70 times D. The test does not say where the
    // limit lies, only that this depth is beyond it.
    std::string deep = "Server";
    for (int i = 0; i < 70; ++i)
        deep += "/D";
    check(set2(deep.c_str(), "v"), fail(), "too deep");
    check(run<SetConfig2>(who, "setConfig2", {s("Server/X"), s("v")}), fail(), "two args");
    check(run<SetConfig2>(who, "setConfig2", {s("Server/X"), XoAmfValue(true), s("/")}), fail(),
          "bool value");
    // One comparison covers all failures above. It also catches a walk that created Server/X or
    // part of the deep path before the value was rejected and then saved the tree.
    EXPECT_EQ(tree.read("conf/Server.xml"), before);

    // The older command removes an element for an empty value; the root stays.
    auto set1 = [&](const char* key, const char* value) {
        // The "/" argument makes setConfig walk the key inside Server.xml, so that get2 reads the
        // same file.
        return run<SetConfig>(who, "setConfig", {s(key), s(value), s("/")});
    };
    EXPECT_EQ(set1("Server/Name", "").level, "status");
    // After the same empty value through setConfig2 this read gave an empty text; now the element
    // is gone and the read fails.
    check(get2("Server/Name"), fail(), "removed");
    check(set1("/", ""), fail(kSetNotice), "root removal");
    // The file and the element were found, and it is the value that is rejected. That case is
    // answered without the deprecation notice, unlike the missing or wrong arguments below.
    check(set1("Server/X", "<a/><b/>"), fail(), "rejected without notice");
    check(set1("Server/X", "a&b"), fail(), "bare ampersand, without notice");
    check(run<SetConfig>(who, "setConfig", {s(""), s("v"), s("/")}), fail(kSetNotice), "empty key");
    check(run<SetConfig>(who, "setConfig", {s("Server/X"), s("v"), s("x")}), fail(kSetNotice),
          "scope other than /");
    check(run<SetConfig>(who, "setConfig", {s("Server/X")}), fail(kSetNotice), "one arg");
}

// The value sent is plain text, which any element would take, so the refusals come from the rights
// alone. The Adaptor and Users rows name elements that are not there yet, so a created element
// would show up in the comparison too.
TEST_F(ConfigCmdTest, RefusedWritesLeaveFilesAlone) {
    struct Case {
        bool older;
        const char* key;
        const char* scope;
        const char* file;
    } cases[] = {
        {false, "Mode", "adaptor:_defaultRoot_/vhost:other", "conf/_defaultRoot_/other/Vhost.xml"},
        {false, "UserList/User:x/Password", "Users", "conf/Users.xml"},
        {false, "Logging/Time", "Logger", "conf/Logger.xml"},
        {false, "Adaptor/X", "adaptor:_defaultRoot_", "conf/_defaultRoot_/Adaptor.xml"},
        {false, "Server/Name", "/", "conf/Server.xml"},
        {false, "Server/Name", "", "conf/Server.xml"},
        {true, "Server/Name", "/", "conf/Server.xml"},
        {true, "Adaptor:_defaultRoot_/X", nullptr, "conf/_defaultRoot_/Adaptor.xml"},
        {true, "Adaptor:adp2/VirtualHost:beta/Mode", nullptr, "conf/adp2/beta/Vhost.xml"},
    };
    for (const Case& c : cases) {
        const std::string before = tree.read(c.file);
        Reply r;
        if (c.older) {
            std::vector<XoAmfValue> args{s(c.key), s("v")};
            if (c.scope) args.push_back(s(c.scope));
            r = run<SetConfig>(tree.vhostAdmin(), "setConfig", args);
        } else {
            r = run<SetConfig2>(tree.vhostAdmin(), "setConfig2", {s(c.key), s("v"), s(c.scope)});
        }
        check(r, denied(), c.key);
        // A denied reply alone would not prove that nothing was saved before the refusal, so the
        // bytes are compared as well.
        EXPECT_EQ(tree.read(c.file), before) << c.key;
    }
}

// A file that cannot be replaced: the answer is a failure and the file stays byte for byte.
TEST_F(ConfigCmdTest, FailedSaveIsAFailure) {
    const fs::path server = tree.dir / "conf/Server.xml";
    const std::string before = tree.read("conf/Server.xml");
    ::chmod(server.c_str(), 0444);
    // Only the file is read-only, not its folder. A temporary file can therefore still be created
    // beside it, which is why the folder's entries are counted afterwards.
    check(run<SetConfig2>(tree.server(), "setConfig2", {s("Server/Name"), s("new"), s("/")}),
          fail(), "setConfig2");
    check(run<SetConfig>(tree.server(), "setConfig", {s("Server/Name"), s("new"), s("/")}),
          fail(kSetNotice), "setConfig");
    EXPECT_EQ(tree.read("conf/Server.xml"), before);
    // No temporary file is left behind.
    int files = 0;
    // The iterator does not descend, so each adaptor folder counts as one entry: three files and
    // two folders give 5, and a temporary file left behind would make it 6.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tree.dir / "conf"))
        ++files;
    EXPECT_EQ(files, 5); // Server.xml, Users.xml, Logger.xml, _defaultRoot_, adp2
    ::chmod(server.c_str(), 0644);
    // Still "srv" after two failed writes: the changed tree must not be kept in memory and served
    // in place of the file.
    check(run<GetConfig2>(tree.server(), "getConfig2", {s("Server/Name"), s("/")}), data("srv"),
          "unchanged");
}

// AppsDir steers where Application.xml is read and written: for a virtual-host
// administrator only folders of the server's tree count, whoever wrote the vhost's file.
TEST_F(ConfigCmdTest, ApplicationFolderStaysInsideTheServerTree) {
    const char* scope = "adaptor:_defaultRoot_/vhost:_defaultVHost_";
    const XoAdminInfoPtr who = tree.vhostAdmin();
    const std::string outsideDir = (tree.dir / "outside").string();
    // A virtual-host administrator may not point his host's application folders out of his
    // host's folder, by either command; the file stays as it was.
    const std::string vhostXml = tree.read("conf/_defaultRoot_/_defaultVHost_/Vhost.xml");
    check(run<SetConfig2>(who, "setConfig2", {s("AppsDir"), s(outsideDir.c_str()), s(scope)}),
          denied(), "vhost administrator's AppsDir");
    check(run<SetConfig>(who, "setConfig",
                         {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/AppsDir"),
                          s(outsideDir.c_str())}),
          denied(), "vhost administrator's older AppsDir");
    // A virtual-host administrator may use applications in this folder when a server administrator
    // lists it, but may not list it himself. What he may write is narrower than what counts when
    // he reads: his host's folder, not the server's tree.
    const std::string rootApps = (tree.dir / "root/applications").string();
    check(run<SetConfig2>(who, "setConfig2", {s("AppsDir"), s(rootApps.c_str()), s(scope)}),
          denied(), "vhost administrator's AppsDir in the server's tree");
    // The path passed below runs other/../_defaultVHost_/../other, so it contains the name of his
    // own host and still ends in another one. It has to be resolved before it is compared.
    const std::string sibling = (tree.dir / "conf/_defaultRoot_/other").string();
    check(run<SetConfig2>(
              who, "setConfig2",
              {s("AppsDir"), s((sibling + "/../_defaultVHost_/../other").c_str()), s(scope)}),
          denied(), "vhost administrator's AppsDir in another host");
    EXPECT_EQ(tree.read("conf/_defaultRoot_/_defaultVHost_/Vhost.xml"), vhostXml);
    // Inside his own host's folder he may.
    const std::string ownApps = (tree.dir / "conf/_defaultRoot_/_defaultVHost_/apps").string();
    const std::string own = (tree.dir / "conf/_defaultRoot_/_defaultVHost_").string();
    // The list holds the host's folder itself and a folder below it that does not exist, with a
    // blank after the semicolon. All of it is accepted, and each entry is judged by itself.
    EXPECT_EQ(run<SetConfig2>(who, "setConfig2",
                              {s("AppsDir"), s((own + "; " + ownApps).c_str()), s(scope)})
                  .level,
              "status");
    tree.write("conf/_defaultRoot_/_defaultVHost_/Vhost.xml", vhostXml);
    // A server administrator may point them anywhere; the folder is still not used for the
    // vhost administrator.
    ASSERT_EQ(run<SetConfig2>(tree.server(), "setConfig2",
                              {s("AppsDir"), s(outsideDir.c_str()), s(scope)})
                  .level,
              "status");
    const std::string outside = tree.read("outside/evil/Application.xml");
    // The answer is a plain failure and not a refusal: he may reach his own host's applications,
    // but the search skips the outside folder and finds nothing. A server administrator reads
    // "evil" under the same scope.
    check(run<GetConfig2>(who, "getConfig2",
                          {s("Tag"), s("adaptor:_defaultRoot_/vhost:_defaultVHost_/app:evil")}),
          fail(), "read outside");
    check(run<SetConfig2>(
              who, "setConfig2",
              {s("Tag"), s("x"), s("adaptor:_defaultRoot_/vhost:_defaultVHost_/app:evil")}),
          fail(), "write outside");
    check(run<SetConfig>(
              who, "setConfig",
              {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Application:evil/Tag"), s("x")}),
          fail(kSetNotice), "older write outside");
    EXPECT_EQ(tree.read("outside/evil/Application.xml"), outside);

    // A link inside the tree that leads out of it counts as outside; the configuration
    // folder itself is inside.
    fs::create_symlink(tree.dir / "outside" / "evil", tree.dir / "root/applications/link");
    // conf/apps lies in the configuration folder but belongs to no adaptor or host, so an
    // application there is usable for the virtual-host administrator once it is listed.
    tree.write("conf/apps/local/Application.xml", "<Application><Tag>local</Tag></Application>");
    // The outside folder drops out of the list here, and the two folders left are both in the
    // server's tree. From now on link can fail only because of where it leads.
    ASSERT_EQ(run<SetConfig2>(tree.server(), "setConfig2",
                              {s("AppsDir"),
                               s(((tree.dir / "root/applications").string() + "; " +
                                  (tree.dir / "conf/apps").string())
                                     .c_str()),
                               s(scope)})
                  .level,
              "status");
    check(run<GetConfig2>(who, "getConfig2",
                          {s("Tag"), s("adaptor:_defaultRoot_/vhost:_defaultVHost_/app:link")}),
          fail(), "link");
    // The first folder of the list has no local, so the search moves on to the second.
    check(run<GetConfig2>(who, "getConfig2",
                          {s("Tag"), s("adaptor:_defaultRoot_/vhost:_defaultVHost_/app:local")}),
          data("local"), "conf folder");
    check(run<GetConfig2>(who, "getConfig2",
                          {s("Tag"), s("adaptor:_defaultRoot_/vhost:_defaultVHost_/app:chat")}),
          data("chat"), "root folder");
    // Strictly inside means that the folder itself does not count. If it did, an application could
    // have the whole configuration folder as its own.
    EXPECT_FALSE(IConfigCmd::isInsideServerTree(tree.conf(), tree.conf()));
    // confx begins with the same letters as conf but lies beside it. A bare comparison of the
    // leading text would take it for inside; the names have to match as whole path elements.
    EXPECT_FALSE(IConfigCmd::isInsideServerTree(XoString((tree.dir / "confx").string().c_str()),
                                                tree.conf()));
}

// A text holding "&" and "<", sent as XML text, comes back as the text it stands for, and
// the HTTP answer is well-formed XML.
TEST_F(ConfigCmdTest, MarkupCharactersSurviveAndTheXmlAnswerIsWellFormed) {
    const XoAdminInfoPtr who = tree.server();
    // The row "&amp;amp;lit;" guards against decoding twice: once gives "&amp;lit;", as expected,
    // and a second time would give "&lit;".
    struct Case {
        const char* sent;
        const char* text;
    } cases[] = {
        {"a &amp; b", "a & b"},
        {"x&lt;y", "x<y"},
        {"&lt;x", "<x"},
        {"&amp;amp;lit;", "&amp;lit;"},
        {"]]&gt;", "]]>"},
        {"1 &lt; 2 &amp;&amp; 3 > 2", "1 < 2 && 3 > 2"},
        {"<![CDATA[a < b & c]]>", "a < b & c"},
    };
    // All rows write the same element, and each text replaces the one before, so the subtree read
    // below holds only the current case.
    for (const Case& c : cases) {
        ASSERT_EQ(run<SetConfig2>(who, "setConfig2", {s("Server/Odd"), s(c.sent), s("/")}).level,
                  "status")
            << c.sent;
        Reply leaf = run<GetConfig2>(who, "getConfig2", {s("Server/Odd"), s("/")});
        check(leaf, data(c.text), c.sent);
        // As part of Server the text stands inside an XML answer, which is itself put into the
        // result document. The leaf is put there as bare text, so the two go through escaping in
        // different ways and both are tried.
        Reply tree2 = run<GetConfig2>(who, "getConfig2", {s("Server"), s("/")});
        for (const Reply* r : {&leaf, &tree2}) {
            // The document is built from the reply itself, so that a text escaped well enough for
            // the data check but not for the HTTP answer is still caught.
            const std::string document = buildResultDocument(r->message, false, 16);
            EXPECT_TRUE(XoConfigNode::parse(XoString(document.c_str()))) << c.sent << document;
        }
    }
}

// Aliases name a host at login: none that another host has (its folder name or one of its
// aliases), and from a virtual-host administrator none of the names under which this
// machine reaches the default host. Refused writes leave the file as it was.
TEST_F(ConfigCmdTest, AliasesOfAnotherHostAreRefused) {
    const char* own = "adaptor:_defaultRoot_/vhost:_defaultVHost_";
    const std::string ownFile = "conf/_defaultRoot_/_defaultVHost_/Vhost.xml";
    // The other host needs an alias of its own first, or the rows with o.example would find
    // nothing to clash with.
    ASSERT_EQ(run<SetConfig2>(tree.server(), "setConfig2",
                              {s("AliasList"), s("<Alias>o.example</Alias>"),
                               s("adaptor:_defaultRoot_/vhost:other")})
                  .level,
              "status");
    // beta belongs to adp2, so hosts of other adaptors count too. Letter case, a closing dot, a
    // port and surrounding blanks do not hide a name: O.EXAMPLE and " o.example " both meet
    // o.example. The same taken name is denied to a virtual-host administrator but is a plain
    // failure for a server administrator.
    struct Case {
        bool server;
        const char* alias;
        Expect expect;
    } cases[] = {
        {false, "other", denied()},      {false, "O.EXAMPLE", denied()},
        {false, "beta", denied()},       {false, "127.0.0.1", denied()},
        {false, "localhost", denied()},  {false, "[::1]", denied()},
        {false, "127.0.0.2", denied()},  {false, "::ffff:127.0.0.1", denied()},
        {false, "LOCALHOST.", denied()}, {false, "localhost:1111", denied()},
        {false, "0.0.0.0", denied()},    {false, "l\xd0\xbe\xd1\x81\xd0\xb0lh\xd0\xbest", denied()},
        {false, "a b", denied()},        {true, "other", fail()},
        {true, " o.example ", fail()},   {true, "beta", fail()},
    };
    for (const Case& c : cases) {
        const std::string before = tree.read(ownFile);
        const std::string value = std::string("<Alias>") + c.alias + "</Alias>";
        check(run<SetConfig2>(c.server ? tree.server() : tree.vhostAdmin(), "setConfig2",
                              {s("AliasList"), s(value.c_str()), s(own)}),
              c.expect, c.alias);
        EXPECT_EQ(tree.read(ownFile), before) << c.alias;
    }
    // The older command, and a whole AliasList element appended to the root.
    check(run<SetConfig>(tree.vhostAdmin(), "setConfig",
                         {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/AliasList"),
                          s("<Alias>other</Alias>")}),
          denied(), "older command");
    // With an empty key the element goes under the root, so the alias arrives inside a new
    // AliasList instead of an existing one. The check has to look at the changed tree, not at the
    // key.
    check(run<SetConfig2>(tree.vhostAdmin(), "setConfig2",
                          {s(""), s("<AliasList><Alias>beta</Alias></AliasList>"), s(own)}),
          denied(), "a new AliasList");
    // Names of no other host are his; so is his host's own name, and a server administrator
    // may give this machine's names to a host.
    const struct {
        bool server;
        const char* alias;
    } allowed[] = {{false, "mine.example"},
                   {false, "_defaultVHost_"},
                   {true, "localhost"},
                   {true, "127.0.0.2"}};
    for (const auto& a : allowed)
        EXPECT_EQ(
            run<SetConfig2>(a.server ? tree.server() : tree.vhostAdmin(), "setConfig2",
                            {s("AliasList"),
                             s((std::string("<Alias>") + a.alias + "</Alias>").c_str()), s(own)})
                .level,
            "status")
            << a.alias;
    // Other edits of a file whose aliases were there before stay possible.
    EXPECT_EQ(
        run<SetConfig2>(tree.vhostAdmin(), "setConfig2", {s("Proxy/Mode"), s("remote"), s(own)})
            .level,
        "status");
}

// A virtual host's Users.xml takes no User with a server administrator's name, as addAdmin
// refuses it: whoever writes, in whatever form the value comes. A User of that name
// already in the file may stay, but not change; the refusals leave the file alone.
TEST_F(ConfigCmdTest, ServerAdministratorNamesStayOutOfVirtualHostAccounts) {
    const char* users = "adaptor:_defaultRoot_/vhost:_defaultVHost_/Users";
    const std::string file = "conf/_defaultRoot_/_defaultVHost_/Users.xml";
    // The expected text comes from the message catalogue, so the test does not depend on its
    // wording. The temporaries behind c_str() live until the std::string has copied the
    // characters.
    const std::string taken =
        DiagnosticMessage(1, 0, zym::msg::kServerAdminExists, XoString(u"admin"))
            .getText()
            .toUtf8()
            .c_str();
    // The same User is brought in along several ways: a key that creates it, an empty value that
    // creates it without content, one User element, a whole UserList, and a second, named list. A
    // check of the key or of the first list alone would miss some of them.
    struct Case {
        bool server;
        const char* key;
        const char* value;
    } cases[] = {
        {false, "UserList/User:admin/Password", "mine"},
        {true, "UserList/User:admin/Password", "mine"},
        {false, "UserList/User:admin", ""},
        {false, "UserList", "<User name=\"admin\"><Password>mine</Password></User>"},
        {false, "", "<UserList><User name=\"admin\"><Password>mine</Password></User></UserList>"},
        {false, "UserList:second/User:admin/Password", "mine"},
    };
    for (const Case& c : cases) {
        const std::string before = tree.read(file);
        // The reply is compared by hand and not through check, because the level must be "error"
        // for both administrators and the description is the same for both.
        const Reply r = run<SetConfig2>(c.server ? tree.server() : tree.vhostAdmin(), "setConfig2",
                                        {s(c.key), s(c.value), s(users)});
        ASSERT_TRUE(r.answered) << c.key;
        EXPECT_EQ(r.level, "error") << c.key;
        EXPECT_EQ(r.description, taken) << c.key;
        EXPECT_EQ(tree.read(file), before) << c.key;
    }
    // Other names, and the server's own file, stay writable.
    EXPECT_EQ(run<SetConfig2>(tree.vhostAdmin(), "setConfig2",
                              {s("UserList/User:Admin/Password"), s("mine"), s(users)})
                  .level,
              "status");
    // The scope Users without a host is the server's own file, where admin belongs, so the name
    // check does not apply.
    EXPECT_EQ(run<SetConfig2>(tree.server(), "setConfig2",
                              {s("UserList/User:admin/Allow"), s("10.0.0.1"), s("Users")})
                  .level,
              "status");
    // A User of that name stored by other means: other edits of the file go on, edits of
    // that User are refused.
    tree.write(file, "<Root><UserList><User name=\"admin\"><Password>x</Password></User>"
                     "<User name=\"v\"><Password>vpw</Password></User></UserList></Root>");
    // The check compares the stored XML of each name before and after the change. Here only v
    // differs and admin is the same in both, so nothing counts as taken.
    EXPECT_EQ(run<SetConfig2>(tree.vhostAdmin(), "setConfig2",
                              {s("UserList/User:v/Password"), s("new"), s(users)})
                  .level,
              "status");
    const std::string before = tree.read(file);
    EXPECT_EQ(run<SetConfig2>(tree.vhostAdmin(), "setConfig2",
                              {s("UserList/User:admin/Password"), s("mine"), s(users)})
                  .description,
              taken);
    EXPECT_EQ(tree.read(file), before);
    // The older command reaches no Users.xml at all: the key walks inside Vhost.xml.
    EXPECT_EQ(run<SetConfig>(tree.vhostAdmin(), "setConfig",
                             {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Users/UserList/"
                                "User:admin/Password"),
                              s("mine")})
                  .level,
              "status");
    // The call above succeeded by creating the elements in Vhost.xml, where they are no account,
    // and left the account file alone.
    EXPECT_EQ(tree.read(file), before);
}

// clearProxyCache empties Proxy/CacheDir: a virtual-host administrator may only move it
// into the folder it was in.
TEST_F(ConfigCmdTest, CacheFolderOfAVirtualHostAdministrator) {
    // The override holds a pointer to this local object. It is taken back at the end of the test,
    // so the loop uses no ASSERT directly: that would return early and leave the pointer behind.
    mavctl::Services services;
    services.exeDir = XoString((tree.dir / "prog").string().c_str());
    mavctl::setServicesOverride(&services);
    const char* own = "adaptor:_defaultRoot_/vhost:_defaultVHost_";
    // No folder is configured at the start, so the default one counts as the current folder; it
    // lies in the program folder set above.
    const std::string cache = (tree.dir / "prog" / "cache").string();
    // The rows depend on each other, since each accepted folder becomes the one the next is
    // measured against. After cache/mine/deeper, the path with "../../other" resolves to
    // cache/other and is denied. The server administrator then moves the folder to conf, and only
    // therefore is conf/x allowed in the last row.
    struct Case {
        bool server;
        std::string folder;
        Expect expect;
    } cases[] = {
        {false, cache + "/mine", data("")},        // inside the default cache folder
        {false, cache + "/mine/deeper", data("")}, // inside the one it is now
        {false, cache + "/mine/deeper/../../other", denied()},
        {false, cache, denied()}, // the wider folder it came from
        {false, (tree.dir / "conf").string(), denied()},
        {false, "${ROOT}", denied()},
        {false, "relative", denied()}, // the default folder again: wider than the one now
        {true, (tree.dir / "conf").string(), data("")},
        {false, (tree.dir / "conf" / "x").string(), data("")}, // inside the one it is now
    };
    for (const Case& c : cases) {
        const std::string before = tree.read("conf/_defaultRoot_/_defaultVHost_/Vhost.xml");
        Reply set = run<SetConfig2>(c.server ? tree.server() : tree.vhostAdmin(), "setConfig2",
                                    {s("Proxy/CacheDir"), s(c.folder.c_str()), s(own)});
        // Only the kind of the expectation is used for accepted rows. check would ask for data in
        // the reply, and a successful change has none.
        if (c.expect.kind == Expect::kData) {
            EXPECT_EQ(set.level, "status") << c.folder;
        } else {
            check(set, c.expect, c.folder);
            EXPECT_EQ(tree.read("conf/_defaultRoot_/_defaultVHost_/Vhost.xml"), before) << c.folder;
        }
    }
    mavctl::setServicesOverride(nullptr);
}

// What the configuration commands answer a virtual-host administrator is the text as
// stored: a reference to the service's environment is never resolved for him.
TEST_F(ConfigCmdTest, VirtualHostAdministratorsReadTheStoredText) {
    ::setenv("ZYM_CONFIG_CMD_SECRET", "hidden-value", 1);
    const char* own = "adaptor:_defaultRoot_/vhost:_defaultVHost_";
    // The reference stands in an attribute and in a text, because both could be resolved when the
    // subtree is turned into XML.
    ASSERT_EQ(run<SetConfig2>(tree.vhostAdmin(), "setConfig2",
                              {s("Env"),
                               s("<z a=\"${%ZYM_CONFIG_CMD_SECRET%}\">${%ZYM_CONFIG_CMD_SECRET%}"
                                 "</z>"),
                               s(own)})
                  .level,
              "status");
    const std::string stored = "<Env><z a=\"${%ZYM_CONFIG_CMD_SECRET%}\">"
                               "${%ZYM_CONFIG_CMD_SECRET%}</z></Env>";
    check(run<GetConfig2>(tree.vhostAdmin(), "getConfig2", {s("Env"), s(own)}),
          data(stored.c_str()), "subtree");
    check(run<GetConfig2>(tree.vhostAdmin(), "getConfig2", {s("Env/z"), s(own)}),
          data("${%ZYM_CONFIG_CMD_SECRET%}"), "leaf");
    // The whole file also holds the temporary folder's path in AppsDir, so the answer is searched
    // for the two texts instead of being compared in full.
    Reply whole = run<GetConfig2>(tree.vhostAdmin(), "getConfig2", {s(""), s(own)});
    EXPECT_EQ(whole.data.find("hidden-value"), std::string::npos) << whole.data;
    EXPECT_NE(whole.data.find(stored), std::string::npos) << whole.data;
    Reply older = run<GetConfig>(tree.vhostAdmin(), "getConfig",
                                 {s("Adaptor:_defaultRoot_/VirtualHost:_defaultVHost_/Env")});
    check(older, data(stored.c_str()), "older command");
    // A server administrator gets the subtree as the service reads it.
    check(run<GetConfig2>(tree.server(), "getConfig2", {s("Env"), s(own)}),
          data("<Env><z a=\"hidden-value\">hidden-value</z></Env>"), "server administrator");
    ::unsetenv("ZYM_CONFIG_CMD_SECRET");
}

// The request is put together by hand, since the session itself has to be missing here. It has two
// valid arguments, so the missing session is the only reason to stop.
TEST_F(ConfigCmdTest, WithoutSessionNothingIsAnswered) {
    XoCommand command;
    command.setName("getConfig2");
    command.setTransactionId(XoAmfValue(1.0));
    command.addArg(s("Server/Name"));
    command.addArg(s("/"));
    XoMessagePtr request = command.toMessage();
    GetConfig2 handler(request, IClientSessionPtr(), MavAdminVHostPtr());
    // Without a session there is nobody to answer and no administrator whose rights could be read,
    // so the handler must return false before it uses either of the empty pointers.
    EXPECT_FALSE(handler.processRequest(request));
}

} // namespace
