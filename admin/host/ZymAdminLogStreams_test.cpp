// The built ZymAdmin with a fake server process and scripted administration clients: the
// administration log streams end to end, and the queue messages between the service and
// a process registered on its queue.

#include "admin/root/MavSocketTestSupport_test.h"
#include "platform/PlProcess.h"
#include "platform/PlSignal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kNamespace = "logs" + std::to_string(::getpid());

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The first line of the file that holds every one of the texts, within ms; empty when
// none did.
std::string lineWith(const fs::path& path, const std::vector<std::string>& texts, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        std::istringstream lines(readAll(path));
        std::string line;
        while (std::getline(lines, line)) {
            bool all = true;
            for (const std::string& t : texts)
                all = all && line.find(t) != std::string::npos;
            if (all) return line;
        }
        if (std::chrono::steady_clock::now() > deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The number right after the text in the line; -1 when the text is not there.
long numberAfter(const std::string& line, const std::string& text) {
    const size_t at = line.find(text);
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + text.size(), nullptr, 10);
}

size_t countLines(const fs::path& path, const std::string& text) {
    std::istringstream lines(readAll(path));
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line))
        n += line.find(text) != std::string::npos;
    return n;
}

class ZymAdminLogStreams : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              ("zymadminlogs_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy(ZYM_CONF_SOURCE_DIR, dir / "conf", fs::copy_options::recursive);
        adminPort = mavtest::freeLoopbackPort();
        ipcPort = mavtest::freeLoopbackPort();
        writeAll(dir / "conf" / "zym.ini", "ADMIN_PORT=" + std::to_string(adminPort) +
                                               "\nIPC_PORT=" + std::to_string(ipcPort) + "\n");
        std::string users = readAll(dir / "conf" / "Users.xml");
        const std::string empty = "<Password encrypt=\"true\"></Password>";
        const size_t at = users.find(empty);
        ASSERT_NE(at, std::string::npos);
        users.replace(at, empty.size(), "<Password encrypt=\"true\">cHc=</Password>");
        writeAll(dir / "conf" / "Users.xml", users);
        service =
            spawn(ZYM_ADMIN_PROGRAM, {"-console", "-conf", (dir / "conf" / "Server.xml").string()},
                  "service",
                  {"ZYM_UNIT_DIR=" + (dir / "units").string(), "ZYM_SERVICE_CONTROL=/bin/false",
                   "ZYM_STATE_DIR=" + (dir / "state").string()});
        ASSERT_NE(lineWith(dir / "service.err", {"is running with the configuration"}, 30000), "")
            << readAll(dir / "service.err");
    }
    void TearDown() override {
        if (fakeInput >= 0) ::close(fakeInput);
        for (int32_t pid : children)
            stop(pid);
        if (service) {
            plSignalProcess(service, kPlSigTerm);
            int code = -1;
            if (!plWaitProcess(service, 20000, code)) {
                plKillProcess(service);
                plWaitProcess(service, 5000, code);
            }
            EXPECT_EQ(code, 0) << readAll(dir / "service.err");
        }
        fs::remove_all(dir);
    }
    static void stop(int32_t pid) {
        int code = -1;
        if (plWaitProcess(pid, 0, code)) return;
        plSignalProcess(pid, kPlSigTerm);
        if (!plWaitProcess(pid, 5000, code)) {
            plKillProcess(pid);
            plWaitProcess(pid, 5000, code);
        }
    }

    // program with stdout to NAME.out and stderr to NAME.err (stdin from IN when given).
    int32_t spawn(const std::string& program, const std::vector<std::string>& args,
                  const std::string& name, std::vector<std::string> env = {},
                  const fs::path& input = {}) {
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      input.empty()
                                          ? "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\" </dev/null"
                                          : "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\" <\"$IN\"",
                                      program};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("OUT=" + (dir / (name + ".out")).string());
        env.push_back("ERR=" + (dir / (name + ".err")).string());
        env.push_back("ZYM_SHM_NAMESPACE=" + kNamespace);
        if (!input.empty()) env.push_back("IN=" + input.string());
        int error = 0;
        const int32_t pid = plSpawn("/bin/sh", argv, env, false, error);
        EXPECT_NE(pid, 0) << error;
        return pid;
    }

    // A fake server process of the default virtual host, registered on the queue as a
    // process of role 2, that takes its actions from tell().
    void startServerProcess() {
        const fs::path fifo = dir / "fake.in";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fake = spawn(ZYM_FAKE_SERVER_PROCESS,
                     {"--port", std::to_string(ipcPort), "--scope",
                      "_defaultRoot_:_defaultVHost_:live:room1:", "--role", "2", "--reconnect",
                      "--timeout", "120"},
                     "fake", {}, fifo);
        children.push_back(fake);
        // Opening the writing end waits for the shell to open the reading end.
        fakeInput = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fakeInput, 0);
        ASSERT_NE(lineWith(dir / "fake.out", {"\"ready\":true", "\"connected\":true"}), "")
            << readAll(dir / "fake.out");
    }
    void tell(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(fakeInput, text.data(), text.size()), ssize_t(text.size()));
    }

    // A scripted administrator; its output in NAME.out.
    int32_t administrator(const std::string& name, const std::vector<std::string>& steps) {
        std::vector<std::string> args{
            "--port", std::to_string(adminPort), "--user", "admin", "--password", "pw"};
        for (const std::string& s : steps) {
            args.push_back("--step");
            args.push_back(s);
        }
        const int32_t pid = spawn(ZYM_ADMIN_CLIENT, args, name);
        children.push_back(pid);
        return pid;
    }
    fs::path out(const std::string& name) const { return dir / (name + ".out"); }

    fs::path dir;
    int adminPort = 0;
    int ipcPort = 0;
    int32_t service = 0;
    int32_t fake = 0;
    int fakeInput = -1;
    std::vector<int32_t> children;
};

} // namespace

// Two administrators subscribe to the system and the access stream (the latter for a
// second); the fake process's records reach each under its stream id, until the time
// limit ends the second subscription.
TEST_F(ZymAdminLogStreams, RecordsReachTheSubscribedAdministrators) {
    startServerProcess();
    administrator("system", {"createStream", "play /logs/system", "wait 8000"});
    administrator("access", {"createStream", "play logs/access -1 1500", "wait 8000"});
    for (const char* name : {"system", "access"})
        ASSERT_NE(lineWith(out(name), {"\"cmd\":\"_result\"", "\"txn\":2"}), "")
            << readAll(out(name));
    const long systemId = numberAfter(lineWith(out("system"), {"\"txn\":2"}), "\"args\":[");
    // The plays have no answer: records until one reaches each administrator.
    for (const std::string name : {"system", "access"}) {
        bool arrived = false;
        for (int i = 0; i < 100 && !arrived; ++i) {
            tell("onLog stream=/logs/" + name + " info probe-" + name);
            arrived = !lineWith(out(name), {"probe-" + name}, 100).empty();
        }
        ASSERT_TRUE(arrived) << readAll(out(name));
    }
    tell("onLog stream=/logs/system info disk-almost-full");
    tell("onLog stream=/logs/access info first-visit");
    const std::string system = lineWith(out("system"), {"\"cmd\":\"onLog\"", "disk-almost-full"});
    ASSERT_NE(system, "") << readAll(out("system"));
    EXPECT_EQ(numberAfter(system, "\"stream\":"), systemId) << system;
    EXPECT_NE(system.find("\"type\":20"), std::string::npos) << system;
    EXPECT_NE(lineWith(out("access"), {"\"cmd\":\"onLog\"", "first-visit"}), "")
        << readAll(out("access"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    tell("onLog stream=/logs/access info late-visit");
    tell("onLog stream=/logs/system info second-record");
    EXPECT_NE(lineWith(out("system"), {"second-record"}), "");
    EXPECT_EQ(lineWith(out("access"), {"late-visit"}, 1000), "");
    EXPECT_EQ(readAll(out("system")).find("visit"), std::string::npos);
}

// Queue messages from a registered process: 0 is answered; 410 closes the process's IPC
// session only for a configured virtual host, after which 103 calls it back; malformed
// messages are ignored. The queue's shared objects are the owner's only.
TEST_F(ZymAdminLogStreams, QueueMessagesFromAServerProcess) {
    startServerProcess();
    const std::string to = std::to_string(service);
    tell("post 0 " + to);
    EXPECT_NE(lineWith(out("fake"), {"{\"ipc\":0,", "\"from\":" + to}), "") << readAll(out("fake"));
    tell("post 107 " + to);
    tell("post 200 " + to + " stats _defaultRoot_ ghost bytes_in=1");
    tell("post 200 " + to + " stats _defaultRoot_");
    tell("post 410 " + to + " close _defaultRoot_ ghost a b c " + std::to_string(fake));
    tell("post 410 " + to + " close _defaultRoot_ \"\" a b c " + std::to_string(fake));
    tell("post 410 " + to + " close");
    EXPECT_EQ(lineWith(out("fake"), {"\"event\":\"closed\""}, 1000), "");
    tell("post 410 " + to + " close _defaultRoot_ _defaultVHost_ a b c " + std::to_string(fake));
    EXPECT_NE(lineWith(out("fake"), {"\"event\":\"closed\""}), "") << readAll(out("fake"));
    EXPECT_NE(lineWith(out("fake"), {"{\"ipc\":103,", "\"from\":" + to}), "");
    EXPECT_NE(lineWith(out("fake"), {"\"event\":\"reconnected\""}), "") << readAll(out("fake"));
    // Still answering after all that.
    tell("post 0 " + to);
    EXPECT_TRUE([&] {
        for (int i = 0; i < 250; ++i) {
            if (countLines(out("fake"), "{\"ipc\":0,") >= 2) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }()) << readAll(out("fake"));
    int objects = 0;
    for (const auto& e : fs::directory_iterator("/dev/shm")) {
        if (e.path().filename().string().rfind("zym." + kNamespace + ".", 0) != 0) continue;
        ++objects;
        struct stat s {};
        ASSERT_EQ(::stat(e.path().c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 0777, 0600u) << e.path();
    }
    EXPECT_GT(objects, 0);
}
