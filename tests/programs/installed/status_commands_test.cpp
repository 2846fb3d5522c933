// Status of installed programs against real processes: copies of sleep named like the program, one in
// its install folder (found through its desktop entry), one elsewhere, one run by another user.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/app_harness.hpp"
#include "app/src/programs/ui/process_tables.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "platform/include/process_table.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/inheritance_probe.hpp"
#include "tests/support/pipe_wait.hpp"

namespace velorn::test {
namespace status_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Waits until the child runs `exe` (its exec done), bounded.
bool runs_image(pid_t pid, const fs::path& exe) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) return true;
        std::this_thread::yield();
    }
    return false;
}

class ProgramStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        m_old_data_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        ::setenv("XDG_DATA_HOME", (m_root / "share").c_str(), 1);
        fs::permissions(m_root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(m_root / "apps/tool");
        fs::create_directories(m_root / "elsewhere");
        fs::create_directories(m_root / "share/applications");
        fs::copy_file("/bin/sleep", m_root / "apps/tool" / m_bin);
        fs::copy_file("/bin/sleep", m_root / "elsewhere" / m_bin);
        std::ofstream(m_root / "share/applications/tool.desktop")
            << "[Desktop Entry]\nType=Application\nName=Tool\nExec=\"" << (m_root / "apps/tool" / m_bin).string()
            << "\" %U\n[Desktop Action x]\nExec=/bin/false\n";
    }
    void TearDown() override {
        if (m_old_data_home.empty()) ::unsetenv("XDG_DATA_HOME");
        else ::setenv("XDG_DATA_HOME", m_old_data_home.c_str(), 1);
    }

    void install(AppHarness& h, const json& extra = json::object()) {
        json rec = {{"id", "tool"}, {"version", "1.0"}, {"platform", "linux-appimage"},
                    {"processName", m_bin}, {"launch", {{"os", "linux"}, {"desktopId", "tool.desktop"}}}};
        rec.update(extra);
        json file = {{"programs", {{"tool", rec}, {"zeta", {{"id", "zeta"}, {"version", "1"}, {"platform", "x"}}}}}};
        fs::create_directories(h.app().dirs().data / "programs");
        std::ofstream(h.app().dirs().data / "programs/installed.json") << file.dump();
    }

    std::unique_ptr<ChildProcess> start(const fs::path& exe, bool other_user = false) {
        std::vector<std::string> argv = {exe.string(), "600"};
        if (other_user)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        auto c = ChildProcess::spawn(argv);
        if (!c) return nullptr;
        if (!runs_image((*c)->pid(), exe)) return nullptr;
        return std::move(*c);
    }

    TempDir m_root;
    std::string m_old_data_home;
    // Processes are seen machine-wide: the name is this test process's own, so parallel runs never
    // see each other's.
    const std::string m_bin = "tb-" + std::to_string(::getpid());
};

TEST_F(ProgramStatus, ProcessesInAndOutOfTheInstallFolder) {
    AppHarness h;
    install(h);
    auto none = json::parse(h.call("program_status", R"({"id":"tool"})").json);
    EXPECT_EQ(none, json::parse(R"({"running":false,"ui":false,"background":false,"processes":[]})"));
    auto info = json::parse(h.call("program_update_info", R"({"id":"tool"})").json);
    EXPECT_EQ(info["silent"], true) << info.dump();
    EXPECT_EQ(info["platform"], "linux-appimage");

    auto stray = start(m_root / "elsewhere" / m_bin);
    ASSERT_TRUE(stray);
    auto s = json::parse(h.call("program_status", R"({"id":"tool"})").json);
    ASSERT_EQ(s["processes"].size(), 1u) << s.dump();
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(s["processes"][0]["closable"], false);
    EXPECT_NE(s["processes"][0]["reason"].get<std::string>().find("beklenen"), std::string::npos);
    // Anything bearing the name counts for an update.
    info = json::parse(h.call("program_update_info", R"({"id":"tool","platform":"windows-msi"})").json);
    EXPECT_EQ(info["running"], true);
    EXPECT_EQ(info["silent"], false);
    EXPECT_EQ(info["platform"], "windows-msi");

    auto own = start(m_root / "apps/tool" / m_bin);
    ASSERT_TRUE(own);
    s = json::parse(h.call("program_status", R"({"id":"tool"})").json);
    ASSERT_EQ(s["processes"].size(), 2u) << s.dump();
    EXPECT_EQ(s["running"], true);
    const auto& p0 = s["processes"][0];
    const auto& p1 = s["processes"][1];
    EXPECT_LT(p0["pid"].get<int>(), p1["pid"].get<int>());
    const auto& mine = p0["pid"] == own->pid() ? p0 : p1;
    EXPECT_EQ(mine["closable"], true);
    EXPECT_FALSE(mine.contains("reason"));
    EXPECT_EQ(mine["name"], m_bin);

    auto all = h.call("program_status_all");
    EXPECT_EQ(all.json, R"({"tool":true,"zeta":false})");
    auto home = json::parse(h.call("program_home_status", R"({"id":"tool"})").json);
    EXPECT_EQ(home, json::parse(R"({"installed":true,"canLaunch":true,"running":true,"version":"1.0","external":false})"));
}

// A pipe in place of the desktop entry counts as no entry: its open would wait for a writer.
TEST_F(ProgramStatus, APipeForTheDesktopEntryIsNotWaitedFor) {
    const auto entry = m_root / "share/applications/tool.desktop";
    fs::remove(entry);
    ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
    app::programs::installed::Installed record;
    record.id = "tool";
    record.launch = app::programs::installed::LinuxLaunch{"tool.desktop"};
    app::programs::installed::InstallDirs found;
    EXPECT_TRUE(ends_without_a_writer(entry, [&] { found = app::programs::installed::program_install_dirs(record); }));
    EXPECT_FALSE(found.user_entry);
    EXPECT_TRUE(found.binaries.empty());
}

TEST_F(ProgramStatus, AnotherUsersProcessIsNeverClosable) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    AppHarness h;
    install(h);
    auto theirs = start(m_root / "apps/tool" / m_bin, true);
    ASSERT_TRUE(theirs);
    auto s = json::parse(h.call("program_status", R"({"id":"tool"})").json);
    ASSERT_EQ(s["processes"].size(), 1u) << s.dump();
    EXPECT_EQ(s["processes"][0]["closable"], false);
    EXPECT_EQ(s["processes"][0]["reason"], "başka kullanıcı ya da yükseltilmiş süreç");
    EXPECT_EQ(s["running"], false);
    auto info = json::parse(h.call("program_update_info", R"({"id":"tool"})").json);
    EXPECT_EQ(info["running"], true);
    theirs.reset();

    // A set-user-id image in the install folder, started here: it runs with another user's rights.
    const auto image = m_root / "apps/tool" / m_bin;
    ASSERT_EQ(::chown(image.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(image.c_str(), 04755), 0);
    auto raised = start(image);
    ASSERT_TRUE(raised);
    s = json::parse(h.call("program_status", R"({"id":"tool"})").json);
    ASSERT_EQ(s["processes"].size(), 1u) << s.dump();
    EXPECT_EQ(s["processes"][0]["closable"], false);
    auto closed = json::parse(h.call("program_close", R"({"id":"tool","force":true})").json);
    EXPECT_TRUE(closed["closed"].empty());
    EXPECT_EQ(closed["others"].size(), 1u);
    EXPECT_FALSE(raised->poll_exit());
}

TEST_F(ProgramStatus, RecordsWithoutUsableNameOrWindow) {
    struct Case {
        json extra;
        bool process_known;
    };
    const std::vector<Case> cases = {
        {{{"processName", std::string(65, 'a')}}, false},
        {{{"processName", ""}}, false},
        {{{"processName", "a/b"}}, false},
        {{{"processName", "tööl"}}, false},
        {{{"processName", nullptr}}, false},
        {{{"processName", "TB-" + std::to_string(::getpid()) + ".EXE"}}, true},
    };
    for (const auto& c : cases) {
        AppHarness h;
        install(h, c.extra);
        auto info = json::parse(h.call("program_update_info", R"({"id":"tool"})").json);
        EXPECT_EQ(info["processKnown"], c.process_known) << c.extra.dump();
        EXPECT_EQ(info["silent"], c.process_known) << c.extra.dump();
        EXPECT_EQ(info["running"], false);
    }
    AppHarness h;
    install(h);
    for (const auto* cmd : {"program_status", "program_status_all"}) {
        auto a = h.call(cmd, R"({"id":"tool"})", "pip-1");
        EXPECT_FALSE(a.resolved);
        EXPECT_EQ(a.json, "\"forbidden\"") << cmd;
    }
    auto missing = json::parse(h.call("program_update_info", R"({"id":"nope","platform":"macos-dmg"})").json);
    EXPECT_EQ(missing, json::parse(R"({"platform":"macos-dmg","processKnown":false,"running":false,"perUser":false,)"
                                   R"("silentCapable":true,"silent":false,"processes":[]})"));
    // A background part that runs makes the program run, without any process of its name.
    auto tables = h.app().states().get<app::programs::ui::ProgramProcesses>();
    ASSERT_TRUE(tables);
    tables->add_background("zeta", app::programs::ui::BackgroundPart{});
    EXPECT_EQ(h.call("program_status_all").json, R"({"tool":false,"zeta":true})");
    EXPECT_TRUE(tables->take_background("zeta"));
    auto home = json::parse(h.call("program_home_status", R"({"id":"nope"})").json);
    EXPECT_EQ(home["installed"], false);
    EXPECT_TRUE(home["version"].is_null());
}

// A program whose start binary ignores the polite request: the stop escalates; a process of the same
// name elsewhere and another user's are listed and never touched.
TEST_F(ProgramStatus, CloseAndStop) {
    AppHarness h;
    install(h);
    auto polite = start(m_root / "apps/tool" / m_bin);
    auto stray = start(m_root / "elsewhere" / m_bin);
    ASSERT_TRUE(polite && stray);
    EXPECT_EQ(h.call("program_close", R"({"id":"tool","force":false})", "pip-1").json, "\"forbidden\"");
    EXPECT_EQ(h.call("program_close", R"({"id":"nope","force":false})").json, "\"not_installed\"");
    auto r = json::parse(h.call("program_close", R"({"id":"tool","force":false})").json);
    ASSERT_EQ(r["closed"].size(), 1u) << r.dump();
    EXPECT_EQ(r["closed"][0]["pid"], polite->pid());
    EXPECT_TRUE(r["remaining"].empty());
    ASSERT_EQ(r["others"].size(), 1u);
    EXPECT_EQ(r["others"][0]["pid"], stray->pid());
    EXPECT_EQ(r["stoppedUi"], false);
    ASSERT_TRUE(polite->wait_exit(std::chrono::seconds(20)));
    EXPECT_FALSE(stray->poll_exit());

    // A copy of the shell that ignores SIGTERM, in the install folder.
    const std::string shell_name = "ts-" + std::to_string(::getpid());
    fs::copy_file("/bin/bash", m_root / "apps/tool" / shell_name);
    AppHarness h2;
    install(h2, {{"processName", shell_name}});
    auto c = ChildProcess::spawn({(m_root / "apps/tool" / shell_name).string(), "-c",
                                  "trap '' TERM; echo ready; while :; do read -t 1 x; done"});
    ASSERT_TRUE(c);
    auto stubborn = std::move(*c);
    ASSERT_TRUE(stubborn->read_line(std::chrono::seconds(20)));
    auto s = json::parse(h2.call("program_stop", R"({"id":"tool"})").json);
    ASSERT_EQ(s["closed"].size(), 1u) << s.dump();
    EXPECT_EQ(s["closed"][0]["pid"], stubborn->pid());
    EXPECT_TRUE(s["remaining"].empty());
    auto ended = stubborn->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
}

// The id listed is reused by another process before the signal: nothing is sent to it.
TEST_F(ProgramStatus, ReusedIdIsNeverSignalled) {
    auto first = start(m_root / "apps/tool" / m_bin);
    ASSERT_TRUE(first);
    app::programs::installed::InstallDirs dirs;
    dirs.binaries.push_back(fs::canonical(m_root / "apps/tool" / m_bin));
    auto listed = app::programs::installed::verify_launch_binary(m_bin, dirs);
    ASSERT_EQ(listed.size(), 1u);
    // Same id, another start time: what a reused id looks like.
    platform::ProcessInfo stale{listed[0].pid, listed[0].name, listed[0].exe, true, listed[0].start_time + 1};
    EXPECT_FALSE(platform::HeldProcess::open(stale));
    platform::ProcessInfo moved{listed[0].pid, listed[0].name, std::string("/usr/bin/other"), true, listed[0].start_time};
    EXPECT_FALSE(platform::HeldProcess::open(moved));
    EXPECT_FALSE(first->poll_exit());
    platform::ProcessInfo same{listed[0].pid, listed[0].name, listed[0].exe, true, listed[0].start_time};
    auto held = platform::HeldProcess::open(same);
    ASSERT_TRUE(held);
    // The process ends and its id could be anyone's: the signal still goes to the held process only.
    first->stop();
    EXPECT_TRUE(held->wait_ended(std::chrono::seconds(20)));
    EXPECT_FALSE(held->signal(SIGKILL) && !held->ended());
}

// What an unprivileged user's instance sees of a root process bearing the program's name: the name
// (its image path is hidden), never closable, never held for a signal. Run as root, the case starts
// the root process and runs its other half in this executable as another user.
TEST_F(ProgramStatus, RootProcessSeenByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting up a root process needs root";
    auto root_proc = start(m_root / "apps/tool" / m_bin);
    ASSERT_TRUE(root_proc);
    const auto self = fs::read_symlink("/proc/self/exe");
    auto inner = ChildProcess::spawn(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
         "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "VELORN_PROGRAMS_ROOT_PID=" + std::to_string(root_proc->pid()),
         "VELORN_PROGRAMS_ROOT_IMAGE=" + fs::canonical(m_root / "apps/tool" / m_bin).string(), self.string(),
         "--gtest_filter=ProgramUnprivileged.*", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(inner);
    std::string output;
    while (auto line = (*inner)->read_line(std::chrono::seconds(60))) output += *line + "\n";
    auto status = (*inner)->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(ProgramUnprivileged, DISABLED_RootProcess) {
    const char* pid_text = std::getenv("VELORN_PROGRAMS_ROOT_PID");
    const char* image = std::getenv("VELORN_PROGRAMS_ROOT_IMAGE");
    if (!pid_text || !image) GTEST_SKIP() << "run by ProgramStatus.RootProcessSeenByAnotherUser";
    ASSERT_NE(::geteuid(), 0u);
    const auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));
    app::programs::installed::InstallDirs dirs;
    dirs.binaries.push_back(image);
    dirs.locations.push_back(fs::path(image).parent_path());
    const std::string name = fs::path(image).filename();
    auto listed = app::programs::installed::verify_launch_binary(name, dirs);
    const app::programs::installed::BlockingProcess* mine = nullptr;
    for (const auto& p : listed) mine = p.pid == pid ? &p : mine;
    ASSERT_TRUE(mine) << "the root process is listed by its name";
    EXPECT_EQ(mine->name, name);
    EXPECT_FALSE(mine->closable);
    EXPECT_EQ(mine->reason, "başka kullanıcı ya da yükseltilmiş süreç");
    EXPECT_TRUE(app::programs::installed::process_running(name));
    auto info = platform::process_info(pid);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->exe);
    info->exe = image;
    EXPECT_FALSE(platform::HeldProcess::open(*info));
}

// Opening from the home page: asked once, remembered, started from the desktop entry, rate limited.
TEST_F(ProgramStatus, HomeOpenAsksOnceAndStarts) {
    fs::create_directories(m_root / "apps/opener");
    const auto marker = m_root / "apps/opener/started";
    {
        std::ofstream script(m_root / "apps/opener/run");
        script << "#!/bin/sh\necho started > \"$PWD/started\"\n";
    }
    fs::permissions(m_root / "apps/opener/run", fs::perms::owner_all);
    std::ofstream(m_root / "share/applications/opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << (m_root / "apps/opener/run").string() << "\n";
    AppHarness h;
    json file = {{"programs",
                  {{"opener", {{"id", "opener"}, {"version", "1"}, {"platform", "linux-appimage"}, {"name", "Op"},
                               {"launch", {{"os", "linux"}, {"desktopId", "opener.desktop"}}}}},
                   {"winprog", {{"id", "winprog"}, {"version", "1"}, {"platform", "windows-exe"},
                                {"launch", {{"os", "windows"}, {"uninstallKey", "W"}, {"exe", "w.exe"}}}}}}}};
    fs::create_directories(h.app().dirs().data / "programs");
    std::ofstream(h.app().dirs().data / "programs/installed.json") << file.dump();
    auto list = [&] { return json::parse(std::ifstream(h.app().dirs().data / "programs/installed.json")); };

    h.shell().answer_dialogs_with(std::nullopt);
    EXPECT_EQ(h.call("program_home_open", R"({"id":"opener"})").json, "\"cancelled\"");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(list()["openAllowed"].contains("opener"));
    EXPECT_EQ(h.call("program_home_open", R"({"id":"opener"})").json, "\"rate_limited\"");

    h.clock().advance(std::chrono::milliseconds(1500));
    h.shell().answer_dialogs_with("ok");
    EXPECT_EQ(h.call("program_home_open", R"({"id":"opener"})").json, "null");
    EXPECT_EQ(list()["openAllowed"]["opener"], "home:launch");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(fs::exists(marker));

    // Remembered: no question this time (an unanswered one would be a refusal).
    fs::remove(marker);
    h.clock().advance(std::chrono::seconds(2));
    EXPECT_EQ(h.call("program_home_open", R"({"id":"opener"})").json, "null");
    h.clock().advance(std::chrono::seconds(2));
    EXPECT_EQ(h.call("program_home_open", R"({"id":"winprog"})").json, "\"no_launch\"");
    h.clock().advance(std::chrono::seconds(2));
    EXPECT_EQ(h.call("program_home_open", R"({"id":"gone"})").json, "\"not_installed\"");
}

// A program opened from the home page holds none of the application's descriptors and finds SIGPIPE
// at its default action.
TEST_F(ProgramStatus, HomeOpenStartsTheProgramWithNothingOfOurs) {
    fs::create_directories(m_root / "apps/probe");
    InheritanceProbe probe(m_root / "apps/probe");
    probe.write_script(m_root / "apps/probe/run");
    std::ofstream(m_root / "share/applications/probe.desktop")
        << "[Desktop Entry]\nType=Application\nName=Probe\nExec=" << (m_root / "apps/probe/run").string() << "\n";
    AppHarness h;
    json file = {{"programs", {{"probe", {{"id", "probe"}, {"version", "1"}, {"platform", "linux-appimage"},
                                          {"launch", {{"os", "linux"}, {"desktopId", "probe.desktop"}}}}}}}};
    fs::create_directories(h.app().dirs().data / "programs");
    std::ofstream(h.app().dirs().data / "programs/installed.json") << file.dump();
    h.shell().answer_dialogs_with("ok");
    ASSERT_EQ(h.call("program_home_open", R"({"id":"probe"})").json, "null");
    auto report = probe.read(std::chrono::seconds(60));
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->holds(probe.held().string()));
    EXPECT_FALSE(InheritedReport::has(report->ignored, SIGPIPE));
}

TEST(ProgramSystem, OsFactsAndServiceAddress) {
    AppHarness h;
    auto os = json::parse(h.call("program_os").json, nullptr, false, false);
    ASSERT_TRUE(os.is_object());
    std::vector<std::string> keys;
    for (auto it = os.begin(); it != os.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(os["os"], "linux");
    EXPECT_TRUE(os["glibc"].is_string());
    EXPECT_TRUE(os["distroLike"].is_array());
    EXPECT_EQ(os.size(), 9u);
    // Before the service address is known nothing is downloaded, whatever the record.
    EXPECT_EQ(h.call("program_download", R"({"id":"a.b","version":"1","platform":"linux-appimage",)"
                                         R"("signedRecord":"x","signature":"y"})")
                  .json,
              R"("not_ready")");
    for (const auto* bad : {"http://example.test", "https://user@example.test", "not a url", "https://other.invalid"}) {
        auto a = h.call("program_init", json{{"api", bad}}.dump());
        EXPECT_EQ(a.json, "\"izin verilmeyen sunucu\"") << bad;
    }
}

}  // namespace status_commands_test
}  // namespace velorn::test
