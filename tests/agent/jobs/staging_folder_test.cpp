#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/agent/jobs/storage_transfer.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace velorn::app::agent::jobs {
namespace {

// Run as a child of the test below: makes a staging folder under VELORN_STAGING_CHILD, stages a file
// in it, writes the folder's name and a newline to standard output and is killed mid-transfer, at
// once ("kill") or once its standard input closes ("wait").
TEST(StagingChild, DISABLED_StagesAndIsKilled) {
    const char* scratch = std::getenv("VELORN_STAGING_CHILD");
    const char* end = std::getenv("VELORN_STAGING_CHILD_END");
    if (!scratch || !end) GTEST_SKIP() << "run by DeadRunsFoldersGoLiveOnesStay";
    auto folder = StagingFolder::make(scratch);
    if (!folder) std::_Exit(2);
    std::ofstream(folder->file(), std::ios::binary) << std::string(100'000, 's');
    const std::string line = folder->path().filename().string() + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
    if (std::string(end) == "wait") {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
    }
    ::raise(SIGKILL);
}

struct Child {
    pid_t pid = -1;
    int to_child = -1;  // its standard input
    std::string folder;
};

// Starts this test program as a StagingChild and reads the name of the folder it staged into.
Child stage_in_child(const std::filesystem::path& scratch, const char* end) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
    std::vector<std::string> env_text = {"VELORN_STAGING_CHILD=" + scratch.string(),
                                         std::string("VELORN_STAGING_CHILD_END=") + end};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    // Without this run's shard settings, which could leave the child's one test to another shard.
    for (char** e = environ; *e; ++e) {
        const std::string_view var = *e;
        if (!var.starts_with("VELORN_STAGING_CHILD") && !var.starts_with("GTEST_")) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=StagingChild.DISABLED_StagesAndIsKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    Child c{pid, in[1], {}};
    // The child's output up to its newline: gtest's own lines go to the same pipe before it.
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
        if (const auto at = got.find("job-"); at != std::string::npos) {
            if (const auto nl = got.find('\n', at); nl != std::string::npos) {
                c.folder = got.substr(at, nl - at);
                break;
            }
        }
    }
    ::close(out[0]);
    return c;
}

// A run killed mid-transfer leaves its staging folder and file; the next start's sweep takes them,
// while the folder of a run still going (another instance's) and one without a mark stay.
TEST(StagingFolder, DeadRunsFoldersGoLiveOnesStay) {
    test::TempDir dir;
    const auto scratch = dir / "scratch";
    // The live run first: each run sweeps as it stages, and the sweep here is to find the dead one's.
    Child live = stage_in_child(scratch, "wait");
    ASSERT_FALSE(live.folder.empty());
    Child killed = stage_in_child(scratch, "kill");
    ASSERT_FALSE(killed.folder.empty());
    int status = 0;
    ASSERT_EQ(::waitpid(killed.pid, &status, 0), killed.pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ::close(killed.to_child);
    ASSERT_TRUE(std::filesystem::exists(scratch / killed.folder / "file"));
    std::filesystem::create_directories(scratch / "job-plain");

    remove_dead_staging(scratch);
    EXPECT_FALSE(std::filesystem::exists(scratch / killed.folder));
    EXPECT_TRUE(std::filesystem::exists(scratch / live.folder / "file"));
    EXPECT_TRUE(std::filesystem::exists(scratch / "job-plain"));

    ::close(live.to_child);
    ASSERT_EQ(::waitpid(live.pid, &status, 0), live.pid);
}

}  // namespace
}  // namespace velorn::app::agent::jobs
