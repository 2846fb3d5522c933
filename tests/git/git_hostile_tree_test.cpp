// A server's commit whose tree names places a checkout must never write: the git folder, a parent of
// the working tree, a folder reached through a link the tree itself holds. A pull of such a commit
// fails and writes none of them. The trees are made with `git mktree`, which takes any name.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/src/git/progress.hpp"
#include "app/src/git/repo_ops.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::git {
namespace git_hostile_tree_test {

namespace stdfs = std::filesystem;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
std::string q(const stdfs::path& p) { return "'" + p.string() + "'"; }

// What `cmd` prints, without its last line ends.
std::string output_of(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string git_out(const stdfs::path& dir, const std::string& args) { return output_of("git -C " + q(dir) + " " + args); }

GitResult<PullOutcome> pull(const stdfs::path& dir) {
    ProgressSink sink("op", std::make_shared<std::atomic<bool>>(false), [](const nlohmann::ordered_json&) {},
                      SystemClock::instance());
    return repo_pull(dir.string(), sink);
}

struct Case {
    const char* name;
    // Prints the new commit's tree, run in the bare repository with $A (a.txt's blob), $L (the link
    // "ln"'s blob) and $E (an executable's content) set.
    const char* tree;
    const char* never;  // relative to the test's folder: what must not appear
};

TEST(GitHostileTree, APullOfATreeNamingPlacesOutsideTheWorkingTreeWritesNothingThere) {
    if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
    const Case cases[] = {
        {"git folder",
         "h=$(printf '100755 blob %s\\tpost-merge\\n' $E | git mktree); k=$(printf '040000 tree %s\\thooks\\n' $h | "
         "git mktree); printf '040000 tree %s\\t.git\\n100644 blob %s\\ta.txt\\n120000 blob %s\\tln\\n' $k $A $L | "
         "git mktree",
         "mine/.git/hooks/post-merge"},
        {"git folder in other case",
         "h=$(printf '100755 blob %s\\tpost-merge\\n' $E | git mktree); k=$(printf '040000 tree %s\\thooks\\n' $h | "
         "git mktree); printf '040000 tree %s\\t.GiT\\n100644 blob %s\\ta.txt\\n120000 blob %s\\tln\\n' $k $A $L | "
         "git mktree",
         "mine/.GiT/hooks/post-merge"},
        {"parent folder",
         "e=$(printf '100644 blob %s\\tescape.txt\\n' $E | git mktree); printf '040000 tree %s\\t..\\n100644 blob "
         "%s\\ta.txt\\n120000 blob %s\\tln\\n' $e $A $L | git mktree",
         "escape.txt"},
        {"through the tree's link",
         "x=$(printf '100644 blob %s\\tx\\n' $E | git mktree); printf '100644 blob %s\\ta.txt\\n120000 blob "
         "%s\\tln\\n040000 tree %s\\tln\\n' $A $L $x | git mktree",
         "outside/x"},
        {"through a link the same commit adds",
         "x=$(printf '100644 blob %s\\tx\\n' $E | git mktree); printf '100644 blob %s\\ta.txt\\n120000 blob "
         "%s\\tln\\n120000 blob %s\\tnew\\n040000 tree %s\\tnew\\n' $A $L $L $x | git mktree",
         "outside/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const auto bare = tmp / "origin.git", seed = tmp / "seed", mine = tmp / "mine";
        stdfs::create_directories(tmp / "outside");
        ASSERT_EQ(sh("git init -q --bare -b main " + q(bare)), 0);
        ASSERT_EQ(sh("git init -q -b main " + q(seed)), 0);
        std::ofstream(seed / "a.txt") << "one\n";
        stdfs::create_directory_symlink(tmp / "outside", seed / "ln");
        ASSERT_EQ(sh("git -C " + q(seed) + " add -A && git -C " + q(seed) +
                     " -c user.name=t -c user.email=t@x commit -qm first && git -C " + q(seed) + " push -q " + q(bare) +
                     " main"),
                  0);
        ASSERT_EQ(sh("git clone -q " + q(bare) + " " + q(mine)), 0);
        const std::string old = git_out(mine, "rev-parse HEAD");
        const std::string script = std::string("cd ") + q(bare) +
                                   " && A=$(git rev-parse main:a.txt) && L=$(git rev-parse main:ln) && E=$(printf "
                                   "'#!/bin/sh\\ntouch pwned\\n' | git hash-object -w --stdin) && T=$(" + c.tree +
                                   ") && C=$(git -c user.name=t -c user.email=t@x commit-tree $T -p main -m evil) && "
                                   "git update-ref refs/heads/main $C";
        ASSERT_EQ(sh(script), 0);

        auto r = pull(mine);
        EXPECT_FALSE(r) << "the pull reported " << r->result;
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp / c.never)));
        EXPECT_EQ(git_out(mine, "rev-parse HEAD"), old);
        EXPECT_FALSE(stdfs::exists(mine / ".git" / "velorn-pull"));
        EXPECT_FALSE(stdfs::exists(mine / ".git" / "velorn-pull.json"));
    }
}

// A backslash is an ordinary character of a name here, in a file's or a folder's: the pull places the
// file as named.
TEST(GitHostileTree, APullPlacesANameWithABackslashAsNamed) {
    if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
    const struct {
        const char* name;
        const char* tree;  // run in the bare repository with $A (a.txt's blob) and $B ("two\n"'s) set
        const char* placed;
    } cases[] = {
        {"in a file's name", "printf '100644 blob %s\\ta.txt\\n100644 blob %s\\tdir\\\\x\\n' $A $B | git mktree",
         "dir\\x"},
        {"in a folder's name",
         "f=$(printf '100644 blob %s\\tf\\n' $B | git mktree); printf '100644 blob %s\\ta.txt\\n040000 tree "
         "%s\\twin\\\\dir\\n' $A $f | git mktree",
         "win\\dir/f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const auto bare = tmp / "origin.git", seed = tmp / "seed", mine = tmp / "mine";
        ASSERT_EQ(sh("git init -q --bare -b main " + q(bare)), 0);
        ASSERT_EQ(sh("git init -q -b main " + q(seed)), 0);
        std::ofstream(seed / "a.txt") << "one\n";
        ASSERT_EQ(sh("git -C " + q(seed) + " add -A && git -C " + q(seed) +
                     " -c user.name=t -c user.email=t@x commit -qm first && git -C " + q(seed) + " push -q " + q(bare) +
                     " main"),
                  0);
        ASSERT_EQ(sh("git clone -q " + q(bare) + " " + q(mine)), 0);
        const std::string script = std::string("cd ") + q(bare) +
                                   " && A=$(git rev-parse main:a.txt) && B=$(printf 'two\\n' | git hash-object -w "
                                   "--stdin) && T=$(" + c.tree +
                                   ") && C=$(git -c user.name=t -c user.email=t@x commit-tree $T -p main -m two) && "
                                   "git update-ref refs/heads/main $C";
        ASSERT_EQ(sh(script), 0);

        auto r = pull(mine);
        ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
        EXPECT_EQ(r->result, "fast_forward");
        EXPECT_EQ(git_out(mine, "rev-parse HEAD"), git_out(bare, "rev-parse main"));
        std::ifstream in(mine / c.placed);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "two");
        EXPECT_EQ(git_out(mine, "status --porcelain"), "");
    }
}

// A record of a pull left in the git folder (a crash, or a folder that came whole from elsewhere, an
// archive say, and was linked as a clone): opening the repository writes none of those places, and
// since such a pull can never be finished, drops the record and what it staged, with a log line,
// rather than trying it again at every open.
TEST(GitHostileTree, ARecordedPullOfATreeNamingPlacesOutsideTheWorkingTreeWritesNothingThere) {
    if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
    const Case cases[] = {
        {"parent folder",
         "e=$(printf '100644 blob %s\\tescape.txt\\n' $E | git mktree); printf '040000 tree %s\\t..\\n100644 "
         "blob %s\\ta.txt\\n' $e $A | git mktree",
         "escape.txt"},
        {"git folder",
         "h=$(printf '100755 blob %s\\tpost-merge\\n' $E | git mktree); k=$(printf '040000 tree %s\\thooks\\n' $h "
         "| git mktree); printf '040000 tree %s\\t.git\\n100644 blob %s\\ta.txt\\n' $k $A | git mktree",
         "mine/.git/hooks/post-merge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const auto mine = tmp / "mine";
        ASSERT_EQ(sh("git init -q -b main " + q(mine)), 0);
        std::ofstream(mine / "a.txt") << "one\n";
        ASSERT_EQ(sh("git -C " + q(mine) + " add -A && git -C " + q(mine) + " -c user.name=t -c user.email=t@x commit -qm first"),
                  0);
        const std::string old = git_out(mine, "rev-parse HEAD");
        const std::string script = std::string("cd ") + q(mine) +
                                   " && A=$(git rev-parse HEAD:a.txt) && E=$(printf '#!/bin/sh\\n' | git hash-object -w "
                                   "--stdin) && T=$(" + c.tree +
                                   ") && git -c user.name=t -c user.email=t@x commit-tree $T -p HEAD -m evil";
        const std::string evil = output_of(script);
        ASSERT_EQ(evil.size(), 40u) << evil;
        stdfs::create_directories(mine / ".git" / "velorn-pull");
        std::ofstream(mine / ".git" / "velorn-pull" / "0") << "#!/bin/sh\n";
        std::ofstream(mine / ".git" / "velorn-pull.json")
            << nlohmann::json{{"branch", "refs/heads/main"}, {"from", old}, {"to", evil}}.dump();

        test::capture_log();
        const auto logged_before = test::count_in(test::logged_text(), "yarım kalan çekme kaydı bırakıldı");
        (void)repo_status(mine.string());
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp / c.never)));
        EXPECT_EQ(git_out(mine, "rev-parse HEAD"), old);
        EXPECT_FALSE(stdfs::exists(mine / ".git" / "velorn-pull.json"));
        EXPECT_FALSE(stdfs::exists(mine / ".git" / "velorn-pull"));
        EXPECT_EQ(test::count_in(test::logged_text(), "yarım kalan çekme kaydı bırakıldı"), logged_before + 1);
        (void)repo_status(mine.string());
        EXPECT_EQ(test::count_in(test::logged_text(), "yarım kalan çekme kaydı bırakıldı"), logged_before + 1);
    }
}

// A folder whose git configuration names another working tree (core.worktree, as a folder that came
// whole from elsewhere may carry): no command reads or writes that tree, a recorded pull included.
TEST(GitHostileTree, AWorkingTreeElsewhereThanTheFolderIsRefused) {
    if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
    test::TempDir tmp;
    const auto mine = tmp / "mine", elsewhere = tmp / "elsewhere";
    stdfs::create_directories(elsewhere);
    std::ofstream(elsewhere / "private.txt") << "mine\n";
    ASSERT_EQ(sh("git init -q -b main " + q(mine)), 0);
    std::ofstream(mine / "a.txt") << "one\n";
    ASSERT_EQ(sh("git -C " + q(mine) + " add -A && git -C " + q(mine) + " -c user.name=t -c user.email=t@x commit -qm first"),
              0);
    const std::string old = git_out(mine, "rev-parse HEAD");
    std::ofstream(mine / "new.txt") << "new\n";
    ASSERT_EQ(sh("git -C " + q(mine) + " add -A && git -C " + q(mine) + " -c user.name=t -c user.email=t@x commit -qm second"),
              0);
    const std::string next = git_out(mine, "rev-parse HEAD");
    ASSERT_EQ(sh("git -C " + q(mine) + " reset -q --hard " + old), 0);
    stdfs::create_directories(mine / ".git" / "velorn-pull");
    std::ofstream(mine / ".git" / "velorn-pull" / "0") << "new\n";
    std::ofstream(mine / ".git" / "velorn-pull.json")
        << nlohmann::json{{"branch", "refs/heads/main"}, {"from", old}, {"to", next}}.dump();
    ASSERT_EQ(sh("git -C " + q(mine) + " config core.worktree " + q(elsewhere)), 0);

    auto s = repo_status(mine.string());
    EXPECT_FALSE(s) << local_status_json(*s);
    EXPECT_FALSE(stdfs::exists(elsewhere / "new.txt"));
    auto committed = repo_commit(mine.string(), std::nullopt, "all", "B", "b@x");
    EXPECT_FALSE(committed);
    EXPECT_EQ(git_out(mine, "rev-parse HEAD"), old);
}

// The ordinary form of a link on the way: a commit turns the link into a folder, and the folder's
// file lands in the working tree, not where the link led.
TEST(GitHostileTree, ALinkTheCommitTurnsIntoAFolderIsReplacedByIt) {
    if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
    test::TempDir tmp;
    const auto bare = tmp / "origin.git", seed = tmp / "seed", mine = tmp / "mine";
    stdfs::create_directories(tmp / "outside");
    ASSERT_EQ(sh("git init -q --bare -b main " + q(bare)), 0);
    ASSERT_EQ(sh("git init -q -b main " + q(seed)), 0);
    stdfs::create_directory_symlink(tmp / "outside", seed / "ln");
    const std::string commit = " -c user.name=t -c user.email=t@x commit -qm c && git -C " + q(seed) + " push -q " +
                               q(bare) + " main";
    ASSERT_EQ(sh("git -C " + q(seed) + " add -A && git -C " + q(seed) + commit), 0);
    ASSERT_EQ(sh("git clone -q " + q(bare) + " " + q(mine)), 0);
    stdfs::remove(seed / "ln");
    stdfs::create_directory(seed / "ln");
    std::ofstream(seed / "ln" / "x") << "inside\n";
    ASSERT_EQ(sh("git -C " + q(seed) + " add -A && git -C " + q(seed) + commit), 0);

    auto r = pull(mine);
    ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    EXPECT_EQ(r->result, "fast_forward");
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(mine / "ln")));
    EXPECT_TRUE(stdfs::exists(mine / "ln" / "x"));
    EXPECT_FALSE(stdfs::exists(tmp / "outside" / "x"));
}

// The first checkout of a clone meets the same trees: the clone fails, leaves no folder behind, and
// writes none of those places; a submodule's address (one that would run a command, or read a local
// repository) is never fetched, since a clone brings no submodule.
TEST(GitHostileTree, ACloneOfATreeNamingPlacesOutsideTheWorkingTreeWritesNothingThere) {
    if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
    const Case cases[] = {
        {"git folder",
         "h=$(printf '100755 blob %s\\tpost-checkout\\n' $E | git mktree); k=$(printf '040000 tree %s\\thooks\\n' $h | "
         "git mktree); printf '040000 tree %s\\t.git\\n100644 blob %s\\ta.txt\\n' $k $A | git mktree",
         "mine/.git/hooks/post-checkout"},
        {"git folder in other case",
         "h=$(printf '100755 blob %s\\tpost-checkout\\n' $E | git mktree); k=$(printf '040000 tree %s\\thooks\\n' $h | "
         "git mktree); printf '040000 tree %s\\t.GIT\\n100644 blob %s\\ta.txt\\n' $k $A | git mktree",
         "mine/.GIT/hooks/post-checkout"},
        {"parent folder",
         "e=$(printf '100644 blob %s\\tescape.txt\\n' $E | git mktree); printf '040000 tree %s\\t..\\n100644 blob "
         "%s\\ta.txt\\n' $e $A | git mktree",
         "escape.txt"},
        {"through the tree's link",
         "x=$(printf '100644 blob %s\\tx\\n' $E | git mktree); printf '100644 blob %s\\ta.txt\\n120000 blob "
         "%s\\tln\\n040000 tree %s\\tln\\n' $A $L $x | git mktree",
         "outside/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const auto bare = tmp / "origin.git", mine = tmp / "mine";
        stdfs::create_directories(tmp / "outside");
        ASSERT_EQ(sh("git init -q --bare -b main " + q(bare)), 0);
        const std::string script = std::string("cd ") + q(bare) + " && A=$(printf 'one\\n' | git hash-object -w --stdin)" +
                                   " && L=$(printf '%s' " + q(tmp / "outside") + " | git hash-object -w --stdin)" +
                                   " && E=$(printf '#!/bin/sh\\ntouch pwned\\n' | git hash-object -w --stdin) && T=$(" +
                                   c.tree + ") && C=$(git -c user.name=t -c user.email=t@x commit-tree $T -m evil) && "
                                   "git update-ref refs/heads/main $C";
        ASSERT_EQ(sh(script), 0);

        ProgressSink sink("op", std::make_shared<std::atomic<bool>>(false), [](const nlohmann::ordered_json&) {},
                          SystemClock::instance());
        auto r = repo_clone(bare.string(), mine, std::string("main"), sink);
        EXPECT_FALSE(r) << "the clone reported success";
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp / c.never)));
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp / "outside" / "x")));
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(mine)));
        EXPECT_FALSE(stdfs::exists(tmp / "pwned"));
    }
}

TEST(GitHostileTree, ACloneNeverFetchesOrRunsASubmodulesAddress) {
    if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
    test::TempDir tmp;
    const auto bare = tmp / "origin.git", secret = tmp / "secret", mine = tmp / "mine";
    ASSERT_EQ(sh("git init -q -b main " + q(secret)), 0);
    std::ofstream(secret / "private.txt") << "mine\n";
    ASSERT_EQ(sh("git -C " + q(secret) + " add -A && git -C " + q(secret) +
                 " -c user.name=t -c user.email=t@x commit -qm s"),
              0);
    const std::string sub = git_out(secret, "rev-parse HEAD");
    ASSERT_EQ(sh("git init -q --bare -b main " + q(bare)), 0);
    const std::string modules = "[submodule \"run\"]\n\tpath = run\n\turl = ext::sh -c touch% " + (tmp / "ran").string() +
                                "\n[submodule \"local\"]\n\tpath = local\n\turl = file://" + secret.string() +
                                "\n[submodule \"opt\"]\n\tpath = opt\n\turl = --upload-pack=touch " +
                                (tmp / "ran2").string() + "\n";
    std::ofstream(tmp / "modules") << modules;
    const std::string script = std::string("cd ") + q(bare) + " && M=$(git hash-object -w " + q(tmp / "modules") +
                               ") && T=$(printf '100644 blob %s\\t.gitmodules\\n160000 commit " + sub +
                               "\\trun\\n160000 commit " + sub + "\\tlocal\\n160000 commit " + sub +
                               "\\topt\\n' $M | git mktree) && C=$(git -c user.name=t -c user.email=t@x commit-tree $T "
                               "-m subs) && git update-ref refs/heads/main $C";
    ASSERT_EQ(sh(script), 0);

    ProgressSink sink("op", std::make_shared<std::atomic<bool>>(false), [](const nlohmann::ordered_json&) {},
                      SystemClock::instance());
    auto r = repo_clone(bare.string(), mine, std::string("main"), sink);
    ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    EXPECT_FALSE(stdfs::exists(tmp / "ran"));
    EXPECT_FALSE(stdfs::exists(tmp / "ran2"));
    EXPECT_FALSE(stdfs::exists(mine / "local" / "private.txt"));
    EXPECT_FALSE(stdfs::exists(mine / ".git" / "modules"));
}

}  // namespace git_hostile_tree_test
}  // namespace velorn::app::git
