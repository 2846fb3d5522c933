// Smaller services of the application shell: folder statistics, the system dependency check, the
// program processes at exit, the host's confirmation question and deep links.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "app/src/confirm/broker_state.hpp"
#include "app/src/lib/deep_link_log.hpp"
#include "app/src/lib/folder_stats.hpp"
#include "app/src/confirm/host_confirm.hpp"
#include "app/src/programs/ui/program_exit.hpp"
#include "app/src/programs/ui/process_tables.hpp"
#include "app/src/sysdeps/sysdeps.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/inheritance_probe.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(FolderStats, CountsFilesBelowTheFolder) {
    TempDir dir;
    fs::create_directories(dir / "a/b");
    std::ofstream(dir / "a/one") << "12345";
    std::ofstream(dir / "a/b/two") << "1234567890";
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere/big") << std::string(1000, 'x');
    fs::create_directory_symlink(dir / "elsewhere", dir / "a/link");
    fs::create_symlink(dir / "elsewhere/big", dir / "a/filelink");
    auto s = app::lib::folder_stats((dir / "a").string());
    EXPECT_EQ(s.files, 2u);
    EXPECT_EQ(s.bytes, 15u);
    EXPECT_FALSE(s.truncated);
    // A root that is itself a link is followed.
    EXPECT_EQ(app::lib::folder_stats((dir / "a/link").string()).files, 1u);
    EXPECT_EQ(app::lib::folder_stats((dir / "a/one").string()).files, 0u);
    EXPECT_EQ(app::lib::folder_stats((dir / "missing").string()).files, 0u);
    fs::create_directories(dir / "empty");
    EXPECT_EQ(app::lib::folder_stats((dir / "empty").string()).files, 0u);
}

TEST(FolderStats, StopsAtTheCap) {
    TempDir dir;
    for (int i = 0; i < 5; ++i) std::ofstream(dir / std::to_string(i)) << "x";
    auto at_cap = app::lib::folder_stats(dir.path().string(), 5);
    EXPECT_EQ(at_cap.files, 5u);
    EXPECT_TRUE(at_cap.truncated);  // reached with the last file
    EXPECT_FALSE(app::lib::folder_stats(dir.path().string(), 6).truncated);
}

TEST(FolderStats, UnreadableFoldersAreLeftOut) {
    TempDir dir;
    fs::create_directories(dir / "closed");
    std::ofstream(dir / "closed/x") << "x";
    std::ofstream(dir / "open") << "x";
    fs::permissions(dir / "closed", fs::perms::none);
    // The root user reads every folder: the walk runs without the capabilities that pass over file
    // modes. It keeps its user, so the folders above the temporary one stay open to it however
    // private they are.
    const pid_t child = ::fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
        if (::geteuid() == 0 && ::syscall(SYS_capset, &header, none) != 0) ::_exit(100);
        ::_exit(static_cast<int>(app::lib::folder_stats(dir.path().string()).files));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::permissions(dir / "closed", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

app::sysdeps::SystemProbe probe(std::string release, std::set<std::string> installed, bool pkexec) {
    app::sysdeps::SystemProbe p;
    p.os_release = [release] { return release; };
    p.installed = [installed](std::string_view pkg) -> std::optional<bool> {
        return installed.contains(std::string(pkg));
    };
    p.privilege_prompt = [pkexec] { return pkexec; };
    return p;
}

TEST(SysDeps, AnswerShapeAndKeyOrder) {
    const auto all = app::sysdeps::needed_packages();
    std::set<std::string> every(all.begin(), all.end());
    EXPECT_EQ(app::sysdeps::sysdeps_check(probe("ID=debian\n", every, true)).to_json().dump(),
              R"({"ok":true,"missing":[],"distro":"debian","install_cmd":null,"can_install":false})");
    every.erase("gstreamer1.0-libav");
    EXPECT_EQ(
        app::sysdeps::sysdeps_check(probe("ID=\"ubuntu\"\nID_LIKE=debian\n", every, false)).to_json().dump(),
        R"({"ok":false,"missing":["gstreamer1.0-libav"],"distro":"ubuntu",)"
        R"("install_cmd":"sudo apt-get install gstreamer1.0-libav","can_install":false})");
    EXPECT_TRUE(app::sysdeps::sysdeps_check(probe("ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", every, true))
                    .can_install);
    // A system whose package names are not known is not judged.
    EXPECT_EQ(app::sysdeps::sysdeps_check(probe("ID=fedora\n", {}, true)).to_json().dump(),
              R"({"ok":true,"missing":[],"distro":"fedora","install_cmd":null,"can_install":false})");
    EXPECT_EQ(app::sysdeps::sysdeps_install(probe("ID=debian\n", {}, false)).error().text(), "unsupported");
}

TEST(SysDeps, CommandsAnswerFromTheRealSystem) {
    AppHarness h;
    const auto a = h.call("sysdeps_check");
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_TRUE(a.json.starts_with(R"({"ok":)")) << a.json;
}

// Sets PATH and the current folder while it lives.
class PathAndFolder {
  public:
    PathAndFolder(const std::string& path, const fs::path& cwd) : m_cwd(fs::current_path()) {
        const char* old = std::getenv("PATH");
        if (old) m_path = old;
        ::setenv("PATH", path.c_str(), 1);
        fs::current_path(cwd);
    }
    ~PathAndFolder() {
        fs::current_path(m_cwd);
        if (m_path) ::setenv("PATH", m_path->c_str(), 1);
        else ::unsetenv("PATH");
    }

  private:
    fs::path m_cwd;
    std::optional<std::string> m_path;
};

// The package query runs only from an absolute folder of PATH, never from the current folder, and
// holds nothing of the application's.
TEST(SysDeps, PackageQueryComesFromAnAbsoluteFolderOnly) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    const auto marker = dir / "ran-from-here";
    {
        std::ofstream script(dir / "bin/dpkg-query");
        script << "#!/bin/sh\n: > '" << marker.string() << "'\n";
    }
    fs::permissions(dir / "bin/dpkg-query", fs::perms::owner_all);
    for (const char* path : {".", "bin", ":", "bin::/nonexistent"}) {
        SCOPED_TRACE(path);
        fs::remove(marker);
        PathAndFolder env(path, dir / (std::string_view(path) == "." ? "bin" : ""));
        EXPECT_EQ(app::sysdeps::real_system().installed("gstreamer1.0-libav"), std::nullopt);
        EXPECT_FALSE(fs::exists(marker));
    }

    fs::create_directories(dir / "abs");
    InheritanceProbe probe(dir.path());
    probe.write_script(dir / "abs/dpkg-query");
    PathAndFolder env((dir / "abs").string(), dir.path());
    EXPECT_EQ(app::sysdeps::real_system().installed("gstreamer1.0-libav"), false);
    auto report = probe.read(std::chrono::seconds(60));
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->holds(probe.held().string()));
    EXPECT_FALSE(InheritedReport::has(report->ignored, SIGPIPE));
    EXPECT_FALSE(InheritedReport::has(report->blocked, SIGUSR2));
}

// The install runs only a setuid pkexec and an apt-get that only root can change: copies in a folder
// the user can write, early in PATH, never run, and no prompt is offered for such a pkexec.
TEST(SysDeps, InstallRunsNoProgramOfAFolderTheUserCanWrite) {
    if (::access("/usr/bin/apt-get", X_OK) != 0) GTEST_SKIP() << "needs Debian's apt-get";
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "root");
    fs::permissions(dir / "bin", fs::perms::all);  // anyone's to change, whoever owns it
    const auto marker = dir / "ran";
    for (const char* name : {"pkexec", "apt-get"}) {
        std::ofstream(dir / "bin" / name) << "#!/bin/sh\n: > '" << marker.string() << "'\n";
        fs::permissions(dir / "bin" / name, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    // Root's apt-get is found past the user's copy; the only pkexec is the user's.
    fs::create_symlink("/usr/bin/apt-get", dir / "root/apt-get");
    PathAndFolder env((dir / "bin").string() + ":" + (dir / "root").string(), dir.path());
    EXPECT_FALSE(app::sysdeps::real_system().privilege_prompt());
    EXPECT_EQ(app::sysdeps::sysdeps_install(probe("ID=debian\n", {}, true)).error().text(), "unsupported");
    EXPECT_FALSE(fs::exists(marker));
}

pid_t sleeper() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    return pid;
}

bool exists_unreaped(pid_t pid) { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(ProgramExit, StopsWhatDoesNotPersistAndUpdatesTheRuntimeRecord) {
    capture_log();
    TempDir dir;
    fs::create_directories(dir / "programs");
    std::ofstream(dir / "programs/runtime.json")
        << R"({"bgOn":[],"bgPids":{"keep":[1,"/k"],"login-not":[2,"/l"],"plain":[3,"/p"],"tied":[4,"/t"]},)"
        << R"("bgLogin":["keep","tied"]})";
    app::programs::ui::ProgramProcesses tables;
    const pid_t ui = sleeper(), keep = sleeper(), not_login = sleeper(), plain = sleeper(), tied = sleeper();
    tables.add_ui("ui-prog", app::programs::ui::ProgramChild(ui));
    tables.set_ui_endpoint("ui-prog", app::programs::ui::UiTarget{5000});
    // Persistent and on at login: kept when it was started untied, else it would die with the
    // application while its record said it runs.
    tables.add_background("keep", {app::programs::ui::ProgramChild(keep), true, true});
    tables.add_background("tied", {app::programs::ui::ProgramChild(tied), true, false});
    tables.add_background("login-not", {app::programs::ui::ProgramChild(not_login), true});
    tables.add_background("plain", {app::programs::ui::ProgramChild(plain), false});
    tables.add_background("ended", {std::nullopt, false});
    std::vector<std::string> asked;
    std::mutex m;
    tables.set_quit_requester([&](const std::string& id) {
        std::lock_guard lock(m);
        asked.push_back(id);
    });

    app::programs::ui::program_ui_stop_all(tables);
    EXPECT_FALSE(tables.has_ui_endpoint("ui-prog"));
    EXPECT_NE(::kill(ui, 0), 0);  // killed and collected

    app::programs::ui::program_bg_on_exit(tables, dir / "programs");
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"ended", "login-not", "plain", "tied"}));
    EXPECT_TRUE(exists_unreaped(keep));
    EXPECT_NE(::kill(not_login, 0), 0);
    EXPECT_NE(::kill(plain, 0), 0);
    EXPECT_NE(::kill(tied, 0), 0);
    std::ifstream in(dir / "programs/runtime.json");
    const auto runtime = json::parse(in);
    EXPECT_EQ(runtime["bgPids"], json::parse(R"({"keep":[1,"/k"]})"));
    // The choice stays: the login starts the tied one anew.
    EXPECT_EQ(runtime["bgLogin"], json::array({"keep", "tied"}));
    ::kill(keep, SIGKILL);
    ::waitpid(keep, nullptr, 0);
}

TEST(ProgramExit, AProgramThatNeverAnswersDoesNotHoldTheExit) {
    TempDir dir;
    fs::create_directories(dir / "programs");
    app::programs::ui::ProgramProcesses tables;
    const pid_t stuck = sleeper(), quick = sleeper();
    tables.add_background("stuck", {app::programs::ui::ProgramChild(stuck), false});
    tables.add_background("quick", {app::programs::ui::ProgramChild(quick), false});
    // The stuck program's quit request ends only when the test lets it, after the exit step returned.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto quick_asked = std::make_shared<std::atomic<bool>>(false);
    tables.set_quit_requester([released, quick_asked](const std::string& id) {
        if (id == "stuck") released.wait();
        if (id == "quick") quick_asked->store(true);
    });
    app::programs::ui::program_bg_on_exit(tables, dir / "programs", std::chrono::milliseconds(200));
    EXPECT_TRUE(velorn::test::core_task::eventually([&] { return quick_asked->load(); }));
    EXPECT_NE(::kill(stuck, 0), 0);  // stopped all the same
    EXPECT_NE(::kill(quick, 0), 0);
    release->set_value();
}

TEST(ProgramExit, NothingToStopLeavesTheRecordAlone) {
    TempDir dir;
    fs::create_directories(dir / "programs");
    std::ofstream(dir / "programs/runtime.json") << "{\"bgPids\":{}}";
    app::programs::ui::ProgramProcesses tables;
    app::programs::ui::program_bg_on_exit(tables, dir / "programs");
    std::ifstream in(dir / "programs/runtime.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "{\"bgPids\":{}}");
}

TEST(HostConfirm, AnswersThroughOneDialogAtATime) {
    AppHarness h;
    core::ctx::ConfirmPrompt prompt{"Başlık", "Emin misin?", "Evet", "Hayır", "info", 30};
    h.shell().answer_dialogs_with("ok");
    h.shell().answer_dialogs_with(std::nullopt);
    auto first = app::confirm::host_confirm(h.app(), prompt);
    auto second = app::confirm::host_confirm(h.app(), prompt);
    // The second dialog is shown once the first is answered: each turn posts work for the test's thread.
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        h.shell().drain();
        return first.is_ready() && second.is_ready();
    }));
    EXPECT_EQ(first.join(), true);
    EXPECT_EQ(second.join(), false);
}

TEST(HostConfirm, TimesOutWhileWaitingForTheDialog) {
    AppHarness h;
    core::ctx::ConfirmPrompt prompt{"t", "m", "ok", "no", "info", 0};
    auto answer = app::confirm::host_confirm(h.app(), prompt);  // the dialog is never shown: nobody drains
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return answer.is_ready(); }));
    EXPECT_EQ(answer.join(), false);
}

TEST(DeepLinkLog, SchemeHostAndPathOnly) {
    capture_log();
    app::lib::deep_link_on_new_url(R"(["velorn://share.host/files/abc?token=secret#frag"])");
    app::lib::deep_link_on_new_url(R"(["velorn:///nohost/path"])");
    app::lib::deep_link_on_new_url(R"(["velorn://ok/one", "not a url"])");  // one bad item: nothing logged
    app::lib::deep_link_on_new_url(R"(["velorn://ok/two"] trailing)");
    // Only the deep-link lines: other parts of the process log beside them (a line of the secret
    // store's may well hold the word "secret").
    std::string log;
    std::istringstream all(logged_text());
    for (std::string line; std::getline(all, line);)
        if (line.find("deep-link") != std::string::npos) log += line + "\n";
    EXPECT_NE(log.find("deep-link alındı: velorn://share.host/files/abc\n"), std::string::npos);
    for (const char* hidden : {"secret", "token", "frag", "?", "#"}) EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
    EXPECT_NE(log.find("deep-link alındı: velorn:///nohost/path"), std::string::npos);
    EXPECT_EQ(log.find("velorn://ok/one"), std::string::npos);
    EXPECT_EQ(log.find("velorn://ok/two"), std::string::npos);
}

TEST(DeepLinkLog, SecondLaunchWithADeepLinkShowsTheMainWindow) {
    AppHarness h;
    ASSERT_TRUE(h.shell().hide_window("main"));
    h.application().on_second_instance({{"velorn", "velorn://open/x"}, "/"});
    h.shell().drain();
    EXPECT_TRUE(h.shell().visible("main"));
    EXPECT_NE(logged_text().find("deep-link alındı: velorn://open/x"), std::string::npos);
    ASSERT_TRUE(h.shell().hide_window("main"));
    h.application().on_second_instance({{"velorn", "--hidden", "x"}, "/"});
    h.shell().drain();
    EXPECT_TRUE(h.shell().visible("main"));
}

}  // namespace
}  // namespace velorn::test
