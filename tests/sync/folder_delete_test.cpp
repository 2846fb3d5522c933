#include "core/src/sync/folder_delete.hpp"

#include <gtest/gtest.h>

#include "core/src/sync/block_hash.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;

class FolderDelete : public ::testing::Test {
protected:
    void SetUp() override {
        base = stdfs::canonical(dir.path());
        root = base / "root";
        stdfs::create_directories(root);
        config.device_id = 1;
        config.roots = {RootCfg{root.string(), "R", "dir", "rw", true, std::nullopt}};
        db = std::move(IndexDb::open(base / "state").value());
    }
    // A synced file: on disk and in the index with its node id.
    void synced(const std::string& rel, const std::string& content, std::int64_t node) {
        test::write_text(root / rel.substr(2), content);
        const auto h = hash_file_blocks(root / rel.substr(2)).value();
        db->index_upsert(1, rel, FileRow{static_cast<std::int64_t>(h.size), 1, h.hash, 7, join_blocks(h.blocks)}, node);
    }
    NodeChange folder(std::string path) {
        NodeChange c;
        c.id = 99;
        c.device_id = 1;
        c.path = std::move(path);
        c.kind = "dir";
        c.is_deleted = true;
        return c;
    }

    velorn::test::TempDir dir;
    stdfs::path base;
    stdfs::path root;
    SyncConfig config;
    std::unique_ptr<IndexDb> db;
};

TEST_F(FolderDelete, RemovesUnchangedFilesAndEmptyFoldersDeepestFirst) {
    synced("R/Docs/a.txt", "a", 1);
    synced("R/Docs/x/y/z/deep.txt", "deep", 2);
    synced("R/Docs/edited.txt", "old", 3);
    synced("R/Docs/moved.txt", "m", 4);
    test::write_text(root / "Docs/edited.txt", "edited since the last sync");
    remove_deleted_folder(*db, config, {}, folder("R/Docs"), {4});

    EXPECT_FALSE(stdfs::exists(root / "Docs/a.txt"));
    EXPECT_FALSE(stdfs::exists(root / "Docs/x"));  // x/y/z emptied and removed, deepest first
    EXPECT_EQ(test::read_text(root / "Docs/edited.txt"), "edited since the last sync");
    EXPECT_TRUE(stdfs::exists(root / "Docs/moved.txt"));  // its node is alive in the same page
    EXPECT_TRUE(stdfs::exists(root / "Docs"));             // still holds files
    EXPECT_FALSE(db->index_get(1, "R/Docs/a.txt"));
    EXPECT_FALSE(db->index_get(1, "R/Docs/edited.txt"));  // forgotten: the next push sees a new file
    EXPECT_TRUE(db->index_get(1, "R/Docs/moved.txt"));
    EXPECT_TRUE(stdfs::exists(root));
}

TEST_F(FolderDelete, MatchesTheFolderExactly) {
    synced("R/Docs/a.txt", "a", 1);
    synced("R/docs/b.txt", "b", 2);
    synced("R/Docs2/c.txt", "c", 3);
    synced("R/Doc_/d.txt", "d", 4);
    remove_deleted_folder(*db, config, {}, folder("R/Docs"), {});
    EXPECT_FALSE(stdfs::exists(root / "Docs"));
    for (const char* kept : {"docs/b.txt", "Docs2/c.txt", "Doc_/d.txt"}) {
        EXPECT_TRUE(stdfs::exists(root / kept)) << kept;
    }
    EXPECT_TRUE(db->index_get(1, "R/docs/b.txt"));
    EXPECT_TRUE(db->index_get(1, "R/Docs2/c.txt"));
}

TEST_F(FolderDelete, NeverRemovesTheRootOrFollowsLinks) {
    synced("R/a.txt", "a", 1);
    stdfs::create_directories(base / "outside/keep");
    test::write_text(base / "outside/keep/f.txt", "f");
    stdfs::create_symlink(base / "outside", root / "link");
    db->index_upsert(1, "R/link/keep/f.txt", FileRow{1, 1, hash_file_blocks(base / "outside/keep/f.txt")->hash, 1,
                                                     std::nullopt}, 5);
    remove_deleted_folder(*db, config, {}, folder("R"), {});
    EXPECT_FALSE(stdfs::exists(root / "a.txt"));
    EXPECT_TRUE(stdfs::exists(root));
    EXPECT_TRUE(stdfs::exists(base / "outside/keep/f.txt"));
    EXPECT_TRUE(stdfs::is_symlink(root / "link"));
}

TEST_F(FolderDelete, FolderWithAnUnknownFileStays) {
    synced("R/Docs/sub/a.txt", "a", 1);
    test::write_text(root / "Docs/sub/unknown.txt", "u");
    remove_deleted_folder(*db, config, {}, folder("R/Docs"), {});
    EXPECT_FALSE(stdfs::exists(root / "Docs/sub/a.txt"));
    EXPECT_TRUE(stdfs::exists(root / "Docs/sub/unknown.txt"));
}

}  // namespace
}  // namespace velorn::core::sync
