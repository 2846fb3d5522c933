#include "core/src/sync/placement.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/src/base/utf8.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/file_io.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;

RootCfg folder_root(std::string local, std::string rel, bool enabled = true) {
    return RootCfg{std::move(local), std::move(rel), "dir", "rw", enabled, std::nullopt};
}

NodeChange change(std::int64_t device, std::string path) {
    NodeChange c;
    c.id = 1;
    c.device_id = device;
    c.path = std::move(path);
    c.kind = "file";
    return c;
}

TEST(Placement, MapRootPath) {
    const std::vector<RootCfg> roots{folder_root("/off", "Docs", false), folder_root("/d", "Docs/"),
                                     RootCfg{"/f/one.txt", "One.txt", "file", "rw", true, std::nullopt},
                                     folder_root("/all", "")};
    struct Case {
        std::string_view path;
        std::optional<std::string> local;
    };
    const Case cases[] = {
        {"Docs/a/b.txt", "/d/a/b.txt"}, {"Docs", "/d"},       {"Docs2/a", "/all/Docs2/a"},
        {"One.txt", "/f/one.txt"},      {"One.txt/x", "/all/One.txt/x"},
    };
    for (const auto& c : cases) {
        auto got = local_path_for_rel(roots, c.path);
        ASSERT_EQ(got.has_value(), c.local.has_value()) << c.path;
        if (got) {
            EXPECT_EQ(got->string(), *c.local) << c.path;
        }
    }
    EXPECT_FALSE(local_path_for_rel({folder_root("/d", "Docs")}, "Docs2/a"));
}

TEST(Placement, RelPathForLocal) {
    const RootCfg docs = folder_root("/sync/Docs", "Docs/");
    EXPECT_EQ(rel_path_for_local(docs, "/sync/Docs/a/b.txt"), "Docs/a/b.txt");
    EXPECT_EQ(rel_path_for_local(docs, "/sync/Docs"), "Docs/");
    EXPECT_FALSE(rel_path_for_local(docs, "/sync/Docs2/a"));
    EXPECT_EQ(rel_path_for_local(folder_root("/sync/all", ""), "/sync/all/x.txt"), "x.txt");
    const RootCfg file{"/sync/one.txt", "One.txt", "file", "rw", true, std::nullopt};
    EXPECT_EQ(rel_path_for_local(file, "/sync/one.txt"), "One.txt");
    EXPECT_FALSE(rel_path_for_local(file, "/sync/two.txt"));
    // A name that is not UTF-8 cannot reach the service as it is.
    EXPECT_FALSE(rel_path_for_local(docs, "/sync/Docs/bad\xFF.txt"));
}

TEST(Placement, TempPathKeepsTheWholeName) {
    EXPECT_EQ(pull_temp_path("/a/report.pdf"), stdfs::path("/a/report.pdf.velorn-tmp"));
    EXPECT_EQ(pull_temp_path("/a/Makefile"), stdfs::path("/a/Makefile.velorn-tmp"));
}

// A name that fits a folder entry but not with the suffix: cut to whole characters, told apart from
// names that share the cut start, still a ".velorn-tmp" file the push ignores, and creatable.
TEST(Placement, TempPathOfALongNameFitsAndStaysApart) {
    velorn::test::TempDir dir;
    std::string turkish;
    for (int i = 0; i < 126; ++i) turkish += "ğ";
    std::set<std::string> seen;
    for (const std::string& name : {std::string(255, 'a'), std::string(254, 'a') + "b", turkish + "x", turkish + "y"}) {
        SCOPED_TRACE(name);
        const stdfs::path temp = pull_temp_path(dir.path() / name);
        const std::string made = temp.filename().string();
        EXPECT_EQ(temp.parent_path(), dir.path());
        EXPECT_LE(made.size(), 255u);
        EXPECT_TRUE(is_utf8(made));
        EXPECT_TRUE(made.ends_with(".velorn-tmp"));
        EXPECT_TRUE(seen.insert(made).second);
        auto writer = FileWriter::create_new(temp);
        ASSERT_TRUE(writer) << writer.error().text();
        EXPECT_TRUE(writer->finish());
    }
}

TEST(Placement, WeakCanonicalize) {
    velorn::test::TempDir dir;
    const stdfs::path real = stdfs::canonical(dir.path());
    stdfs::create_directories(real / "data");
    stdfs::create_symlink(real / "data", real / "link");
    EXPECT_EQ(weak_canonicalize(real / "new/sub/file.txt"), real / "new/sub/file.txt");
    EXPECT_EQ(weak_canonicalize(dir.path() / "link/new/"), real / "data/new");
    EXPECT_EQ(weak_canonicalize(real / "data"), real / "data");
    EXPECT_FALSE(weak_canonicalize(real / "a/../b"));
    EXPECT_FALSE(weak_canonicalize("docs/file.txt"));
}

class Resolve : public ::testing::Test {
protected:
    void SetUp() override {
        base = stdfs::canonical(dir.path());
        stdfs::create_directories(base / "own");
        config.device_id = 1;
        config.roots = {folder_root((base / "own").string(), "Docs")};
        config.mirror_root = (base / "mirrors").string();
        config.mirrors = {MirrorCfg{2, "", true}, MirrorCfg{3, "Photos/", true}};
        config.share_mirrors = {ShareMirrorCfg{7, "ayse", 2, "tablet", "Shared", "dir", "rw", true},
                                ShareMirrorCfg{8, "..", 4, "pc", "x", "dir", "rw", true}};
        names = {{2, "laptop"}, {3, ".."}};
    }
    std::optional<stdfs::path> target(std::int64_t device, std::string path) {
        return target_path_for_change(config, names, change(device, std::move(path)));
    }

    velorn::test::TempDir dir;
    stdfs::path base;
    SyncConfig config;
    DeviceNames names;
};

TEST_F(Resolve, PlacesOwnMirroredAndSharedFiles) {
    EXPECT_EQ(target(1, "Docs/a/b.txt"), base / "own/a/b.txt");
    EXPECT_EQ(target(2, "Work/x.txt"), base / "mirrors/laptop/Work/x.txt");
    EXPECT_EQ(target(2, "Shared/y.txt"), base / "mirrors/ayse/tablet/Shared/y.txt");  // the share wins
    EXPECT_EQ(target(3, "Photos/x.jpg"), base / "mirrors/device-3/Photos/x.jpg");   // unsafe slug
    EXPECT_FALSE(target(3, "Photos"));
    EXPECT_FALSE(target(3, "Photos2/x.jpg"));
    EXPECT_FALSE(target(4, "x/y"));  // share mirror with an unsafe owner
    EXPECT_FALSE(target(9, "a"));    // nothing of that device is mirrored
    EXPECT_FALSE(target(1, "Other/a.txt"));
}

TEST_F(Resolve, RefusesUnsafeAndEscapingPaths) {
    for (const char* bad : {"Docs/../x", "/etc/passwd", "Docs/aux.txt", "Docs/a\\b", "Docs//x", "Docs/c:x"}) {
        EXPECT_FALSE(target(1, bad)) << bad;
        EXPECT_FALSE(target(2, bad)) << bad;
    }
    // The root folder itself is not a place for a file.
    EXPECT_FALSE(target(1, "Docs"));
    // A link inside the root that points outside it.
    stdfs::create_directories(base / "outside");
    stdfs::create_symlink(base / "outside", base / "own/escape");
    EXPECT_FALSE(target(1, "Docs/escape/x.txt"));
    // A target that is itself a link.
    stdfs::create_symlink(base / "outside/f", base / "own/f");
    EXPECT_FALSE(target(1, "Docs/f"));
    // The own root folder is never created here; a missing one places nothing.
    stdfs::remove_all(base / "own");
    EXPECT_FALSE(target(1, "Docs/a.txt"));
    EXPECT_FALSE(stdfs::exists(base / "own"));
}

// Each device's copy has a folder of its own: a slug that a device of a lower id already has, that is
// another device's fallback name, or that is the folder of a share owner (in any case of its letters: one
// folder on a case-insensitive disk), gives way to "device-<id>",
// and that one to "device-<id>~<n>" where a share owner has it.
TEST_F(Resolve, DeviceFoldersNeverShareAName) {
    const ShareMirrorCfg by_ayse{1, "ayse", 9, "tablet", "Docs", "dir", "rw", false};
    const auto owned_by = [](const char* owner) { return ShareMirrorCfg{2, owner, 9, "tablet", "Docs", "dir", "rw", true}; };
    struct Case {
        DeviceNames names;
        std::int64_t device;
        std::string folder;
        std::vector<ShareMirrorCfg> shares = {};
    };
    const std::vector<Case> cases = {
        {{{5, "ayse"}}, 5, "device-5", {by_ayse}},
        {{{5, "ayse"}, {6, "pc"}}, 6, "pc", {by_ayse}},
        {{{5, "ayse"}}, 5, "ayse"},
        {{{5, "pc"}}, 5, "pc"},
        {{{5, "pc"}, {6, "pc"}}, 5, "pc"},
        {{{5, "pc"}, {6, "pc"}}, 6, "device-6"},
        {{{5, "device-6"}}, 5, "device-5"},
        {{{5, "device-6"}, {6, "x"}}, 6, "x"},
        {{{5, "device-5"}}, 5, "device-5"},
        {{{5, "device-05"}}, 5, "device-5"},
        {{{5, "device-pc"}}, 5, "device-pc"},
        {{{5, ".."}}, 5, "device-5"},
        {{}, 5, "device-5"},
        // A share owner named like a fallback folder keeps it: the device takes the next form.
        {{{5, ".."}}, 5, "device-5~2", {owned_by("device-5")}},
        {{}, 5, "device-5~3", {owned_by("device-5"), owned_by("device-5~2")}},
        {{{5, "device-5"}}, 5, "device-5~2", {owned_by("device-5")}},
        {{{5, "pc"}}, 5, "pc", {owned_by("device-5")}},
        {{{5, "device-6~2"}}, 5, "device-5"},
        {{{5, "device-5~2"}}, 5, "device-5"},
        {{{5, "device-5~2"}}, 5, "device-5~2", {owned_by("device-5")}},
        {{{5, "device--6"}}, 5, "device-5"},
        {{{5, "device-6~x"}}, 5, "device-6~x"},
        // In another case they are one folder on a disk that does not tell the case apart.
        {{{5, "Device-6"}}, 5, "device-5"},
        {{{5, "DEVICE-5~2"}}, 5, "device-5"},
        {{}, 5, "device-5~2", {owned_by("Device-5")}},
        {{{5, "Laptop"}, {6, "laptop"}}, 5, "Laptop"},
        {{{5, "Laptop"}, {6, "laptop"}}, 6, "device-6"},
        {{{5, "laptop"}, {6, "LAPTOP"}, {7, "LapTop"}}, 7, "device-7"},
        {{{5, "\xC3\x84rzte"}, {6, "\xC3\xA4rzte"}}, 6, "device-6"},          // Ärzte, ärzte
        {{{5, "\xC3\x84rzte"}, {6, "\xC3\xA4rzte"}}, 5, "\xC3\x84rzte"},
        {{{5, "Ayse"}}, 5, "device-5", {by_ayse}},
        {{{5, "Laptop"}, {6, "laptops"}}, 6, "laptops"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(device_folder_name(k.names, k.device, k.shares), k.folder) << k.device << " " << k.folder;
    }
}

TEST_F(Resolve, MirrorRootErrorStopsMirrors) {
    config.mirror_root_error = "hidden";
    EXPECT_FALSE(target(2, "Work/x.txt"));
    EXPECT_FALSE(target(2, "Shared/y.txt"));
}

}  // namespace
}  // namespace velorn::core::sync
