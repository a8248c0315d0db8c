/*
 * Checks the rules behind the virtual host control commands by calling three mavctl functions
 * directly, with no server or session involved. checkControl weighs a command and an administrator
 * level against a target, parseTarget turns request text into such a target, and ipcBody encodes
 * the arguments of an IPC message. The tests walk tables of rows and name the failing row in their
 * output. The first two share kOwn as the administrator's own host.
 */
#include "admin/commands/IVHostCmdHandler.h"
#include "admin/commands/MavControlTestSupport_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ctltest::hexOf;
using mavctl::Control;
using mavctl::Target;
using mavctl::Verdict;

// The rights test needs a target that differs from this one in letter case alone. In the target
// test the adaptor named here fills in for one the text leaves out.
const Target kOwn{XoString(u"_defaultRoot_"), XoString(u"alpha")};

// Who may run which control command on which virtual host.
TEST(ControlRights, MatrixOfLevelsAndTargets) {
    // The row using this target expects kAllowed, so ownership has to be compared without regard
    // to case.
    const Target ownOtherCase{XoString(u"_DEFAULTROOT_"), XoString(u"ALPHA")};
    const Target otherHost{XoString(u"_defaultRoot_"), XoString(u"beta")};
    // Has the same vhost name as kOwn under another adaptor. A check that compared the vhost alone
    // would let a vhost administrator restart it.
    const Target otherAdaptor{XoString(u"adp2"), XoString(u"alpha")};
    const Target defaultHost{XoString(u"_defaultRoot_"), XoString(u"_defaultVHost_")};
    // Pairs the default host's name with a different adaptor, which shows that the ban on stopping
    // it goes by the vhost name and not by the adaptor.
    const Target defaultOtherCase{XoString(u"adp2"), XoString(u"_DefaultVHost_")};
    const Target server{XoString(), XoString()};
    constexpr int kServer = 1, kVHost = 2, kNone = 0;
    struct Row {
        Control command;
        int level;
        const Target* target;
        Verdict expected;
    };
    // kFailed and kDenied are different answers. A vhost administrator who does not own the
    // default host still gets kFailed for stopping it, while restarting it gives kDenied, so the
    // default-host rule has to be applied before the rights rule.
    const Row rows[] = {
        // Restart, stop and the aliases: own host for everybody, others for the server
        // administrator.
        {Control::kRestartVHost, kVHost, &kOwn, Verdict::kAllowed},
        {Control::kRestartVHost, kVHost, &ownOtherCase, Verdict::kAllowed},
        {Control::kRestartVHost, kVHost, &otherHost, Verdict::kDenied},
        {Control::kRestartVHost, kVHost, &otherAdaptor, Verdict::kDenied},
        {Control::kRestartVHost, kServer, &otherHost, Verdict::kAllowed},
        {Control::kRestartVHost, kServer, &otherAdaptor, Verdict::kAllowed},
        {Control::kRestartVHost, kNone, &otherHost, Verdict::kDenied},
        {Control::kStopVHost, kVHost, &kOwn, Verdict::kAllowed},
        {Control::kStopVHost, kVHost, &otherHost, Verdict::kDenied},
        {Control::kStopVHost, kServer, &otherHost, Verdict::kAllowed},
        {Control::kAddVHostAlias, kVHost, &kOwn, Verdict::kAllowed},
        {Control::kAddVHostAlias, kVHost, &otherHost, Verdict::kDenied},
        {Control::kAddVHostAlias, kServer, &otherAdaptor, Verdict::kAllowed},
        {Control::kRemoveVHostAlias, kVHost, &kOwn, Verdict::kAllowed},
        {Control::kRemoveVHostAlias, kVHost, &otherAdaptor, Verdict::kDenied},
        {Control::kRemoveVHostAlias, kServer, &otherHost, Verdict::kAllowed},
        // The default virtual host cannot be stopped, by anybody, in any spelling; the
        // other commands treat it as any host.
        {Control::kStopVHost, kServer, &defaultHost, Verdict::kFailed},
        {Control::kStopVHost, kVHost, &defaultHost, Verdict::kFailed},
        {Control::kStopVHost, kServer, &defaultOtherCase, Verdict::kFailed},
        {Control::kRestartVHost, kServer, &defaultHost, Verdict::kAllowed},
        {Control::kRestartVHost, kVHost, &defaultHost, Verdict::kDenied},
        // Starting needs a server administrator even for the own host.
        {Control::kStartVHost, kVHost, &kOwn, Verdict::kDenied},
        {Control::kStartVHost, kServer, &kOwn, Verdict::kAllowed},
        {Control::kStartVHost, kServer, &otherAdaptor, Verdict::kAllowed},
        // The proxy cache: own host, or anything (the whole server too) for the server
        // administrator.
        {Control::kClearProxyCache, kVHost, &kOwn, Verdict::kAllowed},
        {Control::kClearProxyCache, kVHost, &otherHost, Verdict::kDenied},
        {Control::kClearProxyCache, kVHost, &server, Verdict::kDenied},
        {Control::kClearProxyCache, kServer, &server, Verdict::kAllowed},
        // Broadcasts: Server and Adaptor:a scopes need the server administrator.
        {Control::kBroadcastServer, kVHost, &kOwn, Verdict::kDenied},
        {Control::kBroadcastServer, kServer, &server, Verdict::kAllowed},
        {Control::kBroadcastVHost, kVHost, &kOwn, Verdict::kAllowed},
        {Control::kBroadcastVHost, kVHost, &otherAdaptor, Verdict::kDenied},
        {Control::kBroadcastVHost, kServer, &otherAdaptor, Verdict::kAllowed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "command " << int(row.command) << " level " << row.level
                                        << " target " << mavtest::utf8(row.target->adaptor) << "/"
                                        << mavtest::utf8(row.target->vhost));
        EXPECT_EQ(mavctl::checkControl(row.command, row.level, kOwn, *row.target), row.expected);
    }
}

// The text is cut at its first slash. Without a slash the adaptor comes from kOwn, but "/beta"
// names an empty adaptor and keeps it empty. The vhost is not taken from kOwn: empty text gives an
// empty vhost, not alpha.
TEST(ControlTargets, VHostAloneOrAdaptorAndVHost) {
    struct Row {
        const char16_t* text;
        const char* adaptor;
        const char* vhost;
    };
    const Row rows[] = {
        {u"beta", "_defaultRoot_", "beta"},
        {u"adp2/beta", "adp2", "beta"},
        {u"adp2/beta/x", "adp2", "beta/x"}, // the rest is the vhost; the folder check refuses it
        {u"/beta", "", "beta"},
        {u"", "_defaultRoot_", ""},
    };
    for (const Row& row : rows) {
        const Target t = mavctl::parseTarget(XoString(row.text), kOwn);
        EXPECT_EQ(mavtest::utf8(t.adaptor), row.adaptor) << mavtest::utf8(XoString(row.text));
        EXPECT_EQ(mavtest::utf8(t.vhost), row.vhost) << mavtest::utf8(XoString(row.text));
    }
}

// The bodies of the IPC queue messages, byte for byte: "_result", then the arguments.
TEST(ControlIpcBodies, NameAndArgumentsInAmf0) {
    // An AMF0 string is the marker 02, a two-byte length with the high byte first, then the
    // characters: 0007 for the seven of _result.
    const std::string result = "02 0007 5f726573756c74 ";
    const std::string adaptor = "02 0001 61 "; // "a"
    const std::string vhost = "02 0002 7668 "; // "vh"
    struct Row {
        const char* what;
        std::vector<uint8_t> body;
        std::string expected;
    };
    const XoString a(u"a"), v(u"vh");
    // Restart and start expect the same bytes, so the body does not say which command it carries;
    // the message number has to. A boolean adds the marker 01 and then 01 or 00, as the two stop
    // rows show.
    const Row rows[] = {
        {"restart 100", mavctl::ipcBody({a, v}), result + adaptor + vhost},
        {"stop 101", mavctl::ipcBody({a, v, true}), result + adaptor + vhost + "01 01"},
        {"stop 101, no shutdown", mavctl::ipcBody({a, v, false}),
         result + adaptor + vhost + "01 00"},
        {"start 102", mavctl::ipcBody({a, v}), result + adaptor + vhost},
        {"stop server 105", mavctl::ipcBody({true}), result + "01 01"},
        {"add alias 108", mavctl::ipcBody({a, v, XoString(u"x.org"), false}),
         result + adaptor + vhost + "02 0005 782e6f7267 01 00"},
        {"remove alias 109", mavctl::ipcBody({a, v, XoString(u"x.org")}),
         result + adaptor + vhost + "02 0005 782e6f7267"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(hexOf(row.body), ctltest::compact(row.expected)) << row.what;
    // Written as plain numbers, so a changed constant fails here even where the code using it
    // still compiles.
    EXPECT_EQ(mavctl::kRestartVHostMessage, 100);
    EXPECT_EQ(mavctl::kStopVHostMessage, 101);
    EXPECT_EQ(mavctl::kStartVHostMessage, 102);
    EXPECT_EQ(mavctl::kStopServerMessage, 105);
    EXPECT_EQ(mavctl::kCollectGarbageMessage, 107);
    EXPECT_EQ(mavctl::kAddVHostAliasMessage, 108);
    EXPECT_EQ(mavctl::kRemoveVHostAliasMessage, 109);
}

} // namespace
