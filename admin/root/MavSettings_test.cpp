/*
 * Checks the setting readers against small XML texts and the folder listing against a real
 * temporary folder. The texts are wrapped as the limits of one protocol, a TestRoot is built from
 * them, and the reader gets the protocol's node, so values pass through the root's lookup with its
 * Admin child. The tables pair the caller's starting values with the expected results, which shows
 * both what is accepted and what is left alone.
 */
#include "admin/root/MavSettings.h"
#include "admin/root/MavTestSupport_test.h"
#include "net/XoEngineTestSupport_test.h"
#include "runtime/XoSystemInfo.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using mavtest::TestRoot;

namespace {

// The nesting here has to match the path that rtmpNode searches.
std::string limits(const std::string& inner) {
    return "<Server><ResourceLimits><Protocol><RTMP>" + inner +
           "</RTMP></Protocol></ResourceLimits></Server>";
}

XoConfigNodePtr rtmpNode(MavRoot& root) {
    return findConfigNode(root.getRoot(0), XoString(u"Server/ResourceLimits/Protocol/RTMP"));
}

struct IoCase {
    const char* xml;
    // The order is that of the parameters of readIOThreadSettings, since the test passes the
    // elements by position.
    int32_t in[9]; // min io, max io, cr, min conn, max conn, queue, gc, table, buckets
    int32_t out[9];
};

} // namespace

TEST(MavSettings, ReadIOThreadSettingsTable) {
    const int32_t n = static_cast<int32_t>(XoSysUtil::getCPUCount());
    // Each row that starts from 10 minutes and sets no accepted period ends here, at 600000 ms.
    const int32_t gc = 10 * 60000;
    // Expected counts that come from negative values depend on the machine. For -2 and 16, 4
    // processors give 8, while 12 would give 24, which the maximum cuts to 16.
    const IoCase cases[] = {
        // Nothing configured: defaults, per-processor counts and minutes to milliseconds.
        {"", {2, 8, 0, 0, 0, 0, 10, 1000, 64}, {2, 8, 0, 0, 0, 0, gc, 1000, 64}},
        {"",
         {-2, 16, 0, 0, 0, 0, 10, 1000, 64},
         {std::min(2 * n, 16), 16, 0, 0, 0, 0, gc, 1000, 64}},
        // MinIOThreads 0 keeps the minimum; -3 is three per processor.
        {"<MinIOThreads>0</MinIOThreads>",
         {2, 8, 0, 0, 0, 0, 10, 1000, 64},
         {2, 8, 0, 0, 0, 0, gc, 1000, 64}},
        {"<MinIOThreads>-3</MinIOThreads><MaxIOThreads>100</MaxIOThreads>",
         {2, 8, 0, 0, 0, 0, 10, 1000, 64},
         {3 * n, 100, 0, 0, 0, 0, gc, 1000, 64}},
        // The minimum is at most the maximum.
        {"<MinIOThreads>12</MinIOThreads><MaxIOThreads>8</MaxIOThreads>",
         {2, 8, 0, 0, 0, 0, 10, 1000, 64},
         {8, 8, 0, 0, 0, 0, gc, 1000, 64}},
        // Connection keys are not read while the caller's minimum is 0.
        {"<ThreadPoolGC>5</ThreadPoolGC><MinConnectionThreads>4</MinConnectionThreads>",
         {2, 8, 0, 0, 0, 0, 10, 1000, 64},
         {2, 8, 0, 0, 0, 0, gc, 1000, 64}},
        {"<ThreadPoolGC>5</ThreadPoolGC><MinConnectionThreads>4</MinConnectionThreads>"
         "<MaxConnectionThreads>6</MaxConnectionThreads><MaxConnectionQueueSize>0"
         "</MaxConnectionQueueSize>",
         {2, 8, 0, 1, 2, 50, 10, 1000, 64},
         {2, 8, 0, 4, 6, 0, 5 * 60000, 1000, 64}},
        {"<MaxConnectionQueueSize>-1</MaxConnectionQueueSize><ThreadPoolGC>0</ThreadPoolGC>",
         {2, 8, 0, 1, 2, 50, 10, 1000, 64},
         {2, 8, 0, 1, 2, 50, gc, 1000, 64}},
        // NumCRThreads only when the caller's default is not 0.
        {"<NumCRThreads>3</NumCRThreads>",
         {2, 8, 0, 0, 0, 0, 10, 1000, 64},
         {2, 8, 0, 0, 0, 0, gc, 1000, 64}},
        {"<NumCRThreads>3</NumCRThreads>",
         {2, 8, 1, 0, 0, 0, 10, 1000, 64},
         {2, 8, 3, 0, 0, 0, gc, 1000, 64}},
        // Socket table: -5 and 0 buckets keep the defaults.
        {"<SocketTableSize>-5</SocketTableSize><SocketOverflowBuckets>0</SocketOverflowBuckets>",
         {2, 8, 0, 0, 0, 0, 10, 1000, 64},
         {2, 8, 0, 0, 0, 0, gc, 1000, 64}},
        {"<SocketTableSize>0</SocketTableSize><SocketOverflowBuckets>7</SocketOverflowBuckets>",
         {2, 8, 0, 0, 0, 0, 10, 1000, 64},
         {2, 8, 0, 0, 0, 0, gc, 0, 7}},
        // The Admin child wins; an empty Admin value falls back to the general one.
        {"<MaxIOThreads>20</MaxIOThreads><Admin><MaxIOThreads>30</MaxIOThreads></Admin>",
         {2, 8, 0, 0, 0, 0, 10, 1000, 64},
         {2, 30, 0, 0, 0, 0, gc, 1000, 64}},
        {"<MaxIOThreads>20</MaxIOThreads><Admin><MaxIOThreads></MaxIOThreads></Admin>",
         {2, 8, 0, 0, 0, 0, 10, 1000, 64},
         {2, 20, 0, 0, 0, 0, gc, 1000, 64}},
    };
    for (const IoCase& c : cases) {
        // The lookup goes through the process root, so a new root with this row's XML must exist
        // before the reader is called.
        TestRoot root(limits(c.xml).c_str());
        int32_t v[9];
        // The reader overwrites its arguments, and the case is const, so it works on a copy.
        std::copy(std::begin(c.in), std::end(c.in), v);
        readIOThreadSettings(rtmpNode(root), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(v[i], c.out[i]) << c.xml << " field " << i;
    }
}

TEST(MavSettings, NullNodeStillCorrectsAndPollThreadsOnlyWhenAsked) {
    TestRoot root(limits("<PollThreads>5</PollThreads>").c_str());
    const int32_t n = static_cast<int32_t>(XoSysUtil::getCPUCount());
    // Negative counts and a period of 1 minute make each correction visible although no node is
    // read: n, 2 * n and 60000.
    int32_t v[9] = {-1, -2, 0, 0, 0, 0, 1, 10, 2};
    readIOThreadSettings(nullptr, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    EXPECT_EQ(v[0], n);
    EXPECT_EQ(v[1], 2 * n);
    EXPECT_EQ(v[6], 60000);
    int32_t poll = 1;
    // The array still holds the corrected values of the first call, and its period is multiplied
    // once more here. That does not matter, since just poll is checked; it is read because a
    // pointer was passed.
    readIOThreadSettings(rtmpNode(root), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8],
                         &poll);
    EXPECT_EQ(poll, 5);
}

TEST(MavSettings, SocketSettingsTable) {
    struct Case {
        const char* xml;
        int32_t snd, rcv;
        int diffServ, mask;
    };
    // The buffer rows try a unit suffix, an inner blank, a minus sign, a plus sign, the largest
    // int32_t and one above it. Refused sizes stay at -1, while refused DiffServ values become 0,
    // as 300 does for being over 255.
    const Case cases[] = {
        {"", -1, -1, 0, 0},
        {"<SocketSndBuf>65536</SocketSndBuf><SocketRcvBuf>0</SocketRcvBuf>", 65536, 0, 0, 0},
        {"<SocketSndBuf>64k</SocketSndBuf><SocketRcvBuf>12 34</SocketRcvBuf>", -1, -1, 0, 0},
        {"<SocketSndBuf>2147483648</SocketSndBuf><SocketRcvBuf>2147483647</SocketRcvBuf>", -1,
         2147483647, 0, 0},
        {"<SocketSndBuf>-5</SocketSndBuf><SocketRcvBuf>+8</SocketRcvBuf>", -1, 8, 0, 0},
        {"<DiffServ>300</DiffServ><DiffServMask>-1</DiffServMask>", -1, -1, 0, 0},
        {"<DiffServ>184</DiffServ><DiffServMask>255</DiffServMask>", -1, -1, 184, 255},
        {"<DiffServ>16</DiffServ><Admin><DiffServ>32</DiffServ></Admin>", -1, -1, 32, 0},
    };
    for (const Case& c : cases) {
        TestRoot root(limits(c.xml).c_str());
        // Accepted sizes are 0 or more, so a -1 afterwards proves that the size was left
        // untouched.
        int32_t snd = -1, rcv = -1;
        // The 9 differs from each expected value, so it shows that both bytes are written even
        // when no key is set.
        uint8_t ds = 9, mask = 9;
        // This goes through the root's own method, not the free function of the same name.
        root.readSocketSettings(rtmpNode(root), snd, rcv, ds, mask);
        EXPECT_EQ(snd, c.snd) << c.xml;
        EXPECT_EQ(rcv, c.rcv) << c.xml;
        EXPECT_EQ(ds, c.diffServ) << c.xml;
        EXPECT_EQ(mask, c.mask) << c.xml;
    }
}

TEST(MavSettings, ReadIntSettingWholeNumbersOnly) {
    struct Case {
        const char* text;
        int32_t expected;
    };
    // The range is -10 to 100 and the default 99, which none of the texts spells, so 99 means the
    // text was refused. 100 is accepted while 101 and -11 each miss a bound by one. 99999999999
    // fits a long long and is refused by the 32-bit check.
    const Case cases[] = {{"42", 42},  {"-7", -7},   {"+3", 3},          {"4x", 99},
                          {"", 99},    {"-", 99},    {"1e3", 99},        {"101", 99},
                          {"-11", 99}, {"100", 100}, {"99999999999", 99}};
    for (const Case& c : cases) {
        TestRoot root(limits(std::string("<V>") + c.text + "</V>").c_str());
        EXPECT_EQ(readIntSetting(rtmpNode(root), XoString(u"V"), 99, -10, 100), c.expected)
            << c.text;
    }
}

// The engine and the protocol adaptor read their settings through the process root.
TEST(MavSettings, ProtocolAdaptorReadsThroughTheRoot) {
    // The root is built before the adaptor, because the adaptor finds its settings through it.
    TestRoot root("<Server><ResourceLimits><Protocol><ECHO><MaxConnectionRate>4</MaxConnectionRate>"
                  "<Admin><MaxListenQueueSize>77</MaxListenQueueSize></Admin>"
                  "<SocketSndBuf>32768</SocketSndBuf><DiffServ>46</DiffServ>"
                  "</ECHO></Protocol></ResourceLimits></Server>");
    enginetest::EchoAdaptor adaptor;
    EXPECT_EQ(adaptor.getSendBufferSize(), 32768);
    // The queue size is set under the Admin child alone, so 77 proves that the adaptor's lookup
    // goes there too.
    EXPECT_EQ(adaptor.getListenBacklog(), 77);
    // A rate of 4 connections leaves a gap of 1000 / 4 = 250 between them.
    EXPECT_EQ(adaptor.getAcceptGap(), 250);
}

TEST(MavSettings, ListFoldersWithMarkers) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's folders.
    const fs::path base = fs::temp_directory_path() / ("mav_list_" + std::to_string(::getpid()));
    // An earlier process with the same id may have left a folder behind, and its contents would
    // change the counts.
    fs::remove_all(base);
    fs::create_directories(base / "both");
    fs::create_directories(base / "plain");
    fs::create_directories(base / "enabled");
    std::ofstream(base / "both" / "Vhost.xml") << "<VirtualHost/>";
    std::ofstream(base / "both" / "Vhost.xml.disabled") << "<VirtualHost/>";
    std::ofstream(base / "enabled" / "Vhost.xml") << "<VirtualHost/>";
    // This marker lies in the base folder itself. It is a file and not a folder, so it must not
    // appear in any of the lists.
    std::ofstream(base / "Vhost.xml") << "a plain file";

    XoList<XoString> vhosts;
    ASSERT_TRUE(listVHosts(XoString(base.c_str()), vhosts));
    // The order of a directory listing is not fixed, and a plain set would hide that the folder
    // with both markers is listed twice.
    std::multiset<std::string> names;
    for (const XoString& n : vhosts)
        names.insert(mavtest::utf8(n));
    EXPECT_EQ(names, (std::multiset<std::string>{"both", "both", "enabled"}));

    XoList<XoString> all;
    EXPECT_TRUE(listSubfolders(XoString(base.c_str()), all));
    // Without markers the three folders are listed once each, including the one that has no marker
    // file.
    EXPECT_EQ(all.size(), 3);
    XoList<XoString> adaptors;
    EXPECT_FALSE(listAdaptors(XoString(base.c_str()), adaptors));
    // The list still holds three names, so false here comes from the empty folder name and not
    // from an empty list.
    EXPECT_FALSE(listSubfolders(XoString(), all));
    EXPECT_FALSE(listSubfolders(XoString((base / "missing").c_str()), adaptors));
    fs::remove_all(base);
}
