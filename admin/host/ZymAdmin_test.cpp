// The built ZymAdmin program, started on a temporary copy of the sample configuration.

#include "admin/root/MavSocketTestSupport_test.h"
#include "config/XoServerConfig.h"
#include "core/XoMessageIds.h"
#include "platform/PlProcess.h"
#include "platform/PlRegistry.h"
#include "platform/PlSignal.h"
#include "runtime/DiagnosticMessage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool connects(int port) {
    const int s = mavtest::connectLoopbackPort(port);
    if (s >= 0) ::close(s);
    return s >= 0;
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

} // namespace

namespace {

const std::string kProgram = ZYM_ADMIN_PROGRAM;

// Shared-memory objects of this test program and of the services it starts, apart from
// any other run on the machine.
const std::string kShmNamespace = [] {
    std::string ns = "host" + std::to_string(::getpid());
    ::setenv("ZYM_SHM_NAMESPACE", ns.c_str(), 1);
    return ns;
}();

// The local addresses (hex, as the kernel lists them) of the TCP sockets listening on port.
std::vector<std::string> listeningAddresses(int port) {
    std::vector<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                out.push_back(local.substr(0, colon));
        }
    }
    return out;
}

// The shared-memory objects of this program's namespace.
std::vector<std::string> sharedObjects() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec))
        if (e.path().filename().string().rfind("zym." + kShmNamespace + ".", 0) == 0)
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string conf(const fs::path& dir) {
    return (dir / "conf" / "Server.xml").string();
}

// A scratch folder per test with a copy of conf/.
class ZymAdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              ("zymadmin_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "units");
        fs::copy(ZYM_CONF_SOURCE_DIR, dir / "conf", fs::copy_options::recursive);
        environment = {"ZYM_UNIT_DIR=" + (dir / "units").string(),
                       "ZYM_SERVICE_CONTROL=" + (dir / "control.sh").string(),
                       "ZYM_STATE_DIR=" + (dir / "state").string(),
                       "ZYM_SHM_NAMESPACE=" + kShmNamespace};
        adminPort = mavtest::freeLoopbackPort();
        ipcPort = mavtest::freeLoopbackPort();
        writeFile(dir / "conf" / "zym.ini", "ADMIN_PORT=" + std::to_string(adminPort) +
                                                "\nIPC_PORT=" + std::to_string(ipcPort) + "\n");
    }
    // Replaces the first occurrence of from in the copied Server.xml.
    void editServerXml(const std::string& from, const std::string& to) {
        std::string text = readFile(dir / "conf" / "Server.xml");
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        writeFile(dir / "conf" / "Server.xml", text);
    }
    int32_t startRunning() {
        const int32_t pid = start({"-console", "-conf", conf(dir)});
        EXPECT_TRUE(waitForText([&] { return err(); }, "is running with the configuration"))
            << err();
        return pid;
    }
    void stop(int32_t pid) {
        ASSERT_TRUE(plSignalProcess(pid, kPlSigInt));
        int code = -1;
        ASSERT_TRUE(plWaitProcess(pid, 20000, code));
        EXPECT_EQ(code, 0);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Starts the program with stdout and stderr into files; the pid.
    int32_t start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"",
                                      kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = environment;
        env.push_back("OUT=" + (dir / "out").string());
        env.push_back("ERR=" + (dir / "err").string());
        fs::remove(dir / "out");
        fs::remove(dir / "err");
        int error = 0;
        const int32_t pid = plSpawn("/bin/sh", argv, env, false, error);
        EXPECT_NE(pid, 0) << error;
        return pid;
    }
    // Runs the program to its end; the exit code (-1 when it did not end in 20 s).
    int run(const std::vector<std::string>& args) {
        const int32_t pid = start(args);
        int code = -1;
        if (!plWaitProcess(pid, 20000, code)) {
            plKillProcess(pid);
            plWaitProcess(pid, 5000, code);
            return -1;
        }
        return code;
    }
    std::string out() { return readFile(dir / "out"); }
    std::string err() { return readFile(dir / "err"); }
    bool waitForText(const std::function<std::string()>& read, const std::string& text) {
        for (int i = 0; i < 300; ++i) {
            if (read().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The service-control stand-in: logs its arguments; "is-active" answers from the
    // file "active", "stop" takes 1.5 s and removes it.
    void writeControl() {
        writeFile(dir / "control.sh", "#!/bin/sh\n"
                                      "d=$(dirname \"$0\")\n"
                                      "echo \"$@\" >> \"$d/control.log\"\n"
                                      "case \"$1\" in\n"
                                      "  is-active) [ -e \"$d/active\" ] && exit 0; exit 3 ;;\n"
                                      "  stop) sleep 1.5; rm -f \"$d/active\" ;;\n"
                                      "esac\n"
                                      "exit 0\n");
        fs::permissions(dir / "control.sh", fs::perms::owner_all);
    }

    fs::path dir;
    std::vector<std::string> environment;
    int adminPort = 0;
    int ipcPort = 0;
};

} // namespace

// Console mode: banner, "Console mode." and the host line; a stop signal ends the run
// with exit code 0 within a few seconds (a sanitized build on a busy machine is slow).
TEST_F(ZymAdminTest, ConsoleRunStopsOnSignals) {
    for (int signal : {kPlSigInt, kPlSigTerm, kPlSigQuit}) {
        const int32_t pid = start({"-console", "-conf", conf(dir)});
        ASSERT_TRUE(waitForText([&] { return err(); }, "is running with the configuration"))
            << err();
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(plSignalProcess(pid, signal));
        int code = -1;
        ASSERT_TRUE(plWaitProcess(pid, 10000, code)) << signal;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
        EXPECT_EQ(code, 0) << signal;
        const std::string o = out();
        EXPECT_NE(o.find("Console mode : Vantor Media Administration Server.\n"),
                  std::string::npos);
        EXPECT_NE(o.find("Oradel Vantor Media Server (Admin) [3.5.2.r654]\nConsole mode.\n"),
                  std::string::npos)
            << o;
        EXPECT_NE(err().find("Host: "), std::string::npos);
        // Ctrl-C and Ctrl-Break print the console's stop line; SIGTERM stops silently.
        EXPECT_EQ(o.find("Stopping Vantor Media Administration Server.\n") != std::string::npos,
                  signal != kPlSigTerm)
            << o;
    }
}

// Without a configuration the run fails with exit code 100 and reports 0xc0000462, in the
// console and as the service alike.
TEST_F(ZymAdminTest, MissingConfigurationExits100) {
    const std::string failed =
        ErrorMessage(zym::msgcat::kServiceHost, zym::msg::kRunFailed, XoString())
            .getText()
            .toUtf8()
            .c_str();
    ASSERT_FALSE(failed.empty());
    const std::string missing = (dir / "nothing" / "Server.xml").string();
    EXPECT_EQ(run({"-console", "-conf", missing}), 100);
    EXPECT_NE(err().find(failed), std::string::npos) << err();
    EXPECT_EQ(run({"-conf", missing}), 100);
}

// A configuration file that cannot be read is named with its full path and the reader's
// reason: a malformed Server.xml ends the run (exit code 100), a malformed Logger.xml and a
// missing Users.xml are reported at start-up and the service runs on.
TEST_F(ZymAdminTest, ConfigurationErrorsNameTheFileAndTheReason) {
    auto text = [](uint32_t category, uint32_t id, const std::string& a, const std::string& b) {
        return std::string(ErrorMessage(category, id, XoString(a.c_str()), XoString(b.c_str()))
                               .getText()
                               .toUtf8()
                               .c_str());
    };
    const std::string server = readFile(dir / "conf" / "Server.xml");
    editServerXml("<Server>", "<Server>\n<Broken>");
    EXPECT_EQ(run({"-console", "-conf", conf(dir)}), 100);
    const std::string unreadable =
        text(zym::msgcat::kConfiguration, zym::msg::kConfigFileUnreadable, conf(dir), "line ");
    EXPECT_NE(err().find(unreadable.substr(0, unreadable.find("line ") + 5)), std::string::npos)
        << err();
    EXPECT_NE(err().find("mismatched tag"), std::string::npos) << err();
    writeFile(dir / "conf" / "Server.xml", server);

    const fs::path logger = dir / "conf" / "Logger.xml";
    writeFile(logger, "<Logger>\n  x<Diagnostic/>\n</Logger>\n");
    fs::remove(dir / "conf" / "Users.xml");
    const int32_t pid = startRunning();
    EXPECT_NE(err().find(text(zym::msgcat::kConfiguration, zym::msg::kConfigFileUnreadable,
                              logger.string(), "line 2, column 4: text before a child element")),
              std::string::npos)
        << err();
    EXPECT_NE(err().find(text(zym::msgcat::kAdministration, zym::msg::kServerAccountsUnusable,
                              (dir / "conf" / "Users.xml").string(), "no such file")),
              std::string::npos)
        << err();
    stop(pid);
}

// As the service it runs in the foreground until SIGTERM and exits with the run's result.
TEST_F(ZymAdminTest, ServiceModeStopsOnTerm) {
    const int32_t pid = start({"-conf", conf(dir)});
    ASSERT_TRUE(waitForText([&] { return out(); }, "This may take several seconds."));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(plSignalProcess(pid, kPlSigTerm));
    int code = -1;
    // The signal may land while start-up still runs (slow in sanitized builds on a busy
    // machine); start-up then finishes and the stop follows.
    ASSERT_TRUE(plWaitProcess(pid, 20000, code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out().rfind("ZymAdmin -console  to run as a console application\n"
                          "\nStartServiceCtrlDispatcher being called.\n"
                          "This may take several seconds.  Please wait.\n",
                          0),
              0u)
        << out();
}

TEST_F(ZymAdminTest, UsageTexts) {
    const std::string general =
        "Vantor Media Administration Server\n\n"
        "ZymAdmin [-install] | [-remove] | [-console] | [-help]\n"
        "-install   Registers service with Service Control Manager.\n"
        "-remove    Unregisters service from Service Control Manager.\n"
        "-console   Run the application in console mode.\n"
        "-help      Display this message. Try -help <cmd name> for command details.\n";
    const std::string install = "-install   Registers service with Service Control Manager.\n\n"
                                "ZymAdmin -install\n\n";
    const std::string remove = "-remove    Unregisters service from Service Control Manager.\n\n"
                               "ZymAdmin -remove\n\n";
    const std::string console = "-console   Run the application in console mode.\n\n"
                                "ZymAdmin -console\n\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-help"}, general},
        {{"/help"}, general},
        {{"-?"}, general},
        {{"/?", "nothing"}, general},
        {{"-help", "install"}, install},
        {{"-help", "INSTALL"}, install},
        {{"-help", "remove"}, remove},
        {{"-help", "Console"}, console},
        {{"-conf"}, general},
        {{"-HELP", "-help"}, general},
    };
    for (const auto& [args, expected] : cases) {
        EXPECT_EQ(run(args), 0) << args[0];
        EXPECT_EQ(out(), expected) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
}

// -install writes the unit and runs the service-control command; -remove stops the
// unit, deletes it and the configuration record.
TEST_F(ZymAdminTest, InstallAndRemoveTheUnit) {
    writeControl();
    const fs::path unit = dir / "units" / "t.service";
    const std::string programDir = fs::path(kProgram).parent_path().string();

    // A relative path is taken from the program's folder; no file is there yet, so the
    // unit is written with a warning naming the path.
    EXPECT_EQ(run({"-install", "t", "rel/x.xml"}), 0);
    EXPECT_EQ(out(), "Executable path : \"" + kProgram +
                         "\".\nVantor Media Administration Server installed.\n"
                         "Warning: there is no configuration file at " +
                         programDir +
                         "/rel/x.xml; the service will not start until there is one.\n");
    EXPECT_EQ(readFile(unit), "[Unit]\n"
                              "Description=Administrative service for Oradel Vantor Media Server\n"
                              "\n"
                              "[Service]\n"
                              "Type=notify\n"
                              "ExecStart=\"" +
                                  kProgram + "\" -conf \"" + programDir +
                                  "/rel/x.xml\"\n"
                                  "\n"
                                  "[Install]\n"
                                  "WantedBy=multi-user.target\n");
    EXPECT_EQ(readFile(dir / "control.log"), "daemon-reload\nenable t\n");

    // A unit of that name exists already.
    EXPECT_EQ(run({"-install", "t"}), 1);
    EXPECT_EQ(out().rfind("CreateService failed - ", 0), 0u) << out();

    // The configuration record of the service goes with it.
    plSetStateDirectory((dir / "state").string());
    ASSERT_TRUE(writeRegistryConfig(XoString(u"t"), XoString(u"/x/Server.xml")));
    writeFile(dir / "active", "");
    fs::remove(dir / "control.log");
    EXPECT_EQ(run({"-remove", "t"}), 0);
    // "Stopping t." and a dot for each further second of the stop.
    const std::string removed = out();
    const std::string head = "Stopping t.";
    const std::string tail = "\nt stopped.\nt removed.\n";
    ASSERT_GE(removed.size(), head.size() + tail.size()) << removed;
    EXPECT_EQ(removed.substr(0, head.size()), head) << removed;
    EXPECT_EQ(removed.substr(removed.size() - tail.size()), tail) << removed;
    EXPECT_EQ(removed.substr(head.size(), removed.size() - head.size() - tail.size())
                  .find_first_not_of('.'),
              std::string::npos)
        << removed;
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(readFile(dir / "control.log"),
              "is-active --quiet t\nstop t\nis-active --quiet t\ndisable t\ndaemon-reload\n");
    char16_t buffer[64];
    uint32_t size = sizeof(buffer);
    EXPECT_FALSE(readRegistryConfig(XoString(u"t"), buffer, size));
    plSetStateDirectory("");

    EXPECT_EQ(run({"-remove", "t"}), 1);
    EXPECT_EQ(out().rfind("OpenService failed - ", 0), 0u) << out();
}

TEST_F(ZymAdminTest, InstallWithoutUnitFolderOrWithABadName) {
    writeControl();
    environment[0] = "ZYM_UNIT_DIR=" + (dir / "missing").string();
    EXPECT_EQ(run({"-install", "t"}), 1);
    EXPECT_EQ(out().rfind("OpenSCManager failed - ", 0), 0u) << out();
    EXPECT_EQ(run({"-remove"}), 1);
    EXPECT_EQ(out().rfind("OpenSCManager failed - ", 0), 0u) << out();
    environment[0] = "ZYM_UNIT_DIR=" + (dir / "units").string();
    EXPECT_EQ(run({"-install", "../t"}), 1);
    EXPECT_EQ(out().rfind("CreateService failed - ", 0), 0u) << out();
    EXPECT_TRUE(fs::is_empty(dir / "units"));
    EXPECT_FALSE(fs::exists(dir / "control.log"));
}

// -install and -remove exit 1 when the service manager's step fails, and 0 with an
// existing configuration file (no warning then); a unit that will not stop is left
// removed but the removal fails.
TEST_F(ZymAdminTest, InstallAndRemoveExitCodesFollowTheServiceManager) {
    writeControl();
    const fs::path unit = dir / "units" / "t.service";
    // The service manager refuses to enable the unit: no unit is left behind.
    writeFile(dir / "control.sh", "#!/bin/sh\n"
                                  "echo \"$@\" >> \"$(dirname \"$0\")/control.log\"\n"
                                  "[ \"$1\" = enable ] && exit 4\n"
                                  "exit 0\n");
    EXPECT_EQ(run({"-install", "t", conf(dir)}), 1);
    EXPECT_EQ(out(), "CreateService failed - " + (dir / "control.sh").string() +
                         " enable t exited with 4\n");
    EXPECT_FALSE(fs::exists(unit));
    // A service-control program that cannot be run at all.
    environment[1] = "ZYM_SERVICE_CONTROL=" + (dir / "no-such-program").string();
    EXPECT_EQ(run({"-install", "t", conf(dir)}), 1);
    EXPECT_EQ(out().rfind("CreateService failed - ", 0), 0u) << out();
    EXPECT_FALSE(fs::exists(unit));

    environment[1] = "ZYM_SERVICE_CONTROL=" + (dir / "control.sh").string();
    writeControl();
    EXPECT_EQ(run({"-install", "t", conf(dir)}), 0);
    EXPECT_EQ(out(), "Executable path : \"" + kProgram +
                         "\".\nVantor Media Administration Server installed.\n");
    EXPECT_NE(readFile(unit).find("\" -conf \"" + conf(dir) + "\"\n"), std::string::npos);
    // A second unit on the same command line that fails makes the whole run fail.
    EXPECT_EQ(run({"-remove", "t", "-remove", "u"}), 1);
    EXPECT_NE(out().find("t removed.\nOpenService failed - "), std::string::npos) << out();

    // "stop" leaves the unit active.
    EXPECT_EQ(run({"-install", "t", conf(dir)}), 0);
    writeFile(dir / "control.sh", "#!/bin/sh\n"
                                  "[ \"$1\" = is-active ] && exit 0\n"
                                  "exit 0\n");
    EXPECT_EQ(run({"-remove", "t"}), 1);
    EXPECT_NE(out().find("\nt failed to stop.\nt removed.\n"), std::string::npos) << out();
    EXPECT_FALSE(fs::exists(unit));
}

// The service manager hears "ready" only after start-up succeeded, and a failed start never
// reports ready (the notification socket is a listener of the test's own).
TEST_F(ZymAdminTest, ServiceReportsReadyOnlyAfterStartUp) {
    const fs::path socketPath = dir / "notify";
    const fs::path log = dir / "notify.log";
    writeFile(dir / "listen.py", "import socket, sys\n"
                                 "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                 "s.bind(sys.argv[1])\n"
                                 "open(sys.argv[2] + '.ready', 'w').close()\n"
                                 "while True:\n"
                                 "    data = s.recv(4096)\n"
                                 "    with open(sys.argv[2], 'a') as f:\n"
                                 "        f.write(data.decode() + '\\n--\\n')\n");
    int error = 0;
    const int32_t listener = plSpawn(
        "python3", {"python3", (dir / "listen.py").string(), socketPath.string(), log.string()}, {},
        false, error);
    ASSERT_NE(listener, 0);
    ASSERT_TRUE(waitForText([&] { return fs::exists(log.string() + ".ready") ? "y" : ""; }, "y"));
    environment.push_back("NOTIFY_SOCKET=" + socketPath.string());

    const int32_t pid = start({"-conf", conf(dir)});
    ASSERT_TRUE(waitForText([&] { return readFile(log); }, "READY=1"));
    const std::string before = readFile(log);
    EXPECT_LT(before.find("STATUS=Starting"), before.find("READY=1")) << before;
    ASSERT_TRUE(plSignalProcess(pid, kPlSigTerm));
    int code = -1;
    ASSERT_TRUE(plWaitProcess(pid, 3000, code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(waitForText([&] { return readFile(log); }, "STOPPING=1"));

    fs::remove(log);
    EXPECT_EQ(run({"-conf", (dir / "nothing" / "Server.xml").string()}), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string failed = readFile(log);
    EXPECT_NE(failed.find("STATUS=Starting"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("READY=1"), std::string::npos) << failed;

    plKillProcess(listener);
    plWaitProcess(listener, 5000, code);
}

// The diagnostic log: the service's messages reach admin.00.log in the folder that
// Logger.xml names, with the W3C header, and a stop writes what was still queued.
TEST_F(ZymAdminTest, MessagesReachTheDiagnosticLog) {
    const fs::path logs = dir / "logs";
    std::string logger = readFile(dir / "conf" / "Logger.xml");
    // Terminator names are read in any case.
    editServerXml("<TerminatingCharacters>CRLF<", "<TerminatingCharacters>crlf<");
    const std::string relative = "<Directory>logs</Directory>";
    const size_t at = logger.find(relative);
    ASSERT_NE(at, std::string::npos);
    logger.replace(at, relative.size(), "<Directory>" + logs.string() + "</Directory>");
    writeFile(dir / "conf" / "Logger.xml", logger);

    const int32_t pid = start({"-console", "-conf", conf(dir)});
    ASSERT_TRUE(waitForText([&] { return err(); }, "is running with the configuration")) << err();
    ASSERT_TRUE(plSignalProcess(pid, kPlSigInt));
    int code = -1;
    ASSERT_TRUE(plWaitProcess(pid, 3000, code));
    EXPECT_EQ(code, 0);
    const std::string log = readFile(logs / "admin.00.log");
    EXPECT_EQ(log.rfind("#Version: 1.0\r\n", 0), 0u) << log;
    EXPECT_NE(log.find("is running with the configuration"), std::string::npos) << log;
    EXPECT_NE(log.find(conf(dir)), std::string::npos) << log;
}

// The administration and IPC listeners open on the configured ports; the IPC listener
// takes loopback when its setting names no address.
TEST_F(ZymAdminTest, ListensOnTheAdministrationAndIpcPorts) {
    editServerXml("<IpcHostPort>127.0.0.1:${IPC_PORT}", "<IpcHostPort>:${IPC_PORT}");
    const int second = mavtest::freeLoopbackPort(), third = mavtest::freeLoopbackPort();
    editServerXml("<HostPort secure=\"false\">127.0.0.1:${ADMIN_PORT}</HostPort>",
                  "<HostPort secure=\"false\">127.0.0.1:${ADMIN_PORT}, " + std::to_string(second) +
                      ",x,0</HostPort><HostPort>127.0.0.1:" + std::to_string(third) +
                      "</HostPort>");
    const int32_t pid = startRunning();
    for (int port : {adminPort, second, third, ipcPort})
        EXPECT_TRUE(connects(port)) << port;
    EXPECT_EQ(std::vector<std::string>{"0100007F"}, listeningAddresses(ipcPort));
    stop(pid);
    // The numbers are reserved for this test: a listener left on one is the service's.
    for (int port : {adminPort, second, third, ipcPort})
        EXPECT_TRUE(listeningAddresses(port).empty()) << port;
}

// When the configured administration listeners open none, the service reports it and ends
// at once with exit code 100; it never falls back to the default port on every interface.
TEST_F(ZymAdminTest, NoAdministrationListenerEndsTheProcess) {
    editServerXml("127.0.0.1:${ADMIN_PORT}", "127.0.0.1:0,none");
    const std::string text =
        ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kNoAdminListener, XoString(u"admin"))
            .getText()
            .toUtf8()
            .c_str();
    EXPECT_EQ(run({"-console", "-conf", conf(dir)}), 100);
    EXPECT_NE(err().find(text), std::string::npos) << err();
}

// Start-up calls the server processes (role 2) in with message 103; a change of
// Server.xml sends 111 to every registered process.
TEST_F(ZymAdminTest, QueueMessagesAtStartAndOnConfigurationChange) {
    editServerXml("<PollInterval>5</PollInterval>", "<PollInterval>1</PollInterval>");
    // Two registered processes of the queue, as server processes of roles 2 and 1.
    std::vector<int32_t> members;
    for (int role : {2, 1}) {
        const std::string out = (dir / ("member" + std::to_string(role))).string();
        int error = 0;
        members.push_back(plSpawn(
            "/bin/sh",
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>&1", ZYM_FAKE_SERVER_PROCESS,
             "--no-connect", "--no-stdin", "--role", std::to_string(role), "--timeout", "60"},
            {"OUT=" + out, "ZYM_SHM_NAMESPACE=" + kShmNamespace}, false, error));
        ASSERT_NE(members.back(), 0) << error;
        ASSERT_TRUE(waitForText([&] { return readFile(out); }, "ready")) << readFile(out);
    }
    auto received = [&](int role, int type) {
        return readFile(dir / ("member" + std::to_string(role)))
                   .find("{\"ipc\":" + std::to_string(type) + ",") != std::string::npos;
    };
    const int32_t pid = startRunning();
    EXPECT_TRUE(eventually([&] { return received(2, 103); }));
    // A newer modification time, as an editor's save gives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    editServerXml("<RetryNumber>0</RetryNumber>", "<RetryNumber>0</RetryNumber> ");
    EXPECT_TRUE(eventually([&] { return received(1, 111) && received(2, 111); }));
    EXPECT_FALSE(received(1, 103));
    stop(pid);
    for (int32_t member : members) {
        plSignalProcess(member, kPlSigTerm);
        int code = -1;
        EXPECT_TRUE(plWaitProcess(member, 5000, code));
    }
}

// A stopped service leaves no shared-memory object of its own behind.
TEST_F(ZymAdminTest, StopLeavesNoSharedMemory) {
    const std::vector<std::string> before = sharedObjects();
    const int32_t pid = startRunning();
    EXPECT_NE(before, sharedObjects());
    stop(pid);
    EXPECT_EQ(before, sharedObjects());
}

// Server processes connect back over the IPC port: a process of this machine that names
// itself is accepted and, when its connection ends while it is still registered in the
// queue, is asked to connect again (message 103); a process that claims another live
// process's id is refused.
TEST_F(ZymAdminTest, ServerProcessesConnectToTheIpcPort) {
    const int32_t pid = startRunning();
    const fs::path in = dir / "fake.in", out = dir / "fake.out", foreign = dir / "foreign.out";
    ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
    int error = 0;
    const int32_t fake =
        plSpawn("/bin/sh",
                {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$IN\" >\"$OUT\" 2>&1",
                 ZYM_FAKE_SERVER_PROCESS, "--port", std::to_string(ipcPort), "--scope",
                 "_defaultRoot_:_defaultVHost_:live:room1:", "--role", "2", "--reconnect",
                 "--timeout", "60"},
                {"IN=" + in.string(), "OUT=" + out.string(), "ZYM_SHM_NAMESPACE=" + kShmNamespace},
                false, error);
    ASSERT_NE(fake, 0) << error;
    // Opening the writing end waits for the shell to open the reading end.
    const int writer = ::open(in.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(waitForText([&] { return readFile(out); }, "\"event\":\"connected\""))
        << readFile(out);

    // Process 1 is alive, but it is not the process at the other end of the connection.
    const int32_t other = plSpawn("/bin/sh",
                                  {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>&1",
                                   ZYM_FAKE_SERVER_PROCESS, "--port", std::to_string(ipcPort),
                                   "--scope", "_defaultRoot_:_defaultVHost_:live:room2:", "--pid",
                                   "1", "--no-stdin", "--timeout", "20"},
                                  {"OUT=" + foreign.string()}, false, error);
    ASSERT_NE(other, 0) << error;
    int code = -1;
    EXPECT_TRUE(plWaitProcess(other, 20000, code));
    EXPECT_EQ(code, 1) << readFile(foreign);
    EXPECT_NE(readFile(foreign).find("connect-failed"), std::string::npos) << readFile(foreign);

    // The connection ends while the process lives on: the service calls it back.
    const std::string line = "disconnect\n";
    EXPECT_EQ(::write(writer, line.data(), line.size()), ssize_t(line.size()));
    EXPECT_TRUE(waitForText([&] { return readFile(out); }, "reconnected")) << readFile(out);
    ::close(writer);
    EXPECT_TRUE(plWaitProcess(fake, 10000, code));
    stop(pid);
}
