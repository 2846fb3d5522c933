#include "core/src/sync/config_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;

// Runs the test with the working folder inside the temporary home.
class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override {
        m_cwd = stdfs::current_path();
        stdfs::create_directories(home.home());
        stdfs::current_path(home.home());
        ::unsetenv("XDG_DOCUMENTS_DIR");
    }
    void TearDown() override { stdfs::current_path(m_cwd); }

    velorn::test::TempHome home;
    stdfs::path folder() const { return home.root() / "sync/u7"; }

private:
    stdfs::path m_cwd;
};

TEST_F(ConfigStore, MissingFileGivesTheEmptyRecordAndCreatesNothing) {
    const SyncConfig c = load_sync_config(folder(), nullptr);
    EXPECT_EQ(c, SyncConfig{});
    EXPECT_EQ(c.clip_max_mb, 0u);
    EXPECT_FALSE(stdfs::exists(folder() / "config.json"));
}

TEST_F(ConfigStore, SavedRecordLoadsBackAndIsPrivate) {
    test::ReversingSealer sealer;
    SyncConfig c;
    c.device_id = 5;
    c.device_key = "key";
    c.mirror_root = "/srv/mirrors";
    c.roots.push_back(RootCfg{"/home/a/Docs", "Docs", "dir", "rw", true, std::nullopt});
    ASSERT_TRUE(save_sync_config(folder(), c, &sealer));
    EXPECT_EQ(load_sync_config(folder(), &sealer), c);
    struct stat st {};
    ASSERT_EQ(::stat((folder() / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An unreadable file is kept for the user instead of being replaced by an empty record at the next save.
TEST_F(ConfigStore, UnreadableFileIsKeptAsCorruptCopy) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"truncated", R"({"deviceId": 42, "deviceKey": "dpapi:AAA", "roots": [)"},
        {"byte-order mark", "\xEF\xBB\xBF{\"roots\":[],\"mirrors\":[],\"lastSeq\":0,\"paused\":false}"},
        {"missing paused", R"({"deviceId": 42, "roots":[],"mirrors":[],"lastSeq":0})"},
        {"trailing text", R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false}})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        test::write_text(folder() / "config.json", c.text);
        const SyncConfig loaded = load_sync_config(folder(), nullptr);
        EXPECT_EQ(loaded, SyncConfig{}) << c.name;
        const stdfs::path kept = folder() / ("config.json.corrupt-" + std::to_string(n));
        ASSERT_TRUE(stdfs::exists(kept)) << c.name;
        EXPECT_EQ(test::read_text(kept), c.text) << c.name;
        // The next save writes a fresh file and leaves the kept copy alone.
        ASSERT_TRUE(save_sync_config(folder(), loaded, nullptr));
        EXPECT_EQ(test::read_text(kept), c.text) << c.name;
    }
}

TEST_F(ConfigStore, DefaultMirrorFolderFollowsTheDocumentsFolder) {
    EXPECT_EQ(default_sync_folder(), (home.home() / "Documents/VelornSync").string());
    test::write_text(home.config_home() / "user-dirs.dirs",
                     "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\n"
                     "XDG_DOCUMENTS_DIR=\"$HOME/Belgeler\"\n");
    EXPECT_EQ(default_sync_folder(), (home.home() / "Belgeler/VelornSync").string());
    ::setenv("XDG_DOCUMENTS_DIR", "/data/docs", 1);
    EXPECT_EQ(default_sync_folder(), "/data/docs/VelornSync");
    ::unsetenv("XDG_DOCUMENTS_DIR");
}

TEST_F(ConfigStore, TildeMirrorRootIsExpandedOnceAndSaved) {
    SyncConfig c;
    c.last_seq = 9;
    c.mirror_root = "~/Aynalar";
    // The literal folder "~/Aynalar" below the working folder, as an earlier version made it.
    test::write_text(home.home() / "~/Aynalar/a.txt", "a");
    test::write_text(home.home() / "~/Aynalar/b.txt", "literal b");
    test::write_text(home.home() / "Aynalar/b.txt", "expanded b");
    ASSERT_TRUE(save_sync_config(folder(), c, nullptr));

    const SyncConfig loaded = load_sync_config(folder(), nullptr);
    EXPECT_EQ(loaded.mirror_root, (home.home() / "Aynalar").string());
    EXPECT_EQ(loaded.last_seq, 0);
    EXPECT_EQ(load_sync_config(folder(), nullptr), loaded);  // saved, and stable
    EXPECT_EQ(test::read_text(home.home() / "Aynalar/a.txt"), "a");
    EXPECT_EQ(test::read_text(home.home() / "Aynalar/b.txt"), "expanded b");
    EXPECT_TRUE(stdfs::exists(home.home() / "~/Aynalar/b.txt"));  // its name was taken: it stays
}

TEST_F(ConfigStore, TildeToTheDefaultFolderBecomesNull) {
    SyncConfig c;
    c.mirror_root = "~/Documents/VelornSync";
    ASSERT_TRUE(save_sync_config(folder(), c, nullptr));
    const SyncConfig loaded = load_sync_config(folder(), nullptr);
    EXPECT_FALSE(loaded.mirror_root);
    EXPECT_EQ(loaded.last_seq, 0);
}

TEST_F(ConfigStore, LegacyMirrorFolderMovesToTheDefault) {
    test::write_text(home.home() / "VelornSync/pc/a.txt", "a");
    ASSERT_TRUE(save_sync_config(folder(), SyncConfig{}, nullptr));
    const std::string before = test::read_text(folder() / "config.json");
    testing::internal::CaptureStderr();
    load_sync_config(folder(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::read_text(home.home() / "Documents/VelornSync/pc/a.txt"), "a");
    EXPECT_FALSE(stdfs::exists(home.home() / "VelornSync"));
    EXPECT_NE(err.find("[sync] ayna kökü taşındı: " + (home.home() / "VelornSync").string() + " -> "), std::string::npos);
    EXPECT_EQ(test::read_text(folder() / "config.json"), before);

    // With both present nothing moves.
    test::write_text(home.home() / "VelornSync/x.txt", "x");
    load_sync_config(folder(), nullptr);
    EXPECT_TRUE(stdfs::exists(home.home() / "VelornSync/x.txt"));
}

TEST_F(ConfigStore, CopyDirSkipsLinksAndReplacesFiles) {
    test::write_text(home.root() / "src/a/b.txt", "new");
    stdfs::create_symlink("/etc", home.root() / "src/link");
    test::write_text(home.root() / "dst/a/b.txt", "old");
    ASSERT_TRUE(copy_dir_recursive(home.root() / "src", home.root() / "dst"));
    EXPECT_EQ(test::read_text(home.root() / "dst/a/b.txt"), "new");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(home.root() / "dst/link")));
}

}  // namespace
}  // namespace velorn::core::sync
