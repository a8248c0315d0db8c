#pragma once
// Helpers shared by the configuration tests: texts, whole files, and a fixture with a fresh
// folder of its own and an empty symbol table.

#include "config/XoConfigBuffer.h"
#include "config/XoConfigSymbols.h"
#include "core/XoString.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace configtest {

namespace fs = std::filesystem;

inline std::string utf8(const XoString& s) {
    return xoConfigToUtf8(s);
}

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline XoString path(const fs::path& p) {
    return XoString(p.string().c_str());
}

// Each test gets the folder zym-<prefix>-<pid>-<test name> under the temporary folder,
// removed again afterwards, and starts and ends with no symbols set.
class FolderTest : public ::testing::Test {
protected:
    explicit FolderTest(const char* prefix) : prefix(prefix) {}
    void SetUp() override {
        XoConfigSymbols::clear();
        dir = fs::temp_directory_path() /
              (std::string("zym-") + prefix + "-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
        XoConfigSymbols::clear();
    }
    const char* prefix;
    fs::path dir;
};

} // namespace configtest
