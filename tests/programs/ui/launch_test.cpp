// Starting program processes from the verified install folder: the argument and environment rules,
// the executable check, the token and device variables, and the process group of each child.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/src/programs/ui/program_launch.hpp"
#include "tests/programs/ui/fake_program.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"
#include "core/src/transfer/digest.hpp"
#include "platform/include/program_group.hpp"

namespace velorn::test {
namespace launch_test {

namespace fs = std::filesystem;
using app::programs::ui::program_process_launch;

std::string sha256_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    core::transfer::Sha256 hash;
    hash.update(bytes);
    return hash.hex();
}

std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

TEST(ProgramLaunch, RunsInItsOwnGroupWithOnlyTheGivenVariables) {
    FakeProgram prog;
    ::setenv("VELORN_UI_TOKEN", "inherited-secret", 1);
    auto rec = prog.installed();
    auto a = program_process_launch(rec, rec.background->args, {{"VELORN_DEVICE_ID", "42"}}, true);
    ::unsetenv("VELORN_UI_TOKEN");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->exe, fs::canonical(prog.exe()));
    ASSERT_TRUE(core_task::eventually([&] { return prog.reports().size() == 1; }));
    const auto f = fields(prog.reports()[0]);
    ASSERT_EQ(f.size(), 4u);
    // The program runs below the image's runtime, in the group started for it.
    EXPECT_TRUE(platform::program_group_contains(a->process.group(), static_cast<std::uint32_t>(std::stoi(f[0]))));
    EXPECT_EQ(f[1], "42");
    EXPECT_EQ(f[2], "-");  // the application's own token never reaches a program
    EXPECT_EQ(f[3], std::to_string(a->process.pid()));  // a process group of its own
    EXPECT_TRUE(a->process.running());
    prog.crash_one();
    ASSERT_TRUE(core_task::eventually([&] { return !a->process.running(); }));

    auto b = program_process_launch(rec, rec.background->args, {{"VELORN_UI_TOKEN", "tok"}}, false);
    ASSERT_TRUE(b);
    ASSERT_TRUE(core_task::eventually([&] { return prog.reports().size() == 2; }));
    EXPECT_EQ(fields(prog.reports()[1])[2], "tok");
    const pid_t pid = b->process.pid();
    b->process.reap();
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(process_alive(std::stoi(fields(prog.reports()[1])[0])));
}

// A program gets the desktop's environment: none of the application's own settings (its service, its
// keys, its test switches), only the variables passed for it.
TEST(ProgramLaunch, TheApplicationsSettingsStayWithIt) {
    FakeProgram prog;
    const std::vector<std::string> own = {"VELORN_PROGRAMS_PUBKEY", "VELORN_SERVICE_URL", "VELORN_SERVICE_CA",
                                          "VELORN_SERVICE_RESOLVE", "VELORN_AUTOMATION_PICKS"};
    for (const auto& name : own) ::setenv(name.c_str(), "app-only", 1);
    ::setenv("DESKTOP_SETTING", "kept", 1);
    auto rec = prog.installed();
    auto a = program_process_launch(rec, {"-c", "env > env.out.tmp && mv env.out.tmp env.out"},
                                    {{"VELORN_DEVICE_ID", "7"}}, true);
    for (const auto& name : own) ::unsetenv(name.c_str());
    ::unsetenv("DESKTOP_SETTING");
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(core_task::eventually([&] { return fs::exists(prog.folder() / "env.out"); }));
    std::ifstream in(prog.folder() / "env.out");
    std::vector<std::string> velorn;
    bool desktop = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VELORN_")) velorn.push_back(line);
        desktop = desktop || line == "DESKTOP_SETTING=kept";
    }
    EXPECT_EQ(velorn, std::vector<std::string>{"VELORN_DEVICE_ID=7"});
    EXPECT_TRUE(desktop);
}

// The installed image is checked against the digest recorded at its install before every start, and
// the file started is the one checked: a file put in its place does not run.
TEST(ProgramLaunch, AnImageThatNoLongerMatchesItsDigestDoesNotStart) {
    FakeProgram prog;
    auto rec = prog.installed();
    rec.appPath = fs::canonical(prog.exe()).string();
    rec.appSha256 = sha256_file(prog.exe());
    auto ok = program_process_launch(rec, {"-c", "exit 0"}, {}, true);
    ASSERT_TRUE(ok) << ok.error().text();
    ok->process.reap();

    capture_log();
    // Another file renamed over the image; then the image changed in place.
    fs::copy_file(prog.exe(), prog.folder() / "swap");
    {
        std::ofstream changed(prog.folder() / "swap", std::ios::app | std::ios::binary);
        changed << "another image";
    }
    fs::rename(prog.folder() / "swap", prog.exe());
    auto swapped = program_process_launch(rec, {"-c", "echo ran > ran"}, {}, true);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().code, "launch_failed");
    EXPECT_NE(logged_text().find("[program-ui] acme.tool: kurulu imaj kayıtlı özetiyle uyuşmuyor, başlatılmadı"),
              std::string::npos);
    rec.appSha256 = sha256_file(prog.exe());
    ASSERT_TRUE(program_process_launch(rec, {"-c", "exit 0"}, {}, true));
    {
        std::ofstream append(prog.exe(), std::ios::app | std::ios::binary);
        append << "x";
    }
    EXPECT_FALSE(program_process_launch(rec, {"-c", "echo ran > ran"}, {}, true));
    // A desktop entry that names another file than the recorded image starts nothing either.
    rec.appPath = (prog.folder() / "elsewhere").string();
    EXPECT_FALSE(program_process_launch(rec, {"-c", "echo ran > ran"}, {}, true));
    EXPECT_FALSE(fs::exists(prog.folder() / "ran"));
}

// Whatever a program forks, in its session or a new one, ends with it: on the cgroup road (where this
// run may make cgroups) also a daemon whose parent ended; on the process-group road every descendant
// of the program's processes (a daemon whose parent ended left both the group and the tree).
TEST(ProgramLaunch, TheWholeGroupEnds) {
    struct Road {
        const char* name;
        bool cgroups;
    };
    const std::string forks = "sleep 600 & setsid sleep 600 & (setsid sh -c 'sleep 600 & echo $! > daemon') & "
                              "echo $! > child; sleep 0.1; wait";
    for (const Road road : {Road{"cgroup", true}, Road{"process group", false}}) {
        SCOPED_TRACE(road.name);
        platform::program_cgroups_disable_for_tests(!road.cgroups);
        FakeProgram prog;
        auto rec = prog.installed();
        auto a = program_process_launch(rec, {"-c", forks}, {}, true);
        platform::program_cgroups_disable_for_tests(false);
        ASSERT_TRUE(a) << a.error().text();
        if (road.cgroups && a->process.group().kind != platform::ProgramGroup::Kind::Cgroup) {
            std::printf("cgroup road skipped: this user may make no cgroup below its own here\n");
            continue;
        }
        const auto read_pid = [&](const char* name) {
            std::ifstream in(prog.folder() / name);
            pid_t pid = 0;
            in >> pid;
            return pid;
        };
        ASSERT_TRUE(core_task::eventually([&] { return read_pid("daemon") > 0 && read_pid("child") > 0; }));
        const pid_t daemon = read_pid("daemon");
        // The runtime, the program, its sleep and its sleep in a session of its own (and the daemon).
        const std::size_t least = road.cgroups ? 5 : 4;
        ASSERT_TRUE(core_task::eventually([&] { return platform::program_group_members(a->process.group()).size() >= least; }));
        const auto members = platform::program_group_members(a->process.group());
        EXPECT_EQ(std::count(members.begin(), members.end(), static_cast<std::uint32_t>(daemon)), road.cgroups ? 1 : 0);
        a->process.reap();
        for (auto pid : members) EXPECT_FALSE(process_alive(static_cast<pid_t>(pid))) << pid;
        EXPECT_TRUE(platform::program_group_members(a->process.group()).empty());
        if (!road.cgroups) {
            EXPECT_TRUE(process_alive(daemon));
            ::kill(daemon, SIGKILL);
        } else {
            EXPECT_FALSE(process_alive(daemon));
        }
    }
}

TEST(ProgramLaunch, RefusesBadArgumentsAndVariables) {
    FakeProgram prog;
    const auto rec = prog.installed();
    EXPECT_EQ(program_process_launch(rec, std::vector<std::string>(17, "a"), {}, true).error().code, "bad_args");
    EXPECT_EQ(program_process_launch(rec, {std::string(257, 'a')}, {}, true).error().code, "bad_args");
    EXPECT_EQ(program_process_launch(rec, {std::string("a\0b", 3)}, {}, true).error().code, "bad_args");
    for (const char* name : {"VELORN_a", "HOME", "VELORN", "VELORN_X-Y"})
        EXPECT_EQ(program_process_launch(rec, {"-c", "exit 0"}, {{name, "v"}}, true).error().code, "bad_env") << name;
    EXPECT_EQ(program_process_launch(rec, {"-c", "exit 0"}, {{"VELORN_X", std::string("a\0b", 3)}}, true).error().code,
              "bad_env");
    EXPECT_TRUE(app::programs::ui::program_env_name_ok("VELORN_"));
    // Sixteen arguments of 256 bytes are accepted.
    auto ok = program_process_launch(rec, std::vector<std::string>(16, std::string(256, 'x')), {}, true);
    ASSERT_TRUE(ok) << ok.error().text();
    ok->process.reap();
    EXPECT_TRUE(prog.reports().empty());  // nothing refused was started
}

TEST(ProgramLaunch, TheExecutableMustLieInTheInstallFolder) {
    FakeProgram prog;
    auto rec = prog.installed();
    rec.launch = app::programs::installed::WindowsLaunch{"Acme", "acme.exe"};
    EXPECT_EQ(program_process_launch(rec, {}, {}, true).error().code, "no_launch");
    rec.launch = app::programs::installed::LinuxLaunch{"../x.desktop"};
    EXPECT_EQ(program_process_launch(rec, {}, {}, true).error().code, "no_launch");
    rec.launch = app::programs::installed::LinuxLaunch{"missing.desktop"};
    EXPECT_EQ(program_process_launch(rec, {}, {}, true).error().code, "launch_failed");

    // An executable in the folder that is a link to one outside it.
    TempDir outside;
    fs::copy_file("/bin/dash", outside / "fakeprog");
    fs::rename(prog.exe(), prog.folder() / "real");
    fs::create_symlink(outside / "fakeprog", prog.exe());
    EXPECT_EQ(program_process_launch(prog.installed(), {}, {}, true).error().code, "launch_failed");
    // A folder whose name merely begins like the install folder's.
    fs::remove(prog.exe());
    fs::create_directories(prog.folder().string() + "2");
    fs::copy_file("/bin/dash", prog.folder().string() + "2/fakeprog");
    fs::create_symlink(prog.folder().string() + "2/fakeprog", prog.exe());
    EXPECT_EQ(program_process_launch(prog.installed(), {}, {}, true).error().code, "launch_failed");
}

TEST(ProgramLaunch, TokenAndDeviceVariables) {
    const auto a = app::programs::ui::ui_token_for("acme.one");
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(app::programs::ui::ui_token_for("acme.one"), a);
    EXPECT_NE(app::programs::ui::ui_token_for("acme.two"), a);
    EXPECT_FALSE(app::programs::ui::ui_token_peek("acme.three"));

    app::programs::ui::program_device_identity_set(7, "Desk\ntop\tone " + std::string(100, 'n'));
    const auto env = app::programs::ui::program_device_env();
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"VELORN_DEVICE_ID", "7"}));
    EXPECT_EQ(env[1].first, "VELORN_DEVICE_NAME");
    EXPECT_EQ(env[1].second, ("Desk topone " + std::string(100, 'n')).substr(0, 64));
}

}  // namespace launch_test
}  // namespace velorn::test

namespace velorn::test {
namespace launch_test {

// Run only inside the process that ApplicationDeathEndsItsParts starts: stands for the application,
// starts two parts and reports their ids, then waits to be killed.
TEST(LaunchHelper, DISABLED_StartsTwoPartsAndWaits) {
    if (!std::getenv("VELORN_LAUNCH_HELPER")) GTEST_SKIP() << "only as the helper of ApplicationDeathEndsItsParts";
    FakeProgram prog("acme.helper");
    auto rec = prog.installed();
    auto tied = program_process_launch(rec, rec.background->args, {}, true);
    auto persistent = program_process_launch(rec, rec.background->args, {}, false);
    ASSERT_TRUE(tied && persistent);
    const auto cgroup = [](const auto& launched) {
        const auto& g = launched->process.group();
        return g.kind == platform::ProgramGroup::Kind::Cgroup ? g.cgroup : std::string("-");
    };
    std::printf("%d %d %s %s\n", tied->process.pid(), persistent->process.pid(), cgroup(tied).c_str(),
                cgroup(persistent).c_str());
    std::fflush(stdout);
    tied->process.release();
    persistent->process.release();
    ::pause();
}

TEST(ProgramLaunch, ApplicationDeathEndsItsPartsButNotPersistentOnes) {
    ::setenv("VELORN_LAUNCH_HELPER", "1", 1);
    // The helper runs whole: under ctest's shards it would run only the helper cases of this shard.
    auto helper = ChildProcess::spawn({"/usr/bin/env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX",
                                       fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=LaunchHelper.*",
                                       "--gtest_also_run_disabled_tests"});
    ::unsetenv("VELORN_LAUNCH_HELPER");
    ASSERT_TRUE(helper);
    std::string line;
    for (int i = 0; i < 50; ++i) {
        auto l = (*helper)->read_line(std::chrono::seconds(20));
        ASSERT_TRUE(l) << l.error().text();
        if (!l->empty() && std::isdigit(static_cast<unsigned char>((*l)[0]))) {
            line = *l;
            break;
        }
    }
    const auto pids = fields(line);
    ASSERT_EQ(pids.size(), 4u) << line;
    const pid_t tied = std::stoi(pids[0]), persistent = std::stoi(pids[1]);
    // What is left of a group once its application died (its first process killed with it).
    const auto group_left = [&](pid_t leader, const std::string& cgroup) {
        platform::ProgramGroup g;
        g.leader = static_cast<std::uint32_t>(leader);
        if (cgroup != "-") {
            g.kind = platform::ProgramGroup::Kind::Cgroup;
            g.cgroup = cgroup;
        }
        return g;
    };
    EXPECT_TRUE(process_alive(tied));
    ::kill((*helper)->pid(), SIGKILL);  // the application dies without any exit step
    EXPECT_TRUE(core_task::eventually([&] { return !process_alive(tied); }));
    EXPECT_TRUE(process_alive(persistent));
    // A crash ends only the first process of a tied group (the kernel's death signal reaches no
    // further); the next stop of what it started is the test's.
    EXPECT_TRUE(platform::program_groups_end({group_left(tied, pids[2]), group_left(persistent, pids[3])},
                                             std::chrono::milliseconds(0)));
}

}  // namespace launch_test
}  // namespace velorn::test
