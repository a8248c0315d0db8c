// The RTMP administration port of the built ZymAdmin program: logins, locally answered
// commands and the service control, with a client over loopback.

#include "admin/root/MavSocketTestSupport_test.h"
#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "net/XoChunkInStream.h"
#include "net/XoRtmpTestSupport_test.h"
#include "platform/PlProcess.h"
#include "platform/PlSignal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A blocking RTMP client: plain handshake, AMF0 calls, replies through an input stream.
class Client {
public:
    // A failed connect leaves fd at -1 and reports nothing here; handshake then returns false, so
    // a caller has to check that first.
    explicit Client(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    bool handshake() {
        // C0 and C1 go out in one piece: 1 version byte plus 1536 bytes make 1537.
        rtmptest::Bytes c0c1(1537, 0);
        c0c1[0] = 3;
        // Indexes 1 to 8 hold C1's time and zero fields and stay 0, so the filler starts at 9. The
        // cast keeps the low byte: i = 9 gives 286, stored as 30.
        for (size_t i = 9; i < c0c1.size(); ++i)
            c0c1[i] = static_cast<uint8_t>(i * 31 + 7);
        if (fd < 0 || !sendAll(c0c1)) return false;
        // S0, S1 and S2 together: 1 + 1536 + 1536 = 3073 bytes, which may arrive in several
        // pieces.
        rtmptest::Bytes s(3073);
        size_t got = 0;
        while (got < s.size()) {
            pollfd p{fd, POLLIN, 0};
            // The 10 seconds bound each wait for more bytes, not the handshake as a whole.
            if (::poll(&p, 1, 10000) <= 0) return false;
            ssize_t r = ::recv(fd, s.data() + got, s.size() - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        // The input stream is given the handshake bytes too, so it sees the connection from its
        // first byte.
        feed(s.data(), s.size());
        // C2 echoes S1, which is bytes 1 to 1536 of the answer; the version byte S0 at index 0 is
        // left out.
        return sendAll(rtmptest::Bytes(s.begin() + 1, s.begin() + 1537));
    }
    // Only sends: true means the socket took all the bytes, and the answer has to be fetched with
    // reply. Without an object the command object is sent as AMF null.
    bool call(const char* name, double id, const std::vector<XoAmfValue>& args,
              XoDataArray* object = nullptr) {
        XoCommand c;
        c.setName(name);
        c.setTransactionId(XoAmfValue(id));
        XoAmfValue o;
        if (object)
            o = XoAmfValue(object, XoAmfValue::kObject);
        else
            o.setNull();
        c.setCommandObject(o);
        for (const XoAmfValue& a : args)
            c.addArg(a);
        XoMessagePtr m = c.toMessage();
        rtmptest::ChunkWriter w;
        w.message(3, 0, m->getType(), 0,
                  rtmptest::Bytes(m->getPayloadData(), m->getPayloadData() + m->getLength()));
        return sendAll(w.bytes);
    }
    bool connect(const char* user, const char* password) {
        auto* object = new XoDataArray(2);
        object->append("app", XoAmfValue("admin"));
        object->append("tcUrl", XoAmfValue("rtmp://127.0.0.1/admin"));
        // User and password travel as call arguments after the command object, not as members of
        // it.
        return call("connect", 1, {XoAmfValue(user), XoAmfValue(password)}, object);
    }
    // Returns the oldest queued command, or null on timeout or a closed connection. The queue is
    // tested first, so commands that arrived before a close are still handed out.
    std::unique_ptr<XoCommand> reply(int timeoutMs = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (ready.empty()) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || closed) return nullptr;
            pollfd p{fd, POLLIN, 0};
            // A timeout and an interrupted poll both go back to the deadline check, which decides
            // whether to give up.
            if (::poll(&p, 1, left) <= 0) continue;
            uint8_t buffer[16384];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                continue;
            }
            feed(buffer, static_cast<size_t>(n));
        }
        XoMessagePtr m = ready.front();
        ready.erase(ready.begin());
        return std::make_unique<XoCommand>(zym::SingleMessagePtr(m), false);
    }

private:
    bool sendAll(const rtmptest::Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            // The kernel may take only part of the data, so the loop goes on from off.
            // MSG_NOSIGNAL makes a connection closed by the peer an error result instead of a
            // SIGPIPE that would end the test program.
            ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    void feed(const uint8_t* p, size_t n) {
        input.setBuffer(p, static_cast<uint32_t>(n));
        bool more = false, broken = false;
        // One receive can carry several messages, so reading goes on until none is complete; the
        // callers' buffers do not outlive their own call.
        while (input.readMessage(more, broken)) {
            XoMessagePtr m = input.takeMessage();
            // Types 20 and 17 are the AMF0 and AMF3 command messages. Protocol messages such as
            // window sizes are dropped here, so reply never returns one.
            if (m->getType() == 20 || m->getType() == 17) ready.push_back(m);
        }
        if (broken) closed = true;
    }

    int fd = -1;
    bool closed = false;
    XoInputStream input;
    std::vector<XoMessagePtr> ready;
};

std::string member(const XoCommand& c, const char* name, bool inData = false) {
    const XoDataArray* o = c.getArg(0).getDataArray();
    if (o && inData) o = o->getValue("data").getDataArray();
    if (!o) return "<none>";
    const XoAmfValue& v = o->getValue(name);
    return v.getType() == XoAmfValue::kString ? std::string(v.getText()) : "<none>";
}

// ZymAdmin on ephemeral ports over a copy of the sample configuration, with the password
// "pw" for admin (Base64, as prepare-conf.sh writes it) and a recording service control.
class ZymAdminRtmp : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name keep the folders of parallel runs apart.
        dir = fs::temp_directory_path() /
              ("zymadminrtmp_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy(ZYM_CONF_SOURCE_DIR, dir / "conf", fs::copy_options::recursive);
        port = mavtest::freeLoopbackPort();
        // The ports have to be in place before the program starts, since the test connects to the
        // number written here.
        writeAll(dir / "conf" / "zym.ini", "ADMIN_PORT=" + std::to_string(port) + "\nIPC_PORT=" +
                                               std::to_string(mavtest::freeLoopbackPort()) + "\n");
        std::string users = readAll(dir / "conf" / "Users.xml");
        const std::string empty = "<Password encrypt=\"true\"></Password>";
        size_t at = users.find(empty);
        // Stops the test if the sample has no empty password element; only the first one is filled
        // in.
        ASSERT_NE(at, std::string::npos);
        users.replace(at, empty.size(), "<Password encrypt=\"true\">cHc=</Password>");
        writeAll(dir / "conf" / "Users.xml", users);
        // The script keeps its state in the file "active" beside it: "start" creates it, "stop"
        // removes it, and "is-active" exits with 0 or 3 accordingly. Each call's arguments are
        // appended to control.log, which the test reads back.
        writeAll(dir / "control.sh", "#!/bin/sh\nd=$(dirname \"$0\")\n"
                                     "echo \"$@\" >> \"$d/control.log\"\n"
                                     "case \"$1\" in\n"
                                     "  is-active) [ -e \"$d/active\" ] && exit 0; exit 3 ;;\n"
                                     "  stop) rm -f \"$d/active\" ;;\n"
                                     "  start) touch \"$d/active\" ;;\n"
                                     "esac\nexit 0\n");
        fs::permissions(dir / "control.sh", fs::perms::owner_all);
        // After the -c text the program becomes $0 and the options "$@". The exec replaces the
        // shell, so pid is the program's own and the signal in TearDown reaches it directly.
        std::vector<std::string> argv{
            "/bin/sh",  "-c",    "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"", ZYM_ADMIN_PROGRAM,
            "-console", "-conf", (dir / "conf" / "Server.xml").string()};
        std::vector<std::string> env{"ZYM_UNIT_DIR=" + (dir / "units").string(),
                                     "ZYM_SERVICE_CONTROL=" + (dir / "control.sh").string(),
                                     "ZYM_STATE_DIR=" + (dir / "state").string(),
                                     "OUT=" + (dir / "out").string(),
                                     "ERR=" + (dir / "err").string()};
        int error = 0;
        pid = plSpawn("/bin/sh", argv, env, false, error);
        ASSERT_NE(pid, 0);
        bool running = false;
        // Waits up to 600 x 50 ms, about 30 seconds, for the start-up line on stderr before any
        // client connects.
        for (int i = 0; i < 600 && !running; ++i) {
            running =
                readAll(dir / "err").find("is running with the configuration") != std::string::npos;
            if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(running) << readAll(dir / "err");
    }
    // Also runs when an assertion in SetUp failed; pid is then 0 if nothing was started. The
    // folder is removed only after the wait, because the program's output files and configuration
    // lie in it.
    void TearDown() override {
        if (pid) {
            plSignalProcess(pid, kPlSigTerm);
            int code = -1;
            // A program that ignores the signal for 20 seconds is killed, so that it does not
            // outlive the test.
            if (!plWaitProcess(pid, 20000, code)) {
                plKillProcess(pid);
                plWaitProcess(pid, 5000, code);
            }
            EXPECT_EQ(code, 0);
        }
        fs::remove_all(dir);
    }

    fs::path dir;
    int port = 0;
    int32_t pid = 0;
};

TEST_F(ZymAdminRtmp, LoginsAndLocallyAnsweredCommands) {
    {
        // The inner scope closes the refused connection before the second login, which uses a new
        // client.
        Client client(port);
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.connect("admin", "wrong"));
        auto reply = client.reply();
        ASSERT_TRUE(reply) << readAll(dir / "err") << readAll(dir / "out");
        EXPECT_EQ(member(*reply, "code"), "NetConnection.Connect.Rejected");
    }
    Client client(port);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.connect("admin", "pw"));
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(member(*reply, "code"), "NetConnection.Connect.Success");

    ASSERT_TRUE(client.call("getAdminContext", 2, {}));
    reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(member(*reply, "admin_type", true), "server");
    EXPECT_EQ(member(*reply, "vhost", true), "_defaultVHost_");

    ASSERT_TRUE(client.call("getAdmins", 3, {}));
    reply = client.reply();
    ASSERT_TRUE(reply);
    // The transaction id ties the answer to this call and not to an earlier one.
    EXPECT_EQ(reply->getTransactionId().toInt(), 3);
    EXPECT_EQ(member(*reply, "level"), "status");

    ASSERT_TRUE(client.call("startServer", 4, {XoAmfValue("restart")}));
    reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(member(*reply, "level"), "status");
    // The log is read only after the reply, so the control command must have run by the time the
    // service answers.
    EXPECT_NE(readAll(dir / "control.log").find("start ZYM"), std::string::npos)
        << readAll(dir / "control.log");

    // A dispatched command whose handler this build lacks is answered, not left waiting.
    ASSERT_TRUE(client.call("getServerStats", 5, {}));
    reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getTransactionId().toInt(), 5);
    EXPECT_EQ(member(*reply, "level"), "error");
}

} // namespace
