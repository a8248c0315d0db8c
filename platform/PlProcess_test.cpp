#include "platform/PlProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(PlProcess, SplitCommandLine) {
    using Args = std::vector<std::string>;
    const struct {
        std::string line;
        Args args;
    } cases[] = {
        {"", {}},
        {"  prog  a\tb ", {"prog", "a", "b"}},
        {"sh -c \"sleep 60\"", {"sh", "-c", "sleep 60"}},
        {"a\"b c\"d", {"ab cd"}},
        {"x \"\" y", {"x", "", "y"}},
        {"say \\\"hi\\\"", {"say", "\"hi\""}},
        {"path\\to\\prog", {"path\\to\\prog"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plSplitCommandLine(c.line), c.args) << c.line;
}

TEST(PlProcess, SpawnWaitAndEnvironment) {
    int error = 0;
    int32_t pid = plSpawn("/bin/sh", {"sh", "-c", "test \"$ZYM_SPAWN_TEST\" = yes && exit 7"},
                          {"ZYM_SPAWN_TEST=yes"}, false, error);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(plWaitProcess(pid, 20000, code));
    EXPECT_EQ(code, 7);

    pid = plSpawn("sleep", {"sleep", "60"}, {}, false, error); // found on PATH
    ASSERT_GT(pid, 0);
    EXPECT_EQ(plProbeProcess(pid, error), PlProcessState::alive);
    EXPECT_FALSE(plWaitProcess(pid, 10, code));
    EXPECT_EQ(plKillProcess(pid), 0);
    ASSERT_TRUE(plWaitProcess(pid, 20000, code));
    EXPECT_EQ(code, 128 + 9);
    EXPECT_EQ(plProbeProcess(pid, error), PlProcessState::gone);
    EXPECT_EQ(plKillProcess(pid), 0) << "gone already";

    EXPECT_EQ(plSpawn("/nonexistent/prog", {"prog"}, {}, false, error), 0);
    EXPECT_NE(error, 0);
}
