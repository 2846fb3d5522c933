// Background parts against real processes of a fake program: start, crash restarts within the budget,
// stop, adoption of a part left running (and refusal of a reused id or a process from elsewhere), and
// the start-up pass.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "app/src/programs/ui/runtime_store.hpp"
#include "tests/programs/ui/fake_program.hpp"
#include "tests/programs/ui/quick_background.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"
#include "platform/include/process_table.hpp"
#include "platform/include/program_group.hpp"

namespace velorn::test {
namespace bg_parts_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace app::programs::ui;
using core_task::eventually;

class BgParts : public ::testing::Test {
  protected:
    BgParts() : h(quick_background()) {}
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
    ASSERT_TRUE(bg_start(h.app(), *app::programs::installed::programs_list(h.app()).get(prog.id())));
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

TEST_F(BgParts, APartReplacedByANewStartEndsWithAllItStarted) {
    prog.install_into(programs());
    switch_on(prog.id());
    const auto record = *app::programs::installed::programs_list(h.app()).get(prog.id());
    ASSERT_TRUE(bg_start(h.app(), record));
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 1; }));
    const pid_t old_spawned = static_cast<pid_t>(bg_part_pid(h.app(), prog.id()));
    ASSERT_TRUE(bg_start(h.app(), record));
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 2; }));
    // The old process and the program it ran (the image's AppRun) are gone, the old child collected.
    EXPECT_FALSE(process_alive(report_pid(0)));
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(old_spawned)); }));
    EXPECT_TRUE(process_alive(report_pid(1)));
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
    ASSERT_TRUE(bg_start(h.app(), *app::programs::installed::programs_list(h.app()).get(prog.id())));
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 1; }));
    const pid_t first = static_cast<pid_t>(bg_part_pid(h.app(), prog.id()));
    auto recorded = runtime_load(program_tables(h.app()), programs()).bgPids.at(prog.id());
    EXPECT_EQ(recorded.pid, static_cast<std::uint32_t>(first));
    EXPECT_EQ(recorded.path, fs::canonical(prog.exe()).string());
    ASSERT_TRUE(recorded.start_time);
    EXPECT_EQ(recorded.boot, platform::boot_id());

    // As after a restart of the application: the part runs on, known only from runtime.json.
    auto part = program_tables(h.app()).take_background(prog.id());
    ASSERT_TRUE(part && part->child);
    const auto first_group = part->child->group();
    EXPECT_EQ(recorded.cgroup.has_value(), first_group.kind == platform::ProgramGroup::Kind::Cgroup);
    part->child->release();
    bg_startup_pass(h.app());
    EXPECT_NE(logged_text().find("kaydı tutan süreç sahiplenildi (" + std::to_string(first) + ")"), std::string::npos);
    EXPECT_EQ(prog.reports().size(), 1u);
    EXPECT_TRUE(bg_part_running(h.app(), prog.id()));

    // What the record does not prove is not adopted: the part is started anew and the process the
    // record names is never signalled.
    struct Case {
        const char* name;
        std::function<void(BgPid&)> change;
    };
    const Case cases[] = {
        {"started at another time", [](BgPid& p) { *p.start_time += 1; }},
        {"in another boot", [](BgPid& p) { p.boot = "00000000-0000-0000-0000-000000000000"; }},
        {"from another start executable", [](BgPid& p) { p.path += ".old"; }},
        {"an older record without the boot", [](BgPid& p) { p.boot.reset(); }},
    };
    part = program_tables(h.app()).take_background(prog.id());
    part->child->release();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reports = prog.reports().size();
        auto changed = recorded;
        c.change(changed);
        ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [&](RtStore& s) { s.bgPids[prog.id()] = changed; }));
        bg_startup_pass(h.app());
        ASSERT_TRUE(eventually([&] { return prog.reports().size() == reports + 1; }));
        EXPECT_NE(runtime_load(program_tables(h.app()), programs()).bgPids.at(prog.id()).pid,
                  static_cast<std::uint32_t>(first));
        EXPECT_TRUE(process_alive(first));
        EXPECT_TRUE(process_alive(report_pid(0)));
        // The new one goes; the recorded one stays as it was for the next case.
        EXPECT_TRUE(bg_stop_program(h.app(), prog.id()));
    }
    EXPECT_TRUE(platform::program_groups_end({first_group}, std::chrono::milliseconds(0)));
    EXPECT_FALSE(process_alive(report_pid(0)));
}

// One image serves the program's own mode and its background part: a copy the user runs is never taken
// for the part, and stopping the part leaves it alone. A part started at login is started through the
// application, which records it, and adopted from that record.
TEST_F(BgParts, OnlyAPartTheApplicationRecordedIsAdopted) {
    capture_log();
    prog.install_into(programs(), true);
    switch_on(prog.id());
    ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [&](RtStore& s) { s.bgLogin.insert(prog.id()); }));
    const std::string script = "cd " + prog.folder().string() + " && " + FakeProgram::part_script();
    auto users_copy = ChildProcess::spawn({prog.exe().string(), "-c", script});
    ASSERT_TRUE(users_copy);
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 1; }));
    const pid_t users = report_pid(0);
    const auto logged_before = logged_text().size();
    bg_startup_pass(h.app());
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 2; }));  // a part of its own
    EXPECT_EQ(logged_text().find("sahiplenildi", logged_before), std::string::npos);
    EXPECT_TRUE(bg_stop_program(h.app(), prog.id()));
    EXPECT_FALSE(process_alive(report_pid(1)));
    EXPECT_TRUE(process_alive(users));

    // The login: the entry's command starts the part and records it; the application adopts it.
    switch_on(prog.id());
    ASSERT_EQ(bg_login_start(programs(), prog.id()), 0);
    ASSERT_TRUE(eventually([&] { return prog.reports().size() == 3; }));
    const auto recorded = runtime_load(program_tables(h.app()), programs()).bgPids.at(prog.id());
    bg_startup_pass(h.app());
    EXPECT_NE(logged_text().find("kaydı tutan süreç sahiplenildi (" + std::to_string(recorded.pid) + ")"),
              std::string::npos);
    EXPECT_EQ(bg_part_pid(h.app(), prog.id()), recorded.pid);
    EXPECT_EQ(prog.reports().size(), 3u);
    // Started again at a second login while it runs: nothing new.
    EXPECT_EQ(bg_login_start(programs(), prog.id()), 0);
    EXPECT_EQ(runtime_load(program_tables(h.app()), programs()).bgPids.at(prog.id()), recorded);
    EXPECT_TRUE(bg_stop_program(h.app(), prog.id()));
    EXPECT_FALSE(process_alive(report_pid(2)));
    EXPECT_TRUE(process_alive(users));
    // Switched off, the login starts nothing.
    ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [&](RtStore& s) { s.bgOn.clear(); }));
    EXPECT_EQ(bg_login_start(programs(), prog.id()), 0);
    EXPECT_EQ(prog.reports().size(), 3u);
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
