#include "core/src/sync/config_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "core/src/sync/secret_key_sealer.hpp"
#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/linux/keys/sealed_secret_protect.hpp"
#include "tests/support/memory_limit.hpp"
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

// A file of many gigabytes (sparse here) in the place of the record or of user-dirs.dirs is not taken
// into memory, in a child whose memory may grow by 256 MiB at most: the record is put aside unread as
// a damaged one is and the defaults hold; the documents folder is the default one.
TEST_F(ConfigStore, AHugeFileIsReadNoFurther) {
    constexpr std::uintmax_t k_huge = std::uintmax_t{64} << 30;
    struct Case {
        stdfs::path file;
        std::function<bool()> defaults;
        std::optional<stdfs::path> aside;  // where the file is found after, if not in its place
    };
    const Case cases[] = {
        {folder() / "config.json", [&] { return load_sync_config(folder(), nullptr) == SyncConfig{}; },
         folder() / "config.json.corrupt-1"},
        {home.config_home() / "user-dirs.dirs",
         [&] { return default_sync_folder() == (home.home() / "Documents/VelornSync").string(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        test::write_text(c.file, "{");
        stdfs::resize_file(c.file, k_huge);
        const int status =
            velorn::test::run_with_memory_limit(std::size_t{256} << 20, [&] { return c.defaults() ? 0 : 3; });
        EXPECT_EQ(status, 0) << c.file << " (3: not the defaults; 125: it threw (std::bad_alloc); -1: the child ended abnormally)";
        EXPECT_EQ(stdfs::file_size(c.aside.value_or(c.file)), k_huge) << c.file;
    }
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

TEST_F(ConfigStore, DeviceKeySealedUnderTheUsersKey) {
    platform::FixedUserKeyStore keys;
    SecretKeySealer sealer(std::make_shared<platform::SealedSecretProtect>(keys));
    SyncConfig c;
    c.device_id = 5;
    c.device_key = "device-secret";
    ASSERT_TRUE(save_sync_config(folder(), c, &sealer));
    EXPECT_EQ(test::read_text(folder() / "config.json").find("device-secret"), std::string::npos);
    EXPECT_EQ(load_sync_config(folder(), &sealer).device_key, "device-secret");
    // Another user's key opens nothing: the rest of the record stays.
    auto other_key = platform::UserKey::generate().value();
    platform::FixedUserKeyStore other_keys(other_key);
    SecretKeySealer other(std::make_shared<platform::SealedSecretProtect>(other_keys));
    const SyncConfig foreign = load_sync_config(folder(), &other);
    EXPECT_FALSE(foreign.device_key);
    EXPECT_EQ(foreign.device_id, 5);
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
