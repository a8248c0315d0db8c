#include "config/XoConfigFileLoad.h"

#include "config/XoConfigFileWarnings.h"
#include "config/XoConfigTestSupport_test.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace configtest;

class ConfigFileLoadTest : public FolderTest {
protected:
    ConfigFileLoadTest() : FolderTest("cfload") {}
    void SetUp() override {
        FolderTest::SetUp();
        XoConfigFileWarnings::reset();
    }
    // Loads the file n times; whether every load gave a tree, and the last reason.
    bool loadTimes(const fs::path& file, int n, const XoConfigLoadReport& report,
                   std::string& reason) {
        bool all = true;
        for (int i = 0; i < n; ++i) {
            XoString why;
            all = bool(xoLoadConfigFile(path(file), true, report, &why)) && all;
            reason = utf8(why);
        }
        return all;
    }
};

// A file that is there but does not load is reported with its full path and the reader's
// reason, once per version of the file (counted over both ids); a missing file only when
// the reader says it is an error, and then once until the file appears.
TEST_F(ConfigFileLoadTest, UnusableFilesAreReportedOncePerVersion) {
    const fs::path file = dir / "Users.xml";
    XoConfigLoadReport accounts;
    accounts.category = zym::msgcat::kAdministration;
    accounts.id = zym::msg::kServerAccountsUnusable;
    accounts.missingIsError = true;
    struct Step {
        const char* what;
        const char* text; // null: no file; "/": a folder in its place
        const XoConfigLoadReport report;
        const char* reason; // null: it loads
        int reports;        // reports of the id so far
    };
    const XoConfigLoadReport plain;
    const Step steps[] = {
        {"missing, absent to its reader", nullptr, plain, "no such file", 0},
        {"missing, an error to its reader", nullptr, accounts, "no such file", 1},
        {"a folder in its place", "/", plain, "not a regular file", 2},
        {"malformed", "<Root>\n<User></Root>", plain, "line 2, column 9: mismatched tag", 3},
        {"malformed, another version", "<Root>\n\n<User></Root>", plain,
         "line 3, column 9: mismatched tag", 4},
        {"sound", "<Root><UserList/></Root>", accounts, nullptr, 4},
        {"missing again", nullptr, accounts, "no such file", 5},
        {"malformed, as accounts", "<Root>x<UserList/></Root>", accounts,
         "line 1, column 8: text before a child element", 6},
    };
    xotest::ReportCapture capture;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        fs::remove_all(file);
        if (step.text && std::string(step.text) == "/")
            fs::create_directories(file);
        else if (step.text)
            writeFile(file, step.text);
        std::string reason;
        EXPECT_EQ(loadTimes(file, 3, step.report, reason), step.reason == nullptr);
        EXPECT_EQ(reason, step.reason ? step.reason : "");
        EXPECT_EQ(capture.count(zym::msg::kServerAccountsUnusable) +
                      capture.count(zym::msg::kConfigFileUnreadable),
                  step.reports);
        const std::vector<xotest::Report> all = capture.reports();
        if (step.reason && !all.empty() && step.reports > 0) {
            const xotest::Report& last = all.back();
            EXPECT_EQ(last.type, 3);
            EXPECT_EQ(last.category, step.report.category);
            EXPECT_EQ(last.id, step.report.id);
            EXPECT_EQ(last.args, (std::vector<std::string>{file.string(), step.reason}));
        }
    }
}

} // namespace
