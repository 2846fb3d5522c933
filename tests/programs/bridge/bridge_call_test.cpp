// Calls over a real program bridge: a fake program (a copy of Python in its install folder running
// fake_bridge.py) on a Unix socket and on HTTP, the server checks, the line rules and the limits.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/src/programs/bridge/bridge_call.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "platform/include/program_spawn.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::programs::bridge {
namespace bridge_call_test {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string k_token(43, 'T');

// A program install folder holding a Python of its own, and a private run folder.
class FakeBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        m_folder = fs::canonical(m_root.path()) / "prog";
        fs::create_directories(m_folder);
        fs::copy_file(fs::canonical("/usr/bin/python3"), m_folder / "python");
        fs::copy_file(fs::path(VELORN_SOURCE_DIR) / "tests/programs/bridge/fake_bridge.py",
                      m_folder / "fake_bridge.py");
        m_run = fs::canonical(m_root.path()) / "run";
        fs::create_directories(m_run);
        ::chmod(m_run.c_str(), 0700);
    }

    // Starts the fake with `args`, from the install folder or (outside) with the system's Python.
    void start(std::vector<std::string> args, bool inside = true) {
        fs::remove(log());
        std::vector<std::string> argv{inside ? (m_folder / "python").string() : "/usr/bin/python3",
                                      (m_folder / "fake_bridge.py").string(), "--log", log().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ::setenv("VELORN_UI_TOKEN", k_token.c_str(), 1);
        auto child = velorn::test::ChildProcess::spawn(argv);
        ::unsetenv("VELORN_UI_TOKEN");
        ASSERT_TRUE(child);
        m_child = std::move(*child);
        auto ready = m_child->read_line(20s);
        ASSERT_TRUE(ready) << ready.error().text();
        ASSERT_EQ(*ready, "ready");
    }

    BridgeDescriptor unix_descriptor(std::optional<std::string> hello = std::nullopt) {
        BridgeDescriptor d;
        d.methods = {{"list", 120, true, false}};
        d.hello = std::move(hello);
        d.endpoint = UnixSocketPath{UnixSocketPath::Kind::Runtime, "app.sock"};
        d.background = false;
        return d;
    }
    BridgeDescriptor http_descriptor(bool env) {
        BridgeDescriptor d = unix_descriptor();
        d.endpoint = HttpBridge{std::nullopt, "app.json", env};
        d.background = true;
        return d;
    }
    BridgeCallee callee() {
        BridgeCallee c;
        c.program_id = "acme.notes";
        c.install_folder = m_folder;
        c.run_dir = m_run;
        c.identity = DeviceIdentity{7, "Desk"};
        c.token = k_token;
        return c;
    }
    BridgeResult<OJson> call(const BridgeDescriptor& d, std::chrono::milliseconds limit = 3s) {
        const auto id = bridge_next_request_id();
        return bridge_call(limit, d, callee(), *bridge_request_msg(id, "list", OJson{{"a", 1}}), id);
    }
    fs::path log() const { return m_root.path() / "log"; }
    std::vector<std::string> received() const {
        std::ifstream in(log());
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    velorn::test::TempDir m_root;
    fs::path m_folder;
    fs::path m_run;
    std::unique_ptr<velorn::test::ChildProcess> m_child;
};

TEST_F(FakeBridge, UnixSocketCallWithHello) {
    start({"--unix", (m_run / "app.sock").string()});
    const auto r = call(unix_descriptor(R"({"cmd":"ping"})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["method"], "list");
    EXPECT_EQ((*r)["params"], OJson({{"a", 1}}));
    const auto lines = received();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"cmd":"ping","proto_version":1,"deviceId":"7","deviceName":"Desk","programId":"acme.notes"})");
}

TEST_F(FakeBridge, UnixSocketReplyForms) {
    struct Case {
        const char* reply;
        const char* arg;
        const char* code;  // empty: a result
        const char* message;
    } cases[] = {
        {"crlf", "", "", ""},
        {"nolf", "", "", ""},
        {"close", "", "bad_response", "bağlantı yanıtsız kapandı"},
        {"wrongid", "", "bad_response", "yanıt kimliği istekle uyuşmuyor"},
        {"textid", "", "bad_response", "yanıt kimliği istekle uyuşmuyor"},
        {"huge", "1048600", "too_large", "yanıt 1 MB'tan büyük"},
        {"progerror", "", "db:locked", ""},
        // The bridge's own codes are not the program's to give.
        {"progerror", "bridge_unavailable", "program_error", ""},
        {"progerror", "timeout", "program_error", ""},
        // Lost after the request went out: not a bridge that was never reached.
        {"reset", "", "bad_response", "okunamadı: Connection reset by peer"},
        {"slow", "3", "timeout", "program 1 sn içinde yanıt vermedi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        start({"--unix", (m_run / "app.sock").string(), "--reply", c.reply, "--arg", c.arg});
        const auto r = call(unix_descriptor(), std::string(c.reply) == "slow" ? 1s : 3s);
        if (std::string(c.code).empty()) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, c.code);
            if (std::string(c.message).size()) EXPECT_EQ(r.error().message, c.message);
            else EXPECT_EQ(r.error().message.size(), 500u);
        }
        m_child->stop();
    }
}

TEST_F(FakeBridge, HelloRefusedOrUnanswered) {
    start({"--unix", (m_run / "app.sock").string(), "--hello", "refuse"});
    EXPECT_EQ(call(unix_descriptor("{}")).error(), (BridgeError{"bridge_unavailable", "program hello'yu reddetti"}));
    m_child->stop();
    start({"--unix", (m_run / "app.sock").string(), "--reply", "close"});
    // The fake closes at the first line carrying a method: the hello (with its "cmd") passes here, so
    // close on the hello needs a template with a method member.
    EXPECT_EQ(call(unix_descriptor(R"({"method":"x"})")).error(),
              (BridgeError{"bridge_unavailable", "hello yanıtı yok: bağlantı yanıtsız kapandı"}));
}

TEST_F(FakeBridge, SocketServedFromOutsideTheInstallFolderIsRefused) {
    start({"--unix", (m_run / "app.sock").string()}, false);
    EXPECT_EQ(call(unix_descriptor()).error(),
              (BridgeError{"bridge_unavailable", "soket sunucusu programın kurulum klasöründen değil"}));
    EXPECT_TRUE(received().empty());  // nothing was sent
}

TEST_F(FakeBridge, HttpEnvHandshake) {
    for (const char* probe : {"proof", "token"}) {
        SCOPED_TRACE(probe);
        start({"--port-file", (m_run / "app.json").string(), "--probe", probe});
        const auto r = call(http_descriptor(true));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ((*r)["method"], "list");
        m_child->stop();
    }
    start({"--port-file", (m_run / "app.json").string(), "--probe", "wrong"});
    EXPECT_EQ(call(http_descriptor(true)).error().message, "el sıkışma tutmadı (portu başka bir süreç tutuyor olabilir)");
    EXPECT_TRUE(received().empty());  // the request never left
    auto c = callee();
    c.token.reset();
    const auto id = bridge_next_request_id();
    EXPECT_EQ(bridge_call(3s, http_descriptor(true), c, *bridge_request_msg(id, "list", nullptr), id).error().message,
              "arka plan parçası Velorn tarafından başlatılmadı");
}

TEST_F(FakeBridge, HttpFileHandshakeAndAnswers) {
    start({"--port-file", (m_run / "app.json").string(), "--handshake", "file"});
    EXPECT_TRUE(call(http_descriptor(false)));
    m_child->stop();
    struct Case {
        const char* reply;
        const char* arg;
        BridgeError error;
    } cases[] = {
        {"status", "403", {"bad_response", "program isteği reddetti (HTTP 403)"}},
        {"reset", "", {"bad_response", "bağlanılamadı: bağlantı kurulamadı"}},
        {"status", "500", {"bad_response", "HTTP 500"}},
        {"status", "302", {"bad_response", "HTTP 302"}},
        {"twolines", "", {"bad_response", "yanıt tek satır değil"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + c.arg);
        start({"--port-file", (m_run / "app.json").string(), "--handshake", "file", "--reply", c.reply, "--arg", c.arg});
        EXPECT_EQ(call(http_descriptor(false)).error(), c.error);
        m_child->stop();
    }
}

TEST_F(FakeBridge, HttpServedFromOutsideTheInstallFolderGetsNothing) {
    start({"--port-file", (m_run / "app.json").string()}, false);
    const auto r = call(http_descriptor(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bridge_unavailable");
    EXPECT_TRUE(received().empty());
}

// A program that takes calls in and never answers holds at most its share of the calls at once: the
// calls past it are refused before they connect, so the threads of a pool as large as the
// application's stay free for its other work while the program's calls wait out their limit.
TEST_F(FakeBridge, StuckProgramHoldsOnlyItsShareOfCallsAtOnce) {
    start({"--unix", (m_run / "app.sock").string(), "--reply", "slow", "--arg", "120"});
    constexpr std::size_t calls = 72;
    std::mutex mutex;
    std::vector<BridgeError> ended;  // in the order the calls ended
    std::atomic<std::size_t> done{0};
    std::promise<void> ran;
    const auto d = unix_descriptor();
    std::string error;
    auto rt = core::ctx::Runtime::start({"bridge-pool", 1, 64}, &error);
    ASSERT_TRUE(rt) << error;
    // However the case ends, the program goes first, so that the pool's calls end and it can be joined.
    struct StopFirst {
        std::unique_ptr<velorn::test::ChildProcess>& child;
        ~StopFirst() {
            if (child) child->stop();
        }
    } stop_first{m_child};
    for (std::size_t i = 0; i < calls; ++i) {
        rt->handle().blocking().post([&, d] {
            const auto id = bridge_next_request_id();
            auto r = bridge_call(30s, d, callee(), *bridge_request_msg(id, "list", nullptr), id);
            {
                std::lock_guard lock(mutex);
                ended.push_back(r ? BridgeError{"", ""} : r.error());
            }
            ++done;
        });
    }
    // Queued behind every call: it runs only once a thread is free.
    rt->handle().blocking().post([&] { ran.set_value(); });
    const bool free_thread = ran.get_future().wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(free_thread) << "every thread of the pool waits on the stuck program";
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return received().size() >= k_program_calls_at_once; }));
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return done.load() >= calls - k_program_calls_at_once; }, 40s));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(ended.size(), calls - k_program_calls_at_once);  // the program's calls still wait
        for (const auto& e : ended) EXPECT_EQ(e.code, "rate_limited") << e.message;
    }
    EXPECT_EQ(received().size(), k_program_calls_at_once);
    // Another program's call is not held back by this one's.
    auto other = callee();
    other.program_id = "acme.other";
    const auto id = bridge_next_request_id();
    EXPECT_EQ(bridge_call(1s, d, other, *bridge_request_msg(id, "list", nullptr), id).error().code, "timeout");
    EXPECT_TRUE(velorn::test::core_task::eventually([&] { return received().size() == k_program_calls_at_once + 1; }));

    m_child->stop();  // the waiting calls end with their connections
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return done.load() == calls; }));
    rt.reset();
    start({"--unix", (m_run / "app.sock").string()});
    EXPECT_TRUE(call(unix_descriptor()));  // every slot was given back
}

// While the application holds the program's part, only a process of the part's group serves its
// bridge. Where no cgroup can be made that group is the part's process group: another process of the
// user, started beside the part, cannot move into it and so pass for the part.
TEST_F(FakeBridge, AProcessThatJoinsThePartsGroupIsNotThePart) {
    platform::program_cgroups_disable_for_tests(true);
    platform::SpawnRequest req;
    req.exe = "/bin/sleep";
    req.args = {"600"};
    req.cwd = "/";
    req.group_name = "acme.notes";
    auto part = platform::spawn_program(req);
    platform::program_cgroups_disable_for_tests(false);
    ASSERT_TRUE(part) << part.error().text();
    struct EndPart {
        platform::Spawned& part;
        ~EndPart() { platform::program_groups_end({part.group}, 0ms); }
    } end_part{*part};
    ASSERT_EQ(part->group.kind, platform::ProgramGroup::Kind::ProcessGroup);

    // From outside the install folder, as another program of the user would be.
    start({"--unix", (m_run / "app.sock").string(), "--join", std::to_string(part->group.leader)}, false);
    EXPECT_FALSE(platform::program_group_contains(part->group, static_cast<std::uint32_t>(m_child->pid())));
    auto d = unix_descriptor();
    d.background = true;
    auto c = callee();
    c.part_group = part->group;
    const auto id = bridge_next_request_id();
    const auto r = bridge_call(3s, d, c, *bridge_request_msg(id, "list", nullptr), id);
    ASSERT_FALSE(r) << "the call reached a process that only joined the part's group";
    EXPECT_EQ(r.error(), (BridgeError{"bridge_unavailable", "soket sunucusu programın kurulum klasöründen değil"}));
    EXPECT_TRUE(received().empty());  // nothing was sent
}

TEST(BridgeFolders, ServiceMayRunFromOptAndUsrLib) {
    EXPECT_EQ(bridge_server_folders("/home/u/apps/Foo", true),
              (std::vector<fs::path>{"/home/u/apps/Foo", "/opt/Foo", "/usr/lib/Foo"}));
    EXPECT_EQ(bridge_server_folders("/opt/Foo", true), (std::vector<fs::path>{"/opt/Foo", "/usr/lib/Foo"}));
    EXPECT_EQ(bridge_server_folders("/home/u/apps/Foo", false), (std::vector<fs::path>{"/home/u/apps/Foo"}));
    EXPECT_EQ(bridge_timeout_error(3s).message, "program 3 sn içinde yanıt vermedi");
}

}  // namespace bridge_call_test
}  // namespace velorn::app::programs::bridge
