// Background parts against real processes of a fake program: start, crash restarts within the budget,
// stop, adoption of a part left running (and refusal of a reused id or a process from elsewhere), and
// the start-up pass.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "app/src/lib/app.hpp"
#include "app/src/program_ui/bg_parts.hpp"
#include "app/src/programs/programs_state.hpp"
#include "app/src/program_ui/runtime_store.hpp"
#include "tests/program_ui/fake_program.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::test {
namespace bg_parts_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace app::program_ui;
using core_task::eventually;

AppHarness::Options quick_parts() {
    AppHarness::Options o;
    o.before_setup = [](app::lib::App& app) {
        auto tables = std::make_shared<ProgramProcesses>();
        // The start-up pass is run by the tests themselves.
        tables->set_bg_timing({std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::hours(1)});
        app.states().manage(std::move(tables));
    };
    return o;
}

class BgParts : public ::testing::Test {
  protected:
    BgParts() : h(quick_parts()) {}
    fs::path programs() { return h.app().dirs().data / "programs"; }
    void switch_on(const std::string& id) {
        ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [&](RtStore& s) {
            s.bgOk.insert(id);
            s.bgOn.insert(id);
        }));
    }
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& e : h.shell().emitted_named("program-bg:state")) out.push_back(json::parse(e.payload)["state"]);
        return out;
    }
    pid_t report_pid(std::size_t i) { return std::stoi(prog.reports().at(i)); }
    json status() { return json::parse(program_bg_status(h.app(), prog.id()).dump()); }

    FakeProgram prog;
    AppHarness h;
};

TEST_F(BgParts, CrashesAreRestartedWithinTheBudgetThenTheSupervisorGivesUp) {
    capture_log();
    prog.install_into(programs());
    switch_on(prog.id());
    ASSERT_TRUE(bg_start(h.app(), *app::programs::programs_list(h.app()).get(prog.id())));
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 1; }));
    EXPECT_EQ(states(), std::vector<std::string>{"running"});
    for (std::size_t n = 2; n <= 4; ++n) {
        prog.crash_one();
        ASSERT_TRUE(eventually([&] { return prog.reports().size() == n; })) << n;
        EXPECT_FALSE(process_alive(report_pid(n - 2)));
    }
    EXPECT_TRUE(eventually([&] { return bg_part_running(h.app(), prog.id()); }));
    prog.crash_one();  // the fourth exit within ten minutes
    ASSERT_TRUE(eventually([&] { return states().size() == 2; }));
    EXPECT_EQ(states().back(), "failed");
    EXPECT_NE(logged_text().find("[program-bg] acme.tool: 10 dakikada 3 kez çöktü, yeniden başlatılmıyor"),
              std::string::npos);
    EXPECT_EQ(prog.reports().size(), 4u);
    EXPECT_EQ(status()["failed"], true);
    EXPECT_EQ(status()["running"], false);
    // Ten minutes later a start for the bridge may take from the budget again.
    h.clock().advance(std::chrono::seconds(600));
    EXPECT_TRUE(bg_restart_for_bridge(h.app(), prog.id()));
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 5; }));
    EXPECT_TRUE(bg_stop_program(h.app(), prog.id()));
    EXPECT_FALSE(process_alive(report_pid(4)));
}

TEST_F(BgParts, APartReplacedByANewStartRunsOnAndIsCollectedOnceItEnds) {
    prog.install_into(programs());
    switch_on(prog.id());
    const auto record = *app::programs::programs_list(h.app()).get(prog.id());
    ASSERT_TRUE(bg_start(h.app(), record));
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 1; }));
    ASSERT_TRUE(bg_start(h.app(), record));
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 2; }));
    const pid_t old = report_pid(0);
    EXPECT_TRUE(process_alive(old));
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    // A child's id stays (as a zombie) until its parent collects it.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(old)); }));
    EXPECT_TRUE(bg_stop_program(h.app(), prog.id()));
    EXPECT_FALSE(process_alive(report_pid(1)));
}

TEST_F(BgParts, APartSwitchedOffIsNotRestartedAndAStopEndsIt) {
    prog.install_into(programs());
    ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [&](RtStore& s) { s.bgOk.insert(prog.id()); }));
    // Allowed but not switched on: started for a remote command, not restarted after it exits.
    EXPECT_TRUE(bg_start_for_remote(h.app(), prog.id()));
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 1; }));
    EXPECT_TRUE(bg_start_for_remote(h.app(), prog.id()));  // already running: no second start
    prog.crash_one();
    ASSERT_TRUE(eventually([&] { return !bg_part_running(h.app(), prog.id()); }));
    EXPECT_TRUE(bg_start_for_remote(h.app(), prog.id()));
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 2; }));
    EXPECT_EQ(prog.reports().size(), 2u);
    const pid_t pid = report_pid(1);
    EXPECT_TRUE(bg_stop_program(h.app(), prog.id()));
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(bg_stop_program(h.app(), prog.id()));
    EXPECT_EQ(states().back(), "stopped");
    // Never allowed: nothing starts.
    FakeProgram other("acme.other");
    EXPECT_FALSE(bg_start_for_remote(h.app(), "acme.other"));
}

TEST_F(BgParts, APersistentPartIsAdoptedOnlyWhileItsRecordedProcessStillRuns) {
    capture_log();
    prog.install_into(programs(), true);
    switch_on(prog.id());
    ASSERT_TRUE(bg_start(h.app(), *app::programs::programs_list(h.app()).get(prog.id())));
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 1; }));
    const pid_t first = report_pid(0);
    auto recorded = runtime_load(program_tables(h.app()), programs()).bgPids.at(prog.id());
    EXPECT_EQ(recorded.pid, static_cast<std::uint32_t>(first));
    EXPECT_EQ(recorded.path, fs::canonical(prog.exe()).string());
    ASSERT_TRUE(recorded.start_time);

    // As after a restart of the application: the part runs on, known only from runtime.json.
    auto part = program_tables(h.app()).take_background(prog.id());
    ASSERT_TRUE(part && part->child);
    part->child->release();
    bg_startup_pass(h.app());
    EXPECT_NE(logged_text().find("önceki oturumdan çalışan süreç sahiplenildi (" + std::to_string(first) + ")"),
              std::string::npos);
    EXPECT_EQ(prog.reports().size(), 1u);
    EXPECT_TRUE(bg_part_running(h.app(), prog.id()));

    // The recorded id now names a process started at another time: not adopted, started anew.
    part = program_tables(h.app()).take_background(prog.id());
    part->child->release();
    ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(),
                               [&](RtStore& s) { s.bgPids[prog.id()].start_time = *recorded.start_time + 1; }));
    bg_startup_pass(h.app());
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 2; }));
    const pid_t second = report_pid(1);
    EXPECT_EQ(runtime_load(program_tables(h.app()), programs()).bgPids.at(prog.id()).pid,
              static_cast<std::uint32_t>(second));
    EXPECT_TRUE(process_alive(first));  // never signalled
    ::kill(first, SIGKILL);

    // The recorded id names a process of another program (this test): not adopted either.
    part = program_tables(h.app()).take_background(prog.id());
    part->child->reap();
    ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [&](RtStore& s) {
        s.bgPids[prog.id()] = BgPid{static_cast<std::uint32_t>(::getpid()), fs::canonical(prog.exe()).string(), 1};
    }));
    bg_startup_pass(h.app());
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 3; }));
    EXPECT_TRUE(bg_stop_program(h.app(), prog.id()));
    EXPECT_FALSE(runtime_load(program_tables(h.app()), programs()).bgPids.contains(prog.id()));
}

TEST_F(BgParts, APartStartedAtLoginIsAdoptedOnlyFromItsInstallFolder) {
    capture_log();
    prog.install_into(programs(), true);
    switch_on(prog.id());
    ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [&](RtStore& s) { s.bgLogin.insert(prog.id()); }));
    // A copy of the program's executable elsewhere, then the real one, both started outside the application.
    TempDir elsewhere;
    fs::copy_file("/bin/dash", elsewhere / "fakeprog");
    const std::string script = "cd " + prog.folder().string() + " && " + FakeProgram::part_script();
    auto impostor = ChildProcess::spawn({(elsewhere / "fakeprog").string(), "-c", script});
    ASSERT_TRUE(impostor);
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 1; }));
    auto login = ChildProcess::spawn({prog.exe().string(), "-c", script});
    ASSERT_TRUE(login);
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 2; }));
    bg_startup_pass(h.app());
    EXPECT_NE(logged_text().find("oturum açılışında başlamış süreç sahiplenildi (" + std::to_string((*login)->pid()) + ")"),
              std::string::npos);
    EXPECT_EQ(prog.reports().size(), 2u);
    EXPECT_TRUE(bg_part_running(h.app(), prog.id()));
    EXPECT_TRUE(bg_stop_program(h.app(), prog.id()));
    EXPECT_FALSE(process_alive((*login)->pid()));
    EXPECT_TRUE(process_alive((*impostor)->pid()));
    ::kill((*impostor)->pid(), SIGKILL);
}

TEST_F(BgParts, TheStartUpPassDropsWhatNoLongerApplies) {
    prog.install_into(programs());
    ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [&](RtStore& s) {
        s.bgOn = {prog.id(), "gone.tool", "no.consent"};
        s.bgOk = {"gone.tool"};
        s.uiOk = {"gone.ui"};
        s.bgLogin = {"gone.tool"};
        s.bgPids["gone.tool"] = BgPid{5, "/x", 1};
    }));
    bg_startup_pass(h.app());  // acme.tool lacks consent as well
    const auto rt = runtime_load(program_tables(h.app()), programs());
    EXPECT_TRUE(rt.bgOn.empty());
    EXPECT_TRUE(rt.bgOk.empty());
    EXPECT_TRUE(rt.uiOk.empty());
    EXPECT_TRUE(rt.bgPids.empty());
    EXPECT_EQ(rt.bgLogin, std::set<std::string>{"gone.tool"});
    EXPECT_TRUE(prog.reports().empty());
}

}  // namespace bg_parts_test
}  // namespace velorn::test
