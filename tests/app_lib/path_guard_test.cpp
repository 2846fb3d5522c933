// The path guard: which paths the front end may use, as tables of allowed and refused paths.

#include "app/src/pathguard/path_guard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/src/pathguard/download_restore.hpp"
#include "app/src/pathguard/canonical.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/link_swap.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::app::pathguard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string k_refused(k_refusal);

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PathGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::canonical(dir.path());
        for (const char* d : {"granted/sub", "Dat", "Data", "other", "Downloads", "picked", "data/guard"}) {
            fs::create_directories(root / d);
        }
        touch(root / "granted/sub/file.txt");
        touch(root / "other/secret.txt");
        touch(root / "Data/file.txt");
        touch(root / "Downloads/have.zip");
        guard = std::make_unique<PathGuard>(PathGuard::Options{
            .clock = &clock,
            .scope = &scope,
            .downloads = root / "Downloads",
            .guard_file = root / "data/guard/download-dir.json",
        });
    }

    std::string check(const fs::path& p) {
        auto r = guard->check(p.string());
        return r ? "ok" : r.error().text();
    }

    test::TempDir dir;
    fs::path root;
    test::TestClock clock;
    shell::FsScope scope;
    std::unique_ptr<PathGuard> guard;
};

TEST_F(PathGuardTest, CheckTable) {
    guard->grant((root / "granted").string());
    guard->grant((root / "Dat").string());
    struct Row {
        std::string path;
        std::string answer;
    };
    const Row rows[] = {
        {(root / "granted/sub/file.txt").string(), "ok"},
        {(root / "granted/not-yet.txt").string(), "ok"},
        {(root / "granted").string(), "ok"},
        {(root / "granted/../other/secret.txt").string(), k_refused},
        {"granted/sub/file.txt", k_refused},
        {(root / "other/secret.txt").string(), k_refused},
        {(root / "Data/file.txt").string(), k_refused},  // a sibling whose name begins with the grant's
        {(root / "Downloads/have.zip").string(), "ok"},  // the Downloads folder is always readable
        {"", k_refused},
    };
    for (const auto& r : rows) EXPECT_EQ(check(r.path), r.answer) << r.path;
}

// Text no system call takes as one path (a NUL inside, PATH_MAX bytes or more) would name another file
// than the one checked, or none.
TEST_F(PathGuardTest, PathsNoSystemCallTakesAreRefused) {
    guard->grant((root / "granted").string());
    std::string deep = (root / "granted").string();
    while (deep.size() < 4200) deep += "/a";
    const std::string nul("\0", 1);
    for (const std::string& path : {(root / "granted/sub/file.txt").string() + nul + "/x",
                                    (root / "Downloads/new.txt").string() + nul + ".pdf", deep}) {
        EXPECT_EQ(check(path), k_refused) << path.substr(0, 200);
        auto made = guard->check_new(path);
        EXPECT_EQ(made ? "ok" : made.error().text(), k_refused) << path.substr(0, 200);
    }
    EXPECT_EQ(check(deep.substr(0, 4000)), "ok");
}

// A pipe's open waits for a writer for ever, a device reads without end: neither is a file to read.
TEST_F(PathGuardTest, PipesAndDevicesAreNotRead) {
    ASSERT_EQ(::mkfifo((root / "Downloads/pipe").c_str(), 0600), 0);
    guard->grant("/dev/null");
    guard->grant("/dev/zero");
    for (const std::string path : {"/dev/null", "/dev/zero"}) EXPECT_EQ(check(path), k_refused) << path;
    EXPECT_EQ(check(root / "Downloads/pipe"), k_refused);
    EXPECT_EQ(check(root / "Downloads"), "ok");
    EXPECT_EQ(check(root / "Downloads/have.zip"), "ok");
}

// A Downloads folder set to the home folder is a disabled one (user-dirs.dirs), not the whole home
// opened to every check.
TEST_F(PathGuardTest, ADownloadsFolderThatIsTheHomeNamesNone) {
    fs::create_symlink(root, root / "Downloads-link");
    for (const fs::path& downloads : {root, root / "Downloads-link", fs::path("/")}) {
        PathGuard at_home(PathGuard::Options{.clock = &clock, .downloads = downloads, .home = root});
        const auto answer = [](const Result<Path>& r) { return r ? std::string("ok") : r.error().text(); };
        EXPECT_EQ(answer(at_home.check((root / "other/secret.txt").string())), k_refused) << downloads;
        EXPECT_EQ(answer(at_home.check_download_dest((root / "other/new.txt").string())), k_refused) << downloads;
        EXPECT_FALSE(at_home.downloads_dir_guarded()) << downloads;
    }
    PathGuard below(PathGuard::Options{.clock = &clock, .downloads = root / "Downloads", .home = root});
    EXPECT_TRUE(below.check((root / "Downloads/have.zip").string()));
}

TEST_F(PathGuardTest, GrantsSlideAndExpire) {
    guard->grant((root / "granted").string());
    clock.advance(1799s);
    EXPECT_EQ(check(root / "granted/sub/file.txt"), "ok");  // the use renews the grant
    clock.advance(1799s);
    EXPECT_EQ(check(root / "granted/sub/file.txt"), "ok");
    clock.advance(1800s);
    EXPECT_EQ(check(root / "granted/sub/file.txt"), k_refused);
}

TEST_F(PathGuardTest, GrantsInsideAndAround) {
    guard->grant((root / "granted/sub/file.txt").string());
    guard->grant((root / "granted/sub/file.txt").string());
    EXPECT_EQ(guard->grants().size(), 1u);
    guard->grant((root / "granted").string());  // contains the file's grant: a second grant
    EXPECT_EQ(guard->grants().size(), 2u);
    guard->grant((root / "granted/sub").string());  // inside a grant: nothing new
    EXPECT_EQ(guard->grants().size(), 2u);
    guard->release_grants(std::vector<std::string>{(root / "granted/sub").string()});
    EXPECT_TRUE(guard->grants().empty());  // inside it and around it
    guard->grant((root / "Dat").string());
    guard->release_grants(std::nullopt);
    EXPECT_TRUE(guard->grants().empty());
}

TEST_F(PathGuardTest, DroppedFoldersWaitForConfirmation) {
    fs::create_symlink(root / "other", root / "link-to-other");
    guard->grant_dropped({(root / "granted").string(), (root / "other/secret.txt").string(),
                          (root / "link-to-other").string(), (root / "missing").string()});
    EXPECT_EQ(check(root / "granted/sub/file.txt"), k_refused);  // a dropped folder is not readable yet
    EXPECT_EQ(check(root / "other/secret.txt"), "ok");           // a dropped file is
    EXPECT_FALSE(guard->dropped_folder((root / "link-to-other").string()));
    EXPECT_EQ(guard->dropped_folder((root / "granted").string()), root / "granted");
    clock.advance(299s);
    EXPECT_TRUE(guard->dropped_folder((root / "granted").string()));
    clock.advance(1s);
    EXPECT_FALSE(guard->dropped_folder((root / "granted").string()));

    // An answered drop ends its wait at once; the other drops stay.
    guard->grant_dropped({(root / "granted").string(), (root / "other").string()});
    guard->forget_dropped(root / "granted");
    EXPECT_FALSE(guard->dropped_folder((root / "granted").string()));
    EXPECT_TRUE(guard->dropped_folder((root / "other").string()));
}

TEST_F(PathGuardTest, NewFilesAndDownloadDestinations) {
    EXPECT_EQ(guard->check_new((root / "Downloads/have.zip").string()).error().text(), "exists");
    EXPECT_EQ(*guard->check_new((root / "Downloads/new.zip").string()), root / "Downloads/new.zip");
    guard->grant((root / "granted").string());
    // Only the roots receive downloads, not every grant.
    EXPECT_EQ(guard->check_download_dest((root / "granted/x.bin").string()).error().text(), k_refused);
    guard->add_root(root / "picked");
    EXPECT_TRUE(guard->check_download_dest((root / "picked/a/b.bin").string()));
}

TEST_F(PathGuardTest, SaveTargetsAreOneUseAndAtMost32) {
    for (int i = 0; i < 33; ++i) guard->add_save_target(root / ("out-" + std::to_string(i)));
    EXPECT_FALSE(guard->take_save_target(root / "out-0"));
    EXPECT_TRUE(guard->take_save_target(root / "out-1"));
    EXPECT_FALSE(guard->take_save_target(root / "out-1"));
    EXPECT_TRUE(guard->take_save_target(root / "out-32"));
}

TEST_F(PathGuardTest, ScopeAllowsAndKeepsCanonicalTwins) {
    scope.listen([this](const shell::FsScope::Event& e) { guard->scope_canonical_twin(e); });
    fs::create_symlink(root / "other", root / "alias");
    ASSERT_TRUE(scope.allow_directory((root / "alias").string(), true));
    EXPECT_EQ(check(root / "alias/secret.txt"), "ok");
    EXPECT_EQ(check(root / "other/secret.txt"), "ok");  // reached through the link, allowed as its final path
}

TEST_F(PathGuardTest, DownloadFolderFile) {
    EXPECT_FALSE(guard->load_download_dir());
    guard->set_download_dir((root / "picked").string());
    EXPECT_EQ(read(root / "data/guard/download-dir.json"),
              R"({"dir":")" + (root / "picked").string() + R"("})");
    EXPECT_EQ(guard->load_download_dir(), root / "picked");
    EXPECT_EQ(guard->downloads_dir_guarded(), root / "picked");
    guard->set_download_dir(std::nullopt);
    EXPECT_EQ(read(root / "data/guard/download-dir.json"), R"({"dir":null})");
    EXPECT_EQ(guard->downloads_dir_guarded(), root / "Downloads");
    for (const char* text : {R"({"dir":5})", "not json", R"(["x"])"}) {
        std::ofstream(root / "data/guard/download-dir.json") << text;
        EXPECT_FALSE(guard->load_download_dir()) << text;
    }
}

// What the guard holds is what it checked: a granted folder that keeps trading places with a link to
// a folder outside is never held through the link, by either lookup, nor is a new file's folder.
TEST_F(PathGuardTest, HeldPathsNeverLeadThroughASwappedLink) {
    guard->grant((root / "granted").string());
    touch(root / "granted/swapped/file.txt");
    std::ofstream(root / "other/file.txt") << "outside";
    std::ofstream(root / "granted/swapped/file.txt") << "inside";
    for (const auto walk : {HoldWalk::kernel, HoldWalk::components}) {
        SCOPED_TRACE(walk == HoldWalk::kernel ? "kernel" : "components");
        int held_count = 0;
        auto swap = test::LinkSwap::start(root / "granted", "swapped", root / "other");
        ASSERT_TRUE(swap);
        for (int i = 0; i < 2000; ++i) {
            auto checked = guard->check((root / "granted/swapped/file.txt").string());
            if (!checked) continue;
            auto held = hold_canonical(*checked, walk);
            if (!held) {
                EXPECT_TRUE(hold_escaped(held.error())) << held.error();
                continue;
            }
            ASSERT_EQ(read(fs::path("/proc/self/fd") / std::to_string(held->get())), "inside") << "attempt " << i;
            ++held_count;
        }
        EXPECT_GT(held_count, 0);  // some got through between the swaps
    }
    {
        int held_count = 0;
        auto swap = test::LinkSwap::start(root / "Downloads", "swapped", root / "other");
        ASSERT_TRUE(swap);
        for (int i = 0; i < 2000; ++i) {
            auto held = guard->hold_download_dest((root / "Downloads/swapped/new.txt").string());
            if (!held) continue;
            const auto folder = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(held->fd.get()));
            // The held folder goes on trading names, but stays the one inside.
            ASSERT_TRUE(path_under(folder, root / "Downloads")) << "attempt " << i << ": " << folder;
            ++held_count;
        }
        EXPECT_GT(held_count, 0);
    }
    EXPECT_FALSE(fs::exists(root / "other/new.txt"));
    // Once still, the held file and folder are the checked ones.
    auto file = guard->hold((root / "granted/swapped/file.txt").string());
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(read(file->io_path()), "inside");
    auto dest = guard->hold_new((root / "Downloads/new.txt").string());
    ASSERT_TRUE(dest) << dest.error().text();
    EXPECT_EQ(dest->leaf, "new.txt");
    std::ofstream(dest->io_path()) << "made";
    EXPECT_EQ(read(root / "Downloads/new.txt"), "made");
    auto missing = guard->hold((root / "granted/missing.txt").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_errno, ENOENT);
}

TEST(Canonical, WeakCanonicalization) {
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "real");
    fs::create_symlink(root / "real", root / "link");
    EXPECT_EQ(weak_canonicalize((root / "link/not/yet").string()), root / "real/not/yet");
    EXPECT_EQ(weak_canonicalize((root / "./real//x").string()), root / "real/x");
    EXPECT_FALSE(weak_canonicalize((root / "real/../real").string()));
    EXPECT_FALSE(weak_canonicalize("relative/path"));
}

// A link that resolves to nothing (dangling, or in a loop) leads wherever its text says, not to the
// place the path shows: a path through it, or to it, is refused.
TEST_F(PathGuardTest, PathsThroughLinksThatDoNotResolveAreRefused) {
    guard->grant((root / "granted").string());
    fs::create_symlink(root / "other/not-yet", root / "granted/dangling");
    fs::create_symlink(root / "granted/loop", root / "granted/loop");
    for (const char* rel : {"granted/dangling", "granted/dangling/x.txt", "granted/loop/x.txt"}) {
        EXPECT_EQ(check(root / rel), k_refused) << rel;
        EXPECT_FALSE(weak_canonicalize((root / rel).string())) << rel;
    }
    EXPECT_EQ(check(root / "granted/not-yet/x.txt"), "ok");
}

// A path is judged by the file it leads to, whatever road it names it by: the process's own views of
// the file system (its root, an open folder's descriptor) and a link inside a grant reach outside the
// grant only to be refused, and a road back into the grant gives the grant's own path.
TEST_F(PathGuardTest, RoadsThroughProcAndLinksAreJudgedByWhereTheyLead) {
    guard->grant((root / "granted").string());
    fs::create_symlink(root / "other", root / "granted/out");
    const int other_fd = ::open((root / "other").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other_fd, 0);
    const std::string held = "/proc/self/fd/" + std::to_string(other_fd);
    const std::string own_root = "/proc/self/root" + root.string();
    struct Row {
        std::string path;
        std::string answer;  // the refusal, or the canonical path the guard gives
    };
    const Row rows[] = {
        {own_root + "/other/secret.txt", k_refused},
        {own_root + "/granted/sub/file.txt", (root / "granted/sub/file.txt").string()},
        {held + "/secret.txt", k_refused},
        {held + "/../granted/sub/file.txt", k_refused},  // ".." is refused whatever it would climb out of
        {(root / "granted/out/secret.txt").string(), k_refused},
        {(root / "granted/out").string(), k_refused},
        {(root / "granted/out/not-yet.txt").string(), k_refused},
    };
    for (const auto& r : rows) {
        auto checked = guard->check(r.path);
        EXPECT_EQ(checked ? checked->string() : checked.error().text(), r.answer) << r.path;
        auto held_path = guard->hold(r.path);
        EXPECT_EQ(held_path ? held_path->canonical.string() : held_path.error().text(), r.answer) << r.path;
    }
    ::close(other_fd);
}

TEST(DownloadDirCommand, OnlyMainAndOnlyInsideTheRoots) {
    test::AppHarness h;
    const fs::path downloads = fs::canonical(h.root() / "home/Downloads");
    fs::create_directories(downloads / "inbox");
    const fs::path file = h.app().dirs().data / "guard/download-dir.json";
    const std::string outside = fs::canonical(h.root() / "tmp").string();
    EXPECT_EQ(h.call("fs_grant_download_dir", R"({"path":")" + outside + R"("})").json,
              "\"" + k_refused + "\"");
    EXPECT_EQ(h.call("fs_grant_download_dir", R"({"path":")" + (downloads / "inbox").string() + R"("})").json,
              "null");
    EXPECT_EQ(read(file), R"({"dir":")" + (downloads / "inbox").string() + R"("})");
    EXPECT_TRUE(h.application().fs_scope().is_allowed((downloads / "inbox/x.pdf").string()));
}

TEST(DownloadRestore, MigratesTheOlderSettingOnce) {
    struct Row {
        std::string setting;  // settings.json text; empty: no file
        bool accepted;
    };
    test::TempDir outside;
    const fs::path ok = fs::canonical(outside.path());
    fs::create_directories(ok / "Inbox");
    fs::create_directories(ok / ".hidden/inside");
    const Row rows[] = {
        {R"({"downloadDir":")" + (ok / "Inbox").string() + R"("})", true},
        {R"({"downloadDir":")" + (ok / ".hidden/inside").string() + R"("})", false},
        {R"({"downloadDir":"/usr/share"})", false},
        {R"({"downloadDir":")" + (ok / "gone").string() + R"("})", false},
        {R"({"downloadDir":5})", false},
        {"", false},
    };
    for (const auto& r : rows) {
        test::AppHarness::Options o;
        o.run_setup = false;
        test::AppHarness h(o);
        fs::create_directories(h.app().dirs().data);
        if (!r.setting.empty()) std::ofstream(h.app().dirs().data / "settings.json") << r.setting;
        ASSERT_TRUE(h.application().setup());
        const std::string saved = read(h.app().dirs().data / "guard/download-dir.json");
        if (r.accepted) {
            EXPECT_EQ(saved, R"({"dir":")" + (ok / "Inbox").string() + R"("})");
            EXPECT_TRUE(h.application().fs_scope().is_allowed((ok / "Inbox/file").string()));
        } else {
            EXPECT_EQ(saved, R"({"dir":null})") << r.setting;
        }
    }
}

TEST(DownloadRestore, AnUnreadableFileIsNotMigratedOrRewritten) {
    test::AppHarness::Options o;
    o.run_setup = false;
    test::AppHarness h(o);
    fs::create_directories(h.app().dirs().data / "guard");
    std::ofstream(h.app().dirs().data / "guard/download-dir.json") << "not json";
    std::ofstream(h.app().dirs().data / "settings.json") << R"({"downloadDir":"/tmp"})";
    ASSERT_TRUE(h.application().setup());
    EXPECT_EQ(read(h.app().dirs().data / "guard/download-dir.json"), "not json");
    EXPECT_FALSE(h.application().fs_scope().is_allowed("/tmp/x"));
}

}  // namespace
}  // namespace velorn::app::pathguard
