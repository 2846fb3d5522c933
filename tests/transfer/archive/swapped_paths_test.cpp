// A folder on a checked path swapped for a link after the guard looked: no archive is read, extracted
// into or made through the link.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app/src/transfer/archive/commands.hpp"
#include "tests/transfer/archive/archive_builder.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/open_gate.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn {
namespace swapped_paths_test {

namespace fs = std::filesystem;
using test::OpenGate;

// The guard of the granted folders, with a step run once right after a path was canonicalised (for
// reading, or as a destination) and before the command uses it: where a racing process would swap a
// folder.
class SwappingAccess final : public app::transfer::common::PathAccess {
public:
    explicit SwappingAccess(test::GrantedPaths& inner) : m_inner(inner) {}
    std::function<void()> after_check;  // by `check`
    std::function<void()> after_roots;  // by `granted_roots`, which a destination's check calls

    Result<fs::path> check(std::string_view path) override {
        auto r = m_inner.check(path);
        if (auto step = std::exchange(after_check, nullptr)) step();
        return r;
    }
    std::vector<fs::path> granted_roots() override {
        auto r = m_inner.granted_roots();
        if (auto step = std::exchange(after_roots, nullptr)) step();
        return r;
    }
    void grant(const fs::path& path) override { m_inner.grant(path); }
    std::optional<fs::path> find_dropped(std::string_view path) override { return m_inner.find_dropped(path); }
    void forget_dropped(const fs::path& path) override { m_inner.forget_dropped(path); }
    void add_save_target(const fs::path& canonical) override { m_inner.add_save_target(canonical); }
    bool take_save_target(const fs::path& canonical) override { return m_inner.take_save_target(canonical); }
    void add_download_root(const fs::path& canonical) override { m_inner.add_download_root(canonical); }
    void set_download_dir(const fs::path& canonical) override { m_inner.set_download_dir(canonical); }

private:
    test::GrantedPaths& m_inner;
};

// `name` under `root` becomes a link to the same name under `outside`.
void swap_for_link(const fs::path& root, const fs::path& outside, const std::string& name) {
    fs::rename(root / name, root / (name + ".was"));
    fs::create_directories(outside / name);
    fs::create_directory_symlink(outside / name, root / name);
}

TEST(SwappedPaths, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
    test::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path()) / "granted", outside = fs::canonical(tmp.path()) / "outside";
    fs::create_directories(root / "box");
    fs::create_directories(root / "out");
    fs::create_directories(outside / "box");
    test::ArchiveBuilder(root / "box/a.tar", "tar").file("inside.txt", "in").close();
    test::ArchiveBuilder(outside / "box/a.tar", "tar").file("outside.txt", "out").close();
    test::GrantedPaths granted;
    granted.add_root(root);
    SwappingAccess access(granted);

    // The archive's folder: the archive outside is neither listed nor extracted.
    access.after_check = [&] { swap_for_link(root, outside, "box"); };
    auto listed = app::transfer::archive::archive_list(access, (root / "box/a.tar").string());
    EXPECT_FALSE(listed) << listed->dump();
    fs::remove(root / "box");
    fs::rename(root / "box.was", root / "box");
    access.after_check = [&] { swap_for_link(root, outside, "box"); };
    auto read = app::transfer::archive::archive_extract(access, (root / "box/a.tar").string(),
                                                        (root / "out").string());
    EXPECT_FALSE(read) << read->dump();
    EXPECT_FALSE(fs::exists(root / "out/outside.txt"));
    fs::remove(root / "box");
    fs::rename(root / "box.was", root / "box");

    // The destination's folder: nothing is made or written outside.
    access.after_roots = [&] { swap_for_link(root, outside, "out"); };
    auto written = app::transfer::archive::archive_extract(access, (root / "box/a.tar").string(),
                                                           (root / "out/sub").string());
    EXPECT_FALSE(written) << written->dump();
    EXPECT_FALSE(fs::exists(outside / "out/sub"));

    // The folder of an archive being made: it is not written outside.
    fs::create_directories(root / "made");
    access.after_roots = [&] { swap_for_link(root, outside, "made"); };
    auto made = app::transfer::archive::archive_create(access, "tar", (root / "made/new.tar").string(),
                                             {(root / "box/a.tar").string()});
    EXPECT_FALSE(made);
    EXPECT_TRUE(fs::is_empty(outside / "made"));

    // The folder of an item: what lies outside is not packed.
    fs::create_directories(root / "items");
    fs::create_directories(outside / "items");
    std::ofstream(root / "items/f.txt") << "in";
    std::ofstream(outside / "items/f.txt") << "out";
    fs::create_directories(root / "packed");
    access.after_check = [&] { swap_for_link(root, outside, "items"); };
    auto packed = app::transfer::archive::archive_create(access, "tar", (root / "packed/items.tar").string(),
                                               {(root / "items/f.txt").string()});
    EXPECT_FALSE(packed);
    EXPECT_FALSE(fs::exists(root / "packed/items.tar"));
}

// The folder of an archive being made is swapped for a link once the archive's temporary file is
// there: the sweep of temporary files a crash left stays in the folder it was made in, and the dead
// writer's file at the link's end is left alone.
TEST(SwappedPaths, TheSweepOfAnArchivesFolderDoesNotFollowALinkSwappedIn) {
    test::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path()) / "granted", outside = fs::canonical(tmp.path()) / "outside";
    fs::create_directories(root / "made");
    fs::create_directories(root / "box");
    fs::create_directories(outside / "made");
    std::ofstream(root / "box/item.txt") << "in";
    const fs::path left = outside / "made/.00000000000000aa.tmp";
    std::ofstream(left) << "partial";
    const std::string owner = "00000000-0000-0000-0000-000000000000 1 1";  // a writer of an earlier boot
    if (::setxattr(left.c_str(), "user.velorn.part-owner", owner.data(), owner.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes on " << tmp.path();
    test::GrantedPaths granted;
    granted.add_root(root);
    {
        OpenGate gate(root / "made", ".tmp", [&] { swap_for_link(root, outside, "made"); });
        if (!gate.watching()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
        auto made = app::transfer::archive::archive_create(granted, "tar", (root / "made/new.tar").string(),
                                                 {(root / "box/item.txt").string()});
        EXPECT_TRUE(made) << made.error().text();
    }
    EXPECT_TRUE(fs::is_symlink(root / "made"));  // the swap happened while the temporary file was held
    EXPECT_TRUE(fs::exists(left));
    EXPECT_TRUE(fs::exists(root / "made.was/new.tar"));
}

}  // namespace swapped_paths_test
}  // namespace velorn
