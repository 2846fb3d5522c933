// The program UI runner against a real UI server (Python, run from the program's install folder):
// probe answers by token or by proof, wrong and replayed proofs, a process that exits, impostor
// listeners and sockets served from outside the install folder, heals within the budget, stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/port_file.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/ui/ui_runner.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "tests/programs/ui/fake_program.hpp"
#include "tests/programs/ui/runtime_dir.hpp"
#include "platform/include/process_table.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/appimage_build.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::test {
namespace ui_runner_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace app::programs::ui;

const json k_env_port_file = {{"transport", "http"}, {"portFile", "acme.json"}, {"handshake", "env"}};

class UiRunner : public ::testing::Test {
  protected:
    explicit UiRunner(FakeProgram::Road road = FakeProgram::Road::Extract)
        : prog("acme.web", FakeProgram::Kind::PythonUi, road) {
        run = program_run_dir();
    }
    void install(const json& endpoint, const std::optional<std::vector<std::string>>& args) {
        FakeProgram::write_installed(h.app().dirs().data / "programs", {{prog.id(), prog.ui_record(endpoint, args)}});
    }
    app::programs::installed::Installed record() { return *app::programs::installed::programs_list(h.app()).get(prog.id()); }
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& e : h.shell().emitted_named("program-ui:state")) {
            auto p = json::parse(e.payload);
            out.push_back(p["state"].get<std::string>() + (p["code"].is_null() ? "" : ":" + p["code"].get<std::string>()));
        }
        return out;
    }
    // A server started outside the application with fake_ui.py's switches: the program's image run by
    // the user, or `python` (a copy elsewhere) running fake_ui.py.
    std::unique_ptr<ChildProcess> outside_server(const fs::path& exe, std::vector<std::string> args) {
        if (exe == prog.exe()) {
            args = FakeProgram::ui_args(args);
            args.insert(args.begin(), exe.string());
        } else {
            args.insert(args.begin(),
                        {exe.string(), std::string(VELORN_SOURCE_DIR) + "/tests/programs/ui/fake_ui.py"});
        }
        auto c = ChildProcess::spawn(args);
        if (!c) return nullptr;
        auto line = (*c)->read_line(std::chrono::seconds(20));
        if (!line) {
            ADD_FAILURE() << "the server did not start: " << line.error().text();
            return nullptr;
        }
        return std::move(*c);
    }

    TempDir m_runtime;
    RuntimeDirVariable m_runtime_variable{m_runtime.path()};
    std::optional<fs::path> run;
    FakeProgram prog;
    AppHarness h;
};

TEST_F(UiRunner, OpensWithAProofOrTheTokenAndStops) {
    for (const char* answer : {"proof", "token"}) {
        install(k_env_port_file, std::vector<std::string>{"--port-file", "acme.json", "--answer", answer});
        h.shell().clear_events();
        ASSERT_TRUE(program_ui_show(h.app(), record())) << answer;
        EXPECT_EQ(states(), (std::vector<std::string>{"starting", "open"}));
        const auto shown = h.shell().emitted_named("program-ui:show");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back().window, "main");
        const auto target = program_tables(h.app()).ui_endpoint(prog.id());
        ASSERT_TRUE(target && target->port);
        EXPECT_EQ(target->token, ui_token_for(prog.id()));
        // An exchange carries the bearer to the identified server.
        UiExchange get;
        get.target = "/page";
        get.headers = {{"host", "127.0.0.1:" + std::to_string(*target->port)}, {"authorization", "Bearer " + *target->token}};
        auto answer_back = ui_http_exchange(*target, get);
        ASSERT_TRUE(answer_back) << answer_back.error().text();
        EXPECT_EQ(json::parse(answer_back->body)["path"], "/page");
        EXPECT_EQ(json::parse(answer_back->body)["headers"]["authorization"], "Bearer " + *target->token);
        // The server answers: a heal changes nothing.
        EXPECT_EQ(ui_runner_ensure(h.app(), prog.id()), false);
        const auto pid = program_tables(h.app()).ui_pid(prog.id());
        ui_runner_stop(h.app(), prog.id());
        EXPECT_FALSE(process_alive(static_cast<pid_t>(pid)));
        EXPECT_FALSE(program_tables(h.app()).ui_endpoint(prog.id()));
        EXPECT_EQ(states().back(), "stopped");
        EXPECT_EQ(ui_runner_ensure(h.app(), prog.id()).error().code, "not_open");
    }
}

TEST_F(UiRunner, RefusedAnswersEndTheWait) {
    struct Case {
        std::vector<std::string> args;
        std::string code;
    };
    const Case cases[] = {
        {{"--port-file", "acme.json", "--answer", "wrong"}, "ui_handshake"},
        {{"--port-file", "acme.json", "--answer", "replay"}, "ui_handshake"},
        {{"--exit-now"}, "ui_exited"},
    };
    for (const auto& c : cases) {
        install(k_env_port_file, c.args);
        h.shell().clear_events();
        auto r = program_ui_show(h.app(), record());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(states().back(), "error:" + c.code);
        EXPECT_FALSE(program_tables(h.app()).ui_running(prog.id()));  // nothing left running
        fs::remove(*run / "acme.json");
    }
    // Without start arguments a server that does not answer is "ui_not_running".
    install(k_env_port_file, std::nullopt);
    EXPECT_EQ(program_ui_show(h.app(), record()).error().code, "ui_not_running");
    // A program shown outside the application has no embedded UI.
    auto rec = record();
    rec.runMode = "external";
    EXPECT_EQ(program_ui_show(h.app(), rec).error().code, "no_ui");
}

TEST_F(UiRunner, ImpostorsOutsideTheInstallFolderGetNothing) {
    TempDir elsewhere;
    fs::copy_file(fs::canonical("/usr/bin/python3"), elsewhere / "fakeprog");
    const auto token = ui_token_for(prog.id());
    const auto folder = fs::canonical(prog.folder());
    const auto image = fs::canonical(prog.exe());
    // A listener that knows the token but runs from elsewhere.
    auto impostor = outside_server(elsewhere / "fakeprog", {"--port-file", "acme.json", "--token=" + token});
    ASSERT_TRUE(impostor);
    app::programs::installed::UiSpec spec;
    spec.endpoint = app::programs::installed::HttpEndpoint{std::nullopt, std::string("acme.json"), app::programs::installed::Handshake::Env};
    EXPECT_EQ(ui_probe(spec, run, token, folder, image, std::nullopt).error().code, "ui_endpoint_owner");
    impostor.reset();
    // The program's own image run by the user (outside the application: its runtime extracts the tree
    // and runs the server from there) is accepted, but not while the application holds another UI
    // process for it: then only that process's group may serve.
    auto own = outside_server(prog.exe(), {"--port-file", "acme.json", "--token=" + token});
    ASSERT_TRUE(own);
    EXPECT_TRUE(ui_probe(spec, run, token, folder, image, std::nullopt));
    auto unrelated = ChildProcess::spawn({"/bin/sleep", "60"});
    ASSERT_TRUE(unrelated);
    platform::ProgramGroup other;
    other.leader = static_cast<std::uint32_t>((*unrelated)->pid());
    EXPECT_EQ(ui_probe(spec, run, token, folder, image, other).error().code, "ui_endpoint_owner");
    own.reset();

    // Unix sockets: judged by the peer's credentials.
    spec.endpoint = app::programs::installed::UnixEndpoint{"acme.sock"};
    auto unix_impostor = outside_server(elsewhere / "fakeprog", {"--unix", (*run / "acme.sock").string()});
    ASSERT_TRUE(unix_impostor);
    EXPECT_EQ(ui_probe(spec, run, std::nullopt, folder, image, std::nullopt).error().code, "ui_endpoint_owner");
    unix_impostor.reset();
    fs::remove(*run / "acme.sock");
    auto unix_own = outside_server(prog.exe(), {"--unix", (*run / "acme.sock").string()});
    ASSERT_TRUE(unix_own);
    auto t = ui_probe(spec, run, std::nullopt, folder, image, std::nullopt);
    ASSERT_TRUE(t) << t.error().text();
    UiExchange get;
    get.target = "/x";
    get.headers = {{"host", "localhost"}};
    auto a = ui_http_exchange(*t, get);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(json::parse(a->body)["path"], "/x");
    // A pipe is a Windows endpoint.
    spec.endpoint = app::programs::installed::PipeEndpoint{"\\\\.\\pipe\\acme"};
    EXPECT_EQ(ui_probe(spec, run, std::nullopt, folder, image, std::nullopt).error().code, "unsupported");
}

class UiRunnerOnItsMount : public UiRunner {
  protected:
    UiRunnerOnItsMount() : UiRunner(FakeProgram::Road::Fuse) {}
};

// The image's own road: its runtime mounts the tree through FUSE and becomes the server there; the
// group the application started proves it, and the stop takes the mount away.
TEST_F(UiRunnerOnItsMount, OpensFromTheImagesMountAndTheStopTakesItAway) {
    if (!appimage_fuse_usable()) GTEST_SKIP() << "FUSE is not open to this user here (/dev/fuse, squashfuse, fusermount3)";
    install(k_env_port_file, std::vector<std::string>{"--port-file", "acme.json"});
    auto shown = program_ui_show(h.app(), record());
    ASSERT_TRUE(shown) << shown.error().text();
    const auto pid = program_tables(h.app()).ui_pid(prog.id());
    const auto info = platform::process_info(pid);
    ASSERT_TRUE(info && info->exe);
    ASSERT_TRUE(info->exe->starts_with("/tmp/.mount_")) << *info->exe;
    const auto mount = info->exe->substr(0, info->exe->find('/', 5));
    EXPECT_EQ(platform::fuse_mount_source(pid, *info->exe), fs::canonical(prog.exe()).string());
    ui_runner_stop(h.app(), prog.id());
    EXPECT_TRUE(core_task::eventually([&] { return !fs::exists(mount); })) << mount;
}

TEST_F(UiRunner, HealsWithinTheBudget) {
    capture_log();
    install(k_env_port_file, std::vector<std::string>{"--port-file", "acme.json"});
    ASSERT_TRUE(program_ui_show(h.app(), record()));
    auto kill_server = [&] {
        const auto pid = static_cast<pid_t>(program_tables(h.app()).ui_pid(prog.id()));
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(core_task::eventually([&] { return !process_alive(pid); }));
    };
    for (int i = 0; i < 3; ++i) {
        kill_server();
        h.shell().clear_events();
        auto healed = ui_runner_ensure(h.app(), prog.id());
        ASSERT_TRUE(healed) << healed.error().text();
        EXPECT_TRUE(*healed);
        EXPECT_EQ(states(), (std::vector<std::string>{"restarting", "open"}));
    }
    kill_server();
    EXPECT_EQ(ui_runner_ensure(h.app(), prog.id()).error().code, "ui_restart_limit");
    h.clock().advance(std::chrono::seconds(600));
    EXPECT_EQ(ui_runner_ensure(h.app(), prog.id()), true);
    ui_runner_stop(h.app(), prog.id());
}

}  // namespace ui_runner_test
}  // namespace velorn::test
