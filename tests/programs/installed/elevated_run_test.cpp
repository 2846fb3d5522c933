// Elevated runs through the real pkexec. Outside, the test starts this executable again as an
// unprivileged user inside a mount namespace whose system bus carries a polkit authority that allows
// or refuses pkexec's action; the cases run there.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/include/elevated_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/inheritance_probe.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/python_modules.hpp"

namespace velorn::test {
namespace elevated_run_test {

namespace fs = std::filesystem;

std::string mode() {
    const char* m = std::getenv("VELORN_PROGRAMS_ELEVATED");
    return m ? m : "";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ElevatedRunInside, DISABLED_Allowed) {
    if (mode() != "allow") GTEST_SKIP() << "run by ElevatedRun";
    ASSERT_NE(::getuid(), 0u);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    // A pkexec that cannot elevate (not setuid root) earlier in PATH is passed over, as is a program
    // the user could still change.
    const auto marker = dir / "fake-ran";
    fs::create_directories(dir / "fakebin");
    for (const auto& fake : {dir / "fakebin/pkexec", dir / "mine"}) {
        std::ofstream(fake) << "#!/bin/sh\n: > '" << marker.string() << "'\n";
        fs::permissions(fake, fs::perms::owner_all);
    }
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ((dir / "fakebin").string() + ":" + old_path).c_str(), 1);
    EXPECT_EQ(platform::run_elevated({(dir / "mine").string(), {}, "/", std::chrono::seconds(60)}).error().code,
              "bad_request");
    // Runs as root, in the folder asked for, with its arguments whole, and its exit code comes back.
    auto r = platform::run_elevated({"/bin/sh", {"-c", "id -u > out; pwd >> out; printf %s \"$1\" >> out; exit 7", "sh", "a b"},
                                     dir.path().string(), std::chrono::seconds(60)});
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(*r, 7);
    EXPECT_EQ(slurp(dir / "out"), "0\n" + dir.path().string() + "\na b");
    EXPECT_FALSE(fs::exists(marker));

    EXPECT_EQ(platform::run_elevated({"sh", {}, "/", std::chrono::seconds(60)}).error().code, "bad_request");

    // Neither the program nor the process that waits for it beside pkexec holds our descriptors, and
    // the program finds every signal at its default.
    {
        InheritanceProbe probe(dir.path());
        probe.write_script(dir / "report", true);
        ASSERT_TRUE(platform::run_elevated({"/bin/sh", {(dir / "report").string()}, dir.path().string(), std::chrono::seconds(60)}));
        auto report = probe.read(std::chrono::seconds(60));
        ASSERT_TRUE(report);
        EXPECT_FALSE(report->holds(probe.held().string()));
        EXPECT_FALSE(report->parent_fds.empty());
        EXPECT_FALSE(report->parent_holds(probe.held().string()));
        EXPECT_FALSE(InheritedReport::has(report->ignored, SIGPIPE));
        EXPECT_FALSE(InheritedReport::has(report->blocked, SIGUSR2));
    }

    // Still running at the limit: the caller gets its thread back. The run waits on a lock the test
    // holds, and ends once it is let go.
    const auto lock_path = dir / "lock";
    const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto held = platform::run_elevated({"/usr/bin/flock", {lock_path.string(), "/bin/true"}, "/",
                                        std::chrono::milliseconds(500)});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().code, "timeout");
    ::close(lock);
}

TEST(ElevatedRunInside, DISABLED_Refused) {
    if (mode() != "refuse") GTEST_SKIP() << "run by ElevatedRun";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    auto r = platform::run_elevated({"/bin/sh", {"-c", "touch ran"}, dir.path().string(), std::chrono::seconds(60)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "not_authorized");
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

class ElevatedRun : public ::testing::TestWithParam<std::string> {};

TEST_P(ElevatedRun, ThroughPkexec) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace with its own system bus";
    for (const char* tool : {"/usr/bin/pkexec", "/usr/bin/unshare", "/usr/bin/dbus-daemon", "/usr/bin/setpriv"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool << " (packages pkexec, dbus, util-linux)";
    if (!velorn::test::python_has({"dbusmock"}))
        GTEST_SKIP() << "needs python3-dbusmock";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/usr/bin/python3",
                                     VELORN_SOURCE_DIR "/tests/programs/installed/support/polkit_bus.py"};
    if (GetParam() == "allow") argv.push_back("org.freedesktop.policykit.exec");
    for (std::string a : {"--", "/usr/bin/env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "-u",
                          "GTEST_OUTPUT", "HOME=/tmp"})
        argv.push_back(a);
    argv.push_back("VELORN_PROGRAMS_ELEVATED=" + GetParam());
    for (std::string a : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) argv.push_back(a);
    argv.push_back(self);
    argv.push_back("--gtest_filter=ElevatedRunInside.*");
    argv.push_back("--gtest_also_run_disabled_tests");
    auto child = ChildProcess::spawn(argv);
    ASSERT_TRUE(child);
    std::string out;
    for (;;) {
        auto line = (*child)->read_line(std::chrono::seconds(120));
        if (!line) break;
        out += *line + "\n";
    }
    auto status = (*child)->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_exit(*status) << "\n" << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Authority, ElevatedRun, ::testing::Values("allow", "refuse"));

}  // namespace elevated_run_test
}  // namespace velorn::test
