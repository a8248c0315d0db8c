/*
 * Checks the registry through its public functions and, where the stored form matters, through the
 * raw bytes and modes of its file. The fixture gives each test an empty folder of its own and
 * points the process-wide state setting at it, then clears the setting again so that later tests
 * do not inherit it. The lock test adds a second thread and descriptors of its own on the lock
 * file.
 */
#include "platform/PlRegistry.h"

#include "platform/PlFile.h"
#include "platform/PlUniqueFd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

class PlRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep test programs that run at the same time out of each
        // other's folder.
        dir = fs::temp_directory_path() /
              ("zym-reg-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        plSetStateDirectory((dir / "state").string());
    }
    void TearDown() override {
        plSetStateDirectory("");
        fs::remove_all(dir);
    }
    // The raw bytes of the registry file, empty when there is none.
    std::string file() const {
        std::ifstream in(dir / "state" / "registry", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir;
};

TEST_F(PlRegistryTest, ValuesAreStoredReplacedAndFoundIgnoringCase) {
    std::string data;
    uint32_t type = 0;
    EXPECT_FALSE(plRegistryRead("Software\\A\\svc", "Conf", data, type));
    ASSERT_TRUE(plRegistryWrite("Software\\A\\svc", "Conf", kPlRegExpandSz, "/etc/x.xml"));
    ASSERT_TRUE(plRegistryRead("software\\a\\SVC", "conf", data, type));
    EXPECT_EQ(data, "/etc/x.xml");
    EXPECT_EQ(type, kPlRegExpandSz);
    ASSERT_TRUE(plRegistryWrite("Software\\A\\svc", "CONF", kPlRegSz, "/y"));
    ASSERT_TRUE(plRegistryRead("Software\\A\\svc", "Conf", data, type));
    EXPECT_EQ(data, "/y");
    EXPECT_EQ(type, kPlRegSz);
    // One line proves that the second write replaced the first. The name keeps its first spelling
    // although CONF was written last, and each backslash of the key is doubled.
    EXPECT_EQ(file(), "Software\\\\A\\\\svc\tConf\t1\t/y\n");

    struct stat s {};
    ASSERT_EQ(::stat((dir / "state" / "registry").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "state").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u);
}

TEST_F(PlRegistryTest, SpecialCharactersSurviveTheFile) {
    // Holds each of the four characters that need an escape, and serves as part of the key, as
    // name and as data.
    const std::string odd = "a\tb\nc\rd\\e";
    ASSERT_TRUE(plRegistryWrite("K\\" + odd, odd, kPlRegSz, odd));
    std::string data;
    uint32_t type = 0;
    ASSERT_TRUE(plRegistryRead("K\\" + odd, odd, data, type));
    EXPECT_EQ(data, odd);
    EXPECT_EQ(file().find('\r'), std::string::npos);
}

TEST_F(PlRegistryTest, DeletingAKeyTakesItsValuesAndKeysBelowOnly) {
    ASSERT_TRUE(plRegistryWrite("R\\svc", "Conf", kPlRegSz, "1"));
    ASSERT_TRUE(plRegistryWrite("R\\svc\\sub", "X", kPlRegSz, "2"));
    // Shares the text R\svc with the deleted key but is a sibling, so it must survive.
    ASSERT_TRUE(plRegistryWrite("R\\svc2", "Conf", kPlRegSz, "3"));
    EXPECT_TRUE(plRegistryDeleteKey("r\\SVC"));
    EXPECT_FALSE(plRegistryDeleteKey("R\\svc"));
    std::string data;
    uint32_t type = 0;
    EXPECT_FALSE(plRegistryRead("R\\svc", "Conf", data, type));
    EXPECT_FALSE(plRegistryRead("R\\svc\\sub", "X", data, type));
    ASSERT_TRUE(plRegistryRead("R\\svc2", "Conf", data, type));
    EXPECT_EQ(data, "3");
}

TEST_F(PlRegistryTest, MalformedLinesAreSkippedAndOversizedFilesRefused) {
    fs::create_directories(dir / "state");
    {
        std::ofstream out(dir / "state" / "registry", std::ios::binary);
        // The first four lines each fail for another reason: no tabs, type 9, the unknown escape
        // \x and an empty key. Two of them name K and N, so the answer "good" shows that they were
        // skipped and not just overruled.
        out << "no tabs\nK\tN\t9\tbad type\nK\tN\t1\tbad \\x escape\n\tN\t1\tno key\n"
               "K\tN\t2\tgood\nK\tM\t1\ttrailing";
    }
    std::string data;
    uint32_t type = 0;
    ASSERT_TRUE(plRegistryRead("K", "N", data, type));
    EXPECT_EQ(data, "good");
    ASSERT_TRUE(plRegistryRead("K", "M", data, type));
    EXPECT_EQ(data, "trailing");

    // The file grows to one byte over the bound. The write is refused too, because it has to read
    // the old entries first.
    fs::resize_file(dir / "state" / "registry", kPlRegistryMaxFile + 1);
    EXPECT_FALSE(plRegistryRead("K", "N", data, type));
    EXPECT_FALSE(plRegistryWrite("K", "N", kPlRegSz, "x"));
}

// A lock that another process holds on the folder's lock file keeps a writer waiting; a
// shared one lets readers through.
TEST_F(PlRegistryTest, ReadersAndWritersWaitForTheFolderLock) {
    ASSERT_TRUE(plRegistryWrite("K", "N", kPlRegSz, "before"));
    const std::string lockPath = (dir / "state" / "registry.lock").string();
    // A flock belongs to the opened file, not to the process, so this separate descriptor
    // conflicts with those of the registry just as another process would.
    PlUniqueFd other(plOpen(lockPath.c_str(), kPlOpenReadWrite, 0));
    ASSERT_TRUE(other.isOpen());

    ASSERT_EQ(plLockFile(other.get(), PlFileLock::shared), 0);
    std::string data;
    uint32_t type = 0;
    ASSERT_TRUE(plRegistryRead("K", "N", data, type));
    std::atomic<bool> written{false};
    std::thread writer([&] { written = plRegistryWrite("K", "N", kPlRegSz, "after"); });
    // Gives the writer time to reach the lock, where it must wait for the shared one held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written);
    PlUniqueFd probe(plOpen(lockPath.c_str(), kPlOpenReadWrite, 0));
    EXPECT_EQ(plTryLockFile(probe.get(), PlFileLock::exclusive), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Closing the descriptor drops its lock and lets the writer go on.
    other.reset();
    writer.join();
    EXPECT_TRUE(written);
    ASSERT_TRUE(plRegistryRead("K", "N", data, type));
    EXPECT_EQ(data, "after");
    // Succeeds only if the writer and the reader gave up their locks on return.
    EXPECT_EQ(plTryLockFile(probe.get(), PlFileLock::exclusive), 0);
}

} // namespace
