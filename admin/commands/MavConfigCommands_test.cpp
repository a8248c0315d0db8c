// The configuration commands and folder listings through the dispatcher: an administrator
// over RTMP and the HTTP administration API, on the fixture's configuration tree.

#include "admin/commands/MavCommandTestSupport_test.h"
#include "config/XoConfigNode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cmdtest::level;
using cmdtest::statusText;

// Opened in binary so that the bytes come back unchanged. A file that cannot be opened reads as an
// empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The body of an HTTP answer.
std::string body(const std::string& answer) {
    const size_t at = answer.find("\r\n\r\n");
    // The 4 skips the blank line that ends the headers. An answer without one gives an empty body,
    // so the later searches in it fail.
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Collects the texts of the reply's data array in reply order and checks on the way that element i
// is named by its index, "0", "1" and so on. A reply without a data array gives an empty list, the
// same as an array with no elements.
std::vector<std::string> names(const XoCommand& reply) {
    std::vector<std::string> out;
    const XoDataArray* d = cmdtest::data(reply);
    for (int i = 0; d && i < d->count(); ++i) {
        EXPECT_EQ(std::string(d->getName(static_cast<unsigned>(i)).c_str()), std::to_string(i));
        out.push_back(cmdtest::text(d->getValue(static_cast<unsigned>(i))));
    }
    return out;
}

class ConfigCommands : public cmdtest::CommandFixture {
protected:
    void SetUp() override {
        // The configuration commands open over HTTP to the server administrator.
        fronttest::writeFile(
            conf.dir / "Users.xml",
            fronttest::users(fronttest::user("admin", fronttest::clear("secret")),
                             "<AdminServer><HTTPCommands><Enable>true</Enable>"
                             "<Allow>getConfig2,setConfig2,getConfig,setConfig,getAdaptors,"
                             "getVHosts</Allow></HTTPCommands></AdminServer>"));
        // Comes after Users.xml is written, so that the service starts with the HTTP command list
        // above.
        startService();
    }
};

TEST_F(ConfigCommands, RoundTripOverRtmpAndHttp) {
    // Sent as XML text, kept as the text it stands for.
    const char* sent = "R&amp;D &lt;1&gt; \"q\"";
    const char* value = "R&D <1> \"q\"";
    auto set = call("setConfig2", {XoAmfValue("Server/Odd"), XoAmfValue(sent), XoAmfValue("/")});
    ASSERT_TRUE(set);
    EXPECT_EQ(level(*set), "status");
    auto get = call("getConfig2", {XoAmfValue("Server/Odd"), XoAmfValue("/")});
    ASSERT_TRUE(get);
    EXPECT_EQ(statusText(*get, "data"), value);
    // The file holds the value escaped anew: the quotes, sent bare, are stored as &quot;, while
    // the ampersand and angle brackets are back in the entity form they were sent in.
    EXPECT_NE(readFile(conf.dir / "Server.xml").find("<Odd>R&amp;D &lt;1&gt; &quot;q&quot;</Odd>"),
              std::string::npos);

    // The same over HTTP: the leaf and the subtree, each a well-formed document.
    for (const char* query : {"getConfig2?auser=admin&apswd=secret&key=Server/Odd&scope=/",
                              "getConfig2?auser=admin&apswd=secret&key=Server&scope=/"}) {
        const std::string document = body(http(query));
        EXPECT_TRUE(XoConfigNode::parse(XoString(document.c_str()))) << document;
        EXPECT_NE(document.find("R&amp;D &lt;1&gt;"), std::string::npos) << document;
        EXPECT_NE(document.find("<level>status</level>"), std::string::npos) << document;
    }
    // Written over HTTP (a quoted value), read over RTMP.
    const std::string answer = body(http("setConfig2?auser=admin&apswd=secret&key=Server/Web"
                                         "&value=%22a%26amp%3Bb%26lt%3Bc%22&scope=/"));
    EXPECT_NE(answer.find("<level>status</level>"), std::string::npos) << answer;
    auto web = call("getConfig2", {XoAmfValue("Server/Web"), XoAmfValue("")});
    ASSERT_TRUE(web);
    // The URL escapes decode to "a&amp;b&lt;c" with its quotes. The stored value has lost the
    // outer quotes and has its entities resolved, which leaves a&b<c.
    EXPECT_EQ(statusText(*web, "data"), "a&b<c");
}

TEST_F(ConfigCommands, RightsOfTheVirtualHostAdministrator) {
    fronttest::AdminClient* vadmin = admin("vadmin", "vpw");
    ASSERT_TRUE(vadmin);
    const XoAmfValue own("adaptor:_defaultRoot_/vhost:_defaultVHost_");
    auto set =
        call(*vadmin, "setConfig2", {XoAmfValue("Proxy/Mode"), XoAmfValue("local"), own}, 10000, 3);
    ASSERT_TRUE(set);
    EXPECT_EQ(level(*set), "status");
    auto get = call(*vadmin, "getConfig2", {XoAmfValue("Proxy/Mode"), own}, 10000, 4);
    ASSERT_TRUE(get);
    EXPECT_EQ(statusText(*get, "data"), "local");
    // Taken after the permitted write, so the comparison below shows that the refused writes left
    // Server.xml as it was.
    const std::string server = readFile(conf.dir / "Server.xml");
    // The calls above used 3 and 4. The five scopes take 5 to 9 and getAdaptors takes 10, so no
    // number repeats on this client.
    double id = 5;
    for (const char* scope :
         {"/", "Users", "Logger", "adaptor:_defaultRoot_", "adaptor:_defaultRoot_/vhost:alpha"}) {
        auto r = call(*vadmin, "setConfig2", {XoAmfValue("X"), XoAmfValue("v"), XoAmfValue(scope)},
                      10000, id++);
        ASSERT_TRUE(r) << scope;
        EXPECT_EQ(level(*r), "error") << scope;
        EXPECT_NE(statusText(*r, "description"), "<none>") << scope;
    }
    EXPECT_EQ(readFile(conf.dir / "Server.xml"), server);
    // The listings are the server administrator's.
    auto adaptors = call(*vadmin, "getAdaptors", {}, 10000, id++);
    ASSERT_TRUE(adaptors);
    EXPECT_EQ(level(*adaptors), "error");
    EXPECT_TRUE(registryEmpty());
}

TEST_F(ConfigCommands, FolderListingsSorted) {
    auto adaptors = call("getAdaptors");
    ASSERT_TRUE(adaptors);
    EXPECT_EQ(level(*adaptors), "status");
    // Compared in order, not as a set. _defaultRoot_ comes first, as in byte order, where the
    // underscore (0x5F) precedes a (0x61).
    EXPECT_EQ(names(*adaptors), (std::vector<std::string>{"_defaultRoot_", "adp2", "adp3"}));
    // alpha has no Application.xml, closed only the disabled file.
    auto vhosts = call("getVHosts", {}, 10000, 3);
    ASSERT_TRUE(vhosts);
    EXPECT_EQ(names(*vhosts), (std::vector<std::string>{"_defaultVHost_"}));
    auto none = call("getVHosts", {XoAmfValue("nosuch")}, 10000, 4);
    ASSERT_TRUE(none);
    // An unknown adaptor is no error: the answer is a status with an empty list.
    EXPECT_EQ(level(*none), "status");
    EXPECT_TRUE(names(*none).empty());
    const std::string document = body(http("getAdaptors?auser=admin&apswd=secret"));
    EXPECT_TRUE(XoConfigNode::parse(XoString(document.c_str()))) << document;
    // The position in the text stands for the order in the list. If _defaultRoot_ were missing,
    // find would give npos, the largest size_t, and the check would fail.
    EXPECT_LT(document.find("_defaultRoot_"), document.find("adp2")) << document;
}

} // namespace
