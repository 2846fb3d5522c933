// Opening programs and the interface commands as the front end calls them; web-data pruning.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/port_file.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/ui/runtime_store.hpp"
#include "app/src/programs/ui/webdata_prune.hpp"
#include "tests/programs/ui/fake_program.hpp"
#include "tests/programs/ui/runtime_dir.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"

namespace velorn::test {
namespace ui_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace app::programs::ui;

class UiCommands : public ::testing::Test {
  protected:
    UiCommands() : prog("acme.web", FakeProgram::Kind::PythonUi) {
        const json endpoint = {{"transport", "http"}, {"portFile", "acme.json"}, {"handshake", "env"}};
        auto web = prog.ui_record(endpoint, std::vector<std::string>{"--port-file", "acme.json"});
        web["name"] = "Acme Web";
        auto launch_only = prog.record();
        launch_only["id"] = "acme.app";
        launch_only.erase("background");
        const json bare = {{"id", "acme.bare"}, {"version", "1"}, {"platform", "linux-appimage"}, {"installedAt", 1}};
        FakeProgram::write_installed(programs(), {{"acme.web", web}, {"acme.app", launch_only}, {"acme.bare", bare}});
    }
    fs::path programs() { return h.app().dirs().data / "programs"; }
    json call(const std::string& cmd, const json& args, const std::string& label = "main") {
        return json::parse(h.call(cmd, args.dump(), label).json);
    }

    TempDir m_runtime;
    RuntimeDirVariable m_runtime_variable{m_runtime.path()};
    FakeProgram prog;
    AppHarness h;
};

TEST_F(UiCommands, OpenAsksOnceThenShowsTheInterface) {
    EXPECT_EQ(call("program_open", {{"id", "acme.web"}}, "prog-acme:web"), "forbidden");
    EXPECT_EQ(call("program_open", {{"id", "x"}}), "bad_id");
    EXPECT_EQ(call("program_open", {{"id", "acme.bare"}}), "not_installed");
    EXPECT_EQ(call("program_open", {{"id", "acme.web"}}), "cancelled");  // nobody answered
    EXPECT_EQ(call("program_open", {{"id", "acme.web"}}), "rate_limited");
    h.clock().advance(std::chrono::milliseconds(1200));
    h.shell().answer_dialogs_with("ok");
    EXPECT_EQ(call("program_open", {{"id", "acme.web"}}), "embedded");
    EXPECT_TRUE(runtime_load(program_tables(h.app()), programs()).uiOk.contains("acme.web"));
    auto info = call("program_run_info", {{"id", "acme.web"}});
    EXPECT_EQ(info["installed"], true);
    EXPECT_EQ(info["embedded"], true);
    EXPECT_EQ(info["serving"], true);
    EXPECT_EQ(info["session"], true);
    EXPECT_EQ(info["view"], false);
    EXPECT_EQ(info["name"], "Acme Web");
    EXPECT_EQ(info["background"]["available"], false);
    // Remembered: no question the second time.
    h.clock().advance(std::chrono::milliseconds(1200));
    EXPECT_EQ(call("program_open", {{"id", "acme.web"}}), "embedded");
    EXPECT_EQ(call("program_view_heal", {{"id", "acme.web"}}), false);
    EXPECT_EQ(call("program_view_reload", {{"id", "acme.web"}}), nullptr);
    EXPECT_EQ(call("program_ui_stop", {{"id", "acme.web"}}, "prog-acme:web"), "forbidden");
    EXPECT_EQ(call("program_ui_stop", {{"id", "acme.web"}}), nullptr);
    EXPECT_EQ(call("program_run_info", {{"id", "acme.web"}})["serving"], false);
    EXPECT_EQ(call("program_view_heal", {{"id", "acme.web"}}), "not_open");
    EXPECT_EQ(call("program_view_reload", {{"id", "x"}}), "not_installed");
    EXPECT_EQ(call("program_view_heal", {{"id", "x"}}), "bad_id");
}

TEST_F(UiCommands, RunInformationAndTheViewList) {
    auto none = call("program_run_info", {{"id", "gone.tool"}});
    EXPECT_EQ(none["installed"], false);
    EXPECT_TRUE(none["name"].is_null());
    EXPECT_EQ(none["background"]["available"], false);
    EXPECT_EQ(h.call("program_view_list").json,
              R"([{"id":"acme.app","name":"acme.app","embedded":false},{"id":"acme.web","name":"Acme Web","embedded":true}])");
    EXPECT_EQ(call("program_view_list", json::object(), "prog-acme:web"), "forbidden");
}

// The start-up's own prune pass runs on a thread of its own: under load it can still be running when
// a test lays out the folder, and would prune it alongside the test's pass.
bool startup_prune_ended() {
    return core_task::eventually(
        [] {
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
                std::ifstream comm(task.path() / "comm");
                std::string name;
                if (std::getline(comm, name) && name == std::string("velorn-prog-prune").substr(0, 15)) return false;
            }
            return true;
        },
        std::chrono::seconds(10));
}

TEST_F(UiCommands, PruneKeepsOnlyInstalledProgramsData) {
    ASSERT_TRUE(startup_prune_ended());
    const auto web = programs() / "webdata";
    fs::create_directories(web / "acme.web");
    fs::create_directories(web / "old.tool/deep");
    fs::create_directories(web / "ACME.WEB");
    std::ofstream(web / "old.tool/deep/file") << "x";
    std::ofstream(web / "loose") << "x";
    TempDir outside;
    std::ofstream(outside / "keep") << "x";
    fs::create_directory_symlink(outside.path(), web / "link");
    EXPECT_TRUE(program_webdata_prune_pass(h.app()));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(web)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"acme.web"});
    EXPECT_TRUE(fs::exists(outside / "keep"));
    fs::remove_all(web);
    EXPECT_TRUE(program_webdata_prune_pass(h.app()));
}

// A folder the pass cannot read fails the pass (it is tried again later); the rest is still pruned.
// The root user reads every folder: the pass runs on a thread without the capabilities that pass
// over file modes (a thread's own, the process keeps them).
TEST_F(UiCommands, PruneOfAnUnreadableFolderFails) {
    ASSERT_TRUE(startup_prune_ended());
    const auto web = programs() / "webdata";
    struct Case {
        fs::path closed;
        fs::path gone;  // an orphan removed all the same
    };
    const std::vector<Case> cases = {
        {web, {}},
        {web / "old.tool/deep", web / "loose"},
    };
    for (const auto& c : cases) {
        fs::create_directories(web / "acme.web");
        fs::create_directories(web / "old.tool/deep");
        std::ofstream(web / "old.tool/deep/file") << "x";
        std::ofstream(web / "loose") << "x";
        fs::permissions(c.closed, fs::perms::none);
        bool clean = true;
        long capset = 0;
        std::thread([&] {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
            if (::geteuid() == 0) capset = ::syscall(SYS_capset, &header, none);
            clean = program_webdata_prune_pass(h.app());
        }).join();
        fs::permissions(c.closed, fs::perms::owner_all);
        ASSERT_EQ(capset, 0) << c.closed;
        EXPECT_FALSE(clean) << c.closed;
        EXPECT_TRUE(fs::exists(c.closed)) << c.closed;
        if (!c.gone.empty()) {
            EXPECT_FALSE(fs::exists(c.gone)) << c.closed;
        }
        fs::remove_all(web);
    }
}

TEST_F(UiCommands, ForgettingAProgramStopsItsInterfaceThenItsData) {
    h.shell().answer_dialogs_with("ok");
    ASSERT_EQ(call("program_open", {{"id", "acme.web"}}), "embedded");
    const auto pid = static_cast<pid_t>(program_tables(h.app()).ui_pid("acme.web"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ui_token_peek("acme.web"));
    const auto web = programs() / "webdata";
    fs::create_directories(web / "acme.web");
    fs::create_directories(web / "acme.app");
    EXPECT_EQ(call("program_installed_forget", {{"id", "acme.web"}}), nullptr);
    ASSERT_TRUE(core_task::eventually([&] { return !fs::exists(web / "acme.web"); }, std::chrono::seconds(10)))
        << "the forgotten program's data stayed";
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(program_tables(h.app()).has_ui_endpoint("acme.web"));
    EXPECT_FALSE(ui_token_peek("acme.web")) << "the token stayed";
    EXPECT_TRUE(fs::exists(web / "acme.app"));
    EXPECT_FALSE(h.shell().emitted_named("program-ui:state").empty());
    EXPECT_EQ(h.shell().emitted_named("program-ui:state").back().payload,
              R"({"id":"acme.web","state":"stopped","code":null})");
}

}  // namespace ui_commands_test
}  // namespace velorn::test
