/*
 * Checks the environment functions on a variable named after the own pid, and the process
 * functions on real children and on ids that cannot exist. The captured reports also show that the
 * ordinary outcomes log nothing.
 */
#include "runtime/XoProcessUtils.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "platform/PlProcess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

TEST(XoProcessUtils, EnvironmentNamesAndValues) {
    const std::string var = "ZYM_TEST_ENV_" + std::to_string(::getpid());
    // The cases build on each other: "one" is set first, the next three are refused and must leave
    // it in place, and "two=2" then shows that a value, unlike a name, may hold "=".
    const struct {
        std::string name;
        std::string value;
        bool set;
    } cases[] = {
        {var, "one", true}, {"", "x", false},     {var + "=x", "y", false},
        {var, "", false},   {var, "two=2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " <- " + c.value);
        const std::string before = xoGetEnv(var.c_str()).c_str();
        EXPECT_EQ(xoSetEnv(c.name.c_str(), c.value.c_str()), c.set);
        EXPECT_STREQ(xoGetEnv(var.c_str()).c_str(), c.set ? c.value.c_str() : before.c_str());
    }
    EXPECT_TRUE(xoEnvNameValid("A=B", false));
    EXPECT_FALSE(xoEnvNameValid("A=B", true));
    EXPECT_FALSE(xoEnvNameValid("", false));
    EXPECT_TRUE(xoUnsetEnv(var.c_str()));
    EXPECT_STREQ(xoGetEnv(var.c_str()).c_str(), "");
    EXPECT_STREQ(xoGetEnv("A=B").c_str(), "");
    EXPECT_FALSE(xoUnsetEnv(""));
}

TEST(XoProcessUtils, LivenessOfProcesses) {
    xotest::ReportCapture capture;
    // Starts at a value other than 0 to show that the call clears it even for an invalid id.
    int32_t error = 77;
    EXPECT_FALSE(xoIsProcessAlive(0, &error));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(xoIsProcessAlive(-5));
    EXPECT_TRUE(xoIsProcessAlive(static_cast<int32_t>(::getpid())));
    EXPECT_TRUE(xoIsProcessAlive(1)) << "another user's process counts as alive";
    EXPECT_FALSE(xoIsProcessAlive(0x7FFFFFF0, &error)) << "beyond any pid";
    EXPECT_EQ(error, 0);

    // Ended with a code: gone while a zombie and after being reaped.
    int spawnError = 0;
    const int32_t pid = plSpawn("/bin/sh", {"sh", "-c", "exit 3"}, {}, false, spawnError);
    ASSERT_GT(pid, 0);
    // The child is not reaped yet, so once it has ended it is a zombie, which must count as gone.
    // The wait below then reaps it and still gets its code 3.
    EXPECT_TRUE(xotest::eventually([&] { return !xoIsProcessAlive(pid); }));
    int code = -1;
    ASSERT_TRUE(plWaitProcess(pid, 20000, code));
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(xoIsProcessAlive(pid));
    EXPECT_EQ(capture.count(zym::msg::kProcessCheckFailed), 0);
}

TEST(XoProcessUtils, KillingProcesses) {
    xotest::ReportCapture capture;
    EXPECT_FALSE(xoKillProcess(0));
    EXPECT_FALSE(xoKillProcess(-1));
    EXPECT_TRUE(xoKillProcess(0x7FFFFFF0)) << "a process already gone counts as ended";

    // The quotes keep "exec sleep 60" together as one argument. With exec the shell turns into
    // sleep under the same pid, so the kill ends the sleeper itself and leaves no orphan.
    const int32_t pid = xoSpawnDetached(u"/bin/sh", u"sh -c \"exec sleep 60\"");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(xoIsProcessAlive(pid));
    EXPECT_TRUE(xoKillProcess(pid));
    // The kill only sends the end on its way, so the process may stay visible for a moment.
    EXPECT_TRUE(xotest::eventually([&] { return !xoIsProcessAlive(pid); }));
    EXPECT_EQ(capture.count(zym::msg::kProcessEndFailed), 0);

    // Without a program the command line's first word is searched on PATH.
    const int32_t second = xoSpawnDetached(u"", u"sleep 60");
    ASSERT_GT(second, 0);
    EXPECT_TRUE(xoKillProcess(second));

    EXPECT_EQ(xoSpawnDetached(u"/nonexistent/program", u"program"), 0);
    EXPECT_EQ(xoSpawnDetached(u"", u""), 0);
}
