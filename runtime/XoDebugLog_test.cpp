/*
 * Writes entries through the real logging function and inspects the folder afterwards. The fixture
 * switches the current folder for each test and restores it, so tests in one process must not run
 * in parallel.
 */
#include "runtime/XoDebugLog.h"

#include "platform/PlThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs each test in a folder of its own, since the log goes to the current folder.
class XoDebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        dir = fs::temp_directory_path() /
              ("zym-debuglog-" + std::to_string(plCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run with the same process id and test name.
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        // Leaves the folder before deleting it, as some platforms refuse to remove the current
        // folder; the error code overload keeps a failed removal from throwing.
        fs::current_path(previous);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path previous;
    fs::path dir;
};

TEST_F(XoDebugLogTest, AppendsOneLinePerCall) {
    {
        // Existing content must survive, which shows that the log is appended to and not
        // truncated.
        std::ofstream earlier("Vantor Media Admin Server.log", std::ios::binary);
        earlier << "kept\n";
    }
    xoWriteDebugLog(XoString(u"first entry"));
    xoWriteDebugLog(XoString(u"caf\u00e9"));

    char pid[16];
    std::snprintf(pid, sizeof pid, "%08u", plCurrentProcessId());
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} >)";
    // The bytes C3 A9 are the UTF-8 form of the accented letter.
    const std::regex expected("kept\n" + std::string(pid) + " " + stamp + " first entry\n" +
                              std::string(pid) + " " + stamp + " caf\xC3\xA9\n");
    const std::string text = slurp(dir / "Vantor Media Admin Server.log");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(XoDebugLogTest, DoesNothingWhenTheFileCannotBeOpened) {
    // A folder with the log's name makes opening it for append fail.
    fs::create_directory(dir / "Vantor Media Admin Server.log");
    xoWriteDebugLog(XoString(u"lost"));
    EXPECT_TRUE(fs::is_directory(dir / "Vantor Media Admin Server.log"));
    EXPECT_TRUE(fs::is_empty(dir / "Vantor Media Admin Server.log"));
}

} // namespace
