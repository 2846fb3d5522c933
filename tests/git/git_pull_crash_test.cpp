// A pull killed in the middle of writing the working tree: the next status or pull sees a clean tree
// and a branch that names what the files hold. The clones pull from a bare repository on disk.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/src/git/progress.hpp"
#include "app/src/git/repo_ops.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns_pair.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::git {
namespace git_pull_crash_test {

namespace stdfs = std::filesystem;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
std::string q(const stdfs::path& p) { return "'" + p.string() + "'"; }

void write_file(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::string git_out(const stdfs::path& dir, const std::string& args) {
    const std::string cmd = "git -C " + q(dir) + " " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

constexpr std::size_t k_big = 2 * 1024 * 1024;
constexpr rlim_t k_file_limit = 1024 * 1024;

GitResult<PullOutcome> pull(const stdfs::path& dir) {
    ProgressSink sink("op", std::make_shared<std::atomic<bool>>(false), [](const nlohmann::ordered_json&) {},
                      SystemClock::instance());
    return repo_pull(dir.string(), sink);
}

// The clone "mine" one commit behind "origin" (a bare repository), the next commit fetched already:
// a.txt and c.txt change, b.bin grows past the child's file-size limit, d.txt goes.
class GitPullCrash : public ::testing::Test {
protected:
    void SetUp() override {
        if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
        const auto bare = m_root / "origin.git";
        const auto seed = m_root / "seed";
        ASSERT_EQ(sh("git init -q --bare -b main " + q(bare)), 0);
        ASSERT_EQ(sh("git init -q -b main " + q(seed)), 0);
        write_file(seed / "a.txt", "one\n");
        write_file(seed / "b.bin", "small\n");
        write_file(seed / "c.txt", "three\n");
        write_file(seed / "d.txt", "four\n");
        commit(seed, "first");
        ASSERT_EQ(sh("git clone -q " + q(bare) + " " + q(mine)), 0);
        m_old = git_out(mine, "rev-parse HEAD");
        write_file(seed / "a.txt", "one\nmore\n");
        write_file(seed / "b.bin", std::string(k_big, 'b'));
        write_file(seed / "c.txt", "three\nmore\n");
        stdfs::remove(seed / "d.txt");
        commit(seed, "second");
        m_new = git_out(seed, "rev-parse HEAD");
        ASSERT_EQ(sh("git -C " + q(mine) + " fetch -q origin"), 0);
    }
    static void commit(const stdfs::path& work, const std::string& message) {
        ASSERT_EQ(sh("git -C " + q(work) + " add -A && git -C " + q(work) +
                     " -c user.name=t -c user.email=t@x commit -qm " + message + " && git -C " + q(work) +
                     " push -q " + q(work.parent_path() / "origin.git") + " main"),
                  0);
    }
    void expect_clean_at(const std::string& head) {
        auto s = repo_status(mine.string());
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(s->head, head);
        EXPECT_TRUE(s->files.empty()) << local_status_json(*s);
        EXPECT_FALSE(stdfs::exists(mine / ".git" / "velorn-pull"));
        EXPECT_FALSE(stdfs::exists(mine / ".git" / "velorn-pull.json"));
    }

    test::TempDir m_tmp;
    stdfs::path m_root = m_tmp.path();
    stdfs::path mine = m_root / "mine";
    std::string m_old, m_new;
};

// The child: pulls `VELORN_PULL_DIR` under a file-size limit the big file passes, which kills it.
TEST(GitPullCrashChild, DISABLED_Role) {
    const char* dir = std::getenv("VELORN_PULL_DIR");
    if (!dir) GTEST_SKIP() << "started by GitPullCrash.* only";
    const rlimit no_core{0, 0};
    const rlimit limit{k_file_limit, k_file_limit};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = pull(dir);
    std::printf("pulled %s\n", r ? "whole" : r.error().code.c_str());
}

TEST_F(GitPullCrash, APullKilledWhileWritingFilesLeavesACleanTreeAndTheNextPullFinishes) {
    ::setenv("VELORN_PULL_DIR", mine.c_str(), 1);
    auto child = test::ChildProcess::spawn({test::self_executable(), "--gtest_also_run_disabled_tests",
                                            "--gtest_filter=GitPullCrashChild.DISABLED_Role"});
    ::unsetenv("VELORN_PULL_DIR");
    ASSERT_TRUE(child) << child.error().text();
    const auto ended = (*child)->wait_exit(std::chrono::minutes(2));
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGXFSZ) << "the child ended with status " << *ended;

    expect_clean_at(m_old);
    auto again = pull(mine);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->result, "fast_forward");
    expect_clean_at(m_new);
    EXPECT_EQ(slurp(mine / "b.bin").size(), k_big);
    EXPECT_FALSE(stdfs::exists(mine / "d.txt"));
}

// What a pull killed among its renames leaves: the record, d.txt deleted, a.txt and b.bin in place,
// c.txt still staged, the index and branch at the old commit. The next open finishes it.
TEST_F(GitPullCrash, APullKilledAmongItsRenamesIsFinishedByTheNextStatus) {
    const auto stage = mine / ".git" / "velorn-pull";
    stdfs::create_directories(stage);
    stdfs::remove(mine / "d.txt");
    write_file(mine / "a.txt", "one\nmore\n");
    write_file(mine / "b.bin", std::string(k_big, 'b'));
    write_file(stage / "2", "three\nmore\n");
    std::ofstream(mine / ".git" / "velorn-pull.json")
        << nlohmann::json{{"branch", "refs/heads/main"}, {"from", m_old}, {"to", m_new}}.dump();

    expect_clean_at(m_new);
    EXPECT_EQ(slurp(mine / "c.txt"), "three\nmore\n");
    EXPECT_FALSE(stdfs::exists(mine / "d.txt"));
    EXPECT_EQ(git_out(mine, "status --porcelain"), "");
}

// A record left by a pull of main while another branch is checked out now: the next open clears it
// and touches neither the tree nor the index of that branch.
TEST_F(GitPullCrash, ARecordOfABranchNotCheckedOutIsClearedUntouched) {
    ASSERT_EQ(sh("git -C " + q(mine) + " checkout -q -b other"), 0);
    const auto stage = mine / ".git" / "velorn-pull";
    stdfs::create_directories(stage);
    write_file(stage / "2", "three\nmore\n");
    std::ofstream(mine / ".git" / "velorn-pull.json")
        << nlohmann::json{{"branch", "refs/heads/main"}, {"from", m_old}, {"to", m_new}}.dump();

    expect_clean_at(m_old);
    EXPECT_EQ(git_out(mine, "symbolic-ref HEAD"), "refs/heads/other");
    EXPECT_EQ(git_out(mine, "rev-parse main"), m_old);
    EXPECT_EQ(slurp(mine / "c.txt"), "three\n");
    EXPECT_TRUE(stdfs::exists(mine / "d.txt"));
    EXPECT_EQ(git_out(mine, "status --porcelain"), "");
}

// A file the clone ignores stands where the next commit adds one: the pull replaces it.
TEST_F(GitPullCrash, APullReplacesAnIgnoredFileWhereTheCommitAddsOne) {
    auto first = pull(mine);
    ASSERT_TRUE(first) << first.error().message;
    const auto seed = m_root / "seed";
    write_file(seed / "e.log", "tracked\n");
    commit(seed, "third");
    const std::string third = git_out(seed, "rev-parse HEAD");
    ASSERT_EQ(sh("git -C " + q(mine) + " fetch -q origin"), 0);
    write_file(mine / ".git" / "info" / "exclude", "*.log\n");
    write_file(mine / "e.log", "local junk\n");

    auto r = pull(mine);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->result, "fast_forward");
    EXPECT_EQ(slurp(mine / "e.log"), "tracked\n");
    expect_clean_at(third);
    EXPECT_EQ(git_out(mine, "status --porcelain"), "");
}

}  // namespace git_pull_crash_test
}  // namespace velorn::app::git
